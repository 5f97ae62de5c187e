// The process-wide table of staged-file pins: readers pin a staged file's folder while they
// read it, and the clean-up of the staged-file store reserves it before deleting it; the two
// exclude each other. One table serves the store and every loader of staged files.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quarnel {

// A pin or reservation on a staged file's directory. Release() (or the call operator)
// gives it back; only the first call counts, later ones do nothing. The destructor
// releases what is still held, so a pin kept in a local variable is given back on every way
// out. Movable, not copyable.
class StagedPathRelease {
 public:
  StagedPathRelease() = default;
  ~StagedPathRelease() { Release(); }
  StagedPathRelease(StagedPathRelease&& other) noexcept;
  StagedPathRelease& operator=(StagedPathRelease&& other) noexcept;
  StagedPathRelease(const StagedPathRelease&) = delete;
  StagedPathRelease& operator=(const StagedPathRelease&) = delete;

  void Release();
  void operator()() { Release(); }
  bool held() const { return !key_.empty(); }

 private:
  friend Result<StagedPathRelease> AcquireStagedPath(const std::string& path);
  friend Result<StagedPathRelease> reserveStagedDeletion(const std::string& path);
  enum class Kind { kReader, kReservation };
  StagedPathRelease(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
  Kind kind_ = Kind::kReader;
  std::string key_;  // empty once released
};

// The read pin: keeps the staged file's directory (the key of the path's parent) from being
// deleted while the caller reads it. Fails with "暂存文件正在回收" while a deletion has
// reserved the directory. Readers do not exclude each other.
Result<StagedPathRelease> AcquireStagedPath(const std::string& path);

// The deletion reservation on the same directory. Fails with "暂存文件仍在使用" while a
// reader holds it or another deletion has reserved it.
Result<StagedPathRelease> reserveStagedDeletion(const std::string& path);

// What the performance sampler reports: the number of pinned directories and the sum of
// their reader counts.
struct StagedPinStats {
  int64_t directories = 0;
  int64_t readers = 0;
};
StagedPinStats stagedPinStats();

// The path with every symbolic link resolved, or the lexically cleaned path when that fails.
std::string canonicalResourcePath(const std::string& path);

// The comparison key of a path, used by pins and references: the canonical path with each
// character replaced by the smallest member of its simple case-folding class, so that keys
// compare case-insensitively (a and A both give A; k, K and the Kelvin sign give K).
std::string resourcePathKey(const std::string& path);

}  // namespace quarnel

/*
 * Keeps one mutex-guarded table in which a directory key has either a reader count or a deletion
 * reservation, not both. Acquiring and reserving each check for a conflict and record themselves
 * under a single lock, then return a token carrying the key, whose release undoes the entry.
 */
#include "base/staged_pins.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/casefold.h"
#include "base/paths.h"

namespace quarnel {
namespace {

struct PinTables {
  std::mutex mu;
  std::map<std::string, int64_t> readers;  // directory key -> reader count
  std::set<std::string> reserved;          // directory keys reserved for deletion
};

PinTables& Pins() {
  // Not destroyed at exit, so a token released by a late static destructor still finds the table.
  static PinTables* tables = new PinTables();  // lives as long as the process
  return *tables;
}

// The key of a staged file: its own <id> directory, so one pin covers the whole file.
std::string StagedDirKey(const std::string& filePath) { return resourcePathKey(path::Dir(filePath)); }

}  // namespace

// The exchange leaves the source's key empty, so its destructor gives nothing back.
StagedPathRelease::StagedPathRelease(StagedPathRelease&& other) noexcept
    : kind_(other.kind_), key_(std::exchange(other.key_, std::string())) {}

StagedPathRelease& StagedPathRelease::operator=(StagedPathRelease&& other) noexcept {
  if (this != &other) {
    // The pin held so far goes back first; overwriting its key would leave its count raised and
    // block deletion.
    Release();
    kind_ = other.kind_;
    key_ = std::exchange(other.key_, std::string());
  }
  return *this;
}

void StagedPathRelease::Release() {
  if (key_.empty()) return;
  const std::string key = std::exchange(key_, std::string());
  auto& t = Pins();
  std::lock_guard lock(t.mu);
  if (kind_ == Kind::kReservation) {
    t.reserved.erase(key);
    return;
  }
  auto it = t.readers.find(key);
  if (it == t.readers.end()) return;
  // With two readers the first release leaves 1; the second removes the entry, so the statistics
  // count only pinned directories.
  if (--it->second <= 0) t.readers.erase(it);
}

Result<StagedPathRelease> AcquireStagedPath(const std::string& p) {
  std::string key = StagedDirKey(p);
  auto& t = Pins();
  std::lock_guard lock(t.mu);
  if (t.reserved.contains(key)) return Fail("暂存文件正在回收");
  ++t.readers[key];
  return StagedPathRelease(StagedPathRelease::Kind::kReader, std::move(key));
}

Result<StagedPathRelease> reserveStagedDeletion(const std::string& p) {
  std::string key = StagedDirKey(p);
  auto& t = Pins();
  std::lock_guard lock(t.mu);
  auto it = t.readers.find(key);
  if ((it != t.readers.end() && it->second > 0) || t.reserved.contains(key)) {
    return Fail("暂存文件仍在使用");
  }
  t.reserved.insert(key);
  // The token stores the key, so release still matches once the directory is deleted and its path
  // no longer resolves.
  return StagedPathRelease(StagedPathRelease::Kind::kReservation, std::move(key));
}

StagedPinStats stagedPinStats() {
  auto& t = Pins();
  std::lock_guard lock(t.mu);
  StagedPinStats s;
  s.directories = static_cast<int64_t>(t.readers.size());
  for (const auto& [key, n] : t.readers) s.readers += n;
  return s;
}

std::string canonicalResourcePath(const std::string& p) {
  if (!p.empty()) {
    // Given a null buffer, realpath allocates the result, hence the free; it fails for a missing
    // path.
    if (char* resolved = ::realpath(p.c_str(), nullptr)) {
      std::string out(resolved);
      std::free(resolved);
      return out;
    }
  }
  return path::Clean(p);
}

std::string resourcePathKey(const std::string& p) { return FoldCaseKey(canonicalResourcePath(p)); }

}  // namespace quarnel

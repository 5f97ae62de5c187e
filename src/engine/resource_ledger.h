// The safety mechanisms around staged files: the process-wide read pins and deletion
// reservations that exclude each other, path checks that refuse symbolic links and paths
// outside a root, the careful deletion of a staged file, the comparison key of paths, and
// the paced directory listing of the maintenance passes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/staged_pins.h"

namespace quarnel::engine {

// True unless the app identifier is empty, exactly "." or "..", or contains "/", "\" or
// NUL. Blanks, dots elsewhere, upper case and non-ASCII text are accepted.
bool validResourceAppID(std::string_view appId);

// The pin table lives in base (one table for the store and every loader of staged files);
// the engine keeps its names.
using quarnel::AcquireStagedPath;
using quarnel::reserveStagedDeletion;
using quarnel::StagedPathRelease;
using quarnel::StagedPinStats;
using quarnel::stagedPinStats;

// The state of a file as an inspection without following links saw it.
struct ResourceFileState {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since the Unix epoch
};
// lstat of the path; the system error unchanged.
Result<ResourceFileState> inspectResourcePath(const std::string& path);

// Deletes the staged file at <base>/staging/<app>/<id>/<name> and then its directory, only
// while it is still the regular file the store put there; never follows a link. With an
// expected state (from an earlier inspection), the file must still be that very file and
// the directory must hold nothing else. A file that is already gone is success.
Status removeOwnedStagedFileIfUnchanged(const std::string& path, const std::string& baseDir,
                                        const std::optional<ResourceFileState>& expected = std::nullopt);

// Succeeds only when the path lies lexically under the root ("资源路径越界" otherwise) and
// the root and every element below it down to the path exist and none is a symbolic link.
Status checkResourcePath(const std::string& root, const std::string& path);

// Inspects the path without following a final link: the inspection's error unchanged, a
// symbolic link fails with "资源路径包含符号链接", anything else passes.
Status rejectResourceLink(const std::string& path);

using quarnel::canonicalResourcePath;
using quarnel::resourcePathKey;

// One entry of a directory listing.
struct ResourceEntry {
  enum class Type { kUnknown, kRegular, kDirectory, kSymlink, kOther };
  std::string name;
  Type type = Type::kUnknown;
  bool IsDir() const { return type == Type::kDirectory; }
  bool IsRegular() const { return type == Type::kRegular; }
  bool IsSymlink() const { return type == Type::kSymlink; }
};

// Calls fn for each entry of dir, in the order the file system returns them, in batches of
// at most 200, pausing (resourceMaintenanceYield) after every full batch and after every
// 50 ms of work, so a large folder does not monopolise the disk or the processor. The
// open error (for example a missing directory), a listing error after the entries read
// before it, or the token's error once it is done is returned.
Status streamResourceEntries(const CancelToken& cancel, const std::string& dir,
                             const std::function<void(const ResourceEntry&)>& fn);

// Waits 5 ms; false when the token ended first.
bool resourceMaintenanceYield(const CancelToken& cancel);

// At most two entries of dir; the end of the directory is not an error.
Result<std::vector<ResourceEntry>> readSingleResourceEntry(const std::string& dir);

}  // namespace quarnel::engine

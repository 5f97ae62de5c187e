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
#include "base/resource_entries.h"
#include "base/staged_pins.h"

namespace quarnel::engine {

// The paced listing and the app-identifier rule live in base (shared with the notification
// bridge's resource warnings); the engine keeps their names.
using quarnel::readSingleResourceEntry;
using quarnel::ResourceEntry;
using quarnel::resourceMaintenanceYield;
using quarnel::streamResourceEntries;
using quarnel::validResourceAppID;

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

}  // namespace quarnel::engine

// Paced directory listings for background upkeep (the staged-file maintenance, the
// notification bridge's resource warnings) and the rule for app identifiers used as folder
// names. Entries are inspected without following links.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace quarnel {

// True unless the app identifier is empty, exactly "." or "..", or contains "/", "\" or
// NUL. Blanks, dots elsewhere, upper case and non-ASCII text are accepted.
bool validResourceAppID(std::string_view appId);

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

// At most `limit` entries of the directory open as dirfd, read from its start; the
// descriptor stays open and dirPath only names it in errors.
Result<std::vector<ResourceEntry>> listResourceEntriesAt(int dirfd, const std::string& dirPath, size_t limit);

}  // namespace quarnel

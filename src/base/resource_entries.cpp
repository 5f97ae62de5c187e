/*
 * Reads directories into typed entries, either as a short bounded list or as a paced stream handed
 * to a callback. Both ways skip the dot entries and take each type from EntryOf, so callers see
 * the same kind of entry. The stream reads a batch first and then delivers it, resting through
 * resourceMaintenanceYield, which is also where a cancelled token can cut a pause short.
 */
#include "base/resource_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"

namespace quarnel {
namespace {

ResourceEntry::Type TypeOfMode(mode_t m) {
  if (S_ISREG(m)) return ResourceEntry::Type::kRegular;
  if (S_ISDIR(m)) return ResourceEntry::Type::kDirectory;
  if (S_ISLNK(m)) return ResourceEntry::Type::kSymlink;
  return ResourceEntry::Type::kOther;
}

ResourceEntry EntryOf(DIR* dir, const struct dirent* de) {
  ResourceEntry e;
  e.name = de->d_name;
  switch (de->d_type) {
    case DT_REG: e.type = ResourceEntry::Type::kRegular; break;
    case DT_DIR: e.type = ResourceEntry::Type::kDirectory; break;
    case DT_LNK: e.type = ResourceEntry::Type::kSymlink; break;
    // Some file systems do not report a type in the listing, so the entry itself is examined,
    // without following a link. If that fails, for instance because the entry has just vanished,
    // the type stays kUnknown.
    case DT_UNKNOWN: {
      struct stat st {};
      if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        e.type = TypeOfMode(st.st_mode);
      }
      break;
    }
    default: e.type = ResourceEntry::Type::kOther; break;
  }
  return e;
}

// Matches exactly "." and ".."; names such as ".git" or "..." are kept. Each character is read
// only after the one before it proved not to be the terminator.
bool IsDotEntry(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

bool validResourceAppID(std::string_view appId) {
  if (appId.empty() || appId == "." || appId == "..") return false;
  for (char c : appId) {
    // A string_view can carry a NUL, at which a C path would end early and name another folder.
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// The duplicate shares its read position with dirfd, which is why the listing is rewound before
// reading and why the caller's own position moves. Dot entries do not count towards the limit, and
// a limit of 0 returns an empty list.
Result<std::vector<ResourceEntry>> listResourceEntriesAt(int dirfd, const std::string& dirPath, size_t limit) {
  // fdopendir takes the descriptor it is given, so hand it a duplicate.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Error::System("open", dirPath, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return Fail(Error::System("open", dirPath, err));
  }
  ::rewinddir(dir);
  std::vector<ResourceEntry> out;
  Status st = Ok();
  while (out.size() < limit) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) st = Fail(Error::System("readdirent", dirPath, errno));
      break;
    }
    if (IsDotEntry(de->d_name)) continue;
    out.push_back(EntryOf(dir, de));
  }
  ::closedir(dir);
  // A read error discards the entries collected so far, unlike the stream, which delivers them
  // first.
  if (!st) return Fail(st.error());
  return out;
}

bool resourceMaintenanceYield(const CancelToken& cancel) {
  if (cancel.Done()) return false;
  return cancel.Wait(std::chrono::milliseconds(5));
}

Status streamResourceEntries(const CancelToken& cancel, const std::string& dirPath,
                             const std::function<void(const ResourceEntry&)>& fn) {
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return Fail(Error::System("open", dirPath, errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  using SteadyClock = std::chrono::steady_clock;
  constexpr size_t kBatch = 200;
  constexpr auto kWorkSlice = std::chrono::milliseconds(50);
  for (;;) {
    // One batch of at most 200 entries.
    std::vector<ResourceEntry> batch;
    Status listing = Ok();
    bool end = false;
    while (batch.size() < kBatch) {
      errno = 0;
      struct dirent* de = ::readdir(dir);
      if (de == nullptr) {
        // Held back until the entries already read have been delivered.
        if (errno != 0) listing = Fail(Error::System("readdirent", dirPath, errno));
        end = true;
        break;
      }
      if (IsDotEntry(de->d_name)) continue;
      batch.push_back(EntryOf(dir, de));
    }
    auto sliceStart = SteadyClock::now();
    for (const auto& e : batch) {
      if (cancel.Done()) return Fail(cancel.Err());
      fn(e);
      // Time is checked after each call, so one slow call is not interrupted. With calls of 20 ms
      // the pause comes after the third, at 60 ms; the slice then restarts so that the pause
      // itself is not counted.
      if (SteadyClock::now() - sliceStart >= kWorkSlice) {
        if (!resourceMaintenanceYield(cancel)) return Fail(cancel.Err());
        sliceStart = SteadyClock::now();
      }
    }
    // Tested before end, because a read error sets end as well.
    if (!listing) return listing;
    if (end) return Ok();
    // Only a full batch gets here: 450 entries come as 200, 200 and 50, with two of these pauses.
    if (!resourceMaintenanceYield(cancel)) return Fail(cancel.Err());
  }
}

Result<std::vector<ResourceEntry>> readSingleResourceEntry(const std::string& dirPath) {
  UniqueFD dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::System("open", dirPath, errno));
  // Two entries are enough to tell an empty folder, a single entry and more than one apart.
  return listResourceEntriesAt(dir.get(), dirPath, 2);
}

}  // namespace quarnel

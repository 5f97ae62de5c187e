#include "engine/resource_ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::engine {
namespace {

using FD = UniqueFD;

ResourceFileState StateOf(const struct stat& st) {
  ResourceFileState s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mode = st.st_mode;
  s.size = static_cast<int64_t>(st.st_size);
  s.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return s;
}

bool SameFile(const ResourceFileState& a, const ResourceFileState& b) {
  return a.dev == b.dev && a.ino == b.ino;
}
bool SameFileAndContent(const ResourceFileState& a, const ResourceFileState& b) {
  return SameFile(a, b) && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

// Lists at most `limit` entries of an open directory (the descriptor stays open).
Result<std::vector<ResourceEntry>> ListAtMost(int dirfd, const std::string& dirPath, size_t limit);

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

bool IsDotEntry(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

Result<std::vector<ResourceEntry>> ListAtMost(int dirfd, const std::string& dirPath, size_t limit) {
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
  if (!st) return Fail(st.error());
  return out;
}

// Splits a clean relative path into its elements.
std::vector<std::string> Elements(const std::string& rel) {
  if (rel.empty() || rel == ".") return {};
  return Split(rel, "/");
}

bool Escapes(const std::string& rel) { return rel == ".." || HasPrefix(rel, "../"); }

}  // namespace

// ---- App identifiers ----

bool validResourceAppID(std::string_view appId) {
  if (appId.empty() || appId == "." || appId == "..") return false;
  for (char c : appId) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

// ---- Path checks ----

Result<ResourceFileState> inspectResourcePath(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Fail(Error::System("lstat", p, errno));
  return StateOf(st);
}

Status rejectResourceLink(const std::string& p) {
  auto st = inspectResourcePath(p);
  if (!st) return Fail(st.error());
  if (S_ISLNK(st->mode)) return Fail("资源路径包含符号链接");
  return Ok();
}

// The root is inspected by path; every element below it is inspected inside the directory
// handle of its parent, opened without following links, so a link swapped in along the way
// cannot redirect the walk.
Status checkResourcePath(const std::string& root, const std::string& p) {
  auto rel = path::Rel(root, p);
  if (!rel || Escapes(*rel)) return Fail("资源路径越界");
  if (auto s = rejectResourceLink(root); !s) return s;
  const std::string cleanRoot = path::Clean(root);
  const std::vector<std::string> parts = Elements(*rel);
  if (parts.empty()) return Ok();

  FD dir(::open(cleanRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::System("open", cleanRoot, errno));
  std::string current = cleanRoot;
  for (size_t i = 0; i < parts.size(); ++i) {
    current = path::Join({current, parts[i]});
    struct stat st {};
    if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Error::System("lstat", current, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail("资源路径包含符号链接");
    if (i + 1 == parts.size()) break;
    if (!S_ISDIR(st.st_mode)) {
      return Fail(Error::System("lstat", path::Join({current, parts[i + 1]}), ENOTDIR));
    }
    FD next(OpenDirBeneath(dir.get(), parts[i]));
    if (!next.ok()) {
      if (errno == ELOOP || errno == EXDEV) return Fail("资源路径包含符号链接");
      return Fail(Error::System("open", current, errno));
    }
    dir = std::move(next);
  }
  return Ok();
}

// ---- Safe deletion ----

Status removeOwnedStagedFileIfUnchanged(const std::string& p, const std::string& baseDir,
                                        const std::optional<ResourceFileState>& expected) {
  const std::string stagingRoot = path::Join({baseDir, "staging"});
  // 1. Ownership: exactly staging/<app>/<id>/<name>.
  auto rel = path::Rel(stagingRoot, p);
  if (!rel || Escapes(*rel)) return Fail("暂存文件归属非法");
  const std::vector<std::string> parts = Elements(*rel);
  if (parts.size() != 3) return Fail("暂存文件归属非法");
  const std::string& app = parts[0];
  const std::string& id = parts[1];
  const std::string& name = parts[2];
  const std::string filePath = path::Join({stagingRoot, app, id, name});
  const std::string dirPath = path::Join({stagingRoot, app, id});

  // 2. No links, everything exists.
  if (auto s = checkResourcePath(stagingRoot, filePath); !s) return s;

  // 3. Still a regular file.
  struct stat st {};
  if (::lstat(filePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();  // nothing left to delete
    return Fail(Error::System("lstat", filePath, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("暂存文件不是普通文件");
  const ResourceFileState seen = StateOf(st);

  // 4. The very file identified earlier.
  if (expected && !SameFileAndContent(*expected, seen)) return Fail("暂存文件在识别后发生变化");

  // 5. The parent directory, remembered, then opened as a handle below the staging root.
  struct stat dst {};
  if (::lstat(dirPath.c_str(), &dst) != 0) return Fail(Error::System("lstat", dirPath, errno));
  const ResourceFileState dirSeen = StateOf(dst);
  FD root(::open(stagingRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", stagingRoot, errno));
  FD appDir(OpenDirBeneath(root.get(), app));
  if (!appDir.ok()) return Fail(Error::System("open", path::Join({stagingRoot, app}), errno));
  FD idDir(OpenDirBeneath(appDir.get(), id));
  if (!idDir.ok()) return Fail(Error::System("open", dirPath, errno));
  {
    struct stat opened {};
    if (::fstat(idDir.get(), &opened) != 0) return Fail(Error::System("stat", dirPath, errno));
    if (!SameFile(StateOf(opened), dirSeen)) return Fail("暂存文件在清理时发生变化");
  }

  // 6. Inside the handle, the same regular file.
  struct stat inner {};
  if (::fstatat(idDir.get(), name.c_str(), &inner, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::System("lstat", filePath, errno));
  }
  if (!S_ISREG(inner.st_mode) || !SameFileAndContent(StateOf(inner), seen)) {
    return Fail("暂存文件在清理时发生变化");
  }

  // 7. With an expected state, the directory holds exactly this one file.
  if (expected) {
    auto entries = ListAtMost(idDir.get(), dirPath, 2);
    if (!entries || entries->size() != 1 || (*entries)[0].name != name) {
      return Fail("暂存目录在识别后发生变化");
    }
  }

  // 8. Remove the name through the handle.
  if (::unlinkat(idDir.get(), name.c_str(), 0) != 0) {
    return Fail(Error::System("remove", filePath, errno));
  }
  idDir.reset();

  // 9. Remove the directory while it is still the one opened above.
  struct stat after {};
  if (::fstatat(appDir.get(), id.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(after.st_mode) ||
      !SameFile(StateOf(after), dirSeen)) {
    return Fail("暂存目录在清理时发生变化");
  }
  if (::unlinkat(appDir.get(), id.c_str(), AT_REMOVEDIR) != 0) {
    return Fail(Error::Wrap("已删除暂存文件，目录保留: ", Error::System("remove", dirPath, errno)));
  }
  return Ok();
}

// ---- Paced listing ----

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
      if (SteadyClock::now() - sliceStart >= kWorkSlice) {
        if (!resourceMaintenanceYield(cancel)) return Fail(cancel.Err());
        sliceStart = SteadyClock::now();
      }
    }
    if (!listing) return listing;
    if (end) return Ok();
    if (!resourceMaintenanceYield(cancel)) return Fail(cancel.Err());
  }
}

Result<std::vector<ResourceEntry>> readSingleResourceEntry(const std::string& dirPath) {
  FD dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::System("open", dirPath, errno));
  return ListAtMost(dir.get(), dirPath, 2);
}

}  // namespace quarnel::engine

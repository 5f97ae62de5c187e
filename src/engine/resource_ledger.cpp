#include "engine/resource_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

// Splits a clean relative path into its elements.
std::vector<std::string> Elements(const std::string& rel) {
  if (rel.empty() || rel == ".") return {};
  return Split(rel, "/");
}

bool Escapes(const std::string& rel) { return rel == ".." || HasPrefix(rel, "../"); }

}  // namespace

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
    auto entries = listResourceEntriesAt(idDir.get(), dirPath, 2);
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

}  // namespace quarnel::engine

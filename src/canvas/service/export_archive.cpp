// The ZIP export of a web project. The tree is walked through folder descriptors without
// following links; each file's content is read from the descriptor checked in the walk. A
// link becomes the regular file it resolves to only when that file lies inside the root;
// other links, FIFOs, sockets and devices are left out and logged, so that a planted link
// cannot pull a private file into an archive the user shares and a FIFO cannot block the
// export. Entries of the fallback are named by workspace keys that are already clean relative
// paths, so extracting the archive never writes outside its folder.
#include "canvas/service/export_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "base/zip_stream_writer.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

bool shouldSkipCanvasArchiveDir(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  return n == "node_modules" || n == ".git" || n == "dist" || n == "coverage";
}

namespace {

using fileID = std::pair<dev_t, ino_t>;

// The writer and the root descriptor are borrowed and must outlive the walk. Files are excluded by
// device and inode, so a hard link to the archive under another name is left out as well.
struct archiveWalk {
  ZipStreamWriter& zip;
  int rootFD;
  std::set<fileID> excluded;  // the target and the temporary file
};

void leaveOut(std::string_view rel, std::string_view why) {
  log::Warn(fmt::format("canvas export: {} left out ({})", rel, why));
}

// Lists the folder through a duplicate because closedir closes the descriptor fdopendir took,
// while the caller still needs dirFD for its openat calls. The duplicate shares dirFD's read
// position, so a second listing of the same descriptor would start at the end.
Result<std::vector<std::string>> sortedNames(int dirFD, const std::string& display) {
  const int copy = ::dup(dirFD);
  if (copy < 0) return Fail(Error::System("open", display, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return Fail(Error::System("open", display, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(Error::System("readdir", display, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Takes ownership of fd. The type is checked on the open descriptor, so a name swapped between the
// walk's lstat and the open cannot change what was checked. An excluded file is passed over
// without a log line.
Status addOpenedFile(archiveWalk& walk, const std::string& rel, UniqueFD fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", rel, errno));
  if (!S_ISREG(st.st_mode)) {
    leaveOut(rel, "not a regular file");
    return Ok();
  }
  if (walk.excluded.contains({st.st_dev, st.st_ino})) return Ok();
  return walk.zip.addFile(rel, fd.get(), st, rel);
}

// Recurses depth first, with paths built from the root, such as css/site.css. An unusable link or
// a special file is logged and skipped, but a folder or regular file that cannot be opened fails
// the whole export.
Status walkFolder(archiveWalk& walk, int dirFD, const std::string& relDir) {
  auto names = sortedNames(dirFD, relDir.empty() ? "." : relDir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    struct stat st {};
    if (::fstatat(dirFD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return Fail(Error::System("lstat", rel, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // Only real folders are matched by name: a regular file called dist is still archived.
      if (shouldSkipCanvasArchiveDir(name)) continue;
      UniqueFD sub(::openat(dirFD, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) return Fail(Error::System("open", rel, errno));
      if (auto walked = walkFolder(walk, sub.get(), rel); !walked) return walked;
    } else if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK keeps the open from hanging if the name has become a FIFO since the lstat;
      // addOpenedFile then leaves it out.
      UniqueFD fd(::openat(dirFD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd.ok()) return Fail(Error::System("open", rel, errno));
      if (auto added = addOpenedFile(walk, rel, std::move(fd)); !added) return added;
    } else if (S_ISLNK(st.st_mode)) {
      // Followed only while it stays beneath the root; what it reaches must be a regular file.
      UniqueFD fd(openBeneath(walk.rootFD, rel, kOpenBeneathRead));
      // The path is resolved from the root, not from dirFD, so css/a.css linking to
      // ../shared/a.css can be followed, while a link in css to ../../x cannot. The entry keeps
      // the link's own name.
      if (!fd.ok()) {
        leaveOut(rel, errno == EXDEV ? "link leads outside the project" : "link cannot be followed");
        continue;
      }
      if (auto added = addOpenedFile(walk, rel, std::move(fd)); !added) return added;
    } else {
      leaveOut(rel, "special file");
    }
  }
  return Ok();
}

Status writeArchive(ZipStreamWriter& zip, const std::string& root, const CanvasProject& project,
                    std::set<fileID> excluded) {
  struct stat rootStat {};
  // A root that is empty, missing, not a folder or itself named like a skipped folder is not an
  // error; the walk is passed over and the workspace texts are used.
  if (!root.empty() && ::stat(root.c_str(), &rootStat) == 0 && S_ISDIR(rootStat.st_mode) &&
      !shouldSkipCanvasArchiveDir(path::Base(path::Clean(root)))) {
    UniqueFD rootFD(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFD.ok()) return Fail(Error::System("open", root, errno));
    archiveWalk walk{zip, rootFD.get(), std::move(excluded)};
    if (auto walked = walkFolder(walk, rootFD.get(), ""); !walked) return walked;
  }
  // One entry from the walk is enough to leave the workspace texts unused, so the two sources are
  // never mixed.
  if (zip.entries() > 0) return Ok();
  for (const auto& [key, text] : project.workspace.html) {
    auto clean = canvas_tools::normalizeCanvasRelativePath(key);
    // A key that normalising would change is dropped, not renamed, so each entry carries exactly
    // its workspace key.
    if (!clean || *clean != key) {
      leaveOut(key, "not a clean relative path");
      continue;
    }
    if (auto added = zip.addBytes(key, text); !added) return added;
  }
  return Ok();
}

}  // namespace

Status exportCanvasProjectArchive(const std::string& targetPath, const CanvasProject& project) {
  const std::string target = path::Clean(targetPath);
  const std::string folder = path::Dir(target);
  if (auto made = MkdirAll(folder, 0755); !made) return made;
  auto suffix = randomID("export");
  if (!suffix) return Fail(suffix.error());
  // The temporary file sits in the target's folder so that the final rename stays on one
  // filesystem: site.zip gets a hidden sibling whose name starts with .site.zip and ends in .part.
  const std::string temp = path::Join({folder, "." + path::Base(target) + "." + *suffix + ".part"});
  UniqueFD out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.ok()) return Fail(Error::System("open", temp, errno));
  // Later failures go through here, which removes the partial file. After release() below, the
  // reset has nothing left to close.
  const auto failed = [&](Error e) -> Status {
    out.reset();
    (void)::unlink(temp.c_str());
    return Fail(std::move(e));
  };

  // The walk leaves out the archive itself and the file it replaces.
  std::set<fileID> excluded;
  struct stat st {};
  if (::fstat(out.get(), &st) == 0) excluded.insert({st.st_dev, st.st_ino});
  if (::stat(target.c_str(), &st) == 0) excluded.insert({st.st_dev, st.st_ino});

  ZipStreamWriter zip(out.get(), target);
  if (auto written = writeArchive(zip, TrimSpace(project.rootPath), project, std::move(excluded)); !written) {
    return failed(written.error());
  }
  if (zip.entries() == 0) return failed(Error("当前画布没有可导出的文件"));
  if (auto finished = zip.finish(); !finished) return failed(finished.error());
  // The data is synced before the rename so that a crash does not leave the target's name on an
  // incomplete archive that replaced a good one.
  if (::fsync(out.get()) != 0) return failed(Error::System("sync", target, errno));
  if (::close(out.release()) != 0) return failed(Error::System("close", target, errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(Error::System("rename", target, errno));
  return Ok();
}

// Works in three phases: the project is cloned under the state mutex, the archive is written under
// the project lock alone, and the state mutex is taken again for the log entry. Slow file work
// thus does not hold the state mutex, and the archive uses the record as it was at the clone.
Status CanvasProjectFiles::ExportProjectArchive(std::string_view rawID, std::string_view rawTarget) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("画布项目不能为空");
  const std::string target = TrimSpace(rawTarget);
  if (target.empty()) return Fail("导出路径不能为空");
  CanvasProject project;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    auto found = canvas_.projectByIDLocked(id);
    if (!found) return Fail("未找到画布项目");
    project = cloneCanvasProject(*found);
  }
  if (project.kind != "web") return Fail("当前仅支持导出网页 / 空白项目画布");
  {
    canvasProjectLock projectLock(canvas_, TrimSpace(project.id));
    projectLock.Lock();
    if (auto written = exportCanvasProjectArchive(target, project); !written) return written;
  }
  std::unique_lock lock(canvas_.core().stateMutex());
  CanvasLogEntry entry;
  entry.id = randomID("canvas-log").value_or("");
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.toolName = "CanvasDownloadProject";
  entry.canvasId = project.id;
  entry.filePath = target;
  entry.callType = "workspace";
  entry.result = "archive-export";
  canvas_.callRecord().appendLogLocked(std::move(entry));
  return Ok();
}

}  // namespace quarnel::canvas

/*
 * Writes, copies and replaces files and makes folders beneath a Canvas root, and applies two plain
 * text rules, one to archive entry names and one to commands. Writes and copies first split a path
 * into the resolved root and a relative part, then open the parent folder and address the last
 * component through that descriptor, so a later rename of a folder on the way does not redirect
 * them. Direct writes and replacements flush content to disk before reporting success, while
 * copies only check the close. Folder copies recurse on open descriptors and add the file bytes to
 * one running total.
 */
#include "canvas_tools/file_primitives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_write.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/path_containment.h"
#include "packages/zip_names.h"

namespace quarnel::canvas_tools {

namespace {

// A path inside a root: the root with its links resolved and the clean relative path.
struct rootedPath {
  // Paired with a `rel` that was computed against the unresolved root, so the two must be used
  // together.
  std::string realRoot;
  std::string rel;  // "." for the root itself
};

// Containment is decided on the absolute paths as text, before links are resolved; links below the
// root are left to the functions that open the folders. With root "/c/p" and path "/c/p/a/b.txt",
// `rel` is "a/b.txt". Only the root is trimmed, since spaces in `p` can belong to a file name.
Result<rootedPath> rootedPathOf(std::string_view root, std::string_view p) {
  auto absRoot = path::Abs(TrimSpace(root));
  if (!absRoot) return Fail(absRoot.error());
  auto absPath = path::Abs(p);
  if (!absPath) return Fail(absPath.error());
  if (!PathInsideRoot(*absRoot, *absPath)) return Fail(Error("路径越界"));
  auto rel = path::Rel(*absRoot, *absPath);
  if (!rel) return Fail(rel.error());
  // A root whose links cannot be resolved, for example because it does not exist, is kept in its
  // absolute form, and the later open reports the problem.
  return rootedPath{path::EvalSymlinks(*absRoot).value_or(*absRoot), *rel};
}

// Copies from the current offset of `in` until a read returns 0. `total` is added to, not reset,
// so one counter can run through a whole folder tree.
Status copyStream(int in, int out, const std::string& inPath, const std::string& outPath, int64_t& total) {
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost, so the read is repeated.
      if (errno == EINTR) continue;
      return Fail(Error::System("read", inPath, errno));
    }
    if (n == 0) return Ok();
    if (auto st = WriteAllFD(out, std::string_view(buf.data(), static_cast<size_t>(n)), outPath); !st) return st;
    // Counted after the whole block is written, so `total` leaves out a block that failed.
    total += n;
  }
}

// A close can report a write error that was delayed until then, which a destructor would swallow.
// The descriptor is released first, so that `fd` does not close the same number again, even when
// the close fails.
Status closeChecked(UniqueFD& fd, const std::string& displayPath) {
  if (::close(fd.release()) != 0) return Fail(Error::System("close", displayPath, errno));
  return Ok();
}

// Flushes a written file's content to the disk, so that a write reported done survives a
// power loss. The test hook can fail it as the system call would.
Status syncWritten(int fd, const std::string& displayPath) {
  if (int err = AtomicWriteFaultFor(AtomicWriteStep::kSync, displayPath); err != 0) {
    return Fail(Error::System("sync", displayPath, err));
  }
  if (::fsync(fd) != 0) return Fail(Error::System("sync", displayPath, errno));
  return Ok();
}

// Flushes the entries of the open folder `dirfd` (a name made or renamed in it is durable only
// then); `displayPath` names the file whose entry it is.
Status syncFolderOf(int dirfd, const std::string& displayPath) {
  if (int err = AtomicWriteFaultFor(AtomicWriteStep::kSyncFolder, displayPath); err != 0) {
    return Fail(Error::System("sync", path::Dir(displayPath), err));
  }
  if (::fsync(dirfd) != 0) return Fail(Error::System("sync", path::Dir(displayPath), errno));
  return Ok();
}

// The link itself is looked up, so a link whose target is gone still counts as an existing name
// and is not overwritten unasked.
bool existsAt(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Error existsError() { return Error("目标路径已存在"); }

// Copies the regular file `src` (already open) to `name` of `dstDir`.
Status copyFileTo(int src, const struct stat& srcStat, int dstDir, const std::string& name, const std::string& srcPath,
                  const std::string& dstPath, int64_t& total) {
  // Only the permission bits are carried over; set-user-ID, set-group-ID and sticky bits are
  // dropped. They apply when the file is created, and an existing file keeps its own mode.
  auto out = openCanvasWriteTargetAt(dstDir, name, srcStat.st_mode & 0777, dstPath);
  if (!out) return Fail(out.error());
  if (auto st = copyStream(src, out->get(), srcPath, dstPath, total); !st) return st;
  return closeChecked(*out, dstPath);
}

// Copies the entries of the open folder `src` into `name` of `dstDir`, made when missing.
Status copyDirTo(int src, int dstDir, const std::string& name, const std::string& srcPath, const std::string& dstPath,
                 bool overwrite, int64_t& total) {
  struct stat dstStat {};
  if (::fstatat(dstDir, name.c_str(), &dstStat, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(dstStat.st_mode)) {
    // A link in the destination's place is replaced by the folder, never followed.
    if (::unlinkat(dstDir, name.c_str(), 0) != 0) return Fail(Error::System("remove", dstPath, errno));
  }
  // An existing folder is accepted, so the source is merged into it: entries found only in the
  // destination stay.
  if (::mkdirat(dstDir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(Error::System("mkdir", dstPath, errno));
  }
  UniqueFD dst(OpenDirBeneath(dstDir, name));
  if (!dst.ok()) return Fail(Error::System("open", dstPath, errno));

  // List the source folder through its own handle.
  const int listFD = ::fcntl(src, F_DUPFD_CLOEXEC, 0);
  if (listFD < 0) return Fail(Error::System("open", srcPath, errno));
  // On success the stream owns the duplicate and closedir closes it, while `src` stays open for
  // the lookups below. The duplicate shares its offset with `src`, hence the rewind before
  // reading.
  DIR* dir = ::fdopendir(listFD);
  if (dir == nullptr) {
    const int err = errno;
    ::close(listFD);
    return Fail(Error::System("open", srcPath, err));
  }
  ::rewinddir(dir);
  // The whole listing is gathered before anything is copied, so the stream is closed before the
  // recursion goes deeper.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(n);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Fail(Error::System("readdir", srcPath, readErr));
  // Sorted so that the copy order, and with it the entry at which an error stops the copy, does
  // not depend on the file system's listing order.
  std::sort(names.begin(), names.end());

  for (const std::string& n : names) {
    const std::string from = path::Join({srcPath, n});
    const std::string to = path::Join({dstPath, n});
    struct stat st {};
    if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(Error::System("lstat", from, errno));
    const bool exists = existsAt(dst.get(), n);
    // Checked for each entry, sub-folders included. Entries copied before the refusal stay in the
    // destination.
    if (exists && !overwrite) return Fail(existsError());
    if (S_ISLNK(st.st_mode)) {
      // The extra byte leaves room beyond the reported length. Some file systems report 0 for a
      // link's size, and then 4096 is used: a size of 11 gives a buffer of 12, a size of 0 one of
      // 4097.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t len = ::readlinkat(src, n.c_str(), target.data(), target.size());
      if (len < 0) return Fail(Error::System("readlink", from, errno));
      target.resize(static_cast<size_t>(len));
      // symlinkat does not replace an existing name, so the old entry goes first. The call without
      // AT_REMOVEDIR refuses a folder, so a link never takes the place of a folder tree.
      if (exists && ::unlinkat(dst.get(), n.c_str(), 0) != 0) return Fail(Error::System("remove", to, errno));
      if (::symlinkat(target.c_str(), dst.get(), n.c_str()) != 0) return Fail(Error::System("symlink", to, errno));
    } else if (S_ISDIR(st.st_mode)) {
      // Each level keeps its source and destination descriptors open until its recursion returns,
      // so descriptor use grows with the depth of the tree.
      UniqueFD sub(OpenDirBeneath(src, n));
      if (!sub.ok()) return Fail(Error::System("open", from, errno));
      if (auto s = copyDirTo(sub.get(), dst.get(), n, from, to, overwrite, total); !s) return s;
    } else {
      auto in = OpenRegularFileAt(src, n, from);
      if (!in) return Fail(in.error());
      if (auto s = copyFileTo(in->get(), st, dst.get(), n, from, to, total); !s) return s;
    }
  }
  return Ok();
}

}  // namespace

// Returns a descriptor on an emptied regular file. A link at `name` is removed rather than written
// through, and O_NOFOLLOW makes the open fail if a link appears again between the removal and the
// open. `perm` counts only for a file created here and still passes through the umask.
Result<UniqueFD> openCanvasWriteTargetAt(int dirfd, const std::string& name, mode_t perm,
                                         const std::string& displayPath) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) return Fail(Error::System("remove", displayPath, errno));
  }
  // O_NONBLOCK: a FIFO without a reader fails at once instead of blocking the open.
  UniqueFD fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                       perm & 0777));
  if (!fd.ok()) return Fail(Error::System("open", displayPath, errno));
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", displayPath, errno));
  // Checked on the open descriptor, not the name, so the answer holds for the very object that
  // will be written. A FIFO that has a reader, or a device, gets past the open and is turned away
  // here.
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + displayPath + ": not a regular file"));
  // Non-blocking mode was needed for the open alone; it is cleared so that the caller's writes
  // behave as ordinary blocking ones.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Writes in place: an existing file is emptied when it is opened, so a write that fails later does
// not bring the old content back. replaceCanvasFileAt is the one that keeps the old file until the
// new content is complete.
Status writeCanvasBytes(std::string_view root, std::string_view p, std::string_view bytes, bool createParents,
                        mode_t perm) {
  auto rp = rootedPathOf(root, p);
  if (!rp) return Fail(rp.error());
  const std::string display = path::Clean(p);
  // The root itself is a folder and has no parent inside the root to open, so it is refused before
  // any lookup.
  if (rp->rel == ".") return Fail(Error::System("open", display, EISDIR));
  auto parent = OpenContainedDir(rp->realRoot, path::Dir(rp->rel), createParents, 0755);
  if (!parent) return Fail(canvasContainmentError(parent.error(), display));
  const std::string name = path::Base(rp->rel);
  // A new name (a link is replaced by a new file too) is durable once its folder is synced.
  struct stat before {};
  // Must be decided before the open below, which creates the name and would make every file look
  // old.
  const bool newEntry = ::fstatat(parent->fd.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
                        S_ISLNK(before.st_mode);
  auto out = openCanvasWriteTargetAt(parent->fd.get(), name, perm, display);
  if (!out) return Fail(out.error());
  if (auto st = WriteAllFD(out->get(), bytes, display); !st) return st;
  // Done only once the content, and the name of a new file, are on the disk.
  if (auto st = syncWritten(out->get(), display); !st) return st;
  // Closed before the folder is synced, so a delayed write error is reported first.
  if (auto st = closeChecked(*out, display); !st) return st;
  if (newEntry) return syncFolderOf(parent->fd.get(), display);
  return Ok();
}

// Copies a file or a folder tree within the root. Failures come back in the result's `error`,
// beside the bytes copied up to that point; what was already copied is not removed.
canvasCopyResult copyCanvasPath(std::string_view root, std::string_view source, std::string_view destination,
                                bool createParents, bool overwrite) {
  canvasCopyResult res;
  auto fail = [&res](Error e) {
    res.error = std::move(e);
    return res;
  };
  auto src = rootedPathOf(root, source);
  if (!src) return fail(src.error());
  auto dst = rootedPathOf(root, destination);
  if (!dst) return fail(dst.error());
  const std::string srcPath = path::Clean(source);
  const std::string dstPath = path::Clean(destination);

  // The source, links followed, opened from the root's handle.
  auto srcParent = OpenContainedDir(src->realRoot, path::Dir(src->rel), false);
  if (!srcParent) return fail(canvasContainmentError(srcParent.error(), srcPath));
  // For the root itself both the parent and the name are ".", so the lookup lands on the root
  // folder.
  const std::string srcName = src->rel == "." ? "." : path::Base(src->rel);
  struct stat srcStat {};
  if (::fstatat(srcParent->fd.get(), srcName.c_str(), &srcStat, 0) != 0) {
    return fail(Error::System("stat", srcPath, errno));
  }

  // Copying a thing into itself would never end (a folder) or empty it first (a file).
  if (ensureCanvasResolvedPathWithinRoot(srcPath, dstPath)) {
    return fail(Error("目标路径不能是源路径本身或位于源目录之内"));
  }
  // The root is refused as a destination even with `overwrite`.
  if (dst->rel == ".") return fail(existsError());

  auto dstParent = OpenContainedDir(dst->realRoot, path::Dir(dst->rel), createParents, 0755);
  if (!dstParent) return fail(canvasContainmentError(dstParent.error(), dstPath));
  const std::string dstName = path::Base(dst->rel);
  // Covers the top-level name only; copyDirTo repeats the test for the entries below it.
  if (!overwrite && existsAt(dstParent->fd.get(), dstName)) return fail(existsError());

  if (S_ISDIR(srcStat.st_mode)) {
    UniqueFD dir(::openat(srcParent->fd.get(), srcName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return fail(Error::System("open", srcPath, errno));
    // This open follows a link in the last component, which may lead out of the root. The check
    // uses the path of the folder actually opened, so changing the link afterwards has no effect
    // on the copy.
    auto real = DescriptorPath(dir.get());
    if (!real) return fail(real.error());
    if (!PathInsideRoot(src->realRoot, *real)) {
      return fail(canvasContainmentError(Error(kPathOutsideRootCode, "path leaves its root"), srcPath));
    }
    if (auto st = copyDirTo(dir.get(), dstParent->fd.get(), dstName, srcPath, dstPath, overwrite, res.bytes); !st) {
      return fail(st.error());
    }
    return res;
  }
  auto in = OpenRegularFileAt(srcParent->fd.get(), srcName, srcPath, src->realRoot);
  if (!in) return fail(canvasContainmentError(in.error(), srcPath));
  // The name may have come to mean another file since the first lookup, so the mode is taken from
  // the file that was opened.
  if (::fstat(in->get(), &srcStat) != 0) return fail(Error::System("stat", srcPath, errno));
  if (auto st = copyFileTo(in->get(), srcStat, dstParent->fd.get(), dstName, srcPath, dstPath, res.bytes); !st) {
    return fail(st.error());
  }
  return res;
}

// Drops the first `strip` components of the cleaned name. For "a/b/c.txt", 1 gives "b/c.txt", and
// 3 or more gives an empty string, as nothing is left to name; 0 or a negative count keeps the
// whole name.
std::string canvasStripArchiveName(std::string_view name, int strip) {
  const std::string clean = packages::cleanZipName(name);
  if (clean.empty()) return "";
  std::vector<std::string> parts = Split(clean, "/");
  if (strip <= 0) return path::JoinAll(parts);
  // Comes after the test for `strip <= 0`, since a negative value would turn into a huge one in
  // this cast.
  if (static_cast<size_t>(strip) >= parts.size()) return "";
  return path::JoinAll(std::vector<std::string>(parts.begin() + strip, parts.end()));
}

// Joins command and arguments with single spaces, lower-cases the text and looks for fixed
// fragments. These are plain substring matches, not parsed paths: an argument such as
// "src/bin/tool" is refused because it contains "/bin".
Status canvasCommandLooksDangerous(std::string_view command, const std::vector<std::string>& args) {
  const std::string trimmed = TrimSpace(command);
  std::string joined = trimmed;
  for (const auto& a : args) joined += " " + a;
  joined = ToLower(joined);
  if (HasPrefix(trimmed, "sudo") || joined.find(" sudo ") != std::string::npos) {
    return Fail(Error("禁止执行 sudo 命令"));
  }
  for (const char* pipe : {"| sh", "|bash", "| bash"}) {
    if (joined.find(pipe) != std::string::npos) return Fail(Error("禁止执行管道式远程脚本"));
  }
  // Fragments must be written in lower case to match the lowered text. The first hit in list order
  // is the one reported, so "/usr/bin/env" names "/usr".
  for (const char* fragment : {"~/.ssh", "~/library/keychains", "~/.aws", "~/.npmrc", "/system", "/usr", "/bin", "/sbin",
                               "/etc", "rm -rf /"}) {
    if (joined.find(fragment) != std::string::npos) {
      return Fail(Error(fmt::format("命令包含受限路径或危险片段: {}", fragment)));
    }
  }
  return Ok();
}

Status makeCanvasProjectFolder(std::string_view root, std::string_view relativePath, bool parents,
                               std::string_view target) {
  auto parent = openCanvasProjectParent(root, relativePath, parents, target);
  if (!parent) return Fail(parent.error());
  const int dirfd = parent->dir.fd.get();
  if (::mkdirat(dirfd, parent->name.c_str(), 0755) == 0) return Ok();
  // Kept because the lookup below may change errno, and the error returned at the end must be that
  // of mkdirat.
  const int err = errno;
  struct stat st {};
  // A folder already there (a link to one inside the root included) is what was asked for.
  if (parents && err == EEXIST && ::fstatat(dirfd, parent->name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) {
    return Ok();
  }
  return Fail(Error::System("mkdir", path::Join({parent->dir.realPath, parent->name}), err));
}

// Writes the new content to `name`.part in the same folder and renames it over `name`, so a reader
// sees the old file or the new one, never a half-written one. Failures before the rename leave the
// old file untouched. The fixed ".part" name means that two replacements of one file must not run
// at the same time.
Status replaceCanvasFileAt(int dirfd, const std::string& name, std::string_view data, mode_t perm,
                           const std::string& displayPath) {
  const std::string part = name + ".part";
  const std::string partPath = displayPath + ".part";
  // A leftover from an interrupted run would make the exclusive create below fail; its absence is
  // the normal case.
  if (::unlinkat(dirfd, part.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Error::System("remove", partPath, errno));
  }
  {
    UniqueFD out(::openat(dirfd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (!out.ok()) return Fail(Error::System("open", partPath, errno));
    // The creation mode passed through the umask; the file gets exactly `perm`.
    ::fchmod(out.get(), perm);
    Status written = WriteAllFD(out.get(), data, partPath);
    // The content reaches the disk before the rename puts it in the old file's place, so that
    // a power loss leaves the old content or the new, never an empty file.
    if (written) written = syncWritten(out.get(), displayPath);
    if (!written) {
      ::unlinkat(dirfd, part.c_str(), 0);
      return written;
    }
    if (::close(out.release()) != 0) {
      // The error is built before the clean-up, because unlinkat may overwrite errno.
      const Error err = Error::System("close", partPath, errno);
      ::unlinkat(dirfd, part.c_str(), 0);
      return Fail(err);
    }
  }
  if (::renameat(dirfd, part.c_str(), dirfd, name.c_str()) != 0) {
    const Error err = Error::System("rename", partPath, errno);
    ::unlinkat(dirfd, part.c_str(), 0);
    return Fail(err);
  }
  // The rename has already happened here, so an error from this step means that the new content is
  // in place but its folder entry may not survive a power loss.
  return syncFolderOf(dirfd, displayPath);
}

}  // namespace quarnel::canvas_tools

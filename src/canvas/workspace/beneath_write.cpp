/*
 * Writes project files relative to an opened folder handle, so the full path is resolved once and
 * not looked up again for the write. Both writers take the same path: clean the relative path,
 * split off the file name, open the root, open or make the folder through openCanvasFolderBeneath,
 * and only then touch the file. One writer replaces whatever stands at the name, the other creates
 * it only when nothing is there.
 */
#include "canvas/workspace/beneath_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::canvas {

namespace {

Error outsideProject(std::string_view display) {
  return canvas_tools::newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false,
                                         display);
}

// Opens the root by its plain path, so a root that is itself a link is followed; containment
// starts below it.
Result<UniqueFD> openRoot(const std::string& root) {
  UniqueFD fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", root, errno));
  return fd;
}

// Releases the descriptor first, so the destructor cannot close the same number again, and reports
// an error that shows up only at close.
Status closeChecked(UniqueFD& fd, std::string_view display) {
  const int raw = fd.release();
  if (::close(raw) != 0) return Fail(Error::System("close", display, errno));
  return Ok();
}

}  // namespace

Result<UniqueFD> openCanvasFolderBeneath(int rootFD, std::string_view relDir, bool create, std::string_view display) {
  auto folder = OpenFolderBeneath(rootFD, relDir, create, 0755, display);
  // Only EXDEV and ELOOP are taken as leaving the root; other failures keep their system error.
  if (!folder && (folder.error().HasErrno(EXDEV) || folder.error().HasErrno(ELOOP))) {
    return Fail(outsideProject(display));
  }
  return folder;
}

Status replaceCanvasFileBeneath(const std::string& root, std::string_view relPath, std::string_view bytes,
                                mode_t perm) {
  const std::string rel = path::Clean(relPath);
  const std::string name = path::Base(rel);
  // A path that cleans down to a folder, as "a/.." does to ".", names no file and is refused
  // before any folder is made.
  if (rel == "." || name == "." || name == ".." || name == "/") return Fail(Error::System("open", rel, EISDIR));
  auto rootFD = openRoot(root);
  if (!rootFD) return Fail(rootFD.error());
  auto folder = openCanvasFolderBeneath(rootFD->get(), path::Dir(rel), true, rel);
  if (!folder) return Fail(folder.error());

  return canvas_tools::replaceCanvasFileAt(folder->get(), name, bytes, perm, rel);
}

Result<bool> createCanvasFileExclusiveBeneath(const std::string& root, std::string_view relPath,
                                              std::string_view bytes, mode_t perm) {
  const std::string rel = path::Clean(relPath);
  const std::string name = path::Base(rel);
  if (rel == "." || name == "." || name == ".." || name == "/") return Fail(Error::System("open", rel, EISDIR));
  auto rootFD = openRoot(root);
  if (!rootFD) return Fail(rootFD.error());
  auto folder = openCanvasFolderBeneath(rootFD->get(), path::Dir(rel), true, rel);
  if (!folder) return Fail(folder.error());
  UniqueFD out(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out.ok()) {
    // With O_EXCL even a dangling link counts as existing, and that is an answer to the caller,
    // not a failure.
    if (errno == EEXIST) return false;
    return Fail(Error::System("open", rel, errno));
  }
  // Used only once the open above has created the entry, so a file that was there before is not
  // removed.
  auto fail = [&](Error e) -> Result<bool> {
    (void)::unlinkat(folder->get(), name.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto st = WriteAllFD(out.get(), bytes, rel); !st) return fail(st.error());
  if (auto st = closeChecked(out, rel); !st) return fail(st.error());
  return true;
}

}  // namespace quarnel::canvas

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

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY;

Error outsideProject(std::string_view display) {
  return canvas_tools::newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false,
                                         display);
}

// EXDEV is openBeneath's answer for a way out of the root; ELOOP that of the fallback walk.
Error openError(std::string_view op, std::string_view display, int err) {
  if (err == EXDEV || err == ELOOP) return outsideProject(display);
  return Error::System(op, display, err);
}

Result<UniqueFD> openRoot(const std::string& root) {
  UniqueFD fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", root, errno));
  return fd;
}

Status closeChecked(UniqueFD& fd, std::string_view display) {
  const int raw = fd.release();
  if (::close(raw) != 0) return Fail(Error::System("close", display, errno));
  return Ok();
}

}  // namespace

Result<UniqueFD> openCanvasFolderBeneath(int rootFD, std::string_view relDir, bool create, std::string_view display) {
  const std::string rel = path::Clean(relDir);
  if (rel == "." || rel.empty()) {
    UniqueFD fd(openBeneath(rootFD, "", kDirFlags));
    if (!fd.ok()) return Fail(openError("open", display, errno));
    return fd;
  }
  if (path::IsAbs(rel) || rel == ".." || HasPrefix(rel, "../")) return Fail(outsideProject(display));
  UniqueFD fd(openBeneath(rootFD, rel, kDirFlags));
  if (fd.ok()) return fd;
  if (errno != ENOENT || !create) return Fail(openError("open", display, errno));

  // Make the missing folders one at a time, each inside its parent opened beneath the root.
  UniqueFD parent(openBeneath(rootFD, "", kDirFlags));
  if (!parent.ok()) return Fail(openError("open", display, errno));
  std::string prefix;
  for (const std::string& part : Split(rel, "/")) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    UniqueFD next(openBeneath(rootFD, prefix, kDirFlags));
    if (!next.ok() && errno == ENOENT) {
      if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(Error::System("mkdir", display, errno));
      }
      next.reset(openBeneath(rootFD, prefix, kDirFlags));
    }
    if (!next.ok()) return Fail(openError("open", display, errno));
    parent = std::move(next);
  }
  return parent;
}

Status replaceCanvasFileBeneath(const std::string& root, std::string_view relPath, std::string_view bytes,
                                mode_t perm) {
  const std::string rel = path::Clean(relPath);
  const std::string name = path::Base(rel);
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
    if (errno == EEXIST) return false;
    return Fail(Error::System("open", rel, errno));
  }
  auto fail = [&](Error e) -> Result<bool> {
    (void)::unlinkat(folder->get(), name.c_str(), 0);
    return Fail(std::move(e));
  };
  if (auto st = WriteAllFD(out.get(), bytes, rel); !st) return fail(st.error());
  if (auto st = closeChecked(out, rel); !st) return fail(st.error());
  return true;
}

}  // namespace quarnel::canvas

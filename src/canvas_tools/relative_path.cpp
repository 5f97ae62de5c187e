/*
 * Turns a client's path into a normalised relative path and an absolute path in a given root.
 * `resolveCanvasPathInRoot` normalises first, then joins, then has the links checked, and each
 * step relies on the one before. The root "/" takes a branch of its own, the only one that accepts
 * absolute paths.
 */
#include "canvas_tools/relative_path.h"

#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/path_containment.h"

namespace quarnel::canvas_tools {

Result<std::string> normalizeCanvasRelativePath(std::string_view raw) {
  const std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return Fail(newCanvasMCPError("PATH_NOT_FOUND", "路径不能为空", false, trimmed));
  if (trimmed.front() == '/' || trimmed.front() == '\\') {
    return Fail(newCanvasMCPError("PATH_TRAVERSAL_BLOCKED", "path 必须是项目内相对路径", false, trimmed));
  }
  std::string_view rest = trimmed;
  if (HasPrefix(rest, "./")) rest.remove_prefix(2);
  const std::string clean = path::Clean(rest);
  if (clean.empty() || clean == ".") {
    return Fail(newCanvasMCPError("PATH_NOT_FOUND", "路径不能为空", false, trimmed));
  }
  // Tested on the cleaned form, so "a/../../b" is caught as "../b", while a name like "..a"
  // passes.
  if (clean == ".." || HasPrefix(clean, "../")) {
    return Fail(newCanvasMCPError("PATH_TRAVERSAL_BLOCKED", "路径越界", false, trimmed));
  }
  return clean;
}

Result<canvasResolvedPath> resolveCanvasPathInRoot(std::string_view rawRoot, std::string_view rawPath) {
  const std::string root = TrimSpace(rawRoot);
  // This failure is plain text, not a record; `deriveCode` maps the same text to
  // PATH_TRAVERSAL_BLOCKED.
  if (root.empty()) return Fail("路径越界");
  if (path::Clean(root) == "/") {
    const std::string trimmed = TrimSpace(rawPath);
    std::string absolute;
    if (path::IsAbs(trimmed)) {
      absolute = path::Clean(trimmed);
      // The host root itself is never a target: a client that meant its project would
      // otherwise delete or chmod the whole file system.
      if (absolute == "/") return Fail(newCanvasMCPError("PATH_NOT_FOUND", "路径不能为空", false, trimmed));
    } else {
      auto rel = normalizeCanvasRelativePath(trimmed);
      if (!rel) return Fail(rel.error());
      absolute = path::Join({"/", *rel});
    }
    // Gives the form without the leading slash: "/etc/x/../hosts" was cleaned to "/etc/hosts" and
    // becomes "etc/hosts".
    auto rel = path::Rel("/", absolute);
    if (!rel || *rel == ".." || HasPrefix(*rel, "../") || HasPrefix(*rel, "/")) {
      return Fail(newCanvasMCPError("PATH_TRAVERSAL_BLOCKED", "无法解析宿主绝对路径", false));
    }
    return canvasResolvedPath{*rel, absolute, "/"};
  }
  auto rel = normalizeCanvasRelativePath(rawPath);
  if (!rel) return Fail(rel.error());
  auto absolute = safeJoin(root, {*rel});
  if (!absolute) return Fail(absolute.error());
  // The join compares names only; a link inside the root that points elsewhere shows up only here.
  if (auto st = ensureCanvasResolvedPathWithinRoot(root, *absolute); !st) return Fail(st.error());
  return canvasResolvedPath{*rel, *absolute, root};
}

}  // namespace quarnel::canvas_tools

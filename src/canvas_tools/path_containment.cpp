/*
 * Checks that a target stays below a root once links are followed, by comparing the two resolved
 * paths.
 */
#include "canvas_tools/path_containment.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/mcp_error.h"

namespace quarnel::canvas_tools {

namespace {

bool existsNoFollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

Error outside(std::string_view target) {
  return newCanvasMCPError("SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外", false, target);
}

}  // namespace

Status ensureCanvasResolvedPathWithinRoot(std::string_view root, std::string_view target) {
  auto absRoot = path::Abs(root);
  if (!absRoot) return Fail(absRoot.error());
  // The target is resolved below, so the root must be too: with /proj linking to /data/p, /proj/a
  // resolves to /data/p/a, which lies outside the unresolved /proj.
  std::string resolvedRoot = path::EvalSymlinks(*absRoot).value_or(*absRoot);

  auto absTarget = path::Abs(target);
  if (!absTarget) return Fail(outside(target));
  std::string existing = *absTarget;
  while (!existsNoFollow(existing) && existing != "/") existing = path::Dir(existing);

  auto resolved = path::EvalSymlinks(existing);
  if (!resolved) return Fail(outside(target));
  auto rel = path::Rel(resolvedRoot, *resolved);
  // The slash in "../" matters: a name such as "..cache" is inside.
  if (!rel || *rel == ".." || HasPrefix(*rel, "../")) return Fail(outside(target));
  return Ok();
}

}  // namespace quarnel::canvas_tools

/*
 * Decides whether a requested path may be read and which root it falls under. `Resolve` sends a
 * relative path to `resolveRelative`, which works on the text alone; an absolute one needs Full
 * Access and then goes through `matchRoot` for one root after another. `RootMatch` keeps "not
 * under this root", which lets the search go on, apart from "under it but refused", which normally
 * ends it. Nothing is kept between calls.
 */
#include "canvas_tools/readpath.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::canvas_tools::readpath {

namespace {

std::unexpected<PolicyError> policyError(std::string_view code, std::string_view message) {
  return std::unexpected(PolicyError{TrimSpace(code), TrimSpace(message)});
}

// The relative path from root to target when the target lies inside; nullopt when outside.
// "." (the root itself) comes back empty.
std::optional<std::string> relativeWithin(const std::string& root, const std::string& target) {
  auto rel = path::Rel(root, target);
  if (!rel || *rel == ".." || HasPrefix(*rel, "../") || HasPrefix(*rel, "/")) return std::nullopt;
  if (*rel == ".") return std::string();
  return *rel;
}

// No match, a match, or a match that failed.
struct RootMatch {
  bool matched = false;
  std::expected<ResolveResult, PolicyError> result = ResolveResult{};
};

RootMatch matchRoot(const std::string& cleanPath, const std::string& requestedAlias, std::string_view rootAlias,
                    std::string_view rawRootPath, bool allowRoot) {
  const std::string alias = NormalizeAlias(rootAlias);
  const std::string rootPath = TrimSpace(rawRootPath);
  // A blank alias normalises to "canvas", so a root without an alias of its own is passed over
  // here, as is one without a path.
  if (alias == "canvas" || rootPath.empty()) return {};
  auto absRoot = path::Abs(rootPath);
  if (!absRoot) return {};
  const std::string cleanRoot = path::Clean(*absRoot);
  // This first comparison uses the paths as written and only decides whether the root is
  // responsible; links are judged further down.
  auto rel = relativeWithin(cleanRoot, cleanPath);
  if (!rel) return {};

  RootMatch m;
  m.matched = true;
  // Checked only once the path lies under this root, so a wrong alias is reported as a mismatch
  // rather than as an unknown location.
  if (!TrimSpace(requestedAlias).empty() && NormalizeAlias(requestedAlias) != alias) {
    m.result = policyError("ROOT_ALIAS_PATH_MISMATCH", "绝对路径与显式 rootAlias 不一致");
    return m;
  }
  if (rel->empty() && !allowRoot) {
    m.result = policyError("PATH_NOT_FOUND", "路径必须指向根目录内的文件");
    return m;
  }
  auto realRoot = path::EvalSymlinks(cleanRoot);
  if (!realRoot) {
    m.result = policyError("PATH_NOT_FOUND", "授权根目录不可用");
    return m;
  }
  auto realPath = path::EvalSymlinks(cleanPath);
  if (!realPath) {
    m.result = realPath.error().IsNotExist() ? policyError("PATH_NOT_FOUND", "读取路径不存在")
                                             : policyError("PATH_NOT_FOUND", "无法解析读取路径");
    return m;
  }
  // Both sides are resolved now. With root /srv/a and /srv/a/link pointing to /etc/x, the first
  // comparison gave "link", this one gives "../../etc/x" and the read is refused.
  if (!relativeWithin(*realRoot, *realPath)) {
    m.result = policyError("PATH_TRAVERSAL_BLOCKED", "符号链接指向授权根目录之外");
    return m;
  }
  // The relative path keeps its form as written, while the other two have their links resolved, so
  // joining root and relative path need not give `ResolvedPath`.
  m.result = ResolveResult{alias, *rel, *realRoot, *realPath};
  return m;
}

std::expected<ResolveResult, PolicyError> resolveRelative(const std::string& trimmed, const std::string& requestedAlias,
                                                          bool allowRoot) {
  const std::string alias = NormalizeAlias(requestedAlias);
  auto namesRoot = [&]() -> std::expected<ResolveResult, PolicyError> {
    if (allowRoot) return ResolveResult{alias, "", "", ""};
    return policyError("PATH_NOT_FOUND", "路径不能为空");
  };
  if (trimmed.empty() || trimmed == "." || trimmed == "./") return namesRoot();
  std::string_view rest = trimmed;
  if (HasPrefix(rest, "./")) rest.remove_prefix(2);
  // Cleaning must come before the ".." test: "a/../../b" shows its escape only as "../b", while
  // "a/../b" is simply "b".
  const std::string clean = path::Clean(rest);
  if (clean == ".") return namesRoot();
  if (clean == ".." || HasPrefix(clean, "../")) return policyError("PATH_TRAVERSAL_BLOCKED", "路径越界");
  return ResolveResult{alias, clean, "", ""};
}

}  // namespace

bool IsAbsolute(std::string_view p) {
  const std::string t = TrimSpace(p);
  return !t.empty() && (t.front() == '/' || t.front() == '\\');
}

std::string NormalizeAlias(std::string_view alias) {
  std::string a = ToLower(TrimSpace(alias));
  if (a.empty() || a == ".") return "canvas";
  return a;
}

std::expected<ResolveResult, PolicyError> Resolve(ResolveRequest req) {
  const std::string trimmed = TrimSpace(req.Path);
  if (!IsAbsolute(trimmed)) return resolveRelative(trimmed, req.RootAlias, req.AllowRoot);
  if (!req.FullAccess) {
    return policyError("ABSOLUTE_PATH_REQUIRES_FULL_ACCESS", "绝对路径读取需要已确认的 Full Access");
  }
  auto abs = path::Abs(trimmed);
  if (!abs) return policyError("PATH_NOT_FOUND", "无法解析读取路径");
  const std::string cleanPath = path::Clean(*abs);

  RootMatch home = matchRoot(cleanPath, req.RootAlias, req.HomeAlias, req.HomeRoot, req.AllowRoot);
  if (home.matched) {
    if (home.result) return home.result;
    // A path under Home that Home refuses is judged again by the later roots, unless the
    // client named an alias or there is no host root.
    if (!TrimSpace(req.RootAlias).empty() || TrimSpace(req.HostRoot).empty()) return home.result;
  }

  std::vector<Root> extra = req.ExtraRoots;
  // Longer roots go first so that a nested root wins: /data/a/x belongs to /data/a, not to /data.
  // The stable sort keeps the caller's order among equal lengths.
  std::stable_sort(extra.begin(), extra.end(), [](const Root& a, const Root& b) {
    return path::Clean(TrimSpace(a.Path)).size() > path::Clean(TrimSpace(b.Path)).size();
  });
  for (const Root& root : extra) {
    RootMatch m = matchRoot(cleanPath, req.RootAlias, root.Alias, root.Path, req.AllowRoot);
    // The first extra root that contains the path decides, even when it refuses; a shorter root
    // around it is not tried.
    if (m.matched) return m.result;
  }

  RootMatch host = matchRoot(cleanPath, req.RootAlias, req.HostAlias, req.HostRoot, req.AllowRoot);
  if (host.matched) return host.result;
  return policyError("EXTERNAL_ROOT_AUTHORIZATION_REQUIRED", "该绝对路径位于 Home 之外，请先在 Quarnel 中授权外部目录");
}

}  // namespace quarnel::canvas_tools::readpath

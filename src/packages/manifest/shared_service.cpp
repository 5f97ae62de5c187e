/*
 * Checks a shared service's URL and action names, and tests by text alone whether one path lies
 * within another.
 */
#include "packages/manifest/shared_service.h"

#include <set>

#include "base/net/url.h"
#include "base/paths.h"

namespace quarnel::packages {

namespace {

bool validSharedServiceAction(std::string_view a) {
  if (a.empty() || a.size() > 32) return false;
  if (a[0] < 'a' || a[0] > 'z') return false;
  for (char c : a.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validSharedServiceURL(std::string_view raw) {
  auto u = net::ParseURL(raw);
  if (!u || u->host.empty() || u->hasUser || u->forceQuery || !u->rawQuery.empty() || !u->fragment.empty() ||
      !u->rawPath.empty()) {
    return false;
  }
  // These path rules come before the scheme is looked at, so they bind HTTPS and loopback HTTP
  // alike. Any ".." is refused, even inside a name such as "a..b/".
  const std::string& p = u->path;
  if (!p.ends_with("/")) return false;
  if (p.find_first_of("\\\r\n") != std::string::npos || p.find("..") != std::string::npos) return false;
  if (u->scheme == "https") return true;
  const std::string host = u->Hostname();
  return u->scheme == "http" && (host == "127.0.0.1" || host == "::1");
}

}  // namespace

Status validateWebSharedService(const WebSharedServiceSpec& service) {
  if (!validSharedServiceURL(service.url)) return Fail("共享服务必须是明确的 HTTPS 目录入口");
  if (service.actions.empty() || service.actions.size() > 32) return Fail("共享服务需要声明允许的 actions");
  // The views point into the service's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& a : service.actions) {
    if (!validSharedServiceAction(a) || !seen.insert(a).second) return Fail("共享服务 action 无效或重复");
  }
  return Ok();
}

bool webPathWithin(std::string_view path, std::string_view root) {
  auto rel = path::Rel(path::Clean(root), path::Clean(path));
  if (!rel) return false;
  // For root "a/b", path "a/bc" gives "../bc" and is outside. A child named "..x" is inside, which
  // is why the prefix test includes the slash.
  return *rel != ".." && !rel->starts_with("../");
}

}  // namespace quarnel::packages

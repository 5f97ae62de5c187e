/*
 * Reduces web URLs to comparable origin strings and checks a manifest's `runtime.remoteWeb` block
 * with them. RemoteWebOrigin parses and normalises one URL. validateRemoteWebRuntime uses it to
 * accept or refuse the start URL and the allowed origins, and RemoteWebOrigins uses it again to
 * build the final list, so both judge a given text by the same rule.
 */
#include "packages/manifest/remote_web.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/net/url.h"
#include "base/strings.h"
#include "packages/manifest/rules.h"

namespace quarnel::packages {

namespace {

constexpr const char kMinRemoteWebVersion[] = "1.7.9";
constexpr const char kMinProtectedRemoteWebVersion[] = "1.8.0";

// A numeric loopback address: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6.
bool isLoopbackLiteral(const std::string& host) {
  // Sixteen bytes hold either address family. inet_pton parses text without a name lookup, so
  // "localhost" matches neither form and does not count as loopback.
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(buf, buf + 16, kLoopback6)) return true;
  return std::equal(buf, buf + 12, kMappedPrefix) && buf[12] == 127;
}

}  // namespace

Result<std::string> RemoteWebOrigin(std::string_view raw) {
  auto u = net::ParseURL(raw);
  // The explicit length 4 keeps the leading NUL in the search set; read as a plain C string, the
  // set would be empty.
  if (!u || u->host.empty() || u->hasUser || !u->opaque.empty() ||
      raw.find_first_of(std::string_view{"\0\r\n\\", 4}) != std::string_view::npos) {
    return Fail("远程网站必须使用没有内嵌凭据的有效 HTTPS URL");
  }
  const std::string host = ToLower(u->Hostname());
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackLiteral(host))) {
    return Fail("远程网站要求 HTTPS；仅数字 loopback 开发地址允许 HTTP");
  }
  if (host.empty() || host.find_first_of(" *\t") != std::string::npos) return Fail("远程网站域名无效");
  std::string origin = u->scheme + "://";
  // A colon in the host marks an IPv6 address; the brackets keep it apart from a port appended
  // below.
  origin += host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string port = u->Port();
  const bool defaultPort = (u->scheme == "https" && port == "443") || (u->scheme == "http" && port == "80");
  if (!port.empty() && !defaultPort) origin += ":" + port;
  return origin;
}

std::vector<std::string> RemoteWebOrigins(const RemoteWebRuntimeSpec* declared) {
  std::vector<std::string> out;
  if (!declared) return out;
  auto start = RemoteWebOrigin(declared->url);
  if (!start) return out;
  out.push_back(*start);
  for (const auto& entry : declared->allowedOrigins) {
    auto origin = RemoteWebOrigin(entry);
    // Unusable entries are skipped here without a message; validateRemoteWebRuntime is where they
    // fail.
    if (!origin || std::find(out.begin(), out.end(), *origin) != out.end()) continue;
    out.push_back(*origin);
  }
  return out;
}

Status validateRemoteWebRuntime(const Manifest& m) {
  const RemoteWebRuntimeSpec* declared = m.remoteWeb();
  if (!declared) return Ok();
  const RemoteWebRuntimeSpec& r = *declared;
  // An empty minQuarnelVersion compares as 0 and fails, so a remote website has to state its
  // minimum.
  if (CompareVersions(m.minQuarnelVersion, kMinRemoteWebVersion) < 0) {
    return Fail(fmt::format("runtime.remoteWeb 需要 minQuarnelVersion >= {}", kMinRemoteWebVersion));
  }
  if (m.web()) return Fail("runtime.web 与 runtime.remoteWeb 不能同时声明");
  if (!r.authorization.empty()) {
    if (r.authorization != "quarnel") return Fail("remoteWeb.authorization 仅支持 quarnel");
    if (CompareVersions(m.minQuarnelVersion, kMinProtectedRemoteWebVersion) < 0) {
      return Fail(fmt::format("受保护的远程网站需要 minQuarnelVersion >= {}", kMinProtectedRemoteWebVersion));
    }
  }
  if (!m.entry.empty() && m.entry != "app.json") return Fail("远程网站 entry 应省略或使用 app.json");
  if (!m.commands.empty() || m.environment || m.capabilities || m.fileDialog || !m.runtimeRequirements().empty()) {
    return Fail("远程网站应用不能声明本地命令、执行环境或通用 Host 能力");
  }
  if (auto origin = RemoteWebOrigin(r.url); !origin) return Fail(origin.error());
  if (!r.storage.empty() && r.storage != "persistent" && r.storage != "ephemeral") {
    return Fail("remoteWeb.storage 只支持 persistent 或 ephemeral");
  }
  std::vector<std::string> seen;
  for (const auto& entry : r.allowedOrigins) {
    auto origin = RemoteWebOrigin(entry);
    auto u = net::ParseURL(entry);
    if (!origin || !u || (!u->path.empty() && u->path != "/") || u->forceQuery || !u->rawQuery.empty() ||
        !u->fragment.empty()) {
      return Fail("remoteWeb.allowedOrigins 必须是精确 origin，不能包含路径、通配符或参数");
    }
    if (std::find(seen.begin(), seen.end(), *origin) != seen.end()) {
      return Fail("remoteWeb.allowedOrigins 包含重复 origin");
    }
    seen.push_back(*origin);
  }
  bool network = false;
  for (const auto& p : m.permissions) network = network || TrimSpace(p) == "web.network";
  if (!network) return Fail("远程网站应用必须声明 web.network");
  for (const auto& p : m.permissions) {
    if (p != "web.network") return Fail("远程网站应用仅支持 web.network 权限");
  }
  return Ok();
}

}  // namespace quarnel::packages

/*
 * Decides whether a manifest's web declaration is acceptable and works out which executable it
 * means on a given platform. Validation is a chain of checks in a fixed order that stops at the
 * first failure, so later checks lean on what earlier ones settled: the setup rules, for instance,
 * look up data directories whose ids are by then known to be well formed and unique. Resolution
 * fills a copy and leaves the manifest alone. The fingerprint covers the manifest as declared
 * rather than the resolved copy.
 */
#include "packages/manifest/web.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/host_platform.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/manifest/codec.h"
#include "packages/manifest/native_platforms.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/shared_service.h"

namespace quarnel::packages {

namespace {

// The set is matched by its length, not as a C string, so NUL can be one of the characters looked
// for if the caller gives the length explicitly.
bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The length is spelled out because a view built from the bare literal would stop at its leading
// NUL and hold nothing.
constexpr std::string_view kNULCRLF{"\0\r\n", 3};

// ^[a-z][a-z0-9_]{0,31}$
bool validDataDirectoryID(std::string_view id) {
  // The empty test comes first so that id[0] and substr(1) are valid. A one-letter id such as "a"
  // leaves an empty remainder and passes.
  if (id.empty() || id.size() > 32 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool declaresExactly(const std::vector<std::string>& permissions, std::string_view wanted) {
  for (const auto& p : permissions) {
    if (p == wanted) return true;
  }
  return false;
}

// Applies once nativeTargets is non-empty: settings that describe one default backend must be
// absent, then each target is checked, then targets and platforms are paired off.
Status checkNativeTargets(const Manifest& m, const WebRuntimeSpec& w) {
  if (!w.executable.empty() || !w.pythonAdapter.empty() || !w.pythonPath.empty() || !m.commands.empty() ||
      !m.runtimeRequirements().empty()) {
    return Fail("多平台原生后端不能配置默认 executable、Python适配器或额外运行时");
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : w.nativeTargets) {
    // The pair is inserted only when the platform is supported; a false second means the same os
    // and arch came earlier in the list.
    if (!IsNativeBackendPlatform(t.os, t.arch) || !seen.emplace(t.os, t.arch).second) {
      return Fail("nativeTargets 的系统与架构必须支持且唯一");
    }
    if (auto st = validateBundleRelativePath(t.executable, "runtime.web.nativeTargets.executable"); !st) return st;
    // An os of "linux" with arch "arm64" gives "backend/linux-arm64/". The path must already be in
    // cleaned form, and the size test refuses the prefix with nothing after it.
    const std::string prefix = "backend/" + t.os + "-" + t.arch + "/";
    if (t.executable != path::Clean(t.executable) || containsAny(t.executable, std::string_view{"\\:\0\r\n", 5}) ||
        !t.executable.starts_with(prefix) || t.executable.size() <= prefix.size()) {
      return Fail("nativeTargets.executable 必须位于对应的 backend/<os>-<arch>/ 目录");
    }
  }
  // Equal counts plus a separate target for each platform make the pairing one to one. With two
  // targets and the same platform listed twice, the second listing finds its target already taken
  // and fails.
  if (m.platforms.size() != w.nativeTargets.size()) return Fail("platforms 必须与 nativeTargets 一一对应");
  std::vector<bool> matched(w.nativeTargets.size(), false);
  for (const auto& p : m.platforms) {
    bool found = false;
    for (size_t i = 0; i < w.nativeTargets.size() && !found; ++i) {
      if (!matched[i] && w.nativeTargets[i].os == p.os && w.nativeTargets[i].arch == p.arch) {
        matched[i] = true;
        found = true;
      }
    }
    if (!found) return Fail("platforms 包含没有原生产物的平台");
  }
  return Ok();
}

// entryPath and readyPath: a rooted path on the app's own origin, off the host's reserved
// prefix and launch parameter.
Status checkSitePath(const std::string& value) {
  auto u = net::ParseURL(value);
  // "//host/x" begins with a slash yet names another host, hence its own test; backslashes are
  // refused because browsers read them as slashes in web addresses.
  if (!u || !value.starts_with("/") || value.starts_with("//") || containsAny(value, "\r\n\\") ||
      !u->scheme.empty() || !u->host.empty() || !u->fragment.empty()) {
    return Fail("runtime.web.entryPath/readyPath 必须是站内 / 路径");
  }
  if (u->path.starts_with("/__quarnel__/") || u->HasQueryParam("__quarnel_launch")) {
    return Fail("runtime.web 使用了 Host 保留路径或参数");
  }
  return Ok();
}

Status checkSetup(const WebRuntimeSpec& w, const WebSetupSpec& setup) {
  // Refusing "internet" is enough here: validateWebRuntime has already limited network to empty,
  // loopback or internet.
  if (setup.deferred) {
    if (w.network == "internet") return Fail("延后导入设置的 Web 应用只能使用 loopback 网络");
    for (const auto& d : w.dataDirectories) {
      if (d.access != "read") return Fail("延后导入设置的数据目录必须只读");
    }
  }
  if (!setup.format.empty() && setup.format != "json-object" && setup.format != "wcdb-key-bundle") {
    return Fail("runtime.web.setup.format 只支持 json-object 或 wcdb-key-bundle");
  }
  if (TrimSpace(setup.fileLabel).empty() || !setup.privatePath.ends_with(".json")) {
    return Fail("runtime.web.setup 需要 fileLabel 和包外私有 .json 路径 privatePath");
  }
  if (auto st = validateBundleRelativePath(setup.privatePath, "runtime.web.setup.privatePath"); !st) return st;
  std::set<std::string_view> declared;
  for (const auto& d : w.dataDirectories) declared.insert(d.id);
  // Serves both as duplicate check and as order check. A rule "a" with a jsonKey followed by "b"
  // from "a" passes; in the opposite order "b" fails because "a" is not recorded yet.
  std::set<std::string_view> earlier;
  for (const auto& rule : setup.directories) {
    // The two emptiness tests are equal when both sources are given or neither is, so exactly one
    // source gets through.
    if (!declared.contains(rule.id) || earlier.contains(rule.id) || rule.jsonKey.empty() == rule.fromDirectory.empty()) {
      return Fail("setup.directories 需要唯一已声明的 id 和一个 jsonKey 或 fromDirectory 来源");
    }
    if (!rule.fromDirectory.empty() && !earlier.contains(rule.fromDirectory)) {
      return Fail("setup.fromDirectory 必须引用之前的目录规则");
    }
    if (rule.parentLevels < 0 || rule.parentLevels > 4 || containsAny(rule.jsonKey, kNULCRLF)) {
      return Fail("setup 目录来源或 parentLevels 无效");
    }
    // relativePath is optional and joins the list only when set, whereas an empty string among
    // requiredPaths is an error.
    std::vector<std::string_view> paths(rule.requiredPaths.begin(), rule.requiredPaths.end());
    if (!rule.relativePath.empty()) paths.push_back(rule.relativePath);
    for (auto p : paths) {
      if (p.empty()) return Fail("setup 路径不能为空");
      if (auto st = validateBundleRelativePath(p, "runtime.web.setup directory"); !st) return st;
    }
    earlier.insert(rule.id);
  }
  return Ok();
}

}  // namespace

Status validateWebRuntime(const Manifest& m) {
  const WebRuntimeSpec* declared = m.web();
  if (!declared) return Ok();
  const WebRuntimeSpec& w = *declared;
  const std::string& minVersion = m.minQuarnelVersion;
  // Stands before the 1.7.9 rule so that a manifest with a shared service and minimum 1.7.8 is
  // told the higher version it really needs.
  if ((w.requireHostSession || w.sharedService) && CompareVersions(minVersion, "1.8.0") < 0) {
    return Fail("受控启动及共享服务需要 Quarnel >= 1.8.0");
  }
  if (w.sharedService) {
    if (auto st = validateWebSharedService(*w.sharedService); !st) return st;
    if (w.network != "internet") return Fail("共享服务需要声明 Internet 权限");
  }
  if (CompareVersions(minVersion, "1.7.9") < 0) return Fail("runtime.web 需要 minQuarnelVersion >= 1.7.9");
  if (!w.nativeTargets.empty()) {
    if (auto st = checkNativeTargets(m, w); !st) return st;
  } else if (TrimSpace(w.executable).empty() || containsAny(w.executable, kNULCRLF)) {
    return Fail("runtime.web.executable 不能为空或包含控制字符");
  }
  // Runs for both branches above; with native targets the default executable has already been
  // required to be empty and passes.
  if (w.executable.starts_with("/") || containsAny(w.executable, "\\") || w.executable.starts_with("../")) {
    return Fail("runtime.web.executable 必须是运行时名称或包内相对路径");
  }
  for (const auto& a : w.args) {
    // An argument handed to a new process ends at its first NUL, so the rest would be lost.
    if (a.find('\0') != std::string::npos) return Fail("runtime.web.args 包含空字符");
  }
  if (!w.workingDir.empty() && w.workingDir != ".") {
    if (auto st = validateBundleRelativePath(w.workingDir, "runtime.web.workingDir"); !st) return st;
  }
  for (const std::string* p : {&w.entryPath, &w.readyPath}) {
    if (p->empty()) continue;
    if (auto st = checkSitePath(*p); !st) return st;
  }
  if (w.startupTimeoutMs < 0 || w.startupTimeoutMs > 60000) {
    return Fail("runtime.web.startupTimeoutMs 必须在 0-60000 之间");
  }
  if (!w.network.empty() && w.network != "loopback" && w.network != "internet") {
    return Fail("runtime.web.network 只支持 loopback 或 internet");
  }
  if (!w.pythonAdapter.empty() && w.pythonAdapter != "http-server") {
    return Fail("runtime.web.pythonAdapter 只支持 http-server");
  }
  if (w.network == "internet" && !declaresExactly(m.permissions, "web.network")) {
    return Fail("联网 Web 后端必须声明 web.network 权限");
  }
  for (const auto& p : w.pythonPath) {
    if (p.empty()) return Fail("runtime.web.pythonPath 不能包含空路径");
    if (auto st = validateBundleRelativePath(p, "runtime.web.pythonPath"); !st) return st;
  }
  std::set<std::string_view> ids;
  for (const auto& d : w.dataDirectories) {
    if (!validDataDirectoryID(d.id) || !ids.insert(d.id).second) {
      return Fail("runtime.web.dataDirectories 的 id 必须唯一且匹配 [a-z][a-z0-9_]{0,31}");
    }
    if (TrimSpace(d.label).empty()) return Fail("runtime.web.dataDirectories 缺少 label");
    if (d.access != "read" && d.access != "read-write") return Fail("数据目录 access 只支持 read 或 read-write");
    // Each access needs its own permission: "read-write" asks for web.files.write alone, and
    // web.files.write does not cover a "read" directory.
    const std::string_view needed = d.access == "read" ? "web.files.read" : "web.files.write";
    if (!declaresExactly(m.permissions, needed)) return Fail(fmt::format("数据目录 {} 缺少 {} 权限", d.id, needed));
  }
  if (!w.setup) return Ok();
  return checkSetup(w, *w.setup);
}

PlatformWebRuntime webRuntimeForPlatform(const WebRuntimeSpec* declared, std::string_view os, std::string_view arch) {
  PlatformWebRuntime out;
  if (!declared) {
    out.status = Fail("应用未配置 Web 后端");
    return out;
  }
  out.spec = *declared;
  if (declared->nativeTargets.empty()) return out;
  // Cleared before the search so that a failed lookup cannot leave a default executable in the
  // copy; the other fields stay filled even then.
  out.spec.executable.clear();
  for (const auto& t : declared->nativeTargets) {
    if (t.os == os && t.arch == arch) {
      out.spec.executable = t.executable;
      return out;
    }
  }
  out.status = Fail(fmt::format("应用没有 {}/{} 的原生产物", os, arch));
  return out;
}

std::optional<WebRuntimeSpec> webRuntimeSpec(const Manifest& manifest) {
  const WebRuntimeSpec* declared = manifest.web();
  if (!declared) return std::nullopt;
  if (declared->nativeTargets.empty()) return *declared;
  // The status is dropped on purpose of the return type: a platform without a target yields a spec
  // with an empty executable, and nullopt means just that nothing was declared.
  return webRuntimeForPlatform(declared, HostOS(), HostArch()).spec;
}

std::string WebPermissionsFingerprint(const Manifest& manifest) {
  // The architecture is not part of the input. A change in how EncodeManifest writes the same
  // manifest would change the fingerprint too.
  return SHA256Hex(HostOS() + "\n" + EncodeManifest(manifest, -1));
}

}  // namespace quarnel::packages

/*
 * Turns manifest bytes into a checked Manifest. ParseManifest decodes, runs ValidateManifest and
 * then fills in a default entry. ValidateManifest goes from basic fields to the web runtimes, the
 * optional blocks, permissions, commands and finally the running host's version and platform. It
 * stops at the first failure, so the order of the checks decides which message the user sees. The
 * helpers keep no state between calls and return their Status unchanged to the caller.
 */
#include "packages/manifest/validate.h"

#include <fmt/format.h>

#include <set>

#include "base/host_platform.h"
#include "base/strings.h"
#include "base/version.h"
#include "packages/manifest/browser.h"
#include "packages/manifest/codec.h"
#include "packages/manifest/permissions.h"
#include "packages/manifest/remote_web.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/web.h"

namespace quarnel::packages {

namespace {

bool validateBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Matches exact names only, without the family wildcards that hasDeclaredPermission accepts.
// checkAI relies on this: each AI feature has to be listed under its own name.
bool declaresTrimmed(const std::vector<std::string>& permissions, std::string_view wanted) {
  for (const auto& p : permissions) {
    if (TrimSpace(p) == wanted) return true;
  }
  return false;
}

Status checkFileDialog(const FileDialogSpec& dialog) {
  if (dialog.filters.empty()) return Fail("fileDialog 至少需要声明一个 filter");
  for (size_t i = 0; i < dialog.filters.size(); ++i) {
    if (validateBlank(dialog.filters[i].pattern)) return Fail(fmt::format("fileDialog.filters[{}] 缺少 pattern", i));
  }
  return Ok();
}

Status checkEnvironment(const EnvironmentSpec& env) {
  // Ids are compared as written, so "a" and " a" count as two different ids here, unlike in
  // checkRequirements. The views stay valid because `env` outlives the set.
  std::set<std::string_view> ids;
  for (size_t i = 0; i < env.dependencies.size(); ++i) {
    const auto& d = env.dependencies[i];
    if (validateBlank(d.id)) return Fail(fmt::format("environment.dependencies[{}] 缺少 id", i));
    if (validateBlank(d.name)) return Fail(fmt::format("environment.dependencies[{}] 缺少 name", i));
    if (!ids.insert(d.id).second) return Fail(fmt::format("environment.dependencies 包含重复 id: {}", d.id));
    // The id "python" is the one that may omit its check script.
    if (d.id != "python" && validateBlank(d.checkScript)) {
      return Fail(fmt::format("environment.dependencies[{}] 缺少 checkScript", i));
    }
    // A dependency marked as system needs no package list; each other one has to name at least one
    // package.
    if (!d.isSystem && d.packages.empty()) return Fail(fmt::format("environment.dependencies[{}] 缺少 packages", i));
  }
  return Ok();
}

Status checkRequirements(const RuntimeSpec& runtime) {
  // Owns its strings, because each trimmed id is a local that ends with its loop pass; views would
  // dangle.
  std::set<std::string> ids;
  for (size_t i = 0; i < runtime.requirements.size(); ++i) {
    const std::string id = TrimSpace(runtime.requirements[i].id);
    if (id.empty()) return Fail(fmt::format("runtime.requirements[{}] 缺少 id", i));
    if (!ids.insert(id).second) return Fail(fmt::format("runtime.requirements 包含重复 id: {}", id));
  }
  return Ok();
}

// Each feature has to pass four tests in turn: not blank, known to kAIBridgeFeatures, not repeated
// after trimming, and listed in the manifest's permissions. The known-feature test precedes the
// permission test, so a misspelt feature is reported as unsupported and not as undeclared.
Status checkAI(const Manifest& m, const AICapabilitiesSpec& ai) {
  std::set<std::string> seen;
  for (size_t i = 0; i < ai.features.size(); ++i) {
    const std::string f = TrimSpace(ai.features[i]);
    if (f.empty()) return Fail(fmt::format("capabilities.ai.features[{}] 缺少 feature id", i));
    if (!setContains(kAIBridgeFeatures, f)) return Fail(fmt::format("capabilities.ai.features[{}] 不支持: {}", i, f));
    if (!seen.insert(f).second) return Fail(fmt::format("capabilities.ai.features 包含重复 feature: {}", f));
    if (!declaresTrimmed(m.permissions, f)) return Fail(fmt::format("AI 能力 {} 必须同步声明到 permissions", f));
  }
  return Ok();
}

// Trimmed entries: none empty, none repeated.
Status checkIDList(const std::vector<std::string>& list, std::string_view field, std::string_view what) {
  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string v = TrimSpace(list[i]);
    if (v.empty()) return Fail(fmt::format("capabilities.dataBridge.{}[{}] 缺少 {} id", field, i, what));
    if (!seen.insert(v).second) return Fail(fmt::format("capabilities.dataBridge.{} 包含重复 {}: {}", field, what, v));
  }
  return Ok();
}

// Ties each declared part of the data bridge to a permission: actions need "data.action", a mode
// needs the permission of the same name, and a local database needs read or write.
// hasDeclaredPermission does the matching, so a single "data.*" or "data" entry satisfies all of
// them.
Status checkDataBridge(const Manifest& m, const DataBridgeCapabilitiesSpec& d) {
  if (auto st = checkIDList(d.datasets, "datasets", "dataset"); !st) return st;
  if (auto st = checkIDList(d.actions, "actions", "action"); !st) return st;
  const std::string mode = TrimSpace(d.mode);
  // Limits the mode to known words before it is joined into a permission name below; mode "export"
  // then asks for "data.export". An empty mode is allowed and asks for nothing.
  if (!mode.empty() && mode != "read" && mode != "write" && mode != "export") {
    return Fail(fmt::format("capabilities.dataBridge.mode 不支持: {}", mode));
  }
  if (!d.actions.empty() && !hasDeclaredPermission(m.permissions, "data.action")) {
    return Fail("声明 dataBridge.actions 时必须同步声明 data.action 权限");
  }
  if (!mode.empty() && !hasDeclaredPermission(m.permissions, "data." + mode)) {
    return Fail(fmt::format("声明 dataBridge.mode={} 时必须同步声明 data.{} 权限", mode, mode));
  }
  if (d.local) {
    const DataBridgeLocalSpec& local = *d.local;
    // Declaring the local block with `enabled` false is an error; to go without a local database,
    // the manifest has to omit the block.
    if (!local.enabled) return Fail("capabilities.dataBridge.local.enabled 必须为 true");
    if (!validateBlank(local.dbFile)) {
      if (auto st = validateBundleRelativePath(local.dbFile, "capabilities.dataBridge.local.dbFile"); !st) return st;
    }
    if (!validateBlank(local.schemaEntry)) {
      if (auto st = validateBundleRelativePath(local.schemaEntry, "capabilities.dataBridge.local.schemaEntry"); !st) {
        return st;
      }
    }
    if (local.schemaVersion < 0) return Fail("capabilities.dataBridge.local.schemaVersion 不能小于 0");
    // Either permission is enough, so a read-only app need not ask for write access.
    if (!hasDeclaredPermission(m.permissions, "data.read") && !hasDeclaredPermission(m.permissions, "data.write")) {
      return Fail("声明 dataBridge.local 时至少需要同步声明 data.read 或 data.write 权限");
    }
  }
  return Ok();
}

Status checkNotification(const Manifest& m, const NotificationCapabilitiesSpec& n) {
  std::set<std::string> seen;
  for (const auto& raw : n.capabilities) {
    // Duplicates are judged on the normalised name, so two spellings that normalise to the same
    // kind count as a repeat. The same name forms the permission that is looked up.
    const std::string kind = normalizeNotificationCapability(raw);
    if (!seen.insert(kind).second) {
      return Fail(fmt::format("capabilities.notification.capabilities 包含重复 capability: {}", kind));
    }
    if (!hasDeclaredPermission(m.permissions, "notification." + kind)) {
      return Fail(fmt::format("通知能力 {} 必须同步声明到 permissions", kind));
    }
  }
  return Ok();
}

// Refuses unknown names within the three dotted families and lets other permissions through. Bare
// "data" and "notification" lack the dot and so pass, matching the family forms in
// hasDeclaredPermission. There is no such exception for "ai.*", which passes only if
// kAIBridgeFeatures contains it.
Status checkPermissionFamilies(const std::vector<std::string>& permissions) {
  for (size_t i = 0; i < permissions.size(); ++i) {
    const std::string p = TrimSpace(permissions[i]);
    if (p.starts_with("ai.") && !setContains(kAIBridgeFeatures, p)) {
      return Fail(fmt::format("permissions[{}] 不支持的 AI 权限: {}", i, p));
    }
    if (p.starts_with("data.") && p != "data.*" && !setContains(kDataBridgePermissions, p)) {
      return Fail(fmt::format("permissions[{}] 不支持的 Data Bridge 权限: {}", i, p));
    }
    if (p.starts_with("notification.") && p != "notification.*" && !setContains(kNotificationPermissions, p)) {
      return Fail(fmt::format("permissions[{}] 不支持的 Notification Bridge 权限: {}", i, p));
    }
  }
  return Ok();
}

Status checkCommands(const std::map<std::string, CommandSpec>& commands) {
  for (const auto& [id, c] : commands) {
    if (validateBlank(id)) return Fail("commands 不能包含空 commandId");
    if (validateBlank(c.executable)) return Fail(fmt::format("command {} 缺少 executable", id));
    for (const auto& a : c.baseArgs) {
      // A std::string can hold a NUL, but a C-style argument ends at the first one, so the program
      // would receive a shortened argument.
      if (a.find('\0') != std::string::npos) return Fail(fmt::format("command {} 包含非法参数", id));
    }
  }
  return Ok();
}

// An empty field or "*" matches anything, so an entry with only `os` set covers that system on
// every architecture. Names are compared exactly, including letter case.
bool platformMatches(const PlatformSpec& p, std::string_view os, std::string_view arch) {
  const bool osOK = p.os.empty() || p.os == "*" || p.os == os;
  const bool archOK = p.arch.empty() || p.arch == "*" || p.arch == arch;
  return osOK && archOK;
}

}  // namespace

Status ValidateManifest(const Manifest& m) {
  if (m.schemaVersion != 1) return Fail(fmt::format("不支持的 schemaVersion: {}", m.schemaVersion));
  if (!IsValidAppID(m.appId)) return Fail("appId 必须为 2-64 位的小写字母、数字、短横线、下划线或点");
  if (validateBlank(m.name)) return Fail("app.json 缺少 name");
  if (validateBlank(m.version)) return Fail("app.json 缺少 version");
  // A remote website may leave out its entry; ParseManifest fills it in after validation.
  if (validateBlank(m.entry) && !m.remoteWeb()) return Fail("app.json 缺少 entry");
  // This is a plain substring test, stricter than validateBundleRelativePath: "a/../b" and even
  // "a..b" are refused, though the first would clean to a path inside the package.
  if (m.entry.find("..") != std::string::npos || m.entry.starts_with("/")) {
    return Fail("entry 必须是应用包内的相对路径");
  }
  // An app needs something to run: a command, a local web runtime or a remote website.
  if (m.commands.empty() && !m.web() && !m.remoteWeb()) return Fail("app.json 至少需要声明一个 command");
  if (auto st = validateWebRuntime(m); !st) return st;
  if (auto st = validateRemoteWebRuntime(m); !st) return st;
  if (auto st = validateBrowserAutomation(m); !st) return st;
  if (m.fileDialog) {
    if (auto st = checkFileDialog(*m.fileDialog); !st) return st;
  }
  if (m.environment) {
    if (auto st = checkEnvironment(*m.environment); !st) return st;
  }
  if (m.runtime) {
    if (auto st = checkRequirements(*m.runtime); !st) return st;
  }
  // The outer test has to come first, as `capabilities` is itself optional and may not be
  // dereferenced when absent.
  if (m.capabilities && m.capabilities->ai) {
    if (auto st = checkAI(m, *m.capabilities->ai); !st) return st;
  }
  if (m.capabilities && m.capabilities->dataBridge) {
    if (auto st = checkDataBridge(m, *m.capabilities->dataBridge); !st) return st;
  }
  if (m.capabilities && m.capabilities->notification) {
    if (auto st = checkNotification(m, *m.capabilities->notification); !st) return st;
  }
  // Runs after the capability checks, so a capability without its permission is reported before an
  // unknown permission name.
  if (auto st = checkPermissionFamilies(m.permissions); !st) return st;
  if (auto st = checkCommands(m.commands); !st) return st;
  // An empty minimum means no requirement. A development engine ranks above every release and so
  // meets any minimum, whereas a minimum of "dev" is met only by a development engine.
  if (!m.minQuarnelVersion.empty() && CompareVersions(EngineVersion(), m.minQuarnelVersion) < 0) {
    return Fail(fmt::format("当前 Quarnel {} 低于应用要求 {}", EngineVersion(), m.minQuarnelVersion));
  }
  if (!m.platforms.empty()) {
    const std::string os = HostOS();
    const std::string arch = HostArch();
    bool supported = false;
    // One matching entry is enough. An empty list skips this block and leaves the app open to all
    // platforms.
    for (const auto& p : m.platforms) supported = supported || platformMatches(p, os, arch);
    if (!supported) return Fail(fmt::format("应用不支持当前平台 {}/{}", os, arch));
  }
  return Ok();
}

Result<Manifest> ParseManifest(std::string_view bytes) {
  auto m = DecodeManifest(bytes);
  if (!m) return Fail(m.error());
  if (auto st = ValidateManifest(*m); !st) return Fail(st.error());
  // Validation accepts only an empty entry or "app.json" for a remote website, so after this line
  // callers find "app.json" there in both cases. Calling ValidateManifest alone does not fill it
  // in.
  if (m->remoteWeb() && m->entry.empty()) m->entry = "app.json";
  return m;
}

}  // namespace quarnel::packages

/*
 * Holds the fixed versions of the video runtime and checks files against them. The package checks
 * build on one another: the tree check first runs the package.json check, which decodes both
 * dependency members and passes them to the pin check, and then walks the npm lock file itself.
 * All of them use the same test for names of the pinned family and the same error text. The rest
 * turns the runtime's own lock record into JSON and back. Nothing here changes state, and checks
 * stop at the first failure.
 */
#include "connectors/remotion/remotion_runtime.h"

#include <map>

#include "base/crypto.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

namespace {

// The name -> version map of one member of a package.json; absent or null is empty.
Result<std::map<std::string, std::string>> dependencyMap(const json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end()) return std::map<std::string, std::string>{};
  auto out = decodeCanvasRemotionDependencies(*it);
  // Puts the member's name in front of the decoder's text, so the message tells dependencies from
  // devDependencies.
  if (!out) return Fail(Error(std::string(key) + ": " + out.error().text()).WithCause(out.error()));
  return out;
}

}  // namespace

bool isCanvasRemotionPinnedPackage(std::string_view name) {
  // The slash is part of the prefix: "@remotion/cli" belongs to the family, "remotion-utils" does
  // not.
  return name == "remotion" || name.starts_with("@remotion/");
}

Error canvasRemotionExactPinError(std::string_view name) {
  return Error(std::string(name) + " 必须精确锁定为 " + kRemotionVersion);
}

std::optional<std::string> canvasRemotionSharedPackageVersion(std::string_view name) {
  // The versions of react, react-dom and typescript are repeated in remotionRuntimePackages and
  // have to be changed in both places.
  static const std::map<std::string, std::string, std::less<>> shared = {
      {"react", "19.1.1"},           {"react-dom", "19.1.1"},          {"typescript", "5.9.2"},
      {"remotion", kRemotionVersion}, {"@remotion/cli", kRemotionVersion}, {"@remotion/bundler", kRemotionVersion},
      {"@remotion/captions", kRemotionVersion}, {"@remotion/renderer", kRemotionVersion},
  };
  auto it = shared.find(name);
  if (it == shared.end()) return std::nullopt;
  return it->second;
}

Status validateCanvasRemotionPinnedDependencies(const std::map<std::string, std::string>& dependencies,
                                                const std::map<std::string, std::string>& devDependencies) {
  for (const auto* list : {&dependencies, &devDependencies}) {
    for (const auto& [name, version] : *list) {
      // Compares text and does not interpret ranges, so "^4.0.523" is refused although it would
      // admit the right version.
      if (isCanvasRemotionPinnedPackage(name) && version != kRemotionVersion) return Fail(canvasRemotionExactPinError(name));
    }
  }
  return Ok();
}

const std::vector<std::string>& remotionRuntimePackages() {
  // The versions are written out here, so a change of kRemotionVersion must be repeated in this
  // list.
  static const std::vector<std::string> packages = {
      "remotion@4.0.523",           "@remotion/cli@4.0.523", "@remotion/renderer@4.0.523",
      "@remotion/bundler@4.0.523",  "@remotion/captions@4.0.523", "react@19.1.1",
      "react-dom@19.1.1",           "typescript@5.9.2",
  };
  return packages;
}

std::string embeddedRemotionBridgeScriptSha256() { return SHA256Hex(embeddedRemotionBridgeScript()); }

json canvasRemotionRuntimeLockToJSON(const canvasRemotionRuntimeLock& lock) {
  json j = json::object();  // keys in sorted order
  j["schemaVersion"] = lock.SchemaVersion;
  j["runtimeVersion"] = lock.RuntimeVersion;
  j["nodeVersion"] = lock.NodeVersion;
  j["remotionVersion"] = lock.RemotionVersion;
  j["nodeArchiveSha256"] = lock.NodeArchiveSHA;
  j["bridgeSha256"] = lock.BridgeSHA256;
  j["packages"] = lock.Packages;
  j["installedAt"] = lock.InstalledAt;
  return j;
}

// Reads the string members only: SchemaVersion keeps its default of 1 and Packages stays empty. An
// absent or null member leaves its field empty, while one of another type fails the read.
Result<canvasRemotionRuntimeLock> readCanvasRemotionRuntimeLock(const std::string& path) {
  auto value = ReadJSONFile(path);
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail("json: cannot unmarshal a non-object into the Remotion runtime lock");
  canvasRemotionRuntimeLock lock;
  const std::pair<const char*, std::string*> fields[] = {
      {"runtimeVersion", &lock.RuntimeVersion},   {"nodeVersion", &lock.NodeVersion},
      {"remotionVersion", &lock.RemotionVersion}, {"nodeArchiveSha256", &lock.NodeArchiveSHA},
      {"bridgeSha256", &lock.BridgeSHA256},       {"installedAt", &lock.InstalledAt},
  };
  for (const auto& [key, into] : fields) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(std::string("json: cannot unmarshal ") + key + " into a string");
    *into = it->get<std::string>();
  }
  return lock;
}

Status validateCanvasRemotionPackageJSON(const std::string& path) {
  auto manifest = ReadJSONFile(path);
  if (!manifest) return Fail(manifest.error());
  if (!manifest->is_object()) return Fail("json: cannot unmarshal a non-object into package.json");
  auto deps = dependencyMap(*manifest, "dependencies");
  if (!deps) return Fail(deps.error());
  auto dev = dependencyMap(*manifest, "devDependencies");
  if (!dev) return Fail(dev.error());
  return validateCanvasRemotionPinnedDependencies(*deps, *dev);
}

Status validateCanvasRemotionPackageTree(const std::string& prefixDir) {
  if (auto st = validateCanvasRemotionPackageJSON(path::Join({prefixDir, "package.json"})); !st) return st;
  auto lock = ReadJSONFile(path::Join({prefixDir, "package-lock.json"}));
  if (!lock) return Fail(lock.error());
  if (!lock->is_object()) return Fail("json: cannot unmarshal a non-object into package-lock.json");
  auto packages = lock->find("packages");
  // A lock file without this member passes on the strength of its package.json alone.
  if (packages == lock->end() || packages->is_null()) return Ok();
  if (!packages->is_object()) return Fail("json: cannot unmarshal packages into a map");
  constexpr std::string_view kMarker = "node_modules/";
  for (const auto& [key, entry] : packages->items()) {
    // The last marker names the package: "node_modules/a/node_modules/@remotion/cli" gives
    // "@remotion/cli". Keys without the marker, such as the root entry, are skipped.
    const size_t at = key.rfind(kMarker);
    if (at == std::string::npos) continue;
    const std::string name = key.substr(at + kMarker.size());
    if (!isCanvasRemotionPinnedPackage(name)) continue;
    // Stays empty when the entry has no version text, which then fails the comparison below.
    std::string version;
    if (entry.is_object()) {
      auto v = entry.find("version");
      if (v != entry.end() && v->is_string()) version = v->get<std::string>();
    }
    if (version != kRemotionVersion) return Fail(canvasRemotionExactPinError(name));
  }
  return Ok();
}

}  // namespace quarnel::connectors

// The video connector's managed runtime: the pinned versions, the scripts the program carries
// for it, its lock file, the integrity check and the pinned-version checks of a package.json
// and of an installed npm tree. The runtime's paths live in connectors/media_runtime.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

inline constexpr const char* kRemotionRuntimeVersion = "4.0.523";
inline constexpr const char* kRemotionVersion = "4.0.523";
inline constexpr const char* kRemotionNodeVersion = "v22.23.2";
inline constexpr const char* kRemotionRuntimePackageName = "quarnel-remotion-runtime";

// The packages of the runtime, in install order.
const std::vector<std::string>& remotionRuntimePackages();

// The render bridge (written as remotion_bridge.mjs and quarnel_bridge.mjs) and the Studio
// preload (quarnel_studio_preload.cjs) as built into the program, and the bridge's
// lower-case hexadecimal SHA-256.
std::string_view embeddedRemotionBridgeScript();
std::string_view embeddedRemotionStudioPreloadScript();
std::string embeddedRemotionBridgeScriptSha256();

// runtime.lock.json of an installed runtime; other keys are ignored when reading.
struct canvasRemotionRuntimeLock {
  int64_t SchemaVersion = 1;
  std::string RuntimeVersion;
  std::string NodeVersion;
  std::string RemotionVersion;
  std::string NodeArchiveSHA;
  std::string BridgeSHA256;
  std::vector<std::string> Packages;
  std::string InstalledAt;
};
// The eight keys in sorted order.
json canvasRemotionRuntimeLockToJSON(const canvasRemotionRuntimeLock& lock);
Result<canvasRemotionRuntimeLock> readCanvasRemotionRuntimeLock(const std::string& path);

// Whether the name belongs to the pinned family: "remotion" and every "@remotion/..." package.
bool isCanvasRemotionPinnedPackage(std::string_view name);
// "<name> 必须精确锁定为 4.0.523".
Error canvasRemotionExactPinError(std::string_view name);
// The version the shared runtime provides of a package (react, react-dom, typescript, remotion,
// @remotion/cli, @remotion/bundler, @remotion/captions, @remotion/renderer), else nothing.
std::optional<std::string> canvasRemotionSharedPackageVersion(std::string_view name);

// One dependency member of a package.json (its value; absent or null is empty) as name ->
// version text: a value that is not an object of strings fails with the decoder's text.
template <class J>
Result<std::map<std::string, std::string>> decodeCanvasRemotionDependencies(const J& value) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) return Fail(std::string("json: cannot unmarshal ") + value.type_name() + " into a map of strings");
  for (const auto& [name, version] : value.items()) {
    if (!version.is_string()) {
      return Fail(std::string("json: cannot unmarshal ") + version.type_name() + " into the string value of " + name);
    }
    out[name] = version.template get<std::string>();
  }
  return out;
}

// The pins of two dependency lists, `dependencies` then `devDependencies`, each in byte order
// of names: every pinned-family entry must be exactly 4.0.523.
Status validateCanvasRemotionPinnedDependencies(const std::map<std::string, std::string>& dependencies,
                                                const std::map<std::string, std::string>& devDependencies);

// A package.json's `dependencies`, then `devDependencies` (each in byte order of names): every
// "remotion" or "@remotion/..." entry must be exactly 4.0.523, else
// "<name> 必须精确锁定为 4.0.523". Read and decode errors are returned unchanged.
Status validateCanvasRemotionPackageJSON(const std::string& path);
// The prefix's package.json as above, then every entry of its package-lock.json's `packages`
// whose key holds "node_modules/" (nested copies too), named by the text after the last one.
Status validateCanvasRemotionPackageTree(const std::string& prefixDir);

}  // namespace quarnel::connectors

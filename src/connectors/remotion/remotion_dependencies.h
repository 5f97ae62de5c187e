// The extra npm packages of a Remotion project. They are never installed in the Canvas: each
// project gets a private npm prefix under the shared runtime,
// runtime/remotion/4.0.523/project-dependencies/<sha256 of the cleaned project folder>, which
// the project's previews and renders find through NODE_PATH. Here: package specs and their
// checks, the project's package.json as an install edits it, and the install itself
// (canvasRemotionProvider::installProjectDependencies), which builds a new prefix in a
// ".project-dependencies-*" folder beside it and swaps it in by renames, keeping the old one as
// "<prefix>.previous" until the project's package.json is written.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_runtime.h"

namespace quarnel::connectors {

inline constexpr const char* kRemotionProjectDependenciesName = "quarnel-remotion-project-dependencies";
inline constexpr const char* kRemotionProjectDependenciesTempPrefix = ".project-dependencies-";
inline constexpr const char* kRemotionSharedRuntimeNotice =
    "Remotion、React 和工具链已由 Quarnel 共享 Runtime 提供；无需在 Canvas 安装依赖。\n";
inline constexpr const char* kRemotionInvalidPackageSpec = "npm package spec 无效";
inline constexpr size_t kRemotionInstallMaxPackages = 100;
inline constexpr size_t kRemotionPackageSpecMaxBytes = 2048;
inline constexpr int64_t kRemotionInstallLogTailBytes = 64 * 1024;
inline constexpr const char* kRemotionInstallLogName = "npm-install.log";

// The trimmed spec split at its last "@" that is not its first character: (name, version);
// without one the whole spec is the name and the version is empty.
std::pair<std::string, std::string> canvasRemotionPackageNameVersion(std::string_view spec);

// The front check of a requested spec, relative to `baseDir` (the Remotion project folder): a
// blank spec or one holding NUL, CR or LF is "npm package spec 无效"; "file:<path>" needs a
// relative path ("file: 依赖必须是相对 Remotion 项目的路径") that stays inside the project root
// lexically (INVALID_PROJECT_PATH "file: 依赖越出当前 Canvas") and with links resolved
// (INVALID_PROJECT_PATH "file: 依赖包含越界符号链接"); any other spec of the pinned family must
// carry exactly 4.0.523.
Status validateCanvasRemotionPackageSpec(const CanvasConnectorToolCallContext& project, std::string_view baseDir,
                                         std::string_view spec);

// Whether name and version form a registry spec npm takes as such and nothing else: an npm
// package name (lower case, URL-safe, an optional "@scope/", at most 214 bytes), and a
// version, range or tag made of letters, digits, blanks and . - + ^ ~ < > = * |. Paths, URLs,
// git and host shorthands and "npm:" aliases all fail.
bool canvasRemotionRegistryPackageValid(std::string_view name, std::string_view version);

// The project's package.json as an install edits it: every top-level member kept as written,
// and the two dependency lists.
struct canvasRemotionPackageManifest {
  std::map<std::string, ordered_json> fields;
  std::map<std::string, std::string> deps;  // dependencies
  std::map<std::string, std::string> dev;   // devDependencies

  // Top-level keys in byte order with both dependency objects present, two-space indent and
  // a final line feed.
  Result<std::string> encode();
  // Removes `scripts` when it is exactly the starter pair (dev: "remotion studio
  // src/index.ts", render: "remotion render src/index.ts Main"); whether it did.
  bool pruneStarterScripts();
};
// Reads the file (read and decode errors as they come); a dependency member that is not an
// object of strings fails with "<key>: <decoder error>"; null is empty.
Result<canvasRemotionPackageManifest> readCanvasRemotionPackageManifest(const std::string& path);

// What npm is given for one spec.
struct canvasRemotionInstallTarget {
  std::string npmArgument;  // the registry spec, or "<name>@file:<absolute folder>"
  std::string versionText;  // a local package's "file:..." as written, else ""
  std::string name;         // a local package's name, else ""
  std::string folder;       // a local package's absolute folder, else ""
};
// A registry spec comes back unchanged as the npm argument. A local one ("file:<path>" or
// "<name>@file:<path>") is checked (validateCanvasRemotionPackageSpec) and resolved against
// the project folder; without a name of its own, the name is that of the folder's
// package.json ("file: 依赖缺少 package.json: <error>", "file: 依赖缺少 package name") and must
// be a valid package name.
Result<canvasRemotionInstallTarget> canvasRemotionInstallSpec(const CanvasConnectorToolCallContext& project,
                                                              const std::string& projectDir, std::string_view spec);

// The text of the last `n` bytes of a file (65536 when n is 0 or less), which may begin inside
// a character; open and size errors are returned.
Result<std::string> canvasConnectorTailFile(const std::string& path, int64_t n);
// The same for a file already open.
Result<std::string> canvasConnectorTailFD(int fd, int64_t n, const std::string& shown);

}  // namespace quarnel::connectors

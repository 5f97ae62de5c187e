// The video runtime: Python with moviepy and imageio-ffmpeg, Node.js with the Remotion npm
// packages in a managed npm prefix, a Chromium that Playwright reports, and ffmpeg. Its
// check and its install differ from the other platform runtimes'.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "runtimes/progress.h"

namespace quarnel::runtimes {

struct platformRuntimeSpec;
struct PlatformRuntime;

inline constexpr const char* kNPMPackageNotFound = "npm package not found";
inline constexpr const char* kVideoDirsUnknown = "无法解析 Quarnel 托管视频运行环境目录";
inline constexpr const char* kVideoPlaywrightCLIMissing = "托管视频运行环境缺少 Playwright CLI";
inline constexpr const char* kVideoChromiumUnresolved = "无法解析托管 Chromium 路径";

// The npm packages the check looks for, in order; the install adds "playwright".
std::vector<std::string> videoRuntimeNPMPackages();

// Never fails: every problem shows as a state, a missing name and the status.
PlatformRuntime checkVideoPlatformRuntime(const platformRuntimeSpec& spec);

// The managed node modules folder (when it exists), then npm's global root; no repeats.
std::vector<std::string> videoRuntimePackageRoots();
// The version ("v4.0.1") of a package under one root, or "npm package not found".
Result<std::string> npmInstalledPackageVersion(const std::string& root, const std::string& name);
// The first root's version; else the last error other than "npm package not found".
Result<std::string> npmPackageVersion(const std::vector<std::string>& roots, const std::string& name);
// Trimmed, "v" put in front of a non-empty text that lacks it.
std::string withVersionPrefix(const std::string& text);
// Trimmed entries, empty ones and repeats dropped, joined with ":".
std::string joinUniquePathList(const std::vector<std::string>& paths);
// The environment of the video commands: PATH with Node's and npm's folders first,
// PLAYWRIGHT_BROWSERS_PATH, NODE_PATH (when a node modules folder is given), then the rest
// of the program's environment, one entry per name.
std::vector<std::string> managedVideoCommandEnv(const std::string& nodePath, const std::string& npmPath,
                                                const std::string& browsersDir,
                                                const std::string& nodeModulesDir);
// Writes <prefix>/package.json ({"name": "quarnel-video-runtime", "private": true}, 0644)
// when it is missing.
Status ensureManagedVideoPackageManifest(const std::string& npmPrefix);
// Asks the installed Playwright for its Chromium's path (10 s); the path must exist.
Result<std::string> resolveManagedChromiumPath(const std::string& nodePath, const std::string& npmPrefix,
                                               const std::vector<std::string>& env);

// Installs the npm packages and Playwright's Chromium into the managed video folder and
// writes video/metadata.json; lines go to `log`.
Status installManagedVideoRuntime(const RuntimeProgress& log);

}  // namespace quarnel::runtimes

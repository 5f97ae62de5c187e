// Where the managed runtimes of the speech ("tts") and video ("remotion") connectors live
// below the connectors folder, and the checks that say whether they are installed and intact.
// Their installers are not available on this platform yet, so the integrity checks answer
// "not ready" and the managed browser is never found; the paths are final.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::connectors {

// runtime/tts/cosyvoice3-2512-r1/venv/bin/python under the connectors folder.
std::string ttsPythonPath(const std::string& connectorsDir);
// runtime/remotion/4.0.523/node/bin/node under the connectors folder.
std::string remotionNodePath(const std::string& connectorsDir);
// runtime/remotion/4.0.523/npm/node_modules under the connectors folder.
std::string remotionNodeModulesDir(const std::string& connectorsDir);
// The managed video runtime's browser; "" until that runtime can be installed here.
std::string remotionManagedBrowserPath(const std::string& connectorsDir);
// Whether the speech and video runtimes' lock files and digests check out; false until those
// runtimes can be installed here.
bool ttsRuntimeIntegrityReady(const std::string& connectorsDir);
bool remotionRuntimeIntegrityReady(const std::string& connectorsDir);

// The trimmed path exists (links followed) and is not a folder.
bool canvasConnectorRegularFile(std::string_view path);

// Whether a native connector's managed runtime is ready: "tts" needs its Python with an
// execute bit and an intact runtime; "remotion" a browser (the managed one or a Chromium on
// this machine), its Node with an execute bit, remotion/package.json and
// @remotion/cli/remotion-cli.js under its node_modules, and an intact runtime, checked in
// that order; any other connector is ready.
bool nativeRuntimeReady(const std::string& connectorsDir, std::string_view connectorID);

}  // namespace quarnel::connectors

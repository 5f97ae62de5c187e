// Where the managed runtimes of the speech ("tts") and video ("remotion") connectors live
// below the connectors folder, and the checks that say whether they are installed and intact.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::connectors {

// The speech runtime, runtime/tts/cosyvoice3-2512-r1 under the connectors folder, and what
// lies in it: the source checkout ("CosyVoice", the worker's working folder), the model
// snapshot ("model"), the virtual environment's interpreter (venv/bin/python), the worker
// script ("cosyvoice_worker.py"), the dependency list ("requirements.lock") and the lock
// file ("runtime.lock.json").
std::string ttsRuntimeDir(const std::string& connectorsDir);
std::string ttsRepositoryDir(const std::string& connectorsDir);
std::string ttsModelDir(const std::string& connectorsDir);
std::string ttsPythonPath(const std::string& connectorsDir);
std::string ttsWorkerPath(const std::string& connectorsDir);
std::string ttsRequirementsLockPath(const std::string& connectorsDir);
std::string ttsRuntimeLockPath(const std::string& connectorsDir);
// The video runtime R = runtime/remotion/4.0.523 under the connectors folder and its npm
// prefix P = R/npm: R/node/bin/node, R/node/lib/node_modules/npm/bin/npm-cli.js, P,
// P/node_modules, the installed bridge P/remotion_bridge.mjs (its digest is in the lock), the
// active bridge P/quarnel_bridge.mjs and the Studio preload P/quarnel_studio_preload.cjs.
std::string remotionRuntimeParentDir(const std::string& connectorsDir);
std::string remotionRuntimeDir(const std::string& connectorsDir);
std::string remotionRuntimeLockPath(const std::string& connectorsDir);
std::string remotionNodePath(const std::string& connectorsDir);
std::string remotionNPMCLIPath(const std::string& connectorsDir);
std::string remotionNPMPrefixDir(const std::string& connectorsDir);
std::string remotionNodeModulesDir(const std::string& connectorsDir);
std::string remotionBridgePath(const std::string& connectorsDir);
std::string remotionActiveBridgePath(const std::string& connectorsDir);
std::string remotionStudioPreloadPath(const std::string& connectorsDir);
// R/project-dependencies/H for a project folder, H the lower-case hexadecimal SHA-256 of the
// lexically cleaned path (links are not resolved: another name for the folder gets another
// prefix); the second adds node_modules.
std::string remotionProjectDependenciesDir(const std::string& connectorsDir, std::string_view projectDir);
std::string remotionProjectNodeModulesDir(const std::string& connectorsDir, std::string_view projectDir);
// The browser that Remotion downloaded into the runtime: P/browser-path.txt, trimmed, joined
// below P; "" when unreadable, empty, absolute, leaving P (also through a link) or not a
// regular file.
std::string remotionManagedBrowserPath(const std::string& connectorsDir);
// Whether the speech runtime is intact: its lock file decodes, names this runtime version and
// the pinned source commit and model revision, and the worker script, the dependency list
// and the model's "cosyvoice3.yaml" match their digests in it (any letter case; an empty
// digest fails). The model weights are not hashed here: the installer checked each against
// its digest.
bool ttsRuntimeIntegrityReady(const std::string& connectorsDir);
// Whether the video runtime is this release and unchanged: its lock file decodes and names
// runtime and Remotion 4.0.523 and Node v22.23.2 exactly, a non-blank node archive digest,
// and a bridge digest equal (any letter case) to that of P/remotion_bridge.mjs; and
// P/package.json pins every Remotion package to 4.0.523.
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

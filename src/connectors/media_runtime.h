// Where the managed runtimes of the speech ("tts") and video ("remotion") connectors live
// below the connectors folder, and the checks that say whether they are installed and intact.
// The video runtime's installer is not available on this platform yet, so its integrity
// check answers "not ready" and its managed browser is never found; the paths are final.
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
// runtime/remotion/4.0.523/node/bin/node under the connectors folder.
std::string remotionNodePath(const std::string& connectorsDir);
// runtime/remotion/4.0.523/npm/node_modules under the connectors folder.
std::string remotionNodeModulesDir(const std::string& connectorsDir);
// The managed video runtime's browser; "" until that runtime can be installed here.
std::string remotionManagedBrowserPath(const std::string& connectorsDir);
// Whether the speech runtime is intact: its lock file decodes, names this runtime version and
// the pinned source commit and model revision, and the worker script, the dependency list
// and the model's "cosyvoice3.yaml" match their digests in it (any letter case; an empty
// digest fails). The model weights are not hashed here: the installer checked each against
// its digest.
bool ttsRuntimeIntegrityReady(const std::string& connectorsDir);
// Whether the video runtime's lock file and digests check out; false until that runtime can
// be installed here.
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

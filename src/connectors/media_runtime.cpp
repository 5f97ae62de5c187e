#include "connectors/media_runtime.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/imported_payload.h"
#include "connectors/tts/tts_runtime.h"
#include "connectors/uv.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::connectors {

namespace {
constexpr const char* kRemotionRuntime = "4.0.523";
}  // namespace

std::string ttsRuntimeDir(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "tts", kTTSRuntimeVersion});
}
std::string ttsRepositoryDir(const std::string& connectorsDir) {
  return path::Join({ttsRuntimeDir(connectorsDir), "CosyVoice"});
}
std::string ttsModelDir(const std::string& connectorsDir) { return path::Join({ttsRuntimeDir(connectorsDir), "model"}); }
std::string ttsPythonPath(const std::string& connectorsDir) {
  return path::Join({ttsRuntimeDir(connectorsDir), "venv", "bin", "python"});
}
std::string ttsWorkerPath(const std::string& connectorsDir) {
  return path::Join({ttsRuntimeDir(connectorsDir), "cosyvoice_worker.py"});
}
std::string ttsRequirementsLockPath(const std::string& connectorsDir) {
  return path::Join({ttsRuntimeDir(connectorsDir), "requirements.lock"});
}
std::string ttsRuntimeLockPath(const std::string& connectorsDir) {
  return path::Join({ttsRuntimeDir(connectorsDir), "runtime.lock.json"});
}

std::string remotionNodePath(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "remotion", kRemotionRuntime, "node", "bin", "node"});
}

std::string remotionNodeModulesDir(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "remotion", kRemotionRuntime, "npm", "node_modules"});
}

std::string remotionManagedBrowserPath(const std::string&) { return ""; }

bool ttsRuntimeIntegrityReady(const std::string& connectorsDir) {
  auto lock = readCanvasTTSRuntimeLock(ttsRuntimeLockPath(connectorsDir));
  if (!lock) return false;
  if (lock->RuntimeVersion != kTTSRuntimeVersion || lock->RepositoryCommit != kTTSRepositoryCommit ||
      lock->ModelRevision != kTTSModelRevision) {
    return false;
  }
  const std::pair<std::string, const std::string*> files[] = {
      {ttsWorkerPath(connectorsDir), &lock->WorkerSha256},
      {ttsRequirementsLockPath(connectorsDir), &lock->DependencyLockSha256},
      {path::Join({ttsModelDir(connectorsDir), "cosyvoice3.yaml"}), &lock->ModelConfigSha256},
  };
  for (const auto& [file, want] : files) {
    const std::string expected = TrimSpace(*want);
    if (expected.empty()) return false;
    auto got = canvas_tools::canvasHashFile(file);
    if (!got || !EqualFold(*got, expected)) return false;
  }
  return true;
}

bool remotionRuntimeIntegrityReady(const std::string&) { return false; }

bool canvasConnectorRegularFile(std::string_view path) {
  std::string p = TrimSpace(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool nativeRuntimeReady(const std::string& connectorsDir, std::string_view connectorID) {
  const std::string id = ToLower(TrimSpace(connectorID));
  if (id == "tts") {
    return canvasConnectorExecutableAvailable(ttsPythonPath(connectorsDir)) &&
           ttsRuntimeIntegrityReady(connectorsDir);
  }
  if (id == "remotion") {
    if (remotionManagedBrowserPath(connectorsDir).empty() && !runtimes::FindChromium()) return false;
    if (!canvasConnectorExecutableAvailable(remotionNodePath(connectorsDir))) return false;
    const std::string modules = remotionNodeModulesDir(connectorsDir);
    if (!canvasConnectorRegularFile(path::Join({modules, "remotion", "package.json"}))) return false;
    if (!canvasConnectorRegularFile(path::Join({modules, "@remotion", "cli", "remotion-cli.js"}))) return false;
    return remotionRuntimeIntegrityReady(connectorsDir);
  }
  return true;
}

}  // namespace quarnel::connectors

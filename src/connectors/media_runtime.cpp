#include "connectors/media_runtime.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/strings.h"
#include "connectors/uv.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::connectors {

namespace {
constexpr const char* kTTSRuntime = "cosyvoice3-2512-r1";
constexpr const char* kRemotionRuntime = "4.0.523";
}  // namespace

std::string ttsPythonPath(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "tts", kTTSRuntime, "venv", "bin", "python"});
}

std::string remotionNodePath(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "remotion", kRemotionRuntime, "node", "bin", "node"});
}

std::string remotionNodeModulesDir(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "remotion", kRemotionRuntime, "npm", "node_modules"});
}

std::string remotionManagedBrowserPath(const std::string&) { return ""; }

bool ttsRuntimeIntegrityReady(const std::string&) { return false; }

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

/*
 * Builds the paths of the managed speech and video runtimes and decides from the files found there
 * whether each can be used. The paths nest, each built on the function for its parent folder, so a
 * change to a runtime folder moves what lies below it. nativeRuntimeReady is the entry point that
 * ties the rest together: it looks for the executables and key files first and runs the integrity
 * check last, which reads the lock file and hashes files against it. The files are read afresh on
 * each call, with no result cached.
 */
#include "connectors/media_runtime.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/imported_payload.h"
#include "base/crypto.h"
#include "base/json.h"
#include "canvas_tools/path_containment.h"
#include "connectors/remotion/remotion_runtime.h"
#include "connectors/tts/tts_runtime.h"
#include "connectors/uv.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::connectors {

// The version is part of the folder name, so a new kTTSRuntimeVersion points to a fresh folder and
// an older runtime is not picked up by mistake.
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

// Holds one folder per runtime version; remotionRuntimeDir adds the version in use.
std::string remotionRuntimeParentDir(const std::string& connectorsDir) {
  return path::Join({connectorsDir, "runtime", "remotion"});
}
std::string remotionRuntimeDir(const std::string& connectorsDir) {
  return path::Join({remotionRuntimeParentDir(connectorsDir), kRemotionRuntimeVersion});
}
std::string remotionRuntimeLockPath(const std::string& connectorsDir) {
  return path::Join({remotionRuntimeDir(connectorsDir), "runtime.lock.json"});
}
std::string remotionNodePath(const std::string& connectorsDir) {
  return path::Join({remotionRuntimeDir(connectorsDir), "node", "bin", "node"});
}
std::string remotionNPMCLIPath(const std::string& connectorsDir) {
  return path::Join({remotionRuntimeDir(connectorsDir), "node", "lib", "node_modules", "npm", "bin", "npm-cli.js"});
}
std::string remotionNPMPrefixDir(const std::string& connectorsDir) {
  return path::Join({remotionRuntimeDir(connectorsDir), "npm"});
}
std::string remotionNodeModulesDir(const std::string& connectorsDir) {
  return path::Join({remotionNPMPrefixDir(connectorsDir), "node_modules"});
}
std::string remotionBridgePath(const std::string& connectorsDir) {
  return path::Join({remotionNPMPrefixDir(connectorsDir), "remotion_bridge.mjs"});
}
std::string remotionActiveBridgePath(const std::string& connectorsDir) {
  return path::Join({remotionNPMPrefixDir(connectorsDir), "quarnel_bridge.mjs"});
}
std::string remotionStudioPreloadPath(const std::string& connectorsDir) {
  return path::Join({remotionNPMPrefixDir(connectorsDir), "quarnel_studio_preload.cjs"});
}
std::string remotionProjectDependenciesDir(const std::string& connectorsDir, std::string_view projectDir) {
  // Hashing turns a path of any length into one folder name of fixed length without separators.
  // Cleaning first makes spellings such as "/a/b" and "/a/./b" share one prefix.
  return path::Join({remotionRuntimeDir(connectorsDir), "project-dependencies", SHA256Hex(path::Clean(projectDir))});
}
std::string remotionProjectNodeModulesDir(const std::string& connectorsDir, std::string_view projectDir) {
  return path::Join({remotionProjectDependenciesDir(connectorsDir, projectDir), "node_modules"});
}

std::string remotionManagedBrowserPath(const std::string& connectorsDir) {
  const std::string prefix = remotionNPMPrefixDir(connectorsDir);
  auto text = ReadFile(path::Join({prefix, "browser-path.txt"}));
  if (!text) return "";
  const std::string relative = TrimSpace(*text);
  if (relative.empty() || relative.front() == '/') return "";
  // The text comes from a file, so it is checked in two steps: safeJoin rejects a path that leaves
  // the prefix as written, and the resolved check below catches one that leaves it through a link.
  auto joined = safeJoin(prefix, {relative});
  if (!joined) return "";
  if (!canvas_tools::ensureCanvasResolvedPathWithinRoot(prefix, *joined)) return "";
  struct stat st {};
  // stat follows links, so a link inside the prefix to a regular file passes, while a folder or a
  // dangling link gives "".
  if (::stat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return *joined;
}

bool ttsRuntimeIntegrityReady(const std::string& connectorsDir) {
  auto lock = readCanvasTTSRuntimeLock(ttsRuntimeLockPath(connectorsDir));
  if (!lock) return false;
  // Comparing the recorded versions comes before the hashing, so a lock of another release is
  // turned down without reading the larger files.
  if (lock->RuntimeVersion != kTTSRuntimeVersion || lock->RepositoryCommit != kTTSRepositoryCommit ||
      lock->ModelRevision != kTTSModelRevision) {
    return false;
  }
  // The pointers refer into lock, which must stay alive and unchanged until the loop ends.
  const std::pair<std::string, const std::string*> files[] = {
      {ttsWorkerPath(connectorsDir), &lock->WorkerSha256},
      {ttsRequirementsLockPath(connectorsDir), &lock->DependencyLockSha256},
      {path::Join({ttsModelDir(connectorsDir), "cosyvoice3.yaml"}), &lock->ModelConfigSha256},
  };
  for (const auto& [file, want] : files) {
    const std::string expected = TrimSpace(*want);
    // A blank digest counts as a failure and not as "nothing to check"; otherwise a lock with
    // missing fields would pass.
    if (expected.empty()) return false;
    auto got = canvas_tools::canvasHashFile(file);
    if (!got || !EqualFold(*got, expected)) return false;
  }
  return true;
}

bool remotionRuntimeIntegrityReady(const std::string& connectorsDir) {
  auto lock = readCanvasRemotionRuntimeLock(remotionRuntimeLockPath(connectorsDir));
  if (!lock) return false;
  if (lock->RuntimeVersion != kRemotionRuntimeVersion || lock->NodeVersion != kRemotionNodeVersion ||
      lock->RemotionVersion != kRemotionVersion) {
    return false;
  }
  // Only the presence of the archive digest is checked, as nothing here hashes the node archive;
  // the bridge below is compared with its digest.
  if (TrimSpace(lock->NodeArchiveSHA).empty()) return false;
  // This hashes the installed bridge, not the active one at remotionActiveBridgePath, whose
  // content has no part in this check.
  auto bridge = canvas_tools::canvasHashFile(remotionBridgePath(connectorsDir));
  if (!bridge) return false;
  const std::string expected = TrimSpace(lock->BridgeSHA256);
  if (expected.empty() || !EqualFold(*bridge, expected)) return false;
  return validateCanvasRemotionPackageJSON(path::Join({remotionNPMPrefixDir(connectorsDir), "package.json"}))
      .has_value();
}

bool canvasConnectorRegularFile(std::string_view path) {
  std::string p = TrimSpace(path);
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool nativeRuntimeReady(const std::string& connectorsDir, std::string_view connectorID) {
  const std::string id = ToLower(TrimSpace(connectorID));
  // The id is trimmed and lower-cased first, so " TTS " takes this branch too. The interpreter
  // test comes first because it spares the hashing when the environment is absent.
  if (id == "tts") {
    return canvasConnectorExecutableAvailable(ttsPythonPath(connectorsDir)) &&
           ttsRuntimeIntegrityReady(connectorsDir);
  }
  if (id == "remotion") {
    // The search for a Chromium on the machine runs only when the runtime has no usable browser of
    // its own.
    if (remotionManagedBrowserPath(connectorsDir).empty() && !runtimes::FindChromium()) return false;
    if (!canvasConnectorExecutableAvailable(remotionNodePath(connectorsDir))) return false;
    const std::string modules = remotionNodeModulesDir(connectorsDir);
    if (!canvasConnectorRegularFile(path::Join({modules, "remotion", "package.json"}))) return false;
    if (!canvasConnectorRegularFile(path::Join({modules, "@remotion", "cli", "remotion-cli.js"}))) return false;
    // Last, because it reads and hashes files; the tests above are mostly plain lookups.
    return remotionRuntimeIntegrityReady(connectorsDir);
  }
  return true;
}

}  // namespace quarnel::connectors

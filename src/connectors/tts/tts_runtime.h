// The speech connector's managed runtime: the pins it is checked against, its lock file
// ("runtime.lock.json"), the worker script the program carries inside itself, and the worker
// refresh that brings an installed runtime's script up to the program's after an update.
// The runtime's paths and its integrity test are in connectors/media_runtime.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

class canvasConnectorManager;

// The runtime version id, the folder name of the runtime.
inline constexpr const char* kTTSRuntimeVersion = "cosyvoice3-2512-r1";
// Where the source comes from and the commit the checkout must be at: the CosyVoice 3
// source, whose tree holds third_party/Matcha-TTS at dd9105b34bf2be2230f4aa1e4769fb586a3c824e.
inline constexpr const char* kTTSRepository = "https://github.com/FunAudioLLM/CosyVoice";
inline constexpr const char* kTTSRepositoryCommit = "ace7c47f41bbd303aa6bf1ea80e6f9fbd595cd40";
// The model snapshot and the revision it must be at; the revision also goes into every
// media manifest. This revision is a placeholder, not a published revision of the model:
// whoever makes a recipe from a real snapshot sets it here to that snapshot's revision.
inline constexpr const char* kTTSModelID = "FunAudioLLM/Fun-CosyVoice3-0.5B-2512";
inline constexpr const char* kTTSModelRevision = "b7e2c91d05a4f38e6c1b9d72a0e5f4c83d16b9a7";
// The lock file's format version.
inline constexpr int64_t kTTSRuntimeLockSchemaVersion = 1;

// The lock file; every key is always written, in this order.
struct canvasTTSRuntimeLock {
  int64_t SchemaVersion = 0;
  std::string RuntimeVersion;
  std::string Repository;
  std::string RepositoryCommit;
  std::string ModelID;
  std::string ModelRevision;
  std::string DependencyLockSha256;
  std::string WorkerSha256;
  std::string ModelConfigSha256;
  std::string InstalledAt;
  bool operator==(const canvasTTSRuntimeLock&) const = default;
};
ordered_json canvasTTSRuntimeLockToJSON(const canvasTTSRuntimeLock& lock);
// Keys the record does not know are ignored, missing keys keep their zero values; a key of
// the wrong type or a document that is not an object fails.
Result<canvasTTSRuntimeLock> canvasTTSRuntimeLockFromJSON(const json& value);
// Reads and decodes the lock file; a read failure (not-exist recognisable) or a decode
// failure is returned unchanged.
Result<canvasTTSRuntimeLock> readCanvasTTSRuntimeLock(const std::string& path);

// The worker script built into the program (cosyvoice_worker.py of this folder) and its
// lower-case hexadecimal SHA-256.
std::string_view embeddedTTSWorkerScript();
std::string embeddedTTSWorkerScriptSha256();

// The file steps of the worker refresh for the runtime under the connectors folder: when the
// lock's workerSha256 differs (in any case) from the script's digest, writes the script over
// the worker (0600), then the lock with the new digest, then runs `integrity`; a failure of
// the lock write or of the check puts both earlier files back byte for byte (0600), the
// failed check failing with "TTS worker 更新后的完整性校验失败". True when the script was
// replaced, false when it was already current. A read or decode error of the lock or a read
// error of the worker is returned before anything is written.
Result<bool> refreshTTSWorkerFiles(const std::string& connectorsDir, std::string_view script,
                                   const std::function<bool()>& integrity);

// Refreshes the worker of the manager's runtime with the embedded script, checked by the
// integrity test; after a replacement appends "已更新 TTS 运行桥接，保留现有模型与 Python 环境"
// to the "tts" log, saves and notifies. Called by every connect of the speech connector once
// its runtime is ready.
Status refreshTTSWorker(canvasConnectorManager& manager);

}  // namespace quarnel::connectors

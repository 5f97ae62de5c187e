/*
 * Converts the speech runtime's lock record to and from JSON and brings an installed worker script
 * up to the one built into the program. The refresh compares the script's digest with the one in
 * the lock, and on a difference replaces the worker, then the lock, then runs an integrity check.
 * The earlier contents of both files stay in memory until that check passes, so a late failure can
 * put them back. The connector manager supplies the folder and receives a log entry only when
 * something was replaced.
 */
#include "connectors/tts/tts_runtime.h"

#include "base/crypto.h"
#include "base/strings.h"
#include "connectors/connector_install_command.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"

namespace quarnel::connectors {

namespace {
}  // namespace

ordered_json canvasTTSRuntimeLockToJSON(const canvasTTSRuntimeLock& lock) {
  ordered_json j = ordered_json::object();
  j["schemaVersion"] = lock.SchemaVersion;
  j["runtimeVersion"] = lock.RuntimeVersion;
  j["repository"] = lock.Repository;
  j["repositoryCommit"] = lock.RepositoryCommit;
  j["modelId"] = lock.ModelID;
  j["modelRevision"] = lock.ModelRevision;
  j["dependencyLockSha256"] = lock.DependencyLockSha256;
  j["workerSha256"] = lock.WorkerSha256;
  j["modelConfigSha256"] = lock.ModelConfigSha256;
  j["installedAt"] = lock.InstalledAt;
  return j;
}

Result<canvasTTSRuntimeLock> canvasTTSRuntimeLockFromJSON(const json& value) {
  if (!value.is_object()) return Fail("json: cannot unmarshal a non-object into the TTS runtime lock");
  canvasTTSRuntimeLock lock;
  // Leaves the field at its default when the key is missing or null, and fails only on a value of
  // another type.
  auto text = [&](const char* key, std::string& into) -> Status {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(std::string("json: cannot unmarshal ") + key + " into a string");
    into = it->get<std::string>();
    return Ok();
  };
  if (auto it = value.find("schemaVersion"); it != value.end() && !it->is_null()) {
    // A floating-point number such as 1.0 is refused too, not rounded.
    if (!it->is_number_integer()) return Fail("json: cannot unmarshal schemaVersion into an integer");
    lock.SchemaVersion = it->get<int64_t>();
  }
  const std::pair<const char*, std::string*> fields[] = {
      {"runtimeVersion", &lock.RuntimeVersion},
      {"repository", &lock.Repository},
      {"repositoryCommit", &lock.RepositoryCommit},
      {"modelId", &lock.ModelID},
      {"modelRevision", &lock.ModelRevision},
      {"dependencyLockSha256", &lock.DependencyLockSha256},
      {"workerSha256", &lock.WorkerSha256},
      {"modelConfigSha256", &lock.ModelConfigSha256},
      {"installedAt", &lock.InstalledAt},
  };
  for (const auto& [key, into] : fields) {
    if (auto st = text(key, *into); !st) return Fail(st.error());
  }
  return lock;
}

Result<canvasTTSRuntimeLock> readCanvasTTSRuntimeLock(const std::string& path) {
  auto value = ReadJSONFile(path);
  if (!value) return Fail(value.error());
  return canvasTTSRuntimeLockFromJSON(*value);
}

std::string embeddedTTSWorkerScriptSha256() { return SHA256Hex(embeddedTTSWorkerScript()); }

Result<bool> refreshTTSWorkerFiles(const std::string& connectorsDir, std::string_view script,
                                   const std::function<bool()>& integrity) {
  const std::string lockPath = ttsRuntimeLockPath(connectorsDir);
  const std::string workerPath = ttsWorkerPath(connectorsDir);
  // The raw bytes are kept besides the parsed record, because writing the record back would lose
  // unknown keys and the original formatting.
  auto oldLockBytes = ReadFile(lockPath);
  if (!oldLockBytes) return Fail(oldLockBytes.error());
  auto parsed = ParseJSON(*oldLockBytes);
  if (!parsed) return Fail(parsed.error());
  auto lock = canvasTTSRuntimeLockFromJSON(*parsed);
  if (!lock) return Fail(lock.error());

  const std::string digest = SHA256Hex(script);
  // The integrity check is not run on this path.
  if (EqualFold(digest, lock->WorkerSha256)) return false;

  auto oldWorker = ReadFile(workerPath);
  if (!oldWorker) return Fail(oldWorker.error());
  // The worker goes before the lock on purpose. If the program stops between the two writes, the
  // lock still holds the old digest and the next refresh writes the script again; in the other
  // order it would take the old script for current.
  if (auto st = writeCanvasConnectorAtomicFile(workerPath, script, 0600); !st) return Fail(st.error());

  // Puts both files back as they were; a failure to do so joins the original failure.
  auto restore = [&](Error failure) -> Result<bool> {
    std::vector<Error> errs{std::move(failure)};
    // Both files are attempted even if the first cannot be restored.
    if (auto st = writeCanvasConnectorAtomicFile(workerPath, *oldWorker, 0600); !st) errs.push_back(st.error());
    if (auto st = writeCanvasConnectorAtomicFile(lockPath, *oldLockBytes, 0600); !st) errs.push_back(st.error());
    if (errs.size() == 1) return Fail(std::move(errs.front()));
    return Fail(Error::Join(errs));
  };
  // Only the digest changes; the other fields, InstalledAt included, keep the values read from the
  // lock.
  lock->WorkerSha256 = digest;
  if (auto st = writeCanvasConnectorJSON(lockPath, canvasTTSRuntimeLockToJSON(*lock)); !st) {
    return restore(st.error());
  }
  // An empty function counts as a failed check and restores the files, since calling it would
  // throw.
  if (!integrity || !integrity()) return restore(Error("TTS worker 更新后的完整性校验失败"));
  return true;
}

Status refreshTTSWorker(canvasConnectorManager& manager) {
  const std::string dir = manager.rootDir();
  // The lambda borrows dir, which is fine because the check is run before refreshTTSWorkerFiles
  // returns.
  auto replaced = refreshTTSWorkerFiles(dir, embeddedTTSWorkerScript(), [&dir] { return ttsRuntimeIntegrityReady(dir); });
  if (!replaced) return Fail(replaced.error());
  if (*replaced) manager.AppendLog(kTTSInstanceID, "已更新 TTS 运行桥接，保留现有模型与 Python 环境");
  return Ok();
}

}  // namespace quarnel::connectors

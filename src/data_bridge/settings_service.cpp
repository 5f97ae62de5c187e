// The service's settings: the start-up load with its repair of a broken local database path,
// the view, the save, and the stored file. Normalisation, preparation, repair, creation and
// inspection work on records of their own and on the database file, without the lock.
#include "base/atomic_write.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"

namespace quarnel::data_bridge {

std::string DataBridgeService::settingsPath() const { return path::Join({rootDir_, "settings.json"}); }

// Brings a normalised record into the state in which it may be stored, and writes the outcome of
// the database check into n even when it fails, so a caller can go on from localDbStatus and
// localDbMessage. With create false a missing file is reported, not made; initSettings asks for
// creation only on a first start, SaveSettings on every save.
Status DataBridgeService::prepareSettingsForSave(DataBridgeSettings& n, bool create) {
  if (n.enabled) {
    if (create) {
      if (auto st = ensureDataBridgeLocalDB(n.localDbPath); !st) {
        n.localDbStatus = "error";
        n.localDbMessage = "本地数据库创建失败：" + st.error().text();
        return Fail(n.localDbMessage);
      }
    }
    // Creation alone does not prove the path usable: the file that was already there may not be
    // one the bridge can read. The record passes only when the inspection answers "ready".
    LocalDBInspection inspected = inspectDataBridgeLocalDB(n.localDbPath);
    n.localDbStatus = inspected.status;
    n.localDbMessage = inspected.message;
    if (inspected.status != "ready") {
      return Fail(TrimSpace(inspected.message).empty() ? std::string("本地数据库当前不可用") : inspected.message);
    }
  } else {
    n.localDbStatus = "disabled";
    n.localDbMessage.clear();
  }
  // The password travels beside the record as NormalizedSettings::password and ends up in
  // syncSecret_; the record itself goes into settings_ and the view, so it must not carry it.
  n.sync.password.clear();
  // Comes after the database check because the status depends on both switches, the bridge's and
  // the copy's, as they will be stored.
  SyncStatusParts status = normalizeDataBridgeSyncStatus(n.syncStatus.status, n.syncStatus.lastSyncAt,
                                                         n.syncStatus.message, n.enabled, n.sync.enabled);
  n.syncStatus = {status.status, status.lastSyncAt, status.message};
  n.updatedAt = nowRFC3339();
  return Ok();
}

// Second chance for initSettings when prepareSettingsForSave fails, which happens only with the
// bridge enabled. It first tries to create and open the configured path, then moves to
// bridge.sqlite in the service's own folder. On success n.localDbPath may differ from what the
// user configured.
Status DataBridgeService::repairStartupLocalDBSettings(DataBridgeSettings& n) {
  // When this creation fails, n keeps the message prepareSettingsForSave left there, and the early
  // return below reports that one.
  if (ensureDataBridgeLocalDB(n.localDbPath)) {
    LocalDBInspection inspected = inspectDataBridgeLocalDB(n.localDbPath);
    n.localDbStatus = inspected.status;
    n.localDbMessage = inspected.message;
    if (inspected.status == "ready") return Ok();
  }
  const std::string fallback = fallbackDataBridgeLocalDBPath(rootDir_);
  // With the fallback equal to the path that just failed, a further attempt would repeat the same
  // steps, so the repair ends here.
  if (TrimSpace(fallback).empty() || sameCleanPath(fallback, n.localDbPath)) {
    return Fail(TrimSpace(n.localDbMessage).empty() ? std::string("本地数据库自动恢复失败") : n.localDbMessage);
  }
  // initSettings saves n afterwards, so the replacement path becomes the stored one and later
  // starts use it directly.
  n.localDbPath = fallback;
  if (auto st = ensureDataBridgeLocalDB(fallback); !st) {
    n.localDbStatus = "error";
    n.localDbMessage = "本地数据库自动恢复失败：" + st.error().text();
    return Fail(st.error());
  }
  LocalDBInspection inspected = inspectDataBridgeLocalDB(fallback);
  n.localDbStatus = inspected.status;
  n.localDbMessage = inspected.message;
  if (inspected.status == "ready") return Ok();
  return Fail(TrimSpace(inspected.message).empty() ? std::string("本地数据库自动恢复失败") : inspected.message);
}

// Loads in a fixed order: defaults, stored values over them, normalisation, database check with
// repair, then memory and file together, and last the schedulers. Any failure before the locked
// block returns with settings_ and syncSecret_ untouched.
Status DataBridgeService::initSettings() {
  DataBridgeSettings s = defaultDataBridgeSettings();
  std::string password;
  std::string keptSealed;
  bool firstStart = false;

  // A write of the settings that a kill cut short leaves its temporary file beside them.
  if (auto swept = RemoveAtomicWriteLeftovers(rootDir_, {"settings.json"}); !swept) {
    log::Warn("data bridge: " + swept.error().text());
  }
  auto doc = ReadJSONFile(settingsPath());
  if (!doc) {
    // Only a file that does not exist counts as a first start. One that cannot be read or parsed
    // stops the start, because going on would overwrite the user's settings with defaults at the
    // save below.
    if (!doc.error().IsNotExist()) return Fail(doc.error());
    firstStart = true;
  } else {
    auto stored = dataBridgeSettingsPersistedFromJSON(*doc);
    if (!stored) return Fail(stored.error());
    const std::string sealed = TrimSpace(stored->passwordEncrypted);
    if (!sealed.empty()) {
      auto opened = decryptSecret(sealed);
      if (opened) {
        password = std::move(*opened);
      } else {
        // Another sealing secret or a restored backup: the bridge still starts, the password
        // shows as not configured, and the sealed text is kept as it is until the user
        // types a new one, so nothing is lost.
        log::Warn("data bridge: the stored MySQL password cannot be opened and is kept sealed: " +
                  opened.error().text());
        keptSealed = stored->passwordEncrypted;
      }
    }
    const DataBridgeSettings& f = stored->settings;
    // The stored local database status is not taken over; prepareSettingsForSave finds it anew
    // from the file.
    s.enabled = f.enabled;
    s.localDbPath = f.localDbPath;
    s.sync = f.sync;
    s.sync.password.clear();
    s.sync.passwordConfigured = false;
    s.syncStatus = f.syncStatus;
    s.updatedAt = f.updatedAt;
  }

  auto normalized = normalizeDataBridgeSettings(password, s);
  if (!normalized) return Fail(normalized.error());
  DataBridgeSettings n = std::move(normalized->settings);
  // On later starts a vanished database is not created in this call but fails it, and the repair
  // then decides between the same path and the fallback.
  if (auto prepared = prepareSettingsForSave(n, firstStart); !prepared) {
    // When the repair fails too, the error returned is the first one, which speaks of the path the
    // user configured.
    if (auto repaired = repairStartupLocalDBSettings(n); !repaired) return Fail(prepared.error());
  }
  {
    // Memory and file change under one exclusive lock, so a reader under mu_ cannot see new
    // settings with an old password. The file is rewritten on each start, which stores normalised
    // and repaired values.
    std::unique_lock lock(mu_);
    settings_ = n;
    settings_.sync.password.clear();
    syncSecret_ = normalized->password;
    keptSealedPassword_ = keptSealed;
    if (auto st = saveSettingsLocked(); !st) return st;
  }
  reconfigureSettingsScheduler();
  reconfigureLocalAppSchedulers();
  return Ok();
}

// The caller holds mu_ exclusively: settings_, syncSecret_ and keptSealedPassword_ must belong
// together while they are read. A failed sealing returns before the write, so the file on disk
// stays as it was.
Status DataBridgeService::saveSettingsLocked() {
  dataBridgeSettingsPersisted stored;
  stored.settings = settings_;
  stored.settings.sync.password.clear();
  stored.settings.sync.passwordConfigured = false;
  stored.settings.localDbStatus.clear();
  stored.settings.localDbMessage.clear();
  if (!TrimSpace(syncSecret_).empty()) {
    auto sealed = encryptSecret(syncSecret_);
    if (!sealed) return Fail(sealed.error());
    stored.passwordEncrypted = std::move(*sealed);
  } else {
    // No usable password in memory: the sealed text that could not be opened at start-up is
    // written back unchanged, or an empty one when there was none.
    stored.passwordEncrypted = keptSealedPassword_;
  }
  return writeJSONFileAtomic(settingsPath(), toJSON(stored));
}

// Fills in the values that are not stored, asking the file system anew on each call when the
// bridge is on. It locks mu_ itself, so a caller must have released mu_ first; GetSettings and
// SaveSettings both end their locked block before calling.
DataBridgeSettings DataBridgeService::decorateSettingsRuntimeState(DataBridgeSettings n) {
  if (n.enabled) {
    LocalDBInspection inspected = inspectDataBridgeLocalDB(n.localDbPath);
    n.localDbStatus = inspected.status;
    n.localDbMessage = inspected.message;
  } else {
    n.localDbStatus = "disabled";
    n.localDbMessage.clear();
  }
  n.sync.password.clear();
  {
    std::shared_lock lock(mu_);
    n.sync.passwordConfigured = !TrimSpace(syncSecret_).empty();
  }
  SyncStatusParts status = normalizeDataBridgeSyncStatus(n.syncStatus.status, n.syncStatus.lastSyncAt,
                                                         n.syncStatus.message, n.enabled, n.sync.enabled);
  n.syncStatus = {status.status, status.lastSyncAt, status.message};
  return n;
}

DataBridgeSettings DataBridgeService::GetSettings() {
  DataBridgeSettings copy;
  {
    // Only the copy is made under the lock; the database inspection, which touches the disk,
    // follows without it.
    std::shared_lock lock(mu_);
    copy = settings_;
    copy.sync.password.clear();
    copy.sync.passwordConfigured = !TrimSpace(syncSecret_).empty();
  }
  return decorateSettingsRuntimeState(std::move(copy));
}

// Works on copies until the record is normalised and its database is ready, so a refused input or
// an unusable path changes neither memory nor settings.json.
Result<DataBridgeSettings> DataBridgeService::SaveSettings(const DataBridgeSettings& given) {
  std::string stored;
  DataBridgeSyncStatus status;
  {
    std::shared_lock lock(mu_);
    // Normalisation needs the stored password because a blank one from the interface means "keep
    // it".
    stored = syncSecret_;
    status = settings_.syncStatus;
  }
  auto normalized = normalizeDataBridgeSettings(stored, given);
  if (!normalized) return Fail(normalized.error());
  DataBridgeSettings n = std::move(normalized->settings);
  n.syncStatus = status;  // a status sent by the interface is ignored
  if (auto st = prepareSettingsForSave(n, true); !st) return Fail(st.error());

  DataBridgeSettings view;
  {
    std::unique_lock lock(mu_);
    settings_ = n;
    syncSecret_ = normalized->password;
    // A usable password makes the unopened sealed text obsolete. While the secret is still blank
    // that text stays, so saving other settings does not lose it.
    if (!TrimSpace(syncSecret_).empty()) keptSealedPassword_.clear();
    // On a failed write memory keeps the new values and the file the old ones.
    if (auto st = saveSettingsLocked(); !st) return Fail(st.error());
    view = settings_;
    view.sync.password.clear();
    view.sync.passwordConfigured = !TrimSpace(syncSecret_).empty();
  }
  reconfigureSettingsScheduler();
  reconfigureLocalAppSchedulers();
  emitState();
  return decorateSettingsRuntimeState(std::move(view));
}

// Applies the same normalisation as SaveSettings without storing anything or touching the database
// file beyond an inspection. The password is returned beside the record, whose own password field
// decorateSettingsRuntimeState clears.
Result<DataBridgeService::TransientSettings> DataBridgeService::normalizeTransientSettings(
    const DataBridgeSettings& given) {
  std::string stored;
  DataBridgeSyncStatus status;
  {
    std::shared_lock lock(mu_);
    stored = syncSecret_;
    status = settings_.syncStatus;
  }
  auto normalized = normalizeDataBridgeSettings(stored, given);
  if (!normalized) return Fail(normalized.error());
  DataBridgeSettings n = std::move(normalized->settings);
  n.syncStatus = status;
  n.updatedAt = nowRFC3339();
  return TransientSettings{normalized->password, decorateSettingsRuntimeState(std::move(n))};
}

bool DataBridgeService::isDataBridgeEnabled() {
  std::shared_lock lock(mu_);
  return settings_.enabled;
}

}  // namespace quarnel::data_bridge

// The interface's view of every app's local database and the saving of an app's database
// path and copy settings. The registry is changed only through withLocalAppsRegistry.
#include <algorithm>

#include "base/casefold.h"
#include "base/strings.h"
#include "data_bridge/data_bridge_service.h"

namespace quarnel::data_bridge {

namespace {

// Holds its own copies of what the package manager returned, so the struct can be used freely
// after loadLocalApp returns.
struct LoadedLocalApp {
  packages::InstalledApp app;
  packages::Manifest manifest;
  std::string appDir;
};

// Stops at the first part that cannot be loaded and returns that error, so a successful result has
// all three parts. The id is used as it stands; callers trim it first.
Result<LoadedLocalApp> loadLocalApp(packages::PackageManager* packages, const std::string& appId) {
  if (packages == nullptr) return Fail("应用清单不可用");
  LoadedLocalApp out;
  auto app = packages->Load(appId);
  if (!app) return Fail(app.error());
  out.app = std::move(*app);
  auto manifest = packages->LoadManifest(appId);
  if (!manifest) return Fail(manifest.error());
  out.manifest = std::move(*manifest);
  auto dir = packages->AppDir(appId);
  if (!dir) return Fail(dir.error());
  out.appDir = std::move(*dir);
  return out;
}

}  // namespace

// Reads a snapshot of the registry without going through withLocalAppsRegistry. It is fit for
// display and for working out new values, but code that changes the registry must read the entry
// again inside the callback, as hydrateLocalAppState does.
Result<DataBridgeService::LocalAppPersisted> DataBridgeService::localAppPersisted(std::string_view appId) {
  LocalAppPersisted out;
  auto registry = loadDataBridgeLocalAppsPersisted(baseDir_);
  if (!registry) return Fail(registry.error());
  out.registry = std::move(*registry);
  out.entry = findPersistedLocalApp(out.registry.apps, std::string(appId)).entry;
  // Without a sealed password there is nothing to decrypt, and out.password stays empty. A sealed
  // one that cannot be decrypted fails the whole read.
  if (!TrimSpace(out.entry.passwordEncrypted).empty()) {
    auto plain = decryptSecret(out.entry.passwordEncrypted);
    if (!plain) return Fail(plain.error());
    out.password = std::move(*plain);
  }
  return out;
}

// Combines the stored entry with the manifest and a look at the database file. It writes nothing
// to the registry; hydrateLocalAppState and normalizeLocalAppStateInput both start from its
// result.
Result<DataBridgeLocalAppState> DataBridgeService::buildLocalAppState(const packages::InstalledApp& app,
                                                                      const packages::Manifest& manifest,
                                                                      const LocalAppEntry& entry,
                                                                      const std::string& appDir,
                                                                      const std::string& password) {
  const packages::DataBridgeLocalSpec* spec = localDatabaseSpec(manifest);
  if (spec == nullptr) return Fail("应用未声明本地数据库能力");
  auto path = resolveDataBridgeLocalDBPath(entry.localDbPath, manifest);
  if (!path) return Fail(path.error());
  DataBridgeSettings given;
  given.enabled = true;
  given.localDbPath = *path;
  given.sync = entry.sync;
  // The decrypted password goes in as a separate argument, so the copy in the settings is cleared
  // and cannot compete with it.
  given.sync.password.clear();
  given.syncStatus = entry.syncStatus;
  auto normalized = normalizeDataBridgeSettings(password, given);
  if (!normalized) return Fail(normalized.error());
  auto summary = dataBridgeLocalSchemaSummary(appDir, manifest);
  if (!summary) return Fail(summary.error());
  const DataBridgeSettings& n = normalized->settings;
  const LocalDBInspection inspection = inspectDataBridgeLocalDB(n.localDbPath);
  // Uses the normalised sync.enabled and not the entry's own value, so that the status agrees with
  // the settings shown beside it.
  const SyncStatusParts status =
      normalizeDataBridgeSyncStatus(entry.syncStatus.status, entry.syncStatus.lastSyncAt, entry.syncStatus.message,
                                    isDataBridgeEnabled(), n.sync.enabled);

  DataBridgeLocalAppState s;
  s.appId = app.appId;
  s.appName = app.name;
  s.appVersion = app.version;
  s.dbFile = defaultDataBridgeLocalDBFile(manifest);
  s.localDbPath = n.localDbPath;
  s.localDbStatus = inspection.status;
  s.localDbMessage = inspection.message;
  s.schemaEntry = spec->schemaEntry;
  s.schemaVersion = spec->schemaVersion;
  s.collections = std::move(summary->collections);
  s.tables = std::move(summary->tables);
  s.sync = n.sync;
  s.syncStatus = {status.status, status.lastSyncAt, status.message};
  s.updatedAt = TrimSpace(entry.updatedAt);
  if (s.updatedAt.empty()) s.updatedAt = nowRFC3339();
  return s;
}

Result<DataBridgeLocalAppState> DataBridgeService::hydrateLocalAppState(std::string_view appId, bool ensure) {
  const std::string id = TrimSpace(appId);
  auto loaded = loadLocalApp(packages_, id);
  if (!loaded) return Fail(loaded.error());
  auto persisted = localAppPersisted(id);
  if (!persisted) return Fail(persisted.error());
  LocalAppEntry entry = persisted->entry;
  // With `ensure` set, an app that has no registered path gets its database made now. Otherwise
  // the entry is used as it was read.
  if (ensure && TrimSpace(entry.localDbPath).empty()) {
    // Made and registered under the registry's lock, the entry read again there: another
    // caller may have registered a path in the meantime.
    auto st = withLocalAppsRegistry(baseDir_, *clock_, [&](LocalAppsRegistry& registry) -> Result<bool> {
      // Assigns to the outer `entry`, so if another caller was first, the state built below shows
      // the path that caller registered. The callback then returns false, as it has changed
      // nothing.
      entry = findPersistedLocalApp(registry.apps, id).entry;
      if (!TrimSpace(entry.localDbPath).empty()) return false;
      auto path = ensureDataBridgeAppLocalDB(baseDir_, loaded->appDir, "", loaded->manifest);
      if (!path) return Fail(path.error());
      entry.appId = id;
      entry.localDbPath = *path;
      entry.updatedAt = nowRFC3339();
      upsertPersistedLocalApp(registry, entry);
      return true;
    });
    if (!st) return Fail(st.error());
  }
  return buildLocalAppState(loaded->app, loaded->manifest, entry, loaded->appDir, persisted->password);
}

// Listing is not a pure read: it calls hydrateLocalAppState with ensure set, so an app's database
// may be made and registered on the way. One app that fails ends the whole list with its error.
Result<std::vector<DataBridgeLocalAppState>> DataBridgeService::ListLocalApps() {
  if (packages_ == nullptr) return Fail("应用清单不可用");
  auto apps = packages_->List();
  if (!apps) return Fail(apps.error());
  std::vector<DataBridgeLocalAppState> out;
  for (const auto& app : *apps) {
    auto manifest = packages_->LoadManifest(app.appId);
    if (!manifest) return Fail(manifest.error());
    // Apps without a local database are skipped here because buildLocalAppState treats them as an
    // error, which would end the list.
    if (localDatabaseSpec(*manifest) == nullptr) continue;
    auto state = hydrateLocalAppState(app.appId, true);
    if (!state) return Fail(state.error());
    out.push_back(std::move(*state));
  }
  // Names are compared in lower case, and the stable sort keeps the package manager's order for
  // names that then match, such as "Notes" and "notes".
  std::stable_sort(out.begin(), out.end(), [](const DataBridgeLocalAppState& a, const DataBridgeLocalAppState& b) {
    return ToLowerUnicode(a.appName) < ToLowerUnicode(b.appName);
  });
  return out;
}

// Starts from the current state and takes just the path, the sync settings and the sync status
// from the caller. The app's name, version and schema come from the package, whatever the caller
// sent for them.
Result<DataBridgeService::NormalizedLocalAppState> DataBridgeService::normalizeLocalAppStateInput(
    const DataBridgeLocalAppState& given) {
  const std::string appId = TrimSpace(given.appId);
  if (appId.empty()) return Fail("appId 不能为空");
  auto loaded = loadLocalApp(packages_, appId);
  if (!loaded) return Fail(loaded.error());
  auto persisted = localAppPersisted(appId);
  if (!persisted) return Fail(persisted.error());
  auto current = buildLocalAppState(loaded->app, loaded->manifest, persisted->entry, loaded->appDir,
                                    persisted->password);
  if (!current) return Fail(current.error());
  std::string path = TrimSpace(given.localDbPath);
  if (path.empty()) path = current->localDbPath;
  DataBridgeSettings request;
  request.enabled = true;
  request.localDbPath = path;
  request.sync = given.sync;
  request.syncStatus = given.syncStatus;
  // Unlike in buildLocalAppState, request.sync keeps the password the caller gave, so
  // normalisation sees it together with the stored one. The password that results travels in
  // out.password.
  auto normalized = normalizeDataBridgeSettings(persisted->password, request);
  if (!normalized) return Fail(normalized.error());

  NormalizedLocalAppState out;
  out.password = normalized->password;
  out.state = std::move(*current);
  out.state.localDbPath = normalized->settings.localDbPath;
  out.state.sync = normalized->settings.sync;
  const SyncStatusParts status =
      normalizeDataBridgeSyncStatus(given.syncStatus.status, given.syncStatus.lastSyncAt, given.syncStatus.message,
                                    isDataBridgeEnabled(), out.state.sync.enabled);
  out.state.syncStatus = {status.status, status.lastSyncAt, status.message};
  out.state.updatedAt = nowRFC3339();
  // The state was built for the stored path; the caller may have chosen another, so the file is
  // inspected again.
  const LocalDBInspection inspection = inspectDataBridgeLocalDB(out.state.localDbPath);
  out.state.localDbStatus = inspection.status;
  out.state.localDbMessage = inspection.message;
  return out;
}

// Encrypts before the registry is opened, so a failed encryption leaves the stored entry as it
// was. A blank password is stored as an empty sealed text.
Status DataBridgeService::saveLocalAppState(const std::string& password, const DataBridgeLocalAppState& state) {
  std::string sealed;
  if (!TrimSpace(password).empty()) {
    auto s = encryptSecret(password);
    if (!s) return Fail(s.error());
    sealed = std::move(*s);
  }
  LocalAppEntry entry;
  entry.appId = state.appId;
  entry.localDbPath = state.localDbPath;
  entry.sync = state.sync;
  // The plain password is removed from the entry's copy of the settings, so that it reaches the
  // registry in sealed form alone.
  entry.sync.password.clear();
  entry.sync.passwordConfigured = false;
  entry.passwordEncrypted = std::move(sealed);
  entry.syncStatus = state.syncStatus;
  entry.updatedAt = TrimSpace(state.updatedAt);
  if (entry.updatedAt.empty()) entry.updatedAt = nowRFC3339();
  return withLocalAppsRegistry(baseDir_, *clock_, [&](LocalAppsRegistry& registry) -> Result<bool> {
    upsertPersistedLocalApp(registry, std::move(entry));
    return true;
  });
}

// Changes the status and the time inside the entry read under the registry's callback. Writing the
// whole state back, as saveLocalAppState does, could undo a path, setting or password saved in the
// meantime.
Status DataBridgeService::saveLocalAppStatus(const DataBridgeLocalAppState& state) {
  const std::string id = TrimSpace(state.appId);
  return withLocalAppsRegistry(baseDir_, *clock_, [&](LocalAppsRegistry& registry) -> Result<bool> {
    FoundLocalApp found = findPersistedLocalApp(registry.apps, id);
    if (found.index < 0) return false;  // removed meanwhile: nothing to mark
    LocalAppEntry& slot = registry.apps[static_cast<size_t>(found.index)];
    slot.syncStatus = state.syncStatus;
    slot.updatedAt = TrimSpace(state.updatedAt).empty() ? nowRFC3339() : TrimSpace(state.updatedAt);
    return true;
  });
}

Result<DataBridgeLocalAppState> DataBridgeService::SaveLocalAppConfig(const DataBridgeLocalAppState& given) {
  auto normalized = normalizeLocalAppStateInput(given);
  if (!normalized) return Fail(normalized.error());
  DataBridgeLocalAppState& state = normalized->state;
  const std::string appId = TrimSpace(state.appId);
  auto loaded = loadLocalApp(packages_, appId);
  if (!loaded) return Fail(loaded.error());
  auto path = ensureDataBridgeAppLocalDB(baseDir_, loaded->appDir, state.localDbPath, loaded->manifest);
  if (!path) return Fail(path.error());
  // normalizeLocalAppStateInput inspected the path before the database was ensured, so its finding
  // may be out of date by now.
  const LocalDBInspection inspection = inspectDataBridgeLocalDB(state.localDbPath);
  state.localDbStatus = inspection.status;
  state.localDbMessage = inspection.message;
  if (auto st = saveLocalAppState(normalized->password, state); !st) return Fail(st.error());
  // Runs after the save has succeeded; when an earlier step fails, the schedulers are left as they
  // are.
  reconfigureLocalAppSchedulers();
  // `state` is a reference into `normalized`, so a plain return would copy it; the move avoids
  // that.
  return std::move(state);
}

}  // namespace quarnel::data_bridge

// The data bridge: the user's data sources and datasets behind the host, reached by running
// apps through data sessions. It owns <base>/data_bridge with the system database
// system.db (sources, datasets, actions, grants, sync jobs and runs, the query log), the
// settings file settings.json, the background work it starts and the events it sends.
//
// Locks never nest: `mu_` guards the in-memory state and is never held across a database
// statement; `dbMu_` serialises the one system.db connection and is never held while `mu_`
// is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/sealed_secret.h"
#include "base/sqlite.h"
#include "base/time.h"
#include "data_bridge/actions.h"
#include "data_bridge/app_cache.h"
#include "data_bridge/bridge_value.h"
#include "data_bridge/data_bridge_error.h"
#include "data_bridge/dataset_find.h"
#include "data_bridge/dataset_store.h"
#include "data_bridge/grants.h"
#include "data_bridge/local_apps.h"
#include "data_bridge/local_find.h"
#include "data_bridge/query_log.h"
#include "data_bridge/datasets.h"
#include "data_bridge/settings.h"
#include "data_bridge/sources.h"
#include "data_bridge/sync_job.h"
#include "packages/package_manager.h"

namespace quarnel::data_bridge {

// The label under which the data bridge seals its secrets (28 bytes). Fixed for the life of
// the product: another label makes every stored password unreadable.
inline constexpr std::string_view kDataBridgeSealLabel = "quarnel-data-bridge-secret-1";

// A data session lasts this long from its start, used or not.
inline constexpr auto kDataSessionLifetime = std::chrono::hours(12);

struct dataBridgeSession {
  std::string AppID;  // trimmed
  SystemTime CreatedAt{};
};

struct DataBridgeOverview {
  bool enabled = true;
  int64_t sourceCount = 0;
  int64_t datasetCount = 0;
  int64_t actionCount = 0;
  int64_t grantCount = 0;
  int64_t runningJobCount = 0;
  std::string recentFailure;  // left out when empty
  int64_t storageBytes = 0;
};

struct DataBridgeStateSnapshot {
  DataBridgeOverview overview;
  std::vector<DataBridgeSyncJob> jobs;  // left out when empty
};

ordered_json toJSON(const DataBridgeOverview& o);
ordered_json toJSON(const DataBridgeStateSnapshot& s);

struct DataBridgeServiceOptions {
  Clock* clock = nullptr;  // the system clock when null
  // How long a dataset file's DuckDB instance stays open after its last user.
  std::chrono::milliseconds datasetIdleClose{2000};
  // Tests only: called by a snapshot after each row it wrote (the count so far), with the
  // job's token; a test holds a job mid-stream here.
  std::function<void(int64_t rows, const CancelToken& ctx)> snapshotRowHook;
  // Tests only: called by a sync just before it stores the dataset's record after its
  // snapshot, with the job's token.
  std::function<void(const CancelToken& ctx)> datasetRecordHook;
  // Bounds of one action run: past the time it is interrupted ("Action 执行超时"); past the
  // rows or the bytes of row JSON it stops ("Action 结果超过上限").
  std::chrono::milliseconds actionTimeout{60000};
  int64_t actionMaxRows = 100000;
  int64_t actionMaxBytes = int64_t{64} << 20;
  // Tests only: called by a MySQL copy before each table, with the copy's token; a test
  // holds a copy between tables here.
  std::function<void(std::string_view table, const CancelToken& ctx)> cloudCopyTableHook;
};

class DataBridgeService {
 public:
  ~DataBridgeService();
  DataBridgeService(const DataBridgeService&) = delete;
  DataBridgeService& operator=(const DataBridgeService&) = delete;

  // Once: refuses new work, cancels the jobs and schedulers, waits for the work in flight,
  // then closes the system database. Every call returns the result of that close.
  Status Close();

  const std::string& baseDir() const { return baseDir_; }
  const std::string& rootDir() const { return rootDir_; }
  // True once Close has begun.
  bool closed() const;
  // The bridges' time stamp on the service's clock: UTC, whole seconds, "Z".
  std::string nowRFC3339() const;
  Clock& clock() const { return *clock_; }

  // ---- data sessions ----
  // A new session for the app (not checked here); fails only when no random id can be made.
  Result<std::string> StartSession(std::string_view appId);
  // Ends a session and its allow-once marks; blank or unknown ids do nothing.
  void CloseSession(std::string_view sessionId);
  // The app id of a live session; "Data Bridge session 不能为空" or "Data Bridge session 无效".
  Result<std::string> appIDForSession(std::string_view sessionId);
  // The session's installed app; an app that does not load gives a record with only its id
  // and, as its name, the id.
  Result<packages::InstalledApp> sessionApp(std::string_view sessionId);

  // ---- overview and events ----
  Result<DataBridgeOverview> GetOverview();
  Result<DataBridgeStateSnapshot> Snapshot();
  // The newest jobs (at most 100), newest first, with the names of their source and dataset
  // (empty when either is gone).
  Result<std::vector<DataBridgeSyncJob>> ListJobs();
  void emitState();
  void emitJobProgress(const DataBridgeSyncJob& job);

  // ---- counters ----
  Result<int64_t> countRows(std::string_view table);
  Result<int64_t> runningJobCount();
  Result<int64_t> datasetCountForSource(std::string_view sourceId);
  std::string recentFailure();
  std::map<std::string, packages::InstalledApp> installedAppMap();

  // ---- background work ----
  // True when work may start; it is then counted until endWork.
  bool beginWork();
  void endWork();
  // Runs the task on a thread of its own under the same guard; false when refused. The
  // token is stopped by Close.
  bool startWorker(std::function<void(std::stop_token)> task);

  // ---- data sources (sources.cpp); no lock of the service is taken ----
  // Every source, newest update first, then by name.
  Result<std::vector<DataBridgeSource>> ListSources();
  // Normalises and upserts the source (the password sealed, never in the settings) and
  // gives it as read back. Without an id, the id comes from the name; a derived id that is
  // already stored is refused ("同名数据源已存在: %s"): re-saving a source sends its id.
  Result<DataBridgeSource> SaveSource(const DataBridgeSource& given);
  // Tests a saved or unsaved source; a saved one stores the outcome and emits the state.
  // The record comes back also on failure. ctx (and Close) end a test early.
  DataBridgeSourceTest TestSource(const DataBridgeSource& given, const CancelToken& ctx = {});
  // Refuses a source that datasets use; an unknown id is no failure.
  Status DeleteSource(std::string_view sourceId);
  // The stored source and its sealed password text; DATA_RESOURCE_NOT_FOUND when none.
  Result<StoredDataBridgeSource> sourceByID(std::string_view sourceId);
  // The given source merged over the stored one (when it names one), normalised, with the
  // password typed in or else the stored one unsealed (a password that does not unseal
  // fails the operation).
  Result<ResolvedDataBridgeSource> resolveSourceInput(const DataBridgeSource& given);

  // ---- sync jobs (sync_jobs.cpp) ----
  // Stores the dataset record, records the job "queued", starts it on a task of its own and
  // returns it with the source's and the dataset's names.
  Result<DataBridgeSyncJob> RunSync(std::string_view requestedBy, const DataBridgeSyncRequest& request);
  // Cancels a queued or running job ("jobId 不能为空"); an unknown or finished job is no
  // failure. Emits the state.
  Status CancelJob(std::string_view jobId);
  Result<DataBridgeSyncJob> jobByID(std::string_view jobId);

  // ---- datasets (datasets.cpp); no lock of the service is taken ----
  // Every dataset, newest update first, then by name; nothing is read from the files.
  Result<std::vector<DataBridgeDataset>> ListDatasets();
  // The dataset; without stored columns, those its file reports (none when it cannot).
  Result<DataBridgeDataset> GetDataset(std::string_view datasetId);
  // Removes the dataset's grants, its actions and their grants, and its record in one
  // transaction, then its file, the file's write-ahead log and its folder when empty.
  Status DeleteDataset(std::string_view datasetId);
  // DATA_INVALID_REQUEST "datasetId 不能为空", DATA_RESOURCE_NOT_FOUND "未找到对应数据集".
  Result<DataBridgeDataset> datasetByID(std::string_view datasetId);
  // The columns of the dataset's table as its file reports them.
  Result<std::vector<DataBridgeColumn>> loadDatasetSchemaFromStore(const DataBridgeDataset& dataset);

  // ---- actions (actions.cpp); no lock of the service is taken ----
  // Every action, newest update first, then by name, with its dataset's name (empty when
  // the dataset is gone).
  Result<std::vector<DataBridgeAction>> ListActions();
  // Checks the text and upserts the action (created_at kept); without an id, the id comes
  // from the name, and neither fails with "Action 名称不能为空". Emits the state.
  Result<DataBridgeAction> SaveAction(const DataBridgeAction& given);
  // Removes the action and its grants; an unknown id is no failure. Emits the state.
  Status DeleteAction(std::string_view actionId);
  // DATA_INVALID_REQUEST "actionId 不能为空", DATA_RESOURCE_NOT_FOUND "未找到对应 Action".
  Result<DataBridgeAction> actionByID(std::string_view actionId);

  // ---- grants and permission checks (grants.cpp) ----
  // Never fails: every outcome is in the record. Order: session, request, resource,
  // manifest, no resource (allowed), stored allow or allow-once mark, stored deny, prompt.
  DataBridgePermissionCheck CheckPermission(std::string_view sessionId, std::string_view permission,
                                            std::string_view datasetId, std::string_view actionId);
  // The check as a failure: DATA_PERMISSION_REQUIRED when it needs a prompt, else its code
  // and reason (DATA_PERMISSION_DENIED, "访问被拒绝" when blank).
  Status requireSharedPermission(std::string_view sessionId, std::string_view permission, std::string_view datasetId,
                                 std::string_view actionId);
  // The bridge switch and the app's manifest (read afresh) for the permission and ids.
  Status ensureManifestDataPermission(std::string_view appId, std::string_view permission,
                                      std::string_view datasetId, std::string_view actionId);
  // Marks the resource allowed for the rest of the session; neither the resource nor the
  // manifest is checked. For the interface alone.
  Status AllowOnce(std::string_view sessionId, std::string_view permission, std::string_view datasetId,
                   std::string_view actionId);
  // Stores the user's decision on a shared dataset or action. For the interface alone.
  Status SetAppPermission(std::string_view appId, std::string_view permission, std::string_view datasetId,
                          std::string_view actionId, std::string_view decision);
  // "allow" or "deny" upserts, blank deletes; emits the state. For the interface alone.
  Status SetAppGrant(const DataBridgeAppGrant& grant);
  // Every stored grant, newest first, with the app's and the resource's names.
  Result<std::vector<DataBridgeAppGrant>> ListAppGrants();
  // The stored decision, trimmed; "" when none or on any failure.
  std::string permissionForApp(std::string_view appId, std::string_view kind, std::string_view resourceId,
                               std::string_view permission);
  // A stored allow, or the session's allow-once mark (looked up under `mu_`).
  bool isAllowedForSession(std::string_view sessionId, std::string_view appId, std::string_view kind,
                           std::string_view resourceId, std::string_view permission);

  // ---- the query log (query_log.cpp) ----
  // Writes one row (blank id and time filled in); never fails the query it records.
  void logQuery(DataBridgeQueryLogEntry entry);
  // The newest rows (limit 1 to 500, else 100), with the names of the app, dataset and
  // action filled in where they still exist.
  Result<std::vector<DataBridgeQueryLogEntry>> ListQueryLogs(int64_t limit);

  // ---- apps' reads of shared data (dataset_find.cpp) ----
  // A page of the dataset's rows and the count of all matches, under "data.read"; logged as
  // "dataset.find" once the dataset is found.
  Result<DataBridgeFindResult> DatasetFind(std::string_view sessionId, std::string_view datasetId,
                                           const DataBridgeFindRequest& request);
  // The dataset's columns under "data.schema"; logged as "dataset.schema".
  Result<DataBridgeSchemaResult> Schema(std::string_view sessionId, std::string_view datasetId);
  // Runs the stored action with the app's values bound, under "data.action", as one
  // read-only query within the run bounds; logged as "action.run" once it runs.
  Result<DataBridgeActionResult> ActionRun(std::string_view sessionId, std::string_view actionId,
                                           const DataBridgeActionRunRequest& request);
  // The find on the dataset's file: columns from the record (else the file), the page, then
  // the count.
  Result<DataBridgeFindResult> datasetFindByDefinition(const ValueMap& where, int64_t limit, int64_t offset,
                                                       const std::vector<DataBridgeFindSort>& sort,
                                                       const DataBridgeDataset& dataset);

  // ---- apps' local databases: views and configuration (local_app_views.cpp) ----
  // The registry, the app's entry (empty when absent) and its MySQL password unsealed ("" when
  // none is stored).
  struct LocalAppPersisted {
    LocalAppsRegistry registry;
    LocalAppEntry entry;
    std::string password;
  };
  Result<LocalAppPersisted> localAppPersisted(std::string_view appId);
  // The view of one app from its entry: path resolved and inspected, copy settings
  // normalised (no password), schema summary, copy status.
  Result<DataBridgeLocalAppState> buildLocalAppState(const packages::InstalledApp& app,
                                                     const packages::Manifest& manifest, const LocalAppEntry& entry,
                                                     const std::string& appDir, const std::string& password);
  // The app's view; with `ensure`, an app without a registered path gets its database made
  // at the default path and registered first.
  Result<DataBridgeLocalAppState> hydrateLocalAppState(std::string_view appId, bool ensure);
  // A state sent by the interface turned into the state to store, with the password to keep
  // (the typed one, else the stored one). Nothing is stored.
  struct NormalizedLocalAppState {
    std::string password;
    DataBridgeLocalAppState state;
  };
  Result<NormalizedLocalAppState> normalizeLocalAppStateInput(const DataBridgeLocalAppState& given);
  // Stores the state as the app's entry, the password sealed anew.
  Status saveLocalAppState(const std::string& password, const DataBridgeLocalAppState& state);
  // Every installed app that declares a local database (each made and registered when it
  // has no path yet), by lower-cased name; one failure fails the listing.
  Result<std::vector<DataBridgeLocalAppState>> ListLocalApps();
  // Makes the database at the chosen path with every schema table, stores the entry and
  // reconfigures the copy schedulers.
  Result<DataBridgeLocalAppState> SaveLocalAppConfig(const DataBridgeLocalAppState& given);

  // ---- apps' local store (local_store.cpp) ----
  // The app's record with that id, or null. "local.get" is logged.
  Result<Value> LocalGet(std::string_view sessionId, const DataBridgeLocalGetRequest& request);
  // Inserts or replaces the record (an id made when blank); gives the record as stored.
  Result<ValueMap> LocalPut(std::string_view sessionId, const DataBridgeLocalPutRequest& request);
  // Whether a row was deleted.
  Result<bool> LocalDelete(std::string_view sessionId, const DataBridgeLocalDeleteRequest& request);
  // A page of the collection's records and the count of all matches.
  Result<DataBridgeFindResult> LocalFind(std::string_view sessionId, std::string_view collection,
                                         const DataBridgeFindRequest& request);
  // The app's database opened with the collection's table made, and the table's name.
  struct LocalCollection {
    sqlite::Database db;
    std::string table;
  };
  Result<LocalCollection> openLocalCollectionDB(std::string_view appId, std::string_view collection);
  // The path of the app's database when it is ready (made and registered when it has none).
  Result<std::string> localDBPath(std::string_view appId);
  // Whether the app's schema file allows the collection.
  Status ensureLocalCollectionDeclared(std::string_view appId, std::string_view collection);

  // ---- dataset files (dataset_snapshot.cpp) ----
  // <root>/datasets/<id>/analytics.{duckdb,sqlite}; "路径越界" when the id leaves the folder.
  Result<std::string> datasetDatabasePath(std::string_view datasetId, std::string_view storageType) const;
  // The dataset's file with the engine of its storage type. Reading callers leave `create`
  // false: a missing file then fails with the engine's error and nothing is made.
  Result<std::unique_ptr<DatasetDB>> openDatasetDB(const DataBridgeDataset& dataset, bool create = false);
  // The dataset's file for reading: a SQLite file read-only with nothing attachable.
  Result<std::unique_ptr<DatasetDB>> openDatasetReader(const DataBridgeDataset& dataset);
  // Replaces the dataset's table with the source's rows in one transaction (serialised per
  // file); the number of rows written. The source's stream runs here; its close too.
  // `afterCommit`, when given, runs once the table is committed and before the file's write
  // lock is let go, with the number of rows: a sync stores the dataset's record there, so that
  // two syncs of one dataset never leave the record of one beside the table of the other. Its
  // failure is answered as the snapshot's.
  Result<int64_t> writeDatasetSnapshot(const CancelToken& ctx, const DataBridgeDataset& dataset,
                                       const DataBridgeSourceData& source,
                                       const std::function<Status(int64_t rows)>& afterCommit = {});
  // Upserts the record (every column but created_at replaced).
  Status saveDatasetMetadata(const DataBridgeDataset& dataset);
  DatasetInstances& datasetInstances() { return *datasets_; }

  // ---- secrets ----
  Result<std::string> encryptSecret(std::string_view plain) const;
  Result<std::string> decryptSecret(std::string_view sealed) const;

  // ---- the system database ----
  // Runs fn with the one connection, one caller at a time. Fails once the database is
  // closed.
  template <class F>
  auto withDB(F&& fn) -> decltype(fn(std::declval<sqlite::Database&>())) {
    std::lock_guard lock(dbMu_);
    if (!db_.valid()) return Fail("data bridge metadata db unavailable");
    return fn(db_);
  }

  // ---- settings ----
  DataBridgeSettings GetSettings();
  Result<DataBridgeSettings> SaveSettings(const DataBridgeSettings& given);
  struct TransientSettings {
    std::string password;
    DataBridgeSettings settings;
  };
  Result<TransientSettings> normalizeTransientSettings(const DataBridgeSettings& given);
  // Writes settings.json from the current values; `mu_` held exclusively.
  Status saveSettingsLocked();
  bool isDataBridgeEnabled();
  std::string settingsPath() const;

  // ---- the MySQL copy (cloud_sync_service.cpp) ----
  // Tests the MySQL settings of a settings form; nothing is stored.
  Status TestCloudConnection(const DataBridgeSettings& given);
  // Copies the local bridge database now with the form's settings (not saved); the status
  // is recorded in the stored settings.
  Result<DataBridgeSyncStatus> RunSyncNow(const DataBridgeSettings& given);
  // Tests an app's MySQL settings (the typed password, else the stored one); nothing is
  // stored.
  Status TestLocalAppCloudConnection(const DataBridgeLocalAppState& given);
  // Copies the app's local database now; the form's path, copy settings and password are
  // stored with the status.
  Result<DataBridgeLocalAppState> RunLocalAppSyncNow(const DataBridgeLocalAppState& given);

 private:
  friend Result<std::unique_ptr<DataBridgeService>> NewDataBridgeService(
      const std::string&, std::shared_ptr<const BridgeSealingSecret>, packages::PackageManager*, EventSink*,
      DataBridgeServiceOptions);

  DataBridgeService(std::string baseDir, std::shared_ptr<const BridgeSealingSecret> sealing,
                    packages::PackageManager* packages, EventSink* sink, const DataBridgeServiceOptions& options,
                    sqlite::Database db);

  Status init();
  Status initSettings();
  void pruneSessionsLocked(SystemTime now);
  Status prepareSettingsForSave(DataBridgeSettings& n, bool create);
  Status repairStartupLocalDBSettings(DataBridgeSettings& n);
  DataBridgeSettings decorateSettingsRuntimeState(DataBridgeSettings n);
  // ---- sync jobs ----
  Status insertJob(const DataBridgeSyncJob& job);
  Status updateJob(std::string_view jobId, const std::function<void(DataBridgeSyncJob&)>& change);
  void runSyncJob(const CancelToken& ctx, DataBridgeSyncJob job, DataBridgeSource source, DataBridgeDataset dataset);
  void finishSyncJob(const CancelToken& ctx, const std::string& jobId, const std::string& runId,
                     const std::string& runStartedAt, const std::string& sourceId, const std::string& datasetId,
                     std::string status, int64_t rows, const Error* err);

  // ---- the MySQL copy ----
  // Stop and restart the schedulers from the current settings and local_apps.json.
  void reconfigureSettingsScheduler();
  void reconfigureLocalAppSchedulers();
  Status testCloudConnection(const std::string& password, const DataBridgeCloudSyncConfig& config);
  Result<DataBridgeSyncStatus> runLocalBridgeSync(const std::string& password, const DataBridgeSettings& n);
  // Runs one copy of the app's local store. A run asked for stores the request's settings
  // with its status; a scheduled run (`statusOnly`) stores only the status, so that settings
  // changed while it waited or copied stay as they were changed.
  Result<DataBridgeLocalAppState> runLocalAppSyncState(const std::string& password, DataBridgeLocalAppState a,
                                                       bool statusOnly = false);
  // Stores the app's sync status and time of change, the rest of its entry as it is stored.
  Status saveLocalAppStatus(const DataBridgeLocalAppState& state);
  // The number of tables and of rows copied.
  Result<std::pair<int64_t, int64_t>> syncSQLiteBridgeToMySQL(const std::string& password,
                                                              const DataBridgeSettings& n);
  void runSettingsScheduler(std::stop_token stop, DataBridgeSettings n);
  void runLocalAppScheduler(std::stop_token stop, const std::string& appId);

  // Constant after construction.
  const std::string baseDir_;
  const std::string rootDir_;                                  // <base>/data_bridge
  const std::shared_ptr<const BridgeSealingSecret> sealing_;  // the key's source
  packages::PackageManager* const packages_;                   // not owned
  EventSink* const sink_;                                      // may be null: no events
  Clock* const clock_;
  const std::function<void(int64_t, const CancelToken&)> snapshotRowHook_;  // tests only
  const std::function<void(const CancelToken&)> datasetRecordHook_;        // tests only
  const std::function<void(std::string_view, const CancelToken&)> cloudCopyTableHook_;  // tests only
  const std::chrono::milliseconds actionTimeout_;
  const int64_t actionMaxRows_;
  const int64_t actionMaxBytes_;
  // The DuckDB instances of the dataset files and their snapshot locks; owns its own
  // synchronization. Closed by Close after the work in flight.
  const std::unique_ptr<DatasetInstances> datasets_;

  // The apps' manifests and records while their files are unchanged; owns its own
  // synchronization.
  AppCache apps_;

  // The system database: one connection, one statement at a time.
  std::mutex dbMu_;
  sqlite::Database db_;  // guarded by dbMu_

  // Owns its own synchronization: the work in flight.
  std::mutex wgMu_;
  std::condition_variable wgCv_;
  int64_t wgCount_ = 0;  // guarded by wgMu_
  std::stop_source workerStop_;  // stopped by Close

  std::once_flag closeOnce_;
  Status closeErr_;  // written once under closeOnce_

  mutable std::shared_mutex mu_;
  bool closing_ = false;                                         // guarded by mu_
  std::map<std::string, dataBridgeSession> sessions_;            // guarded by mu_
  std::map<std::string, std::set<std::string>> once_;            // guarded by mu_
  std::map<std::string, std::function<void()>> jobCancels_;      // guarded by mu_
  DataBridgeSettings settings_;                                  // guarded by mu_; password empty
  std::string syncSecret_;                                       // guarded by mu_; in clear, memory only
  // A stored sealed password that could not be opened (another sealing secret): written
  // back unchanged until the user types a new password.
  std::string keptSealedPassword_;                               // guarded by mu_
  bool syncRunning_ = false;                                     // guarded by mu_
  std::function<void()> schedulerCancel_;                        // guarded by mu_
  std::map<std::string, std::function<void()>> localAppSchedulers_;  // guarded by mu_
  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;  // guarded by mu_
};

// Makes <base>/data_bridge with its "apps" and "datasets" folders (0700), opens system.db
// (created 0600) with one connection, creates the schema and loads the settings. `sealing`
// is the source of the installation's sealing secret. The first failure is returned, after
// what was opened is closed.
Result<std::unique_ptr<DataBridgeService>> NewDataBridgeService(const std::string& baseDir,
                                                                std::shared_ptr<const BridgeSealingSecret> sealing,
                                                                packages::PackageManager* packages, EventSink* sink,
                                                                DataBridgeServiceOptions options = {});

}  // namespace quarnel::data_bridge

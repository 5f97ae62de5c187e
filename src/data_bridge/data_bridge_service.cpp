/*
 * Opens and shuts down the data bridge's folders and database, and holds what its operations
 * share: background threads, app sessions, counts, state events and sealed secrets. The mutex mu_
 * guards the closing flag, the sessions, the cancel functions and the worker list, while wgMu_
 * guards the count of work in flight. The factory prepares the folders, opens the database and
 * runs both init steps before it hands out the service. Close refuses new work, cancels what runs,
 * waits for the count to reach zero and then closes the datasets and the database.
 */
#include "data_bridge/data_bridge_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir_size.h"
#include "base/encoding_strict.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/strings.h"
#include "data_bridge/record_helpers.h"

namespace quarnel::data_bridge {

namespace {

const SealedSecretMessages& dataSealMessages() {
  static const SealedSecretMessages messages{"Data Bridge Secret 数据无效", "Data Bridge Secret 无法解密"};
  return messages;
}

}  // namespace

ordered_json toJSON(const DataBridgeOverview& o) {
  ordered_json j = ordered_json::object();
  j["enabled"] = o.enabled;
  j["sourceCount"] = o.sourceCount;
  j["datasetCount"] = o.datasetCount;
  j["actionCount"] = o.actionCount;
  j["grantCount"] = o.grantCount;
  j["runningJobCount"] = o.runningJobCount;
  // The key is left out when there is no failure, so readers must treat it as optional; the
  // snapshot's "jobs" works the same way.
  if (!o.recentFailure.empty()) j["recentFailure"] = o.recentFailure;
  j["storageBytes"] = o.storageBytes;
  return j;
}

ordered_json toJSON(const DataBridgeStateSnapshot& s) {
  ordered_json j = ordered_json::object();
  j["overview"] = toJSON(s.overview);
  if (!s.jobs.empty()) {
    ordered_json jobs = ordered_json::array();
    for (const auto& job : s.jobs) jobs.push_back(toJSON(job));
    j["jobs"] = std::move(jobs);
  }
  return j;
}

// rootDir_ is built from the member baseDir_, as the parameter has been moved from by then; this
// needs baseDir_ declared before rootDir_ in the class. The packages and sink pointers are
// borrowed and must outlive the service.
DataBridgeService::DataBridgeService(std::string baseDir, std::shared_ptr<const BridgeSealingSecret> sealing,
                                     packages::PackageManager* packages, EventSink* sink,
                                     const DataBridgeServiceOptions& options, sqlite::Database db)
    : baseDir_(std::move(baseDir)),
      rootDir_(path::Join({baseDir_, "data_bridge"})),
      sealing_(std::move(sealing)),
      packages_(packages),
      sink_(sink),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      snapshotRowHook_(options.snapshotRowHook),
      datasetRecordHook_(options.datasetRecordHook),
      cloudCopyTableHook_(options.cloudCopyTableHook),
      actionTimeout_(options.actionTimeout),
      actionMaxRows_(options.actionMaxRows),
      actionMaxBytes_(options.actionMaxBytes),
      datasets_(std::make_unique<DatasetInstances>(options.datasetIdleClose)),
      apps_(packages),
      db_(std::move(db)) {}

// An earlier explicit Close does no harm, since its body runs once.
DataBridgeService::~DataBridgeService() { (void)Close(); }

std::string DataBridgeService::nowRFC3339() const { return FormatRFC3339UTC(clock_->Now()); }

// The answer may be out of date as soon as the lock is released. Work that needs the service to
// stay open must use beginWork instead.
bool DataBridgeService::closed() const {
  std::shared_lock lock(mu_);
  return closing_;
}

Result<std::unique_ptr<DataBridgeService>> NewDataBridgeService(const std::string& baseDir,
                                                                std::shared_ptr<const BridgeSealingSecret> sealing,
                                                                packages::PackageManager* packages, EventSink* sink,
                                                                DataBridgeServiceOptions options) {
  const std::string root = path::Join({baseDir, "data_bridge"});
  // The root comes first so that the two subfolders have a parent.
  for (const std::string& folder : {root, path::Join({root, "apps"}), path::Join({root, "datasets"})}) {
    if (auto st = EnsurePrivateDir(folder); !st) return Fail(st.error());
  }
  const std::string dbPath = path::Join({root, "system.db"});
  auto db = sqlite::Database::Open(dbPath, {.wal = false, .busy_timeout_ms = 5000, .private_file = true});
  if (!db) return Fail(db.error());
  std::unique_ptr<DataBridgeService> service(
      new DataBridgeService(baseDir, std::move(sealing), packages, sink, options, std::move(*db)));
  if (auto st = service->init(); !st) {
    (void)service->Close();
    return Fail(st.error());
  }
  if (auto st = service->initSettings(); !st) {
    (void)service->Close();
    return Fail(st.error());
  }
  // Comes last, when the database and the settings are ready for the schedulers.
  service->reconfigureLocalAppSchedulers();
  return service;
}

// A second caller blocks until the first has finished and then gets the same status. Work counted
// by startWorker or beginWork must not call this, because it would wait for its own count to fall.
Status DataBridgeService::Close() {
  std::call_once(closeOnce_, [this] {
    std::vector<Worker> workers;
    {
      std::unique_lock lock(mu_);
      // Set under the lock that beginWork and startWorker hold while they test it, so from here on
      // the count can only fall.
      closing_ = true;
      workerStop_.request_stop();
      // The cancel functions run with mu_ held and so must not lock it themselves.
      for (auto& [id, cancel] : jobCancels_) {
        if (cancel) cancel();
      }
      if (schedulerCancel_) {
        schedulerCancel_();
        schedulerCancel_ = nullptr;
      }
      for (auto& [appId, cancel] : localAppSchedulers_) {
        if (cancel) cancel();
      }
      localAppSchedulers_.clear();
      jobCancels_.clear();
      // The threads are moved out so that they are waited for and joined without mu_, which a task
      // may need in order to finish.
      workers = std::move(workers_);
      workers_.clear();
    }
    {
      std::unique_lock lock(wgMu_);
      // Also covers work counted by beginWork, which has no entry in the worker list.
      wgCv_.wait(lock, [this] { return wgCount_ == 0; });
    }
    workers.clear();  // joins the threads, whose tasks have all returned
    // Closed only now, as tasks may use the datasets and the database until they return.
    datasets_->Close();
    std::lock_guard lock(dbMu_);
    db_.Close();
    closeErr_ = Ok();
  });
  return closeErr_;
}

// ---- background work ----

bool DataBridgeService::beginWork() {
  // Each true result needs exactly one endWork, or Close waits for ever; after false nothing was
  // counted.
  std::unique_lock lock(mu_);
  if (closing_) return false;
  // The order is mu_ first, then wgMu_. endWork takes wgMu_ alone, so the two cannot deadlock.
  std::lock_guard wg(wgMu_);
  ++wgCount_;
  return true;
}

void DataBridgeService::endWork() {
  std::lock_guard lock(wgMu_);
  // Notifying under the lock keeps Close from going on, and the service from being destroyed,
  // while wgCv_ is still in use here.
  if (--wgCount_ == 0) wgCv_.notify_all();
}

bool DataBridgeService::startWorker(std::function<void(std::stop_token)> task) {
  std::unique_lock lock(mu_);
  if (closing_) return false;
  {
    // Counted before the thread exists, so Close cannot see zero between the start and the task's
    // first step. The lock is released before old threads are joined below, because such a thread
    // may still need it in endWork.
    std::lock_guard wg(wgMu_);
    ++wgCount_;
  }
  // Threads whose task has ended are joined here, so finished work does not pile up.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  // Shared by the thread and its list entry, so the flag stays valid whichever of them ends first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::stop_token token = workerStop_.get_token();
  workers_.push_back(Worker{std::jthread([this, task = std::move(task), token, done] {
                              task(token);
                              // Once this is set, another startWorker may join the thread while
                              // holding mu_. That is sound because the remaining endWork takes
                              // only wgMu_.
                              done->store(true);
                              endWork();
                            }),
                            done});
  return true;
}

// ---- data sessions ----

void DataBridgeService::pruneSessionsLocked(SystemTime now) {
  // The caller holds mu_ exclusively, as both maps change. The comparison is strict, so a session
  // exactly kDataSessionLifetime old is kept.
  const SystemTime cutoff = now - kDataSessionLifetime;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second.CreatedAt < cutoff) {
      // once_ is keyed by the same session id, so its entry goes with the session; this must come
      // before the erase that invalidates `it`.
      once_.erase(it->first);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::string> DataBridgeService::StartSession(std::string_view appId) {
  auto id = randomID("data-session");
  if (!id) return Fail(id.error());
  const SystemTime now = clock_->Now();
  std::unique_lock lock(mu_);
  // Expired sessions are removed on each start and lookup, so no timer is needed.
  pruneSessionsLocked(now);
  // A blank app id is stored as it is; appIDForSession rejects it later.
  sessions_[*id] = dataBridgeSession{TrimSpace(appId), now};
  return *id;
}

// A blank or unknown id is ignored, so closing a session twice is harmless.
void DataBridgeService::CloseSession(std::string_view sessionId) {
  const std::string id = TrimSpace(sessionId);
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  sessions_.erase(id);
  once_.erase(id);
}

Result<std::string> DataBridgeService::appIDForSession(std::string_view sessionId) {
  const std::string id = TrimSpace(sessionId);
  if (id.empty()) return Fail("Data Bridge session 不能为空");
  const SystemTime now = clock_->Now();
  std::unique_lock lock(mu_);
  // Pruning before the search makes an expired session fail like an unknown one. It also is why a
  // lookup takes the exclusive lock. The lookup does not renew CreatedAt.
  pruneSessionsLocked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || TrimSpace(it->second.AppID).empty()) return Fail("Data Bridge session 无效");
  return it->second.AppID;
}

Result<packages::InstalledApp> DataBridgeService::sessionApp(std::string_view sessionId) {
  auto appId = appIDForSession(sessionId);
  if (!appId) return Fail(appId.error());
  if (auto loaded = apps_.Get(*appId); loaded && loaded->app) return *loaded->app;
  packages::InstalledApp app;
  app.appId = *appId;
  app.name = *appId;
  return app;
}

// ---- counters ----

Result<int64_t> DataBridgeService::countRows(std::string_view table) {
  // A table name cannot be bound as a parameter, so it is quoted into the text.
  const std::string sql = "SELECT COUNT(*) FROM " + quoteIdentifier(table);
  return withDB([&](sqlite::Database& db) -> Result<int64_t> {
    auto stmt = db.Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    return *row ? stmt->ColumnInt64(0) : 0;
  });
}

Result<int64_t> DataBridgeService::runningJobCount() {
  return withDB([](sqlite::Database& db) -> Result<int64_t> {
    // Jobs that wait or are being cancelled count as running too, since they have not ended yet.
    auto stmt = db.Prepare("SELECT COUNT(*) FROM sync_jobs WHERE status IN ('queued', 'running', 'canceling')");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    return *row ? stmt->ColumnInt64(0) : 0;
  });
}

Result<int64_t> DataBridgeService::datasetCountForSource(std::string_view sourceId) {
  return withDB([&](sqlite::Database& db) -> Result<int64_t> {
    auto stmt = db.Prepare("SELECT COUNT(*) FROM datasets WHERE source_id = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto st = stmt->Bind(1, sourceId); !st) return Fail(st.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    return *row ? stmt->ColumnInt64(0) : 0;
  });
}

std::string DataBridgeService::recentFailure() {
  auto text = withDB([](sqlite::Database& db) -> Result<std::string> {
    auto stmt = db.Prepare(
        "SELECT error FROM sync_jobs WHERE status = 'failed' AND error IS NOT NULL AND error != '' "
        "ORDER BY finished_at DESC LIMIT 1");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    return *row ? stmt->ColumnText(0) : std::string();
  });
  // A failed query looks the same as no failed job, so this field cannot make the overview fail.
  return text ? TrimSpace(*text) : std::string();
}

std::map<std::string, packages::InstalledApp> DataBridgeService::installedAppMap() {
  std::map<std::string, packages::InstalledApp> out;
  // Without a package manager, or when its list fails, the map is empty and no error is reported.
  if (packages_ == nullptr) return out;
  auto apps = packages_->List();
  if (!apps) return out;
  // std::move is only a cast here: the key is looked up from app.appId before the assignment moves
  // the contents. Of two apps with one id the later wins.
  for (auto& app : *apps) out[app.appId] = std::move(app);
  return out;
}

// ---- overview and events ----

Result<DataBridgeOverview> DataBridgeService::GetOverview() {
  DataBridgeOverview o;
  // Pairs each table with the field that takes its count; the first count that fails ends the
  // whole overview.
  const std::pair<const char*, int64_t*> counts[] = {
      {"sources", &o.sourceCount}, {"datasets", &o.datasetCount}, {"actions", &o.actionCount},
      {"app_grants", &o.grantCount}};
  for (const auto& [table, out] : counts) {
    auto n = countRows(table);
    if (!n) return Fail(n.error());
    *out = *n;
  }
  auto running = runningJobCount();
  if (!running) return Fail(running.error());
  o.runningJobCount = *running;
  // The bridge service is there: the settings' switch shows in the settings, not here.
  o.enabled = true;
  o.recentFailure = recentFailure();
  // Measured from the root folder, which holds system.db as well as the datasets.
  o.storageBytes = dirSize(rootDir_);
  return o;
}

Result<DataBridgeStateSnapshot> DataBridgeService::Snapshot() {
  DataBridgeStateSnapshot s;
  auto overview = GetOverview();
  if (!overview) return Fail(overview.error());
  // The jobs are read after the overview in a separate step, so its running count and this list
  // may differ slightly when a job changes in between.
  auto jobs = ListJobs();
  if (!jobs) return Fail(jobs.error());
  s.overview = std::move(*overview);
  s.jobs = std::move(*jobs);
  return s;
}

void DataBridgeService::emitState() {
  if (sink_ == nullptr) return;
  auto snapshot = Snapshot();
  // State events are best effort: when the snapshot fails, the event is dropped and the caller
  // hears nothing.
  if (!snapshot) return;
  // Dumping and parsing again turns the ordered_json into the plain json value passed to Emit.
  sink_->Emit("data-bridge:state", json::parse(toJSON(*snapshot).dump()));
}

void DataBridgeService::emitJobProgress(const DataBridgeSyncJob& job) {
  if (sink_ == nullptr) return;
  sink_->Emit("data-bridge:job-progress", json::parse(toJSON(job).dump()));
  // Each progress report also builds a full snapshot, with its queries and the folder measurement,
  // so frequent calls are costly.
  emitState();
}

// ---- secrets ----

Result<std::string> DataBridgeService::encryptSecret(std::string_view plain) const {
  if (!sealing_) return Fail("data bridge sealing secret unavailable");
  // decryptSecret uses the same secret and label, so the two methods must change together.
  return sealSecret(*sealing_, kDataBridgeSealLabel, plain);
}

// Malformed Base64 is reported even when no sealing secret is present, because that check runs
// first. Its decoded bytes are discarded, and openSealedSecret receives the original text.
Result<std::string> DataBridgeService::decryptSecret(std::string_view sealed) const {
  // Strict standard Base64 first: a sealed value has exactly one written form.
  if (auto decoded = Base64DecodeStrict(sealed); !decoded) return Fail(decoded.error());
  if (!sealing_) return Fail("data bridge sealing secret unavailable");
  return openSealedSecret(*sealing_, kDataBridgeSealLabel, sealed, dataSealMessages());
}

}  // namespace quarnel::data_bridge

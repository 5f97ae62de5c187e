// The MySQL copy through the service: the connection tests, the runs of the local bridge
// database and of apps' local databases with their statuses, and their schedulers. One copy
// runs at a time in the whole bridge (syncRunning_); every run and scheduler is work of the
// service, ended by Close.
#include <fmt/core.h>

#include "base/strings.h"
#include "data_bridge/cloud_sync.h"
#include "data_bridge/data_bridge_service.h"

namespace quarnel::data_bridge {
namespace {

using namespace std::chrono_literals;

// Covers the whole copy, all tables together, and starts once the connection is open.
constexpr auto kCopyLimit = 5min;
constexpr const char* kBusy = "已有同步任务正在执行，请稍后再试";

// The inspection's failure: its message, or a general one when it has none.
Status requireReady(std::string_view path) {
  const LocalDBInspection inspected = inspectDataBridgeLocalDB(path);
  if (inspected.status == "ready") return Ok();
  return Fail(TrimSpace(inspected.message).empty() ? std::string("本地数据库当前不可用") : inspected.message);
}

// Sync that is switched on but set to "manual" gets no scheduler; it runs on request.
bool schedules(const DataBridgeCloudSyncConfig& sync) {
  return sync.enabled && normalizeDataBridgeSyncMode(sync.mode) != "manual";
}

// A stop source that also ends with the worker token.
struct SchedulerStop {
  // Shared because two holders outlive the function that makes it: the stored cancel function and
  // the worker's lambda. Requesting a stop here ends one scheduler and leaves the service's other
  // work running.
  std::shared_ptr<std::stop_source> own = std::make_shared<std::stop_source>();
};

}  // namespace

// Opening already includes the login and a ping, so a connection that opens is the whole test.
Status DataBridgeService::testCloudConnection(const std::string& password, const DataBridgeCloudSyncConfig& config) {
  // A fresh limit, not the worker token: Close does not shorten a test.
  auto conn = openCloudConnection(password, config);
  if (!conn) return Fail(conn.error());
  (*conn)->Close();
  return Ok();
}

// Works on the settings handed in, which need not be the stored ones. The switches and the
// configuration are checked before the network is touched. It does not look at syncRunning_, so a
// test is not refused while a copy runs.
Status DataBridgeService::TestCloudConnection(const DataBridgeSettings& given) {
  auto t = normalizeTransientSettings(given);
  if (!t) return Fail(t.error());
  if (!t->settings.enabled) return Fail("Data Bridge 未启用");
  if (!t->settings.sync.enabled) return Fail("云端同步未启用");
  if (auto st = validateDataBridgeCloudSync(t->password, t->settings.sync); !st) return st;
  return testCloudConnection(t->password, t->settings.sync);
}

// The copy uses the settings given here, but its status is recorded in the stored settings_.
Result<DataBridgeSyncStatus> DataBridgeService::RunSyncNow(const DataBridgeSettings& given) {
  auto t = normalizeTransientSettings(given);
  if (!t) return Fail(t.error());
  return runLocalBridgeSync(t->password, t->settings);
}

// The step shared by the bridge run and the app runs; the pair is tables, then rows. It neither
// takes nor checks syncRunning_, so a caller must hold that flag already.
Result<std::pair<int64_t, int64_t>> DataBridgeService::syncSQLiteBridgeToMySQL(const std::string& password,
                                                                              const DataBridgeSettings& n) {
  // Both callers have made this check too; repeating it catches a file that became unusable in
  // between.
  if (auto st = requireReady(n.localDbPath); !st) return Fail(st.error());
  // The connection is opened once and tested by its ping; a blocked call of the copy ends
  // with the copy's limit or with Close.
  auto conn = openCloudConnection(password, n.sync, workerStop_.get_token());
  if (!conn) return Fail(conn.error());
  // Made after the connect, so the time spent connecting is not taken from the copy's 5 minutes.
  const CancelToken ctx = CancelToken::WithTimeout(workerStop_.get_token(), kCopyLimit);
  auto copied = copySQLiteFileToMySQL(n.localDbPath, **conn, ctx, cloudCopyTableHook_);
  (*conn)->Close();
  if (!copied) return Fail(copied.error());
  return std::pair<int64_t, int64_t>{copied->tables, copied->rows};
}

// Checks first, then claims syncRunning_, copies without holding mu_, and finally records the
// outcome. A refusal before the claim changes no stored status.
Result<DataBridgeSyncStatus> DataBridgeService::runLocalBridgeSync(const std::string& password,
                                                                   const DataBridgeSettings& n) {
  if (!beginWork()) return Fail("Data Bridge 已关闭");
  // Pairs endWork with the successful beginWork on each return path below. It is declared after
  // the beginWork test, so a refused start does not call endWork.
  struct Done {
    DataBridgeService* s;
    ~Done() { s->endWork(); }
  } done{this};
  if (!n.enabled) return Fail("Data Bridge 未启用");
  if (!n.sync.enabled) return Fail("云端同步未启用");
  if (auto st = validateDataBridgeCloudSync(password, n.sync); !st) return Fail(st.error());
  if (auto st = requireReady(n.localDbPath); !st) return Fail(st.error());
  {
    std::unique_lock lock(mu_);
    // Tested and set under one hold of mu_, so two runs cannot both find it free.
    if (syncRunning_) return Fail(kBusy);
    syncRunning_ = true;
    settings_.syncStatus = {"syncing", settings_.syncStatus.lastSyncAt, "正在同步本地桥接库..."};
    settings_.updatedAt = nowRFC3339();
    if (auto st = saveSettingsLocked(); !st) {
      // The flag has to be given back here, or later copies would be refused as busy.
      syncRunning_ = false;
      return Fail(st.error());
    }
  }
  emitState();

  // Runs with mu_ released, as it may take minutes. Between the claim above and the release below
  // there must be no return that leaves syncRunning_ set.
  auto copied = syncSQLiteBridgeToMySQL(password, n);

  DataBridgeSyncStatus status;
  Status written = Ok();
  {
    std::unique_lock lock(mu_);
    syncRunning_ = false;
    if (!copied) {
      // A failure keeps the earlier lastSyncAt: after a success at 10:00 and an error at 11:00 it
      // still says 10:00.
      settings_.syncStatus = {"error", settings_.syncStatus.lastSyncAt, copied.error().text()};
    } else {
      settings_.syncStatus = {"success", nowRFC3339(),
                              fmt::format("已同步 {} 张表，共 {} 条记录。", copied->first, copied->second)};
    }
    // Just the status and this time are written back, not n, so settings changed during the copy
    // are kept.
    settings_.updatedAt = nowRFC3339();
    written = saveSettingsLocked();
    status = settings_.syncStatus;
  }
  emitState();
  // When both the copy and the saving fail, the caller gets the saving error; the copy's error is
  // in the status.
  if (!written) return Fail(written.error());
  if (!copied) return Fail(copied.error());
  return status;
}

// Two switches must be on: the bridge as a whole and the sync of this app. The configuration is
// then checked before connecting.
Status DataBridgeService::TestLocalAppCloudConnection(const DataBridgeLocalAppState& given) {
  if (!isDataBridgeEnabled()) return Fail("Data Bridge 未启用");
  auto normalized = normalizeLocalAppStateInput(given);
  if (!normalized) return Fail(normalized.error());
  const DataBridgeCloudSyncConfig& sync = normalized->state.sync;
  if (!sync.enabled) return Fail("云端同步未启用");
  if (auto st = validateDataBridgeCloudSync(normalized->password, sync); !st) return st;
  return testCloudConnection(normalized->password, sync);
}

// Before the run, the app's local database is made sure of from its manifest and directory, so a
// sync can be asked for before the app has created the file.
Result<DataBridgeLocalAppState> DataBridgeService::RunLocalAppSyncNow(const DataBridgeLocalAppState& given) {
  auto normalized = normalizeLocalAppStateInput(given);
  if (!normalized) return Fail(normalized.error());
  if (packages_ == nullptr) return Fail("应用清单不可用");
  const std::string appId = TrimSpace(normalized->state.appId);
  auto manifest = packages_->LoadManifest(appId);
  if (!manifest) return Fail(manifest.error());
  auto appDir = packages_->AppDir(appId);
  if (!appDir) return Fail(appDir.error());
  auto made = ensureDataBridgeAppLocalDB(baseDir_, *appDir, normalized->state.localDbPath, *manifest);
  if (!made) return Fail(made.error());
  return runLocalAppSyncState(normalized->password, std::move(normalized->state));
}

// The app counterpart of runLocalBridgeSync: it claims the same syncRunning_, so an app copy and a
// bridge copy exclude each other. The state is taken by value, updated along the way and returned
// with the final status.
Result<DataBridgeLocalAppState> DataBridgeService::runLocalAppSyncState(const std::string& password,
                                                                        DataBridgeLocalAppState a, bool statusOnly) {
  // Captures a by reference, so each call stores the state as it is at that moment. With
  // statusOnly the settings and password are not handed over for storing, which suits scheduled
  // runs.
  auto save = [&] { return statusOnly ? saveLocalAppStatus(a) : saveLocalAppState(password, a); };
  if (!beginWork()) return Fail("Data Bridge 已关闭");
  struct Done {
    DataBridgeService* s;
    ~Done() { s->endWork(); }
  } done{this};
  if (!isDataBridgeEnabled()) return Fail("Data Bridge 未启用");
  if (!a.sync.enabled) return Fail("云端同步未启用");
  if (auto st = validateDataBridgeCloudSync(password, a.sync); !st) return Fail(st.error());
  if (auto st = requireReady(a.localDbPath); !st) return Fail(st.error());
  {
    std::unique_lock lock(mu_);
    if (syncRunning_) return Fail(kBusy);
    syncRunning_ = true;
  }
  a.syncStatus = {"syncing", a.syncStatus.lastSyncAt, fmt::format("正在同步 {} 本地库...", a.appName)};
  a.updatedAt = nowRFC3339();
  (void)save();  // the copy goes on when the status cannot be stored

  // Wraps the app's values in the form the shared copy takes; of these it reads localDbPath and
  // sync.
  DataBridgeSettings n;
  n.enabled = true;
  n.localDbPath = a.localDbPath;
  n.sync = a.sync;
  n.syncStatus = a.syncStatus;
  auto copied = syncSQLiteBridgeToMySQL(password, n);
  {
    // Reached whether the copy succeeded or not, since nothing between the claim and here returns.
    std::unique_lock lock(mu_);
    syncRunning_ = false;
  }
  if (!copied) {
    a.syncStatus = {"error", a.syncStatus.lastSyncAt, copied.error().text()};
  } else {
    a.syncStatus = {"success", nowRFC3339(),
                    fmt::format("已同步 {} 张表，共 {} 条记录。", copied->first, copied->second)};
  }
  a.updatedAt = nowRFC3339();
  // Unlike the save before the copy, a failure here is reported, even when the rows have arrived,
  // because the stored status would not show the outcome.
  if (auto st = save(); !st) return Fail(st.error());
  emitState();
  if (!copied) return Fail(copied.error());
  return a;
}

// ---- schedulers ----

void DataBridgeService::reconfigureSettingsScheduler() {
  // Stops the running scheduler, then starts one for the settings now stored, if they ask for it.
  // The stop happens even when no new one follows, so switching sync off ends the old one.
  std::function<void()> previous;
  DataBridgeSettings current;
  {
    std::unique_lock lock(mu_);
    previous = std::move(schedulerCancel_);
    // A moved-from std::function has no specified content, so it is emptied explicitly.
    schedulerCancel_ = nullptr;
    current = settings_;
  }
  // Called after mu_ is released: request_stop runs the registered stop callbacks on this very
  // thread, and they should not run under the lock.
  if (previous) previous();
  if (!current.enabled || !schedules(current.sync)) return;
  SchedulerStop stop;
  {
    std::unique_lock lock(mu_);
    // Stored before the worker starts, so a later reconfiguration can stop it from its first
    // moment.
    schedulerCancel_ = [own = stop.own] { own->request_stop(); };
  }
  const bool started = startWorker([this, own = stop.own, current](std::stop_token worker) {
    // Passes the service's stop on to this scheduler. If the worker token has already been
    // stopped, the callback runs at once and the loop below ends without a wait.
    std::stop_callback linked(worker, [own] { own->request_stop(); });
    runSettingsScheduler(own->get_token(), current);
  });
  if (!started) stop.own->request_stop();
}

// Each round waits by the settings known at its start, then reads the stored ones again and runs
// with those. Their interval or daily time also sets the next wait.
void DataBridgeService::runSettingsScheduler(std::stop_token stop, DataBridgeSettings n) {
  while (!stop.stop_requested()) {
    Duration delay = nextDataBridgeScheduledDelay(clock_->Now(), n.sync);
    // Keeps the loop from spinning should the delay come out as zero.
    if (delay <= Duration::zero()) delay = 60s;
    if (!clock_->SleepFor(delay, stop)) return;
    DataBridgeSettings current;
    std::string password;
    {
      std::shared_lock lock(mu_);
      // Settings and password are copied under one lock, so they belong together.
      current = settings_;
      password = syncSecret_;
    }
    // Sync may have been switched off or made manual during the wait; the scheduler then ends
    // without a run.
    if (!current.enabled || !schedules(current.sync)) return;
    (void)runLocalBridgeSync(password, current);
    // Reached after a failed or refused run as well: such a turn is skipped and the next wait
    // begins.
    n = std::move(current);
  }
}

void DataBridgeService::reconfigureLocalAppSchedulers() {
  // The whole map is taken out under the lock and its schedulers are stopped outside it, for the
  // same reason as with the settings scheduler.
  std::map<std::string, std::function<void()>> previous;
  {
    std::unique_lock lock(mu_);
    previous.swap(localAppSchedulers_);
  }
  for (auto& [appId, cancel] : previous) {
    if (cancel) cancel();
  }
  if (!isDataBridgeEnabled()) return;
  auto registry = loadDataBridgeLocalAppsPersisted(baseDir_);
  // The old schedulers are stopped by now, so an unreadable registry leaves the apps without any
  // until the next call.
  if (!registry) return;
  for (const LocalAppEntry& entry : registry->apps) {
    if (!schedules(entry.sync)) continue;
    SchedulerStop stop;
    {
      std::unique_lock lock(mu_);
      // A later entry of the same app (never written by this program) replaces the
      // earlier one's scheduler.
      if (auto it = localAppSchedulers_.find(entry.appId); it != localAppSchedulers_.end() && it->second) {
        it->second();
      }
      localAppSchedulers_[entry.appId] = [own = stop.own] { own->request_stop(); };
    }
    // Captures a copy of the id, not the entry, which belongs to the local registry and is gone
    // when this function returns.
    const bool started = startWorker([this, own = stop.own, appId = entry.appId](std::stop_token worker) {
      std::stop_callback linked(worker, [own] { own->request_stop(); });
      runLocalAppScheduler(own->get_token(), appId);
    });
    if (!started) stop.own->request_stop();
  }
}

// Holds just the id and reads the app's state anew each round, so a changed interval counts from
// the next wait. It ends when the state cannot be read, the bridge is off or the app no longer
// schedules.
void DataBridgeService::runLocalAppScheduler(std::stop_token stop, const std::string& appId) {
  while (!stop.stop_requested()) {
    auto state = hydrateLocalAppState(appId, false);
    if (!state || !isDataBridgeEnabled() || !schedules(state->sync)) return;
    Duration delay = nextDataBridgeScheduledDelay(clock_->Now(), state->sync);
    if (delay <= Duration::zero()) delay = 60s;
    if (!clock_->SleepFor(delay, stop)) return;
    // The wait under way ends with one run of what is stored now: the entry read before the
    // wait would write its settings back over any change made to the file meanwhile.
    auto current = hydrateLocalAppState(appId, false);
    // The schedule is not tested again here. If sync was switched off during the wait,
    // runLocalAppSyncState refuses the run, and the loop's first check then ends the scheduler.
    if (!current || !isDataBridgeEnabled()) return;
    // Supplies the password, which is passed separately from the state. The run below stores just
    // its status, leaving the app's settings as they are.
    auto persisted = localAppPersisted(appId);
    if (!persisted) return;
    (void)runLocalAppSyncState(persisted->password, std::move(*current), true);
  }
}

}  // namespace quarnel::data_bridge

/*
 * Builds and shuts down the command service and keeps two pieces of shared state: the table of
 * running foreground commands under mu_ and the single home token under leaseMu_. Construction
 * prepares the folders, opens the history and starts the sweeper thread last. Code that stops
 * processes copies shared pointers out of the tables under the lock and stops them after letting
 * it go, since a stop can wait for seconds. Close sets its flags first, so that later
 * registrations and lease requests fail, and only then stops what was running.
 */
#include "commands/execution_service.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "commands/command_history.h"
#include "commands/environment.h"
#include "commands/temp_cleanup.h"

namespace quarnel::commands {

namespace {

Error runtimeClosed() { return commandRuntimeFailure("RUNTIME_CLOSED", "命令运行时已关闭", true); }

}  // namespace

// At Full Access the alias a command names is ignored: "canvas" at level 6 becomes "home" and
// queues for the token, while below that level it stays "canvas" and acquireCommandRootLease
// returns an empty lease at once.
std::string commandRuntimeLeaseAlias(std::string_view rootAlias, int level) {
  if (normalizeCommandPermissionLevel(level) == kPermissionFullAccess) return "home";
  return normalizeCommandRootAlias(rootAlias);
}

commandRootLease& commandRootLease::operator=(commandRootLease&& o) noexcept {
  // Without this check a self-move would give back a token that is still in use.
  if (this != &o) {
    // A token already held goes back before the pointer is overwritten; otherwise it would be lost
    // and later home commands could not get it.
    Release();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void commandRootLease::Release() {
  if (owner_ == nullptr) return;
  // The lease calls the service through a plain pointer, so the service must outlive every lease
  // that holds the token.
  owner_->releaseLease();
  owner_ = nullptr;
}

Result<std::unique_ptr<commandRuntimeExecutionService>> newCommandRuntimeExecutionService(
    const std::string& baseDirIn) {
  std::string trimmed = TrimSpace(baseDirIn);
  std::string baseDir = trimmed.empty() ? "" : path::Clean(trimmed);
  if (baseDir.empty() || baseDir == ".") return Fail("Quarnel BaseDir 不能为空");
  std::string processDir = path::Join({baseDir, "runtimes", "command", "processes"});
  std::string tmpDir = path::Join({baseDir, "runtimes", "command", "tmp"});
  // The runtime's folders hold command lines, logs and the history: the user's alone, also
  // when an earlier run made them wider.
  for (const std::string& dir : {path::Dir(processDir), processDir, tmpDir}) {
    // The parent folder comes first in the list, so it is private before its children are
    // prepared. A failure returns before any thread exists.
    if (auto st = EnsurePrivateDir(dir); !st) return Fail(st.error());
  }
  // Orphans of commands are adopted and reaped by this process, so that a group check is not
  // fooled by zombies.
  proc::EnableSubreaper();
  // The constructor is private, so std::make_unique could not call it. The strings are moved from
  // here on, and the paths are read from the service instead.
  std::unique_ptr<commandRuntimeExecutionService> svc(
      new commandRuntimeExecutionService(std::move(baseDir), std::move(processDir), std::move(tmpDir)));
  // Without its index the service still works: listings then scan the state files.
  auto history = commandRuntimeHistoryStore::open(svc->processDir_, svc->closedStop_.get_token());
  if (history) {
    svc->history_ = std::move(*history);
  } else {
    log::Warn("command history unavailable: " + history.error().text());
  }
  svc->sweeper_ = std::make_unique<commandTempSweeper>(svc->tmpDir_, svc->cleanupDir_, svc->closedStop_.get_token());
  // Started after history_ and sweeper_ are set. The thread holds a plain pointer to the service,
  // which stays valid because Close joins it.
  svc->sweeperThread_ = std::thread([s = svc.get()] { s->runCommandTempCleanup(); });
  return svc;
}

// cleanupDir_ is built from the member baseDir_, as the parameter has been moved from by then;
// this relies on baseDir_ being declared before it.
commandRuntimeExecutionService::commandRuntimeExecutionService(std::string baseDir, std::string processDir,
                                                               std::string tmpDir)
    : baseDir_(std::move(baseDir)),
      processDir_(std::move(processDir)),
      tmpDir_(std::move(tmpDir)),
      cleanupDir_(path::Join({baseDir_, "runtimes", "command", "cleanup"})),
      anchor_(std::make_shared<commandRuntimeServiceAnchor>()) {
  anchor_->svc = this;
}

commandRuntimeExecutionService::~commandRuntimeExecutionService() {
  (void)Close();
  // Tasks of processes that could not be stopped must not reach the service from now on.
  std::unique_lock lock(anchor_->mu);
  anchor_->svc = nullptr;
}

// The flag is set and both tables are copied under one exclusive hold of mu_, so a foreground
// registration either came earlier and is in the copy, or comes later and is refused.
Status commandRuntimeExecutionService::Close() {
  std::vector<std::shared_ptr<commandRuntimeForeground>> running;
  std::vector<std::shared_ptr<managedCommandProcess>> processes;
  {
    std::unique_lock lock(mu_);
    // A second caller gets Ok at once, even while the first is still stopping processes.
    if (closed_) return Ok();
    closed_ = true;
    {
      // Lease waiters hold leaseMu_ and not mu_, so they need their own flag. Setting it under
      // their mutex keeps a waiter from testing it and then missing the notify.
      std::lock_guard leaseLock(leaseMu_);
      closedSignal_ = true;
    }
    leaseCv_.notify_all();
    closedStop_.request_stop();
    for (const auto& [id, fg] : foregrounds_) running.push_back(fg);
    for (const auto& [id, proc] : processes_) processes.push_back(proc);
  }
  {
    // Wakes the sweeper so that it sees the closed signal.
    std::lock_guard lock(wakeMu_);
  }
  wakeCv_.notify_all();
  // Everything below runs without the lock.
  Status first = Ok();
  auto remember = [&](const Status& st) {
    if (!st && first) first = st;
  };
  for (const auto& fg : running) {
    fg->markStopping();
    remember(fg->closeSupervisor());
    remember(stopForegroundCommandTree(*fg).status);
    remember(fg->closeContainer());
  }
  for (const auto& proc : processes) remember(stopManagedProcess(proc, true));
  if (history_) (void)history_->Close();
  // The thread uses members of the service, so it must end before destruction goes on; the stop
  // request and the wake above let it end.
  if (sweeperThread_.joinable()) sweeperThread_.join();
  return first;
}

bool commandRuntimeExecutionService::isClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

Status commandRuntimeExecutionService::registerForeground(std::string_view commandID,
                                                          std::shared_ptr<commandRuntimeForeground> fg) {
  std::string id = TrimSpace(commandID);
  if (!fg || id.empty()) return Fail(commandRuntimeFailure("RUNTIME_CLOSED", "命令运行时不可用", true));
  std::unique_lock lock(mu_);
  // Tested under the same hold as the insert, so Close cannot copy the table in between and miss
  // this command. After a refusal the process is still the caller's to stop.
  if (closed_) return Fail(runtimeClosed());
  foregrounds_[id] = std::move(fg);
  return Ok();
}

void commandRuntimeExecutionService::unregisterForeground(std::string_view commandID) {
  std::unique_lock lock(mu_);
  foregrounds_.erase(std::string(commandID));
}

commandRuntimeExecutionService::Counters commandRuntimeExecutionService::counters() const {
  std::shared_lock lock(mu_);
  return Counters{static_cast<int64_t>(processes_.size()), static_cast<int64_t>(foregrounds_.size())};
}

size_t commandRuntimeExecutionService::foregroundCount() const {
  std::shared_lock lock(mu_);
  return foregrounds_.size();
}

std::vector<std::shared_ptr<commandRuntimeForeground>> commandRuntimeExecutionService::foregroundSnapshot()
    const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<commandRuntimeForeground>> out;
  for (const auto& [id, fg] : foregrounds_) out.push_back(fg);
  return out;
}

// Selected commands are stopped one after another with no lock held, so the waits add up when
// several trees resist.
Status commandRuntimeExecutionService::stopForegroundProcessesMatching(
    const std::function<bool(const commandRuntimeForeground&)>& rule) {
  std::vector<std::shared_ptr<commandRuntimeForeground>> selected;
  {
    std::unique_lock launches(launchMu_);  // launches in flight register first
    std::shared_lock lock(mu_);
    for (const auto& [id, fg] : foregrounds_) {
      // The rule runs with both locks held and must not call back into the service.
      if (fg && (!rule || rule(*fg))) selected.push_back(fg);
    }
  }
  Status first = Ok();
  for (const auto& fg : selected) {
    // The command's own run then takes the stop's end as its outcome.
    fg->markStopping();
    (void)fg->closeSupervisor();
    auto stopped = stopForegroundCommandTree(*fg);
    if (!stopped.status && first) first = stopped.status;
    (void)fg->closeContainer();
  }
  return first;
}

Status commandRuntimeExecutionService::stopForegroundFullAccessProcesses() {
  return stopForegroundProcessesMatching([](const commandRuntimeForeground& fg) { return fg.fullAccess(); });
}

Result<commandRootLease> commandRuntimeExecutionService::acquireCommandRootLease(const CancelToken& ctx,
                                                                                std::string_view rootAlias) {
  if (isClosed()) return Fail(runtimeClosed());
  std::string alias = normalizeCommandRootAlias(rootAlias);
  if (alias != "home" && alias != "host") return commandRootLease();

  bool took = false;
  bool closed = false;
  {
    std::unique_lock lock(leaseMu_);
    auto ready = [&] { return leaseAvailable_ || closedSignal_ || ctx.Done(); };
    // Both waits also take the stop token, so a cancelled caller wakes without a notify.
    if (ctx.deadline()) {
      leaseCv_.wait_until(lock, ctx.stop_token(), *ctx.deadline(), ready);
    } else {
      leaseCv_.wait(lock, ctx.stop_token(), ready);
    }
    // A free token wins over a close or cancellation that arrives at the same moment; the closed
    // state is tested again below.
    if (leaseAvailable_) {
      leaseAvailable_ = false;
      took = true;
    } else {
      closed = closedSignal_;
    }
  }
  if (took) {
    commandRootLease lease(this);
    // isClosed takes mu_, which ranks before leaseMu_, so this test has to wait until leaseMu_ has
    // been released.
    if (isClosed()) return Fail(runtimeClosed());  // the lease gives the token back
    return lease;
  }
  if (closed) return Fail(runtimeClosed());
  // A caller that was stopped and is also past its deadline is reported as cancelled, not as timed
  // out.
  const bool deadlinePassed = ctx.Expired() && !ctx.Stopped();
  return FailRuntime(deadlinePassed ? "COMMAND_TIMEOUT" : "COMMAND_CANCELLED", "等待 Home 命令锁时已取消", true);
}

void commandRuntimeExecutionService::releaseLease() {
  {
    std::lock_guard lock(leaseMu_);
    leaseAvailable_ = true;
  }
  // All waiters wake, one takes the token and the rest wait again; a single notify could be spent
  // on a waiter that is just giving up.
  leaseCv_.notify_all();
}

}  // namespace quarnel::commands

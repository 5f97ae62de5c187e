// Starting a managed background process: reuse of an identical running process, joining of
// an identical start in progress, the leader that prepares, launches and registers the
// process and waits for its ports, and the clean-up of a process that could not be
// registered.
#include <chrono>

#include "base/ids.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "commands/command_launch.h"
#include "commands/environment.h"
#include "commands/execution_service.h"
#include "commands/temp_cleanup.h"
#include "runtimes/component_store.h"

namespace quarnel::commands {

namespace {

using SteadyClock = std::chrono::steady_clock;

Error managedStartRuntimeClosed() { return commandRuntimeFailure("RUNTIME_CLOSED", "命令运行时已关闭", true); }

// Waits for the first of: `until`, the caller's token. False when the token ended the wait.
bool pauseUntil(const CancelToken& ctx, SteadyClock::time_point until) {
  // The wait is cut at the token's own deadline, so a caller whose time runs out is not held until
  // the next poll.
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = ctx.stop_token();
  // The mutex and condition are local and nobody notifies them; with a predicate that stays false,
  // only the time or a stop request ends the wait.
  cv.wait_until(lock, stop, until, [] { return false; });
  return !ctx.Done();
}

// Zero and negative values mean "not given" and take the default; anything above the maximum is
// cut to it.
std::chrono::nanoseconds startupWindow(std::chrono::nanoseconds requested) {
  if (requested < std::chrono::nanoseconds(1)) return kManagedStartupDefault;
  if (requested > kManagedStartupMax) return kManagedStartupMax;
  return requested;
}

}  // namespace

// The first caller for a key becomes the leader and does the work without holding `mu_`. Callers
// that find its entry in `starts_` wait for it and return the same snapshot and status, including
// a failure or the leader's own cancellation.
managedProcessResult commandRuntimeExecutionService::startManagedProcess(const CancelToken& ctx,
                                                                         managedStartRequest req) {
  if (auto st = validateManagedStartRequest(req); !st) return {{}, st};
  if (ctx.Done()) return {{}, Fail(commandRuntimeContextError(ctx, "受管进程启动已取消"))};
  const std::string canvasID = TrimSpace(req.CanvasID);
  const std::string fingerprint = managedProcessFingerprint(req);
  // The zero byte keeps the two parts apart: without it, canvas "ab" with fingerprint "c" and
  // canvas "a" with "bc" would share a key.
  const std::string key = canvasID + std::string(1, '\0') + fingerprint;

  std::shared_ptr<managedProcessStart> start;
  bool leader = false;
  {
    // One exclusive hold covers the search for a running process, the search for a start in
    // progress and the new entry. Were it released in between, two identical requests could both
    // become leaders and launch the process twice.
    std::unique_lock lock(mu_);
    if (closed_) return {{}, Fail(managedStartRuntimeClosed())};
    for (const auto& [id, proc] : processes_) {
      if (proc->CanvasID == canvasID && proc->Fingerprint == fingerprint && proc->isRunning()) {
        return {proc->snapshot(), Ok()};
      }
    }
    if (auto it = starts_.find(key); it != starts_.end()) {
      start = it->second;
    } else {
      start = std::make_shared<managedProcessStart>();
      starts_[key] = start;
      leader = true;
    }
  }

  // A waiting caller watches its own token. Giving up ends only its own wait; the leader carries
  // on.
  if (!leader) {
    std::unique_lock lock(start->mu);
    auto ready = [&] { return start->done; };
    if (ctx.deadline()) {
      start->cv.wait_until(lock, ctx.stop_token(), *ctx.deadline(), ready);
    } else {
      start->cv.wait(lock, ctx.stop_token(), ready);
    }
    // Only `done` decides, so a result that arrives together with a cancellation is still
    // returned.
    if (!start->done) return {{}, Fail(commandRuntimeContextError(ctx, "等待同一受管进程启动时已取消"))};
    return {start->snapshot, start->status};
  }

  managedProcessResult result = startManagedProcessLeader(ctx, req, fingerprint);
  {
    // The entry goes away in the same step that publishes the result, so a later request begins a
    // new search and does not join a finished start. Waiting callers hold their own pointer to it.
    // Locks are taken in the order `mu_`, then `start->mu`; keep to it elsewhere.
    std::unique_lock lock(mu_);
    starts_.erase(key);
    std::lock_guard startLock(start->mu);
    start->snapshot = result.snapshot;
    start->status = result.status;
    start->done = true;
  }
  start->cv.notify_all();
  return result;
}

managedProcessResult commandRuntimeExecutionService::startManagedProcessLeader(const CancelToken& ctx,
                                                                               const managedStartRequest& req,
                                                                               const std::string& fingerprint) {
  // The managed runtimes stay in place while the process runs: a registered process hands
  // this hold to its waiter.
  runtimes::ExecutionComponentsHold hold = runtimes::AcquireExecutionComponents();
  const int level = normalizeCommandPermissionLevel(req.PermissionLevel);
  // Lives until this method returns, so it covers the launch and the start-up window but not the
  // rest of the process's life.
  auto lease = acquireCommandRootLease(ctx, commandRuntimeLeaseAlias(req.RootAlias, level));
  if (!lease) return {{}, Fail(lease.error())};

  // Must come before the launch: the start counts as successful once these ports are ready, and a
  // listener that was already there would pass for the new process.
  if (auto st = ensureManagedPortsAvailable(req.ExpectedPorts); !st) return {{}, st};
  if (ctx.Done()) return {{}, Fail(commandRuntimeContextError(ctx, "受管进程启动已取消"))};

  auto id = randomID("process");
  if (!id) return {{}, Fail(id.error())};
  // The canvas id becomes a folder name here, so it is sanitized first; the random id gives each
  // start a folder of its own.
  const std::string tempDir = path::Join({tmpDir_, sanitizeCommandID(req.CanvasID), *id});
  auto prepared = prepareManagedCommand(*id, tempDir, req);
  if (!prepared) return {{}, Fail(prepared.error())};
  std::shared_ptr<managedCommandProcess> proc = std::move(*prepared);

  {
    // The process is already running and its output is being copied, and it may even have ended.
    // Setting "running" still cannot overwrite its end, because the waiter writes the final status
    // only after the disposition is set further down.
    std::unique_lock lock(proc->mu);
    proc->Fingerprint = fingerprint;
    proc->ProcessKey = TrimSpace(req.ProcessKey);
    proc->TaskID = TrimSpace(req.TaskID);
    proc->ExpectedPorts = req.ExpectedPorts;
    proc->legacyHost = req.LegacyHost;
    proc->fullAccess = level == kPermissionFullAccess;
    proc->strictSandbox = req.StrictSandbox;
    proc->startedAt = std::chrono::system_clock::now();
    proc->status = "running";
  }

  // Registration.
  auto unregistered = [&](const Error& why) -> managedProcessResult {
    // The snapshot is taken before the clean-up, and a clean-up failure is reported in place of
    // the original reason, since it means processes may have been left behind.
    managedProcessSnapshot snap = proc->snapshot();
    if (auto st = cleanupUnregisteredManagedProcess(proc); !st) return {snap, st};
    return {snap, Fail(why)};
  };
  if (ctx.Done()) return unregistered(commandRuntimeContextError(ctx, "受管进程启动已取消"));
  {
    // `closed_` is checked again under the lock that guards the insertion, as the service may have
    // closed during the launch. The lock is dropped before the clean-up, which can wait for a
    // while.
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      return unregistered(managedStartRuntimeClosed());
    }
    processes_[proc->ID] = proc;
  }
  // The order matters: the waiter is held back until the disposition is set, so its final state
  // cannot be written first and then be replaced by this "running" one.
  const Status persisted = persistManagedProcess(proc);
  proc->setDisposition(managedCommandProcess::Disposition::kRegistered, std::move(hold));
  // The record is already in `processes_` and has its disposition, so a failed save is undone by
  // an ordinary stop and the waiter finishes the record as usual.
  if (!persisted) {
    (void)stopManagedProcess(proc, true);
    return {proc->snapshot(), FailRuntime("PROCESS_STATE_PERSIST_FAILED",
                                          "无法保存受管进程状态: " + persisted.error().text(), true)};
  }

  // The start-up window.
  const auto deadline =
      SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(startupWindow(req.StartupTimeout));
  // Each turn looks at the process first and the ports second, so a process that died is not
  // reported as started because something else answers on its port.
  for (;;) {
    managedProcessSnapshot snap = proc->snapshot();
    // Any end inside the window is a failed start, even with exit status 0. Such an exit leaves no
    // error in the record, hence the general one.
    if (snap.Status != "running") {
      Error err = snap.Error ? snap.Error->toError()
                             : commandRuntimeFailure("COMMAND_EXIT_NONZERO", "受管进程启动后退出", false);
      return {snap, Fail(err)};
    }
    // With no ports to wait for, being alive at the first look is enough.
    if (req.ExpectedPorts.empty()) return {snap, Ok()};
    if (managedPortsReady(req.ExpectedPorts)) return {proc->snapshot(), Ok()};
    const auto next = SteadyClock::now() + kManagedPortPoll;
    // The pause is shortened to the end of the window: with 300 ms left and a poll interval of 200
    // ms, the pauses would be 200 and then 100 ms.
    const bool windowEnds = next >= deadline;
    if (!pauseUntil(ctx, windowEnds ? deadline : next)) {
      if (auto st = stopManagedProcess(proc, true); !st) return {proc->snapshot(), st};
      return {proc->snapshot(), Fail(commandRuntimeContextError(ctx, "受管进程启动已取消"))};
    }
    // Stopped with a wait, so that a timed-out start does not leave its process running. If the
    // stop fails, that error is returned in place of the timeout.
    if (SteadyClock::now() >= deadline) {
      if (auto st = stopManagedProcess(proc, true); !st) return {proc->snapshot(), st};
      return {proc->snapshot(),
              FailRuntime("COMMAND_START_TIMEOUT", "受管进程未在启动窗口内监听预期端口", true)};
    }
  }
}

// Works from the least costly step to the launch: folders, directory and program, sandboxed
// command, logs, then the process. Nothing after a successful spawn returns a failure, so `fail`
// does not have to deal with a running process.
Result<std::shared_ptr<managedCommandProcess>> commandRuntimeExecutionService::prepareManagedCommand(
    const std::string& id, const std::string& tempDir, const managedStartRequest& req) {
  const int level = normalizeCommandPermissionLevel(req.PermissionLevel);
  const bool fullAccess = level == kPermissionFullAccess;

  std::unique_ptr<commandRuntimeSupervisor> supervisor;
  std::shared_ptr<managedCommandLog> outLog;
  std::shared_ptr<managedCommandLog> errLog;
  // Every way out before the launch succeeded discards what was made.
  auto fail = [&](const Error& err) -> Result<std::shared_ptr<managedCommandProcess>> {
    // The lambda sees these variables by reference, so it closes and discards just what exists at
    // the moment of the failure; an early one finds all three empty.
    if (supervisor) (void)supervisor->Close();
    if (outLog) outLog->discardUnstarted();
    if (errLog) errLog->discardUnstarted();
    queueCommandTempCleanup(tempDir, "");
    return Fail(err);
  };

  // The scratch folder holds the process's temporary folder ("task") and, beside it and out
  // of the process's reach, the supervisor script, which runs outside the sandbox.
  if (auto st = makeCommandScratchFolder(tempDir); !st) return fail(st.error());
  const std::string taskDir = path::Join({tempDir, "task"});
  const std::string supervisorDir = path::Join({tempDir, "supervisor"});
  if (auto st = MkdirAll(taskDir, 0700); !st) return fail(st.error());
  if (auto st = MkdirAll(supervisorDir, 0700); !st) return fail(st.error());

  const std::string root = path::Clean(TrimSpace(req.RootPath));
  if (auto st = ensureDirectoryRoot(root); !st) return fail(st.error());
  auto dir = resolveCommandDirectoryForPermission(root, req.Cwd, fullAccess);
  if (!dir) return fail(dir.error());
  auto program = resolveCommandProgram(root, req.Command, req.Args.value_or(std::vector<std::string>{}), taskDir,
                                       req.Env, level);
  if (!program) return fail(program.error());
  auto launch = prepareSupervisedCommand({root, dir->absolute, taskDir, supervisorDir, *program, sandboxChoicesOf(req)},
                                         "无法准备受管进程监督器: ");
  if (!launch) return fail(launch.error());
  Command cmd = std::move(launch->command);
  // Moved into the variable that `fail` watches, so a later log or launch failure closes the
  // supervisor.
  supervisor = std::move(launch->supervisor);
  std::unique_ptr<commandRuntimeProcessContainer> container = std::move(launch->container);

  auto out = managedCommandLog::newManagedCommandLog(path::Join({processDir_, id + ".stdout.log"}), logWrite_);
  if (!out) return fail(out.error());
  outLog = *out;
  auto err = managedCommandLog::newManagedCommandLog(path::Join({processDir_, id + ".stderr.log"}), logWrite_);
  if (!err) return fail(err.error());
  errLog = *err;
  // Set before the launch so that the very first output is covered; the waiter later asks both
  // logs whether they refer to this folder.
  outLog->protectPath(tempDir);
  errLog->protectPath(tempDir);

  auto child = proc::Spawn(supervisedSpawnOptions(cmd, proc::Stdio::kNull));
  if (!child) return fail(commandRuntimeFailure("COMMAND_NOT_FOUND", child.error().text(), false));
  cmd.pid = child->pid();
  supervisor->Started();

  // Filled in without the mutex, which is sound only because no other thread has the record until
  // the task below is started.
  auto record = std::make_shared<managedCommandProcess>();
  record->ID = id;
  record->CanvasID = TrimSpace(req.CanvasID);
  record->RootAlias = normalizeCommandRootAlias(req.RootAlias);
  record->RootPath = root;
  record->Cwd = dir->shown;
  record->Command = path::Base(program->path);
  record->Args = req.Args.value_or(std::vector<std::string>{});
  record->tempDir = tempDir;
  record->executable = program->path;
  record->env = *cmd.env;
  record->pid = cmd.pid;
  record->stdoutLog = outLog;
  record->stderrLog = errLog;
  record->container = std::move(container);
  record->supervisor = std::move(supervisor);
  // The thread takes over the child and is the one that waits for it. It shares ownership of the
  // record and the anchor, so neither depends on the service or the caller staying alive.
  std::thread(runManagedProcessTask, anchor_, record, std::move(*child)).detach();
  return record;
}

Status commandRuntimeExecutionService::cleanupUnregisteredManagedProcess(
    const std::shared_ptr<managedCommandProcess>& proc) {
  if (!proc || proc->pid <= 0) return Ok();
  (void)TerminateProcessTree(proc->pid, true);
  // Frees the waiting task to take its unregistered path. The hold passed along is empty because
  // the leader still has the real one and drops it on return.
  proc->setDisposition(managedCommandProcess::Disposition::kUnregistered, {});
  // The wait is bounded. After a timeout the caller gets the error, while the task goes on and
  // finishes its clean-up whenever the process ends.
  if (proc->waitCleanupFinishedUntil(SteadyClock::now() + kManagedUnregisteredCleanup)) return Ok();
  return FailRuntime("PROCESS_CLEANUP_FAILED", "未注册受管进程未能在清理窗口内退出", true);
}

}  // namespace quarnel::commands

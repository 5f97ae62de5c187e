// The run of one foreground command, from the request to the finished result.
#include <chrono>
#include <thread>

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

// Processes of the launcher chain (the sandbox's own processes in particular) may still be
// exiting when the command's end is collected. The group counts as left behind only when it
// is still there after a short settling window.
constexpr std::chrono::milliseconds kTeardownSettle{250};

bool groupOutlivesTeardown(int pid) {
  const auto until = SteadyClock::now() + kTeardownSettle;
  while (ProcessTreeAlive(pid)) {
    if (SteadyClock::now() >= until) return true;
    std::this_thread::sleep_for(kTreePollTick);
  }
  return false;
}

int64_t millisSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

}  // namespace

commandRuntimeRun commandRuntimeExecutionService::foreground(const CancelToken& ctx, commandRuntimeRequest req) {
  // The managed runtimes stay in place for the whole run.
  runtimes::ExecutionComponentsHold components = runtimes::AcquireExecutionComponents();

  commandRuntimeRun run;
  commandRuntimeResult& r = run.result;
  const int level = normalizeCommandPermissionLevel(req.PermissionLevel);
  const bool fullAccess = level == kPermissionFullAccess;
  const bool sandboxed = req.StrictSandbox && !req.LegacyHost;

  auto commandID = randomID("cmd");
  r.CommandID = commandID ? *commandID : "";
  r.Command = TrimSpace(req.Command);
  r.Args = req.Args;
  r.CanvasID = TrimSpace(req.CanvasID);
  r.RootAlias = normalizeCommandRootAlias(req.RootAlias);
  r.CommandFilesystemScope = fullAccess ? "host" : "canvas";
  r.Cwd = normalizeCommandCwdForResult(req.Cwd);

  // What the way out needs, in the order it releases things.
  commandRootLease lease;
  std::string scratch;          // the folder the runtime made for this command, if any
  bool mayClean = true;         // before a launch the scratch folder may always go
  bool launched = false;
  std::string launchedProgram;  // recorded with the scratch cleanup
  std::unique_ptr<commandRuntimeSupervisor> supervisor;  // until the record takes it
  std::unique_ptr<commandRuntimeProcessContainer> container;  // until the record takes it
  std::shared_ptr<commandRuntimeForeground> fg;
  bool registered = false;
  bool closeFailed = false;

  auto refuse = [&](const Error& err) {
    r.Status = "error";
    r.OK = false;
    r.Error = commandRuntimeErrorFrom(err);
    run.status = Fail(err);
  };
  auto closeMembers = [&] {
    if (fg) {
      if (!fg->closeSupervisor()) closeFailed = true;
    } else if (supervisor) {
      if (!supervisor->Close()) closeFailed = true;
      supervisor.reset();
    }
  };
  // The container goes last, once the group has ended or been stopped: it ends whatever
  // left the group (and its session) on the way. A stop from outside closes it itself once
  // the group it stops has ended.
  auto closeContainer = [&] {
    if (fg) {
      if (!fg->stopping() && !fg->closeContainer()) closeFailed = true;
    } else if (container) {
      if (!container->Close()) closeFailed = true;
      container.reset();
    }
  };
  auto finishWayOut = [&] {
    closeMembers();
    closeContainer();
    if (launched) {
      mayClean = fg && fg->isDone() && !closeFailed && !ProcessTreeAlive(fg->pid());
    }
    if (registered) unregisterForeground(r.CommandID);
    if (!scratch.empty() && mayClean && !commandRuntimeResultReferencesTemp(scratch, r)) {
      queueCommandTempCleanup(scratch, launchedProgram);
    }
    lease.Release();
    components.Release();
  };
  auto endWith = [&](const Error& err) {
    refuse(err);
    finishWayOut();
    return std::move(run);
  };

  if (!commandID) return endWith(commandID.error());
  if (isClosed()) return endWith(commandRuntimeFailure("RUNTIME_CLOSED", "命令运行时已关闭", true));
  if (auto st = validateCommandRuntimeRequest(req); !st) return endWith(st.error());
  if (commandLooksDetached(req.Command, req.Args)) {
    return endWith(commandRuntimeFailure("BACKGROUND_PROCESS_REQUIRES_MANAGED_API",
                                         "后台常驻命令必须使用 start_runtime_process", false));
  }

  auto leased = acquireCommandRootLease(ctx, commandRuntimeLeaseAlias(req.RootAlias, level));
  if (!leased) return endWith(leased.error());
  lease = std::move(*leased);

  // Root and working directory.
  std::string root = path::Clean(TrimSpace(req.RootPath));
  if (root == ".") return endWith(commandRuntimeFailure("PATH_NOT_FOUND", "命令根目录不可用", false));
  if (auto st = ensureDirectoryRoot(root); !st) return endWith(st.error());
  auto dir = resolveCommandDirectoryForPermission(root, req.Cwd, fullAccess);
  if (!dir) return endWith(dir.error());
  r.Cwd = dir->shown;

  // Scratch: tmp/<canvas>/<command id>. The command's temporary directory is its "task"
  // folder unless the request names one; the supervisor script lies beside it, out of the
  // command's reach, and goes with the scratch folder.
  scratch = path::Join({tmpDir_, sanitizeCommandID(req.CanvasID), r.CommandID});
  if (auto st = makeCommandScratchFolder(scratch); !st) {
    scratch.clear();
    return endWith(st.error());
  }
  std::string tempDir = TrimSpace(req.TempDir);
  if (tempDir.empty()) tempDir = path::Join({scratch, "task"});
  auto absTemp = path::Abs(tempDir);
  if (!absTemp) return endWith(commandRuntimeFailure("PATH_NOT_FOUND", "任务临时目录无效", false));
  tempDir = *absTemp;
  if (auto st = MkdirAll(tempDir, 0700); !st) return endWith(st.error());
  const std::string supervisorDir = path::Join({scratch, "supervisor"});
  if (auto st = MkdirAll(supervisorDir, 0700); !st) return endWith(st.error());

  // Program, arguments, environment; the command and its supervisor.
  auto program = resolveCommandProgram(root, req.Command, req.Args, tempDir, req.Env, level);
  if (!program) return endWith(program.error());
  auto launch = prepareSupervisedCommand({root, dir->absolute, tempDir, supervisorDir, *program, sandboxChoicesOf(req)},
                                         "无法准备命令进程监督器: ");
  if (!launch) return endWith(launch.error());
  Command cmd = std::move(launch->command);
  supervisor = std::move(launch->supervisor);
  container = std::move(launch->container);

  // Launch in a session and process group of its own.
  auto outWriter = std::make_shared<commandOutputWriter>(kForegroundOutputLimit);
  auto errWriter = std::make_shared<commandOutputWriter>(kForegroundOutputLimit);
  const proc::SpawnOptions spawn =
      supervisedSpawnOptions(cmd, req.Stdin.empty() ? proc::Stdio::kNull : proc::Stdio::kPipe);
  const auto start = SteadyClock::now();
  auto launching = holdForegroundLaunch();
  auto child = proc::Spawn(spawn);
  if (!child) {
    (void)supervisor->Close();
    supervisor.reset();
    r.DurationMs = millisSince(start);
    return endWith(commandRuntimeFailure("COMMAND_NOT_FOUND", child.error().text(), false));
  }
  launched = true;
  mayClean = false;
  launchedProgram = program->path;
  cmd.pid = child->pid();
  supervisor->Started();
  fg = commandRuntimeForeground::newCommandRuntimeForeground(
      std::move(*child), std::move(container), std::move(supervisor),
      fullAccess, {outWriter, errWriter, req.Stdin});
  if (auto st = registerForeground(r.CommandID, fg); !st) {
    closeMembers();
    auto stopped = stopForegroundCommandTree(*fg);
    r.DurationMs = millisSince(start);
    if (!stopped.status) return endWith(stopped.status.error());
    return endWith(st.error());
  }
  registered = true;
  launching.unlock();

  // Wait for the first of: the caller's token, the time limit, the command's end.
  const auto limitAt = start + effectiveCommandTimeout(req.Timeout);
  auto waitUntil = limitAt;
  if (ctx.deadline() && *ctx.deadline() < waitUntil) waitUntil = *ctx.deadline();
  const bool done = fg->waitDoneUntil(ctx.stop_token(), waitUntil);

  Error outcome;
  auto stopTree = [&]() -> bool {
    closeMembers();
    auto stopped = stopForegroundCommandTree(*fg);
    if (!stopped.status) {
      r.DurationMs = millisSince(start);
      refuse(stopped.status.error());
      return false;
    }
    r.Signal = stopped.signal;
    return true;
  };
  if (!done && ctx.Done()) {
    const bool deadline = ctx.Expired() && !ctx.Stopped();
    r.TimedOut = deadline;
    r.Cancelled = !deadline;
    if (!stopTree()) {
      finishWayOut();
      return run;
    }
    if (deadline) {
      r.Status = "timeout";
      outcome = commandRuntimeFailure("COMMAND_TIMEOUT", "命令执行超时，进程树已清理", true);
    } else {
      r.Status = "cancelled";
      outcome = commandRuntimeFailure("COMMAND_CANCELLED", "命令已取消，进程树已清理", true);
    }
  } else if (!done) {
    r.TimedOut = true;
    if (!stopTree()) {
      finishWayOut();
      return run;
    }
    r.Status = "timeout";
    outcome = commandRuntimeFailure("COMMAND_TIMEOUT", "命令执行超时，进程树已清理", true);
  } else {
    outcome = fg->error();
    // A command stopped from outside (the service closing) ends by that stop, whose own
    // clean-up waits for the rest of the group.
    if (!fg->stopping() && groupOutlivesTeardown(fg->pid())) {
      // The command ended but left processes in its group: they are stopped, and the run
      // fails, because background work belongs to the managed processes.
      (void)TerminateProcessTree(fg->pid(), false);
      if (auto st = cleanupDetachedCommandRuntimeTree(fg->pid(), kTreeStopGrace, kTreeKillWindow); !st) {
        r.DurationMs = millisSince(start);
        refuse(st.error());
        finishWayOut();
        return run;
      }
      r.Signal = "SIGTERM";
      outcome = commandRuntimeFailure("BACKGROUND_PROCESS_REQUIRES_MANAGED_API",
                                      "命令退出后仍有后台进程，必须使用 start_runtime_process", false);
    }
  }

  // Finishing.
  r.DurationMs = millisSince(start);
  r.Stdout = outWriter->String();
  r.Stderr = errWriter->String();
  r.StdoutBytes = outWriter->bytesSeen();
  r.StderrBytes = errWriter->bytesSeen();
  r.StdoutTruncated = outWriter->truncated();
  r.StderrTruncated = errWriter->truncated();
  std::optional<int> exitCode = commandRuntimeExitCode(outcome);
  if (sandboxed) {
    if (auto failure = commandRuntimeSandboxStartupFailure(true, outcome, r.Stderr)) {
      outcome = failure->toError();
      r.Error = failure;
      r.Status = "error";
    }
  }
  if (outcome.empty() && !exitCode) exitCode = 0;
  r.ExitCode = exitCode;
  if (outcome.empty()) {
    r.OK = true;
    r.Status = "success";
    run.status = Ok();
  } else {
    if (!r.Error) r.Error = commandRuntimeErrorFrom(outcome);
    if (r.Status == "error" && r.Error && r.Error->Code == "COMMAND_EXIT_NONZERO") r.Status = "exit";
    run.status = Fail(outcome);
  }
  finishWayOut();
  return run;
}

}  // namespace quarnel::commands

// The life of a managed process after its launch: the task that copies its output into the
// logs and records its end, stopping (one process, and every process a rule selects), the
// state file, and the get, list and log-page operations.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "base/strings.h"
#include "commands/command_history.h"
#include "commands/environment.h"
#include "commands/execution_service.h"

namespace quarnel::commands {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Once the process has ended and its group is gone, output still open is held only by a
// process that left the group; it is read for this long and then let go, so that such a
// process cannot keep the record from finishing.
constexpr std::chrono::milliseconds kOrphanedOutputGrace{1000};

// Serves both an unknown id and a process that belongs to another canvas, so the caller gets the
// same answer in either case.
Error managedServiceProcessNotFound() {
  return commandRuntimeFailure("PROCESS_NOT_FOUND", "未找到当前 Canvas 的受管进程", false);
}

// Also sets the variable to -1, which is how the pump loop tells a finished stream from an open
// one; a second call on the same variable does nothing.
void managedServiceCloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Copies both output streams into the logs until both reach end of file, and collects the
// process's end. The outcome: none for exit status 0, else the exit (or wait) failure.
Error pumpManagedProcess(proc::Child& child, managedCommandProcess& proc) {
  // From here on both descriptors belong to this function, which closes them itself.
  int outFd = child.ReleaseStdout();
  int errFd = child.ReleaseStderr();
  bool exited = false;
  Error outcome;
  bool orphaned = false;
  SteadyClock::time_point orphanedSince{};
  std::vector<char> buf(65536);
  // Asks without blocking whether the process has ended. A failed wait counts as an end too, with
  // its error as the outcome; otherwise the loop could go on asking without end.
  auto collect = [&] {
    auto r = child.WaitFor(std::chrono::milliseconds(0));
    if (!r) {
      exited = true;
      outcome = r.error();
    } else if (r->has_value()) {
      exited = true;
      if (!(*r)->Success()) outcome = commandProcessExitError(**r);
    }
  };
  // Both streams and the process must be finished. A process may close its output and keep
  // running, or end while a child still holds the pipes, so none of the three conditions stands
  // for the others.
  while (outFd >= 0 || errFd >= 0 || !exited) {
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (outFd >= 0) { outIdx = static_cast<int>(n); fds[n++] = {outFd, POLLIN, 0}; }
    if (errFd >= 0) { errIdx = static_cast<int>(n); fds[n++] = {errFd, POLLIN, 0}; }
    // After the end is collected the process descriptor is left out of the poll. It stays readable
    // from then on and would wake the loop at once on each turn.
    const int pidfd = exited ? -1 : child.pidfd();
    if (pidfd >= 0) { pidIdx = static_cast<int>(n); fds[n++] = {pidfd, POLLIN, 0}; }
    // Without a process descriptor to wait on, or with the process gone and output still
    // open, the loop also wakes on a short tick.
    const int timeout = pidfd >= 0 ? -1 : static_cast<int>(kTreePollTick.count());
    int r = ::poll(fds, n, timeout);
    // A failure other than an interrupted call leaves the loop with the process perhaps still
    // running; the blocking wait after the loop then collects its end.
    if (r < 0 && errno != EINTR) break;
    auto drain = [&](int idx, int& fd, managedCommandLog& log) {
      if (idx < 0 || r <= 0 || fds[idx].revents == 0) return;
      // One read of at most 65536 bytes per wake-up, so a busy stream cannot starve the other;
      // what remains makes the next poll return at once. A hang-up sets revents as well, and the
      // read of 0 bytes that follows closes the stream.
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got > 0) {
        log.Write(std::string_view(buf.data(), static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        managedServiceCloseFd(fd);
      }
    };
    drain(outIdx, outFd, *proc.stdoutLog);
    drain(errIdx, errFd, *proc.stderrLog);
    if (!exited && (pidfd < 0 || (pidIdx >= 0 && r > 0 && fds[pidIdx].revents != 0))) collect();
    if (exited && (outFd >= 0 || errFd >= 0)) {
      // The grace must pass without a break: a live group may still write, so it resets the clock.
      // If the group is first seen gone at 5.0 s and a pipe is still open, both streams are
      // dropped at the first wake-up from 6.0 s on.
      if (ProcessTreeAlive(proc.pid)) {
        orphaned = false;
      } else if (!orphaned) {
        orphaned = true;
        orphanedSince = SteadyClock::now();
      } else if (SteadyClock::now() - orphanedSince >= kOrphanedOutputGrace) {
        managedServiceCloseFd(outFd);
        managedServiceCloseFd(errFd);
      }
    }
  }
  managedServiceCloseFd(outFd);
  managedServiceCloseFd(errFd);
  // True only after poll failed, because the loop's own condition does not let go of a process
  // whose end is uncollected.
  if (!exited) {
    auto status = child.Wait();
    if (!status) {
      outcome = status.error();
    } else if (!status->Success()) {
      outcome = commandProcessExitError(*status);
    }
  }
  return outcome;
}

// A live page; a record without a log reads as empty at the given cursor.
managedLogRead readLive(const std::shared_ptr<managedCommandLog>& log, int64_t cursor, int64_t limit) {
  if (!log) return managedLogRead{"", cursor, cursor, false};
  return log->read(cursor, limit);
}

// Runs `f` with the service unless it has been destroyed.
template <class F>
void withService(const std::shared_ptr<commandRuntimeServiceAnchor>& anchor, F&& f) {
  // The lock is held until `f` returns, so nobody can clear `svc` under the exclusive lock while
  // the service is in use.
  std::shared_lock lock(anchor->mu);
  if (anchor->svc != nullptr) f(*anchor->svc);
}

}  // namespace

// Runs on the detached thread that prepareManagedCommand starts, hence the anchor in place of a
// service pointer: the service may be gone before the process is. It copies output first and only
// then asks whether the process was registered, so a chatty process does not block on a full pipe
// while the start is still being decided.
void commandRuntimeExecutionService::runManagedProcessTask(std::shared_ptr<commandRuntimeServiceAnchor> anchor,
                                                           std::shared_ptr<managedCommandProcess> proc,
                                                           proc::Child child) {
  const Error waitErr = pumpManagedProcess(child, *proc);
  const auto disposition = proc->waitDisposition();
  const int pid = proc->pid;

  // Nobody will look this process up, so its end is neither recorded nor saved.
  // cleanupUnregisteredManagedProcess waits for the clean-up signal, which therefore comes after
  // everything is closed.
  if (disposition == managedCommandProcess::Disposition::kUnregistered) {
    (void)proc->closeSupervisor();
    (void)proc->closeContainer();
    (void)proc->stdoutLog->close();
    (void)proc->stderrLog->close();
    // A surviving member of the group may still be using the folder, so it is queued for removal
    // only when the group is gone.
    if (!ProcessTreeAlive(pid)) {
      withService(anchor, [&](commandRuntimeExecutionService& svc) {
        svc.queueCommandTempCleanup(proc->tempDir, proc->executable);
      });
    }
    proc->fireCleanupFinished();
    proc->fireDone();
    return;
  }

  // The waiter of a registered process.
  std::optional<commandRuntimeError> cleanupErr;
  // The first clean-up failure is the one that gets recorded; the later steps still run but do not
  // replace it.
  if (auto st = proc->closeSupervisor(); !st) {
    cleanupErr = commandRuntimeError{"PROCESS_CLEANUP_FAILED", "关闭命令进程监督器失败: " + st.error().text(), true};
  }
  // The process itself has ended, but children it left in its group may be alive. They are asked
  // to stop, then given the grace and the kill window.
  if (ProcessTreeAlive(pid)) {
    (void)TerminateProcessTree(pid, false);
    if (auto st = cleanupDetachedCommandRuntimeTree(pid, kTreeStopGrace, kTreeKillWindow); !st && !cleanupErr) {
      cleanupErr = commandRuntimeErrorFrom(st.error());
    }
  }
  // Once the group is gone: what left it (and its session) ends with the container.
  if (auto st = proc->closeContainer(); !st && !cleanupErr) {
    cleanupErr = commandRuntimeError{"PROCESS_CLEANUP_FAILED", "关闭命令进程容器失败: " + st.error().text(), true};
  }
  // Signals the end of the processes only. The record is still unfinished here; fireDone follows
  // once the final state has been written.
  proc->fireEnded();
  (void)proc->stdoutLog->close();
  (void)proc->stderrLog->close();
  {
    // Status, time, exit code and error change under one hold of the mutex, so a reader that takes
    // it sees either the running record or the complete end.
    std::unique_lock lock(proc->mu);
    proc->finishedAt = std::chrono::system_clock::now();
    proc->status = proc->stopRequested ? "stopped" : "exited";
    // The cases are ordered by weight. A clean-up failure hides the exit code; a sandbox that
    // failed to start is reported even for a stopped process; a non-zero exit is an error only
    // when no stop was asked for. So an exit code of 3 after a stop gives status "stopped", exit
    // code 3 and no error, unless the sandbox check finds one.
    if (cleanupErr) {
      proc->lastError = cleanupErr;
    } else if (waitErr.empty()) {
      proc->exitCode = 0;
    } else {
      proc->exitCode = commandRuntimeExitCode(waitErr);
      const std::string stderrText = proc->stderrLog->read(0, kManagedLogMemoryBytes).text;
      if (auto sandbox = commandRuntimeSandboxStartupFailure(proc->strictSandbox && !proc->legacyHost, waitErr,
                                                             stderrText)) {
        proc->lastError = sandbox;
      } else if (!proc->exitCode) {
        proc->lastError = commandRuntimeErrorFrom(waitErr);
      } else if (!proc->stopRequested) {
        proc->lastError = commandRuntimeError{"COMMAND_EXIT_NONZERO", waitErr.text(), false};
      }
    }
  }
  // The folder is kept when a log mentions a path in it, since a reader of the log may still want
  // that file, and when something could still be running there.
  const bool mayClean = !cleanupErr && !ProcessTreeAlive(pid) && !proc->stdoutLog->referencesPath(proc->tempDir) &&
                        !proc->stderrLog->referencesPath(proc->tempDir);
  // Saving comes before pruning: getManagedProcess and readManagedLogs turn to the saved state for
  // an id that is no longer in memory.
  withService(anchor, [&](commandRuntimeExecutionService& svc) {
    (void)svc.persistManagedProcess(proc);
    if (mayClean) svc.queueCommandTempCleanup(proc->tempDir, proc->executable);
    svc.pruneManagedProcessMemory();
  });
  proc->fireDone();
  runtimes::ExecutionComponentsHold hold;
  {
    // The hold is moved out under the lock and released after it, so the release does not run with
    // `sigMu_` held. It comes last because the runtimes must stay in place until the process has
    // been dealt with.
    std::lock_guard lock(proc->sigMu_);
    hold = std::move(proc->hold_);
  }
  hold.Release();
}

// ---- Stopping ----

Status commandRuntimeExecutionService::stopManagedProcess(const std::shared_ptr<managedCommandProcess>& proc,
                                                          bool wait) {
  // Without a pid there is nothing to signal, and zero or a negative number would mean a whole
  // group to kill(2).
  if (!proc || proc->pid <= 0) return Ok();
  // Only the caller that begins the stop closes the supervisor and sends the signal. Later callers
  // go straight to the wait, so stopping twice is harmless.
  if (proc->beginStopping()) {
    // The waiter closes the container once the group has ended.
    (void)proc->closeSupervisor();
    // The signal may fail simply because the processes ended a moment earlier, so it counts as a
    // failure only while the group is still alive.
    if (auto st = TerminateProcessTree(proc->pid, false); !st && ProcessTreeAlive(proc->pid)) {
      return FailRuntime("PROCESS_CLEANUP_FAILED", "无法停止受管进程树: " + st.error().text(), true);
    }
  }
  if (!wait) return Ok();
  return waitCommandRuntimeTreeForManaged(*proc, kTreeStopGrace, kTreeKillWindow);
}

Status commandRuntimeExecutionService::stopManagedProcessesMatching(
    const std::function<bool(const managedCommandProcess&)>& rule) {
  // An empty rule selects nothing; calling it would throw.
  if (!rule) return Ok();
  std::vector<std::shared_ptr<managedCommandProcess>> selected;
  {
    // The matches are copied out and the lock dropped before the first stop. Each stop can wait
    // through the grace and the kill window, and starts need this mutex exclusively. The shared
    // pointers keep the records alive meanwhile.
    std::shared_lock lock(mu_);
    for (const auto& [id, proc] : processes_) {
      if (proc && rule(*proc)) selected.push_back(proc);
    }
  }
  Status first = Ok();
  for (const auto& proc : selected) {
    // A failure does not end the round: the remaining processes are still stopped, and the first
    // error is returned.
    if (auto st = stopManagedProcess(proc, true); !st && first) first = st;
  }
  return first;
}

Status commandRuntimeExecutionService::stopManagedProcessesByRootAlias(std::string_view rootAlias) {
  const std::string alias = normalizeCommandRootAlias(rootAlias);
  return stopManagedProcessesMatching(
      [&](const managedCommandProcess& p) { return normalizeCommandRootAlias(p.RootAlias) == alias; });
}

Status commandRuntimeExecutionService::stopManagedFullAccessProcesses() {
  return stopManagedProcessesMatching([](const managedCommandProcess& p) { return p.fullAccess; });
}

Status commandRuntimeExecutionService::stopManagedLegacyHostProcesses() {
  return stopManagedProcessesMatching([](const managedCommandProcess& p) { return p.legacyHost; });
}

// ---- State file ----

Status commandRuntimeExecutionService::persistManagedProcess(const std::shared_ptr<managedCommandProcess>& proc) {
  if (!proc) return Ok();
  // Taken before the snapshot, not just around the write. Otherwise a caller with an older
  // "running" snapshot could write after one with the final state and leave the file wrong.
  std::lock_guard lock(persistMu_);
  managedProcessSnapshot snap = proc->snapshot();
  if (snap.ProcessID.empty()) return Ok();
  auto data = TryEncodeJSON(managedProcessSnapshotJSON(snap), 2);
  if (!data) return Fail(data.error());
  if (auto st = WriteFileAtomic(path::Join({processDir_, snap.ProcessID + ".state.json"}), *data, 0600); !st) {
    return st;
  }
  // The history learns only of states that reached the file, and its own failure does not fail the
  // save.
  if (history_) (void)history_->remember(*data, snap);
  return Ok();
}

// ---- Reading ----

std::shared_ptr<managedCommandProcess> commandRuntimeExecutionService::findManagedProcess(
    std::string_view processID) const {
  const std::string id = TrimSpace(processID);
  std::shared_lock lock(mu_);
  auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : it->second;
}

Result<managedProcessSnapshot> commandRuntimeExecutionService::getManagedProcess(std::string_view canvasID,
                                                                                std::string_view processID) {
  const std::string canvas = TrimSpace(canvasID);
  {
    std::shared_lock lock(mu_);
    if (auto it = processes_.find(TrimSpace(processID)); it != processes_.end()) {
      // A process in memory that belongs to another canvas ends the search here; the saved states
      // are not consulted.
      if (it->second->CanvasID != canvas) return Fail(managedServiceProcessNotFound());
      return it->second->snapshot();
    }
  }
  return persistedManagedProcess(canvas, processID);
}

std::vector<managedProcessSnapshot> commandRuntimeExecutionService::listManagedProcesses(std::string_view canvasID) {
  const std::string canvas = TrimSpace(canvasID);
  std::set<std::string> inMemory;
  std::vector<managedProcessSnapshot> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, proc] : processes_) {
      // Ids of all canvases are collected, before the canvas check. They tell the reader of saved
      // states which processes are already covered by their live record, which is the fresher one.
      inMemory.insert(id);
      if (proc->CanvasID == canvas) all.push_back(proc->snapshot());
    }
  }
  for (auto& snap : listPersistedManagedProcesses(canvas, inMemory)) all.push_back(std::move(snap));
  // Newest first, so that the limit below drops the oldest finished processes. With a limit of 2,
  // finished processes started at 1, 2 and 3 and a running one started at 0, the loop keeps 3, 2
  // and 0; the second sort returns them as 0, 2, 3.
  std::sort(all.begin(), all.end(), [](const managedProcessSnapshot& a, const managedProcessSnapshot& b) {
    return a.StartedAt > b.StartedAt;
  });
  std::vector<managedProcessSnapshot> kept;
  size_t finished = 0;
  for (auto& snap : all) {
    const bool active = snap.Status == "running" || snap.Status == "stopping";
    // Active processes are kept whatever their number and do not use up the limit.
    if (!active) {
      if (finished >= kManagedListFinishedLimit) continue;
      ++finished;
    }
    kept.push_back(std::move(snap));
  }
  std::sort(kept.begin(), kept.end(), [](const managedProcessSnapshot& a, const managedProcessSnapshot& b) {
    return a.StartedAt < b.StartedAt;
  });
  return kept;
}

Result<managedLogsPage> commandRuntimeExecutionService::readManagedLogs(std::string_view canvasID,
                                                                        std::string_view processID,
                                                                        int64_t stdoutCursor, int64_t stderrCursor,
                                                                        int64_t maxBytes) {
  // One limit covers both streams, with stdout served first. At a limit of 1000 bytes, 700 bytes
  // of stdout leave 300 for stderr, and a full 1000 leave 0.
  const int64_t limit = managedLogsPageLimit(maxBytes);
  const std::string canvas = TrimSpace(canvasID);
  const std::string id = TrimSpace(processID);
  managedLogsPage page;
  managedLogRead out;
  managedLogRead err;
  if (auto proc = findManagedProcess(id)) {
    if (proc->CanvasID != canvas) return Fail(managedServiceProcessNotFound());
    page.ProcessID = proc->ID;
    page.CanvasID = proc->CanvasID;
    out = readLive(proc->stdoutLog, stdoutCursor, limit);
    err = readLive(proc->stderrLog, stderrCursor, std::max<int64_t>(limit - static_cast<int64_t>(out.text.size()), 0));
  } else {
    auto snap = persistedManagedProcess(canvas, id);
    if (!snap) return Fail(snap.error());
    // The log file names below are built from the id in the saved record, not from the caller's
    // text.
    page.ProcessID = snap->ProcessID;
    page.CanvasID = snap->CanvasID;
    out = readPersistedManagedLog(path::Join({processDir_, snap->ProcessID + ".stdout.log"}), stdoutCursor, limit);
    err = readPersistedManagedLog(path::Join({processDir_, snap->ProcessID + ".stderr.log"}), stderrCursor,
                                  std::max<int64_t>(limit - static_cast<int64_t>(out.text.size()), 0));
  }
  page.Stdout = std::move(out.text);
  page.Stderr = std::move(err.text);
  page.StdoutNextCursor = out.next;
  page.StderrNextCursor = err.next;
  page.StdoutStartCursor = out.start;
  page.StderrStartCursor = err.start;
  page.Truncated = out.truncated || err.truncated;
  return page;
}

}  // namespace quarnel::commands

// The command execution service: the one object through which AI agents run shell commands
// in Canvas projects. The Canvas workspace builds it from the engine's base directory, keeps
// it for its whole life and closes it when it closes.
//
// It holds the registry of running foreground commands, the one-token home lease that
// serialises home-wide commands, the table of managed background processes with their
// output logs and history index, and the sweeper of commands' scratch folders.
#pragma once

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

#include "base/cancel.h"
#include "base/error.h"
#include "commands/foreground.h"
#include "commands/managed_process.h"
#include "commands/process_log.h"
#include "commands/runtime_result.h"

namespace quarnel::commands {

class commandRuntimeExecutionService;
class commandRuntimeHistoryStore;
class commandTempSweeper;

// What the background tasks of managed processes reach the service through. The service
// clears it when it is destroyed, so that a task that outlives it (a process whose tree
// could not be stopped) never touches a destroyed service.
struct commandRuntimeServiceAnchor {
  std::shared_mutex mu;
  commandRuntimeExecutionService* svc = nullptr;  // guarded by mu
};

// The home lease as held by one caller. Release gives the token back on its first call and
// does nothing later; destruction releases. A lease that was never needed releases nothing.
class commandRootLease {
 public:
  commandRootLease() = default;
  ~commandRootLease() { Release(); }
  commandRootLease(commandRootLease&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  commandRootLease& operator=(commandRootLease&& o) noexcept;
  commandRootLease(const commandRootLease&) = delete;
  commandRootLease& operator=(const commandRootLease&) = delete;

  void Release();
  bool holdsToken() const { return owner_ != nullptr; }

 private:
  friend class commandRuntimeExecutionService;
  explicit commandRootLease(commandRuntimeExecutionService* owner) : owner_(owner) {}
  commandRuntimeExecutionService* owner_ = nullptr;
};

// The alias under which a command asks for the lease: "home" at level 6, else the
// normalised alias.
std::string commandRuntimeLeaseAlias(std::string_view rootAlias, int level);

// What a foreground run gives back: the complete result, and the failure, absent exactly when
// the result's "ok" is true.
struct commandRuntimeRun {
  commandRuntimeResult result;
  Status status;
};

class commandRuntimeExecutionService {
 public:
  ~commandRuntimeExecutionService();
  commandRuntimeExecutionService(const commandRuntimeExecutionService&) = delete;
  commandRuntimeExecutionService& operator=(const commandRuntimeExecutionService&) = delete;

  // Stops every running command and managed process (waiting for each), ends the history
  // import and the sweeper; the first failure met is returned. Later calls do nothing.
  Status Close();
  bool isClosed() const;

  const std::string& baseDir() const { return baseDir_; }
  const std::string& processDir() const { return processDir_; }
  const std::string& tmpDir() const { return tmpDir_; }

  // Registry of running foreground commands.
  Status registerForeground(std::string_view commandID, std::shared_ptr<commandRuntimeForeground> fg);
  void unregisterForeground(std::string_view commandID);
  // Held (shared) by a foreground run from just before its spawn until it is registered, so
  // that a stop of foreground processes waits for launches in flight and none escapes it.
  std::shared_lock<std::shared_mutex> holdForegroundLaunch() { return std::shared_lock(launchMu_); }
  size_t foregroundCount() const;
  // Managed background processes and running foreground commands, read together under the
  // service's lock (for the performance diagnostics).
  struct Counters {
    int64_t managedProcesses = 0;
    int64_t foregroundCommands = 0;
  };
  Counters counters() const;
  // The running foreground commands (for stopping those started at Full Access).
  std::vector<std::shared_ptr<commandRuntimeForeground>> foregroundSnapshot() const;

  // The home lease: callers under "home" or "host" take the one token in turn; other aliases
  // never wait. Waiting ends with the token, with Close ("RUNTIME_CLOSED") or with the caller's
  // token ("COMMAND_TIMEOUT" / "COMMAND_CANCELLED" "等待 Home 命令锁时已取消").
  Result<commandRootLease> acquireCommandRootLease(const CancelToken& ctx, std::string_view rootAlias);

  // Runs one foreground command and waits for it.
  commandRuntimeRun foreground(const CancelToken& ctx, commandRuntimeRequest req);

  // Stops the selected foreground commands (every one without a rule): each is marked as
  // stopped from outside, its supervisor and container closed and its tree stopped. The
  // first failure is returned; the rest are still stopped.
  Status stopForegroundProcessesMatching(const std::function<bool(const commandRuntimeForeground&)>& rule);
  // The foreground commands started at Full Access.
  Status stopForegroundFullAccessProcesses();

  // ---- Managed background processes ----

  // Starts a background process, or returns the identical one already running, or joins an
  // identical start in progress. The snapshot is filled whenever a process record exists,
  // also together with a failure.
  managedProcessResult startManagedProcess(const CancelToken& ctx, managedStartRequest req);
  // One process of the canvas, from memory or from its state file; "PROCESS_NOT_FOUND" for
  // an unknown id or a process of another canvas.
  Result<managedProcessSnapshot> getManagedProcess(std::string_view canvasID, std::string_view processID);
  // The canvas's processes, oldest start first: every active one and the 128 most recently
  // started others.
  std::vector<managedProcessSnapshot> listManagedProcesses(std::string_view canvasID);
  // The record in memory under the id (of any canvas), for the stop tool's own lookup.
  std::shared_ptr<managedCommandProcess> findManagedProcess(std::string_view processID) const;
  // Stops one process's tree (terminate, then kill after 2 s); with `wait`, returns once its
  // end has been recorded. A process that has ended is stopped already.
  Status stopManagedProcess(const std::shared_ptr<managedCommandProcess>& proc, bool wait);
  // Stops, with waiting, every process of the table the rule selects; the first failure is
  // returned and the rest are still stopped.
  Status stopManagedProcessesMatching(const std::function<bool(const managedCommandProcess&)>& rule);
  Status stopManagedProcessesByRootAlias(std::string_view rootAlias);
  Status stopManagedFullAccessProcesses();
  Status stopManagedLegacyHostProcesses();
  // Writes the process's state file ({id}.state.json, 0600) and records it in the history.
  Status persistManagedProcess(const std::shared_ptr<managedCommandProcess>& proc);
  // One page of a process's output: standard output first, then standard error with what
  // the limit leaves.
  Result<managedLogsPage> readManagedLogs(std::string_view canvasID, std::string_view processID,
                                          int64_t stdoutCursor, int64_t stderrCursor, int64_t maxBytes);

  // ---- History ----

  // The canvas's persisted processes not in `excluded` (at most 128), from the index, else
  // from the state files.
  std::vector<managedProcessSnapshot> listPersistedManagedProcesses(std::string_view canvasID,
                                                                    const std::set<std::string>& excluded);
  Result<managedProcessSnapshot> persistedManagedProcess(std::string_view canvasID, std::string_view processID);
  // Drops finished processes from memory beyond the 128 latest or 64 MiB in all.
  void pruneManagedProcessMemory();

  // ---- Scratch folders ----

  // Queues a finished command's scratch folder for removal by the sweeper (a record file in
  // the cleanup folder) and wakes the sweeper. A blank path, or one outside tmpDir or with a
  // missing or linked component, is left alone. `executable` is the program the command
  // started, kept for diagnosis.
  void queueCommandTempCleanup(const std::string& scratchPath, const std::string& executable);
  // One sweep of the queue (see commandTempSweeper::sweep).
  bool sweepCommandTempCleanup();
  const std::string& cleanupDir() const { return cleanupDir_; }

 private:
  friend class commandRootLease;
  friend struct managedProcessTestPeer;
  friend Result<std::unique_ptr<commandRuntimeExecutionService>> newCommandRuntimeExecutionService(
      const std::string& baseDir);
  commandRuntimeExecutionService(std::string baseDir, std::string processDir, std::string tmpDir);
  void releaseLease();

  // The sweeper task: sweeps, pausing 10 ms while work remains, else waiting for a wake, the
  // minute tick or the closed signal.
  void runCommandTempCleanup();
  static constexpr std::chrono::milliseconds kSweepPause{10};
  static constexpr std::chrono::seconds kSweepTick{60};

  // Managed starts.
  managedProcessResult startManagedProcessLeader(const CancelToken& ctx, const managedStartRequest& req,
                                                 const std::string& fingerprint);
  Result<std::shared_ptr<managedCommandProcess>> prepareManagedCommand(const std::string& id,
                                                                       const std::string& tempDir,
                                                                       const managedStartRequest& req);
  Status cleanupUnregisteredManagedProcess(const std::shared_ptr<managedCommandProcess>& proc);
  // The task of one launched process: copies its output into the logs, collects its end,
  // then finishes it as registered (the waiter) or unregistered (the clean-up).
  static void runManagedProcessTask(std::shared_ptr<commandRuntimeServiceAnchor> anchor,
                                    std::shared_ptr<managedCommandProcess> proc, proc::Child child);

  // Constant after construction.
  const std::string baseDir_;     // the engine's base directory, trimmed and cleaned
  const std::string processDir_;  // runtimes/command/processes (managed-process state)
  const std::string tmpDir_;      // runtimes/command/tmp (per-command scratch folders)
  const std::string cleanupDir_;  // runtimes/command/cleanup (queue records of the sweeper)
  const std::shared_ptr<commandRuntimeServiceAnchor> anchor_;
  // Fired by Close: ends the sweeper and the history import.
  std::stop_source closedStop_;
  // Set at construction; absent when the index could not be opened.
  std::unique_ptr<commandRuntimeHistoryStore> history_;
  std::unique_ptr<commandTempSweeper> sweeper_;
  std::thread sweeperThread_;
  // How logs write their segment files (tests stand in a failing disk); set before any start.
  managedLogWriteFunc logWrite_;

  // Serialises state-file writes and history rows. Taken before a record's lock.
  std::mutex persistMu_;

  // The sweeper's wake queue of one slot.
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wakePending_ = false;  // guarded by wakeMu_

  // Guards the tables and closed_. No process is signalled, waited for or closed under it.
  // Lock order: launchMu_, then mu_, then a process record's mu, then a log's lock.
  std::shared_mutex launchMu_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<commandRuntimeForeground>> foregrounds_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<managedCommandProcess>> processes_;       // guarded by mu_
  std::map<std::string, std::shared_ptr<managedProcessStart>> starts_;            // guarded by mu_
  bool closed_ = false;  // guarded by mu_

  // The one-shot closed signal and the lease token, both under leaseMu_ so that a waiter for
  // the lease wakes on either. Lock order: mu_ before leaseMu_.
  mutable std::mutex leaseMu_;
  std::condition_variable_any leaseCv_;
  bool closedSignal_ = false;   // guarded by leaseMu_
  bool leaseAvailable_ = true;  // guarded by leaseMu_: the token is in the queue
};

// Builds the service: trims and cleans the base directory ("Quarnel BaseDir 不能为空" when
// empty), creates the processes and tmp folders (0700), puts the lease token in place, opens
// the history index (the service runs without it when it cannot be opened) and starts the
// scratch sweeper.
Result<std::unique_ptr<commandRuntimeExecutionService>> newCommandRuntimeExecutionService(
    const std::string& baseDir);

}  // namespace quarnel::commands

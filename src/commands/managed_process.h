// Managed background processes: the long-running programs (development servers, watchers,
// build loops) that agents start through the command execution service and that outlive the
// tool call that started them. This header holds the start request, the process record with
// its states, the snapshot that every operation returns and that is stored as the state
// file, and the pure rules of a start (validation, the reuse fingerprint, the port checks).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "commands/process_log.h"
#include "commands/runtime_error.h"
#include "commands/sandbox.h"
#include "runtimes/component_store.h"

namespace quarnel::commands {

// Start-up window: the default for a window below one nanosecond, and the cap.
inline constexpr std::chrono::seconds kManagedStartupDefault{10};
inline constexpr std::chrono::seconds kManagedStartupMax{120};
// The port wait: poll period and the connect time-out of one probe.
inline constexpr std::chrono::milliseconds kManagedPortPoll{50};
inline constexpr std::chrono::milliseconds kManagedPortProbeTimeout{100};
// The clean-up window of a process that was launched but never registered.
inline constexpr std::chrono::seconds kManagedUnregisteredCleanup{3};
// Finished processes kept in memory, and their estimated size in all.
inline constexpr size_t kManagedFinishedInMemory = 128;
inline constexpr int64_t kManagedRetainedBytesLimit = 67108864;
// Finished processes a listing carries at most.
inline constexpr size_t kManagedListFinishedLimit = 128;

struct managedStartRequest {
  std::string CanvasID;
  std::string TaskID;
  std::string RootAlias;  // "" or "canvas", "home", "host"
  std::string RootPath;   // required
  std::string Command;    // required
  // As given: an absent list and an empty one are different starts.
  std::optional<std::vector<std::string>> Args;
  std::string Cwd;
  std::map<std::string, std::string> Env;
  std::vector<int> ExpectedPorts;
  std::chrono::nanoseconds StartupTimeout{0};
  std::string ProcessKey;
  int PermissionLevel = kPermissionWorkspaceWrite;
  bool AllowNetwork = false;
  bool StrictSandbox = false;
  bool LegacyHost = false;
  std::vector<std::string> DenyWritePaths;
};

// The view of a process that every operation returns, and its state file.
struct managedProcessSnapshot {
  std::string ProcessID;
  std::string CanvasID;
  std::string TaskID;
  std::string RootAlias;
  std::string Cwd;
  std::string Command;
  std::vector<std::string> Args;
  std::string ProcessKey;
  std::vector<int> ExpectedPorts;
  std::string Status;
  std::optional<int> ExitCode;
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<commandRuntimeError> Error;
  std::string CommandFilesystemScope;
  bool operator==(const managedProcessSnapshot&) const = default;
};

// The JSON object with the keys in order, empty members left out as the state file has them.
ordered_json managedProcessSnapshotJSON(const managedProcessSnapshot& snap);
// The state file's text: the JSON indented by two spaces.
std::string encodeManagedProcessSnapshot(const managedProcessSnapshot& snap);
// Decodes a state file; unknown keys are ignored, a member of the wrong type fails.
Result<managedProcessSnapshot> decodeManagedProcessSnapshot(std::string_view text);

// The finished-time text of a process that has not ended: the zero time.
inline constexpr const char* kManagedZeroTime = "0001-01-01T00:00:00Z";

// The failure of a start ended by the caller's token: "COMMAND_TIMEOUT" when its deadline
// passed, else "COMMAND_CANCELLED"; retryable.
Error commandRuntimeContextError(const CancelToken& ctx, std::string_view message);

// The checks made before anything else, in order: canvas, root, command, network and legacy
// host scope only at level 6, and no command line that detaches itself.
Status validateManagedStartRequest(const managedStartRequest& req);

// The reuse fingerprint: root alias, root path, command, arguments (absent and empty
// differ), working directory as shown, key, and the sandbox flags the request derives
// (Full Access, sandboxed, legacy host, network), so that a process is never handed to a
// request of another privilege.
std::string managedProcessFingerprint(const managedStartRequest& req);

// Each expected port must lie in 1..65535 and be free on 127.0.0.1 (and on ::1 where the
// machine has IPv6 loopback).
Status ensureManagedPortsAvailable(const std::vector<int>& ports);
// Every port accepts a connection on 127.0.0.1, or on ::1 when 127.0.0.1 refuses.
bool managedPortsReady(const std::vector<int>& ports);

class commandRuntimeExecutionService;
struct commandRuntimeServiceAnchor;

// One managed process. The members above `mu` are filled before the record is shared and
// are constant afterwards.
struct managedCommandProcess {
  std::string ID;
  std::string CanvasID;
  std::string RootAlias;
  std::string RootPath;
  std::string Cwd;
  std::string Command;
  std::vector<std::string> Args;
  std::string ProcessKey;
  std::string Fingerprint;
  std::vector<int> ExpectedPorts;
  std::string TaskID;
  bool legacyHost = false;
  bool fullAccess = false;
  bool strictSandbox = false;
  std::string tempDir;     // {tmpDir}/{canvas bucket}/{ID}
  std::string executable;  // the program launched (recorded with the scratch clean-up)
  std::vector<std::string> env;  // the started command's environment
  int pid = 0;                   // the launched process, leader of its own group
  SystemTime startedAt{};
  std::shared_ptr<managedCommandLog> stdoutLog;
  std::shared_ptr<managedCommandLog> stderrLog;

  mutable std::shared_mutex mu;
  std::unique_ptr<commandRuntimeProcessContainer> container;  // guarded by mu
  std::unique_ptr<commandRuntimeSupervisor> supervisor;       // guarded by mu
  std::optional<SystemTime> finishedAt;                       // guarded by mu
  std::optional<int> exitCode;                                // guarded by mu
  std::string status = "running";                             // guarded by mu
  bool stopRequested = false;                                 // guarded by mu
  std::optional<commandRuntimeError> lastError;               // guarded by mu

  // "running" or "stopping".
  bool isActive() const;
  // Exactly "running".
  bool isRunning() const;
  // Marks a stop: yes when the process was active (it is "stopping" now).
  bool beginStopping();
  // Each member is closed at most once, whoever comes first.
  Status closeContainer();
  Status closeSupervisor();
  managedProcessSnapshot snapshot() const;
  // The estimated memory the record keeps.
  int64_t retainedBytes() const;

  // The done signal: fired once the task that collects the process's end has finished all
  // its work (or, for a process never registered, its clean-up).
  void waitDone() const;
  // The end signal: fired once the process's group has ended (or its clean-up gave up on
  // it) and its container is closed, before the record of the end is written to disk; the
  // done signal implies it. A stop's grace and kill window measure the process up to here,
  // never the program's own writes after it.
  bool waitEndedUntil(std::chrono::steady_clock::time_point until) const;

 private:
  friend class commandRuntimeExecutionService;
  enum class Disposition { kPending, kRegistered, kUnregistered };

  void fireDone();
  void fireEnded();
  // Hands the process to its waiter (registered, with the execution-components hold that
  // the waiter keeps until it ends) or to the clean-up of an unregistered process.
  void setDisposition(Disposition d, runtimes::ExecutionComponentsHold hold);
  Disposition waitDisposition();
  void fireCleanupFinished();
  bool waitCleanupFinishedUntil(std::chrono::steady_clock::time_point until);

  mutable std::mutex sigMu_;
  mutable std::condition_variable sigCv_;
  bool done_ = false;                                  // guarded by sigMu_
  bool ended_ = false;                                 // guarded by sigMu_
  bool cleanupFinished_ = false;                       // guarded by sigMu_
  Disposition disposition_ = Disposition::kPending;    // guarded by sigMu_
  runtimes::ExecutionComponentsHold hold_;             // guarded by sigMu_
};

// A start in progress, joined by identical starts.
struct managedProcessStart {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;                 // guarded by mu
  managedProcessSnapshot snapshot;   // guarded by mu
  Status status = Ok();              // guarded by mu
};

// What a start gives back: the snapshot whenever a record exists (also with a failure), and
// the failure.
struct managedProcessResult {
  managedProcessSnapshot snapshot;
  Status status = Ok();
};

// Waits for the process's group to end, killing it once the grace has passed and the
// process is still active, and failing when it has not ended within the kill window after
// that; once it has ended, waits for its end to be fully handled (the record written).
Status waitCommandRuntimeTreeForManaged(const managedCommandProcess& proc, std::chrono::milliseconds grace,
                                        std::chrono::milliseconds killWindow);

}  // namespace quarnel::commands

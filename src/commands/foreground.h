// Foreground commands: the request of one agent command that is run and waited for, the
// bounded capture of its output, the record of a running command (its waiter collects the
// process's end), the detection of commands that try to leave work behind, and the stopping
// of a command's whole process tree.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"
#include "commands/runtime_error.h"
#include "commands/sandbox.h"

namespace quarnel::commands {

// Bytes of each output stream that a foreground command keeps.
inline constexpr size_t kForegroundOutputLimit = 204800;
// Time limits: the default for a limit that is not positive, and the cap.
inline constexpr std::chrono::seconds kDefaultCommandTimeout{120};
inline constexpr std::chrono::seconds kMaxCommandTimeout{86400};
// Stopping a tree: the grace after the terminate signal and the window after the kill.
inline constexpr std::chrono::milliseconds kTreeStopGrace{2000};
inline constexpr std::chrono::milliseconds kTreeKillWindow{1000};
inline constexpr std::chrono::milliseconds kTreePollTick{25};

struct commandRuntimeRequest {
  std::string CanvasID;
  std::string RootAlias;  // "canvas", "home" or "host"
  std::string RootPath;   // required
  std::string TempDir;    // empty: the runtime makes one
  std::string Command;    // a bare name on the command PATH, or an absolute path; required
  std::vector<std::string> Args;
  std::string Cwd;        // relative to the root; absolute only at level 6
  std::map<std::string, std::string> Env;
  std::string Stdin;
  std::chrono::milliseconds Timeout{0};  // not positive: 120 s; capped at 86,400 s
  int PermissionLevel = kPermissionWorkspaceWrite;
  bool AllowNetwork = false;   // only at level 6
  bool StrictSandbox = false;  // run inside the sandbox
  bool LegacyHost = false;     // never sandboxed; only at level 6
  std::vector<std::string> DenyWritePaths;
};

// The time limit a request asks for, defaulted and capped.
std::chrono::milliseconds effectiveCommandTimeout(std::chrono::milliseconds requested);

// The checks made before anything else: command and root present, network and legacy host
// scope only at level 6.
Status validateCommandRuntimeRequest(const commandRuntimeRequest& req);

// True when the command line (command and arguments joined by spaces, lower-cased) contains
// "nohup", "disown", "setsid", "daemon" or "start-stop-daemon" anywhere (also inside longer
// words, on purpose), ends with "&" after trimming, or contains " & ".
bool commandLooksDetached(std::string_view command, const std::vector<std::string>& args);

// Trimmed; empty, "." and "./" become ".".
std::string normalizeCommandCwdForResult(std::string_view cwd);

// True when `p` lies at or below `root`, both with their links resolved where possible.
bool commandPathWithin(const std::string& root, const std::string& p);

// Keeps at most `limit` bytes of what is written while counting every byte; never fails, so
// a full capture never blocks or breaks the command.
class commandOutputWriter {
 public:
  explicit commandOutputWriter(size_t limit) : limit_(limit) {}
  size_t Write(std::string_view bytes);
  // The kept bytes, followed by "\n...[truncated]" once bytes were dropped.
  std::string String() const;
  int64_t bytesSeen() const;
  bool truncated() const;

 private:
  mutable std::mutex mu_;
  size_t limit_;
  std::string buffer_;
  int64_t bytesSeen_ = 0;
  bool truncated_ = false;
};

// The failure for an unsuccessful end of the launched process ("exit status 3",
// "signal: killed"), recognisable by commandRuntimeExitCode.
Error commandProcessExitError(const proc::ExitStatus& status);
// For an outcome that is, or wraps, the unsuccessful end of the launched process: -1 when a
// signal ended it, else its exit status. None otherwise.
std::optional<int> commandRuntimeExitCode(const Error& outcome);

// With the sandbox in force and an outcome: "COMMAND_SANDBOX_UNAVAILABLE" when the standard
// error and the outcome show that the sandbox refused to start the command.
std::optional<commandRuntimeError> commandRuntimeSandboxStartupFailure(bool sandboxed,
                                                                       const Error& outcome,
                                                                       std::string_view stderrText);

// One running foreground command. Its waiter task copies the process's output into the two
// writers, feeds its standard input, and collects its end: the wait is over once the process
// has exited and both output streams have reached end of file.
class commandRuntimeForeground {
 public:
  struct Streams {
    std::shared_ptr<commandOutputWriter> stdoutWriter;
    std::shared_ptr<commandOutputWriter> stderrWriter;
    std::string stdinText;
  };

  // Takes the started process (with its pipes), the container and the supervisor, and starts
  // the waiter.
  static std::shared_ptr<commandRuntimeForeground> newCommandRuntimeForeground(
      proc::Child child, std::unique_ptr<commandRuntimeProcessContainer> container,
      std::unique_ptr<commandRuntimeSupervisor> supervisor, bool fullAccess, Streams streams);
  ~commandRuntimeForeground();
  commandRuntimeForeground(const commandRuntimeForeground&) = delete;
  commandRuntimeForeground& operator=(const commandRuntimeForeground&) = delete;

  int pid() const { return pid_; }
  bool fullAccess() const { return fullAccess_; }
  // The wait outcome: none for exit status 0, else the exit failure.
  Error error() const;
  // Each member is closed at most once, whoever comes first; a member already taken gives Ok.
  Status closeContainer();
  Status closeSupervisor();

  // Marks the command as being stopped from outside its run (the service's close, a stop of
  // Full Access commands), so that the run takes the stop's end as the command's outcome and
  // not as processes left behind.
  void markStopping() { stopping_.store(true); }
  bool stopping() const { return stopping_.load(); }

  // The done signal.
  bool isDone() const;
  // Waits until done or until `until`; true when done.
  bool waitDoneUntil(std::chrono::steady_clock::time_point until) const;
  // The same, also ending early when `stop` is requested.
  bool waitDoneUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point until) const;

 private:
  struct Shared;
  commandRuntimeForeground(int pid, bool fullAccess, std::shared_ptr<Shared> shared,
                           std::unique_ptr<commandRuntimeProcessContainer> container,
                           std::unique_ptr<commandRuntimeSupervisor> supervisor);

  const int pid_;
  const bool fullAccess_;
  std::atomic<bool> stopping_{false};
  // Shared with the waiter task, which may outlive the record.
  const std::shared_ptr<Shared> shared_;

  mutable std::shared_mutex mu_;
  std::unique_ptr<commandRuntimeProcessContainer> container_;  // guarded by mu_
  std::unique_ptr<commandRuntimeSupervisor> supervisor_;       // guarded by mu_
};

// The outcome of stopping a tree: the signal that ended it ("SIGTERM" or "SIGKILL").
struct treeStopOutcome {
  std::string signal;
  Status status;
};

// Terminate signal to the record's group, then waitCommandRuntimeTree with 2 s grace and a
// 1 s kill window.
treeStopOutcome stopForegroundCommandTree(const commandRuntimeForeground& fg);

// Waits until the record's end was collected and its group is gone, sending the kill signal
// once the grace has passed. Returns whether it had to kill.
Result<bool> waitCommandRuntimeTree(const commandRuntimeForeground& fg, std::chrono::milliseconds grace,
                                    std::chrono::milliseconds killWindow);

// For a process whose end was already collected: polls its group until it is gone, killing
// it once the grace has passed.
Status cleanupDetachedCommandRuntimeTree(int pid, std::chrono::milliseconds grace,
                                         std::chrono::milliseconds killWindow);

}  // namespace quarnel::commands

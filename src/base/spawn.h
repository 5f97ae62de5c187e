// Starting long-lived children: every child starts in a process group of its own (its group
// id equals its process id) so that it can be stopped as a tree, or in a session of its own
// (which is also such a group) when it must not reach the program's controlling terminal,
// with its standard streams and any extra descriptors mapped as asked, its signal mask and
// dispositions reset, and no other descriptor of ours leaking into it. Short runs whose
// output is wanted use RunProcess (base/process.h) instead.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::proc {

enum class Stdio {
  kInherit,  // the program's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe to the program (Child::stdin_fd / stdout_fd / stderr_fd)
  kStdout,   // standard error only: the same target as standard output
  kFd,       // SpawnOptions::stdio_fd, a descriptor of ours (the child shares it)
};

struct SpawnOptions {
  // The program: a path, or a bare name looked up (LookPath) on the PATH of `env`, or of
  // the program when env is unset.
  std::string path;
  // argv[0] first. Empty means { path }.
  std::vector<std::string> argv;
  // "KEY=value" entries; unset inherits the program's environment.
  std::optional<std::vector<std::string>> env;
  // Working directory; empty inherits.
  std::string cwd;
  // Start the child in a new process group whose id is its process id.
  bool new_process_group = true;
  // Start the child in a new session instead (setsid): it leads both the session and a new
  // process group whose id is its process id, and has no controlling terminal, so that it
  // cannot open the program's terminal (/dev/tty) to read it or push input into it. Takes
  // precedence over new_process_group.
  bool new_session = false;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // The descriptor of ours that streams in Stdio::kFd mode become; stays open in the program.
  int stdio_fd = -1;
  // Descriptors of ours that become 3, 4, ... in the child (in this order).
  std::vector<int> extra_fds;
  // A cgroup (v2) folder, open as this descriptor, that the child joins before anything else
  // (it writes its own id into the folder's cgroup.procs), so that it and everything it
  // starts live there from the first instruction; -1 stays in the program's cgroup. A
  // failed join fails the start.
  int cgroup_fd = -1;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); code is valid
  int code = -1;        // exit status, -1 when killed by a signal
  int signal = 0;       // the signal that ended it, 0 when it exited
  // "exit status 3", "signal: killed".
  std::string String() const;
  bool Success() const { return exited && code == 0; }
};

// A started child. Not copyable; moving transfers ownership of its descriptors. The
// destructor closes the descriptors but neither kills nor waits for the child.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Pipe ends held by the program, -1 when not piped or handed over.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void CloseStdin();
  // Hand over a pipe end: the caller owns it from then on.
  int ReleaseStdin();
  int ReleaseStdout();
  int ReleaseStderr();

  // Waits for the child to end and reaps it. Blocks; call from a thread that may wait.
  Result<ExitStatus> Wait();
  // Waits up to `timeout`; nullopt (not an error) while it is still running.
  Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);
  // A descriptor that becomes readable when the child ends (a pidfd), -1 if unsupported.
  int pidfd() const { return pidfd_; }
  bool waited() const { return waited_; }

 private:
  friend Result<Child> Spawn(const SpawnOptions& options);
  void CloseAll();
  Result<std::optional<ExitStatus>> Reap(int flags);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool waited_ = false;
  ExitStatus status_;
};

// Starts a child. Fails when the program cannot be found or started, worded as
// "fork/exec <path>: <reason>", when the working folder cannot be entered, worded as
// "chdir <folder>: <reason>", or when the cgroup cannot be joined, worded as
// "join cgroup: <reason>" (errno kept in all).
Result<Child> Spawn(const SpawnOptions& options);

// Signals the process group whose id is pgid; a group that no longer exists is success.
Status SignalGroup(pid_t pgid, int sig);
// True when signal 0 reaches the group.
bool GroupAlive(pid_t pgid);

// Makes this program a child subreaper and starts the process-wide reaper of adopted
// orphans: a zombie that is our child but was not started through Spawn is reaped when
// SIGCHLD arrives, so group checks are not fooled by zombies. Children started through
// Spawn are left to their owners' Wait. Safe to call more than once.
void EnableSubreaper();

// Marks a child that was started by other means (for example by RunProcess) as owned, so
// that the orphan reaper leaves its exit status to its owner; and the reverse.
void TrackOwnedChild(pid_t pid);
void UntrackOwnedChild(pid_t pid);

}  // namespace quarnel::proc

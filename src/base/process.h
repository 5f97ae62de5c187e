// Running a child program to its end: its own process group, a chosen environment and
// working folder, bounded output capture, a time-out and cancellation that stop the whole
// group. For short runs whose output is wanted (version probes, helper scripts); long-lived
// supervised processes are managed elsewhere.
//
// Long-lived children (Spawn, Child, SignalGroup, GroupAlive, EnableSubreaper) are in
// base/spawn.h, included here so that one include gives both.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/spawn.h"

namespace quarnel {

// What becomes of the child's error output.
enum class ErrorOutputMode {
  kCombined,  // into the same buffer as standard output, in arrival order
  kSeparate,  // into its own buffer
  kDiscard,   // to /dev/null
};

struct ProcessOptions {
  // The program: a path, or a bare name looked up on the program's own PATH (LookPath).
  std::string program;
  // The arguments after the program name (argv[0] is the program as given).
  std::vector<std::string> args;
  // KEY=value entries; nullopt passes the program's own environment on unchanged.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; empty keeps the program's.
  std::string dir;
  // Written to the child's standard input, which is then closed; empty gives /dev/null.
  std::string input;
  ErrorOutputMode error_output = ErrorOutputMode::kCombined;
  // Bytes kept of each captured stream; the rest is read and dropped (output_truncated).
  size_t output_limit = 16u << 20;
  // Keep the last output_limit bytes of each stream rather than the first (for programs
  // whose failure is told at the end of their output).
  bool keep_output_tail = false;
  // Start the child in a session of its own (setsid) rather than only a process group, so
  // that it cannot reach the program's controlling terminal.
  bool new_session = false;
  // Time allowed for the run, 0 for none. On expiry the group is stopped.
  std::chrono::milliseconds timeout{0};
  // Stopping the group: with a grace period the terminate signal goes first and the kill
  // signal follows when the grace has passed; without one the group is killed at once.
  std::chrono::milliseconds kill_grace{0};
  // Called once with the child's process id right after it started.
  std::function<void(int pid)> on_started;
};

struct ProcessResult {
  int pid = 0;
  int exit_code = -1;  // the exit status when the child exited; -1 when a signal ended it
  int term_signal = 0; // the signal that ended it, else 0
  bool timed_out = false;
  bool canceled = false;
  bool output_truncated = false;
  std::string output;        // standard output (with error output when combined)
  std::string error_output;  // error output in ErrorOutputMode::kSeparate

  // Ok when the child exited with status 0; otherwise the failure in words:
  // "context deadline exceeded" after the time-out, "context canceled" after cancellation,
  // "exit status <n>", or "signal: <name>" ("signal: killed").
  Status status() const;
};

// Starts the program in a new process group (its id is the child's pid) with default signal
// dispositions and an empty signal mask, and waits until it has ended and its output pipes
// are closed. When the leader has ended, whatever is left of its group is killed so that a
// stray descendant cannot keep the run open. Errors are only for a program that could not
// be started ("fork/exec <program>: <reason>", or "chdir <dir>: <reason>" when the working
// folder cannot be entered); how the run ended is in the result.
Result<ProcessResult> RunProcess(const ProcessOptions& options, std::stop_token stop = {});
// The same bound to a cancellation token: its stop ends the run as canceled, its deadline
// shortens the time-out (ending as timed out). A token that is already done gives its error
// without starting anything.
Result<ProcessResult> RunProcess(const ProcessOptions& options, const CancelToken& cancel);

// Runs the program and folds the result into one outcome: its captured output (untrimmed)
// with the run's status. A program that could not start gives its error and no
// output.
struct ProcessOutcome {
  std::string output;
  Status status;
};
ProcessOutcome RunProcessOutput(const ProcessOptions& options, std::stop_token stop = {});
ProcessOutcome RunProcessOutput(const ProcessOptions& options, const CancelToken& cancel);

// The PATH lookup of a program name. A name holding "/" is tested itself. Otherwise each
// absolute folder of `path_list` (the program's PATH when nullopt) is tried in order; empty
// and relative elements are skipped so that the answer never depends on the working folder.
// The first regular file with an execute permission bit wins. None gives
// "exec: %q: executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name,
                             std::optional<std::string_view> path_list = std::nullopt);

// The executable of a running process as the kernel knows it (/proc/<pid>/exe), with the
// " (deleted)" mark of a replaced file removed. An error when the process is gone or not
// ours to inspect.
Result<std::string> ProcessExecutable(int pid);

// The ids of every process visible in /proc; the error of reading /proc.
Result<std::vector<int>> ListProcessIDs();

}  // namespace quarnel

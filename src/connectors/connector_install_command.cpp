/*
 * Runs one installer command as a child process and turns its two output streams into log lines.
 * The command runner builds the spawn options and a line-reading drain and passes both to the
 * process runner, which starts the child, reads each pipe on its own thread and waits in a loop
 * that notices the end of the token. The child gets its own session, so killing its process group
 * also reaches the helpers that stay in it. Both readers are joined before the result is chosen.
 */
#include "connectors/connector_install_command.h"

#include <signal.h>

#include <thread>

#include "base/json.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "commands/environment.h"
#include "commands/sandbox.h"

namespace quarnel::connectors {

Status runCanvasConnectorInstallCommand(const CancelToken& cancel, const std::function<void(std::string)>& log,
                                        const std::string& workDir, const std::string& executable,
                                        const std::map<std::string, std::string>& extraEnv,
                                        const std::vector<std::string>& arguments) {
  auto emit = [&](std::string line) {
    if (log) log(std::move(line));
  };
  emit("> " + path::Base(executable) + " " + JoinStrings(arguments, " "));
  auto env = commands::commandRuntimeHostEnvironment(workDir, extraEnv);
  if (!env) return Fail(env.error());
  if (cancel.Done()) return Fail(cancel.Err());

  proc::SpawnOptions spawn;
  spawn.path = executable;
  // The executable fills argv[0], so the arguments start at index 1.
  spawn.argv.push_back(executable);
  spawn.argv.insert(spawn.argv.end(), arguments.begin(), arguments.end());
  spawn.env = std::move(*env);
  spawn.cwd = workDir;
  spawn.new_session = true;
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kPipe;
  // The drain holds emit by reference, which works because this call returns only after both
  // reader threads have been joined.
  return runCanvasConnectorProcess(cancel, std::move(spawn), [&emit](int fd) {
    (void)ReadLines(
        fd, kCanvasConnectorInstallLineLimit,
        [&emit](std::string line) {
          std::string text = TrimSpace(line);
          if (!text.empty()) emit(std::move(text));
        },
        kCanvasConnectorInstallReadBuffer);
  });
}

Status runCanvasConnectorProcess(const CancelToken& cancel, proc::SpawnOptions spawn,
                                 const std::function<void(int fd)>& drain) {
  if (cancel.Done()) return Fail(cancel.Err());
  auto started = proc::Spawn(spawn);
  if (!started) return Fail(started.error());
  proc::Child child = std::move(*started);
  const int pid = child.pid();

  std::jthread out, err;
  if (child.stdout_fd() >= 0) out = std::jthread(drain, child.stdout_fd());
  if (child.stderr_fd() >= 0) err = std::jthread(drain, child.stderr_fd());

  // A stop kills the group at once; a deadline is noticed by the wait below.
  std::stop_callback onStop(cancel.stop_token(), [pid] { (void)commands::TerminateProcessTree(pid, true); });
  Result<proc::ExitStatus> status = Fail("wait: not started");
  for (;;) {
    auto remaining = cancel.Remaining();
    if (cancel.Done()) {
      (void)commands::TerminateProcessTree(pid, true);
      status = child.Wait();
      break;
    }
    // With no deadline the wait is cut into 24-hour turns; a turn that ends without an exit leaves
    // the inner optional empty, and the loop looks at the token again.
    auto waited = child.WaitFor(remaining ? *remaining : std::chrono::milliseconds(std::chrono::hours(24)));
    if (!waited) {
      (void)commands::TerminateProcessTree(pid, true);
      status = Fail(waited.error());
      break;
    }
    if (waited->has_value()) {
      status = **waited;
      break;
    }
  }
  // Whatever the command left behind in its group would hold the pipes open.
  (void)commands::TerminateProcessTree(pid, true);
  if (out.joinable()) out.join();
  if (err.joinable()) err.join();
  // The token comes before the exit status: a child killed by the stop would otherwise be reported
  // as ended by a signal.
  if (cancel.Done()) return Fail(cancel.Err());
  if (!status) return Fail(status.error());
  if (!status->Success()) return Fail(status->String());
  return Ok();
}

Status writeCanvasConnectorAtomicFile(const std::string& path, std::string_view bytes, unsigned mode) {
  return WriteFileAtomic(path, bytes, mode);
}

}  // namespace quarnel::connectors

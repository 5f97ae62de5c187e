// The launch of a supervised command, shared by the foreground commands and the managed
// processes: the command is built (inside the sandbox or plain, as the request asks), given
// its working folder and environment, rewritten to run under the supervisor script, and
// started in a session (and so a process group) of its own with its output on pipes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"
#include "commands/sandbox.h"

namespace quarnel::commands {

// The sandbox choices a request makes; foreground and managed requests carry the same fields.
struct commandSandboxChoices {
  bool allowNetwork = false;
  std::vector<std::string> denyWritePaths;
  bool strictSandbox = false;
  bool legacyHost = false;
};

template <class Request>
commandSandboxChoices sandboxChoicesOf(const Request& req) {
  return {req.AllowNetwork, req.DenyWritePaths, req.StrictSandbox, req.LegacyHost};
}

// The program a command runs, with its arguments (without its name) and its environment
// (KEY=value).
struct commandProgram {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
};

// The program for a request's command at the permission level: the executable looked up,
// shell arguments normalised below full access, the managed npm and npx run through the
// managed Node, and the command environment (whose folders go into `tempDir`). The look-ups'
// errors come back unchanged.
Result<commandProgram> resolveCommandProgram(const std::string& root, std::string_view command,
                                             const std::vector<std::string>& args, const std::string& tempDir,
                                             const std::map<std::string, std::string>& env, int level);

// Everything a supervised command is made of, after the request's lookups.
struct commandLaunchSpec {
  std::string root;           // the command root
  std::string workDir;        // absolute working folder
  std::string tempDir;        // the command's temporary folder
  std::string supervisorDir;  // where the supervisor script is written
  commandProgram program;
  commandSandboxChoices sandbox;
};

struct supervisedCommand {
  Command command;
  std::unique_ptr<commandRuntimeSupervisor> supervisor;
  // Closed once the command's process group has ended or been stopped.
  std::unique_ptr<commandRuntimeProcessContainer> container;
};

// Builds the command, makes its process container (commands/process_container.h) and
// prepares its supervisor. The supervisor folder is added to the
// deny-write paths when it lies within the root: the script runs outside the sandbox, so a
// root at or above the runtime's scratch area must still not let the command rewrite it.
// Failures: "COMMAND_SANDBOX_UNAVAILABLE" (retryable) with the builder's message, and
// "PROCESS_SUPERVISOR_UNAVAILABLE" (retryable) with `supervisorFailure` followed by the
// container's or the supervisor's error.
Result<supervisedCommand> prepareSupervisedCommand(const commandLaunchSpec& spec,
                                                   std::string_view supervisorFailure);

// What quarnel::proc::Spawn is given for a prepared command: its program, arguments,
// environment, folder, descriptors and process container's cgroup, a new session (the command leads it and its process
// group, and has no controlling terminal: it cannot open the program's terminal to read it
// or push input into it), stdout and stderr on pipes.
proc::SpawnOptions supervisedSpawnOptions(const Command& command, proc::Stdio stdinMode);

}  // namespace quarnel::commands

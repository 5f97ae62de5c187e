/*
 * Turns a request into something that can be spawned, in three steps called in order.
 * resolveCommandProgram finds the executable, arguments and environment; prepareSupervisedCommand
 * builds the command around them and adds container and supervisor; supervisedSpawnOptions maps
 * the finished command to spawn options. A failure in either of the first two returns an error and
 * no partial result.
 */
#include "commands/command_launch.h"

#include "base/paths.h"
#include "commands/environment.h"
#include "commands/foreground.h"
#include "commands/process_container.h"
#include "commands/runtime_error.h"
#include "runtimes/managed_node.h"

namespace quarnel::commands {

Result<commandProgram> resolveCommandProgram(const std::string& root, std::string_view command,
                                             const std::vector<std::string>& args, const std::string& tempDir,
                                             const std::map<std::string, std::string>& env, int level) {
  auto executable = resolveCommandRuntimeExecutableForPermission(root, command, level);
  if (!executable) return Fail(executable.error());
  std::vector<std::string> shellArgs = args;
  if (level != kPermissionFullAccess) {
    // The base name comes from the resolved file, not from what was typed, so the shell test sees
    // what will really run: where sh is a link to dash, it gets "dash".
    shellArgs = normalizeCommandShellArgs(path::Base(*executable), shellArgs, commandRuntimePath(root));
  }
  auto [program, programArgs] = runtimes::ManagedPackageManagerCommand(*executable, shellArgs);
  auto environment = commandRuntimeEnvironmentForPermission(root, tempDir, env, level);
  if (!environment) return Fail(environment.error());
  return commandProgram{std::move(program), std::move(programArgs), std::move(*environment)};
}

Result<supervisedCommand> prepareSupervisedCommand(const commandLaunchSpec& spec,
                                                   std::string_view supervisorFailure) {
  CommandSandboxOptions options;
  options.root_path = spec.root;
  options.work_dir = spec.workDir;
  options.temp_dir = spec.tempDir;
  options.allow_network = spec.sandbox.allowNetwork;
  options.executable = spec.program.path;
  options.args = spec.program.args;
  options.deny_write_paths = spec.sandbox.denyWritePaths;
  if (commandPathWithin(spec.root, spec.supervisorDir)) options.deny_write_paths.push_back(spec.supervisorDir);
  options.strict_sandbox = spec.sandbox.strictSandbox;
  options.legacy_host = spec.sandbox.legacyHost;
  auto built = buildCommandRuntimeCommand(options);
  if (!built) return Fail(commandRuntimeFailure("COMMAND_SANDBOX_UNAVAILABLE", built.error().text(), true));

  supervisedCommand launch;
  // Order matters from here on. Working folder and environment replace whatever the builder set,
  // the container is then applied to that command, and the supervisor comes last because it wraps
  // the result of the earlier steps.
  launch.command = std::move(*built);
  launch.command.dir = spec.workDir;
  launch.command.env = spec.program.env;
  auto container = newCommandRuntimeProcessContainer();
  if (!container) {
    return Fail(commandRuntimeFailure("PROCESS_SUPERVISOR_UNAVAILABLE",
                                      std::string(supervisorFailure) + container.error().text(), true));
  }
  // Owned by launch before the supervisor is prepared, so a failure there releases the container
  // when launch goes out of scope.
  launch.container = std::move(*container);
  applyCommandRuntimeProcessContainer(*launch.container, &launch.command);
  auto prepared = prepareCommandRuntimeSupervisor(&launch.command, spec.supervisorDir);
  if (!prepared) {
    return Fail(commandRuntimeFailure("PROCESS_SUPERVISOR_UNAVAILABLE",
                                      std::string(supervisorFailure) + prepared.error().text(), true));
  }
  launch.supervisor = std::move(*prepared);
  return launch;
}

// Reads the command as it stands, so it must come after the supervisor has rewritten it. Only the
// stdin mode is the caller's choice.
proc::SpawnOptions supervisedSpawnOptions(const Command& command, proc::Stdio stdinMode) {
  proc::SpawnOptions spawn;
  spawn.path = command.path;
  spawn.argv = command.args;
  spawn.env = command.env;
  spawn.cwd = command.dir;
  spawn.new_session = true;
  spawn.stdin_mode = stdinMode;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kPipe;
  spawn.extra_fds = command.extra_fds;
  spawn.cgroup_fd = command.cgroup_fd;
  return spawn;
}

}  // namespace quarnel::commands

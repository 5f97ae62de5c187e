/*
 * Turns a backend's policy into sandbox rules and a launch command. The rules and the guard's
 * options are made first, then combined with the two launcher programs into one command line; a
 * missing launcher ends the build before that. The supervisor step comes last and works on the
 * finished command, with a folder of its own for each instance.
 */
#include "webapps/web/sandbox.h"

#include <algorithm>

#include "base/paths.h"

namespace quarnel::webapps::web {

namespace {

void appendUnique(std::vector<std::string>& list, const std::string& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

WebSandbox webSandboxRules(const std::string& executable, const webSandboxPolicy& policy) {
  WebSandbox out;
  commands::SandboxRules& rules = out.rules;
  std::vector<std::string> readable = {policy.bundle, policy.data, policy.temp};
  readable.insert(readable.end(), policy.readOnly.begin(), policy.readOnly.end());
  for (const auto& root : commands::sandboxPlatformToolRoots(executable)) appendUnique(readable, root);
  // The executable's folder and the one above it, or only the file where those would open
  // the home folder.
  commands::sandboxExecutableGrants(executable, rules);
  // sandboxExecutableGrants has put its paths into the rules, so they are merged before the next
  // line overwrites read_paths with the widened list.
  readable.insert(readable.end(), rules.read_paths.begin(), rules.read_paths.end());
  rules.read_paths = commands::sandboxPathVariants(readable);
  rules.read_files = commands::sandboxPathVariants(rules.read_files);

  // Data and temp appear in both lists; the bundle is only in the readable one.
  std::vector<std::string> writable = {policy.data, policy.temp};
  writable.insert(writable.end(), policy.readWrite.begin(), policy.readWrite.end());
  rules.write_paths = commands::sandboxPathVariants(writable);

  rules.work_dir = policy.cwd.empty() ? policy.bundle : policy.cwd;
  // With Internet access the resolver folder is readable, as for commands with network.
  rules.allow_network = policy.internet;
  // A policy with port 4000 and no Internet gives "--listen-port 4000 --outbound none".
  out.guardOptions = {"--listen-port", std::to_string(policy.port), "--outbound",
                      policy.internet ? "public" : "none"};
  return out;
}

Result<commands::Command> buildWebSandboxCommand(const webSandboxPolicy& policy, const std::string& executable,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env,
                                                 const WebSandboxLaunchers& launchers) {
  auto bwrap = commands::sandboxBubblewrapPath(launchers.bwrap);
  if (!bwrap) return Fail(bwrap.error());
  auto netguard = commands::sandboxNetguardProgram(launchers.netguard);
  if (!netguard) return Fail(netguard.error());
  WebSandbox sandbox = webSandboxRules(executable, policy);
  if (!launchers.resolvConf.empty()) {
    // Appended before the command is built, since sandboxLaunchCommand receives the finished
    // options.
    sandbox.guardOptions.insert(sandbox.guardOptions.end(), {"--resolv-conf", launchers.resolvConf});
  }
  commands::Command cmd =
      commands::sandboxLaunchCommand(*netguard, sandbox.guardOptions, *bwrap, sandbox.rules, executable, args);
  // Replaces whatever environment the command had with exactly the caller's list.
  cmd.env = env;
  return cmd;
}

std::string webSupervisorDir(const std::string& baseDir, const std::string& instanceID) {
  // prepareCommandRuntimeSupervisor gets this folder; the service manager computes the same path
  // to remove it on stop, so both must use this function.
  return path::Join({baseDir, "web_runtime", "supervisors", "instance-" + instanceID});
}

Result<std::unique_ptr<commands::commandRuntimeSupervisor>> superviseWebCommand(commands::Command* command,
                                                                                const std::string& baseDir,
                                                                                const std::string& instanceID) {
  return commands::prepareCommandRuntimeSupervisor(command, webSupervisorDir(baseDir, instanceID));
}

}  // namespace quarnel::webapps::web

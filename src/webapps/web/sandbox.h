// The sandbox of a web app's backend: the rules made from its policy, and the command that
// runs it under bubblewrap and the network guard's app-backend policy, supervised as every
// sandboxed command is. A backend never runs unconfined: without either launcher nothing is
// built.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "commands/sandbox.h"
#include "webapps/web/command.h"

namespace quarnel::webapps::web {

struct WebSandbox {
  commands::SandboxRules rules;
  // The network guard's options (before "--"): the listening port and the outbound mode.
  std::vector<std::string> guardOptions;
};

// The sandbox for running `executable` under `policy`. Readable: the bundle, the data and
// temporary folders, the executable's grants (commands::sandboxExecutableGrants), the
// read-only grants and the tool roots that hold the executable; writable: the data and
// temporary folders and the read-write grants; every list widened with
// commands::sandboxPathVariants. Working folder: the policy's, else the bundle. The guard
// allows listening on the policy's port only, and outbound traffic to other machines only
// with Internet access ("--outbound public"), else none at all.
WebSandbox webSandboxRules(const std::string& executable, const webSandboxPolicy& policy);

// Where the launchers are; empty picks the default places (tests point them elsewhere).
struct WebSandboxLaunchers {
  std::string bwrap;
  std::string netguard;
  // The resolver configuration the guard reads its name servers from (empty: the system's).
  std::string resolvConf;
};

// The backend's command: the network guard with the policy's options, bubblewrap with the
// rules, then the executable and the arguments; exactly the given environment; the working
// folder of the rules. Fails, without building anything, when bubblewrap or the guard is
// missing ("Linux bubblewrap 沙箱不可用: ...", "Linux 命令网络隔离组件不可用: ...").
Result<commands::Command> buildWebSandboxCommand(const webSandboxPolicy& policy, const std::string& executable,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env,
                                                 const WebSandboxLaunchers& launchers = {});

// The folder of one instance's supervisor script: <base>/web_runtime/supervisors/instance-<id>,
// outside every folder the backend may write.
std::string webSupervisorDir(const std::string& baseDir, const std::string& instanceID);

// Wraps the command in the command supervisor (commands::prepareCommandRuntimeSupervisor)
// with its script in webSupervisorDir.
Result<std::unique_ptr<commands::commandRuntimeSupervisor>> superviseWebCommand(commands::Command* command,
                                                                                const std::string& baseDir,
                                                                                const std::string& instanceID);

}  // namespace quarnel::webapps::web

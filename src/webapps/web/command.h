// A web app's backend as a command: the exact command line, the complete environment and
// the sandbox policy, made from the manifest's runtime.web, the approved folder grants and
// the instance's places.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "packages/manifest/record.h"
#include "webapps/web/grants.h"

namespace quarnel::webapps::web {

// What the backend's sandbox allows.
struct webSandboxPolicy {
  std::string bundle;  // the app package (links resolved)
  std::string data;    // <base>/app_data/<appId>
  std::string temp;    // the instance's temporary folder
  std::string cwd;     // the backend's working folder
  std::vector<std::string> readOnly;   // granted folders with read access
  std::vector<std::string> readWrite;  // granted folders with read-write access
  int port = 0;                        // the one port the backend may listen on
  bool internet = false;               // runtime.web.network is "internet"
};

struct PreparedWebCommand {
  std::string executable;
  // The arguments after the program name.
  std::vector<std::string> args;
  // NAME=value entries, the backend's whole environment.
  std::vector<std::string> env;
  webSandboxPolicy policy;
};

// The file name of the embedded adapter that moves an app's own HTTP server onto the
// backend's address (written into the instance's temporary folder).
inline constexpr const char* kHTTPServerAdapterName = "http-server-adapter.py";

// Prepares the backend of `manifest` for one instance: the web runtime of this machine's
// platform, the working folder and executable resolved inside the package (or a managed
// runtime by name), the QUARNEL_* variables and one QUARNEL_DATA_<ID> per granted folder,
// the arguments expanded against those variables only, the managed npm or npx rewritten onto
// Node, a fixed search path, and Python started without its site module ("-S"), with the
// http-server adapter in front of the entry script when the manifest asks for it.
Result<PreparedWebCommand> prepareWebCommand(const std::string& bundleRoot, const std::string& dataDir,
                                             const std::string& tempDir, int port, const std::string& origin,
                                             const packages::Manifest& manifest,
                                             const WebPermissionProfile& profile);

// Expands $NAME and ${NAME} in `arg` from `vars` (nothing else is consulted). A reference to
// a name not in `vars`, one-character special names ($1, $-, ...) included, fails with
// "runtime.web.args 引用了未知变量: <name>"; a "$" that starts no name stays as it is; "${}" and
// an unclosed "${" are dropped.
Result<std::string> expandWebArgument(const std::string& arg,
                                      const std::vector<std::pair<std::string, std::string>>& vars);

}  // namespace quarnel::webapps::web

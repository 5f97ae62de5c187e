#include "webapps/web/command.h"

#include <stdlib.h>

#include "base/host_platform.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "packages/manifest/shared_service.h"
#include "packages/manifest/web.h"
#include "runtimes/managed_node.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::webapps::web {

namespace {

// Runs the app's entry script as the main module after moving every HTTP server it makes
// onto QUARNEL_HOST:QUARNEL_PORT. Only the listening address changes: the handler and the
// other constructor arguments pass through, and the script sees its own argument vector and
// its own folder first on the module path.
constexpr const char* kHTTPServerAdapter = R"PY(import os
import runpy
import sys
import http.server

_address = (os.environ["QUARNEL_HOST"], int(os.environ["QUARNEL_PORT"]))
_init = http.server.HTTPServer.__init__


def _bind_backend_address(self, server_address, *args, **kwargs):
    _init(self, _address, *args, **kwargs)


http.server.HTTPServer.__init__ = _bind_backend_address
del sys.argv[0]
sys.path[0] = os.path.dirname(sys.argv[0])
runpy.run_path(sys.argv[0], run_name="__main__")
)PY";

bool isShellSpecial(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a "$" at the start of `s` and how many characters it takes; an empty name
// with a width drops those characters, an empty name without one keeps the "$".
std::pair<std::string, size_t> shellName(std::string_view s) {
  if (s[0] == '{') {
    if (s.size() > 2 && isShellSpecial(s[1]) && s[2] == '}') return {std::string(s.substr(1, 1)), 3};
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {"", 2};
        return {std::string(s.substr(1, i - 1)), i + 1};
      }
    }
    return {"", 1};
  }
  if (isShellSpecial(s[0])) return {std::string(s.substr(0, 1)), 1};
  size_t i = 0;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return {std::string(s.substr(0, i)), i};
}

bool isPython(const std::string& executable) { return HasPrefix(ToLower(path::Base(executable)), "python"); }

}  // namespace

Result<std::string> expandWebArgument(const std::string& arg,
                                      const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out;
  size_t i = 0;
  for (size_t j = 0; j < arg.size(); ++j) {
    if (arg[j] != '$' || j + 1 >= arg.size()) continue;
    out.append(arg, i, j - i);
    auto [name, width] = shellName(std::string_view(arg).substr(j + 1));
    if (name.empty()) {
      if (width == 0) out.push_back('$');
    } else {
      auto it = std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == name; });
      if (it == vars.end()) return Fail("runtime.web.args 引用了未知变量: " + name);
      out += it->second;
    }
    j += width;
    i = j + 1;
  }
  if (i < arg.size()) out.append(arg, i, std::string::npos);
  return out;
}

Result<PreparedWebCommand> prepareWebCommand(const std::string& bundleRoot, const std::string& dataDir,
                                             const std::string& tempDir, int port, const std::string& origin,
                                             const packages::Manifest& manifest,
                                             const WebPermissionProfile& profile) {
  // 1. The runtime of this machine's platform.
  auto platform = packages::webRuntimeForPlatform(manifest.web(), HostOS(), HostArch());
  if (!platform.status) return Fail(platform.status.error());
  const packages::WebRuntimeSpec& web = platform.spec;

  // 2-3. The policy and the working folder.
  PreparedWebCommand out;
  webSandboxPolicy& policy = out.policy;
  policy.bundle = bundleRoot;
  policy.data = dataDir;
  policy.temp = tempDir;
  policy.port = port;
  policy.internet = web.network == "internet";
  auto cwd = webBundlePath(bundleRoot, web.workingDir);
  if (!cwd) return Fail(cwd.error());
  policy.cwd = *cwd;

  // 4. The executable: a runtime by name, or a file of the package; links resolved.
  std::string executable;
  if (web.executable.find('/') == std::string::npos) {
    auto resolved = runtimes::ResolveExecutable(web.executable);
    if (!resolved) return Fail(resolved.error());
    auto found = LookPath(*resolved);
    if (!found) return Fail(found.error());
    executable = *found;
  } else {
    auto inside = webBundlePath(bundleRoot, web.executable);
    if (!inside) return Fail(inside.error());
    executable = *inside;
  }
  auto real = path::EvalSymlinks(executable);
  if (!real) return Fail(real.error());
  executable = *real;

  // 5-6. The variables, then one per granted data folder.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"QUARNEL_HOST", "127.0.0.1"},      {"QUARNEL_PORT", std::to_string(port)},
      {"QUARNEL_APP_DIR", bundleRoot},    {"QUARNEL_APP_DATA_DIR", dataDir},
      {"QUARNEL_TEMP_DIR", tempDir},      {"QUARNEL_ORIGIN", origin},
  };
  for (const auto& d : web.dataDirectories) {
    auto it = profile.directories.find(d.id);
    if (it == profile.directories.end() || it->second.empty()) continue;
    std::string upper = d.id;
    for (auto& c : upper) c = static_cast<char>(::toupper(static_cast<unsigned char>(c)));
    vars.emplace_back("QUARNEL_DATA_" + upper, it->second);
    (d.access == "read-write" ? policy.readWrite : policy.readOnly).push_back(it->second);
  }

  // 7. The arguments.
  std::vector<std::string> args;
  for (const auto& a : web.args) {
    auto expanded = expandWebArgument(a, vars);
    if (!expanded) return Fail(expanded.error());
    args.push_back(std::move(*expanded));
  }

  // 8. The managed npm and npx run as Node with their script.
  std::tie(executable, args) = runtimes::ManagedPackageManagerCommand(executable, args);

  // 9-10. The search path and the Python path.
  const std::string searchPath = JoinStrings({path::Dir(executable), path::Join({bundleRoot, "bin"}), "/usr/bin",
                                              "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"},
                                             ":");
  std::vector<std::string> pythonPath;
  for (const auto& p : web.pythonPath) {
    auto resolved = webBundlePath(bundleRoot, p);
    if (!resolved) return Fail(resolved.error());
    pythonPath.push_back(*resolved);
  }

  // 11. The environment, and nothing else.
  const std::string home = path::Join({dataDir, "home"});
  std::vector<std::string>& env = out.env;
  env = {"PATH=" + searchPath,
         "HOME=" + home,
         "USERPROFILE=" + home,
         "TMPDIR=" + tempDir,
         "TMP=" + tempDir,
         "TEMP=" + tempDir,
         "XDG_CACHE_HOME=" + path::Join({dataDir, "cache"}),
         "XDG_DATA_HOME=" + dataDir,
         "PYTHONUNBUFFERED=1",
         "PYTHONDONTWRITEBYTECODE=1",
         "PYTHONNOUSERSITE=1"};
  for (const char* name : {"LANG", "LC_ALL", "SystemRoot", "WINDIR", "SystemDrive"}) {
    const char* value = ::getenv(name);
    if (value != nullptr && *value != '\0') env.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  if (!pythonPath.empty()) env.push_back("PYTHONPATH=" + JoinStrings(pythonPath, ":"));

  // 12. Python: the adapter in front of the entry script, and never the site module.
  const bool python = isPython(executable);
  if (!web.pythonAdapter.empty()) {
    if (!python || args.empty() || HasPrefix(args[0], "-")) {
      return Fail("http-server 适配器需要 Python 可执行文件及脚本路径作为第一个参数");
    }
    const std::string entry = path::IsAbs(args[0]) ? args[0] : path::Join({policy.cwd, args[0]});
    auto resolved = path::EvalSymlinks(entry);
    auto root = path::EvalSymlinks(bundleRoot);
    if (!resolved || !root || !packages::webPathWithin(*resolved, *root)) {
      return Fail("http-server 入口必须位于应用包内");
    }
    args[0] = *resolved;
    const std::string adapter = path::Join({tempDir, kHTTPServerAdapterName});
    if (auto st = WriteFileAtomic(adapter, kHTTPServerAdapter, 0600); !st) return Fail(st.error());
    args.insert(args.begin(), adapter);
  }
  if (python) args.insert(args.begin(), "-S");

  out.executable = executable;
  out.args = std::move(args);
  return out;
}

}  // namespace quarnel::webapps::web

// A managed Python environment made for real (Debian's python3 with "-m venv
// --system-site-packages") under a fresh runtime root, with helpers that stand in for pip and
// for installed distributions: a distribution is "installed" by writing its dist-info
// METADATA, which importlib.metadata reads, and pip is replaced by a script that records its
// arguments and does what a control file says.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "runtimes/python_env.h"
#include "runtimes/tool_lookup.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

// The stand-in for pip's entry point. The control file (QUARNEL_STUB_PIP) says what to
// print, how to end and whether to "install" the requested distributions.
inline constexpr const char* kStubPipMain = R"PY(import json, os, subprocess, sys, sysconfig, time
ctl = os.environ.get("QUARNEL_STUB_PIP", "")
cfg = json.load(open(ctl)) if ctl and os.path.exists(ctl) else {}
if cfg.get("record"):
    with open(cfg["record"], "a") as f:
        f.write(json.dumps(sys.argv[1:]) + "\n")
for line in cfg.get("stdout", []):
    print(line, flush=True)
for i in range(cfg.get("lines", 0)):
    print("line %d" % (i + 1), flush=True)
for line in cfg.get("stderr", []):
    print(line, file=sys.stderr, flush=True)
if cfg.get("hang"):
    child = subprocess.Popen(["sleep", "1000"])
    with open(cfg["pidfile"], "w") as f:
        f.write("%d %d" % (os.getpid(), child.pid))
    import signal
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    while True:
        time.sleep(1)
if cfg.get("install", True) and "install" in sys.argv:
    site = sysconfig.get_paths()["purelib"]
    for name in sys.argv[sys.argv.index("install") + 1:]:
        if name.startswith("-"):
            continue
        d = os.path.join(site, "%s-1.0.0.dist-info" % name.replace("-", "_"))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: %s\nVersion: 1.0.0\n" % name)
sys.exit(cfg.get("exit", 0))
)PY";

// Debian's interpreter, which the environment is made from; "" when it is missing.
inline std::string DebianPython() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "";
}

class ManagedPythonFixture {
 public:
  // Makes the environment under <root>/python; `error` says what failed.
  explicit ManagedPythonFixture(const std::string& root) : rootEnv_("QUARNEL_RUNTIME_ROOT", root) {
    runtimes::InvalidatePythonCache();
    runtimes::InvalidateToolLookupCache();
    if (DebianPython().empty()) {
      error = "Debian's python3 (/usr/bin/python3) is not installed";
      return;
    }
    // The interpreter probes have a 5 s limit: on a loaded machine a probe may miss it, so
    // the preparation is tried a few times.
    auto made = runtimes::PreparePythonPackageEnvironment(CancelToken());
    for (int attempt = 1; !made && attempt < 4; ++attempt) {
      runtimes::InvalidatePythonCache();
      made = runtimes::PreparePythonPackageEnvironment(CancelToken());
    }
    if (!made) {
      error = "cannot make the managed Python environment: " + made.error().text();
      return;
    }
    interpreter = *made;
    prefix = std::filesystem::path(interpreter).parent_path().parent_path().string();
    auto out = RunShell(interpreter + " -c 'import sysconfig; print(sysconfig.get_paths()[\"purelib\"])'");
    site = out.output.substr(0, out.output.find('\n'));
  }

  // Hides (or shows) Debian's own distributions from the environment.
  void SystemSitePackages(bool on) {
    const std::string cfg = prefix + "/pyvenv.cfg";
    std::string text = ReadFileOrEmpty(cfg);
    text = std::regex_replace(text, std::regex("include-system-site-packages = (true|false)"),
                              std::string("include-system-site-packages = ") + (on ? "true" : "false"));
    WriteFileOrDie(cfg, text);
    runtimes::InvalidatePythonCache();
  }

  // Marks a distribution installed at a version.
  void WriteDistInfo(const std::string& name, const std::string& version) {
    std::string dir = name;
    for (char& c : dir) {
      if (c == '-') c = '_';
    }
    WriteFileOrDie(site + "/" + dir + "-" + version + ".dist-info/METADATA",
                   "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
  }

  // Replaces pip's entry point with the stand-in, driven by `control` (a JSON file).
  void InstallStubPip(const std::string& control) {
    WriteFileOrDie(site + "/pip/__main__.py", kStubPipMain);
    controlEnv_.emplace("QUARNEL_STUB_PIP", control);
    controlPath = control;
  }
  void Control(const json& cfg) { WriteFileOrDie(controlPath, cfg.dump()); }

  std::string error;
  std::string interpreter;  // <prefix>/bin/python
  std::string prefix;
  std::string site;
  std::string controlPath;

 private:
  ScopedEnv rootEnv_;
  std::optional<ScopedEnv> controlEnv_;
};

}  // namespace quarnel::testing

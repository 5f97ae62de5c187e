// Python for app jobs, the platform runtimes, per-app environments and tool lookup: finding
// a Python 3 interpreter on the machine (preferring one that already has the base packages
// the program's own scripts import) and, on request, a managed virtual environment on top
// of it under <root>/python, into which packages are installed without touching the user's
// own Python. Interpreter probes are cached for 30 seconds.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "runtimes/progress.h"

namespace quarnel::runtimes {

// What a probe learns of an interpreter; also the content of <root>/python/active.json.
struct pythonEnvironment {
  std::string executable;  // "executable": the interpreter's own idea of its executable
  std::string version;     // "version": first word of its version text ("3.11.2")
  std::string prefix;      // "prefix": the environment folder for a virtual environment
  std::string basePrefix;  // "basePrefix": the installation it was made from
  bool baseReady = false;  // "baseReady": PIL.Image, typer and rich import
  bool operator==(const pythonEnvironment&) const = default;
};
void to_json(ordered_json& j, const pythonEnvironment& e);
void from_json(const json& j, pythonEnvironment& e);

// <root>/python ("" when the root is ""), its active.json and its environments folder.
std::string managedPythonDir();
std::string managedPythonActivePath();
std::string managedPythonEnvironmentsDir();

// The managed interpreter when findManagedPython accepts it, else the platform search.
// Only the platform search's failure is reported.
Result<std::string> FindPython();

// The managed virtual environment's interpreter, creating the environment on top of
// FindPython's interpreter when there is none (or it needs repair). One preparation per
// process at a time; a failed preparation leaves no folder behind and active.json as it was.
Result<std::string> PreparePythonPackageEnvironment(const CancelToken& cancel,
                                                    const RuntimeProgress& progress = {});

// Forgets every cached probe.
void InvalidatePythonCache();

// Arguments for running the interpreter to install the requirements with pip: "-m", "pip",
// "--isolated", "install", "--disable-pip-version-check", "--no-input", then "--user" unless
// the interpreter belongs to a virtual environment, then the requirements unchanged.
std::vector<std::string> PipInstallArgs(const std::vector<std::string>& requirements,
                                        const std::string& interpreter);
// Packages to install before the requirements; always empty on this platform.
std::vector<std::string> PipBuildPrerequisites(const std::vector<std::string>& requirements,
                                               const std::string& interpreter);
// No interpreter comes with the program on this platform: both answer false.
bool HasBundledPython();
bool IsBundledPython(const std::string& path);

// ---- Inner operations, exposed for their tests ----

// Runs the interpreter's probe script (own process group, 5 s, standard output only);
// successful answers are cached for 30 seconds under the path as given.
Result<pythonEnvironment> probePythonEnvironment(const std::string& interpreter);
// The first candidate whose probe has baseReady; else the first that probed at all; else
// "未找到可用的 Python 运行时".
Result<std::string> preferReadyPython(const std::vector<std::string>& candidates);
// The platform search over python3 and python on PATH and the fixed places.
Result<std::string> directLinuxPython(const std::vector<std::string>& candidates);
Result<std::string> findLinuxPython();
// A file "pyvenv.cfg" in the parent of the interpreter's folder.
bool isPythonVenv(const std::string& interpreter);
// The interpreter of the app-package build toolchain: its path, or the path reached through
// its links, contains "/qnapp-build/" (any case).
bool isQNAppCompilerPython(const std::string& interpreter);
// Trimmed, empty ones and later duplicates dropped, first-seen order kept.
std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& list);
// The interpreter of the environment active.json names, when it probes as that virtual
// environment.
Result<std::string> findManagedPython();

// The clock of the probe cache (tests move it past the 30 seconds); nullptr restores the
// system clock.
void SetPythonProbeClock(Clock* clock);

}  // namespace quarnel::runtimes

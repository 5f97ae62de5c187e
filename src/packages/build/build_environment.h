// The toolchain of the source-protection build: the source interpreter (a full Python 3 with
// its headers), the C compiler, and the managed virtual environment holding the pinned
// compiler package, all below the build runtime root:
//
//   <root>/<os>-<arch>/nuitka-4.2.2   the managed environment (bin/python: the build interpreter)
//   <root>/<os>-<arch>/nuitka-cache   the compiler's cache (NUITKA_CACHE_DIR)
//   <root>/<os>-<arch>/.prepare-*     a preparation in progress
//
// Every probe and build command runs with a filtered environment, in its own process group,
// its output streamed line by line, the group killed when its token ends.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "packages/build/build_records.h"
#include "packages/json_record.h"

namespace quarnel::packages {

inline constexpr const char* kQNAppNuitkaVersion = "4.2.2";
// How long one build may take, and the probes of one readiness report together.
inline constexpr std::chrono::minutes kQNAppBuildDeadline{30};
inline constexpr std::chrono::seconds kQNAppBuildStatusDeadline{20};

// One tool a source-protection build lacks: its name ("python3", "python-headers", "venv",
// "gcc", "patchelf" or "nuitka") and the Debian package that provides it ("" for the pinned
// compiler package, which the preparation installs from the package index).
struct QNAppBuildTool {
  std::string tool;
  std::string package;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("tool", s.tool, kAlways);
    v("package", s.package, kAlways);
  }
};

// The readiness report the interface shows.
struct QNAppBuildEnvironment {
  std::string os;
  std::string arch;
  std::string sourcePython;   // the source interpreter, or the managed environment's base one
  std::string buildPython;    // the build interpreter's path
  std::string pythonVersion;  // the source interpreter's, or the build interpreter's
  std::string nuitkaVersion;  // the pinned version
  bool pythonReady = false;   // a source interpreter with headers and venv, or a usable managed environment
  bool compilerReady = false;  // a C compiler (cc, gcc or clang)
  bool ready = false;
  // "python-development", "c-compiler", "patchelf", "nuitka", in this order
  std::vector<std::string> missing;
  std::string helpUrl;
  std::vector<QNAppBuildTool> missingTools;  // each lacking tool with its Debian package, in that order
  std::string packageIndexUrl;               // the index the preparation installs the compiler package from
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("os", s.os, kAlways);
    v("arch", s.arch, kAlways);
    v("sourcePython", s.sourcePython, kIfSet);
    v("buildPython", s.buildPython, kIfSet);
    v("pythonVersion", s.pythonVersion, kIfSet);
    v("nuitkaVersion", s.nuitkaVersion, kAlways);
    v("pythonReady", s.pythonReady, kAlways);
    v("compilerReady", s.compilerReady, kAlways);
    v("ready", s.ready, kAlways);
    v("missing", s.missing, kIfSet);
    v("helpUrl", s.helpUrl, kAlways);
    v("missingTools", s.missingTools, kIfSet);
    v("packageIndexUrl", s.packageIndexUrl, kAlways);
  }
};

// What the probe script prints about an interpreter.
struct qnappPythonProbe {
  std::string executable;
  std::string baseExecutable;
  std::string version;
  bool headers = false;
  std::string arch;
  bool venv = false;  // ensurepip is there, so `-m venv` can make an environment with pip
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("executable", s.executable, kAlways);
    v("baseExecutable", s.baseExecutable, kAlways);
    v("version", s.version, kAlways);
    v("headers", s.headers, kAlways);
    v("arch", s.arch, kAlways);
    v("venv", s.venv, kAlways);
  }
};

// The help page on installing a full Python with its headers, and the interpreter places.
struct QNAppBuildEnvironmentSettings {
  std::string helpURL = "https://docs.python.org/3/using/unix.html";
  // The interpreter places tried after the search path; none: fixedPythonPlaces().
  std::optional<std::vector<std::string>> pythonPlaces;
};
QNAppBuildEnvironmentSettings qnappBuildEnvironmentSettings();
// Tests narrow the places; nullopt restores the defaults.
void setQNAppBuildEnvironmentSettingsForTest(std::optional<QNAppBuildEnvironmentSettings> settings);

// ---- The package index (a setting of the build environment) ----

inline constexpr const char* kQNAppDefaultPackageIndex = "https://pypi.org/simple";
// The file below the build runtime root that keeps the settings of the build environment.
inline constexpr const char* kQNAppBuildSettingsFile = "settings.json";
// The simple-interface address the preparation gives pip as its index: the one kept in
// <root>/settings.json ("packageIndexUrl"), else the public index. A file that cannot be read
// as the setting counts as none.
std::string qnappBuildPackageIndex(std::string_view root);
// Keeps the index (trimmed) in <root>/settings.json, written whole (0600); an empty text goes
// back to the public index. Only an http, https or file address without blanks or control
// characters is taken; anything else fails with code QNAPP_BUILD_INDEX_INVALID and changes
// nothing.
Status setQNAppBuildPackageIndex(std::string_view root, std::string_view url);
// pip's index arguments: --index-url <index>, and --trusted-host <host> for a plain-http index
// on a host pip does not already treat as secure (loopback), which pip ignores otherwise. pip
// runs with --isolated all the same: no configuration file or PIP_* variable changes it.
std::vector<std::string> qnappPipIndexArguments(std::string_view indexURL);

// ---- Places ----

// `root`, or <base folder>/runtimes/qnapp-build (~/.quar-nel/...) when it is empty.
std::string qnappBuildRuntimeRoot(std::string_view root);
// <root>/<os>-<arch> of this host ("linux-amd64").
std::string qnappBuildPlatformDir(std::string_view root);
// <platform folder>/nuitka-4.2.2 and its bin/python.
std::string qnappBuildVenvDir(std::string_view root);
std::string qnappBuildPythonPath(std::string_view root);
// <platform folder>/nuitka-cache.
std::string qnappBuildCacheDir(std::string_view root);

// ---- Environments and the command runner ----

// The whole environment of every probe and build command: the program's own entries whose
// names (in upper case) are among the kept names or begin with "VSCMD_", in their order,
// then PYTHONNOUSERSITE=1, PYTHONDONTWRITEBYTECODE=1 and PYTHONUNBUFFERED=1.
std::vector<std::string> qnappBuildEnvironment();
// The same followed by NUITKA_CACHE_DIR=<the cache folder of the root>.
std::vector<std::string> qnappCompilerEnvironment(std::string_view root);

// Bounds of the runner's output handling.
inline constexpr size_t kQNAppBuildLineStart = 4096;
inline constexpr size_t kQNAppBuildLineMax = 262144;
inline constexpr size_t kQNAppBuildKeptOutputMax = 8192;
inline constexpr size_t kQNAppBuildKeptOutputTail = 4096;

// Runs the program with exactly `env` in `dir` ("" for the program's own folder), its own
// process group, standard output and error as one stream split into lines for `onLine`
// (may be empty). A line that does not fit with its line feed into 256 KiB ends the
// reporting; the rest is read and dropped. The token's end kills the group and gives its
// error; otherwise a failure reads "<exit status or start error>\n<kept output, trimmed>",
// the kept output being the last 4 to 8 KiB of lines.
Status runQNAppBuildCommand(const CancelToken& cancel, const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir, const std::vector<std::string>& env,
                            const std::function<void(std::string_view)>& onLine);

// ---- Probes ----

// A path whose form (backslashes as "/", lower case) contains "/windowsapps/": the store
// edition of Python on Windows. Debian's /usr/bin/python3 is a full interpreter.
bool unsupportedQNAppBuildPython(std::string_view path);
// Runs the probe script with "-I" and checks the answer: headers, Python 3, this host's
// processor.
Result<qnappPythonProbe> probeQNAppBuildPython(const CancelToken& cancel, const std::string& interpreter);
// The source interpreter: QUARNEL_BUILD_PYTHON, "python3", "python", then the fixed places,
// the first that resolves on the build environment's PATH to a supported path and probes
// well; only the not-found message is reported. `withoutHeaders`, when given, tells whether
// a Python 3 of this processor was found that lacks its headers.
struct qnappFoundPython {
  std::string executable;
  std::string version;
  bool venv = false;
};
Result<qnappFoundPython> findQNAppBuildPython(const CancelToken& cancel, bool* withoutHeaders = nullptr);
// A C compiler (cc, gcc or clang) on the build environment's PATH.
bool qnappBuildCompilerReady(const CancelToken& cancel);
// patchelf on the build environment's PATH (the compiler's standalone output needs it).
bool qnappBuildPatchelfReady(const CancelToken& cancel);
// The tools as a message names them: "gcc（Debian 软件包 gcc）、patchelf（Debian 软件包 patchelf）".
std::string describeQNAppBuildTools(const std::vector<QNAppBuildTool>& tools);
// The interpreter exists and its compiler package reports exactly the pinned version.
bool qnappBuildNuitkaReady(const CancelToken& cancel, const std::string& interpreter);

// ---- Readiness and preparation ----

// The readiness report, made afresh under a 20-second deadline; never fails.
QNAppBuildEnvironment QNAppBuildEnvironmentStatus(const CancelToken& cancel, std::string_view root);

// The report and the failure of a preparation.
struct QNAppBuildEnvironmentResult {
  QNAppBuildEnvironment environment;
  Status status;
};
// Creates the managed environment from the source interpreter and installs the pinned
// compiler package into it from the root's package index, replacing an existing environment
// only once the new one passes the version test. One preparation at a time in the program; a
// ready toolchain runs nothing. Without a source interpreter (headers and venv included) and
// a C compiler it fails with code QNAPP_BUILD_TOOLS_MISSING, naming them with their Debian
// packages. Uses the options' Context, RuntimeRoot and Progress (stage "environment").
QNAppBuildEnvironmentResult PrepareQNAppBuildEnvironment(const QNAppBuildOptions& options);

// The build interpreter (PythonExecutable, else the root's) when it probes well, its compiler
// package is the pinned one, and a C compiler and patchelf are there; otherwise a failure
// with code QNAPP_BUILD_NOT_READY naming what is missing.
Result<std::string> readyQNAppBuildPython(const CancelToken& cancel, const QNAppBuildOptions& options);

// The token of one long build: the options' Context with a deadline 30 minutes ahead, also
// ended by Cancel() and when the object goes.
class qnappBuildContext {
 public:
  explicit qnappBuildContext(const QNAppBuildOptions& options);
  qnappBuildContext(const qnappBuildContext&) = delete;
  qnappBuildContext& operator=(const qnappBuildContext&) = delete;
  ~qnappBuildContext() { Cancel(); }

  const CancelToken& token() const { return token_; }
  void Cancel() { source_.request_stop(); }

 private:
  std::stop_source source_;
  LinkedCancel linked_;
  CancelToken token_;
};

}  // namespace quarnel::packages

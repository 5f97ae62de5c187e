/*
 * Finds, checks and prepares the tools a source-protection build needs. The status report probes
 * for a source interpreter, a C compiler, patchelf and the managed environment. Preparation starts
 * from that report, builds a new environment in a staging folder, tests it, moves it into place
 * and reports again. Short probes capture their output whole, while the long venv and pip commands
 * go through a runner that streams lines from a second thread. Both use the same filtered
 * variables and stop with the caller's token. Paths derive from the runtime root, and the two
 * mutexes guard the test settings and serialise preparations.
 */
#include "packages/build/build_environment.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/base_dir.h"
#include "base/host_platform.h"
#include "base/json.h"
#include "base/net/url.h"
#include "base/ids.h"
#include "base/line_reader.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/remove_tree.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "base/files.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace quarnel::packages {

namespace {

// Held only while the settings are copied in or out, so callers work on their own copy without a
// lock.
std::mutex g_settingsMu;
std::optional<QNAppBuildEnvironmentSettings> g_settings;  // guarded by g_settingsMu

// One preparation at a time in the whole program.
std::mutex g_prepareMu;

// Staging folders sit beside the final environment, inside the same platform folder, so the
// closing rename stays within one directory.
constexpr const char* kPrepareFolderPrefix = ".prepare-";

// The program's variables a build command may see, by name in upper case.
constexpr std::array<std::string_view, 25> kKeptVariables = {
    "PATH",         "HOME",    "USERPROFILE", "TMPDIR",       "TMP",          "TEMP",
    "SYSTEMROOT",   "WINDIR",  "SYSTEMDRIVE", "APPDATA",      "LOCALAPPDATA", "PROGRAMFILES",
    "PROGRAMFILES(X86)", "LANG", "LC_ALL",    "SDKROOT",      "MACOSX_DEPLOYMENT_TARGET",
    "INCLUDE",      "LIB",     "LIBPATH",     "VSINSTALLDIR", "VCINSTALLDIR", "HTTP_PROXY",
    "HTTPS_PROXY",  "NO_PROXY",
};

// Prints the probe record of the interpreter that runs it.
constexpr const char* kProbeScript =
    "import json,os,platform,sys,sysconfig;i=sysconfig.get_path('include') or '';"
    "print(json.dumps({'executable':sys.executable,"
    "'baseExecutable':getattr(sys,'_base_executable','') or sys.executable,"
    "'version':platform.python_version(),'headers':os.path.isfile(os.path.join(i,'Python.h')),"
    "'arch':platform.machine(),"
    "'venv':__import__('importlib.util').util.find_spec('ensurepip') is not None}))";

// Asks the installed package itself, so an environment whose install broke off makes the import
// fail instead of passing for ready.
constexpr const char* kNuitkaVersionScript = "from nuitka.Version import getNuitkaVersion;print(getNuitkaVersion())";

constexpr const char* kNotFoundMessage = "未找到含开发文件的完整 Python 3；请安装 python.org 的完整 Python";
// The tools of a build with their Debian packages; the compiler package comes from the index.
const QNAppBuildTool kToolPython{"python3", "python3"};
// The tool names double as keys: the message text and the preparation's filter compare them, so a
// renamed tool must go through these constants.
const QNAppBuildTool kToolHeaders{"python-headers", "python3-dev"};
const QNAppBuildTool kToolVenv{"venv", "python3-venv"};
const QNAppBuildTool kToolCompiler{"gcc", "gcc"};
const QNAppBuildTool kToolPatchelf{"patchelf", "patchelf"};
const QNAppBuildTool kToolNuitka{"nuitka", ""};

// Hosts pip takes a plain-http index from without --trusted-host.
bool pipSecureHost(std::string_view host) {
  // The IPv6 loopback is compared without brackets, as a bare host name.
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The PATH of an environment list, "" when it has none.
std::string pathOf(const std::vector<std::string>& env) {
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) return entry.substr(5);
  }
  return "";
}

// The processor names an interpreter may report on this host.
bool hostProcessor(std::string_view reported) {
  // On an amd64 host both "AMD64" and "x86_64" pass, while "i686" does not. Host names other than
  // the two below must match exactly after lower-casing.
  const std::string arch = ToLower(std::string(reported));
  const std::string host = HostArch();
  if (host == "amd64") return arch == "amd64" || arch == "x86_64";
  if (host == "arm64") return arch == "arm64" || arch == "aarch64";
  return arch == host;
}

// Runs a short probe with the build environment under the token: its standard output, or
// the run's failure.
Result<std::string> probeOutput(const CancelToken& cancel, const std::string& program,
                                const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = program;
  options.args = args;
  options.env = qnappBuildEnvironment();
  // Warnings on standard error would otherwise be able to mix with the JSON or version text that
  // callers parse.
  options.error_output = ErrorOutputMode::kDiscard;
  options.output_limit = 1 << 20;
  auto run = RunProcess(options, cancel);
  if (!run) return Fail(run.error());
  // There are two separate failures: the run itself may give an error, or the program may have run
  // and ended badly. Output is returned only when neither happened.
  if (auto st = run->status(); !st) return Fail(st.error());
  return run->output;
}

}  // namespace

QNAppBuildEnvironmentSettings qnappBuildEnvironmentSettings() {
  std::lock_guard lock(g_settingsMu);
  return g_settings.value_or(QNAppBuildEnvironmentSettings{});
}

void setQNAppBuildEnvironmentSettingsForTest(std::optional<QNAppBuildEnvironmentSettings> settings) {
  std::lock_guard lock(g_settingsMu);
  g_settings = std::move(settings);
}

std::string qnappBuildRuntimeRoot(std::string_view root) {
  if (!root.empty()) return std::string(root);
  auto base = DefaultBaseDir();
  return path::Join({base ? *base : "", "runtimes", "qnapp-build"});
}

std::string qnappBuildPackageIndex(std::string_view root) {
  // The file is read on each call, so a changed index applies to the next preparation without a
  // restart. A value of blanks only falls through to the default.
  auto settings = ReadJSONFile(path::Join({qnappBuildRuntimeRoot(root), kQNAppBuildSettingsFile}));
  if (settings && settings->is_object()) {
    auto it = settings->find("packageIndexUrl");
    if (it != settings->end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty()) {
      return TrimSpace(it->get<std::string>());
    }
  }
  return kQNAppDefaultPackageIndex;
}

Status setQNAppBuildPackageIndex(std::string_view root, std::string_view url) {
  // Validation finishes before the settings file or its folder is touched, which is why a refused
  // address leaves the old one in force.
  const std::string index = TrimSpace(url);
  if (!index.empty()) {
    auto invalid = [&] {
      return Fail(Error("QNAPP_BUILD_INDEX_INVALID",
                        "软件包索引地址无效（需要 http、https 或 file 地址，例如 https://pypi.org/simple）: " + index));
    };
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and be
    // refused as if they were control characters.
    for (unsigned char c : index) {
      if (c <= 0x20 || c == 0x7f) return invalid();
    }
    auto parsed = net::ParseURL(index);
    if (!parsed) return invalid();
    if (parsed->scheme == "file") {
      // A file address needs an absolute path, and its host part is not looked at. The http and
      // https forms need a host instead.
      if (parsed->path.empty() || parsed->path[0] != '/') return invalid();
    } else if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
      return invalid();
    }
  }
  const std::string file = path::Join({qnappBuildRuntimeRoot(root), kQNAppBuildSettingsFile});
  json settings = json::object();
  // Starting from the stored object preserves its other keys. If the file is absent, unreadable or
  // not an object, a new object replaces it.
  if (auto kept = ReadJSONFile(file); kept && kept->is_object()) settings = std::move(*kept);
  if (index.empty()) {
    // Removing the key, rather than storing the default address, lets the setting follow the
    // default constant if that changes.
    settings.erase("packageIndexUrl");
  } else {
    settings["packageIndexUrl"] = index;
  }
  if (auto st = MkdirAll(qnappBuildRuntimeRoot(root), 0700); !st) return st;
  return writeJSONFileAtomic(file, settings);
}

std::vector<std::string> qnappPipIndexArguments(std::string_view indexURL) {
  std::vector<std::string> args = {"--index-url", std::string(indexURL)};
  if (auto parsed = net::ParseURL(indexURL); parsed && parsed->scheme == "http" && !pipSecureHost(parsed->Hostname())) {
    args.push_back("--trusted-host");
    args.push_back(parsed->Hostname());
  }
  return args;
}

std::string describeQNAppBuildTools(const std::vector<QNAppBuildTool>& tools) {
  std::string out;
  for (const auto& t : tools) {
    if (!out.empty()) out += "、";
    if (t.tool == kToolNuitka.tool) {
      out += std::string("Nuitka ") + kQNAppNuitkaVersion + "（在打包面板点击“安装编译环境”，从软件包索引安装）";
    } else if (t.tool == kToolHeaders.tool) {
      out += "Python 头文件（Debian 软件包 " + t.package + "）";
    } else {
      out += t.tool + "（Debian 软件包 " + t.package + "）";
    }
  }
  return out;
}

std::string qnappBuildPlatformDir(std::string_view root) {
  // Hosts of different systems or processors can share one root, since each gets its own folder.
  return path::Join({qnappBuildRuntimeRoot(root), HostOS() + "-" + HostArch()});
}

std::string qnappBuildVenvDir(std::string_view root) {
  // With the version in the folder name, raising the pinned version points at a new folder, and
  // the environment of the earlier version no longer counts as present.
  return path::Join({qnappBuildPlatformDir(root), std::string("nuitka-") + kQNAppNuitkaVersion});
}

std::string qnappBuildPythonPath(std::string_view root) { return path::Join({qnappBuildVenvDir(root), "bin", "python"}); }

std::string qnappBuildCacheDir(std::string_view root) { return path::Join({qnappBuildPlatformDir(root), "nuitka-cache"}); }

std::vector<std::string> qnappBuildEnvironment() {
  std::vector<std::string> out;
  // environ itself may be null, for example after clearenv(), hence the first test.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Upper case serves the comparison only; the entry is copied as spelled, so "http_proxy=..."
    // is kept under its lower-case name. Without a "=", find gives npos and the whole entry is the
    // name.
    const std::string name = ToUpper(std::string(entry.substr(0, entry.find('='))));
    if (name.starts_with("VSCMD_") ||
        std::find(kKeptVariables.begin(), kKeptVariables.end(), name) != kKeptVariables.end()) {
      out.emplace_back(entry);
    }
  }
  // No PYTHON* name is among the kept ones, so these three cannot clash with an inherited value.
  // They act on the venv and pip commands; the probes pass -I, which makes Python ignore such
  // variables. Unbuffered output lets progress lines arrive as they are printed, not in blocks.
  out.emplace_back("PYTHONNOUSERSITE=1");
  out.emplace_back("PYTHONDONTWRITEBYTECODE=1");
  out.emplace_back("PYTHONUNBUFFERED=1");
  return out;
}

std::vector<std::string> qnappCompilerEnvironment(std::string_view root) {
  auto env = qnappBuildEnvironment();
  env.push_back("NUITKA_CACHE_DIR=" + qnappBuildCacheDir(root));
  return env;
}

// The calling thread waits for the process while a second thread drains its output; if nobody read
// the pipe, a talkative command would block once it filled. onLine runs on that second thread,
// which is joined before the return, so it may refer to the caller's locals but must cope with
// being called from another thread.
Status runQNAppBuildCommand(const CancelToken& cancel, const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir, const std::vector<std::string>& env,
                            const std::function<void(std::string_view)>& onLine) {
  if (cancel.Done()) return Fail(cancel.Err());
  proc::SpawnOptions spawn;
  spawn.path = program;
  spawn.argv = {program};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = env;
  spawn.cwd = dir;
  // As leader of its own group the child's pid is also the group's number, so one signal reaches
  // the compilers and helpers it starts.
  spawn.new_process_group = true;
  // A command that asks a question reads end of file instead of waiting for an answer.
  spawn.stdin_mode = proc::Stdio::kNull;
  spawn.stdout_mode = proc::Stdio::kPipe;
  spawn.stderr_mode = proc::Stdio::kStdout;
  auto started = proc::Spawn(spawn);
  if (!started) return Fail(Error(started.error().text() + "\n").WithCause(started.error()));
  proc::Child child = std::move(*started);
  const pid_t pid = child.pid();
  // The descriptor now belongs to this object and is closed when the function returns.
  UniqueFD output(child.ReleaseStdout());
  // Wakes the reader when the output must be given up on.
  UniqueFD wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  // The reader: lines to the callback, the last few KiB kept for the error text.
  std::string kept;
  // Guards `finished` alone. `kept` belongs to the reader until the join and needs no lock.
  std::mutex readerMu;
  std::condition_variable readerDone;
  bool finished = false;
  std::thread reader([&] {
    // The limit is one byte below the maximum to leave room for the line feed: 262143 bytes of
    // text plus one make 262144.
    LineSplitter splitter(LineLimit{kQNAppBuildLineMax - 1, LongLinePolicy::kEnd}, [&](std::string line) {
      // Trimming comes before the append, so the newest line goes in whole. With 8300 bytes kept
      // and a line of 100, 4204 bytes are erased, 4096 remain, and the text grows to 4197. The cut
      // may fall inside a line.
      if (kept.size() > kQNAppBuildKeptOutputMax) kept.erase(0, kept.size() - kQNAppBuildKeptOutputTail);
      kept += line;
      kept += '\n';
      if (onLine) onLine(line);
    });
    std::vector<char> buf(kQNAppBuildLineStart);
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{output.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
      // If the eventfd could not be made, only the first entry is polled, and the second keeps its
      // zero revents.
      const int ready = ::poll(fds.data(), wake.get() >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The wake-up is tested before the read, so a descendant that keeps writing cannot hold the
      // reader here.
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) break;
      const ssize_t n = ::read(output.get(), buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // At the end of the stream a last line without a line feed is still handed on. The wake-up
        // path above leaves without this step.
        splitter.Flush();
        break;
      }
      splitter.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    std::lock_guard lock(readerMu);
    finished = true;
    readerDone.notify_all();
  });

  // The token's stop kills the group at once; its deadline is waited for below.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  // If stop was already requested, constructing the callback runs it at once, so a stop between
  // the first test and this point still kills the group.
  if (cancel.stop_token().stop_possible()) {
    onStop.emplace(cancel.stop_token(), std::function<void()>([pid] { (void)proc::SignalGroup(pid, SIGKILL); }));
  }
  // A placeholder; each way out of the loop assigns the real outcome.
  Result<proc::ExitStatus> ended = Fail(Error("wait"));
  for (;;) {
    // Without a deadline a plain wait is enough, because the stop callback ends the process and
    // thereby the wait.
    const auto remaining = cancel.Remaining();
    if (!remaining) {
      ended = child.Wait();
      break;
    }
    auto waited = child.WaitFor(*remaining);
    if (!waited) {
      ended = Fail(waited.error());
      break;
    }
    // An empty inner value means the time ran out with the process still running. The loop then
    // goes round again unless the token has really ended.
    if (*waited) {
      ended = **waited;
      break;
    }
    if (cancel.Done()) {
      (void)proc::SignalGroup(pid, SIGKILL);
      // The wait after the kill collects the exit status, so no zombie is left.
      ended = child.Wait();
      break;
    }
  }
  // Destroying the callback waits for one that is running on another thread, so it cannot fire
  // after this line.
  onStop.reset();
  // The group can outlive its leader: children still at work after the leader's exit are ended
  // here.
  if (cancel.Done()) (void)proc::SignalGroup(pid, SIGKILL);

  // The output may stay open in a descendant: two seconds, then it is given up.
  {
    std::unique_lock lock(readerMu);
    if (!readerDone.wait_for(lock, std::chrono::seconds(2), [&] { return finished; })) {
      // An eventfd takes an eight-byte integer, and a nonzero value makes it readable for the poll
      // above.
      const uint64_t one = 1;
      if (wake.get() >= 0) (void)!::write(wake.get(), &one, sizeof one);
    }
  }
  // From here on `kept` has a single user and can be read without a lock.
  reader.join();

  // Tested before the exit status, so a command killed by the token reports the cancellation and
  // not a death by signal. A command that finished just as the token ended counts as cancelled
  // too.
  if (cancel.Done()) return Fail(cancel.Err());
  if (!ended) return Fail(Error(ended.error().text() + "\n" + TrimSpace(kept)).WithCause(ended.error()));
  if (ended->Success()) return Ok();
  Error exit(ended->String());
  return Fail(Error(exit.text() + "\n" + TrimSpace(kept)).WithCause(std::move(exit)));
}

bool unsupportedQNAppBuildPython(std::string_view p) {
  std::string form(p);
  // "C:\Program Files\WindowsApps\python.exe" becomes "c:/program files/windowsapps/python.exe"
  // and matches.
  std::replace(form.begin(), form.end(), '\\', '/');
  return ToLower(form).find("/windowsapps/") != std::string::npos;
}

namespace {

// The probe's record as the interpreter printed it, checked for nothing yet.
Result<qnappPythonProbe> rawPythonProbe(const CancelToken& cancel, const std::string& interpreter) {
  const Error incomplete("需要含 Python.h 的完整 Python，精简运行时不能用于编译");
  auto output = probeOutput(cancel, interpreter, {"-I", "-c", kProbeScript});
  // A failed start, a bad exit and an unreadable record share one message for the user; the cause
  // keeps the difference.
  if (!output) return Fail(Error(incomplete).WithCause(output.error()));
  auto probe = DecodeRecordJSON<qnappPythonProbe>(*output);
  if (!probe) return Fail(Error(incomplete).WithCause(probe.error()));
  return *probe;
}

}  // namespace

Result<qnappPythonProbe> probeQNAppBuildPython(const CancelToken& cancel, const std::string& interpreter) {
  // The path is refused before it is run, since starting the store's placeholder is not a usable
  // probe.
  if (unsupportedQNAppBuildPython(interpreter)) {
    return Fail(Error("需要完整 Python，不能使用系统安装提示入口或 Microsoft Store Python"));
  }
  const Error incomplete("需要含 Python.h 的完整 Python，精简运行时不能用于编译");
  auto probe = rawPythonProbe(cancel, interpreter);
  if (!probe) return Fail(probe.error());
  if (!probe->headers) return Fail(incomplete);
  // The given path may be a link or an environment's interpreter, so the paths Python reports
  // about itself are tested as well. A missing ensurepip is not an error here; it stays in the
  // record for the caller to judge.
  if (unsupportedQNAppBuildPython(probe->executable) || unsupportedQNAppBuildPython(probe->baseExecutable)) {
    return Fail(Error("Microsoft Store Python 不能用于 Nuitka 编译，请使用 python.org 的完整 Python"));
  }
  if (!probe->version.starts_with("3.")) return Fail(Error("需要 Python 3"));
  if (!hostProcessor(probe->arch)) return Fail(Error("Python 架构与当前编译目标不一致"));
  return *probe;
}

Result<qnappFoundPython> findQNAppBuildPython(const CancelToken& cancel, bool* withoutHeaders) {
  if (withoutHeaders != nullptr) *withoutHeaders = false;
  std::vector<std::string> candidates;
  if (const char* chosen = std::getenv("QUARNEL_BUILD_PYTHON")) candidates.emplace_back(chosen);
  candidates.emplace_back("python3");
  candidates.emplace_back("python");
  // value_or returns a separate vector, so moving strings out of it leaves the stored settings
  // intact.
  for (auto& place : qnappBuildEnvironmentSettings().pythonPlaces.value_or(fixedPythonPlaces())) {
    candidates.push_back(std::move(place));
  }
  const std::string searchPath = pathOf(qnappBuildEnvironment());
  for (const auto& candidate : candidates) {
    // A token that ends during the search leads to the ordinary not-found message; callers who
    // need the reason must ask the token.
    if (cancel.Done()) break;
    if (candidate.empty() || unsupportedQNAppBuildPython(candidate)) continue;
    auto found = LookPath(candidate, std::string_view(searchPath));
    // A bare name such as "python3" shows its folder only after the lookup, hence the second test.
    if (!found || unsupportedQNAppBuildPython(*found)) continue;
    auto probe = probeQNAppBuildPython(cancel, *found);
    // The first interpreter to pass ends the search even when its venv flag is false; the status
    // report then asks for the venv package.
    if (probe) return qnappFoundPython{probe->executable, probe->version, probe->venv};
    if (withoutHeaders != nullptr && !*withoutHeaders) {
      // The checked probe hides which test failed, so the interpreter is run again for its raw
      // record. This stops once one without headers has been seen. The flag can be true although a
      // later candidate succeeds, so it has meaning only when the search fails.
      auto raw = rawPythonProbe(cancel, *found);
      *withoutHeaders = raw && !raw->headers && raw->version.starts_with("3.") && hostProcessor(raw->arch);
    }
  }
  return Fail(Error(kNotFoundMessage));
}

bool qnappBuildCompilerReady(const CancelToken& cancel) {
  if (cancel.Done()) return false;
  const std::string searchPath = pathOf(qnappBuildEnvironment());
  for (const char* name : {"cc", "gcc", "clang"}) {
    // Being found on the PATH is enough; the compiler is not run.
    if (LookPath(name, std::string_view(searchPath))) return true;
  }
  return false;
}

bool qnappBuildPatchelfReady(const CancelToken& cancel) {
  if (cancel.Done()) return false;
  return LookPath("patchelf", std::string_view(pathOf(qnappBuildEnvironment()))).has_value();
}

bool qnappBuildNuitkaReady(const CancelToken& cancel, const std::string& interpreter) {
  struct stat st {};
  // The stat call spares starting a process when no environment has been made yet.
  if (interpreter.empty() || ::stat(interpreter.c_str(), &st) != 0) return false;
  auto output = probeOutput(cancel, interpreter, {"-I", "-c", kNuitkaVersionScript});
  // The match is exact after trimming: "4.2.2" with a line feed passes, "4.2.20" does not.
  return output && TrimSpace(*output) == kQNAppNuitkaVersion;
}

QNAppBuildEnvironment QNAppBuildEnvironmentStatus(const CancelToken& cancel, std::string_view root) {
  QNAppBuildEnvironment report;
  report.os = HostOS();
  report.arch = HostArch();
  report.nuitkaVersion = kQNAppNuitkaVersion;
  report.helpUrl = qnappBuildEnvironmentSettings().helpURL;
  report.packageIndexUrl = qnappBuildPackageIndex(root);
  // One deadline covers the probes together. Once it has passed, the remaining ones answer false
  // at once, so a slow host can see tools listed as missing that were merely not checked.
  const CancelToken probes = cancel.WithTimeout(kQNAppBuildStatusDeadline);

  // The source interpreter: a Python 3 with its headers and venv (ensurepip), so that the
  // managed environment can be made from it.
  std::optional<QNAppBuildTool> pythonTool;
  bool withoutHeaders = false;
  if (auto found = findQNAppBuildPython(probes, &withoutHeaders)) {
    report.sourcePython = found->executable;
    report.pythonVersion = found->version;
    // An interpreter without ensurepip is still shown in the report, but cannot serve to make the
    // environment.
    report.pythonReady = found->venv;
    if (!found->venv) pythonTool = kToolVenv;
  } else {
    pythonTool = withoutHeaders ? kToolHeaders : kToolPython;
  }
  // Entered provisionally to keep the list's order; a usable managed environment withdraws it
  // further down.
  if (!report.pythonReady) report.missing.emplace_back("python-development");
  report.compilerReady = qnappBuildCompilerReady(probes);
  if (!report.compilerReady) report.missing.emplace_back("c-compiler");
  const bool patchelf = qnappBuildPatchelfReady(probes);
  if (!patchelf) report.missing.emplace_back("patchelf");
  report.buildPython = qnappBuildPythonPath(root);
  bool nuitka = qnappBuildNuitkaReady(probes, report.buildPython);
  if (nuitka) {
    // A usable managed environment needs no source interpreter any more.
    if (auto probe = probeQNAppBuildPython(probes, report.buildPython)) {
      report.pythonReady = true;
      report.pythonVersion = probe->version;
      // The managed bin/python is itself inside an environment, so its base interpreter is
      // reported as the source.
      report.sourcePython = probe->baseExecutable;
      std::erase(report.missing, "python-development");
      pythonTool.reset();
    }
  } else {
    report.missing.emplace_back("nuitka");
  }
  // Built only now, because the managed environment may have cleared the Python entry. With a
  // Python lacking ensurepip, gcc present and no patchelf or Nuitka, the list is venv, patchelf,
  // nuitka.
  if (pythonTool) report.missingTools.push_back(*pythonTool);
  if (!report.compilerReady) report.missingTools.push_back(kToolCompiler);
  if (!patchelf) report.missingTools.push_back(kToolPatchelf);
  if (!nuitka) report.missingTools.push_back(kToolNuitka);
  report.ready = report.missing.empty();
  return report;
}

QNAppBuildEnvironmentResult PrepareQNAppBuildEnvironment(const QNAppBuildOptions& options) {
  // Taken before the context is created, so time spent waiting for another preparation does not
  // use up this one's deadline. The status check after it then sees what the other one built.
  std::lock_guard prepare(g_prepareMu);
  qnappBuildContext context(options);
  const CancelToken& cancel = context.token();
  QNAppBuildEnvironmentResult result;
  result.environment = QNAppBuildEnvironmentStatus(cancel, options.RuntimeRoot);
  if (result.environment.ready) return result;
  // Failures carry the report made at the start along with the error.
  auto fail = [&](Error err) {
    result.status = Fail(std::move(err));
    return result;
  };
  if (!result.environment.pythonReady || !result.environment.compilerReady) {
    // What the preparation itself needs: the interpreter (headers, venv) and the compiler.
    std::vector<QNAppBuildTool> needed;
    for (const auto& t : result.environment.missingTools) {
      // Nuitka is what this function installs, and patchelf is needed by the build but not by the
      // preparation, so neither stops it.
      if (t.tool != kToolPatchelf.tool && t.tool != kToolNuitka.tool) needed.push_back(t);
    }
    return fail(Error("QNAPP_BUILD_TOOLS_MISSING", "请先安装源码保护打包所需的工具：" + describeQNAppBuildTools(needed)));
  }

  const std::string platformDir = qnappBuildPlatformDir(options.RuntimeRoot);
  if (auto st = MkdirAll(platformDir, 0700); !st) return fail(st.error());
  auto suffix = RandomHexToken(8);
  if (!suffix) return fail(suffix.error());
  const std::string staging = path::Join({platformDir, kPrepareFolderPrefix + *suffix});
  // Plain mkdir fails if the folder exists, which guarantees that the tree removed later was
  // created by this call.
  if (::mkdir(staging.c_str(), 0700) != 0) return fail(Error::System("mkdir", staging, errno));
  // Cleans up on each return below. After the rename the staging path is gone and there is nothing
  // left to remove. It holds a reference, so `staging` must be declared before it.
  struct stagingRemover {
    const std::string& dir;
    ~stagingRemover() { (void)RemoveTreePath(dir); }
  } removeStaging{staging};

  const auto progress = [&](std::string_view line) { options.report("environment", line); };
  const auto env = qnappBuildEnvironment();
  if (auto st = runQNAppBuildCommand(cancel, result.environment.sourcePython, {"-m", "venv", staging}, "", env, progress);
      !st) {
    return fail(st.error());
  }
  const std::string python = path::Join({staging, "bin", "python"});
  // pip runs as a module of the staging interpreter, which makes that environment the place of
  // installation.
  std::vector<std::string> pip = {"-m", "pip", "--isolated", "install"};
  for (auto& a : qnappPipIndexArguments(qnappBuildPackageIndex(options.RuntimeRoot))) pip.push_back(std::move(a));
  for (const char* a : {"--disable-pip-version-check", "--no-input"}) pip.emplace_back(a);
  pip.push_back(std::string("nuitka==") + kQNAppNuitkaVersion);
  if (auto st = runQNAppBuildCommand(cancel, python, pip, "", env, progress); !st) {
    return fail(Error::Wrap("准备 Nuitka 失败: ", st.error()));
  }
  // The new environment is proven while the old one is still in place, so a failed download or
  // install costs nothing that worked.
  if (!qnappBuildNuitkaReady(cancel, python)) return fail(Error("Nuitka 环境校验失败"));
  // Last chance to stop with the old environment untouched.
  if (cancel.Done()) return fail(cancel.Err());
  const std::string venv = qnappBuildVenvDir(options.RuntimeRoot);
  // rename cannot replace a folder that has contents, so the old one must go first.
  if (auto st = RemoveTreePath(venv); !st) return fail(st.error());
  // Scripts that pip wrote into bin name the staging path in their first line, so after this move
  // modules have to be started through bin/python with -m.
  if (::rename(staging.c_str(), venv.c_str()) != 0) return fail(Error::System("rename", staging, errno));
  // Success means the environment was built; the new report can still say not ready, for instance
  // when patchelf is missing.
  result.environment = QNAppBuildEnvironmentStatus(cancel, options.RuntimeRoot);
  return result;
}

Result<std::string> readyQNAppBuildPython(const CancelToken& cancel, const QNAppBuildOptions& options) {
  const std::string python =
      options.PythonExecutable.empty() ? qnappBuildPythonPath(options.RuntimeRoot) : options.PythonExecutable;
  std::vector<QNAppBuildTool> missing;
  // An interpreter that fails its own probe is also listed as Nuitka, since one preparation
  // supplies both.
  if (!probeQNAppBuildPython(cancel, python) || !qnappBuildNuitkaReady(cancel, python)) missing.push_back(kToolNuitka);
  if (!qnappBuildCompilerReady(cancel)) missing.push_back(kToolCompiler);
  if (!qnappBuildPatchelfReady(cancel)) missing.push_back(kToolPatchelf);
  if (missing.empty()) return python;
  return Fail(Error("QNAPP_BUILD_NOT_READY", "编译环境尚未就绪，缺少：" + describeQNAppBuildTools(missing)));
}

// Members are initialised in the order of their declaration: linked_ needs source_'s token and
// token_ needs linked_, so reordering them in the class would read an object not yet constructed.
qnappBuildContext::qnappBuildContext(const QNAppBuildOptions& options)
    : linked_(options.Context, source_.get_token()), token_(linked_.token().WithTimeout(kQNAppBuildDeadline)) {}

}  // namespace quarnel::packages

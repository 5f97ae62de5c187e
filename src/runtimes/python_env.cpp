/*
 * Finds a Python 3 interpreter by running candidates with a small script, and builds a virtual
 * environment on top of one when packages need a place of their own. A search looks first at the
 * environment active.json records, then at PATH and the fixed places; candidates that survive the
 * path checks go through probePythonEnvironment and its cache. Preparation creates a new folder,
 * probes it, checks pip and only then writes active.json, so a half-made environment is not
 * recorded. g_prepare_mu is taken before g_cache_mu, and the interpreter runs while g_cache_mu is
 * free.
 */
#include "runtimes/python_env.h"

#include "base/host_platform.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtimes/runtime_root.h"
#include "runtimes/tool_cache.h"

namespace quarnel::runtimes {
namespace {

// A stored answer is reused while it is younger than this: one stored at 0 s still serves at 29 s
// and is probed again at 30 s.
constexpr auto kProbeCacheTTL = std::chrono::seconds(30);
// The probe imports the base packages; the first import after boot, or on a busy machine, can
// take several seconds, and a probe that runs out of time makes the interpreter count as missing.
constexpr auto kProbeTimeout = std::chrono::seconds(20);
constexpr size_t kVenvOutputTail = 2048;

// Prints the interpreter's description as one JSON object. The ready flag needs the image
// module of PIL, typer and rich; anything going wrong there leaves it false.
constexpr const char* kProbeScript = R"PY(import json, sys
ready = False
try:
    import PIL.Image
    import typer
    import rich
    ready = True
except Exception:
    ready = False
if sys.version_info[0] != 3:
    raise SystemExit("Python 3 is required")
print(json.dumps({
    "executable": sys.executable,
    "version": sys.version.split()[0],
    "prefix": sys.prefix,
    "basePrefix": getattr(sys, "base_prefix", sys.prefix),
    "baseReady": ready,
}))
)PY";

// Pairs an answer with the moment it was stored, read from the probe clock that later judges its
// age.
struct cachedPythonEnvironment {
  pythonEnvironment env;
  SystemTime probedAt;
};

std::mutex g_cache_mu;
// Two spellings of one binary get separate entries. An expired entry stays until a new probe
// overwrites it or the map is cleared.
std::map<std::string, cachedPythonEnvironment> g_cache;  // guarded by g_cache_mu
// Not owned: whoever sets it keeps it alive until it is replaced or reset to null.
Clock* g_probe_clock = nullptr;                          // guarded by g_cache_mu

// One preparation of the managed environment per process at a time.
std::mutex g_prepare_mu;

// Call with g_cache_mu held, because it reads g_probe_clock.
Clock& ProbeClockLocked() { return g_probe_clock ? *g_probe_clock : SystemClock(); }

// Follows every link and needs the target to exist, so a missing file or a dangling link comes
// back as an error carrying errno.
Result<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(Error::System("lstat", p, errno));
  return std::string(buf);
}

// Follows links, so a link to an interpreter passes and a dangling one fails. Execute permission
// is not looked at; the probe that follows shows whether the file runs.
bool PythonEnvExistsNotDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// One execute bit for owner, group or others is enough: mode 0755 passes and 0644 fails.
bool IsExecutableRegular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A missing key and null both read as "". A value that is not a string makes get throw, which
// probePythonEnvironment turns into its detection error.
std::string PythonEnvTakeString(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

std::string LastBytes(const std::string& s, size_t n) {
  return s.size() > n ? s.substr(s.size() - n) : s;
}

// Runs the interpreter with the arguments, bound to the caller's token, collecting both
// streams; a failure reads "<prefix><failure>: <trimmed output, last 2,048 bytes>".
Status RunPythonStep(const CancelToken& cancel, const std::string& interpreter,
                     std::vector<std::string> args, std::string_view prefix) {
  ProcessOptions opts;
  opts.program = interpreter;
  opts.args = std::move(args);
  opts.error_output = ErrorOutputMode::kCombined;
  auto outcome = RunProcessOutput(opts, cancel);
  if (outcome.status) return Ok();
  // Trims before cutting, so trailing blank lines do not use up the bytes that are kept.
  std::string output = LastBytes(TrimSpace(outcome.output), kVenvOutputTail);
  Error e(fmt::format("{}{}: {}", prefix, outcome.status.error().text(), output));
  e.WithCause(outcome.status.error());
  return Fail(std::move(e));
}

// Removes the folder when the preparation does not succeed.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(std::string dir) : dir_(std::move(dir)) {}
  // Runs on every early return. remove_all gets an error_code because an exception leaving a
  // destructor would end the program; a failed removal is only logged.
  ~RemoveUnlessKept() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) log::Warn(fmt::format("cannot remove Python environment {}: {}", dir_, ec.message()));
  }
  // A copy would carry its own kept_ flag and could delete a folder the original was told to keep.
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void Keep() { kept_ = true; }

 private:
  std::string dir_;
  bool kept_ = false;
};

}  // namespace

// The keys must match those in from_json, because findManagedPython reads back what is written
// here.
void to_json(ordered_json& j, const pythonEnvironment& e) {
  j = ordered_json::object();
  j["executable"] = e.executable;
  j["version"] = e.version;
  j["prefix"] = e.prefix;
  j["basePrefix"] = e.basePrefix;
  j["baseReady"] = e.baseReady;
}

// Also decodes the probe script's output. Absent fields become "" or false, so callers check what
// they need: the probe insists on executable, findManagedPython on prefix.
void from_json(const json& j, pythonEnvironment& e) {
  if (!j.is_object()) throw std::runtime_error("json: cannot decode Python environment: not an object");
  e.executable = PythonEnvTakeString(j, "executable");
  e.version = PythonEnvTakeString(j, "version");
  e.prefix = PythonEnvTakeString(j, "prefix");
  e.basePrefix = PythonEnvTakeString(j, "basePrefix");
  auto it = j.find("baseReady");
  e.baseReady = it != j.end() && !it->is_null() && it->get<bool>();
}

// An unresolved root stays "" here and in the two functions below, instead of turning into a
// relative "python" folder under the working directory.
std::string managedPythonDir() {
  std::string root = ManagedRuntimeRoot();
  return root.empty() ? "" : path::Join({root, "python"});
}

std::string managedPythonActivePath() {
  std::string dir = managedPythonDir();
  return dir.empty() ? "" : path::Join({dir, "active.json"});
}

std::string managedPythonEnvironmentsDir() {
  std::string dir = managedPythonDir();
  return dir.empty() ? "" : path::Join({dir, "environments"});
}

// Entries already cached stay, and their age is then measured against the new clock.
void SetPythonProbeClock(Clock* clock) {
  std::lock_guard lock(g_cache_mu);
  g_probe_clock = clock;
}

void InvalidatePythonCache() {
  std::lock_guard lock(g_cache_mu);
  g_cache.clear();
}

// Looks in the cache under the lock, runs the script with the lock released, then locks again to
// store the answer. Two threads may therefore probe one path at the same time; the later answer
// replaces the earlier.
Result<pythonEnvironment> probePythonEnvironment(const std::string& interpreter) {
  {
    std::lock_guard lock(g_cache_mu);
    auto it = g_cache.find(interpreter);
    if (it != g_cache.end() && ProbeClockLocked().Now() - it->second.probedAt < kProbeCacheTTL) {
      return it->second.env;
    }
  }
  ProcessOptions opts;
  opts.program = interpreter;
  opts.args = {"-c", kProbeScript};
  // Warnings on standard error would otherwise mix with the JSON and spoil the parse.
  opts.error_output = ErrorOutputMode::kDiscard;
  opts.output_limit = 1 << 20;
  opts.timeout = kProbeTimeout;
  auto outcome = RunProcessOutput(opts);
  if (!outcome.status) return Fail(outcome.status.error());

  pythonEnvironment env;
  bool decoded = false;
  if (auto j = ParseJSON(TrimSpace(outcome.output))) {
    try {
      j->get_to(env);
      decoded = true;
    } catch (const std::exception&) {
      decoded = false;
    }
  }
  // Output that is not JSON, a field of the wrong type and a missing executable all end here,
  // before anything is cached.
  if (!decoded || env.executable.empty()) {
    return Fail(fmt::format("无法检测 Python 运行环境: {}", interpreter));
  }
  std::lock_guard lock(g_cache_mu);
  g_cache[interpreter] = {env, ProbeClockLocked().Now()};
  return env;
}

std::vector<std::string> uniqueNonEmptyStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : list) {
    std::string s = TrimSpace(raw);
    // insert reports false for a string already seen, so {" a", "", "b", "a"} gives {"a", "b"}.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// Tests the path as given first, then its resolved target; a path that cannot be resolved counts
// as unmarked. The slashes at both ends of the marker matter: /opt/QNApp-Build/bin/python matches,
// /opt/qnapp-build-old/bin/python does not.
bool isQNAppCompilerPython(const std::string& interpreter) {
  auto marked = [](const std::string& p) {
    std::string s = path::Clean(p);
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
    return ToLower(s).find("/qnapp-build/") != std::string::npos;
  };
  if (marked(interpreter)) return true;
  auto resolved = RealPath(interpreter);
  return resolved && marked(*resolved);
}

// Works on the path text without resolving links: /v/bin/python looks for /v/pyvenv.cfg. The
// python inside a virtual environment is often a link to its base, so resolving first would look
// beside the base and miss the file.
bool isPythonVenv(const std::string& interpreter) {
  std::string cfg = path::Join({path::Dir(path::Dir(interpreter)), "pyvenv.cfg"});
  struct stat st {};
  return ::stat(cfg.c_str(), &st) == 0;
}

// The order of the candidates is their priority. The cheap path checks come before the probe,
// which may start a process, and the loop stops at the first ready interpreter.
Result<std::string> preferReadyPython(const std::vector<std::string>& candidates) {
  std::string fallback;
  for (const auto& c : uniqueNonEmptyStrings(candidates)) {
    if (isQNAppCompilerPython(c)) continue;
    if (!PythonEnvExistsNotDir(c)) continue;
    auto env = probePythonEnvironment(c);
    if (!env) continue;
    if (env->baseReady) return c;
    if (fallback.empty()) fallback = c;
  }
  if (!fallback.empty()) return fallback;
  return Fail("未找到可用的 Python 运行时");
}

// Ordinary interpreters are replaced by their link targets, so python3 and python leading to one
// file become a single candidate and are probed once. Candidates that do not resolve to an
// executable regular file are dropped.
Result<std::string> directLinuxPython(const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  for (const auto& c : candidates) {
    auto resolved = RealPath(c);
    if (!resolved) continue;
    if (!IsExecutableRegular(*resolved)) continue;
    if (isPythonVenv(c)) {
      // Keep the environment's own interpreter path so that the environment stays in use.
      auto abs = path::Abs(c);
      if (!abs) continue;
      kept.push_back(*abs);
    } else {
      kept.push_back(*resolved);
    }
  }
  auto chosen = preferReadyPython(kept);
  if (!chosen) return Fail("未找到可直接运行的 Python，请安装或修复 Quarnel 基础运行环境");
  return chosen;
}

// PATH comes before the fixed places and python3 before python; this order decides between equally
// ready interpreters.
Result<std::string> findLinuxPython() {
  std::vector<std::string> candidates;
  for (const char* name : {"python3", "python"}) {
    if (auto found = LookPath(name)) candidates.push_back(*found);
  }
  for (auto& p : fixedPythonPlaces()) candidates.push_back(std::move(p));
  return directLinuxPython(candidates);
}

// Takes the recorded prefix, requires it to lie inside the environments folder, then requires the
// interpreter's own answer to agree with it. The record alone is not enough, since the folder may
// have been moved, emptied or damaged since it was written.
Result<std::string> findManagedPython() {
  const std::string active = managedPythonActivePath();
  if (active.empty()) return Fail(Error::System("open", "active.json", ENOENT));
  pythonEnvironment recorded;
  if (auto st = ReadJSONFile(active, recorded); !st) return Fail(st.error());

  auto envs = RealPath(managedPythonEnvironmentsDir());
  if (!envs) return Fail(envs.error());
  const std::string prefix = path::Clean(recorded.prefix);
  auto rel = path::Rel(*envs, prefix);
  // With the folder /r/python/environments, a prefix ending in /environments/env-a1 gives "env-a1"
  // and passes. /r/python/x gives "../x" and the folder itself gives ".", and both are refused.
  if (recorded.prefix.empty() || !rel || *rel == "." || *rel == ".." || HasPrefix(*rel, "../") ||
      path::IsAbs(*rel)) {
    return Fail("无效的 Quarnel Python 环境目录");
  }

  const std::string interpreter = path::Join({prefix, "bin/python"});
  if (!PythonEnvExistsNotDir(interpreter)) return Fail("Quarnel Python 运行环境不可用");

  auto probed = probePythonEnvironment(interpreter);
  // In a virtual environment sys.prefix is the environment's folder and sys.base_prefix the
  // installation beneath it. Equal values mean the interpreter runs outside any environment, and
  // packages would go into the base.
  if (!probed || path::Clean(probed->prefix) != prefix ||
      path::Clean(probed->prefix) == path::Clean(probed->basePrefix)) {
    return Fail("Quarnel Python 运行环境需要修复");
  }
  return interpreter;
}

Result<std::string> FindPython() {
  if (auto managed = findManagedPython()) return managed;
  return findLinuxPython();
}

Result<std::string> PreparePythonPackageEnvironment(const CancelToken& cancel,
                                                    const RuntimeProgress& progress) {
  std::lock_guard prepareLock(g_prepare_mu);
  // A thread that waited for the lock finds the environment its predecessor made and returns it
  // instead of building a second.
  if (auto managed = findManagedPython()) return managed;

  auto base = FindPython();
  if (!base) return Fail(base.error());

  if (managedPythonDir().empty()) return Fail("无法解析 Quarnel Python 环境目录");
  const std::string envsDir = managedPythonEnvironmentsDir();
  if (auto st = MkdirAll(envsDir, 0700); !st) return Fail(st.error());
  // Resolved so that the prefix recorded later can be compared with the resolved folder in
  // findManagedPython.
  auto resolved = RealPath(envsDir);
  if (!resolved) return Fail(resolved.error());
  std::string folderTemplate = path::Join({*resolved, "env-XXXXXX"});
  // mkdtemp creates the folder and replaces the six X characters in the string's own buffer, so
  // the name is valid only after this call.
  if (::mkdtemp(folderTemplate.data()) == nullptr) {
    return Fail(Error::System("mkdtemp", folderTemplate, errno));
  }
  const std::string folder = folderTemplate;
  // From here until Keep, each return deletes the new folder.
  RemoveUnlessKept guard(folder);

  if (progress) {
    progress(kProgressSystem, "[Info] 为现有 Python 准备 Quarnel 专用依赖环境：" + *base);
  }

  // --system-site-packages lets the environment import what the base already has, so those
  // packages need no second install.
  if (auto st = RunPythonStep(cancel, *base, {"-m", "venv", "--system-site-packages", folder},
                              "创建 Quarnel Python 环境失败: ");
      !st) {
    return Fail(st.error());
  }

  const std::string interpreter = path::Join({folder, "bin/python"});
  auto probed = probePythonEnvironment(interpreter);
  // The same test as in findManagedPython, so an environment that would be refused there is not
  // recorded here.
  if (!probed || path::Clean(probed->prefix) != path::Clean(folder) ||
      path::Clean(probed->prefix) == path::Clean(probed->basePrefix)) {
    return Fail(fmt::format("新建的 Quarnel Python 环境检测失败: prefix={}, expected={}, error={}",
                            probed ? probed->prefix : "", folder,
                            probed ? "<nil>" : probed.error().text()));
  }

  // An interpreter can run without having pip, and later installs go through "-m pip", so this is
  // checked before the environment is recorded.
  if (auto st = RunPythonStep(cancel, interpreter, {"-m", "pip", "--version"},
                              "Quarnel Python 环境缺少 pip: ");
      !st) {
    return Fail(st.error());
  }

  ordered_json record = *probed;
  if (auto st = WriteFileAtomic(managedPythonActivePath(), EncodeJSON(record, 2), 0600); !st) {
    return Fail(st.error());
  }
  // Called only once active.json names the folder; a failed write still removes it.
  guard.Keep();
  // Both caches may hold answers from before the environment existed.
  InvalidatePythonCache();
  InvalidateToolLookupCache();
  return interpreter;
}

std::vector<std::string> PipInstallArgs(const std::vector<std::string>& requirements,
                                        const std::string& interpreter) {
  std::vector<std::string> args = {"-m",        "pip", "--isolated", "install", "--disable-pip-version-check",
                                   "--no-input"};
  // Outside a virtual environment packages go to the user's site folder, which needs no write
  // access to the system's. Inside one they belong to the environment itself.
  if (!isPythonVenv(interpreter)) args.push_back("--user");
  args.insert(args.end(), requirements.begin(), requirements.end());
  return args;
}

std::vector<std::string> PipBuildPrerequisites(const std::vector<std::string>&,
                                               const std::string&) {
  return {};
}

bool HasBundledPython() { return false; }

bool IsBundledPython(const std::string&) { return false; }

}  // namespace quarnel::runtimes

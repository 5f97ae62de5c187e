/*
 * Drives the install of one runtime from the request to a final check. RuntimeInstall holds the
 * install lock throughout, prepares the Python environment, repairs the runtimes the chosen one
 * builds on, then adds its own packages and, where needed, Node and the video components; the
 * first failing step ends the run. Steps report through one callback that feeds the result, the
 * runtime's log and the event sink. Commands that succeed do not settle the outcome: a fresh check
 * of the runtime does.
 */
#include "runtimes/runtime_install.h"

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/strings.h"
#include "runtimes/managed_node.h"
#include "runtimes/python_env.h"
#include "runtimes/runtime_runner.h"
#include "runtimes/runtime_status.h"
#include "runtimes/tool_cache.h"
#include "runtimes/video_runtime.h"

namespace quarnel::runtimes {
namespace {

std::mutex g_limits_mu;
RuntimeInstallLimits g_limits;  // guarded by g_limits_mu

std::string JoinArgs(const std::vector<std::string>& args) { return JoinStrings(args, " "); }

}  // namespace

// Not recursive: code that already holds it must not call RuntimesDetect or RuntimeInstall. It is
// taken before the locks of the Python code.
std::mutex& runtimeInstallMu() {
  static std::mutex mu;
  return mu;
}

// Returns a copy, so a later change reaches only the steps that have not yet read their limit.
RuntimeInstallLimits runtimeInstallLimits() {
  std::lock_guard lock(g_limits_mu);
  return g_limits;
}

void SetRuntimeInstallLimits(RuntimeInstallLimits limits) {
  std::lock_guard lock(g_limits_mu);
  g_limits = limits;
}

void to_json(json& j, const RuntimeInstallResult& r) {
  j = json::object();
  j["runtimeId"] = r.runtimeId;
  j["status"] = r.status;
  if (!r.error.empty()) j["error"] = r.error;
  j["logs"] = r.logs;
  j["runtime"] = r.runtime;
}

void appendBoundedLog(std::vector<std::string>& logs, std::string line, size_t limit) {
  // Makes room for one line: with limit 200 and 200 lines it erases 1, with 205 lines it erases 6,
  // and the push brings the list back to 200. The limit must be at least 1.
  if (logs.size() >= limit) logs.erase(logs.begin(), logs.begin() + static_cast<long>(logs.size() - limit + 1));
  logs.push_back(std::move(line));
}

std::vector<PlatformRuntime> RuntimesDetect(const std::string& baseDir) {
  std::lock_guard lock(runtimeInstallMu());
  // Both caches are cleared so that the probes see the machine as it is now, including tools added
  // or removed outside the program.
  InvalidatePythonCache();
  InvalidateToolLookupCache();
  return detectRuntimeStatuses(baseDir, platformRuntimeSpecs(), probePlatformRuntime);
}

Status installPythonRuntimePackages(const std::vector<std::string>& packages, const std::string& python,
                                    const RuntimeProgress& log) {
  if (packages.empty()) return Ok();
  std::stop_source stop;
  // Nothing asks this stop source to stop, so only the time limit ends the token. One limit covers
  // the prerequisites and the packages together.
  const CancelToken cancel = CancelToken::WithTimeout(stop.get_token(), runtimeInstallLimits().pipRun);
  const std::vector<std::string> env;  // inherited
  auto prerequisites = PipBuildPrerequisites(packages, python);
  if (!prerequisites.empty()) {
    if (log) log(kProgressSystem, "[Info] 正在准备文档处理组件...");
    auto st = runStreamingCommandWithEnv(cancel, log, env, python, PipInstallArgs(prerequisites, python));
    if (!st) {
      InvalidatePythonCache();
      InvalidateToolLookupCache();
      return st;
    }
  }
  const std::vector<std::string> args = PipInstallArgs(packages, python);
  if (log) log(kProgressSystem, "> " + python + " " + JoinArgs(args));
  Status st = runStreamingCommandWithEnv(cancel, log, env, python, args);
  // Cleared after a failure too, since pip may have changed the environment before it stopped.
  InvalidatePythonCache();
  InvalidateToolLookupCache();
  return st;
}

Status installManagedNodeRuntime(const RuntimeProgress& log) {
  std::stop_source stop;
  const CancelToken cancel = CancelToken::WithTimeout(stop.get_token(), runtimeInstallLimits().nodeInstall);
  return EnsureManagedNode(cancel, log);
}

Result<RuntimeInstallResult> RuntimeInstall(const std::string& baseDir, EventSink* sink,
                                            const std::string& runtimeID) {
  const auto specs = runtimeSpecByID();
  // The lookup ignores blanks around the id, while the result, the log and the events carry it as
  // passed.
  auto found = specs.find(TrimSpace(runtimeID));
  if (found == specs.end()) return Fail(fmt::format("未知运行环境: {}", runtimeID));
  const platformRuntimeSpec& spec = found->second;
  if (!spec.Installable) return Fail(fmt::format("{} 当前不可安装", spec.Name));

  std::unique_lock lock(runtimeInstallMu());
  std::stop_source installStop;
  // Every way out: end the token, re-detect all five (result discarded), release the lock.
  struct WayOut {
    std::stop_source& stop;
    const std::string& baseDir;
    // Declared after the lock, so it runs while the lock is still held. It calls
    // detectRuntimeStatuses directly because RuntimesDetect would lock the same mutex again and
    // hang.
    ~WayOut() {
      stop.request_stop();
      InvalidatePythonCache();
      InvalidateToolLookupCache();
      (void)detectRuntimeStatuses(baseDir, platformRuntimeSpecs(), probePlatformRuntime);
    }
  } wayOut{installStop, baseDir};

  RuntimeInstallResult result;
  result.runtimeId = runtimeID;
  // Captures result by reference, so it may be used only while this function runs.
  RuntimeProgress log = [&](const std::string& stream, const std::string& line) {
    appendBoundedLog(result.logs, line);
    appendRuntimeLog(baseDir, runtimeID, stream, line);
    if (sink != nullptr) {
      sink->Emit(kEventRuntimeLog, json{{"runtimeId", runtimeID}, {"stream", stream}, {"line", line}});
    }
  };
  // A failed step is still a successful Result, with status "failed". The line is logged before
  // result is moved out, so the returned logs include it.
  auto fail = [&](const std::string& text) -> Result<RuntimeInstallResult> {
    result.status = "failed";
    result.error = text;
    log(kProgressSystem, "[Failed] " + text);
    result.runtime = checkPlatformRuntime(baseDir, spec);
    return std::move(result);
  };
  // A blank hint such as "  " counts as none and gives the fallback.
  auto trimmedOr = [](const std::string& hint, const char* fallback) {
    std::string t = TrimSpace(hint);
    return t.empty() ? std::string(fallback) : t;
  };

  result.runtime = checkPlatformRuntime(baseDir, spec);

  const RuntimeInstallLimits limits = runtimeInstallLimits();
  const CancelToken prepareToken = CancelToken::WithTimeout(installStop.get_token(), limits.preparePython);
  auto python = PreparePythonPackageEnvironment(prepareToken, log);
  // Done before looking at the outcome, so the checks below and the one in fail do not use old
  // lookups.
  InvalidateToolLookupCache();
  if (!python) return fail(python.error().text());

  const platformRuntimeSpec& base = specs.at(kBaseRuntimeID);
  // The base runtime skips this block; its own packages are installed further down like those of
  // any other runtime.
  if (spec.ID != kBaseRuntimeID) {
    PlatformRuntime baseCheck = checkPlatformRuntime(baseDir, base);
    if (!runtimeReady(baseCheck.status)) {
      log(kProgressSystem, "[Info] 先修复基础运行环境...");
      if (auto st = installPythonRuntimePackages(base.Packages, *python, log); !st) return fail(st.error().text());
      baseCheck = checkPlatformRuntime(baseDir, base);
      if (!runtimeReady(baseCheck.status)) return fail(trimmedOr(baseCheck.hint, "基础运行环境尚未准备完成"));
    }
  }

  // Only the Python side of the canvas runtime is needed here; the Node step below serves both
  // runtimes.
  if (spec.ID == kVideoRuntimeID) {
    const platformRuntimeSpec& canvas = specs.at(kCanvasSupportRuntimeID);
    PlatformRuntime canvasPython = checkPythonPlatformRuntime(canvas);
    if (!runtimeReady(canvasPython.status)) {
      log(kProgressSystem, "[Info] 先安装画布支撑环境并复用其中的 FFmpeg...");
      if (auto st = installPythonRuntimePackages(canvas.Packages, *python, log); !st) {
        return fail(st.error().text());
      }
      canvasPython = checkPythonPlatformRuntime(canvas);
      if (!runtimeReady(canvasPython.status)) return fail(trimmedOr(canvasPython.hint, "画布支撑环境尚未准备完成"));
    }
  }

  if (spec.ID == kCanvasSupportRuntimeID || spec.ID == kVideoRuntimeID) {
    log(kProgressSystem, "[Info] 安装共享 Node/npm ...");
    if (auto st = installManagedNodeRuntime(log); !st) return fail(st.error().text());
  }

  if (!spec.Packages.empty()) {
    PlatformRuntime own = checkPythonPlatformRuntime(spec);
    // Packages that already check out are left alone, so repairing another part does not start
    // pip.
    if (!runtimeReady(own.status)) {
      if (auto st = installPythonRuntimePackages(spec.Packages, *python, log); !st) return fail(st.error().text());
    }
  }

  if (spec.ID == kVideoRuntimeID) {
    log(kProgressSystem, "[Info] 安装 Quarnel 托管视频组件 ...");
    if (auto st = installManagedVideoRuntime(log); !st) return fail(st.error().text());
  }

  InvalidatePythonCache();
  // Replaces the check made at the start; its status, not the exit codes above, decides between
  // ready and failed.
  result.runtime = checkPlatformRuntime(baseDir, spec);
  if (runtimeReady(result.runtime.status)) {
    result.status = result.runtime.status;
    log(kProgressSystem, "[Done] Runtime ready.");
  } else {
    result.status = "failed";
    result.error = trimmedOr(result.runtime.hint, "安装命令完成，但运行环境检测仍未通过");
    log(kProgressSystem, "[Failed] " + result.error);
  }
  return result;
}

}  // namespace quarnel::runtimes

/*
 * Checks whether Python and groups of pip packages are present by running the interpreter, and
 * installs one group on request. A spec carries the display fields, the check script and the
 * package list; each check turns it into an EnvDependency holding a status and a version.
 * EnvInstall ends with the same check that EnvCheck runs, so a clean pip exit alone does not count
 * as installed. Only the install takes the runtime lock, and it drops the Python and tool lookup
 * caches before that final check.
 */
#include "runtimes/app_environment.h"

#include <map>

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "runtimes/python_env.h"
#include "runtimes/runtime_install.h"
#include "runtimes/runtime_runner.h"
#include "runtimes/tool_cache.h"

namespace quarnel::runtimes {
namespace {

constexpr auto kPythonVersionLimit = std::chrono::seconds(5);
constexpr auto kCheckScriptLimit = std::chrono::seconds(10);

// Shared first row of both tables. Its system flag makes EnvInstall refuse it, and
// checkEnvDependency picks it by id, so the empty check script is never reached.
envDependencySpec PythonRow() {
  return {"python", "Py", "bg-blue-100 text-blue-600", "Python 3", "基础执行环境，请从官网安装。", true,
          kPythonDownloadsURL, "", {}};
}

ProcessOutcome RunPython(const std::string& python, std::vector<std::string> args, std::chrono::milliseconds limit) {
  ProcessOptions opts;
  opts.program = python;
  opts.args = std::move(args);
  opts.error_output = ErrorOutputMode::kCombined;
  opts.output_limit = 1 << 20;
  opts.timeout = limit;
  opts.kill_grace = std::chrono::milliseconds(500);
  return RunProcessOutput(opts);
}

}  // namespace

void to_json(json& j, const EnvDependency& d) {
  j = json{{"id", d.id},     {"label", d.label},       {"color", d.color},   {"name", d.name},
           {"desc", d.desc}, {"isSystem", d.isSystem}, {"cmd", d.cmd},       {"status", d.status},
           {"version", d.version}};
}

void to_json(json& j, const EnvCheckResult& r) {
  j = json{{"appId", r.appId}, {"allInstalled", r.allInstalled}, {"checkedAt", r.checkedAt}};
  // Starting from an array makes an empty list serialise as [] instead of null.
  j["dependencies"] = json::array();
  for (const auto& d : r.dependencies) j["dependencies"].push_back(d);
}

void to_json(json& j, const EnvInstallResult& r) {
  j = json{{"appId", r.appId}, {"dependencyId", r.dependencyId}, {"status", r.status}};
  if (!r.error.empty()) j["error"] = r.error;
  j["logs"] = json::array();
  for (const auto& l : r.logs) j["logs"].push_back(l);
  j["dependency"] = r.dependency;
}

EnvDependency envDependencyFromSpec(const envDependencySpec& s) {
  return {s.id, s.label, s.color, s.name, s.desc, s.isSystem, s.cmd, "", ""};
}

// An unknown app gets nullopt and not an empty list, since EnvCheck would report an empty list as
// fully installed.
std::optional<std::vector<envDependencySpec>> legacyEnvDependencySpecs(const std::string& appID) {
  if (appID == "tolvarine") {
    return std::vector<envDependencySpec>{
        PythonRow(),
        {"pillow", "Pil", "bg-purple-100 text-purple-600", "Pillow", "用于读取、裁剪和尺寸缩放。", false,
         "python3 -m pip install --user Pillow", "import importlib.metadata as m; print('v' + m.version('Pillow'))",
         {"Pillow"}},
        {"cli", "CLI", "bg-gray-200 text-gray-700", "typer & rich", "命令行终端接口解析与彩色输出。", false,
         "python3 -m pip install --user typer rich",
         "import importlib.metadata as m; print('typer v' + m.version('typer') + ' / rich v' + m.version('rich'))",
         {"typer", "rich"}},
        {"ai", "AI", "bg-green-100 text-green-600", "rembg & onnxruntime", "AI深度学习的强大背景去除能力。", false,
         "python3 -m pip install --user rembg onnxruntime",
         "import importlib.metadata as m; print('rembg v' + m.version('rembg') + ' / onnxruntime v' + "
         "m.version('onnxruntime'))",
         {"rembg", "onnxruntime"}},
    };
  }
  if (appID == "mekorasp") {
    return std::vector<envDependencySpec>{
        PythonRow(),
        {"pandas", "Pd", "bg-indigo-100 text-indigo-600", "pandas & numpy", "用于表格结构画像、类型推断和统计摘要。",
         false, "python3 -m pip install --user pandas numpy",
         "import importlib.metadata as m; print('pandas v' + m.version('pandas') + ' / numpy v' + m.version('numpy'))",
         {"pandas", "numpy"}},
        {"excel", "XL", "bg-emerald-100 text-emerald-600", "openpyxl & xlrd",
         "用于读取 xlsx/xls 工作簿并提取结构信息。", false, "python3 -m pip install --user openpyxl xlrd",
         "import importlib.metadata as m; print('openpyxl v' + m.version('openpyxl') + ' / xlrd v' + "
         "m.version('xlrd'))",
         {"openpyxl", "xlrd"}},
    };
  }
  return std::nullopt;
}

EnvDependency checkEnvDependency(const envDependencySpec& spec) {
  EnvDependency d = envDependencyFromSpec(spec);
  // Missing is the starting answer, so each early return below reports it with an empty version.
  d.status = kComponentMissing;
  if (spec.id == "python") {
    auto python = FindPython();
    if (!python) return d;
    auto run = RunPython(*python, {"--version"}, kPythonVersionLimit);
    if (!run.status) return d;
    std::string v = run.output;
    // "Python 3.11.4" plus its newline loses the 7-character prefix and the whitespace, then gains
    // a "v": "v3.11.4", the form the package scripts print.
    if (HasPrefix(v, "Python ")) v = v.substr(7);
    v = TrimSpace(v);
    if (!HasPrefix(v, "v")) v = "v" + v;
    d.status = kComponentInstalled;
    d.version = v;
    return d;
  }
  if (spec.checkScript.empty()) return d;
  auto python = FindPython();
  if (!python) return d;
  // A script naming two packages raises before it prints if either is absent, so typer without
  // rich leaves the whole group missing.
  auto run = RunPython(*python, {"-c", spec.checkScript}, kCheckScriptLimit);
  if (!run.status) return d;
  d.status = kComponentInstalled;
  d.version = TrimSpace(run.output);
  return d;
}

// Checks run one after another, each under its own limit: the four tolvarine rows may take 5 + 3 *
// 10 = 35 seconds of interpreter time.
EnvCheckResult EnvCheck(const std::string& appID, const std::vector<envDependencySpec>& specs) {
  EnvCheckResult r;
  r.appId = appID;
  r.allInstalled = true;
  for (const auto& s : specs) {
    EnvDependency d = checkEnvDependency(s);
    if (d.status != kComponentInstalled) r.allInstalled = false;
    r.dependencies.push_back(std::move(d));
  }
  r.checkedAt = nowRFC3339();
  return r;
}

Result<EnvInstallResult> EnvInstall(EventSink* sink, const std::string& appID, const std::string& dependencyID,
                                    const std::vector<envDependencySpec>& specs) {
  std::map<std::string, envDependencySpec> byID;
  // With a repeated id the last spec wins, whereas EnvCheck reports both.
  for (const auto& s : specs) byID.insert_or_assign(s.id, s);
  auto it = byID.find(dependencyID);
  if (it == byID.end()) return Fail(fmt::format("未知依赖项: {}", dependencyID));
  const envDependencySpec& spec = it->second;
  if (spec.isSystem) return Fail(fmt::format("{} 需要由用户安装系统运行时", spec.name));

  // Taken after the id is validated, so a refused request never waits for a running install; held
  // until the final check is done.
  std::lock_guard lock(runtimeInstallMu());
  EnvInstallResult result;
  result.appId = appID;
  result.dependencyId = dependencyID;
  result.dependency = envDependencyFromSpec(spec);
  // Writes into result by reference, so result must outlive it. The stream name reaches only the
  // event, and a null sink still fills the logs.
  RuntimeProgress log = [&](const std::string& stream, const std::string& line) {
    appendBoundedLog(result.logs, line);
    if (sink != nullptr) {
      sink->Emit(kEventEnvLog,
                 json{{"appId", appID}, {"dependencyId", dependencyID}, {"stream", stream}, {"line", line}});
    }
  };
  // Logs before returning, so the copy handed back already contains the failure line.
  auto fail = [&](const std::string& text) {
    result.status = "failed";
    result.error = text;
    log(kProgressSystem, "[Failed] " + text);
    return result;
  };

  std::stop_source stop;
  // One deadline covers both preparing the environment and running pip; the final check has its
  // own limit.
  const CancelToken cancel = CancelToken::WithTimeout(stop.get_token(), runtimeInstallLimits().envInstall);
  auto python = PreparePythonPackageEnvironment(cancel, log);
  if (!python) return fail(python.error().text());

  // The arguments come from spec.packages; spec.cmd is only passed on for display and is not
  // executed here.
  const std::vector<std::string> args = PipInstallArgs(spec.packages, *python);
  log(kProgressSystem, "> " + *python + " " + JoinStrings(args, " "));
  Status run = runStreamingCommandWithEnv(cancel, log, {}, *python, args);
  // Cleared before the run's status is examined, because a failed or timed-out pip may already
  // have changed the environment.
  InvalidatePythonCache();
  InvalidateToolLookupCache();
  if (!run) return fail(run.error().text());

  // Replaces the unchecked record, so a failure from here on reports the dependency as missing,
  // while earlier failures leave its status empty.
  result.dependency = checkEnvDependency(spec);
  if (result.dependency.status == kComponentInstalled) {
    result.status = kComponentInstalled;
    log(kProgressSystem, "[Done] Component ready.");
    return result;
  }
  return fail(kEnvCheckStillFailing);
}

}  // namespace quarnel::runtimes

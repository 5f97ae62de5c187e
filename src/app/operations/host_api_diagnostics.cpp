// The host API's diagnostics of one app: its manifest, the host's capabilities and runtimes,
// its declared permissions and its recent jobs and their errors, as JSON, on the clipboard as
// a Markdown report, or written where the user chooses. Also the binding of the host API.
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/host_api.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "engine/engine.h"
#include "packages/json_record.h"
#include "packages/package_manager.h"

namespace quarnel::app {

namespace {

// A missing key and a value that is not a string both read as "", so the report prints a blank
// after the label instead of failing.
std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string hostDiagnosticsFirstNonBlank(const std::string& a, const std::string& b) {
  std::string v = TrimSpace(a);
  return v.empty() ? TrimSpace(b) : v;
}

}  // namespace

std::string renderDiagnosticsMarkdown(const json& d) {
  // Both branches yield a temporary, a copy of the entry when it is present; binding it to a const
  // reference keeps it alive to the end of the function.
  const json& app = d.contains("app") ? d["app"] : json::object();
  const json& host = d.contains("host") ? d["host"] : json::object();
  // The default covers only a missing key. A value of another type passes through, which is why
  // the list sections below test is_array before looping.
  const json perms = d.value("permissions", json::array());
  const json jobs = d.value("recentJobs", json::array());
  const json errors = d.value("recentErrors", json::array());
  std::string out = "# Quarnel Diagnostics\n\n";
  out += fmt::format("- App: {}\n", text(app, "appId"));
  out += fmt::format("- Version: {}\n", text(app, "version"));
  out += fmt::format("- Host: {}\n", text(host, "version"));
  out += fmt::format("- API: {}\n", text(host, "apiVersion"));
  out += fmt::format("- Platform: {}\n", text(host, "platform"));
  out += fmt::format("- Recent jobs: {}\n", jobs.is_array() ? jobs.size() : 0);
  out += fmt::format("- Recent errors: {}\n", errors.is_array() ? errors.size() : 0);
  out += "\n## Permissions\n\n";
  if (!perms.is_array() || perms.empty()) out += "- None\n";
  else {
    for (const json& p : perms) out += fmt::format("- {}: {}\n", text(p, "id"), p.value("granted", false) ? "true" : "false");
  }
  out += "\n## Recent Errors\n\n";
  if (!errors.is_array() || errors.empty()) out += "- None\n";
  else {
    for (const json& e : errors) out += fmt::format("- {}: {}\n", text(e, "time"), text(e, "message"));
  }
  std::string body;
  // dump can throw, for instance on text that is not valid UTF-8, which a job's output may
  // contain. The summary above is then kept and only the JSON section is reduced to {}.
  try {
    body = d.dump(2);
  } catch (const std::exception&) {
    body = "{}";
  }
  // The whole record follows the summary, so details such as an error's stack are found only here.
  // With a tilde fence, backticks inside job output can't end the block.
  out += "\n## JSON\n\n~~~json\n" + body + "\n~~~";
  return TrimSpace(out);
}

// Gathers everything or fails: the first step that can't answer ends the call, with no partial
// record. A failed runtime status, which GetCapabilities tolerates, is therefore fatal here.
Result<json> App::GetDiagnostics(std::string_view appIdArg) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string appId = TrimSpace(appIdArg);
  if (appId.empty()) return Fail("appId 不能为空");
  if (!(*eng)->Packages) return Fail("package manager is not available");
  auto manifest = (*eng)->Packages->LoadManifest(appId);
  if (!manifest) return Fail(manifest.error());
  auto caps = GetCapabilities();
  if (!caps) return Fail(caps.error());
  // GetCapabilities has already asked for the status once and kept only whether it succeeded. This
  // is a second request, which probes anew unless another caller's run is under way.
  auto runtime = GetRuntimeStatus();
  if (!runtime) return Fail(runtime.error());
  job_model::JobFilter filter;
  filter.appId = appId;
  // Bounds the errors as well as the jobs, since recentErrors is drawn from this same list.
  filter.limit = 10;
  auto jobs = (*eng)->Runner->List(filter);
  if (!jobs) return Fail(jobs.error());

  // Sorted in a copy, so the manifest embedded in the record keeps its own order.
  std::vector<std::string> permissions = manifest->permissions;
  std::sort(permissions.begin(), permissions.end());
  json perms = json::array();
  // The list is what the manifest declares, each entry marked granted; no separate grant is
  // consulted.
  for (const auto& p : permissions) perms.push_back({{"id", p}, {"granted", true}});

  json recentJobs = json::array();
  json recentErrors = json::array();
  for (const auto& j : *jobs) {
    recentJobs.push_back(json(job_model::ToJSON(j)));
    // Cancelled jobs count as errors along with failed ones: ten jobs with two failed and one
    // cancelled give ten recentJobs and three recentErrors.
    if (j.status != job_model::kJobFailed && j.status != job_model::kJobCancelled) continue;
    // A job without an end time falls back to its start time, and one without an error text gets
    // the fixed message, so the entry's message is not blank.
    json e = {{"time", hostDiagnosticsFirstNonBlank(j.endedAt, j.startedAt)}, {"message", hostDiagnosticsFirstNonBlank(j.error, "任务失败")}};
    if (std::string stack = TrimSpace(j.stderrText); !stack.empty()) e["stack"] = stack;
    recentErrors.push_back(std::move(e));
  }
  // renderDiagnosticsMarkdown looks these keys up by name and treats a missing one as empty, so
  // renaming a key here blanks its part of the report without an error. "capabilities" holds the
  // full GetCapabilities answer, with the rows one level further down.
  return json{
      {"app",
       {{"appId", manifest->appId},
        {"version", manifest->version},
        {"manifest", json(packages::RecordToJSON(*manifest))},
        {"installed", true}}},
      {"host", {{"version", EngineVersion()}, {"apiVersion", kHostAPIVersion}, {"platform", kHostPlatform}}},
      {"capabilities", *caps},
      {"runtime", *runtime},
      {"permissions", perms},
      {"recentJobs", recentJobs},
      {"recentErrors", recentErrors},
  };
}

// The record is gathered before the window is asked for, so a failure in any step before the last
// leaves the clipboard untouched.
Result<bool> App::CopyDiagnostics(std::string_view appId) {
  auto d = GetDiagnostics(appId);
  if (!d) return Fail(d.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  if (auto st = (*s)->ClipboardSetText(renderDiagnosticsMarkdown(*d)); !st) return Fail(st.error());
  return true;
}

Result<json> App::ExportDiagnostics(std::string_view appId) {
  auto d = GetDiagnostics(appId);
  if (!d) return Fail(d.error());
  auto s = windowShell();
  if (!s) return Fail(s.error());
  DialogOptions o;
  o.title = "导出诊断信息";
  // Takes the id from the record, hence from the manifest, not from the argument: "demo" suggests
  // "demo-diagnostics.md".
  o.defaultFilename = fmt::format("{}-diagnostics.md", text((*d)["app"], "appId"));
  o.filters = {{"Markdown (*.md)", "*.md"}, {"JSON (*.json)", "*.json"}};
  auto chosen = s.value()->SaveFileDialog(o);
  if (!chosen) return Fail(chosen.error());
  const std::string target = TrimSpace(*chosen);
  // No chosen path is a normal answer with ok false, not a failure, and nothing is written.
  if (target.empty()) return json{{"ok", false}};
  // The extension of the final name picks the format, not the filter selected in the dialog:
  // "report.JSON" is written as JSON, while "report.txt" or a name without an extension gets
  // Markdown.
  const bool asJSON = ToLower(path::Ext(path::Base(target))) == ".json";
  const std::string content = asJSON ? d->dump(2) : renderDiagnosticsMarkdown(*d);
  if (auto st = MkdirAll(path::Dir(target), 0755); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(target, content, 0644); !st) return Fail(st.error());
  json out = {{"ok", true}, {"outputPath", target}, {"name", path::Base(target)}};
  struct stat written {};
  // The size is extra information: if stat fails or the file is empty, the field is left out and
  // the export still counts as done.
  if (::stat(target.c_str(), &written) == 0 && written.st_size > 0) out["size"] = int64_t(written.st_size);
  return out;
}

// The quoted names are the keys in the operation table, so changing one changes what callers must
// ask for. The template argument is the type the single argument is read as, and none means no
// arguments. Each handler captures this, so the App must outlive the table.
void App::bindHostAPIOperations(OperationTable& b) {
  bindOperation<>(b, "GetHostVersion", [this] { return GetHostVersion(); });
  bindOperation<>(b, "GetCapabilities", [this] { return GetCapabilities(); });
  bindOperation<std::string>(b, "HasCapability", [this](const std::string& id) { return HasCapability(id); });
  bindOperation<>(b, "GetRuntimeStatus", [this] { return GetRuntimeStatus(); });
  bindOperation<std::string>(b, "RequireRuntime", [this](const std::string& id) { return RequireRuntime(id); });
  bindOperation<std::string>(b, "GetStagedFile", [this](const std::string& id) { return GetStagedFile(id); });
  bindOperation<std::string>(b, "RemoveStagedFile", [this](const std::string& id) { return RemoveStagedFile(id); });
  bindOperation<json>(b, "ChooseFile", [this](const json& o) { return ChooseFile(o); });
  bindOperation<json>(b, "ChooseFiles", [this](const json& o) { return ChooseFiles(o); });
  bindOperation<json>(b, "ChooseDirectory", [this](const json& o) { return ChooseDirectory(o); });
  bindOperation<std::string>(b, "JobsGet", [this](const std::string& id) { return JobsGet(id); });
  bindOperation<json>(b, "JobsList", [this](const json& f) { return JobsList(f); });
  bindOperation<std::string>(b, "GetJobLogs", [this](const std::string& id) { return GetJobLogs(id); });
  bindOperation<json>(b, "ExportFile", [this](const json& i) { return ExportFile(i); });
  bindOperation<json>(b, "RevealFile", [this](const json& i) { return RevealFile(i); });
  bindOperation<json>(b, "OpenFile", [this](const json& i) { return OpenFile(i); });
  bindOperation<std::string>(b, "GetDiagnostics", [this](const std::string& id) { return GetDiagnostics(id); });
  bindOperation<std::string>(b, "CopyDiagnostics", [this](const std::string& id) { return CopyDiagnostics(id); });
  bindOperation<std::string>(b, "ExportDiagnostics", [this](const std::string& id) { return ExportDiagnostics(id); });
}

}  // namespace quarnel::app

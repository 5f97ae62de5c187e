// The host API that installed apps call to learn what the host offers: its version, the
// capability rows with the state of each, the status of the runtimes apps may rely on, and
// the runtime requirement check. Files, jobs and diagnostics are in host_api_files.cpp and
// host_api_diagnostics.cpp.
#include <algorithm>
#include <future>

#include "ai_bridge/ai_bridge_service.h"
#include "app/app.h"
#include "app/operations/host_api.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "engine/engine.h"
#include "notify_bridge/notification_bridge_service.h"
#include "phone_bridge/phone_bridge_service.h"
#include "runtimes/component_store.h"
#include "runtimes/managed_node.h"
#include "runtimes/platform_runtime.h"
#include "runtimes/python_env.h"
#include "runtimes/runtime_status.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::app {

namespace {

// Trims before looking for the prefix, so " v20.1.0" gives "20.1.0". At most one v or V goes, and
// blank text comes back empty.
std::string withoutLeadingV(std::string v) {
  v = TrimSpace(v);
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  return v;
}

// A RuntimeInfo record: empty version, paths, env and error are left out.
json runtimeInfo(const std::string& id, bool ok, const std::string& version, const json& paths, const json& env,
                 const std::string& error) {
  // id and ok are set whatever the outcome; probeRuntimeStatus and RequireRuntime index them
  // without checking that they exist.
  json j = {{"id", id}, {"ok", ok}};
  if (!version.empty()) j["version"] = version;
  if (!paths.empty()) j["paths"] = paths;
  if (!env.empty()) j["env"] = env;
  if (!error.empty()) j["error"] = error;
  return j;
}

// Returns the first text that is not blank, trimmed, so the argument order is the priority. All
// arguments are built before the call, whichever one wins.
std::string firstNonBlank(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    std::string v = TrimSpace(t);
    if (!v.empty()) return v;
  }
  return "";
}

// Has two ways to fail. Without an interpreter the row has only the error; with one whose version
// can't be read, ok is false but the path and PYTHON_PATH are still reported next to the error.
json pythonRuntimeInfo() {
  auto python = runtimes::FindPython();
  if (!python) return runtimeInfo("python-runtime", false, "", json::object(), json::object(), python.error().text());
  auto version = runtimes::python3Version();
  return runtimeInfo("python-runtime", version.has_value(), version ? withoutLeadingV(*version) : "",
                     {{"python", *python}}, {{"PYTHON_PATH", *python}}, version ? "" : version.error().text());
}

// Needs both node and npm to be ok. When one is missing the other is still listed under paths, so
// the row shows which half was found.
json nodeRuntimeInfo() {
  auto node = runtimes::FindNode();
  auto npm = runtimes::FindNPM();
  json paths = json::object();
  if (node) paths["node"] = *node;
  if (npm) paths["npm"] = *npm;
  const bool ok = node && npm;
  std::string version;
  // The version text has no say in ok: a node that prints nothing usable leaves the version out
  // and the row stays ok if npm was found too.
  if (node) version = withoutLeadingV(runtimes::firstVersionOutput(*node, {"--version"}));
  std::string error;
  if (!ok) {
    // Node's error goes before npm's, and the fixed last text guarantees that a row that is not ok
    // has an error.
    error = firstNonBlank({node ? "" : node.error().text(), npm ? "" : npm.error().text(), "Node runtime unavailable"});
  }
  return runtimeInfo("node-runtime", ok, version, paths, json::object(), error);
}

// Requires three things at once: ffmpeg, chromium and a passing platform check of "video-runtime".
// The tools found are reported even when the row as a whole is not ok.
json videoRuntimeInfo(const std::string& baseDir) {
  auto ffmpeg = runtimes::FindFFmpeg();
  auto chromium = runtimes::FindChromium();
  bool ready = false;
  std::string hint;
  const auto specs = runtimes::runtimeSpecByID();
  // With no spec under this id, ready stays false and the row can't be ok, even with both tools
  // present.
  if (auto it = specs.find("video-runtime"); it != specs.end()) {
    const runtimes::PlatformRuntime checked = runtimes::checkPlatformRuntime(baseDir, it->second);
    ready = checked.status == "installed" || checked.status == "builtin";
    // Kept even when the check passes. If only chromium is missing, a non-blank hint still comes
    // before chromium's own error in the row.
    hint = TrimSpace(checked.hint);
  }
  const bool ok = ffmpeg && chromium && ready;
  json paths = json::object();
  json env = json::object();
  if (ffmpeg) {
    paths["ffmpeg"] = *ffmpeg;
    env["FFMPEG_PATH"] = *ffmpeg;
  }
  if (chromium) {
    paths["chromium"] = *chromium;
    env["REMOTION_BROWSER_EXECUTABLE"] = *chromium;
  }
  const std::string browsers = TrimSpace(runtimes::ManagedVideoBrowsersDir());
  // Exported only when the folder exists, so an app is not pointed at a browsers folder that isn't
  // there.
  if (!browsers.empty() && dirExists(browsers)) env["PLAYWRIGHT_BROWSERS_PATH"] = browsers;
  std::string version;
  if (ffmpeg) version = runtimes::firstVersionOutput(*ffmpeg, {"-version"});
  std::string error;
  if (!ok) {
    error = firstNonBlank({hint, ffmpeg ? "" : ffmpeg.error().text(), chromium ? "" : chromium.error().text(),
                           "Video runtime unavailable"});
  }
  return runtimeInfo("video-runtime", ok, version, paths, env, error);
}

// The fixed rows: id and whether the row is on before the dependent rows are filled in.
struct capabilityRow {
  const char* id;
  bool alwaysOn;
};
// A row marked false needs its own branch in GetCapabilities; without one it would stay disabled
// and give no reason.
constexpr capabilityRow kCapabilityRows[] = {
    {"ai.bridge", false},        {"browser.form.prefill", true}, {"browser.mdac", true},
    {"data.bridge", false},      {"diagnostics.export", true},   {"file.choose", true},
    {"file.chooseDirectory", true}, {"file.export", true},       {"file.open", true},
    {"file.reveal", true},       {"file.staging", true},         {"job.logs", true},
    {"job.run", false},          {"locale.sync", true},          {"notification.bridge", false},
    {"phone.bridge", false},     {"runtime.discovery", false},   {"runtime.require", false},
    {"runtime.web", false},
};

}  // namespace

json hostVersionRecord() {
  return {{"hostVersion", EngineVersion()}, {"apiVersion", kHostAPIVersion}, {"platform", kHostPlatform}};
}

std::string normalizeCapabilityReason(const Error* err) { return err == nullptr ? "" : TrimSpace(err->text()); }

Result<json> App::GetHostVersion() {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  return hostVersionRecord();
}

// The pair is the enabled flag and the reason it is off; the reason is empty when enabled. The
// checks run from the outside in: engine and bridge, readable config, the switch, then the
// providers.
std::pair<bool, std::string> App::aiCapabilityState() {
  auto eng = requireEngine();
  if (!eng || !(*eng)->AIBridge) return {false, "AI Bridge unavailable"};
  auto view = (*eng)->AIBridge->ConfigView();
  if (!view) return {false, view.error().text()};
  if (!view->enabled) return {false, "AI Bridge disabled"};
  // One configured provider is enough, whatever the state of the others.
  for (const auto& p : view->providers) {
    if (p.configured) return {true, ""};
  }
  return {false, "AI Bridge not configured"};
}

std::pair<bool, std::string> App::notificationCapabilityState() {
  auto eng = requireEngine();
  if (!eng || !(*eng)->NotificationBridge) return {false, "Notification Bridge unavailable"};
  if ((*eng)->NotificationBridge->Enabled()) return {true, ""};
  return {false, "Notification Bridge disabled"};
}

// Two switches must both be on: the bridge itself and its access for apps. The bridge is checked
// first, so with both off the reason names the bridge.
std::pair<bool, std::string> App::phoneCapabilityState() {
  auto eng = requireEngine();
  if (!eng || !(*eng)->PhoneBridge) return {false, "Phone Bridge unavailable"};
  const auto snap = (*eng)->PhoneBridge->Snapshot();
  if (!snap.config.enabled) return {false, "Phone Bridge disabled"};
  if (snap.config.allowQNAPP) return {true, ""};
  return {false, "QNAPP access disabled"};
}

Result<json> App::GetCapabilities() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  // A failed status does not fail this call; it only disables job.run, runtime.discovery and
  // runtime.require. What counts is that a status was obtained, not that its runtimes are ok: with
  // Python missing, job.run is still enabled.
  auto runtime = GetRuntimeStatus();
  const std::string runtimeReason = runtime ? "" : normalizeCapabilityReason(&runtime.error());
  const auto ai = aiCapabilityState();
  const auto notification = notificationCapabilityState();
  const auto phone = phoneCapabilityState();

  json rows = json::array();
  for (const auto& row : kCapabilityRows) {
    const std::string id = row.id;
    bool enabled = row.alwaysOn;
    std::string reason;
    if (id == "ai.bridge") std::tie(enabled, reason) = ai;
    else if (id == "notification.bridge") std::tie(enabled, reason) = notification;
    else if (id == "phone.bridge") std::tie(enabled, reason) = phone;
    else if (id == "data.bridge") enabled = (*eng)->DataBridge != nullptr;
    else if (id == "runtime.web") enabled = (*eng)->WebServices != nullptr;
    else if (id == "job.run" || id == "runtime.discovery" || id == "runtime.require") {
      enabled = runtime.has_value();
      reason = runtimeReason;
    }
    json r = {{"id", id}, {"version", "1.0"}, {"enabled", enabled}};
    // data.bridge and runtime.web set no reason in their branches, so when off they appear with
    // enabled false alone.
    if (!enabled && !reason.empty()) r["reason"] = reason;
    rows.push_back(std::move(r));
  }
  std::sort(rows.begin(), rows.end(),
            [](const json& a, const json& b) { return a["id"].get<std::string>() < b["id"].get<std::string>(); });
  json out = hostVersionRecord();
  out["capabilities"] = std::move(rows);
  return out;
}

// Builds the whole capability list for one id, so even a fixed row such as "file.open" costs a
// runtime status call. An unknown id answers false; a failure means the list itself could not be
// built.
Result<bool> App::HasCapability(std::string_view id) {
  auto caps = GetCapabilities();
  if (!caps) return Fail(caps.error());
  const std::string want = TrimSpace(id);
  for (const json& row : (*caps)["capabilities"]) {
    if (row["id"] == want) return row["enabled"].get<bool>();
  }
  return false;
}

RuntimeStatusOutcome App::probeRuntimeStatus() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  // The base row is ok by definition: reaching this line means the engine answered.
  json base = runtimeInfo("base-runtime", true, EngineVersion(), json::object(), {{"HOST_API_VERSION", kHostAPIVersion}},
                          "");
  json python = pythonRuntimeInfo();
  json node = nodeRuntimeInfo();
  json video = videoRuntimeInfo((*eng)->BaseDir);
  // Only the base and Python rows decide the overall flag. With Python ok and both node and video
  // not ok, the answer is still ok true, and callers must read the single rows.
  const bool ok = base["ok"].get<bool>() && python["ok"].get<bool>();
  return json{{"ok", ok}, {"runtimes", json::array({base, python, node, video})}};
}

Result<json> App::GetRuntimeStatus() {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  // Apps reach this through their bridge and each run starts several processes: callers that
  // arrive while a run is under way wait for its answer; the next caller after it probes anew.
  std::promise<RuntimeStatusOutcome> mine;
  std::shared_future<RuntimeStatusOutcome> run;
  bool starter = false;
  {
    // Held only while choosing between starting and joining. Holding it through the probe would
    // make later callers queue on the lock and then probe again instead of sharing the answer.
    std::lock_guard lock(runtimeProbeMu_);
    if (runtimeProbe_.valid()) {
      run = runtimeProbe_;
      ++runtimeProbeJoins_;
    } else {
      run = mine.get_future().share();
      runtimeProbe_ = run;
      starter = true;
    }
  }
  if (starter) {
    RuntimeStatusOutcome outcome = probeRuntimeStatus();
    {
      std::lock_guard lock(runtimeProbeMu_);
      // Cleared before the answer is published, so a caller arriving after publication can't pick
      // up a finished run. Joiners hold their own copy of the future and still get the result.
      runtimeProbe_ = {};
    }
    mine.set_value(std::move(outcome));
  }
  // The starter reads through the shared future too. get() gives a const reference there, so each
  // caller returns its own copy.
  return run.get();
}

// A runtime that is known but not ok is a successful answer with ok false and a message. The call
// fails only when no status could be obtained.
Result<json> App::RequireRuntime(std::string_view id) {
  auto status = GetRuntimeStatus();
  if (!status) return Fail(status.error());
  const std::string want = TrimSpace(id);
  for (const json& row : (*status)["runtimes"]) {
    if (row["id"] != want) continue;
    const bool ok = row["ok"].get<bool>();
    json out = {{"id", want}, {"ok", ok}, {"runtime", row}};
    if (!ok) {
      std::string message = TrimSpace(row.value("error", std::string()));
      out["message"] = message.empty() ? "运行时不可用" : message;
    }
    return out;
  }
  // An unknown id keeps the shape of the normal answer, with a blank runtime record, so a caller
  // can read runtime.ok without a special case.
  return json{{"id", want}, {"ok", false}, {"runtime", {{"id", ""}, {"ok", false}}}, {"message", "未知运行时"}};
}

}  // namespace quarnel::app

// The interface's operations on the platform runtimes and on the environments apps declare.
// The work lives in the managed runtimes; this side makes sure the engine exists, reads the
// app's manifest for what it declares, and hands the engine's base directory and this
// object (as the event sink) along.
#include <fmt/core.h>

#include "app/app.h"
#include "app/bind_args.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "packages/package_manager.h"
#include "runtimes/app_environment.h"
#include "runtimes/platform_runtime.h"
#include "runtimes/runtime_install.h"
#include "runtimes/runtime_status.h"

namespace quarnel::app {
namespace {

using runtimes::envDependencySpec;
using runtimes::PlatformRuntime;
using runtimes::runtimeRequirement;

// Starts from an explicit array, so that an empty list reaches the interface as [] and not as
// null.
json RuntimeList(const std::vector<PlatformRuntime>& list) {
  json out = json::array();
  for (const auto& r : list) out.push_back(r);
  return out;
}

// The initialiser is positional: its order must follow the members of envDependencySpec. Swapping
// two members of the same type there would still compile and would mix up their values.
envDependencySpec SpecFromManifest(const packages::EnvironmentDependencySpec& d) {
  return {d.id, d.label, d.color, d.name, d.desc, d.isSystem, d.cmd, d.checkScript, d.packages};
}

// What the app needs: its declared requirements, else what its declared (or built-in)
// environment dependencies imply, else the base runtime.
Result<std::vector<runtimeRequirement>> ResolveAppRuntimeRequirements(engine::Engine& eng, const std::string& appID) {
  // Starts as a failure, so that an engine without a package manager takes the same path below as
  // a manifest that cannot be loaded.
  Result<packages::Manifest> manifest = Fail("no package manager");
  if (eng.Packages) manifest = eng.Packages->LoadManifest(appID);
  if (manifest) {
    const auto& declared = manifest->runtimeRequirements();
    if (!declared.empty()) {
      std::vector<runtimeRequirement> reqs;
      // Trimmed because AppRuntimeStatus later looks the id up by exact match: " x " would not
      // find the spec of "x".
      for (const auto& r : declared) reqs.push_back({TrimSpace(r.id), r.optional});
      return runtimes::uniqueRuntimeRequirements(reqs);
    }
    // Reached only when no requirements are declared; an empty dependency list counts as no
    // declaration and falls through to the built-in table.
    if (manifest->environment && !manifest->environment->dependencies.empty()) {
      std::vector<envDependencySpec> specs;
      for (const auto& d : manifest->environment->dependencies) specs.push_back(SpecFromManifest(d));
      return runtimes::inferRuntimeRequirementsFromEnvSpecs(specs);
    }
  }
  // Asked even when the manifest failed to load, so an app in the built-in table still gets its
  // requirements. This is why the manifest's error is held back until after this step.
  if (auto legacy = runtimes::legacyEnvDependencySpecs(appID)) {
    return runtimes::inferRuntimeRequirementsFromEnvSpecs(*legacy);
  }
  if (!manifest) return Fail(Error::Wrap("读取应用 runtime 声明失败: ", manifest.error()));
  // The manifest loaded but declares nothing, and the app has no built-in entry: the base runtime
  // alone, not optional, so it counts towards allReady.
  return std::vector<runtimeRequirement>{{runtimes::kBaseRuntimeID, false}};
}

// The app's declared environment dependencies, else its built-in table.
Result<std::vector<envDependencySpec>> ResolveEnvDependencySpecs(engine::Engine& eng, const std::string& appID) {
  // The same order of sources as in ResolveAppRuntimeRequirements, but without a default at the
  // end: an app that declares no environment has nothing to check or install, so that is an error.
  Result<packages::Manifest> manifest = Fail("no package manager");
  if (eng.Packages) manifest = eng.Packages->LoadManifest(appID);
  if (manifest && manifest->environment && !manifest->environment->dependencies.empty()) {
    std::vector<envDependencySpec> specs;
    for (const auto& d : manifest->environment->dependencies) specs.push_back(SpecFromManifest(d));
    return specs;
  }
  if (auto legacy = runtimes::legacyEnvDependencySpecs(appID)) return *legacy;
  // The two failures are kept apart: a manifest that was read but has no environment section or
  // dependencies, and one that could not be read, whose own error is passed on.
  if (manifest) return Fail(fmt::format("应用 {} 未声明环境管理配置", appID));
  return Fail(Error::Wrap("读取应用环境配置失败: ", manifest.error()));
}

}  // namespace

Result<json> App::RuntimesList() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  std::vector<PlatformRuntime> list;
  // One entry for each known spec, in the order in which platformRuntimeSpecs gives them.
  for (const auto& spec : runtimes::platformRuntimeSpecs()) {
    list.push_back(runtimes::runtimeListStatus((*eng)->BaseDir, spec));
  }
  return RuntimeList(list);
}

Result<json> App::RuntimesDetect() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  return RuntimeList(runtimes::RuntimesDetect((*eng)->BaseDir));
}

// An empty list of ids asks for all runtimes. Otherwise the answer follows the order of the ids,
// and an id given twice is checked and listed twice.
Result<json> App::RuntimeCheck(const std::vector<std::string>& ids) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (ids.empty()) return RuntimesList();
  const auto specs = runtimes::runtimeSpecByID();
  std::vector<PlatformRuntime> list;
  for (const auto& id : ids) {
    auto it = specs.find(TrimSpace(id));
    // One unknown id fails the whole call, and the entries gathered so far are dropped. The
    // message quotes the id as it was given, before trimming.
    if (it == specs.end()) return Fail(fmt::format("未知运行环境: {}", id));
    list.push_back(runtimes::runtimeListStatus((*eng)->BaseDir, it->second));
  }
  return RuntimeList(list);
}

// Checks the app's resolved requirements one by one and sums them up in allReady. With one
// required runtime that is ready and one optional runtime that is missing, allReady stays true; if
// the missing one were required, it would be false.
Result<json> App::AppRuntimeStatus(const std::string& appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto reqs = ResolveAppRuntimeRequirements(**eng, appID);
  if (!reqs) return Fail(reqs.error());
  const auto specs = runtimes::runtimeSpecByID();
  bool allReady = true;
  json entries = json::array();
  for (const auto& req : *reqs) {
    auto it = specs.find(req.ID);
    if (it == specs.end()) {
      // An id without a spec cannot be checked. It is still listed, with the id standing in for
      // the name, as missing and not installable, so the interface can show what the app asked
      // for.
      allReady = false;
      entries.push_back(json{{"id", req.ID}, {"name", req.ID}, {"status", runtimes::kRuntimeMissing}, {"version", ""},
                             {"builtin", false}, {"installable", false}, {"optional", req.Optional}});
      continue;
    }
    PlatformRuntime checked = runtimes::checkPlatformRuntime((*eng)->BaseDir, it->second);
    // An optional runtime that is not ready shows its status in its own entry but does not hold
    // the app back.
    if (!runtimes::runtimeReady(checked.status) && !req.Optional) allReady = false;
    entries.push_back(json{{"id", it->second.ID},
                           {"name", it->second.Name},
                           {"status", checked.status},
                           {"version", checked.version},
                           {"builtin", checked.builtin},
                           {"installable", checked.installable},
                           {"optional", req.Optional}});
  }
  return json{{"appId", appID}, {"allReady", allReady}, {"checkedAt", nowRFC3339()}, {"requirements", entries}};
}

Result<json> App::RuntimeInstall(const std::string& runtimeID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  // The id is handed on as received; the trimming and lookup that RuntimeCheck does are not
  // repeated here.
  auto result = runtimes::RuntimeInstall((*eng)->BaseDir, this, runtimeID);
  if (!result) return Fail(result.error());
  return json(*result);
}

Status App::RuntimeOpenLogs(const std::string& runtimeID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  return runtimes::RuntimeOpenLogs((*eng)->BaseDir, runtimeID);
}

Result<json> App::RuntimeHealthCheck(const std::string& runtimeID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto r = runtimes::RuntimeHealthCheck((*eng)->BaseDir, runtimeID);
  if (!r) return Fail(r.error());
  return json(*r);
}

Result<json> App::RuntimeRemoveWindowsSandboxSetup() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto r = runtimes::RuntimeRemoveWindowsSandboxSetup((*eng)->BaseDir);
  if (!r) return Fail(r.error());
  return json(*r);
}

Result<json> App::EnvCheck(const std::string& appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto specs = ResolveEnvDependencySpecs(**eng, appID);
  if (!specs) return Fail(specs.error());
  return json(runtimes::EnvCheck(appID, *specs));
}

// Resolves the specs in the same way as EnvCheck, so the dependencyID passed here is looked for
// among the same declarations that a check reports on.
Result<json> App::EnvInstall(const std::string& appID, const std::string& dependencyID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  auto specs = ResolveEnvDependencySpecs(**eng, appID);
  if (!specs) return Fail(specs.error());
  auto result = runtimes::EnvInstall(this, appID, dependencyID, *specs);
  if (!result) return Fail(result.error());
  return json(*result);
}

// The handlers capture this object, so the table must not be called after it is gone. The names
// are what the interface calls, and changing one breaks its callers.
void App::bindRuntimeOperations(OperationTable& b) {
  using S = std::string;
  bindOperation<>(b, "RuntimesList", [this] { return RuntimesList(); });
  bindOperation<>(b, "RuntimesDetect", [this] { return RuntimesDetect(); });
  bindOperation<std::vector<S>>(b, "RuntimeCheck", [this](const std::vector<S>& ids) { return RuntimeCheck(ids); });
  bindOperation<S>(b, "AppRuntimeStatus", [this](const S& id) { return AppRuntimeStatus(id); });
  bindOperation<S>(b, "RuntimeInstall", [this](const S& id) { return RuntimeInstall(id); });
  bindOperation<S>(b, "RuntimeOpenLogs", [this](const S& id) { return RuntimeOpenLogs(id); });
  bindOperation<S>(b, "RuntimeHealthCheck", [this](const S& id) { return RuntimeHealthCheck(id); });
  bindOperation<>(b, "RuntimeRemoveWindowsSandboxSetup", [this] { return RuntimeRemoveWindowsSandboxSetup(); });
  bindOperation<S>(b, "EnvCheck", [this](const S& id) { return EnvCheck(id); });
  bindOperation<S, S>(b, "EnvInstall", [this](const S& app, const S& dep) { return EnvInstall(app, dep); });
}

}  // namespace quarnel::app

// App launches: the live-launch table from AppsLaunch to AppsClose. A plain app answers its
// prepared page; a web app's runtime starts under a context of the launch, linked to the
// application's stop, which AppsClose ends.
#include <fmt/format.h>

#include "app/app.h"
#include "app/launch/app_assets.h"
#include "app/launch/launch_html.h"
#include "app/operations/app_web.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packages/installed_app.h"
#include "packages/manifest/web.h"

namespace quarnel::app {

// Starts plain and web apps and keeps each launch in liveLaunches_, keyed by instance id, until it
// is closed. AppsLaunch builds the runtime or page and the bridge sessions first, and takes
// liveLaunchMu_ only to file the record; AppsClose takes the record out under that lock and closes
// its sessions afterwards. closeAppLaunches runs AppsClose over the launches of one app.
// liveLaunch answers a trimmed id with a copy of its record, or nothing when the id is not in the
// table.
std::optional<liveLaunchInstance> App::liveLaunch(std::string_view instanceID) {
  const std::string id = TrimSpace(instanceID);
  std::lock_guard lock(liveLaunchMu_);
  auto it = liveLaunches_.find(id);
  if (it == liveLaunches_.end()) return std::nullopt;
  return it->second;
}

Result<json> App::AppsLaunch(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  const std::string id = TrimSpace(appID);
  auto installed = (*eng)->Packages->Load(id);
  if (!installed) return Fail(installed.error());
  auto manifest = (*eng)->Packages->LoadManifest(id);
  if (!manifest) return Fail(manifest.error());
  auto instanceID = newLaunchInstanceID(id);
  if (!instanceID) return Fail(instanceID.error());

  liveLaunchInstance record;
  record.AppID = id;
  json answer;
  answer["app"] = json(packages::RecordToJSON(*installed));
  answer["html"] = "";
  answer["baseDir"] = installed->path;
  answer["instanceId"] = *instanceID;
  if (manifest->runtime && manifest->runtime->remoteWeb) {
    // Refused before any runtime or session exists, so nothing has to be closed.
    return Fail("远程网页应用在此版本中尚不能启动");
  }
  if (manifest->runtime && manifest->runtime->web) {
    // Stopping the application ends this context too; CancelWeb in the record ends just this
    // launch.
    auto context = std::make_shared<webLaunchContext>(stopToken());
    auto web = startWebRuntime(context->token(), installed->path, *instanceID, *manifest);
    if (!web) {
      context->cancel();
      return Fail(web.error());
    }
    answer["web"] = json(web->ToJSON());
    record.WebContext = context;
    record.CancelWeb = [context] { context->cancel(); };
  } else {
    auto page = ReadFile(path::Join({installed->path, manifest->entry}));
    if (!page) return Fail(page.error());
    answer["html"] = prepareLaunchHTML(*page, installed->path, installed->iconDataURL, *instanceID);
  }
  if ((*eng)->AIBridge) {
    record.BridgeSessionID = (*eng)->AIBridge->StartSession(id);
    answer["bridgeSessionId"] = record.BridgeSessionID;
  }
  if ((*eng)->DataBridge) {
    // A data session that cannot start does not stop the launch: the answer then has no
    // dataSessionId and the record's id stays empty.
    if (auto s = (*eng)->DataBridge->StartSession(id)) {
      record.DataSessionID = *s;
      answer["dataSessionId"] = *s;
    }
  }

  {
    std::lock_guard lock(liveLaunchMu_);
    // Shutdown is tested under the lock, so a launch that loses to it is never filed and closes
    // its own sessions below.
    if (!isShuttingDown()) {
      liveLaunches_[*instanceID] = record;
      return answer;
    }
  }
  if (record.CancelWeb) record.CancelWeb();
  if ((*eng)->AIBridge) (*eng)->AIBridge->CloseSession(record.BridgeSessionID);
  if ((*eng)->DataBridge) (*eng)->DataBridge->CloseSession(record.DataSessionID);
  return Fail(kAppShuttingDown);
}

Status App::AppsClose(std::string_view instanceID) {
  const std::string id = TrimSpace(instanceID);
  if (id.empty()) return Ok();
  std::optional<liveLaunchInstance> record;
  {
    std::lock_guard lock(liveLaunchMu_);
    if (auto it = liveLaunches_.find(id); it != liveLaunches_.end()) {
      record = std::move(it->second);
      liveLaunches_.erase(it);
      // Runs before the engine is asked for, so the runtime's context ends even if the engine is
      // unavailable.
      if (record->CancelWeb) record->CancelWeb();
    }
  }
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (record) {
    if ((*eng)->AIBridge) (*eng)->AIBridge->CloseSession(record->BridgeSessionID);
    if ((*eng)->DataBridge) (*eng)->DataBridge->CloseSession(record->DataSessionID);
    if ((*eng)->Runner) (*eng)->Runner->CancelByApp(record->AppID);
  }
  if ((*eng)->WebServices) return (*eng)->WebServices->Stop(id);
  return Ok();
}

void App::closeAppLaunches(std::string_view appID) {
  const std::string id = TrimSpace(appID);
  std::vector<std::string> instances;
  {
    std::lock_guard lock(liveLaunchMu_);
    for (const auto& [instance, record] : liveLaunches_) {
      if (record.AppID == id) instances.push_back(instance);
    }
  }
  // AppsClose takes liveLaunchMu_ itself and erases from the table, so the ids are copied first:
  // calling it inside the loop above would take the mutex again and change the map being walked.
  for (const auto& instance : instances) (void)AppsClose(instance);
}

}  // namespace quarnel::app

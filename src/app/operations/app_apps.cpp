// Installed apps and their launches: the listing, a launch in each of the three forms (a
// remote website in its view, a web app with its sandboxed runtime, a plain page prepared
// for the interface), the live-launch table from AppsLaunch to AppsClose, and the addresses
// of an app's files. Launch work runs with no lock held; liveLaunchMu_ guards only the table
// and the final check against shutdown.
#include <sys/stat.h>

#include <cerrno>

#include "app/app.h"
#include "app/operations/app_browser.h"
#include "app/bind_args.h"
#include "app/launch/app_assets.h"
#include "app/launch/launch_html.h"
#include "base/ids.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packages/installed_app.h"
#include "notify_bridge/notification_bridge_service.h"
#include "packages/manifest/rules.h"
#include "packages/package_manager.h"
#include "webapps/web_service_manager.h"

namespace quarnel::app {

namespace {

// Turns an installed package into a running launch and unwinds it again. AppsLaunch loads the
// package and its manifest, opens one of three runtimes, then the bridge sessions, and files the
// result in liveLaunches_ under a fresh instance id; AppsClose takes that entry out and closes
// what it names. AppsRemove ends an app's launches through closeAppLaunches before it deletes
// anything. Asset addresses keep their own state, one capability per app under assetGrantMu_,
// which closeAppLaunches also ends.
constexpr const char* kNoPackageManager = "package manager is not available";

// What a launch has opened so far; undone when the launch cannot be recorded.
struct openedLaunch {
  liveLaunchInstance record;
  // Set only once openRemoteWebView has succeeded, so undo never closes a view that was not
  // opened.
  bool remoteOpened = false;
};

}  // namespace

// Answers a copy, so the caller can use the record after the lock is gone and after AppsClose has
// erased the entry. The copied CancelWeb still shares the launch's context, so it reaches the same
// runtime.
std::optional<liveLaunchInstance> App::liveLaunch(std::string_view instanceID) {
  const std::string id = TrimSpace(instanceID);
  std::lock_guard lock(liveLaunchMu_);
  auto it = liveLaunches_.find(id);
  if (it == liveLaunches_.end()) return std::nullopt;
  return it->second;
}

Result<json> App::AppsList() {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  auto apps = (*eng)->Packages->List();
  if (!apps) return Fail(apps.error());
  json out = json::array();
  for (const auto& a : *apps) {
    json item = json(packages::RecordToJSON(a));
    item["systemEntry"] = systemEntryForApp(a);
    out.push_back(std::move(item));
  }
  return out;
}

// The order matters: launches close, web access is revoked, system entries and notification data
// go, and the package itself is removed last. A failing step returns at once, so the package is
// left in place and the removal can be run again.
Status App::AppsRemove(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  const std::string id = TrimSpace(appID);
  closeAppLaunches(id);
  if ((*eng)->WebServices) {
    if (auto st = (*eng)->WebServices->Revoke(id); !st) return st;
  }
  auto installed = (*eng)->Packages->Load(id);
  if (installed) {
    if (auto st = removeSystemEntryArtifacts(id, &*installed); !st) return st;
  } else if (packages::IsValidAppID(id)) {
    // The record could not be loaded, so the entries are cleared by id alone; an id that breaks
    // the app id rules skips this step.
    if (auto st = removeSystemEntryArtifacts(id, nullptr); !st) return st;
  }
  if ((*eng)->NotificationBridge) {
    if (auto st = (*eng)->NotificationBridge->RemoveAppData(id); !st) return st;
  }
  return (*eng)->Packages->Remove(id);
}

// Nothing needs undoing while the package, manifest and entry page are read, so those failures
// simply return. Once a bridge session may be open, a failure goes through undo, and a launch that
// meets shutdown at the final check is undone the same way.
Result<json> App::AppsLaunch(std::string_view appID) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail(kNoPackageManager);
  const std::string id = TrimSpace(appID);
  auto installed = (*eng)->Packages->Load(id);
  if (!installed) return Fail(installed.error());
  auto manifest = (*eng)->Packages->LoadManifest(id);
  if (!manifest) return Fail(manifest.error());
  auto instanceID = newLaunchInstanceID(id);
  if (!instanceID) return Fail(instanceID.error());

  openedLaunch opened;
  liveLaunchInstance& record = opened.record;
  record.AppID = id;
  // Closes what the launch opened, in the order AppsClose would.
  auto undo = [&] {
    if (opened.remoteOpened) closeRemoteWebView(*instanceID);
    if (record.CancelWeb) record.CancelWeb();
    if ((*eng)->AIBridge) (*eng)->AIBridge->CloseSession(record.BridgeSessionID);
    if ((*eng)->DataBridge) (*eng)->DataBridge->CloseSession(record.DataSessionID);
    if (record.WebContext && (*eng)->WebServices) (void)(*eng)->WebServices->Stop(*instanceID);
  };

  json answer;
  answer["app"] = json(packages::RecordToJSON(*installed));
  answer["html"] = "";
  answer["baseDir"] = installed->path;
  answer["instanceId"] = *instanceID;
  std::optional<json> remoteAnswer;
  std::optional<json> webAnswer;
  // A plain page's launch page, served by the asset route at pagePath under the instance id.
  std::string pagePath;
  std::string pageHTML;
  if (manifest->remoteWeb()) {
    auto config = remoteWebConfig(*instanceID, *manifest);
    if (auto st = openRemoteWebView(config); !st) return Fail(st.error());
    opened.remoteOpened = true;
    // Built before the next line moves config into the record, since its strings cannot be relied
    // on afterwards.
    remoteAnswer = json{{"url", config.URL}, {"storage", config.Storage}};
    record.RemoteConfig = std::move(config);
  } else if (manifest->web()) {
    // The context is linked to the application's stop token. Both the record and CancelWeb hold it
    // by shared pointer, so it lives as long as any copy of the record does.
    auto context = std::make_shared<webLaunchContext>(stopToken());
    auto web = startWebRuntime(context->token(), installed->path, *instanceID, *manifest);
    if (!web) {
      context->cancel();
      return Fail(web.error());
    }
    webAnswer = json(web->ToJSON());
    record.WebContext = context;
    record.CancelWeb = [context] { context->cancel(); };
  } else {
    // Read again at every launch, beneath the app folder and without blocking: the folder
    // may have changed since the install checked the entry.
    auto page = readAppAsset(installed->path, manifest->entry);
    if (!page) return Fail(page.error());
    auto entry = cleanAppAssetPath(manifest->entry);
    if (!entry) return Fail(entry.error());
    auto token = randomID("bridge");
    if (!token) return Fail(Error::Wrap("make bridge token: ", token.error()));
    pagePath = *entry;
    record.PageBridgeToken = *token;
    pageHTML = prepareLaunchHTML(*page, installed->path, appAssetLaunchBase(id, *instanceID), installed->iconDataURL,
                                 launchPageBridge{*instanceID, *token, currentLocale()});
    answer["page"] = json{{"url", appAssetLaunchPath(id, pagePath, *instanceID)}, {"bridgeToken", *token}};
  }

  // A remote website gets neither an AI nor a data session. For the other two forms a missing
  // bridge service just leaves its id out of the answer, while a data session that fails to start
  // fails the launch.
  if (!record.RemoteConfig) {
    if ((*eng)->AIBridge) record.BridgeSessionID = (*eng)->AIBridge->StartSession(id);
    if ((*eng)->DataBridge) {
      auto session = (*eng)->DataBridge->StartSession(id);
      if (!session) {
        undo();
        return Fail(session.error());
      }
      record.DataSessionID = *session;
    }
    if (!record.BridgeSessionID.empty()) answer["bridgeSessionId"] = record.BridgeSessionID;
    if (!record.DataSessionID.empty()) answer["dataSessionId"] = record.DataSessionID;
  }
  if (webAnswer) answer["web"] = std::move(*webAnswer);
  if (remoteAnswer) answer["remoteWeb"] = std::move(*remoteAnswer);
  if (launchSessionsOpened_) launchSessionsOpened_(*instanceID, record);

  {
    std::lock_guard lock(liveLaunchMu_);
    // Tested under the lock that guards the insert, so a launch that sees shutdown never enters
    // the table and undoes itself below.
    if (!isShuttingDown()) {
      liveLaunches_[*instanceID] = record;
      // A plain page loads its files through the asset route under its instance id; the grant
      // is made with the record, so a close that finds the record also finds the grant.
      if (!record.WebContext && !record.RemoteConfig) {
        grantAppAssetAccess(*instanceID, id, std::move(pagePath), std::move(pageHTML));
      }
      return answer;
    }
  }
  undo();
  return Fail(kAppShuttingDown);
}

// Closing is repeatable: the first call takes the record out under the lock and a later one finds
// none, so the sessions are closed once. The web runtime's cancel and the asset revocation come
// before the engine is asked for, and so happen even if that fails.
Status App::AppsClose(std::string_view instanceID) {
  const std::string id = TrimSpace(instanceID);
  if (id.empty()) return Ok();
  std::optional<liveLaunchInstance> record;
  {
    std::lock_guard lock(liveLaunchMu_);
    if (auto it = liveLaunches_.find(id); it != liveLaunches_.end()) {
      record = std::move(it->second);
      liveLaunches_.erase(it);
      if (record->CancelWeb) record->CancelWeb();
    }
  }
  revokeAppAssetAccess(id);
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (record) {
    if (record->RemoteConfig) closeRemoteWebView(id);
    closeBrowserSession(record->Browser);
    if ((*eng)->AIBridge) (*eng)->AIBridge->CloseSession(record->BridgeSessionID);
    if ((*eng)->DataBridge) (*eng)->DataBridge->CloseSession(record->DataSessionID);
    if ((*eng)->Runner) (*eng)->Runner->CancelByApp(record->AppID);
  }
  // Reached with or without a record, so a runtime still registered under this id is stopped too.
  if ((*eng)->WebServices) return (*eng)->WebServices->Stop(id);
  return Ok();
}

std::vector<std::string> App::liveLaunchesOf(std::string_view appID) {
  const std::string id = TrimSpace(appID);
  std::vector<std::string> instances;
  std::lock_guard lock(liveLaunchMu_);
  for (const auto& [instance, record] : liveLaunches_) {
    if (record.AppID == id) instances.push_back(instance);
  }
  return instances;
}

void App::closeAppLaunches(std::string_view appID) {
  // Collected under the lock, closed after it: closing reaches other services.
  for (const auto& instance : liveLaunchesOf(appID)) (void)AppsClose(instance);
  // The app's address capability outlives single launches and ends here, after the collected ones
  // are closed.
  endAppAssetCapability(TrimSpace(appID));
}

// ---- asset addresses ----

Result<std::string> App::appAssetCapability(const std::string& appId) {
  // One capability serves an app until endAppAssetCapability: asking twice gives the same text, so
  // addresses already handed out stay valid. The map and the grant list change under one lock and
  // must keep matching entries.
  std::lock_guard lock(assetGrantMu_);
  if (auto it = appAssetCapabilities_.find(appId); it != appAssetCapabilities_.end()) return it->second;
  auto made = randomID("asset");
  if (!made) return Fail(made.error());
  appAssetCapabilities_[appId] = *made;
  assetGrants_.push_back({*made, appId, "", ""});
  return *made;
}

void App::endAppAssetCapability(const std::string& appId) {
  std::lock_guard lock(assetGrantMu_);
  auto it = appAssetCapabilities_.find(appId);
  if (it == appAssetCapabilities_.end()) return;
  // Copied because the erase below destroys the map's string, and the grant list is still to be
  // searched for it.
  const std::string capability = it->second;
  appAssetCapabilities_.erase(it);
  std::erase_if(assetGrants_, [&](const auto& g) { return g.capability == capability; });
}

// Size and bytes both come from the one open descriptor, so replacing the file at that path
// between the check and the read cannot swap in a different file. A file of exactly dataURLLimit_
// bytes passes.
Result<std::string> App::AppsAssetDataURL(std::string_view appID, std::string_view assetPath) {
  auto resolved = resolveAppAsset(appID, assetPath);
  if (!resolved) return Fail(resolved.error());
  const auto& [appDir, cleaned] = *resolved;
  auto fd = openAppAsset(appDir, cleaned);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(Error::System("stat", cleaned, errno));
  // Refused before reading: the whole file and its base64 text would sit in memory at once.
  if (st.st_size > dataURLLimit_) return Fail(dataURLTooLarge(cleaned));
  auto bytes = readOpenedAppAsset(fd->get(), cleaned);
  if (!bytes) return Fail(bytes.error());
  return dataURLForAsset(cleaned, *bytes);
}

Result<std::string> App::AppsAssetURL(std::string_view appID, std::string_view assetPath) {
  auto resolved = resolveAppAsset(appID, assetPath);
  if (!resolved) return Fail(resolved.error());
  const std::string id = TrimSpace(appID);
  auto capability = appAssetCapability(id);
  if (!capability) return Fail(capability.error());
  // The capability stands where a launch address carries its instance id, so this address depends
  // on no running launch.
  return appAssetLaunchPath(id, resolved->second, *capability);
}

void App::bindAppOperations(OperationTable& b) {
  bindOperation<>(b, "AppsList", [this] { return AppsList(); });
  bindOperation<std::string>(b, "AppsLaunch", [this](const std::string& id) { return AppsLaunch(id); });
  bindOperation<std::string>(b, "AppsClose", [this](const std::string& id) { return AppsClose(id); });
  bindOperation<std::string>(b, "AppsRemove", [this](const std::string& id) { return AppsRemove(id); });
  bindOperation<std::string, std::string>(b, "AppsAssetDataURL", [this](const std::string& id, const std::string& p) {
    return AppsAssetDataURL(id, p);
  });
  bindOperation<std::string, std::string>(
      b, "AppsAssetURL", [this](const std::string& id, const std::string& p) { return AppsAssetURL(id, p); });
}

}  // namespace quarnel::app

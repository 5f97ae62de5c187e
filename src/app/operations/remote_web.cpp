// The application object's side of remote-website launches: the view configuration of a
// launch, the interface's status, placement and actions of its view, and the closing of
// every launch's view at shutdown.
#include "app/app.h"
#include "app/bind_args.h"
#include "app/operations/browser.h"
#include "app/operations/remote_web_ticket.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "packages/manifest/remote_web.h"
#include "webapps/remote/remote_web.h"
#include "webapps/remote/native.h"

namespace quarnel::app {

webapps::remote::remoteweb::Config App::remoteWebConfig(const std::string& instanceID, const packages::Manifest& manifest) {
  webapps::remote::remoteweb::Config c;
  const packages::RemoteWebRuntimeSpec* spec = manifest.remoteWeb();
  const std::string locale = currentLocale();
  c.InstanceID = instanceID;
  c.AppID = manifest.appId;
  c.Name = manifest.name;
  if (auto it = manifest.nameI18n.find(locale); it != manifest.nameI18n.end() && !it->second.empty()) {
    c.Name = it->second;
  }
  c.URL = spec ? spec->url : "";
  c.AllowedOrigins = packages::RemoteWebOrigins(spec);
  c.Storage = spec && !spec->storage.empty() ? spec->storage : "persistent";
  std::string base;
  if (auto eng = requireEngine()) base = (*eng)->BaseDir;
  c.ProfileID = webapps::remote::remoteweb::ProfileID(base, manifest.appId);
  c.DataDir = path::Join({base, "remote_web", manifest.appId});
  c.Locale = locale;
  // A protected website signs in with a ticket for its entry URL as the manifest writes it.
  c.Authorization = spec && spec->authorization == "quarnel";
  if (c.Authorization) {
    c.Context = stopToken();
    std::shared_ptr<cloud::CloudAPIClient> client;
    if (auto eng = requireEngine()) client = (*eng)->Cloud;
    if (client) {
      c.Authorize = [client, appID = manifest.appId, entry = c.URL](const CancelToken& ctx) {
        return requestRemoteWebLaunchTicket(*client, ctx, appID, entry);
      };
    }
  }
  return c;
}

namespace {
constexpr const char* kRemoteLaunchClosed = "远程网站应用实例已关闭";
}  // namespace

Result<webapps::remote::remoteweb::Config> App::remoteWebLaunch(const std::string& instanceID) {
  std::lock_guard lock(liveLaunchMu_);
  auto it = liveLaunches_.find(instanceID);
  if (it == liveLaunches_.end() || !it->second.RemoteConfig) return Fail(kRemoteLaunchClosed);
  return *it->second.RemoteConfig;
}

Result<json> App::AppsRemoteWebStatus(const std::string& instanceID) {
  if (auto launch = remoteWebLaunch(instanceID); !launch) return Fail(launch.error());
  auto status = remoteWebStatus_ ? remoteWebStatus_(instanceID) : webapps::remote::remoteweb::GetStatus(instanceID);
  if (!status) return Fail(status.error());
  return json(webapps::remote::remoteweb::statusJSON(*status));
}

Status App::AppsRemoteWebSetViewport(const std::string& instanceID, const json& viewport) {
  if (auto launch = remoteWebLaunch(instanceID); !launch) return Fail(launch.error());
  auto parsed = webapps::remote::remoteweb::parseViewport(viewport);
  if (!parsed) return Fail(parsed.error());
  if (remoteWebPresent_) {
    // The seam sees what the native layer would: the checked, clipped placement.
    auto normalized = webapps::remote::remoteweb::Normalize(*parsed);
    if (!normalized) return Fail(normalized.error());
    return remoteWebPresent_(instanceID, *normalized);
  }
  return webapps::remote::remoteweb::Present(instanceID, *parsed);
}

Status App::AppsRemoteWebAction(const std::string& instanceID, const std::string& action) {
  auto launch = remoteWebLaunch(instanceID);
  if (!launch) return Fail(launch.error());
  Status st = Ok();
  if (action == "focus") {
    st = openRemoteWebView(*launch);
  } else if (!webapps::remote::remoteweb::KnownAction(action)) {
    st = Fail(webapps::remote::remoteweb::kUnsupportedAction);
  } else {
    st = remoteWebAction_ ? remoteWebAction_(instanceID, action) : webapps::remote::remoteweb::Action(instanceID, action);
    // A view whose page went away (the page closed its own window) comes back through Reload
    // and Home as a new view of the launch, loading the entry page, as "focus" brings it back.
    if (!st && (action == "reload" || action == "home") &&
        st.error().message() == webapps::remote::kRemoteViewClosedReopen) {
      st = openRemoteWebView(*launch);
    }
  }
  if (!st) return st;
  // Closed while the action ran: the view it may have opened again goes too.
  if (!remoteWebLaunch(instanceID)) {
    closeRemoteWebView(instanceID);
    return Fail(kRemoteLaunchClosed);
  }
  return Ok();
}

void App::bindRemoteWebOperations(OperationTable& b) {
  bindOperation<std::string>(b, "AppsRemoteWebStatus",
                             [this](const std::string& id) { return AppsRemoteWebStatus(id); });
  bindOperation<std::string, json>(b, "AppsRemoteWebSetViewport", [this](const std::string& id, const json& v) {
    return AppsRemoteWebSetViewport(id, v);
  });
  bindOperation<std::string, std::string>(b, "AppsRemoteWebAction", [this](const std::string& id, const std::string& a) {
    return AppsRemoteWebAction(id, a);
  });
}

void App::closeRemoteWebWindows() {
  // Protected views first: their sign-in work ends with them.
  if (!remoteWebClose_) webapps::remote::remoteweb::CloseProtected();
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<browserAutomationSession>> sessions;
  {
    std::lock_guard lock(liveLaunchMu_);
    for (auto& [id, launch] : liveLaunches_) {
      if (launch.RemoteConfig) ids.push_back(id);
      if (launch.Browser) sessions.push_back(std::move(launch.Browser));
      launch.Browser.reset();
    }
  }
  for (const auto& id : ids) closeRemoteWebView(id);
  for (const auto& session : sessions) closeBrowserSession(session);
}

Status App::openRemoteWebView(const webapps::remote::remoteweb::Config& config) {
  return remoteWebOpen_ ? remoteWebOpen_(config) : webapps::remote::remoteweb::Open(config);
}

void App::closeRemoteWebView(const std::string& instanceID) {
  if (remoteWebClose_) {
    remoteWebClose_(instanceID);
  } else {
    webapps::remote::remoteweb::Close(instanceID);
  }
}

}  // namespace quarnel::app

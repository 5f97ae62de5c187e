// The application object's side of remote-website launches: the view configuration of a
// launch, and the closing of every launch's view at shutdown.
#include "app/app.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "packages/manifest/remote_web.h"
#include "webapps/remote_web.h"

namespace quarnel::app {

webapps::remoteweb::Config App::remoteWebConfig(const std::string& instanceID, const packages::Manifest& manifest) {
  webapps::remoteweb::Config c;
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
  c.ProfileID = webapps::remoteweb::ProfileID(base, manifest.appId);
  c.DataDir = path::Join({base, "remote_web", manifest.appId});
  c.Locale = locale;
  // The sign-in hand-off of protected websites comes with the remote views' host side.
  c.Authorization = spec && spec->authorization == "quarnel";
  return c;
}

void App::closeRemoteWebWindows() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(liveLaunchMu_);
    for (const auto& [id, launch] : liveLaunches_) {
      if (launch.RemoteConfig) ids.push_back(id);
    }
  }
  for (const auto& id : ids) closeRemoteWebView(id);
}

Status App::openRemoteWebView(const webapps::remoteweb::Config& config) {
  return remoteWebOpen_ ? remoteWebOpen_(config) : webapps::remoteweb::Open(config);
}

void App::closeRemoteWebView(const std::string& instanceID) {
  if (remoteWebClose_) {
    remoteWebClose_(instanceID);
  } else {
    webapps::remoteweb::Close(instanceID);
  }
}

}  // namespace quarnel::app

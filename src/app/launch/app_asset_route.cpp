// The app asset route on the shell's own server: "/__quarnel_app_asset/<app id>/<asset>"
// serves an installed app's file to the interface's frames and media elements. Those send
// no header of ours, so each address carries its launch's capability (the launch instance
// id) in the "instance" query parameter; the shell's Host and Origin checks run before.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/app.h"
#include "app/launch/app_assets.h"
#include "app/shell/headless_shell.h"
#include "base/constant_time.h"
#include "base/net/file_serving.h"
#include "base/net/url_path.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "packages/package_manager.h"

namespace quarnel::app {

namespace {

constexpr const char* kNotFound = "404 page not found";

}  // namespace

net::Middleware App::AppAssetMiddleware() {
  return [this](net::Handler next) -> net::Handler {
    return [this, next = std::move(next)](const net::HttpRequest& req, net::ResponseWriter& w) {
      if (HasPrefix(req.path, kAppAssetRoutePrefix)) {
        serveAppAsset(req, w);
        return;
      }
      next(req, w);
    };
  };
}

void App::grantAppAssetAccess(std::string_view instance_id, std::string_view app_id) {
  const std::string id = TrimSpace(instance_id);
  if (id.empty()) return;
  std::lock_guard lock(assetGrantMu_);
  std::erase_if(assetGrants_, [&](const auto& g) { return g.first == id; });
  assetGrants_.emplace_back(id, TrimSpace(app_id));
}

void App::revokeAppAssetAccess(std::string_view instance_id) {
  const std::string id = TrimSpace(instance_id);
  std::lock_guard lock(assetGrantMu_);
  std::erase_if(assetGrants_, [&](const auto& g) { return g.first == id; });
}

Result<std::pair<std::string, std::string>> App::resolveAppAsset(std::string_view app_id,
                                                                  std::string_view asset_path) {
  auto eng = requireEngine();
  if (!eng) return Fail(eng.error());
  if (!(*eng)->Packages) return Fail("package manager is not available");
  auto resolved = resolveAppAssetIn((*eng)->Packages->appsDir(), app_id, asset_path);
  if (!resolved) return Fail(resolved.error());
  return std::pair{std::move(resolved->appDir), std::move(resolved->assetPath)};
}

void App::serveAppAsset(const net::HttpRequest& req, net::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    net::SendTextError(w, 405, "method not allowed");
    return;
  }
  std::string_view rest = req.path;
  rest.remove_prefix(std::min(rest.size(), kAppAssetRoutePrefix.size()));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) {
    net::SendTextError(w, 404, kNotFound);
    return;
  }
  auto appId = net::PathUnescape(rest.substr(0, slash));
  if (!appId) {
    net::SendTextError(w, 400, "bad app id");
    return;
  }
  auto assetPath = net::PathUnescape(rest.substr(slash + 1));
  if (!assetPath) {
    net::SendTextError(w, 400, "bad asset path");
    return;
  }

  // The capability: an open launch of this app. Every grant is compared whole, so the time
  // taken tells nothing about how close a guess came.
  const std::string given = req.Query(kAppAssetInstanceQuery);
  const std::string wantApp = TrimSpace(*appId);
  bool allowed = false;
  {
    std::lock_guard lock(assetGrantMu_);
    for (const auto& [instance, app] : assetGrants_) {
      const bool same = ConstantTimeEqual(instance, given);
      if (same && !given.empty() && app == wantApp) allowed = true;
    }
  }
  if (!allowed) {
    net::SendTextError(w, 403, "forbidden: the address does not carry an open launch of this app");
    return;
  }

  if (auto st = ensureEngine(); !st) {
    net::SendTextError(w, 500, st.error().text());
    return;
  }
  auto resolved = resolveAppAsset(*appId, *assetPath);
  if (!resolved) {
    net::SendTextError(w, 403, resolved.error().text());
    return;
  }
  auto fd = openAppAsset(resolved->first, resolved->second);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    net::SendTextError(w, 404, kNotFound);
    return;
  }

  net::ServedContent content;
  content.fd = fd->get();
  content.size = st.st_size;
  content.name = path::Base(resolved->second);
  char head[512];
  ssize_t n = ::pread(fd->get(), head, sizeof head, 0);
  content.content_type = mimeTypeForAsset(content.name, std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  // The time of the answer stands as the modification time, as the route has always sent.
  content.modified = std::chrono::system_clock::now();
  content.headers.Set("Cache-Control", "no-store");
  net::ServeContent(req, w, content);
}

}  // namespace quarnel::app

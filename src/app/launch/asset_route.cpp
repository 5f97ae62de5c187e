// The app asset route on the shell's own server: "/__quarnel_app_asset/<app id>/<capability>/
// <asset>" serves an installed app's file to the interface's frames and media elements, and a
// plain page's prepared launch page at its entry path. Those send no header of ours, so each
// address carries its capability (the launch instance id, or the app's AppsAssetURL one) in a
// path segment, which the page's relative references keep. Every answer runs sandboxed in an
// opaque origin; the page's CORS requests come with "Origin: null", which the shell lets
// through to this route alone, and are answered for any origin (nothing here uses
// credentials). The shell's Host and Origin checks run before.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "app/app.h"
#include "app/launch/assets.h"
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

// Adds the route's own headers to whatever answer goes out.
class routeAnswer : public net::ResponseWriter {
 public:
  explicit routeAnswer(net::ResponseWriter& w) : w_(w) {}
  Status Send(const net::HttpResponse& response) override {
    net::HttpResponse r = response;
    mark(r.headers);
    return w_.Send(r);
  }
  Status StartStream(int status, const net::Headers& headers) override {
    net::Headers h = headers;
    mark(h);
    return w_.StartStream(status, h);
  }
  Status Write(std::string_view chunk) override { return w_.Write(chunk); }
  bool Closed() const override { return w_.Closed(); }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return w_.WaitClosed(timeout); }
  bool Started() const override { return w_.Started(); }

 private:
  static void mark(net::Headers& h) {
    h.Set("Content-Security-Policy", kAppAssetContentSecurityPolicy);
    h.Set("Access-Control-Allow-Origin", "*");
    h.Set("X-Content-Type-Options", "nosniff");
  }
  net::ResponseWriter& w_;
};

}  // namespace

net::Middleware App::AppAssetMiddleware() {
  return [this](net::Handler next) -> net::Handler {
    return [this, next = std::move(next)](const net::HttpRequest& req, net::ResponseWriter& w) {
      if (HasPrefix(req.path, kAppAssetRoutePrefix)) {
        routeAnswer answer(w);
        serveAppAsset(req, answer);
        return;
      }
      next(req, w);
    };
  };
}

void App::grantAppAssetAccess(std::string_view instance_id, std::string_view app_id, std::string page_path,
                              std::string page_html) {
  const std::string id = TrimSpace(instance_id);
  if (id.empty()) return;
  std::lock_guard lock(assetGrantMu_);
  std::erase_if(assetGrants_, [&](const auto& g) { return g.capability == id; });
  assetGrants_.push_back({id, TrimSpace(app_id), std::move(page_path), std::move(page_html)});
}

void App::revokeAppAssetAccess(std::string_view instance_id) {
  const std::string id = TrimSpace(instance_id);
  std::lock_guard lock(assetGrantMu_);
  std::erase_if(assetGrants_, [&](const auto& g) { return g.capability == id; });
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
  auto address = parseAppAssetAddress(req.path);
  if (!address) {
    const std::string text = address.error().text();
    net::SendTextError(w, text == kNotFound ? 404 : 400, text);
    return;
  }

  // The capability: an open launch of this app. Every grant is compared whole, so the time
  // taken tells nothing about how close a guess came.
  const std::string& given = address->capability;
  const std::string wantApp = TrimSpace(address->appId);
  bool allowed = false;
  std::string pagePath;
  std::string pageHTML;
  {
    std::lock_guard lock(assetGrantMu_);
    for (const auto& g : assetGrants_) {
      const bool same = ConstantTimeEqual(g.capability, given);
      if (same && !given.empty() && g.appId == wantApp) {
        allowed = true;
        pagePath = g.pagePath;
        pageHTML = g.pageHTML;
      }
    }
  }
  if (!allowed) {
    net::SendTextError(w, 403, "forbidden: the address does not carry an open launch of this app");
    return;
  }

  // The launch's prepared page stands at its entry path.
  if (!pagePath.empty()) {
    auto cleaned = cleanAppAssetPath(address->assetPath);
    if (cleaned && *cleaned == pagePath) {
      net::HttpResponse r;
      r.status = 200;
      r.headers.Set("Content-Type", "text/html; charset=utf-8");
      r.headers.Set("Cache-Control", "no-store");
      if (req.method != "HEAD") r.body = std::move(pageHTML);
      (void)w.Send(r);
      return;
    }
  }

  if (auto st = ensureEngine(); !st) {
    net::SendTextError(w, 500, st.error().text());
    return;
  }
  auto resolved = resolveAppAsset(address->appId, address->assetPath);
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

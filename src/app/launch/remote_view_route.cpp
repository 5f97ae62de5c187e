// The interface viewer's two routes on the shell's own server, behind the per-launch secret
// header and the Host and Origin checks of the operations:
//   GET  /remote-view/<instance id>/frames  the shown view's frames as they come, each one a
//        12-byte head (JPEG length, page width, page height: 32-bit big-endian) and the JPEG;
//   POST /remote-view/<instance id>/input   one input event (webapps/remote/input.h) as JSON;
//        {"type": "copy"} or {"type": "cut"} answers {"text": the site's selection}.
// Both take only the instance id of a live remote-website launch.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "app/app.h"
#include "base/net/url_path.h"
#include "base/strings.h"
#include "webapps/remote/native.h"

namespace quarnel::app {

namespace {

constexpr std::string_view kRemoteViewRoutePrefix = "/remote-view/";
// Room for pasted files in base64 (4 bytes for every 3) and their names.
constexpr size_t kRemoteInputBodyLimit = webapps::remote::kRemotePasteBytesLimit / 3 * 4 + 256 * 1024;

void sendError(net::ResponseWriter& w, int status, const std::string& message) {
  net::HttpResponse r = net::HttpResponse::Json(status, json{{"error", {{"message", message}}}});
  r.headers.Set("Cache-Control", "no-store");
  (void)w.Send(r);
}

void putBigEndian(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// The newest frame not yet written; older ones are dropped, so a slow reader never holds up
// the view and never sees stale pictures queue up.
struct FrameBox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<webapps::remote::RemoteFrame> latest;  // guarded by mu
  bool stop = false;                           // guarded by mu
};

std::string remoteFrameChunk(const webapps::remote::RemoteFrame& frame) {
  std::string out;
  out.reserve(12 + frame.jpeg.size());
  putBigEndian(out, static_cast<uint32_t>(frame.jpeg.size()));
  putBigEndian(out, static_cast<uint32_t>(std::max(0, frame.width)));
  putBigEndian(out, static_cast<uint32_t>(std::max(0, frame.height)));
  out += frame.jpeg;
  return out;
}

}  // namespace

std::pair<std::string, net::Handler> App::RemoteViewRoute() {
  return {std::string(kRemoteViewRoutePrefix),
          [this](const net::HttpRequest& req, net::ResponseWriter& w) { serveRemoteView(req, w); }};
}

void App::serveRemoteView(const net::HttpRequest& req, net::ResponseWriter& w) {
  std::string_view rest = req.path;
  rest.remove_prefix(std::min(rest.size(), kRemoteViewRoutePrefix.size()));
  const size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) {
    sendError(w, 404, "not found");
    return;
  }
  const std::string what(rest.substr(slash + 1));
  auto id = net::PathUnescape(rest.substr(0, slash));
  if (!id || (what != "frames" && what != "input")) {
    sendError(w, 404, "not found");
    return;
  }
  const bool frames = what == "frames";
  if (req.method != (frames ? "GET" : "POST")) {
    sendError(w, 405, fmt::format("method {} not allowed", req.method));
    return;
  }
  // A remote-website launch's view, or the view of a live browser automation session.
  if (auto launch = remoteWebLaunch(*id); !launch && !browserViewLive(*id)) {
    sendError(w, 404, launch.error().message());
    return;
  }
  if (frames) {
    serveRemoteViewFrames(*id, w);
    return;
  }
  auto body = req.ReadBodyUpTo(kRemoteInputBodyLimit);
  if (!body || body->size() > kRemoteInputBodyLimit) {
    sendError(w, body ? 413 : 400, body ? "the input event is too large" : body.error().text());
    return;
  }
  if (auto event = ParseJSON(*body); event && event->is_object() && event->size() == 1 && event->contains("type") &&
                                      ((*event)["type"] == "copy" || (*event)["type"] == "cut")) {
    auto copied = webapps::remote::QNRemoteCopy(*id, (*event)["type"] == "cut");
    if (!copied) {
      sendError(w, 409, copied.error().message());
      return;
    }
    net::HttpResponse r = net::HttpResponse::Json(200, json{{"text", *copied}});
    r.headers.Set("Cache-Control", "no-store");
    (void)w.Send(r);
    return;
  }
  if (auto refused = webapps::remote::QNRemoteInput(*id, *body)) {
    sendError(w, *refused == webapps::remote::kRemoteBadInput ? 400 : 409, *refused);
    return;
  }
  net::HttpResponse r;
  r.status = 204;
  r.headers.Set("Cache-Control", "no-store");
  (void)w.Send(r);
}

void App::serveRemoteViewFrames(const std::string& id, net::ResponseWriter& w) {
  auto box = std::make_shared<FrameBox>();
  const int token = webapps::remote::QNRemoteSubscribeFrames(id, [box](const webapps::remote::RemoteFrame& frame) {
    std::lock_guard lock(box->mu);
    box->latest = frame;
    box->cv.notify_all();
  });
  if (token == 0) {
    sendError(w, 503, webapps::remote::kRemoteNotInDesktop);
    return;
  }
  auto wake = [box] {
    std::lock_guard lock(box->mu);
    box->stop = true;
    box->cv.notify_all();
  };
  std::stop_callback onShutdown(stopToken(), wake);
  net::Headers headers;
  headers.Set("Content-Type", "application/octet-stream");
  headers.Set("Cache-Control", "no-store");
  headers.Set("X-Content-Type-Options", "nosniff");
  bool ok = w.StartStream(200, headers).has_value();
  while (ok) {
    std::optional<webapps::remote::RemoteFrame> frame;
    {
      std::unique_lock lock(box->mu);
      // The wait wakes now and then to notice a reader gone or a launch closed.
      box->cv.wait_for(lock, std::chrono::seconds(1), [&] { return box->stop || box->latest.has_value(); });
      if (box->stop) break;
      frame.swap(box->latest);
    }
    if (w.Closed() || (!remoteWebLaunch(id) && !browserViewLive(id))) break;
    if (frame) ok = w.Write(remoteFrameChunk(*frame)).has_value();
  }
  webapps::remote::QNRemoteUnsubscribeFrames(token);
}

}  // namespace quarnel::app

// A request from a phone on the LAN, as the bridge's routes take it: the input is a request
// head (request line and header fields, cut to 4 KiB) and a body. The request goes through the
// head check and the routing of a bridge that is not serving (path cleaning and redirects,
// route and method rules, the access token from the query, the Authorization header or a
// URL-encoded body), then through the upload route as an authorised session's upload (the
// Content-Type with its boundary, the multipart body into the staging folder under a small
// memory budget) and the JSON body reader of the text routes; the file names and types of
// the upload's parts go through the rules that name and accept stored files. Every answer is
// one HTTP answer; no staged temporary file outlives the request.
#include <filesystem>

#include "base/event_sink.h"
#include "base/net/http1_wire.h"
#include "base/net/http_server.h"
#include "base/net/media_type.h"
#include "base/strings.h"
#include "fuzz_input.h"
#include "fuzz_bridge.h"
#include "http_request_input.h"
#include "phone_bridge/file_routes.h"
#include "phone_bridge/files.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/lan_server.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::phone_bridge;
namespace net = quarnel::net;
namespace fs = std::filesystem;

class BridgeRecordingWriter : public net::ResponseWriter {
 public:
  quarnel::Status Send(const net::HttpResponse& response) override {
    if (started_) Broken("answered twice");
    started_ = true;
    status_ = response.status;
    return quarnel::Ok();
  }
  quarnel::Status StartStream(int status, const net::Headers&) override {
    if (started_) Broken("answered twice");
    started_ = true;
    status_ = status;
    return quarnel::Ok();
  }
  quarnel::Status Write(std::string_view) override { return quarnel::Ok(); }
  bool Closed() const override { return false; }
  bool WaitClosed(std::chrono::milliseconds) override { return false; }
  bool Started() const override { return started_; }
  int status() const { return status_; }

 private:
  bool started_ = false;
  int status_ = 0;
};

void checkNoStagedFiles(const std::string& receiveDir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(receiveDir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) Broken("file left in the receive folder: " + it->path().string());
  }
}

}  // namespace

QUARNEL_FUZZ_TARGET(phone_bridge_request) {
  auto parsed = quarnel::fuzz::RequestOf(input, "192.168.1.20:50000");
  if (!parsed) return;
  net::HttpRequest& req = *parsed;
  quarnel::fuzz::FuzzBridge bridge;

  {
    net::HttpRequest head = req;
    head.body.clear();
    BridgeRecordingWriter w;
    auto limit = PhoneBridgeRoutes::headCheck(*bridge.service)(head, w);
    // An answer ends the request; no answer lets it go on (with the server's limit when none).
    if (limit.has_value() && w.Started()) Broken("head check answered and still let the request on");
  }
  {
    net::HttpRequest copy = req;
    BridgeRecordingWriter w;
    PhoneBridgeRoutes::handler(*bridge.service)(copy, w);
    if (!w.Started()) Broken("no answer from the routes");
  }
  (void)phoneBridgeTokenFromHead(req);
  (void)phoneBridgeTokenMayBeInForm(req);
  (void)extractPhoneBridgeToken(req);
  (void)readPhoneBridgeJSON(req);
  (void)phoneBridgeDeviceNameFromUserAgent(req.headers.Get("User-Agent"));
  {
    SessionAuthorization auth;
    auth.session.emplace();
    auth.session->MaxFiles = 3;
    auth.session->AcceptTypes = {"image/*", ".pdf"};
    net::HttpRequest copy = req;
    BridgeRecordingWriter w;
    PhoneBridgeFileRoutes::handleUpload(*bridge.service, copy, auth, w);
    if (!w.Started()) Broken("no answer from the upload route");
    checkNoStagedFiles(bridge.receiveDir);
  }
  // The names and types of the parts, through the rules that store them.
  const std::string disposition = req.headers.Get("Content-Disposition");
  if (auto cd = net::ParseMediaType(disposition)) {
    const std::string name = cd->Param("filename");
    // An empty result is allowed: the bridge names such a file itself.
    const std::string clean = sanitizePhoneBridgeFileName(name);
    if (clean == "." || clean == ".." || clean.find('/') != std::string::npos ||
        clean.find('\0') != std::string::npos || clean.find('\n') != std::string::npos) {
      Broken("unsafe stored name " + quarnel::quote(clean) + " from " + quarnel::quote(name));
    }
    const std::string type = req.headers.Get("Content-Type");
    (void)classifyPhoneBridgeFile(clean, type);
    (void)phoneBridgeAcceptsUpload(type, clean, {"image/*", ".pdf", "text/plain"});
  }
}

// Any bytes as what a bound phone sends the bridge's message and transfer routes once its
// session has passed the access check, with a transfer record already on disk: the first line
// is the stored record of an upload in progress ("<id>.transfer.json", read when the bridge
// starts), the rest a request head and body. Requests under the message and transfer paths go
// to their routes (message pages and sends; transfer batches, resumable chunks with their
// Upload-Offset and X-Chunk-SHA256, controls and listings). Whatever the bytes: every request
// gets exactly one answer, nothing is written outside the bridge's folder, and a stored record
// that does not decode is passed over rather than taken.
#include <filesystem>

#include "base/json.h"
#include "fuzz_input.h"
#include "fuzz_bridge.h"
#include "http_request_input.h"
#include "phone_bridge/lan_server.h"
#include "phone_bridge/message_routes.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_routes.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::phone_bridge;
namespace net = quarnel::net;
namespace fs = std::filesystem;

class OneAnswerWriter : public net::ResponseWriter {
 public:
  quarnel::Status Send(const net::HttpResponse&) override { return answer(); }
  quarnel::Status StartStream(int, const net::Headers&) override { return answer(); }
  quarnel::Status Write(std::string_view) override { return quarnel::Ok(); }
  bool Closed() const override { return false; }
  bool WaitClosed(std::chrono::milliseconds) override { return false; }
  bool Started() const override { return started_; }

 private:
  quarnel::Status answer() {
    if (started_) Broken("answered twice");
    started_ = true;
    return quarnel::Ok();
  }
  bool started_ = false;
};

}  // namespace

QUARNEL_FUZZ_TARGET(session_routes) {
  const size_t nl = input.find('\n');
  if (nl == std::string::npos) return;
  auto parsed = quarnel::fuzz::RequestOf(input.substr(nl + 1), "192.168.1.20:50000");
  if (!parsed) return;
  net::HttpRequest& req = *parsed;
  const bool messages = req.path.starts_with("/api/phone-bridge/messages");
  const bool transfers = req.path.starts_with("/api/phone-bridge/transfers");
  if (!messages && !transfers) return;

  quarnel::fuzz::FuzzBridge bridge([&](const std::string& dir) {
    fs::create_directories(dir + "/transfers");
    quarnel::json batch = {{"id", "b1"},           {"direction", "upload"}, {"sessionId", "s1"},
                           {"requestId", "r1"},    {"tokenHash", ""},       {"manifestHash", ""},
                           {"createdAt", "2026-01-01T00:00:00Z"}, {"taskIds", {"t1"}}};
    quarnel::fuzz::WriteScratchFile("bridge/phone_bridge/transfers/b1.batch.json", batch.dump());
    quarnel::fuzz::WriteScratchFile("bridge/phone_bridge/transfers/t1.transfer.json", input.substr(0, nl));
    quarnel::fuzz::WriteScratchFile("bridge/outside-marker", "");
  });
  PhoneBridgeService& service = *bridge.service;
  const std::string& base = bridge.base;

  SessionAuthorization auth;
  auth.session.emplace();
  auth.session->SessionID = "s1";
  auth.session->AccessToken = "access-token-1";
  auth.session->DeviceName = "Phone";
  auth.session->DeviceType = "phone";
  auth.session->MaxFiles = 5;
  {
    OneAnswerWriter w;
    if (messages) {
      PhoneBridgeMessageRoutes::handleMessages(service, req, auth, w);
    } else {
      PhoneBridgeTransferRoutes::handleTransfers(service, req, auth, w);
    }
    if (!w.Started()) Broken("no answer from the route");
  }
  (void)parseUploadOffset(req.headers.Get("Upload-Offset"));
  (void)service.Close();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    if (name != "phone_bridge" && name != "received" && name != "outside-marker") {
      Broken("written outside the bridge's folders: " + name);
    }
  }
}

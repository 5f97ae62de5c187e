/*
 * Turns a host's refusing HTTP answer into an error whose code carries the status, and reads that
 * status back out to tell whether the link is over.
 */
#include "phone_bridge/peer_state.h"

#include <charconv>

#include "base/json.h"
#include "base/strings.h"

namespace quarnel::phone_bridge {

namespace {
constexpr std::string_view kPeerHTTPCode = "PEER_HTTP_";
}  // namespace

std::string phoneBridgePeerState::baseURL() const { return "http://" + Host + ":" + std::to_string(Port); }

std::string phoneBridgeHTTPErrorText(const net::ClientResponse& r) {
  // Caps what is parsed at 1 MiB; a JSON object cut by this no longer parses, so the status text
  // is returned instead.
  const std::string body = r.body.size() > (1u << 20) ? r.body.substr(0, 1u << 20) : r.body;
  if (!TrimSpace(body).empty()) {
    auto j = json::parse(body, nullptr, false);
    if (j.is_object()) {
      for (const char* key : {"error", "message"}) {
        auto it = j.find(key);
        if (it != j.end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty()) {
          return TrimSpace(it->get<std::string>());
        }
      }
    }
  }
  return "请求失败: HTTP " + std::to_string(r.status);
}

Error phoneBridgeHTTPError(const net::ClientResponse& r) {
  return Error(std::string(kPeerHTTPCode) + std::to_string(r.status), phoneBridgeHTTPErrorText(r));
}

int phoneBridgeHTTPErrorStatus(const Error& err) {
  const std::string& code = err.code();
  if (code.rfind(kPeerHTTPCode, 0) != 0) return 0;
  int status = 0;
  const char* b = code.data() + kPeerHTTPCode.size();
  auto [p, ec] = std::from_chars(b, code.data() + code.size(), status);
  // The whole rest of the code must be one number: "PEER_HTTP_404" gives 404, while "PEER_HTTP_"
  // and "PEER_HTTP_404x" give 0, which is not terminal.
  return ec == std::errc() && p == code.data() + code.size() ? status : 0;
}

bool isTerminalPhoneBridgePeerError(const Error& err) {
  switch (phoneBridgeHTTPErrorStatus(err)) {
    case 401: case 403: case 404: case 409: case 410: return true;
    default: return false;
  }
}

}  // namespace quarnel::phone_bridge

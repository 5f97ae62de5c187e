// The link of this desktop to another desktop's bridge while it acts as that bridge's
// terminal, and the host's refusals as the terminal sees them.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/http_client.h"
#include "base/time.h"
#include "phone_bridge/messages.h"

namespace quarnel::phone_bridge {

struct phoneBridgePeerState {
  std::string SessionID;
  std::string AccessToken;
  std::string Host;
  int Port = 0;
  std::string DeviceName;
  std::string DeviceType = "desktop";
  std::string Role = "terminal";
  SystemTime CreatedAt{};
  SystemTime LastSeenAt{};
  int MessageProtocolVersion = 0;
  std::string MessageCursor;
  // The host's file ids already fetched over this link.
  std::set<std::string> DownloadedFileIDs;
  // The records shown while linked: received, sent or added during the link.
  std::set<std::string> VisibleFileIDs;

  // The same link: same session id and access token.
  bool same(const std::string& sessionID, const std::string& accessToken) const {
    return SessionID == sessionID && AccessToken == accessToken;
  }
  bool same(const phoneBridgePeerState& other) const { return same(other.SessionID, other.AccessToken); }
  // "http://<host>:<port>".
  std::string baseURL() const;
};

// The host's refusal text of an answer: its "error" or "message", else "请求失败: HTTP <status>".
std::string phoneBridgeHTTPErrorText(const net::ClientResponse& r);
// The refusal as an error that keeps the status (code "PEER_HTTP_<status>").
Error phoneBridgeHTTPError(const net::ClientResponse& r);
// The status a refusal of phoneBridgeHTTPError carries; 0 for any other error.
int phoneBridgeHTTPErrorStatus(const Error& err);
// The host dropped this terminal: it answered 401, 403, 404, 409 or 410.
bool isTerminalPhoneBridgePeerError(const Error& err);

// What a host answers to a bind: its access token (required, not blank), the message
// protocol version it speaks (0 when absent or not an integer) and where its message log
// stands ("" when absent).
struct phoneBridgePeerBindAnswer {
  std::string accessToken;
  int messageProtocolVersion = 0;
  std::string messageCursor;
};
Result<phoneBridgePeerBindAnswer> parsePhoneBridgePeerBindAnswer(std::string_view body);

// One page of a host's message log for the session `sessionID`: where the next page starts,
// whether the host cleared its log (the cursor then names its new epoch), whether more pages
// follow, and the messages, every one of that session. A key of the wrong type counts as
// absent; a message that is not one, or of another session, fails the page.
struct phoneBridgePeerMessagePage {
  std::string cursor;
  bool reset = false;
  bool hasMore = false;
  std::vector<PhoneBridgeMessage> messages;
};
Result<phoneBridgePeerMessagePage> parsePhoneBridgePeerMessagePage(std::string_view body, std::string_view sessionID);

}  // namespace quarnel::phone_bridge

// The Canvas's OAuth authorization server: dynamic registration and the server's own client
// documents, the authorize endpoint with its consent page and the desktop's decision, the
// token endpoint, and the token table the bearer verification of the MCP endpoints reads.
// Every record lives in memory, so a restart ends every grant.
//
// Locks: oauthMu_ guards the token table and the settings below it; it is held only to change
// or read the maps, never while an answer is written or a client document is fetched, so a
// slow client never stalls the bearer checks. It is taken alone: the server takes the Canvas
// lock (CanvasCore::stateMutex(), for reading) only before or after oauthMu_, never while
// holding it (see the lock order at the top of canvas/service/core.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "canvas/mcp/bearer.h"

namespace quarnel::mcp {
class DisconnectWatcher;
struct canvasOAuthClientMetadata;
}  // namespace quarnel::mcp

namespace quarnel::canvas {

class CanvasService;

class CanvasOAuthServer {
 public:
  explicit CanvasOAuthServer(CanvasService& canvas);
  ~CanvasOAuthServer();
  CanvasOAuthServer(const CanvasOAuthServer&) = delete;
  CanvasOAuthServer& operator=(const CanvasOAuthServer&) = delete;

  // ---- The desktop's part ----

  // Records the desktop's decision on a waiting authorize request: "approve" or "deny"
  // (trimmed, any case). Issues nothing: the browser's Allow still has to follow. Fails with
  // "authorization request expired" for an unknown or expired id and with "decision must be
  // approve or deny" for another word. Takes oauthMu_.
  Status DecideOAuthConsent(std::string_view requestID, std::string_view decision);
  // Tells whether some interface listens for events (a consent prompt can reach the user);
  // none set counts as not attached. Takes oauthMu_.
  void SetInterfaceAttachedProbe(std::function<bool()> probe);
  // The CA file that client-document fetches trust in place of the system's (tests); empty:
  // the system's trust. Takes oauthMu_.
  void SetOAuthDocumentCAFile(std::string caFile);
  // The CA file set by SetOAuthDocumentCAFile (the public endpoint checks trust it too).
  // Takes oauthMu_.
  std::string oauthDocumentCAFile() const;

  // ---- The endpoints the local MCP server routes here ----

  // Dynamic client registration ("/mcp/gemini/oauth/register") and the server's own client
  // documents (below "/mcp/oauth/clients/" and "/mcp/gemini/oauth/clients/").
  void handleCanvasOAuthRegister(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleCanvasOAuthClientMetadata(const net::HttpRequest& request, net::ResponseWriter& w);
  // The authorize endpoint: GET checks the request and shows the consent page, POST carries
  // the decision back to the client. Takes oauthMu_ briefly, never while writing; takes the
  // Canvas lock for reading (the current project's name, the settings token) before or
  // after it.
  void handleCanvasAuthorize(const net::HttpRequest& request, net::ResponseWriter& w);
  // The token endpoint and its two grants. Take oauthMu_ briefly, never while writing.
  void handleCanvasToken(const net::HttpRequest& request, net::ResponseWriter& w);

  // ---- The bearer verification's OAuth part ----

  // mcp::verifyCanvasBearerTokenIn on the token table: the settings token read by the caller
  // (under the Canvas lock, released before this call), else a live access token for the
  // resource. Takes oauthMu_.
  Result<mcp::TokenInfo> verifyCanvasBearerTokenWith(std::string_view settingsToken, std::string_view token,
                                                     std::string_view resource, SystemTime now);

 private:
  friend struct OAuthTestPeer;        // the OAuth tests' own way in
  friend struct MCPServerTestPeer;    // the MCP server tests reach the token table

  void handleCanvasAuthorizeGet(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleCanvasAuthorizePost(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleCanvasAuthorizationCodeGrant(const std::vector<std::pair<std::string, std::string>>& form,
                                          net::ResponseWriter& w);
  void handleCanvasRefreshTokenGrant(const std::vector<std::pair<std::string, std::string>>& form,
                                     net::ResponseWriter& w);
  // New access and refresh tokens stored under their texts. Requires oauthMu_.
  Result<std::pair<mcp::canvasOAuthAccessToken, mcp::canvasOAuthRefreshToken>> issueCanvasOAuthTokensLocked(
      std::string_view clientID, std::string_view clientName, std::string_view resource, std::string_view scope,
      SystemTime now);
  // Fetches and reads a client's metadata document for the request (its locality decides the
  // address rules); ends early when the request's client goes away. Takes no lock while
  // fetching.
  Result<mcp::canvasOAuthClientMetadata> fetchCanvasOAuthClientMetadata(const net::HttpRequest& request,
                                                                       net::ResponseWriter& w,
                                                                       std::string_view clientID);

  // Constant after construction.
  CanvasService& canvas_;

  // The token table, in memory only; its own lock so that verifications run in parallel.
  mutable std::mutex oauthMu_;
  mcp::canvasOAuthState oauth_;              // guarded by oauthMu_
  std::string oauthCAFile_;                  // guarded by oauthMu_; see SetOAuthDocumentCAFile
  std::function<bool()> interfaceAttached_;  // guarded by oauthMu_; see SetInterfaceAttachedProbe

  // Owns its own synchronization: cancels a client-document fetch when its browser goes
  // away; made on first use.
  std::once_flag oauthWatcherOnce_;
  std::shared_ptr<mcp::DisconnectWatcher> oauthWatcher_;
};

}  // namespace quarnel::canvas

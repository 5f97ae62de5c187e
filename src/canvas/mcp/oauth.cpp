// The Canvas's OAuth authorization server: dynamic registration and the server's own client
// documents, the authorize endpoint with its consent page and the desktop's confirmation, and
// the token endpoint. Every record lives in memory under oauthMu_, which is held only to
// change the maps: answers are written after it is released, so that a slow client never
// stalls the bearer checks of the MCP endpoints.
#include "canvas/mcp/oauth_server.h"

#include <optional>
#include <sstream>

#include <fmt/core.h>

#include "base/constant_time.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/oauth_authorize.h"
#include "canvas/mcp/oauth_clients.h"
#include "canvas/mcp/oauth_token.h"
#include "canvas/mcp/oauth_urls.h"
#include "mcp/disconnect_watcher.h"

namespace quarnel::canvas {

namespace {

// The limit is 1,048,576 bytes, and it applies to registration bodies only.
constexpr size_t kRegistrationBodyBytes = 1u << 20;
constexpr const char* kExpired = "authorization request expired";

// The extra headers are how the registration handler adds its CORS set to refusals, since a
// browser hides an answer without Access-Control-Allow-Origin from the calling script. The nosniff
// header keeps a browser from treating the text as HTML or script, which matters because some
// messages are the texts of errors about request parameters.
void PlainAnswer(net::ResponseWriter& w, int status, std::string_view message,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  net::HttpResponse resp = net::HttpResponse::Text(status, std::string(message) + "\n");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  for (const auto& [k, v] : headers) resp.headers.Set(k, v);
  (void)w.Send(resp);
}

void NoContent(net::ResponseWriter& w, const std::vector<std::pair<std::string, std::string>>& headers) {
  net::HttpResponse resp;
  resp.status = 204;
  for (const auto& [k, v] : headers) resp.headers.Set(k, v);
  (void)w.Send(resp);
}

// With the wildcard origin a script on any page may read the answer, but browsers refuse the
// wildcard for requests made with credentials such as cookies.
std::vector<std::pair<std::string, std::string>> CORS(std::string methods, std::string headers) {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Access-Control-Allow-Methods", std::move(methods)},
          {"Access-Control-Allow-Headers", std::move(headers)}};
}

// One JSON value from the front of the body; an empty body counts as an empty object.
Result<json> ReadRegistrationBody(const net::HttpRequest& request) {
  auto body = request.ReadBodyUpTo(kRegistrationBodyBytes);
  if (!body) return Fail(body.error());
  // A body of exactly 1,048,576 bytes passes and one byte more fails. The caller turns every
  // failure of this function into the same 400, so the distinct texts never reach the client.
  if (body->size() > kRegistrationBodyBytes) return Fail("body too large");
  if (TrimSpace(*body).empty()) return json::object();
  json value;
  try {
    // Extraction from a stream stops after the first complete value, so `{"a":1} tail` yields the
    // object and ignores the tail. Malformed text makes the extraction throw, hence the try block.
    std::istringstream in(*body);
    in >> value;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // A literal null counts as an empty object, like a blank body, so the request goes on to the
  // caller's redirect_uris check instead of being refused as invalid metadata.
  if (value.is_null()) return json::object();
  if (!value.is_object()) return Fail("not an object");
  return value;
}

}  // namespace

CanvasOAuthServer::CanvasOAuthServer(CanvasService& canvas) : canvas_(canvas) {}

CanvasOAuthServer::~CanvasOAuthServer() = default;

// ---- Registration and client documents ----

void CanvasOAuthServer::handleCanvasOAuthRegister(const net::HttpRequest& request, net::ResponseWriter& w) {
  // Registration keeps no record: the answer is computed from the request, the redirect URIs and
  // the clock alone, and neither oauth_ nor its lock is touched. The CORS headers are built first
  // because every answer of this handler carries them, refusals included.
  const auto cors = CORS("POST, OPTIONS", "Authorization, Content-Type");
  if (request.method == "OPTIONS") return NoContent(w, cors);
  if (request.method != "POST") return PlainAnswer(w, 405, "method not allowed", cors);
  auto body = ReadRegistrationBody(request);
  if (!body) return PlainAnswer(w, 400, "invalid client metadata", cors);
  const std::vector<std::string> uris = mcp::canvasOAuthDCRRedirectURIs(*body);
  if (uris.empty()) return PlainAnswer(w, 400, "redirect_uris is required", cors);
  // Every registration gets its document under this one slug, whichever client asks. The client
  // metadata handler treats the same slug specially, so the two must change together.
  const json doc = mcp::canvasOAuthDCRClientMetadata(request, mcp::kCanvasOAuthSlugGemini, uris, canvas_.clock().Now());
  net::HttpResponse resp;
  resp.status = 201;
  for (const auto& [k, v] : cors) resp.headers.Set(k, v);
  resp.headers.Set("Content-Type", "application/json");
  resp.body = EncodeJSON(doc, -1) + "\n";
  (void)w.Send(resp);
}

void CanvasOAuthServer::handleCanvasOAuthClientMetadata(const net::HttpRequest& request, net::ResponseWriter& w) {
  if (request.method != "GET" && request.method != "OPTIONS") return PlainAnswer(w, 405, "method not allowed");
  if (request.method == "OPTIONS") return NoContent(w, CORS("GET, OPTIONS", "Authorization, Content-Type"));
  const std::string slug = mcp::canvasOAuthDCRClientSlugFromRequest(request);
  if (slug.empty()) return PlainAnswer(w, 404, "404 page not found");
  const mcp::canvasOAuthParams query = mcp::canvasOAuthQueryParams(request.raw_query);
  const bool gemini = slug == mcp::kCanvasOAuthSlugGemini;
  // For the Gemini slug the whole parsed query goes to the decoder, while any other slug has its
  // URIs decoded from the single redirect_uris parameter.
  const std::vector<std::string> uris = gemini ? mcp::canvasGeminiOAuthDCRRedirectURIsFromQuery(query)
                                               : mcp::decodeCanvasOAuthDCRRedirectURIs(mcp::canvasOAuthParam(query, "redirect_uris"));
  json doc = mcp::canvasOAuthDCRClientMetadata(request, slug, uris, canvas_.clock().Now());
  if (gemini && !request.raw_query.empty()) {
    // The client id is the URL the client fetched, its query byte for byte (a client that
    // escaped the "=" compares the id it holds with this one).
    const std::string id = doc["client_id"].get<std::string>();
    // Everything from the first "?" is replaced by the raw query: "base?a=1" fetched with the raw
    // query "a%3D1" becomes "base?a%3D1". If the id has no "?", find returns npos and substr keeps
    // the whole id, so the query is simply appended.
    doc["client_id"] = id.substr(0, id.find('?')) + "?" + request.raw_query;
  }
  mcp::writeCanvasPublicJSON(w, request, doc);
}

Result<mcp::canvasOAuthClientMetadata> CanvasOAuthServer::fetchCanvasOAuthClientMetadata(
    const net::HttpRequest& request, net::ResponseWriter& w, std::string_view clientID) {
  // Fetches the client's document for the authorize endpoint. It runs on the handler's thread and
  // may wait on the network, so oauthMu_ is held only while the CA file path is copied; callers
  // must not hold that lock either.
  mcp::canvasOAuthClientFetchOptions options;
  options.requestIsLocal = mcp::canvasRequestIsLocal(request);
  {
    std::lock_guard lock(oauthMu_);
    options.caFile = oauthCAFile_;
  }
  // The watcher is made by the first fetch and shared by all later ones. Handlers can run at the
  // same time, and call_once makes the others wait until the pointer is set.
  std::call_once(oauthWatcherOnce_, [this] { oauthWatcher_ = std::make_shared<mcp::DisconnectWatcher>(); });
  // A copy of a stop_source shares its stop state, so the copy captured by the callback cancels
  // the token given to the fetch when the browser's connection goes away. The watch is a named
  // local because the return expression is evaluated before locals are destroyed, which keeps it
  // in place for the whole fetch.
  std::stop_source stop;
  mcp::DisconnectWatcher::Watch watch = oauthWatcher_->Add(w, [stop]() mutable { stop.request_stop(); });
  return mcp::fetchCanvasOAuthClientMetadataWith(CancelToken(stop.get_token()), clientID, options);
}

// ---- Desktop side ----

Status CanvasOAuthServer::DecideOAuthConsent(std::string_view requestID, std::string_view decision) {
  // Only marks the pending request; the redirect and the code are made later, when the consent
  // page is posted to handleCanvasAuthorizePost. Until then a second call overwrites the first
  // decision. The word is trimmed and lowercased, so " Approve " counts as "approve".
  const std::string id = TrimSpace(requestID);
  const std::string word = ToLower(TrimSpace(decision));
  const SystemTime now = canvas_.clock().Now();
  std::lock_guard lock(oauthMu_);
  // The sweep comes before the lookup so that a request past its expiry cannot still be decided.
  // Unknown, expired, already used and empty ids all give the same error, and they are reported
  // before an unrecognised decision word is.
  mcp::cleanupCanvasOAuth(oauth_, now);
  auto it = oauth_.pendingAuthorizations.find(id);
  if (id.empty() || it == oauth_.pendingAuthorizations.end()) return Fail(kExpired);
  if (word == "approve") {
    it->second.DesktopDecision = mcp::canvasOAuthDesktopDecision::kApproved;
  } else if (word == "deny") {
    it->second.DesktopDecision = mcp::canvasOAuthDesktopDecision::kDenied;
  } else {
    return Fail("decision must be approve or deny");
  }
  return Ok();
}

void CanvasOAuthServer::SetInterfaceAttachedProbe(std::function<bool()> probe) {
  // The probe is only stored under the lock. The authorize handler copies it out and calls it
  // unlocked, so the probe may take other locks or be slow without holding up token checks.
  std::lock_guard lock(oauthMu_);
  interfaceAttached_ = std::move(probe);
}

void CanvasOAuthServer::SetOAuthDocumentCAFile(std::string caFile) {
  std::lock_guard lock(oauthMu_);
  oauthCAFile_ = std::move(caFile);
}

std::string CanvasOAuthServer::oauthDocumentCAFile() const {
  // Returns a copy, because a reference would be read after the lock is released.
  std::lock_guard lock(oauthMu_);
  return oauthCAFile_;
}

// ---- Bearer verification ----

Result<mcp::TokenInfo> CanvasOAuthServer::verifyCanvasBearerTokenWith(std::string_view settingsToken,
                                                                      std::string_view token,
                                                                      std::string_view resource, SystemTime now) {
  // The settings token (the usual case) is checked and its answer made outside the lock; the
  // expiry sweep that every verification runs still happens under it.
  if (auto info = mcp::canvasSettingsTokenInfo(settingsToken, token, now)) {
    std::lock_guard lock(oauthMu_);
    mcp::cleanupCanvasOAuth(oauth_, now);
    return std::move(*info);
  }
  // Any other token needs the tables, so the whole verification stays under the lock; only the
  // result leaves it.
  std::lock_guard lock(oauthMu_);
  return mcp::verifyCanvasBearerTokenIn(oauth_, settingsToken, token, resource, now);
}

// ---- Authorize endpoint ----

void CanvasOAuthServer::handleCanvasAuthorize(const net::HttpRequest& request, net::ResponseWriter& w) {
  // An authorization passes through three steps. GET stores a pending request and shows the
  // consent page, POST consumes that request and redirects with a code, and the token endpoint
  // consumes the code. Between GET and POST the desktop may record its own decision through
  // DecideOAuthConsent.
  if (request.method == "GET") return handleCanvasAuthorizeGet(request, w);
  if (request.method == "POST") return handleCanvasAuthorizePost(request, w);
  if (request.method == "OPTIONS") return NoContent(w, CORS("GET, POST, OPTIONS", "Content-Type"));
  PlainAnswer(w, 405, "method not allowed");
}

void CanvasOAuthServer::handleCanvasAuthorizeGet(const net::HttpRequest& request, net::ResponseWriter& w) {
  constexpr const char* kTooMany = "too many pending authorization requests";
  bool full = false;
  {
    // A full table answers before any outbound fetch is made.
    std::lock_guard lock(oauthMu_);
    mcp::cleanupCanvasOAuth(oauth_, canvas_.clock().Now());
    full = oauth_.pendingAuthorizations.size() >= mcp::kCanvasOAuthMaxPendingAuthorizations;
  }
  if (full) return PlainAnswer(w, 429, kTooMany);
  const mcp::canvasOAuthEndpoint endpoint = mcp::canvasOAuthEndpointInfo(request);
  const mcp::canvasAuthorizeParams params =
      mcp::canvasAuthorizeParamsFromQuery(mcp::canvasOAuthQueryParams(request.raw_query));
  // The parameters are checked before the client document is fetched, so a malformed request
  // causes no outbound traffic. Refusals in this handler are plain answers and never redirects,
  // because the redirect URI is still only what the request claims.
  if (auto st = mcp::checkCanvasAuthorizeParams(params, endpoint.resourceURL()); !st) {
    return PlainAnswer(w, 400, st.error().text());
  }
  auto metadata = fetchCanvasOAuthClientMetadata(request, w, params.clientID);
  if (!metadata) return PlainAnswer(w, 400, metadata.error().text());
  if (auto st = mcp::checkCanvasAuthorizeClient(params, *metadata); !st) return PlainAnswer(w, 400, st.error().text());

  mcp::canvasOAuthPendingAuthorization pending;
  // The random values are made before the lock is taken again, so a failure here leaves no
  // half-filled entry in the table.
  auto id = randomID("oauth-auth");
  auto code = mcp::newCanvasOAuthConfirmationCode();
  if (!id || !code) {
    // Picks the error of the value that failed. If both failed, the id's error is logged; reading
    // the error of a result that holds a value would be wrong, hence the condition.
    log::Error("canvas oauth: no random identifier for an authorization request: " +
               (id ? code.error() : id.error()).text());
    return PlainAnswer(w, 500, "failed to create authorization request");
  }
  pending.ID = std::move(*id);
  pending.ConfirmationCode = std::move(*code);
  pending.ClientID = params.clientID;
  // The name falls back to one derived from the client id when the document gives none. It is
  // shown to the user and then carried into the code and both tokens, so it is settled once here.
  pending.ClientName = firstNonEmptyString({metadata->client_name});
  if (pending.ClientName.empty()) pending.ClientName = mcp::canvasOAuthClientNameFromID(params.clientID);
  pending.RedirectURI = params.redirectURI;
  // The resource stored is the server's own for this endpoint, not the text of the request. The
  // code and the tokens inherit it, and the token endpoint compares a resource parameter with it.
  pending.Resource = endpoint.resourceURL();
  pending.Scope = mcp::canvasAuthorizeScope(params);
  pending.State = params.state;
  pending.CodeChallenge = params.codeChallenge;

  std::function<bool()> attachedProbe;
  {
    std::lock_guard lock(oauthMu_);
    // The table is swept and counted again because the lock was free during the fetch. If one
    // place was left and two requests both passed the first check, the first to get here takes it
    // and the second is answered 429. The clock is read again too, so a slow fetch does not
    // shorten the lifetime of the request.
    const SystemTime now = canvas_.clock().Now();
    mcp::cleanupCanvasOAuth(oauth_, now);
    full = oauth_.pendingAuthorizations.size() >= mcp::kCanvasOAuthMaxPendingAuthorizations;
    if (!full) {
      pending.CreatedAt = now;
      pending.ExpiresAt = now + mcp::kCanvasOAuthCodeLifetime;
      // The table gets a copy. The local one goes on to the event and the page without the lock,
      // and does not see a desktop decision made meanwhile.
      oauth_.pendingAuthorizations[pending.ID] = pending;
      attachedProbe = interfaceAttached_;
    }
  }
  if (full) return PlainAnswer(w, 429, kTooMany);
  // The event goes out after the entry is stored and the lock released. A receiver that answers at
  // once through DecideOAuthConsent therefore finds the request, and does not wait for a lock this
  // thread holds.
  if (EventSink* sink = canvas_.sink(); sink != nullptr) {
    sink->Emit("canvas:oauth-consent-requested", json{{"requestId", pending.ID},
                                                      {"code", pending.ConfirmationCode},
                                                      {"clientId", pending.ClientID},
                                                      {"clientName", pending.ClientName},
                                                      {"redirectUri", pending.RedirectURI},
                                                      {"resource", pending.Resource},
                                                      {"scope", pending.Scope},
                                                      {"expiresAt", FormatRFC3339(pending.ExpiresAt)}});
  }
  // Without a probe the interface counts as not attached, and calling an empty std::function would
  // throw. The page then shows the settings token field, since no desktop prompt can be counted on
  // for the approval.
  const bool attached = attachedProbe && attachedProbe();

  const mcp::canvasOAuthConsentCopy copy = mcp::canvasOAuthAuthorizeCopyForRequest(request);
  std::string canvasName;
  {
    std::shared_lock lock(canvas_.core().stateMutex());
    // The name is copied out while the Canvas lock is held. A blank name, or one of spaces only,
    // leaves canvasName empty, so the fallback from the page's own texts applies.
    if (std::string name = canvas_.core().currentProjectNameLocked(); !TrimSpace(name).empty()) canvasName = std::move(name);
  }
  if (canvasName.empty()) canvasName = copy.fallbackCanvasName;
  mcp::canvasConsentPageInput page;
  page.formAction = endpoint.authorizeURL();
  page.canvasName = canvasName;
  // The page input only points at the local request, which must stay alive and unmoved until the
  // page is rendered.
  page.pending = &pending;
  page.showTokenField = !attached;
  mcp::writeCanvasConsentPage(w, copy, mcp::renderCanvasConsentPage(copy, page));
}

void CanvasOAuthServer::handleCanvasAuthorizePost(const net::HttpRequest& request, net::ResponseWriter& w) {
  auto form = mcp::parseCanvasOAuthForm(request);
  if (!form) return PlainAnswer(w, 400, "invalid form");
  const std::string requestID = TrimSpace(mcp::canvasOAuthParam(*form, "request_id"));
  const std::string decision = ToLower(TrimSpace(mcp::canvasOAuthParam(*form, "decision")));
  const std::string presentedToken = TrimSpace(mcp::canvasOAuthParam(*form, "settings_token"));
  if (requestID.empty()) return PlainAnswer(w, 400, "missing request_id");
  std::string settingsToken;
  {
    // The settings token is copied first and the Canvas lock released before oauthMu_ is taken.
    // The functions here never hold both locks together, so no order between the two arises; keep
    // it that way when adding steps.
    std::shared_lock lock(canvas_.core().stateMutex());
    settingsToken = TrimSpace(canvas_.core().configLocked().Token);
  }

  std::string location;
  bool failed = false;
  {
    std::lock_guard lock(oauthMu_);
    const SystemTime now = canvas_.clock().Now();
    mcp::cleanupCanvasOAuth(oauth_, now);
    // Every pending id is compared in full, so the time taken tells nothing about how much
    // of a guessed id matched (the table is bounded).
    auto found = oauth_.pendingAuthorizations.end();
    for (auto it = oauth_.pendingAuthorizations.begin(); it != oauth_.pendingAuthorizations.end(); ++it) {
      if (ConstantTimeEqual(it->first, requestID)) found = it;
    }
    if (found == oauth_.pendingAuthorizations.end()) {
      failed = true;
    } else {
      // The record is moved out because erase destroys the entry. From here the request is used up
      // whatever the outcome: approving with a wrong settings token redirects with access_denied,
      // and a second POST with the same id gets the 400 for an expired request.
      const mcp::canvasOAuthPendingAuthorization pending = std::move(found->second);
      oauth_.pendingAuthorizations.erase(found);
      // The owner of this desktop approved: in the desktop prompt, or with the settings token
      // the desktop shows. A refusal in the desktop prompt wins over everything.
      const bool owner =
          pending.DesktopDecision == mcp::canvasOAuthDesktopDecision::kApproved ||
          (pending.DesktopDecision == mcp::canvasOAuthDesktopDecision::kNone && !settingsToken.empty() &&
           ConstantTimeEqual(presentedToken, settingsToken));
      std::optional<std::string> code;
      // Both the form's decision and the owner's approval are needed. A desktop approval with
      // "deny" in the form gives no code, and neither does "approve" in the form after a desktop
      // refusal, even with the right token. When no settings token is configured, only the desktop
      // prompt can approve.
      if (decision == "approve" && owner) {
        if (auto made = randomID("oauth-code"); made) {
          code = std::move(*made);
        } else {
          log::Error("canvas oauth: no random authorization code: " + made.error().text());
        }
      }
      if (code) {
        mcp::canvasOAuthAuthorizationCode record;
        record.Code = *code;
        record.ClientID = pending.ClientID;
        record.ClientName = pending.ClientName;
        record.RedirectURI = pending.RedirectURI;
        record.Resource = pending.Resource;
        record.Scope = pending.Scope;
        record.CodeChallenge = pending.CodeChallenge;
        record.CreatedAt = now;
        // The code gets a full lifetime of its own from this moment; time spent on the consent
        // page is not deducted.
        record.ExpiresAt = now + mcp::kCanvasOAuthCodeLifetime;
        // std::move is only a cast, so record.Code is still intact when it serves as the key, and
        // the assignment empties the record afterwards. The redirect below therefore uses *code,
        // not the record.
        oauth_.authorizationCodes[record.Code] = std::move(record);
        location = mcp::canvasOAuthRedirectCodeURL(pending.RedirectURI, pending.State, *code);
      } else {
        location = mcp::canvasOAuthRedirectErrorURL(pending.RedirectURI, pending.State, "access_denied",
                                                    "The user denied the request.");
      }
    }
  }
  // The lock is released by now, so a slow browser delays nobody else. Only a request id that is
  // not in the table ends here; a refusal is a redirect like an approval.
  if (failed) return PlainAnswer(w, 400, kExpired);
  net::HttpResponse resp;
  resp.status = 302;
  resp.headers.Set("Location", location);
  // The Location header can carry the authorization code, so the answer must not be cached, and
  // no-referrer keeps the browser from passing the address on in a Referer header.
  resp.headers.Set("Cache-Control", "no-store");
  resp.headers.Set("Referrer-Policy", "no-referrer");
  (void)w.Send(resp);
}

// ---- Token endpoint ----

void CanvasOAuthServer::handleCanvasToken(const net::HttpRequest& request, net::ResponseWriter& w) {
  if (request.method == "OPTIONS") {
    net::HttpResponse resp;
    resp.status = 204;
    mcp::setCanvasTokenEndpointCORS(resp.headers);
    (void)w.Send(resp);
    return;
  }
  if (request.method != "POST") return mcp::writeCanvasOAuthError(w, 405, "invalid_request", "method not allowed");
  // The grant type is read from the form body, and each grant handler gets the parsed form, so the
  // body is read only once.
  auto form = mcp::parseCanvasOAuthForm(request);
  if (!form) return mcp::writeCanvasOAuthError(w, 400, "invalid_request", "failed to parse form body");
  const std::string grant = TrimSpace(mcp::canvasOAuthParam(*form, "grant_type"));
  if (grant == "authorization_code") return handleCanvasAuthorizationCodeGrant(*form, w);
  if (grant == "refresh_token") return handleCanvasRefreshTokenGrant(*form, w);
  mcp::writeCanvasOAuthError(w, 400, "unsupported_grant_type", "unsupported grant_type");
}

namespace {

// What a grant decided under the lock, written after it is released.
struct GrantOutcome {
  // 200 means that tokens were issued, and Write then uses access and refresh. Any other status
  // sends only the error texts, so each path under the lock must either fill both tokens or call
  // Refuse.
  int status = 200;
  std::string error, description;
  mcp::canvasOAuthAccessToken access;
  mcp::canvasOAuthRefreshToken refresh;
  SystemTime now{};

  void Refuse(int s, std::string e, std::string d) {
    status = s;
    error = std::move(e);
    description = std::move(d);
  }
  void Write(net::ResponseWriter& w) const {
    if (status != 200) return mcp::writeCanvasOAuthError(w, status, error, description);
    // Passes the same instant the tokens were stamped with, not a later clock reading, so the
    // response agrees with their expiry times.
    mcp::writeCanvasOAuthTokenResponse(w, access, refresh, now);
  }
};

}  // namespace

Result<std::pair<mcp::canvasOAuthAccessToken, mcp::canvasOAuthRefreshToken>>
CanvasOAuthServer::issueCanvasOAuthTokensLocked(std::string_view clientID, std::string_view clientName,
                                                std::string_view resource, std::string_view scope, SystemTime now) {
  // Requires oauthMu_, as it writes both token maps. Both random texts are made before either map
  // changes, so a failure leaves the tables as they were; the refresh grant relies on this to keep
  // the old token usable.
  auto accessText = randomID("oauth-at");
  if (!accessText) return Fail(accessText.error());
  auto refreshText = randomID("oauth-rt");
  if (!refreshText) return Fail(refreshText.error());
  mcp::canvasOAuthAccessToken access;
  access.Token = std::move(*accessText);
  access.ClientID = std::string(clientID);
  access.ClientName = std::string(clientName);
  access.Resource = std::string(resource);
  // An empty scope becomes "canvas". The refresh token takes the resolved value, so a later
  // refresh starts from the same scope.
  access.Scope = firstNonEmptyString({scope, "canvas"});
  access.CreatedAt = now;
  access.ExpiresAt = now + mcp::kCanvasOAuthAccessTokenLifetime;
  // Copied here because the text itself is moved into the refresh token below. This field links
  // the access token to the refresh token issued with it.
  access.RefreshToken = *refreshText;
  mcp::canvasOAuthRefreshToken refresh;
  refresh.Token = std::move(*refreshText);
  refresh.ClientID = access.ClientID;
  refresh.ClientName = access.ClientName;
  refresh.Resource = access.Resource;
  refresh.Scope = access.Scope;
  refresh.CreatedAt = now;
  // Counted from now on every call, so each rotation starts a full refresh lifetime instead of
  // continuing the old token's.
  refresh.ExpiresAt = now + mcp::kCanvasOAuthRefreshTokenLifetime;
  // The maps get copies, and the locals then move into the result, which the caller writes out
  // after releasing the lock.
  oauth_.accessTokens[access.Token] = access;
  oauth_.refreshTokens[refresh.Token] = refresh;
  return std::make_pair(std::move(access), std::move(refresh));
}

void CanvasOAuthServer::handleCanvasAuthorizationCodeGrant(const mcp::canvasOAuthParams& form, net::ResponseWriter& w) {
  const std::string code = TrimSpace(mcp::canvasOAuthParam(form, "code"));
  const std::string clientID = mcp::canvasOAuthClientIDFromForm(form);
  const std::string redirectURI = TrimSpace(mcp::canvasOAuthParam(form, "redirect_uri"));
  const std::string verifier = TrimSpace(mcp::canvasOAuthParam(form, "code_verifier"));
  const std::string resource = TrimSpace(mcp::canvasOAuthParam(form, "resource"));
  // Missing parameters are refused before the code is looked up, so an incomplete request does not
  // spend it. The resource is optional and not tested here.
  if (code.empty() || clientID.empty() || redirectURI.empty() || verifier.empty()) {
    return mcp::writeCanvasOAuthError(w, 400, "invalid_request", "missing required authorization_code grant parameters");
  }
  GrantOutcome out;
  {
    std::lock_guard lock(oauthMu_);
    // One clock reading serves the sweep, the token times and the response, so the code cannot be
    // valid for one step and expired for the next.
    out.now = canvas_.clock().Now();
    mcp::cleanupCanvasOAuth(oauth_, out.now);
    auto it = oauth_.authorizationCodes.find(code);
    if (it == oauth_.authorizationCodes.end()) {
      out.Refuse(400, "invalid_grant", "authorization code is invalid or expired");
    } else {
      // Spent from here on, whatever follows.
      const mcp::canvasOAuthAuthorizationCode record = std::move(it->second);
      oauth_.authorizationCodes.erase(it);
      // The code is already erased, so a failed check cannot be retried with corrected values; the
      // client has to authorize again. The PKCE check comes last: the challenge computed from the
      // verifier must equal the one stored at the authorize step, which ties the exchange to the
      // client that began it.
      if (clientID != record.ClientID) {
        out.Refuse(400, "invalid_grant", "client_id does not match the authorization code");
      } else if (redirectURI != record.RedirectURI) {
        out.Refuse(400, "invalid_grant", "redirect_uri does not match the authorization code");
      } else if (!resource.empty() && !record.Resource.empty() && resource != record.Resource) {
        // Reached only when both sides name a resource and they differ; a request without one
        // takes the resource recorded with the code.
        out.Refuse(400, "invalid_target", "resource does not match the authorization code");
      } else if (mcp::canvasOAuthCodeChallenge(verifier) != record.CodeChallenge) {
        out.Refuse(400, "invalid_grant", "PKCE verification failed");
      } else if (auto issued = issueCanvasOAuthTokensLocked(record.ClientID, record.ClientName, record.Resource,
                                                            record.Scope, out.now);
                 issued) {
        out.access = std::move(issued->first);
        out.refresh = std::move(issued->second);
      } else {
        log::Error("canvas oauth: no random token: " + issued.error().text());
        out.Refuse(500, "server_error", "failed to issue tokens");
      }
    }
  }
  out.Write(w);
}

void CanvasOAuthServer::handleCanvasRefreshTokenGrant(const mcp::canvasOAuthParams& form, net::ResponseWriter& w) {
  const std::string token = TrimSpace(mcp::canvasOAuthParam(form, "refresh_token"));
  const std::string clientID = mcp::canvasOAuthClientIDFromForm(form);
  const std::string resource = TrimSpace(mcp::canvasOAuthParam(form, "resource"));
  if (token.empty() || clientID.empty()) {
    return mcp::writeCanvasOAuthError(w, 400, "invalid_request", "missing required refresh_token grant parameters");
  }
  GrantOutcome out;
  {
    std::lock_guard lock(oauthMu_);
    out.now = canvas_.clock().Now();
    mcp::cleanupCanvasOAuth(oauth_, out.now);
    auto it = oauth_.refreshTokens.find(token);
    if (it == oauth_.refreshTokens.end()) {
      out.Refuse(400, "invalid_grant", "refresh token is invalid or expired");
    } else if (clientID != it->second.ClientID) {
      // Unlike an authorization code, a refresh token survives a failed check: nothing is erased
      // until new tokens exist, so the client may repeat the request with the right client_id.
      out.Refuse(400, "invalid_grant", "client_id does not match the refresh token");
    } else if (!resource.empty() && !it->second.Resource.empty() && resource != it->second.Resource) {
      out.Refuse(400, "invalid_target", "resource does not match the refresh token");
    } else {
      // Copied rather than referenced, because issuing adds entries to the same map and the old
      // token's text is needed afterwards to erase it.
      const mcp::canvasOAuthRefreshToken record = it->second;
      auto issued = issueCanvasOAuthTokensLocked(record.ClientID, record.ClientName, record.Resource, record.Scope,
                                                 out.now);
      if (issued) {
        // Rotation: the used refresh token goes once its successor exists.
        oauth_.refreshTokens.erase(record.Token);
        out.access = std::move(issued->first);
        out.refresh = std::move(issued->second);
      } else {
        log::Error("canvas oauth: no random token: " + issued.error().text());
        // The old refresh token is still in the table here, so the client can try again with it
        // after this error.
        out.Refuse(500, "server_error", "failed to issue tokens");
      }
    }
  }
  out.Write(w);
}

}  // namespace quarnel::canvas

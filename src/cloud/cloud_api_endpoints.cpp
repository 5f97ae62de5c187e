// The cloud API's operations, one per endpoint: argument checks, paths, bodies, limits and
// attempts.
#include <fmt/core.h>

#include "base/net/http.h"
#include "base/strings.h"
#include "cloud/cloud_api.h"

namespace quarnel::cloud {

namespace {

// Ends with a slash, so the rest given to apiPath() starts without one: "client/update" becomes
// "/api/v1/quarnel/client/update".
constexpr std::string_view kPrefix = "/api/v1/quarnel/";

// Plain joining with no escaping. A caller that puts a variable segment or a query into rest must
// escape it first, as the ticket calls do with PathEscape and CheckClientUpdate does with
// encodeQuery.
std::string apiPath(std::string_view rest) { return std::string(kPrefix) + std::string(rest); }

// "a=1&b=2" from pairs already in key order; keys and values form-encoded.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // An empty out marks the first pair. The test holds for the later ones because each pair adds
    // at least its "=", even when key and value are both empty.
    if (!out.empty()) out += '&';
    out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  return out;
}

// Adapts a typed decode function to the untyped decoder the request methods take. The lambda keeps
// a reference to out, so out must live as long as the decoder does; the callers here pass a local
// declared before the request.
template <class T>
CloudAPIDecoder into(T& out, Status (*decode)(const json&, T&)) {
  return [&out, decode](const json& data) { return decode(data, out); };
}

// Time limit shared by the heartbeat and the respond call; the pull, revoke and launch ticket
// calls state their own.
constexpr auto k20s = std::chrono::seconds(20);

}  // namespace

// Trims the id and refuses a blank one before any request is made, since an empty segment would
// give the path "market/apps//download-ticket". The ticket is returned only when both the request
// and its decoding succeeded; " demo " asks for "market/apps/demo/download-ticket".
Result<MarketDownloadTicket> CloudAPIClient::CreateMarketDownloadTicket(std::string_view token,
                                                                        std::string_view appID) const {
  std::string id = TrimSpace(appID);
  if (id.empty()) return Fail("appId 不能为空");
  ordered_json body = encodeMarketDownloadTicketRequest(clientVersion_);
  MarketDownloadTicket out;
  // The id is escaped as one path segment, so a slash inside it can't add a level to the path. The
  // Status error is wrapped again by Fail because this method returns a Result.
  if (auto st = requestJSON("POST", apiPath("market/apps/" + net::PathEscape(id) + "/download-ticket"), token,
                            &body, into(out, decodeMarketDownloadTicket));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Same steps as for an app, with the same request body and the same ticket record; the path and
// the error text are what differ.
Result<MarketDownloadTicket> CloudAPIClient::CreateMarketSkillDownloadTicket(std::string_view token,
                                                                             std::string_view skillID) const {
  std::string id = TrimSpace(skillID);
  if (id.empty()) return Fail("skillId 不能为空");
  ordered_json body = encodeMarketDownloadTicketRequest(clientVersion_);
  MarketDownloadTicket out;
  if (auto st = requestJSON("POST", apiPath("market/skills/" + net::PathEscape(id) + "/download-ticket"), token,
                            &body, into(out, decodeMarketDownloadTicket));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Passes the request on unchecked: which keys may be missing is settled by the encoder's table,
// and the service has to judge the values.
Result<OfficialMCPStatus> CloudAPIClient::EnableOfficialMCP(std::string_view token,
                                                            const OfficialMCPEnableRequest& req) const {
  ordered_json body = encodeOfficialMCPEnableRequest(req);
  OfficialMCPStatus out;
  if (auto st = requestJSON("POST", apiPath("mcp/official/enable"), token, &body, into(out, decodeOfficialMCPStatus));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Unlike GetOfficialMCPStatus, this sends both texts untrimmed. The strings are copied because the
// encoder takes std::string references.
Result<OfficialMCPStatus> CloudAPIClient::DisableOfficialMCP(std::string_view token, std::string_view deviceID,
                                                             std::string_view clientKind) const {
  ordered_json body = encodeOfficialMCPDisableRequest(std::string(deviceID), std::string(clientKind));
  OfficialMCPStatus out;
  if (auto st = requestJSON("POST", apiPath("mcp/official/disable"), token, &body, into(out, decodeOfficialMCPStatus));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<OfficialMCPStatus> CloudAPIClient::RotateOfficialMCPToken(std::string_view token,
                                                                 const OfficialMCPRotateRequest& req) const {
  // Rotating reuses the enable encoder, so the two calls send the same keys, and a change to that
  // table changes both requests.
  ordered_json body = encodeOfficialMCPEnableRequest(req);
  OfficialMCPStatus out;
  if (auto st = requestJSON("POST", apiPath("mcp/official/rotate-token"), token, &body,
                            into(out, decodeOfficialMCPStatus));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Both filters are optional. With kind "a" and a blank device the path ends in
// "status?client_kind=a"; with both blank it has no "?" at all.
Result<OfficialMCPStatus> CloudAPIClient::GetOfficialMCPStatus(std::string_view token, std::string_view deviceID,
                                                               std::string_view clientKind) const {
  std::vector<std::pair<std::string, std::string>> query;
  // client_kind goes in ahead of device_id because encodeQuery writes the pairs in the order given
  // and expects them sorted by key.
  if (std::string kind = TrimSpace(clientKind); !kind.empty()) query.emplace_back("client_kind", kind);
  if (std::string device = TrimSpace(deviceID); !device.empty()) query.emplace_back("device_id", device);
  std::string path = apiPath("mcp/official/status");
  if (!query.empty()) path += "?" + encodeQuery(query);
  OfficialMCPStatus out;
  if (auto st = requestJSON("GET", path, token, nullptr, into(out, decodeOfficialMCPStatus)); !st) {
    return Fail(st.error());
  }
  return out;
}

// Cancellable form of the heartbeat: ctx is handed to the request together with the 20 s limit.
// HeartbeatOfficialMCP passes null for ctx, so there the time limit is what bounds the call.
Result<OfficialMCPStatus> CloudAPIClient::HeartbeatOfficialMCPContext(const CancelToken* ctx, std::string_view token,
                                                                      const OfficialMCPHeartbeatRequest& req) const {
  ordered_json body = encodeOfficialMCPHeartbeatRequest(req);
  OfficialMCPStatus out;
  if (auto st = requestJSONWithContextLimit(ctx, k20s, "POST", apiPath("mcp/official/heartbeat"),
                                            kCloudAPIResponseLimit, token, &body, into(out, decodeOfficialMCPStatus));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<OfficialMCPStatus> CloudAPIClient::HeartbeatOfficialMCP(std::string_view token,
                                                               const OfficialMCPHeartbeatRequest& req) const {
  return HeartbeatOfficialMCPContext(nullptr, token, req);
}

// Has a longer time limit than the other calls and its own response size limit. The 70 s apply
// whatever wait_seconds the request carries; nothing here compares the two, so a caller choosing a
// wait should leave room for the answer to arrive.
Result<OfficialMCPPullData> CloudAPIClient::PullOfficialMCPRequestContext(const CancelToken* ctx,
                                                                          std::string_view token,
                                                                          const OfficialMCPPullRequest& req) const {
  ordered_json body = encodeOfficialMCPPullRequest(req);
  OfficialMCPPullData out;
  if (auto st = requestJSONWithContextLimit(ctx, std::chrono::seconds(70), "POST", apiPath("mcp/official/pull"),
                                            kCloudAPIPullResponseLimit, token, &body,
                                            into(out, decodeOfficialMCPPullData));
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<OfficialMCPPullData> CloudAPIClient::PullOfficialMCPRequest(std::string_view token,
                                                                   const OfficialMCPPullRequest& req) const {
  return PullOfficialMCPRequestContext(nullptr, token, req);
}

// Returns a bare Status, as the answer carries nothing the caller needs. decodeUnusedAnswer still
// checks its shape, so an answer of the wrong kind counts as a failure.
Status CloudAPIClient::RespondOfficialMCPRequestContext(const CancelToken* ctx, std::string_view token,
                                                        const OfficialMCPRespondRequest& req) const {
  ordered_json body = encodeOfficialMCPRespondRequest(req);
  return requestJSONWithContextLimit(ctx, k20s, "POST", apiPath("mcp/official/respond"), kCloudAPIResponseLimit, token,
                                     &body, decodeUnusedAnswer);
}

Status CloudAPIClient::RespondOfficialMCPRequest(std::string_view token, const OfficialMCPRespondRequest& req) const {
  return RespondOfficialMCPRequestContext(nullptr, token, req);
}

// Sent with an empty token. The client version comes from the caller and not from clientVersion_,
// unlike in the download ticket calls.
Result<MarketAppCodeResolveResponse> CloudAPIClient::ResolveMarketAppCode(std::string_view code,
                                                                          std::string_view locale,
                                                                          std::string_view clientVersion,
                                                                          std::string_view machineID) const {
  // The trimmed text serves just for this test; the code is sent exactly as the caller gave it.
  if (TrimSpace(code).empty()) return Fail("应用码不能为空");
  ordered_json body = encodeMarketAppCodeResolveRequest(std::string(code), std::string(locale),
                                                        std::string(clientVersion), std::string(machineID));
  MarketAppCodeResolveResponse out;
  if (auto st = requestJSON("POST", apiPath("market/app-codes/resolve"), "", &body,
                            into(out, decodeMarketAppCodeResolveResponse));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Only action is required. The other texts may be empty and are then left to the encoder, so an
// install can be logged before an app code id is known.
Status CloudAPIClient::RecordMarketAppCodeInstallLog(std::string_view appCodeID, std::string_view code,
                                                     std::string_view action, std::string_view result,
                                                     std::string_view reason, std::string_view clientVersion,
                                                     std::string_view machineID) const {
  if (TrimSpace(action).empty()) return Fail("action 不能为空");
  ordered_json body = encodeMarketAppCodeInstallLogRequest(std::string(appCodeID), std::string(code),
                                                           std::string(action), std::string(result),
                                                           std::string(reason), std::string(clientVersion),
                                                           std::string(machineID));
  return requestJSON("POST", apiPath("market/app-codes/install-log"), "", &body, decodeUnusedAnswer);
}

Result<phoneBridgeCloudDiscoveryData> CloudAPIClient::RegisterPhoneBridgeCloudDiscovery(
    phoneBridgeCloudDiscoveryRegisterRequest req) const {
  // req is taken by value so that this can overwrite the field without touching the caller's
  // record; a client version set by the caller is therefore ignored.
  req.clientVersion = clientVersion_;
  ordered_json body = encodePhoneBridgeCloudDiscoveryRegisterRequest(req);
  phoneBridgeCloudDiscoveryData out;
  // The last argument is the number of attempts: 3 for registering, 2 for resolving.
  if (auto st = requestPhoneBridgeDiscoveryJSON(apiPath("phone-bridge/discovery/register"), body,
                                                into(out, decodePhoneBridgeCloudDiscoveryData), 3);
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Gets the same record that registering returns. The client's own version goes into the body, and
// neither code nor instanceID is checked here.
Result<phoneBridgeCloudDiscoveryData> CloudAPIClient::ResolvePhoneBridgeCloudDiscovery(
    std::string_view code, std::string_view instanceID) const {
  ordered_json body =
      encodePhoneBridgeCloudDiscoveryResolveRequest(std::string(code), std::string(instanceID), clientVersion_);
  phoneBridgeCloudDiscoveryData out;
  if (auto st = requestPhoneBridgeDiscoveryJSON(apiPath("phone-bridge/discovery/resolve"), body,
                                                into(out, decodePhoneBridgeCloudDiscoveryData), 2);
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Calls the request method directly instead of requestPhoneBridgeDiscoveryJSON, which the other
// two discovery calls use with several attempts. With no CancelToken, the 2 s limit is what bounds
// the wait.
Status CloudAPIClient::RevokePhoneBridgeCloudDiscovery(std::string_view code, std::string_view instanceID) const {
  ordered_json body = encodePhoneBridgeCloudDiscoveryRevokeRequest(std::string(code), std::string(instanceID));
  // One attempt of 2 s: revoking is best effort on the way out.
  return requestJSONWithContextLimit(nullptr, std::chrono::seconds(2), "POST",
                                     apiPath("phone-bridge/discovery/revoke"), kCloudAPIResponseLimit, "", &body,
                                     decodeUnusedAnswer);
}

Result<ClientUpdateInfo> CloudAPIClient::CheckClientUpdate(std::string_view platform,
                                                           std::string_view currentVersion) const {
  // Both keys are sent even when their value is empty, and they stand in key order as encodeQuery
  // expects. Platform " win " and version "1.2.0" give "current_version=1.2.0&platform=win".
  std::string query = encodeQuery({{"current_version", TrimSpace(currentVersion)}, {"platform", TrimSpace(platform)}});
  ClientUpdateInfo out;
  if (auto st = requestJSON("GET", apiPath("client/update?" + query), "", nullptr, into(out, decodeClientUpdateData));
      !st) {
    return Fail(st.error());
  }
  return out;
}

// Turns low-level failures into one message fit for the user, while keeping the two kinds of error
// a caller may want to tell apart: its own cancellation and an error reported as a cloud API
// error.
Result<RemoteWebLaunchTicket> CloudAPIClient::CreateRemoteWebLaunchTicket(const CancelToken* ctx,
                                                                          std::string_view token,
                                                                          std::string_view appID,
                                                                          std::string_view entryURL,
                                                                          std::string_view deviceID) const {
  ordered_json body =
      encodeRemoteWebLaunchTicketRequest(std::string(appID), std::string(entryURL), std::string(deviceID));
  RemoteWebLaunchTicket out;
  auto st = requestJSONWithContextLimit(ctx, std::chrono::seconds(15), "POST", apiPath("remote-web/launch-ticket"),
                                        kCloudAPIResponseLimit, token, &body, into(out, decodeRemoteWebLaunchTicket));
  if (!st) {
    // Tested first, because a cancelled request may come back as some other failure; the caller
    // then gets the token's own error and not the "please retry" text below. ctx may be null,
    // hence the guard.
    if (ctx != nullptr && ctx->Done()) return Fail(ctx->Err());
    // A cloud API error passes through unchanged, so callers can still recognise it with
    // AsCloudAPIError.
    if (AsCloudAPIError(st.error())) return Fail(st.error());
    return Fail("远端网站授权服务不可用，请重试");
  }
  return out;
}

}  // namespace quarnel::cloud

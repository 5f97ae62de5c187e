// The wire records of the cloud API. Keys are snake_case and written in the order below; a
// key marked "omitted when empty" is left out when its value is empty, zero or false; maps
// are written with sorted keys and bytes as Base64. Answer records are read leniently: a
// missing or null key leaves the field empty, a key of the wrong JSON type is an error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::cloud {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

// ---- Market ----

// Answer of the download-ticket calls.
struct MarketDownloadTicket {
  std::string downloadURL, filename, packageSHA256;
  std::string skillID, name;  // omitted when empty
  std::string version, minEngineVersion, expiresAt;
  bool operator==(const MarketDownloadTicket&) const = default;
};

struct MarketAppCodeResolveResponse {
  std::string appCodeID, code;
  // Each omitted when empty.
  std::string name;
  std::map<std::string, std::string> nameI18n;
  std::string developerName;
  std::map<std::string, std::string> developerNameI18n;
  std::string tagline;
  std::map<std::string, std::string> taglineI18n;
  std::string description;
  std::map<std::string, std::string> descriptionI18n;
  std::string iconURL, version, minEngineVersion;
  std::string packageURL;  // always present
  std::string packageSHA256;
  int64_t packageSize = 0;
  std::string signatureLabel;
  std::map<std::string, std::string> signatureLabelI18n;
  std::string status;
  bool operator==(const MarketAppCodeResolveResponse&) const = default;
};

// ---- Hosted MCP relay ----

// The body of enable and of rotate-token.
struct OfficialMCPEnableRequest {
  std::string deviceID;
  std::string clientKind, platform, clientVersion;  // omitted when empty
  int localMCPPort = 0;                             // omitted when 0
  std::string workspaceID;
  std::string workspaceType, workspaceName, workspaceScope;  // omitted when empty
};
using OfficialMCPRotateRequest = OfficialMCPEnableRequest;

// Everything after device_id is omitted when empty, zero or false.
struct OfficialMCPHeartbeatRequest {
  std::string deviceID;
  std::string clientKind, platform, clientVersion;
  int localMCPPort = 0;
  std::string workspaceID, workspaceType, workspaceName, workspaceScope;
  std::string deviceName, os, arch;
  bool officialMCPEnabled = false, localMCPRunning = false, pullWorkerRunning = false;
  bool currentCanvasAvailable = false;
  std::string currentCanvasKind;
  int activeRequestCount = 0, pendingApprovalCount = 0;
  std::string lastLocalErrorCode;
  bool heartbeatComplete = false;
  std::string heartbeatAt;
};

// The heartbeat's keys with wait_seconds after workspace_scope and cloud_oauth_capable last.
struct OfficialMCPPullRequest {
  OfficialMCPHeartbeatRequest heartbeat;
  int waitSeconds = 0;
  bool cloudOAuthCapable = false;
};

struct OfficialMCPStatus {
  bool enabled = false, deviceOnline = false;
  std::string clientKind, serverURL, tokenExpiresAt;
  std::string workspaceID, workspaceType, workspaceName, workspaceScope;
  std::string lastCallAt, lastSeenAt, tokenStatus, planType, permissionLabel, message, transportMode;
  int healthyChannels = 0;
  bool fallbackActive = false;
  int activeRequests = 0;
  std::string lastReconnectAt;
  int reconnectCount = 0;
  bool operator==(const OfficialMCPStatus&) const = default;
};
// The status as the interface is shown it: the service's snake_case keys, the texts from
// client_kind to message left out when empty.
ordered_json ToJSON(const OfficialMCPStatus& status);

// A request relayed by the hosted service for the local MCP server.
struct OfficialMCPBridgeRequest {
  std::string id, method, path;
  std::string query;      // omitted when empty
  HeaderMap headers;      // omitted when empty
  std::string body;       // bytes; Base64 on the wire; omitted when empty
  std::string clientIP, receivedAt;  // omitted when empty
  int64_t deadlineUnixMs = 0;        // omitted when 0
  bool operator==(const OfficialMCPBridgeRequest&) const = default;
};

struct OfficialMCPPullData {
  std::optional<OfficialMCPBridgeRequest> request;
  std::vector<std::string> cancelRequestIDs;
  bool operator==(const OfficialMCPPullData&) const = default;
};

struct OfficialMCPRespondTrace {
  std::string localStartedAt, approvalStartedAt, approvalFinishedAt, localFinishedAt;  // each omitted when empty
};

struct OfficialMCPRespondRequest {
  std::string deviceID, clientKind;  // omitted when empty
  std::string requestID;
  int statusCode = 0;
  HeaderMap headers;  // omitted when empty
  std::string body;   // bytes; Base64 on the wire; omitted when empty
  std::string errorMessage;
  int64_t durationMs = 0;
  std::string errorCode, canvasKind, promptVersion;
  bool implicitCanvasID = false;  // a Canvas tool call that names no Canvas; omitted when false
  bool approvalRequired = false;
  std::string approvalResult;
  std::optional<OfficialMCPRespondTrace> trace;  // omitted when absent
};

// ---- Phone-bridge discovery ----

struct phoneBridgeCloudDiscoveryRegisterRequest {
  std::string code, instanceID;
  std::string deviceName, deviceType, host;  // omitted when empty
  std::vector<std::string> hosts;            // omitted when empty
  int port = 0;
  std::string sessionID, token;
  std::string expiresAt, locale;  // omitted when empty
  int ttlSeconds = 0;             // omitted when 0
  std::string clientVersion;      // omitted when empty; set by the client
};

struct phoneBridgeCloudDiscoveryData {
  std::string protocol, kind, code, instanceID, deviceName, deviceType, host;
  std::vector<std::string> hosts;
  int port = 0;
  std::string sessionID, token, expiresAt, locale;
  bool operator==(const phoneBridgeCloudDiscoveryData&) const = default;
};

// ---- Client update ----

// What the update check returns to the interface (camelCase keys; see ToJSON).
struct ClientUpdateInfo {
  std::string platform, currentVersion;
  bool available = false;
  // Each omitted when empty.
  std::string latestVersion, tagText, title, notes;
  bool forceUpdate = false;
  std::string publishedAt, downloadURL, artifactKind, filename, sha256;
  int64_t size = 0;
  std::string minSupportedVersion, downloadBaseURL;
  bool operator==(const ClientUpdateInfo&) const = default;
};
ordered_json ToJSON(const ClientUpdateInfo& info);

// ---- Remote web ----

struct RemoteWebLaunchTicket {
  std::string ticket, launchURL, expiresAt;
  bool operator==(const RemoteWebLaunchTicket&) const = default;
};

// ---- Encoding and decoding (cloud_api_records.cpp) ----
ordered_json encodeMarketDownloadTicketRequest(const std::string& clientVersion);
ordered_json encodeOfficialMCPEnableRequest(const OfficialMCPEnableRequest& r);
ordered_json encodeOfficialMCPDisableRequest(const std::string& deviceID, const std::string& clientKind);
ordered_json encodeOfficialMCPHeartbeatRequest(const OfficialMCPHeartbeatRequest& r);
ordered_json encodeOfficialMCPPullRequest(const OfficialMCPPullRequest& r);
ordered_json encodeOfficialMCPRespondRequest(const OfficialMCPRespondRequest& r);
ordered_json encodeMarketAppCodeResolveRequest(const std::string& code, const std::string& locale,
                                               const std::string& clientVersion, const std::string& machineID);
ordered_json encodeMarketAppCodeInstallLogRequest(const std::string& appCodeID, const std::string& code,
                                                  const std::string& action, const std::string& result,
                                                  const std::string& reason, const std::string& clientVersion,
                                                  const std::string& machineID);
ordered_json encodePhoneBridgeCloudDiscoveryRegisterRequest(const phoneBridgeCloudDiscoveryRegisterRequest& r);
ordered_json encodePhoneBridgeCloudDiscoveryResolveRequest(const std::string& code, const std::string& instanceID,
                                                           const std::string& clientVersion);
ordered_json encodePhoneBridgeCloudDiscoveryRevokeRequest(const std::string& code, const std::string& instanceID);
ordered_json encodeRemoteWebLaunchTicketRequest(const std::string& appID, const std::string& entryURL,
                                                const std::string& deviceID);

Status decodeMarketDownloadTicket(const json& data, MarketDownloadTicket& out);
Status decodeMarketAppCodeResolveResponse(const json& data, MarketAppCodeResolveResponse& out);
Status decodeOfficialMCPStatus(const json& data, OfficialMCPStatus& out);
Status decodeOfficialMCPPullData(const json& data, OfficialMCPPullData& out);
Status decodePhoneBridgeCloudDiscoveryData(const json& data, phoneBridgeCloudDiscoveryData& out);
// clientUpdateData, copied into the interface's record (texts trimmed).
Status decodeClientUpdateData(const json& data, ClientUpdateInfo& out);
Status decodeRemoteWebLaunchTicket(const json& data, RemoteWebLaunchTicket& out);
// An answer that is not used: absent, null or an object; anything else is an error.
Status decodeUnusedAnswer(const json& data);

}  // namespace quarnel::cloud

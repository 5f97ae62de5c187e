// The client of the maker's cloud API and the rules that choose its base addresses: the
// bases, the one request routine with its envelope and errors, and one operation per
// endpoint (cloud_api_endpoints.cpp) with its wire records (cloud_api_records.h).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "cloud/cloud_api_records.h"

namespace quarnel::cloud {

// The maker's cloud API host and hosted MCP relay host: settings of the build. The defaults
// are placeholders under the reserved ".invalid" domain, so that nothing (an account token
// included) leaves the machine until QUARNEL_API_BASE_URL or the build names the real host.
#ifndef QUARNEL_CLOUD_API_BASE_URL
#define QUARNEL_CLOUD_API_BASE_URL "https://api.quarnel.invalid"
#endif
#ifndef QUARNEL_OFFICIAL_MCP_API_BASE_URL
#define QUARNEL_OFFICIAL_MCP_API_BASE_URL "https://mcp.quarnel.invalid"
#endif
inline constexpr const char* kCloudAPIHostBaseURL = QUARNEL_CLOUD_API_BASE_URL;
inline constexpr const char* kOfficialMCPHostBaseURL = QUARNEL_OFFICIAL_MCP_API_BASE_URL;

// The local development service tried when the local fallback is allowed.
inline constexpr const char* kLocalCloudAPIAddress = "127.0.0.1:8866";
inline constexpr const char* kLocalCloudAPIBaseURL = "http://127.0.0.1:8866";
inline constexpr std::chrono::milliseconds kLocalCloudAPIProbeTimeout{350};

// The address the local fallback probes ("127.0.0.1:8866" unless changed; tests use a free
// port) and its base URL ("http://" + the address).
std::string localCloudAPIAddress();
std::string localCloudAPIBaseURL();
// Replaces the probed address for the whole process; "" restores the default.
void setLocalCloudAPIAddress(std::string address);

// True when a TCP connection to the numeric "host:port" opens within the timeout and the
// listening side belongs to the user this program runs as; the connection is closed at once.
bool probeOwnLocalAPIBase(std::string_view address, std::chrono::milliseconds timeout);

// The limits of the request routine.
inline constexpr std::chrono::milliseconds kCloudAPITimeout{8000};
inline constexpr int64_t kCloudAPIResponseLimit = 1 << 20;       // 1 MiB
inline constexpr int64_t kCloudAPIPullResponseLimit = 16 << 20;  // 16 MiB

// A call the service refused: the HTTP status, the envelope's code and its trimmed message
// (the status text such as "404 Not Found" when that is empty). As an Error its text is the
// message and its code reads "CLOUD_API_ERROR/<status>/<code>"; AsCloudAPIError reads it back.
struct CloudAPIError {
  int StatusCode = 0;
  int Code = 0;
  std::string Message;

  Error toError() const;
};
std::optional<CloudAPIError> AsCloudAPIError(const Error& err);

// The discovery calls' retry rule: the lower-cased text holds "timeout", "context deadline
// exceeded", "connection reset", "connection refused", "temporary" or "no such host".
bool isRetryablePhoneBridgeDiscoveryError(const Error& err);

// The part of a not-JSON error that shows the answer: " (Content-Type: <type>; Body: <body>)"
// with the body's white space runs collapsed to one blank and cut after 160 code points with
// "…"; invalid UTF-8 becomes U+FFFD. Empty when neither is there.
std::string cloudAPIResponseSnippet(std::string_view contentType, std::string_view body);

// Decodes an operation's answer ("data", present: possibly null) into its record.
using CloudAPIDecoder = std::function<Status(const json& data)>;

// Reads a switch from the environment: the value trimmed and lower-cased; "1", "on", "yes",
// "dev", "true", "local" are true; "0", "no", "off", "prod", "false", "remote",
// "production" are false; anything else, empty or missing, is "not set" (nullopt).
std::optional<bool> envBool(const char* name);

// Whether QUARNEL_API_ALLOW_LOCAL_FALLBACK allows the local development service.
bool shouldUseLocalCloudAPIBase();

// True when a TCP connection to the numeric "host:port" opens within the timeout; the
// connection is closed at once.
bool canReachAPIBase(std::string_view address, std::chrono::milliseconds timeout);

// QUARNEL_API_BASE_URL trimmed when not empty; else the local development service when the
// fallback is allowed and reachable within 350 ms; else the maker's cloud API host.
std::string defaultCloudAPIBaseURL();

// Trims blanks and trailing "/"; a result ending in "/mcp" (any case) loses it and the "/"
// before it.
std::string normalizeOfficialMCPAPIBaseURL(std::string_view base);

// What defaultCloudAPIBaseURL chose, and whether it is the local development service.
struct CloudAPIBaseChoice {
  std::string url;
  bool localFallback = false;
};
CloudAPIBaseChoice chooseDefaultCloudAPIBase();

// The first non-empty normalised value of QUARNEL_OFFICIAL_MCP_API_BASE_URL,
// QUARNEL_MCP_API_BASE_URL, QUARNEL_MCP_PUBLIC_BASE_URL; else the relay host.
std::string defaultOfficialMCPAPIBaseURL();

class CloudAPIClient {
 public:
  CloudAPIClient(std::string baseURL, std::string originBaseURL, std::string clientVersion);

  // The clock the discovery retries wait on (tests pass a recording one). Set before the
  // client is shared; the real clock otherwise.
  void setClock(Clock* clock) { clock_ = clock; }

  // The base of every request URL, trimmed of blanks.
  std::string BaseURL() const;

  // The client of the hosted MCP relay API: the same client when the relay base equals its
  // base (ignoring case and trailing "/"), else a copy with the relay base. An absent client
  // gives none.
  static std::shared_ptr<CloudAPIClient> OfficialMCPClient(const std::shared_ptr<CloudAPIClient>& client);

  // The two bases of the relay agent's WebSocket channels, primary first.
  std::vector<std::string> OfficialMCPWebSocketBaseURLs() const;

  const std::string& originBaseURL() const { return originBaseURL_; }
  const std::string& clientVersion() const { return clientVersion_; }

  // ---- The request routine ----
  // One call: the body encoded as JSON (when given), sent to baseURL + path with
  // "Content-Type: application/json" (only with a body) and "Authorization: Bearer <token>"
  // (only for a non-blank token); the answer read up to `limit` bytes (<= 0: 1 MiB) within
  // `timeout` (<= 0: 8 s) and the context; the envelope unwrapped; "data" handed to `answer`
  // when both are there. Errors: "云服务暂不可用: <cause>" for a transport failure, "读取云服务
  // 响应失败: <cause>", "云服务响应过大 (超过 <limit> 字节)", "云服务返回了非 JSON 响应: <status>
  // <snippet>", a CloudAPIError for a refusal, the decoder's error.
  Status requestJSONWithContextLimit(const CancelToken* ctx, std::chrono::milliseconds timeout,
                                     std::string_view method, std::string_view path, int64_t limit,
                                     std::string_view token, const ordered_json* body,
                                     const CloudAPIDecoder& answer) const;
  // The same without a context, with the client's time limit and 1 MiB.
  Status requestJSON(std::string_view method, std::string_view path, std::string_view token,
                     const ordered_json* body, const CloudAPIDecoder& answer) const;

  // ---- Endpoints (paths under "/api/v1/quarnel/") ----
  Result<MarketDownloadTicket> CreateMarketDownloadTicket(std::string_view token, std::string_view appID) const;
  Result<MarketDownloadTicket> CreateMarketSkillDownloadTicket(std::string_view token,
                                                               std::string_view skillID) const;
  Result<OfficialMCPStatus> EnableOfficialMCP(std::string_view token, const OfficialMCPEnableRequest& req) const;
  Result<OfficialMCPStatus> DisableOfficialMCP(std::string_view token, std::string_view deviceID,
                                               std::string_view clientKind) const;
  Result<OfficialMCPStatus> RotateOfficialMCPToken(std::string_view token, const OfficialMCPRotateRequest& req) const;
  Result<OfficialMCPStatus> GetOfficialMCPStatus(std::string_view token, std::string_view deviceID,
                                                 std::string_view clientKind) const;
  Result<OfficialMCPStatus> HeartbeatOfficialMCPContext(const CancelToken* ctx, std::string_view token,
                                                        const OfficialMCPHeartbeatRequest& req) const;
  Result<OfficialMCPStatus> HeartbeatOfficialMCP(std::string_view token, const OfficialMCPHeartbeatRequest& req) const;
  Result<OfficialMCPPullData> PullOfficialMCPRequestContext(const CancelToken* ctx, std::string_view token,
                                                            const OfficialMCPPullRequest& req) const;
  Result<OfficialMCPPullData> PullOfficialMCPRequest(std::string_view token, const OfficialMCPPullRequest& req) const;
  Status RespondOfficialMCPRequestContext(const CancelToken* ctx, std::string_view token,
                                          const OfficialMCPRespondRequest& req) const;
  Status RespondOfficialMCPRequest(std::string_view token, const OfficialMCPRespondRequest& req) const;
  Result<MarketAppCodeResolveResponse> ResolveMarketAppCode(std::string_view code, std::string_view locale,
                                                            std::string_view clientVersion,
                                                            std::string_view machineID) const;
  Status RecordMarketAppCodeInstallLog(std::string_view appCodeID, std::string_view code, std::string_view action,
                                       std::string_view result, std::string_view reason,
                                       std::string_view clientVersion, std::string_view machineID) const;
  Result<phoneBridgeCloudDiscoveryData> RegisterPhoneBridgeCloudDiscovery(
      phoneBridgeCloudDiscoveryRegisterRequest req) const;
  Result<phoneBridgeCloudDiscoveryData> ResolvePhoneBridgeCloudDiscovery(std::string_view code,
                                                                         std::string_view instanceID) const;
  Status RevokePhoneBridgeCloudDiscovery(std::string_view code, std::string_view instanceID) const;
  Result<ClientUpdateInfo> CheckClientUpdate(std::string_view platform, std::string_view currentVersion) const;
  Result<RemoteWebLaunchTicket> CreateRemoteWebLaunchTicket(const CancelToken* ctx, std::string_view token,
                                                            std::string_view appID, std::string_view entryURL,
                                                            std::string_view deviceID) const;

  // The discovery calls: POSTs without a token, 6 s and 1 MiB each, up to `attempts`
  // attempts; after a retryable failure of attempt n the call waits n x 180 ms.
  Status requestPhoneBridgeDiscoveryJSON(std::string_view path, const ordered_json& body,
                                         const CloudAPIDecoder& answer, int attempts) const;

 private:
  friend std::shared_ptr<CloudAPIClient> NewCloudAPIClient(std::string_view, std::string_view);

  // Constant after construction: the client holds no mutable state.
  std::string baseURL_;
  std::string originBaseURL_;
  std::string clientVersion_;
  // The base is the local development service: every connection is checked to belong to
  // this user before a request is sent on it.
  bool localFallback_ = false;
  Clock* clock_ = &SystemClock();
};

// Makes a client: the base trimmed of blanks and trailing "/", or when empty
// defaultCloudAPIBaseURL trimmed of blanks only.
std::shared_ptr<CloudAPIClient> NewCloudAPIClient(std::string_view baseURL, std::string_view clientVersion);

}  // namespace quarnel::cloud

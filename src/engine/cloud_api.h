// The client of the maker's cloud API and the rules that choose its base addresses. This
// holds construction and the bases; the request routine and the endpoints come with the
// client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::engine {

// The maker's cloud API host and hosted MCP relay host: settings of the build.
#ifndef QUARNEL_CLOUD_API_BASE_URL
#define QUARNEL_CLOUD_API_BASE_URL "https://api.quarnel.app"
#endif
#ifndef QUARNEL_OFFICIAL_MCP_API_BASE_URL
#define QUARNEL_OFFICIAL_MCP_API_BASE_URL "https://mcp.quarnel.app"
#endif
inline constexpr const char* kCloudAPIHostBaseURL = QUARNEL_CLOUD_API_BASE_URL;
inline constexpr const char* kOfficialMCPHostBaseURL = QUARNEL_OFFICIAL_MCP_API_BASE_URL;

// The local development service tried when the local fallback is allowed.
inline constexpr const char* kLocalCloudAPIAddress = "127.0.0.1:8866";
inline constexpr const char* kLocalCloudAPIBaseURL = "http://127.0.0.1:8866";
inline constexpr std::chrono::milliseconds kLocalCloudAPIProbeTimeout{350};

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

// The first non-empty normalised value of QUARNEL_OFFICIAL_MCP_API_BASE_URL,
// QUARNEL_MCP_API_BASE_URL, QUARNEL_MCP_PUBLIC_BASE_URL; else the relay host.
std::string defaultOfficialMCPAPIBaseURL();

class CloudAPIClient {
 public:
  CloudAPIClient(std::string baseURL, std::string originBaseURL, std::string clientVersion);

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

 private:
  // Constant after construction: the client holds no mutable state.
  std::string baseURL_;
  std::string originBaseURL_;
  std::string clientVersion_;
};

// Makes a client: the base trimmed of blanks and trailing "/", or when empty
// defaultCloudAPIBaseURL trimmed of blanks only.
std::shared_ptr<CloudAPIClient> NewCloudAPIClient(std::string_view baseURL, std::string_view clientVersion);

}  // namespace quarnel::engine

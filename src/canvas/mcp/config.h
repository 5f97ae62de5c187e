// The Canvas MCP configuration: how the Canvas is exposed to outside AI clients (local
// server, port and bearer token, permission level, the hosted relay or the user's own public
// endpoint with the optional managed tunnel, connector display names, outcome of the last
// public checks), its defaults and its normaliser. Every configuration accepted from outside
// passes through `normalizeCanvasMCPConfig`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::mcp {

inline constexpr int kCanvasMCPDefaultPort = 20777;
inline constexpr const char* kCanvasMCPDefaultName = "Quarnel";
inline constexpr const char* kCanvasCloudflareOriginHost = "127.0.0.1";

// A value-initialised record is all zero (as a record decoded from JSON starts);
// `defaultCanvasMCPConfig` gives the defaults. JSON keys are written always or left out when
// empty/false/zero, as noted per field.
struct CanvasMCPConfig {
  bool Enabled = false;                       // "enabled", always; the local server is wanted
  bool OfficialEnabled = false;               // "officialEnabled", always; the hosted relay is in use
  std::string OfficialServerURL;              // "officialServerUrl"
  std::string OfficialTokenExpiresAt;         // "officialTokenExpiresAt"
  std::string OfficialLastReachableAt;        // "officialLastReachableAt"
  std::string OfficialChatGPTMCPName;         // "officialChatgptMcpName"
  std::string OfficialGeminiMCPName;          // "officialGeminiMcpName"
  bool CustomEnabled = false;                 // "customEnabled", always; the user's own endpoint
  std::string CustomChatGPTMCPName;           // "customChatgptMcpName"
  std::string CustomGeminiMCPName;            // "customGeminiMcpName"
  bool AutoApprove = false;                   // "autoApprove", always
  int PermissionLevel = 0;                    // "permissionLevel": 1 read only, 5 write, 6 full
  int PermissionSemanticsVersion = 0;         // "permissionSemanticsVersion"; 3 once normalised
  bool FullAccessConfirmed = false;           // "fullAccessConfirmed"
  int FullAccessConsentVersion = 0;           // "fullAccessConsentVersion"; only 2 is accepted
  std::string FullAccessConfirmedAt;          // "fullAccessConfirmedAt"
  int PreferredPort = 0;                      // "preferredPort", always
  int CurrentPort = 0;                        // "currentPort", always; 0 while not serving
  std::string Token;                          // "token", always; bearer token of the local server
  std::string PublicURL;                      // "publicUrl"
  bool PublicVerified = false;                // "publicVerified", always
  std::string PublicVerifiedAt;               // "publicVerifiedAt"
  std::string PublicLastError;                // "publicLastError"
  std::string CustomGeminiPublicURL;          // "customGeminiPublicUrl"
  bool CustomGeminiPublicVerified = false;    // "customGeminiPublicVerified", always
  std::string CustomGeminiPublicVerifiedAt;   // "customGeminiPublicVerifiedAt"
  std::string CustomGeminiPublicLastError;    // "customGeminiPublicLastError"
  std::string CurrentConnectionMode;          // "currentConnectionMode"
  std::string CustomConnectionTransport;      // "customConnectionTransport"
  bool CloudflareEnabled = false;             // "cloudflareEnabled", always
  std::string CloudflareTunnelName;           // "cloudflareTunnelName"
  std::string CloudflareRunCommand;           // "cloudflareRunCommand"; legacy, never stored
  std::string CloudflareTunnelToken;          // "cloudflareTunnelToken"; legacy, never stored
  std::string CloudflareOriginHost;           // "cloudflareOriginHost"; always 127.0.0.1
  int CloudflareOriginPort = 0;               // "cloudflareOriginPort"
  std::string CloudflareLastError;            // "cloudflareLastError"
};

void to_json(ordered_json& j, const CanvasMCPConfig& v);
void to_json(json& j, const CanvasMCPConfig& v);
void from_json(const json& j, CanvasMCPConfig& v);
void from_json(const ordered_json& j, CanvasMCPConfig& v);

// The defaults with a fresh token ("canvas-token-" and 32 hex digits). Fails only when the
// kernel's random source fails: no fixed or predictable token is ever made.
Result<CanvasMCPConfig> defaultCanvasMCPConfig();

// A normalised copy (ports, permission level and its confirmation, exclusive modes, transport,
// token, trimmed fields, the legacy tunnel token, the tunnel origin). Fails only when a blank
// token must be replaced and the random source fails.
Result<CanvasMCPConfig> normalizeCanvasMCPConfig(CanvasMCPConfig config);

// Control characters become spaces, white-space runs one space, leading "@" go, at most 64
// code points; an empty result is "Quarnel".
std::string normalizeCanvasMCPName(std::string_view name);

// "public", "external", "custom_public_tunnel" → "external"; "managed", "cloudflare",
// "cloudflare_managed", "cloudflare_managed_tunnel" → "cloudflare_managed"; else "".
std::string normalizeCanvasCustomConnectionTransport(std::string_view transport);

// 1 and 6 stay; every other level is 5.
int normalizeCanvasPermissionLevel(int level);

// True when the trimmed text is RFC 3339 with seconds, with or without fractional seconds.
// The time is not compared with the clock.
bool canvasFullAccessConfirmationTimeValid(std::string_view text);

}  // namespace quarnel::mcp

// Protocol revisions, method names and the header names of streamable HTTP.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace quarnel::mcp {

// The revisions this library speaks, newest first: those the official TypeScript SDK
// offers.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                       "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];

bool IsSupportedProtocolVersion(std::string_view version);
// The revision to answer an initialize with: the client's when supported, else the newest.
std::string NegotiateProtocolVersion(std::string_view requested);
// Revisions up to 2025-03-26 take JSON-RPC batches; later ones removed them.
bool ProtocolAllowsBatches(std::string_view version);

// Header fields of streamable HTTP.
inline constexpr std::string_view kSessionIdHeader = "Mcp-Session-Id";
inline constexpr std::string_view kProtocolVersionHeader = "MCP-Protocol-Version";

// Methods.
inline constexpr std::string_view kMethodInitialize = "initialize";
inline constexpr std::string_view kMethodPing = "ping";
inline constexpr std::string_view kMethodToolsList = "tools/list";
inline constexpr std::string_view kMethodToolsCall = "tools/call";
inline constexpr std::string_view kNotifyInitialized = "notifications/initialized";
inline constexpr std::string_view kNotifyCancelled = "notifications/cancelled";
inline constexpr std::string_view kNotifyToolsListChanged = "notifications/tools/list_changed";

}  // namespace quarnel::mcp

// The frame of the hosted relay's WebSocket channels (subprotocol "quarnel.official-mcp.v2"):
// a 4-byte big-endian header length, a JSON header of at most 1 MiB, then the raw body of at
// most 16 MiB; one frame per WebSocket message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/cloud_api_records.h"

namespace quarnel::cloud {

inline constexpr int kOfficialMCPWireVersion = 2;
inline constexpr const char* kOfficialMCPWireSubprotocol = "quarnel.official-mcp.v2";
inline constexpr size_t kOfficialMCPWireMaxHeader = 1u << 20;  // 1,048,576 bytes
inline constexpr size_t kOfficialMCPWireMaxBody = 16u << 20;   // 16,777,216 bytes
// The code of the base error that every codec failure carries (Error::HasCode).
inline constexpr const char* kOfficialMCPWireInvalidCode = "OFFICIAL_MCP_WIRE_INVALID";
inline constexpr const char* kOfficialMCPWireInvalidText = "invalid official mcp websocket frame";

// The frame header. Keys are written in the order of the fields; every key but "v", "type"
// and "trace" is left out when empty, zero or false; "trace" is an object (empty when none of
// its members is set).
struct OfficialMCPWireMetadata {
  int Version = 0;  // "v"; 0 is written as 2
  std::string Type;
  std::string SessionID;
  int64_t Epoch = 0;
  std::string ChannelID, RequestID, Method, Path, Query;
  HeaderMap Headers;  // names sorted when written
  int StatusCode = 0;
  int64_t DeadlineUnixMS = 0, SentAtUnixMS = 0, DurationMS = 0;
  std::string ErrorCode, ErrorMessage, CanvasKind, PromptVersion;
  bool ImplicitCanvas = false, ApprovalNeeded = false;
  std::string ApprovalResult;
  OfficialMCPRespondTrace Trace;
};

// The base error; the codec's other failures wrap it.
Error officialMCPWireInvalid();

// The frame bytes, or an error carrying the base error.
Result<std::string> EncodeOfficialMCPWireFrame(OfficialMCPWireMetadata header, std::string_view body);

struct OfficialMCPWireFrame {
  OfficialMCPWireMetadata header;
  std::string body;  // an own copy; empty for a frame without body
};
// The header and body of a frame, or an error carrying the base error.
Result<OfficialMCPWireFrame> DecodeOfficialMCPWireFrame(std::string_view frame);

}  // namespace quarnel::cloud

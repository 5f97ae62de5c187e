// The live status of the local MCP server, the tunnel and the hosted relay as the interface
// shows it, and the per-canvas activity of MCP tool calls.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace quarnel::canvas {

// One canvas with MCP activity: calls in flight and its 90 s activity session.
struct CanvasMCPActiveCanvasStatus {
  std::string CanvasID;          // "canvasId"
  int ActiveCalls = 0;           // "activeCalls", always
  std::string ToolName;          // "toolName", omit
  std::string UpdatedAt;         // "updatedAt", omit
  bool SessionActive = false;    // "sessionActive", omit
  std::string SessionExpiresAt;  // "sessionExpiresAt", omit
};

// JSON keys in the declared order; "omit" keys are left out for the zero value.
struct CanvasMCPStatus {
  bool LocalRunning = false;                  // "localRunning"
  std::string LocalURL;                       // "localUrl", omit
  std::string LocalBaseURL;                   // "localBaseUrl", omit
  std::string LocalErrorCode;                 // "localErrorCode", omit
  int OccupiedPort = 0;                       // "occupiedPort", omit
  int OccupiedPID = 0;                        // "occupiedPid", omit
  std::string PublicURL;                      // "publicUrl", omit
  bool PublicVerified = false;                // "publicVerified"
  std::string CustomGeminiPublicURL;          // "customGeminiPublicUrl", omit
  bool CustomGeminiPublicVerified = false;    // "customGeminiPublicVerified"
  std::string CustomGeminiPublicVerifiedAt;   // "customGeminiPublicVerifiedAt", omit
  std::string CustomGeminiPublicLastError;    // "customGeminiPublicLastError", omit
  int PermissionLevel = 0;                    // "permissionLevel", omit
  std::string CurrentCanvasID;                // "currentCanvasId", omit
  std::string CurrentCanvasKind;              // "currentCanvasKind", omit
  std::string CurrentCanvasName;              // "currentCanvasName", omit
  std::string AccessScope;                    // "accessScope"
  std::string WriteStrategy;                  // "writeStrategy"
  std::string RecentCallAt;                   // "recentCallAt", omit
  std::string RecentTool;                     // "recentTool", omit
  int ActiveCalls = 0;                        // "activeCalls", omit
  std::vector<CanvasMCPActiveCanvasStatus> ActiveCanvases;  // "activeCanvases", omit
  std::string ConnectionMode;                 // "connectionMode"
  std::string LastError;                      // "lastError", omit
  bool CloudflareInstalled = false;           // "cloudflareInstalled"
  std::string CloudflareBinaryPath;           // "cloudflareBinaryPath", omit
  std::string CloudflareVersion;              // "cloudflareVersion", omit
  bool CloudflareRunning = false;             // "cloudflareRunning"
  bool CloudflareManagedRunning = false;      // "cloudflareManagedRunning"
  bool CloudflareProcessDetected = false;     // "cloudflareProcessDetected"
  bool CloudflareTokenSaved = false;          // "cloudflareTokenSaved"
  std::string CloudflareOriginURL;            // "cloudflareOriginUrl", omit
  std::string CloudflareTunnelName;           // "cloudflareTunnelName", omit
  std::string CloudflareLastError;            // "cloudflareLastError", omit
  std::string CustomRuntimeRestoreState;      // "customRuntimeRestoreState"
  std::string CustomRuntimeRestoreError;      // "customRuntimeRestoreError", omit
};

void to_json(ordered_json& j, const CanvasMCPActiveCanvasStatus& v);
void to_json(json& j, const CanvasMCPActiveCanvasStatus& v);
void to_json(ordered_json& j, const CanvasMCPStatus& v);
void to_json(json& j, const CanvasMCPStatus& v);

// The access scope and write strategy shown for a normalised permission level.
std::string canvasMCPAccessScope(int level);
std::string canvasMCPWriteStrategy(int level);

}  // namespace quarnel::canvas

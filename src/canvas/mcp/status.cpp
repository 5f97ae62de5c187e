/*
 * Turns the two status structs into JSON objects and maps a permission level to the two strings
 * shown for it. Each struct has one template body that serves both JSON types, so the ordered and
 * the plain form carry the same keys under the same conditions. The writers and the level
 * functions do not call each other: accessScope and writeStrategy are written as they stand in the
 * struct, so whoever fills it must set them to match PermissionLevel.
 */
#include "canvas/mcp/status.h"

#include "canvas_model/json_walk.h"

namespace quarnel::canvas {

namespace {

// An entry with no tool name, no times and no session shrinks to canvasId and activeCalls. An
// inactive session shows as a missing sessionActive key, not as false.
template <class J>
void writeActive(J& j, const CanvasMCPActiveCanvasStatus& v) {
  auto w = CanvasJSONWriting(j);
  w.always("canvasId", v.CanvasID);
  w.always("activeCalls", v.ActiveCalls);
  w.omit("toolName", v.ToolName);
  w.omit("updatedAt", v.UpdatedAt);
  w.omit("sessionActive", v.SessionActive);
  w.omit("sessionExpiresAt", v.SessionExpiresAt);
}

template <class J>
void writeStatus(J& j, const CanvasMCPStatus& v) {
  auto w = CanvasJSONWriting(j);
  w.always("localRunning", v.LocalRunning);
  w.omit("localUrl", v.LocalURL);
  w.omit("localBaseUrl", v.LocalBaseURL);
  w.omit("localErrorCode", v.LocalErrorCode);
  w.omit("occupiedPort", v.OccupiedPort);
  w.omit("occupiedPid", v.OccupiedPID);
  w.omit("publicUrl", v.PublicURL);
  w.always("publicVerified", v.PublicVerified);
  w.omit("customGeminiPublicUrl", v.CustomGeminiPublicURL);
  w.always("customGeminiPublicVerified", v.CustomGeminiPublicVerified);
  w.omit("customGeminiPublicVerifiedAt", v.CustomGeminiPublicVerifiedAt);
  w.omit("customGeminiPublicLastError", v.CustomGeminiPublicLastError);
  w.omit("permissionLevel", v.PermissionLevel);
  w.omit("currentCanvasId", v.CurrentCanvasID);
  w.omit("currentCanvasKind", v.CurrentCanvasKind);
  w.omit("currentCanvasName", v.CurrentCanvasName);
  w.always("accessScope", v.AccessScope);
  w.always("writeStrategy", v.WriteStrategy);
  w.omit("recentCallAt", v.RecentCallAt);
  w.omit("recentTool", v.RecentTool);
  // Left out at 0 here, while the entries of activeCanvases write their own activeCalls even at 0.
  w.omit("activeCalls", v.ActiveCalls);
  w.omit("activeCanvases", v.ActiveCanvases);
  w.always("connectionMode", v.ConnectionMode);
  w.omit("lastError", v.LastError);
  w.always("cloudflareInstalled", v.CloudflareInstalled);
  w.omit("cloudflareBinaryPath", v.CloudflareBinaryPath);
  w.omit("cloudflareVersion", v.CloudflareVersion);
  w.always("cloudflareRunning", v.CloudflareRunning);
  w.always("cloudflareManagedRunning", v.CloudflareManagedRunning);
  w.always("cloudflareProcessDetected", v.CloudflareProcessDetected);
  w.always("cloudflareTokenSaved", v.CloudflareTokenSaved);
  w.omit("cloudflareOriginUrl", v.CloudflareOriginURL);
  w.omit("cloudflareTunnelName", v.CloudflareTunnelName);
  w.omit("cloudflareLastError", v.CloudflareLastError);
  w.always("customRuntimeRestoreState", v.CustomRuntimeRestoreState);
  w.omit("customRuntimeRestoreError", v.CustomRuntimeRestoreError);
}

}  // namespace

void to_json(ordered_json& j, const CanvasMCPActiveCanvasStatus& v) { writeActive(j, v); }
void to_json(json& j, const CanvasMCPActiveCanvasStatus& v) { writeActive(j, v); }
void to_json(ordered_json& j, const CanvasMCPStatus& v) { writeStatus(j, v); }
void to_json(json& j, const CanvasMCPStatus& v) { writeStatus(j, v); }

// Only 1 and 6 have a scope of their own; 0, 2 to 5 and values out of range get the
// workspace-write scope.
std::string canvasMCPAccessScope(int level) {
  switch (level) {
    case 1: return "current_canvas_project_read_only";
    case 6: return "current_user_host_full_access";
    default: return "current_canvas_workspace_write";
  }
}

// Level 1, the read-only scope above, is the one level that confirms first; 6 and the default
// levels share the direct strategy.
std::string canvasMCPWriteStrategy(int level) {
  return level == 1 ? "local_confirm_then_apply" : "direct_project_write_enabled";
}

}  // namespace quarnel::canvas

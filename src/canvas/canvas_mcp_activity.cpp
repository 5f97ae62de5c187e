// Per-canvas MCP activity and the live MCP status record.
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "fmt/format.h"

namespace quarnel::canvas {

CanvasMCPStatus CanvasService::currentMCPStatusLocked() const {
  CanvasMCPStatus st;
  st.LocalRunning = mcpStarted_;
  if (config_.CurrentPort > 0) {
    st.LocalBaseURL = fmt::format("http://127.0.0.1:{}", config_.CurrentPort);
    st.LocalURL = st.LocalBaseURL + "/mcp";
  }
  st.LocalErrorCode = mcpErrorCode_;
  st.OccupiedPort = mcpOccupiedPort_;
  st.OccupiedPID = mcpOccupiedPID_;
  st.PublicURL = config_.PublicURL;
  st.PublicVerified = config_.PublicVerified;
  st.CustomGeminiPublicURL = config_.CustomGeminiPublicURL;
  st.CustomGeminiPublicVerified = config_.CustomGeminiPublicVerified;
  st.CustomGeminiPublicVerifiedAt = config_.CustomGeminiPublicVerifiedAt;
  st.CustomGeminiPublicLastError = config_.CustomGeminiPublicLastError;
  st.PermissionLevel = mcp::normalizeCanvasPermissionLevel(config_.PermissionLevel);
  if (auto it = projects_.find(currentProjectID_); !currentProjectID_.empty() && it != projects_.end()) {
    st.CurrentCanvasID = it->second.id;
    st.CurrentCanvasKind = it->second.kind;
    st.CurrentCanvasName = it->second.name;
  }
  st.AccessScope = canvasMCPAccessScope(st.PermissionLevel);
  st.WriteStrategy = canvasMCPWriteStrategy(st.PermissionLevel);
  if (!logs_.empty()) {
    st.RecentCallAt = logs_.front().time;
    st.RecentTool = logs_.front().toolName;
  }
  if (config_.OfficialEnabled) {
    st.ConnectionMode = "official_managed_bridge";
  } else if (config_.CustomEnabled && config_.CustomConnectionTransport == "external" &&
             (config_.PublicVerified || config_.CustomGeminiPublicVerified)) {
    st.ConnectionMode = "custom_public_tunnel";
  } else {
    st.ConnectionMode = "local_only";
  }
  st.CloudflareTunnelName = config_.CloudflareTunnelName;
  st.CloudflareLastError = config_.CloudflareLastError;
  st.CustomRuntimeRestoreState = "idle";
  return st;
}

}  // namespace quarnel::canvas

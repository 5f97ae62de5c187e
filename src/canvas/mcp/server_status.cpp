// The live status of the local MCP server, the tunnel and the hosted relay, and the event that
// tells the interface the server's state changed.
#include "canvas/mcp/local_server.h"

#include <fmt/format.h>

#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// Builds a fresh snapshot of the server state on each call and, separately, pushes a short change
// event to the interface. Both functions read the fields that start, stop and a serve failure
// write, so the caller must already hold the Canvas state lock; neither takes it. The snapshot
// copies the configuration, then derives the URLs, the connection mode and the error text from it.
CanvasMCPStatus CanvasMCPServer::currentMCPStatusLocked() const {
  const mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  const SystemTime now = canvas_.clock().Now();
  CanvasMCPStatus st;
  st.LocalRunning = mcpStarted_;
  if (config.CurrentPort > 0) {
    st.LocalBaseURL = fmt::format("http://127.0.0.1:{}", config.CurrentPort);
    st.LocalURL = st.LocalBaseURL + "/mcp";
  }
  st.LocalErrorCode = mcpErrorCode_;
  st.OccupiedPort = mcpOccupiedPort_;
  st.OccupiedPID = mcpOccupiedPID_;
  st.PublicURL = config.PublicURL;
  st.PublicVerified = config.PublicVerified;
  st.CustomGeminiPublicURL = config.CustomGeminiPublicURL;
  st.CustomGeminiPublicVerified = config.CustomGeminiPublicVerified;
  st.CustomGeminiPublicVerifiedAt = config.CustomGeminiPublicVerifiedAt;
  st.CustomGeminiPublicLastError = config.CustomGeminiPublicLastError;
  st.PermissionLevel = mcp::normalizeCanvasPermissionLevel(config.PermissionLevel);
  const std::string& currentID = canvas_.core().currentProjectIDLocked();
  auto& projects = canvas_.core().projectsLocked();
  // With no current project, or an id missing from the map, the three canvas fields keep their
  // defaults.
  if (auto it = projects.find(currentID); !currentID.empty() && it != projects.end()) {
    st.CurrentCanvasID = it->second->id;
    st.CurrentCanvasKind = it->second->kind;
    st.CurrentCanvasName = it->second->name;
  }
  // Derived from the normalised level, not the raw configured one, so the three fields agree.
  st.AccessScope = canvasMCPAccessScope(st.PermissionLevel);
  st.WriteStrategy = canvasMCPWriteStrategy(st.PermissionLevel);
  canvas_.callRecord().fillMCPActivityStatusLocked(st, now);

  // Official wins over custom. An enabled custom "external" connection with neither address
  // verified still reports local_only.
  if (config.OfficialEnabled) {
    st.ConnectionMode = "official_managed_bridge";
  } else if (config.CustomEnabled && config.CustomConnectionTransport == "external" &&
             (config.PublicVerified || config.CustomGeminiPublicVerified)) {
    st.ConnectionMode = "custom_public_tunnel";
  } else {
    st.ConnectionMode = "local_only";
  }
  st.LastError = config.PublicLastError;
  // A recorded PublicLastError takes precedence; a failed start sets only the error code, so its
  // text is made here, naming the port when one is occupied.
  if (st.LastError.empty() && !mcpErrorCode_.empty()) {
    st.LastError = mcpOccupiedPort_ > 0
                       ? fmt::format("固定端口 {} 已被占用，请关闭占用程序后重试或手动修改端口", mcpOccupiedPort_)
                       : "Canvas 本地 MCP 启动失败";
  }
  // The tunnel fields come from the cached probe and the managed runtime: no process starts.
  canvas_.tunnel().fillCloudflareStatusLocked(st);
  return st;
}

void CanvasMCPServer::emitMCPRuntimeChangedLocked() {
  EventSink* sink = canvas_.sink();
  if (sink == nullptr) return;
  sink->Emit("canvas:mcp-runtime-changed", json{{"localRunning", mcpStarted_},
                                               {"port", canvas_.core().configLocked().CurrentPort},
                                               {"errorCode", mcpErrorCode_}});
}

}  // namespace quarnel::canvas

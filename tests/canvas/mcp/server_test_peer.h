// The MCP server tests' way to the service's locked state, shared by the tests of the server
// and of the Canvas tools on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "canvas/canvas_service.h"
#include "mcp/server.h"

namespace quarnel::canvas {

struct MCPServerTestPeer {
  static void configure(CanvasService& s, const std::function<void(mcp::CanvasMCPConfig&)>& change) {
    std::unique_lock lock(s.mu_);
    change(s.config_);
  }
  static void setDefaultPort(CanvasService& s, int port) {
    std::unique_lock lock(s.mu_);
    s.mcpServer().mcpDefaultPort_ = port;
  }
  static void setClosing(CanvasService& s, bool closing) {
    std::unique_lock lock(s.mu_);
    s.closing_ = closing;
  }
  static Status ensure(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    return s.mcpServer().ensureMCPServerLocked();
  }
  static void stop(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.mcpServer().stopMCPServerLocked();
  }
  // Stops with mu_ already held by the caller.
  static void stopHoldingLock(CanvasService& s) { s.mcpServer().stopMCPServerLocked(); }
  // Closes and drops the connector manager, as a service whose manager never came up.
  static void dropConnectorManager(CanvasService& s) {
    if (s.connectorManager_) (void)s.connectorManager_->Close();
    s.connectorManager_.reset();
  }
  static std::unique_lock<std::shared_mutex> lock(CanvasService& s) { return std::unique_lock(s.mu_); }
  // Holds the Canvas lock for reading, as a concurrent read call does.
  static std::shared_lock<std::shared_mutex> holdShared(CanvasService& s) { return std::shared_lock(s.mu_); }
  static CanvasMCPStatus status(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.mcpServer().currentMCPStatusLocked();
  }
  static mcp::CanvasMCPConfig config(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.config_;
  }
  static std::string errorCode(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.mcpServer().mcpErrorCode_;
  }
  static std::shared_ptr<mcp::Server> protocolServer(CanvasService& s) {
    std::shared_lock lock(s.mu_);
    return s.mcpServer().mcpProtocolServer_;
  }
  static void addAccessToken(CanvasService& s, mcp::canvasOAuthAccessToken token) {
    std::lock_guard lock(s.oauth().oauthMu_);
    s.oauth().oauth_.accessTokens[token.Token] = std::move(token);
  }
  static bool hasAccessToken(CanvasService& s, const std::string& token) {
    std::lock_guard lock(s.oauth().oauthMu_);
    return s.oauth().oauth_.accessTokens.contains(token);
  }
  static std::set<std::string> connectorToolNames(CanvasService& s) {
    std::lock_guard lock(s.connectorGate().connectorToolMu_);
    return s.connectorGate().connectorToolNames_;
  }
  // How many sessions' client names are remembered (the last step of a session's initialise).
  static size_t rememberedClientNames(CanvasService& s) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    return s.callRecord_->mcpClientNames_.size();
  }
  static std::vector<CanvasLogEntry> logs(CanvasService& s) {
    std::lock_guard lock(s.callRecord_->callRecordMu_);
    return {s.callRecord_->logs_.begin(), s.callRecord_->logs_.end()};
  }
  static void setCurrentProject(CanvasService& s, CanvasProject project) {
    std::unique_lock lock(s.mu_);
    s.currentProjectID_ = project.id;
    s.projects_[project.id] = std::move(project);
  }
  static void record(CanvasService& s, const mcp::ToolCallContext* ctx, const CanvasMCPToolOutput& output, Error* err,
                     std::vector<std::string> candidates) {
    std::unique_lock lock(s.mu_);
    s.callRecord().recordMCPToolRequestLocked(ctx, "record_tool", "test-client", "write", output, err, candidates);
  }
};

}  // namespace quarnel::canvas

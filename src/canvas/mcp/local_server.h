// The Canvas's local MCP server: its HTTP server with the route table, the bearer gate and
// the activity tracking in front of the MCP handler; its start when the program starts
// together with the restore of the managed tunnel; the restart on request; the replacement of
// the MCP settings; the live MCP status; the stop at the close.
//
// Locks: the MCP lifecycle lock (mcpLifecycleMu_) serialises start, stop and restore of the
// server and the tunnel and is taken before the Canvas lock (CanvasCore::stateMutex()),
// which guards the server's state. The stopped-server lock (mcpStoppedMu_) is taken alone or
// after the Canvas lock, never before it. The status reads the call record under its own lock
// (CanvasCallRecord::callRecordMutex()), after the Canvas lock (see the lock order at the top of
// canvas/service/core.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "canvas/mcp/config.h"
#include "canvas/mcp/status.h"
#include "canvas/service/bootstrap.h"
#include "mcp/auth.h"
#include "base/net/http_server.h"

namespace quarnel::mcp {
class Server;
}  // namespace quarnel::mcp

namespace quarnel::canvas {

class CanvasService;
// The manifest timer of a running MCP server (canvas/mcp/tools.cpp).
class canvasMCPManifestTimer;

class CanvasMCPServer {
 public:
  explicit CanvasMCPServer(CanvasService& canvas);
  CanvasMCPServer(const CanvasMCPServer&) = delete;
  CanvasMCPServer& operator=(const CanvasMCPServer&) = delete;

  // ---- Start-up, restore, restart, settings (canvas/mcp/control.cpp) ----

  // The start-up entry: marks the restore state ("restoring" while the custom MCP runs over
  // the managed tunnel, else "idle"), then on a task of its own starts the local MCP server
  // on its fixed port and, when wanted, the managed tunnel, and settles the restore state.
  // One run at a time; a call during a run, or while closing, does nothing.
  void RestoreMCPRuntimeAsync();
  // Starts the local MCP server on a task of its own (as the restore's first step does).
  void StartMCPServerAsync();
  // The local MCP server as the start-up left it, for the console: off, serving at an
  // address, or not running for a reason (the failure's own text).
  struct MCPServerStartState {
    bool enabled = false;
    bool running = false;
    std::string url;     // when running
    std::string reason;  // when enabled and not running
  };
  // Waits until the start-up attempt of the local MCP server has run (RestoreMCPRuntimeAsync
  // or StartMCPServerAsync; up to `timeout`) and answers the server's state then. Without an
  // attempt before the timeout the reason says the start has not finished.
  MCPServerStartState WaitMCPServerStartAttempt(std::chrono::milliseconds timeout);
  // Stops the server, ends stale copies of this program on its ports, starts it again when it
  // is enabled and saves. A server that cannot listen is reported in the status and in
  // PublicLastError, not as an error; only a failed save is returned.
  Result<CanvasBootstrap> RestartMCPServer();
  // A copy of the MCP settings; never fails.
  Result<mcp::CanvasMCPConfig> GetMCPConfig() const;
  // Replaces the MCP settings as a whole: the hosted relay and the custom MCP exclude each
  // other, the server and tunnel start or stop as needed, and running work the new permission
  // level no longer allows is stopped. When an error still comes with a bootstrap (a refused
  // exclusion, failed stops after a saved change), it is written to `*withError` when given.
  Result<CanvasBootstrap> SaveMCPConfig(mcp::CanvasMCPConfig input, CanvasBootstrap* withError = nullptr);
  // Stamps the hosted relay's last contact (the zero time means now), writing state.json at
  // most once in 30 minutes; returns only a save error.
  Status MarkOfficialMCPReachable(SystemTime at = SystemTime{});

  // ---- Status (canvas/mcp/server_status.cpp) ----

  // The live status of the local server, the tunnel and the relay. Requires the Canvas lock
  // (read or write); takes the call record lock; never starts a process.
  CanvasMCPStatus currentMCPStatusLocked() const;
  // Emits "canvas:mcp-runtime-changed" {localRunning, port, errorCode}. Requires the Canvas
  // lock.
  void emitMCPRuntimeChangedLocked();
  // The server's state as the status shows it. Each requires the Canvas lock.
  bool startedLocked() const { return mcpStarted_; }
  const std::string& errorCodeLocked() const { return mcpErrorCode_; }
  int occupiedPortLocked() const { return mcpOccupiedPort_; }
  int occupiedPIDLocked() const { return mcpOccupiedPID_; }

  // ---- The server, the bearer verification, connector tools (canvas/mcp/server.cpp) ----

  // Registers the Canvas tools on every new MCP server, called with the Canvas lock held for
  // writing; set before the server first starts.
  void SetMCPToolRegistrar(std::function<void(mcp::Server&)> registrar);
  // The bearer verification of the MCP endpoints: the settings token or a live OAuth access
  // token for the request's resource. Reads the settings token under the Canvas lock for
  // reading and the token table under the OAuth server's lock, so verifications run in
  // parallel.
  Result<mcp::TokenInfo> verifyCanvasBearerToken(std::string_view token, const net::HttpRequest& request);

  // ---- What CanvasService and the other facets use ----

  // The MCP lifecycle lock (mcpLifecycleMu_), taken before the Canvas lock.
  std::mutex& lifecycleMutex() { return mcpLifecycleMu_; }
  // Makes sure the local MCP server runs on the wanted port; records a start failure.
  // Requires the Canvas lock for writing.
  Status ensureMCPServerLocked();
  // Caller holds mcpLifecycleMu_; takes the Canvas lock itself.
  Result<CanvasBootstrap> restartMCPServerLocked();
  // Makes the server serve on the wanted port with `lock` (on the Canvas lock, held for
  // writing) released while the port is bound and stale copies are ended. Afterwards nothing
  // is decided on a stale view: when the service is closing, the server disabled or the
  // wanted port changed meanwhile, the new listener is closed and nothing changes (as when a
  // server already serves). True when a new server started; a listen or start failure is
  // recorded (setMCPStartErrorLocked) and returned.
  Result<bool> serveMCPOnWantedPortLocked(std::unique_lock<std::shared_mutex>& lock);
  // Stops the server: its sessions end, its HTTP server goes to the stopped ones. Requires
  // the Canvas lock for writing.
  void stopMCPServerLocked();
  // The running protocol server, or nullptr. Requires the Canvas lock.
  const mcp::Server* protocolServerLocked() const { return mcpProtocolServer_.get(); }
  mcp::Server* protocolServerLocked() { return mcpProtocolServer_.get(); }
  // The running server's manifest timer, or nullptr. Requires the Canvas lock.
  std::shared_ptr<canvasMCPManifestTimer> manifestTimerLocked() const { return mcpManifestTimer_; }
  // The close step: stops the previews, the tunnel and the server and saves the state. Takes
  // mcpLifecycleMu_, then the Canvas lock.
  Status shutdownMCPRuntime();
  // Destroys the stopped HTTP servers (waiting for their last handlers) and joins the MCP
  // background tasks. Never call it holding the Canvas lock.
  void reapStoppedMCPServers();

 private:
  friend struct MCPServerTestPeer;      // the MCP server tests' own way in
  friend struct MCPControlTestPeer;     // the MCP control tests' own way in
  friend struct CanvasServiceTestPeer;  // tests reach the locked operations through it
  friend struct PersistenceTestPeer;    // the persistence tests' own way in

  // ---- The server (private steps; canvas/mcp/server.cpp) ----
  // Records a failed start: MCP_START_FAILED, or MCP_PORT_IN_USE with the occupied port and
  // first listener. Requires the Canvas lock for writing.
  void setMCPStartErrorLocked(int port, const Error& err);
  // Builds the MCP server and serves the bound listener. Requires the Canvas lock for writing.
  Status startMCPServerWithListenerLocked(net::TcpListener listener, int port);
  // The serving task of the start `generation` stopped with an error. Takes the Canvas lock.
  void handleMCPServeFailure(uint64_t generation, const Error& err);
  // The activity tracking in front of the MCP handler.
  net::Handler canvasMCPActivityMiddleware(net::Handler next);
  // GET: {"status":"ok"} and nothing more, since anyone reaching the port (through a tunnel
  // too) may ask; other methods 405.
  void handleCanvasHealth(const net::HttpRequest& request, net::ResponseWriter& w);

  // ---- Control (private steps; canvas/mcp/control.cpp) ----
  // Takes mcpLifecycleMu_ and runs startMCPServerAtStartupLocked.
  void startMCPServerAtStartup();
  // Starts the server when it is enabled and not serving on its preferred port; a failure is
  // recorded, saved and reported. Caller holds mcpLifecycleMu_; takes the Canvas lock itself.
  void startMCPServerAtStartupLocked();
  // The restore's background run, after the restore state was marked.
  void runMCPRuntimeRestore();
  // Ends stale copies of this program on the ports with `lock` released meanwhile.
  std::vector<int> releaseStaleCanvasPortsUnlocked(std::unique_lock<std::shared_mutex>& lock, int preferredPort,
                                                   const std::vector<int>& furtherPorts);
  // Appends the "mcp_server" log entry naming the ended stale listeners. Requires the Canvas
  // lock.
  void appendReleasedListenersLogLocked(std::string_view toolName, const std::vector<int>& pids);
  // The stops that follow a lowered permission level, run without the Canvas lock; the joined
  // failures.
  Status stopWorkAfterPermissionChange(bool writeRevoked, bool fullAccessWithdrawn);
  // Runs the task on a thread of its own that the close joins; nothing while closing.
  // Requires the Canvas lock (either mode), so that no task starts after the close has
  // joined them.
  void startMCPControlTaskLocked(std::function<void()> task);

  // Constant after construction.
  CanvasService& canvas_;

  // Serialises start, stop and restore of the local MCP server and the tunnel; before the
  // Canvas lock.
  std::mutex mcpLifecycleMu_;

  // Guarded by the Canvas lock (CanvasCore::stateMutex()).
  bool mcpStarted_ = false;                        // guarded by the Canvas lock
  std::string mcpErrorCode_;                       // guarded by the Canvas lock
  int mcpOccupiedPort_ = 0;                        // guarded by the Canvas lock
  int mcpOccupiedPID_ = 0;                         // guarded by the Canvas lock
  bool mcpStartAttempted_ = false;                 // guarded by the Canvas lock; set once the start-up ran
  std::condition_variable_any mcpStartAttemptCv_;  // with the Canvas lock
  int mcpDefaultPort_ = mcp::kCanvasMCPDefaultPort;      // guarded by the Canvas lock; tests use a free port
  std::function<void(mcp::Server&)> mcpToolRegistrar_;  // guarded by the Canvas lock
  // Re-announces the running server's work-context tools; replaced with each server.
  std::shared_ptr<canvasMCPManifestTimer> mcpManifestTimer_;  // guarded by the Canvas lock
  std::shared_ptr<mcp::Server> mcpProtocolServer_;            // guarded by the Canvas lock; null when stopped
  std::unique_ptr<net::HttpServer> mcpServer_;                // guarded by the Canvas lock; null when stopped
  uint64_t mcpServerGeneration_ = 0;                          // guarded by the Canvas lock; counts starts and stops
  bool customRuntimeRestoreInFlight_ = false;  // guarded by the Canvas lock; a restore run is under way

  // Stopped HTTP servers whose handlers may still run, and the tasks that record serving
  // failures; both end in reapStoppedMCPServers, outside the Canvas lock.
  std::mutex mcpStoppedMu_;
  std::vector<std::unique_ptr<net::HttpServer>> mcpStoppedServers_;  // guarded by mcpStoppedMu_
  std::vector<std::thread> mcpTasks_;                                // guarded by mcpStoppedMu_
};

}  // namespace quarnel::canvas

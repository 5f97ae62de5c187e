// The Canvas's local MCP HTTP server: ensure, start, stop and the start-failure record; the
// route table with the bearer gate, the activity tracking and the health document; the
// bearer verification; the connector tools on the server.
#include "canvas/mcp/local_server.h"

#include <chrono>

#include <fmt/core.h>

#include "base/crypto.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/activity_hint.h"
#include "canvas/mcp/host_guard.h"
#include "canvas/mcp/routes.h"
#include "canvas/mcp/oauth_urls.h"
#include "canvas/mcp/port_listeners.h"
#include "mcp/server.h"
#include "mcp/streamable_http.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;

constexpr auto kMCPHeaderReadTimeout = 10s;

// What every client is told when it opens a session.
const char* const kCanvasMCPInstructions =
    "canvas-instructions-v22: "
    "You, the connected AI, own planning and iteration; Quarnel never starts a second model. "
    "The support-runtime readiness in the work context covers the shared Node/npm and command-sandbox readiness; "
    "installing, repairing or administrator set-up of components are local desktop settings, never MCP tools. "
    "Restricted execution on Windows uses a sandbox runtime with host-wide loopback access and no per-app network "
    "namespace. "
    "Call get_work_context with an explicit canvasId before Canvas work; get_work_context_for_canvas and "
    "a_work_context need canvasId and never change the focused canvas. "
    "Page large text with read_canvas_text_range or read_canvas_file (maxBytes 65536, offset 0), continue with the "
    "returned canvasId, nextOffset and revision until eof is true, restart at zero on FILE_CHANGED, and never claim "
    "full-history analysis from metadata or partial pages. "
    "Use the direct file tools and run_canvas_command for foreground work. "
    "Pass a file you already generated to import_file_to_canvas or stage_external_file by the file parameter you "
    "already hold; use create_file_upload, upload_file_chunk and complete_file_upload only when no such parameter "
    "exists; never regenerate, screenshot or recompress an existing asset. "
    "Confirmed Full Access means the whole host permissions, PATH, environment, network and file system of the "
    "current user, with rootAlias host and absolute paths. "
    "Use the five runtime-process tools for persistent services. "
    "Tools prefixed cx_ are routed through Quarnel with automatic connector connection and recovery. "
    "Pick a configured cloud model service by its exact profileId from the work context's cloud-model summary. "
    "Prefer the canonical compute generation tools (image, image batch, video, music, 3D) and fall back to the "
    "always-published a_compute bridge with the same action name and arguments; never probe compute executables, "
    "instances, addresses or workspace roots. "
    "Wait with job_wait or job_wait_batch until local relative output paths come back. "
    "Use the cx_cloudmodels__ tools or the a_cloudmodels bridge for cloud generation and transcription. "
    "Read the connector entries of the work context and use the returned contextReceipt before any connector call; "
    "call confirm_connector_context or pass _meta.quarnel.contextReceipt when context and connector calls use "
    "different sessions, and refresh on CONNECTOR_CONTEXT_REQUIRED or CONNECTOR_CONTEXT_STALE. "
    "Read selected skills only through read_selected_skills and read_skill_file. "
    "Work on the latest on-disk content, obey the returned execution policy and react to stable errorCode values. "
    "Direct writes, local approval or patch submission follow the current auto-approval policy.";

}  // namespace

CanvasMCPServer::CanvasMCPServer(CanvasService& canvas) : canvas_(canvas) {}

// ---- Configuration of the server ----

void CanvasMCPServer::SetMCPToolRegistrar(std::function<void(mcp::Server&)> registrar) {
  std::unique_lock lock(canvas_.core().stateMutex());
  mcpToolRegistrar_ = std::move(registrar);
}

// ---- Ensure, start, stop ----

Status CanvasMCPServer::ensureMCPServerLocked() {
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  if (canvas_.core().closingLocked() || !config.Enabled) return Ok();
  const int wanted = config.PreferredPort > 0 ? config.PreferredPort : mcpDefaultPort_;
  if (mcpServer_ && mcpStarted_ && config.CurrentPort == wanted) return Ok();
  // A server on another port, or one whose serving failed, goes before the port is bound.
  if (mcpServer_) stopMCPServerLocked();
  auto listener = mcp::listenCanvasMCPFixedLocal(wanted);
  if (!listener) {
    setMCPStartErrorLocked(wanted, listener.error());
    return Fail(listener.error());
  }
  return startMCPServerWithListenerLocked(std::move(*listener), wanted);
}

void CanvasMCPServer::setMCPStartErrorLocked(int port, const Error& err) {
  mcpStarted_ = false;
  canvas_.core().configLocked().CurrentPort = 0;
  mcpErrorCode_ = "MCP_START_FAILED";
  mcpOccupiedPort_ = 0;
  mcpOccupiedPID_ = 0;
  if (auto inUse = mcp::asCanvasPortInUseError(err)) {
    mcpErrorCode_ = "MCP_PORT_IN_USE";
    mcpOccupiedPort_ = inUse->Port > 0 ? inUse->Port : (port > 0 ? port : 0);
    if (!inUse->PIDs.empty()) mcpOccupiedPID_ = inUse->PIDs.front();
  }
}

Status CanvasMCPServer::startMCPServerWithListenerLocked(net::TcpListener listener, int port) {
  mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  // 1. The MCP server; its initialized hook brings the connector tools up to date.
  auto self = std::make_shared<std::weak_ptr<mcp::Server>>();
  mcp::ServerOptions options;
  options.info = {"quarnel-canvas", "Quarnel Canvas MCP", "2.19.0"};
  options.instructions = kCanvasMCPInstructions;
  options.clock = &canvas_.clock();
  options.session_idle_timeout = 30min;
  options.on_initialized = [this, self](const mcp::SessionParams& session) {
    if (auto server = self->lock()) {
      canvas_.connectorGate().syncConnectorToolsIfCurrent(server.get());
      // Clients that cached the tool list hear of the work-context tools again.
      canvas_.refreshCanvasMCPToolManifest(server.get());
    }
    // Remembered last: once a client's name is known, what its initialise sets going has begun.
    canvas_.callRecord().rememberMCPClientName(session.id, session.client_info);
  };
  auto server = std::make_shared<mcp::Server>(std::move(options));
  *self = server;
  // 2. to 4.
  canvas_.registerCanvasTools(*server);
  if (mcpToolRegistrar_) mcpToolRegistrar_(*server);
  mcpManifestTimer_ = canvas_.makeMCPManifestTimer(server);
  mcpProtocolServer_ = server;
  canvas_.connectorGate().syncConnectorToolsWithServer(server.get());

  // 5. and 6. Both MCP paths reach the same server and session table.
  mcp::StreamableHttpHandler streamable(server);
  mcp::TokenVerifier verifier = [this](std::string_view token, const net::HttpRequest& request) {
    return verifyCanvasBearerToken(token, request);
  };
  mcp::canvasMCPRouteHandlers handlers;
  handlers.health = [this](const net::HttpRequest& req, net::ResponseWriter& w) { handleCanvasHealth(req, w); };
  CanvasOAuthServer* oauth = &canvas_.oauth();
  handlers.authorize = [oauth](const net::HttpRequest& req, net::ResponseWriter& w) {
    oauth->handleCanvasAuthorize(req, w);
  };
  handlers.token = [oauth](const net::HttpRequest& req, net::ResponseWriter& w) { oauth->handleCanvasToken(req, w); };
  handlers.clientDocuments = [oauth](const net::HttpRequest& req, net::ResponseWriter& w) {
    oauth->handleCanvasOAuthClientMetadata(req, w);
  };
  handlers.registration = [oauth](const net::HttpRequest& req, net::ResponseWriter& w) {
    oauth->handleCanvasOAuthRegister(req, w);
  };
  handlers.mcp =
      mcp::canvasAuthMiddleware(verifier, &canvas_.clock())(canvasMCPActivityMiddleware(streamable.AsHandler()));
  handlers.mcpHead = mcp::canvasAuthHeadCheck(verifier, mcp::kCanvasMCPMaxRequestBodyBytes);
  net::Router router = mcp::canvasMCPRouter(handlers);
  // Before every route: a Host or Origin that is neither loopback nor a configured public
  // address (DNS rebinding, another web page) is refused.
  router.Use(mcp::canvasHostGuardMiddleware([this] {
    std::shared_lock lock(canvas_.core().stateMutex());
    return mcp::canvasConfiguredPublicHosts(canvas_.core().configLocked());
  }));

  // 7. The HTTP server on the listener. Long tool calls and event streams have no time-out;
  // the header and body reads are bounded. Only a request whose token the head check accepted
  // may carry a large body; everyone else is held to the small limit.
  const uint64_t generation = ++mcpServerGeneration_;
  net::HttpServerOptions httpOptions;
  httpOptions.read_header_timeout = kMCPHeaderReadTimeout;
  httpOptions.head_check = router.AsHeadCheck();
  httpOptions.max_body_bytes = mcp::kCanvasMCPOpenRequestBodyBytes;
  httpOptions.max_connections = mcp::kCanvasMCPMaxConnections;
  // Runs on the accept thread, which a stop joins while holding mu_: record on a task.
  httpOptions.on_serve_error = [this, generation](const Error& err) {
    std::lock_guard lock(mcpStoppedMu_);
    mcpTasks_.emplace_back([this, generation, err] { handleMCPServeFailure(generation, err); });
  };
  auto http = net::HttpServer::Serve(std::move(listener), std::move(httpOptions), router.AsHandler());
  if (!http) {
    mcpProtocolServer_.reset();
    server->Close();
    setMCPStartErrorLocked(port, http.error());
    return Fail(http.error());
  }
  (*http)->Start();

  // 8.
  mcpServer_ = std::move(*http);
  mcpStarted_ = true;
  config.CurrentPort = port;
  mcpErrorCode_.clear();
  mcpOccupiedPort_ = 0;
  mcpOccupiedPID_ = 0;
  config.PublicLastError.clear();
  if (!config.PublicVerified) config.CurrentConnectionMode = "local_only";
  return Ok();
}

void CanvasMCPServer::stopMCPServerLocked() {
  std::unique_ptr<net::HttpServer> http = std::move(mcpServer_);
  std::shared_ptr<mcp::Server> server = std::move(mcpProtocolServer_);
  // A pending refresh of the stopped server is dropped (its callback never takes mu_, so the
  // wait for a running one is safe here).
  mcpManifestTimer_.reset();
  ++mcpServerGeneration_;
  // The next start registers every connector tool again.
  canvas_.connectorGate().forgetPublishedConnectorTools();
  mcpStarted_ = false;
  canvas_.core().configLocked().CurrentPort = 0;
  if (http) {
    // Closes the listener and every connection at once; handlers still running (some may
    // wait for mu_) end by themselves and the server object goes once they have.
    http->Close();
    std::lock_guard lock(mcpStoppedMu_);
    mcpStoppedServers_.push_back(std::move(http));
  }
  // Ends the sessions and stops the tool calls in flight.
  if (server) server->Close();
}

void CanvasMCPServer::handleMCPServeFailure(uint64_t generation, const Error& err) {
  std::unique_lock lock(canvas_.core().stateMutex());
  if (canvas_.core().closingLocked() || generation != mcpServerGeneration_ || !mcpServer_) return;
  // What is left of the server (its connections) goes too; the object stays until the next
  // stop or start replaces it.
  mcpServer_->Close();
  mcpStarted_ = false;
  canvas_.core().configLocked().CurrentPort = 0;
  mcpErrorCode_ = "MCP_SERVER_STOPPED";
  mcpOccupiedPort_ = 0;
  mcpOccupiedPID_ = 0;
  canvas_.core().configLocked().PublicLastError = err.text();
  CanvasLogEntry entry;
  entry.id = randomID("canvas-log").value_or("");
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.toolName = "CanvasRestartMCPServer";
  entry.canvasId = canvas_.core().currentProjectIDLocked();
  entry.callType = "mcp_server";
  entry.result = "stopped";
  entry.errorMessage = err.text();
  canvas_.callRecord().appendLogLocked(std::move(entry));
  if (auto st = canvas_.saveStateLocked(); !st) {
    log::Warn("Canvas state not saved after the MCP server stopped: " + st.error().text());
  }
}

void CanvasMCPServer::reapStoppedMCPServers() {
  for (;;) {
    std::vector<std::unique_ptr<net::HttpServer>> servers;
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mcpStoppedMu_);
      servers.swap(mcpStoppedServers_);
      tasks.swap(mcpTasks_);
    }
    if (servers.empty() && tasks.empty()) return;
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
    servers.clear();  // waits for their last handlers
  }
}

// ---- Requests ----

Result<mcp::TokenInfo> CanvasMCPServer::verifyCanvasBearerToken(std::string_view token,
                                                                 const net::HttpRequest& request) {
  const std::string resource = mcp::canvasOAuthResourceURL(request);
  const SystemTime now = canvas_.clock().Now();
  std::string settingsToken;
  {
    // A change of the settings token takes effect at the next verification.
    std::shared_lock lock(canvas_.core().stateMutex());
    settingsToken = canvas_.core().configLocked().Token;
  }
  return canvas_.oauth().verifyCanvasBearerTokenWith(settingsToken, token, resource, now);
}

net::Handler CanvasMCPServer::canvasMCPActivityMiddleware(net::Handler next) {
  return [this, next = std::move(next)](const net::HttpRequest& req, net::ResponseWriter& w) {
    if (req.method == "OPTIONS") return next(req, w);
    const mcp::canvasMCPActivityHint hint = mcp::canvasMCPActivityHintFromRequest(req);
    if (hint.toolName.empty()) return next(req, w);
    const std::vector<std::string> canvasIDs{hint.canvasID};
    canvas_.callRecord().beginMCPActivityLocked(hint.toolName, canvasIDs);
    // Ends exactly what began, on every way out of the handler.
    struct EndActivity {
      CanvasService* service;
      const std::string& tool;
      const std::vector<std::string>& ids;
      ~EndActivity() { service->callRecord().endMCPActivity(tool, ids); }
    } end{&canvas_, hint.toolName, canvasIDs};
    next(req, w);
  };
}

void CanvasMCPServer::handleCanvasHealth(const net::HttpRequest& req, net::ResponseWriter& w) {
  if (req.method != "GET") {
    net::HttpResponse resp = net::HttpResponse::Text(405, "method not allowed\n");
    resp.headers.Set("Allow", "GET");
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    (void)w.Send(resp);
    return;
  }
  // An open route, also through a tunnel: it says that the server answers and nothing else
  // (no permission scope, no canvas).
  const json doc = {{"status", "ok"}};
  net::HttpResponse resp;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = EncodeJSON(doc, -1) + "\n";
  (void)w.Send(resp);
}

}  // namespace quarnel::canvas

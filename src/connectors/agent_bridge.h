// The agent endpoint: a loopback HTTP endpoint through which local agents reach the
// connectors, announced by "endpoint.json" in the base directory's "agent" folder (0700)
// with its port, process id, start id and bearer token.
//
// Every request passes the request gate (loopback Host and peer, no browser Origin, the exact
// bearer token) before it is routed to one of "/v1/status", "/v1/discover", "/v1/context"
// and "/v1/call". Every answer of a route is one JSON line in the envelope
// {schemaVersion, ok, error, data}; an unknown path gets a plain 404 after the gate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_runtime.h"
#include "connectors/connector_snapshot.h"

namespace quarnel::net {
class HttpServer;
struct HttpRequest;
class ResponseWriter;
}  // namespace quarnel::net
namespace quarnel::mcp {
struct ToolCallContext;
class DisconnectWatcher;
}  // namespace quarnel::mcp

namespace quarnel::connectors {

class canvasConnectorManager;

// What the endpoint serves: the Canvas service, seen through the operations its routes need.
// The defaults describe a host without connectors.
class canvasAgentHost {
 public:
  virtual ~canvasAgentHost() = default;
  // False once the host is closing.
  virtual bool agentHostRunning() const { return true; }
  // Confirmed Full Access (a failed test also suspends live connector sessions).
  virtual bool connectorFullAccess() { return false; }
  // The connector list with the pending approvals.
  virtual CanvasConnectorSnapshot ListConnectors() const { return {}; }
  // The connector manager, or nullptr.
  virtual canvasConnectorManager* agentConnectorManager() const { return nullptr; }
  // The connector call gate.
  virtual Result<json> callConnectorToolWithRequest(const canvasConnectorCallContext& ctx,
                                                    const mcp::ToolCallContext* request, std::string_view instanceID,
                                                    std::string_view toolName, std::string_view arguments,
                                                    std::string_view workspaceRoot);
};

// The largest request body the endpoint reads; one byte more is refused with the envelope
// "请求体超过 2 MiB 限制", and nothing past that byte is read.
inline constexpr size_t kAgentEndpointMaxBodyBytes = 2u << 20;
// The largest header block of a request; more is refused by the HTTP server (431).
inline constexpr uint32_t kAgentEndpointMaxHeaderBytes = 16384;
// How long a call may take, and how long reading a request and writing a reply may take.
inline constexpr std::chrono::seconds kAgentEndpointCallTimeout{360};

// The loopback test of a request: a Host (else the URL's host) that is "localhost" in any
// case or a loopback address, and a peer address, when there is one, that is loopback.
bool isLoopbackAgentRequest(const net::HttpRequest& request);
// The instance id a request names, as the routes use it: trimmed and lower-cased; a compute
// server instance becomes "compute" and a cloud service instance "cloudmodels".
std::string canonicalAgentInstanceID(const canvasConnectorManager* manager, std::string_view requested);
// The endpoint's JSON line: keys as given, "<", ">" and "&" inside texts escaped, one line
// ended by a newline.
std::string agentEndpointJSONLine(const ordered_json& value);

// The content of "endpoint.json".
struct agentEndpointRecord {
  int protocolVersion = 1;
  int port = 0;
  int pid = 0;
  std::string startId;  // 32 hex digits of 16 random bytes
  std::string token;    // 64 hex digits of 32 random bytes
};

void to_json(ordered_json& j, const agentEndpointRecord& v);
void from_json(const json& j, agentEndpointRecord& v);

class canvasAgentBridge {
 public:
  ~canvasAgentBridge();
  canvasAgentBridge(const canvasAgentBridge&) = delete;
  canvasAgentBridge& operator=(const canvasAgentBridge&) = delete;

  const agentEndpointRecord& endpoint() const { return endpoint_; }
  const std::string& endpointPath() const { return endpointPath_; }

  // Shuts the server down (waiting at most 1 s) and removes "endpoint.json" only when it
  // still announces this endpoint. Always succeeds; later calls do nothing.
  Status close();

 private:
  friend Result<std::unique_ptr<canvasAgentBridge>> newCanvasAgentBridge(canvasAgentHost* service,
                                                                          const std::string& baseDir);
  canvasAgentBridge(canvasAgentHost* service, agentEndpointRecord endpoint, std::string endpointPath);

  // The request gate and the routes.
  void handle(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleStatus(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleDiscover(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleContext(const net::HttpRequest& request, net::ResponseWriter& w);
  void handleCall(const net::HttpRequest& request, net::ResponseWriter& w);

  // Constant after construction.
  canvasAgentHost* const service_;
  const agentEndpointRecord endpoint_;
  const std::string endpointPath_;

  std::unique_ptr<mcp::DisconnectWatcher> watcher_;  // owns its own synchronization
  std::unique_ptr<net::HttpServer> server_;  // owns its own synchronization
  std::once_flag closeOnce_;
};

// Listens on 127.0.0.1 on a free port, draws the token and start id, makes the "agent"
// folder (0700), writes "endpoint.json" and serves on a task of its own. Fails with
// "CanvasService 不可用" without a service and "Quarnel 基础目录不能为空" for a blank base;
// a failure to listen, draw random bytes, make the folder or write the file is returned.
Result<std::unique_ptr<canvasAgentBridge>> newCanvasAgentBridge(canvasAgentHost* service,
                                                                const std::string& baseDir);

}  // namespace quarnel::connectors

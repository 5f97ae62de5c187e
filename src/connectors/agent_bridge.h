// The agent endpoint: a loopback HTTP endpoint through which local agents reach the
// connectors, announced by "endpoint.json" in the base directory's "agent" folder (0700)
// with its port, process id, start id and bearer token.
//
// This holds the endpoint's life: listening, the announcement file and its removal at close.
// Its request gate and the status, discover, context and call routes come with the
// connector framework; until then every request is answered 404.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::net {
class HttpServer;
}

namespace quarnel::connectors {

// What the endpoint serves: the Canvas service, seen through the operations its routes need.
class canvasAgentHost {
 public:
  virtual ~canvasAgentHost() = default;
};

// The largest request body the endpoint reads: its gate's limit. A request declaring more is
// answered 413 before any of its body is read, and a chunked body is not read past it.
inline constexpr size_t kAgentEndpointMaxBodyBytes = 2u << 20;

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
  canvasAgentBridge(canvasAgentHost* service, agentEndpointRecord endpoint, std::string endpointPath,
                    std::unique_ptr<net::HttpServer> server);

  // Constant after construction.
  canvasAgentHost* const service_;
  const agentEndpointRecord endpoint_;
  const std::string endpointPath_;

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

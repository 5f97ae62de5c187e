#include "connectors/agent_bridge.h"

#include <unistd.h>

#include <chrono>

#include "base/ids.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::connectors {

void to_json(ordered_json& j, const agentEndpointRecord& v) {
  j = ordered_json{{"protocolVersion", v.protocolVersion},
                   {"port", v.port},
                   {"pid", v.pid},
                   {"startId", v.startId},
                   {"token", v.token}};
}

void from_json(const json& j, agentEndpointRecord& v) {
  auto r = [&](const char* key, auto& out) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) it->get_to(out);
  };
  r("protocolVersion", v.protocolVersion);
  r("port", v.port);
  r("pid", v.pid);
  r("startId", v.startId);
  r("token", v.token);
}

canvasAgentBridge::canvasAgentBridge(canvasAgentHost* service, agentEndpointRecord endpoint,
                                     std::string endpointPath, std::unique_ptr<net::HttpServer> server)
    : service_(service),
      endpoint_(std::move(endpoint)),
      endpointPath_(std::move(endpointPath)),
      server_(std::move(server)) {}

canvasAgentBridge::~canvasAgentBridge() { (void)close(); }

Status canvasAgentBridge::close() {
  std::call_once(closeOnce_, [this] {
    if (server_ && !server_->Shutdown(std::chrono::seconds(1))) server_->Close();
    // A later run may already have announced its own endpoint: leave that one alone.
    agentEndpointRecord onDisk;
    if (ReadJSONFile(endpointPath_, onDisk) && onDisk.startId == endpoint_.startId &&
        onDisk.port == endpoint_.port && onDisk.token == endpoint_.token) {
      ::unlink(endpointPath_.c_str());
    }
  });
  return Ok();
}

Result<std::unique_ptr<canvasAgentBridge>> newCanvasAgentBridge(canvasAgentHost* service,
                                                                const std::string& baseDir) {
  if (service == nullptr) return Fail("CanvasService 不可用");
  if (TrimSpace(baseDir).empty()) return Fail("Quarnel 基础目录不能为空");
  auto base = path::Abs(baseDir);
  if (!base) return Fail(base.error());

  net::HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.read_header_timeout = std::chrono::seconds(5);
  options.max_body_bytes = kAgentEndpointMaxBodyBytes;
  auto server = net::HttpServer::Listen(options, [](const net::HttpRequest&, net::ResponseWriter& w) {
    (void)w.Send(net::HttpResponse::Text(404, "404 page not found\n"));
  });
  if (!server) return Fail(server.error());

  auto token = RandomHexToken(32);
  if (!token) return Fail(token.error());
  auto startID = RandomHexToken(16);
  if (!startID) return Fail(startID.error());
  const std::string agentDir = path::Join({*base, "agent"});
  if (auto st = MkdirAll(agentDir, 0700); !st) return Fail(st.error());

  agentEndpointRecord endpoint;
  endpoint.port = (*server)->port();
  endpoint.pid = static_cast<int>(::getpid());
  endpoint.startId = std::move(*startID);
  endpoint.token = std::move(*token);
  const std::string endpointPath = path::Join({agentDir, "endpoint.json"});
  if (auto st = writeJSONFileAtomic(endpointPath, ordered_json(endpoint)); !st) return Fail(st.error());

  (*server)->Start();
  return std::unique_ptr<canvasAgentBridge>(
      new canvasAgentBridge(service, std::move(endpoint), endpointPath, std::move(*server)));
}

}  // namespace quarnel::connectors

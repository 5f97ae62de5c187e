// A real MCP server on a free loopback port for the tests: one server object behind a bearer
// middleware on "/mcp" and "/mcp/gemini", a fake clock, and a small set of tools that report
// what they were given. Also the runner of the Node test driver (mcp_client.mjs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "mcp/server.h"
#include "mcp/streamable_http.h"

namespace quarnel::mcp::testing {

// Tokens the test verifier knows.
inline constexpr const char* kAliceToken = "alice-token";
inline constexpr const char* kBobToken = "bob-token";
inline constexpr const char* kExpiredToken = "expired-token";
inline constexpr const char* kNoExpiryToken = "no-expiry-token";
inline constexpr const char* kBrokenToken = "broken-token";  // the verifier itself fails

// A gate a blocking tool waits on, with a count of the calls waiting.
struct Gate {
  std::mutex mu;
  std::condition_variable_any cv;
  bool open = false;
  int waiting = 0;
  int cancelled = 0;  // calls that saw their stop fire

  void Open();
  // Waits until `n` calls are waiting (or 10 s passed); true when they are.
  bool WaitForWaiting(int n);
  // Waits until `n` calls saw their stop (or 10 s passed); true when they did.
  bool WaitForCancelled(int n);
};

class TestServer {
 public:
  TestServer();
  ~TestServer();

  std::string Url(const std::string& path = "/mcp") const { return http_->BaseURL() + path; }
  Server& server() { return *server_; }
  FakeClock& clock() { return clock_; }
  Gate& gate() { return gate_; }
  net::HttpServer& http() { return *http_; }
  // Stops the HTTP server at once (the way the owner stops it) and the MCP server.
  void Stop();

  // Raw requests.
  Result<net::ClientResponse> Post(const std::string& body, const std::string& session = "",
                                   const std::string& token = kAliceToken, const std::string& path = "/mcp",
                                   const std::vector<std::pair<std::string, std::string>>& extra = {});
  Result<net::ClientResponse> Send(const std::string& method, const std::string& session,
                                   const std::string& token = kAliceToken, const std::string& path = "/mcp");
  // Opens a session with the given protocol revision; its id, or "" on failure.
  std::string Initialize(const std::string& version = "2025-11-25", const std::string& token = kAliceToken,
                         const std::string& path = "/mcp");

 private:
  FakeClock clock_;
  Gate gate_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<StreamableHttpHandler> handler_;
  std::unique_ptr<net::HttpServer> http_;
};

// A JSON-RPC request body.
std::string RpcRequest(int id, const std::string& method, const json& params = json::object());

// Runs the Node driver with the scenario. Fails when node or the SDK is missing (the caller
// decides between skipping and failing), when the driver could not run, or when its output
// is not JSON; otherwise the driver's output object.
Result<json> RunDriver(const json& scenario);
// The reason the driver cannot run here, or "" when it can.
std::string DriverUnavailable();

}  // namespace quarnel::mcp::testing

// Shared by the MCP client tests: where the reference server and the fixtures live, and a way
// to find (and count) the processes a test started by a marker in their environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/spawn.h"
#include "mcp/client.h"

namespace quarnel::mcp::testing {

// Folder of @modelcontextprotocol/server-everything under third_party/npm.
std::string EverythingDir();
// Why the reference server cannot run here ("" when it can).
std::string EverythingUnavailable();
// Absolute path of node, or "".
std::string NodePath();
// A fixture under tests/mcp/fixtures.
std::string FixturePath(const std::string& name);

// Why the SDK peer (fixtures/sdk_peer.mjs) cannot run here ("" when it can).
std::string SdkPeerUnavailable();

// A Node.js HTTP server on a free loopback port (the reference server in streamableHttp mode,
// or the SDK peer), killed as a group at the end.
class NodeHttpPeer {
 public:
  NodeHttpPeer();
  ~NodeHttpPeer();
  // Runs node with `args`; "{port}" in an argument or an `env` entry becomes the port. `env`
  // adds to PATH. Up once node itself listens on the port (another port is tried when
  // another program took it first).
  Status Start(std::vector<std::string> args, std::vector<std::string> env = {});
  // The SDK peer with `options` after "--port <port>".
  Status StartSdkPeer(std::vector<std::string> options);
  int port() const { return port_; }
  std::string Url(const std::string& path = "/mcp") const;

 private:
  bool ListensHere() const;

  int port_ = 0;
  proc::Child child_;
};

// The requests the SDK peer recorded into `file` (one JSON object per line).
std::vector<json> ReadRecord(const std::string& file);

// A fresh "QUARNEL_TEST_MARKER=<random>" entry.
std::string NewMarker();
// Processes whose environment holds the marker entry.
std::vector<pid_t> ProcessesWithMarker(const std::string& marker_entry);

// A client for the tests, with a counter of list-changed notices.
ClientOptions TestClientOptions(std::chrono::milliseconds keep_alive = std::chrono::milliseconds(0));

// Waits (up to `limit`) until `pred` holds; its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quarnel::mcp::testing

#include "client_test_support.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/net/http_client.h"
#include "port_holder.h"

#include "base/ids.h"
#include "base/process.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {

namespace {

std::string SourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

}  // namespace

std::string EverythingDir() {
  return SourceDir() + "/third_party/npm/node_modules/@modelcontextprotocol/server-everything";
}

std::string EverythingUnavailable() {
  if (SourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (NodePath().empty()) return "node is not installed";
  if (!std::filesystem::exists(EverythingDir() + "/dist/index.js")) {
    return "@modelcontextprotocol/server-everything is not installed under third_party/npm (run scripts/setup.sh)";
  }
  return "";
}

std::string NodePath() {
  auto p = LookPath("node");
  return p ? *p : "";
}

std::string SdkPeerUnavailable() {
  if (SourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (NodePath().empty()) return "node is not installed";
  if (!std::filesystem::exists(SourceDir() + "/third_party/npm/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js")) {
    return "@modelcontextprotocol/sdk is not installed under third_party/npm (run scripts/setup.sh)";
  }
  return "";
}

NodeHttpPeer::NodeHttpPeer() : port_(FreeLoopbackPort()) {}

NodeHttpPeer::~NodeHttpPeer() {
  if (child_.pid() > 0 && !child_.waited()) {
    (void)proc::SignalGroup(child_.pid(), SIGKILL);
    (void)child_.Wait();
  }
}

std::string NodeHttpPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

Status NodeHttpPeer::Start(std::vector<std::string> args, std::vector<std::string> env) {
  using namespace std::chrono_literals;
  proc::SpawnOptions o;
  o.path = NodePath();
  o.argv = {o.path};
  for (auto& a : args) {
    if (size_t at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port_));
    o.argv.push_back(a);
  }
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin"));
  env.push_back("QUARNEL_TEST_SOURCE_DIR=" + SourceDir());
  o.env = env;
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  if (!child) return Fail(child.error());
  child_ = std::move(*child);
  bool up = WaitUntil([&] {
    net::ClientRequest r;
    r.url = Url("/");
    r.timeout = 2s;
    return net::DoRequest(r).has_value();
  }, 90s);  // Node.js takes long to start on a loaded machine
  if (!up) return Fail("the Node.js server did not start listening");
  return Ok();
}

Status NodeHttpPeer::StartSdkPeer(std::vector<std::string> options) {
  std::vector<std::string> args = {FixturePath("sdk_peer.mjs"), "--port", "{port}"};
  args.insert(args.end(), options.begin(), options.end());
  return Start(std::move(args));
}

std::vector<json> ReadRecord(const std::string& file) {
  std::vector<json> out;
  std::istringstream in(quarnel::testing::ReadFileOrEmpty(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::string FixturePath(const std::string& name) { return SourceDir() + "/tests/mcp/fixtures/" + name; }

std::string NewMarker() {
  auto token = RandomHexToken(8);
  return "QUARNEL_TEST_MARKER=" + (token ? *token : std::string("none"));
}

std::vector<pid_t> ProcessesWithMarker(const std::string& marker_entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = quarnel::testing::ReadFileOrEmpty(entry.path().string() + "/environ");
    size_t pos = 0;
    while (pos < env.size()) {
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, marker_entry) == 0) {
        // A zombie keeps its environment file empty, so a match is a live process.
        out.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
      pos = end + 1;
    }
  }
  return out;
}

ClientOptions TestClientOptions(std::chrono::milliseconds keep_alive) {
  ClientOptions o;
  o.implementation.name = "quarnel-connector-test";
  o.implementation.version = "1.8.2";
  o.keep_alive = keep_alive;
  return o;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quarnel::mcp::testing

/*
 * Gives the MCP client tests their servers and a view of the processes they leave behind. Paths to
 * scripts and npm packages are built from one environment variable, and the functions that look
 * for missing components return a reason to skip, or an empty string when all is there. The HTTP
 * peer picks a port, starts Node.js on it and counts as up only when its own process group holds
 * the listening socket and a request gets an answer. Child processes are traced by a marker entry
 * in their environment, which is searched for under /proc. Whatever happens in another process is
 * awaited by polling.
 */
#include "client_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/net/http_client.h"
#include "base/net/socket_owner.h"
#include "base/net/socket_table.h"
#include "base/strings.h"
#include "port_holder.h"

#include "base/ids.h"
#include "base/process.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {

namespace {

// Unset gives an empty string, and paths built on it would then start at the root directory. The
// availability checks therefore test this first.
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

// Turns a failed lookup into an empty string, which the availability checks read as "not
// installed".
std::string NodePath() {
  auto p = LookPath("node");
  return p ? *p : "";
}

// Looks for the very file of the SDK's server build, so a package directory without its built
// files counts as not installed.
std::string SdkPeerUnavailable() {
  if (SourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (NodePath().empty()) return "node is not installed";
  if (!std::filesystem::exists(SourceDir() + "/third_party/npm/node_modules/@modelcontextprotocol/sdk/dist/esm/server/index.js")) {
    return "@modelcontextprotocol/sdk is not installed under third_party/npm (run scripts/setup.sh)";
  }
  return "";
}

NodeHttpPeer::NodeHttpPeer() : port_(FreeLoopbackPort()) {}

// Ends the server even when a test returns early from a fatal check.
NodeHttpPeer::~NodeHttpPeer() { quarnel::testing::EndChild(child_); }

// Start() may move to another port when it retries, so take URLs after it has succeeded.
std::string NodeHttpPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Any argument or environment entry may contain {port}, which is filled in anew for each attempt.
Status NodeHttpPeer::Start(std::vector<std::string> args, std::vector<std::string> env) {
  using namespace std::chrono_literals;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin"));
  env.push_back("QUARNEL_TEST_SOURCE_DIR=" + SourceDir());
  // The port was free when it was picked, but another test program may listen there before
  // node does (node then fails to bind, and the other server would answer the checks): the
  // peer is up only once its own process listens on the port, else it starts again on
  // another one.
  Error last("the Node.js server did not start listening");
  // Only a server that ended by itself is tried again. A failed spawn or a timeout returns at
  // once, since another port would not help.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      quarnel::testing::EndChild(child_);
      port_ = FreeLoopbackPort();
    }
    // Works on a copy, so the originals keep the placeholder for the next attempt. The 6 is the
    // length of "{port}", and only its first occurrence is replaced: with port 40123, "{port}"
    // becomes "40123".
    auto withPort = [&](std::string a) {
      if (size_t at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port_));
      return a;
    };
    proc::SpawnOptions o;
    o.path = NodePath();
    o.argv = {o.path};
    for (const auto& a : args) o.argv.push_back(withPort(a));
    std::vector<std::string> e;
    for (const auto& v : env) e.push_back(withPort(v));
    o.env = std::move(e);
    o.stdout_mode = proc::Stdio::kNull;
    o.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(o);
    if (!child) return Fail(child.error());
    child_ = std::move(*child);
    bool ended = false;
    bool up = WaitUntil([&] {
      // A zero wait only polls. An error or an exit status both count as ended, and returning true
      // leaves the wait at once instead of using up the 90s; the flag tells this apart from a
      // server that is up.
      if (auto st = child_.WaitFor(std::chrono::milliseconds(0)); !st || st->has_value()) {
        ended = true;
        return true;
      }
      // Ownership comes before the request, so that an answer from another program on this port is
      // never taken for ours.
      if (!ListensHere()) return false;
      net::ClientRequest r;
      r.url = Url("/");
      r.timeout = 2s;
      return net::DoRequest(r).has_value();
    }, 90s);  // Node.js takes long to start on a loaded machine
    if (up && !ended) return Ok();
    if (!ended) return Fail(last);
    last = Error("the Node.js server ended before it listened on port " + std::to_string(port_));
  }
  return Fail(last);
}

bool NodeHttpPeer::ListensHere() const {
  // A listening row on the port in either table (node listens on the IPv6 wildcard unless
  // told otherwise) whose socket a process of the peer's group holds.
  const std::string suffix = fmt::format(":{:04X}", port_);
  std::vector<uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    (void)net::ScanSocketTable(table, [&](const net::SocketTableRow& r) {
      if (r.state == 0x0A && HasSuffix(r.local, suffix)) inodes.push_back(r.inode);
      return false;
    });
  }
  // A row shows the port but not its owner, so the socket's inode is matched against those held by
  // the child's process group.
  for (uint64_t inode : inodes) {
    if (net::ProcessGroupHoldsSocket(child_.pid(), inode)) return true;
  }
  return false;
}

Status NodeHttpPeer::StartSdkPeer(std::vector<std::string> options) {
  // The placeholder is passed on as it is, because the port is settled only inside Start().
  std::vector<std::string> args = {FixturePath("sdk_peer.mjs"), "--port", "{port}"};
  args.insert(args.end(), options.begin(), options.end());
  return Start(std::move(args));
}

std::vector<json> ReadRecord(const std::string& file) {
  std::vector<json> out;
  std::istringstream in(quarnel::testing::ReadFileOrEmpty(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Parses without exceptions: a line that is not valid JSON, such as one still being written,
    // comes back as discarded and is skipped.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::string FixturePath(const std::string& name) { return SourceDir() + "/tests/mcp/fixtures/" + name; }

std::string NewMarker() {
  auto token = RandomHexToken(8);
  // Without a random token the value falls back to "none", and markers made that way are all
  // equal.
  return "QUARNEL_TEST_MARKER=" + (token ? *token : std::string("none"));
}

std::vector<pid_t> ProcessesWithMarker(const std::string& marker_entry) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    // Under /proc, only names made up entirely of digits are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string env = quarnel::testing::ReadFileOrEmpty(entry.path().string() + "/environ");
    size_t pos = 0;
    while (pos < env.size()) {
      // Entries in the environ file are separated by NUL bytes, and the last one may lack its
      // terminator, so the end of the data also closes an entry.
      size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      // Compares the whole entry, so a marker ending in "ab" does not match one ending in "abc".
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

// Tests the condition at least once, even with a limit of zero. The limit is checked only between
// calls, so a slow predicate can run past it.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // One last test after the deadline catches a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quarnel::mcp::testing

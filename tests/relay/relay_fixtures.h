// Stand-ins of the relay tests, run as real child processes on loopback: the hosted relay
// (tests/relay/fake_relay.mjs, Node) and a scripted local HTTP server
// (tests/relay/replay_server.py, python3) that records what a replay sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/spawn.h"
#include "testlib/loopback_port.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::relaytest {

// Waits for a condition with a generous bound (never a timing assertion).
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using quarnel::testing::FreeLoopbackPort;

// A child that prints "PORT <n>" once it listens; its process group is killed at the end.
class PortChild {
 public:
  ~PortChild() {
    if (pid_ <= 0) return;
    proc::SignalGroup(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }

  // "" when it runs, else why it could not start.
  std::string Start(const std::vector<std::string>& argv) {
    proc::SpawnOptions so;
    so.path = argv.front();
    so.argv = argv;
    so.stdout_mode = proc::Stdio::kPipe;
    so.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(so);
    if (!child) return child.error().text();
    pid_ = child->pid();
    const int fd = child->ReleaseStdout();
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (out.rfind("PORT ", 0) != 0) return "the stand-in server did not start: " + out;
    port_ = std::atoi(out.c_str() + 5);
    return "";
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Result<net::ClientResponse> Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    net::ClientRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = body;
    req.no_proxy = true;
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    return net::DoRequest(req);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The hosted relay stand-in.
class FakeRelay : public PortChild {
 public:
  std::string Start() {
    const std::string node = testing::FindOnPath("node");
    if (node.empty()) return "node is not installed";
    return PortChild::Start({node, testing::TestSourceDir() + "/tests/relay/fake_relay.mjs"});
  }
  // Every request so far: {method, path, query, headers, body (raw text)}.
  json Requests() const {
    auto res = Call("GET", "/__fake/requests");
    if (!res || res->status != 200) return json::array();
    return ParseJSON(res->body).value_or(json::array());
  }
  // The requests to one route ("enable", "status", ...).
  std::vector<json> RequestsTo(const std::string& route) const {
    std::vector<json> out;
    for (const json& r : Requests()) {
      if (r.value("path", "") == "/api/v1/quarnel/mcp/official/" + route) out.push_back(r);
    }
    return out;
  }
  // Merges the object into the stand-in's state (enabled, failures, lingering...).
  void SetState(const json& state) const { (void)Call("POST", "/__fake/state", EncodeJSON(state)); }
};

// The scripted local server.
class ReplayServer : public PortChild {
 public:
  std::string Start() {
    const std::string python = testing::FindOnPath("python3");
    if (python.empty()) return "python3 is not installed";
    return PortChild::Start({python, testing::TestSourceDir() + "/tests/relay/replay_server.py"});
  }
};

}  // namespace quarnel::relaytest

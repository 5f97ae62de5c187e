// The stand-in compute server of the connector tests (fixtures/fake_comfyui.mjs), run by
// Node on loopback: started with a script, stopped (its process group killed) at the end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/net/http_client.h"
#include "base/spawn.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {

// The stand-in server: started with a script, stopped (its process group killed) at the end.
class FakeComfyUI {
 public:
  ~FakeComfyUI() {
    if (pid_ <= 0) return;
    proc::SignalGroup(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }

  // "" when it runs, else why it could not start.
  std::string Start(const quarnel::testing::TempDir& dir, const json& script) {
    const std::string node = quarnel::testing::FindOnPath("node");
    if (node.empty()) return "node is not installed";
    const std::string src = quarnel::testing::TestSourceDir();
    const std::string modules = src + "/third_party/npm";
    if (!std::filesystem::exists(modules + "/node_modules/ws")) return "the ws package is not installed under third_party/npm";
    const std::string scriptPath = dir.Sub("script.json");
    quarnel::testing::WriteFileOrDie(scriptPath, EncodeJSON(script));
    proc::SpawnOptions so;
    so.path = node;
    so.argv = {node, src + "/tests/connectors/fixtures/fake_comfyui.mjs", scriptPath, modules};
    so.stdout_mode = proc::Stdio::kPipe;
    so.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(so);
    if (!child) return child.error().text();
    pid_ = child->pid();
    const int fd = child->ReleaseStdout();
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

  // The requests recorded so far (read over a plain connection of the test's own).
  json Requests() const {
    net::ClientRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/__fake/requests";
    req.no_proxy = true;
    auto res = net::DoRequest(req);
    if (!res || res->status != 200) return json::array();
    return ParseJSON(res->body).value_or(json::array());
  }
  // Replaces routes of the running server.
  bool SetRoutes(const json& routes) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/__fake/routes";
    req.body = EncodeJSON(routes, -1);
    req.no_proxy = true;
    auto res = net::DoRequest(req);
    return res && res->status == 204;
  }
  // The recorded requests of one method and path.
  std::vector<json> Matching(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : Requests()) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

#define START_FAKE(fake, dir, script) REQUIRE_COMPONENT((fake).Start((dir), (script)))

}  // namespace quarnel::connectors

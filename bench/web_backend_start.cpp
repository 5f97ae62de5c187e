// Launch-to-first-answer time of a web app's python3 backend (an unmodified standard-library
// server behind the http-server adapter, as apps ship it): the prepared command started plain
// and the same command started under its supervisor inside the sandbox (preflight, network
// guard with the app-backend policy, bubblewrap). The clock runs from the spawn to the first
// HTTP 200 on 127.0.0.1:port; the backend is then stopped (plain: its process group killed;
// sandboxed: the supervisor closed). Prints the median and mean of each and the ratio.
//
//   web_backend_start [--runs N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/spawn.h"
#include "commands/sandbox.h"
#include "packages/manifest/record.h"
#include "webapps/web/command.h"
#include "webapps/web/sandbox.h"

namespace {

using namespace quarnel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kServer = R"PY(from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

ThreadingHTTPServer(("0.0.0.0", 8000), Handler).serve_forever()
)PY";

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One GET / on 127.0.0.1:port; true on a 200 answer.
bool answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    if (::send(s, req, sizeof(req) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(req) - 1)) {
      // The whole answer, up to the server's close (closing early would cut the server's
      // write short).
      std::string got;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(s, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
      ok = got.starts_with("HTTP/1.0 200");
    }
  }
  ::close(s);
  return ok;
}

struct Stats {
  double median_ms = 0;
  double mean_ms = 0;
};

Stats summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size())};
}

// Starts the command (under its supervisor when `supervisorDir` is given), polls until the
// first answer and stops it; milliseconds to the answer, or a negative number on failure.
double once(commands::Command cmd, int port, const std::string& supervisorDir) {
  std::unique_ptr<commands::commandRuntimeSupervisor> sup;
  const auto start = Steady::now();
  if (!supervisorDir.empty()) {
    auto prepared = commands::prepareCommandRuntimeSupervisor(&cmd, supervisorDir);
    if (!prepared) {
      fmt::print(stderr, "supervisor: {}\n", prepared.error().text());
      return -1;
    }
    sup = std::move(*prepared);
  }
  proc::SpawnOptions o;
  o.path = cmd.path;
  o.argv = cmd.args;
  o.env = cmd.env;
  o.cwd = cmd.dir;
  o.new_session = true;
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kInherit;
  o.extra_fds = cmd.extra_fds;
  auto child = proc::Spawn(o);
  if (!child) {
    fmt::print(stderr, "spawn: {}\n", child.error().text());
    return -1;
  }
  if (sup) sup->Started();
  double ms = -1;
  const auto until = start + 60s;
  while (Steady::now() < until) {
    if (answers(port)) {
      ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (sup) (void)sup->Close();
  (void)commands::TerminateProcessTree(child->pid(), true);
  (void)child->Wait();
  if (ms < 0) fmt::print(stderr, "no answer within 60 s\n");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  char tmpl[] = "/tmp/quarnel-web-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = fs::canonical(tmpl).string();
  const std::string home = root + "/home", base = home + "/.quar-nel", bundle = root + "/apps/hello";
  const std::string data = base + "/app_data/com.example.hello", temp = base + "/tmp/web/bench";
  for (const auto& d : {bundle, data + "/home", temp}) fs::create_directories(d);
  std::ofstream(bundle + "/server.py") << kServer;
  // The backend's places, as the program sets them.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("QUARNEL_RUNTIME_ROOT", (home + "/runtimes").c_str(), 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);

  packages::Manifest manifest;
  manifest.schemaVersion = 1;
  manifest.appId = "com.example.hello";
  auto& web = manifest.runtime.emplace().web.emplace();
  web.executable = "python3";
  web.pythonAdapter = "http-server";
  web.args = {"server.py"};

  std::vector<double> plainMs, sandboxedMs;
  for (int i = 0; i <= runs; ++i) {  // run 0 warms the caches up and is not counted
    for (bool sandboxed : {false, true}) {
      const int port = freePort();
      auto prepared = webapps::web::prepareWebCommand(bundle, data, temp, port, "http://127.0.0.1:1", manifest, {});
      if (!prepared) {
        fmt::print(stderr, "prepare: {}\n", prepared.error().text());
        return 1;
      }
      commands::Command cmd;
      if (sandboxed) {
        auto built = webapps::web::buildWebSandboxCommand(prepared->policy, prepared->executable, prepared->args,
                                                          prepared->env);
        if (!built) {
          fmt::print(stderr, "sandbox: {}\n", built.error().text());
          return 1;
        }
        cmd = std::move(*built);
      } else {
        cmd.path = prepared->executable;
        cmd.args = {prepared->executable};
        cmd.args.insert(cmd.args.end(), prepared->args.begin(), prepared->args.end());
        cmd.env = prepared->env;
        cmd.dir = prepared->policy.cwd.empty() ? prepared->policy.bundle : prepared->policy.cwd;
      }
      const double ms = once(cmd, port, sandboxed ? webapps::web::webSupervisorDir(base, "bench") : "");
      if (ms < 0) return 1;
      if (i > 0) (sandboxed ? sandboxedMs : plainMs).push_back(ms);
    }
  }
  const Stats plain = summarize(plainMs), sandboxed = summarize(sandboxedMs);
  fmt::print("{:<44} median {:7.1f} ms   mean {:7.1f} ms   ({} runs)\n", "plain python3 backend", plain.median_ms,
             plain.mean_ms, runs);
  fmt::print("{:<44} median {:7.1f} ms   mean {:7.1f} ms   ({} runs)\n",
             "sandboxed (supervisor, guard, bubblewrap)", sandboxed.median_ms, sandboxed.mean_ms, runs);
  fmt::print("sandboxed / plain: {:.2f}x (median), +{:.1f} ms\n", sandboxed.median_ms / plain.median_ms,
             sandboxed.median_ms - plain.median_ms);
  fs::remove_all(root);
  return 0;
}

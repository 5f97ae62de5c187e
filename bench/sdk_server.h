// The TypeScript SDK's own MCP server (bench/mcp_sdk_server.mjs) as the benchmarks start and
// stop it: a node child process that prints its port once listening.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <fmt/core.h>

#include "base/json.h"
#include "base/spawn.h"

namespace quarnel::bench {

// Starts the SDK server; its port, or 0 when it cannot run.
inline int StartSdkServer(proc::Child& child) {
  const std::string script = std::string(QUARNEL_SOURCE_DIR) + "/bench/mcp_sdk_server.mjs";
  proc::SpawnOptions opts;
  opts.path = "node";
  opts.argv = {"node", script};
  opts.stdin_mode = proc::Stdio::kPipe;
  opts.stderr_mode = proc::Stdio::kInherit;
  auto c = proc::Spawn(opts);
  if (!c) {
    fmt::print(stderr, "cannot start node: {}\n", c.error().text());
    return 0;
  }
  child = std::move(*c);
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  auto v = ParseJSON(line.substr(0, line.find('\n')));
  if (!v || !v->contains("port")) {
    fmt::print(stderr, "the SDK server did not start: {}\n", line);
    return 0;
  }
  return (*v)["port"].get<int>();
}

// Ends the SDK server (its standard input closes, then its group is terminated).
inline void StopSdkServer(proc::Child& child) {
  if (child.pid() <= 0) return;
  child.CloseStdin();
  (void)proc::SignalGroup(child.pid(), SIGTERM);
  (void)child.Wait();
}

}  // namespace quarnel::bench

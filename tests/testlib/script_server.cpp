/*
 * Spawns a helper program and gathers its standard output until a first line is in. That line,
 * minus its prefix, is kept for callers to take a port from. The server object owns the child
 * right after the spawn, so a failed start also ends the process group through the destructor and
 * Stop.
 */
#include "testlib/script_server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

Result<std::unique_ptr<ScriptServer>> ScriptServer::Start(const std::vector<std::string>& argv,
                                                          const std::string& readyPrefix,
                                                          std::vector<std::string> extraEnv) {
  if (argv.empty()) return Fail("no program to start");
  proc::SpawnOptions so;
  so.path = argv.front();
  so.argv = argv;
  if (!extraEnv.empty()) so.env = EnvironmentWith(std::move(extraEnv));
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(so);
  if (!child) return Fail(child.error());
  std::unique_ptr<ScriptServer> server(new ScriptServer());
  server->child_ = std::move(*child);
  const int fd = server->child_.stdout_fd();
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in 200 ms slices brings the loop back to its deadline check even while the child
    // stays silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const std::string line = out.substr(0, out.find('\n'));
  if (!HasPrefix(line, readyPrefix)) return Fail(argv.front() + " did not start: " + out);
  server->ready_ = line.substr(readyPrefix.size());
  return server;
}

int ScriptServer::port() const {
  size_t at = ready_.find_first_of("0123456789");
  return at == std::string::npos ? 0 : std::atoi(ready_.c_str() + at);
}

// The flag keeps the destructor, after an explicit Stop, from signalling a pid that was already
// reaped.
void ScriptServer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  (void)proc::SignalGroup(child_.pid(), SIGKILL);
  (void)child_.Wait();
}

ScriptServer::~ScriptServer() { Stop(); }

}  // namespace quarnel::testing

/*
 * Occupies a port from a separate process and reports back through a pipe. Start spawns the child
 * and returns only after reading "ready", so the port is already listening when a test gets its
 * PortHolder. A self copy runs this same binary: the variable in its environment diverts it before
 * main.
 */
#include "port_holder.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>

#include "base/net/http_server.h"
#include "base/process.h"

namespace quarnel::mcp::testing {

namespace {

constexpr const char* kHoldPortEnv = "QUARNEL_TEST_HOLD_PORT";

// Reads the child's first output line ("ready"); an error when it ends first.
Status WaitReady(int fd) {
  std::string line;
  char c;
  // Reads byte by byte and stops at the newline; end of file means the child died, and the limit
  // bounds a child that never ends its line.
  while (line.size() < 256) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("the port holder ended before it was ready: " + line);
    if (c == '\n') break;
    line += c;
  }
  if (line != "ready") return Fail("the port holder said: " + line);
  return Ok();
}

}  // namespace

std::string PortToolsUnavailable() {
  if (!LookPath("python3")) return "python3 is not installed";
  if (!LookPath("lsof")) return "lsof is not installed (run scripts/setup.sh)";
  return "";
}

Result<PortHolder> PortHolder::Start(proc::SpawnOptions options) {
  options.stdout_mode = proc::Stdio::kPipe;
  options.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(options);
  if (!child) return Fail(child.error());
  PortHolder holder;
  holder.child_ = std::move(*child);
  // The holder already owns the child here, so returning an error kills and reaps it.
  if (auto st = WaitReady(holder.child_.stdout_fd()); !st) return Fail(st.error());
  return holder;
}

Result<PortHolder> PortHolder::Python(int port) {
  proc::SpawnOptions o;
  o.path = "python3";
  o.argv = {"python3", "-c",
            fmt::format("import socket,time\n"
                        "s=socket.socket()\n"
                        "s.bind(('127.0.0.1',{}))\n"
                        "s.listen()\n"
                        "print('ready',flush=True)\n"
                        "time.sleep(60)\n",
                        port)};
  return Start(std::move(o));
}

Result<PortHolder> PortHolder::SelfCopy(int port, const std::string& home) {
  auto exe = ProcessExecutable(::getpid());
  if (!exe) return Fail(exe.error());
  proc::SpawnOptions o;
  o.path = *exe;
  o.argv = {*exe};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops the inherited HOME so that the new entry is the only one.
    if (home.empty() || std::string_view(*e).substr(0, 5) != "HOME=") env.emplace_back(*e);
  }
  if (!home.empty()) env.push_back("HOME=" + home);
  env.push_back(fmt::format("{}={}", kHoldPortEnv, port));
  o.env = std::move(env);
  return Start(std::move(o));
}

bool PortHolder::Running() {
  if (ended_ || child_.pid() <= 0) return false;
  // A zero wait only polls. Once the child is reaped, ended_ keeps later calls and the destructor
  // from touching its pid.
  auto st = child_.WaitFor(std::chrono::milliseconds(0));
  if (st && st->has_value()) ended_ = true;
  return !ended_;
}

PortHolder::~PortHolder() {
  if (child_.pid() <= 0 || ended_ || child_.waited()) return;
  (void)proc::SignalGroup(child_.pid(), SIGKILL);
  (void)child_.Wait();
}

void HoldPortIfAsked() {
  const char* port = std::getenv(kHoldPortEnv);
  if (port == nullptr) return;
  auto listener = net::TcpListener::Listen("127.0.0.1", std::atoi(port));
  if (!listener) {
    fmt::print("{}\n", listener.error().text());
    // _Exit does not flush stdio, and without this line WaitReady would not see the reason.
    std::fflush(stdout);
    std::_Exit(2);
  }
  fmt::print("ready\n");
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop; the listener stays in scope throughout.
  for (;;) ::pause();
}

namespace {
// Initialised before main, so a copy never starts the tests.
[[maybe_unused]] const bool kHoldPortAtStart = (HoldPortIfAsked(), true);
}  // namespace

}  // namespace quarnel::mcp::testing

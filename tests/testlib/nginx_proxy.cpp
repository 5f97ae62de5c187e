/*
 * Runs a real nginx for a test from a generated configuration. Start finds the program, picks a
 * free port, writes nginx.conf into the object's own folder, spawns nginx and then tries the port
 * and the child in turn until one of them decides. A port lost to another process shows up in the
 * error log and leads to another round with a fresh object and port. The destructor also stops an
 * nginx whose start timed out.
 */
#include "testlib/nginx_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <fmt/core.h>

#include "base/process.h"

namespace quarnel::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartGuard = 30s;
constexpr int kPortAttempts = 5;

Result<std::string> NginxPath() {
  // Debian installs it under /usr/sbin, which a test's PATH may lack.
  if (::access("/usr/sbin/nginx", X_OK) == 0) return std::string("/usr/sbin/nginx");
  return LookPath("nginx");
}

// A loopback port that was free a moment ago.
int PickPort() {
  // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Closing the
  // socket gives up the port before nginx binds it, which is why Start makes several attempts. 0
  // means failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The pid file, error log and temp paths all lie under dir, since nginx's built-in paths may not
// be writable for an ordinary user.
std::string Config(const std::string& dir, int port, const NginxProxyOptions& o) {
  std::string proto;
  if (!o.forwarded_proto.empty()) proto = fmt::format("      proxy_set_header X-Forwarded-Proto {};\n", o.forwarded_proto);
  std::string location = fmt::format(
      "    location / {{\n"
      "      proxy_pass http://127.0.0.1:{upstream};\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Host {host};\n"
      "      proxy_set_header Connection \"\";\n"
      "{proto}"
      "      proxy_buffering off;\n"
      "      proxy_request_buffering off;\n"
      "      proxy_read_timeout 300s;\n"
      "    }}\n",
      fmt::arg("upstream", o.upstream_port), fmt::arg("host", o.host_header), fmt::arg("proto", proto));
  // The text goes into the format below as a value, so braces in server_config need no doubling.
  if (!o.server_config.empty()) location = o.server_config + "\n";
  // Without "user root", an nginx started as root switches its workers to an unprivileged user,
  // who may have no access to the test's folder.
  return fmt::format(
      "{user}worker_processes 1;\n"
      "pid {dir}/nginx.pid;\n"
      "error_log {dir}/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  access_log off;\n"
      "  client_body_temp_path {dir}/body;\n"
      "  proxy_temp_path {dir}/proxy;\n"
      "  fastcgi_temp_path {dir}/fastcgi;\n"
      "  uwsgi_temp_path {dir}/uwsgi;\n"
      "  scgi_temp_path {dir}/scgi;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{port};\n"
      "{location}"
      "  }}\n"
      "}}\n",
      fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", dir), fmt::arg("port", port),
      fmt::arg("location", location));
}

}  // namespace

std::string NginxUnavailable() {
  auto path = NginxPath();
  return path ? "" : "nginx is not installed (Debian package nginx)";
}

Result<std::unique_ptr<NginxProxy>> NginxProxy::Start(const NginxProxyOptions& options) {
  auto nginx = NginxPath();
  if (!nginx) return Fail(nginx.error());
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    std::unique_ptr<NginxProxy> proxy(new NginxProxy());
    const std::string& dir = proxy->dir_.path();
    proxy->port_ = PickPort();
    if (proxy->port_ == 0) return Fail("nginx proxy: no free loopback port");
    WriteFileOrDie(dir + "/nginx.conf", Config(dir, proxy->port_, options));

    proc::SpawnOptions spawn;
    spawn.path = *nginx;
    // With the daemon off, the spawned child stays the nginx master, so WaitFor sees its exit and
    // the destructor signals the right process. -e sends early errors to the file that ErrorLog
    // reads.
    spawn.argv = {*nginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"};
    spawn.stdout_mode = proc::Stdio::kNull;
    spawn.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(spawn);
    if (!child) return Fail(child.error());
    proxy->child_ = std::move(*child);

    // Listening once a connection is accepted; an exit before that is a failed start (most
    // likely the port was taken meanwhile: another port is tried).
    const auto deadline = std::chrono::steady_clock::now() + kStartGuard;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts(proxy->port_)) return proxy;
      // This wait is also the pause between two connects; an empty inner value means that the
      // child still runs.
      auto ended = proxy->child_.WaitFor(20ms);
      if (ended && ended->has_value()) {
        exited = true;
        break;
      }
    }
    if (!exited) return Fail("nginx proxy: not listening within 30 s: " + proxy->ErrorLog());
    // Another port helps against a bind conflict, while a bad configuration would fail the same
    // way again, so any other exit is reported at once with the log.
    if (proxy->ErrorLog().find("Address already in use") == std::string::npos) {
      return Fail("nginx proxy: exited at start: " + proxy->ErrorLog());
    }
  }
  return Fail("nginx proxy: no port could be bound");
}

NginxProxy::~NginxProxy() {
  // There is nothing to stop after a failed spawn or once the child is reaped; a reaped pid may by
  // then belong to something else.
  if (child_.pid() <= 0 || child_.waited()) return;
  (void)proc::SignalGroup(child_.pid(), SIGTERM);
  auto ended = child_.WaitFor(10s);
  if (!ended || !ended->has_value()) {
    // The master and its workers at once: they share the group.
    (void)proc::SignalGroup(child_.pid(), SIGKILL);
    (void)child_.Wait();
  }
}

std::string NginxProxy::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string NginxProxy::ErrorLog() const { return ReadFileOrEmpty(dir_.path() + "/error.log"); }

}  // namespace quarnel::testing

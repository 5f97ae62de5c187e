// Requests per second and p99 latency (wrk) of a web app's origin proxy, as the program makes
// one, against nginx with proxy_pass, both in front of the same backend (an nginx serving a
// small JSON answer and a 1 MiB file), each path through nginx, the origins and the backend
// itself (the ceiling of any proxy in front of it) one right after the other. Then, through
// an origin with its response cache and cookie jar: cache hits against answers
// fetched every time for small JSON, and a backend that sets a persistent cookie on every
// answer (the jar's changes written behind, at most every 250 ms) against one that sets none.
// Last, the cost of the same-user check on a new connection beside one read of the kernel's
// socket tables. Errors (wrk's socket errors and answers other than 2xx/3xx, a check that
// refuses this user's own connection) are counted and fail the run.
//
//   web_origin_proxy [--seconds N] [--connections N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/net/backend_transport.h"
#include "base/net/socket_owner.h"
#include "base/net/socket_table.h"
#include "base/net/stream_server.h"
#include "base/process.h"
#include "base/spawn.h"
#include "packages/manifest/record.h"
#include "webapps/web/cache.h"
#include "webapps/web/cookies.h"
#include "webapps/web/origin_session.h"
#include "webapps/web/proxy.h"
#include "load_average.h"

namespace {

using namespace quarnel;
namespace fs = std::filesystem;

int freePort() {
  auto l = net::ListenTCP("127.0.0.1", 0);
  return l ? net::BoundPort(l->get()) : 0;
}

// The launch's session for an origin on `port`, and the "Cookie" text that carries it (what
// the interface's frame sends after its ticket was traded).
std::pair<std::shared_ptr<webapps::web::webOriginSession>, std::string> originSession(int port) {
  std::shared_ptr<webapps::web::webOriginSession> session = webapps::web::webOriginSession::Make(port).value();
  std::string line = session->SetCookieLine();
  return {session, line.substr(0, line.find(';'))};
}

// An nginx of the benchmark's own, in the foreground of a process group of its own.
class Nginx {
 public:
  Nginx(const std::string& dir, const std::string& serverBlock) {
    fs::create_directories(dir + "/logs");
    std::ofstream(dir + "/nginx.conf") << fmt::format(
        "daemon off; master_process off; worker_processes 1; error_log {0}/logs/error.log; pid {0}/nginx.pid;\n"
        "events {{ worker_connections 4096; }}\n"
        "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0};\n"
        "  uwsgi_temp_path {0}; scgi_temp_path {0}; keepalive_requests 100000;\n  {1}\n}}\n",
        dir, serverBlock);
    proc::SpawnOptions o;
    o.argv = {"/usr/sbin/nginx", "-p", dir, "-c", dir + "/nginx.conf"};
    o.path = o.argv[0];
    o.stdout_mode = proc::Stdio::kNull;
    o.stderr_mode = proc::Stdio::kInherit;
    auto c = proc::Spawn(o);
    if (c) child_ = std::move(*c);
  }
  ~Nginx() {
    if (child_.pid() > 0) {
      ::kill(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }

 private:
  proc::Child child_;
};

bool waitListening(int port) {
  for (int i = 0; i < 500; ++i) {
    auto inode = net::ListeningInodeIPv4Loopback(port);
    if (inode && *inode != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string loadAverage() { return quarnel::bench::LoadAverage(); }

struct WrkResult {
  double rps = 0;
  std::string p99;
  long errors = 0;  // socket errors and answers other than 2xx or 3xx
};

// Errors of the whole run, each run's counted: the benchmark fails on any.
long g_errors = 0;

long countAfter(const std::string& out, const std::string& label) {
  size_t p = out.find(label);
  return p == std::string::npos ? 0 : std::atol(out.c_str() + p + label.size());
}

WrkResult runWrk(const std::string& url, int seconds, int connections, const std::string& cookie = "") {
  ProcessOptions o;
  o.program = "/usr/bin/wrk";
  o.args = {"-t", "2", "-c", std::to_string(connections), "-d", std::to_string(seconds) + "s", "--latency",
            "-H", "Sec-Fetch-Site: same-origin"};
  if (!cookie.empty()) o.args.insert(o.args.end(), {"-H", "Cookie: " + cookie});
  o.args.push_back(url);
  o.timeout = std::chrono::seconds(seconds + 60);
  auto out = RunProcessOutput(o).output;
  WrkResult r;
  // "Requests/sec: N", and the latency distribution's line "     99%    3.01ms" (a line of its
  // own: the statistics' "+/- Stdev" column may hold "87.99%" too).
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    start = end + 1;
    line.erase(0, line.find_first_not_of(" \t"));
    for (const std::string label : {"Requests/sec:", "99%"}) {
      if (line.rfind(label, 0) != 0) continue;
      std::string rest = line.substr(label.size());
      rest.erase(0, rest.find_first_not_of(" \t"));
      if (label == "99%") {
        r.p99 = rest;
      } else {
        r.rps = std::atof(rest.c_str());
      }
    }
  }
  // "Socket errors: connect N, read N, write N, timeout N" and "Non-2xx or 3xx responses: N".
  r.errors = countAfter(out, "Non-2xx or 3xx responses:");
  if (size_t p = out.find("Socket errors:"); p != std::string::npos) {
    const std::string line = out.substr(p, out.find('\n', p) - p);
    for (const char* label : {"connect ", "read ", "write ", "timeout "}) r.errors += countAfter(line, label);
  }
  if (r.rps == 0) ++r.errors;
  if (r.errors != 0) std::fprintf(stderr, "%s: %ld errors\n%s\n", url.c_str(), r.errors, out.c_str());
  g_errors += r.errors;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, connections = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--connections") connections = std::atoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/web-origin-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  fs::create_directories(dir + "/www");
  std::ofstream(dir + "/www/small.json") << R"({"ok":true,"items":[1,2,3],"name":"bench"})";
  std::ofstream(dir + "/www/big.bin") << std::string(1 << 20, 'b');
  for (const char* name : {"cached.json", "fresh.json", "cookie.json"}) {
    fs::copy_file(dir + "/www/small.json", dir + "/www/" + name);
  }

  const int backendPort = freePort();
  Nginx backend(dir + "/backend",
                fmt::format("server {{ listen 127.0.0.1:{}; root {}/www; types {{ application/json json; }}\n"
                            "    location = /cached.json {{ add_header Cache-Control \"max-age=60\"; }}\n"
                            "    location = /fresh.json {{ add_header Cache-Control \"no-cache\"; }}\n"
                            "    location = /cookie.json {{ add_header Set-Cookie \"sid=$request_id; Max-Age=3600; Path=/\"; }} }}",
                            backendPort, dir));
  const int nginxPort = freePort();
  Nginx front(dir + "/front", fmt::format("upstream b {{ server 127.0.0.1:{}; keepalive 32; }}\n"
                                          "  server {{ listen 127.0.0.1:{}; location / {{ proxy_pass http://b; "
                                          "proxy_http_version 1.1; proxy_set_header Connection \"\"; "
                                          "proxy_buffering off; }} }}",
                                          backendPort, nginxPort));
  if (!waitListening(backendPort) || !waitListening(nginxPort)) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }

  // An origin in front of the backend as the program makes one (the transport through its
  // response cache, the app's cookie jar), with or without the same-user check on new
  // connections; it serves until it goes.
  struct Origin {
    net::BackendTransport transport;
    std::stop_source owner;
    webapps::web::webResponseCache cache;
    std::unique_ptr<webapps::web::webCachedTransport> cached;
    webapps::web::webServiceView view;
    std::string sessionCookie;
    std::unique_ptr<net::StreamServer> server;
  };
  auto startOrigin = [&](bool sameUserCheck, const std::string& instanceID) {
    auto o = std::make_unique<Origin>();
    auto listener = net::ListenTCP("127.0.0.1", 0);
    const int port = net::BoundPort(listener->get());
    o->view.appID = "bench";
    o->view.instanceID = instanceID;
    o->view.origin = "http://127.0.0.1:" + std::to_string(port);
    auto [session, sessionCookie] = originSession(port);
    o->view.session = session;
    o->sessionCookie = sessionCookie;
    o->view.bridgeToken = "bridge-x";
    o->view.backendPort = backendPort;
    o->view.locale = "en-US";
    o->cached = std::make_unique<webapps::web::webCachedTransport>(&o->transport, &o->cache,
                                                                   CancelToken(o->owner.get_token()));
    o->view.transport = o->cached.get();
    o->view.cache = &o->cache;
    o->view.cookies = webapps::web::webCookieJar::load(dir + "/cookies/" + instanceID + ".json").value();
    net::StreamServerOptions so;
    if (sameUserCheck) so.admit = [](const net::StreamConnInfo& c) { return net::PeerIsCurrentUser(c.fd); };
    std::vector<UniqueFD> ls;
    ls.push_back(std::move(*listener));
    o->server = net::StreamServer::Serve(std::move(ls), so, webapps::web::proxyHandler(&o->view, packages::WebRuntimeSpec{}))
                    .value();
    return o;
  };

  std::printf("%d s per run, %d connections, 2 wrk threads, load average (1 min) %s\n", seconds, connections,
              loadAverage().c_str());
  {
    auto checked = startOrigin(true, "i1");
    auto unchecked = startOrigin(false, "i3");
    // Each path through nginx and through the origins one right after the other, so that the
    // machine's load is about the same for the figures of one line.
    for (const char* path : {"/small.json", "/big.bin"}) {
      auto peer = runWrk(fmt::format("http://127.0.0.1:{}{}", nginxPort, path), seconds, connections);
      auto ours = runWrk(checked->view.origin + path, seconds, connections, checked->sessionCookie);
      auto plain = runWrk(unchecked->view.origin + path, seconds, connections, unchecked->sessionCookie);
      // The backend asked directly: the most any proxy in front of it can answer.
      auto direct = runWrk(fmt::format("http://127.0.0.1:{}{}", backendPort, path), seconds, connections);
      std::printf("%-12s nginx %10.0f rps p99 %-10s | origin %10.0f rps p99 %-10s ratio %.2f | origin without "
                  "same-user check %10.0f rps p99 %s | backend directly %10.0f rps | load %s\n",
                  path, peer.rps, peer.p99.c_str(), ours.rps, ours.p99.c_str(), peer.rps > 0 ? ours.rps / peer.rps : 0.0,
                  plain.rps, plain.p99.c_str(), direct.rps, loadAverage().c_str());
    }
  }
  // The response cache and the cookie jar.
  {
    net::BackendTransport transport;
    std::stop_source owner;
    webapps::web::webResponseCache cache;
    webapps::web::webCachedTransport cached(&transport, &cache, CancelToken(owner.get_token()));
    auto listener = net::ListenTCP("127.0.0.1", 0);
    const int port = net::BoundPort(listener->get());
    webapps::web::webServiceView view;
    view.appID = "bench";
    view.instanceID = "i2";
    view.origin = "http://127.0.0.1:" + std::to_string(port);
    view.backendPort = backendPort;
    auto [session, sessionCookie] = originSession(port);
    view.session = session;
    view.transport = &cached;
    view.cache = &cache;
    view.cookies = webapps::web::webCookieJar::load(dir + "/cookies/bench.json").value();
    std::vector<UniqueFD> ls;
    ls.push_back(std::move(*listener));
    auto server = net::StreamServer::Serve(std::move(ls), net::StreamServerOptions{},
                                           webapps::web::proxyHandler(&view, packages::WebRuntimeSpec{}));
    auto hit = runWrk(view.origin + "/cached.json", seconds, connections, sessionCookie);
    auto miss = runWrk(view.origin + "/fresh.json", seconds, connections, sessionCookie);
    const auto counters = cache.snapshot();
    auto plain = runWrk(view.origin + "/small.json", seconds, connections, sessionCookie);
    auto cookie = runWrk(view.origin + "/cookie.json", seconds, connections, sessionCookie);
    std::printf("small JSON  cache hits %10.0f rps p99 %-10s | fetched each time %10.0f rps p99 %-10s ratio %.2f "
                "(hits %llu, misses %llu)\n",
                hit.rps, hit.p99.c_str(), miss.rps, miss.p99.c_str(), miss.rps > 0 ? hit.rps / miss.rps : 0.0,
                static_cast<unsigned long long>(counters.hits), static_cast<unsigned long long>(counters.misses));
    std::printf("small JSON  no cookie %10.0f rps p99 %-10s | persistent cookie each answer %10.0f rps p99 %-10s "
                "ratio %.2f\n",
                plain.rps, plain.p99.c_str(), cookie.rps, cookie.p99.c_str(), plain.rps > 0 ? cookie.rps / plain.rps : 0.0);
  }
  // The check's own cost: one lookup per new connection.
  {
    auto l = net::ListenTCP("127.0.0.1", 0);
    const int port = net::BoundPort(l->get());
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = ::accept(l->get(), nullptr, nullptr);
    const int n = 2000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!net::PeerIsCurrentUser(s)) ++g_errors;
    }
    auto us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
    // Beside it, one pass over the kernel's socket tables, what finding the row there costs.
    size_t rows = 0;
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      rows = 0;
      for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        (void)net::ScanSocketTable(table, [&](const net::SocketTableRow&) { return ++rows, false; });
      }
    }
    auto scan = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count() / 20;
    std::printf("same-user check: %.1f us per new connection | one read of the socket tables (%zu rows) %.1f us\n",
                us, rows, scan);
    ::close(s);
    ::close(c);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("load average (1 min) %s, errors %ld\n", loadAverage().c_str(), g_errors);
  return g_errors == 0 ? 0 : 1;
}

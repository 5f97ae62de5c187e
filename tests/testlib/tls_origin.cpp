/*
 * Runs real HTTPS servers for tests as child processes, after making their certificates with the
 * openssl command. Test and server share files in a work directory: routes or configuration go out
 * through them, recorded requests and logs are read back. Both Start functions keep the child in
 * the returned object before they wait for a sign of readiness, so a failed start also ends it
 * through the destructor. A change while running is a file write, followed for nginx by a signal
 * and a watch on its error log.
 */
#include "testlib/tls_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "base/files.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

namespace {

bool runOpenssl(const std::vector<std::string>& args, std::string& error) {
  std::string line = "openssl";
  // Single quotes keep an argument with spaces, such as the CA's subject, one shell word.
  for (const auto& a : args) line += " '" + a + "'";
  auto r = RunShell(line + " 2>&1", ShellErrors::kCombine);
  if (!r.ok()) {
    error = "openssl failed: " + r.output;
    return false;
  }
  return true;
}

}  // namespace

bool MakeTestCertificates(const std::string& dir, const std::vector<std::string>& ips, TestCertificates& out,
                          std::string& error) {
  if (FindOnPath("openssl").empty()) {
    error = "openssl is required";
    return false;
  }
  // Throws if the directory cannot be made; an existing one is fine.
  std::filesystem::create_directories(dir);
  const std::string ca = dir + "/ca.pem", caKey = dir + "/ca.key";
  const std::string cert = dir + "/server.pem", key = dir + "/server.key";
  const std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
  std::string san = "subjectAltName=DNS:localhost";
  // Clients match an address against IP entries, not DNS ones, hence the prefix: two addresses
  // give DNS:localhost,IP:first,IP:second.
  for (const auto& ip : ips) san += ",IP:" + ip;
  // Signing a request does not by default copy extensions from it, so they come from a file of
  // their own.
  WriteFileOrDie(ext, san + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n");
  // Shared by both key-making commands; -nodes leaves the keys unencrypted, so nothing stops to
  // ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> mkCA = {"req", "-x509"};
  mkCA.insert(mkCA.end(), ec.begin(), ec.end());
  mkCA.insert(mkCA.end(), {"-keyout", caKey, "-out", ca, "-days", "2", "-subj", "/CN=Quarnel Test Origin CA",
                           "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> mkCSR = {"req"};
  mkCSR.insert(mkCSR.end(), ec.begin(), ec.end());
  mkCSR.insert(mkCSR.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=test-origin"});
  const std::vector<std::string> sign = {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
                                         "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", ext};
  // The order matters: signing reads the CA pair and the request that the first two commands
  // write. The first failure ends the chain, and out stays untouched.
  if (!runOpenssl(mkCA, error) || !runOpenssl(mkCSR, error) || !runOpenssl(sign, error)) return false;
  out = TestCertificates{ca, cert, key};
  return true;
}

std::unique_ptr<TlsOrigin> TlsOrigin::Start(const std::string& workDir, std::string& error, const Options& options) {
  const std::string python = FindOnPath("python3");
  if (python.empty()) {
    error = "python3 is required";
    return nullptr;
  }
  const std::string script = TestSourceDir() + "/tests/testlib/tls_origin_server.py";
  std::unique_ptr<TlsOrigin> origin(new TlsOrigin());
  std::vector<std::string> ips = {"127.0.0.1"};
  // The loopback address is already listed, so the default host is not added twice.
  if (options.host != "127.0.0.1") ips.push_back(options.host);
  if (!MakeTestCertificates(workDir + "/certs", ips, origin->certs_, error)) return nullptr;
  origin->host_ = options.host;
  origin->routesFile_ = workDir + "/routes.json";
  origin->recordFile_ = workDir + "/requests.jsonl";
  WriteFileOrDie(origin->routesFile_, "{}");
  WriteFileOrDie(origin->recordFile_, "");

  proc::SpawnOptions so;
  so.argv = options.execPrefix;
  for (const std::string& a :
       {python, script, std::string("--cert"), origin->certs_.certFile, std::string("--key"), origin->certs_.keyFile,
        std::string("--routes"), origin->routesFile_, std::string("--record"), origin->recordFile_,
        std::string("--host"), options.host, std::string("--port"), std::to_string(options.port),
        std::string("--alert"), std::string(options.alertEveryHandshake ? "1" : "0")}) {
    so.argv.push_back(a);
  }
  // With a prefix the program to run is the prefix's first word, and python is only one of its
  // arguments.
  so.path = so.argv.front();
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(so);
  if (!child) {
    error = child.error().message();
    return nullptr;
  }
  // Stored before the wait below, so that returning nullptr from there still kills and reaps the
  // server.
  origin->pid_ = child->pid();
  const int fd = child->ReleaseStdout();
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Reads until the first newline or for 60 s. Polling in 200 ms steps keeps the deadline checked
  // while the server is silent; end of file means it closed its output, and waiting longer is
  // pointless.
  while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.rfind("LISTENING ", 0) != 0) {
    error = "TLS origin did not start: " + out;
    return nullptr;
  }
  // "LISTENING " is 10 characters long, so "LISTENING 40123" gives 40123. With port 0 requested,
  // the real port is known only from here.
  origin->port_ = std::atoi(out.c_str() + 10);
  return origin;
}

TlsOrigin::~TlsOrigin() {
  // pid_ is still -1 when Start failed before the spawn, and kill with -1 would signal every
  // process the user may signal.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TlsOrigin::URL(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

void TlsOrigin::SetRoutes(const json& routes) {
  json withGeneration = routes;
  // The rising number makes the file differ even when the same routes are set twice. The routes
  // must be a JSON object or null, since a key is added.
  withGeneration["_generation"] = ++generation_;
  const std::string tmp = routesFile_ + ".tmp";
  WriteFileOrDie(tmp, withGeneration.dump());
  // A rename within one directory replaces the file in one step, so the server reads the old
  // routes or the new ones, not half of them.
  std::filesystem::rename(tmp, routesFile_);
}

std::vector<json> TlsOrigin::Requests() const {
  std::vector<json> out;
  for (const auto& line : Split(ReadFileOrEmpty(recordFile_), "\n")) {
    if (TrimSpace(line).empty()) continue;
    // Parsing without exceptions: a line the server has only half written is skipped now and can
    // be read whole by a later call.
    json j = json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

void TlsOrigin::ClearRequests() { WriteFileOrDie(recordFile_, ""); }

// ---- nginx ----

namespace {

// Only a TCP connect, closed at once without a TLS handshake. Start waits for it to succeed, Stop
// for it to fail.
bool acceptsOn(const std::string& address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string TlsNginx::ProxyTo(int port) {
  return fmt::format(
      "      proxy_pass http://127.0.0.1:{};\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Host $host;\n"
      "      proxy_set_header Connection \"\";\n"
      "      proxy_set_header X-Forwarded-Proto https;\n"
      "      proxy_buffering off;\n",
      port);
}

std::string TlsNginx::AnswerStatus(int status) {
  // The doubled backslash leaves \n in the configuration text, where nginx itself turns it into a
  // line break.
  return fmt::format("      return {} \"error code: 1033\\n\";\n", status);
}

// Doubled braces are literal ones for fmt. The notice level is needed because Reload looks for a
// message nginx logs at that level, and a single worker makes one such message mean that the old
// configuration is gone. As root, the workers stay root, so they can use the temporary folder.
std::string TlsNginx::config(const std::string& location) const {
  const std::string& dir = dir_.path();
  return fmt::format(
      "{user}worker_processes 1;\n"
      "pid {dir}/nginx.pid;\n"
      "error_log {dir}/error.log notice;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "  access_log {dir}/access.log;\n"
      "  client_body_temp_path {dir}/body;\n"
      "  proxy_temp_path {dir}/proxy;\n"
      "  fastcgi_temp_path {dir}/fastcgi;\n"
      "  uwsgi_temp_path {dir}/uwsgi;\n"
      "  scgi_temp_path {dir}/scgi;\n"
      "  server {{\n"
      "    listen {address}:443 ssl;\n"
      "    ssl_certificate {cert};\n"
      "    ssl_certificate_key {key};\n"
      "    location / {{\n"
      "{location}"
      "    }}\n"
      "  }}\n"
      "}}\n",
      fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", dir), fmt::arg("address", address_),
      fmt::arg("cert", certs_.certFile), fmt::arg("key", certs_.keyFile), fmt::arg("location", location));
}

Result<std::unique_ptr<TlsNginx>> TlsNginx::Start(const std::string& address, const TestCertificates& certs,
                                                  const std::string& location) {
  // /usr/sbin is often not on an ordinary user's PATH, so it is tried first.
  std::string nginx = ::access("/usr/sbin/nginx", X_OK) == 0 ? std::string("/usr/sbin/nginx") : FindOnPath("nginx");
  if (nginx.empty()) return Fail("nginx is not installed (Debian package nginx)");
  std::unique_ptr<TlsNginx> server(new TlsNginx());
  server->address_ = address;
  server->certs_ = certs;
  const std::string& dir = server->dir_.path();
  WriteFileOrDie(dir + "/nginx.conf", server->config(location));
  proc::SpawnOptions spawn;
  spawn.path = nginx;
  // -e sends even errors found before the configuration is read to the file ErrorLog returns.
  // Without a daemon the spawned pid is the master's, which Reload and Stop signal.
  spawn.argv = {nginx, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"};
  spawn.stdout_mode = proc::Stdio::kNull;
  spawn.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(spawn);
  if (!child) return Fail(child.error());
  server->child_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (acceptsOn(address, 443)) return server;
    // Also the pause between two connection attempts; a value inside the result means nginx has
    // exited.
    auto ended = server->child_.WaitFor(std::chrono::milliseconds(20));
    if (ended && ended->has_value()) return Fail("nginx exited at start: " + server->ErrorLog());
  }
  return Fail("nginx is not listening within 30 s: " + server->ErrorLog());
}

Status TlsNginx::Reload(const std::string& location) {
  // The new configuration is in effect once the old worker has stopped accepting.
  auto retired = [this] {
    const std::string log = ErrorLog();
    size_t n = 0;
    for (size_t at = log.find("gracefully shutting down"); at != std::string::npos;
         at = log.find("gracefully shutting down", at + 1)) {
      ++n;
    }
    return n;
  };
  // Counted before the signal, as a quick worker could otherwise already be in the count. A second
  // Reload starts from 1 and waits for 2.
  const size_t before = retired();
  WriteFileOrDie(dir_.path() + "/nginx.conf", config(location));
  if (::kill(child_.pid(), SIGHUP) != 0) return Fail("cannot signal nginx");
  // A configuration nginx rejects leaves the old worker running, so the count stays the same and
  // this ends after 3000 pauses of 10 ms with the error log.
  for (int i = 0; i < 3000; ++i) {
    if (retired() > before) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("nginx did not reload within 30 s: " + ErrorLog());
}

void TlsNginx::Stop() {
  // Makes a second call harmless, such as the destructor's after an explicit Stop, and covers a
  // Start that failed before the spawn.
  if (stopped_ || child_.pid() <= 0) return;
  stopped_ = true;
  (void)proc::SignalGroup(child_.pid(), SIGKILL);
  (void)child_.Wait();
  // The workers go a moment after the master; stopped means connections are refused.
  for (int i = 0; i < 3000 && acceptsOn(address_, 443); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TlsNginx::~TlsNginx() { Stop(); }

std::string TlsNginx::AccessLog() const { return ReadFileOrEmpty(dir_.path() + "/access.log"); }
std::string TlsNginx::ErrorLog() const { return ReadFileOrEmpty(dir_.path() + "/error.log"); }

}  // namespace quarnel::testing


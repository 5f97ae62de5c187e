// The recording loopback server of the cloud request tests (echo_server.py beside this file),
// plainly or over TLS with a certificate the test makes with openssl.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/ready_child.h"
#include "testlib/test_support.h"

namespace quarnel::connectors::testing {

// One recorded request.
struct Recorded {
  int port = 0;
  int conn = 0;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string alpn;

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return "";
  }
};

class EchoServer {
 public:
  ~EchoServer() { Stop(); }

  // Starts the server; with a certificate and key it speaks TLS and offers the ALPN
  // protocols. Answers why it could not start ("" when it runs).
  std::string Start(const std::string& recordPath, const std::vector<std::string>& tls = {}) {
    record_ = recordPath;
    auto python = LookPath("python3");
    if (!python) return "python3 is not installed";
    proc::SpawnOptions o;
    o.path = *python;
    o.argv = {"python3", quarnel::testing::TestSourceDir() + "/tests/connectors/cloud/echo_server.py", recordPath};
    o.argv.insert(o.argv.end(), tls.begin(), tls.end());
    o.stdin_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return "cannot start the echo server: " + child.error().text();
    child_ = std::make_unique<proc::Child>(std::move(*child));
    std::string line;
    if (auto why = quarnel::testing::readReadyLine(*child_, line, "the echo server"); !why.empty()) return why;
    if (std::sscanf(line.c_str(), "READY %d %d %d", &port_, &second_, &closing_) < 2) return "unexpected line: " + line;
    return "";
  }

  void Stop() { quarnel::testing::stopChild(child_); }

  int port() const { return port_; }
  int secondPort() const { return second_; }
  // The listener that closes every connection without an answer (after the TLS handshake).
  int closingPort() const { return closing_; }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Every request recorded so far, in arrival order.
  std::vector<Recorded> Requests() const {
    std::vector<Recorded> out;
    for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty(record_), "\n")) {
      if (TrimSpace(line).empty()) continue;
      const json j = json::parse(line);
      Recorded r;
      r.port = j["port"];
      r.conn = j["conn"];
      r.method = j["method"];
      r.target = j["target"];
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      r.body = *Base64Decode(j["body"].get<std::string>());
      if (j.contains("alpn") && j["alpn"].is_string()) r.alpn = j["alpn"];
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::string record_;
  std::unique_ptr<proc::Child> child_;
  int port_ = 0;
  int second_ = 0;
  int closing_ = 0;
};

// A self-signed certificate for 127.0.0.1 (cert.pem, key.pem under dir); "" when made, else
// why not.
inline std::string MakeLoopbackCertificate(const std::string& dir) {
  auto run = quarnel::testing::RunShell("mkdir -p '" + dir + "' && cd '" + dir +
                                            "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem "
                                            "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>&1",
                                        quarnel::testing::ShellErrors::kCombine);
  return run.ok() ? "" : "openssl failed: " + run.output;
}

}  // namespace quarnel::connectors::testing

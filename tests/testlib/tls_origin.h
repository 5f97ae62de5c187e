// HTTPS origins for tests of outbound checks: a test CA with a server certificate for given
// IP addresses (made with the openssl command at run time; no key is committed), and a
// scriptable python3 HTTPS server that serves routes from a JSON file the test rewrites and
// records every request's path and headers.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

struct TestCertificates {
  std::string caFile;    // PEM of the test CA, for clients to trust
  std::string certFile;  // the server certificate
  std::string keyFile;   // its key
};

// Makes a CA and a server certificate whose subject alternative names are the IP addresses
// (and "localhost") under `dir`. False with the reason in `error` when openssl fails.
bool MakeTestCertificates(const std::string& dir, const std::vector<std::string>& ips, TestCertificates& out,
                          std::string& error);

class TlsOrigin {
 public:
  struct Options {
    std::string host = "127.0.0.1";  // the address it listens on
    int port = 0;                    // 0: a free one
    // Ends every TLS handshake with the alert "handshake failure".
    bool alertEveryHandshake = false;
    // Words that start the server elsewhere (a network namespace's "ip netns exec <name>").
    std::vector<std::string> execPrefix;
  };
  // Makes the certificates (for 127.0.0.1 and the host) under `workDir` and starts the server.
  // nullptr with the reason in `error` on failure.
  static std::unique_ptr<TlsOrigin> Start(const std::string& workDir, std::string& error, const Options& options);
  static std::unique_ptr<TlsOrigin> Start(const std::string& workDir, std::string& error) {
    return Start(workDir, error, Options{});
  }
  ~TlsOrigin();
  TlsOrigin(const TlsOrigin&) = delete;
  TlsOrigin& operator=(const TlsOrigin&) = delete;

  int port() const { return port_; }
  const std::string& caFile() const { return certs_.caFile; }
  const TestCertificates& certificates() const { return certs_; }
  // "https://<host>:<port><path>"
  std::string URL(const std::string& path) const;
  // Replaces the routes (see tls_origin_server.py); the next request sees them, and the
  // request counts of "failFirst" start again.
  void SetRoutes(const json& routes);
  // The requests so far, oldest first: {method, path, headers (lower-case names)}.
  std::vector<json> Requests() const;
  void ClearRequests();

 private:
  TlsOrigin() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string host_;
  std::string routesFile_;
  std::string recordFile_;
  int generation_ = 0;
  TestCertificates certs_;
};

// Debian's nginx as a TLS origin on <address>:443 (the way a tunnel's edge or the user's own
// proxy stands in front of a local server), started as the test's own process (no daemon)
// with its configuration in a temporary folder; the body of its one location can be replaced
// and the running nginx reloaded. Stopped with its whole process group when it goes.
class TlsNginx {
 public:
  // The body of a location that proxies to http://127.0.0.1:<port> as a tunnel does (the
  // public host passed on as Host, X-Forwarded-Proto https).
  static std::string ProxyTo(int port);
  // The body of a location that answers every request with `status` (a tunnel edge whose
  // origin is not connected yet answers 530).
  static std::string AnswerStatus(int status);

  // Starts nginx listening on address:443 with the certificate; returns once it accepts
  // connections (from the caller's network namespace).
  static Result<std::unique_ptr<TlsNginx>> Start(const std::string& address, const TestCertificates& certs,
                                                 const std::string& location);
  ~TlsNginx();
  TlsNginx(const TlsNginx&) = delete;
  TlsNginx& operator=(const TlsNginx&) = delete;

  // Writes the new location, signals the master to reload and returns once the old worker
  // has stopped accepting connections.
  Status Reload(const std::string& location);
  // Ends nginx (its process group) and waits until connections to it are refused.
  void Stop();
  // The access log (one line per request, the status after the request line) and error log.
  std::string AccessLog() const;
  std::string ErrorLog() const;

 private:
  TlsNginx() = default;
  std::string config(const std::string& location) const;
  TempDir dir_;
  std::string address_;
  TestCertificates certs_;
  proc::Child child_;
  bool stopped_ = false;
};

}  // namespace quarnel::testing

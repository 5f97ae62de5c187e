// A real nginx (Debian's `nginx`) as a reverse proxy in front of a loopback server, the way a
// tunnel or the user's own proxy stands in front of it, or with a server block of the
// caller's own: started as the test's own process
// (no daemon) on a free loopback port with a configuration and prefix in a temporary folder,
// and stopped with its whole process group when the object goes.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

// Why nginx cannot be started here ("" when it can).
std::string NginxUnavailable();

struct NginxProxyOptions {
  // The server behind the proxy: http://127.0.0.1:<upstream_port>.
  int upstream_port = 0;
  // What the proxy sends as Host: an nginx value, by default the Host the client sent (a
  // tunnel passes on the public host name it was reached by).
  std::string host_header = "$http_host";
  // The X-Forwarded-Proto it adds ("" adds none).
  std::string forwarded_proto = "https";
  // Directives of the server block in place of the proxy location (nginx serving on its
  // own: a WebDAV folder, for example); the proxy settings above are then unused.
  std::string server_config;
};

class NginxProxy {
 public:
  static Result<std::unique_ptr<NginxProxy>> Start(const NginxProxyOptions& options);
  // Ends the master and its workers (their process group) and reaps the master.
  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // The proxy's error log (for failure messages).
  std::string ErrorLog() const;

 private:
  NginxProxy() = default;
  TempDir dir_;
  proc::Child child_;
  int port_ = 0;
};

}  // namespace quarnel::testing

// A loopback HTTPS server for tests of downloads: a Node script started as a child
// with a certificate for 127.0.0.1 signed by a test CA that the tests make with the openssl
// command at run time (no key is committed). Clients trust it through the CA file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace quarnel::testing {

// The source tree: $QUARNEL_TEST_SOURCE_DIR, else the source folder recorded in the build
// folder's CMakeCache.txt (found from the test binary's own path).
std::string TestSourceDir();

// A program's full path on PATH, or "" when absent.
std::string FindOnPath(const std::string& name);

class HttpsFixtureServer {
 public:
  // Makes the CA and the server certificate under `workDir` and starts the server, which
  // serves the files under `filesRoot` at /files/. On failure returns nullptr with the
  // reason in `error`.
  static std::unique_ptr<HttpsFixtureServer> Start(const std::string& workDir,
                                                   const std::string& filesRoot, std::string& error);
  ~HttpsFixtureServer();
  HttpsFixtureServer(const HttpsFixtureServer&) = delete;
  HttpsFixtureServer& operator=(const HttpsFixtureServer&) = delete;

  int port() const { return port_; }
  // The PEM file of the test CA, for ClientRequest::ca_file.
  const std::string& caFile() const { return caFile_; }
  // "https://127.0.0.1:<port><path>"
  std::string URL(const std::string& path) const;

 private:
  HttpsFixtureServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string caFile_;
};

}  // namespace quarnel::testing

// Skips the test when the named program is missing, except under CI=true, where a missing
// program fails the test.
#define QUARNEL_REQUIRE_PROGRAM(name)                                                   \
  do {                                                                                  \
    if (::quarnel::testing::FindOnPath(name).empty()) {                                 \
      if (::quarnel::testing::UnderCI()) FAIL() << name << " is required under CI";    \
      GTEST_SKIP() << name << " is not installed";                                      \
    }                                                                                   \
  } while (0)

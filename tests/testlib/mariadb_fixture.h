// A real MariaDB server for the tests of the MySQL sources and the MySQL copy: Debian's
// mariadbd started by the test in its own process group, with a fresh data folder in a
// temporary folder, listening on a free loopback port (and a socket for the root account,
// which logs in by socket only). The packaged service is never used. Accounts the code under
// test uses are real password accounts reached over TCP.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

class MariaDBFixture {
 public:
  struct Options {
    // TLS with a certificate made by the openssl tool; without it the server runs with
    // --skip-ssl.
    bool tls = false;
  };
  // The account every server gets: 'qt'@'127.0.0.1' on the database qt only.
  static constexpr const char* kDatabase = "qt";
  static constexpr const char* kUser = "qt";
  static constexpr const char* kPassword = "p@ss/w0rd";

  // Why the server cannot run here ("" when it can).
  static std::string Unavailable();
  static Result<std::unique_ptr<MariaDBFixture>> Start(Options options);
  // The plain server of this test process, started on first use and stopped at exit.
  static Result<MariaDBFixture*> Shared();
  ~MariaDBFixture();
  MariaDBFixture(const MariaDBFixture&) = delete;
  MariaDBFixture& operator=(const MariaDBFixture&) = delete;

  int port() const { return port_; }
  const std::string& socket() const { return socket_; }
  // Runs statements as root through the mariadb client; its output (tab-separated, no
  // column names), or its error output as the failure.
  Result<std::string> Sql(const std::string& statements) const;
  // A fresh database and a password account '<name>'@'127.0.0.1' granted on it alone.
  Status CreateAccount(const std::string& name, const std::string& password) const;
  // The server's error log so far.
  std::string Log() const;

 private:
  MariaDBFixture() = default;
  void Stop();

  TempDir dir_;
  proc::Child child_;
  int port_ = 0;
  std::string socket_;
};

}  // namespace quarnel::testing

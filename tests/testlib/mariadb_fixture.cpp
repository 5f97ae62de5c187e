/*
 * Sets up a MariaDB data folder, starts the server on it and waits until it answers over its
 * socket, then creates the default account. A start that lost its port to another program is
 * repeated on a new one. Root statements go through the command-line client and the socket, while
 * the accounts made here are for TCP from 127.0.0.1. The server, its logs and the client's files
 * share one temporary folder, and the destructor stops the server.
 */
#include "testlib/mariadb_fixture.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/core.h>

#include "testlib/loopback_port.h"

namespace quarnel::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kServer = "/usr/sbin/mariadbd";
constexpr const char* kInstallDB = "/usr/bin/mariadb-install-db";
constexpr const char* kClient = "/usr/bin/mariadb";
constexpr const char* kAdmin = "/usr/bin/mariadb-admin";

// The name goes to both the install script and the server as --user; mariadbd refuses to run as
// root unless told so by that option.
std::string currentUser() {
  if (passwd* pw = getpwuid(geteuid()); pw != nullptr) return pw->pw_name;
  return "root";
}

}  // namespace

std::string MariaDBFixture::Unavailable() {
  for (const char* tool : {kServer, kInstallDB}) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed (Debian package mariadb-server)";
  }
  for (const char* tool : {kClient, kAdmin}) {
    if (access(tool, X_OK) != 0) return std::string(tool) + " is not installed (Debian package mariadb-client)";
  }
  return "";
}

Result<std::unique_ptr<MariaDBFixture>> MariaDBFixture::Start(Options options) {
  if (auto why = Unavailable(); !why.empty()) return Fail(why);
  std::unique_ptr<MariaDBFixture> f(new MariaDBFixture());
  const std::string d = f->dir_.path();
  std::filesystem::permissions(d, std::filesystem::perms(0755));
  f->socket_ = d + "/s.sock";
  // A Unix socket address on Linux has 108 bytes for the path with its ending NUL, so 107
  // characters is the longest that fits.
  if (f->socket_.size() >= 108) return Fail("mariadb fixture: socket path too long: " + f->socket_);
  const std::string user = currentUser();
  // A temporary folder of the server's own: bootstraps running side by side in /tmp trip over
  // each other's temporary tables.
  std::filesystem::create_directories(d + "/tmp");
  // Socket authentication gives root no password to send, which the ping and Sql() rely on. The
  // output goes to a file so that the failure below can quote it.
  auto install = RunShell(fmt::format("TMPDIR='{}/tmp' {} --no-defaults --datadir='{}/data' --auth-root-authentication-method=socket "
                                      "--skip-test-db --user='{}' >'{}/install.log' 2>&1",
                                      d, kInstallDB, d, user, d),
                          ShellErrors::kCombine);
  if (!install.ok()) return Fail("mariadb fixture: mariadb-install-db failed: " + ReadFileOrEmpty(d + "/install.log"));
  std::vector<std::string> tlsArgs = {"--skip-ssl"};
  if (options.tls) {
    auto cert = RunShell(fmt::format("cd '{}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem "
                                     "-out cert.pem -days 2 -subj /CN=127.0.0.1 >openssl.log 2>&1",
                                     d),
                         ShellErrors::kCombine);
    if (!cert.ok()) return Fail("mariadb fixture: openssl failed: " + ReadFileOrEmpty(d + "/openssl.log"));
    // The certificate is self-signed, so the same file serves as its own CA.
    tlsArgs = {"--ssl-ca=" + d + "/cert.pem", "--ssl-cert=" + d + "/cert.pem", "--ssl-key=" + d + "/key.pem"};
  }
  // Goes through the socket, so it tests the server this fixture started and not another program
  // that holds the TCP port.
  const std::string ping =
      fmt::format("{} --no-defaults --socket='{}' -uroot --connect-timeout=2 ping >/dev/null 2>&1", kAdmin, f->socket_);
  // The port was free when picked, but another program may bind it before the server does; the
  // server then ends at start, and is started again on another port.
  for (int attempt = 1;; ++attempt) {
    f->port_ = FreeLoopbackPort();
    // Log() must show this attempt only: a bind error left from the attempt before would make any
    // other failure look like a taken port.
    std::filesystem::remove(d + "/error.log");
    proc::SpawnOptions spawn;
    spawn.path = kServer;
    spawn.argv = {kServer,
                  "--no-defaults",
                  "--datadir=" + d + "/data",
                  "--socket=" + f->socket_,
                  "--port=" + std::to_string(f->port_),
                  "--bind-address=127.0.0.1",
                  "--skip-name-resolve",
                  "--user=" + user,
                  "--innodb-buffer-pool-size=32M",
                  "--tmpdir=" + d + "/tmp",
                  "--pid-file=" + d + "/mariadbd.pid",
                  "--log-error=" + d + "/error.log"};
    spawn.argv.insert(spawn.argv.end(), tlsArgs.begin(), tlsArgs.end());
    spawn.stdout_mode = proc::Stdio::kNull;
    spawn.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(spawn);
    if (!child) return Fail(child.error());
    // Handed over before the waiting starts, so that each failure return below destroys the
    // fixture and with it stops the server.
    f->child_ = std::move(*child);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool portTaken = false;
    for (;;) {
      if (RunShell(ping).ok()) break;
      // Serves as the pause between two pings and also notices a server that has ended, so a
      // failed start is reported without waiting for the deadline.
      auto ended = f->child_.WaitFor(100ms);
      if (ended && ended->has_value()) {
        // 98 is EADDRINUSE on Linux. Attempts 1 to 4 leave the inner loop with portTaken set and
        // go round again with a new port; the fifth fails with the log.
        portTaken = f->Log().find("Bind on TCP/IP port. Got error: 98") != std::string::npos;
        if (portTaken && attempt < 5) break;
        return Fail("mariadb fixture: mariadbd ended at start: " + f->Log());
      }
      if (std::chrono::steady_clock::now() > deadline) return Fail("mariadb fixture: no answer within 60 s: " + f->Log());
    }
    if (!portTaken) break;
  }
  if (auto st = f->CreateAccount(kUser, kPassword); !st) return Fail(st.error());
  return f;
}

// The lock is held during the start, so callers that come meanwhile wait and get the same server.
// A failure is kept too: later calls return it at once instead of trying again. The pointer stays
// owned by this function.
Result<MariaDBFixture*> MariaDBFixture::Shared() {
  static std::mutex mu;
  static std::unique_ptr<MariaDBFixture> shared;
  static Error failed;
  std::lock_guard lock(mu);
  if (shared) return shared.get();
  if (!failed.empty()) return Fail(failed);
  auto started = Start({});
  if (!started) {
    failed = started.error();
    return Fail(failed);
  }
  shared = std::move(*started);
  return shared.get();
}

// The mutex is shared by all fixtures of the process; it keeps two calls from overwriting the
// fixed file names below. Passing the statements in a file spares them the shell's quoting. The
// client stops at the first error, and the statements before it keep their effect.
Result<std::string> MariaDBFixture::Sql(const std::string& statements) const {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const std::string file = dir_.Sub("statements.sql");
  WriteFileOrDie(file, statements);
  auto r = RunShell(fmt::format("{} --no-defaults --socket='{}' -uroot -N -B <'{}' 2>'{}'", kClient, socket_, file,
                                dir_.Sub("client.err")));
  if (!r.ok()) return Fail("mariadb: " + ReadFileOrEmpty(dir_.Sub("client.err")));
  return r.output;
}

Status MariaDBFixture::CreateAccount(const std::string& name, const std::string& password) const {
  // One name serves for the database and the user. An account that exists already keeps its old
  // password. The host part is an address because the server runs with --skip-name-resolve.
  auto r = Sql(fmt::format("CREATE DATABASE IF NOT EXISTS `{0}`;\n"
                           "CREATE USER IF NOT EXISTS '{0}'@'127.0.0.1' IDENTIFIED BY '{1}';\n"
                           "GRANT ALL PRIVILEGES ON `{0}`.* TO '{0}'@'127.0.0.1';\n",
                           name, password));
  if (!r) return Fail(r.error());
  return Ok();
}

std::string MariaDBFixture::Log() const { return ReadFileOrEmpty(dir_.Sub("error.log")); }

void MariaDBFixture::Stop() {
  // Nothing to do when no server was started or its end was already collected; the pid of a
  // collected process may belong to another one by now.
  if (child_.pid() <= 0 || child_.waited()) return;
  (void)proc::SignalGroup(child_.pid(), SIGTERM);
  // SIGTERM lets the server shut down in order; if it has not ended after 30 seconds, or the wait
  // fails, it is killed and collected.
  auto ended = child_.WaitFor(30s);
  if (!ended || !ended->has_value()) {
    (void)proc::SignalGroup(child_.pid(), SIGKILL);
    (void)child_.Wait();
  }
}

// Runs before the members are destroyed, so the server is stopped before the destructor of its
// folder runs.
MariaDBFixture::~MariaDBFixture() { Stop(); }

}  // namespace quarnel::testing

/*
 * Makes a throwaway CA and a server certificate with openssl, starts a Node script with them as a
 * child process, and learns the server's port from the first line the child prints. Start looks
 * for the programs and the script before it writes any file, and each later step needs the files
 * of the one before. The new object takes the child's pid before the port is known, so its
 * destructor ends the child after a failed start as well as after a good one.
 */
#include "testlib/https_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

// An empty variable counts as unset. The search climbs from the binary's own folder: for
// /src/build/tests/t it tries /src/build/tests, then /src/build. It stops before the root folder,
// and a failed read of the link skips it.
std::string TestSourceDir() {
  if (const char* v = std::getenv("QUARNEL_TEST_SOURCE_DIR"); v != nullptr && *v != '\0') return v;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (auto dir = exe.parent_path(); !ec && dir.has_relative_path(); dir = dir.parent_path()) {
    std::ifstream cache(dir / "CMakeCache.txt");
    std::string line;
    while (std::getline(cache, line)) {
      const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      // Searching backwards from position 0 can match only there, so this is a prefix test:
      // "CMAKE_HOME_DIRECTORY:INTERNAL=/src" gives "/src".
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
  }
  return "";
}

std::string FindOnPath(const std::string& name) {
  auto found = LookPath(name);
  return found ? *found : "";
}

namespace {

// Runs a command; its output goes into `error` on failure.
bool Run(const std::string& program, const std::vector<std::string>& args, std::string& error) {
  ProcessOptions o;
  o.program = program;
  o.args = args;
  o.timeout = std::chrono::seconds(60);
  auto r = RunProcess(o);
  // Without a result there is no output to show; a command that ran and failed is reported below
  // with what it printed.
  if (!r) {
    error = r.error().message();
    return false;
  }
  if (!r->status()) {
    error = program + ": " + r->status().error().message() + "\n" + r->output;
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<HttpsFixtureServer> HttpsFixtureServer::Start(const std::string& workDir,
                                                              const std::string& filesRoot,
                                                              std::string& error) {
  const std::string openssl = FindOnPath("openssl");
  const std::string node = FindOnPath("node");
  if (openssl.empty() || node.empty()) {
    error = "openssl and node are required";
    return nullptr;
  }
  // When the source folder was not found, this path starts at /tests and the check below reports
  // it.
  const std::string script = TestSourceDir() + "/tests/testlib/https_fixture_server.mjs";
  if (!std::filesystem::exists(script)) {
    error = "fixture server script not found: " + script;
    return nullptr;
  }
  std::filesystem::create_directories(workDir);
  const std::string ca = workDir + "/ca.pem", caKey = workDir + "/ca.key";
  const std::string cert = workDir + "/server.pem", key = workDir + "/server.key";
  const std::string csr = workDir + "/server.csr", ext = workDir + "/server.ext";
  WriteFileOrDie(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=CA:FALSE\n"
                      "keyUsage=digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n");
  // Shared by both requests, each of which makes its own P-256 key; -nodes leaves the key files
  // unencrypted, so nothing asks for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> mkCA = {"req", "-x509"};
  mkCA.insert(mkCA.end(), ec.begin(), ec.end());
  mkCA.insert(mkCA.end(), {"-keyout", caKey, "-out", ca, "-days", "2", "-subj", "/CN=Quarnel Test CA",
                           "-addext", "basicConstraints=critical,CA:TRUE",
                           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> mkCSR = {"req"};
  mkCSR.insert(mkCSR.end(), ec.begin(), ec.end());
  mkCSR.insert(mkCSR.end(), {"-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"});
  const std::vector<std::string> sign = {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey,
                                         "-CAcreateserial", "-out", cert, "-days", "2",
                                         "-extfile", ext};
  // The order matters: signing reads the CA's files and the request that the first two commands
  // write. The first failure stops the chain and leaves its reason in `error`.
  if (!Run(openssl, mkCA, error) || !Run(openssl, mkCSR, error) || !Run(openssl, sign, error)) {
    return nullptr;
  }

  proc::SpawnOptions so;
  so.path = node;
  so.argv = {node, script, "--cert", cert, "--key", key, "--root", filesRoot};
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(so);
  if (!child) {
    error = child.error().message();
    return nullptr;
  }
  std::unique_ptr<HttpsFixtureServer> server(new HttpsFixtureServer());
  server->pid_ = child->pid();
  server->caFile_ = ca;
  // The first line of its output names the port.
  const int fd = child->ReleaseStdout();
  std::string out;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The line may arrive in pieces, so they are gathered until a newline. The short poll lets the
  // deadline be checked while the child is silent, and a child that closes its output ends the
  // loop at once.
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
    error = "fixture server did not start: " + out;
    return nullptr;  // the destructor stops the child
  }
  // "LISTENING " is 10 characters long, so "LISTENING 43127" gives 43127.
  server->port_ = std::atoi(out.c_str() + 10);
  return server;
}

HttpsFixtureServer::~HttpsFixtureServer() {
  if (pid_ <= 0) return;
  proc::SignalGroup(pid_, SIGKILL);
  int st = 0;
  // Collects the killed child so that no zombie stays behind; a wait interrupted by a signal is
  // repeated.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

std::string HttpsFixtureServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace quarnel::testing

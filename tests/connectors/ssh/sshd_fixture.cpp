/*
 * Runs an OpenSSH server as a child process, out of files made in a temporary folder. Start makes
 * the keys, the account files and the stub commands, picks a port and calls Launch, which writes
 * the configuration, spawns sshd and waits until its log shows it listening. Restart is Stop
 * followed by Launch, so keys, account, port and log carry over and the host key can change. The
 * destructor goes through Stop as well.
 */
#include "sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"

namespace quarnel::connectors::testing {

namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::WriteFileOrDie;

// An absolute path is needed: sshd refuses to start when it is called by a bare name.
constexpr const char* kSshd = "/usr/sbin/sshd";

// Binds port 0 on loopback so that the kernel chooses a free port, and reads the number back with
// getsockname. The socket is closed again so that sshd can bind the port itself. Returns 0 on
// failure, which Start reports.
int pickPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Gives "" both for a failed command and for one that printed nothing; the callers treat the two
// alike.
std::string sh(const std::string& line) {
  auto r = RunShell(line, quarnel::testing::ShellErrors::kCombine);
  return r.ok() ? TrimSpace(r.output) : "";
}

// The stub of a process manager: prints its name and every argument in brackets.
constexpr const char* kStub =
    "#!/bin/sh\n"
    "printf '%s' \"$(basename \"$0\")\"\n"
    "for a in \"$@\"; do printf ' [%s]' \"$a\"; done\n"
    "echo\n";

}  // namespace

std::string SshdFixture::Unavailable() {
  if (access(kSshd, X_OK) != 0) return "sshd is not installed (Debian package openssh-server)";
  if (access("/usr/bin/unshare", X_OK) != 0) return "unshare is not installed (util-linux)";
  if (access("/usr/bin/ssh-keygen", X_OK) != 0) return "ssh-keygen is not installed (openssh-client)";
  if (geteuid() != 0) return "sshd's privilege separation needs root";
  return "";
}

Result<std::unique_ptr<SshdFixture>> SshdFixture::Start() {
  if (auto why = Unavailable(); !why.empty()) return Fail(why);
  std::unique_ptr<SshdFixture> f(new SshdFixture());
  const std::string d = f->dir_.path();
  // The account is not root, and its home and the stubs lie below this folder, so others need
  // permission to pass through it.
  std::filesystem::permissions(d, std::filesystem::perms(0755));
  // A free uid for the account.
  uid_t uid = 47100;
  while (getpwuid(uid) != nullptr) ++uid;
  // The first number from 47100 up that has no account: if 47100 and 47101 are taken, this is
  // 47102. The passwd line and OwnTree both use it.
  f->uid_ = uid;

  const std::string keys = d + "/keys";
  std::filesystem::create_directories(keys);
  std::filesystem::create_directories(d + "/home/.ssh");
  std::filesystem::create_directories(f->Tree());
  std::filesystem::create_directories(f->Stubs());
  // The && chain stops at the first failing command, so one status covers all the keys. Only the
  // three user keys go into authorized_keys; host and host2 are the two host keys Launch can
  // choose from.
  const std::string gen = fmt::format(
      "cd {k} && ssh-keygen -q -N '' -t ed25519 -C host -f host && "
      "ssh-keygen -q -N '' -t ed25519 -C host2 -f host2 && "
      "ssh-keygen -q -N '' -t ed25519 -C user -f ed25519 && "
      "ssh-keygen -q -N '{pp}' -t ed25519 -C user-pass -f ed25519_pass && "
      "ssh-keygen -q -N '' -t rsa -b 2048 -m PEM -C user-pem -f rsa_pem && "
      "cat ed25519.pub ed25519_pass.pub rsa_pem.pub > {d}/home/.ssh/authorized_keys",
      fmt::arg("k", keys), fmt::arg("pp", f->passphrase_), fmt::arg("d", d));
  if (auto r = RunShell(gen, quarnel::testing::ShellErrors::kCombine); !r.ok()) {
    return Fail("sshd fixture: ssh-keygen failed: " + r.output);
  }
  const std::string hash = sh("openssl passwd -6 '" + f->password_ + "'");
  if (hash.empty()) return Fail("sshd fixture: openssl passwd failed");
  // The machine's own entries stay in the copy because sshd looks up its unprivileged user there.
  // The "x" sends password checks to the shadow copy.
  WriteFileOrDie(d + "/passwd", ReadFileOrEmpty("/etc/passwd") +
                                    fmt::format("{}:x:{}:{}::{}/home:/bin/sh\n", f->user_, uid, uid, d));
  WriteFileOrDie(d + "/shadow", ReadFileOrEmpty("/etc/shadow") + fmt::format("{}:{}:19000:0:99999:7:::\n", f->user_, hash));
  std::filesystem::permissions(d + "/shadow", std::filesystem::perms(0600));
  // The stub takes its name from $0, so one script serves every command: "docker ps -a" prints
  // "docker [ps] [-a]".
  for (const char* name : {"docker", "podman", "pm2", "systemctl", "journalctl", "service", "supervisorctl"}) {
    const std::string p = f->Stubs() + "/" + name;
    WriteFileOrDie(p, kStub);
    std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  // Has to follow the key generation, which writes authorized_keys into the home as root.
  f->OwnTree();
  // Debian's sshd will not start without its privilege separation directory.
  std::filesystem::create_directories("/run/sshd");

  f->port_ = pickPort();
  if (f->port_ == 0) return Fail("sshd fixture: no free loopback port");
  if (auto st = f->Launch("host"); !st) return Fail(st.error());
  return f;
}

// With -h a symbolic link is changed itself and not its target, so a link in the tree cannot
// change the owner of a file outside it.
void SshdFixture::OwnTree() const {
  (void)RunShell(fmt::format("chown -R -h {u}:{u} '{d}/home' '{t}'", fmt::arg("u", uid_), fmt::arg("d", dir_.path()),
                             fmt::arg("t", Tree())));
}

Status SshdFixture::Launch(const std::string& hostKey) {
  const std::string d = dir_.path();
  // StrictModes is off so that sshd skips its owner and mode checks on the home and key files.
  // Without PAM, passwords are checked against the shadow entry directly.
  const std::string config = fmt::format(
      "Port {port}\n"
      "ListenAddress 127.0.0.1\n"
      "ListenAddress ::1\n"
      "HostKey {d}/keys/{key}\n"
      "PidFile {d}/sshd.pid\n"
      "AuthorizedKeysFile {d}/home/.ssh/authorized_keys\n"
      "StrictModes no\n"
      "UsePAM no\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "PermitRootLogin no\n"
      "Subsystem sftp internal-sftp\n"
      "LogLevel DEBUG1\n"
      "SetEnv PATH={stubs}:/usr/bin:/bin\n",
      fmt::arg("port", port_), fmt::arg("d", d), fmt::arg("key", hostKey), fmt::arg("stubs", Stubs()));
  WriteFileOrDie(d + "/sshd_config", config);
  const std::string marker = fmt::format("Server listening on 127.0.0.1 port {}", port_);
  // The log is appended to across restarts on the same port, so it may already hold the marker.
  // Searching from the old length on finds only the line of this launch.
  const size_t logBefore = Log().size();
  proc::SpawnOptions spawn;
  spawn.path = "/usr/bin/unshare";
  // The bind mounts are seen only inside the new mount namespace. unshare and the shell each
  // replace themselves through exec, so the child's pid is that of the sshd listener, which -D
  // keeps in the foreground.
  spawn.argv = {"unshare", "--mount", "/bin/sh", "-c",
                fmt::format("mount --bind '{d}/passwd' /etc/passwd && mount --bind '{d}/shadow' /etc/shadow && "
                            "exec {sshd} -D -e -f '{d}/sshd_config' 2>>'{d}/sshd.log'",
                            fmt::arg("d", d), fmt::arg("sshd", kSshd))};
  spawn.stdout_mode = proc::Stdio::kNull;
  spawn.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(spawn);
  if (!child) return Fail(child.error());
  child_ = std::move(*child);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(marker, logBefore) != std::string::npos) return Ok();
    // Serves both as the pause between two looks at the log and as the check for an early exit.
    auto ended = child_.WaitFor(20ms);
    if (ended && ended->has_value()) return Fail("sshd fixture: sshd exited at start: " + Log());
  }
  return Fail("sshd fixture: sshd not listening within 60 s: " + Log());
}

std::vector<pid_t> SshdFixture::ConnectionProcesses() const {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFileOrEmpty(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so parsing starts
    // after the last one: "812 (a) b) S 700" gives state S and parent 700.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> out;
  // Walks down from the listener, which is not in the result itself. With 200 below the listener
  // and 300 below 200, both are returned.
  std::vector<pid_t> frontier{child_.pid()};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (const auto& [pid, pp] : parent) {
      if (pp == p) {
        out.push_back(pid);
        frontier.push_back(pid);
      }
    }
  }
  return out;
}

// Does nothing when no child was started or it has been waited for already, so the destructor may
// follow a failed Start. Connection processes are looked up while the listener lives; after its
// death they would get another parent and the walk would miss them.
void SshdFixture::Stop() {
  if (child_.pid() <= 0 || child_.waited()) return;
  // The processes serving connections first (they are not in the listener's group), then
  // the listener.
  for (pid_t pid : ConnectionProcesses()) {
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
  }
  kill(child_.pid(), SIGTERM);
  auto ended = child_.WaitFor(10s);
  if (!ended || !ended->has_value()) {
    kill(child_.pid(), SIGKILL);
    (void)child_.Wait();
  }
}

Status SshdFixture::Restart(const std::string& hostKey) {
  Stop();
  return Launch(hostKey);
}

SshdFixture::~SshdFixture() { Stop(); }

std::string SshdFixture::PrivateKey(const std::string& name) const {
  return ReadFileOrEmpty(dir_.Sub("keys/" + name));
}

// Takes the second field of the line. A missing key makes ssh-keygen fail, which ends in "".
std::string SshdFixture::Fingerprint(const std::string& hostKey) const {
  // "256 SHA256:... host (ED25519)"
  std::string line = sh("ssh-keygen -lf '" + dir_.Sub("keys/" + hostKey + ".pub") + "' -E sha256");
  auto parts = Split(line, " ");
  return parts.size() > 1 ? parts[1] : "";
}

std::string SshdFixture::Log() const { return ReadFileOrEmpty(dir_.Sub("sshd.log")); }

}  // namespace quarnel::connectors::testing

// A real OpenSSH server (Debian's openssh-server) for the SSH connector tests: sshd in the
// foreground on a free loopback port (127.0.0.1 and ::1), with its own host keys, configuration,
// log and a throw-away login account. The account exists only inside sshd's own mount
// namespace (copies of /etc/passwd and /etc/shadow bind-mounted over the machine's), so the
// machine's accounts never change. sshd's privilege separation needs root.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::connectors::testing {

class SshdFixture {
 public:
  // Why sshd cannot run here ("" when it can).
  static std::string Unavailable();
  static Result<std::unique_ptr<SshdFixture>> Start();
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& passphrase() const { return passphrase_; }
  // The private key text of "ed25519", "ed25519_pass" (with passphrase()) or "rsa_pem".
  std::string PrivateKey(const std::string& name) const;
  std::string KeyPath(const std::string& name) const { return dir_.Sub("keys/" + name); }
  // ssh-keygen's SHA-256 fingerprint of the host key "host" or "host2".
  std::string Fingerprint(const std::string& hostKey) const;
  // Stops sshd and starts it again on the same port with the other host key.
  Status Restart(const std::string& hostKey);
  // sshd's log so far.
  std::string Log() const;
  // A folder the account owns (the remote tree of the path tests), and the stub folder that
  // comes first on the remote PATH.
  std::string Tree() const { return dir_.Sub("tree"); }
  std::string Stubs() const { return dir_.Sub("stubs"); }
  // Gives the account everything made below its home and the tree (made by the test as root).
  void OwnTree() const;
  // The sshd processes serving connections (every process below the listener).
  std::vector<pid_t> ConnectionProcesses() const;
  pid_t listenerPid() const { return child_.pid(); }
  uid_t uid() const { return uid_; }

 private:
  SshdFixture() = default;
  Status Launch(const std::string& hostKey);
  void Stop();

  quarnel::testing::TempDir dir_;
  proc::Child child_;
  int port_ = 0;
  uid_t uid_ = 0;
  std::string user_ = "quarnelssh";
  std::string password_ = "pw-Quarnel-7";
  std::string passphrase_ = "correct horse";
};

}  // namespace quarnel::connectors::testing

// Time of one remote command that does nothing ("true") on an open SSH session: through the
// connector's session (an exec channel on the connection it keeps) against OpenSSH's `ssh`
// client reusing a ControlMaster connection to the same sshd. Both talk to a real sshd on a
// loopback port (the tests' fixture; needs root and openssh-server). Prints the median and
// mean of each and the ratio of the session to the OpenSSH client.
//
//   ssh_exec [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/spawn.h"
#include "connectors/ssh/ssh_provider.h"
#include "connectors/ssh/sshd_fixture.h"  // the tests' fixture

namespace {

using namespace quarnel;
using namespace quarnel::connectors;
using Steady = std::chrono::steady_clock;

// The figures printed for one side, both in milliseconds.
struct Stats {
  double median_ms = 0;
  double mean_ms = 0;
};

// Takes its own copy of the samples, so sorting leaves the caller's in run order. The list must
// not be empty, since the median reads an element and the mean divides by the size; main keeps
// runs at 1 or more. With an even count the upper middle is taken: 200 samples give index 100, the
// 101st smallest.
Stats summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Stats s;
  s.median_ms = ms[ms.size() / 2];
  s.mean_ms = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return s;
}

// The floating-point duration keeps the fraction: 1,500 microseconds become 1.5 ms, not 1.
double millis(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the OpenSSH client once; false when it fails.
bool runSSH(const std::vector<std::string>& argv) {
  proc::SpawnOptions o;
  o.path = "/usr/bin/ssh";
  o.argv = argv;
  // Both outputs are discarded, so no time goes into a terminal or a pipe that someone must drain.
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  // A client that could not be started, could not be waited for or exited with a failure all count
  // as the same false.
  if (!child) return false;
  auto st = child->Wait();
  return st && st->Success();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  // The bound leaves room for a value, so a trailing "--runs" without one is ignored and the
  // default stays.
  for (int i = 1; i + 1 < argc; ++i) {
    // Text that is no number reads as 0 and is raised to 1, which leaves summarize at least one
    // sample.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }
  // Status 2 tells "cannot run on this machine" apart from 1, a run that failed.
  if (auto why = connectors::testing::SshdFixture::Unavailable(); !why.empty()) {
    fmt::print(stderr, "ssh_exec: {}\n", why);
    return 2;
  }
  auto sshd = connectors::testing::SshdFixture::Start();
  if (!sshd) {
    fmt::print(stderr, "ssh_exec: {}\n", sshd.error().text());
    return 1;
  }
  auto& s = **sshd;

  canvasConnectorPersistedInstance in;
  in.Host = "127.0.0.1";
  in.Port = s.port();
  in.Username = s.user();
  in.AccessLevel = "full_server_access";
  in.TrustedFingerprint = s.Fingerprint("host");
  canvasSSHCredential c;
  c.AuthMode = "private_key";
  c.PrivateKey = s.PrivateKey("ed25519");
  canvasConnectorCallContext ctx{CancelToken(), "", std::nullopt};
  auto provider = newCanvasSSHProviderWithOptions(ctx, in, c, canvasSSHProviderOptions{});
  if (!provider) {
    fmt::print(stderr, "ssh_exec: {}\n", provider.error().text());
    return 1;
  }
  std::vector<double> session;
  // The first five rounds run but are not counted, so one-time costs stay out of the figures: 200
  // runs make 205 rounds and 200 samples.
  for (int i = 0; i < runs + 5; ++i) {
    const auto start = Steady::now();
    // The command runs inside Call, so the sample includes whatever Call does around it, and the
    // command's own status comes back through it.
    Status st = (*provider)->Call(ctx, [&]() -> Status {
      auto r = (*provider)->runCommand(ctx, "true", std::chrono::seconds(30));
      return r.status;
    });
    // One failed command ends the benchmark, so a quick failure can't pass for a quick run.
    if (!st) {
      fmt::print(stderr, "ssh_exec: {}\n", st.error().text());
      return 1;
    }
    if (i >= 5) session.push_back(millis(Steady::now() - start));
  }
  (void)(*provider)->Close();

  // The client replaces %C with a hash of the connection's parameters. These are the same in each
  // round, so every round finds the same control socket.
  const std::string control = s.Tree() + "/../cm-%C";
  // The empty configuration keeps the user's own settings out, and BatchMode makes the client fail
  // instead of asking. The first round opens the master connection, which ControlPersist keeps in
  // the background for the later ones. The destination and the command must stay the last two
  // elements, as the stop command below counts from the end.
  const std::vector<std::string> base = {"ssh",
                                         "-p",
                                         std::to_string(s.port()),
                                         "-i",
                                         s.KeyPath("ed25519"),
                                         "-F",
                                         "/dev/null",
                                         "-o",
                                         "BatchMode=yes",
                                         "-o",
                                         "StrictHostKeyChecking=no",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "ControlMaster=auto",
                                         "-o",
                                         "ControlPath=" + control,
                                         "-o",
                                         "ControlPersist=120",
                                         s.user() + "@127.0.0.1",
                                         "true"};
  std::vector<double> openssh;
  for (int i = 0; i < runs + 5; ++i) {
    const auto start = Steady::now();
    // The sample includes starting the client process and reaching the master's socket, not just
    // the remote command.
    if (!runSSH(base)) {
      fmt::print(stderr, "ssh_exec: the OpenSSH client failed\n");
      return 1;
    }
    if (i >= 5) openssh.push_back(millis(Steady::now() - start));
  }
  std::vector<std::string> stop = base;
  stop.insert(stop.end() - 2, {"-O", "exit"});
  stop.pop_back();
  (void)runSSH(stop);

  const Stats a = summarize(session);
  const Stats b = summarize(openssh);
  fmt::print("runs: {}\n", runs);
  fmt::print("session runCommand(true):      median {:.3f} ms, mean {:.3f} ms\n", a.median_ms, a.mean_ms);
  fmt::print("ssh ControlMaster true:        median {:.3f} ms, mean {:.3f} ms\n", b.median_ms, b.mean_ms);
  // Below 1 the session is the faster one: 2 ms against 8 ms prints 0.25.
  fmt::print("ratio session / OpenSSH (median): {:.2f}\n", a.median_ms / b.median_ms);
  return 0;
}

// UDP sends under the network guard, with the real guard program and the system-call probe
// as its real child: the sends its filter decides in the kernel go through while the guard
// is stopped and cannot answer anything, and every send that names a destination, and every
// connect, is still checked (refused destinations stay refused and send nothing).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/spawn.h"
#include "commands/sandbox.h"
#include "testlib/outside_host.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kGuardProbe = QUARNEL_SANDBOX_PROBE;
// Long enough for any machine, however loaded: waits end as soon as what they wait for comes.
constexpr auto kPatience = 60s;

// The app-backend policy with public outbound traffic (the listening port plays no part here).
const std::vector<std::string> kBackendPublic = {"--listen-port", "1", "--outbound", "public", "--resolv-conf",
                                                 "/dev/null"};

bool guardPresent() {
  if (!commandNetguardPath().empty()) return true;
  if (testing::UnderCI()) ADD_FAILURE() << "missing under CI: quarnel-netguard";
  return false;
}

// A UDP socket on this machine's IPv4 loopback that collects datagrams.
class DatagramSink {
 public:
  DatagramSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~DatagramSink() { ::close(fd_); }
  int port() const { return port_; }
  std::string at() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next datagram, or nullopt when none comes within the patience.
  std::optional<std::string> next() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return std::nullopt;
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Sends a datagram to itself from outside any guard: what arrives before it was sent
  // before it.
  bool mark(const std::string& text) {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::sendto(u, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
                    static_cast<ssize_t>(text.size());
    ::close(u);
    return ok;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The guard with the given options running the probe's UDP steps, standard input and output
// on pipes. Stopping it (SIGSTOP) leaves every notified call of the probe waiting until it
// continues.
class GuardedSteps {
 public:
  GuardedSteps(const std::vector<std::string>& options, const std::vector<std::string>& steps) {
    std::vector<std::string> argv{commandNetguardPath()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--", kGuardProbe, "udp"});
    argv.insert(argv.end(), steps.begin(), steps.end());
    proc::SpawnOptions o;
    o.path = argv[0];
    o.argv = argv;
    o.stdin_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    EXPECT_TRUE(child) << child.error().text();
    if (child) child_ = std::move(*child);
  }
  ~GuardedSteps() {
    if (child_.pid() > 0 && !child_.waited()) {
      ::kill(child_.pid(), SIGCONT);
      ::kill(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  // The probe's next line, or "<none>" when none comes within the patience (and at once
  // after that: the probe is stuck).
  std::string line() {
    if (stuck_) return "<none>";
    std::string out;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        stuck_ = true;
        return "<none>";
      }
      char c;
      if (::read(child_.stdout_fd(), &c, 1) != 1) return out.empty() ? "<end>" : out;
      if (c == '\n') return out;
      out.push_back(c);
    }
  }
  // The next `n` lines joined by line feeds.
  std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += line() + "\n";
    return out;
  }
  // Lets the probe past its next "wait" step.
  bool go() { return ::write(child_.stdin_fd(), "go\n", 3) == 3; }
  // Stops the guard and returns once every one of its threads is stopped: from then on it
  // answers nothing.
  bool stopGuard() {
    if (::kill(child_.pid(), SIGSTOP) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (allThreadsStopped()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool continueGuard() { return ::kill(child_.pid(), SIGCONT) == 0; }
  // The guard's exit status (the probe's), or -1.
  int finish() {
    child_.CloseStdin();
    auto st = child_.Wait();
    return st && st->exited ? st->code : -1;
  }

 private:
  bool allThreadsStopped() const {
    const std::string tasks = "/proc/" + std::to_string(child_.pid()) + "/task";
    std::error_code ec;
    bool any = false;
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::ifstream in(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;  // a thread just gone
      if (stat[close + 2] != 'T') return false;
      any = true;
    }
    return any && !ec;
  }

  proc::Child child_;
  bool stuck_ = false;
};

// Connects a UDP socket to `dest` through the guard, then (with the guard stopped) sends with
// send, write and sendto without an address, then (with the guard serving again) with
// sendmsg and sendmmsg: every one answers, so the first three needed no answer from the guard.
// Then the `more` steps, whose lines are `moreOut`.
void connectedSendsWhileTheGuardIsStopped(const std::vector<std::string>& options, const std::string& dest,
                                          const std::string& tag, const std::vector<std::string>& more = {},
                                          const std::string& moreOut = "") {
  std::vector<std::string> steps = {"connect=" + dest, "wait", "send=" + tag + "-send", "write=" + tag + "-write",
                                    "sendto-null=" + tag + "-sendto", "wait", "sendmsg=" + tag + "-sendmsg",
                                    "sendmmsg=" + tag + "-mmsg"};
  steps.insert(steps.end(), more.begin(), more.end());
  GuardedSteps run(options, steps);
  ASSERT_EQ(run.lines(2), "connect ok\nwaiting\n");
  ASSERT_TRUE(run.stopGuard());
  ASSERT_TRUE(run.go());
  EXPECT_EQ(run.lines(4), "send ok\nwrite ok\nsendto-null ok\nwaiting\n");
  ASSERT_TRUE(run.continueGuard());
  ASSERT_TRUE(run.go());
  EXPECT_EQ(run.lines(2 + static_cast<int>(more.size())), "sendmsg ok\nsendmmsg 2\n" + moreOut);
  EXPECT_EQ(run.finish(), 0);
}

TEST(NetguardSendsTest, ConnectedSocketSendsInTheKernelUnderTheAgentPolicy) {
  if (!guardPresent()) GTEST_SKIP();
  DatagramSink sink;
  ASSERT_GT(sink.port(), 0);
  connectedSendsWhileTheGuardIsStopped({}, sink.at(), "a");
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(sink.next().value_or("<none>"));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a-mmsg-1", "a-mmsg-2", "a-send", "a-sendmsg", "a-sendto", "a-write"}));
}

TEST(NetguardSendsTest, ConnectedSocketSendsInTheKernelUnderTheBackendPolicy) {
  if (!quarnel::testing::InOwnNetwork()) return;
  if (!guardPresent()) GTEST_SKIP();
  // The app-backend policy lets traffic out to other machines only: a host of the test's
  // own outside this machine's loopback.
  testing::OutsideHost outside;
  REQUIRE_COMPONENT(outside.why());
  const int port = 19000 + static_cast<int>(::getpid() % 1000);
  ASSERT_TRUE(outside.serve(port));
  // Connected to an allowed destination, the socket still cannot name a refused one.
  DatagramSink sink;
  ASSERT_GT(sink.port(), 0);
  connectedSendsWhileTheGuardIsStopped(kBackendPublic, outside.addr() + ":" + std::to_string(port), "b",
                                       {"sendto=" + sink.at() + "=leak", "sendmsg-to=" + sink.at() + "=leak"},
                                       "sendto errno 1\nsendmsg-to errno 1\n");
  std::vector<std::string> got;
  for (int i = 0; i < 6; ++i) got.push_back(outside.readLine());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"udp:b-mmsg-1", "udp:b-mmsg-2", "udp:b-send", "udp:b-sendmsg",
                                           "udp:b-sendto", "udp:b-write"}));
  ASSERT_TRUE(sink.mark("marker"));
  EXPECT_EQ(sink.next().value_or("<none>"), "marker");
}

TEST(NetguardSendsTest, ConnectsAndAddressedSendsToRefusedDestinationsStayRefused) {
  if (!guardPresent()) GTEST_SKIP();
  DatagramSink sink;
  ASSERT_GT(sink.port(), 0);
  // 192.0.2.1 is an address of another machine (a documentation network): the guard decides
  // on the address alone, nothing needs to listen there.
  const std::string away = "192.0.2.1:9";
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> steps;
    std::string out;
  } cases[] = {
      {"agent: connect to another machine", {}, {"connect=" + away}, "connect errno 1\n"},
      {"agent: unconnected sendmsg naming another machine", {}, {"sendmsg-to=" + away + "=x"},
       "sendmsg-to errno 1\n"},
      {"agent: a connected socket's sendmsg naming another machine",
       {},
       {"connect=" + sink.at(), "sendmsg-to=" + away + "=x", "send=agent-connected"},
       "connect ok\nsendmsg-to errno 1\nsend ok\n"},
      {"backend: connect to the loopback", kBackendPublic, {"connect=" + sink.at()}, "connect errno 1\n"},
      {"backend: sendto naming the loopback", kBackendPublic, {"sendto=" + sink.at() + "=leak"},
       "sendto errno 1\n"},
      {"backend: unconnected sendmsg naming the loopback", kBackendPublic, {"sendmsg-to=" + sink.at() + "=leak"},
       "sendmsg-to errno 1\n"},
  };
  for (const auto& c : cases) {
    GuardedSteps run(c.options, c.steps);
    EXPECT_EQ(run.lines(static_cast<int>(c.steps.size())), c.out) << c.what;
    EXPECT_EQ(run.finish(), 0) << c.what;
  }
  // Of all that, the loopback got only the one allowed datagram: the marker sent afterwards
  // comes next.
  ASSERT_TRUE(sink.mark("marker"));
  EXPECT_EQ(sink.next().value_or("<none>"), "agent-connected");
  EXPECT_EQ(sink.next().value_or("<none>"), "marker");
}

}  // namespace
}  // namespace quarnel::commands

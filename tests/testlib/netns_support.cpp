#include "testlib/netns_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

namespace {

std::atomic<int> counter{0};

// Set in the child that InOwnNetwork() starts.
constexpr const char* kOwnNetworkVariable = "QUARNEL_TEST_IN_OWN_NETWORK";

// Whether the link in the calling thread's namespace is operationally up (IFF_RUNNING).
bool operUpHere(const std::string& link) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", link.c_str());
  const bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_RUNNING) != 0;
  ::close(fd);
  return up;
}

// Waits, with a generous guard for a busy machine, until every link is operationally up.
// `ip link set up` returns before that: the kernel turns a link's carrier into its
// operational state, and only then gives it a working transmit queue, on a deferred work item
// that waits for the routing lock, which other tests making and deleting namespaces hold for
// long stretches. Until then every packet the link sends is dropped, a one-shot datagram
// (or the ARP request its answer needs) included.
bool waitOperUp(const std::function<bool(const std::string&)>& up, const std::vector<std::string>& links) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (const auto& link : links) {
    while (!up(link)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return true;
}

}  // namespace

bool RunsInOwnNetwork() {
  const char* v = std::getenv(kOwnNetworkVariable);
  return v != nullptr && std::string(v) == "1";
}

bool InOwnNetwork() {
  if (RunsInOwnNetwork()) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) {
    ADD_FAILURE() << "InOwnNetwork() is for use inside a test body";
    return false;
  }
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    ADD_FAILURE() << "cannot read /proc/self/exe";
    return false;
  }
  exe[n] = '\0';
  proc::SpawnOptions o;
  o.path = "unshare";
  // The new namespace has "lo" down; the shell brings it up, then becomes the test program.
  o.argv = {"unshare", "--net", "--", "/bin/sh", "-c", "\"$0\" link set lo up && exec \"$@\"",
            NetNamespace::IpProgram(), exe,
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
  o.env = EnvironmentWith({std::string(kOwnNetworkVariable) + "=1"});
  o.stdout_mode = proc::Stdio::kInherit;
  o.stderr_mode = proc::Stdio::kInherit;
  // In this process's group, so that whoever ends the test (CTest on a timeout) ends it too.
  o.new_process_group = false;
  auto child = proc::Spawn(o);
  if (!child) {
    ADD_FAILURE() << "cannot start the test in a network namespace of its own: " << child.error().message();
    return false;
  }
  auto st = child->Wait();
  if (!st || !st->Success()) {
    ADD_FAILURE() << "the test failed in a network namespace of its own ("
                  << (st ? st->String() : st.error().message()) << "); its output is above";
  }
  return false;
}

std::string NetNamespace::IpProgram() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

bool NetNamespace::RunIp(const std::vector<std::string>& words) {
  proc::SpawnOptions o;
  o.path = IpProgram();
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  if (!child) return false;
  auto st = child->Wait();
  return st && st->Success();
}

NetNamespace::NetNamespace() {
  name_ = "qtest" + std::to_string(::getpid()) + "n" + std::to_string(counter.fetch_add(1));
  if (!RunIp({"netns", "add", name_})) {
    why_ = "cannot create the network namespace " + name_ + " (needs root and iproute2)";
    name_.clear();
    return;
  }
  ok_ = Ip({"link", "set", "lo", "up"});
  if (!ok_) why_ = "cannot bring lo up in " + name_;
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) (void)RunIp({"netns", "del", name_});
  if (!sinkName_.empty()) (void)RunIp({"netns", "del", sinkName_});
}

bool NetNamespace::Ip(const std::vector<std::string>& words) {
  std::vector<std::string> all = {"-n", name_};
  all.insert(all.end(), words.begin(), words.end());
  return RunIp(all);
}

bool NetNamespace::AddDummy(const std::string& link, const std::string& cidr) {
  bool made = Ip({"link", "add", link, "type", "dummy"});
  if (!made) {
    // Kernels without the dummy driver: a veth end stands in, its peer parked (up) in a
    // second namespace of this object's own so that it never shows here.
    if (sinkName_.empty()) {
      const std::string sink = name_ + "s";
      if (!RunIp({"netns", "add", sink})) return false;
      sinkName_ = sink;
    }
    const std::string peer = "qp" + std::to_string(counter.fetch_add(1));
    made = Ip({"link", "add", link, "type", "veth", "peer", "name", peer, "netns", sinkName_}) &&
           RunIp({"-n", sinkName_, "link", "set", peer, "up"});
  }
  return made && Ip({"addr", "add", cidr, "dev", link}) && Ip({"link", "set", link, "up"}) && WaitOperUp({link});
}

bool NetNamespace::ReplaceAddress(const std::string& link, const std::string& oldCidr, const std::string& newCidr) {
  return Ip({"addr", "del", oldCidr, "dev", link}) && Ip({"addr", "add", newCidr, "dev", link});
}

bool NetNamespace::AddDefaultRoute(const std::string& link) { return Ip({"route", "add", "default", "dev", link}); }

bool NetNamespace::ConnectVeth(NetNamespace& other, const std::string& cidrHere, const std::string& cidrThere) {
  // Made with temporary names inside this namespace, then one end moves and both become eth0.
  const std::string a = "qva" + std::to_string(counter.fetch_add(1));
  const std::string b = "qvb" + std::to_string(counter.fetch_add(1));
  return Ip({"link", "add", a, "type", "veth", "peer", "name", b}) && Ip({"link", "set", b, "netns", other.name()}) &&
         Ip({"link", "set", a, "name", "eth0"}) && other.Ip({"link", "set", b, "name", "eth0"}) &&
         Ip({"addr", "add", cidrHere, "dev", "eth0"}) && other.Ip({"addr", "add", cidrThere, "dev", "eth0"}) &&
         Ip({"link", "set", "eth0", "up"}) && other.Ip({"link", "set", "eth0", "up"}) && WaitOperUp({"eth0"}) &&
         other.WaitOperUp({"eth0"});
}

bool NetNamespace::ConnectVethToHost(const std::string& hostLink, const std::string& hostCidr,
                                     const std::string& cidrHere) {
  // The peer is made inside the namespace at once: a temporary name on this machine could
  // meet the same name made by a test running in parallel.
  return RunIp({"link", "add", hostLink, "type", "veth", "peer", "name", "eth0", "netns", name_}) &&
         RunIp({"addr", "add", hostCidr, "dev", hostLink}) && RunIp({"link", "set", hostLink, "up"}) &&
         Ip({"addr", "add", cidrHere, "dev", "eth0"}) && Ip({"link", "set", "eth0", "up"}) &&
         waitOperUp(operUpHere, {hostLink}) && WaitOperUp({"eth0"});
}

bool NetNamespace::WaitOperUp(const std::vector<std::string>& links) {
  bool up = false;
  return RunInside([&] { up = waitOperUp(operUpHere, links); }) && up;
}

bool NetNamespace::RunInside(const std::function<void()>& fn) {
  bool entered = false;
  std::thread t([&] {
    const std::string path = "/var/run/netns/" + name_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Only this thread moves; it ends right after, so the process keeps its own namespace.
    entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

std::vector<std::string> NetNamespace::ExecPrefix() const { return {IpProgram(), "netns", "exec", name_}; }

}  // namespace quarnel::testing

#include "testlib/netns_support.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/spawn.h"

namespace quarnel::testing {

namespace {

std::atomic<int> counter{0};

}  // namespace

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

std::string NetNamespace::RunIpOutput(const std::vector<std::string>& words) {
  proc::SpawnOptions o;
  o.path = IpProgram();
  o.argv = {"ip"};
  o.argv.insert(o.argv.end(), words.begin(), words.end());
  o.stdout_mode = proc::Stdio::kPipe;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  if (!child) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto st = child->Wait();
  return st && st->Success() ? out : "";
}

bool NetNamespace::WaitLinkUp(const std::vector<std::string>& where, const std::string& link) {
  // "ip link set up" returns before the kernel's link watcher has run: until it has, a veth
  // end has no carrier and no queue, and a datagram sent through it is dropped without a
  // word. The operational state turns "UP" ("UNKNOWN" for a dummy link) once it has.
  std::vector<std::string> words = where;
  for (const char* w : {"-o", "link", "show", "dev"}) words.push_back(w);
  words.push_back(link);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const std::string out = RunIpOutput(words);
    if (out.find("LOWER_UP") != std::string::npos &&
        (out.find(" state UP ") != std::string::npos || out.find(" state UNKNOWN ") != std::string::npos)) {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
  return made && Ip({"addr", "add", cidr, "dev", link}) && Ip({"link", "set", link, "up"}) &&
         WaitLinkUp({"-n", name_}, link);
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
         Ip({"link", "set", "eth0", "up"}) && other.Ip({"link", "set", "eth0", "up"}) &&
         WaitLinkUp({"-n", name_}, "eth0") && WaitLinkUp({"-n", other.name()}, "eth0");
}

bool NetNamespace::ConnectVethToHost(const std::string& hostLink, const std::string& hostCidr,
                                     const std::string& cidrHere) {
  // The peer is made inside the namespace at once: a temporary name on this machine could
  // meet the same name made by a test running in parallel.
  return RunIp({"link", "add", hostLink, "type", "veth", "peer", "name", "eth0", "netns", name_}) &&
         RunIp({"addr", "add", hostCidr, "dev", hostLink}) && RunIp({"link", "set", hostLink, "up"}) &&
         Ip({"addr", "add", cidrHere, "dev", "eth0"}) && Ip({"link", "set", "eth0", "up"}) &&
         WaitLinkUp({}, hostLink) && WaitLinkUp({"-n", name_}, "eth0");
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

// The cost of a UDP send under the network guard beside the same send without it, from the
// same run: loops of 64-byte datagrams to a socket of this program's own on the IPv4
// loopback, run by this program itself once plain and once under the guard (the agent
// policy), in interleaved rounds; microseconds per send (the median of the rounds) and the
// ratio. With a non-loopback IPv4 address on this machine the connected sends run a third
// time under the app-backend policy with public outbound traffic, to that address.
//
// The sends, on a socket connected to the receiver:
//   send, write, sendto without an address   (decided by the guard's filter in the kernel)
//   sendmsg without an address, sendmmsg(8)  (performed by the guard: a round trip each call)
// and on an unconnected socket, naming the receiver: sendto, sendmsg, sendmsg with IP_PKTINFO
// naming the loopback device, sendmmsg(8).
// Every send must take the whole datagram: any failure counts as an error and fails the run.
// Goal: connected sends the filter decides at most 10 times the plain send.
//
//   netguard_sends [--sends N] [--rounds N] [--netguard PATH]
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/spawn.h"
#include "commands/sandbox.h"
#include "load_average.h"

namespace {

using namespace quarnel;
using Steady = std::chrono::steady_clock;

constexpr size_t kPayload = 64;
constexpr int kBatch = 8;

// The sends the filter decides in the kernel (the goal's rows).
bool decidedInKernel(const std::string& name) {
  return name == "connected send" || name == "connected write" || name == "connected sendto(NULL)";
}

// Microseconds per datagram of `count` datagrams sent `each` at a time by `send` (which
// returns the bytes or datagrams it sent, negative on failure); counts failed calls.
template <class Send>
double perSend(int count, int each, ssize_t want, int& errors, Send send) {
  const int calls = std::max(1, count / each);
  const auto start = Steady::now();
  for (int i = 0; i < calls; ++i) {
    if (send() != want) ++errors;
  }
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count() / (calls * each);
}

// The loop run in the child: sends `count` datagrams of each kind to `host`:`port` (the
// bench's receiver, never read: the kernel drops what does not fit, so no send waits).
// Prints "NAME<TAB>MICROSECONDS" lines and "errors N"; `connectedOnly` leaves out the
// unconnected sends.
int sendLoop(int count, const char* host, int port, bool connectedOnly) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &to.sin_addr) != 1) return 2;
  const socklen_t len = sizeof(to);
  int connected = ::socket(AF_INET, SOCK_DGRAM, 0);
  int unconnected = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (connected < 0 || unconnected < 0 || ::connect(connected, reinterpret_cast<sockaddr*>(&to), len) != 0) {
    std::perror("send loop: socket");
    return 1;
  }
  char payload[kPayload] = {};
  iovec iov{payload, sizeof(payload)};
  msghdr bare{};
  bare.msg_iov = &iov;
  bare.msg_iovlen = 1;
  msghdr named = bare;
  named.msg_name = &to;
  named.msg_namelen = len;
  union {
    char buf[CMSG_SPACE(sizeof(in_pktinfo))];
    cmsghdr align;
  } control{};
  msghdr withInfo = named;
  withInfo.msg_control = control.buf;
  withInfo.msg_controllen = sizeof(control.buf);
  auto* h = reinterpret_cast<cmsghdr*>(control.buf);
  h->cmsg_level = IPPROTO_IP;
  h->cmsg_type = IP_PKTINFO;
  h->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(if_nametoindex("lo"));
  std::memcpy(CMSG_DATA(h), &info, sizeof(info));
  mmsghdr bareBatch[kBatch], namedBatch[kBatch];
  for (auto& m : bareBatch) m = mmsghdr{bare, 0};
  for (auto& m : namedBatch) m = mmsghdr{named, 0};
  const auto* toAddr = reinterpret_cast<const sockaddr*>(&to);
  const ssize_t whole = kPayload;

  int errors = 0;
  std::vector<std::pair<const char*, double>> rows;
  rows.emplace_back("connected send",
                    perSend(count, 1, whole, errors, [&] { return ::send(connected, payload, kPayload, 0); }));
  rows.emplace_back("connected write",
                    perSend(count, 1, whole, errors, [&] { return ::write(connected, payload, kPayload); }));
  rows.emplace_back("connected sendto(NULL)", perSend(count, 1, whole, errors, [&] {
                      return ::sendto(connected, payload, kPayload, 0, nullptr, 0);
                    }));
  rows.emplace_back("connected sendmsg",
                    perSend(count, 1, whole, errors, [&] { return ::sendmsg(connected, &bare, 0); }));
  rows.emplace_back("connected sendmmsg(8)", perSend(count, kBatch, kBatch, errors, [&] {
                      return static_cast<ssize_t>(::sendmmsg(connected, bareBatch, kBatch, 0));
                    }));
  if (!connectedOnly) {
    rows.emplace_back("sendto(addr)", perSend(count, 1, whole, errors, [&] {
                        return ::sendto(unconnected, payload, kPayload, 0, toAddr, len);
                      }));
    rows.emplace_back("sendmsg(addr)",
                      perSend(count, 1, whole, errors, [&] { return ::sendmsg(unconnected, &named, 0); }));
    rows.emplace_back("sendmsg(addr)+pktinfo lo",
                      perSend(count, 1, whole, errors, [&] { return ::sendmsg(unconnected, &withInfo, 0); }));
    rows.emplace_back("sendmmsg(8, addr)", perSend(count, kBatch, kBatch, errors, [&] {
                        return static_cast<ssize_t>(::sendmmsg(unconnected, namedBatch, kBatch, 0));
                      }));
  }
  for (const auto& [name, us] : rows) std::printf("%s\t%.3f\n", name, us);
  std::printf("errors\t%d\n", errors);
  return 0;
}

// Runs this program's send loop (behind `prefix`, the guard and its options, when given) and
// reads its rows; empty when the run failed.
std::map<std::string, double> runSendLoop(const std::vector<std::string>& prefix, int count, const std::string& host,
                                          int port, bool connectedOnly, int& errors) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {self, "--send-loop", std::to_string(count), host, std::to_string(port),
                           connectedOnly ? "connected" : "all"});
  proc::SpawnOptions o;
  o.path = argv[0];
  o.argv = argv;
  o.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(o);
  if (!child) {
    fmt::print(stderr, "spawn: {}\n", child.error().text());
    return {};
  }
  std::string out;
  char buf[1024];
  while ((n = ::read(child->stdout_fd(), buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  auto st = child->Wait();
  if (!st || !st->Success()) {
    fmt::print(stderr, "send loop failed: {}\n", st ? st->String() : st.error().text());
    return {};
  }
  std::map<std::string, double> got;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) got[line.substr(0, tab)] = std::atof(line.c_str() + tab + 1);
    at = end + 1;
  }
  errors += static_cast<int>(got["errors"]);
  got.erase("errors");
  return got;
}

// A non-loopback IPv4 address of this machine, or "".
std::string lanAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP)) {
      continue;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
    found = text;
  }
  ::freeifaddrs(list);
  return found;
}

std::string loadavg() { return quarnel::bench::LoadAverage(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--send-loop") == 0) {
    return sendLoop(std::max(kBatch, std::atoi(argv[2])), argv[3], std::atoi(argv[4]),
                    std::strcmp(argv[5], "connected") == 0);
  }
  int sends = 20000;
  int rounds = 5;
  std::string guard = commands::commandNetguardPath();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sends") == 0) sends = std::max(kBatch, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--netguard") == 0) guard = std::filesystem::absolute(argv[i + 1]).string();
  }
  if (guard.empty()) {
    fmt::print(stderr, "no quarnel-netguard found\n");
    return 1;
  }
  const std::string lan = lanAddress();
  struct Variant {
    std::string name;
    std::vector<std::string> prefix;
    std::string host;
    bool connectedOnly;
    int port = 0;
    std::map<std::string, std::vector<double>> us = {};
  };
  std::vector<Variant> variants = {
      {"plain", {}, "127.0.0.1", false},
      {"agent guard", {guard, "--"}, "127.0.0.1", false},
  };
  if (!lan.empty()) {
    // The app-backend policy refuses destinations on the loopback: its sends go to this
    // machine's own LAN address, which it lets through.
    variants.push_back({"plain, " + lan, {}, lan, true});
    variants.push_back({"backend guard (public), " + lan,
                        {guard, "--listen-port", "1", "--outbound", "public", "--resolv-conf", "/dev/null", "--"},
                        lan,
                        true});
  }
  // One receiver a host, bound here (the app-backend policy lets a backend bind one port only).
  std::map<std::string, int> receivers;
  for (auto& v : variants) {
    if (receivers.count(v.host) == 0) {
      int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, v.host.c_str(), &a.sin_addr);
      socklen_t len = sizeof(a);
      if (rx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
          ::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        fmt::print(stderr, "receiver on {}: {}\n", v.host, std::strerror(errno));
        return 1;
      }
      receivers[v.host] = ntohs(a.sin_port);
    }
    v.port = receivers[v.host];
  }

  fmt::print("load average before: {}\n", loadavg());
  int errors = 0;
  // Rounds of one run of every variant, so that a change of the machine's load meets all of
  // them alike.
  for (int r = 0; r < rounds; ++r) {
    for (auto& v : variants) {
      auto got = runSendLoop(v.prefix, sends, v.host, v.port, v.connectedOnly, errors);
      if (got.empty()) return 1;
      for (const auto& [name, us] : got) v.us[name].push_back(us);
    }
  }
  fmt::print("load average after: {}\n", loadavg());
  fmt::print("\nmicroseconds per 64-byte datagram ({} datagrams a kind, median of {} rounds):\n", sends, rounds);
  bool goal = true;
  for (size_t p = 0; p + 1 < variants.size(); p += 2) {
    const Variant& plain = variants[p];
    const Variant& guarded = variants[p + 1];
    fmt::print("\n{:<26} {:>9} {:>9} {:>8}   ({})\n", "", "plain", "guarded", "ratio", guarded.name);
    for (const auto& [name, samples] : plain.us) {
      const double a = median(samples);
      const double b = median(guarded.us.at(name));
      const double ratio = a > 0 ? b / a : 0;
      const bool inKernel = decidedInKernel(name);
      if (inKernel && ratio > 10) goal = false;
      fmt::print("{:<26} {:9.2f} {:9.2f} {:7.2f}x{}\n", name, a, b, ratio, inKernel ? "   (in the kernel; goal <= 10x)" : "");
    }
  }
  fmt::print("\nerrors: {}\n", errors);
  fmt::print("goal (connected sends the filter decides <= 10x plain): {}\n", goal ? "met" : "MISSED");
  return errors == 0 ? 0 : 1;
}

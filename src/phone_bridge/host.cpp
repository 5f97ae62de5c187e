/*
 * Picks the IPv4 address under which a phone can reach this machine and brings host texts into one
 * form. The system's interface list is filtered by flags, name and address into candidates, which
 * are sorted so that the best comes first. When no candidate is left, a route probe asks the
 * system which local address it would use, and loopback is the last resort. Address texts go
 * through one parser, so a mapped IPv6 text is treated like its IPv4 address throughout. The
 * lister and the probe are passed in by the caller, and no state is kept between calls.
 */
#include "phone_bridge/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/strings.h"

namespace quarnel::phone_bridge {

namespace {

// Names of virtual and tunnel links whose addresses a phone on the LAN cannot reach: the
// macOS ones and their Linux counterparts (libvirt, LXC/LXD, Podman, CNI, Flannel,
// ZeroTier, virtual NICs of guests).
constexpr std::array kSkippedInterfacePrefixes = {
    "awdl", "llw",    "utun",  "tun",  "tap",    "wg",      "tailscale", "docker",
    "veth", "br-",    "bridge", "vmnet", "vboxnet", "gif",  "stf",       "anpi",
    "virbr", "lxcbr", "lxdbr", "podman", "cni",   "flannel", "vnet",      "zt",
};

// The four bytes of an IPv4 or IPv4-mapped IPv6 address text.
std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string s(text);
  std::array<unsigned char, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) {
      std::copy(v6 + 12, v6 + 16, v4.begin());
      return v4;
    }
  }
  return std::nullopt;
}

// Unlike parseIPv4 this also accepts plain IPv6, which lets normalizePhoneBridgeHost tell such an
// address from a host name.
bool isIPText(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string hostDotted(const std::array<unsigned char, 4>& b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

// Splits "host:port" or "[host]:port" as the classic network library does; nullopt when
// the text has no port or too many colons.
std::optional<std::string> splitHost(std::string_view s) {
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  // The search for stray brackets below starts at these offsets. In the bracket form they are
  // moved past the "[" and the "]" that belong there; in the plain form any bracket is stray.
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    // For "[::1]:80" the "]" is at 4 and the last ":" at 5, so the two are adjacent and the host
    // is "::1".
    const size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == s.size()) return std::nullopt;  // missing port
    if (end + 1 != i) return std::nullopt;         // "]" not right before the last ":"
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    // A bare IPv6 text ends here: "fe80::1" is cut at its last colon, and the "fe80:" before it
    // still holds one.
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (s.find('[', j) != std::string_view::npos) return std::nullopt;
  if (s.find(']', k) != std::string_view::npos) return std::nullopt;
  // The port is not looked at, so "host:" gives "host", and ":80" gives an empty host, which
  // differs from nullopt.
  return std::string(host);
}

// A connected UDP socket's local IPv4 address towards ip:port; "" when there is none.
// Connecting a datagram socket only picks the route; nothing is sent.
std::string localAddressTowards(const std::array<unsigned char, 4>& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&to.sin_addr, ip.data(), 4);
  std::string out;
  // Connect fails when the system has no route to the target, and the result then stays "".
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      std::array<unsigned char, 4> b;
      std::memcpy(b.data(), &local.sin_addr, 4);
      // A loopback or unspecified local address is of no use to another device, so it counts as
      // none found.
      if (b[0] != 127 && !(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) out = hostDotted(b);
    }
  }
  ::close(fd);
  return out;
}

int prefixLengthOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

// The usable IPv4 candidates of the eligible interfaces, in the system's order.
std::vector<phoneBridgeHostCandidate> hostCandidates(const std::vector<NetInterface>& interfaces, bool privateOnly) {
  std::vector<phoneBridgeHostCandidate> out;
  for (const auto& itf : interfaces) {
    if (!eligiblePhoneBridgeInterface(itf)) continue;
    for (const auto& addr : itf.addresses) {
      auto v4 = parseIPv4(addr.ip);
      // Addresses that are not IPv4 drop out here, so an interface with only plain IPv6 addresses
      // yields no candidate.
      if (!v4) continue;
      const std::string text = hostDotted(*v4);
      if ((*v4)[0] == 127 || text == "0.0.0.0") continue;
      const bool priv = isPrivateIPv4(text);
      if (privateOnly && !priv) continue;
      out.push_back({itf.name, text, phoneBridgeInterfacePriority(itf.name), priv});
    }
  }
  return out;
}

bool byNameThenIP(const phoneBridgeHostCandidate& a, const phoneBridgeHostCandidate& b) {
  if (a.InterfaceName == b.InterfaceName) return a.IP < b.IP;
  return a.InterfaceName < b.InterfaceName;
}

}  // namespace

Result<std::vector<NetInterface>> systemNetInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::System("getifaddrs", errno));
  std::vector<NetInterface> out;
  // getifaddrs gives one entry per address, so entries of the same name are gathered into one
  // interface here. The returned reference holds only until the next call, since push_back may
  // move the elements.
  auto find = [&](const char* name) -> NetInterface& {
    for (auto& itf : out) {
      if (itf.name == name) return itf;
    }
    out.push_back({});
    out.back().name = name;
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetInterface& itf = find(a->ifa_name);
    // The flags are set before the address is looked at, so an interface without an address is
    // still listed with its true state.
    itf.up = (a->ifa_flags & IFF_UP) != 0;
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    itf.pointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof(text));
    } else {
      // Entries of other families, such as link-layer addresses, add nothing beyond the interface
      // itself.
      continue;
    }
    itf.addresses.push_back({text, prefixLengthOf(a->ifa_netmask)});
  }
  ::freeifaddrs(list);
  return out;
}

std::string detectPreferredPhoneBridgeHost() {
  for (const std::array<unsigned char, 4>& target :
       {std::array<unsigned char, 4>{1, 1, 1, 1}, std::array<unsigned char, 4>{8, 8, 8, 8}}) {
    std::string local = localAddressTowards(target, 80);
    if (!local.empty()) return local;
  }
  return "";
}

std::string detectPhoneBridgeHostForRemote(std::string_view remoteIP) {
  auto v4 = parseIPv4(remoteIP);
  if (!v4) return "";
  const auto& b = *v4;
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "";
  // This case is answered directly because localAddressTowards discards loopback addresses and
  // would give "".
  if (b[0] == 127) return "127.0.0.1";
  return localAddressTowards(b, 17889);
}

bool shouldSkipPhoneBridgeInterface(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  if (n.empty()) return false;
  // Matching is by prefix, so "docker" covers "docker0". The dash in "br-" matters: "br-1a2b" is
  // skipped while a plain "br0" stays eligible.
  for (const char* prefix : kSkippedInterfacePrefixes) {
    if (HasPrefix(n, prefix)) return true;
  }
  return false;
}

int phoneBridgeInterfacePriority(std::string_view name) {
  // A lower number sorts first. Names such as "en0", "enp3s0", "eth0", "wlan0" and "wlp2s0" get 0,
  // and other names get 10.
  const std::string n = ToLower(TrimSpace(name));
  for (const char* prefix : {"en", "eth", "wlan", "wl"}) {
    if (HasPrefix(n, prefix)) return 0;
  }
  return 10;
}

bool eligiblePhoneBridgeInterface(const NetInterface& itf) {
  return itf.up && !itf.loopback && !itf.pointToPoint && !shouldSkipPhoneBridgeInterface(itf.name);
}

bool isPrivateIPv4(std::string_view ip) {
  auto v4 = parseIPv4(ip);
  if (!v4) return false;
  const auto& b = *v4;
  return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool isLoopbackIPv4(std::string_view ip) {
  auto v4 = parseIPv4(ip);
  return v4 && (*v4)[0] == 127;
}

std::string ipv4Text(std::string_view ip) {
  auto v4 = parseIPv4(ip);
  return v4 ? hostDotted(*v4) : std::string();
}

std::string choosePhoneBridgeHostCandidate(std::vector<phoneBridgeHostCandidate>& candidates) {
  if (candidates.empty()) return "";
  // The caller's vector is reordered in place. Being private outweighs the interface: a private
  // address of priority 10 beats a public one on "eth0".
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.Private != b.Private) return a.Private;
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return byNameThenIP(a, b);
  });
  return candidates.front().IP;
}

std::string detectPhoneBridgeHost(const InterfaceLister& list, const RouteProbe& route) {
  if (list) {
    if (auto interfaces = list()) {
      // Public addresses are admitted here, so even a machine with only a public address gets an
      // answer from the list. A failed listing and an empty result both go on to the route probe.
      auto candidates = hostCandidates(*interfaces, false);
      if (!candidates.empty()) return choosePhoneBridgeHostCandidate(candidates);
    }
  }
  if (route) {
    std::string preferred = route();
    if (!preferred.empty()) return preferred;
  }
  return "127.0.0.1";
}

std::vector<std::string> phoneBridgeLocalPrivateHosts(const InterfaceLister& list) {
  if (!list) return {};
  auto interfaces = list();
  if (!interfaces) return {};
  auto candidates = hostCandidates(*interfaces, true);
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return byNameThenIP(a, b);
  });
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    // An address found on two interfaces is kept at its first place, which after the sort is its
    // best one.
    if (std::find(out.begin(), out.end(), c.IP) == out.end()) out.push_back(c.IP);
  }
  return out;
}

std::string normalizePhoneBridgeHost(std::string_view text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return "";
  if (auto host = splitHost(s)) s = *host;
  s = TrimSpace(s);
  const size_t first = s.find_first_not_of("[]");
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of("[]") - first + 1);
  if (isIPText(s)) return ipv4Text(s);  // IPv6 other than mapped IPv4 gives ""
  // A colon left after the port split and the IP test belongs to no accepted form.
  if (s.find(':') != std::string::npos) return "";
  return s;
}

std::string hostFromRemoteAddr(std::string_view addr) {
  std::string s = TrimSpace(addr);
  if (auto host = splitHost(s)) s = *host;
  return normalizePhoneBridgeHost(s);
}

}  // namespace quarnel::phone_bridge

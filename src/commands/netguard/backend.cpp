// The app-backend policy of the network guard: the rules on bind addresses and outbound
// destinations, and the name servers whose port 53 stays reachable.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "commands/netguard/guard.h"

namespace quarnel::commands::netguard {

Policy g_policy;

namespace {

constexpr uint16_t kDnsPort = 53;

// An IPv4 address in host order from an IPv4-mapped IPv6 address.
uint32_t mappedV4(const in6_addr& ip) {
  return (uint32_t(ip.s6_addr[12]) << 24) | (uint32_t(ip.s6_addr[13]) << 16) | (uint32_t(ip.s6_addr[14]) << 8) |
         uint32_t(ip.s6_addr[15]);
}

bool localV4(uint32_t ip) { return (ip >> 24) == 127 || ip == INADDR_ANY; }

// A server listed in IPv4-mapped form matches as well, so either spelling in the configuration
// works for either kind of socket.
bool nameServerV4(uint32_t ip) {
  for (const auto& ns : g_policy.nameServers) {
    if (ns.ss_family == AF_INET && ntohl(reinterpret_cast<const sockaddr_in&>(ns).sin_addr.s_addr) == ip) {
      return true;
    }
    if (ns.ss_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ns).sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a) && mappedV4(a) == ip) return true;
    }
  }
  return false;
}

bool nameServerV6(const in6_addr& ip) {
  for (const auto& ns : g_policy.nameServers) {
    if (ns.ss_family == AF_INET6 &&
        memcmp(&reinterpret_cast<const sockaddr_in6&>(ns).sin6_addr, &ip, sizeof(ip)) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool loadNameServers(const char* path, Policy& policy) {
  FILE* f = fopen(path, "re");
  // Only a missing file is accepted; any other failure to open it is reported.
  if (f == nullptr) return errno == ENOENT;
  char line[512];
  while (fgets(line, sizeof(line), f) != nullptr) {
    char word[32] = {}, addr[128] = {};
    // The widths leave room for the closing zero in both buffers. Lines with another keyword or
    // without a second word are skipped.
    if (sscanf(line, " %31s %127s", word, addr) != 2 || strcmp(word, "nameserver") != 0) continue;
    // An IPv6 link-local server may carry "%interface"; the address part is what is sent to.
    if (char* pct = strchr(addr, '%')) *pct = '\0';
    sockaddr_storage ns{};
    // Only the address and the family are stored; the port stays 0, as the lookups compare
    // addresses and the port is checked apart.
    if (inet_pton(AF_INET, addr, &reinterpret_cast<sockaddr_in&>(ns).sin_addr) == 1) {
      ns.ss_family = AF_INET;
    } else if (inet_pton(AF_INET6, addr, &reinterpret_cast<sockaddr_in6&>(ns).sin6_addr) == 1) {
      ns.ss_family = AF_INET6;
    } else {
      continue;
    }
    policy.nameServers.push_back(ns);
  }
  fclose(f);
  return true;
}

int backendBindError(const sockaddr_storage& a, socklen_t len, bool unspecIsIPv4) {
  int family = a.ss_family;
  if (family == AF_UNSPEC && unspecIsIPv4) family = AF_INET;
  if (family == AF_INET) {
    if (len < sizeof(sockaddr_in)) return EINVAL;
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    const uint32_t ip = ntohl(in.sin_addr.s_addr);
    if (ntohs(in.sin_port) != g_policy.listenPort) return EPERM;
    return ip == INADDR_LOOPBACK || ip == INADDR_ANY ? 0 : EPERM;
  }
  if (family == AF_INET6) {
    if (len < offsetof(sockaddr_in6, sin6_scope_id)) return EINVAL;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (ntohs(in6.sin6_port) != g_policy.listenPort) return EPERM;
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) ? 0 : EPERM;
  }
  return EPERM;
}

int backendDestinationError(const sockaddr_storage& a, socklen_t len, bool unspecIsIPv4) {
  int family = a.ss_family;
  if (family == AF_UNSPEC && unspecIsIPv4) family = AF_INET;
  if (family == AF_INET) {
    if (len < sizeof(sockaddr_in)) return EINVAL;
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    const uint32_t ip = ntohl(in.sin_addr.s_addr);
    if (!localV4(ip)) return 0;
    return ntohs(in.sin_port) == kDnsPort && nameServerV4(ip) ? 0 : EPERM;
  }
  if (family == AF_INET6) {
    if (len < offsetof(sockaddr_in6, sin6_scope_id)) return EINVAL;
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    const in6_addr& ip = in6.sin6_addr;
    const bool dns = ntohs(in6.sin6_port) == kDnsPort;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      const uint32_t v4 = mappedV4(ip);
      if (!localV4(v4)) return 0;
      return dns && nameServerV4(v4) ? 0 : EPERM;
    }
    if (!IN6_IS_ADDR_LOOPBACK(&ip) && !IN6_IS_ADDR_UNSPECIFIED(&ip)) return 0;
    return dns && nameServerV6(ip) ? 0 : EPERM;
  }
  return 0;
}

int tieToLoopback(int sock) {
  // Zeroed and one byte longer than a device name can be, so the text is terminated whatever the
  // kernel writes.
  char dev[IF_NAMESIZE + 1] = {};
  socklen_t len = sizeof(dev);
  if (getsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, dev, &len) != 0) return EPERM;
  // An empty name means the socket is not tied yet; an existing tie is accepted or refused but not
  // changed.
  if (dev[0] != '\0') return strcmp(dev, "lo") == 0 ? 0 : EPERM;
  return setsockopt(sock, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0 ? 0 : EPERM;
}

}  // namespace quarnel::commands::netguard

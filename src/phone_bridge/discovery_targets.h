// Where a desktop looks for the owner of a pair code on the local network: this machine's
// private networks, the hosts to ask (nearest first, the router's .1 right after the loopback
// address), the ports (the likeliest first) and the host-and-port targets in the order they
// are asked (every host on one port before the next port).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "phone_bridge/host.h"

namespace quarnel::phone_bridge {

inline constexpr int kPhoneBridgeScanNetworkHostLimit = 4096;
inline constexpr int kPhoneBridgeScanMinPrefix = 20;

// One private IPv4 address of this machine and the prefix of the network it was configured
// with.
struct localNetwork {
  std::string IP;
  int prefixLength = 0;
};

struct phoneBridgeDiscoveryScanTarget {
  std::string Host;
  int Port = 0;
  bool operator==(const phoneBridgeDiscoveryScanTarget&) const = default;
};

// The four bytes read big-endian; 0 for a text that is not IPv4 (mapped counts).
uint32_t ip4ToUint32(std::string_view ip);
// 1000 + the distance of two IPv4 addresses as 32-bit numbers; 100000 when either is not IPv4.
int64_t phoneBridgeHostDistancePriority(std::string_view a, std::string_view b);
// The other hosts of the address's network, nearest first (A-1, A+1, A-2, A+2, ...), without
// the network and broadcast addresses; nothing for a prefix shorter than /20, /31 and /32, a
// non-IPv4 address or a limit below 1.
std::vector<std::string> phoneBridgeHostsForNetwork(std::string_view ip, int prefixLength, int limit);
// Priority ascending, then the host text byte by byte.
std::vector<std::string> sortedPhoneBridgeScanHosts(const std::map<std::string, int64_t>& priorities);
// The private IPv4 addresses of the up, non-loopback interfaces whose names are not skipped
// (point-to-point ones count), with their prefixes, in interface and address order.
std::vector<localNetwork> phoneBridgeLocalNetworks(const InterfaceLister& list);
// 127.0.0.1 first, then for each local address a.b.c.x the /24 around it (a.b.c.1 at 1,
// a.b.c.i at i + 10 |x - i|) and the hosts of its real network at their distance priority;
// the lowest priority of a host wins and this machine's own addresses are never listed.
std::vector<std::string> phoneBridgeLANScanHosts(const std::vector<localNetwork>& locals);
// Active port, configured port, 21853, 17894, 17890, 21857, 21858, 21860, 21850..21880,
// 17890..17920.
std::vector<int> phoneBridgeCommonDiscoveryPorts(int configured, int active);
// The first list then the second, ports outside 1..65535 dropped, each port once.
std::vector<int> buildPhoneBridgePriorityPorts(const std::vector<int>& first, const std::vector<int>& second);
// The common list merged with the 30 ports above the configured and above the active port.
std::vector<int> phoneBridgeHTTPDiscoveryPorts(int configured, int active);
// Port-major: every host (trimmed, blanks skipped) on the first port, then on the next; each
// host and port once.
std::vector<phoneBridgeDiscoveryScanTarget> buildPhoneBridgeHTTPDiscoveryTargets(const std::vector<std::string>& hosts,
                                                                                  const std::vector<int>& ports);

// The UDP query's targets, each once, all at port 17889 (returned as addresses): the limited
// broadcast address, 127.0.0.1, the directed broadcast address of every IPv4 network of the
// up, non-loopback interfaces whose names are not skipped, then the first 256 IPv4 hosts of
// the scan host list.
std::vector<std::string> phoneBridgeUDPDiscoveryTargets(const InterfaceLister& list);

// 3 for an address inside one of the local private networks, 1 for another private or
// loopback IPv4 address, 0 for anything else.
int phoneBridgeHostNetworkScore(std::string_view host, const std::vector<localNetwork>& locals);
// The hosts an answer offers, best first: its host, then its hosts, normalised, each once,
// only private or loopback IPv4 addresses (an answer never steers the joiner to a host name
// or a public address), sorted stably by network score.
std::vector<std::string> phoneBridgeOrderedDiscoveryCandidateHosts(const std::vector<localNetwork>& locals,
                                                                   std::string_view host,
                                                                   const std::vector<std::string>& hosts);

}  // namespace quarnel::phone_bridge

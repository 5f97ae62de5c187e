/*
 * Turns this machine's interfaces into ordered lists of addresses and ports to probe. Private IPv4
 * addresses are expanded into candidate hosts held in a host-to-priority map, which is then
 * flattened by ascending priority; ports are gathered on their own and crossed with the hosts into
 * targets. The UDP list puts broadcast addresses ahead of the same expanded hosts. The last two
 * functions work in the other direction, ranking the addresses an answer offers against the local
 * networks. No state is kept between calls, so the order of a returned vector carries the ranking.
 */
#include "phone_bridge/discovery_targets.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace quarnel::phone_bridge {

namespace {

std::string dotted(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) +
         "." + std::to_string(v & 0xff);
}

bool isIPv4(std::string_view ip) { return !ipv4Text(ip).empty(); }

// Keeps the lower of a host's priorities.
void offer(std::map<std::string, int64_t>& m, const std::string& host, int64_t priority) {
  auto it = m.find(host);
  if (it == m.end() || it->second > priority) m[host] = priority;
}

}  // namespace

uint32_t ip4ToUint32(std::string_view ip) {
  const std::string text = ipv4Text(ip);
  if (text.empty()) return 0;
  uint32_t v = 0;
  for (const std::string& part : Split(text, ".")) v = (v << 8) | static_cast<uint32_t>(std::stoul(part));
  return v;
}

int64_t phoneBridgeHostDistancePriority(std::string_view a, std::string_view b) {
  if (!isIPv4(a) || !isIPv4(b)) return 100000;
  const int64_t x = ip4ToUint32(a), y = ip4ToUint32(b);
  return 1000 + (x > y ? x - y : y - x);
}

std::vector<std::string> phoneBridgeHostsForNetwork(std::string_view ip, int prefixLength, int limit) {
  std::vector<std::string> out;
  if (!isIPv4(ip) || limit < 1 || prefixLength < kPhoneBridgeScanMinPrefix || prefixLength > 32) return out;
  // A 32-bit value must not be shifted by 32, hence the separate /32 case; /24 gives ~0xff, that
  // is 0xffffff00.
  const uint32_t mask = prefixLength == 32 ? 0xffffffffu : ~(0xffffffffu >> prefixLength);
  const int64_t a = ip4ToUint32(ip);
  const int64_t network = a & mask;
  const int64_t broadcast = network | (~mask & 0xffffffffu);
  // Leaves when no host fits between the two ends: a /31 has network + 1 equal to broadcast, a /32
  // has both equal.
  if (network + 1 >= broadcast) return out;
  // Steps outwards from the address until neither side yields a host. For .10 in a /29 (.8 to .15)
  // this gives .9, .11, .12, .13, .14 and stops at distance 5. Signed 64-bit values keep a - g
  // from wrapping.
  for (int64_t g = 1; static_cast<int>(out.size()) < limit; ++g) {
    bool took = false;
    for (const int64_t h : {a - g, a + g}) {
      if (h > network && h < broadcast && static_cast<int>(out.size()) < limit) {
        out.push_back(dotted(static_cast<uint32_t>(h)));
        took = true;
      }
    }
    if (!took) break;
  }
  return out;
}

std::vector<std::string> sortedPhoneBridgeScanHosts(const std::map<std::string, int64_t>& priorities) {
  std::vector<std::pair<int64_t, std::string>> v;
  for (const auto& [host, p] : priorities) v.emplace_back(p, host);
  std::sort(v.begin(), v.end());
  std::vector<std::string> out;
  for (auto& [p, host] : v) out.push_back(std::move(host));
  return out;
}

std::vector<localNetwork> phoneBridgeLocalNetworks(const InterfaceLister& list) {
  std::vector<localNetwork> out;
  if (!list) return out;
  auto interfaces = list();
  // A lister that fails counts as no networks, not as an error, so scans still have the loopback
  // address.
  if (!interfaces) return out;
  for (const auto& itf : *interfaces) {
    if (!itf.up || itf.loopback || shouldSkipPhoneBridgeInterface(itf.name)) continue;
    for (const auto& addr : itf.addresses) {
      const std::string ip = ipv4Text(addr.ip);
      if (ip.empty() || ip == "0.0.0.0" || isLoopbackIPv4(ip) || !isPrivateIPv4(ip)) continue;
      out.push_back({ip, addr.prefixLength});
    }
  }
  return out;
}

std::vector<std::string> phoneBridgeLANScanHosts(const std::vector<localNetwork>& locals) {
  // Priority 0 stays ahead of the rest, since the lowest value offered below is 1.
  std::map<std::string, int64_t> m{{"127.0.0.1", 0}};
  std::set<std::string> own;
  for (const auto& l : locals) own.insert(l.IP);
  for (const auto& l : locals) {
    const uint32_t a = ip4ToUint32(l.IP);
    const int64_t x = a & 0xff;
    const uint32_t base = a & 0xffffff00u;
    for (int64_t i = 1; i <= 254; ++i) {
      const std::string host = dotted(base | static_cast<uint32_t>(i));
      if (own.contains(host)) continue;
      // For x = 50, .1 gets 1, .49 gets 49 + 10 = 59 and .200 gets 200 + 1500 = 1700; on a /24 the
      // distance priority below, 1150, then replaces that last one.
      offer(m, host, i == 1 ? 1 : i + 10 * (x > i ? x - i : i - x));
    }
    // Adds hosts outside the /24 for prefixes /20 to /23. A wider network such as a /16 yields
    // nothing here, leaving just the /24 above.
    for (const std::string& host : phoneBridgeHostsForNetwork(l.IP, l.prefixLength, kPhoneBridgeScanNetworkHostLimit)) {
      if (own.contains(host)) continue;
      offer(m, host, phoneBridgeHostDistancePriority(l.IP, host));
    }
  }
  return sortedPhoneBridgeScanHosts(m);
}

std::vector<int> phoneBridgeCommonDiscoveryPorts(int configured, int active) {
  // May hold repeats and unusable values such as 0; the list builders below drop them.
  std::vector<int> out = {active, configured, 21853, 17894, 17890, 21857, 21858, 21860};
  for (int p = 21850; p <= 21880; ++p) out.push_back(p);
  for (int p = 17890; p <= 17920; ++p) out.push_back(p);
  return out;
}

std::vector<int> buildPhoneBridgePriorityPorts(const std::vector<int>& first, const std::vector<int>& second) {
  std::vector<int> out;
  std::set<int> seen;
  for (const auto* list : {&first, &second}) {
    for (int p : *list) {
      // The range test comes first, so a bad port never enters the set; a repeated port keeps its
      // earliest place.
      if (p < 1 || p > 65535 || !seen.insert(p).second) continue;
      out.push_back(p);
    }
  }
  return out;
}

std::vector<int> phoneBridgeHTTPDiscoveryPorts(int configured, int active) {
  std::vector<int> extra;
  for (int base : {configured, active}) {
    if (base < 1 || base > 65535) continue;
    // With 21853 configured this adds 21853..21883, of which the merge keeps 21881..21883 as new.
    // A base near the top is cut at 65535.
    for (int p = base; p <= base + 30 && p <= 65535; ++p) extra.push_back(p);
  }
  return buildPhoneBridgePriorityPorts(phoneBridgeCommonDiscoveryPorts(configured, active), extra);
}

std::vector<phoneBridgeDiscoveryScanTarget> buildPhoneBridgeHTTPDiscoveryTargets(const std::vector<std::string>& hosts,
                                                                                  const std::vector<int>& ports) {
  std::vector<phoneBridgeDiscoveryScanTarget> out;
  std::set<std::string> seen;
  for (int port : ports) {
    if (port < 1 || port > 65535) continue;
    for (const std::string& raw : hosts) {
      const std::string host = TrimSpace(raw);
      if (host.empty()) continue;
      // Brackets keep the colons of an IPv6 host apart from the port in the key; the target itself
      // holds the bare host.
      const std::string key = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
      if (!seen.insert(key).second) continue;
      out.push_back({host, port});
    }
  }
  return out;
}

std::vector<std::string> phoneBridgeUDPDiscoveryTargets(const InterfaceLister& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& ip) {
    if (!ip.empty() && seen.insert(ip).second) out.push_back(ip);
  };
  add("255.255.255.255");
  add("127.0.0.1");
  if (list) {
    if (auto interfaces = list()) {
      for (const auto& itf : *interfaces) {
        if (!itf.up || itf.loopback || shouldSkipPhoneBridgeInterface(itf.name)) continue;
        for (const auto& addr : itf.addresses) {
          const std::string ip = ipv4Text(addr.ip);
          if (ip.empty() || ip == "0.0.0.0" || isLoopbackIPv4(ip) || addr.prefixLength < 0 || addr.prefixLength > 32) continue;
          const uint32_t mask = addr.prefixLength == 0 ? 0 : ~(0xffffffffu >> addr.prefixLength);
          add(dotted(ip4ToUint32(ip) | ~mask));
        }
      }
    }
  }
  const auto hosts = phoneBridgeLANScanHosts(phoneBridgeLocalNetworks(list));
  for (size_t i = 0; i < hosts.size() && i < 256; ++i) {
    if (isIPv4(hosts[i])) add(hosts[i]);
  }
  return out;
}

int phoneBridgeHostNetworkScore(std::string_view host, const std::vector<localNetwork>& locals) {
  const std::string ip = ipv4Text(host);
  if (ip.empty()) return 0;
  const uint32_t v = ip4ToUint32(ip);
  for (const auto& l : locals) {
    if (l.prefixLength < 0 || l.prefixLength > 32) continue;
    const uint32_t mask = l.prefixLength == 0 ? 0 : ~(0xffffffffu >> l.prefixLength);
    if ((ip4ToUint32(l.IP) & mask) == (v & mask) && isPrivateIPv4(ip)) return 3;
  }
  return isPrivateIPv4(ip) || isLoopbackIPv4(ip) ? 1 : 0;
}

std::vector<std::string> phoneBridgeOrderedDiscoveryCandidateHosts(const std::vector<localNetwork>& locals,
                                                                   std::string_view host,
                                                                   const std::vector<std::string>& hosts) {
  std::vector<std::pair<int, std::string>> candidates;
  std::set<std::string> seen;
  std::vector<std::string> all{std::string(host)};
  all.insert(all.end(), hosts.begin(), hosts.end());
  for (const std::string& raw : all) {
    const std::string h = normalizePhoneBridgeHost(raw);
    // The set insert stands last, so a host is recorded only once it has passed the other tests,
    // in its normalised form.
    if (h.empty() || !isIPv4(h) || !(isPrivateIPv4(h) || isLoopbackIPv4(h)) || !seen.insert(h).second) continue;
    candidates.emplace_back(phoneBridgeHostNetworkScore(h, locals), h);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& c : candidates) out.push_back(std::move(c.second));
  return out;
}

}  // namespace quarnel::phone_bridge

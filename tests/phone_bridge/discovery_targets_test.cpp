// The LAN scan's lists: this machine's private networks from a fake interface list, the hosts
// to ask with their order, the hosts of one network, the ports and the port-major targets.
#include "phone_bridge/discovery_targets.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quarnel::phone_bridge {
namespace {

// Checks the lists a LAN search works through, mostly by position, because the order decides how
// soon a bridge is found. Interface lists are faked, so the results do not depend on the machine
// running the tests. Networks found there lead to hosts, hosts and ports are combined into
// targets, and the last test covers the UDP targets and the ranking of hosts a peer names. The
// lookup helper returns the list's size for a missing entry, so comparing with size() tests
// absence and "less than size()" tests presence.
size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}

TEST(PhoneBridgeDiscoveryTargets, ScanHostsNearestFirst) {
  // 192.168.1.100/24.
  const auto hosts = phoneBridgeLANScanHosts({{"192.168.1.100", 24}});
  // Stops the test before the slice below would run past the end of a short list.
  ASSERT_GE(hosts.size(), 7u);
  // After loopback and the .1 address the hosts go outward from .100, the lower one first at equal
  // distance: 99, 101, 98, 102.
  EXPECT_EQ(std::vector<std::string>(hosts.begin(), hosts.begin() + 6),
            (std::vector<std::string>{"127.0.0.1", "192.168.1.1", "192.168.1.99", "192.168.1.101", "192.168.1.98",
                                      "192.168.1.102"}));
  EXPECT_EQ(indexOf(hosts, "192.168.1.100"), hosts.size()) << "this machine's own address is never asked";
  EXPECT_EQ(hosts.size(), 254u);  // 127.0.0.1 and the 253 others of the /24
  EXPECT_EQ(hosts.back(), "192.168.1.254");  // 1154: the distance rule beats 254 + 1540
  // The last octets are 154 apart (254 - 100), on top of a base of 1000. Lower values are asked
  // sooner, and a name that is not an IPv4 address gets 100000, far behind.
  EXPECT_EQ(phoneBridgeHostDistancePriority("192.168.1.100", "192.168.1.254"), 1154);
  EXPECT_EQ(phoneBridgeHostDistancePriority("192.168.1.100", "host.lan"), 100000);

  // /8: only the /24 around the address.
  const auto wide = phoneBridgeLANScanHosts({{"10.20.30.40", 8}});
  // A /8 spans 2^24 addresses, too many to ask. The count is that of a /24: loopback plus 254
  // hosts less this machine.
  EXPECT_EQ(wide.size(), 254u);
  EXPECT_EQ(indexOf(wide, "10.20.30.40"), wide.size());
  EXPECT_EQ(indexOf(wide, "10.20.31.1"), wide.size());
  // /22: the /24 sweep plus the rest of 172.16.4.0/22, its ends excluded.
  const auto mid = phoneBridgeLANScanHosts({{"172.16.5.9", 22}});
  // A /22 has 1024 addresses, 1022 without its two ends. Loopback adds one and this machine's own
  // address takes one away.
  EXPECT_EQ(mid.size(), 1u + 1022u - 1u);
  EXPECT_LT(indexOf(mid, "172.16.4.1"), mid.size());
  EXPECT_EQ(indexOf(mid, "172.16.4.0"), mid.size());
  EXPECT_EQ(indexOf(mid, "172.16.7.255"), mid.size());
  // A neighbour in the machine's own /24 comes ahead of a host in the /24 below it.
  EXPECT_LT(indexOf(mid, "172.16.5.8"), indexOf(mid, "172.16.4.250"));
  // No private address: only the loopback address.
  EXPECT_EQ(phoneBridgeLANScanHosts({}), (std::vector<std::string>{"127.0.0.1"}));
}

TEST(PhoneBridgeDiscoveryTargets, HostsOfOneNetwork) {
  struct {
    const char* ip;
    int prefix;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {"192.168.1.2", 30, 10, {"192.168.1.1"}},
      {"192.168.1.2", 31, 10, {}},
      {"192.168.1.2", 32, 10, {}},
      {"192.168.1.100", 19, 10, {}},
      {"192.168.1.100", 24, 0, {}},
      {"fe80::1", 24, 10, {}},
      {"192.168.1.100", 24, 4, {"192.168.1.99", "192.168.1.101", "192.168.1.98", "192.168.1.102"}},
      {"192.168.1.1", 24, 3, {"192.168.1.2", "192.168.1.3", "192.168.1.4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phoneBridgeHostsForNetwork(c.ip, c.prefix, c.limit), c.want) << c.ip << "/" << c.prefix;
  }
  // A /20: 4096 addresses less the network, broadcast and own addresses.
  EXPECT_EQ(phoneBridgeHostsForNetwork("10.0.0.9", 20, 5000).size(), 4093u);
  // The first octet is the highest byte: 192 is C0, 168 is A8. The IPv4-mapped IPv6 form gives the
  // same number, and text that is no address gives 0.
  EXPECT_EQ(ip4ToUint32("192.168.1.2"), 0xC0A80102u);
  EXPECT_EQ(ip4ToUint32("::ffff:192.168.1.2"), 0xC0A80102u);
  EXPECT_EQ(ip4ToUint32("example"), 0u);
}

TEST(PhoneBridgeDiscoveryTargets, LocalNetworksFromTheInterfaceList) {
  // eth0 mixes a private, an IPv6 and a public address, of which the private one is kept. eth1 has
  // a private address too but differs from eth0 in its first flag and is left out.
  InterfaceLister list = [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{
        {"lo", true, true, false, {{"127.0.0.1", 8}}},
        {"eth0", true, false, false, {{"192.168.77.2", 24}, {"fe80::1", 64}, {"203.0.113.9", 24}}},
        {"wg0", true, false, true, {{"10.8.0.2", 24}}},
        {"eth1", false, false, false, {{"192.168.5.2", 24}}},
    });
  };
  const auto locals = phoneBridgeLocalNetworks(list);
  std::vector<std::string> ips;
  for (const auto& l : locals) ips.push_back(l.IP + "/" + std::to_string(l.prefixLength));
  std::vector<std::string> want{"192.168.77.2/24"};
  // The expectation asks the skip rule itself about wg0, so the test holds whichever way that rule
  // decides.
  if (!shouldSkipPhoneBridgeInterface("wg0")) want.push_back("10.8.0.2/24");
  EXPECT_EQ(ips, want);
  // A failing interface list gives no networks rather than an error.
  EXPECT_TRUE(phoneBridgeLocalNetworks([] { return Result<std::vector<NetInterface>>(Fail("no list")); }).empty());
}

TEST(PhoneBridgeDiscoveryTargets, PortsAndTargets) {
  const auto defaults = phoneBridgeHTTPDiscoveryPorts(21853, 21853);
  // 65 equals the 31 ports from 17890 to 17920 plus the 34 from 21850 to 21883.
  ASSERT_EQ(defaults.size(), 65u);
  EXPECT_EQ(std::vector<int>(defaults.begin(), defaults.begin() + 10),
            (std::vector<int>{21853, 17894, 17890, 21857, 21858, 21860, 21850, 21851, 21852, 21854}));
  EXPECT_EQ(std::vector<int>(defaults.end() - 3, defaults.end()), (std::vector<int>{21881, 21882, 21883}));

  const auto moved = phoneBridgeHTTPDiscoveryPorts(30000, 30002);
  // The second argument leads, the first follows, and the default ports come after both.
  EXPECT_EQ(std::vector<int>(moved.begin(), moved.begin() + 4), (std::vector<int>{30002, 30000, 21853, 17894}));
  EXPECT_EQ(std::vector<int>(moved.end() - 3, moved.end()), (std::vector<int>{30030, 30031, 30032}));
  EXPECT_EQ(moved[moved.size() - 32], 17920);
  // 30000 and 30002 already stand at the front, so the closing run is 30001 and then 30003 to
  // 30032, 31 entries.
  EXPECT_EQ(moved[moved.size() - 31], 30001);
  EXPECT_EQ(moved[moved.size() - 30], 30003);
  EXPECT_EQ(phoneBridgeHTTPDiscoveryPorts(0, 0).front(), 21853);
  // The first list goes before the second. Values outside 1 to 65535 are dropped and a repeated
  // port keeps its first place.
  EXPECT_EQ(buildPhoneBridgePriorityPorts({0, 70000, 5, 5}, {5, 6, 65535, 65536}), (std::vector<int>{5, 6, 65535}));

  // Hosts are trimmed, and blank or repeated ones dropped, as is port 0. Two hosts and two ports
  // remain; the first port is tried on both hosts before the second port begins.
  const auto targets = buildPhoneBridgeHTTPDiscoveryTargets({"127.0.0.1", " 192.168.1.1 ", "", "127.0.0.1"}, {21853, 0, 17894});
  EXPECT_EQ(targets, (std::vector<phoneBridgeDiscoveryScanTarget>{
                         {"127.0.0.1", 21853}, {"192.168.1.1", 21853}, {"127.0.0.1", 17894}, {"192.168.1.1", 17894}}));
}

}  // namespace
}  // namespace quarnel::phone_bridge

namespace quarnel::phone_bridge {
namespace {

TEST(PhoneBridgeDiscoveryTargets, UDPTargetsAndCandidateHosts) {
  InterfaceLister list = [] {
    return Result<std::vector<NetInterface>>(std::vector<NetInterface>{
        {"lo", true, true, false, {{"127.0.0.1", 8}}},
        {"en0", true, false, false, {{"192.168.1.10", 24}}},
        {"en1", true, false, false, {{"203.0.113.9", 24}, {"fe80::1", 64}}},
    });
  };
  const auto targets = phoneBridgeUDPDiscoveryTargets(list);
  ASSERT_GE(targets.size(), 6u);
  // The general broadcast and loopback come first, then the broadcast address of each network, the
  // public one included, and after them single hosts of the private network.
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 6),
            (std::vector<std::string>{"255.255.255.255", "127.0.0.1", "192.168.1.255", "203.0.113.255", "192.168.1.1",
                                      "192.168.1.9"}));
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "127.0.0.1"), 1);
  EXPECT_LE(targets.size(), 4u + 256u);

  const std::vector<localNetwork> locals{{"192.168.1.10", 24}};
  EXPECT_EQ(phoneBridgeOrderedDiscoveryCandidateHosts(locals, "10.8.0.5", {"192.168.1.40", "10.8.0.5"}),
            (std::vector<std::string>{"192.168.1.40", "10.8.0.5"}));
  // Host names, public and IPv6 addresses are never candidates.
  EXPECT_EQ(phoneBridgeOrderedDiscoveryCandidateHosts(locals, "evil.example", {"203.0.113.9", "fe80::1", "127.0.0.1"}),
            (std::vector<std::string>{"127.0.0.1"}));
  // A host in a local network scores 3, a private one elsewhere 1, and a public one 0.
  EXPECT_EQ(phoneBridgeHostNetworkScore("192.168.1.40", locals), 3);
  EXPECT_EQ(phoneBridgeHostNetworkScore("10.0.0.2", locals), 1);
  EXPECT_EQ(phoneBridgeHostNetworkScore("203.0.113.9", locals), 0);
}

}  // namespace
}  // namespace quarnel::phone_bridge

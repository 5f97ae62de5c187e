/*
 * Checks, mostly from tables, the rules that choose the IPv4 address a phone is told to connect
 * to. Small builders stand in for the system's interface list and its route lookup, so the outcome
 * of each choice depends on the data in its row alone. Interfaces are first filtered by name and
 * flags, then private addresses go before others, then better interface names, then text order.
 * The route, and after it loopback, is the answer when the list yields nothing. The name, address
 * and host-text rules that this choice builds on are also tested by themselves.
 */
#include "phone_bridge/host.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnel::phone_bridge {
namespace {

// Each address gets a prefix length of 24. Tests that need the loopback or point-to-point flag set
// it on the returned value.
NetInterface itf(std::string name, std::vector<std::string> ips, bool up = true) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  for (auto& ip : ips) i.addresses.push_back({std::move(ip), 24});
  return i;
}

// The list is captured by value, so the lister does not depend on the caller's argument and gives
// the same answer at each call.
InterfaceLister lister(std::vector<NetInterface> list) {
  return [list] { return Result<std::vector<NetInterface>>(list); };
}

// An empty host means that the probe found no route.
RouteProbe route(std::string host) {
  return [host] { return host; };
}

TEST(PhoneBridgeHost, ChoosesTheAdvertisedAddress) {
  NetInterface lo = itf("lo", {"127.0.0.1", "::1"});
  // The name rule lets "lo" through, as InterfaceRules shows, so the flag is set here to mark it
  // as loopback.
  lo.loopback = true;
  NetInterface ppp = itf("ppp0", {"10.8.0.2"});
  ppp.pointToPoint = true;
  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::string route;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bridge100 skipped", {itf("en0", {"192.168.1.5"}), itf("bridge100", {"192.168.2.1"})}, "", "192.168.1.5"},
      {"both private, en0 first", {itf("en1", {"192.168.1.9"}), itf("en0", {"10.0.0.5"})}, "", "10.0.0.5"},
      {"utun skipped, public chosen", {itf("en0", {"8.8.4.4"}), itf("utun3", {"10.1.0.2"})}, "", "8.8.4.4"},
      {"private before priority", {itf("en0", {"169.254.3.4"}), itf("ap1", {"192.168.5.5"})}, "", "192.168.5.5"},
      {"text order on one interface", {itf("en0", {"192.168.1.3", "192.168.1.20"})}, "", "192.168.1.20"},
      {"no interface, no route", {}, "", "127.0.0.1"},
      {"no interface, a route", {lo}, "192.168.9.9", "192.168.9.9"},
      {"virbr0 skipped", {itf("enp3s0", {"203.0.113.7"}), itf("virbr0", {"192.168.122.1"})}, "", "203.0.113.7"},
      {"Linux names count as LAN", {itf("wlp2s0", {"192.168.0.7"}), itf("abc0", {"192.168.0.2"})}, "", "192.168.0.7"},
      {"loopback, point-to-point, down skipped",
       {lo, ppp, itf("eth1", {"192.168.44.1"}, false), itf("eth0", {"172.20.0.3"})}, "", "172.20.0.3"},
      {"unspecified and IPv6 passed over", {itf("eth0", {"0.0.0.0", "fe80::1", "::ffff:10.9.9.9"})}, "", "10.9.9.9"},
      {"skip list: docker, veth, tailscale, wg, podman, zt",
       {itf("docker0", {"172.17.0.1"}), itf("vethab", {"10.0.0.1"}), itf("tailscale0", {"100.64.0.1"}),
        itf("wg0", {"10.2.0.1"}), itf("podman1", {"10.88.0.1"}), itf("ztabc", {"10.147.0.1"}), itf("eth0", {"198.51.100.2"})},
       "", "198.51.100.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectPhoneBridgeHost(lister(c.interfaces), route(c.route)), c.want) << c.what;
  }
  // A failing interface list falls back to the route, then to loopback.
  InterfaceLister failing = [] { return Result<std::vector<NetInterface>>(Fail("getifaddrs: boom")); };
  EXPECT_EQ(detectPhoneBridgeHost(failing, route("10.0.0.9")), "10.0.0.9");
  EXPECT_EQ(detectPhoneBridgeHost(failing, route("")), "127.0.0.1");
}

TEST(PhoneBridgeHost, LocalPrivateHostsListEachAddressOnceAtItsBestPlace) {
  auto list = lister({itf("zz9", {"192.168.1.5"}), itf("en0", {"192.168.1.5", "10.0.0.2"}), itf("eth0", {"8.8.8.8"}),
                      itf("bridge0", {"10.1.1.1"})});
  EXPECT_EQ(phoneBridgeLocalPrivateHosts(list), (std::vector<std::string>{"10.0.0.2", "192.168.1.5"}));
  InterfaceLister failing = [] { return Result<std::vector<NetInterface>>(Fail("boom")); };
  // Unlike the choice of one address, this list has no fallback: a failure gives no hosts, not
  // loopback.
  EXPECT_TRUE(phoneBridgeLocalPrivateHosts(failing).empty());
}

TEST(PhoneBridgeHost, InterfaceRules) {
  // The last name has blanks and a capital letter, so names are trimmed and compared without
  // regard to case.
  for (const char* name : {"awdl0", "llw0", "utun2", "tun0", "tap1", "wg0", "tailscale0", "docker0", "veth12",
                           "br-abc", "bridge100", "vmnet8", "vboxnet0", "gif0", "stf0", "anpi0", "virbr0",
                           "lxcbr0", "lxdbr0", "podman0", "cni0", "flannel.1", "vnet3", "zt5u4", " Docker0 "}) {
    EXPECT_TRUE(shouldSkipPhoneBridgeInterface(name)) << name;
  }
  // An empty name and "lo" are not skipped by name; keeping loopback out is left to the
  // interface's flag.
  for (const char* name : {"", "en0", "eth0", "enp3s0", "wlp2s0", "wlan0", "lo"}) {
    EXPECT_FALSE(shouldSkipPhoneBridgeInterface(name)) << name;
  }
  for (const char* name : {"en0", "eth1", "wlan0", "wlp2s0", "enp3s0", " EN1 "}) EXPECT_EQ(phoneBridgeInterfacePriority(name), 0) << name;
  // The lower number is preferred, and a name that is not recognised, even an empty one, gets 10
  // and is not refused.
  for (const char* name : {"ap1", "bond0", "", "lo"}) EXPECT_EQ(phoneBridgeInterfacePriority(name), 10) << name;
}

TEST(PhoneBridgeHost, PrivateAndLoopbackAddresses) {
  for (const char* ip : {"10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "::ffff:10.1.2.3"}) {
    EXPECT_TRUE(isPrivateIPv4(ip)) << ip;
  }
  for (const char* ip : {"172.15.0.1", "172.32.0.1", "169.254.1.1", "100.64.0.1", "127.0.0.1", "8.8.8.8", "fd00::1",
                         "", "nonsense", "192.168.1"}) {
    EXPECT_FALSE(isPrivateIPv4(ip)) << ip;
  }
  EXPECT_TRUE(isLoopbackIPv4("127.0.0.1"));
  EXPECT_TRUE(isLoopbackIPv4("127.255.0.9"));
  EXPECT_TRUE(isLoopbackIPv4("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLoopbackIPv4("::1"));
  EXPECT_FALSE(isLoopbackIPv4("10.0.0.1"));
}

// An empty result means that no usable host was found. One colon separates a port, which may be
// empty as in "host:", while "a:b:c" has too many colons for that. IPv6 is dropped unless it wraps
// an IPv4 address, and names keep their letter case.
TEST(PhoneBridgeHost, NormalisesHostTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" 192.168.1.20:21853 ", "192.168.1.20"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"[::ffff:10.0.0.7]:80", "10.0.0.7"},
      {"[fe80::1%en0]:21853", ""},
      {"[fe80::1]:21853", ""},
      {"2001:db8::1", ""},
      {"desk.local:21853", "desk.local"},
      {"Desk.Local", "Desk.Local"},
      {"a:b:c", ""},
      {"", ""},
      {"  ", ""},
      {"[10.0.0.1]", "10.0.0.1"},
      {"host:", "host"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizePhoneBridgeHost(in), want) << quote(in);
  EXPECT_EQ(hostFromRemoteAddr("127.0.0.1:54321"), "127.0.0.1");
  EXPECT_EQ(hostFromRemoteAddr("[::1]:80"), "");
  EXPECT_EQ(hostFromRemoteAddr("192.168.3.3"), "192.168.3.3");
}

TEST(PhoneBridgeHost, AddressFacingALoopbackRemote) {
  // The answer is the usual loopback address and not an echo of the remote's 127.0.0.5.
  EXPECT_EQ(detectPhoneBridgeHostForRemote("127.0.0.5"), "127.0.0.1");
  EXPECT_EQ(detectPhoneBridgeHostForRemote("0.0.0.0"), "");
  EXPECT_EQ(detectPhoneBridgeHostForRemote("fe80::1"), "");
}

}  // namespace
}  // namespace quarnel::phone_bridge

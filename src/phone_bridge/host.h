// Which local IPv4 address the bridge advertises: the machine's interface list, the rules
// on which interfaces and addresses count, and canonical host texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::phone_bridge {

// One address of an interface: its text as the system gives it (dotted IPv4, or IPv6 text)
// and its prefix length.
struct InterfaceAddress {
  std::string ip;
  int prefixLength = 0;
};

// One network interface with the flags that matter here.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  std::vector<InterfaceAddress> addresses;
};

// Lists the interfaces; the one source of the interface list for address selection and
// discovery.
using InterfaceLister = std::function<Result<std::vector<NetInterface>>()>;
// The local address of the default route, or "".
using RouteProbe = std::function<std::string()>;

// The machine's interfaces in the system's order, from getifaddrs (IPv4 and IPv6 addresses;
// an interface with none is listed with an empty address list).
Result<std::vector<NetInterface>> systemNetInterfaces();

// The local address the system would use towards 1.1.1.1:80, else 8.8.8.8:80, learnt by
// connecting a UDP socket (no datagram leaves); "" when neither has a route.
std::string detectPreferredPhoneBridgeHost();
// The local IPv4 address that faces `remoteIP` (port 17889), "127.0.0.1" for a loopback
// remote, "" when none is found or the remote is not IPv4.
std::string detectPhoneBridgeHostForRemote(std::string_view remoteIP);

struct phoneBridgeHostCandidate {
  std::string InterfaceName;
  std::string IP;
  int Priority = 10;
  bool Private = false;
};

bool shouldSkipPhoneBridgeInterface(std::string_view name);
int phoneBridgeInterfacePriority(std::string_view name);
// An up, non-loopback, non-point-to-point interface whose name is not skipped.
bool eligiblePhoneBridgeInterface(const NetInterface& itf);

// IPv4 rules on address texts; an IPv4-mapped IPv6 text counts as its IPv4 address.
bool isPrivateIPv4(std::string_view ip);
bool isLoopbackIPv4(std::string_view ip);
// The dotted-quad text of an IPv4 (or IPv4-mapped) address text; "" for anything else.
std::string ipv4Text(std::string_view ip);

// Sorts the candidates (private first, then priority, then IP text within one interface,
// else interface name) and returns the first IP; "" for none.
std::string choosePhoneBridgeHostCandidate(std::vector<phoneBridgeHostCandidate>& candidates);

// The address to advertise from this interface list and route probe; "127.0.0.1" at worst.
std::string detectPhoneBridgeHost(const InterfaceLister& list, const RouteProbe& route);
// Every private IPv4 address of the eligible interfaces, best first, each once.
std::vector<std::string> phoneBridgeLocalPrivateHosts(const InterfaceLister& list);

// Canonical host text: an IPv4 address (also mapped, also with a port or brackets) as dotted
// quad, a host name as it stands; "" for IPv6, blanks, or a text with a stray ":".
std::string normalizePhoneBridgeHost(std::string_view text);
// The host of "host:port" (or of a bare host) through normalizePhoneBridgeHost.
std::string hostFromRemoteAddr(std::string_view addr);

}  // namespace quarnel::phone_bridge

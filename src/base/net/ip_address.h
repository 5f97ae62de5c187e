// Classes of IP addresses that decide which hosts outgoing connections may reach: the
// loopback, private and link-local ranges, and beyond them the addresses that never name a
// public host (unspecified, shared carrier space, multicast).
#pragma once

#include <string_view>

namespace quarnel::net {

// True for an IPv4 or IPv6 literal (brackets not allowed; a zone "%eth0" is accepted).
bool IsIPLiteral(std::string_view text);

// True for a loopback (127.0.0.0/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7) or
// link-local unicast (169.254/16, fe80::/10) address. An IPv4-mapped IPv6 address counts as
// its IPv4 address; a zone is ignored. Anything else, and text that is no IP address, is false.
bool IsPrivateIP(std::string_view ip);

// IsPrivateIP, and also the unspecified addresses (0.0.0.0/8, ::), the shared address space
// (100.64.0.0/10) and multicast (224.0.0.0/4, ff00::/8): every address that must not be
// taken for a public host.
bool IsNonPublicIP(std::string_view ip);

}  // namespace quarnel::net

/*
 * Turns an address literal into raw bytes once and tests ranges on those bytes, so different
 * spellings of one address get the same answer. Text that does not parse gives false from each of
 * the public functions. A false from IsPrivateIP or IsNonPublicIP therefore does not prove a
 * public address: a host name gives it too.
 */
#include "base/net/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace quarnel::net {

namespace {

// The address without its zone; an IPv4-mapped IPv6 address becomes its IPv4 address.
struct ParsedIP {
  // When set, only bytes[0..3] carry the address and the rest are zero.
  bool v4 = false;
  unsigned char bytes[16] = {0};
};

std::optional<ParsedIP> parseIP(std::string_view text) {
  std::string s(text);
  // inet_pton takes no zone, so it is cut off first.
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  ParsedIP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, mapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      std::memset(ip.bytes + 4, 0, 12);
      ip.v4 = true;
    }
    return ip;
  }
  return std::nullopt;
}

bool privateIP(const ParsedIP& ip) {
  const unsigned char* b = ip.bytes;
  if (ip.v4) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, 32 & 0xf0 is 32.
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, loopback, 16) == 0) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

}  // namespace

bool IsIPLiteral(std::string_view text) { return parseIP(text).has_value(); }

bool IsPrivateIP(std::string_view text) {
  auto ip = parseIP(text);
  return ip && privateIP(*ip);
}

bool IsNonPublicIP(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return false;
  if (privateIP(*ip)) return true;
  const unsigned char* b = ip->bytes;
  if (ip->v4) {
    return b[0] == 0 ||                        // 0.0.0.0/8, "this network"
           (b[0] == 100 && (b[1] & 0xc0) == 64) ||  // 100.64.0.0/10
           (b[0] & 0xf0) == 224;                  // 224.0.0.0/4
  }
  if (b[0] == 0xff) return true;  // ff00::/8
  return std::all_of(b, b + 16, [](unsigned char c) { return c == 0; });  // ::
}

}  // namespace quarnel::net

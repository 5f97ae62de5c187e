#include "base/net/loopback_owner.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/hex_digit.h"
#include "base/json.h"
#include "base/net/socket_table.h"

namespace quarnel::net {

namespace {

// One address and port as the kernel's tables print them: the address as 32-bit words in
// host order ("0100007F" for 127.0.0.1; four words for IPv6), the port in hex.
struct tableEndpoint {
  std::array<uint8_t, 16> addr{};
  size_t addrLen = 0;
  int port = -1;
};

std::optional<uint32_t> parseHex32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

std::optional<tableEndpoint> parseEndpoint(std::string_view field) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view addr = field.substr(0, colon);
  std::string_view port = field.substr(colon + 1);
  if (addr.size() != 8 && addr.size() != 32) return std::nullopt;
  tableEndpoint e;
  e.addrLen = addr.size() / 2;
  for (size_t w = 0; w * 8 < addr.size(); ++w) {
    auto word = parseHex32(addr.substr(w * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(e.addr.data() + w * 4, &*word, 4);  // host order back to the address bytes
  }
  if (port.empty() || port.size() > 4) return std::nullopt;
  int p = 0;
  for (char c : port) {
    const int d = HexDigitValue(c);
    if (d < 0) return std::nullopt;
    p = p * 16 + d;
  }
  e.port = p;
  return e;
}

// 127.0.0.1, or ::ffff:127.0.0.1.
bool isLoopbackV4(const tableEndpoint& e) {
  static constexpr uint8_t v4[4] = {127, 0, 0, 1};
  static constexpr uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (e.addrLen == 4) return std::memcmp(e.addr.data(), v4, 4) == 0;
  return e.addrLen == 16 && std::memcmp(e.addr.data(), mapped, 16) == 0;
}

// The owner of the row whose local end is the server and remote end the client.
std::optional<unsigned> findOwner(const std::string& table, int serverPort, int clientPort) {
  std::optional<unsigned> owner;
  ForEachSocketRow(table, [&](const SocketTableRow& row) {
    auto l = parseEndpoint(row.local);
    auto r = parseEndpoint(row.remote);
    if (!l || !r || l->port != serverPort || r->port != clientPort) return false;
    if (!isLoopbackV4(*l) || !isLoopbackV4(*r)) return false;
    owner = static_cast<unsigned>(row.uid);
    return true;
  });
  return owner;
}

}  // namespace

Status checkLoopbackServerOwnerIn(const std::string& tcp, const std::string& tcp6, int serverPort, int clientPort,
                                  unsigned uid) {
  std::optional<unsigned> owner = findOwner(tcp, serverPort, clientPort);
  if (!owner) owner = findOwner(tcp6, serverPort, clientPort);
  if (!owner) {
    return Fail(fmt::format("the server of 127.0.0.1:{} was not found for the connection from port {}", serverPort,
                            clientPort));
  }
  if (*owner != uid) {
    return Fail(fmt::format("the server of 127.0.0.1:{} belongs to another user (uid {})", serverPort, *owner));
  }
  return Ok();
}

Status checkLoopbackServerOwner(int serverPort, int clientPort) {
  auto tcp = ReadFile("/proc/net/tcp");
  if (!tcp) return Fail(tcp.error());
  auto tcp6 = ReadFile("/proc/net/tcp6");  // absent without IPv6
  return checkLoopbackServerOwnerIn(*tcp, tcp6.value_or(""), serverPort, clientPort,
                                    static_cast<unsigned>(::geteuid()));
}

}  // namespace quarnel::net

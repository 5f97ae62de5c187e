/*
 * Looks up the uid that owns the server's end of one loopback connection and compares it with this
 * process's effective uid. The connection is sought as an IPv4 pair first, then as an IPv4-mapped
 * IPv6 pair. Any outcome but a found and matching owner is an error, so a failed lookup never
 * counts as a match.
 */
#include "base/net/loopback_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/net/socket_owner.h"

namespace quarnel::net {

namespace {

// 127.0.0.1:port, as an IPv4 address or (for a dual-stack listener's end) mapped into IPv6.
sockaddr_storage loopbackEnd(int family, int port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    static constexpr uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&a->sin6_addr, mapped, sizeof mapped);
  }
  return ss;
}

}  // namespace

Status checkLoopbackServerOwner(int serverPort, int clientPort) {
  // Keeps the later casts to uint16_t from wrapping: 65616 would otherwise be looked up as port
  // 80.
  if (serverPort <= 0 || serverPort > 65535 || clientPort <= 0 || clientPort > 65535) {
    return Fail(fmt::format("the server of 127.0.0.1:{} was not found for the connection from port {}", serverPort,
                            clientPort));
  }
  Result<uid_t> owner = Fail("");
  for (int family : {AF_INET, AF_INET6}) {
    // Both ends are built in the same family, with the server's end first because its owner is the
    // one wanted.
    owner = TcpSocketOwner(loopbackEnd(family, serverPort), loopbackEnd(family, clientPort));
    // Only ENOENT moves on to the next family; another error stops here, so that a later "not
    // found" cannot hide it.
    if (owner || !owner.error().HasCode("ENOENT")) break;
  }
  if (!owner) {
    if (owner.error().HasCode("ENOENT")) {
      return Fail(fmt::format("the server of 127.0.0.1:{} was not found for the connection from port {}", serverPort,
                              clientPort));
    }
    return Fail(Error::Wrap(fmt::format("the owner of the server of 127.0.0.1:{}: ", serverPort), owner.error()));
  }
  if (*owner != ::geteuid()) {
    return Fail(fmt::format("the server of 127.0.0.1:{} belongs to another user (uid {})", serverPort, *owner));
  }
  return Ok();
}

}  // namespace quarnel::net

/*
 * Asks a question by UDP broadcast and unicast and waits for a fitting answer. The query is
 * serialised once and sent again at the start of each cycle, and the same socket receives the
 * replies. A datagram must parse and then satisfy the caller's predicate before it ends the wait,
 * with its host taken from the packet's source. Deadlines use the steady clock, so a change of the
 * wall clock does not shift them.
 */
#include "phone_bridge/discovery_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "phone_bridge/host.h"

namespace quarnel::phone_bridge {

void enablePhoneBridgeUDPBroadcast(int fd) {
  int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

phoneBridgeDiscoveryMessage phoneBridgeDiscoveryResponseWithSenderHost(std::string_view senderIP,
                                                                      phoneBridgeDiscoveryMessage m) {
  const std::string ip = ipv4Text(senderIP);
  // The source address is where the packet came from, while the host in the JSON is merely what
  // the sender wrote.
  if (!ip.empty() && ip != "0.0.0.0") m.Host = ip;
  return m;
}

Result<phoneBridgeDiscoveryMessage> queryPhoneBridgeDiscoveryUDP(
    const phoneBridgeDiscoveryMessage& query, const std::vector<std::string>& targets, int port,
    const std::function<bool(const phoneBridgeDiscoveryMessage&)>& valid, std::chrono::milliseconds total,
    std::chrono::milliseconds cycle, std::stop_token stop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  // Closes the socket on each return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in any{};
  // The port stays 0, so the system picks a free one, and answers return to it.
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    return Fail(std::string("bind: ") + std::strerror(errno));
  }
  enablePhoneBridgeUDPBroadcast(fd);
  const std::string payload = phoneBridgeDiscoveryMessageToJSON(query).dump();

  std::vector<sockaddr_in> addrs;
  for (const auto& t : targets) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Text that is not dotted IPv4 is dropped without an error.
    if (inet_pton(AF_INET, t.c_str(), &a.sin_addr) == 1) addrs.push_back(a);
  }

  using SteadyClock = std::chrono::steady_clock;
  const auto end = SteadyClock::now() + total;
  std::vector<char> buf(kPhoneBridgeDiscoveryDatagramBytes);
  // The total is tested between cycles only: with 5000 and 550 ms the last round starts near 4950
  // ms and may listen until about 5500.
  while (SteadyClock::now() < end && !stop.stop_requested()) {
    for (const auto& a : addrs) {
      (void)::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a),
                     sizeof(a));
    }
    const auto cycleEnd = SteadyClock::now() + cycle;
    for (;;) {
      // Short waits, so that a stop is seen within 100 ms.
      const auto left = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(cycleEnd - SteadyClock::now()),
                                 std::chrono::milliseconds(100));
      if (stop.stop_requested()) break;
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0) break;
      // Only a slice of the wait ran out; the time left is worked out anew.
      if (r == 0) continue;
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) break;
      auto m = phoneBridgeDiscoveryMessageFromJSON(std::string_view(buf.data(), static_cast<size_t>(n)));
      // An unfitting datagram does not end the cycle; listening goes on.
      if (!m || !valid(*m)) continue;
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
      return phoneBridgeDiscoveryResponseWithSenderHost(ip, std::move(*m));
    }
  }
  return Fail(kPhoneBridgeUDPNotFound);
}

}  // namespace quarnel::phone_bridge

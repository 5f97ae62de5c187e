// The UDP side of discovery: the query a joining desktop sends for a pair code and reads
// answers to, and the socket helpers the responder shares with it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "phone_bridge/discovery_message.h"

namespace quarnel::phone_bridge {

// Datagrams are read into this many bytes on both sides; a longer one is cut and then fails
// to decode.
inline constexpr size_t kPhoneBridgeDiscoveryDatagramBytes = 4096;
inline constexpr std::chrono::milliseconds kPhoneBridgeUDPQueryCycle{550};
inline constexpr std::chrono::milliseconds kPhoneBridgeUDPQueryTime{5000};
inline constexpr const char* kPhoneBridgeUDPNotFound = "未找到对应设备";

// Allows sending to broadcast addresses; a failure is ignored.
void enablePhoneBridgeUDPBroadcast(int fd);
// The answer with its host replaced by the sender's IPv4 address (a loopback one included)
// unless that address is unspecified or not IPv4.
phoneBridgeDiscoveryMessage phoneBridgeDiscoveryResponseWithSenderHost(std::string_view senderIP,
                                                                      phoneBridgeDiscoveryMessage m);

// Sends the query to every target at `port` once a cycle and reads answers until the cycle
// ends, while less than `total` has passed; the first answer that `valid` accepts comes back
// with the sender's address as its host. Nothing valid: "未找到对应设备". A socket that
// cannot be opened: the socket layer's text.
Result<phoneBridgeDiscoveryMessage> queryPhoneBridgeDiscoveryUDP(
    const phoneBridgeDiscoveryMessage& query, const std::vector<std::string>& targets, int port,
    const std::function<bool(const phoneBridgeDiscoveryMessage&)>& valid,
    std::chrono::milliseconds total = kPhoneBridgeUDPQueryTime,
    std::chrono::milliseconds cycle = kPhoneBridgeUDPQueryCycle, std::stop_token stop = {});

}  // namespace quarnel::phone_bridge

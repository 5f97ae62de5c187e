// The discovery message every discovery way speaks (one JSON object per UDP datagram or HTTP
// answer body), the check an answer must pass, and the HTTP scan that asks the resolve route
// of many host-and-port targets at once, the first valid answer ending it.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "phone_bridge/discovery_targets.h"

namespace quarnel::phone_bridge {

inline constexpr const char* kPhoneBridgeDiscoveryProtocol = "quarnel-phone-bridge-discovery-v1";
inline constexpr const char* kPhoneBridgeResolvePath = "/api/phone-bridge/discovery/resolve";
inline constexpr const char* kPhoneBridgeNoScanTargets = "没有可扫描的局域网地址";
inline constexpr const char* kPhoneBridgeScanNotFound = "未通过 HTTP 扫描找到对应设备";

// Keys in this order; all but "protocol" and "kind" left out when empty.
struct phoneBridgeDiscoveryMessage {
  std::string Protocol;
  std::string Kind;
  std::string Code;
  std::string InstanceID;
  std::string DeviceName;
  std::string DeviceType;
  std::string Host;
  int64_t Port = 0;
  std::vector<std::string> Hosts;
  std::string SessionID;
  std::string Token;
  std::string ExpiresAt;
  std::string Locale;
};
ordered_json phoneBridgeDiscoveryMessageToJSON(const phoneBridgeDiscoveryMessage& m);
// A JSON object; a key of the wrong type fails.
Result<phoneBridgeDiscoveryMessage> phoneBridgeDiscoveryMessageFromJSON(std::string_view text);

// The answer check for the code sought: protocol and kind, an instance id that is not the
// asker's own, the same code (normalised), a host, a port within 1..65535, a session id and a
// token, and an expiry not passed (a missing or unparsable one is accepted).
bool validDiscoveryResponse(std::string_view code, const phoneBridgeDiscoveryMessage& m,
                            std::string_view ownInstanceID, SystemTime now);

// The resolve route's address on a target: "code" first, then "instanceId".
std::string phoneBridgeResolveURL(const phoneBridgeDiscoveryScanTarget& target, std::string_view code,
                                  std::string_view instanceID);

// The limits of one scan; 0 or less takes the pool's defaults (9 s, 550 ms, 1 worker).
struct phoneBridgeScanLimits {
  std::chrono::milliseconds overall{0};
  std::chrono::milliseconds perRequest{0};
  int workers = 0;
};
inline constexpr phoneBridgeScanLimits kPhoneBridgeLANScan{std::chrono::seconds(24), std::chrono::milliseconds(250), 512};
inline constexpr phoneBridgeScanLimits kPhoneBridgeRememberedProbe{std::chrono::milliseconds(1500),
                                                                   std::chrono::milliseconds(380), 32};

// Asks the targets in order, many at once, and answers the first valid answer, its host the
// probed address unless the answer names a private or loopback IPv4 address (an answer never
// steers the joiner to any other host). No targets: "没有可扫描的局域网地址"; none valid within
// the limits: "未通过 HTTP 扫描找到对应设备".
Result<phoneBridgeDiscoveryMessage> discoverPeerByCodeHTTPTargetsWithLimits(
    std::string_view code, std::string_view ownInstanceID, const std::vector<phoneBridgeDiscoveryScanTarget>& targets,
    phoneBridgeScanLimits limits, const std::function<SystemTime()>& now, std::stop_token stop = {});

}  // namespace quarnel::phone_bridge

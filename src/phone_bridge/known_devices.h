// The other desktops this bridge was linked with, in either role: at most ten, most recent
// first, each with its private or loopback IPv4 addresses only, so that the next connection
// by code can ask their last addresses before anything else.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "phone_bridge/discovery_targets.h"

namespace quarnel::phone_bridge {

inline constexpr size_t kPhoneBridgeKnownDeviceLimit = 10;

struct phoneBridgeKnownDevice {
  std::string InstanceID;
  std::string DeviceName;
  std::string DeviceType;
  std::string Host;  // always Hosts.front()
  std::vector<std::string> Hosts;
  int Port = 0;
  int SuccessCount = 0;
  std::string LastConnectedAt;

  ordered_json toJSON() const;
  // Keys of the wrong type read as absent.
  static phoneBridgeKnownDevice fromJSON(const json& j);
};

// RFC 3339 of the trimmed text; the zero time when it does not parse.
SystemTime parsePhoneBridgeKnownDeviceTime(std::string_view text);
// `host` then `hosts`, normalised, private or loopback IPv4 only, as dotted quads, each once.
std::vector<std::string> filterPhoneBridgeKnownDeviceHosts(std::string_view host, const std::vector<std::string>& hosts);
// Trimmed and checked: none for a port outside 1..65535 or no usable host; an unparsable
// time becomes `now`.
std::optional<phoneBridgeKnownDevice> normalizePhoneBridgeKnownDevice(phoneBridgeKnownDevice d, SystemTime now);
bool phoneBridgeKnownDeviceSamePeer(const phoneBridgeKnownDevice& a, const phoneBridgeKnownDevice& b);
// Normalised, the same peer merged (the later link wins, the larger count kept), most recent
// first, at most ten.
std::vector<phoneBridgeKnownDevice> normalizePhoneBridgeKnownDevices(const std::vector<phoneBridgeKnownDevice>& list,
                                                                     SystemTime now);
// The list with one more link to `incoming` (its count raised by one, its new addresses
// first); a refused record leaves the list as it is.
std::vector<phoneBridgeKnownDevice> upsertPhoneBridgeKnownDevice(const std::vector<phoneBridgeKnownDevice>& list,
                                                                 const phoneBridgeKnownDevice& incoming, SystemTime now);
// The highest network score of the device's hosts.
int phoneBridgeKnownDeviceNetworkScore(const std::vector<localNetwork>& locals, const phoneBridgeKnownDevice& d);
// The targets to ask first: devices nearest and latest first, each one's hosts nearest
// first, each host and port once.
std::vector<phoneBridgeDiscoveryScanTarget> phoneBridgeRememberedDiscoveryTargets(
    const std::vector<localNetwork>& locals, const std::vector<phoneBridgeKnownDevice>& devices, SystemTime now);

}  // namespace quarnel::phone_bridge

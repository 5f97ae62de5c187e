/*
 * Keeps the list of devices this machine has connected to and turns it into an ordered list of
 * addresses to look for them at. Each record is first normalized, which drops it when its port or
 * addresses are unusable; records of the same peer are then merged, sorted newest first and cut to
 * the limit. Adding a device runs the whole list through that path again, so the result follows
 * the same rules as a list just loaded. The functions take the list and the current time as
 * arguments and return new values, leaving the caller's list as it was.
 */
#include "phone_bridge/known_devices.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "phone_bridge/host.h"
#include "phone_bridge/rules.h"
#include "phone_bridge/session.h"

namespace quarnel::phone_bridge {

ordered_json phoneBridgeKnownDevice::toJSON() const {
  ordered_json j = ordered_json::object();
  if (!InstanceID.empty()) j["instanceId"] = InstanceID;
  if (!DeviceName.empty()) j["deviceName"] = DeviceName;
  if (!DeviceType.empty()) j["deviceType"] = DeviceType;
  // Host, port and last connection time are written even when empty or zero; the other keys appear
  // only with a value.
  j["host"] = Host;
  if (!Hosts.empty()) j["hosts"] = Hosts;
  j["port"] = Port;
  if (SuccessCount != 0) j["successCount"] = SuccessCount;
  j["lastConnectedAt"] = LastConnectedAt;
  return j;
}

phoneBridgeKnownDevice phoneBridgeKnownDevice::fromJSON(const json& j) {
  phoneBridgeKnownDevice d;
  if (!j.is_object()) return d;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto integer = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return 0;
    const int64_t v = it->get<int64_t>();
    // A number outside the int range becomes 0 instead of being cut to some other value. A port of
    // 0 makes normalizing drop the device.
    return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
  };
  d.InstanceID = text("instanceId");
  d.DeviceName = text("deviceName");
  d.DeviceType = text("deviceType");
  d.Host = text("host");
  if (auto it = j.find("hosts"); it != j.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (h.is_string()) d.Hosts.push_back(h.get<std::string>());
    }
  }
  d.Port = integer("port");
  d.SuccessCount = integer("successCount");
  d.LastConnectedAt = text("lastConnectedAt");
  return d;
}

// Text that does not parse gives the clock's zero time, which sorts behind any later date and
// which normalizing replaces by the current time.
SystemTime parsePhoneBridgeKnownDeviceTime(std::string_view text) {
  auto t = ParseRFC3339(TrimSpace(text));
  return t ? *t : SystemTime{};
}

std::vector<std::string> filterPhoneBridgeKnownDeviceHosts(std::string_view host, const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  auto add = [&](std::string_view h) {
    const std::string ip = ipv4Text(normalizePhoneBridgeHost(h));
    if (ip.empty() || !(isPrivateIPv4(ip) || isLoopbackIPv4(ip))) return;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  };
  // The main host goes in first because normalizing takes the front of this list as the device's
  // Host.
  add(host);
  for (const auto& h : hosts) add(h);
  return out;
}

// A device that comes back has a port from 1 to 65535, a type, and at least one private or
// loopback address, with Host equal to the first of Hosts. Callers rely on this when they compare
// or merge devices.
std::optional<phoneBridgeKnownDevice> normalizePhoneBridgeKnownDevice(phoneBridgeKnownDevice d, SystemTime now) {
  d.InstanceID = TrimSpace(d.InstanceID);
  d.DeviceName = TrimSpace(d.DeviceName);
  d.DeviceType = normalizePhoneBridgeDeviceType(d.DeviceType);
  if (d.DeviceType.empty()) d.DeviceType = "desktop";
  if (d.Port < 1 || d.Port > 65535) return std::nullopt;
  d.Hosts = filterPhoneBridgeKnownDeviceHosts(d.Host, d.Hosts);
  if (d.Hosts.empty()) return std::nullopt;
  d.Host = d.Hosts.front();
  if (parsePhoneBridgeKnownDeviceTime(d.LastConnectedAt) == SystemTime{}) d.LastConnectedAt = formatSessionTime(now);
  return d;
}

bool phoneBridgeKnownDeviceSamePeer(const phoneBridgeKnownDevice& a, const phoneBridgeKnownDevice& b) {
  const std::string ia = TrimSpace(a.InstanceID), ib = TrimSpace(b.InstanceID);
  // A shared instance ID recognises a device that has moved to another address; two empty IDs
  // prove nothing and are not matched.
  if (!ia.empty() && ia == ib) return true;
  // The same address and port also count as the same device even when the IDs differ, so a new ID
  // at a known place replaces the old record. Only Host is compared, not the further Hosts.
  return TrimSpace(a.Host) == TrimSpace(b.Host) && a.Port == b.Port;
}

namespace {

std::vector<std::string> joinedHosts(const phoneBridgeKnownDevice& first, const phoneBridgeKnownDevice& second) {
  std::vector<std::string> all = first.Hosts;
  all.push_back(second.Host);
  all.insert(all.end(), second.Hosts.begin(), second.Hosts.end());
  // The first device's addresses lead and its Host stays in front: hosts A, B joined with C, B
  // give A, B, C.
  return filterPhoneBridgeKnownDeviceHosts(first.Host, all);
}

}  // namespace

std::vector<phoneBridgeKnownDevice> normalizePhoneBridgeKnownDevices(const std::vector<phoneBridgeKnownDevice>& list,
                                                                     SystemTime now) {
  std::vector<phoneBridgeKnownDevice> kept;
  for (const auto& raw : list) {
    auto d = normalizePhoneBridgeKnownDevice(raw, now);
    if (!d) continue;
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const phoneBridgeKnownDevice& k) { return phoneBridgeKnownDeviceSamePeer(k, *d); });
    if (same == kept.end()) {
      kept.push_back(std::move(*d));
      continue;
    }
    // On equal times the record already kept wins, so the order of the list decides.
    const bool later = parsePhoneBridgeKnownDeviceTime(d->LastConnectedAt) >
                       parsePhoneBridgeKnownDeviceTime(same->LastConnectedAt);
    // The winner is a copy because other may refer to the kept record, which must stay intact
    // until its count and hosts have been read.
    phoneBridgeKnownDevice winner = later ? *d : *same;
    const phoneBridgeKnownDevice& other = later ? *same : *d;
    // Takes the larger count, not the sum: 3 and 5 give 5. Normalizing a list again therefore does
    // not inflate its counts.
    winner.SuccessCount = std::max(winner.SuccessCount, other.SuccessCount);
    winner.Hosts = joinedHosts(winner, other);
    *same = std::move(winner);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return parsePhoneBridgeKnownDeviceTime(a.LastConnectedAt) > parsePhoneBridgeKnownDeviceTime(b.LastConnectedAt);
  });
  // The cut comes after the sort, so the devices unused for longest are the ones dropped.
  if (kept.size() > kPhoneBridgeKnownDeviceLimit) kept.resize(kPhoneBridgeKnownDeviceLimit);
  return kept;
}

std::vector<phoneBridgeKnownDevice> upsertPhoneBridgeKnownDevice(const std::vector<phoneBridgeKnownDevice>& list,
                                                                 const phoneBridgeKnownDevice& incoming, SystemTime now) {
  auto in = normalizePhoneBridgeKnownDevice(incoming, now);
  std::vector<phoneBridgeKnownDevice> current = normalizePhoneBridgeKnownDevices(list, now);
  // An unusable device adds nothing, but the caller still gets the normalized list.
  if (!in) return current;
  auto same = std::find_if(current.begin(), current.end(),
                           [&](const phoneBridgeKnownDevice& k) { return phoneBridgeKnownDeviceSamePeer(k, *in); });
  if (same != current.end()) {
    phoneBridgeKnownDevice merged = *in;
    // The stored count goes up by one and the incoming count is ignored: 4 becomes 5.
    merged.SuccessCount = same->SuccessCount + 1 > 0 ? same->SuccessCount + 1 : 1;
    if (merged.DeviceName.empty()) merged.DeviceName = same->DeviceName;
    if (merged.DeviceType.empty()) merged.DeviceType = same->DeviceType;
    // The incoming addresses come first, so the address just used becomes the main one and the
    // older ones remain as alternatives.
    merged.Hosts = joinedHosts(*in, *same);
    *same = std::move(merged);
  } else {
    phoneBridgeKnownDevice added = *in;
    if (added.SuccessCount <= 0) added.SuccessCount = 1;
    current.push_back(std::move(added));
  }
  // The changed record may now match a second entry, one by ID and another by address, so the list
  // is merged, sorted and cut once more.
  return normalizePhoneBridgeKnownDevices(current, now);
}

int phoneBridgeKnownDeviceNetworkScore(const std::vector<localNetwork>& locals, const phoneBridgeKnownDevice& d) {
  int best = 0;
  // One address near a local network is enough to rate the device; the worst result is 0.
  for (const auto& h : d.Hosts) best = std::max(best, phoneBridgeHostNetworkScore(h, locals));
  return best;
}

std::vector<phoneBridgeDiscoveryScanTarget> phoneBridgeRememberedDiscoveryTargets(
    const std::vector<localNetwork>& locals, const std::vector<phoneBridgeKnownDevice>& devices, SystemTime now) {
  std::vector<phoneBridgeKnownDevice> list = normalizePhoneBridgeKnownDevices(devices, now);
  std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
    // A device that scores higher against the present networks goes before one connected more
    // recently; time only decides between equal scores.
    const int sa = phoneBridgeKnownDeviceNetworkScore(locals, a), sb = phoneBridgeKnownDeviceNetworkScore(locals, b);
    if (sa != sb) return sa > sb;
    return parsePhoneBridgeKnownDeviceTime(a.LastConnectedAt) > parsePhoneBridgeKnownDeviceTime(b.LastConnectedAt);
  });
  std::vector<phoneBridgeDiscoveryScanTarget> out;
  std::set<std::string> seen;
  for (const auto& d : list) {
    std::vector<std::string> hosts = d.Hosts;
    // The sort is stable, so among addresses of equal score the main host keeps its place in
    // front.
    std::stable_sort(hosts.begin(), hosts.end(), [&](const auto& a, const auto& b) {
      return phoneBridgeHostNetworkScore(a, locals) > phoneBridgeHostNetworkScore(b, locals);
    });
    for (const auto& h : hosts) {
      // Host and port together form the key: a repeated pair is left out, while the same host with
      // another port is a target of its own.
      if (seen.insert(h + ":" + std::to_string(d.Port)).second) out.push_back({h, d.Port});
    }
  }
  return out;
}

}  // namespace quarnel::phone_bridge

/*
 * Converts discovery messages to and from JSON, judges whether an answer fits the sought code, and
 * asks a list of hosts for it over HTTP. Parsing checks only types; range, identity and expiry are
 * left to the validity check, which must pass before an answer is used. The HTTP search builds one
 * resolve URL for each usable target, runs them in parallel and puts each successful body through
 * both steps. It keeps no state between calls.
 */
#include "phone_bridge/discovery_message.h"

#include "base/json_fields.h"
#include "base/net/http.h"
#include "base/net/parallel_get.h"
#include "base/strings.h"
#include "phone_bridge/host.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

// Protocol and kind are written even when empty. A port of 0 and an empty host list are left out,
// and the parser gives the same defaults back for them.
ordered_json phoneBridgeDiscoveryMessageToJSON(const phoneBridgeDiscoveryMessage& m) {
  ordered_json j = ordered_json::object();
  j["protocol"] = m.Protocol;
  j["kind"] = m.Kind;
  PutIfSet(j, "code", m.Code);
  PutIfSet(j, "instanceId", m.InstanceID);
  PutIfSet(j, "deviceName", m.DeviceName);
  PutIfSet(j, "deviceType", m.DeviceType);
  PutIfSet(j, "host", m.Host);
  if (m.Port != 0) j["port"] = m.Port;
  if (!m.Hosts.empty()) j["hosts"] = m.Hosts;
  PutIfSet(j, "sid", m.SessionID);
  PutIfSet(j, "token", m.Token);
  PutIfSet(j, "expiresAt", m.ExpiresAt);
  PutIfSet(j, "locale", m.Locale);
  return j;
}

// Null counts as missing and unknown keys are ignored, but one known key of the wrong type fails
// the whole message. A message with no keys at all parses.
Result<phoneBridgeDiscoveryMessage> phoneBridgeDiscoveryMessageFromJSON(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return Fail("discovery message: not an object");
  phoneBridgeDiscoveryMessage m;
  auto text_ = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(std::string("discovery message: ") + key + " must be a string");
    out = it->get<std::string>();
    return Ok();
  };
  // Pairs each JSON key with its field; the first bad one ends the parse.
  for (auto [key, field] : {std::pair{"protocol", &m.Protocol}, {"kind", &m.Kind}, {"code", &m.Code},
                            {"instanceId", &m.InstanceID}, {"deviceName", &m.DeviceName}, {"deviceType", &m.DeviceType},
                            {"host", &m.Host}, {"sid", &m.SessionID}, {"token", &m.Token}, {"expiresAt", &m.ExpiresAt},
                            {"locale", &m.Locale}}) {
    if (auto st = text_(key, *field); !st) return Fail(st.error());
  }
  if (auto it = j.find("port"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("discovery message: port must be an integer");
    // Kept as 64 bits without a range check: 70000 parses here and is refused by
    // validDiscoveryResponse.
    m.Port = it->get<int64_t>();
  }
  if (auto it = j.find("hosts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("discovery message: hosts must be a list");
    for (const auto& h : *it) {
      if (!h.is_string()) return Fail("discovery message: hosts must hold strings");
      m.Hosts.push_back(h.get<std::string>());
    }
  }
  return m;
}

// The code passed in must be normalised already; only the answer's code is normalised here.
bool validDiscoveryResponse(std::string_view code, const phoneBridgeDiscoveryMessage& m,
                            std::string_view ownInstanceID, SystemTime now) {
  if (m.Protocol != kPhoneBridgeDiscoveryProtocol || m.Kind != "response") return false;
  // An answer from this very instance is refused, so a desktop cannot join itself.
  if (m.InstanceID.empty() || m.InstanceID == ownInstanceID) return false;
  const std::string got = normalizePhoneBridgePairCode(m.Code);
  if (got.empty() || got != code) return false;
  if (TrimSpace(m.Host).empty() || m.Port < 1 || m.Port > 65535) return false;
  if (TrimSpace(m.SessionID).empty() || TrimSpace(m.Token).empty()) return false;
  // A missing or unreadable expiry does not refuse the answer, and the exact moment of expiry
  // still passes.
  if (auto expires = ParseRFC3339(m.ExpiresAt); expires && now > *expires) return false;
  return true;
}

std::string phoneBridgeResolveURL(const phoneBridgeDiscoveryScanTarget& target, std::string_view code,
                                  std::string_view instanceID) {
  // An IPv6 address needs brackets, or its colons would run into the port: ::1 with port 21853
  // becomes [::1]:21853.
  const std::string host = target.Host.find(':') != std::string::npos ? "[" + target.Host + "]" : target.Host;
  return "http://" + host + ":" + std::to_string(target.Port) + kPhoneBridgeResolvePath +
         "?code=" + net::QueryEscape(code) + "&instanceId=" + net::QueryEscape(instanceID);
}

// The code must be normalised, as for validDiscoveryResponse. Finding no usable target, failing to
// run the requests and getting no acceptable answer each return their own error.
Result<phoneBridgeDiscoveryMessage> discoverPeerByCodeHTTPTargetsWithLimits(
    std::string_view code, std::string_view ownInstanceID, const std::vector<phoneBridgeDiscoveryScanTarget>& targets,
    phoneBridgeScanLimits limits, const std::function<SystemTime()>& now, std::stop_token stop) {
  net::ParallelGetRequest r;
  std::vector<std::string> probedHosts;
  for (const auto& t : targets) {
    const std::string host = normalizePhoneBridgeHost(t.Host);
    // Unusable targets are skipped before either list grows, so urls and probedHosts keep matching
    // indexes, which the accept callback needs.
    if (host.empty() || t.Port < 1 || t.Port > 65535) continue;
    r.urls.push_back(phoneBridgeResolveURL({host, t.Port}, code, ownInstanceID));
    probedHosts.push_back(host);
  }
  if (r.urls.empty()) return Fail(kPhoneBridgeNoScanTargets);
  // Limits that are zero or negative fall back to 9 seconds overall and 550 ms per request;
  // workers below 1 become 1.
  r.deadline = limits.overall.count() > 0 ? limits.overall : std::chrono::milliseconds(9000);
  r.per_request_timeout = limits.perRequest.count() > 0 ? limits.perRequest : std::chrono::milliseconds(550);
  r.max_in_flight = static_cast<size_t>(std::max(1, limits.workers));
  r.max_answer_bytes = net::kParallelGetAnswerLimit;
  r.stop = std::move(stop);
  phoneBridgeDiscoveryMessage found;
  const std::string sought(code);
  // Captures locals by reference, so it may run only while RunParallelGets is running. It decides
  // whether an answer ends the search and stores the message in found.
  r.accept = [&](const net::ParallelGetAnswer& a) {
    if (a.status < 200 || a.status > 299) return false;
    auto m = phoneBridgeDiscoveryMessageFromJSON(a.body);
    if (!m || !validDiscoveryResponse(sought, *m, ownInstanceID, now())) return false;
    // The probed host of this URL.
    std::string probed;
    // The answer carries only its URL, so the host is looked up by it. Equal URLs come from equal
    // hosts, so duplicates do no harm.
    for (size_t i = 0; i < r.urls.size(); ++i) {
      if (r.urls[i] == a.url) probed = probedHosts[i];
    }
    const std::string named = normalizePhoneBridgeHost(m->Host);
    const bool allowed = !named.empty() && (isPrivateIPv4(named) || isLoopbackIPv4(named));
    m->Host = allowed ? named : probed;
    found = std::move(*m);
    return true;
  };
  auto out = net::RunParallelGets(r);
  if (!out) return Fail(out.error());
  if (!out->accepted) return Fail(kPhoneBridgeScanNotFound);
  return found;
}

}  // namespace quarnel::phone_bridge

// Any bytes as a UDP datagram on the bridge's discovery port: a query another desktop sends or
// an answer to this desktop's own query, read by the message's decoder and, as an answer, by
// the check the asker applies before it binds. Whatever the bytes: the decode fails with a
// message or gives a message that encodes and decodes to the same fields; an answer that
// passes the check has a host, a port within 1..65535, a session id, a token and another
// desktop's instance id; the sender's address put in its place keeps the rest.
#include "base/time.h"
#include "fuzz_input.h"
#include "phone_bridge/discovery_message.h"
#include "phone_bridge/discovery_targets.h"
#include "phone_bridge/discovery_udp.h"
#include "phone_bridge/rules.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::phone_bridge;

bool sameFields(const phoneBridgeDiscoveryMessage& a, const phoneBridgeDiscoveryMessage& b) {
  return a.Protocol == b.Protocol && a.Kind == b.Kind && a.Code == b.Code && a.InstanceID == b.InstanceID &&
         a.DeviceName == b.DeviceName && a.DeviceType == b.DeviceType && a.Host == b.Host && a.Port == b.Port &&
         a.Hosts == b.Hosts && a.SessionID == b.SessionID && a.Token == b.Token && a.ExpiresAt == b.ExpiresAt &&
         a.Locale == b.Locale;
}

}  // namespace

QUARNEL_FUZZ_TARGET(discovery_datagram) {
  auto m = phoneBridgeDiscoveryMessageFromJSON(input);
  if (!m) {
    if (m.error().text().empty()) Broken("failure without a message");
    return;
  }
  const std::string text = phoneBridgeDiscoveryMessageToJSON(*m).dump();
  auto again = phoneBridgeDiscoveryMessageFromJSON(text);
  if (!again) Broken("encoded message does not decode: " + again.error().text());
  if (!sameFields(*m, *again)) Broken("message changes when encoded and decoded");

  const std::string own = "own-instance-0001";
  const auto now = quarnel::SystemTime(std::chrono::seconds(1767225600));
  for (const std::string& code : {m->Code, std::string("ABC-123"), normalizePhoneBridgePairCode(m->Code)}) {
    if (!validDiscoveryResponse(code, *m, own, now)) continue;
    if (m->Host.empty() || m->Port < 1 || m->Port > 65535) Broken("answer accepted without a usable address");
    if (m->SessionID.empty() || m->Token.empty()) Broken("answer accepted without a session");
    if (m->InstanceID == own) Broken("own answer accepted");
  }
  const auto replaced = phoneBridgeDiscoveryResponseWithSenderHost("192.168.7.9", *m);
  if (replaced.Host != "192.168.7.9") Broken("sender's address not put in place");
  if (replaced.SessionID != m->SessionID || replaced.Port != m->Port) Broken("sender's address changed more");
  phoneBridgeDiscoveryScanTarget target{m->Host, static_cast<int>(m->Port & 0xffff)};
  (void)phoneBridgeResolveURL(target, m->Code, m->InstanceID);
  (void)normalizePhoneBridgeDeviceType(m->DeviceType);
}

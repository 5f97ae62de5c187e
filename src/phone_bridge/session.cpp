/*
 * Writes session data as JSON. The public session record nests the transfer capabilities when its
 * flag says it has them, and keys are added in the order clients see, so moving a line changes the
 * output. Times reach the record as text, with the zero time written as an empty string.
 */
#include "phone_bridge/session.h"

#include "base/json_fields.h"
#include "base/strings.h"

namespace quarnel::phone_bridge {

ordered_json PhoneBridgeTransferCapabilities::toJSON() const {
  ordered_json j = ordered_json::object();
  j["version"] = kVersion;
  j["chunkBytes"] = kChunkBytes;
  j["maxFileBytes"] = maxFileBytes;
  j["maxBatchFiles"] = kMaxBatchFiles;
  j["concurrency"] = kConcurrency;
  return j;
}

// The access token doubles as the bound mark; one made only of spaces counts as not bound.
bool phoneBridgeSessionState::bound() const { return !TrimSpace(AccessToken).empty(); }

ordered_json PhoneBridgeSession::toJSON() const {
  ordered_json j = ordered_json::object();
  j["sessionId"] = sessionId;
  j["status"] = status;
  PutIfSet(j, "errorMessage", errorMessage);
  j["host"] = host;
  j["port"] = port;
  PutIfSet(j, "deviceName", deviceName);
  PutIfSet(j, "deviceType", deviceType);
  PutIfSet(j, "peerHost", peerHost);
  // Port 0 means that no peer port is known, so the key is left out, unlike "port", which is
  // written even when 0.
  if (peerPort != 0) j["peerPort"] = peerPort;
  PutIfSet(j, "role", role);
  PutIfSet(j, "targetAppId", targetAppId);
  PutIfSet(j, "createdAt", createdAt);
  PutIfSet(j, "expiresAt", expiresAt);
  PutIfSet(j, "pairCode", pairCode);
  PutIfSet(j, "pairCodeExpiresAt", pairCodeExpiresAt);
  // Written only when true; readers must take a missing key as false.
  if (cloudDiscoveryActive) j["cloudDiscoveryActive"] = true;
  PutIfSet(j, "cloudDiscoveryExpiresAt", cloudDiscoveryExpiresAt);
  PutIfSet(j, "cloudDiscoveryError", cloudDiscoveryError);
  PutIfSet(j, "qrUrl", qrUrl);
  PutIfSet(j, "qrDataUrl", qrDataUrl);
  j["textMessagesSupported"] = textMessagesSupported;
  if (hasTransferCapabilities) j["transferCapabilities"] = transferCapabilities.toJSON();
  return j;
}

std::string formatSessionTime(SystemTime t) {
  if (t == SystemTime{}) return "";
  return FormatRFC3339(t);
}

}  // namespace quarnel::phone_bridge

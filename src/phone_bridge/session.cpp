#include "phone_bridge/session.h"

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

bool phoneBridgeSessionState::bound() const { return !TrimSpace(AccessToken).empty(); }

ordered_json PhoneBridgeSession::toJSON() const {
  ordered_json j = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["sessionId"] = sessionId;
  j["status"] = status;
  text("errorMessage", errorMessage);
  j["host"] = host;
  j["port"] = port;
  text("deviceName", deviceName);
  text("deviceType", deviceType);
  text("peerHost", peerHost);
  if (peerPort != 0) j["peerPort"] = peerPort;
  text("role", role);
  text("targetAppId", targetAppId);
  text("createdAt", createdAt);
  text("expiresAt", expiresAt);
  text("pairCode", pairCode);
  text("pairCodeExpiresAt", pairCodeExpiresAt);
  if (cloudDiscoveryActive) j["cloudDiscoveryActive"] = true;
  text("cloudDiscoveryExpiresAt", cloudDiscoveryExpiresAt);
  text("cloudDiscoveryError", cloudDiscoveryError);
  text("qrUrl", qrUrl);
  text("qrDataUrl", qrDataUrl);
  j["textMessagesSupported"] = textMessagesSupported;
  if (hasTransferCapabilities) j["transferCapabilities"] = transferCapabilities.toJSON();
  return j;
}

std::string formatSessionTime(SystemTime t) {
  if (t == SystemTime{}) return "";
  return FormatRFC3339(t);
}

}  // namespace quarnel::phone_bridge

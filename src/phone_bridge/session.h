// The pairing session as the service keeps it, its public record, and the capabilities
// record of resumable transfers that every public session carries.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quarnel::phone_bridge {

// What a phone needs to know to upload and download in resumable chunks.
struct PhoneBridgeTransferCapabilities {
  static constexpr int kVersion = 2;
  static constexpr int64_t kChunkBytes = 8 * 1024 * 1024;
  static constexpr int kMaxBatchFiles = 10000;
  static constexpr int kConcurrency = 2;
  int64_t maxFileBytes = 0;

  ordered_json toJSON() const;
};

// The session as the service holds it; never sent in this form (it holds the tokens).
struct phoneBridgeSessionState {
  std::string SessionID;
  std::string BindToken;
  std::string AccessToken;  // non-blank once bound
  std::string Host;
  int Port = 0;
  std::string Locale;
  std::string DeviceName;
  std::string DeviceType;
  std::string PeerHost;
  int PeerPort = 0;
  std::string Role;
  std::string TargetAppID;
  SystemTime CreatedAt{};
  SystemTime ExpiresAt{};
  std::string PairCode;
  SystemTime PairCodeExpiresAt{};
  std::vector<std::string> AcceptTypes;
  int MaxFiles = 0;
  std::set<std::string> DownloadableFileIDs;
  std::set<std::string> UploadedFileIDs;
  std::map<std::string, SystemTime> FileTransferTimes;
  SystemTime TransferUntil{};  // zero when no transfer window is open
  std::string QRURL;
  std::string QRDataURL;
  int MessageProtocolVersion = 0;
  std::string MessageSenderID;

  bool bound() const;
};

// The public session record; keys in this order, the optional ones left out when empty.
struct PhoneBridgeSession {
  std::string sessionId;
  std::string status;
  std::string errorMessage;
  std::string host;
  int port = 0;
  std::string deviceName;
  std::string deviceType;
  std::string peerHost;
  int peerPort = 0;
  std::string role;
  std::string targetAppId;
  std::string createdAt;
  std::string expiresAt;
  std::string pairCode;
  std::string pairCodeExpiresAt;
  bool cloudDiscoveryActive = false;
  std::string cloudDiscoveryExpiresAt;
  std::string cloudDiscoveryError;
  std::string qrUrl;
  std::string qrDataUrl;
  bool textMessagesSupported = false;
  bool hasTransferCapabilities = false;
  PhoneBridgeTransferCapabilities transferCapabilities;

  ordered_json toJSON() const;
};

// The time as session records write it (RFC 3339, seconds, local offset); "" for zero.
std::string formatSessionTime(SystemTime t);

}  // namespace quarnel::phone_bridge

// The bridge's settings record, its defaults, the rules that normalise it, and the
// default and legacy receive folders.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::phone_bridge {

inline constexpr int kDefaultPort = 21853;
inline constexpr int kTransferConfigVersion = 2;
inline constexpr int kDefaultQRCodeTTLSeconds = 600;
inline constexpr int64_t kDefaultMaxFileSizeMB = 32768;
// The largest size limit whose byte count (times 1 MiB) still fits a signed 64-bit integer.
inline constexpr int64_t kMaxFileSizeMBLimit = (int64_t{1} << 43) - 1;
inline constexpr int kDefaultSendTaskTTLMinute = 30;

struct PhoneBridgeConfig {
  int transferConfigVersion = kTransferConfigVersion;
  bool enabled = false;
  int port = kDefaultPort;
  std::string receiveDir;
  std::string host;  // never stored; a snapshot carries the LAN address in use here
  std::string locale = "zh-CN";
  bool autoPortSwitch = true;
  bool allowQNAPP = true;
  int qrCodeTTLSeconds = kDefaultQRCodeTTLSeconds;
  int64_t maxFileSizeMB = kDefaultMaxFileSizeMB;
  int sendTaskTTLMinute = kDefaultSendTaskTTLMinute;

  bool operator==(const PhoneBridgeConfig&) const = default;
};

// The defaults, with the default receive folder.
PhoneBridgeConfig defaultPhoneBridgeConfig();

// The record as config.json and the interface hold it: keys in declared order, the
// zero-valued optional keys left out.
ordered_json phoneBridgeConfigToJSON(const PhoneBridgeConfig& c);
// Lays the keys present in `j` over `c`. Fails (leaving every key that did decode applied)
// when `j` is not an object or a key holds a value of the wrong type.
Status mergePhoneBridgeConfigJSON(const json& j, PhoneBridgeConfig& c);

// $HOME/Downloads/QuarnelData/PhoneBridge (home from userHomeDirOrTemp).
std::string defaultPhoneBridgeReceiveDir();
// $HOME/Downloads/QuarnelPhoneBridge, the folder earlier versions used.
std::string legacyPhoneBridgeReceiveDir();
bool isLegacyPhoneBridgeDefaultReceiveDir(const std::string& dir);

// Applies the settings rules to `in`, starting from the defaults; the first failure
// ("单文件大小上限无效", or the home expansion's error) is returned.
Result<PhoneBridgeConfig> normalizePhoneBridgeConfig(const PhoneBridgeConfig& in);

// Normalises the settings read from disk: a key whose value fails its rule takes its
// default instead, so the values in memory always satisfy the rules.
PhoneBridgeConfig normalizeStoredPhoneBridgeConfig(const PhoneBridgeConfig& in);

// The size limit of one file in bytes: the larger of 1 and maxFileSizeMB, times 1 MiB.
int64_t phoneBridgeMaxFileBytes(const PhoneBridgeConfig& c);

}  // namespace quarnel::phone_bridge

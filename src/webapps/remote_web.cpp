// The host side of remote-website views: configuration checks, opening and closing, and the
// profile identifier of a view's persistent website data.
#include "webapps/remote_web.h"

#include "base/crypto.h"

namespace quarnel::webapps::remoteweb {

std::string ProfileID(std::string_view baseDir, std::string_view key) {
  std::string bytes = "quarnel.remote-web.v1";
  bytes.push_back('\0');
  bytes.append(baseDir);
  bytes.push_back('\0');
  bytes.append(key);
  const std::string hex = SHA256Hex(bytes).substr(0, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

quarnel::Status Open(const Config& config) {
  if (config.InstanceID.empty() || config.ProfileID.empty() || config.URL.empty() || config.AllowedOrigins.empty()) {
    return Fail(kRemoteConfigIncomplete);
  }
  return Fail(kRemoteViewUnavailable);
}

void Close(const std::string&) {}

}  // namespace quarnel::webapps::remoteweb

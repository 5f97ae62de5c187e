#include "mcp/protocol.h"

#include <algorithm>

namespace quarnel::mcp {

bool IsSupportedProtocolVersion(std::string_view version) {
  return std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) != kProtocolVersions.end();
}

std::string NegotiateProtocolVersion(std::string_view requested) {
  return std::string(IsSupportedProtocolVersion(requested) ? requested : kLatestProtocolVersion);
}

bool ProtocolAllowsBatches(std::string_view version) {
  // The revisions are dates written alike, so text order is time order.
  return version <= std::string_view("2025-03-26");
}

}  // namespace quarnel::mcp

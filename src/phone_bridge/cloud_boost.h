// Rules of the cloud discovery boost that need no service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quarnel::phone_bridge {

// The user text of a cloud discovery failure (none: the generic text), English for an
// "en-US" locale, Chinese otherwise.
std::string phoneBridgeCloudDiscoveryUserError(const std::optional<Error>& err, const std::string& locale);
// The host, then the hosts, normalised, private IPv4 only, each once.
std::vector<std::string> filterPhoneBridgeCloudDiscoveryHosts(const std::string& host,
                                                              const std::vector<std::string>& hosts);

}  // namespace quarnel::phone_bridge

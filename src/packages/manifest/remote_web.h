// The remote-web declaration (`runtime.remoteWeb`): an app that is a remote website shown in
// the remote web view, with its rules and its origins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// Ok without `runtime.remoteWeb`, else the first failing rule's message.
Status validateRemoteWebRuntime(const Manifest& manifest);

// The URL's origin: lower-case scheme, "://", lower-case host (IPv6 in brackets) and ":port"
// unless it is the scheme's default. Only HTTPS, or HTTP to a numeric loopback address;
// no user information. Path, query and fragment are ignored.
Result<std::string> RemoteWebOrigin(std::string_view url);

// The origins the remote web view may show: the start URL's first, then each valid allowed
// origin not yet listed. Empty without a declaration or with an unusable start URL.
std::vector<std::string> RemoteWebOrigins(const RemoteWebRuntimeSpec* declared);

}  // namespace quarnel::packages

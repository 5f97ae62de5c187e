// The sign-in hand-off of protected websites: the checks of a launch request that the cloud
// answered before a view posts its ticket.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "webapps/remote_web_records.h"

namespace quarnel::webapps::remoteweb {

inline constexpr const char* kInvalidProtectedWebsite = "Invalid protected website";
inline constexpr const char* kInvalidAuthorizationResponse = "Invalid website authorization response";
inline constexpr const char* kLaunchTicketExpired = "Website launch ticket expired. Retry to request a new one.";
// The path every launch URL ends with.
inline constexpr std::string_view kLaunchPathSuffix = "/__qnapp__/launch";

// Both parse, neither carries user information, and their scheme, lower-case host name and
// port (the default one of the scheme left out) are equal.
bool sameWebsiteOrigin(std::string_view a, std::string_view b);

// Checks the launch request against the website's entry URL: a launch URL of the site's own
// origin ending with "/__qnapp__/launch" in a directory that holds the entry path, without
// query, fragment or user information; a 43-character URL-safe ticket; an expiry later than
// `now`.
quarnel::Status validateLaunch(std::string_view siteURL, const LaunchRequest& launch,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quarnel::webapps::remoteweb

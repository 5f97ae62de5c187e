// The sign-in hand-off of protected websites. Each open protected instance has one sign-in
// record; a hand-off asks the ticket callback for a launch request, checks it, and has the
// view post the ticket (a new view as its first load, an open one in place). Hand-offs of one
// instance run one at a time under the record's lock; a failed later hand-off is kept until
// the user retries, so status polls never repeat cloud requests. The registry lock is held
// only to read or change the table, never with a record's lock, a wait or a native call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webapps/remote/remote_web_records.h"

namespace quarnel::webapps::remote::remoteweb {

inline constexpr const char* kInvalidProtectedWebsite = "Invalid protected website";
inline constexpr const char* kInvalidAuthorizationResponse = "Invalid website authorization response";
inline constexpr const char* kLaunchTicketExpired = "Website launch ticket expired. Retry to request a new one.";
// The path every launch URL ends with.
inline constexpr std::string_view kLaunchPathSuffix = "/__qnapp__/launch";

// A launch ticket's form: 43 characters of the URL-safe base64 alphabet, no padding.
bool launchTicketShaped(std::string_view ticket);

// Both parse, neither carries user information, and their scheme, lower-case host name and
// port (the default one of the scheme left out) are equal.
bool sameWebsiteOrigin(std::string_view a, std::string_view b);

// Checks the launch request against the website's entry URL: a launch URL of the site's own
// origin ending with "/__qnapp__/launch" in a directory that holds the entry path, without
// query, fragment or user information; a 43-character URL-safe ticket; an expiry later than
// `now`.
// The protected branch of Open: focuses an open view, else signs in and opens it; two opens
// at once make one hand-off.
quarnel::Status openAuthorized(const Config& config);
// The view's status; "authorization-required" starts a new hand-off unless a failure is
// kept, which is answered as "failed" with its text.
Result<Status> authorizedStatus(const std::string& instanceId);
// "reload" and "home" on a protected view that is "failed" or "authorization-required" sign
// in again; every other action goes to the view.
quarnel::Status authorizedAction(const std::string& instanceId, const std::string& action);
// Drops the instance's record and cancels its hand-off; nothing without a record.
void closeAuthorization(const std::string& instanceId);
// Whether the instance has a sign-in record.
bool hasAuthorization(const std::string& instanceId);
// The instance ids that have a record.
std::vector<std::string> authorizedInstances();

quarnel::Status validateLaunch(std::string_view siteURL, const LaunchRequest& launch,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quarnel::webapps::remote::remoteweb

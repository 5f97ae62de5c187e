// The arrival-card registration page: one fixed address, shared by the remote view's open
// checks, the arrival-card adapter and browser automation sessions.
#pragma once

#include <string_view>

namespace quarnel::webapps::automation {

// The official registration site's host.
inline constexpr std::string_view kMDACRegistrationHost = "imigresen-online.imi.gov.my";
inline constexpr std::string_view kMDACRegistrationPath = "/mdac/main";
inline constexpr std::string_view kMDACRegistrationQuery = "registerMain";
// "https://" host path "?" query, and its origin.
inline constexpr std::string_view kMDACRegistrationURL = "https://imigresen-online.imi.gov.my/mdac/main?registerMain";
inline constexpr std::string_view kMDACRegistrationOrigin = "https://imigresen-online.imi.gov.my";

}  // namespace quarnel::webapps::automation

// The browser-automation capability (`capabilities.browser`): host-controlled adapters that
// open fixed outside pages and fill forms for a web app.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

inline constexpr std::string_view kMDACRegistrationProfile = "mdac-registration-v1";
inline constexpr std::string_view kFormPrefillProfile = "form-prefill-v1";

// Ok when the browser capability and every "browser." permission are valid; else the first
// failing rule's message. Also polices "browser." permissions without the capability.
Status validateBrowserAutomation(const Manifest& manifest);

// Whether the app may use the profile: a known profile id (exact), a web runtime and the
// browser capability declared, the profile listed and its permission declared (trimmed).
bool BrowserAutomationAllowed(std::string_view profile, const Manifest& manifest);

// The declared page a "form-prefill-v1" request may open, its URL in canonical form ("/" for
// an empty path, no ":443"); none when the app may not use the profile, the id is not a
// target id or is not declared, or the URL does not parse.
std::optional<BrowserTargetSpec> BrowserTarget(std::string_view targetId, const Manifest& manifest);

}  // namespace quarnel::packages

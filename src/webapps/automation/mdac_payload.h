// The arrival-card registration form on the host's side: the page address test, the strict
// traveller payload with its 22 fields, and the decoder of the fixed adapter's answers.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "webapps/automation/remote_automation.h"

namespace quarnel::webapps::automation {

struct MDACFieldRule {
  std::string_view Key;
  bool Select = false;    // a select element, else an input
  size_t MaxBytes = 0;    // of the UTF-8 text
  bool Late = false;      // held back from the first "apply", re-applied while the page settles
};

// The form's fields in their fixed order (the order of validation and of "inspect").
extern const std::array<MDACFieldRule, 22> kMDACFields;

inline constexpr size_t kMDACPayloadLimit = 8192;
inline constexpr size_t kMDACAnswerLimit = 8192;

// The traveller's values by field key; keys in byte order, as the adapter expects them.
using MDACPayload = std::map<std::string, std::string>;

// True only for "https", no user information, the registration host without a port, path
// "/mdac/main", no fragment and the raw query "registerMain" or "registerMain=". With
// `port443` an explicit ":443" is let through as well (the page check of the automation call).
bool IsMDACRegistrationURL(std::string_view url);
bool mdacRegistrationURL(std::string_view url, bool port443);

// Exactly one JSON object of the 22 string values, every rule checked; "BROWSER_PAYLOAD_INVALID"
// otherwise. Nothing of the text stays behind in memory the parser used.
Result<MDACPayload> ValidateMDACPayload(std::string_view text);

// Overwrites every value's bytes in place (each value left empty, its buffer still its own).
void wipeMDACValues(MDACPayload& payload);
// wipeMDACValues, then clears the map.
void wipeMDACPayload(MDACPayload& payload);

// The fixed adapter's answer: at most 8,192 bytes, known keys once each, one of the five
// codes, at most 22 entries each a field key once with one of the eight statuses; `filled`
// recounted, `ok` recomputed, `manualRequired` true. "BROWSER_RESULT_INVALID" otherwise.
Result<MDACResult> decodeMDACResult(std::string_view answer);

}  // namespace quarnel::webapps::automation

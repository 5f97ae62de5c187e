// Small pure rules of pairing and requests: locales, pair codes, device names and types,
// message device ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::phone_bridge {

// "en-US" or "zh-CN" from an Accept-Language-style text or a plain locale: the first piece
// (before its ";") that begins with "zh" or "en" decides; "zh-CN" otherwise.
std::string phoneBridgePreferredLocale(std::string_view text);

// The texts trimmed, without blanks or repeats, in first-seen order.
std::vector<std::string> uniqueTrimmedStrings(const std::vector<std::string>& values);

// Six decimal digits, each uniform, from the kernel's random source; its failure is
// returned.
Result<std::string> generatePhoneBridgePairCode();
// The ASCII digits of the text when there are exactly six of them, else "".
std::string normalizePhoneBridgePairCode(std::string_view text);

// "desktop" for pc/desktop/computer, "phone" for phone/mobile/tablet, else "".
std::string normalizePhoneBridgeDeviceType(std::string_view text);
// "iPhone", "iPad", "Android Phone" or "Mobile Browser" from a User-Agent text.
std::string phoneBridgeDeviceNameFromUserAgent(std::string_view userAgent);
// This machine's host name, trimmed; "Quarnel Desktop" when it cannot be read or is blank.
std::string phoneBridgeLocalDeviceName();

// A device's own message id is taken when it has 1 to 100 ASCII letters, digits, "_" or
// "-" and differs from this desktop's own message device id.
bool acceptableMessageDeviceID(std::string_view id, std::string_view ownDeviceID);

}  // namespace quarnel::phone_bridge

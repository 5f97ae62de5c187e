/*
 * Normalises the loose text that pairing and requests bring in, and makes the values pairing
 * needs. The functions keep no state between calls and do not call each other. Input that cannot
 * be recognised gives a default or an empty string, so callers of the normalisers must check for
 * "". Only drawing a pair code can return an error.
 */
#include "phone_bridge/rules.h"

#include <unistd.h>

#include <climits>

#include "base/ids.h"
#include "base/strings.h"
#include "phone_bridge/messages.h"

namespace quarnel::phone_bridge {

std::string phoneBridgePreferredLocale(std::string_view text) {
  const std::string lowered = ToLower(TrimSpace(text));
  if (lowered.empty()) return "zh-CN";
  for (const auto& piece : Split(lowered, ",")) {
    // Quality weights are cut off, not compared, so order decides: "fr,en;q=0.5,zh" gives "en-US".
    // Without a ";" find returns npos and substr keeps the whole piece.
    const std::string tag = TrimSpace(std::string_view(piece).substr(0, piece.find(';')));
    if (HasPrefix(tag, "zh")) return "zh-CN";
    if (HasPrefix(tag, "en")) return "en-US";
  }
  return "zh-CN";
}

std::vector<std::string> uniqueTrimmedStrings(const std::vector<std::string>& values) {
  return uniqueTrimmedStringsLocal(values);
}

Result<std::string> generatePhoneBridgePairCode() {
  // Rejection sampling: bytes of 250 and above would favour the digits 0 to 5, so they are
  // drawn again; every kept byte maps to a digit with equal chance.
  std::string code;
  // Eight bytes usually give six digits, but rejected ones can leave the code short, so the loop
  // draws again.
  while (code.size() < 6) {
    auto bytes = RandomBytes(8);
    if (!bytes) return Fail(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= 250) continue;
      // 250 is a multiple of 10, so each digit has 25 source bytes; byte 137 gives "7".
      code.push_back(static_cast<char>('0' + b % 10));
      if (code.size() == 6) break;
    }
  }
  return code;
}

std::string normalizePhoneBridgePairCode(std::string_view text) {
  std::string digits;
  for (char c : TrimSpace(text)) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Separators are dropped before counting, so "123-456" becomes "123456", while five or seven
  // digits give "".
  return digits.size() == 6 ? digits : std::string();
}

std::string normalizePhoneBridgeDeviceType(std::string_view text) {
  const std::string t = ToLower(TrimSpace(text));
  if (t == "pc" || t == "desktop" || t == "computer") return "desktop";
  if (t == "phone" || t == "mobile" || t == "tablet") return "phone";
  return "";
}

std::string phoneBridgeDeviceNameFromUserAgent(std::string_view userAgent) {
  const std::string ua = ToLower(TrimSpace(userAgent));
  if (ua.find("iphone") != std::string::npos) return "iPhone";
  if (ua.find("ipad") != std::string::npos) return "iPad";
  if (ua.find("android") != std::string::npos) return "Android Phone";
  return "Mobile Browser";
}

std::string phoneBridgeLocalDeviceName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and the call gets one byte less than its size, so the name stays
  // terminated even when it is cut short.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "Quarnel Desktop";
  std::string trimmed = TrimSpace(name);
  return trimmed.empty() ? "Quarnel Desktop" : trimmed;
}

bool acceptableMessageDeviceID(std::string_view id, std::string_view ownDeviceID) {
  return isPhoneBridgeMessageToken(id) && id != ownDeviceID;
}

}  // namespace quarnel::phone_bridge

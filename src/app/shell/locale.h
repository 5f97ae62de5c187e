// The interface locale: "zh-CN" or "en-US".
#pragma once

#include <string>
#include <string_view>

namespace quarnel::app {

inline constexpr const char* kLocaleChinese = "zh-CN";
inline constexpr const char* kLocaleEnglish = "en-US";

// Trimmed and lower-cased: "en-US" when at least two characters beginning with "en",
// else "zh-CN".
std::string normalizeAppLocale(std::string_view value);

// The first of QUARNEL_LOCALE, LC_ALL, LC_MESSAGES and LANG that is not blank, normalised;
// "zh-CN" when none is set.
std::string detectInitialLocale();

}  // namespace quarnel::app

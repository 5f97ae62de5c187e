/*
 * Picks the interface locale from the environment; the first variable that is not blank settles
 * it.
 */
#include "app/shell/locale.h"

#include <cstdlib>

#include "base/strings.h"

namespace quarnel::app {

std::string normalizeAppLocale(std::string_view value) {
  std::string v = ToLower(TrimSpace(value));
  if (v.size() >= 2 && HasPrefix(v, "en")) return kLocaleEnglish;
  return kLocaleChinese;
}

std::string detectInitialLocale() {
  for (const char* name : {"QUARNEL_LOCALE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // With QUARNEL_LOCALE unset, LC_ALL=C answers "zh-CN" even beside LANG=en_US.UTF-8.
    if (v != nullptr && !TrimSpace(v).empty()) return normalizeAppLocale(v);
  }
  return kLocaleChinese;
}

}  // namespace quarnel::app

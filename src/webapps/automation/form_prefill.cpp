/*
 * Judges a page address first as raw text and then as a parsed URL, and cuts an address down to
 * its scheme and host.
 */
#include "webapps/automation/form_prefill.h"

#include "base/net/url.h"

namespace quarnel::webapps::automation {

bool ValidPrefillURL(std::string_view url) {
  if (url.size() > 2048) return false;
  // The explicit length keeps the leading NUL in the set; a bare literal would end there.
  if (url.find_first_of(std::string_view("\0\r\n\\*", 5)) != std::string_view::npos) return false;
  auto u = net::ParseURL(url);
  if (!u) return false;
  return u->scheme == "https" && !u->host.empty() && !u->hasUser && u->opaque.empty();
}

std::string PrefillOrigin(std::string_view url) {
  auto u = net::ParseURL(url);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host;
}

}  // namespace quarnel::webapps::automation

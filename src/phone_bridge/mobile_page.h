// The phone page's routes that need no pairing: the page and the scripts it loads.
#pragma once

#include <string>
#include <string_view>

#include "base/net/http.h"
#include "base/net/http_server.h"

namespace quarnel::phone_bridge {

// GET or HEAD of "/phone-bridge/assets/" + "transfer-client.js" or "hash-worker.js" (the
// route refuses other methods): the embedded script as "text/javascript; charset=utf-8",
// "nosniff", "no-cache"; any other name 404.
void handlePhoneTransferAsset(const net::HttpRequest& req, net::ResponseWriter& w);

// The page template with every "__PHONE_BRIDGE_LANG__" replaced by the locale and every
// "__PHONE_BRIDGE_BOOTSTRAP__" by the JSON object {"locale", "sid", "token"} ("<", ">" and
// "&" escaped, so that no value can end the page's script element).
std::string fillPhoneBridgePage(std::string_view templ, std::string_view locale, std::string_view sid,
                                std::string_view token);

}  // namespace quarnel::phone_bridge

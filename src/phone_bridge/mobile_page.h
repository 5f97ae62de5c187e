// The phone page's routes that need no pairing: the scripts it loads.
#pragma once

#include "base/net/http.h"
#include "base/net/http_server.h"

namespace quarnel::phone_bridge {

// GET or HEAD of "/phone-bridge/assets/" + "transfer-client.js" or "hash-worker.js" (the
// route refuses other methods): the embedded script as "text/javascript; charset=utf-8",
// "nosniff", "no-cache"; any other name 404.
void handlePhoneTransferAsset(const net::HttpRequest& req, net::ResponseWriter& w);

}  // namespace quarnel::phone_bridge

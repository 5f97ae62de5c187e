// The phone page's files: the scripts it loads from "/phone-bridge/assets/", served from the
// program's embedded copies.
#include "phone_bridge/mobile_page.h"

#include "base/strings.h"
#include "phone_bridge/assets.h"
#include "phone_bridge/lan_http.h"

namespace quarnel::phone_bridge {

namespace {

constexpr std::string_view kAssetsPrefix = "/phone-bridge/assets/";

}  // namespace

void handlePhoneTransferAsset(const net::HttpRequest& req, net::ResponseWriter& w) {
  std::string_view name = req.path;
  if (HasPrefix(name, kAssetsPrefix)) name.remove_prefix(kAssetsPrefix.size());
  // Only the page's two scripts; nothing else of the embedded table can be named.
  std::optional<std::string_view> bytes;
  if (name == "transfer-client.js" || name == "hash-worker.js") bytes = phoneBridgeAsset(name);
  if (!bytes) {
    writePlainText(w, 404, "404 page not found");
    return;
  }
  net::Headers h;
  h.Set("Content-Type", "text/javascript; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Cache-Control", "no-cache");
  h.Set("Content-Length", std::to_string(bytes->size()));
  if (!w.StartStream(200, h)) return;
  if (req.method == "HEAD") return;
  (void)w.Write(*bytes);
}

}  // namespace quarnel::phone_bridge

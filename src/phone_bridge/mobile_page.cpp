// The phone page: "/mobile" (the embedded template filled with its locale and bootstrap object)
// and the scripts it loads from "/phone-bridge/assets/", served from the program's embedded
// copies.
#include "phone_bridge/mobile_page.h"

#include <mutex>
#include <shared_mutex>

#include "base/constant_time.h"
#include "base/json.h"
#include "base/strings.h"
#include "phone_bridge/assets.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/lan_server.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"

namespace quarnel::phone_bridge {

namespace {

constexpr std::string_view kAssetsPrefix = "/phone-bridge/assets/";
constexpr std::string_view kLangPlaceholder = "__PHONE_BRIDGE_LANG__";
constexpr std::string_view kBootstrapPlaceholder = "__PHONE_BRIDGE_BOOTSTRAP__";

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string fillPhoneBridgePage(std::string_view templ, std::string_view locale, std::string_view sid,
                                std::string_view token) {
  ordered_json bootstrap = ordered_json::object();
  bootstrap["locale"] = std::string(locale);
  bootstrap["sid"] = std::string(sid);
  bootstrap["token"] = std::string(token);
  // EncodeJSON writes "<", ">" and "&" as \u003c, \u003e and \u0026: no value ends the script.
  const std::string json = EncodeJSON(bootstrap, -1);
  std::string page(templ);
  replaceAll(page, kBootstrapPlaceholder, json);
  replaceAll(page, kLangPlaceholder, locale);
  return page;
}

void PhoneBridgeRoutes::handleMobilePage(PhoneBridgeService& s, const net::HttpRequest& req,
                                         net::ResponseWriter& w) {
  const std::string sid = TrimSpace(req.Query("sid"));
  const std::string token = TrimSpace(req.Query("token"));
  const std::string locale = TrimSpace(req.Query("locale"));
  std::string chosen;
  if (req.HasQuery("locale")) {
    chosen = phoneBridgePreferredLocale(locale);
  } else {
    std::string sessionLocale;
    {
      std::shared_lock lock(s.mu_);
      if (s.session_ && !sid.empty() && s.session_->SessionID == sid &&
          ConstantTimeEqual(token, s.session_->BindToken)) {
        sessionLocale = s.session_->Locale;
      }
    }
    chosen = phoneBridgePreferredLocale(!sessionLocale.empty() ? sessionLocale : req.headers.Get("Accept-Language"));
  }
  const auto templ = phoneBridgeAsset("mobile.html");
  if (!templ) {
    writePlainText(w, 404, "404 page not found");
    return;
  }
  const std::string page = fillPhoneBridgePage(*templ, chosen, sid, token);
  net::Headers h;
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  // The page shows texts and names from the other side: scripts, workers, connections and
  // images stay on the page's own origin; it may not be framed.
  h.Set("Content-Security-Policy",
        "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
        "worker-src 'self'; connect-src 'self'; img-src 'self' data: blob:; object-src 'none'; "
        "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(page.size()));
  if (!w.StartStream(200, h)) return;
  (void)w.Write(page);
}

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

// The host side of remote-website views: configuration checks, placement checks, and the
// hand-over of each operation to the native views.
#include "webapps/remote/remote_web.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/crypto.h"
#include "packages/manifest/browser.h"
#include "webapps/automation/form_prefill.h"
#include "webapps/automation/mdac_registration.h"
#include "webapps/remote/native.h"
#include "webapps/remote/remote_web_authorization.h"

namespace quarnel::webapps::remote::remoteweb {

// The result depends on every byte hashed here: a change to the version text, the separators or
// the order gives each key a new identifier, which no longer names the website data kept under the
// old one.
std::string ProfileID(std::string_view baseDir, std::string_view key) {
  std::string bytes = "quarnel.remote-web.v1";
  // The NUL bytes keep the two parts apart. Without them base "/a" with key "bc" and base "/ab"
  // with key "c" would hash the same text. They are pushed as characters because a C string
  // literal would end at the NUL.
  bytes.push_back('\0');
  bytes.append(baseDir);
  bytes.push_back('\0');
  bytes.append(key);
  const std::string hex = SHA256Hex(bytes).substr(0, 32);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

Result<Viewport> Normalize(const Viewport& v) {
  if (v.Revision < 1 || v.Revision > kMaxRevision) return Fail(kBadRevision);
  // This runs before the sign test because a NaN compares false with everything and would pass it.
  for (double d : {v.X, v.Y, v.Width, v.Height, v.ViewportWidth, v.ViewportHeight}) {
    if (!std::isfinite(d) || std::fabs(d) > kMaxViewportValue) return Fail(kBadViewportSize);
  }
  if (v.Width < 0 || v.Height < 0 || v.ViewportWidth < 0 || v.ViewportHeight < 0) return Fail(kNegativeViewportSize);
  // Both edges are clipped first and the size is taken from them. On a page 800 wide, X -10 with
  // Width 100 gives left 0, right 90 and width 90; X 900 gives left 800, right 800 and width 0, so
  // the view is not visible.
  const double left = std::max(0.0, std::min(v.ViewportWidth, v.X));
  const double top = std::max(0.0, std::min(v.ViewportHeight, v.Y));
  const double right = std::min(v.ViewportWidth, v.X + v.Width);
  const double bottom = std::min(v.ViewportHeight, v.Y + v.Height);
  Viewport out = v;
  out.X = left;
  out.Y = top;
  out.Width = std::max(0.0, right - left);
  out.Height = std::max(0.0, bottom - top);
  out.Visible = v.Visible && v.Active && out.Width > 0 && out.Height > 0;
  return out;
}

bool KnownAction(std::string_view action) {
  static constexpr std::array<std::string_view, 10> kActions = {
      "back", "forward", "reload", "home", "focus", "browser", "clear-cache", "clear-data", "prefill-begin",
      "prefill-end"};
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

namespace {

// An automation view opens only its own page, with temporary website data.
bool automationAllowed(const Config& c) {
  if (c.Storage != "ephemeral") return false;
  if (c.AutomationProfile == packages::kMDACRegistrationProfile) {
    return c.URL == automation::kMDACRegistrationURL && c.AllowedOrigins.size() == 1 &&
           c.AllowedOrigins[0] == automation::kMDACRegistrationOrigin;
  }
  if (c.AutomationProfile == packages::kFormPrefillProfile) {
    if (!automation::ValidPrefillURL(c.URL)) return false;
    const std::string origin = automation::PrefillOrigin(c.URL);
    return !origin.empty() && c.AllowedOrigins.size() == 1 && c.AllowedOrigins[0] == origin;
  }
  return false;
}

}  // namespace

quarnel::Status Open(const Config& config) {
  if (config.InstanceID.empty() || config.ProfileID.empty() || config.URL.empty() || config.AllowedOrigins.empty()) {
    return Fail(kRemoteConfigIncomplete);
  }
  // Checked ahead of both branches below, so a sign-in cannot get round the automation policy.
  if (!config.AutomationProfile.empty() && !automationAllowed(config)) return Fail(kBrowserPolicyDenied);
  // A protected website signs in before its first page.
  if (config.Authorization) return openAuthorized(config);
  return platformOpen(config);
}

quarnel::Status Present(const std::string& instanceId, const Viewport& viewport) {
  auto normalized = Normalize(viewport);
  if (!normalized) return Fail(normalized.error());
  return platformPresent(instanceId, *normalized);
}

Result<Status> GetStatus(const std::string& instanceId) { return authorizedStatus(instanceId); }

quarnel::Status Action(const std::string& instanceId, const std::string& action) {
  if (!KnownAction(action)) return Fail(kUnsupportedAction);
  return authorizedAction(instanceId, action);
}

// The sign-in is cancelled first: a hand-off that opens its view after that sees the cancellation
// and closes the view itself. In the other order, one finishing between the two calls would leave
// an open view without a record.
void Close(const std::string& instanceId) {
  closeAuthorization(instanceId);
  platformClose(instanceId);
}

void CloseProtected() {
  // The ids are a copy, so Close may take the registry lock and erase records while the loop runs.
  for (const auto& id : authorizedInstances()) Close(id);
}

}  // namespace quarnel::webapps::remote::remoteweb

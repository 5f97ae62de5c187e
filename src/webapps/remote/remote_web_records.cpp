/*
 * Converts the records of a remote web view to JSON and back, so that the host side and the native
 * view can exchange them as text. The writers fix the order of the keys and leave some out when
 * they carry nothing. The readers first require an object, then pass each key through readKey,
 * which turns a conversion exception into an error result. They check types only; ranges and
 * required values are left to the callers. A new field needs its key in both the writer and the
 * reader, or it is lost on the way.
 */
#include "webapps/remote/remote_web_records.h"

#include <fmt/format.h>

namespace quarnel::webapps::remote::remoteweb {

namespace {

template <class T>
quarnel::Status readKey(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // A null is treated like a missing key: out keeps the value it had, which for the parsers here
  // is the record's default.
  if (it == j.end() || it->is_null()) return Ok();
  try {
    // get throws when the JSON type does not fit; the catch below keeps that exception from
    // leaving the parser.
    out = it->get<T>();
  } catch (const std::exception&) {
    return Fail(fmt::format("remote web record: {} has the wrong type", key));
  }
  return Ok();
}

quarnel::Status requireObject(const json& j, const char* what) {
  if (!j.is_object()) return Fail(fmt::format("remote web record: {} is not an object", what));
  return Ok();
}

}  // namespace

ordered_json launchRequestJSON(const LaunchRequest& r) {
  return ordered_json{{"url", r.URL}, {"ticket", r.Ticket}, {"expiresAt", r.ExpiresAt}};
}

ordered_json configJSON(const Config& c) {
  ordered_json j = ordered_json::object();
  if (c.Authorization) j["authorization"] = true;
  // Present only on the copy of the configuration that handOff makes for a first sign-in, and the
  // one place where a ticket enters this text.
  if (c.InitialRequest) j["initialRequest"] = launchRequestJSON(*c.InitialRequest);
  j["instanceId"] = c.InstanceID;
  j["appId"] = c.AppID;
  j["name"] = c.Name;
  j["url"] = c.URL;
  j["allowedOrigins"] = c.AllowedOrigins;
  j["storage"] = c.Storage;
  j["profileId"] = c.ProfileID;
  j["dataDir"] = c.DataDir;
  j["locale"] = c.Locale;
  if (!c.AutomationProfile.empty()) j["automationProfile"] = c.AutomationProfile;
  return j;
}

ordered_json viewportJSON(const Viewport& v) {
  return ordered_json{{"x", v.X},
                      {"y", v.Y},
                      {"width", v.Width},
                      {"height", v.Height},
                      {"viewportWidth", v.ViewportWidth},
                      {"viewportHeight", v.ViewportHeight},
                      {"visible", v.Visible},
                      {"active", v.Active},
                      {"revision", v.Revision}};
}

ordered_json statusJSON(const Status& s) {
  ordered_json j{{"instanceId", s.InstanceID}, {"url", s.URL}, {"title", s.Title}, {"state", s.State}};
  // Since an empty error is not written, a reader finds no key and ends up with the same empty
  // text.
  if (!s.Error.empty()) j["error"] = s.Error;
  j["canGoBack"] = s.CanGoBack;
  j["canGoForward"] = s.CanGoForward;
  j["visible"] = s.Visible;
  j["documentId"] = s.DocumentID;
  return j;
}

Result<LaunchRequest> parseLaunchRequest(const json& j) {
  if (auto st = requireObject(j, "launch request"); !st) return Fail(st.error());
  LaunchRequest r;
  // The list is built completely, left to right, before the loop looks at it. All keys are
  // therefore read, and the first failure in this order is reported: with both "url" and "ticket"
  // of the wrong type, the error names "url".
  for (auto st : {readKey(j, "url", r.URL), readKey(j, "ticket", r.Ticket), readKey(j, "expiresAt", r.ExpiresAt)}) {
    if (!st) return Fail(st.error());
  }
  return r;
}

Result<Config> parseConfig(const json& j) {
  if (auto st = requireObject(j, "config"); !st) return Fail(st.error());
  Config c;
  for (auto st : {readKey(j, "authorization", c.Authorization), readKey(j, "instanceId", c.InstanceID),
                  readKey(j, "appId", c.AppID), readKey(j, "name", c.Name), readKey(j, "url", c.URL),
                  readKey(j, "allowedOrigins", c.AllowedOrigins), readKey(j, "storage", c.Storage),
                  readKey(j, "profileId", c.ProfileID), readKey(j, "dataDir", c.DataDir),
                  readKey(j, "locale", c.Locale), readKey(j, "automationProfile", c.AutomationProfile)}) {
    if (!st) return Fail(st.error());
  }
  // Read apart from the plain keys because it is a record of its own; absent or null leaves the
  // optional empty, which differs from a request with empty fields.
  if (auto it = j.find("initialRequest"); it != j.end() && !it->is_null()) {
    auto r = parseLaunchRequest(*it);
    if (!r) return Fail(r.error());
    c.InitialRequest = *r;
  }
  return c;
}

// A width of -5 or a revision of 0 parses here without complaint; Normalize is what refuses them.
Result<Viewport> parseViewport(const json& j) {
  if (auto st = requireObject(j, "viewport"); !st) return Fail(st.error());
  Viewport v;
  for (auto st : {readKey(j, "x", v.X), readKey(j, "y", v.Y), readKey(j, "width", v.Width),
                  readKey(j, "height", v.Height), readKey(j, "viewportWidth", v.ViewportWidth),
                  readKey(j, "viewportHeight", v.ViewportHeight), readKey(j, "visible", v.Visible),
                  readKey(j, "active", v.Active), readKey(j, "revision", v.Revision)}) {
    if (!st) return Fail(st.error());
  }
  return v;
}

// An empty object gives a status with all defaults, and the state text is taken as it comes,
// without a check against known states.
Result<Status> parseStatus(const json& j) {
  if (auto st = requireObject(j, "status"); !st) return Fail(st.error());
  Status s;
  for (auto st : {readKey(j, "instanceId", s.InstanceID), readKey(j, "url", s.URL), readKey(j, "title", s.Title),
                  readKey(j, "state", s.State), readKey(j, "error", s.Error), readKey(j, "canGoBack", s.CanGoBack),
                  readKey(j, "canGoForward", s.CanGoForward), readKey(j, "visible", s.Visible),
                  readKey(j, "documentId", s.DocumentID)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

}  // namespace quarnel::webapps::remote::remoteweb

// The records of a remote web view as they cross between the host side and the native view
// controller: its configuration (Config), its placement (Viewport), its reported state
// (Status) and a sign-in launch request (LaunchRequest), each with its JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::webapps::remote::remoteweb {

struct LaunchRequest {
  std::string URL;        // "url": where the ticket is posted
  std::string Ticket;     // "ticket"
  std::string ExpiresAt;  // "expiresAt", RFC 3339
};

// Obtains a fresh sign-in launch request for a protected website within the token's life.
using AuthorizeFunc = std::function<Result<LaunchRequest>(const CancelToken& ctx)>;

struct Config {
  bool Authorization = false;                   // "authorization", left out when false
  std::optional<LaunchRequest> InitialRequest;  // "initialRequest", left out when absent
  std::stop_token Context;                      // never serialised: the life of a protected view's sign-in work
  AuthorizeFunc Authorize;                      // never serialised: the sign-in ticket callback
  std::string InstanceID;                       // "instanceId"
  std::string AppID;                            // "appId"
  std::string Name;                             // "name"
  std::string URL;                              // "url"
  std::vector<std::string> AllowedOrigins;      // "allowedOrigins"
  std::string Storage;                          // "storage": "ephemeral" or persistent
  std::string ProfileID;                        // "profileId"
  std::string DataDir;                          // "dataDir"
  std::string Locale;                           // "locale"
  std::string AutomationProfile;                // "automationProfile", left out when empty
};

struct Viewport {
  double X = 0, Y = 0, Width = 0, Height = 0;  // "x", "y", "width", "height"
  double ViewportWidth = 0, ViewportHeight = 0;  // "viewportWidth", "viewportHeight"
  bool Visible = false;                          // "visible"
  bool Active = false;                           // "active"
  uint64_t Revision = 0;                         // "revision"
};

struct Status {
  std::string InstanceID;  // "instanceId"
  std::string URL;         // "url"
  std::string Title;       // "title"
  std::string State;       // "state"
  std::string Error;       // "error", left out when empty
  bool CanGoBack = false;  // "canGoBack"
  bool CanGoForward = false;
  bool Visible = false;
  uint64_t DocumentID = 0;  // "documentId"
};

ordered_json launchRequestJSON(const LaunchRequest& r);
ordered_json configJSON(const Config& c);
ordered_json viewportJSON(const Viewport& v);
ordered_json statusJSON(const Status& s);

// Readers of the wire forms: keys by name, missing keys keep their zero values, a key of
// the wrong type is an error naming it.
Result<LaunchRequest> parseLaunchRequest(const json& j);
Result<Config> parseConfig(const json& j);
Result<Viewport> parseViewport(const json& j);
Result<Status> parseStatus(const json& j);

}  // namespace quarnel::webapps::remote::remoteweb

// The LAN server's routing: the route table with each route's methods and access rule, the
// redirects to clean paths, the access check of authorised routes, and the handlers of the
// pairing routes. The access check runs on the request's head, so a request that fails it
// is answered before a byte of its body is read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/http.h"
#include "base/net/http_server.h"
#include "phone_bridge/session.h"

namespace quarnel::phone_bridge {

class PhoneBridgeService;

// The result of the access check: the session as it was at the check, or the status and
// text that refuse the request.
struct SessionAuthorization {
  int status = 200;
  std::string error;
  std::optional<phoneBridgeSessionState> session;

  bool ok() const { return status == 200; }
};

class PhoneBridgeRoutes {
 public:
  static net::HeadCheck headCheck(PhoneBridgeService& service);
  static net::Handler handler(PhoneBridgeService& service);

  // The access check of authorised routes, with the token given (the caller found it in the
  // head or the body).
  static SessionAuthorization authorizeSession(PhoneBridgeService& service, const net::HttpRequest& req,
                                               const std::string& token);

  // How a route treats methods it does not take.
  enum class MethodRule {
    kPlain405,      // 405 "method not allowed" before any check
    kEmpty405,      // 405 with an empty body before any check
    kAfterAccess,   // the route decides after the access check (transfers)
    kUpgrade,       // a WebSocket route: the upgrade layer refuses what is not an upgrade
  };
  enum class Access { kNone, kBindToken, kAuthorized };
  enum class Handled {
    kMobile, kAssets, kResolve, kBind, kPing, kDisconnect, kUpload, kText, kLink, kTasks, kMessages, kMessageStream, kPreview, kDownload, kLater, kTransfers
  };

  struct Route {
    std::string_view pattern;  // a trailing "/" matches every path below it
    std::vector<std::string_view> methods;
    MethodRule rule;
    Access access;
    Handled handled;
  };
  static const std::vector<Route>& table();

 private:
  // Routes the request as far as can be decided from its head: answers redirects, unknown
  // paths, wrong methods and failed access checks through `w` and returns nullptr then;
  // otherwise returns the route. With `atHead`, a request whose token may still be in its
  // form body is let through (its handler checks again with the body).
  static const Route* route(PhoneBridgeService& service, const net::HttpRequest& req, net::ResponseWriter& w,
                            bool atHead);
  static void handleBind(PhoneBridgeService& service, const net::HttpRequest& req, net::ResponseWriter& w);
  static void handlePing(PhoneBridgeService& service, const SessionAuthorization& auth, net::ResponseWriter& w);
  static void handleRemoteDisconnect(PhoneBridgeService& service, net::ResponseWriter& w);
  // "/mobile": the page template filled with its locale and bootstrap object (mobile_page.cpp).
  static void handleMobilePage(PhoneBridgeService& service, const net::HttpRequest& req, net::ResponseWriter& w);
  // The discovery answer for the code of the query, with the host the asker reached; 404
  // for anything else.
  static void handleDiscoveryResolve(PhoneBridgeService& service, const net::HttpRequest& req, net::ResponseWriter& w);
};

// The 301 target of a path that is not clean ("." or ".." elements, doubled "/"), with the
// query kept; "" when the path is clean.
std::string phoneBridgeCleanPathRedirect(std::string_view path, std::string_view rawQuery);

}  // namespace quarnel::phone_bridge

// The handler of a web app's origin: admission of the app's own pages, the host's reserved
// routes, and the reverse proxy to the backend with its rewrite, security headers and the
// bridge's script tag in every page.
#pragma once

#include <memory>
#include <string>

#include "base/net/reverse_proxy.h"
#include "base/net/stream_server.h"
#include "packages/manifest/record.h"
#include "webapps/web/service.h"

namespace quarnel::webapps {

// The script every page of an app loads from "/__quarnel__/bridge.js".
std::string_view embeddedWebBridgeScript();

}  // namespace quarnel::webapps

namespace quarnel::webapps::web {

// Admission of a request to the origin.
enum class webAdmission {
  kDenied,   // 403: no session cookie of the launch (whatever Origin or Sec-Fetch-Site say)
  kSession,  // carries the launch's session cookie: served
  kTicket,   // a GET with an unused launch ticket: served, its answer setting the cookie
};
// The request's admission; a ticket it carries is used up by the answer kTicket.
webAdmission admitBrowserRequest(const webServiceView& svc, const net::ProxyRequest& r);

// The tag that loads the bridge with the instance's configuration.
std::string webBridgeTag(const webServiceView& svc);

// The origin's handler for an instance. `svc` must outlive it.
net::StreamHandler proxyHandler(const webServiceView* svc, const packages::WebRuntimeSpec& spec);

// "/__quarnel__/cookies": the page's document cookie, read (GET) and written (POST) through
// the app's jar as a script would see it.
void serveScriptCookies(const webServiceView& svc, const net::ProxyRequest& r, net::ProxyResponseWriter& w);

// The query without the launch parameter: unchanged when it holds none, else re-encoded
// with the parameters sorted by name.
std::string forwardedQuery(const std::string& raw_query);

}  // namespace quarnel::webapps::web

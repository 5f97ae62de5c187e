// The HTTP clients of cloud model services: HTTP/1.1 only, one connection per request, an
// overall time-out, and redirects only by the example's own policy (a redirect that is not
// followed comes back as the answer). Also the transport probe of the connection check and
// the error text that is safe to show.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net/http_client.h"
#include "base/net/url.h"
#include "connectors/cloud/cloud_examples.h"

namespace quarnel::connectors {

// Redirects one example exchange follows at most.
inline constexpr int kCloudMaxRedirects = 10;

struct CloudHTTPClient {
  std::chrono::milliseconds timeout{0};  // the whole exchange, redirects included; 0: none
  bool followRedirects = false;
  // The method every followed redirect takes; "" keeps what the redirect rules decide.
  std::string redirectMethod;
  // A PEM file of certificate authorities to trust in place of the system's (tests).
  std::string caFile;

  // Sends the request. Its timeout, redirect, connection and protocol settings are the
  // client's. Plain-HTTP requests (the URL rule allows them only to this machine) never go
  // through a proxy; HTTPS requests keep the environment's unless the request sets no_proxy
  // (a request pinned to addresses it has vetted must reach them directly). on_head and on_chunk, when
  // given, see the final answer as net::DoStreamingRequest describes.
  Result<net::ClientResponse> Do(const CancelToken& cancel, net::ClientRequest request,
                                 const std::function<bool(const net::ClientResponse&)>& on_head = {},
                                 const std::function<bool(std::string_view)>& on_chunk = {}) const;
};

// A client that never follows redirects.
CloudHTTPClient cloudHTTPClient(std::chrono::milliseconds timeout);

// A client with the example's redirect policy: with FollowRedirects, at most 10 redirects,
// each to the same scheme and the same host and port as written (any case), without user
// information; the redirect rules of net/redirects.h, then the example's RedirectMethod.
CloudHTTPClient cloudExampleHTTPClient(std::chrono::milliseconds timeout, const CanvasCloudRequestExample& example);

// The redirect rule of an example that follows redirects: true when the redirect to `next`,
// seen after `requestsMade` requests, is followed.
bool cloudExampleRedirectAllowed(const net::URL& first, std::string_view next, int requestsMade);

// The text of a request failure that is safe to show: for a transfer failure only its cause
// (never the method and URL), else the error's text; the token masked.
std::string cloudHTTPErrorDetail(const Error& err, std::string_view token);

// Whether the template URL's host accepts a connection and, for https, a verified TLS
// handshake, within 5 s; never through a proxy, and nothing is sent.
Status cloudProbeTransport(const CancelToken& cancel, std::string_view templateURL, const std::string& caFile = "");

}  // namespace quarnel::connectors

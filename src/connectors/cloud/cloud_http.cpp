/*
 * Runs one HTTP exchange under a client's own settings and probes whether a host can be reached.
 * The factory functions fill a CloudHTTPClient; Do then overwrites the matching fields of the
 * request and hands it to the redirect loop, with cloudExampleRedirectAllowed as the gate for each
 * hop when the client follows redirects. cloudProbeTransport works without the client and only
 * opens a connection. cloudHTTPErrorDetail turns a failure into text with the token masked.
 */
#include "connectors/cloud/cloud_http.h"

#include <algorithm>

#include "base/net/redirects.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {

namespace {

constexpr std::chrono::milliseconds kProbeTimeout{5000};

Status notFollowed() { return Fail(Error(net::kRedirectNotFollowed, "redirect not followed")); }

}  // namespace

Result<net::ClientResponse> CloudHTTPClient::Do(const CancelToken& cancel, net::ClientRequest request,
                                                const std::function<bool(const net::ClientResponse&)>& on_head,
                                                const std::function<bool(std::string_view)>& on_chunk) const {
  // A timeout of zero or less adds no deadline, so only the caller's token can end the exchange
  // early.
  const CancelToken token = timeout.count() > 0 ? cancel.WithTimeout(timeout) : cancel;
  request.timeout = std::chrono::milliseconds(0);  // the token bounds the whole exchange
  request.follow_redirects = false;
  request.http1_only = true;
  request.fresh_connection = true;
  if (!caFile.empty()) request.ca_file = caFile;
  auto first = net::ParseURL(request.url);
  request.no_proxy = request.no_proxy || (first && first->scheme == "http");

  net::RedirectCheck check;
  if (followRedirects && first) {
    // The first URL is captured by value: every hop is compared with where the exchange began, not
    // with the hop before it.
    check = [first = *first](const std::string& next, int requestsMade) -> Status {
      return cloudExampleRedirectAllowed(first, next, requestsMade) ? Ok() : notFollowed();
    };
  }
  net::RedirectHop prepare;
  if (!redirectMethod.empty()) {
    prepare = [method = redirectMethod](net::ClientRequest& next, const net::ClientResponse&) { next.method = method; };
  }
  auto chain = net::RequestFollowingRedirects(token, request, check, on_head, on_chunk, prepare);
  if (!chain) return Fail(chain.error());
  return std::move(chain->response);
}

bool cloudExampleRedirectAllowed(const net::URL& first, std::string_view next, int requestsMade) {
  // With a limit of 10, the redirect seen after 10 requests still passes and the one seen after 11
  // is refused.
  if (requestsMade > kCloudMaxRedirects) return false;
  auto u = net::ParseURL(next);
  return u && u->scheme == first.scheme && EqualFold(u->host, first.host) && !u->hasUser;
}

CloudHTTPClient cloudHTTPClient(std::chrono::milliseconds timeout) {
  CloudHTTPClient c;
  c.timeout = timeout;
  return c;
}

CloudHTTPClient cloudExampleHTTPClient(std::chrono::milliseconds timeout, const CanvasCloudRequestExample& example) {
  CloudHTTPClient c = cloudHTTPClient(timeout);
  if (example.FollowRedirects) {
    c.followRedirects = true;
    c.redirectMethod = example.RedirectMethod;
  }
  return c;
}

std::string cloudHTTPErrorDetail(const Error& err, std::string_view token) {
  const Error* cause = net::TransferErrorCause(err);
  const std::string& text = cause != nullptr ? cause->text() : err.text();
  return cloudRedact(text, {std::string(token)});
}

Status cloudProbeTransport(const CancelToken& cancel, std::string_view templateURL, const std::string& caFile) {
  auto u = cloudRequestURL(templateURL);
  if (!u) return Fail(u.error());
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "http" ? "80" : "443";
  const std::string host = u->Hostname();
  // An IPv6 host needs brackets before the port: "::1" with port 8080 becomes "[::1]:8080".
  const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  if (cancel.Done()) return Fail(cancel.Err());
  net::ConnectProbe probe;
  probe.url = u->scheme + "://" + address + "/";
  probe.ca_file = caFile;
  probe.timeout = kProbeTimeout;
  // With 2 s left the probe gets 2000 ms, with 60 s left it gets 5000; a spent deadline gives 1
  // ms, never zero or less.
  if (auto left = cancel.Remaining()) probe.timeout = std::max(std::chrono::milliseconds(1), std::min(*left, kProbeTimeout));
  probe.stop = cancel.stop_token();
  auto st = net::ProbeConnection(probe);
  // A cancelled caller gets its own cancellation error rather than the connection error it led to.
  if (!st && cancel.Done()) return Fail(cancel.Err());
  return st;
}

}  // namespace quarnel::connectors

#include "base/net/redirects.h"

#include <optional>

#include <fmt/core.h>

#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::net {

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Status ExternalFileRedirectCheck(const std::string& nextURL, int requestsMade) {
  if (requestsMade >= 5) return Fail("too many redirects");
  auto parsed = ParseURL(nextURL);
  // ParseURL lower-cases the scheme, so "HTTPS://" passes as well.
  if (parsed && parsed->scheme == "https") return Ok();
  return Fail("external file redirect must remain HTTPS");
}

Result<RedirectChain> RequestFollowingRedirects(const CancelToken& cancel, const ClientRequest& first,
                                                const RedirectCheck& check,
                                                const std::function<bool(const ClientResponse&)>& on_head,
                                                const std::function<bool(std::string_view)>& on_chunk,
                                                const RedirectHop& prepare_hop) {
  RedirectChain chain;
  ClientRequest hop = first;  // what the next hop sends, as prepare_hop left it
  std::string current = first.url;
  for (;;) {
    if (cancel.Done()) return Fail(cancel.Err());
    ClientRequest req = hop;
    req.url = current;
    req.follow_redirects = false;
    req.stop = cancel.stop_token();
    bool capped = false;  // the hop's time-out is the token's deadline
    if (auto left = cancel.Remaining()) {
      if (left->count() == 0) return Fail(cancel.Err());
      if (req.timeout.count() == 0 || *left < req.timeout) {
        req.timeout = *left;
        capped = true;
      }
    }
    ++chain.requests;
    chain.finalURL = current;

    bool redirect = false;
    std::string target;                // the redirect's absolute target when followed
    std::optional<Error> chainFailure;  // a refused or unreadable redirect
    std::string body;
    auto onHead = [&](const ClientResponse& head) {
      if (check && IsRedirectStatus(head.status) && head.headers.Has("Location")) {
        const std::string location = head.headers.Get("Location");
        std::string next = ResolveRedirectTarget(current, location);
        if (next.empty()) {
          chainFailure = Error(fmt::format("redirect: failed to parse Location header {}", quote(location)));
          return false;
        }
        Status st = check(next, chain.requests);
        if (st) {
          redirect = true;
          target = std::move(next);
          return false;
        }
        if (st.error().code() != kRedirectNotFollowed) {
          chainFailure = st.error();
          return false;
        }
        // Not followed: this redirect is the final answer.
      }
      return on_head ? on_head(head) : true;
    };
    auto onChunk = [&](std::string_view chunk) {
      if (on_chunk) return on_chunk(chunk);
      body.append(chunk);
      return true;
    };
    auto resp = DoStreamingRequest(req, onHead, onChunk);
    if (!resp) {
      if (cancel.Done()) return Fail(cancel.Err());
      // The hop ran out of the time the token had left: that is the token's deadline, even when
      // the client noticed a moment before the clock did.
      if (capped && ToLower(resp.error().text()).find("timed out") != std::string::npos) {
        return Fail(kContextDeadlineExceeded);
      }
      return Fail(resp.error());
    }
    if (chainFailure) return Fail(std::move(*chainFailure));
    if (redirect) {
      ++chain.redirects;
      current = target;
      hop.url = target;
      const int status = resp->status;
      const bool keepsMethod = status == 307 || status == 308;
      if (!keepsMethod && (status == 303 || (hop.method != "GET" && hop.method != "HEAD"))) {
        hop.method = "GET";
        hop.body.clear();
      }
      if (prepare_hop) prepare_hop(hop, *resp);
      continue;
    }
    chain.response = std::move(*resp);
    if (!on_chunk) chain.response.body = std::move(body);
    return chain;
  }
}

}  // namespace quarnel::net

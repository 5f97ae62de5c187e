// Requests that follow redirects one hop at a time: every hop is shown to the caller's rule
// before it is requested, so a rule such as "HTTPS only" holds for the whole chain (the
// client library's own following would go on to plain HTTP).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net/http_client.h"

namespace quarnel::net {

// 301, 302, 303, 307 and 308.
bool IsRedirectStatus(int status);

// Asked before every hop with the absolute target and the number of requests made so far
// (1 before the first redirect is followed); a failure ends the chain with that failure,
// except a failure with the code kRedirectNotFollowed, which makes the redirect answer
// itself (head and body) the final answer of the chain.
inline constexpr const char* kRedirectNotFollowed = "REDIRECT_NOT_FOLLOWED";
using RedirectCheck = std::function<Status(const std::string& nextURL, int requestsMade)>;

// Called once a redirect passed the check, before the next hop is sent: `next` is the request
// of that hop (its url already the target, its method and body as the redirect rules left
// them) and `redirect` the answer that sent it there. What it changes (headers to drop at
// another origin, a method of its own) stays for later hops.
using RedirectHop = std::function<void(ClientRequest& next, const ClientResponse& redirect)>;

// The rule of external file downloads: at most five requests in a chain (the first and four
// redirects; a further hop fails with "too many redirects", counted before anything else), and
// every hop on HTTPS, the scheme compared without case ("external file redirect must remain
// HTTPS", also for a target that cannot be parsed). Keeps no state.
Status ExternalFileRedirectCheck(const std::string& nextURL, int requestsMade);

struct RedirectChain {
  ClientResponse response;  // the final answer (its body only when no on_chunk was given)
  std::string finalURL;     // the URL of the last request made
  int redirects = 0;        // redirects followed
  int requests = 0;         // requests made
};

// Sends `request` (its follow_redirects is ignored) and follows redirects hop by hop while
// `check` is set and passes; without `check` a redirect answer is the final answer. A
// followed 307 or 308 repeats the method and body; a 303, and a 301 or 302 after a method
// other than GET or HEAD, continue as GET without a body; request headers are carried over. A
// redirect answer's body is never handed on. The token bounds the whole chain: each hop's
// time-out is cut to what is left, and its stop token ends a transfer early (the token's
// error is returned then). on_head and on_chunk, when given, see only the final answer (as
// DoStreamingRequest describes); without them the body is collected into the response.
// `prepare_hop`, when given, adjusts each following hop's request.
Result<RedirectChain> RequestFollowingRedirects(const CancelToken& cancel, const ClientRequest& request,
                                                const RedirectCheck& check,
                                                const std::function<bool(const ClientResponse&)>& on_head = {},
                                                const std::function<bool(std::string_view)>& on_chunk = {},
                                                const RedirectHop& prepare_hop = {});

}  // namespace quarnel::net

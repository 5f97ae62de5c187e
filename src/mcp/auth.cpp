/*
 * Puts a bearer token check in front of an HTTP handler. Each request passes in turn through
 * header parsing, the supplied verifier, the expiry check and the scope check, and the first
 * failure is answered by Refuse without calling the next handler. A request that passes goes on as
 * a new request carrying the token information, which TokenInfoFromRequest reads back under the
 * same key.
 */
#include "mcp/auth.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/log.h"
#include "base/strings.h"

namespace quarnel::mcp {

namespace {

constexpr std::string_view kTokenInfoKey = "quarnel.mcp.token-info";

void Refuse(net::ResponseWriter& w, int status, std::string_view message, const BearerOptions& options) {
  net::HttpResponse resp = net::HttpResponse::Text(status, std::string(message) + "\n");
  if (status == 401) {
    std::string challenge = "Bearer";
    // Only a 401 carries the challenge, and it is a bare "Bearer" when no metadata URL is set.
    if (!options.resource_metadata_url.empty()) {
      challenge += " resource_metadata=" + quote(options.resource_metadata_url);
    }
    resp.headers.Set("WWW-Authenticate", challenge);
  }
  (void)w.Send(resp);
}

}  // namespace

Error InvalidTokenError(std::string message) { return Error(std::string(kInvalidTokenCode), std::move(message)); }

bool IsInvalidTokenError(const Error& error) { return error.HasCode(kInvalidTokenCode); }

std::string BearerTokenFromHeader(std::string_view authorization) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < authorization.size()) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < authorization.size() && space(authorization[i])) ++i;
    size_t start = i;
    while (i < authorization.size() && !space(authorization[i])) ++i;
    // Trailing white space ends the loop with an empty word, which is not kept.
    if (i > start) words.push_back(authorization.substr(start, i - start));
  }
  // "bearer abc" gives "abc"; "Bearer" alone or "Bearer a b" gives empty text, which the
  // middleware answers as no token.
  if (words.size() != 2 || !EqualFold(words[0], "Bearer")) return "";
  return std::string(words[1]);
}

net::Middleware RequireBearerToken(TokenVerifier verifier, BearerOptions options) {
  return [verifier = std::move(verifier), options = std::move(options)](net::Handler next) -> net::Handler {
    return [verifier, options, next = std::move(next)](const net::HttpRequest& req, net::ResponseWriter& w) {
      const std::string token = BearerTokenFromHeader(req.headers.Get("Authorization"));
      if (token.empty()) return Refuse(w, 401, "no bearer token", options);
      auto info = verifier(token, req);
      if (!info) {
        // The text of a refusal reaches the client; the details of any other failure go only to
        // the log.
        if (IsInvalidTokenError(info.error())) return Refuse(w, 401, info.error().text(), options);
        log::Warn(fmt::format("mcp: token validation failed: {}", info.error().text()));
        return Refuse(w, 500, "token validation failed", options);
      }
      // Tested before the expiry comparison, which an unset time would also fail, so that the
      // answer names the real reason.
      if (info->expiration == SystemTime{}) return Refuse(w, 401, "token missing expiration", options);
      Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
      // A token that expires exactly now is already refused.
      if (info->expiration <= clock.Now()) return Refuse(w, 401, "token expired", options);
      for (const auto& scope : options.required_scopes) {
        if (std::find(info->scopes.begin(), info->scopes.end(), scope) == info->scopes.end()) {
          return Refuse(w, 403, "insufficient scope", options);
        }
      }
      // The body moves on with the copy: a large call is held once.
      net::HttpRequest with_token = req.HandOn();
      // Moves the information out of info, so this must stay behind the expiry and scope checks
      // that read it.
      with_token.values[std::string(kTokenInfoKey)] = std::move(*info);
      next(with_token, w);
    };
  };
}

const TokenInfo* TokenInfoFromRequest(const net::HttpRequest& request) {
  return request.Value<TokenInfo>(kTokenInfoKey);
}

}  // namespace quarnel::mcp

// The one request routine of the cloud API client: the envelope {code, message, data}, the
// answer size limit and the errors that callers tell apart.
#include <algorithm>
#include <charconv>

#include <fmt/core.h>

#include "base/net/http.h"
#include "base/net/http_client.h"
#include "base/net/loopback_owner.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "cloud/cloud_api.h"

namespace quarnel::cloud {

namespace {

constexpr std::string_view kCloudAPIErrorCode = "CLOUD_API_ERROR/";
constexpr size_t kSnippetRunes = 160;

// "502 Bad Gateway": the status line's reason as sent, else the standard one.
std::string statusText(const net::ClientResponse& resp) {
  // The outer trim covers a status for which no reason is found: 599 with an empty reason formats
  // as "599 " and comes back as "599".
  std::string reason = TrimSpace(resp.reason);
  if (reason.empty()) reason = net::StatusText(resp.status);
  return TrimSpace(fmt::format("{} {}", resp.status, reason));
}

// The envelope of an answer; false when the body is not a JSON object of that shape.
struct envelope {
  int code = 0;
  std::string message;
  const json* data = nullptr;  // present, possibly null
};

// A missing or null code stays 0 and so counts as success later. out.data points into doc, so doc
// must outlive the envelope.
bool decodeEnvelope(const json& doc, envelope& out) {
  if (doc.is_null()) return true;  // "null" decodes to an empty envelope
  if (!doc.is_object()) return false;
  if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return false;
    out.code = static_cast<int>(it->get<int64_t>());
  }
  if (auto it = doc.find("message"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    out.message = it->get<std::string>();
  }
  // A null data is kept as a pointer to a null value, which the caller can tell from a missing
  // key, where the pointer stays null.
  if (auto it = doc.find("data"); it != doc.end()) out.data = &*it;
  return true;
}

}  // namespace

// Packs both numbers into the error code, so status 404 with service code 12 becomes
// "CLOUD_API_ERROR/404/12". AsCloudAPIError parses exactly this layout; change the two together.
Error CloudAPIError::toError() const {
  return Error(fmt::format("{}{}/{}", kCloudAPIErrorCode, StatusCode, Code), TrimSpace(Message));
}

// Gives nullopt for failures that did not come from toError, such as transport errors or an answer
// that is not JSON. For "CLOUD_API_ERROR/404/12" the rest is "404/12", the slash is at 3, and the
// parts parse to 404 and 12.
std::optional<CloudAPIError> AsCloudAPIError(const Error& err) {
  const Error* found = err.Find([](const Error& e) { return HasPrefix(e.code(), kCloudAPIErrorCode); });
  if (found == nullptr) return std::nullopt;
  std::string_view rest = std::string_view(found->code()).substr(kCloudAPIErrorCode.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  CloudAPIError out;
  std::from_chars(rest.data(), rest.data() + slash, out.StatusCode);
  std::from_chars(rest.data() + slash + 1, rest.data() + rest.size(), out.Code);
  out.Message = found->message();
  return out;
}

// Decides by words in the lowercased error text and does not look at the retryable flag, so
// rewording an error can change whether discovery calls are repeated.
bool isRetryablePhoneBridgeDiscoveryError(const Error& err) {
  if (err.empty()) return false;
  const std::string text = ToLower(err.text());
  for (const char* word : {"timeout", "context deadline exceeded", "connection reset", "connection refused",
                           "temporary", "no such host"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string cloudAPIResponseSnippet(std::string_view contentType, std::string_view body) {
  std::vector<std::string> parts;
  if (std::string type = TrimSpace(contentType); !type.empty()) parts.push_back("Content-Type: " + type);
  std::string trimmed = TrimSpace(body);
  if (!trimmed.empty()) {
    std::string text;
    size_t runes = 0;
    bool cut = false;
    bool inSpace = false;
    std::string_view rest(trimmed);
    while (!rest.empty()) {
      DecodedRune r = DecodeRune(rest);
      // Removing at least one byte keeps the loop moving even if the decoder reports size 0.
      rest.remove_prefix(std::max<size_t>(r.size, 1));
      if (IsSpaceRune(r.rune)) {
        inSpace = true;
        continue;
      }
      // A run of white space is held back and written as one space only when another character
      // follows. That space counts towards the 160, and the ellipsis appears only if something was
      // really dropped: a text of exactly 160 characters stays whole.
      if (inSpace) {
        if (runes == kSnippetRunes) {
          cut = true;
          break;
        }
        text += ' ';
        ++runes;
        inSpace = false;
      }
      if (runes == kSnippetRunes) {
        cut = true;
        break;
      }
      AppendRune(text, r.rune);  // an invalid byte arrives here as U+FFFD
      ++runes;
    }
    if (cut) text += "…";
    parts.push_back("Body: " + text);
  }
  if (parts.empty()) return "";
  return " (" + JoinStrings(parts, "; ") + ")";
}

// Failures come in kinds that callers can tell apart: transport trouble is marked retryable, a
// refusal by the service carries the CloudAPIError code, and an oversized or malformed answer is a
// plain error. The decoder runs only after all these checks have passed.
Status CloudAPIClient::requestJSONWithContextLimit(const CancelToken* ctx, std::chrono::milliseconds timeout,
                                                   std::string_view method, std::string_view path, int64_t limit,
                                                   std::string_view token, const ordered_json* body,
                                                   const CloudAPIDecoder& answer) const {
  // 1. The body.
  std::string payload;
  if (body != nullptr) {
    auto encoded = TryEncodeJSON(*body, -1);
    if (!encoded) return Fail(encoded.error());
    payload = std::move(*encoded);
  }

  // 2. The URL: the base followed by the path as text.
  const std::string url = baseURL_ + std::string(path);
  auto parsed = net::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  if ((parsed->scheme != "http" && parsed->scheme != "https") || parsed->Hostname().empty()) {
    return Fail(fmt::format("unsupported protocol scheme {} in {}", quote(parsed->scheme), quote(url)));
  }

  // 3, 4. Headers and limits.
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.body = std::move(payload);
  if (body != nullptr) req.headers.Set("Content-Type", "application/json");
  if (std::string t = TrimSpace(token); !t.empty()) req.headers.Set("Authorization", "Bearer " + t);
  // The default must be filled in before the token's deadline is applied. A timeout of 0 would
  // never be greater than the remaining time, so the cap below would be skipped.
  if (timeout.count() <= 0) timeout = kCloudAPITimeout;
  if (ctx != nullptr) {
    if (ctx->Done()) return Fail(Error::Wrap("云服务暂不可用: ", ctx->Err()).WithRetryable(true));
    // The shorter time wins: 6000 ms with 2500 ms left gives 2500. The floor of 1 ms keeps the
    // timeout positive if the deadline passes after the Done check.
    if (auto left = ctx->Remaining(); left && *left < timeout) timeout = std::max(*left, std::chrono::milliseconds(1));
    req.stop = ctx->stop_token();
  }
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.follow_redirects = true;
  if (localFallback_) {
    // The local development service gets the token over plain HTTP: every connection must
    // lead to a listener of this user.
    req.before_send = [](const net::ConnectionEnds& ends) -> Status {
      if (!net::checkLoopbackServerOwner(ends.remote_port, ends.local_port)) {
        return Fail("本机云服务不属于当前用户，未发送请求");
      }
      return Ok();
    };
  }
  const size_t max = static_cast<size_t>(limit > 0 ? limit : kCloudAPIResponseLimit);

  // 5, 6. Send and read at most the limit plus one byte.
  std::string data;
  bool tooLarge = false;
  auto resp = net::DoStreamingRequest(req, [&](std::string_view chunk) {
    // data holds at most max bytes on entry, so the subtraction cannot wrap. With a limit of 10, 8
    // bytes held and a chunk of 5, room is 3; data grows to 11 and the transfer stops. The one
    // extra byte is what separates an answer of exactly the limit from a longer one.
    size_t room = max + 1 - data.size();
    data.append(chunk.substr(0, room));
    if (data.size() > max) {
      tooLarge = true;
      return false;
    }
    return true;
  });
  if (!resp) {
    // A placeholder address stays unconfigured however often it is tried.
    if (resp.error().HasCode(net::kNotConfiguredCode)) {
      return Fail(Error::Wrap("云服务未配置: ", resp.error()).WithCode(net::kNotConfiguredCode));
    }
    return Fail(Error::Wrap("云服务暂不可用: ", resp.error()).WithRetryable(true));
  }
  if (tooLarge) return Fail(fmt::format("云服务响应过大 (超过 {} 字节)", max));

  // 7. The envelope.
  auto doc = ParseJSON(data);
  envelope env;
  // The body is judged before the status, so a 502 with an HTML page ends here with the snippet
  // and AsCloudAPIError finds nothing in it.
  if (!doc || !decodeEnvelope(*doc, env)) {
    return Fail(fmt::format("云服务返回了非 JSON 响应: {}{}", statusText(*resp),
                            cloudAPIResponseSnippet(resp->headers.Get("Content-Type"), data)));
  }

  // 8. A refusal.
  if (resp->status < 200 || resp->status > 299 || env.code != 0) {
    std::string message = TrimSpace(env.message);
    if (message.empty()) message = statusText(*resp);
    return Fail(CloudAPIError{resp->status, env.code, message}.toError());
  }

  // 9. The answer.
  if (answer && env.data != nullptr) return answer(*env.data);
  return Ok();
}

Status CloudAPIClient::requestJSON(std::string_view method, std::string_view path, std::string_view token,
                                   const ordered_json* body, const CloudAPIDecoder& answer) const {
  return requestJSONWithContextLimit(nullptr, kCloudAPITimeout, method, path, kCloudAPIResponseLimit, token, body,
                                     answer);
}

// Repeats the POST without a bearer token, giving each attempt 6 seconds. An attempts value below
// 1 still makes one call.
Status CloudAPIClient::requestPhoneBridgeDiscoveryJSON(std::string_view path, const ordered_json& body,
                                                       const CloudAPIDecoder& answer, int attempts) const {
  attempts = std::max(attempts, 1);
  Status last = Ok();
  for (int n = 1; n <= attempts; ++n) {
    // Each attempt opens a connection of its own: no idle connection outlives a failure.
    last = requestJSONWithContextLimit(nullptr, std::chrono::seconds(6), "POST", path, kCloudAPIResponseLimit, "",
                                       &body, answer);
    if (last) return last;
    // A failure without one of the retry words is returned at once, since the same request would
    // probably meet the same answer.
    if (!isRetryablePhoneBridgeDiscoveryError(last.error())) return last;
    clock_->SleepFor(std::chrono::milliseconds(180) * n, std::stop_token());
  }
  return last;
}

}  // namespace quarnel::cloud

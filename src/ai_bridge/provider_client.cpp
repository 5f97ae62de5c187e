/*
 * Sends chat and JSON requests to the configured provider and turns the replies into text, JSON or
 * worded errors. Text generation builds its own URL and calls providerExchange directly; vision
 * goes through doAIJSON, which joins the URL, encodes the body and parses the reply.
 * providerExchange runs the redirect chain under one deadline and collects a capped body, and its
 * callers judge status, size and shape. Failure bodies are shortened and redacted before they
 * enter an error message.
 */
#include "ai_bridge/provider_client.h"

#include <re2/re2.h>

#include <chrono>

#include <fmt/core.h>

#include "ai_bridge/ai_error.h"
#include "base/net/http_client.h"
#include "base/net/redirects.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "base/version.h"

namespace quarnel::ai_bridge {

namespace {

std::string providerClientTrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct Exchange {
  int status = 0;
  net::Headers headers;
  std::string body;  // at most the cap that applied plus one byte
};

// One request to the provider, redirects followed by hand; `timedOut` tells a passed
// deadline apart from other transport failures.
Result<Exchange> providerExchange(const CancelToken& caller, const AIBridgeProvider& provider,
                                  std::string_view apiKey, std::string_view method, const std::string& url,
                                  const std::string* body, bool alwaysContentType, size_t okCap, bool& timedOut) {
  timedOut = false;
  // A provider without a positive time-out gets 60 seconds. The derived token carries this
  // deadline on top of the caller's own cancellation.
  const auto timeout = provider.timeoutMs > 0 ? std::chrono::milliseconds(provider.timeoutMs)
                                              : std::chrono::milliseconds(60000);
  const CancelToken token = caller.WithTimeout(timeout);

  net::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.timeout = std::chrono::milliseconds(0);  // the token bounds the whole chain
  req.headers.Set("Authorization", "Bearer " + std::string(apiKey));
  req.headers.Set("User-Agent", aiBridgeUserAgent());
  if (body != nullptr || alwaysContentType) req.headers.Set("Content-Type", "application/json");
  if (body != nullptr) req.body = *body;

  const std::string keyOrigin = normalizedOrigin(provider.baseUrl);
  // Judges each hop before it is requested: a redirect count of 10 still passes, 11 ends the
  // chain, and a target that is neither http nor https is refused.
  auto check = [](const std::string& next, int made) -> Status {
    if (made > kMaxProviderRedirects) return Fail(fmt::format("stopped after {} redirects", kMaxProviderRedirects));
    auto u = net::ParseURL(next);
    if (!u || (u->scheme != "http" && u->scheme != "https")) return Fail("redirect to an unsupported address");
    return Ok();
  };
  auto prepare = [&](net::ClientRequest& next, const net::ClientResponse& redirect) {
    // The test for an empty origin matters because normalizedOrigin gives "" for text it cannot
    // parse: without it, an unparsable base URL and an unparsable target would compare equal and
    // the key would stay on the request.
    if (keyOrigin.empty() || normalizedOrigin(next.url) != keyOrigin) next.headers.Del("Authorization");
    (void)redirect;
    // The chain continues a redirected POST as a GET without body; its type goes with it.
    if (body != nullptr && next.body.empty()) next.headers.Del("Content-Type");
  };

  Exchange ex;
  size_t cap = okCap;
  // The cap depends on the status, so it must be set here, before the first chunk of the body is
  // counted against it.
  auto onHead = [&](const net::ClientResponse& head) {
    ex.status = head.status;
    ex.headers = head.headers;
    cap = head.status >= 400 ? kFailureBodyLimit : okCap;
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    // Keeps one byte beyond the cap so that callers can tell a body that is too long from one that
    // just fits. With a cap of 4096 and 4090 bytes held, the room is 7: a chunk of 100 bytes is
    // cut to 7, the body reaches 4097 and the false result asks for no more. The subtraction
    // relies on no chunk being added after that.
    const size_t room = cap + 1 - ex.body.size();
    ex.body.append(chunk.substr(0, std::min(room, chunk.size())));
    return ex.body.size() <= cap;
  };
  auto chain = net::RequestFollowingRedirects(token, req, check, onHead, onChunk, prepare);
  if (!chain) {
    // The chain reports the capped hop time-out as the token's deadline even when the client
    // noticed a moment before the clock did.
    timedOut = !token.Stopped() && (token.Expired() || isDeadlineExceeded(chain.error()));
    return Fail(chain.error());
  }
  ex.status = chain->response.status;
  return ex;
}

// A time-out has its own code and fixed wording; `message` is used for the other failures only.
Error transportError(bool timedOut, std::string message) {
  if (timedOut) return aiError("AI_TIMEOUT", "AI 服务请求超时");
  return aiError("AI_PROVIDER_ERROR", message);
}

Error invalidReply() { return aiError("AI_PROVIDER_ERROR", "AI 服务返回无效响应"); }

// The request's model wins over the feature's configured one, except that a blank name or
// "default" means the configured one. The result may still be empty, which both callers refuse.
std::string chatModel(const TextGenerateRequest& r, const AIBridgeFeatureConfig& m) {
  std::string model = TrimSpace(r.model);
  if (model.empty() || model == "default") model = TrimSpace(m.model);
  return model;
}

// A limit of 0 or less bounds nothing: 5000 requested stays 5000 under a limit of 0 and becomes
// 4096 under a limit of 4096.
int64_t boundedMaxTokens(int64_t requested, int64_t maxOutputTokens) {
  if (maxOutputTokens > 0 && requested > maxOutputTokens) return maxOutputTokens;
  return requested;
}

// The byte length of the first `n` code points.
size_t prefixBytes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    auto r = DecodeRune(s.substr(pos));
    // A decoded size of 0 still moves on by one byte, so each turn of the loop makes progress.
    pos += r.size == 0 ? 1 : r.size;
  }
  return pos;
}

// The groups are the key name, the separators after it and the value, which ends at white space, a
// comma, a quote or a closing brace. The replacement keeps the first two: "api_key": "abc" becomes
// "api_key": "[REDACTED]". The pattern is compiled once, on first use.
const RE2& secretValuePattern() {
  static const RE2 re(R"re((?i)(authorization|api[_-]?key|access[_-]?token|token|secret)(["'\s:=]+)([^\s,"'}]+))re");
  return re;
}

}  // namespace

std::string normalizedOrigin(std::string_view raw) {
  auto u = net::ParseURL(TrimSpace(raw));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  std::string port = u->Port();
  // Filling in the default port makes an https URL without a port equal to the same one with
  // ":443". Another scheme without a port keeps an empty port after the colon.
  if (port.empty()) port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  return u->scheme + "://" + ToLower(u->Hostname()) + ":" + port;
}

std::string aiBridgeUserAgent() { return "Quarnel/" + EngineVersion() + " AIBridge"; }

// Works on trimmed text and puts exactly one slash between base and endpoint when the endpoint has
// at most one in front. Endpoint "tasks/" with id "7" gives "/tasks/7" after the base, and
// "/tasks/{taskId}/result" gives "/tasks/7/result". With an empty id the endpoint is left as it
// is, a placeholder included.
Result<std::string> providerEndpointURL(std::string_view endpoint, std::string_view taskId,
                                        const AIBridgeProvider& provider) {
  const std::string base = providerClientTrimTrailingSlashes(TrimSpace(provider.baseUrl));
  if (base.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "Base URL 未配置"));
  std::string ep = TrimSpace(endpoint);
  if (ep.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "Endpoint 未配置"));
  if (ep.front() != '/') ep.insert(ep.begin(), '/');
  if (!taskId.empty()) {
    const std::string escaped = net::PathEscape(taskId);
    constexpr std::string_view kPlaceholder = "{taskId}";
    if (ep.find(kPlaceholder) != std::string::npos) {
      std::string out;
      size_t pos = 0;
      // The search resumes behind each placeholder in the original endpoint, so inserted ids are
      // never searched again and the loop ends whatever an id contains.
      for (size_t at; (at = ep.find(kPlaceholder, pos)) != std::string::npos; pos = at + kPlaceholder.size()) {
        out.append(ep, pos, at - pos);
        out += escaped;
      }
      out.append(ep, pos);
      ep = std::move(out);
    } else {
      ep = providerClientTrimTrailingSlashes(ep) + "/" + escaped;
    }
  }
  return base + ep;
}

// Without a status endpoint of its own a feature uses its main endpoint, and providerEndpointURL
// then adds the task id to that. Cancelling falls back the same way.
std::string aiFeatureStatusEndpoint(const AIBridgeFeatureConfig& m) {
  std::string s = TrimSpace(m.statusEndpoint);
  return s.empty() ? TrimSpace(m.endpoint) : s;
}

std::string aiFeatureCancelEndpoint(const AIBridgeFeatureConfig& m) {
  std::string s = TrimSpace(m.cancelEndpoint);
  return s.empty() ? TrimSpace(m.endpoint) : s;
}

std::string redactProviderSecrets(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, secretValuePattern(), R"(\1\2[REDACTED])");
  return out;
}

// Builds a one-line message: line breaks become spaces, and an empty body leaves just the status.
std::string sanitizeProviderError(int status, std::string_view body) {
  std::string text = TrimSpace(body);
  if (text.empty()) return fmt::format("AI 服务返回 HTTP {}", status);
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // The limit counts code points, not bytes, so the cut never splits a multi-byte character: 301
  // Chinese characters keep their first 300, which are 900 bytes, and gain "...".
  if (CountRunes(text) > 300) text = text.substr(0, prefixBytes(text, 300)) + "...";
  return fmt::format("AI 服务返回 HTTP {}: {}", status, text);
}

std::string sanitizeProviderErrorWithContext(int status, std::string_view body, std::string_view url,
                                             std::string_view requestId) {
  // Redaction covers the provider's text only; the endpoint and request id are appended
  // afterwards, so the pattern cannot alter what is needed to trace the call.
  std::string out = redactProviderSecrets(sanitizeProviderError(status, body));
  out += "；endpoint=" + safeEndpointLabel(url);
  if (auto id = TrimSpace(requestId); !id.empty()) out += "；requestId=" + id;
  return out;
}

// For a URL that parses with a host, the label is host and path, so its scheme and query stay out
// of messages. Other text comes back trimmed.
std::string safeEndpointLabel(std::string_view url) {
  const std::string trimmed = TrimSpace(url);
  auto u = net::ParseURL(trimmed);
  if (!u || u->host.empty()) return trimmed;
  return u->host + u->EscapedPath();
}

// The order of the names is the order of preference. A blank value is passed over in favour of the
// next value or header.
std::string providerRequestID(const net::Headers& headers) {
  for (auto name : {"X-Request-ID", "Request-ID", "X-Correlation-ID", "CF-Ray"}) {
    for (const auto& v : headers.Values(name)) {
      if (auto t = TrimSpace(v); !t.empty()) return t;
    }
  }
  return "";
}

// A list of parts is joined without a separator, skipping entries that have no string under
// "text": parts "ab", an image and "c" give "abc". Null content and other types give "".
std::string OpenAIChatResponse::Text() const {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const auto& item : content) {
      if (!item.is_object()) continue;
      auto it = item.find("text");
      if (it != item.end() && it->is_string()) out += it->get<std::string>();
    }
    return out;
  }
  return "";
}

// Tells absent from malformed: a missing or null level leaves the content null and succeeds, while
// a level of the wrong type fails. Each entry of "choices" must be an object or null, though only
// the first one is read further.
Result<OpenAIChatResponse> openAIChatResponseFromJSON(const json& j) {
  OpenAIChatResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail("invalid chat reply");
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return r;
  if (!choices->is_array()) return Fail("invalid chat reply");
  for (const auto& c : *choices) {
    if (!c.is_object() && !c.is_null()) return Fail("invalid chat reply");
  }
  if (choices->empty()) return r;
  const json& first = (*choices)[0];
  if (first.is_object()) {
    auto msg = first.find("message");
    if (msg != first.end() && !msg->is_null()) {
      if (!msg->is_object()) return Fail("invalid chat reply");
      if (auto c = msg->find("content"); c != msg->end()) r.content = *c;
    }
  }
  return r;
}

Status doAIJSON(const CancelToken& cancel, std::string_view apiKey, std::string_view method,
                std::string_view endpoint, int64_t replyLimit, const AIBridgeProvider& provider,
                std::string_view taskId, const ordered_json* body, json* reply) {
  auto url = providerEndpointURL(endpoint, taskId, provider);
  if (!url) return Fail(url.error());
  // Holds the encoded body for the whole exchange, because providerExchange takes a pointer to it
  // and null there means that no body is sent.
  std::optional<std::string> bytes;
  if (body != nullptr) {
    auto encoded = TryEncodeJSON(*body, -1);
    if (!encoded) return Fail(encoded.error());
    bytes = std::move(*encoded);
  }
  const size_t limit = replyLimit > 0 ? static_cast<size_t>(replyLimit) : kJSONReplyLimit;
  bool timedOut = false;
  auto ex = providerExchange(cancel, provider, apiKey, method, *url, bytes ? &*bytes : nullptr, false,
                             reply != nullptr ? limit : kFailureBodyLimit, timedOut);
  if (!ex) return Fail(transportError(timedOut, "AI 服务请求失败：" + safeEndpointLabel(*url)));
  if (ex->status >= 400) {
    // The collected body may hold one byte more than the limit, so it is cut back before it is
    // worded.
    std::string_view failure(ex->body);
    failure = failure.substr(0, kFailureBodyLimit);
    return Fail(aiError("AI_PROVIDER_ERROR", sanitizeProviderErrorWithContext(ex->status, failure, *url,
                                                                             providerRequestID(ex->headers))));
  }
  if (reply == nullptr) return Ok();
  // Must come before parsing: a body over the limit was cut off by the exchange and is no longer
  // the whole reply.
  if (ex->body.size() > limit) return Fail(invalidReply());
  auto parsed = ParseJSON(ex->body);
  if (!parsed) return Fail(invalidReply());
  *reply = std::move(*parsed);
  return Ok();
}

// Trims and checks the messages, posts them and reads the first choice with its token usage.
// Unlike the vision call it parses strictly, accepts only string content and returns an empty
// first text as a success.
Result<TextGenerateResponse> callOpenAICompatibleText(const CancelToken& cancel, std::string_view apiKey,
                                                      const AIBridgeProvider& provider,
                                                      const AIBridgeFeatureConfig& mapping,
                                                      const TextGenerateRequest& request, int64_t maxOutputTokens) {
  const std::string base = providerClientTrimTrailingSlashes(TrimSpace(provider.baseUrl));
  if (base.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "Base URL 未配置"));
  std::string endpoint = TrimSpace(mapping.endpoint);
  if (endpoint.empty()) endpoint = "/chat/completions";
  if (endpoint.front() != '/') endpoint.insert(endpoint.begin(), '/');
  const std::string url = base + endpoint;
  const std::string model = chatModel(request, mapping);
  if (model.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "模型未配置"));

  ordered_json messages = ordered_json::array();
  for (const auto& m : request.messages) {
    std::string role = TrimSpace(m.role);
    if (role.empty()) role = "user";
    // The role is checked before blank content is skipped, so an unsupported role fails the
    // request even on a message that would not be sent.
    if (role != "system" && role != "user" && role != "assistant") {
      return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "messages 包含不支持的 role"));
    }
    std::string content = TrimSpace(m.content);
    if (content.empty()) continue;
    ordered_json one = ordered_json::object();
    one["role"] = role;
    one["content"] = content;
    messages.push_back(std::move(one));
  }
  // Reached with an empty list also when messages were given but all of them were blank.
  if (messages.empty()) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "messages 不能为空"));

  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  // A temperature of 0 counts as not set, so 0.7 goes out in its place.
  body["temperature"] = request.temperature == 0 ? 0.7 : request.temperature;
  if (request.maxTokens > 0) body["max_tokens"] = boundedMaxTokens(request.maxTokens, maxOutputTokens);
  auto bytes = TryEncodeJSON(body, -1);
  if (!bytes) return Fail(bytes.error());

  bool timedOut = false;
  auto ex = providerExchange(cancel, provider, apiKey, "POST", url, &*bytes, true, kTextReplyLimit, timedOut);
  if (!ex) return Fail(transportError(timedOut, "AI 服务请求失败"));
  if (ex->status >= 400) {
    std::string_view failure(ex->body);
    failure = failure.substr(0, kFailureBodyLimit);
    return Fail(aiError("AI_PROVIDER_ERROR", redactProviderSecrets(sanitizeProviderError(ex->status, failure))));
  }
  if (ex->body.size() > kTextReplyLimit) return Fail(invalidReply());
  auto parsed = ParseJSON(ex->body);
  // A null reply is let through here and ends below as a reply without text, not as an invalid
  // one.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return Fail(invalidReply());

  TextGenerateResponse out;
  const json& j = *parsed;
  json choices = j.is_object() && j.contains("choices") ? j["choices"] : json();
  if (!choices.is_null() && !choices.is_array()) return Fail(invalidReply());
  std::string firstText;
  // Every choice is checked but only index 0 supplies the text: numeric content in the second
  // choice fails the whole reply, while a null first choice leaves the text empty even if the
  // second has some.
  for (size_t i = 0; choices.is_array() && i < choices.size(); ++i) {
    const json& c = choices[i];
    if (c.is_null()) continue;
    if (!c.is_object()) return Fail(invalidReply());
    auto msg = c.find("message");
    if (msg == c.end() || msg->is_null()) continue;
    if (!msg->is_object()) return Fail(invalidReply());
    auto content = msg->find("content");
    if (content == msg->end() || content->is_null()) continue;
    if (!content->is_string()) return Fail(invalidReply());
    if (i == 0) firstText = content->get<std::string>();
  }
  TextGenerateUsage usage;
  if (j.is_object()) {
    if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
      if (!u->is_object()) return Fail(invalidReply());
      // Pairs each provider key with the field it fills. A missing or null count keeps the field's
      // initial value; a fraction such as 1.5 makes the reply invalid.
      for (auto [key, field] : std::initializer_list<std::pair<const char*, int64_t*>>{
               {"prompt_tokens", &usage.inputTokens}, {"completion_tokens", &usage.outputTokens},
               {"total_tokens", &usage.totalTokens}}) {
        auto it = u->find(key);
        if (it == u->end() || it->is_null()) continue;
        if (!it->is_number_integer()) return Fail(invalidReply());
        *field = it->get<int64_t>();
      }
    }
  }
  // Stands after the usage check, so a malformed usage is reported as an invalid reply even when
  // there are no choices.
  if (!choices.is_array() || choices.empty()) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务未返回文本"));
  out.text = std::move(firstText);
  // Usage is attached only when some count is above 0; otherwise the response carries none and
  // toJSON leaves the key out.
  if (usage.totalTokens > 0 || usage.inputTokens > 0 || usage.outputTokens > 0) out.usage = usage;
  return out;
}

// Sends one user message whose content is a list: the prompt first, then one part for each
// non-blank data URL in the given order. A blank prompt is replaced by a fixed request to analyse
// the images.
Result<std::string> callOpenAICompatibleVision(const CancelToken& cancel, std::string_view apiKey,
                                               const std::vector<std::string>& dataURLs,
                                               const AIBridgeProvider& provider,
                                               const AIBridgeFeatureConfig& mapping,
                                               const VisionAnalyzeRequest& request, int64_t maxOutputTokens) {
  std::string endpoint = TrimSpace(mapping.endpoint);
  if (endpoint.empty()) endpoint = "/chat/completions";
  // chatModel takes a text request, so the model name is wrapped in one to share the same fallback
  // rule.
  TextGenerateRequest forModel;
  forModel.model = request.model;
  const std::string model = chatModel(forModel, mapping);
  if (model.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "模型未配置"));

  std::string prompt = TrimSpace(request.prompt);
  if (prompt.empty()) prompt = "请分析这些图片。";
  ordered_json parts = ordered_json::array();
  ordered_json textPart = ordered_json::object();
  textPart["type"] = "text";
  textPart["text"] = prompt;
  parts.push_back(std::move(textPart));
  for (const auto& url : dataURLs) {
    if (TrimSpace(url).empty()) continue;
    ordered_json image = ordered_json::object();
    image["type"] = "image_url";
    ordered_json inner = ordered_json::object();
    inner["url"] = url;
    image["image_url"] = std::move(inner);
    parts.push_back(std::move(image));
  }
  ordered_json message = ordered_json::object();
  message["role"] = "user";
  message["content"] = std::move(parts);
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["messages"] = ordered_json::array({std::move(message)});
  if (request.maxTokens > 0) body["max_tokens"] = boundedMaxTokens(request.maxTokens, maxOutputTokens);

  json reply;
  // The empty task id keeps the endpoint as configured; doAIJSON adds the base URL and a leading
  // slash and refuses an empty base URL. Its errors are already worded, so they pass on unchanged.
  if (auto st = doAIJSON(cancel, apiKey, "POST", endpoint, kJSONReplyLimit, provider, "", &body, &reply); !st) {
    return Fail(st.error());
  }
  auto chat = openAIChatResponseFromJSON(reply);
  if (!chat) return Fail(invalidReply());
  std::string text = chat->Text();
  // White space alone counts as no text, but any other text is returned untrimmed.
  if (TrimSpace(text).empty()) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务未返回文本"));
  return text;
}

}  // namespace quarnel::ai_bridge

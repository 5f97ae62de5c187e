// The AI bridge's exchanges with a generation provider: an OpenAI-compatible HTTP service
// reached with a bearer key. The key is sent only to the origin (scheme, host, port) of the
// provider's base URL: redirects are followed here, one hop at a time, and a hop to another
// origin goes without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ai_bridge/config.h"
#include "ai_bridge/requests.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"

namespace quarnel::ai_bridge {

// Reply limits.
inline constexpr size_t kTextReplyLimit = 8 << 20;
inline constexpr size_t kJSONReplyLimit = 16 << 20;
inline constexpr size_t kFailureBodyLimit = 4096;
inline constexpr int kMaxProviderRedirects = 10;

// scheme://host:port of a URL, scheme and host in lower case and the scheme's default port
// filled in; "" when it does not parse or has no scheme or host. Two URLs of one origin give
// the same text whatever the letter case of their hosts.
std::string normalizedOrigin(std::string_view url);

// "Quarnel/<version> AIBridge".
std::string aiBridgeUserAgent();

// The provider's base URL joined with the endpoint, the task id (escaped as one path
// segment) put in place of every "{taskId}" or appended after one "/".
Result<std::string> providerEndpointURL(std::string_view endpoint, std::string_view taskId,
                                        const AIBridgeProvider& provider);
std::string aiFeatureStatusEndpoint(const AIBridgeFeatureConfig& mapping);
std::string aiFeatureCancelEndpoint(const AIBridgeFeatureConfig& mapping);

// Provider failure wording.
std::string redactProviderSecrets(std::string_view text);
std::string sanitizeProviderError(int status, std::string_view body);
std::string sanitizeProviderErrorWithContext(int status, std::string_view body, std::string_view url,
                                             std::string_view requestId);
std::string safeEndpointLabel(std::string_view url);
std::string providerRequestID(const net::Headers& headers);

// The chat reply as vision reads it: the first choice's content, a text or a list of parts.
struct OpenAIChatResponse {
  json content;  // null when there is no choice
  std::string Text() const;
};
Result<OpenAIChatResponse> openAIChatResponseFromJSON(const json& j);

// The generic JSON exchange. `body` null sends none; `reply` null drains at most 4096 bytes
// of a success. A limit of 0 or less means 16 MiB.
Status doAIJSON(const CancelToken& cancel, std::string_view apiKey, std::string_view method,
                std::string_view endpoint, int64_t replyLimit, const AIBridgeProvider& provider,
                std::string_view taskId, const ordered_json* body, json* reply);

// The chat completion of text generation. `maxOutputTokens` above 0 bounds "max_tokens".
Result<TextGenerateResponse> callOpenAICompatibleText(const CancelToken& cancel, std::string_view apiKey,
                                                      const AIBridgeProvider& provider,
                                                      const AIBridgeFeatureConfig& mapping,
                                                      const TextGenerateRequest& request, int64_t maxOutputTokens);

// The chat completion of vision over data URLs.
Result<std::string> callOpenAICompatibleVision(const CancelToken& cancel, std::string_view apiKey,
                                               const std::vector<std::string>& dataURLs,
                                               const AIBridgeProvider& provider,
                                               const AIBridgeFeatureConfig& mapping,
                                               const VisionAnalyzeRequest& request, int64_t maxOutputTokens);

}  // namespace quarnel::ai_bridge

// The check that a public MCP URL (the user's tunnel or the managed one in front of the
// local MCP server) is an HTTPS address on the public internet whose OAuth discovery
// documents are the ones this server serves, with the features ChatGPT or Gemini need; the
// normalisation of the URLs the user types; the tunnel warm-up wait; and the wording of
// failures for the user. Pure functions of their arguments, apart from the network and the
// clock they are given.
//
// No request of the check carries the settings token: every document read is public, and
// the token would grant MCP access to whatever host the user typed.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "canvas/mcp/oauth_urls.h"

namespace quarnel::mcp {

// The client a public URL serves: ChatGPT at ".../mcp", Gemini at ".../mcp/gemini".
enum class canvasPublicClient { ChatGPT, Gemini };

// Trimmed; empty stays empty and text that does not parse is returned trimmed. A path that is
// empty or "/" becomes "/mcp"; any other path stays. The URL is written out again without
// trailing "/".
std::string normalizeCanvasPublicMCPURL(std::string_view raw);
// Trimmed; empty stays empty and text that does not parse is returned trimmed. Trailing "/"
// leave the path; an empty path becomes "/mcp/gemini"; a path that is or ends with "/mcp" gets
// that "/mcp" replaced by "/mcp/gemini"; any other path stays. Written out without trailing "/".
std::string normalizeCanvasGeminiPublicMCPURL(std::string_view raw);

inline constexpr auto kCanvasPublicVerifyRequestTimeout = std::chrono::seconds(6);
inline constexpr auto kCanvasPublicWarmupLimit = std::chrono::seconds(20);
inline constexpr auto kCanvasPublicWarmupFirstDelay = std::chrono::milliseconds(150);
inline constexpr auto kCanvasPublicWarmupMaxDelay = std::chrono::seconds(2);

struct canvasPublicVerifyOptions {
  // The warm-up deadline and its sleeps; nullptr: the system clock.
  Clock* clock = nullptr;
  // Certificate authorities trusted in place of the system's (tests); empty: the system's.
  std::string caFile;
  // The resolver of the public-host rule.
  canvasHostResolver resolve = canvasSystemResolveHost;
  // Bounds each request of an attempt.
  std::chrono::milliseconds requestTimeout = kCanvasPublicVerifyRequestTimeout;
  // Ends requests and waits early.
  CancelToken cancel;
};

// One attempt's discovery check of the MCP URL (as written out by the normalisation): the
// protected-resource metadata, then its first authorization server's metadata, then the
// features the client needs. Answers the protected-resource metadata URL.
Result<std::string> verifyCanvasPublicOAuthDiscovery(std::string_view mcpURL, canvasPublicClient client,
                                                     const canvasPublicVerifyOptions& options);
// One attempt: the discovery check alone.
Status verifyCanvasPublicEndpointOnce(std::string_view mcpURL, canvasPublicClient client,
                                      const canvasPublicVerifyOptions& options);
// Repeats `attempt` while it fails with a warm-up failure: 150 ms after the first, the wait
// doubling up to 2 s, until it passes or the next wait would end after 20 s from the start.
// The last failure is the answer. Waits on `clock`; a cancelled wait answers the last failure.
Status waitForCanvasPublicEndpointReady(Clock& clock, const std::function<Status()>& attempt,
                                        const CancelToken& cancel = {});
// The whole check: normalises the URL with the ChatGPT rule (which keeps "/mcp/gemini"),
// requires HTTPS, a path ending in "/mcp" or "/mcp/gemini" and a public host, all before any
// request; then one attempt, or the warm-up wait when `waitForWarmup`.
Status verifyCanvasPublicEndpoint(std::string_view publicURL, canvasPublicClient client, bool waitForWarmup,
                                  const canvasPublicVerifyOptions& options);

// A failure a tunnel gives while it comes up (refused, reset or closed connections, TLS
// alerts, time-outs, and the statuses 502, 503, 504 and 530).
bool isCanvasTunnelWarmupFailure(const Error& err);
// The failure as the user reads it: a domain or tunnel that does not point here gets one
// fixed hint, a blank error another; anything else its own trimmed text.
std::string canvasPublicVerifyUserMessage(const Error& err);

}  // namespace quarnel::mcp

// The client transport over streamable HTTP: every message is POSTed to the endpoint and
// answered with JSON, an event stream or 202; after the handshake a GET opens the server's
// own stream. Dropped streams are reopened with Last-Event-ID; redirects are followed hop by
// hop with the request's method and body, and the hook's headers (a bearer token) go only to
// the endpoint's origin and to its host over https.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/http.h"
#include "mcp/client.h"

namespace quarnel::mcp {

struct HttpClientTransportOptions {
  std::string endpoint;
  // Adds headers to each request bound for the endpoint's origin (or its host over https).
  std::function<void(net::Headers&)> header_hook;
  // Bounds connecting, the wait for an answer's head and a JSON answer's body; an event
  // stream whose head arrived is bounded only by its request's token.
  std::chrono::milliseconds exchange_timeout{120000};
  // Failed reopens of a dropped stream in a row before the session closes.
  int max_stream_retries = 3;
  // The first wait before a reopen when the server named none; doubled per failure, at most
  // 5 s.
  std::chrono::milliseconds reconnect_delay{250};
  // A PEM file of certificate authorities in place of the system's (tests).
  std::string ca_file;
};

std::unique_ptr<ClientTransport> NewHttpClientTransport(HttpClientTransportOptions options);

// The origin of a URL as "scheme://host:port" (scheme and host lower-cased, the default port
// written out); "" when it has no http or https scheme or no host.
std::string UrlOrigin(std::string_view url);

// Server-sent events, fed in chunks as they arrive.
struct SseEvent {
  std::string id;
  bool has_id = false;
  std::string data;
  std::string event;
  std::optional<long> retry_ms;
};
class SseParser {
 public:
  // Feeds a chunk; calls `on_event` per complete event (comments skipped). Fails once a line
  // or an event's data passes `max_bytes`.
  Status Feed(std::string_view chunk, const std::function<void(SseEvent&)>& on_event);
  explicit SseParser(size_t max_bytes) : max_bytes_(max_bytes) {}

 private:
  void Line(std::string_view line, const std::function<void(SseEvent&)>& on_event);
  size_t max_bytes_;
  std::string pending_;  // an unfinished line
  SseEvent event_;
  bool has_data_ = false;
  bool skip_lf_ = false;  // the last chunk ended in CR
};

}  // namespace quarnel::mcp

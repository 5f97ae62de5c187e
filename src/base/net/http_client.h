// Outbound HTTP(S) over libcurl.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/net/http.h"

namespace quarnel::net {

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // whole request; 0 means none
  std::chrono::milliseconds connect_timeout{10000};
  size_t max_response_bytes = 0;             // 0 means no limit
  bool follow_redirects = false;
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// Performs the request and reads the whole answer. Transport failures are errors (marked
// retryable); any HTTP status is a response.
Result<ClientResponse> DoRequest(const ClientRequest& request);

// Performs the request and hands body chunks to `on_chunk` as they arrive (for streamed
// answers such as server-sent events); returning false from on_chunk ends the transfer
// without an error. The response carries status and headers, body left empty.
Result<ClientResponse> DoStreamingRequest(const ClientRequest& request,
                                          const std::function<bool(std::string_view)>& on_chunk);

}  // namespace quarnel::net

// The request record a harness hands to the program's routes, made the way the HTTP server
// makes one from what arrived: the input is a request head (request line and header fields,
// at most 4 KiB, ended by an empty line) and the body after it.
#pragma once

#include <optional>
#include <string>

#include "base/net/http1_wire.h"
#include "base/net/http_server.h"

namespace quarnel::fuzz {

// None for a head the server refuses or a target that is not a path.
inline std::optional<net::HttpRequest> RequestOf(const std::string& input, std::string remoteAddr) {
  const size_t end = input.find("\r\n\r\n");
  if (end == std::string::npos || end > 4096) return std::nullopt;
  auto head = net::ParseRequestHead(std::string_view(input).substr(0, end + 4));
  if (!head) return std::nullopt;
  net::HttpRequest req;
  req.method = head->method;
  req.target = head->target;
  std::string_view t = req.target;
  const size_t q = t.find('?');
  req.raw_path = std::string(t.substr(0, q));
  req.raw_query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  if (req.raw_path.empty() || req.raw_path[0] != '/') return std::nullopt;
  req.path = net::PercentDecode(req.raw_path, false);
  req.headers = std::move(head->headers);
  req.host = req.headers.Get("Host");
  req.remote_addr = std::move(remoteAddr);
  req.body = input.substr(end + 4);
  return req;
}

}  // namespace quarnel::fuzz

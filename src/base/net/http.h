// Plain HTTP records shared by the server and the client layers. No Boost or curl types
// appear here, so that including this header stays cheap.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::net {

// The body of a request on a server that streams bodies (HttpServerOptions::stream_bodies):
// the handler reads it as it arrives instead of finding it in HttpRequest::body.
//
// Read, SetLimit and SetDeadline belong to the handler's thread; Interrupt may be called
// from any thread, also after the request ended (the reader is shared for that reason).
// What the handler leaves unread is never buffered: the server drops a short rest or closes
// the connection after the answer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the body. Fails once the body passes
  // its byte cap ("http: request body too large"), when no byte arrived for the idle limit or
  // the deadline passed ("http: request body read timed out"), after Interrupt ("http: request
  // body read interrupted"), on a malformed body and when the client went away. A failure
  // is final: every later read fails the same way.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The most body bytes this request may carry; a declared length above it fails the first
  // read, a body that grows past it fails the read that passes it.
  virtual void SetLimit(uint64_t max_bytes) = 0;
  // A deadline for the reads (besides the idle limit); std::nullopt clears it.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Makes a waiting read fail at once, and every later one.
  virtual void Interrupt() = 0;
  // Body bytes handed out so far.
  virtual uint64_t BytesRead() const = 0;
  // The length the request declared (Content-Length); none for a chunked body.
  virtual std::optional<uint64_t> DeclaredLength() const = 0;
  // True once the whole body has been read.
  virtual bool Done() const = 0;

  // Reads the rest of the body, at most `max_bytes` of it: a longer body gives exactly
  // max_bytes + 1 bytes, so the caller can tell it was cut.
  Result<std::string> ReadUpTo(size_t max_bytes);
};


// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every field of that name
  void Del(std::string_view name);
  // The first value of the name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct HttpRequest {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: path and query
  std::string path;         // percent-decoded path
  std::string raw_path;     // path as sent, not decoded
  std::string raw_query;    // after "?", not decoded
  Headers headers;
  // The handler that consumes the body may take it (TakeBody), so that a large body is freed
  // before the work it asks for; hence mutable on a request passed as const.
  mutable std::string body;
  // Set, with `body` empty, on a server that streams bodies; null otherwise.
  std::shared_ptr<BodyReader> body_reader;
  std::string remote_addr;  // "127.0.0.1:54321"
  std::string host;         // the Host header
  // Values that middleware attach for the handlers behind it (the verified token of a bearer
  // check, for example), by key. A middleware that attaches one hands a copy of the request on.
  std::map<std::string, std::any, std::less<>> values;

  // The body, leaving this request with none; its memory goes with the returned string.
  std::string TakeBody() const {
    std::string out;
    out.swap(body);
    return out;
  }
  // At most `max_bytes` of the body, plus one byte when it is longer, whether the server
  // streamed it (read from body_reader) or read it whole (taken from body).
  Result<std::string> ReadBodyUpTo(size_t max_bytes) const;
  // A copy for the handlers behind a middleware that attaches values, with the body moved
  // over rather than copied (this request keeps none).
  HttpRequest HandOn() const {
    HttpRequest out;
    out.method = method;
    out.target = target;
    out.path = path;
    out.raw_path = raw_path;
    out.raw_query = raw_query;
    out.headers = headers;
    out.body = TakeBody();
    out.body_reader = body_reader;
    out.remote_addr = remote_addr;
    out.host = host;
    out.values = values;
    return out;
  }

  // First value of a query parameter, percent-decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The value attached under key when it holds a T; nullptr otherwise.
  template <class T>
  const T* Value(std::string_view key) const {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

// A connection taken over by a handler: its socket and what was read past the request head.
// The server neither reads nor writes it afterwards and closes it once the handler returns.
struct TakenConnection {
  int fd = -1;
  std::string buffered;
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;

  static HttpResponse Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  // Body encoded compactly with the system's JSON escaping; Content-Type application/json.
  static HttpResponse Json(int status, const json& body);
  static HttpResponse Json(int status, const ordered_json& body);
};

// Standard reason phrase ("Not Found") of a status code; "" when unknown.
std::string StatusText(int status);

// Percent-escaping of a URL path segment ("my app/1" -> "my%20app%2F1") and of a query
// component (space as "+"), and the reverse.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
std::string PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace quarnel::net

// Plain HTTP records shared by the server and the client layers. No Boost or curl types
// appear here, so that including this header stays cheap.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quarnel::net {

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

// Reading and writing the bridge's HTTP bodies: JSON bodies with their size limit, the two
// error forms, the plain-text answers of the routing layer, and the access token of a
// request.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_server.h"

namespace quarnel::phone_bridge {

// Most bytes of a plain route's JSON body that are read.
inline constexpr size_t kPlainJSONBodyLimit = 1024 * 1024;

// Parses the request body (at most its first 1 MiB) as exactly one JSON value: "请求内容不能为空"
// for an empty or blank body, "请求格式不正确" for bad syntax, anything after the value, or a
// body cut at the limit. The callers answer these with 400.
Result<json> readPhoneBridgeJSON(const net::HttpRequest& req);

// Compact JSON with Content-Type "application/json; charset=utf-8" and Cache-Control
// "no-store"; 500 "internal server error" in plain text when the value cannot be encoded.
void writePhoneBridgeJSON(net::ResponseWriter& w, int status, const ordered_json& value);
void writePhoneBridgeJSON(net::ResponseWriter& w, int status, const json& value);
// {"error": text trimmed}.
void writePhoneBridgeError(net::ResponseWriter& w, int status, std::string_view text);
// A plain-text answer as the routing layer writes it: the text and a line break, Content-Type
// "text/plain; charset=utf-8", X-Content-Type-Options "nosniff".
void writePlainText(net::ResponseWriter& w, int status, std::string_view text);
// A status with an empty body.
void writeEmpty(net::ResponseWriter& w, int status);

// The access token from the query (accessToken) or the Authorization header ("Bearer" in any
// letter case); "" when neither has one. Nothing of the body is read.
std::string phoneBridgeTokenFromHead(const net::HttpRequest& req);
// Whether the request's body may carry the token as a form field: a POST, PUT or PATCH with
// Content-Type application/x-www-form-urlencoded and a Content-Length of at most 1 MiB. A
// multipart body never counts.
bool phoneBridgeTokenMayBeInForm(const net::HttpRequest& req);
// The head's token, else the form field accessToken of a URL-encoded body of at most 1 MiB
// (see phoneBridgeTokenMayBeInForm); "" when none.
std::string extractPhoneBridgeToken(const net::HttpRequest& req);

}  // namespace quarnel::phone_bridge

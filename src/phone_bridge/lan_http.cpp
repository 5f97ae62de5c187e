/*
 * Reads JSON request bodies, writes the bridge's answers and finds a request's access token. JSON
 * answers meet in one template that encodes the value before it sends anything. The token is
 * looked for in the query first, then in the Authorization header, and in a form body only if both
 * are empty. The last step works on a body already in memory, so the caller has to read it before
 * asking.
 */
#include "phone_bridge/lan_http.h"

#include "base/strings.h"

namespace quarnel::phone_bridge {

Result<json> readPhoneBridgeJSON(const net::HttpRequest& req) {
  // At most the limit and one byte more are read: a longer body is cut, and fails to parse.
  std::string read;
  // A body already held in memory is used as it is, since the reader is asked only while req.body
  // is empty.
  if (req.body_reader && req.body.empty()) {
    auto got = req.ReadBodyUpTo(kPlainJSONBodyLimit);
    if (!got) return Fail("请求读取失败");
    read = std::move(*got);
  } else {
    read = req.body.substr(0, kPlainJSONBodyLimit + 1);
  }
  std::string_view body = read;
  if (body.size() > kPlainJSONBodyLimit) body = body.substr(0, kPlainJSONBodyLimit);
  if (TrimSpace(body).empty()) return Fail("请求内容不能为空");
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail("请求格式不正确");
  return *parsed;
}

namespace {

template <class J>
void writeJSON(net::ResponseWriter& w, int status, const J& value) {
  // Encoding comes before any byte is sent, so a failure can still become a clean 500.
  auto encoded = TryEncodeJSON(value, -1);
  if (!encoded) {
    writePlainText(w, 500, "internal server error");
    return;
  }
  net::HttpResponse resp;
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  resp.headers.Set("Cache-Control", "no-store");
  resp.body = std::move(*encoded);
  (void)w.Send(resp);
}

}  // namespace

void writePhoneBridgeJSON(net::ResponseWriter& w, int status, const ordered_json& value) { writeJSON(w, status, value); }
void writePhoneBridgeJSON(net::ResponseWriter& w, int status, const json& value) { writeJSON(w, status, value); }

void writePhoneBridgeError(net::ResponseWriter& w, int status, std::string_view text) {
  ordered_json body = ordered_json::object();
  body["error"] = TrimSpace(text);
  writeJSON(w, status, body);
}

void writePlainText(net::ResponseWriter& w, int status, std::string_view text) {
  net::HttpResponse resp = net::HttpResponse::Text(status, std::string(text) + "\n");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  (void)w.Send(resp);
}

void writeEmpty(net::ResponseWriter& w, int status) {
  net::HttpResponse resp;
  resp.status = status;
  (void)w.Send(resp);
}

std::string phoneBridgeTokenFromHead(const net::HttpRequest& req) {
  std::string token = TrimSpace(req.Query("accessToken"));
  if (!token.empty()) return token;
  const std::string auth = TrimSpace(req.headers.Get("Authorization"));
  // The header is trimmed first, so a bare "Bearer" has 6 characters and fails the length test,
  // while "Bearer abc" gives "abc".
  if (auth.size() >= 7 && EqualFold(std::string_view(auth).substr(0, 7), "bearer ")) {
    return TrimSpace(std::string_view(auth).substr(7));
  }
  return "";
}

bool phoneBridgeTokenMayBeInForm(const net::HttpRequest& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  // Only a body declared small enough is ever read for it.
  const std::string length = TrimSpace(req.headers.Get("Content-Length"));
  // Eight digits give at most 99999999, so std::stoul cannot throw or overflow. A missing length
  // is refused too, as the body's size would be unknown.
  if (length.empty() || length.size() > 8 || length.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(length) > kPlainJSONBodyLimit) {
    return false;
  }
  const std::string type = ToLower(TrimSpace(req.headers.Get("Content-Type")));
  // Parameters are cut off at the first ";"; without one, find gives npos and the whole value is
  // kept.
  const std::string media = TrimSpace(std::string_view(type).substr(0, type.find(';')));
  return media == "application/x-www-form-urlencoded";
}

std::string extractPhoneBridgeToken(const net::HttpRequest& req) {
  std::string token = phoneBridgeTokenFromHead(req);
  if (!token.empty()) return token;
  if (!phoneBridgeTokenMayBeInForm(req) || req.body.size() > kPlainJSONBodyLimit) return "";
  for (const auto& pair : Split(req.body, "&")) {
    const size_t eq = pair.find('=');
    const std::string key = net::PercentDecode(std::string_view(pair).substr(0, eq), true);
    if (key != "accessToken") continue;
    // The first accessToken field decides, even when it has no value; later ones are not looked
    // at.
    if (eq == std::string::npos) return "";
    return TrimSpace(net::PercentDecode(std::string_view(pair).substr(eq + 1), true));
  }
  return "";
}

}  // namespace quarnel::phone_bridge

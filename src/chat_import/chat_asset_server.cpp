#include "chat_import/chat_asset_server.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/constant_time.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/net/file_serving.h"
#include "base/net/http_server.h"
#include "base/net/url.h"
#include "base/strings.h"

namespace quarnel::chat_import {

namespace {

// Time limits of the server: request headers must arrive within 5 s, and a kept-alive
// connection waits at most 30 s for its next request.
constexpr std::chrono::seconds kHeaderTimeout{5};
constexpr std::chrono::seconds kIdleTimeout{30};
// The server reads no request body; a few KiB bound what a request may declare.
constexpr size_t kMaxBodyBytes = 4096;
constexpr size_t kMaxConnections = 64;

// Sent with every answer, errors and the HTTP server's own refusals included.
const net::Headers& fixedHeaders() {
  static const net::Headers headers = [] {
    net::Headers h;
    h.Set("Cache-Control", "private, no-store");
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "no-referrer");
    return h;
  }();
  return headers;
}

void sendError(net::ResponseWriter& w, int status, std::string_view message, net::Headers extra = {}) {
  for (const auto& [name, value] : fixedHeaders().fields()) extra.Set(name, value);
  net::SendTextError(w, status, message, extra);
}

// Types a browser shows without running anything of the file: these keep a plain answer, so
// that a PDF still opens in the browser's viewer. Everything else (HTML, SVG, XML, scripts,
// unknown types) is answered in a sandbox of its own, so an exported page cannot script the
// server's origin.
bool passiveContentType(std::string_view type) {
  const std::string t = ToLower(TrimSpace(type.substr(0, type.find(';'))));
  if (HasPrefix(t, "image/")) return t != "image/svg+xml";
  if (HasPrefix(t, "audio/") || HasPrefix(t, "video/")) return true;
  return t == "application/pdf" || t == "text/plain" || t == "application/octet-stream";
}

// The host and port of a Host header: "host:port", "[v6]:port"; false without a port.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos || h.find_first_of("[]") != std::string_view::npos) {
    return false;  // an IPv6 address must be bracketed
  }
  host = std::string(h);
  port = std::string(hostport.substr(colon + 1));
  return true;
}

std::string firstValue(const std::vector<std::pair<std::string, std::string>>& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

std::optional<int64_t> parseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

int64_t unixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string chatAssetSignedText(std::string_view canvasID, std::string_view path, std::string_view expires) {
  return fmt::format("{}:{}{}:{}{}:{}", canvasID.size(), canvasID, path.size(), path, expires.size(), expires);
}

std::string chatAssetSignature(std::string_view key, std::string_view canvasID, std::string_view path,
                               std::string_view expires) {
  return HexEncode(HMACSHA256(key, chatAssetSignedText(canvasID, path, expires)));
}

canvasChatAssetServer::canvasChatAssetServer(chatAssetOpener opener, Clock* clock, std::string secret)
    : opener_(std::move(opener)), clock_(clock), secret_(std::move(secret)) {}

canvasChatAssetServer::~canvasChatAssetServer() { close(); }

Result<std::unique_ptr<canvasChatAssetServer>> canvasChatAssetServer::Start(chatAssetOpener opener, Clock* clock) {
  auto listener = net::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return Fail(listener.error());
  auto key = RandomBytes(32);
  if (!key) {
    listener->Close();
    return Fail(key.error());
  }
  return serve(std::move(*listener), std::move(opener), clock, std::move(*key));
}

Result<std::unique_ptr<canvasChatAssetServer>> canvasChatAssetServer::StartWithKey(chatAssetOpener opener,
                                                                                  Clock* clock, std::string key) {
  auto listener = net::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) {
    OPENSSL_cleanse(key.data(), key.size());
    return Fail(listener.error());
  }
  return serve(std::move(*listener), std::move(opener), clock, std::move(key));
}

Result<std::unique_ptr<canvasChatAssetServer>> canvasChatAssetServer::serve(net::TcpListener listener,
                                                                           chatAssetOpener opener, Clock* clock,
                                                                           std::string key) {
  std::unique_ptr<canvasChatAssetServer> s(new canvasChatAssetServer(std::move(opener), clock, std::move(key)));
  s->port_ = std::to_string(listener.port());
  s->address_ = "127.0.0.1:" + s->port_;

  net::HttpServerOptions options;
  options.read_header_timeout = kHeaderTimeout;
  options.idle_timeout = kIdleTimeout;
  options.max_body_bytes = kMaxBodyBytes;
  options.max_connections = kMaxConnections;
  options.refusal_headers = fixedHeaders();
  canvasChatAssetServer* self = s.get();
  // A method the server does not take is refused before its body is read; GET and HEAD go
  // on with at most a few KiB of body, which nothing reads.
  options.head_check = [self](const net::HttpRequest& req, net::ResponseWriter& w) -> std::optional<size_t> {
    if (req.method != "GET" && req.method != "HEAD") self->ServeHTTP(req, w);
    return std::nullopt;
  };
  auto server = net::HttpServer::Serve(std::move(listener), std::move(options),
                                       [self](const net::HttpRequest& req, net::ResponseWriter& w) {
                                         self->ServeHTTP(req, w);
                                       });
  if (!server) return Fail(server.error());
  s->server_ = std::move(*server);
  s->server_->Start();
  return s;
}

bool canvasChatAssetServer::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

Result<std::string> canvasChatAssetServer::signedURL(std::string_view canvasID, std::string_view path,
                                                     int64_t expires) const {
  const std::string expiresText = std::to_string(expires);
  std::string signature;
  {
    std::shared_lock lock(mu_);
    if (closed_) return Fail("附件服务已关闭");
    signature = chatAssetSignature(secret_, canvasID, path, expiresText);
  }
  // The keys in sorted order: canvas, expires, path, signature.
  return fmt::format("http://{}/asset?canvas={}&expires={}&path={}&signature={}", address_,
                     net::QueryEscape(canvasID), net::QueryEscape(expiresText), net::QueryEscape(path),
                     net::QueryEscape(signature));
}

void canvasChatAssetServer::ServeHTTP(const net::HttpRequest& req, net::ResponseWriter& w) {
  // 1. Method.
  if (req.method != "GET" && req.method != "HEAD") {
    net::Headers allow;
    allow.Set("Allow", "GET, HEAD");
    sendError(w, 405, "method not allowed", std::move(allow));
    return;
  }
  // 2. Host: this server's own port on a loopback name, so that a page under another name
  // (DNS rebinding) cannot use the URLs.
  std::string host, port;
  if (!splitHostPort(req.host, host, port) || port != port_ || (host != "127.0.0.1" && host != "localhost")) {
    sendError(w, 403, "invalid host");
    return;
  }
  // 3. Path.
  if (req.path != "/asset") {
    sendError(w, 404, "404 page not found");
    return;
  }
  // 4. Expiry, by the service's clock.
  net::URL url;
  url.rawQuery = req.raw_query;
  const auto query = url.Query();
  const std::string canvasID = firstValue(query, "canvas");
  const std::string path = firstValue(query, "path");
  const std::string expiresText = firstValue(query, "expires");
  const auto expires = parseInt64(expiresText);
  if (!expires || *expires <= unixSeconds(clock_->Now())) {
    sendError(w, 403, "expired asset URL");
    return;
  }
  // 5. and 6. Signature, compared in full whatever the first difference.
  auto received = HexDecode(firstValue(query, "signature"));
  if (!received) {
    sendError(w, 403, "invalid signature");
    return;
  }
  bool valid = false;
  {
    std::shared_lock lock(mu_);
    if (!closed_) valid = ConstantTimeEqual(*received, HMACSHA256(secret_, chatAssetSignedText(canvasID, path, expiresText)));
  }
  if (!valid) {
    sendError(w, 403, "invalid signature");
    return;
  }
  // 7. to 9. The canvas opens the attachment; the server's lock is no longer held.
  chatAssetOpened opened = opener_(canvasID, path);
  if (opened.outcome == chatAssetOpened::Outcome::kInvalidPath) {
    sendError(w, 403, "invalid asset path");
    return;
  }
  if (opened.outcome != chatAssetOpened::Outcome::kOpened || !opened.fd.ok()) {
    sendError(w, 404, "404 page not found");
    return;
  }
  // 10. Only a regular file is served.
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    sendError(w, 404, "404 page not found");
    return;
  }
  // 11. Streamed from the descriptor with ranges and conditional requests.
  net::ServedContent content;
  content.fd = opened.fd.get();
  content.size = st.st_size;
  content.name = path;
  content.modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  content.content_type = net::ServedContentType(content);
  content.headers = fixedHeaders();
  if (!passiveContentType(content.content_type)) content.headers.Set("Content-Security-Policy", "sandbox");
  net::ServeContent(req, w, content);
}

void canvasChatAssetServer::close() {
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Wiped in a way the compiler may not drop as a dead store.
    if (!secret_.empty()) OPENSSL_cleanse(secret_.data(), secret_.size());
  }
  if (server_ && !server_->Shutdown(std::chrono::seconds(1))) server_->Close();
}

}  // namespace quarnel::chat_import

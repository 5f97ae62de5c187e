#include "canvas/preview/static_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/constant_time.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/strings.h"
#include "canvas/mcp/bearer.h"

namespace quarnel::canvas {

namespace {

// Answers up to this size are sent whole; larger files are streamed in chunks.
constexpr off_t kWholeAnswerLimit = 8 * 1024 * 1024;
constexpr size_t kStreamChunk = 256 * 1024;

void setPreviewHeaders(net::Headers& h) {
  h.Set("Cache-Control", "no-store, max-age=0");
  h.Set("Pragma", "no-cache");
  h.Set("Expires", "0");
  h.Set("X-Content-Type-Options", "nosniff");
  // The address carries the capability: other sites that the page loads from learn the
  // origin at most, whatever a browser's own default.
  h.Set("Referrer-Policy", "strict-origin-when-cross-origin");
}

void sendText(net::ResponseWriter& w, int status, std::string body) {
  net::HttpResponse r = net::HttpResponse::Text(status, std::move(body));
  setPreviewHeaders(r.headers);
  (void)w.Send(r);
}

void sendNotFound(net::ResponseWriter& w) { sendText(w, 404, "404 page not found\n"); }

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The Host of a request meant for this server: a loopback name with the server's port.
bool loopbackHostAllowed(std::string_view host, int port) {
  const std::string h = ToLower(TrimSpace(host));
  const std::string p = std::to_string(port);
  return h == "127.0.0.1:" + p || h == "localhost:" + p || h == "[::1]:" + p;
}

// True when a cookie named `name` in the request holds `want`. A Cookie field is a list of
// "name=value" pairs separated by ";"; a value may come in double quotes. Every pair of that
// name is looked at: a browser sends two when paths or hosts differ.
bool cookieHolds(const net::Headers& headers, std::string_view name, std::string_view want) {
  bool found = false;
  for (const auto& field : headers.Values("Cookie")) {
    for (const auto& pair : Split(field, ";")) {
      const size_t eq = pair.find('=');
      if (eq == std::string::npos || TrimSpace(std::string_view(pair).substr(0, eq)) != name) continue;
      std::string value = TrimSpace(std::string_view(pair).substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // No early return: the time taken does not tell which pair came close.
      if (ConstantTimeEqual(value, want)) found = true;
    }
  }
  return found;
}

// A path segment that is never served: one that begins with "." (hidden names such as .env
// and .git, and "." and ".." themselves), except ".well-known", whose files pages and
// tools look up by design.
bool hiddenSegment(std::string_view segment) { return HasPrefix(segment, ".") && segment != ".well-known"; }

// Adds the cookie that carries the capability to whatever answer the handler starts.
class CookieSettingWriter final : public net::ResponseWriter {
 public:
  CookieSettingWriter(net::ResponseWriter& inner, std::string setCookie)
      : inner_(inner), setCookie_(std::move(setCookie)) {}
  Status Send(const net::HttpResponse& response) override {
    net::HttpResponse r = response;
    r.headers.Add("Set-Cookie", setCookie_);
    return inner_.Send(r);
  }
  Status StartStream(int status, const net::Headers& headers) override {
    net::Headers h = headers;
    h.Add("Set-Cookie", setCookie_);
    return inner_.StartStream(status, h);
  }
  Status Write(std::string_view chunk) override { return inner_.Write(chunk); }
  bool Closed() const override { return inner_.Closed(); }
  bool WaitClosed(std::chrono::milliseconds timeout) override { return inner_.WaitClosed(timeout); }
  bool Started() const override { return inner_.Started(); }

 private:
  net::ResponseWriter& inner_;
  const std::string setCookie_;
};

void serveRegularFile(const net::HttpRequest& req, net::ResponseWriter& w, int fd, const struct stat& st,
                      std::string_view name) {
  // The type follows the extension; without a known one the first bytes decide.
  char head[512];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  if (n < 0) n = 0;
  net::Headers headers;
  headers.Set("Content-Type", mimeFromPathAndData(name, std::string_view(head, static_cast<size_t>(n))));
  setPreviewHeaders(headers);
  if (req.method == "HEAD") {
    net::HttpResponse r;
    r.status = 200;
    r.headers = std::move(headers);
    (void)w.Send(r);
    return;
  }
  if (st.st_size <= kWholeAnswerLimit) {
    std::string body;
    body.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < body.size()) {
      ssize_t got = ::pread(fd, body.data() + done, body.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    body.resize(done);
    net::HttpResponse r;
    r.status = 200;
    r.headers = std::move(headers);
    r.body = std::move(body);
    (void)w.Send(r);
    return;
  }
  if (!w.StartStream(200, headers)) return;
  std::string chunk(kStreamChunk, '\0');
  off_t offset = 0;
  while (!w.Closed()) {
    ssize_t got = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    offset += got;
    if (!w.Write(std::string_view(chunk.data(), static_cast<size_t>(got)))) break;
  }
}

void serveListing(const net::HttpRequest& req, net::ResponseWriter& w, int dirFD) {
  int copy = ::dup(dirFD);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) ::close(copy);
    sendText(w, 500, "error reading directory\n");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Neither "." and ".." nor a hidden name: only what a request could open is listed.
    if (hiddenSegment(name)) continue;
    struct stat st {};
    if (::fstatat(dirFD, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : names) {
    const bool isDir = HasSuffix(name, "/");
    std::string href = net::PathEscape(isDir ? std::string_view(name).substr(0, name.size() - 1) : name);
    if (isDir) href += "/";
    body += fmt::format("<a href=\"./{}\">{}</a>\n", htmlEscape(href), htmlEscape(name));
  }
  body += "</pre>\n";
  net::HttpResponse r = net::HttpResponse::Text(200, req.method == "HEAD" ? std::string() : std::move(body),
                                                "text/html; charset=utf-8");
  setPreviewHeaders(r.headers);
  (void)w.Send(r);
}

// Answers a request that passed the gates: the file, folder or listing the path names.
void serveFile(const std::string& root, const net::HttpRequest& req, net::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    net::HttpResponse r = net::HttpResponse::Text(405, "method not allowed\n");
    r.headers.Set("Allow", "GET, HEAD");
    setPreviewHeaders(r.headers);
    (void)w.Send(r);
    return;
  }
  const std::string& path = req.path.empty() ? std::string("/") : req.path;
  if (path.front() != '/' || path.find('\0') != std::string::npos) {
    sendText(w, 400, "invalid path\n");
    return;
  }
  std::vector<std::string> parts;
  for (auto& part : Split(path, "/")) {
    if (part.empty()) continue;
    if (hiddenSegment(part)) {
      sendNotFound(w);
      return;
    }
    parts.push_back(std::move(part));
  }
  const std::string rel = JoinStrings(parts, "/");

  UniqueFD rootFD(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFD.ok()) {
    sendNotFound(w);
    return;
  }
  UniqueFD fd(openBeneath(rootFD.get(), rel));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
    sendNotFound(w);
    return;
  }
  if (S_ISREG(st.st_mode)) {
    serveRegularFile(req, w, fd.get(), st, parts.empty() ? std::string_view() : std::string_view(parts.back()));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    sendNotFound(w);
    return;
  }
  if (!HasSuffix(path, "/")) {
    // Relative links of the page resolve against the folder only with the final "/"; the
    // target stays relative so that it never names another host.
    net::HttpResponse r;
    r.status = 301;
    std::string location = "./" + net::PathEscape(parts.back()) + "/";
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    r.headers.Set("Location", location);
    setPreviewHeaders(r.headers);
    (void)w.Send(r);
    return;
  }
  UniqueFD index(openBeneath(rootFD.get(), rel.empty() ? std::string("index.html") : rel + "/index.html"));
  struct stat ist {};
  if (index.ok() && ::fstat(index.get(), &ist) == 0 && S_ISREG(ist.st_mode)) {
    serveRegularFile(req, w, index.get(), ist, "index.html");
    return;
  }
  serveListing(req, w, fd.get());
}

void servePreviewRequest(const std::string& root, int port, const std::string& capability,
                         const net::HttpRequest& req, net::ResponseWriter& w) {
  if (!loopbackHostAllowed(req.host, port)) {
    sendText(w, 403, "forbidden host\n");
    return;
  }
  // Both places are compared whole, so neither's time tells how close a guess came.
  const bool inQuery = ConstantTimeEqual(req.Query(kCanvasPreviewCapabilityQuery), capability);
  const bool inCookie = cookieHolds(req.headers, canvasPreviewCookieName(port), capability);
  if (!inQuery && !inCookie) {
    sendText(w, 403, "forbidden: this preview opens only from its address\n");
    return;
  }
  if (inQuery) {
    // The page's own requests name absolute paths without the query: the cookie lets them
    // in. HttpOnly keeps it from the page's scripts; SameSite=Strict from other sites' pages.
    CookieSettingWriter withCookie(
        w, fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", canvasPreviewCookieName(port), capability));
    serveFile(root, req, withCookie);
    return;
  }
  serveFile(root, req, w);
}

}  // namespace

std::string canvasPreviewCookieName(int port) { return fmt::format("quarnel_preview_{}", port); }

std::string canvasPreviewURLWithoutCapability(std::string_view url) {
  const size_t mark = url.find('?');
  if (mark == std::string_view::npos) return std::string(url);
  std::vector<std::string> kept;
  for (auto& pair : Split(url.substr(mark + 1), "&")) {
    if (pair.empty()) continue;
    if (net::PercentDecode(std::string_view(pair).substr(0, pair.find('=')), true) == kCanvasPreviewCapabilityQuery) {
      continue;
    }
    kept.push_back(std::move(pair));
  }
  std::string out(url.substr(0, mark));
  if (!kept.empty()) out += "?" + JoinStrings(kept, "&");
  return out;
}

net::Handler canvasStaticPreviewHandler(std::string rootPath, int port, std::string capability) {
  return [root = std::move(rootPath), port, capability = std::move(capability)](const net::HttpRequest& req,
                                                                                 net::ResponseWriter& w) {
    servePreviewRequest(root, port, capability, req, w);
  };
}

// ---- Runtime ----

canvasPreviewRuntime::canvasPreviewRuntime(std::string projectID, std::string rootPath, int port,
                                           std::string capability)
    : projectID_(std::move(projectID)), rootPath_(std::move(rootPath)), port_(port), capability_(std::move(capability)) {}

canvasPreviewRuntime::~canvasPreviewRuntime() { stop(); }

Result<std::shared_ptr<canvasPreviewRuntime>> canvasPreviewRuntime::start(std::string projectID,
                                                                           std::string rootPath,
                                                                           net::TcpListener listener) {
  if (!listener.valid()) return Fail("preview listener is not bound");
  const int port = listener.port();
  // 16 bytes: 128 bits that no other process can guess; new for every server.
  auto capability = RandomHexToken(16);
  if (!capability) return Fail(Error::Wrap("making the preview capability: ", capability.error()));
  std::shared_ptr<canvasPreviewRuntime> rt(
      new canvasPreviewRuntime(std::move(projectID), rootPath, port, *capability));
  net::HttpServerOptions options;
  options.read_header_timeout = std::chrono::seconds(5);
  // The runtime outlives its server (the server is destroyed first), so the raw pointer holds.
  canvasPreviewRuntime* self = rt.get();
  options.on_serve_error = [self](const Error& err) { self->recordServeFailure(err); };
  auto server = net::HttpServer::Serve(std::move(listener), std::move(options),
                                       canvasStaticPreviewHandler(std::move(rootPath), port, std::move(*capability)));
  if (!server) return Fail(server.error());
  net::HttpServer* started = server->get();
  {
    std::lock_guard lock(rt->mu_);
    rt->server_ = std::move(*server);
  }
  started->Start();
  return rt;
}

std::string canvasPreviewRuntime::url() const {
  return fmt::format("http://127.0.0.1:{}/?{}={}", port_, kCanvasPreviewCapabilityQuery, capability_);
}

void canvasPreviewRuntime::appendLog(std::string line) {
  std::lock_guard lock(mu_);
  logs_.push_back(std::move(line));
}

std::vector<std::string> canvasPreviewRuntime::logs(size_t limit) const {
  std::lock_guard lock(mu_);
  const size_t from = logs_.size() > limit ? logs_.size() - limit : 0;
  return {logs_.begin() + static_cast<std::ptrdiff_t>(from), logs_.end()};
}

std::string canvasPreviewRuntime::serveError() const {
  std::lock_guard lock(mu_);
  return serveError_;
}

bool canvasPreviewRuntime::alive() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr && !failed_ && !stopped_;
}

void canvasPreviewRuntime::recordServeFailure(const Error& err) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  failed_ = true;
  serveError_ = err.text();
  logs_.push_back(serveError_);
  log::Warn(fmt::format("canvas preview server for {} stopped serving: {}", projectID_, serveError_));
}

void canvasPreviewRuntime::stop() {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    server = std::move(server_);
  }
  if (!server) return;
  (void)server->Shutdown(std::chrono::seconds(1));
  server->Close();
  server.reset();
}

}  // namespace quarnel::canvas

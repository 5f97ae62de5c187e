#include "app/shell/headless_shell.h"
#include "app/shell/binding_status.h"
#include "app/shell/streamed_arguments.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/constant_time.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_exact.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::app {

namespace {

constexpr const char* kNoWindowFullscreen = "Quarnel 正在无窗口模式下运行，没有可以切换全屏的窗口";
constexpr const char* kNoWindowPrint = "Quarnel 正在无窗口模式下运行，没有可以打印的窗口";

// How often an idle event stream is sent a comment line, so that a peer that has gone is
// noticed and proxies keep the connection.
constexpr int kKeepAliveTicks = 15;  // ticks of one second

// The connection of the operation running on this thread, so that a dialog it opens can tell
// when its caller has given up.
thread_local const net::ResponseWriter* t_caller = nullptr;

net::HttpResponse errorResponse(int status, const Error& err) {
  json e = json::object();
  e["message"] = err.text();
  if (!err.code().empty()) e["code"] = err.code();
  net::HttpResponse r = net::HttpResponse::Json(status, json{{"error", e}});
  r.headers.Set("Cache-Control", "no-store");
  return r;
}

net::HttpResponse errorResponse(int status, std::string message) {
  return errorResponse(status, Error(std::move(message)));
}

// Runs an operation with its connection in t_caller and sends the answer: {"result": …} kept
// out of caches, or the failure's record with the status its code calls for (bindingStatus:
// 4xx for what the caller brought about, 500 for a fault). An exception the operation throws
// is a fault, "<name>: <what>".
template <class Run>
void answerOperation(const std::string& name, net::ResponseWriter& w, Run&& run) {
  Result<json> result;
  t_caller = &w;
  try {
    result = run();
  } catch (const std::exception& e) {
    result = Fail(fmt::format("{}: {}", name, e.what()));
  }
  t_caller = nullptr;
  if (!result) {
    (void)w.Send(errorResponse(bindingStatus(result.error()), result.error()));
    return;
  }
  net::HttpResponse r = net::HttpResponse::Json(200, json{{"result", *result}});
  r.headers.Set("Cache-Control", "no-store");
  (void)w.Send(r);
}

}  // namespace

std::string shellContentType(std::string_view p) {
  static const std::array<std::pair<std::string_view, std::string_view>, 20> kTable{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
  }};
  std::string ext = ToLower(path::Ext(p));
  for (const auto& [e, type] : kTable) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

HeadlessShell::HeadlessShell(HeadlessShellOptions options, OperationTable operations, std::string token,
                             std::string launchId)
    : options_(std::move(options)),
      operations_(std::move(operations)),
      token_(std::move(token)),
      launchId_(std::move(launchId)) {}

Result<std::unique_ptr<HeadlessShell>> HeadlessShell::Start(HeadlessShellOptions options,
                                                            OperationTable operations) {
  auto dir = path::Abs(options.frontend_dir);
  if (!dir) return Fail(dir.error());
  if (!dirExists(*dir)) return Fail(fmt::format("interface files not found: {}", quote(*dir)));
  options.frontend_dir = *dir;

  auto token = options.token.empty() ? RandomHexToken(32) : Result<std::string>(options.token);
  if (!token) return Fail(Error::Wrap("make shell secret: ", token.error()));
  options.token.clear();
  auto launchId = RandomHexToken(8);
  if (!launchId) return Fail(launchId.error());

  net::HttpServerOptions server_options;
  server_options.host = "127.0.0.1";
  server_options.port = options.port;
  // Bodies are read by the handlers, after the Host, Origin and secret checks have passed on
  // the header alone: a caller without the secret costs no body read.
  server_options.stream_bodies = true;
  server_options.max_body_bytes = kShellBodyLimit;

  std::unique_ptr<HeadlessShell> shell(
      new HeadlessShell(std::move(options), std::move(operations), std::move(*token), std::move(*launchId)));
  HeadlessShell* self = shell.get();
  shell->files_ = [self](const net::HttpRequest& req, net::ResponseWriter& w) { self->ServeFiles(req, w); };
  if (self->options_.asset_middleware) shell->files_ = self->options_.asset_middleware(shell->files_);
  server_options.head_check = [self](const net::HttpRequest& head, net::ResponseWriter& w) -> std::optional<size_t> {
    const bool is_bind = HasPrefix(head.path, "/bind/");
    const bool secured = is_bind || head.path == "/events" || self->SecuredRoute(head.path) != nullptr;
    if (std::string refusal = self->Refusal(head, secured); !refusal.empty()) {
      (void)w.Send(errorResponse(403, refusal));
      return std::nullopt;
    }
    if (is_bind && self->options_.streamed_operations.contains(head.path.substr(std::string_view("/bind/").size()))) {
      return kShellStreamedBodyLimit;
    }
    return kShellBodyLimit;
  };
  auto server = net::HttpServer::Listen(
      server_options, [self](const net::HttpRequest& req, net::ResponseWriter& w) { self->Route(req, w); });
  if (!server) return Fail(server.error());
  shell->server_ = std::move(*server);
  shell->server_->Start();
  return shell;
}

HeadlessShell::~HeadlessShell() { Close(); }

void HeadlessShell::EndDialogs(const std::string& reason) { dialogs_.Close(reason); }

void HeadlessShell::Close() {
  dialogs_.Close(kDialogShellClosing);
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    streams = streams_;
  }
  for (const auto& s : streams) {
    std::lock_guard lock(s->mu);
    s->closed = true;
    s->cv.notify_all();
  }
  if (server_ && !server_->Shutdown(std::chrono::seconds(2))) server_->Close();
}

int HeadlessShell::port() const { return server_ ? server_->port() : 0; }

std::string HeadlessShell::URL() const {
  return fmt::format("http://127.0.0.1:{}/?{}={}", port(), kShellTokenQuery, token_);
}

std::string HeadlessShell::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

// ---- requests ----

std::string HeadlessShell::Refusal(const net::HttpRequest& req, bool needs_secret) const {
  const std::string port_text = std::to_string(port());
  std::string host = req.host.empty() ? req.headers.Get("Host") : req.host;
  if (host != "127.0.0.1:" + port_text && host != "localhost:" + port_text) {
    return "request refused: the Host header does not name this local server";
  }
  if (req.headers.Has("Origin")) {
    std::string origin = req.headers.Get("Origin");
    const bool opaqueAllowed = origin == "null" && !needs_secret && !options_.opaque_origin_prefix.empty() &&
                               HasPrefix(req.path, options_.opaque_origin_prefix) &&
                               (req.method == "GET" || req.method == "HEAD");
    if (!opaqueAllowed && origin != "http://127.0.0.1:" + port_text && origin != "http://localhost:" + port_text) {
      return "request refused: cross-origin requests are not allowed";
    }
  }
  if (!needs_secret) return "";
  // Another origin on this machine (an app's frame on its own port is "same-site") never
  // reaches the binding or the event stream, whatever it carries.
  if (std::string site = req.headers.Get("Sec-Fetch-Site"); site == "same-site" || site == "cross-site") {
    return "request refused: cross-site requests are not allowed";
  }
  if (std::string header = req.headers.Get(kShellTokenHeader); !header.empty()) {
    if (ConstantTimeEqual(header, token_)) return "";
  }
  return "request refused: the shell secret is missing or wrong";
}

const net::Handler* HeadlessShell::SecuredRoute(std::string_view path) const {
  for (const auto& [prefix, handler] : options_.secured_routes) {
    if (HasPrefix(path, prefix)) return &handler;
  }
  return nullptr;
}

void HeadlessShell::Route(const net::HttpRequest& req, net::ResponseWriter& w) {
  const bool is_bind = HasPrefix(req.path, "/bind/");
  const bool is_events = req.path == "/events";
  const net::Handler* secured = SecuredRoute(req.path);
  if (std::string refusal = Refusal(req, is_bind || is_events || secured != nullptr); !refusal.empty()) {
    (void)w.Send(errorResponse(403, refusal));
    return;
  }
  if (secured != nullptr) {
    (*secured)(req, w);
    return;
  }
  if (is_bind) {
    if (req.method != "POST") {
      (void)w.Send(errorResponse(405, "operations are called with POST"));
      return;
    }
    ServeBind(req, w);
    return;
  }
  if (is_events) {
    if (req.method != "GET") {
      (void)w.Send(errorResponse(405, fmt::format("method {} not allowed", req.method)));
      return;
    }
    ServeEvents(req, w);
    return;
  }
  if (req.path == "/bindings.js" && req.method == "GET") {
    ServeBindingNames(w);
    return;
  }
  if (req.path == "/remote-frame" && req.method == "GET") {
    ServeRemoteFrame(w);
    return;
  }
  files_(req, w);
}

void HeadlessShell::ServeBindingNames(net::ResponseWriter& w) {
  json names = json::array();
  for (const auto& [name, op] : operations_) names.push_back(name);
  net::HttpResponse r;
  r.status = 200;
  r.body = "// The operations bound to this window, made by the program.\nwindow.quarnelBindOperations(" +
           EncodeJSON(names, -1) + ");\n";
  r.headers.Set("Content-Type", shellContentType("bindings.js"));
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.headers.Set("Cross-Origin-Resource-Policy", "same-origin");
  (void)w.Send(r);
}

// The document of the frame that shows prepared remote pages (frontend/remote_frame.js). The
// frame is sandboxed without "allow-same-origin", so it runs in an opaque origin and never
// reaches the interface or its operations; its address carries no secret for the page to read.
// It waits for the page's HTML from the window around it and writes it over itself. The
// interface's own content policy would stop the page's scripts in an inline (srcdoc) frame,
// so this document has its own: anything but being framed by another site.
void HeadlessShell::ServeRemoteFrame(net::ResponseWriter& w) {
  static constexpr const char* kLoader = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(function () {
  function onMessage(event) {
    const data = event.data;
    if (event.source !== window.parent || !data || data.type !== "quarnel-remote-html" || typeof data.html !== "string") return;
    window.removeEventListener("message", onMessage);
    document.open();
    document.write(data.html);
    document.close();
  }
  window.addEventListener("message", onMessage);
  window.parent.postMessage({ type: "quarnel-remote-frame-ready" }, "*");
})();
</script></body></html>
)HTML";
  const std::string port_text = std::to_string(port());
  net::HttpResponse r;
  r.status = 200;
  r.body = kLoader;
  r.headers.Set("Content-Type", "text/html; charset=utf-8");
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.headers.Set("Referrer-Policy", "no-referrer");
  r.headers.Set("Content-Security-Policy",
                fmt::format("default-src * data: blob: 'unsafe-inline' 'unsafe-eval'; "
                            "frame-ancestors http://127.0.0.1:{0} http://localhost:{0}",
                            port_text));
  (void)w.Send(r);
}

void HeadlessShell::ServeFiles(const net::HttpRequest& req, net::ResponseWriter& w) {
  if (req.method != "GET") {
    (void)w.Send(errorResponse(405, fmt::format("method {} not allowed", req.method)));
    return;
  }
  ServeFile(req, w);
}

void HeadlessShell::ServeBind(const net::HttpRequest& req, net::ResponseWriter& w) {
  std::string name = req.path.substr(std::string_view("/bind/").size());
  auto it = operations_.find(name);
  auto streamed = options_.streamed_operations.find(name);
  if (it == operations_.end() && streamed == options_.streamed_operations.end()) {
    (void)w.Send(errorResponse(404, fmt::format("unknown operation {}", quote(name))));
    return;
  }
  if (streamed != options_.streamed_operations.end()) {
    ServeStreamedBind(name, streamed->second, req, w);
    return;
  }
  auto body = req.ReadBodyUpTo(kShellBodyLimit);
  if (!body) {
    (void)w.Send(errorResponse(400, Error::Wrap(name + ": ", body.error())));
    return;
  }
  if (body->size() > kShellBodyLimit) {
    (void)w.Send(errorResponse(413, name + ": the arguments are too large"));
    return;
  }
  json args = json::array();
  if (!TrimSpace(*body).empty()) {
    // A whole number too long for 64 bits reaches the operation as its digits (an exact node),
    // not as a double that has lost them; answers write such nodes back as those digits.
    auto parsed = ParseJSONExactWhole(*body);
    if (!parsed) {
      (void)w.Send(errorResponse(400, Error::Wrap(name + ": arguments are not JSON: ", parsed.error())));
      return;
    }
    if (!parsed->is_array()) {
      (void)w.Send(errorResponse(400, name + ": arguments must be a JSON array"));
      return;
    }
    args = std::move(*parsed);
  }
  answerOperation(name, w, [&] { return it->second(args); });
}

void HeadlessShell::ServeStreamedBind(const std::string& name, const StreamedBinding& op, const net::HttpRequest& req,
                                      net::ResponseWriter& w) {
  std::shared_ptr<net::BodyReader> reader = req.body_reader;
  std::string whole = req.body;  // a server that does not stream gives the body whole
  size_t wholeAt = 0;
  StreamedArguments scan(
      [&](char* buf, size_t n) -> Result<size_t> {
        if (reader) return reader->Read(buf, n);
        const size_t take = std::min(n, whole.size() - wholeAt);
        std::copy_n(whole.data() + wholeAt, take, buf);
        wholeAt += take;
        return take;
      },
      op.textIndex, kShellBodyLimit, op.trailingCount);
  auto args = scan.leadingArguments();
  if (!args) {
    (void)w.Send(errorResponse(400, Error::Wrap(name + ": ", args.error())));
    return;
  }
  answerOperation(name, w, [&] { return op.run(*args, scan.pieces(), scan.trailingArguments()); });
}

void HeadlessShell::ServeEvents(const net::HttpRequest&, net::ResponseWriter& w) {
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      (void)w.Send(errorResponse(503, "the shell is closing"));
      return;
    }
    streams_.push_back(stream);
    streamCount_.store(streams_.size(), std::memory_order_release);
  }
  net::Headers headers;
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-store");
  headers.Set("X-Accel-Buffering", "no");
  bool ok = w.StartStream(200, headers).has_value() && w.Write(": connected\n\n").has_value();
  int idle = 0;
  while (ok) {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::unique_lock lock(stream->mu);
      stream->cv.wait_for(lock, std::chrono::seconds(1),
                          [&] { return stream->closed || !stream->pending.empty(); });
      if (stream->closed) break;
      batch.swap(stream->pending);
    }
    if (w.Closed()) break;
    if (batch.empty()) {
      if (++idle >= kKeepAliveTicks) {
        idle = 0;
        ok = w.Write(": keep-alive\n\n").has_value();
      }
      continue;
    }
    idle = 0;
    size_t written = 0;
    for (const auto& [event, data] : batch) {
      if (!w.WriteEvent(event, data)) {
        ok = false;
        break;
      }
      ++written;
    }
    std::lock_guard lock(mu_);
    eventsDelivered_ += written;
  }
  std::lock_guard lock(mu_);
  std::erase(streams_, stream);
  streamCount_.store(streams_.size(), std::memory_order_release);
}

void HeadlessShell::ServeFile(const net::HttpRequest& req, net::ResponseWriter& w) {
  std::string rel = req.path.empty() ? "/" : req.path;
  if (HasSuffix(rel, "/")) rel += "index.html";
  // The renderers' files come from their own folder; a path that climbs out of it is refused
  // by the same join as the interface's own.
  std::string_view root = options_.frontend_dir;
  if (HasPrefix(rel, kShellVendorPrefix)) {
    if (options_.vendor_dir.empty()) {
      (void)w.Send(errorResponse(404, "not found"));
      return;
    }
    root = options_.vendor_dir;
    rel = rel.substr(std::string_view(kShellVendorPrefix).size() - 1);
  }
  auto file = safeJoin(root, {rel});
  if (file && dirExists(*file)) file = safeJoin(*file, {"index.html"});
  Result<std::string> body = file ? ReadFile(*file) : Result<std::string>(Fail(file.error()));
  if (!file || !fileExists(*file) || !body) {
    (void)w.Send(errorResponse(404, "not found"));
    return;
  }
  net::HttpResponse r;
  r.status = 200;
  r.body = std::move(*body);
  r.headers.Set("Content-Type", shellContentType(*file));
  r.headers.Set("Cache-Control", "no-store");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  // The page's first address holds the secret: never pass it on to another site.
  r.headers.Set("Referrer-Policy", "no-referrer");
  // Pages of other origins (other ports of this host included) may not embed these files,
  // and nothing frames the interface: a framed interface would act for whoever framed it.
  // Its scripts, styles and calls come from this server alone (texts from AI clients can
  // never bring a script of their own); frames show app pages of this server or of the
  // loopback servers of apps and previews.
  r.headers.Set("Cross-Origin-Resource-Policy", "same-origin");
  r.headers.Set("Content-Security-Policy", kShellContentSecurityPolicy);
  r.headers.Set("X-Frame-Options", "DENY");
  (void)w.Send(r);
}

// ---- Shell ----

void HeadlessShell::EmitEvent(const std::string& name, const json& payload) {
  std::string data = EncodeJSON(payload, -1);
  std::vector<std::shared_ptr<Stream>> streams;
  {
    std::lock_guard lock(mu_);
    streams = streams_;
  }
  for (const auto& s : streams) {
    std::lock_guard lock(s->mu);
    if (s->closed) continue;
    if (options_.stream_backlog > 0 && s->pending.size() >= options_.stream_backlog) s->pending.pop_front();
    s->pending.emplace_back(name, data);
    s->cv.notify_all();
  }
}

Result<bool> HeadlessShell::IsFullscreen() { return false; }

Status HeadlessShell::SetFullscreen(bool) { return Fail(kNoWindowFullscreen); }

Status HeadlessShell::Print() { return Fail(kNoWindowPrint); }

Status HeadlessShell::SetTitle(const std::string& title) {
  std::lock_guard lock(mu_);
  title_ = title;
  return Ok();
}

// There is no window to show; the interface is wherever the user opened its address.
void HeadlessShell::ShowWindow() {}

void HeadlessShell::LogError(std::string_view message) { log::Error(message); }

void HeadlessShell::LogWarning(std::string_view message) { log::Warn(message); }

void HeadlessShell::Quit() {
  if (options_.on_quit) options_.on_quit();
}

// ---- dialogs ----

Result<json> HeadlessShell::AskPage(json request, const char* no_page_error) {
  if (!InterfaceAttached()) return Fail(no_page_error);
  const net::ResponseWriter* caller = t_caller;
  return dialogs_.Ask(std::move(request), [caller] { return caller != nullptr && caller->Closed(); });
}

Result<std::string> HeadlessShell::OpenFileDialog(const DialogOptions& options) {
  auto a = AskPage(fileDialogRequest(kDialogOpenFile, options), kNoWindowDialog);
  if (!a) return Fail(a.error());
  return a->get<std::string>();
}

Result<std::vector<std::string>> HeadlessShell::OpenMultipleFilesDialog(const DialogOptions& options) {
  auto a = AskPage(fileDialogRequest(kDialogOpenFiles, options), kNoWindowDialog);
  if (!a) return Fail(a.error());
  return a->get<std::vector<std::string>>();
}

Result<std::string> HeadlessShell::OpenDirectoryDialog(const DialogOptions& options) {
  auto a = AskPage(fileDialogRequest(kDialogOpenDirectory, options), kNoWindowDialog);
  if (!a) return Fail(a.error());
  return a->get<std::string>();
}

Result<std::string> HeadlessShell::SaveFileDialog(const DialogOptions& options) {
  auto a = AskPage(fileDialogRequest(kDialogSaveFile, options), kNoWindowDialog);
  if (!a) return Fail(a.error());
  return a->get<std::string>();
}

Result<std::string> HeadlessShell::MessageDialog(const MessageDialogOptions& options) {
  auto a = MessageDialogWithText(options);
  if (!a) return Fail(a.error());
  return a->button;
}

Result<MessageDialogAnswer> HeadlessShell::MessageDialogWithText(const MessageDialogOptions& options) {
  auto a = AskPage(messageDialogRequest(options), kNoWindowMessageDialog);
  if (!a) return Fail(a.error());
  if (a->is_object()) return MessageDialogAnswer{a->value("button", ""), a->value("text", "")};
  return MessageDialogAnswer{a->get<std::string>(), ""};
}

json HeadlessShell::PendingDialogs() { return dialogs_.Pending(); }

Status HeadlessShell::AnswerDialog(const std::string& requestId, const json& answer) {
  return dialogs_.Answer(requestId, answer);
}

json HeadlessShell::WindowStatus() const {
  std::lock_guard lock(mu_);
  return json{{"windowed", false},
              {"title", title_},
              {"eventStreams", streams_.size()},
              {"eventsDelivered", eventsDelivered_},
              {"launchId", launchId_}};
}

}  // namespace quarnel::app

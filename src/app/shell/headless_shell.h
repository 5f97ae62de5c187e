// The shell without a window: serves the built-in interface files, the operation binding
// ("POST /bind/<Operation>" with the JSON array of arguments, the names of the operations in
// "/bindings.js") and the event stream ("GET /events", server-sent events) on 127.0.0.1.
//
// The server is locked to the one who started the program: every request's Host must name
// this loopback server and an Origin, when sent, must be this server, so other web pages and
// DNS rebinding get 403. The operations and the event stream also need the per-launch secret
// in the "X-Quarnel-Token" header, and nowhere else: no cookie (a browser sends cookies to
// every port of the host, where other programs may listen) and no query parameter. The
// interface files hold no secret and are served without it; the address the program prints
// carries the secret in its "token" parameter for the page, which takes it out of the address,
// keeps it in memory only and sends the header from then on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/page_dialogs.h"
#include "app/shell/shell.h"
#include "base/error.h"
#include "base/net/http.h"
#include "base/net/http_server.h"

namespace quarnel::app {

inline constexpr const char* kShellTokenHeader = "X-Quarnel-Token";
inline constexpr const char* kShellTokenQuery = "token";
// The policy of the interface files: everything from this server, pictures also from blob:
// addresses (the page makes them from checked picture bytes) and data: addresses (the
// program's own pictures, such as the pairing QR code), frames also from loopback
// servers (apps and previews), sound also from data: addresses (speech previews read by the
// program), and the interface itself framed by nobody.
inline constexpr const char* kShellContentSecurityPolicy =
    "default-src 'self'; img-src 'self' blob: data: http://127.0.0.1:*; media-src 'self' data: http://127.0.0.1:*; "
    "frame-src 'self' http://127.0.0.1:* http://localhost:*; "
    "frame-ancestors 'none'";

// The path prefix under which the interface's third-party renderers are served.
inline constexpr const char* kShellVendorPrefix = "/vendor/";

struct HeadlessShellOptions {
  // The folder of the built-in interface files.
  std::string frontend_dir;
  // The folder of the interface's third-party renderers (the diagram and formula packages
  // that setup puts in third_party/web), served under kShellVendorPrefix with the interface's
  // own headers; empty or missing: those paths are not found, and the page shows the sources.
  std::string vendor_dir;
  // The loopback port; 0 picks a free one.
  int port = 0;
  // The per-launch secret to use (one handed over by the program an update replaced); empty:
  // a new one.
  std::string token;
  // Called by Quit (the program then shuts down); may be empty.
  std::function<void()> on_quit;
  // Events kept per connected stream that has not caught up; older ones are dropped.
  size_t stream_backlog = 1024;
  // Wraps the serving of the interface files (the app asset route goes here); requests
  // reach it after the Host and Origin checks, whatever their method.
  net::Middleware asset_middleware;
  // Routes by path prefix that need the per-launch secret header as the operations do (after
  // the same Host and Origin checks); the first prefix a request's path starts with takes it.
  std::vector<std::pair<std::string, net::Handler>> secured_routes;
  // The path prefix (the app asset route) whose GET and HEAD requests may carry "Origin: null":
  // the CORS requests of app pages in an opaque origin. "" lets no such request through.
  std::string opaque_origin_prefix;
  // Operations whose last argument is read from the body as it arrives (see
  // StreamedOperation); their requests may carry kShellStreamedBodyLimit bytes.
  StreamedOperationTable streamed_operations;
};

// Largest body of an operation call; a streamed operation's may be larger (an archive of
// 500 MiB sent as a data URL is about 667 MiB of base64).
inline constexpr size_t kShellBodyLimit = 64u << 20;
inline constexpr size_t kShellStreamedBodyLimit = 720u << 20;

// The content type of a served file by its extension; "application/octet-stream" when the
// extension is not in the built-in table.
std::string shellContentType(std::string_view path);

class HeadlessShell : public Shell {
 public:
  // Binds 127.0.0.1 (the given port or a free one), makes the per-launch secret and starts
  // serving. The operations are called on the connection's own thread.
  static Result<std::unique_ptr<HeadlessShell>> Start(HeadlessShellOptions options,
                                                      OperationTable operations);
  ~HeadlessShell() override;  // Close()
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // The address the window opens: "http://127.0.0.1:<port>/?token=<secret>".
  std::string URL() const;
  const std::string& token() const { return token_; }
  int port() const;
  // The last title set through SetTitle.
  std::string title() const;
  // The number of connected event streams. Takes no lock: services ask it on every event
  // they might make.
  size_t EventStreams() const { return streamCount_.load(std::memory_order_acquire); }

  // Ends every dialog still waiting for the page (they fail with reason) and refuses later
  // ones; the program calls it before it shuts down, so no operation stays blocked.
  void EndDialogs(const std::string& reason);
  // Ends every event stream and stops the server. Later calls do nothing.
  void Close();

  // Shell
  void EmitEvent(const std::string& name, const json& payload) override;
  Result<bool> IsFullscreen() override;
  Status SetFullscreen(bool on) override;
  Status Print() override;
  Status SetTitle(const std::string& title) override;
  void ShowWindow() override;
  void LogError(std::string_view message) override;
  void LogWarning(std::string_view message) override;
  void Quit() override;
  // At least one event stream is connected.
  bool InterfaceAttached() override { return EventStreams() > 0; }
  // With a page attached, dialogs are asked of the page ("shell:dialog-requested") and wait
  // for its answer; without one they fail as a shell without a window does.
  Result<std::string> OpenFileDialog(const DialogOptions& options) override;
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const DialogOptions& options) override;
  Result<std::string> OpenDirectoryDialog(const DialogOptions& options) override;
  Result<std::string> SaveFileDialog(const DialogOptions& options) override;
  Result<std::string> MessageDialog(const MessageDialogOptions& options) override;
  Result<MessageDialogAnswer> MessageDialogWithText(const MessageDialogOptions& options) override;
  json PendingDialogs() override;
  Status AnswerDialog(const std::string& requestId, const json& answer) override;
  // {windowed: false, title, eventStreams, eventsDelivered, launchId}
  json WindowStatus() const override;
  std::optional<InterfaceHandover> Handover() const override { return InterfaceHandover{port(), token_, true}; }
  // A random name of this run of the server (no secret): a page tells by it that the program
  // behind its address was replaced.
  const std::string& launchId() const { return launchId_; }

 private:
  // One connected event stream: the events waiting to be written to it.
  struct Stream {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::string, std::string>> pending;  // guarded by mu; (name, data)
    bool closed = false;                                      // guarded by mu
  };

  HeadlessShell(HeadlessShellOptions options, OperationTable operations, std::string token, std::string launchId);

  void Route(const net::HttpRequest& req, net::ResponseWriter& w);
  // The secured route whose prefix the path starts with, or nullptr.
  const net::Handler* SecuredRoute(std::string_view path) const;
  // An error message when the request must be refused, "" when it may pass. The secret is
  // checked when needs_secret is set.
  std::string Refusal(const net::HttpRequest& req, bool needs_secret) const;
  void ServeBind(const net::HttpRequest& req, net::ResponseWriter& w);
  void ServeStreamedBind(const std::string& name, const StreamedBinding& op, const net::HttpRequest& req,
                         net::ResponseWriter& w);
  // Asks the page through dialogs_ when one is attached.
  Result<json> AskPage(json request, const char* no_page_error);
  void ServeEvents(const net::HttpRequest& req, net::ResponseWriter& w);
  void ServeFile(const net::HttpRequest& req, net::ResponseWriter& w);
  // The interface files behind the asset middleware.
  void ServeFiles(const net::HttpRequest& req, net::ResponseWriter& w);
  // "/bindings.js": hands the names of the bound operations to the page's runtime script,
  // which makes one function for each under window.go.desktopapp.App.
  void ServeBindingNames(net::ResponseWriter& w);
  void ServeRemoteFrame(net::ResponseWriter& w);

  // Constant after construction.
  const HeadlessShellOptions options_;
  const OperationTable operations_;
  const std::string token_;
  const std::string launchId_;
  net::Handler files_;                       // set once by Start: ServeFiles behind the middleware
  std::unique_ptr<net::HttpServer> server_;  // set once by Start

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by mu_
  std::atomic<size_t> streamCount_{0};            // written under mu_ with streams_; read without it
  std::string title_ = "Quarnel";                 // guarded by mu_
  bool closed_ = false;                           // guarded by mu_
  uint64_t eventsDelivered_ = 0;                  // guarded by mu_; events written to streams
  PageDialogs dialogs_{[this](const std::string& name, const json& payload) { EmitEvent(name, payload); }};
};

}  // namespace quarnel::app

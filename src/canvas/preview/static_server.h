// The loopback static file server behind the preview of one web project, and the runtime
// record that keeps it with its status lines.
//
// The server shows one project folder to the interface, which puts it in a frame. It answers
// only requests addressed to a loopback name with its own port (so that a page on another
// site cannot reach it through a rebound name) that carry the server's capability (so that
// another local user or a sandboxed command, which can connect to any loopback port, reads
// nothing), sends no cross-origin permission, never leaves the folder (no ".." segment, no
// link that resolves outside it), never shows a hidden name (".env", ".git") and is not cached.
//
// The capability is a random 128-bit value made for each server: it travels in the address
// handed out ("?quarnelPreview=<hex>"), and the first answer to a request carrying it sets an
// HttpOnly cookie named for the port, so that the page's own requests, which name absolute
// paths ("/assets/app.js") without the query, are let through too. A server started again
// has a new capability: addresses and cookies of the one before it no longer open anything.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/http_server.h"

namespace quarnel::canvas {

// At most this many status lines are handed out with a preview status.
inline constexpr size_t kCanvasPreviewLogLimit = 128;

// The query parameter of a preview address that carries the server's capability.
inline constexpr std::string_view kCanvasPreviewCapabilityQuery = "quarnelPreview";

// The name of the cookie that carries the capability of the server on `port`:
// "quarnel_preview_<port>". Cookies are not kept apart by port, so each server has its own.
std::string canvasPreviewCookieName(int port);

// The address without its capability parameter (other parameters stay, in their order): what
// may be written to a state file. A server's capability dies with it, so nothing is lost.
std::string canvasPreviewURLWithoutCapability(std::string_view url);

// The handler of the static server over `rootPath` listening on `port` with `capability`:
// GET and HEAD of every path. Each answer carries "Cache-Control: no-store, max-age=0",
// "Pragma: no-cache", "Expires: 0", "X-Content-Type-Options: nosniff" and
// "Referrer-Policy: strict-origin-when-cross-origin". In this order:
// - a Host other than 127.0.0.1, localhost or [::1] with the port is refused (403);
// - a request carrying the capability neither in the query parameter nor in the port's
//   cookie is refused (403, whatever its method and path); one that carries it in the query
//   is answered with "Set-Cookie: quarnel_preview_<port>=<capability>; Path=/; HttpOnly;
//   SameSite=Strict";
// - a method other than GET and HEAD is refused (405);
// - a path with a segment that begins with "." (".env", ".git", "..") other than
//   ".well-known", or one that leads out of the folder, also through a symbolic link, is not
//   found (404).
// A folder answers with its "index.html" when present, else with a listing that leaves out
// the names a request could not open (those beginning with ".", except ".well-known"); a
// folder asked for without the final "/" is redirected to it, its query kept.
net::Handler canvasStaticPreviewHandler(std::string rootPath, int port, std::string capability);

// One running preview server of a project.
class canvasPreviewRuntime {
 public:
  // Serves the bound listener over the folder with a new capability from the kernel's random
  // source (no server when that fails); the server accepts on a task of its own.
  static Result<std::shared_ptr<canvasPreviewRuntime>> start(std::string projectID, std::string rootPath,
                                                             net::TcpListener listener);
  ~canvasPreviewRuntime();
  canvasPreviewRuntime(const canvasPreviewRuntime&) = delete;
  canvasPreviewRuntime& operator=(const canvasPreviewRuntime&) = delete;

  const std::string& projectID() const { return projectID_; }
  const std::string& rootPath() const { return rootPath_; }
  const std::string& mode() const { return mode_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/?quarnelPreview=<capability>": the address that opens the
  // preview. It is handed out to the interface and to AI clients, never logged.
  std::string url() const;

  void appendLog(std::string line);
  // The last `limit` status lines in the order they were added.
  std::vector<std::string> logs(size_t limit = kCanvasPreviewLogLimit) const;
  // The error text of the serving failure, or "".
  std::string serveError() const;

  // True while the server exists, has not been stopped and has not stopped accepting.
  bool alive() const;
  // Serving stopped for good: the error text is added to the status lines and the server is
  // no longer alive. Called by the server's accept task.
  void recordServeFailure(const Error& err);

  // Stops the server once (graceful shutdown limited to 1 s, then close) and waits for its
  // tasks. Never call it holding a lock that a request handler or the accept task might take.
  void stop();

 private:
  canvasPreviewRuntime(std::string projectID, std::string rootPath, int port, std::string capability);

  // Constant after construction.
  const std::string projectID_;
  const std::string rootPath_;
  const std::string mode_ = "static";
  const int port_;
  const std::string capability_;  // 32 hex digits of 16 random bytes

  mutable std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
  std::string serveError_;         // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  // Declared last: destroyed (and its tasks joined) before the fields its callback uses.
  std::unique_ptr<net::HttpServer> server_;  // guarded by mu_; taken out by stop
};

}  // namespace quarnel::canvas

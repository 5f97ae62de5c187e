// The loopback static file server behind the preview of one web project, and the runtime
// record that keeps it with its status lines.
//
// The server shows one project folder to the interface, which puts it in a frame. It answers
// only requests addressed to a loopback name with its own port (so that a page on another
// site cannot reach it through a rebound name), sends no cross-origin permission, never
// leaves the folder (no ".." segment, no link that resolves outside it) and is not cached.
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

// The handler of the static server over `rootPath` listening on `port`: GET and HEAD of every
// path. Each answer carries "Cache-Control: no-store, max-age=0", "Pragma: no-cache",
// "Expires: 0" and "X-Content-Type-Options: nosniff". A Host other than 127.0.0.1, localhost
// or [::1] with the port is refused (403). A path with a ".." segment or one that leads out
// of the folder, also through a symbolic link, is not found (404). A folder answers with its
// "index.html" when present, else with a listing; a folder asked for without the final "/"
// is redirected to it.
net::Handler canvasStaticPreviewHandler(std::string rootPath, int port);

// One running preview server of a project.
class canvasPreviewRuntime {
 public:
  // Serves the bound listener over the folder; the server accepts on a task of its own.
  static Result<std::shared_ptr<canvasPreviewRuntime>> start(std::string projectID, std::string rootPath,
                                                             net::TcpListener listener);
  ~canvasPreviewRuntime();
  canvasPreviewRuntime(const canvasPreviewRuntime&) = delete;
  canvasPreviewRuntime& operator=(const canvasPreviewRuntime&) = delete;

  const std::string& projectID() const { return projectID_; }
  const std::string& rootPath() const { return rootPath_; }
  const std::string& mode() const { return mode_; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>/".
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
  canvasPreviewRuntime(std::string projectID, std::string rootPath, int port);

  // Constant after construction.
  const std::string projectID_;
  const std::string rootPath_;
  const std::string mode_ = "static";
  const int port_;

  mutable std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
  std::string serveError_;         // guarded by mu_
  bool failed_ = false;            // guarded by mu_
  bool stopped_ = false;           // guarded by mu_
  // Declared last: destroyed (and its tasks joined) before the fields its callback uses.
  std::unique_ptr<net::HttpServer> server_;  // guarded by mu_; taken out by stop
};

}  // namespace quarnel::canvas

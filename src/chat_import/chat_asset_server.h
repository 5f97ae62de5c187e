// The loopback server that hands chat-canvas attachments to the interface through signed,
// expiring URLs. The Canvas service starts it on first use and closes it with the Canvas.
//
// The server knows nothing of canvases: it checks the method, the Host, the path, the expiry
// and the signature, then asks the opener it was given at start for the attachment and
// streams the open file (ranges, conditional requests, HEAD). A URL is a bearer capability
// for an hour, so the server logs no request and no error text carries one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/net/http.h"
#include "base/time.h"

namespace quarnel::net {
class HttpServer;
class ResponseWriter;
class TcpListener;
}  // namespace quarnel::net

namespace quarnel::chat_import {

// What the Canvas answers for one attachment of a request that passed the signature check.
struct chatAssetOpened {
  enum class Outcome {
    kOpened,       // `fd` is the attachment, open for reading
    kNotFound,     // no such chat canvas, or the file cannot be opened beneath its folder
    kInvalidPath,  // the path is not its own normal form or not an attachment path
  };
  Outcome outcome = Outcome::kNotFound;
  UniqueFD fd;
};
// Opens the attachment `path` of the chat canvas `canvasID` (both as the URL carried them).
using chatAssetOpener = std::function<chatAssetOpened(const std::string& canvasID, const std::string& path)>;

// HMAC-SHA256 under `key` over "<len>:<canvas id><len>:<path><len>:<expires>" (byte
// lengths in decimal), in lower-case hexadecimal.
std::string chatAssetSignature(std::string_view key, std::string_view canvasID, std::string_view path,
                               std::string_view expires);
// The text chatAssetSignature signs.
std::string chatAssetSignedText(std::string_view canvasID, std::string_view path, std::string_view expires);

// How long an issued URL stays valid.
inline constexpr int64_t kChatAssetURLLifetimeSeconds = 3600;

class canvasChatAssetServer {
 public:
  // Listens on "127.0.0.1:0", draws the 32-byte key from the kernel (a failure closes the
  // listener and is returned) and starts serving. `clock` reads the time of expiry checks.
  static Result<std::unique_ptr<canvasChatAssetServer>> Start(chatAssetOpener opener, Clock* clock);
  // The same with a given key (tests cross-check signatures with it).
  static Result<std::unique_ptr<canvasChatAssetServer>> StartWithKey(chatAssetOpener opener, Clock* clock,
                                                                    std::string key);
  ~canvasChatAssetServer();
  canvasChatAssetServer(const canvasChatAssetServer&) = delete;
  canvasChatAssetServer& operator=(const canvasChatAssetServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  bool closed() const;

  // "http://<address>/asset?" and the form-encoded query of canvas, expires, path and
  // signature (in that, sorted, order); "附件服务已关闭" once closed.
  Result<std::string> signedURL(std::string_view canvasID, std::string_view path, int64_t expires) const;

  // The server's one handler, for every path.
  void ServeHTTP(const net::HttpRequest& req, net::ResponseWriter& w);

  // Marks the server closed and overwrites the key with zero bytes, then shuts the HTTP
  // server down (at most 1 s) and closes it. A closed server issues and accepts no URL.
  void close();

 private:
  canvasChatAssetServer(chatAssetOpener opener, Clock* clock, std::string secret);
  static Result<std::unique_ptr<canvasChatAssetServer>> serve(net::TcpListener listener, chatAssetOpener opener,
                                                              Clock* clock, std::string key);

  // Constant after construction.
  const chatAssetOpener opener_;
  Clock* const clock_;
  std::string address_;  // set once, before serving starts
  std::string port_;     // the port of address_, as text

  mutable std::shared_mutex mu_;
  std::string secret_;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_

  // Last, so that it stops (and its handlers end) before the fields above go.
  std::unique_ptr<net::HttpServer> server_;  // owns its own synchronization
};

}  // namespace quarnel::chat_import

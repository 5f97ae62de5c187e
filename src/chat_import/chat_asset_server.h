// The loopback server that hands chat-canvas attachments to the interface through signed,
// expiring URLs. The Canvas service starts it on first use and closes it with the Canvas.
//
// This holds the server's state and its close; issuing URLs and serving attachments come
// with the chat archive import.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

namespace quarnel::net {
class HttpServer;
}

namespace quarnel::chat_import {

class canvasChatAssetServer {
 public:
  // `secret` is the 32-byte signing key, kept only in memory.
  canvasChatAssetServer(std::unique_ptr<net::HttpServer> server, std::string address, std::string secret);
  ~canvasChatAssetServer();
  canvasChatAssetServer(const canvasChatAssetServer&) = delete;
  canvasChatAssetServer& operator=(const canvasChatAssetServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  bool closed() const;

  // Marks the server closed and overwrites the key with zero bytes, then shuts the HTTP
  // server down (at most 1 s) and closes it. A closed server issues and accepts no URL.
  void close();

 private:
  // Constant after construction.
  const std::string address_;

  std::unique_ptr<net::HttpServer> server_;  // owns its own synchronization

  mutable std::shared_mutex mu_;
  std::string secret_;   // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace quarnel::chat_import

#include "chat_import/chat_asset_server.h"

#include <chrono>
#include <mutex>

#include <openssl/crypto.h>

#include "base/net/http_server.h"

namespace quarnel::chat_import {

canvasChatAssetServer::canvasChatAssetServer(std::unique_ptr<net::HttpServer> server, std::string address,
                                             std::string secret)
    : address_(std::move(address)), server_(std::move(server)), secret_(std::move(secret)) {}

canvasChatAssetServer::~canvasChatAssetServer() { close(); }

bool canvasChatAssetServer::closed() const {
  std::shared_lock lock(mu_);
  return closed_;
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

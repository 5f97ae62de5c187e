// The transport from a web origin to its loopback backend: HTTP/1.1 over a pool of kept-alive
// connections, numeric addresses only (no name lookup, no outgoing proxy), request bodies
// streamed out and response bodies streamed in.
#pragma once

#include <chrono>
#include <memory>

#include "base/net/reverse_proxy.h"

namespace quarnel::net {

struct BackendTransportOptions {
  std::chrono::milliseconds dial_timeout{2000};
  std::chrono::seconds keep_alive{30};
  size_t max_idle = 32;
  size_t max_idle_per_host = 16;
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds response_header_timeout{60000};
  size_t max_response_head_bytes = 1 << 20;
};

class BackendTransport final : public RoundTripper {
 public:
  explicit BackendTransport(BackendTransportOptions options = {});
  ~BackendTransport() override;
  BackendTransport(const BackendTransport&) = delete;
  BackendTransport& operator=(const BackendTransport&) = delete;

  Result<BackendResponse> RoundTrip(OutRequest& request) override;
  // Closes every idle connection; connections in use are closed when their answer ends.
  void CloseIdleConnections() override;
  // Idle connections held now (for tests).
  size_t IdleCount() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quarnel::net

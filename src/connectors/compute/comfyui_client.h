// The program's one way of talking to a ComfyUI compute server: discovery of its version,
// devices, model folders and node types; JSON exchanges; history records; progress of a
// prompt over the WebSocket; cancelling a prompt.
//
// A client holds only its base URL, its settings and the instance's bearer token; it has no
// mutable state and may be used from several threads at once. Connections are never reused:
// every request opens its own, and for a plain-HTTP server every connection first looks the
// host up again and goes only to the addresses just found private (comfyui_network.h). No
// redirect is followed. The token is sent only in the Authorization header to the server
// itself and masked in every answer body that is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_client_form.h"
#include "base/net/url.h"
#include "base/net/websocket_client.h"
#include "base/time.h"
#include "connectors/compute/comfyui_network.h"
#include "connectors/connector_credentials.h"
#include "connectors/connector_instance.h"
#include "connectors/connector_jobs.h"

namespace quarnel::connectors {

// What a successful discovery found; stored by the compute instances under "discovery".
struct CanvasComputeDiscovery {
  std::string ComfyUIVersion;
  std::vector<std::string> Devices;
  std::map<std::string, std::vector<std::string>> Models;
  std::vector<std::string> NodeTypes;
  std::string DiscoveredAt;

  bool operator==(const CanvasComputeDiscovery&) const = default;
};
// Keys comfyuiVersion, devices, models, nodeTypes, discoveredAt, each left out when empty.
ordered_json canvasComputeDiscoveryToJSON(const CanvasComputeDiscovery& d);
CanvasComputeDiscovery canvasComputeDiscoveryFromJSON(const json& v);

// A ComfyUI answer whose status is not 2xx: the status, the body with the token masked
// (cloudRedactJSONOrText) and the Content-Type as sent. As an error its text is
// "ComfyUI HTTP <status>: <body>".
struct canvasComputeHTTPError {
  int Status = 0;
  std::string Body;
  std::string ContentType;

  Error toError() const;
};
// The first such answer in the failure's chain.
std::optional<canvasComputeHTTPError> asCanvasComputeHTTPError(const Error& err);

// True when the failure was reported before any answer arrived: a transport failure of the
// HTTP client, a refusal of the private dial, the refused redirect, a time-out, a cancelled
// token, or any network error. Failures made after an answer arrived (a non-2xx status, an
// oversized or undecodable body) are not.
bool canvasComputeRequestLevelFailure(const Error& err);

// COMPUTE_SERVER_OFFLINE for a request-level failure, else the given code and message; both
// recoverable, connector "compute", the failure as cause.
Error canvasComputeRemoteError(std::string_view code, std::string_view message, const Error& cause);

// A decoded WebSocket message for one prompt: "progress" with data.value of data.max moves
// the job's bar from 10 % to 80 % (stage "running"); everything else is ignored.
void updateCanvasComputeProgress(const json& message, std::string_view promptID, const canvasConnectorJobHandle& job);

// History records: see comfyui_history.h.

// The bounded queue of decoded WebSocket messages: the reader offers without waiting (a
// full queue drops the message) and closes the queue when reading ends.
class canvasComputeMessageQueue {
 public:
  explicit canvasComputeMessageQueue(size_t capacity) : capacity_(capacity) {}
  // False when the queue is full or closed (the message is dropped).
  bool TryPush(json message);
  // The next message; nullopt once the queue is closed and empty, or when the token ends
  // or `wait` passes first.
  std::optional<json> Pop(const CancelToken& cancel, std::chrono::milliseconds wait);
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> items_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

// One WebSocket connection of a workflow run with its reader task. Closing it (or destroying
// it) ends the reader and joins it; the queue is closed when the reader ends.
class canvasComputeWebSocket {
 public:
  canvasComputeWebSocket(std::unique_ptr<net::WebSocketConnection> conn, size_t capacity);
  ~canvasComputeWebSocket();
  canvasComputeWebSocket(const canvasComputeWebSocket&) = delete;
  canvasComputeWebSocket& operator=(const canvasComputeWebSocket&) = delete;

  canvasComputeMessageQueue& messages() { return *queue_; }
  std::shared_ptr<canvasComputeMessageQueue> sharedMessages() const { return queue_; }
  void Close();

 private:
  std::unique_ptr<net::WebSocketConnection> conn_;
  std::shared_ptr<canvasComputeMessageQueue> queue_;
  std::thread reader_;
  std::once_flag closeOnce_;
};

// Settings of a client; the defaults are the production values, tests shorten them or
// replace the resolver and the clock.
struct canvasComfyUIClientOptions {
  canvasComputeResolver resolver;  // empty: the system resolver
  Clock* clock = nullptr;          // empty: the system clock
  std::string caFile;              // certificate authorities in place of the system's (tests)
  std::chrono::milliseconds exchangeTimeout{120000};
  std::chrono::milliseconds connectTimeout{30000};
  std::chrono::seconds keepAlive{30};
  std::chrono::milliseconds handshakeTimeout{45000};
  std::chrono::milliseconds bestEffortCancelTimeout{10000};
  size_t messageQueueCapacity = 16;
};

// The largest JSON answer read, in bytes.
inline constexpr size_t kCanvasComputeMaxJSONBytes = 32u * 1024 * 1024;

class canvasComfyUIClient {
 public:
  canvasComfyUIClient(net::URL base, std::string token, canvasComfyUIClientOptions options);

  const net::URL& base() const { return base_; }
  bool hasToken() const { return !token_.empty(); }
  // The token, only for masking it in what is kept or shown.
  const std::string& redactionToken() const { return token_; }

  // The absolute URL of a request path (optionally with a query) under the base path.
  std::string endpoint(std::string_view requestPath) const;

  // Sends one request with the client's headers and hands the answer's body to `onChunk` as
  // it arrives (returning false stops reading without an error); the answer's status and
  // headers come back. A redirect answer ends it with "ComfyUI 请求不自动跟随重定向".
  Result<net::ClientResponse> request(const CancelToken& cancel, std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body, std::string_view contentType,
                                      const std::function<bool(std::string_view)>& onChunk) const;

  // A multipart/form-data POST (the usual Accept, User-Agent and Authorization headers) under
  // the same rules. A part reader's error ends the transfer (the caller that made the reader
  // knows its own failure).
  Result<net::ClientResponse> requestForm(const CancelToken& cancel, std::string_view path,
                                          const std::vector<net::ClientFormPart>& parts,
                                          const std::function<bool(std::string_view)>& onChunk) const;

  // A GET of a file: User-Agent and Authorization only (no Accept, no Content-Type). `onHead`
  // sees the status and headers before any body byte; returning false ends the transfer.
  Result<net::ClientResponse> fetch(const CancelToken& cancel, std::string_view path,
                                    const std::function<bool(const net::ClientResponse&)>& onHead,
                                    const std::function<bool(std::string_view)>& onChunk) const;

  // A JSON exchange: `send` (when given) encoded as the body, "Content-Type:
  // application/json" always; at most 32 MiB read ("ComfyUI JSON 响应过大" beyond); a 2xx
  // answer with a body decoded (exact numbers) into `out` when given; any other status a
  // canvasComputeHTTPError.
  Status readJSON(const CancelToken& cancel, std::string_view method, std::string_view path, const json* send,
                  json* out) const;

  Result<CanvasComputeDiscovery> Discover(const CancelToken& cancel) const;

  // Opens the run's WebSocket ("/ws?clientId=..."); nothing when it cannot be opened (the
  // caller then polls the history alone).
  std::unique_ptr<canvasComputeWebSocket> openWebSocket(const CancelToken& cancel, std::string_view clientID) const;

  Status cancelPrompt(const CancelToken& cancel, std::string_view promptID) const;
  // cancelPrompt under a token of its own with the best-effort time-out; outcome ignored.
  void cancelPromptBestEffort(std::string_view promptID) const;

  // "/history?max_items=<n>" and "/history/<id>" as sets of history records.
  Result<std::map<std::string, json>> listHistory(const CancelToken& cancel, int maxItems) const;
  Result<std::map<std::string, json>> historyRecord(const CancelToken& cancel, std::string_view promptID) const;

 private:
  struct Exchange {
    std::string_view method;
    std::string_view path;
    const std::optional<std::string>* body = nullptr;
    std::string_view contentType;
    bool accept = true;
    const std::vector<net::ClientFormPart>* form = nullptr;
    const std::function<bool(const net::ClientResponse&)>* onHead = nullptr;
  };
  Result<net::ClientResponse> perform(const CancelToken& cancel, const Exchange& ex,
                                      const std::function<bool(std::string_view)>& onChunk) const;

  const net::URL base_;
  const std::string token_;
  const canvasComfyUIClientOptions options_;
};

// Builds the client of a compute instance: the base URL checked, the network target
// checked, the bearer token read from the store when the instance has a credential
// (COMPUTE_CREDENTIAL_UNAVAILABLE "无法读取算力服务器 Token" when it can't be read).
Result<std::shared_ptr<canvasComfyUIClient>> newComfyUIClient(const CancelToken& cancel,
                                                              canvasConnectorSecureCredentialStore& credentials,
                                                              const canvasConnectorPersistedInstance& instance,
                                                              canvasComfyUIClientOptions options = {});

}  // namespace quarnel::connectors

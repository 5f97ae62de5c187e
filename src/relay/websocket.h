// The relay's two WebSocket channels ("primary" and "secondary") and the outbox of responses
// that wait for the relay's acknowledgement. One manager per agent run; its session id and
// epoch stay the same across reconnects.
//
// Per connection the channel thread runs the socket (reads, and the writes the write thread
// hands it); every other thread only queues frames (trySend), which never blocks, or asks for
// the shutdown. mu_ guards the channel table and the outbox and is never held while a frame
// is queued or a connection is shut down.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/net/websocket_client.h"
#include "base/time.h"
#include "cloud/cloud_api_records.h"
#include "cloud/official_mcp_wire.h"

namespace quarnel::relay {

class OfficialMCPAgent;
class OfficialMCPSignal;

inline constexpr const char* kOfficialMCPSubprotocol = "quarnel.official-mcp.v2";
inline constexpr const char* kOfficialMCPConnectPath = "/api/v1/quarnel/mcp/official/connect";
inline constexpr size_t kOfficialMCPWSSendQueue = 128;
inline constexpr size_t kOfficialMCPWSMaxRequestBody = 8u << 20;  // 8 MiB
inline constexpr size_t kOfficialMCPWSMaxMessage = 17825796;       // the largest frame

// "wss://host/api/v1/quarnel/mcp/official/connect?channel_id=…&client_kind=chatgpt&…".
Result<std::string> buildOfficialMCPWebSocketURL(std::string_view base, std::string_view deviceID,
                                                 std::string_view sessionID, int64_t epoch, std::string_view channelID);
// QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED is 1, true, yes or on (trimmed, any case).
bool officialMCPWebSocketDisabled();
// No error, or a text holding "not ready", "disabled", "unavailable" or "context canceled".
bool isExpectedOfficialMCPWSConnectError(const Error* err);
// "session-" and 24 random bytes in URL-safe base64 without padding; an error when the
// kernel's random source fails.
Result<std::string> randomOfficialMCPWSSessionID();

class OfficialMCPWebSocketManager;

class OfficialMCPDesktopWSConnection : public std::enable_shared_from_this<OfficialMCPDesktopWSConnection> {
 public:
  OfficialMCPDesktopWSConnection(OfficialMCPWebSocketManager& manager, std::unique_ptr<net::WebSocketConnection> conn,
                                 std::string channelID, std::string baseURL);
  const std::string& channelID() const { return channelID_; }
  // Queues a frame without waiting; false when shut down, or when the queue is full (which
  // shuts the connection down with 1013 "send queue full").
  bool trySend(cloud::OfficialMCPWireMetadata header, std::string body);
  // Once: ends the write loop and, with sendClose, sends the closing frame (1 s) and closes.
  void shutdown(uint16_t code, const std::string& reason, bool sendClose = true);
  bool done();
  // hello, the read loop on this thread, the write loop on a thread of its own.
  void run();

 private:
  struct Outbound {
    cloud::OfficialMCPWireMetadata header;
    std::string body;
  };
  void writeLoop();
  // false ends the read loop
  bool onMessage(net::WebSocketMessage message);
  void handleRequest(cloud::OfficialMCPWireFrame frame);

  OfficialMCPWebSocketManager& manager_;
  std::unique_ptr<net::WebSocketConnection> conn_;
  const std::string channelID_;
  const std::string baseURL_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Outbound> send_;  // guarded by mu_
  bool done_ = false;           // guarded by mu_
};

class OfficialMCPWebSocketManager : public std::enable_shared_from_this<OfficialMCPWebSocketManager> {
 public:
  // Fails (and the run goes without channels) when no session id can be made.
  static Result<std::shared_ptr<OfficialMCPWebSocketManager>> Create(std::shared_ptr<OfficialMCPAgent> agent,
                                                                     CancelToken ctx);
  // The two channel loops and the resend loop; the signal closes when all three ended.
  std::shared_ptr<OfficialMCPSignal> start();

  OfficialMCPAgent& agent() { return *agent_; }
  const CancelToken& ctx() const { return ctx_; }
  const std::string& sessionID() const { return sessionID_; }
  int64_t epoch() const { return epoch_; }

  // ---- outbox ----
  struct Submitted {
    std::shared_ptr<OfficialMCPSignal> acked;
    bool sent = false;
  };
  Submitted submitResponse(const cloud::OfficialMCPRespondRequest& response);
  void ackResponse(std::string_view requestID);
  void resendPendingResponses();
  size_t pendingCount();
  int64_t pendingBytes();

  // ---- channels ----
  void registerChannel(const std::shared_ptr<OfficialMCPDesktopWSConnection>& conn);
  void unregisterChannel(const std::shared_ptr<OfficialMCPDesktopWSConnection>& conn);
  std::vector<std::shared_ptr<OfficialMCPDesktopWSConnection>> healthyChannels();

 private:
  OfficialMCPWebSocketManager(std::shared_ptr<OfficialMCPAgent> agent, CancelToken ctx, std::string sessionID,
                              int64_t epoch);
  struct PendingEntry {
    cloud::OfficialMCPRespondRequest response;
    std::shared_ptr<OfficialMCPSignal> acked;
    SystemTime lastSent{};
    bool everSent = false;
    SystemTime expires{};
    int64_t size = 0;
  };
  bool sendPendingResponse(const std::string& id, const std::shared_ptr<PendingEntry>& entry);
  void retryPendingResponses();
  void runChannel(std::string channelID, size_t baseIndex);
  // connected time (zero when it did not connect) and the attempt's error
  std::pair<Duration, Status> connectAndRunChannel(const std::string& channelID, size_t baseIndex);

  std::shared_ptr<OfficialMCPAgent> agent_;
  CancelToken ctx_;
  const std::string sessionID_;
  const int64_t epoch_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<OfficialMCPDesktopWSConnection>> channels_;
  std::map<std::string, std::shared_ptr<PendingEntry>> pending_;
  int64_t pendingBytes_ = 0;
};

}  // namespace quarnel::relay

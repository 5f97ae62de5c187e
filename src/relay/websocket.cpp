/*
 * Keeps a primary and a secondary WebSocket channel open to the hosted relay and answers the
 * requests that arrive on them. The manager gives both channels one session id and epoch and
 * redials each after a jittered backoff; a connection pairs its read loop with a writer thread fed
 * by a bounded queue. A request is accepted on the channel it came in on, then executed and
 * delivered in tasks of the agent. Responses submitted to the manager stay in an outbox keyed by
 * request id until they are acknowledged or expire, so whichever channel is alive can carry them.
 * Cancelling the manager's context ends its loops.
 */
#include "relay/websocket.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/test_switches.h"
#include "base/net/http.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "relay/agent.h"
#include "relay/relay.h"

namespace quarnel::relay {

using cloud::OfficialMCPRespondRequest;
using cloud::OfficialMCPWireMetadata;
using Steady = std::chrono::steady_clock;

namespace {

// Both limits hold at once: 64 tiny responses fill the outbox, and so do two bodies of 16 MiB.
// Only bodies are counted, not headers.
constexpr size_t kOutboxEntries = 64;
constexpr int64_t kOutboxBytes = 32ll << 20;  // 33,554,432 bytes

int64_t unixMillis(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Leaves Version, SessionID, Epoch and ChannelID unset so that trySend fills them in for the
// channel that carries the frame; a resend on the other channel then bears that channel's id. The
// body travels beside the header.
OfficialMCPWireMetadata responseFrame(const std::string& id, const OfficialMCPRespondRequest& r) {
  OfficialMCPWireMetadata m;
  m.Type = "response";
  m.RequestID = id;
  m.StatusCode = r.statusCode;
  m.Headers = r.headers;
  m.DurationMS = r.durationMs;
  m.ErrorCode = r.errorCode;
  m.ErrorMessage = r.errorMessage;
  m.CanvasKind = r.canvasKind;
  m.PromptVersion = r.promptVersion;
  m.ImplicitCanvas = r.implicitCanvasID;
  m.ApprovalNeeded = r.approvalRequired;
  m.ApprovalResult = r.approvalResult;
  if (r.trace) m.Trace = *r.trace;
  return m;
}

}  // namespace

// ---- Pure rules ----

Result<std::string> buildOfficialMCPWebSocketURL(std::string_view base, std::string_view deviceID,
                                                 std::string_view sessionID, int64_t epoch, std::string_view channelID) {
  std::string trimmed = TrimSpace(base);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto u = net::ParseURL(trimmed);
  if (!u || u->host.empty()) return Fail("invalid official MCP websocket base URL");
  // The scheme keeps its security level: http becomes ws, https becomes wss, and a base already
  // given as ws or wss stays as it is.
  std::string scheme = ToLower(u->scheme);
  if (scheme == "http") {
    scheme = "ws";
  } else if (scheme == "https") {
    scheme = "wss";
  } else if (scheme != "ws" && scheme != "wss") {
    return Fail("unsupported official MCP websocket scheme");
  }
  // Parameters of the base survive, repeated ones included, but the five assigned below replace
  // values of the same name. The map sorts by key, so "?x=a&epoch=1&x=b" with epoch 7 ends in
  // "epoch=7&session_id=...&x=a&x=b".
  std::map<std::string, std::vector<std::string>> query;
  for (auto& [k, v] : u->Query()) query[k].push_back(v);
  query["device_id"] = {TrimSpace(deviceID)};
  query["client_kind"] = {"chatgpt"};
  query["session_id"] = {std::string(sessionID)};
  query["epoch"] = {std::to_string(epoch)};
  query["channel_id"] = {std::string(channelID)};
  std::string encoded;
  for (const auto& [k, values] : query) {
    for (const std::string& v : values) {
      if (!encoded.empty()) encoded += "&";
      encoded += net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
  }
  std::string userinfo;
  if (u->hasUser) {
    userinfo = net::QueryEscape(u->username);
    if (u->hasPassword) userinfo += ":" + net::QueryEscape(u->password);
    userinfo += "@";
  }
  return scheme + "://" + userinfo + u->host + kOfficialMCPConnectPath + "?" + encoded;
}

// Read again on each connection attempt instead of being cached. An unset variable, or other text
// such as "0", leaves the channels on.
bool officialMCPWebSocketDisabled() {
  const char* raw = std::getenv("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED");
  if (raw == nullptr) return false;
  const std::string v = ToLower(TrimSpace(raw));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// Tells runChannel which failures to keep out of the log. The match is on lower-cased text, and
// several phrases come from the messages connectAndRunChannel builds, so rewording one there can
// turn a quiet retry into a warning on every attempt. No error counts as expected.
bool isExpectedOfficialMCPWSConnectError(const Error* err) {
  if (err == nullptr) return true;
  const std::string text = ToLower(err->text());
  for (const char* phrase : {"not ready", "disabled", "unavailable", "context canceled"}) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> randomOfficialMCPWSSessionID() {
  // 24 bytes encode to exactly 32 Base64 characters without padding, so the id is 40 characters
  // long with its prefix. Swapping '+' and '/' for '-' and '_' gives the URL-safe alphabet, as the
  // id is sent in the connect query.
  auto bytes = RandomBytes(24);
  if (!bytes) return Fail(bytes.error());
  std::string text = Base64Encode(*bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "session-" + text;
}

// ---- Connection ----

OfficialMCPDesktopWSConnection::OfficialMCPDesktopWSConnection(OfficialMCPWebSocketManager& manager,
                                                               std::unique_ptr<net::WebSocketConnection> conn,
                                                               std::string channelID, std::string baseURL)
    : manager_(manager), conn_(std::move(conn)), channelID_(std::move(channelID)), baseURL_(std::move(baseURL)) {}

// Turns true when shutdown begins, which may be before the socket itself is closed.
bool OfficialMCPDesktopWSConnection::done() {
  std::lock_guard lock(mu_);
  return done_;
}

// True means queued, not written: writeLoop does the sending later. A full queue means the writer
// cannot keep up, so the connection is given up and false lets the caller try another channel.
bool OfficialMCPDesktopWSConnection::trySend(OfficialMCPWireMetadata header, std::string body) {
  if (!conn_) return false;
  header.Version = 2;
  if (header.SessionID.empty()) header.SessionID = manager_.sessionID();
  if (header.Epoch == 0) header.Epoch = manager_.epoch();
  if (header.ChannelID.empty()) header.ChannelID = channelID_;
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    if (send_.size() < kOfficialMCPWSSendQueue) {
      send_.push_back(Outbound{std::move(header), std::move(body)});
      cv_.notify_all();
      return true;
    }
  }
  // Called after the block above has released mu_, because shutdown takes that lock itself.
  shutdown(1013, "send queue full");
  return false;
}

// The first call wins: later ones return at once, so its code and reason are the ones used.
// Callers pass sendClose as false after a failed ping or write, when a close frame has little
// chance of getting through.
void OfficialMCPDesktopWSConnection::shutdown(uint16_t code, const std::string& reason, bool sendClose) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    cv_.notify_all();
  }
  // Closing happens outside mu_, so a slow close handshake does not block done() or trySend in
  // other threads.
  if (!conn_) return;
  if (sendClose) {
    conn_->CloseWith(code, reason,
                     std::chrono::duration_cast<std::chrono::milliseconds>(manager_.agent().timings.closeDeadline));
  } else {
    conn_->Close();
  }
}

// Blocks until the connection has ended and its writer has been joined. The writer's copy of self
// keeps the object alive for as long as that thread runs.
void OfficialMCPDesktopWSConnection::run() {
  auto self = shared_from_this();
  std::thread writer([self] { self->writeLoop(); });
  OfficialMCPWireMetadata hello;
  hello.Type = "hello";
  // Queued before Serve starts reading, so the hello goes ahead of any answer to a received frame.
  trySend(hello, "");
  net::WebSocketServeHandlers handlers;
  handlers.on_message = [this](net::WebSocketMessage m) {
    // Frames still arriving after shutdown are dropped. The result can be ignored because
    // onMessage has already shut the connection down when it returns false.
    if (!done()) (void)onMessage(std::move(m));
  };
  (void)conn_->Serve(handlers,
                     std::chrono::duration_cast<std::chrono::milliseconds>(manager_.agent().timings.readDeadline));
  // Sets done_ and wakes the writer when the peer ended the connection; without it the join below
  // could wait on a writer that is still waiting for work. It does nothing if a shutdown came
  // first.
  shutdown(1000, "connection closed");
  writer.join();
}

// Sends queued frames in order and pings when the queue is empty at the due time, so waiting
// frames go ahead of a due ping. On shutdown it returns without flushing; responses from the
// outbox remain there and can be sent again on another connection.
void OfficialMCPDesktopWSConnection::writeLoop() {
  const auto& timings = manager_.agent().timings;
  const auto writeDeadline = std::chrono::duration_cast<std::chrono::milliseconds>(timings.writeDeadline);
  auto nextPing = Steady::now() + timings.pingInterval;
  for (;;) {
    std::optional<Outbound> out;
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, nextPing, [&] { return done_ || !send_.empty(); });
      if (done_) return;
      if (!send_.empty()) {
        out = std::move(send_.front());
        send_.pop_front();
      }
    }
    if (!out) {
      if (Steady::now() < nextPing) continue;
      // Counted from now, not from the missed time, so a long write is followed by one ping and
      // not a burst.
      nextPing = Steady::now() + timings.pingInterval;
      if (!conn_->Ping(writeDeadline)) {
        shutdown(0, "", false);
        return;
      }
      // Besides the protocol-level ping, a "ping" frame with the send time goes through the queue
      // and is written on a later turn of this loop.
      OfficialMCPWireMetadata ping;
      ping.Type = "ping";
      ping.SentAtUnixMS = unixMillis(std::chrono::system_clock::now());
      trySend(ping, "");
      continue;
    }
    auto frame = cloud::EncodeOfficialMCPWireFrame(out->header, out->body);
    // A frame that cannot be encoded is dropped and the connection carries on.
    if (!frame) continue;
    if (!conn_->Send(*frame, true, writeDeadline)) {
      shutdown(0, "", false);
      return;
    }
  }
}

// Runs on the read loop and returns false when it has shut the connection down. Types not named
// below, "pong" among them, are ignored and leave the connection open.
bool OfficialMCPDesktopWSConnection::onMessage(net::WebSocketMessage message) {
  if (!message.binary) {
    shutdown(1003, "binary frames required");
    return false;
  }
  auto frame = cloud::DecodeOfficialMCPWireFrame(message.data);
  if (!frame) {
    shutdown(1003, "invalid frame");
    return false;
  }
  const std::string& type = frame->header.Type;
  if (type == "ping") {
    OfficialMCPWireMetadata pong;
    pong.Type = "pong";
    // The peer's own time stamp is echoed unchanged, which lets it measure the round trip without
    // comparing two clocks.
    pong.SentAtUnixMS = frame->header.SentAtUnixMS;
    trySend(pong, "");
  } else if (type == "drain") {
    // Ending this connection brings control back to runChannel, which dials again after its
    // backoff.
    shutdown(1012, "server draining");
    return false;
  } else if (type == "ready") {
    // Sends the whole outbox again, even responses sent a moment ago on the other channel, so the
    // relay can receive the same response more than once.
    manager_.resendPendingResponses();
  } else if (type == "cancel") {
    manager_.agent().cancelExecution(frame->header.RequestID);
  } else if (type == "request") {
    // A body of exactly the maximum size still passes. A larger one, or a blank request id, is
    // ignored without an "accepted" frame.
    if (frame->body.size() <= kOfficialMCPWSMaxRequestBody && !TrimSpace(frame->header.RequestID).empty()) {
      handleRequest(std::move(*frame));
    }
  } else if (type == "response_ack") {
    manager_.ackResponse(frame->header.RequestID);
  }
  return true;
}

// Waiting for the execution and delivering its response are left to spawned tasks, so the read
// loop stays free for pings, cancels and further requests. Those tasks hold shared pointers to the
// agent and the manager because they may outlive this connection.
void OfficialMCPDesktopWSConnection::handleRequest(cloud::OfficialMCPWireFrame frame) {
  OfficialMCPAgent& agentRef = manager_.agent();
  auto agent = agentRef.shared_from_this();
  auto manager = manager_.shared_from_this();
  auto context = agentRef.relay().runtimeClientContext();
  cloud::OfficialMCPBridgeRequest request;
  request.id = TrimSpace(frame.header.RequestID);
  request.method = TrimSpace(frame.header.Method);
  request.path = TrimSpace(frame.header.Path);
  request.query = TrimSpace(frame.header.Query);
  request.headers = frame.header.Headers;
  request.body = std::move(frame.body);
  request.deadlineUnixMs = frame.header.DeadlineUnixMS;

  // Copied because request is moved into queueExecution below while the id is still needed
  // afterwards.
  const std::string id = request.id;
  auto accepted = [this, id] {
    OfficialMCPWireMetadata m;
    m.Type = "accepted";
    m.RequestID = id;
    trySend(m, "");
  };
  if (!context) {
    OfficialMCPRespondRequest response = agentRef.executionErrorResponse(request.id, context.error());
    accepted();
    // Without a context there is no client or token, so deliver gets a null client and a blank
    // token.
    agentRef.spawn([agent, manager, response] { agent->deliver(manager->ctx(), nullptr, "", manager, response); });
    return;
  }
  auto client = context->client;
  const std::string token = context->token;
  auto queued = agentRef.queueExecution(manager_.ctx(), context->bootstrap, std::move(request));
  if (!queued) {
    OfficialMCPRespondRequest response = agentRef.executionErrorResponse(id, queued.error());
    accepted();
    agentRef.spawn([agent, manager, client, token, response] {
      agent->deliver(manager->ctx(), client.get(), token, manager, response);
    });
    return;
  }
  // Queued before the delivering task is spawned, so on this channel "accepted" goes ahead of the
  // response that task produces.
  accepted();
  auto task = queued->task;
  // Capturing the shared client keeps the raw pointer handed to deliver valid until the task ends.
  agentRef.spawn([agent, manager, client, token, task, id] {
    auto result = agent->waitExecution(manager->ctx(), task);
    OfficialMCPRespondRequest response = result ? *result : agent->executionErrorResponse(id, result.error());
    agent->deliver(manager->ctx(), client.get(), token, manager, response);
  });
}

// ---- Manager ----

OfficialMCPWebSocketManager::OfficialMCPWebSocketManager(std::shared_ptr<OfficialMCPAgent> agent, CancelToken ctx,
                                                         std::string sessionID, int64_t epoch)
    : agent_(std::move(agent)), ctx_(std::move(ctx)), sessionID_(std::move(sessionID)), epoch_(epoch) {}

Result<std::shared_ptr<OfficialMCPWebSocketManager>> OfficialMCPWebSocketManager::Create(
    std::shared_ptr<OfficialMCPAgent> agent, CancelToken ctx) {
  auto session = randomOfficialMCPWSSessionID();
  if (!session) return Fail(Error::Wrap("official MCP websocket session id: ", session.error()));
  // Nanoseconds of the agent's clock, so a manager created later has a larger epoch as long as
  // that clock moves forward. It is read here because the next statement moves agent away.
  const int64_t epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(agent->clock().Now().time_since_epoch()).count();
  return std::shared_ptr<OfficialMCPWebSocketManager>(
      new OfficialMCPWebSocketManager(std::move(agent), std::move(ctx), std::move(*session), epoch));
}

std::shared_ptr<OfficialMCPSignal> OfficialMCPWebSocketManager::start() {
  auto finished = std::make_shared<OfficialMCPSignal>();
  // Must equal the number of loops spawned below: a larger count would leave finished open for
  // good, a smaller one would close it while a loop still runs.
  auto left = std::make_shared<std::atomic<int>>(3);
  auto self = shared_from_this();
  auto one = [finished, left] {
    if (--*left == 0) finished->Close();
  };
  agent_->spawn([self, one] {
    self->runChannel("primary", 0);
    one();
  });
  agent_->spawn([self, one] {
    self->runChannel("secondary", 1);
    one();
  });
  agent_->spawn([self, one] {
    self->retryPendingResponses();
    one();
  });
  return finished;
}

// Doubles the backoff after each short attempt, following the sleep, so the first retry uses the
// minimum. With a minimum of 1 s and a maximum of 30 s, say, the values handed to the jitter are
// 1, 2, 4, 8, 16, 30, 30. A connection that lasted healthyAfter or longer resets it before the
// sleep.
void OfficialMCPWebSocketManager::runChannel(std::string channelID, size_t baseIndex) {
  const auto& timings = agent_->timings;
  Duration backoff = timings.backoffMin;
  while (!ctx_.Done()) {
    auto [connected, st] = connectAndRunChannel(channelID, baseIndex);
    if (ctx_.Done()) return;
    // An error here means the connection never came up: one that ran returns Ok however it ended,
    // so ordinary drops are not logged.
    if (!st && !isExpectedOfficialMCPWSConnectError(&st.error())) {
      agent_->relay().logAgent("websocket " + channelID + " disconnected: " + st.error().text());
    }
    const bool shortAttempt = connected < timings.healthyAfter;
    if (!shortAttempt) backoff = timings.backoffMin;
    if (!agent_->clock().SleepFor(officialMCPFullJitterDelay(backoff, timings.backoffMin), ctx_.stop_token())) return;
    if (shortAttempt) backoff = std::min<Duration>(backoff * 2, timings.backoffMax);
  }
}

// Returns how long the connection ran, or zero with an error when none was made. The waits for a
// disabled or unready relay come on top of the caller's backoff.
std::pair<Duration, Status> OfficialMCPWebSocketManager::connectAndRunChannel(const std::string& channelID,
                                                                              size_t baseIndex) {
  const auto& timings = agent_->timings;
  const Duration none{0};
  if (officialMCPWebSocketDisabled()) {
    if (!agent_->clock().SleepFor(timings.disabledWait, ctx_.stop_token())) return {none, Fail(ctx_.Err())};
    return {none, Fail("websocket v2 disabled")};
  }
  // Fetched anew on each attempt, so a changed token, project or relay switch takes effect at the
  // next dial.
  auto context = agent_->relay().runtimeClientContext();
  const bool ready = context && context->bootstrap.mcpConfig.OfficialEnabled && context->bootstrap.currentProject &&
                     !TrimSpace(context->bootstrap.currentProject->id).empty();
  if (!ready) {
    if (!agent_->clock().SleepFor(timings.notReadyWait, ctx_.stop_token())) return {none, Fail(ctx_.Err())};
    if (!context) return {none, Fail(context.error())};
    return {none, Fail("official MCP is not ready")};
  }
  const std::vector<std::string> bases = context->client->OfficialMCPWebSocketBaseURLs();
  if (bases.empty()) return {none, Fail("official MCP websocket endpoint unavailable")};
  // With a single base both channels share it; with two, the secondary takes the second. The empty
  // check above is needed because size() - 1 would wrap around on an empty list.
  const std::string& base = bases[std::min(baseIndex, bases.size() - 1)];
  auto url = buildOfficialMCPWebSocketURL(base, context->deviceID, sessionID_, epoch_, channelID);
  if (!url) return {none, Fail(url.error())};

  net::WebSocketDialOptions options;
  options.headers.Set("Authorization", "Bearer " + TrimSpace(context->token));
  options.subprotocol = kOfficialMCPSubprotocol;
  options.permessage_deflate = true;
  options.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timings.handshakeTimeout);
  options.max_message_size = kOfficialMCPWSMaxMessage;
  // A test CA for the relay: a test switch (base/test_switches.h), never read otherwise.
  if (const char* ca = TestSwitch("QUARNEL_OFFICIAL_MCP_WS_CA_FILE"); ca != nullptr) options.ca_file = ca;
  net::WebSocketHandshakeAnswer answer;
  auto conn = net::DialWebSocket(ctx_, *url, options, &answer);
  if (!conn) {
    // A status of 0 is taken to mean that no HTTP answer arrived, so the dial error is passed on
    // as it is.
    if (answer.status == 0) return {none, Fail(conn.error())};
    std::string statusText = std::to_string(answer.status);
    const std::string reason = answer.reason.empty() ? net::StatusText(answer.status) : answer.reason;
    if (!reason.empty()) statusText += " " + reason;
    // The word "unavailable" makes isExpectedOfficialMCPWSConnectError keep this quiet, so a relay
    // without the endpoint does not fill the log with retries.
    if (answer.status == 404) return {none, Fail("websocket v2 unavailable: " + statusText)};
    return {none, Fail(Error::Wrap("websocket handshake " + statusText + ": ", conn.error()))};
  }
  if ((*conn)->Subprotocol() != kOfficialMCPSubprotocol) {
    (*conn)->Close();
    return {none, Fail("websocket v2 subprotocol was not negotiated")};
  }
  auto record = std::make_shared<OfficialMCPDesktopWSConnection>(*this, std::move(*conn), channelID, base);
  // From here responses may be queued on the connection; they wait in its queue until run starts
  // the writer.
  registerChannel(record);
  const auto started = Steady::now();
  {
    // The agent's stop closes the connection, which ends the read loop.
    std::stop_callback onStop(ctx_.stop_token(), [record] { record->shutdown(1000, "connection closed"); });
    // If the stop came earlier, the callback has already run inside its constructor; the writer
    // then finds done_ set and returns at once.
    record->run();
  }
  unregisterChannel(record);
  return {Steady::now() - started, Ok()};
}

void OfficialMCPWebSocketManager::registerChannel(const std::shared_ptr<OfficialMCPDesktopWSConnection>& conn) {
  std::shared_ptr<OfficialMCPDesktopWSConnection> previous;
  {
    std::lock_guard lock(mu_);
    auto& slot = channels_[conn->channelID()];
    if (slot && slot != conn) previous = slot;
    // The new connection takes the slot before the old one is shut down, so responses always find
    // a channel during a replacement.
    slot = conn;
  }
  if (previous && !previous->done()) previous->shutdown(1012, "replacement connection ready");
}

void OfficialMCPWebSocketManager::unregisterChannel(const std::shared_ptr<OfficialMCPDesktopWSConnection>& conn) {
  std::lock_guard lock(mu_);
  auto it = channels_.find(conn->channelID());
  // The comparison matters when a replaced connection ends late: it must not remove its successor
  // from the slot.
  if (it != channels_.end() && it->second == conn) channels_.erase(it);
}

std::vector<std::shared_ptr<OfficialMCPDesktopWSConnection>> OfficialMCPWebSocketManager::healthyChannels() {
  std::vector<std::shared_ptr<OfficialMCPDesktopWSConnection>> candidates;
  {
    std::lock_guard lock(mu_);
    // The order sets the preference: sendPendingResponse tries the primary first and the secondary
    // when that fails.
    for (const char* id : {"primary", "secondary"}) {
      if (auto it = channels_.find(id); it != channels_.end() && it->second) candidates.push_back(it->second);
    }
  }
  std::vector<std::shared_ptr<OfficialMCPDesktopWSConnection>> out;
  for (auto& c : candidates) {
    // Checked after mu_ is released, so the manager's lock is not held while taking a
    // connection's. A channel may still close after this check, in which case its trySend returns
    // false.
    if (!c->done()) out.push_back(c);
  }
  return out;
}

// ---- Outbox ----

OfficialMCPWebSocketManager::Submitted OfficialMCPWebSocketManager::submitResponse(
    const OfficialMCPRespondRequest& response) {
  auto closedSignal = [] {
    auto s = std::make_shared<OfficialMCPSignal>();
    s->Close();
    return s;
  };
  const std::string key = TrimSpace(response.requestID);
  // A refused response gets a signal that is already closed, so a caller waiting on it does not
  // block.
  if (key.empty()) return {closedSignal(), false};
  std::shared_ptr<PendingEntry> entry;
  {
    std::lock_guard lock(mu_);
    // A second response for the same request does not replace the first: the stored one is sent
    // again, and both callers share its signal and its original expiry.
    if (auto it = pending_.find(key); it != pending_.end()) {
      entry = it->second;
    } else {
      const int64_t size = static_cast<int64_t>(response.body.size());
      // With 30 MiB pending, a 3 MiB body is refused because 33 exceeds 32; a 2 MiB body just
      // fits.
      if (pending_.size() >= kOutboxEntries || size > kOutboxBytes || pendingBytes_ + size > kOutboxBytes) {
        return {closedSignal(), false};
      }
      entry = std::make_shared<PendingEntry>();
      entry->response = response;
      entry->acked = std::make_shared<OfficialMCPSignal>();
      entry->expires = agent_->clock().Now() + agent_->timings.outboxExpiry;
      entry->size = size;
      pending_[key] = entry;
      pendingBytes_ += size;
    }
  }
  // False with an open signal means the response is stored but no channel took it yet;
  // retryPendingResponses tries again until it expires.
  const bool sent = sendPendingResponse(key, entry);
  return {entry->acked, sent};
}

// Reads the response without mu_, as it is not changed after being stored, and the shared pointer
// keeps it alive if an acknowledgement removes the entry meanwhile.
bool OfficialMCPWebSocketManager::sendPendingResponse(const std::string& id, const std::shared_ptr<PendingEntry>& entry) {
  const OfficialMCPWireMetadata header = responseFrame(id, entry->response);
  for (auto& channel : healthyChannels()) {
    if (!channel->trySend(header, entry->response.body)) continue;
    std::lock_guard lock(mu_);
    // The entry may have been acknowledged, or replaced under the same id, during the send; the
    // times are recorded only if it is still the pending one.
    if (auto it = pending_.find(id); it != pending_.end() && it->second == entry) {
      entry->lastSent = agent_->clock().Now();
      entry->everSent = true;
    }
    return true;
  }
  return false;
}

void OfficialMCPWebSocketManager::ackResponse(std::string_view requestID) {
  const std::string id = TrimSpace(requestID);
  std::shared_ptr<PendingEntry> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    // Repeated or late acknowledgements end here, so an entry's bytes are subtracted once.
    if (it == pending_.end()) return;
    entry = it->second;
    pending_.erase(it);
    pendingBytes_ = std::max<int64_t>(0, pendingBytes_ - entry->size);
  }
  entry->acked->Close();
}

// Wakes every resendInterval until the context is cancelled, expiring old entries and resending
// the rest when due. With an interval of 5 s, an entry sent at second 3 is skipped at second 5,
// being 2 s old, and sent again at second 10.
void OfficialMCPWebSocketManager::retryPendingResponses() {
  Clock& clock = agent_->clock();
  while (clock.SleepFor(agent_->timings.resendInterval, ctx_.stop_token())) {
    const SystemTime now = clock.Now();
    std::vector<std::pair<std::string, std::shared_ptr<PendingEntry>>> selected;
    std::vector<std::shared_ptr<PendingEntry>> expired;
    {
      std::lock_guard lock(mu_);
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second->expires <= now) {
          pendingBytes_ -= it->second->size;
          expired.push_back(it->second);
          // erase already yields the next entry, so the increment below must be skipped.
          it = pending_.erase(it);
          continue;
        }
        if (!it->second->everSent || now - it->second->lastSent >= agent_->timings.resendInterval) {
          selected.emplace_back(it->first, it->second);
        }
        ++it;
      }
      pendingBytes_ = std::max<int64_t>(0, pendingBytes_);
    }
    // A closed signal therefore means that the response is no longer pending, not that the relay
    // confirmed it.
    for (auto& e : expired) e->acked->Close();
    for (auto& [id, entry] : selected) (void)sendPendingResponse(id, entry);
  }
}

// Unlike the timed retry, this ignores when an entry was last sent. It works on a snapshot because
// sendPendingResponse takes mu_ itself.
void OfficialMCPWebSocketManager::resendPendingResponses() {
  std::vector<std::pair<std::string, std::shared_ptr<PendingEntry>>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : pending_) all.emplace_back(id, entry);
  }
  for (auto& [id, entry] : all) (void)sendPendingResponse(id, entry);
}

size_t OfficialMCPWebSocketManager::pendingCount() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

int64_t OfficialMCPWebSocketManager::pendingBytes() {
  std::lock_guard lock(mu_);
  return pendingBytes_;
}

}  // namespace quarnel::relay

/*
 * Serves a phone session's messages over HTTP and tells it about changes over a WebSocket.
 * Requests are checked first, then the session is confirmed and the log used under one hold of the
 * service's lock, and the answer is written after the lock is released. The stream handler
 * registers a queue with the service, and emitMessageChange fills it. One thread reads from the
 * socket to detect its end while the handler's own thread sends notices and pings. Notices carry a
 * cursor, and the client fetches the actual changes as a page.
 */
#include "phone_bridge/message_routes.h"

#include <thread>

#include "base/log.h"
#include "base/net/url.h"
#include "base/net/websocket_client.h"
#include "base/strings.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

namespace {

constexpr std::string_view kMessageRoutesSessionGone = "会话不存在或已失效";
// Largest message a stream client may send; a larger one ends the stream.
constexpr size_t kStreamClientMessageMax = 1024;

}  // namespace

// Browsers send Origin on WebSocket requests while other clients may leave it out, hence the pass
// for an empty value. A value that does not parse is refused.
bool phoneBridgeOriginAllowed(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto u = net::ParseURL(origin);
  if (!u) return false;
  return EqualFold(u->host, host);
}

void PhoneBridgeMessageRoutes::handleMessages(PhoneBridgeService& s, const net::HttpRequest& req,
                                              const SessionAuthorization& auth, net::ResponseWriter& w) {
  const phoneBridgeSessionState& session = *auth.session;
  if (session.MessageProtocolVersion != 1) {
    writePhoneBridgeError(w, 409, "对端暂不支持文本消息，请重新连接");
    return;
  }
  if (req.method == "GET") {
    uint64_t before = 0;
    if (const std::string b = req.Query("before"); !b.empty()) {
      auto n = parsePhoneBridgeDecimal(b);
      if (!n) {
        writePhoneBridgeError(w, 400, kMessageCursorInvalidText);
        return;
      }
      before = *n;
    }
    // Unlike before, a bad limit is not an error: "abc", "-5" or a number too large for 64 bits
    // leaves 0, which messagePageLocked turns into the default. "+5" gives 5. Large values are cut
    // before the cast so that they fit an int.
    int limit = 0;
    if (const std::string l = req.Query("limit"); !l.empty()) {
      std::string_view digits = l;
      const bool negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
      if (auto n = parsePhoneBridgeDecimal(digits); n && !negative) {
        limit = *n > static_cast<uint64_t>(kPhoneBridgeMessagePageMax) ? kPhoneBridgeMessagePageMax : static_cast<int>(*n);
      }
    }
    Result<PhoneBridgeMessagePage> page;
    {
      std::shared_lock lock(s.mu_);
      // Access was checked before mu_ was taken, so the session may have ended since. Checking
      // under the same lock as the read closes that gap.
      if (!s.messageSessionActiveLocked(session)) {
        lock.unlock();
        writePhoneBridgeError(w, 410, kMessageRoutesSessionGone);
        return;
      }
      page = s.messagePageLocked(before, req.Query("afterCursor"), limit, session.SessionID);
    }
    if (!page) {
      writePhoneBridgeError(w, 400, page.error().text());
      return;
    }
    writePhoneBridgeJSON(w, 200, page->toJSON());
    return;
  }

  // Whatever is not a GET is treated as an append.
  auto body = readPhoneBridgeJSON(req);
  if (!body) {
    writePhoneBridgeError(w, 400, body.error().text());
    return;
  }
  auto in = PhoneBridgeSendMessageRequest::fromJSON(*body);
  if (!in) {
    writePhoneBridgeError(w, 400, "请求格式不正确");
    return;
  }
  if (in->sessionId != session.SessionID) {
    writePhoneBridgeError(w, 409, kMessageRoutesSessionGone);
    return;
  }
  // appendMessageLocked makes the same check, but a failure there would be answered with 500; here
  // bad input gets 400.
  if (auto st = validatePhoneBridgeMessage(in->requestId, in->text); !st) {
    writePhoneBridgeError(w, 400, st.error().text());
    return;
  }
  Result<std::pair<PhoneBridgeMessage, bool>> appended;
  {
    std::unique_lock lock(s.mu_);
    if (!s.messageSessionActiveLocked(session)) {
      lock.unlock();
      writePhoneBridgeError(w, 410, kMessageRoutesSessionGone);
      return;
    }
    PhoneBridgeMessage m;
    m.id = in->requestId;
    m.text = in->text;
    // Sender and session come from the authorized session, not from the body, so a phone cannot
    // write under another device's name.
    m.senderId = session.MessageSenderID;
    m.senderName = session.DeviceName;
    m.senderDeviceType = session.DeviceType;
    m.sessionId = session.SessionID;
    m.createdAt = FormatRFC3339Nano(s.clock_.Now());
    appended = s.appendMessageLocked(std::move(m));
  }
  if (!appended) {
    const Error& e = appended.error();
    const bool conflict = e.code() == kMessageIDUsedCode || e.code() == kMessageDeletedCode;
    writePhoneBridgeError(w, conflict ? 409 : 500, e.text());
    return;
  }
  // A retry still gets 200 with the stored message, but no second notice goes out.
  if (appended->second) s.emitMessageChange("message", appended->first);
  writePhoneBridgeJSON(w, 200, appended->first.toJSON());
}

void PhoneBridgeMessageRoutes::handleMessageStream(PhoneBridgeService& s, const net::HttpRequest& req,
                                                   const SessionAuthorization& auth, net::ResponseWriter& w) {
  const phoneBridgeSessionState& session = *auth.session;
  if (session.MessageProtocolVersion != 1) {
    writePhoneBridgeError(w, 409, "对端暂不支持文本消息");
    return;
  }
  // Another site's page must not read a phone's notices with the phone's own credentials.
  if (!phoneBridgeOriginAllowed(req.headers.Get("Origin"), req.host)) {
    writePlainText(w, 403, "Forbidden");
    return;
  }
  // From here on the socket belongs to this handler, so refusals that need a normal HTTP answer
  // come before this line.
  auto taken = w.Takeover();
  if (!taken) {
    writePhoneBridgeError(w, 500, taken.error().text());
    return;
  }
  net::WebSocketAcceptOptions opts;
  opts.handshake_timeout = s.streamHandshakeTimeout_;
  opts.max_message_size = kStreamClientMessageMax;
  auto accepted = net::AcceptWebSocket(req, *taken, opts);
  if (!accepted) return;  // the upgrade answered the client
  std::unique_ptr<net::WebSocketConnection> conn = std::move(*accepted);

  auto stream = std::make_shared<phoneBridgeMessageStream>(session.SessionID);
  {
    std::unique_lock lock(s.mu_);
    // The handshake ran without the lock, and the session may have ended meanwhile.
    if (!s.messageSessionActiveLocked(session)) {
      lock.unlock();
      conn->Close();
      return;
    }
    // Registering and queueing the first notice happen under one lock. That notice makes the
    // client fetch a page, which covers changes made before it was listening; later ones arrive
    // through the queue.
    s.messageStreams_.push_back(stream);
    (void)stream->queue(phoneBridgeMessageEvent{"changed", "", std::nullopt});
  }

  // The reader: discards what the client sends; only pongs keep the stream alive.
  std::thread reader([&conn, &stream, timeout = s.streamPongTimeout_] {
    net::WebSocketServeHandlers handlers;
    handlers.messages_renew_deadline = false;
    (void)conn->Serve(handlers, timeout);
    // Wakes the sending loop once the connection ends or no pong arrives in time; otherwise it
    // would notice only at its next write.
    stream->raiseReaderDone();
  });

  const auto pingEvery = s.streamPingInterval_;
  const auto writeTimeout = s.streamWriteTimeout_;
  auto nextPing = std::chrono::steady_clock::now() + pingEvery;
  for (;;) {
    phoneBridgeMessageEvent notice;
    const auto wake = stream->wait(nextPing, notice);
    if (wake == phoneBridgeMessageStream::Wake::kDone || wake == phoneBridgeMessageStream::Wake::kReaderDone) break;
    if (wake == phoneBridgeMessageStream::Wake::kTimeout) {
      if (!conn->Ping(writeTimeout)) break;
      // Moves on after a ping and not after a notice, so traffic does not postpone pings: once the
      // time has passed and the queue is empty, the next wait returns at once.
      nextPing = std::chrono::steady_clock::now() + pingEvery;
      continue;
    }
    {
      std::shared_lock lock(s.mu_);
      if (!s.messageSessionActiveLocked(session)) break;
      // The cursor is filled in at sending time, so a notice that waited in the queue carries the
      // current position. The lock is dropped before the send, which a slow client can hold up.
      notice.cursor = s.messageCursorLocked(session.SessionID);
    }
    if (!conn->Send(EncodeJSON(notice.toJSON(), -1), false, writeTimeout)) break;
  }

  {
    std::unique_lock lock(s.mu_);
    // Finds nothing if endMessageStreamsLocked has already emptied the list, which is fine.
    std::erase(s.messageStreams_, stream);
  }
  // Closing comes first because it ends the reader's Serve call; join would otherwise wait for the
  // pong timeout. The join is needed since the reader refers to conn and stream on this stack.
  conn->Close();
  reader.join();
}

}  // namespace quarnel::phone_bridge

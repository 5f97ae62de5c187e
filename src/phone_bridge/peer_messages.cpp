// The terminal side of a link, messages: texts typed here go to the host; the host's log
// of the linked session is copied into this desktop's log page by page, after every notice
// of the host's live stream, which is reopened after any loss while the link lasts.
#include "base/cancel.h"
#include "base/net/http_client.h"
#include "base/net/websocket_client.h"
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

namespace {

constexpr auto kPeerMessageTimeout = std::chrono::seconds(10);
constexpr size_t kPeerSendAnswerLimit = 1u << 20;
constexpr size_t kPeerPageLimit = 48u << 20;
// The longest silence allowed on the stream. Pings renew it, so it ends streams whose host has
// gone quiet, not those that merely have no new messages.
constexpr auto kPeerStreamReadTimeout = std::chrono::seconds(75);
constexpr size_t kPeerStreamMessageLimit = 1u << 20;

// "<scheme>://<host>:<port><path>?sid=<session id>".
std::string phoneBridgePeerMessagesURL(bool stream, const phoneBridgePeerState& peer) {
  return std::string(stream ? "ws" : "http") + "://" + peer.Host + ":" + std::to_string(peer.Port) +
         (stream ? "/api/phone-bridge/messages/stream" : "/api/phone-bridge/messages") +
         "?sid=" + net::QueryEscape(peer.SessionID);
}

net::ClientRequest peerMessageRequest(const phoneBridgePeerState& peer, std::string method, std::string url) {
  net::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.Set("Authorization", "Bearer " + peer.AccessToken);
  r.no_proxy = true;
  r.timeout = kPeerMessageTimeout;
  r.connect_timeout = kPeerMessageTimeout;
  return r;
}

}  // namespace

void PhoneBridgeService::startPeerMessages(const std::string& sessionID, const std::string& accessToken) {
  phoneBridgePeerState peer;
  // Shared between peerMessagesCancel_ and the task, because either may outlive the other.
  auto own = std::make_shared<std::stop_source>();
  {
    std::unique_lock lock(mu_);
    if (!peer_ || !peer_->same(sessionID, accessToken) || peer_->MessageProtocolVersion != 1) return;
    // The loop of an earlier link is told to stop before its cancel function is overwritten;
    // afterwards nothing here could reach it.
    if (peerMessagesCancel_) peerMessagesCancel_();
    peerMessagesCancel_ = [own] { own->request_stop(); };
    // The loop keeps this copy for its whole life, so it goes on using this link's token even if
    // peer_ changes.
    peer = *peer_;
  }
  backgroundTasks_.Spawn([this, peer, own](std::stop_token groupStop) {
    // Either the link's own cancel or the service's close ends the loop.
    std::stop_callback fromGroup(groupStop, [own] { own->request_stop(); });
    peerMessageLoop(own->get_token(), peer);
  });
}

// The message enters the local log only after the host has accepted it, and what is stored is the
// host's answer, not the text typed here.
Result<PhoneBridgeMessage> PhoneBridgeService::sendMessageToPeer(const std::string&, const std::string& requestID,
                                                                 const std::string& text,
                                                                 const phoneBridgePeerState& peer) {
  PhoneBridgeSendMessageRequest body;
  body.sessionId = peer.SessionID;
  body.requestId = requestID;
  body.text = text;
  net::ClientRequest r = peerMessageRequest(peer, "POST", phoneBridgePeerMessagesURL(false, peer));
  r.headers.Set("Content-Type", "application/json");
  r.body = body.toJSON().dump();
  r.max_response_bytes = kPeerSendAnswerLimit;
  auto resp = net::DoRequest(r);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(phoneBridgeHTTPError(*resp));
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return Fail("消息响应解析失败");
  auto m = PhoneBridgeMessage::fromJSON(j);
  if (!m) return Fail(m.error());
  // The answer must echo the request: the request id has become the message id and the text is
  // unchanged. Anything else is not logged.
  if (m->id != requestID || m->text != text) return Fail("消息响应不正确");
  Result<std::pair<PhoneBridgeMessage, bool>> appended = Fail("");
  {
    std::unique_lock lock(mu_);
    if (!peer_ || !peer_->same(peer)) return Fail("会话不存在或已失效");
    appended = appendMessageLocked(*m);
  }
  if (!appended) return Fail(appended.error());
  // The sync loop may have copied the same message already, so the event depends on the flag
  // returned by the append.
  if (appended->second) emitMessageChange("message", appended->first);
  return appended->first;
}

// Flags and cursor of a wrong type keep their defaults, but one bad message fails the whole page.
// The caller then leaves its cursor where it was instead of passing over the message.
Result<phoneBridgePeerMessagePage> parsePhoneBridgePeerMessagePage(std::string_view body, std::string_view sessionID) {
  const json page = json::parse(body, nullptr, false);
  if (!page.is_object()) return Fail("消息响应解析失败");
  // Read by type: a host's "cursor": 7 or "hasMore": "yes" must not throw out of the sync.
  auto field = [&](const char* key) {
    auto it = page.find(key);
    return it == page.end() ? nullptr : &*it;
  };
  phoneBridgePeerMessagePage out;
  if (auto c = field("cursor"); c && c->is_string()) out.cursor = c->get<std::string>();
  if (auto r = field("reset"); r && r->is_boolean()) out.reset = r->get<bool>();
  if (auto h = field("hasMore"); h && h->is_boolean()) out.hasMore = h->get<bool>();
  // On a reset only the cursor matters to the caller, so the messages are not read.
  if (out.reset) return out;
  if (auto list = field("messages"); list && list->is_array()) {
    for (const auto& raw : *list) {
      auto m = PhoneBridgeMessage::fromJSON(raw);
      if (!m) return Fail(m.error());
      if (m->sessionId != sessionID) return Fail("消息响应不属于当前会话");
      out.messages.push_back(std::move(*m));
    }
  }
  return out;
}

// cursor is both input and output. It moves only after a whole page has been appended, so a
// failure in the middle makes the next sync fetch that page again.
Status PhoneBridgeService::syncPeerMessages(std::stop_token stop, std::string& cursor,
                                            const phoneBridgePeerState& peer) {
  for (;;) {
    std::string url = phoneBridgePeerMessagesURL(false, peer);
    if (!cursor.empty()) url += "&afterCursor=" + net::QueryEscape(cursor);
    net::ClientRequest r = peerMessageRequest(peer, "GET", std::move(url));
    r.max_response_bytes = kPeerPageLimit;
    r.stop = stop;
    auto resp = net::DoRequest(r);
    if (!resp) return Fail(resp.error());
    if (resp->status != 200) return Fail(phoneBridgeHTTPError(*resp));
    auto page = parsePhoneBridgePeerMessagePage(resp->body, peer.SessionID);
    if (!page) return Fail(page.error());
    // A cursor "e7:42" restarts as "e7:0". Without a colon the whole text is kept and ":0" is
    // added.
    if (page->reset) {
      // The host cleared its log: start again at the first message of its new epoch.
      cursor = page->cursor.substr(0, page->cursor.find(':')) + ":0";
      continue;
    }
    for (const auto& m : page->messages) {
      Result<std::pair<PhoneBridgeMessage, bool>> appended = Fail("");
      {
        // The lock is taken for each message, not for the page, so that the event below goes out
        // without it.
        std::unique_lock lock(mu_);
        if (!peer_ || !peer_->same(peer)) return Fail(kContextCanceled);
        appended = appendMessageLocked(m);
      }
      if (!appended) {
        // Skipped rather than failed: an error here would stop every later sync at the same
        // message.
        if (appended.error().HasCode(kMessageDeletedCode)) continue;  // deleted here earlier
        return Fail(appended.error());
      }
      if (appended->second) emitMessageChange("message", appended->first);
    }
    cursor = page->cursor;
    if (!page->hasMore) return Ok();
  }
}

// Each round syncs over HTTP, opens the stream, serves it until it ends, and waits. The first sync
// picks up what was logged while no stream was open. A failed dial goes straight to the wait.
void PhoneBridgeService::peerMessageLoop(std::stop_token stop, const phoneBridgePeerState& peer) {
  std::string cursor = peer.MessageCursor;
  net::WebSocketDialOptions dial;
  dial.use_environment_proxy = false;
  dial.handshake_timeout = std::chrono::seconds(3);
  dial.headers.Set("Authorization", "Bearer " + peer.AccessToken);
  dial.max_message_size = kPeerStreamMessageLimit;
  const std::string streamURL = phoneBridgePeerMessagesURL(true, peer);
  while (!stop.stop_requested()) {
    (void)syncPeerMessages(stop, cursor, peer);
    auto conn = net::DialWebSocket(CancelToken(stop), streamURL, dial);
    if (conn) {
      net::WebSocketConnection& ws = **conn;
      // Closing at once on cancel ends Serve; a notice is followed by a sync on this thread
      // of the loop, so notices are taken one at a time.
      std::stop_callback closeOnCancel(stop, [&ws] { ws.Close(); });
      std::mutex mu;
      std::condition_variable cv;
      int pending = 0;
      bool ended = false;
      // Syncs run on their own thread so that Serve can go on reading notices and pings. cursor
      // needs no lock: this thread uses it only before the syncer starts and after it is joined.
      std::thread syncer([&] {
        std::unique_lock lock(mu);
        for (;;) {
          cv.wait(lock, [&] { return pending > 0 || ended; });
          if (pending == 0) return;
          // Cleared before the sync, not after, so a notice arriving meanwhile causes another one.
          // Three notices during one sync lead to a single further sync.
          pending = 0;
          lock.unlock();
          const bool ok = static_cast<bool>(syncPeerMessages(stop, cursor, peer));
          lock.lock();
          // A failed sync gives up the stream: closing it ends Serve, and the outer loop begins
          // again. mu is released for the close so that on_message is not held up.
          if (!ok) {
            lock.unlock();
            ws.Close();
            lock.lock();
          }
        }
      });
      net::WebSocketServeHandlers handlers;
      // The content is ignored; a message only says that there is something to fetch.
      handlers.on_message = [&](net::WebSocketMessage) {
        std::lock_guard lock(mu);
        ++pending;
        cv.notify_one();
      };
      handlers.pings_renew_deadline = true;
      (void)ws.Serve(handlers, kPeerStreamReadTimeout);
      {
        std::lock_guard lock(mu);
        ended = true;
        // Dropping pending notices lets the syncer leave without another sync; the next round
        // starts with one anyway.
        pending = 0;
        cv.notify_one();
      }
      // The syncer refers to ws, mu and cursor, so it must be finished before they are used again
      // or go out of scope.
      syncer.join();
      ws.Close();
    }
    // Also waited out after a stream that opened well, so a host that closes each stream at once
    // is not redialled without pause.
    if (!waitOnClock(peerPollInterval_, stop)) return;
  }
}

}  // namespace quarnel::phone_bridge

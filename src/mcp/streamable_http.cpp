#include "mcp/streamable_http.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <mutex>

#include "base/strings.h"
#include "mcp/auth.h"
#include "mcp/disconnect_watcher.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace quarnel::mcp {

namespace {

// The transport's own failures (not answers to a message) as the other SDKs word them.
constexpr int kTransportError = -32000;
constexpr int kSessionNotFound = -32001;

void SendError(net::ResponseWriter& w, int status, int code, std::string message) {
  net::HttpResponse resp = net::HttpResponse::Json(status, jsonrpc::ErrorResponse(nullptr, code, std::move(message)));
  (void)w.Send(resp);
}

// The media types of an Accept or Content-Type header, lower case, without parameters.
std::vector<std::string> MediaTypes(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    for (const auto& part : Split(value, ",")) {
      std::string type = ToLower(TrimSpace(part.substr(0, part.find(';'))));
      if (!type.empty()) out.push_back(std::move(type));
    }
  }
  return out;
}

bool AcceptsJSON(const net::HttpRequest& req) {
  for (const auto& t : MediaTypes(req.headers.Values("Accept"))) {
    if (t == "application/json" || t == "application/*" || t == "*/*") return true;
  }
  return false;
}

bool AcceptsEventStream(const net::HttpRequest& req) {
  for (const auto& t : MediaTypes(req.headers.Values("Accept"))) {
    if (t == "text/event-stream") return true;
  }
  return false;
}

bool IsJSONContent(const net::HttpRequest& req) {
  auto types = MediaTypes({req.headers.Get("Content-Type")});
  return types.size() == 1 && types[0] == "application/json";
}

// A request body from which on the allocator's free memory is handed back to the system once
// the request is answered (glibc keeps freed memory of its thread arenas otherwise).
constexpr size_t kLargeRequestBytes = 8u << 20;

class TrimAfterLargeRequest {
 public:
  explicit TrimAfterLargeRequest(size_t body_bytes) : large_(body_bytes >= kLargeRequestBytes) {}
  ~TrimAfterLargeRequest() {
#ifdef __GLIBC__
    if (large_) malloc_trim(0);
#endif
  }
  TrimAfterLargeRequest(const TrimAfterLargeRequest&) = delete;
  TrimAfterLargeRequest& operator=(const TrimAfterLargeRequest&) = delete;

 private:
  const bool large_;
};

// Keeps a session from expiring while a request of it runs.
class ActiveRequest {
 public:
  ActiveRequest(Session& session, Clock& clock) : session_(session), clock_(clock) { session_.BeginRequest(clock_.Now()); }
  ~ActiveRequest() { session_.EndRequest(clock_.Now()); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  Session& session_;
  Clock& clock_;
};

}  // namespace

struct StreamableHttpHandler::Impl {
  std::shared_ptr<Server> server;
  DisconnectWatcher watcher;

  void Serve(const net::HttpRequest& req, net::ResponseWriter& w) {
    if (req.method == "POST") return Post(req, w);
    if (req.method == "GET") return Get(req, w);
    if (req.method == "DELETE") return Delete(req, w);
    net::HttpResponse resp =
        net::HttpResponse::Json(405, jsonrpc::ErrorResponse(nullptr, kTransportError, "Method not allowed."));
    resp.headers.Set("Allow", "GET, POST, DELETE");
    (void)w.Send(resp);
  }

  // The session a non-initialize request names, after the session, user and protocol version
  // checks; null when it has answered the request itself.
  std::shared_ptr<Session> SessionFor(const net::HttpRequest& req, net::ResponseWriter& w) {
    const std::string id = req.headers.Get(kSessionIdHeader);
    if (id.empty()) {
      SendError(w, 400, kTransportError, "Bad Request: Mcp-Session-Id header is required");
      return nullptr;
    }
    auto session = server->FindSession(id);
    if (!session) {
      SendError(w, 404, kSessionNotFound, "Session not found");
      return nullptr;
    }
    const TokenInfo* token = TokenInfoFromRequest(req);
    if (!session->AllowsUser(token != nullptr ? &token->user_id : nullptr)) {
      (void)w.Send(net::HttpResponse::Text(403, "session user mismatch\n"));
      return nullptr;
    }
    // Any supported revision is accepted, also one other than the session's: the transport
    // refuses only invalid and unsupported values, and clients that open several streams
    // may name another revision on some of them.
    if (req.headers.Has(kProtocolVersionHeader)) {
      const std::string version = req.headers.Get(kProtocolVersionHeader);
      if (!IsSupportedProtocolVersion(version)) {
        SendError(w, 400, kTransportError, "Bad Request: Unsupported protocol version: " + ClipForMessage(version));
        return nullptr;
      }
    }
    return session;
  }

  void Post(const net::HttpRequest& req, net::ResponseWriter& w) {
    if (!AcceptsJSON(req)) {
      return SendError(w, 406, kTransportError, "Not Acceptable: Client must accept application/json");
    }
    if (!IsJSONContent(req)) {
      return SendError(w, 415, kTransportError, "Unsupported Media Type: Content-Type must be application/json");
    }
    // Declared first, so it runs after everything below is freed.
    TrimAfterLargeRequest trim_after(req.body.size());
    // The parsed messages are all that is needed from here on: the body is given up to the
    // parse (a large string in it keeps the body's memory rather than a copy of it), and the
    // memory of a very large call is handed back once it is answered.
    auto decoded = jsonrpc::DecodeTaking(req.TakeBody());
    if (!decoded) return SendError(w, 400, decoded.error().code, decoded.error().message);

    bool has_initialize = false;
    bool has_call = false;
    for (const auto& item : decoded->items) {
      if (!item || !item->IsRequest()) continue;
      has_initialize |= item->method == kMethodInitialize;
      has_call |= item->method == kMethodToolsCall;
    }
    if (has_initialize) return Initialize(req, w, *decoded);

    auto session = SessionFor(req, w);
    if (!session) return;
    if (decoded->batch && !ProtocolAllowsBatches(session->protocol_version())) {
      return SendError(w, 400, jsonrpc::kInvalidRequest,
                       "Invalid Request: batches are not accepted in protocol version " + session->protocol_version());
    }
    ActiveRequest active(*session, server->clock());

    // A call ends early when its client goes away.
    std::stop_source transport_stop;
    std::optional<DisconnectWatcher::Watch> watch;
    if (has_call) watch.emplace(watcher.Add(w, [transport_stop]() mutable { transport_stop.request_stop(); }));
    RequestInfo info{&req, TokenInfoFromRequest(req), transport_stop.get_token()};

    // Each reply with the members its tool encoded already.
    std::vector<std::pair<json, EncodedResultMembers>> replies;
    for (auto& item : decoded->items) {
      if (!item) {
        replies.emplace_back(jsonrpc::ErrorResponse(item.error().id, item.error().error), EncodedResultMembers{});
        continue;
      }
      EncodedResultMembers encoded;
      RequestInfo item_info = info;
      item_info.encoded_out = &encoded;
      if (auto reply = server->Handle(*session, std::move(*item), item_info)) {
        replies.emplace_back(std::move(*reply), std::move(encoded));
      }
    }
    if (replies.empty()) {
      net::HttpResponse accepted;
      accepted.status = 202;
      (void)w.Send(accepted);
      return;
    }
    auto encode = [](const std::pair<json, EncodedResultMembers>& reply) {
      std::vector<jsonrpc::EncodedMember> members;
      if (reply.second.content) members.push_back({"content", *reply.second.content});
      if (reply.second.structured_content) members.push_back({"structuredContent", *reply.second.structured_content});
      return members.empty() ? EncodeJSON(reply.first, -1)
                             : jsonrpc::EncodeResponseWithEncodedMembers(reply.first, members);
    };
    std::string body;
    if (decoded->batch) {
      body = "[";
      for (const auto& reply : replies) {
        if (body.size() > 1) body += ',';
        body += encode(reply);
      }
      body += ']';
    } else {
      body = encode(replies[0]);
    }
    const bool lone_rejection = !decoded->batch && !decoded->items[0];
    net::HttpResponse resp = net::HttpResponse::Text(lone_rejection ? 400 : 200, std::move(body), "application/json");
    resp.headers.Set(std::string(kSessionIdHeader), session->id());
    (void)w.Send(resp);
  }

  void Initialize(const net::HttpRequest& req, net::ResponseWriter& w, const jsonrpc::Decoded& decoded) {
    if (decoded.batch) {
      return SendError(w, 400, jsonrpc::kInvalidRequest, "Invalid Request: initialize must not be sent in a batch");
    }
    const std::string existing = req.headers.Get(kSessionIdHeader);
    if (!existing.empty() && server->FindSession(existing)) {
      return SendError(w, 400, jsonrpc::kInvalidRequest, "Invalid Request: the session is already initialized");
    }
    const jsonrpc::Message& msg = *decoded.items[0];
    if (server->closed()) return SendError(w, 503, kTransportError, "Service Unavailable: the server is closed");
    auto opened = server->Initialize(msg.params, TokenInfoFromRequest(req));
    if (!opened) {
      const int status = opened.error().code == jsonrpc::kInternalError ? 500 : 200;
      (void)w.Send(net::HttpResponse::Json(status, jsonrpc::ErrorResponse(msg.id, opened.error())));
      return;
    }
    net::HttpResponse resp = net::HttpResponse::Json(200, jsonrpc::ResultResponse(msg.id, std::move(opened->result)));
    resp.headers.Set(std::string(kSessionIdHeader), opened->session->id());
    (void)w.Send(resp);
  }

  void Get(const net::HttpRequest& req, net::ResponseWriter& w) {
    if (!AcceptsEventStream(req)) {
      return SendError(w, 406, kTransportError, "Not Acceptable: Client must accept text/event-stream");
    }
    auto session = SessionFor(req, w);
    if (!session) return;
    Clock& clock = server->clock();
    const uint64_t stream = session->OpenStream(clock.Now());
    if (stream == 0) {
      if (session->ended()) return SendError(w, 404, kSessionNotFound, "Session not found");
      return SendError(w, 409, kTransportError, "Conflict: Only one SSE stream is allowed per session");
    }
    net::Headers headers;
    headers.Set("Content-Type", "text/event-stream");
    headers.Set("Cache-Control", "no-cache, no-transform");
    headers.Set(std::string(kSessionIdHeader), session->id());
    if (w.StartStream(200, headers)) {
      auto watch = watcher.Add(w, [session, stream] { session->StopStream(stream); });
      for (bool open = true; open;) {
        auto messages = session->WaitOutgoing(stream);
        if (messages.empty()) break;
        for (const auto& m : messages) {
          if (!w.WriteEvent("message", m)) {
            open = false;
            break;
          }
        }
      }
    }
    session->CloseStream(stream, clock.Now());
  }

  void Delete(const net::HttpRequest& req, net::ResponseWriter& w) {
    auto session = SessionFor(req, w);
    if (!session) return;
    server->EndSession(session->id());
    (void)w.Send(net::HttpResponse{});
  }
};

StreamableHttpHandler::StreamableHttpHandler(std::shared_ptr<Server> server) : impl_(std::make_shared<Impl>()) {
  impl_->server = std::move(server);
#ifdef __GLIBC__
  // Large request bodies and their parsed strings are mapped blocks handed back to the system
  // as soon as they are freed. By default glibc raises its mapping threshold to the size of
  // each freed mapped block (up to 32 MB), after which such blocks come from the heap and stay
  // resident: a fixed threshold keeps a large call from leaving its memory behind. Fixing it
  // also fixes the trim threshold at its 128 KB default, where glibc would otherwise pair it
  // with twice the mapping threshold: an answer of a few dozen KB then hands its heap top back
  // on every call and takes it again on the next (a madvise, a TLB shootdown across the
  // serving threads and fresh page faults each time). It gets the pairing back; the memory of
  // a large call still goes back at once (TrimAfterLargeRequest).
  static std::once_flag fixed;
  std::call_once(fixed, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });
#endif
}

StreamableHttpHandler::~StreamableHttpHandler() = default;

net::Handler StreamableHttpHandler::AsHandler() const {
  return [impl = impl_](const net::HttpRequest& req, net::ResponseWriter& w) { impl->Serve(req, w); };
}

void StreamableHttpHandler::Serve(const net::HttpRequest& request, net::ResponseWriter& writer) const {
  impl_->Serve(request, writer);
}

const std::shared_ptr<Server>& StreamableHttpHandler::server() const { return impl_->server; }

}  // namespace quarnel::mcp

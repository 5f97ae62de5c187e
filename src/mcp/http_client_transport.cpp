#include "mcp/http_client_transport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "base/net/http_client.h"
#include "base/strings.h"
#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace quarnel::mcp {

// ---- events ----

void SseParser::Line(std::string_view line, const std::function<void(SseEvent&)>& on_event) {
  if (line.empty()) {
    if (has_data_ || event_.has_id || event_.retry_ms || !event_.event.empty()) {
      if (!event_.data.empty() && event_.data.back() == '\n') event_.data.pop_back();
      on_event(event_);
    }
    event_ = SseEvent();
    has_data_ = false;
    return;
  }
  if (line[0] == ':') return;  // a comment
  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    event_.data.append(value);
    event_.data.push_back('\n');
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) {
      event_.id = std::string(value);
      event_.has_id = true;
    }
  } else if (field == "retry") {
    long ms = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec == std::errc() && end == value.data() + value.size()) event_.retry_ms = ms;
  } else if (field == "event") {
    event_.event = std::string(value);
  }
}

Status SseParser::Feed(std::string_view chunk, const std::function<void(SseEvent&)>& on_event) {
  for (size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (skip_lf_) {
      skip_lf_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      skip_lf_ = c == '\r';
      Line(pending_, on_event);
      pending_.clear();
      if (event_.data.size() > max_bytes_) return Fail(std::string(kMessageTooLarge));
      continue;
    }
    // Take the run up to the next line end at once.
    size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = chunk.size();
    pending_.append(chunk.substr(i, end - i));
    if (pending_.size() > max_bytes_) return Fail(std::string(kMessageTooLarge));
    i = end - 1;
  }
  return Ok();
}

// ---- origins ----

std::string UrlOrigin(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return "";
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return "";
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + ToLower(host) + ":" + std::string(port);
}

namespace {

using namespace std::chrono_literals;

// How long the handshake waits for the server to answer the GET of its own stream.
constexpr std::chrono::milliseconds kFirstGetWait = 10s;

std::string HostOf(const std::string& origin) {
  // "scheme://host:port" -> "host"
  size_t start = origin.find("://") + 3;
  return origin.substr(start, origin.rfind(':') - start);
}

std::string StatusError(const net::ClientResponse& r) {
  std::string reason = r.reason;
  return TrimSpace(fmt::format("MCP server answered HTTP {} {}", r.status, reason));
}

// A stop that fires with either of two tokens (curl checks one).
class LinkedStop {
 public:
  LinkedStop(std::stop_token a, std::stop_token b) : cb_a_(std::move(a), Fire{&source_}), cb_b_(std::move(b), Fire{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Fire> cb_a_;
  std::stop_callback<Fire> cb_b_;
};

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

class HttpClientTransport final : public ClientTransport {
 public:
  explicit HttpClientTransport(HttpClientTransportOptions options)
      : options_(std::move(options)), origin_(UrlOrigin(options_.endpoint)) {}
  ~HttpClientTransport() override { (void)Close(); }

  Status Start(const CancelToken&, TransportHandlers handlers) override {
    if (origin_.empty()) return Fail(fmt::format("MCP endpoint {} is not an http or https URL", quote(options_.endpoint)));
    handlers_ = std::move(handlers);
    return Ok();
  }

  Status Send(const CancelToken&, std::string message, const std::string& id_key) override {
    std::lock_guard lock(mu_);
    if (closing_) return Fail("the transport is closing");
    // Drop the threads of finished exchanges.
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = exchanges_.erase(it);
      } else {
        ++it;
      }
    }
    auto stop = std::make_shared<std::stop_source>();
    if (!id_key.empty()) abandon_[id_key] = stop;
    auto done = std::make_shared<std::atomic<bool>>(false);
    exchanges_.push_back(Exchange{std::thread([this, message = std::move(message), id_key, stop, done] {
                                    Post(message, id_key, stop->get_token());
                                    {
                                      std::lock_guard l(mu_);
                                      abandon_.erase(id_key);
                                    }
                                    done->store(true);
                                  }),
                                  done});
    return Ok();
  }

  void Abandon(const std::string& id_key) override {
    std::lock_guard lock(mu_);
    if (auto it = abandon_.find(id_key); it != abandon_.end()) it->second->request_stop();
  }

  void Initialized(const std::string& protocol_version) override {
    std::unique_lock lock(mu_);
    protocol_version_ = protocol_version;
    if (closing_) return;
    get_stream_ = std::thread([this] { RunGetStream(); });
    // A notice the server sends while no stream of its own is open has nowhere to go and is
    // lost (a list-changed notice right after connecting, say): the handshake ends once the
    // server has answered the first GET, whatever the answer, or after a bounded wait.
    wake_.wait_for(lock, std::min(options_.exchange_timeout, kFirstGetWait),
                   [&] { return closing_ || get_answered_; });
  }

  Status Close() override {
    std::list<Exchange> exchanges;
    {
      std::lock_guard lock(mu_);
      if (closing_) return Ok();
      closing_ = true;
      close_.request_stop();
      for (auto& [key, stop] : abandon_) stop->request_stop();
      exchanges.swap(exchanges_);
    }
    wake_.notify_all();
    if (get_stream_.joinable()) get_stream_.join();
    for (auto& e : exchanges) e.thread.join();
    // Tell the server the session is over; its answer does not matter.
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = session_id_;
    }
    if (!session.empty()) {
      std::stop_source none;
      (void)Perform("DELETE", "", {}, none.get_token(), nullptr, nullptr);
    }
    return Ok();
  }

 private:
  struct Exchange {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // One request to the endpoint, redirects followed hop by hop. `on_head` sees the final
  // answer's head and returns false to skip its body; `on_chunk` gets the body.
  Result<net::ClientResponse> Perform(const std::string& method, const std::string& body,
                                      const std::vector<std::pair<std::string, std::string>>& extra,
                                      std::stop_token stop,
                                      const std::function<bool(const net::ClientResponse&)>& on_head,
                                      const std::function<bool(std::string_view)>& on_chunk) {
    std::string url = options_.endpoint;
    for (int hop = 0;; ++hop) {
      net::ClientRequest req;
      req.method = method;
      req.url = url;
      req.body = body;
      req.timeout = 0ms;
      req.head_timeout = options_.exchange_timeout;
      req.connect_timeout = options_.exchange_timeout;
      req.ca_file = options_.ca_file;
      req.stop = stop;
      req.follow_redirects = false;
      const std::string origin = UrlOrigin(url);
      if (options_.header_hook &&
          (origin == origin_ || (origin.rfind("https://", 0) == 0 && HostOf(origin) == HostOf(origin_)))) {
        options_.header_hook(req.headers);
      }
      {
        std::lock_guard lock(mu_);
        if (!session_id_.empty()) req.headers.Set(std::string(kSessionIdHeader), session_id_);
        if (!protocol_version_.empty()) req.headers.Set(std::string(kProtocolVersionHeader), protocol_version_);
      }
      for (const auto& [k, v] : extra) req.headers.Set(k, v);
      bool redirected = false;
      auto head = [&](const net::ClientResponse& r) {
        if (IsRedirect(r.status) && r.headers.Has("Location")) {
          redirected = true;
          return false;
        }
        std::string sid = r.headers.Get(kSessionIdHeader);
        if (!sid.empty()) {
          std::lock_guard lock(mu_);
          if (session_id_.empty()) session_id_ = sid;
        }
        return on_head ? on_head(r) : false;
      };
      auto chunk = [&](std::string_view c) { return on_chunk ? on_chunk(c) : false; };
      auto resp = net::DoStreamingRequest(req, head, chunk);
      if (!resp) return resp;
      if (!redirected) return resp;
      if (hop >= 10 || resp->redirect_url.empty()) return Fail(fmt::format("MCP server: too many redirects"));
      url = resp->redirect_url;
    }
  }

  // Reads an event stream, delivering messages; `answered` (when given) tells whether the
  // request's answer has come, ending the read. Returns how many events arrived, or the
  // failure (too large, a transport error).
  struct StreamEnd {
    int events = 0;
    bool answered = false;
    Error error;  // empty when the stream just ended
    bool too_large = false;
  };

  void Deliver(std::string_view data, const std::string& id_key, bool& answered) {
    if (!id_key.empty() && !answered) {
      if (auto decoded = jsonrpc::Decode(data)) {
        for (const auto& item : decoded->items) {
          if (item && item->IsResponse() && jsonrpc::IdKey(item->id) == id_key) answered = true;
        }
      }
    }
    if (handlers_.on_message) handlers_.on_message(data);
  }

  // The server's retry holds for every later reopen; event ids belong to their own stream
  // (a reopen names the last id of the stream it resumes, never another stream's).
  void NoteEvent(const SseEvent& ev) {
    if (!ev.retry_ms) return;
    std::lock_guard lock(mu_);
    retry_ms_ = *ev.retry_ms;
  }

  // Sends one message and handles its answer.
  void Post(const std::string& message, const std::string& id_key, std::stop_token stop) {
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    bool stream = false;
    bool json_body = false;
    std::string body;
    bool too_large = false;
    bool timed_out = false;
    SseParser parser(kMaxClientMessageBytes);
    StreamEnd end;
    std::string last_id;  // of this stream
    auto on_head = [&](const net::ClientResponse& r) {
      status = r.status;
      const std::string type = ToLower(r.headers.Get("Content-Type"));
      stream = status == 200 && type.find("text/event-stream") != std::string::npos;
      json_body = status >= 200 && status < 300 && !stream && type.find("application/json") != std::string::npos;
      return stream || json_body;
    };
    auto on_chunk = [&](std::string_view c) {
      if (json_body) {
        if (std::chrono::steady_clock::now() - started > options_.exchange_timeout) {
          timed_out = true;
          return false;
        }
        if (body.size() + c.size() > kMaxClientMessageBytes) {
          too_large = true;
          return false;
        }
        body.append(c);
        return true;
      }
      auto st = parser.Feed(c, [&](SseEvent& ev) {
        ++end.events;
        NoteEvent(ev);
        if (ev.has_id) last_id = ev.id;
        if (!ev.data.empty()) Deliver(ev.data, id_key, end.answered);
      });
      if (!st) {
        too_large = true;
        return false;
      }
      return !end.answered;  // the answer came: this stream has nothing more for us
    };
    std::vector<std::pair<std::string, std::string>> extra = {{"Content-Type", "application/json"},
                                                              {"Accept", "application/json, text/event-stream"}};
    LinkedStop linked(stop, close_.get_token());
    auto resp = Perform("POST", message, extra, linked.token(), on_head, on_chunk);
    if (stop.stop_requested() || close_.stop_requested()) return;
    if (too_large) return Closed(std::string(kMessageTooLarge));
    if (!resp) return Failed(id_key, resp.error());
    if (timed_out) {
      return Failed(id_key, Error(fmt::format("MCP server: no whole answer within {} ms", options_.exchange_timeout.count())));
    }
    if (resp->status == 404 && HasSession()) return Closed("the server ended the session (HTTP 404)");
    if (resp->status < 200 || resp->status >= 300) return Failed(id_key, Error(StatusError(*resp)));
    if (json_body) {
      if (!body.empty()) Deliver(body, id_key, end.answered);
      return;
    }
    if (!stream || id_key.empty() || end.answered) return;
    // The stream ended before the answer: resume it where it stopped.
    if (last_id.empty()) {
      return Failed(id_key, Error("the server's stream ended before the answer"));
    }
    Resume(id_key, last_id, stop);
  }

  // Reopens a POST stream by GET with Last-Event-ID until the answer arrives.
  void Resume(const std::string& id_key, std::string last_id, std::stop_token stop) {
    int failures = 0;
    while (!stop.stop_requested() && !close_.stop_requested()) {
      if (!WaitBeforeReopen(failures, stop)) return;
      StreamEnd end;
      LinkedStop linked(stop, close_.get_token());
      const std::string resume = last_id;
      Error err = ReadGet(resume, id_key, linked.token(), end, last_id);
      if (stop.stop_requested() || close_.stop_requested()) return;
      if (end.too_large) return Closed(std::string(kMessageTooLarge));
      if (end.answered) return;
      if (!err.empty() && err.message() == "404") return Closed("the server ended the session (HTTP 404)");
      if (end.events > 0) {
        failures = 0;
      } else if (++failures >= options_.max_stream_retries) {
        return Closed(fmt::format("the server's stream could not be reopened ({})",
                                  err.empty() ? std::string("ended before any event") : err.text()));
      }
    }
  }

  // One GET of the server's stream. Fills `end`; returns the failure (a transport error or
  // an error status; "404" for a dropped session, "405" when the server has no stream).
  Error ReadGet(const std::string& last_event_id, const std::string& id_key, std::stop_token stop, StreamEnd& end,
                std::string& last_id) {
    SseParser parser(kMaxClientMessageBytes);
    int status = 0;
    bool stream = false;
    auto on_head = [&](const net::ClientResponse& r) {
      status = r.status;
      stream = status == 200 && ToLower(r.headers.Get("Content-Type")).find("text/event-stream") != std::string::npos;
      if (id_key.empty()) MarkGetAnswered();
      return stream;
    };
    auto on_chunk = [&](std::string_view c) {
      auto st = parser.Feed(c, [&](SseEvent& ev) {
        ++end.events;
        NoteEvent(ev);
        if (ev.has_id) last_id = ev.id;
        if (!ev.data.empty()) Deliver(ev.data, id_key, end.answered);
      });
      if (!st) {
        end.too_large = true;
        return false;
      }
      return !end.answered;
    };
    std::vector<std::pair<std::string, std::string>> extra = {{"Accept", "text/event-stream"}};
    if (!last_event_id.empty()) extra.push_back({"Last-Event-ID", last_event_id});
    auto resp = Perform("GET", "", extra, stop, on_head, on_chunk);
    if (!resp) return resp.error();
    if (resp->status == 404 && HasSession()) return Error("404");
    if (resp->status == 405) return Error("405");
    if (!stream) return Error(StatusError(*resp));
    return Error();
  }

  // The server's own stream, reopened when it drops.
  void RunGetStream() {
    int failures = 0;
    bool first = true;
    std::string last_id;  // of this stream, across reopens
    while (!close_.stop_requested()) {
      if (!first && !WaitBeforeReopen(failures, std::stop_token())) return;
      StreamEnd end;
      const std::string resume = last_id;
      Error err = ReadGet(resume, "", close_.get_token(), end, last_id);
      MarkGetAnswered();  // also when it failed before any head
      if (close_.stop_requested()) return;
      if (end.too_large) return Closed(std::string(kMessageTooLarge));
      if (!err.empty() && err.message() == "405") return;  // the server offers no stream
      if (!err.empty() && err.message() == "404") return Closed("the server ended the session (HTTP 404)");
      if (end.events > 0) {
        failures = 0;
      } else if (!first && ++failures >= options_.max_stream_retries) {
        return Closed(fmt::format("the server's stream could not be reopened ({})",
                                  err.empty() ? std::string("ended before any event") : err.text()));
      }
      first = false;
    }
  }

  // Waits before a reopen: the server's retry when it gave one, else a growing delay.
  bool WaitBeforeReopen(int failures, std::stop_token stop) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      if (retry_ms_ >= 0) {
        delay = std::chrono::milliseconds(retry_ms_);
      } else {
        delay = std::min<std::chrono::milliseconds>(options_.reconnect_delay * (1 << std::min(failures, 5)), 5s);
      }
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, delay, [&] { return closing_ || stop.stop_requested(); });
    return !closing_ && !stop.stop_requested();
  }

  void MarkGetAnswered() {
    {
      std::lock_guard lock(mu_);
      if (get_answered_) return;
      get_answered_ = true;
    }
    wake_.notify_all();
  }

  bool HasSession() {
    std::lock_guard lock(mu_);
    return !session_id_.empty();
  }

  void Failed(const std::string& id_key, Error err) {
    if (!id_key.empty() && handlers_.on_request_failed) handlers_.on_request_failed(id_key, std::move(err));
  }
  void Closed(std::string reason) {
    if (handlers_.on_closed) handlers_.on_closed(Error(std::move(reason)));
  }

  const HttpClientTransportOptions options_;
  const std::string origin_;
  TransportHandlers handlers_;  // set by Start
  std::stop_source close_;      // requested at Close

  std::mutex mu_;
  std::condition_variable wake_;  // Close wakes the reopen waits
  bool closing_ = false;          // guarded by mu_
  bool get_answered_ = false;     // guarded by mu_: the first GET of the server's stream ended or has its head
  std::string session_id_;        // guarded by mu_
  std::string protocol_version_;  // guarded by mu_
  long retry_ms_ = -1;            // guarded by mu_: the server's retry, -1 when none
  std::map<std::string, std::shared_ptr<std::stop_source>> abandon_;  // guarded by mu_: by id key
  std::list<Exchange> exchanges_;                                     // guarded by mu_
  std::thread get_stream_;
};

}  // namespace

std::unique_ptr<ClientTransport> NewHttpClientTransport(HttpClientTransportOptions options) {
  return std::make_unique<HttpClientTransport>(std::move(options));
}

}  // namespace quarnel::mcp

/*
 * Runs one MCP client session over a transport, pairing each JSON-RPC request with its answer.
 * Connect builds a session and runs the handshake. From then on a caller's thread registers a
 * waiting entry under its id key, sends the message and sleeps. The transport's threads bring
 * answers to OnMessage, and Finish fills the entry and wakes the sleeper. Shutdown marks the
 * session closed and fails all waiters, while Close also ends the transport and joins the notifier
 * and keep-alive threads.
 */
#include "mcp/client.h"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/core.h>

#include "mcp/jsonrpc.h"
#include "mcp/protocol.h"

namespace quarnel::mcp {

namespace {

using namespace std::chrono_literals;

Error ClosedError(const std::string& reason) { return Error("connection closed: " + reason); }

// The decimal code and the "MCP error " prefix are what JsonRpcErrorCode looks for, so the two
// change together. Code -32601 with message "Method not found" gives the text "MCP error -32601:
// Method not found".
Error RpcFailure(const jsonrpc::RpcError& e) {
  return Error(std::to_string(e.code), fmt::format("MCP error {}: {}", e.code, e.message));
}

// One request waiting for its answer.
struct Pending {
  // Set under mu_ together with the result, so a waiter that sees true can take the result.
  bool done = false;
  Result<json> result;
};

// Transport calls are made without mu_ held, because a transport may call back into Finish or
// Shutdown from inside Send, and both lock mu_.
class SessionImpl final : public ClientSession {
 public:
  SessionImpl(const ClientOptions& options, std::unique_ptr<ClientTransport> transport)
      : options_(options), transport_(std::move(transport)) {
    // Started in the constructor's body, once the members it waits on exist. With no list-changed
    // handler the count stays zero and the thread just sleeps.
    notifier_ = std::jthread([this](std::stop_token stop) { RunNotifier(stop); });
  }
  // The transport's handlers and both threads hold a bare `this`, so they must have stopped before
  // the members go.
  ~SessionImpl() override { (void)Close(); }

  const std::string& protocol_version() const override { return protocol_version_; }
  const json& server_info() const override { return server_info_; }
  const json& capabilities() const override { return capabilities_; }
  const std::string& instructions() const override { return instructions_; }

  // Starts the transport and runs the handshake.
  Status Handshake(const CancelToken& cancel) {
    TransportHandlers handlers;
    handlers.on_message = [this](std::string_view text) { OnMessage(text); };
    // A delivery failure ends the request the same way an answer does, so the waiter needs no
    // second path.
    handlers.on_request_failed = [this](const std::string& key, Error err) { Finish(key, Fail(std::move(err))); };
    handlers.on_closed = [this](Error reason) { Shutdown(reason.text()); };
    if (auto st = transport_->Start(cancel, std::move(handlers)); !st) return st;

    json params = {{"protocolVersion", std::string(kLatestProtocolVersion)},
                   {"capabilities", json::object()},
                   {"clientInfo", options_.implementation.ToJson()}};
    // The protocol does not let a client cancel initialize, so a token that ends here only stops
    // the wait and sends no notice.
    auto result = Request(cancel, kMethodInitialize, EncodeJSON(params, -1), /*cancellable=*/false);
    if (!result) return Fail(result.error());
    if (!result->is_object()) return Fail("initialize: the answer is not an object");
    // A missing field becomes null, fails the string check and shows up in the error as "null".
    auto version = result->value("protocolVersion", json(nullptr));
    if (!version.is_string() || !IsSupportedProtocolVersion(version.get<std::string>())) {
      return Fail(fmt::format("initialize: the server answered with an unsupported protocol revision {}",
                              EncodeJSON(version, -1)));
    }
    protocol_version_ = version.get<std::string>();
    server_info_ = result->value("serverInfo", json::object());
    capabilities_ = result->value("capabilities", json::object());
    if (auto it = result->find("instructions"); it != result->end() && it->is_string()) {
      instructions_ = it->get<std::string>();
    }
    // Comes before the notification because the HTTP transport puts the revision in the headers of
    // what it sends from here on.
    transport_->Initialized(protocol_version_);
    const std::string note = EncodeJSON(jsonrpc::MakeNotification(std::string(kNotifyInitialized)).ToJson(), -1);
    if (auto st = transport_->Send(cancel, note, ""); !st) return Fail(SendFailure(st.error()));
    // Started only after the handshake, so no ping goes out before it. An interval of zero or less
    // starts no thread.
    if (options_.keep_alive.count() > 0) {
      keep_alive_ = std::jthread([this](std::stop_token stop) { RunKeepAlive(stop); });
    }
    return Ok();
  }

  Result<ToolsPage> ListTools(const CancelToken& cancel, const std::string& cursor) override {
    json params = json::object();
    if (!cursor.empty()) params["cursor"] = cursor;
    auto result = Request(cancel, kMethodToolsList, EncodeJSON(params, -1), true);
    if (!result) return Fail(result.error());
    ToolsPage page;
    // An answer of the wrong shape is not an error: the page stays empty and its empty cursor ends
    // the paging.
    if (result->is_object()) {
      if (auto it = result->find("tools"); it != result->end() && it->is_array()) page.tools = *it;
      if (auto it = result->find("nextCursor"); it != result->end() && it->is_string()) {
        page.next_cursor = it->get<std::string>();
      }
    }
    return page;
  }

  Result<json> CallTool(const CancelToken& cancel, std::string_view name, std::string_view arguments) override {
    std::string args = arguments.empty() ? std::string("{}") : std::string(arguments);
    if (!arguments.empty()) {
      // Parsed only as a check, since the original text is what gets sent. It must be one value
      // because it is spliced into the params: {},"x":1 would otherwise add a member beside
      // "arguments".
      if (auto parsed = ParseJSON(args); !parsed) {
        return Fail(Error::Wrap("tools/call: the arguments are not one JSON value: ", parsed.error()));
      }
      // Valid JSON holds line breaks only as white space between tokens, so the message
      // stays on one line without changing a byte of any value.
      for (char& c : args) {
        if (c == '\n' || c == '\r') c = ' ';
      }
    }
    // Only the name is encoded. Name "add" with arguments {"a":1.0} gives
    // {"name":"add","arguments":{"a":1.0}}, with the 1.0 kept as written.
    std::string params = "{\"name\":" + EncodeJSON(json(std::string(name)), -1) + ",\"arguments\":" + args + "}";
    return Request(cancel, kMethodToolsCall, params, true);
  }

  Status Ping(const CancelToken& cancel) override {
    auto result = Request(cancel, kMethodPing, "", true);
    if (!result) return Fail(result.error());
    return Ok();
  }

  Status Close() override {
    // Held to the end, so a second caller waits for the first close to finish and then gets the
    // same status.
    std::lock_guard close_lock(close_mu_);
    if (close_done_) return close_status_;
    close_done_ = true;
    // Goes first so that requests still waiting, a keep-alive ping among them, wake with the
    // closing reason and the joins below are not held up.
    Shutdown("session closed by the client");
    if (keep_alive_.joinable()) {
      keep_alive_.request_stop();
      keep_alive_.join();
    }
    close_status_ = transport_->Close();
    notifier_.request_stop();
    notices_cv_.notify_all();
    // A list-changed handler may close the session from the notifier thread itself, and a thread
    // cannot join itself.
    if (notifier_.joinable() && notifier_.get_id() != std::this_thread::get_id()) notifier_.join();
    return close_status_;
  }

  bool closed() const override {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // A send that failed because the session closed meanwhile reports the closing reason.
  Error SendFailure(Error err) {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError(close_reason_);
    return err;
  }

  // Sends a request and waits for its answer, the token's end or the session's close.
  // `params` is the encoded params object, empty for none.
  Result<json> Request(const CancelToken& cancel, std::string_view method, std::string_view params,
                       bool cancellable) {
    auto pending = std::make_shared<Pending>();
    int64_t id = 0;
    std::string key;
    {
      // Registered before the send, because the answer can arrive on a transport thread before
      // Send returns and Finish drops answers it has no entry for.
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ClosedError(close_reason_));
      id = next_id_++;
      key = jsonrpc::IdKey(json(id));
      pending_[key] = pending;
    }
    std::string message = fmt::format("{{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":{}", id,
                                      EncodeJSON(json(std::string(method)), -1));
    if (!params.empty()) {
      message += ",\"params\":";
      message += params;
    }
    message += "}";
    // If the session closed during the send, its reason is reported in place of the send error.
    // The erase does nothing when Finish or Shutdown has already removed the entry.
    if (auto st = transport_->Send(cancel, std::move(message), key); !st) {
      std::lock_guard lock(mu_);
      pending_.erase(key);
      if (closed_) return Fail(ClosedError(close_reason_));
      return Fail(st.error());
    }

    std::unique_lock lock(mu_);
    auto ready = [&] { return pending->done; };
    const std::stop_token& stop = cancel.stop_token();
    if (cancel.deadline()) {
      answered_.wait_until(lock, stop, *cancel.deadline(), ready);
    } else {
      answered_.wait(lock, stop, ready);
    }
    // Checked before the token, so an answer that arrived just as the deadline passed still wins.
    // This waiter is the only reader of the result, so it can be moved out.
    if (pending->done) return std::move(pending->result);
    // With the entry gone, a late answer finds nothing in Finish and is dropped.
    pending_.erase(key);
    lock.unlock();
    Error err = Error::Wrap(fmt::format("{}: ", method), cancel.Done() ? cancel.Err() : Error(kContextCanceled));
    transport_->Abandon(key);
    // The notice goes out with a fresh token, since the caller's has ended and could make the send
    // give up at once.
    if (cancellable) {
      json note = jsonrpc::MakeNotification(std::string(kNotifyCancelled),
                                            {{"requestId", id}, {"reason", err.text()}})
                      .ToJson();
      // Best effort: the caller has its answer already.
      (void)transport_->Send(CancelToken(), EncodeJSON(note, -1), "");
    }
    return Fail(std::move(err));
  }

  void Finish(const std::string& key, Result<json> result) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    // Covers late, repeated and unknown ids.
    if (it == pending_.end()) return;
    it->second->result = std::move(result);
    it->second->done = true;
    pending_.erase(it);
    // All requests share one condition variable, so all waiters wake and each checks its own
    // `done`.
    answered_.notify_all();
  }

  // Runs on the transport's threads and must not run the list-changed handler itself: a handler
  // calling ListTools would wait for an answer that this same thread may have to deliver.
  void OnMessage(std::string_view text) {
    auto decoded = jsonrpc::Decode(text);
    if (!decoded) return;  // not JSON: nothing to answer a peer's garbage with
    for (auto& item : decoded->items) {
      if (!item) continue;
      jsonrpc::Message& msg = *item;
      if (msg.IsResponse()) {
        if (msg.error) {
          Finish(jsonrpc::IdKey(msg.id), Fail(RpcFailure(*msg.error)));
        } else {
          Finish(jsonrpc::IdKey(msg.id), std::move(msg.result));
        }
      } else if (msg.IsRequest()) {
        // A server's ping gets an empty result; its other requests are refused, as the handshake
        // offered no capabilities.
        json answer = msg.method == kMethodPing
                          ? jsonrpc::ResultResponse(msg.id, json::object())
                          : jsonrpc::ErrorResponse(msg.id, jsonrpc::kMethodNotFound, "Method not found");
        (void)transport_->Send(CancelToken(), EncodeJSON(answer, -1), "");
      } else if (msg.method == kNotifyToolsListChanged && options_.on_tools_list_changed) {
        std::lock_guard lock(notices_mu_);
        // A count, not a flag: three notices that arrive during one handler call lead to three
        // more calls.
        ++notices_;
        notices_cv_.notify_all();
      }
    }
  }

  // Marks the session closed and fails every waiting request.
  void Shutdown(const std::string& reason) {
    // The first reason is kept and later calls do nothing. The transport stays open here because
    // this can run on its own threads or on the keep-alive thread, which Close joins.
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    close_reason_ = reason;
    for (auto& [key, pending] : pending_) {
      pending->result = Fail(ClosedError(reason));
      pending->done = true;
    }
    pending_.clear();
    answered_.notify_all();
  }

  void RunNotifier(std::stop_token stop) {
    while (true) {
      {
        std::unique_lock lock(notices_mu_);
        notices_cv_.wait(lock, stop, [&] { return notices_ > 0; });
        // A stop wins over notices still counted, which are then left unhandled.
        if (stop.stop_requested()) return;
        --notices_;
      }
      // Called without notices_mu_, so OnMessage can count further notices while the handler runs.
      options_.on_tools_list_changed(*this);
    }
  }

  void RunKeepAlive(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    while (true) {
      {
        std::unique_lock lock(mu);
        // The predicate is always false, so only the full interval or a stop ends this sleep.
        cv.wait_for(lock, stop, options_.keep_alive, [] { return false; });
      }
      if (stop.stop_requested() || closed()) return;
      // The ping has one interval to be answered: at 30000 ms it goes out 30 s after the last
      // round and fails 30 s later.
      auto st = Ping(CancelToken(stop, CancelToken::Clock::now() + options_.keep_alive));
      // A stop also makes the ping fail, and that must not be reported as a keep-alive failure.
      if (stop.stop_requested()) return;
      if (!st) {
        Shutdown("keep-alive failed: " + st.error().text());
        return;
      }
    }
  }

  // Constant after construction.
  const ClientOptions options_;
  const std::unique_ptr<ClientTransport> transport_;
  // Written by the handshake before the session is handed out.
  std::string protocol_version_;
  json server_info_ = json::object();
  json capabilities_ = json::object();
  std::string instructions_;

  mutable std::mutex mu_;
  std::condition_variable_any answered_;                    // a pending request finished
  int64_t next_id_ = 1;                                     // guarded by mu_
  std::map<std::string, std::shared_ptr<Pending>> pending_; // guarded by mu_: by id key
  bool closed_ = false;                                     // guarded by mu_
  std::string close_reason_;                                // guarded by mu_

  std::mutex notices_mu_;
  std::condition_variable_any notices_cv_;
  int notices_ = 0;  // guarded by notices_mu_: list-changed notices not yet handled

  // Apart from mu_, because Close holds it while joining threads that need mu_ to finish.
  std::mutex close_mu_;
  bool close_done_ = false;  // guarded by close_mu_
  Status close_status_;      // guarded by close_mu_

  std::jthread keep_alive_;
  std::jthread notifier_;  // last: started first in the constructor, joined at Close
};

}  // namespace

std::optional<int> JsonRpcErrorCode(const Error& err) {
  std::optional<int> out;
  err.Find([&](const Error& e) {
    const std::string& code = e.code();
    // The prefix tells a server's answer from other errors that carry a code.
    if (code.empty() || e.message().rfind("MCP error ", 0) != 0) return false;
    int value = 0;
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
    // The whole code must be a number that fits an int; "12x" is no match.
    if (ec != std::errc() || end != code.data() + code.size()) return false;
    out = value;
    return true;
  });
  return out;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<ClientSession>> Client::Connect(const CancelToken& cancel,
                                                       std::unique_ptr<ClientTransport> transport) {
  if (!transport) return Fail("MCP client: no transport");
  auto session = std::make_shared<SessionImpl>(options_, std::move(transport));
  // A failed handshake may leave a child or threads running, so the session is closed before the
  // error is returned.
  if (auto st = session->Handshake(cancel); !st) {
    (void)session->Close();
    return Fail(st.error());
  }
  return std::shared_ptr<ClientSession>(std::move(session));
}

}  // namespace quarnel::mcp

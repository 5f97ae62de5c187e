// A client of the DevTools protocol over a pipe pair (a browser started with
// --remote-debugging-pipe reads commands on its descriptor 3 and writes answers and events on
// its descriptor 4): every message is one JSON text ended by a NUL byte. Commands carry an
// id and, for a target attached in flat mode, its session id; each reply goes to the
// callback of its command, every event to the one event callback.
//
// One I/O thread reads and writes; callbacks run on it, one at a time, and must not block
// (a caller with a thread of its own posts what it gets there). Writes never block a caller:
// they are queued and written as the pipe takes them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"

namespace quarnel {

// What a command answered: its "result" object, or the protocol's error ("<method>: <message>").
using DevToolsReply = std::function<void(Result<json>)>;
// An event: method, params and the session id ("" for the browser's own).
using DevToolsEvent = std::function<void(const std::string& method, const json& params, const std::string& session)>;
// The pipe ended (the browser closed it or ended); the reason, once.
using DevToolsClosed = std::function<void(const std::string& reason)>;

// The text every command still waiting gets when the pipe ends.
inline constexpr const char* kDevToolsPipeEnded = "the browser has ended";

class DevToolsPipe {
 public:
  // Takes both descriptors (to_browser: the write end of the browser's descriptor 3;
  // from_browser: the read end of its descriptor 4) and starts the I/O thread.
  static Result<std::unique_ptr<DevToolsPipe>> Open(int to_browser, int from_browser, DevToolsEvent on_event,
                                                    DevToolsClosed on_closed);
  // Stops the I/O thread and closes both descriptors; commands still waiting get
  // kDevToolsPipeEnded, and no callback runs after it returns. Never call it from a callback.
  ~DevToolsPipe();
  DevToolsPipe(const DevToolsPipe&) = delete;
  DevToolsPipe& operator=(const DevToolsPipe&) = delete;

  // Queues one command; `reply` (may be empty) gets its answer on the I/O thread. The
  // command's id, or an error when the pipe has already ended (the reply is then not called).
  Result<int> Send(const std::string& method, const json& params, const std::string& session = "",
                   DevToolsReply reply = {});
  // Sends a command and waits for its answer; for callers that may wait (tests, tools). The
  // wait's end is "<method>: no answer in <n> ms"; a late answer is dropped.
  Result<json> Call(const std::string& method, const json& params, const std::string& session = "",
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

  bool ended() const { return ended_.load(); }
  // Messages read so far whose text was not JSON (kept for diagnostics; never fatal).
  size_t malformed() const { return malformed_.load(); }

 private:
  DevToolsPipe() = default;
  void Run(std::stop_token stop);
  void Dispatch(std::string_view message);
  void End(const std::string& reason);
  void Wake();

  // Constant after Open.
  int to_ = -1;
  int from_ = -1;
  int wake_ = -1;  // eventfd: new output queued, or stop
  DevToolsEvent on_event_;
  DevToolsClosed on_closed_;

  std::atomic<bool> ended_{false};
  std::atomic<size_t> malformed_{0};

  std::mutex mu_;
  int next_id_ = 1;                      // guarded by mu_
  std::string out_;                      // guarded by mu_: framed messages not yet written
  std::map<int, DevToolsReply> waiting_;  // guarded by mu_: replies by command id

  // Owned by the I/O thread.
  std::string in_;  // bytes read past the last whole message

  std::jthread io_;  // last: stopped and joined first
};

}  // namespace quarnel

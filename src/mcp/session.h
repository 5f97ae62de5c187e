// One MCP session on the server side: what initialize settled, the calls in flight (so they
// can be cancelled), the activity that keeps it from expiring, and the queue of messages for
// the client's server-to-client stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace quarnel::mcp {

struct SessionParams {
  std::string id;
  std::string protocol_version;
  bool bound_to_user = false;  // opened under a verified token
  std::string user_id;         // that token's user
  json client_info;            // initialize's clientInfo
  json client_capabilities;    // initialize's capabilities
};

class Session {
 public:
  Session(SessionParams params, SystemTime now);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return params_.id; }
  const std::string& protocol_version() const { return params_.protocol_version; }
  const SessionParams& params() const { return params_; }
  // True when a request under this token user may use the session: always for a session
  // opened without a token; otherwise only with a token of the same user.
  bool AllowsUser(const std::string* user_id) const;

  // Activity: a session is idle while no request runs and no stream is open.
  void BeginRequest(SystemTime now);
  void EndRequest(SystemTime now);
  // True when idle and last active at or before the cutoff.
  bool IdleSince(SystemTime cutoff) const;

  // True the first time only (notifications/initialized).
  bool MarkInitialized();

  // Calls in flight, by request id key. Cancel requests the call's stop; false when unknown.
  // Adding fails once the session has ended, and for a key already in flight.
  bool AddCall(const std::string& key, std::stop_source stop);
  void RemoveCall(const std::string& key);
  bool CancelCall(const std::string& key);

  // The server-to-client stream: at most one at a time. OpenStream fails (0) when one is
  // open or the session ended; otherwise it returns the stream's number.
  uint64_t OpenStream(SystemTime now);
  void CloseStream(uint64_t stream, SystemTime now);
  // Tells the stream with this number to end (its connection went away).
  void StopStream(uint64_t stream);
  // Waits until messages are queued for the stream, or it must end (empty answer).
  std::vector<std::string> WaitOutgoing(uint64_t stream);
  // Queues a message for the stream; the oldest are dropped beyond `max_pending`.
  void Post(std::string message, size_t max_pending);

  // Ends the session: stops every call in flight and ends the stream. Idempotent.
  void End();
  bool ended() const;

 private:
  // Constant after construction.
  const SessionParams params_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when the stream has something to do
  // Guarded by mu_.
  bool ended_ = false;
  bool initialized_ = false;
  SystemTime last_active_;
  int active_requests_ = 0;
  std::map<std::string, std::stop_source> calls_;  // calls in flight
  uint64_t stream_ = 0;          // the open stream's number; 0: none
  uint64_t next_stream_ = 1;
  bool stream_stop_ = false;     // the open stream must end
  std::deque<std::string> outgoing_;  // messages waiting for the stream
};

}  // namespace quarnel::mcp

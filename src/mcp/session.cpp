/*
 * Keeps the changing state of one session under a single mutex, shared by the threads that serve
 * its requests and the one that feeds its stream. Post fills a queue that WaitOutgoing, blocked on
 * the condition variable, empties in one go; StopStream and End wake it to return nothing. Calls
 * are reached through their stop sources, by key or all together in End. Ending is final:
 * afterwards AddCall, OpenStream and Post do nothing.
 */
#include "mcp/session.h"

namespace quarnel::mcp {

Session::Session(SessionParams params, SystemTime now) : params_(std::move(params)), last_active_(now) {}

bool Session::AllowsUser(const std::string* user_id) const {
  if (!params_.bound_to_user) return true;
  return user_id != nullptr && *user_id == params_.user_id;
}

void Session::BeginRequest(SystemTime now) {
  std::lock_guard lk(mu_);
  ++active_requests_;
  last_active_ = now;
}

void Session::EndRequest(SystemTime now) {
  std::lock_guard lk(mu_);
  --active_requests_;
  last_active_ = now;
}

bool Session::IdleSince(SystemTime cutoff) const {
  std::lock_guard lk(mu_);
  // A last activity exactly at the cutoff already counts as idle.
  return active_requests_ == 0 && stream_ == 0 && last_active_ <= cutoff;
}

bool Session::MarkInitialized() {
  std::lock_guard lk(mu_);
  if (initialized_) return false;
  initialized_ = true;
  return true;
}

bool Session::AddCall(const std::string& key, std::stop_source stop) {
  std::lock_guard lk(mu_);
  // Checked under the lock End takes, so a call is either refused here or among those End stops.
  if (ended_ || calls_.contains(key)) return false;
  calls_.emplace(key, std::move(stop));
  return true;
}

void Session::RemoveCall(const std::string& key) {
  std::lock_guard lk(mu_);
  calls_.erase(key);
}

bool Session::CancelCall(const std::string& key) {
  std::stop_source stop;
  {
    std::lock_guard lk(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return false;
    // The copy shares its stop state with the entry, so the request still arrives if RemoveCall
    // erases the entry meanwhile.
    stop = it->second;
  }
  // Outside the lock: stop callbacks run the tool's own code.
  stop.request_stop();
  return true;
}

uint64_t Session::OpenStream(SystemTime now) {
  std::lock_guard lk(mu_);
  if (ended_ || stream_ != 0) return 0;
  // Numbers are not reused, so a late StopStream or CloseStream for stream 1 cannot touch stream
  // 2.
  stream_ = next_stream_++;
  stream_stop_ = false;
  last_active_ = now;
  return stream_;
}

void Session::CloseStream(uint64_t stream, SystemTime now) {
  std::lock_guard lk(mu_);
  if (stream_ != stream) return;
  stream_ = 0;
  stream_stop_ = false;
  last_active_ = now;
}

void Session::StopStream(uint64_t stream) {
  {
    std::lock_guard lk(mu_);
    if (stream_ != stream) return;
    stream_stop_ = true;
  }
  cv_.notify_all();
}

std::vector<std::string> Session::WaitOutgoing(uint64_t stream) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return ended_ || stream_ != stream || stream_stop_ || !outgoing_.empty(); });
  std::vector<std::string> out;
  // Stopping wins over queued messages, which stay for the next stream unless the session ended.
  if (ended_ || stream_ != stream || stream_stop_) return out;
  out.assign(std::make_move_iterator(outgoing_.begin()), std::make_move_iterator(outgoing_.end()));
  outgoing_.clear();
  return out;
}

void Session::Post(std::string message, size_t max_pending) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    // With a limit of 2 and a, b queued, posting c leaves b, c.
    outgoing_.push_back(std::move(message));
    while (outgoing_.size() > max_pending) outgoing_.pop_front();
  }
  cv_.notify_all();
}

void Session::End() {
  std::vector<std::stop_source> stops;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    for (auto& [key, stop] : calls_) stops.push_back(stop);
    outgoing_.clear();
  }
  cv_.notify_all();
  for (auto& s : stops) s.request_stop();
}

bool Session::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

}  // namespace quarnel::mcp

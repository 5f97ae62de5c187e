/*
 * Runs a command and event channel over two descriptors with a single I/O thread. Send frames a
 * command into a shared buffer and files its callback by id; the thread moves that buffer out,
 * writes it, splits the input at NUL bytes and hands each text to Dispatch, which finds the
 * callback again. The mutex guards the buffer, the ids and the callback map, and is released
 * before a callback runs. End closes the channel once, from the I/O thread, and fails what still
 * waits.
 */
#include "base/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <fmt/format.h>

#include "base/pipe_signal.h"

namespace quarnel {

Result<std::unique_ptr<DevToolsPipe>> DevToolsPipe::Open(int to_browser, int from_browser, DevToolsEvent on_event,
                                                         DevToolsClosed on_closed) {
  std::unique_ptr<DevToolsPipe> pipe(new DevToolsPipe());
  // Stored before anything can fail: on an early return the destructor closes both descriptors, so
  // the caller has given them up even when Open fails.
  pipe->to_ = to_browser;
  pipe->from_ = from_browser;
  pipe->on_event_ = std::move(on_event);
  pipe->on_closed_ = std::move(on_closed);
  pipe->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pipe->wake_ < 0) return Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  // The I/O thread writes as the pipe takes it and never blocks in a write.
  int flags = ::fcntl(to_browser, F_GETFL);
  if (flags < 0 || ::fcntl(to_browser, F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(fmt::format("set the browser pipe non-blocking: {}", std::strerror(errno)));
  }
  DevToolsPipe* self = pipe.get();
  // Started last, since Run reads the descriptors and callbacks without a lock. The plain pointer
  // stays valid because the destructor joins the thread.
  pipe->io_ = std::jthread([self](std::stop_token stop) { self->Run(stop); });
  return pipe;
}

DevToolsPipe::~DevToolsPipe() {
  if (io_.joinable()) {
    io_.request_stop();
    // Run polls without a timeout, so the stop request alone would not be noticed until the
    // browser sent something.
    Wake();
    io_.join();
  }
  // Commands still waiting learn that no answer will come (callers of Call wake up).
  std::map<int, DevToolsReply> left;
  {
    std::lock_guard lock(mu_);
    left.swap(waiting_);
  }
  for (auto& [id, reply] : left) {
    if (reply) reply(Fail(std::string(kDevToolsPipeEnded)));
  }
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (wake_ >= 0) ::close(wake_);
}

void DevToolsPipe::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;
}

Result<int> DevToolsPipe::Send(const std::string& method, const json& params, const std::string& session,
                               DevToolsReply reply) {
  std::lock_guard lock(mu_);
  // Tested under the lock that End holds while it sets the flag and takes the map: a command is
  // either filed in time to be failed by End, or refused here.
  if (ended_.load()) return Fail(std::string(kDevToolsPipeEnded));
  const int id = next_id_++;
  json message = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
  if (!session.empty()) message["sessionId"] = session;
  out_ += EncodeJSON(message, -1);
  out_.push_back('\0');
  // Filed before the lock is released. The I/O thread needs the same lock to take the bytes, so an
  // answer cannot arrive before its callback is known.
  if (reply) waiting_.emplace(id, std::move(reply));
  Wake();
  return id;
}

Result<json> DevToolsPipe::Call(const std::string& method, const json& params, const std::string& session,
                                std::chrono::milliseconds timeout) {
  // Shared with the callback, because Dispatch may have taken it out of the map just as the wait
  // times out; it then still sets a live promise.
  auto answer = std::make_shared<std::promise<Result<json>>>();
  auto future = answer->get_future();
  auto id = Send(method, params, session, [answer](Result<json> r) { answer->set_value(std::move(r)); });
  if (!id) return Fail(Error::Wrap(method + ": ", id.error()));
  // Called from a callback, this would block the very thread that has to deliver the answer, and
  // so run into the timeout.
  if (future.wait_for(timeout) != std::future_status::ready) {
    std::lock_guard lock(mu_);
    waiting_.erase(*id);
    return Fail(fmt::format("{}: no answer in {} ms", method, timeout.count()));
  }
  auto r = future.get();
  if (!r && r.error().message() == kDevToolsPipeEnded) return Fail(Error::Wrap(method + ": ", r.error()));
  return r;
}

void DevToolsPipe::Dispatch(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) {
    malformed_.fetch_add(1);
    return;
  }
  json& message = *parsed;
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    DevToolsReply reply;
    {
      // The callback is moved out under the lock but called after it, so that it may itself call
      // Send, which takes the same mutex.
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id->get<int>());
      if (it == waiting_.end()) return;  // nobody waits (sent without a reply, or given up)
      reply = std::move(it->second);
      waiting_.erase(it);
    }
    if (auto error = message.find("error"); error != message.end()) {
      std::string text = error->is_object() ? error->value("message", "") : "";
      if (text.empty()) text = EncodeJSON(*error, -1);
      reply(Fail(text));
    } else {
      reply(message.value("result", json::object()));
    }
    return;
  }
  if (auto method = message.find("method"); method != message.end() && method->is_string()) {
    if (!on_event_) return;
    static const json kNoParams = json::object();
    auto params = message.find("params");
    auto session = message.find("sessionId");
    on_event_(method->get<std::string>(), params != message.end() ? *params : kNoParams,
              session != message.end() && session->is_string() ? session->get<std::string>() : std::string());
    return;
  }
  malformed_.fetch_add(1);
}

void DevToolsPipe::End(const std::string& reason) {
  std::map<int, DevToolsReply> left;
  {
    std::lock_guard lock(mu_);
    if (ended_.exchange(true)) return;
    left.swap(waiting_);
    out_.clear();
  }
  for (auto& [id, reply] : left) {
    if (reply) reply(Fail(std::string(kDevToolsPipeEnded)));
  }
  if (on_closed_) on_closed_(reason);
}

void DevToolsPipe::Run(std::stop_token stop) {
  ScopedPipeSignalBlock no_sigpipe;
  std::string pending;  // taken from out_, not yet fully written
  char chunk[65536];
  while (!stop.stop_requested() && !ended_.load()) {
    // A new batch is taken only when the last one is fully written, which keeps messages whole and
    // in order, and the write itself needs no lock.
    if (pending.empty()) {
      std::lock_guard lock(mu_);
      pending.swap(out_);
    }
    // Writability is asked for only with bytes to write; an idle pipe is nearly always writable
    // and would make the loop spin.
    pollfd fds[3] = {{from_, POLLIN, 0}, {wake_, POLLIN, 0}, {to_, static_cast<short>(pending.empty() ? 0 : POLLOUT), 0}};
    int ready = ::poll(fds, pending.empty() ? 2 : 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      End(fmt::format("poll the browser pipe: {}", std::strerror(errno)));
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      ssize_t n = ::read(wake_, &count, sizeof count);
      (void)n;
    }
    if (!pending.empty() && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(to_, pending.data(), pending.size());
      if (n > 0) {
        pending.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        End(fmt::format("write to the browser: {}", std::strerror(errno)));
        break;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        End(fmt::format("read from the browser: {}", std::strerror(errno)));
        break;
      }
      if (n == 0) {
        End(kDevToolsPipeEnded);
        break;
      }
      in_.append(chunk, static_cast<size_t>(n));
      // One read may end inside a message: after {"id":1}, a NUL and {"me, the first text is
      // dispatched, start becomes 9 and {"me stays in the buffer for the next read.
      size_t start = 0;
      for (size_t end; (end = in_.find('\0', start)) != std::string::npos; start = end + 1) {
        Dispatch(std::string_view(in_).substr(start, end - start));
      }
      in_.erase(0, start);
    }
  }
}

}  // namespace quarnel

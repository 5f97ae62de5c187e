// Notices clients that go away while their request is still being answered (a tool call
// running, a server-to-client stream open). One thread checks every watched response writer
// a few times a second and sleeps while nothing is watched, so watching costs no thread per
// request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net/http_server.h"

namespace quarnel::mcp {

class DisconnectWatcher {
 public:
  explicit DisconnectWatcher(std::chrono::milliseconds interval = std::chrono::milliseconds(20));
  ~DisconnectWatcher();
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  struct Entry;
  // Ends the watch when destroyed; after that the writer is never touched again.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) = default;
    Watch& operator=(Watch&&) = delete;
    ~Watch();

   private:
    friend class DisconnectWatcher;
    std::shared_ptr<Entry> entry_;
  };

  // Calls on_closed once, from the watcher's thread, when the writer's connection closes.
  // on_closed may run just after the watch ended, so it must own what it touches (copies of
  // stop sources, shared pointers).
  [[nodiscard]] Watch Add(net::ResponseWriter& writer, std::function<void()> on_closed);

 private:
  void Loop(std::stop_token stop);

  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;  // signalled when an entry is added
  // Guarded by mu_.
  std::vector<std::weak_ptr<Entry>> entries_;
  std::jthread thread_;  // declared last: stops first
};

}  // namespace quarnel::mcp

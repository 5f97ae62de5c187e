// One running copy per user: the first copy holds an exclusive lock in a private folder
// and listens on a Unix socket there; a later copy hands its arguments and working
// directory to the first copy over that socket and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quarnel::app {

// Receives a later copy's arguments (without the program path) and working directory.
using SecondInstanceFn = std::function<void(std::vector<std::string> args, std::string cwd)>;

class SingleInstanceLock {
 public:
  // dir: the private folder for the lock (made 0700 if missing; refused when it is not
  // owned by this user or is group/world accessible). When no other copy holds the lock,
  // returns a lock whose listener hands later copies' arguments to on_second (on a thread
  // of its own). When another copy holds it, forwards args and cwd to that copy and
  // returns nullptr (forwarded). Errors when neither works.
  static Result<std::unique_ptr<SingleInstanceLock>> AcquireOrForward(
      const std::string& dir, const std::vector<std::string>& args, SecondInstanceFn on_second);
  // The folder to use: $XDG_RUNTIME_DIR/quarnel when XDG_RUNTIME_DIR is set, else
  // <fallback_base>/run (fallback_base is the program's base folder).
  static std::string DefaultDir(const std::string& fallback_base);

  // Stops the listener (also in the middle of reading a message), removes the socket and
  // only then releases the lock. Must not run inside on_second.
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

 private:
  SingleInstanceLock() = default;
  void Listen();
  void HandleConnection(int conn);

  SecondInstanceFn on_second_;
  int dir_fd_ = -1;     // the private folder (O_PATH), so names resolve inside it
  int lock_fd_ = -1;    // "instance.lock", flock held for the lock's lifetime
  int listen_fd_ = -1;  // "instance.sock"
  int wake_fd_ = -1;    // eventfd that wakes the listener at destruction
  std::thread listener_;
};

}  // namespace quarnel::app

// Writing to a pipe whose reader is gone must fail with EPIPE, never end the program: SIGPIPE
// is blocked on the writing thread for the scope, and one that came meanwhile is consumed
// before the old mask is restored.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace quarnel {

class ScopedPipeSignalBlock {
 public:
  ScopedPipeSignalBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~ScopedPipeSignalBlock() {
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ScopedPipeSignalBlock(const ScopedPipeSignalBlock&) = delete;
  ScopedPipeSignalBlock& operator=(const ScopedPipeSignalBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
};

}  // namespace quarnel

// The per-project lock: work on the files of one project is serialised by a lock that is held
// without the service lock, so disk work on one project blocks neither the other projects
// nor the service. A task that holds a project lock may take the service lock; a task that
// holds the service lock never takes a project lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

inline constexpr size_t kCanvasProjectCacheLimit = 8;
// The key of the lock that guards work under the home and host roots.
inline constexpr const char* kCanvasHomeRootLockKey = "__quarnel_home_root__";

// A lock value for one use, made by the caller with the service and the (trimmed) key.
// Destroying a value that still holds its lock releases it.
class canvasProjectLock {
 public:
  canvasProjectLock(CanvasService& service, std::string key);
  ~canvasProjectLock();
  canvasProjectLock(const canvasProjectLock&) = delete;
  canvasProjectLock& operator=(const canvasProjectLock&) = delete;

  // Waits until the key's lock is free and takes it.
  void Lock();
  // Waits until no one holds the key's lock alone and takes it beside the other readers:
  // for work that only reads the project's files.
  void LockShared();
  // Releases it; a value that holds no lock fails with "unlock of unlocked canvas project
  // lock" (a programming error) and changes nothing.
  Status Unlock();

 private:
  CanvasService& service_;
  const std::string id_;
  std::mutex mu_;
  std::shared_ptr<canvasProjectLockEntry> entry_;  // guarded by mu_; set while the lock is held
  bool shared_ = false;                            // guarded by mu_; held through LockShared

  void take(bool shared);
};

}  // namespace quarnel::canvas

// The per-project lock table: the entry of a key (the lock itself and how many tasks hold or
// await it) exists only while a task holds or awaits that key's lock. The table's own lock
// guards the table and the counts; it is held for that bookkeeping only (after the Canvas lock
// when the caller holds it), never while a task waits for a project's lock, and no other lock
// is taken under it. Tasks take the project locks through canvasProjectLock
// (canvas/service/project_cache.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace quarnel::canvas {

// One per-project lock: the lock itself and the number of tasks holding or awaiting it.
struct canvasProjectLockEntry {
  std::shared_mutex mu;  // the per-project lock itself: shared by readers, alone for the rest
  int refs = 0;   // tasks that hold or await it; guarded by the table's lock
};

class canvasProjectLockTable {
 public:
  // Whether any task holds or awaits the lock of the key; takes only the table's lock.
  bool active(std::string_view key) const;
  // The key's entry, made when there is none, counted for one more task that holds or awaits it.
  std::shared_ptr<canvasProjectLockEntry> acquire(const std::string& key);
  // One task fewer for the entry, which leaves the table once no task holds or awaits it.
  void release(const std::string& key, const std::shared_ptr<canvasProjectLockEntry>& entry);

 private:
  friend struct FileSequenceTestPeer;  // the file-operation sequence tests count an entry's tasks

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<canvasProjectLockEntry>> locks_;  // guarded by mu_; by key
};

}  // namespace quarnel::canvas

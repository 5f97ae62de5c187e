/*
 * Creates a key's entry on first use and erases it at count zero, so overlapping tasks on one key
 * share one mutex.
 */
#include "canvas/service/project_lock_table.h"

namespace quarnel::canvas {

bool canvasProjectLockTable::active(std::string_view key) const {
  std::lock_guard lock(mu_);
  return locks_.contains(std::string(key));
}

std::shared_ptr<canvasProjectLockEntry> canvasProjectLockTable::acquire(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_shared<canvasProjectLockEntry>();
  // Counted before the caller waits on the entry's mutex; otherwise a release could erase an entry
  // still awaited, and a newcomer would get a second lock for the key.
  ++slot->refs;
  return slot;
}

void canvasProjectLockTable::release(const std::string& key, const std::shared_ptr<canvasProjectLockEntry>& entry) {
  std::lock_guard lock(mu_);
  if (--entry->refs <= 0) {
    if (auto it = locks_.find(key); it != locks_.end() && it->second == entry) locks_.erase(it);
  }
}

}  // namespace quarnel::canvas

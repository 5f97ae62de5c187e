// Removal of a file or a folder tree through directory descriptors: the entry is named inside
// a folder that is already open, every folder below it is opened from its parent's handle
// without following a link, and every removal is an unlinkat relative to the folder that holds
// it. No path is resolved again after the first open, so a folder swapped for a symbolic link
// while the removal runs cannot lead it outside: a link met on the way is removed as a link.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel {

// How much one removal may do. Each file, link or folder removed costs one unit.
class RemovalBudget {
 public:
  virtual ~RemovalBudget() = default;
  virtual bool exhausted() const = 0;
  virtual void spend() = 0;
};

// A budget that never runs out.
class UnlimitedRemovalBudget final : public RemovalBudget {
 public:
  bool exhausted() const override { return false; }
  void spend() override {}
};

// The outcome of one removal step: whether the entry is gone, and the failure met. Not gone
// without a failure means the budget ran out first.
struct TreeRemoval {
  bool gone = false;
  Status status = Ok();
};

// Empties (and, unless `name` is ".", removes) the entry `name` of the folder open at
// `parentFD`, as far as the budget allows: folders below are read in batches of 64 and
// emptied depth first. `shown` names the entry in errors.
TreeRemoval EmptyEntryAt(int parentFD, const std::string& name, const std::string& shown, RemovalBudget& budget);

// Removes the entry `name` of the folder open at `parentFD`: a missing entry is gone; a file,
// link or other non-folder is unlinked; a folder is opened without following a link, must be
// the same file as the entry first seen (else EINVAL, nothing removed), is emptied through its
// handle and then removed from `parentFD`.
TreeRemoval RemoveTreeAt(int parentFD, const std::string& name, const std::string& shown, RemovalBudget& budget);

// The same without a budget; a removal that could not finish is an error.
Status RemoveTreeAt(int parentFD, const std::string& name, const std::string& shown);

// The same for the last element of a path, named inside its opened parent folder; a missing
// parent or entry is gone.
Status RemoveTreePath(const std::string& path);

}  // namespace quarnel

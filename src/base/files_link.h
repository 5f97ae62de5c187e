// Giving a finished file its final name without ever replacing what stands there: a hard
// link from a temporary name in the same folder. Callers decide what an existing target
// means for them (same content accepted, or refused).
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel {

enum class LinkNewOutcome {
  kLinked,        // the new name now refers to the file
  kTargetExists,  // something (of any type) already stands at the new name; left alone
};

// link(2) from `existing` to `target`, repeated while interrupted by a signal. An existing
// target is reported as kTargetExists, apart from every other failure, which comes back as
// the system error ("link <existing> <target>: ...", errno kept).
Result<LinkNewOutcome> LinkNew(const std::string& existing, const std::string& target);

}  // namespace quarnel

// The containment check with symbolic links resolved: a path that lexically lies inside a
// root must still lie inside it once every link on the way is followed.
#pragma once

#include <string_view>

#include "base/error.h"

namespace quarnel::canvas_tools {

// Makes the root absolute (its failure is returned as it is) and resolves its links (keeping
// the absolute form when that fails); walks up from the target to the deepest path that
// exists (a final link is not followed) and resolves that one. Succeeds when the resolved
// path lies inside the resolved root; otherwise, and when the links cannot be resolved (a
// dangling link, a loop), fails with the Canvas MCP error SYMLINK_OUTSIDE_PROJECT naming the
// target. A target that does not exist yet is judged by its nearest existing ancestor.
Status ensureCanvasResolvedPathWithinRoot(std::string_view root, std::string_view target);

}  // namespace quarnel::canvas_tools

// The bytes a folder tree holds on disk, as the bridges report their storage use.
#pragma once

#include <cstdint>
#include <string>

namespace quarnel {

// The sum of the sizes of every entry under `path` (the path itself included) that is not a
// folder. Symbolic links are never followed: a link counts with its own size. Entries and
// folders that cannot be read are skipped; a missing path gives 0. It never fails.
int64_t dirSize(const std::string& path);

}  // namespace quarnel

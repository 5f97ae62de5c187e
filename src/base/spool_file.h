// Unlinked private temporary files ("spools") for a child's output or a download: nothing is
// left on disk whoever still holds the descriptor, and nothing is there for another user to read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/spawn.h"

namespace quarnel {

// A 0600 file in TMPDIR (else /tmp) with no name: O_TMPFILE, or a mkostemp file named after
// `prefix` and unlinked at once where the file system lacks O_TMPFILE.
Result<UniqueFD> OpenSpoolFile(std::string_view prefix);
// The same in the folder `dir` (on the file system of what is made beside it) rather than in
// TMPDIR.
Result<UniqueFD> OpenSpoolFileIn(const std::string& dir, std::string_view prefix);

// Up to `limit` bytes from the start of the spool, whatever its offset; a read error ends it.
std::string ReadSpoolFile(int fd, size_t limit);

// Starts argv in its own process group with stdout and stderr both written to `outputFd`
// (a spool) and stdin as given; the program is looked up on PATH when it is a bare name.
Result<proc::Child> SpawnWithOutputTo(const std::vector<std::string>& argv, int outputFd, proc::Stdio stdinMode);

}  // namespace quarnel

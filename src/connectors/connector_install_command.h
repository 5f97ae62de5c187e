// What the installers of the connectors' managed runtimes share: the runner of one installer
// command, whose output lines stream into the instance log as they arrive, and the atomic
// writer of the files they place (and the speech runtime's worker refresh writes and
// restores).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/line_reader.h"
#include "base/spawn.h"

namespace quarnel::connectors {

// A line of an installer's output is read up to 2 MiB through a 64 KiB buffer; a longer line
// is read to its end and dropped, so the command never blocks on a full pipe.
inline constexpr LineLimit kCanvasConnectorInstallLineLimit{size_t{2} << 20, LongLinePolicy::kDrop};
inline constexpr size_t kCanvasConnectorInstallReadBuffer = 64 * 1024;

// Runs `executable` with `arguments` in `workDir`, in a session (and process group) of its
// own, with the command runtime's host environment for `workDir` and the extra variables:
// first logs "> <base name of executable> <arguments joined by blanks>", then every non-blank
// line of standard output and standard error, trimmed, as it arrives (`log` is called from
// two tasks at once). Returns once the command has ended and both streams are read to their
// end: nothing for exit status 0, else the failure naming the exit status or the signal.
// An environment error is returned before anything starts; a start error as it comes. When
// the token ends, the command's whole group is killed and the token's error returned;
// whatever the command left running in its group is killed once it has ended.
Status runCanvasConnectorInstallCommand(const CancelToken& cancel, const std::function<void(std::string)>& log,
                                        const std::string& workDir, const std::string& executable,
                                        const std::map<std::string, std::string>& extraEnv,
                                        const std::vector<std::string>& arguments);

// Starts the child (`spawn` as given; callers ask for a session of its own and pipes for both
// output streams) and hands each piped output descriptor to `drain` on a task of its own,
// which reads it to its end (called from two tasks at once). Returns once the child has ended
// and both streams are drained: nothing for exit status 0, else the failure naming the exit
// status or the signal; a start error as it comes. When the token ends, the child's whole
// group is killed and the token's error returned; whatever the child left running in its
// group is killed once it has ended.
Status runCanvasConnectorProcess(const CancelToken& cancel, proc::SpawnOptions spawn,
                                 const std::function<void(int fd)>& drain);

// Writes the bytes to the path atomically: parent folders made (0755), a new temporary file
// beside it, flushed to disk, given `mode` and renamed over the path (the earlier file is
// never removed first, so the path always names a whole file). Every failure removes the
// temporary file and is returned unchanged.
Status writeCanvasConnectorAtomicFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace quarnel::connectors

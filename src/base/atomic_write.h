// Durable replacement of files: the folder sync that makes a rename survive a power loss, and
// the fault injection of the atomic writer (WriteFileAtomic in base/json.h), which after
// writing, syncing and closing a temporary file and renaming it over the target syncs the
// folder too: a reader then sees the old content or the new, never a mix or a cut file.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// Flushes a folder's entries to the disk, so that a name just made, renamed or removed in it
// survives a power loss (a rename over a file is durable only once its folder is synced).
// Fails with the system error of opening or syncing the folder.
Status SyncFolder(const std::string& dir);
// Flushes the whole file system that holds the open file or folder `fd` (syncfs): the content
// and the names of every file written in it so far, made durable with one call where a sync
// of each file would cost one disk flush apiece. `shown` names it in the error.
Status SyncFileSystemOf(int fd, const std::string& shown);

// Removes what writes of the atomic writer that a kill or a power loss cut short left in
// `dir`: the regular files named "<name>.<digits>.tmp" for each target `name` given, and
// nothing else (another writer's temporary file, a folder or a link of that name stays). A
// store calls it when it opens, for its own file names in its own folder, before it writes.
// A missing folder has nothing to remove; the count removed, or the first system error.
Result<int> RemoveAtomicWriteLeftovers(const std::string& dir, std::initializer_list<std::string_view> names);
// The same for a store whose files have names of one form (one per item): the leftovers of the
// targets whose names `isOwnName` accepts. A store that other processes may be writing at the
// same time gives `olderThan`: a file changed more recently may be a write in progress, and
// stays.
Result<int> RemoveAtomicWriteLeftoversWhere(const std::string& dir,
                                            const std::function<bool(std::string_view name)>& isOwnName,
                                            std::chrono::seconds olderThan = std::chrono::seconds(0));

// The same for a writer of its own that names its temporary files otherwise: the regular files
// of `dir` whose names `isLeftover` accepts (links and folders stay).
Result<int> RemoveTemporaryFiles(const std::string& dir, const std::function<bool(std::string_view entry)>& isLeftover,
                                 std::chrono::seconds olderThan = std::chrono::seconds(0));

// WriteFileAtomic for content made in pieces: `produce` hands each piece, in order, to the
// function it is given; its failure (or a failed write) removes the temporary file and is
// returned, leaving the target as it was.
using AtomicFileContent = std::function<Status(const std::function<Status(std::string_view)>& write)>;
Status WriteFileAtomicStreamed(const std::string& path, const AtomicFileContent& produce, unsigned mode = 0600);

// The steps of WriteFileAtomic, in order. A failed folder sync is reported with the new
// content already in place.
enum class AtomicWriteStep { kCreate, kWrite, kSync, kClose, kRename, kSyncFolder };

// Fault injection for tests: when set, runs before each step with the temporary file's path,
// and a nonzero errno it returns makes that step fail as the system call would with it (a
// failed write stops part-way). Null (the default) turns it off. It reaches the windows a
// killed process cannot: a failed write, sync or rename.
using AtomicWriteFault = std::function<int(AtomicWriteStep step, const std::string& tempPath)>;
void SetAtomicWriteFaultForTesting(AtomicWriteFault fault);
// The errno the hook gives for `step` of a write that makes `path` (0 when none is set), for
// writers that keep a file durable by other means than a temporary file and meet the same
// faults at the same steps.
int AtomicWriteFaultFor(AtomicWriteStep step, const std::string& path);

}  // namespace quarnel

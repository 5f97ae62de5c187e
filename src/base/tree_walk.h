// Depth-first walks of a folder tree through descriptors that never follow a symbolic link:
// each folder is opened from its parent's descriptor with O_NOFOLLOW, so a folder swapped for
// a link while the walk runs is never entered, and a file the walk met is opened from the
// same folder and checked to be the very entry it saw.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace quarnel {

// One entry below the root, valid while the callback runs.
struct TreeWalkEntry {
  std::string rel;     // "/"-separated path from the root, as the names come
  std::string path;    // the root joined with rel, for messages
  int parentFD = -1;   // the open folder that holds the entry
  std::string name;    // its name in that folder
  struct stat st {};   // the entry itself: a link is seen as a link

  bool IsDir() const { return S_ISDIR(st.st_mode); }
  bool IsRegular() const { return S_ISREG(st.st_mode); }
  bool IsSymlink() const { return S_ISLNK(st.st_mode); }
};

enum class TreeWalkStep {
  kContinue,  // go on; a folder is entered
  kSkipDir,   // a folder is not entered (for a file the same as kContinue)
};

// Calls fn for every entry below `root` (the root itself opened with its own links
// followed, and not passed to fn): the entries of a folder in byte order, a folder before
// what it holds. The first failure of fn, or of opening or listing a folder ("open <path>:
// ...", "readdirent <path>: ..."; errno kept), ends the walk and is returned.
Status WalkTreeNoFollow(const std::string& root, const std::function<Result<TreeWalkStep>(const TreeWalkEntry&)>& fn);

// The error code of OpenWalkedFile when the entry is no longer the regular file the walk saw
// (a link, a FIFO or anything else put in its place).
inline constexpr const char* kNotWalkedFileCode = "NOT_WALKED_FILE";

// Opens a regular file the walk met, for reading: O_NOFOLLOW | O_NONBLOCK (a FIFO put in its
// place cannot block the open), then the descriptor must be a regular file with the device
// and inode the walk saw; otherwise an error of code kNotWalkedFileCode. Other open failures
// come back as the system's ("open <path>: ..."). Reads from the descriptor block as usual.
Result<UniqueFD> OpenWalkedFile(const TreeWalkEntry& entry);

}  // namespace quarnel

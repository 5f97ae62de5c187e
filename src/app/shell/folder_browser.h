// The folder listing behind the page's own file and folder dialogs: what the user could pick
// in a native dialog and nothing more. It reads folders with the user's own permissions, runs
// no command, starts at the user's home, climbs no higher than "/" and refuses paths holding
// NUL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

// More entries than this are left out of one listing (the listing says so).
inline constexpr size_t kFolderListingLimit = 5000;

struct FolderEntry {
  std::string name;
  std::string path;  // absolute
  bool isDir = false;
  bool isLink = false;
  bool hidden = false;     // the name begins with "."
  int64_t size = 0;        // of a file, 0 for a folder
  std::string modifiedAt;  // RFC 3339, "" when unknown
};

struct FolderListing {
  std::string path;    // the folder listed, absolute and cleaned
  std::string parent;  // its parent; "" at "/"
  std::string home;    // the user's home folder
  std::vector<FolderEntry> entries;  // folders first, then files, each by name
  bool truncated = false;
};

void to_json(json& j, const FolderEntry& e);
void to_json(json& j, const FolderListing& l);

// Lists one folder: "" (or "~") means the user's home, "~/x" a folder below it; any other path
// must be absolute. Hidden entries are left out unless showHidden is set.
Result<FolderListing> listFolderForPicker(std::string_view dir, bool showHidden);

// Makes a new folder (0755 less the umask) named `name` directly in the folder `dir` (absolute)
// and answers its path. The name is trimmed; an empty one, ".", ".." or one holding "/" or NUL
// is refused with INVALID_FILE_NAME, a name already taken with FILE_ALREADY_EXISTS. The folder
// is opened once and the new one made relative to that descriptor, so it lands in the folder
// that was opened even when a path element is swapped meanwhile.
Result<std::string> makeFolderForPicker(std::string_view dir, std::string_view name);

}  // namespace quarnel::app

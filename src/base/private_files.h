// Files and folders that are the user's alone: folders 0700, files 0600. Made so when new,
// and narrowed when an earlier version of the program (or anyone else) left them wider.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Makes the folder with its missing parents (0700) and narrows the folder itself to 0700
// when it is wider; parents that existed keep their modes. A link at the folder's name is
// refused (ENOTDIR), never narrowed through.
Status EnsurePrivateDir(const std::string& dir);

// Narrows an existing regular file to 0600; a missing file is success. A link at the name
// is refused (ELOOP), never followed.
Status NarrowToPrivateFile(const std::string& file);

}  // namespace quarnel

// Small file operations of packing and building: streamed file digests, the packaging path
// policy (which project paths never go into a package) and the copy of one project file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace quarnel::packages {

// Lower-case hex SHA-256 and byte count of the file, streamed; open and read failures are
// returned unchanged.
Result<FileDigest> fileSHA256Hex(const std::string& path);

// The packaging policy for one project-relative path: the path trimmed and without one
// leading "./", and whether it is left out (native build artifacts, system junk, editor and
// temporary files, hidden elements and the fixed development folder names).
struct ProjectPathDecision {
  std::string path;
  bool skip = false;
};
ProjectPathDecision qnappProjectPathDecision(std::string_view relativePath);
bool shouldSkipQNAppProjectPath(std::string_view relativePath);

// Copies one file: the target's parent folders are made (0755) and the target is created or
// truncated with `permissions` (applied when it is created).
Status copySignerFile(const std::string& source, const std::string& target, unsigned permissions);

}  // namespace quarnel::packages

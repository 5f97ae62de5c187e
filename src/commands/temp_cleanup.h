// Scratch folders of commands: the sanitised bucket name, the test that keeps a folder whose
// path the command's output mentions, and the removal that cannot be led outside the folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "commands/runtime_result.h"

namespace quarnel::commands {

// Trimmed; empty gives "unknown". ASCII letters, digits, "-" and "_" are kept, every other
// character (a whole UTF-8 sequence, or one invalid byte) becomes one "_"; at most 80 bytes.
std::string sanitizeCommandID(std::string_view text);

// True when the result's standard output or error contains the path, or, in any letter case,
// the path's last element.
bool commandRuntimeResultReferencesTemp(const std::string& scratchPath, const commandRuntimeResult& result);

// True when the path lies inside `tmpRoot` and every component from `tmpRoot` down to it
// exists and is not a symbolic link.
bool commandTempPathInside(const std::string& tmpRoot, const std::string& scratchPath);

// Removes a scratch folder with everything in it through directory descriptors, never
// following a symbolic link (a link inside is deleted as a link) and refusing a folder that
// was replaced between the check and the opening. A missing folder is success.
Status removeCommandTempDirectory(const std::string& scratchPath);

}  // namespace quarnel::commands

// The program's private runtime folder: $XDG_RUNTIME_DIR/quarnel, else <base folder>/run. The
// single-instance lock and socket, an update's interface handover and the interface address
// file live there, so it must be the user's alone.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::app {

// $XDG_RUNTIME_DIR/quarnel when XDG_RUNTIME_DIR is set, else <fallback_base>/run
// (fallback_base is the program's base folder).
std::string runtimeFolder(const std::string& fallback_base);

// Opens the folder, making it 0700 when missing, and refuses one that other users could
// reach: whoever can write there could send this program launch requests, take its lock or
// read what it keeps there. The returned descriptor (O_PATH) pins the folder that was
// checked; names are resolved inside it.
Result<int> openRuntimeFolder(const std::string& dir);

}  // namespace quarnel::app

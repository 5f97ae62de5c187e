// The default locations of the program's data, shared by the engine, the Canvas workspace
// and the managed runtimes (which all need them and sit below the engine).
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel::runtimes {

// The engine's default base directory: <home>/.quar-nel. The home folder's error when it
// cannot be determined.
Result<std::string> DefaultBaseDir();

// The documents data directory: <home>/Documents/QuarnelData. Fails like DefaultBaseDir.
Result<std::string> DefaultQuarnelDataDir();

}  // namespace quarnel::runtimes

// The program's base folder, <home>/.quar-nel: where the engine, the managed runtimes, the
// build toolchain and the signing keys keep their data unless told otherwise.
#pragma once

#include <string>

#include "base/error.h"

namespace quarnel {

// <home>/.quar-nel; the home folder's error when it cannot be determined.
Result<std::string> DefaultBaseDir();

}  // namespace quarnel

// What every fuzz harness shares: reading its input file and failing loudly.
#pragma once

#include <string>

namespace quarnel::fuzz {

// The whole file named by argv[1]; exits with status 2 when it cannot be read.
std::string ReadInput(int argc, char** argv);

// Prints `what` and aborts, so the fuzzer records the input as a crash.
[[noreturn]] void Broken(const std::string& what);

}  // namespace quarnel::fuzz

// Random identifiers and bytes from the kernel. There is no fallback: when the kernel's
// random source fails, the operation that wanted an identifier fails.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// n bytes from getrandom(2).
Result<std::string> RandomBytes(size_t n);
// The prefix unchanged, a hyphen, and 32 lower-case hexadecimal digits of 16 random bytes:
// randomID("job") is "job-" and 32 hex digits. An empty prefix gives a leading hyphen.
Result<std::string> randomID(std::string_view prefix);
// A random version-4 UUID in its canonical lower-case form of 36 characters (8-4-4-4-12
// hexadecimal digits joined by hyphens).
Result<std::string> RandomUUIDv4();
// A URL-safe random token of n random bytes (hex).
Result<std::string> RandomHexToken(size_t n);

}  // namespace quarnel

// SHA-256 of an open descriptor read up to a byte bound, for files that may grow while they
// are hashed.
#pragma once

#include <cstdint>
#include <string>

#include "base/crypto.h"

namespace quarnel {

// Like fdSHA256, but reads at most `limit` bytes; `size` then tells whether the bound was
// reached (a caller that wants to notice growth past N passes N + 1).
Result<FileDigest> fdSHA256(int fd, const std::string& pathForErrors, int64_t limit);

}  // namespace quarnel

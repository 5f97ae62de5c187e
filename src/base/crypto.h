// Digests through OpenSSL, written as lower-case hexadecimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel {

// SHA-256 of the bytes: 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

// SHA-256 of a file's bytes, streamed, as 64 lower-case hexadecimal digits. An open or read
// error comes back unchanged ("open <p>: ...", errno kept).
Result<std::string> fileSHA256(const std::string& path);

// The same from an open descriptor, read from its current offset to the end; also gives the
// number of bytes hashed.
struct FileDigest {
  std::string hex;
  int64_t size = 0;
};
Result<FileDigest> fdSHA256(int fd, const std::string& pathForErrors);

}  // namespace quarnel

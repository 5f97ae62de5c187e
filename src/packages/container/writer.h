// Writing a container: the exact inverse of the reader in package.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace quarnel::packages {

// Writes the frame with the given header and meta bytes, the payload file (scrambled for the
// scrambled mode) and the signature to a temporary "*.qnapp" file beside `outputPath`
// (whose folder is made, 0755), then renames it over `outputPath`. Gives the container's
// size. The temporary file is removed on every failure. The reader's limits on section
// lengths are not enforced here.
Result<int64_t> writeQNAppContainer(const std::string& outputPath, std::string_view headerBytes,
                                    std::string_view metaBytes, const std::string& payloadPath,
                                    std::string_view payloadMode, std::string_view signature);

// Reads from an open descriptor while the token is not done; once it is, every read fails
// with the token's error and reads nothing.
class QNAppContextReader {
 public:
  QNAppContextReader(const CancelToken& token, int fd, std::string displayPath)
      : token_(token), fd_(fd), path_(std::move(displayPath)) {}
  // Up to n bytes; 0 at the end of the file.
  Result<size_t> Read(char* buf, size_t n);

 private:
  const CancelToken& token_;
  int fd_;
  std::string path_;
};

inline QNAppContextReader qnappContextReader(const CancelToken& token, int fd, std::string displayPath) {
  return QNAppContextReader(token, fd, std::move(displayPath));
}

}  // namespace quarnel::packages

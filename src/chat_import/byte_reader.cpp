/*
 * Readers that track a position or a remaining count move it by the bytes a read delivered, so a
 * short read loses nothing.
 */
#include "chat_import/byte_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarnel::chat_import {

Result<size_t> FDReader::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, offset_);
    // An interrupted read delivered nothing and left offset_ alone, so the same read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", path_, errno));
    offset_ += n;
    return static_cast<size_t>(n);
  }
}

Result<size_t> StringReader::Read(char* buf, size_t size) {
  const size_t n = std::min(size, data_.size());
  if (n > 0) std::memcpy(buf, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> LimitReader::Read(char* buf, size_t size) {
  if (left_ == 0) return size_t{0};
  auto n = input_.Read(buf, static_cast<size_t>(std::min<uint64_t>(size, left_)));
  // A failed read costs nothing; with 10 left, a read of 4 leaves 6.
  if (n) left_ -= *n;
  return n;
}

Result<size_t> weChatContextReader::Read(char* buf, size_t size) {
  if (ctx_.Done()) return Fail(ctx_.Err());
  return input_.Read(buf, size);
}

}  // namespace quarnel::chat_import

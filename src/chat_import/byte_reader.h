// Readers of byte streams used by the chat importers: a file, a bounded view of
// another reader, and the cancellable reader that checks the import's
// cancellation before each read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace quarnel::chat_import {

// Fills up to `size` bytes; 0 means the end of the input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// Reads an open descriptor from `offset` on with positioned reads (the
// descriptor's own offset is left alone); errors name `path`.
class FDReader : public ByteReader {
 public:
  FDReader(int fd, std::string path, int64_t offset = 0) : fd_(fd), path_(std::move(path)), offset_(offset) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  int fd_;
  std::string path_;
  int64_t offset_;
};

// Reads bytes held in memory.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  std::string_view data_;
};

// Stops after `limit` bytes of the input, as if the input ended there.
class LimitReader : public ByteReader {
 public:
  LimitReader(ByteReader& input, uint64_t limit) : input_(input), left_(limit) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  ByteReader& input_;
  uint64_t left_;
};

// A reader that fails as soon as its cancellation token is done: the read then
// returns the token's error without touching the input; otherwise what the
// input's read returns.
class weChatContextReader : public ByteReader {
 public:
  weChatContextReader(const CancelToken& ctx, ByteReader& input) : ctx_(ctx), input_(input) {}
  Result<size_t> Read(char* buf, size_t size) override;

 private:
  const CancelToken& ctx_;
  ByteReader& input_;
};

}  // namespace quarnel::chat_import

// A streaming ZIP writer: entries are deflated straight from an open descriptor or from bytes
// into the archive file, with sizes and checksums in data descriptors, so memory stays small
// whatever the files' sizes. Archives and entries are limited to the classic format (under
// 4 GiB and 65535 entries); a larger one fails.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::canvas {

class canvasZipStreamWriter {
 public:
  // Writes to the open file `fd` (not owned) from its start; `display` names it in errors.
  canvasZipStreamWriter(int fd, std::string display) : fd_(fd), display_(std::move(display)) {}

  // A file entry read from `srcFD` to its end: Deflate, the modification time of `st` (DOS
  // local time and an extended timestamp) and its type and permission bits as Unix attributes.
  Status addFile(std::string_view name, int srcFD, const struct stat& st, std::string_view srcDisplay);
  // An entry of bytes: Deflate, zero date and time, no attributes.
  Status addBytes(std::string_view name, std::string_view bytes);
  // Writes the central directory and its end record.
  Status finish();
  size_t entries() const { return entries_.size(); }

 private:
  struct entry {
    std::string name;
    uint16_t flags = 0;
    uint16_t madeBy = 20;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t externalAttrs = 0;
    bool hasMTime = false;
    uint32_t mtime = 0;
  };
  // Header, deflated content from `next` (called until it answers no more bytes), descriptor.
  template <class Reader>
  Status writeEntry(entry e, Reader&& next);
  Status put(std::string_view bytes);

  const int fd_;
  const std::string display_;
  uint64_t offset_ = 0;
  std::vector<entry> entries_;
};

}  // namespace quarnel::canvas

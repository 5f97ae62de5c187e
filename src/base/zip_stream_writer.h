// A streaming ZIP writer: entries are written front to back, stored or deflated, with their
// sizes and checksums in data descriptors, so memory stays small whatever the files' sizes.
// ZIP64 records are added where a size, an offset or the number of entries passes what the
// classic fields hold; names are UTF-8 (flagged as such when they are not plain ASCII).
// Output goes to a descriptor or to a sink in batches of at least kBufferBytes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel {

class ZipStreamWriter {
 public:
  enum class Method : uint16_t { kStored = 0, kDeflated = 8 };
  // Where the archive's bytes go, in order.
  using Sink = std::function<Status(std::string_view)>;
  static constexpr size_t kBufferBytes = 262144;

  // Writes to the open file `fd` (not owned) from its start; `display` names it in errors.
  ZipStreamWriter(int fd, std::string display);
  explicit ZipStreamWriter(Sink sink);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Begins an entry whose content follows through write. With `st`, the entry carries its
  // modification time (DOS local time and an extended timestamp), its type and permission
  // bits as Unix attributes, and its size tells in advance whether the entry needs ZIP64
  // sizes; without, a zero date and time. A content that then passes the classic sizes
  // without that notice fails.
  Status beginEntry(std::string_view name, Method method, const struct stat* st);
  Status write(std::string_view bytes);
  // Ends the entry begun last (its descriptor); begin and finish end it by themselves.
  Status endEntry();

  // A file entry read from `srcFD` to its end, deflated.
  Status addFile(std::string_view name, int srcFD, const struct stat& st, std::string_view srcDisplay);
  // An entry of bytes, deflated, with a zero date and time.
  Status addBytes(std::string_view name, std::string_view bytes);
  // Writes the central directory and its end records and hands every byte to the output.
  Status finish();

  size_t entries() const { return entries_.size(); }
  // Bytes of the archive so far (handed out or buffered).
  uint64_t size() const { return offset_; }

 private:
  struct entry {
    std::string name;
    Method method = Method::kDeflated;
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
    bool zip64Local = false;  // the local header announced ZIP64 sizes
  };
  struct deflater;

  Status put(std::string_view bytes);
  Status flush();
  Status emitCompressed(std::string_view bytes);

  Sink sink_;
  std::string buffer_;
  uint64_t offset_ = 0;
  std::vector<entry> entries_;
  std::optional<entry> open_;
  std::unique_ptr<deflater> deflater_;
  bool failed_ = false;
};

}  // namespace quarnel

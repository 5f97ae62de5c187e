// ZIP archives opened for reading through libzip, always over a byte range of an open file
// (the whole file, or a section of a container, optionally scrambled with one byte): the
// archive's entries as its central directory declares them, and streamed entry reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/zip_entry_mode.h"

namespace quarnel::packages {

// What an entry is, from the Unix mode in its external attributes (or the MS-DOS attributes,
// or a name ending in "/").
enum class ZipEntryType { kFile, kDirectory, kSymlink, kDevice, kFIFO, kSocket };

struct ZipEntry {
  uint64_t index = 0;
  std::string name;  // as stored
  uint64_t size = 0;            // uncompressed size declared by the central directory
  uint64_t compressedSize = 0;  // compressed size declared by the central directory
  ZipEntryType type = ZipEntryType::kFile;
  uint32_t permissions = 0;  // the mode's permission bits, set-id and sticky bits included

  bool isDir() const { return type == ZipEntryType::kDirectory; }
  bool isLink() const { return type == ZipEntryType::kSymlink; }
  bool isSpecial() const {
    return type == ZipEntryType::kDevice || type == ZipEntryType::kFIFO || type == ZipEntryType::kSocket;
  }
};

// The entry type of a decoded mode (decodeZipEntryMode in base/zip_entry_mode.h gives the
// kind and permission bits for every creator system); type bits no system defines read as a
// file.
ZipEntryType zipEntryTypeOf(const ZipEntryMode& mode);

class ZipArchive;

// The code of the error given when the bytes are not a ZIP archive libzip can read.
inline constexpr const char* kZipFormatCode = "ZIP_FORMAT";

// One entry opened for a streamed read; closed when it goes.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) = delete;
  ~ZipEntryReader();

  // Up to n bytes; 0 at the end. libzip's failures (a CRC mismatch at the end of the data,
  // a damaged stream) come back as errors naming the entry.
  Result<size_t> Read(char* buf, size_t n);

 private:
  friend class ZipArchive;
  ZipEntryReader(void* file, std::string name) : file_(file), name_(std::move(name)) {}
  void* file_;  // zip_file_t
  std::string name_;
};

class ZipArchive {
 public:
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Opens the file at `path` read-only and reads its central directory. An open failure is
  // returned unchanged; an archive libzip cannot read gives "zip: <libzip's reason>".
  static Result<std::unique_ptr<ZipArchive>> OpenFile(const std::string& path);

  // Reads the archive held in `size` bytes of `fd` from `offset`, with every byte combined
  // with `xorKey` by exclusive-or when one is given. All reads are positioned reads on the
  // descriptor, which the caller keeps open for as long as the archive lives.
  static Result<std::unique_ptr<ZipArchive>> OpenSection(int fd, uint64_t offset, uint64_t size,
                                                          std::optional<uint8_t> xorKey,
                                                          const std::string& displayName);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  Result<ZipEntryReader> Open(const ZipEntry& entry);

 private:
  ZipArchive() = default;
  static Result<std::unique_ptr<ZipArchive>> openSource(int fd, UniqueFD owned, uint64_t offset, uint64_t size,
                                                         std::optional<uint8_t> xorKey, const std::string& displayName);

  UniqueFD owned_;  // the file when the archive opened it itself
  void* zip_ = nullptr;  // zip_t
  std::vector<ZipEntry> entries_;
};

}  // namespace quarnel::packages

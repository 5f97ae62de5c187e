// The kind and Unix permission bits of a ZIP entry, decoded from the "version
// made by" host and the external attributes its creator wrote. One decoder for
// every ZIP extractor.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel {

enum class ZipEntryKind { kFile, kDir, kSymlink, kOther };

// What a kOther entry is, for callers that refuse each special file by name:
// kUnknown for type bits no system defines; kNone for every other kind.
enum class ZipSpecialKind { kNone, kDevice, kFifo, kSocket, kUnknown };

struct ZipEntryMode {
  ZipEntryKind kind = ZipEntryKind::kFile;
  // Permission bits (07777) as stored: Unix hosts give them from the high 16
  // bits, DOS-like hosts 0444 or 0666 from the read-only attribute (0777 for
  // folders); 0 when unknown.
  unsigned perm = 0;
  ZipSpecialKind special = ZipSpecialKind::kNone;
};

// The host numbers of the ZIP format's "version made by" byte that carry
// attributes.
inline constexpr uint8_t kZipHostDOS = 0;
inline constexpr uint8_t kZipHostUnix = 3;
inline constexpr uint8_t kZipHostNTFS = 10;
inline constexpr uint8_t kZipHostVFAT = 14;
inline constexpr uint8_t kZipHostOSX = 19;

// A stored name ending in "/" is a folder whatever the attributes say.
ZipEntryMode decodeZipEntryMode(uint8_t host, uint32_t externalAttributes, std::string_view storedName);

}  // namespace quarnel

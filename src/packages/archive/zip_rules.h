// The limits every package or artifact archive must pass before anything is extracted, and
// the safe extraction itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "packages/archive/zip_archive.h"

namespace quarnel::packages {

inline constexpr size_t kMaxZipEntries = 4096;
inline constexpr uint64_t kMaxZipEntrySize = 536870912;       // 512 MiB
inline constexpr uint64_t kMaxZipTotalSize = 2147483648ULL;  // 2 GiB
inline constexpr uint64_t kMaxZipCompressionRatio = 200;

// Checks the central directory's entries in archive order and gives the first broken rule:
// more than 4096 entries; an unsafe cleaned name; a symbolic link; a device, FIFO or socket;
// an entry over 512 MiB; more than 2 GiB in all; a compression ratio over 200 (entries with
// a compressed size of 0 are not ratio-checked). Entries whose cleaned name is empty are
// only counted. Messages name the entry as stored.
Status validateZipEntries(const std::vector<ZipEntry>& entries);

// Extracts the entries, in the order given, below `destination` (made with its parents when
// missing). Every file and folder is created through folder handles beneath the destination
// without following links; files get the entry's nine permission bits (before the umask) and
// exactly the entry's declared number of bytes: data that is longer or shorter fails. Unsafe
// names, links and special files are refused. The first failure stops the extraction; what
// was written stays for the caller to remove.
Status extractZip(ZipArchive& archive, const std::vector<ZipEntry>& entries, const std::string& destination);

}  // namespace quarnel::packages

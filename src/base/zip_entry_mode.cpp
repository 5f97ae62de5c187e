#include "base/zip_entry_mode.h"

#include <sys/stat.h>

namespace quarnel {

ZipEntryMode decodeZipEntryMode(uint8_t host, uint32_t attrs, std::string_view storedName) {
  ZipEntryMode m;
  if (host == kZipHostUnix || host == kZipHostOSX) {
    const unsigned mode = attrs >> 16;
    m.perm = mode & 07777;
    switch (mode & S_IFMT) {
      case 0:
      case S_IFREG:
        m.kind = ZipEntryKind::kFile;
        break;
      case S_IFDIR:
        m.kind = ZipEntryKind::kDir;
        break;
      case S_IFLNK:
        m.kind = ZipEntryKind::kSymlink;
        break;
      case S_IFCHR:
      case S_IFBLK:
        m.kind = ZipEntryKind::kOther;
        m.special = ZipSpecialKind::kDevice;
        break;
      case S_IFIFO:
        m.kind = ZipEntryKind::kOther;
        m.special = ZipSpecialKind::kFifo;
        break;
      case S_IFSOCK:
        m.kind = ZipEntryKind::kOther;
        m.special = ZipSpecialKind::kSocket;
        break;
      default:
        m.kind = ZipEntryKind::kOther;
        m.special = ZipSpecialKind::kUnknown;
        break;
    }
  } else if (host == kZipHostDOS || host == kZipHostNTFS || host == kZipHostVFAT) {
    if ((attrs & 0x10) != 0) {
      m.kind = ZipEntryKind::kDir;
      m.perm = 0777;
    } else {
      m.perm = (attrs & 0x01) != 0 ? 0444 : 0666;
    }
  }
  if (!storedName.empty() && storedName.back() == '/') {
    m.kind = ZipEntryKind::kDir;
    m.special = ZipSpecialKind::kNone;
  }
  return m;
}

}  // namespace quarnel

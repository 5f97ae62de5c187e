/*
 * Checks a file's format and processor type against a target platform by its header bytes, without
 * running it. verifyQNAppNativeExecutable reads the first 64 bytes and passes them to matches,
 * which reads again from the file only for the PE header. Too short a file and a wrong platform
 * give different errors.
 */
#include "packages/archive/native_executable.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace quarnel::packages {

namespace {

constexpr uint32_t kMaxPEHeaderOffset = 1048576;

// The top byte is widened before the shift, since a value of 0x80 or more would not fit a signed
// int. Example: 00 01 00 00 gives 256.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

bool matches(int fd, const std::array<unsigned char, 64>& head, std::string_view os, std::string_view arch) {
  if (os == "darwin") {
    static constexpr unsigned char kMachO64[4] = {0xCF, 0xFA, 0xED, 0xFE};
    static constexpr unsigned char kX86_64[4] = {0x07, 0x00, 0x00, 0x01};
    static constexpr unsigned char kARM64[4] = {0x0C, 0x00, 0x00, 0x01};
    // The CPU type follows the magic number at byte 4; an arch other than "amd64" is compared with
    // ARM64.
    return std::memcmp(head.data(), kMachO64, 4) == 0 &&
           std::memcmp(head.data() + 4, arch == "amd64" ? kX86_64 : kARM64, 4) == 0;
  }
  if (os == "windows") {
    if (head[0] != 'M' || head[1] != 'Z') return false;
    // Bytes 60 to 63 hold the PE header's offset. Example: 80 00 00 00 gives 128, so bytes 128 to
    // 133 are read: the four-byte signature and the machine type.
    const uint32_t offset = le32(head.data() + 60);
    if (offset > kMaxPEHeaderOffset) return false;
    unsigned char pe[6];
    if (::pread(fd, pe, sizeof pe, static_cast<off_t>(offset)) != static_cast<ssize_t>(sizeof pe)) return false;
    return pe[0] == 'P' && pe[1] == 'E' && pe[2] == 0 && pe[3] == 0 && le16(pe + 4) == 0x8664;
  }
  if (os == "linux") {
    static constexpr unsigned char kELF[4] = {0x7F, 'E', 'L', 'F'};
    constexpr unsigned char kClass64 = 2, kLittleEndian = 1;
    constexpr uint16_t kMachineX86_64 = 0x3E;
    return std::memcmp(head.data(), kELF, 4) == 0 && head[4] == kClass64 && head[5] == kLittleEndian &&
           arch == "amd64" && le16(head.data() + 18) == kMachineX86_64;
  }
  return false;
}

}  // namespace

Status verifyQNAppNativeExecutable(const std::string& path, std::string_view os, std::string_view arch) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return Fail(Error::System("open", path, errno));
  std::array<unsigned char, 64> head{};
  size_t got = 0;
  // pread may return fewer bytes than asked or be interrupted, so it repeats until the head is
  // full or the file ends.
  while (got < head.size()) {
    ssize_t n = ::pread(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(Error::Wrap("编译产物不是有效的原生可执行文件: ", Error::System("read", path, errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < head.size()) {
    return Fail(Error::Wrap("编译产物不是有效的原生可执行文件: ", Error("unexpected EOF")));
  }
  if (!matches(fd.get(), head, os, arch)) {
    return Fail(Error(fmt::format("编译产物与目标平台 {}/{} 不匹配", os, arch)));
  }
  return Ok();
}

}  // namespace quarnel::packages

#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"

namespace quarnel {

Status copyFromFD(int srcFd, const std::string& srcPath, const std::string& dst, unsigned mode) {
  if (auto s = MkdirAll(path::Dir(dst), 0755); !s) return s;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (out < 0) return Fail(Error::System("open", dst, errno));
  std::vector<char> buf(1 << 16);
  Status copy = Ok();
  for (;;) {
    ssize_t n = ::read(srcFd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy = Fail(Error::System("read", srcPath, errno));
      break;
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy = Fail(Error::System("write", dst, errno));
        break;
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (!copy) break;
  }
  const int closeErr = ::close(out) == 0 ? 0 : errno;
  if (!copy) return copy;
  if (closeErr != 0) return Fail(Error::System("close", dst, closeErr));
  return Ok();
}

std::string readFileRange(int fd, int64_t offset, int64_t length) {
  std::string out;
  if (length <= 0) return out;
  out.resize(static_cast<size_t>(length));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Status copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Error::System("open", src, errno));
  Status s = copyFromFD(in, src, dst);
  ::close(in);
  return s;
}

}  // namespace quarnel

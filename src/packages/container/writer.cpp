/*
 * Assembles the container as one forward stream: magic, version, length-prefixed header and meta,
 * payload length and payload, then the length-prefixed signature. Everything goes to a temporary
 * file that takes the output name by a rename only once it is complete and closed, so a failure
 * before that leaves an existing output as it was. The cancellable reader is separate from this
 * path and borrows its descriptor.
 */
#include "packages/container/writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir_handle.h"
#include "base/files.h"
#include "base/paths.h"
#include "packages/container/package.h"
#include "packages/container/payload.h"

namespace quarnel::packages {

namespace {

// Fills from the last byte backwards, so bigEndian(258, 4) gives 00 00 01 02. The value must fit
// the width: two bytes hold at most 65535.
std::string bigEndian(uint64_t v, int width) {
  std::string b(static_cast<size_t>(width), '\0');
  for (int i = width - 1; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return b;
}

// Removes the temporary file unless it was renamed into place.
struct TempFileGuard {
  std::string path;
  ~TempFileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<int64_t> writeQNAppContainer(const std::string& outputPath, std::string_view headerBytes,
                                    std::string_view metaBytes, const std::string& payloadPath,
                                    std::string_view payloadMode, std::string_view signature) {
  const std::string dir = path::Dir(outputPath);
  if (auto st = MkdirAll(dir, 0755); !st) return Fail(st.error());
  // Made in the output's own folder because rename cannot cross file systems.
  std::string tmpl = path::Join({dir, "XXXXXX.qnapp"});
  // 6 is the length of ".qnapp". The call replaces the Xs inside tmpl, so the guard below must
  // copy the name afterwards.
  UniqueFD out(::mkostemps(tmpl.data(), 6, O_CLOEXEC));
  if (!out.ok()) return Fail(Error::System("open", tmpl, errno));
  TempFileGuard guard{tmpl};

  struct stat st{};
  // The payload's length stands before its bytes in the stream, so it has to be known before
  // copying starts.
  if (::stat(payloadPath.c_str(), &st) != 0) return Fail(Error::System("stat", payloadPath, errno));
  std::string frame(kQNAppMagic);
  frame += bigEndian(kQNAppFormatVersion, 2);
  frame += bigEndian(headerBytes.size(), 4);
  frame += headerBytes;
  frame += bigEndian(metaBytes.size(), 4);
  frame += metaBytes;
  frame += bigEndian(static_cast<uint64_t>(st.st_size), 8);
  if (auto w = WriteAllFD(out.get(), frame, tmpl); !w) return Fail(w.error());
  auto copied = copyPayload(out.get(), tmpl, payloadPath, payloadMode);
  if (!copied) return Fail(copied.error());
  if (auto w = WriteAllFD(out.get(), bigEndian(signature.size(), 2) + std::string(signature), tmpl); !w) {
    return Fail(w.error());
  }
  // Closed by hand because the destructor could not report a late write error.
  if (::close(out.release()) != 0) return Fail(Error::System("close", tmpl, errno));
  if (::rename(tmpl.c_str(), outputPath.c_str()) != 0) return Fail(Error::System("rename", tmpl, errno));
  // Disarms the guard, since the temporary name no longer exists.
  guard.path.clear();
  if (::stat(outputPath.c_str(), &st) != 0) return Fail(Error::System("stat", outputPath, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<size_t> QNAppContextReader::Read(char* buf, size_t n) {
  // The token is asked once per call, so a read that has begun still delivers its bytes.
  if (token_.Done()) return Fail(token_.Err());
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::System("read", path_, errno));
    return static_cast<size_t>(r);
  }
}

}  // namespace quarnel::packages

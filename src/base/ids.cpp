/*
 * Draws bytes from getrandom and shapes them into identifiers; RandomBytes is the single source,
 * and its error is passed on unchanged by the other functions.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>

#include "base/strings.h"

namespace quarnel {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop continues at
    // got until n bytes are there.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("getrandom", errno));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> randomID(std::string_view prefix) {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string out(prefix);
  out += '-';
  out += HexEncode(*bytes);
  return out;
}

Result<std::string> RandomUUIDv4() {
  auto bytes = RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  std::string& b = *bytes;
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = HexEncode(b);
  // The 32 digits are cut at 8, 12, 16 and 20, giving groups of 8-4-4-4-12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Result<std::string> RandomHexToken(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace quarnel

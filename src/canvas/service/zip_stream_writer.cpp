/*
 * Writes each entry as a local header, raw deflate data and a trailing descriptor, all through
 * put, which keeps the running archive offset. addFile and addBytes fill in the metadata and
 * supply a reader; writeEntry does the rest and records the entry once it is complete. finish
 * turns those records into the central directory, so it must come last and once. A failure leaves
 * the bytes already written in the file.
 */
#include "canvas/service/zip_stream_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "base/dir_handle.h"

namespace quarnel::canvas {

namespace {

// Compared with >=, so the largest size or offset accepted is 0xFFFFFFFE; the all-ones value is
// the ZIP64 marker in these fields.
constexpr uint64_t kClassicLimit = 0xFFFFFFFFu;

void le16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Keeps only the low 32 bits, least significant byte first: 0x04034b50 becomes 50 4b 03 04. The
// limit checks keep larger sizes from being recorded.
void le32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool needsUTF8Flag(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

// The extended timestamp field: the modification time in Unix seconds.
std::string extendedTimestamp(const bool has, uint32_t mtime) {
  std::string extra;
  if (!has) return extra;
  // Tag, then a length of 5: one flag byte saying that only the modification time is present, and
  // four bytes of time.
  le16(extra, 0x5455);
  le16(extra, 5);
  extra.push_back(1);
  le32(extra, mtime);
  return extra;
}

Error tooLarge() { return Error("导出文件过大，超出 ZIP 归档的大小上限"); }

}  // namespace

Status canvasZipStreamWriter::put(std::string_view bytes) {
  if (auto st = WriteAllFD(fd_, bytes, display_); !st) return st;
  // Counted only after a successful write, because header offsets are taken from this value.
  offset_ += bytes.size();
  return Ok();
}

template <class Reader>
Status canvasZipStreamWriter::writeEntry(entry e, Reader&& next) {
  // With 65534 entries recorded one more is accepted; with 65535 the call fails before writing
  // anything.
  if (entries_.size() >= 0xFFFF || offset_ >= kClassicLimit) return Fail(tooLarge());
  if (e.name.size() > 0xFFFF) return Fail(Error("文件路径过长，无法写入 ZIP 归档"));
  e.offset = offset_;
  // Bit 3 announces the descriptor after the data and bit 11 a UTF-8 name: "a.txt" gets 0x0008, a
  // name with Chinese characters 0x0808.
  e.flags = 0x0008 | (needsUTF8Flag(e.name) ? 0x0800 : 0);
  const std::string extra = extendedTimestamp(e.hasMTime, e.mtime);

  std::string header;
  le32(header, 0x04034b50);
  le16(header, 20);
  le16(header, e.flags);
  le16(header, 8);
  le16(header, e.dosTime);
  le16(header, e.dosDate);
  // Checksum and both sizes are not known yet, so they stay zero here and follow in the descriptor
  // and the central directory.
  le32(header, 0);
  le32(header, 0);
  le32(header, 0);
  le16(header, static_cast<uint32_t>(e.name.size()));
  le16(header, static_cast<uint32_t>(extra.size()));
  header += e.name;
  header += extra;
  if (auto st = put(header); !st) return st;

  z_stream z{};
  // Negative window bits select raw deflate without the zlib wrapper, as ZIP requires.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error("zlib: deflate init failed"));
  }
  struct deflateEnd_ {
    z_stream* z;
    ~deflateEnd_() { deflateEnd(z); }
  } ender{&z};
  uLong crc = crc32(0L, Z_NULL, 0);
  std::string out(1 << 16, '\0');
  bool done = false;
  while (!done) {
    auto chunk = next();
    if (!chunk) return Fail(chunk.error());
    const std::string_view in = *chunk;
    // An empty chunk means the end of input, so a reader must not return one earlier.
    const int flush = in.empty() ? Z_FINISH : Z_NO_FLUSH;
    // A null buffer would make crc32 answer its initial value.
    if (!in.empty()) crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
    e.size += in.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    // A full output buffer may mean more is pending, so deflate runs again; if nothing was left,
    // it produces zero bytes and that is no failure. On the last chunk the loop goes on until the
    // stream end.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return Fail(Error("zlib: deflate failed"));
      const size_t produced = out.size() - z.avail_out;
      e.compressed += produced;
      if (auto st = put(std::string_view(out.data(), produced)); !st) return st;
      if (rc == Z_STREAM_END) done = true;
    } while (z.avail_out == 0 || (flush == Z_FINISH && !done));
    if (e.size >= kClassicLimit || e.compressed >= kClassicLimit) return Fail(tooLarge());
  }
  e.crc = static_cast<uint32_t>(crc);

  std::string descriptor;
  le32(descriptor, 0x08074b50);
  le32(descriptor, e.crc);
  le32(descriptor, e.compressed);
  le32(descriptor, e.size);
  if (auto st = put(descriptor); !st) return st;
  entries_.push_back(std::move(e));
  return Ok();
}

Status canvasZipStreamWriter::addFile(std::string_view name, int srcFD, const struct stat& st,
                                      std::string_view srcDisplay) {
  entry e;
  e.name = std::string(name);
  e.madeBy = (3 << 8) | 20;  // Unix
  // Drops setuid, setgid and sticky bits: mode 0104755 is stored as 0100755 in the upper half.
  e.externalAttrs = static_cast<uint32_t>(st.st_mode & (S_IFMT | 0777)) << 16;
  const time_t seconds = st.st_mtim.tv_sec;
  struct tm local {};
  localtime_r(&seconds, &local);
  if (local.tm_year < 80) {
    e.dosDate = (1 << 5) | 1;  // 1980-01-01, the earliest the format holds
  } else {
    // Seconds are stored in steps of two: 13:45:31 gives 15 + 1440 + 26624 = 28079.
    e.dosTime = static_cast<uint16_t>(local.tm_sec / 2 + (local.tm_min << 5) + (local.tm_hour << 11));
    e.dosDate = static_cast<uint16_t>(local.tm_mday + ((local.tm_mon + 1) << 5) + ((local.tm_year - 80) << 9));
  }
  // Times outside the unsigned 32-bit range get no extended field and keep only the DOS date.
  e.hasMTime = seconds >= 0 && static_cast<uint64_t>(seconds) <= std::numeric_limits<uint32_t>::max();
  e.mtime = e.hasMTime ? static_cast<uint32_t>(seconds) : 0;
  std::string buffer(1 << 16, '\0');
  const std::string source(srcDisplay);
  return writeEntry(std::move(e), [&]() -> Result<std::string_view> {
    while (true) {
      const ssize_t n = ::read(srcFD, buffer.data(), buffer.size());
      if (n >= 0) return std::string_view(buffer.data(), static_cast<size_t>(n));
      if (errno != EINTR) return Fail(Error::System("read", source, errno));
    }
  });
}

Status canvasZipStreamWriter::addBytes(std::string_view name, std::string_view bytes) {
  entry e;
  e.name = std::string(name);
  bool given = false;
  return writeEntry(std::move(e), [&]() -> Result<std::string_view> {
    // The second call answers empty, which makes writeEntry finish the stream.
    if (given) return std::string_view();
    given = true;
    return bytes;
  });
}

Status canvasZipStreamWriter::finish() {
  const uint64_t start = offset_;
  std::string central;
  for (const entry& e : entries_) {
    const std::string extra = extendedTimestamp(e.hasMTime, e.mtime);
    le32(central, 0x02014b50);
    le16(central, e.madeBy);
    le16(central, 20);
    le16(central, e.flags);
    le16(central, 8);
    le16(central, e.dosTime);
    le16(central, e.dosDate);
    le32(central, e.crc);
    le32(central, e.compressed);
    le32(central, e.size);
    le16(central, static_cast<uint32_t>(e.name.size()));
    le16(central, static_cast<uint32_t>(extra.size()));
    le16(central, 0);
    le16(central, 0);
    le16(central, 0);
    le32(central, e.externalAttrs);
    le32(central, e.offset);
    central += e.name;
    central += extra;
  }
  // Tested before any directory byte is written.
  if (start + central.size() >= kClassicLimit) return Fail(tooLarge());
  std::string end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, static_cast<uint32_t>(entries_.size()));
  le16(end, static_cast<uint32_t>(entries_.size()));
  le32(end, central.size());
  le32(end, start);
  le16(end, 0);
  return put(central + end);
}

}  // namespace quarnel::canvas

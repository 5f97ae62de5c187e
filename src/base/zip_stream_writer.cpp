#include "base/zip_stream_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <ctime>
#include <limits>

#include "base/dir_handle.h"

namespace quarnel {

namespace {

constexpr uint64_t kClassicLimit = 0xFFFFFFFFu;
constexpr uint64_t kClassicCount = 0xFFFFu;
// A deflated entry may come out a little larger than its content; an entry this close to
// the classic limit announces ZIP64 sizes in advance.
constexpr uint64_t kZip64Margin = 16u << 20;

void zipStreamWriterLe16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void zipStreamWriterLe32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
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
  zipStreamWriterLe16(extra, 0x5455);
  zipStreamWriterLe16(extra, 5);
  extra.push_back(1);
  zipStreamWriterLe32(extra, mtime);
  return extra;
}

Error tooLarge() { return Error("zip: an entry grew past the size announced for it"); }

}  // namespace

struct ZipStreamWriter::deflater {
  z_stream z{};
  bool ready = false;
  ~deflater() {
    if (ready) deflateEnd(&z);
  }
};

ZipStreamWriter::ZipStreamWriter(int fd, std::string display)
    : ZipStreamWriter(Sink([fd, display = std::move(display)](std::string_view bytes) {
        return WriteAllFD(fd, bytes, display);
      })) {}

ZipStreamWriter::ZipStreamWriter(Sink sink) : sink_(std::move(sink)) { buffer_.reserve(kBufferBytes); }

ZipStreamWriter::~ZipStreamWriter() = default;

Status ZipStreamWriter::flush() {
  if (buffer_.empty()) return Ok();
  Status st = sink_(buffer_);
  buffer_.clear();
  if (!st) failed_ = true;
  return st;
}

Status ZipStreamWriter::put(std::string_view bytes) {
  offset_ += bytes.size();
  while (!bytes.empty()) {
    const size_t room = kBufferBytes - buffer_.size();
    const size_t k = std::min(room, bytes.size());
    buffer_.append(bytes.data(), k);
    bytes.remove_prefix(k);
    if (buffer_.size() >= kBufferBytes) {
      if (auto st = flush(); !st) return st;
    }
  }
  return Ok();
}

Status ZipStreamWriter::beginEntry(std::string_view name, Method method, const struct stat* st) {
  if (failed_) return Fail("zip: the archive failed before");
  if (open_) {
    if (auto s = endEntry(); !s) return s;
  }
  if (name.size() > 0xFFFF) return Fail(Error("文件路径过长，无法写入 ZIP 归档"));
  entry e;
  e.name = std::string(name);
  e.method = method;
  e.offset = offset_;
  e.flags = 0x0008 | (needsUTF8Flag(e.name) ? 0x0800 : 0);
  if (st != nullptr) {
    e.madeBy = (3 << 8) | 20;  // Unix
    e.externalAttrs = static_cast<uint32_t>(st->st_mode & (S_IFMT | 0777)) << 16;
    const time_t seconds = st->st_mtim.tv_sec;
    struct tm local {};
    localtime_r(&seconds, &local);
    if (local.tm_year < 80) {
      e.dosDate = (1 << 5) | 1;  // 1980-01-01, the earliest the format holds
    } else {
      e.dosTime = static_cast<uint16_t>(local.tm_sec / 2 + (local.tm_min << 5) + (local.tm_hour << 11));
      e.dosDate = static_cast<uint16_t>(local.tm_mday + ((local.tm_mon + 1) << 5) + ((local.tm_year - 80) << 9));
    }
    e.hasMTime = seconds >= 0 && static_cast<uint64_t>(seconds) <= std::numeric_limits<uint32_t>::max();
    e.mtime = e.hasMTime ? static_cast<uint32_t>(seconds) : 0;
    e.zip64Local = st->st_size > 0 && static_cast<uint64_t>(st->st_size) >= kClassicLimit - kZip64Margin;
  }
  std::string extra = extendedTimestamp(e.hasMTime, e.mtime);
  if (e.zip64Local) {
    zipStreamWriterLe16(extra, 0x0001);
    zipStreamWriterLe16(extra, 16);
    le64(extra, 0);
    le64(extra, 0);
  }
  std::string header;
  zipStreamWriterLe32(header, 0x04034b50);
  zipStreamWriterLe16(header, e.zip64Local ? 45 : 20);
  zipStreamWriterLe16(header, e.flags);
  zipStreamWriterLe16(header, static_cast<uint16_t>(method));
  zipStreamWriterLe16(header, e.dosTime);
  zipStreamWriterLe16(header, e.dosDate);
  zipStreamWriterLe32(header, 0);
  zipStreamWriterLe32(header, e.zip64Local ? kClassicLimit : 0);
  zipStreamWriterLe32(header, e.zip64Local ? kClassicLimit : 0);
  zipStreamWriterLe16(header, e.name.size());
  zipStreamWriterLe16(header, extra.size());
  header += e.name;
  header += extra;
  if (auto s = put(header); !s) return s;
  if (method == Method::kDeflated) {
    if (!deflater_) deflater_ = std::make_unique<deflater>();
    if (deflater_->ready) {
      if (deflateReset(&deflater_->z) != Z_OK) return Fail(Error("zlib: deflate reset failed"));
    } else {
      if (deflateInit2(&deflater_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return Fail(Error("zlib: deflate init failed"));
      }
      deflater_->ready = true;
    }
  }
  open_ = std::move(e);
  return Ok();
}

Status ZipStreamWriter::emitCompressed(std::string_view in) {
  // An empty input finishes the stream.
  z_stream& z = deflater_->z;
  const int mode = in.empty() ? Z_FINISH : Z_NO_FLUSH;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char out[1 << 16];
  bool done = false;
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    const int rc = deflate(&z, mode);
    if (rc == Z_STREAM_ERROR) return Fail(Error("zlib: deflate failed"));
    const size_t produced = sizeof out - z.avail_out;
    open_->compressed += produced;
    if (auto st = put(std::string_view(out, produced)); !st) return st;
    if (rc == Z_STREAM_END) done = true;
  } while (z.avail_out == 0 || (mode == Z_FINISH && !done));
  return Ok();
}

Status ZipStreamWriter::write(std::string_view bytes) {
  if (!open_) return Fail("zip: no entry is open");
  if (bytes.empty()) return Ok();
  // A null buffer would make crc32 answer its initial value; empty writes never reach it.
  open_->crc = static_cast<uint32_t>(
      crc32(open_->crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  open_->size += bytes.size();
  if (open_->method == Method::kStored) {
    open_->compressed += bytes.size();
    if (auto st = put(bytes); !st) return st;
  } else {
    // zlib takes at most 4 GiB at once.
    while (!bytes.empty()) {
      const size_t k = std::min<size_t>(bytes.size(), 1u << 30);
      if (auto st = emitCompressed(bytes.substr(0, k)); !st) return st;
      bytes.remove_prefix(k);
    }
  }
  if (!open_->zip64Local && (open_->size >= kClassicLimit || open_->compressed >= kClassicLimit)) {
    return Fail(tooLarge());
  }
  return Ok();
}

Status ZipStreamWriter::endEntry() {
  if (!open_) return Ok();
  if (open_->method == Method::kDeflated) {
    if (auto st = emitCompressed({}); !st) return st;
    if (!open_->zip64Local && open_->compressed >= kClassicLimit) return Fail(tooLarge());
  }
  std::string descriptor;
  zipStreamWriterLe32(descriptor, 0x08074b50);
  zipStreamWriterLe32(descriptor, open_->crc);
  if (open_->zip64Local) {
    le64(descriptor, open_->compressed);
    le64(descriptor, open_->size);
  } else {
    zipStreamWriterLe32(descriptor, open_->compressed);
    zipStreamWriterLe32(descriptor, open_->size);
  }
  if (auto st = put(descriptor); !st) return st;
  entries_.push_back(std::move(*open_));
  open_.reset();
  return Ok();
}

Status ZipStreamWriter::addFile(std::string_view name, int srcFD, const struct stat& st,
                                std::string_view srcDisplay) {
  if (auto s = beginEntry(name, Method::kDeflated, &st); !s) return s;
  std::string buffer(1 << 16, '\0');
  const std::string source(srcDisplay);
  while (true) {
    const ssize_t n = ::read(srcFD, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", source, errno));
    if (n == 0) break;
    if (auto s = write(std::string_view(buffer.data(), static_cast<size_t>(n))); !s) return s;
  }
  return endEntry();
}

Status ZipStreamWriter::addBytes(std::string_view name, std::string_view bytes) {
  if (auto s = beginEntry(name, Method::kDeflated, nullptr); !s) return s;
  if (auto s = write(bytes); !s) return s;
  return endEntry();
}

Status ZipStreamWriter::finish() {
  if (failed_) return Fail("zip: the archive failed before");
  if (auto st = endEntry(); !st) return st;
  const uint64_t start = offset_;
  std::string central;
  for (const entry& e : entries_) {
    std::string extra;
    std::string zip64;
    if (e.size >= kClassicLimit) le64(zip64, e.size);
    if (e.compressed >= kClassicLimit) le64(zip64, e.compressed);
    if (e.offset >= kClassicLimit) le64(zip64, e.offset);
    if (!zip64.empty()) {
      zipStreamWriterLe16(extra, 0x0001);
      zipStreamWriterLe16(extra, zip64.size());
      extra += zip64;
    }
    extra += extendedTimestamp(e.hasMTime, e.mtime);
    zipStreamWriterLe32(central, 0x02014b50);
    zipStreamWriterLe16(central, zip64.empty() ? e.madeBy : ((e.madeBy & 0xFF00) | 45));
    zipStreamWriterLe16(central, zip64.empty() && !e.zip64Local ? 20 : 45);
    zipStreamWriterLe16(central, e.flags);
    zipStreamWriterLe16(central, static_cast<uint16_t>(e.method));
    zipStreamWriterLe16(central, e.dosTime);
    zipStreamWriterLe16(central, e.dosDate);
    zipStreamWriterLe32(central, e.crc);
    zipStreamWriterLe32(central, std::min(e.compressed, kClassicLimit));
    zipStreamWriterLe32(central, std::min(e.size, kClassicLimit));
    zipStreamWriterLe16(central, e.name.size());
    zipStreamWriterLe16(central, extra.size());
    zipStreamWriterLe16(central, 0);
    zipStreamWriterLe16(central, 0);
    zipStreamWriterLe16(central, 0);
    zipStreamWriterLe32(central, e.externalAttrs);
    zipStreamWriterLe32(central, std::min(e.offset, kClassicLimit));
    central += e.name;
    central += extra;
    if (central.size() >= kBufferBytes) {
      if (auto st = put(central); !st) return st;
      central.clear();
    }
  }
  if (auto st = put(central); !st) return st;
  const uint64_t centralSize = offset_ - start;
  const uint64_t count = entries_.size();
  std::string end;
  if (count >= kClassicCount || centralSize >= kClassicLimit || start >= kClassicLimit) {
    const uint64_t record = offset_;
    zipStreamWriterLe32(end, 0x06064b50);
    le64(end, 44);
    zipStreamWriterLe16(end, (3 << 8) | 45);
    zipStreamWriterLe16(end, 45);
    zipStreamWriterLe32(end, 0);
    zipStreamWriterLe32(end, 0);
    le64(end, count);
    le64(end, count);
    le64(end, centralSize);
    le64(end, start);
    zipStreamWriterLe32(end, 0x07064b50);
    zipStreamWriterLe32(end, 0);
    le64(end, record);
    zipStreamWriterLe32(end, 1);
  }
  zipStreamWriterLe32(end, 0x06054b50);
  zipStreamWriterLe16(end, 0);
  zipStreamWriterLe16(end, 0);
  zipStreamWriterLe16(end, std::min(count, kClassicCount));
  zipStreamWriterLe16(end, std::min(count, kClassicCount));
  zipStreamWriterLe32(end, std::min(centralSize, kClassicLimit));
  zipStreamWriterLe32(end, std::min(start, kClassicLimit));
  zipStreamWriterLe16(end, 0);
  if (auto st = put(end); !st) return st;
  return flush();
}

}  // namespace quarnel

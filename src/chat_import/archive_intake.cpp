/*
 * Measures a chat archive against size limits and free disk space, copies it while hashing, and
 * unpacks it below a folder. The copy runs the space check on the descriptor it then reads from.
 * Extraction opens the archive anew and does not look at free space; it takes entries in archive
 * order, normalizes each name, applies the limits, then creates folders and files relative to one
 * root handle. Both stop at the first error and leave whatever was already written on disk for the
 * caller to deal with.
 */
#include "chat_import/archive_intake.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/disk_space.h"
#include "base/files.h"
#include "base/open_beneath.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "base/zip_entry_mode.h"
#include "chat_import/byte_reader.h"

namespace quarnel::chat_import {
namespace {

constexpr const char* kNotZip = "这不是有效的 ZIP 文件";
constexpr size_t kCopyBuffer = 1 << 20;

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// Opens a file to read without blocking on a FIFO; it must be a regular file,
// else the message the importers give for anything that is not a ZIP archive.
Result<UniqueFD> openArchiveFile(const std::string& path, const std::string& platformWord) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", path, errno));
  struct stat st {};
  // Examines the open descriptor, not the path, so the file tested is the one read later even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("请选择 ZIP 格式的{}聊天记录包", platformWord)));
  // O_NONBLOCK was needed only for the open. A failure to clear it is ignored, because reads of a
  // regular file do not depend on it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The ZIP directory of an open archive file (its own descriptor, the caller's
// stays open).
Result<ZipPtr> openZip(int fd) {
  // zip_fdopen takes over the descriptor it is given when it succeeds, so it gets a duplicate and
  // the caller can go on using fd.
  int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) return Fail(Error(kNotZip));
  ::lseek(dupfd, 0, SEEK_SET);
  int code = 0;
  zip_t* za = zip_fdopen(dupfd, ZIP_RDONLY, &code);
  // On failure zip_fdopen leaves the descriptor with its caller, hence the explicit close here and
  // none on the success path.
  if (za == nullptr) {
    ::close(dupfd);
    return Fail(Error(kNotZip));
  }
  // zip_discard as the deleter closes the archive without trying to write changes back.
  return ZipPtr(za, &zip_discard);
}

// The name as stored and the declared size of every entry, in the archive's
// order.
Result<std::vector<WeChatZipEntryInfo>> zipEntries(zip_t* za) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<WeChatZipEntryInfo> out;
  out.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW returns the name's bytes without charset conversion. Extraction asks with the
    // same flag, so both see the same names.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return Fail(Error(kNotZip));
    WeChatZipEntryInfo e;
    // A missing name becomes empty and a missing size zero, so such an entry still counts towards
    // the number of entries.
    e.name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    out.push_back(std::move(e));
  }
  return out;
}

// Tells which entries count as text in the space estimate. "chat.json" matches only at the top
// level, in that exact case; "a/B.TXT" matches by its ending, while "a.txt/b" does not, as a slash
// follows its last dot.
bool isTextEntry(std::string_view name) {
  if (name == "chat.json") return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return false;
  return ToLower(name.substr(dot)) == ".txt";
}

Result<uint64_t> availableBytesOf(const WeChatIntakeOptions& options, const std::string& dir) {
  // A function supplied in the options replaces the real disk query.
  if (options.availableBytes) return options.availableBytes(dir);
  auto space = readDiskSpace(dir);
  if (!space) return Fail(space.error());
  return space->available;
}

// Needs room for the unpacked content, the archive itself, the text twice more and the reserve.
// With content 100, archive 40, text 10 and reserve 5 that is 100 + 40 + 20 + 5 = 165; exactly 165
// available bytes are enough.
Status checkSpaceOf(int fd, const std::string& targetDir, const WeChatIntakeOptions& options) {
  auto za = openZip(fd);
  if (!za) return Fail(za.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::System("stat", targetDir, errno));
  const uint64_t archiveSize = static_cast<uint64_t>(st.st_size);
  if (archiveSize > options.limits.maxArchiveBytes) return Fail(exportError(kExportLimitExceeded));
  auto entries = zipEntries(za->get());
  if (!entries) return Fail(entries.error());
  auto content = weChatArchiveContentBytes(*entries, options.limits);
  if (!content) return Fail(content.error());
  auto available = availableBytesOf(options, targetDir);
  if (!available) return Fail(available.error());
  // Each term is bounded by the limits, so the sum cannot wrap.
  const uint64_t need = content->content + archiveSize + 2 * content->text + options.limits.spaceReserve;
  if (*available < need) return Fail(exportError(kExportDiskFull));
  return Ok();
}

// One write call may take only part of the data, so the loop advances by what was accepted. An
// interrupted call is repeated from the same position.
Status writeAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Fail(Error::System("write", path, errno));
    data += w;
    size -= static_cast<size_t>(w);
  }
  return Ok();
}

// Makes every folder of `relDir` below the folder open as rootFD, one name at a
// time and never through a link; returns the innermost folder's handle.
Result<UniqueFD> makeDirsBeneath(int rootFD, const std::string& relDir, const std::string& displayRoot) {
  // Starts from a duplicate, so rootFD stays open for the caller and the returned handle is always
  // a separate one, also for an empty path or ".".
  UniqueFD cur(::fcntl(rootFD, F_DUPFD_CLOEXEC, 0));
  if (!cur.ok()) return Fail(Error::System("open", displayRoot, errno));
  if (relDir.empty() || relDir == ".") return cur;
  std::string walked = displayRoot;
  for (const auto& part : Split(relDir, "/")) {
    // Empty parts, as in "a//b", are refused along with dots, so each step goes down exactly one
    // level.
    if (part.empty() || part == "." || part == "..") return Fail(Error::System("mkdir", walked + "/" + part, EINVAL));
    walked += "/" + part;
    // EEXIST is normal, since an earlier entry may have made the folder. It may also mean a file
    // or a link by that name, which the open below rejects.
    if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::System("mkdir", walked, errno));
    }
    // O_PATH suffices for a handle that only serves as the base of further calls. O_NOFOLLOW
    // applies to the last component alone, which is why each name is opened separately.
    UniqueFD next(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ELOOP is reported as ENOTDIR, so a link in the way reads as something that is not a folder.
    if (!next.ok()) return Fail(Error::System("mkdir", walked, errno == ELOOP ? ENOTDIR : errno));
    cur = std::move(next);
  }
  return cur;
}

// Reads one ZIP entry's data. A failure of the ZIP reader (data that does not inflate or
// check out) names the entry, as a failure to open it does.
class ZipEntryByteReader : public ByteReader {
 public:
  ZipEntryByteReader(zip_file_t* zf, const std::string& name) : zf_(zf), name_(name) {}
  Result<size_t> Read(char* buf, size_t size) override {
    zip_int64_t n = zip_fread(zf_, buf, size);
    // Only a negative count is a failure; zero is the end of the entry and is passed on as such.
    if (n < 0) return Fail(Error::Wrap(fmt::format("无法读取 ZIP 文件项 {}: ", name_), Error(zip_file_strerror(zf_))));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* zf_;
  // Held by reference, so the string must outlive the reader; extraction passes a local of the
  // same loop round.
  const std::string& name_;
};

// The ZIP reader hands names over as C strings, so a NUL inside a stored name would cut it
// short unseen. Reads the central directory's raw names (plain and ZIP64 end records) and
// marks, by entry index, the names that hold a NUL. An archive whose directory is not where
// its end record says (data in front of it) is left to the ZIP reader: nothing is marked.
std::vector<bool> namesWithNul(int fd, uint64_t archiveSize, uint64_t entries) {
  std::vector<bool> marks;
  auto readAt = [&](uint64_t off, size_t len, std::string& out) {
    out = readFileRange(fd, static_cast<int64_t>(off), static_cast<int64_t>(len));
    return out.size() == len;
  };
  // ZIP numbers are little-endian: bytes 34 12 (hex) give 0x1234. The cast to unsigned char stops
  // bytes from 0x80 up from being sign-extended into the higher bits.
  auto u16 = [](const std::string& b, size_t at) {
    return static_cast<uint64_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint64_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  auto u32 = [&](const std::string& b, size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  auto u64 = [&](const std::string& b, size_t at) { return u32(b, at) | u32(b, at + 4) << 32; };
  // The end record is 22 bytes plus a comment of at most 65535, so it has to start within this
  // tail. A file under 22 bytes cannot hold one.
  const uint64_t tailLen = std::min<uint64_t>(archiveSize, 65535 + 22);
  std::string tail;
  if (tailLen < 22 || !readAt(archiveSize - tailLen, static_cast<size_t>(tailLen), tail)) return marks;
  // Searches backwards for the last signature, then requires the full fixed part behind it before
  // fields are read by offset.
  const size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return marks;
  uint64_t cdSize = u32(tail, eocd + 12);
  uint64_t cdOffset = u32(tail, eocd + 16);
  const uint64_t eocdPos = archiveSize - tailLen + eocd;
  // A field filled with ones says that the real value is in the ZIP64 record. Its 20-byte locator
  // sits directly before the end record and gives the record's position, from which size and
  // offset are read anew.
  if ((cdOffset == 0xFFFFFFFFu || cdSize == 0xFFFFFFFFu || u16(tail, eocd + 10) == 0xFFFF) && eocdPos >= 20) {
    std::string loc, rec;
    if (!readAt(eocdPos - 20, 20, loc) || loc.compare(0, 4, std::string("PK\x06\x07", 4)) != 0) return marks;
    if (!readAt(u64(loc, 8), 56, rec) || rec.compare(0, 4, std::string("PK\x06\x06", 4)) != 0) return marks;
    cdSize = u64(rec, 40);
    cdOffset = u64(rec, 48);
  }
  // The offset is tested first, so the subtraction cannot wrap, and no sum is formed that could
  // overflow. The 256 MiB bound matters because the directory is read into memory whole.
  if (cdOffset > archiveSize || cdSize > archiveSize - cdOffset || cdSize > (uint64_t(256) << 20)) return marks;
  std::string cd;
  if (!readAt(cdOffset, static_cast<size_t>(cdSize), cd)) return marks;
  // Filled apart from marks, so that a directory that breaks off midway yields the empty list and
  // not a half-finished one.
  std::vector<bool> found(entries, false);
  size_t at = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > cd.size() || cd.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return marks;
    const size_t nameLen = u16(cd, at + 28), extraLen = u16(cd, at + 30), commentLen = u16(cd, at + 32);
    if (at + 46 + nameLen > cd.size()) return marks;
    found[i] = std::memchr(cd.data() + at + 46, 0, nameLen) != nullptr;
    // The next header follows the 46 fixed bytes and three variable parts: with name 8, extra 0
    // and comment 4 the position moves on by 58.
    at += 46 + nameLen + extraLen + commentLen;
  }
  return found;
}

}  // namespace

// Adds up declared sizes, in total and for text alone. It trusts no data beyond what the list
// declares, and an empty list is refused with the same error as one that is too long.
Result<WeChatArchiveContent> weChatArchiveContentBytes(const std::vector<WeChatZipEntryInfo>& entries,
                                                       const WeChatIntakeLimits& limits) {
  if (entries.empty() || entries.size() > limits.maxEntries) return Fail(exportError(kExportLimitExceeded));
  WeChatArchiveContent c;
  for (const auto& e : entries) {
    if (e.size > limits.maxEntryBytes) return Fail(exportError(kExportLimitExceeded));
    c.content += e.size;
    // Tested after every addition, so the running sum never exceeds the total limit by more than
    // one entry.
    if (c.content > limits.maxTotalBytes) return Fail(exportError(kExportLimitExceeded));
    if (isTextEntry(e.name)) c.text += e.size;
  }
  return c;
}

Status checkWeChatArchiveSpace(const std::string& archivePath, const std::string& targetDir,
                               const WeChatIntakeOptions& options) {
  UniqueFD fd(::open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  // Failure to open, to stat, or to find a regular file all give the same message, unlike in the
  // copy, which reports system errors.
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(kNotZip));
  return checkSpaceOf(fd.get(), targetDir, options);
}

// Returns the SHA-256 in hex of the bytes written to destPath. The hash is built during the copy,
// so the file is not read a second time.
Result<std::string> copyWeChatArchiveContext(const CancelToken& ctx, const std::string& sourcePath,
                                             const std::string& destPath, const WeChatIntakeOptions& options) {
  if (ctx.Done()) return Fail(ctx.Err());
  auto src = openArchiveFile(sourcePath, options.platformWord);
  if (!src) return Fail(src.error());
  const std::string destDir = path::Dir(destPath);
  // Comes before the space check, which measures free space at destDir.
  if (auto st = MkdirAll(destDir, 0755); !st) return Fail(st.error());
  if (auto st = checkSpaceOf(src->get(), destDir, options); !st) return Fail(st.error());

  // Opened only after the checks have passed, because O_TRUNC would empty an existing destination
  // even when the archive is then refused.
  UniqueFD dst(::open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!dst.ok()) return Fail(Error::System("open", destPath, errno));
  FDReader file(src->get(), sourcePath);
  // The size was checked earlier, but the file may have grown since. One byte of slack shows it:
  // with limit 100, a file of 100 copies 100 and passes, while one of 150 stops at 101 and is
  // refused below.
  LimitReader limited(file, options.limits.maxArchiveBytes + 1);
  weChatContextReader reader(ctx, limited);
  SHA256Hasher hasher;
  std::vector<char> buf(kCopyBuffer);
  uint64_t copied = 0;
  Status copyStatus = Ok();
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) {
      copyStatus = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto st = writeAll(dst.get(), buf.data(), *n, destPath); !st) {
      copyStatus = st;
      break;
    }
    hasher.Update(buf.data(), *n);
    copied += *n;
  }
  // Closed by hand because close can report a late write error. release() keeps the handle from
  // closing it again, and errno is saved before other calls can change it.
  const int closed = ::close(dst.release());
  const int closeErr = errno;
  if (!copyStatus) return Fail(copyStatus.error());
  if (closed != 0) return Fail(Error::System("close", destPath, closeErr));
  if (copied > options.limits.maxArchiveBytes) return Fail(exportError(kExportLimitExceeded));
  return hasher.FinishHex();
}

Status extractWeChatArchiveContext(const CancelToken& ctx, const std::string& archivePath, const std::string& destDir,
                                   const WeChatIntakeOptions& options) {
  if (ctx.Done()) return Fail(ctx.Err());
  UniqueFD src(::open(archivePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!src.ok() || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(Error(kNotZip));
  auto za = openZip(src.get());
  if (!za) return Fail(za.error());
  const zip_int64_t count = zip_get_num_entries(za->get(), 0);
  // Tested before destDir is created, so an archive refused for its entry count leaves no folder
  // behind.
  if (count <= 0 || static_cast<uint64_t>(count) > options.limits.maxEntries) {
    return Fail(Error("ZIP 文件为空或文件数量过多"));
  }
  if (auto mk = MkdirAll(destDir, 0755); !mk) return Fail(mk.error());
  // Folders and files are created relative to this handle, so they stay in the same folder even if
  // destDir's path is renamed or replaced during the run.
  UniqueFD root(::open(destDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::vector<bool> nulNames =
      namesWithNul(src.get(), static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(count));
  if (!root.ok()) return Fail(Error::System("open", destDir, errno));

  std::vector<char> buf(kCopyBuffer);
  uint64_t declaredTotal = 0;
  uint64_t writtenTotal = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t zst;
    zip_stat_init(&zst);
    if (zip_stat_index(za->get(), index, ZIP_FL_ENC_RAW, &zst) != 0) return Fail(Error(kNotZip));
    const std::string stored = (zst.valid & ZIP_STAT_NAME) && zst.name != nullptr ? zst.name : "";
    const uint64_t declared = (zst.valid & ZIP_STAT_SIZE) ? zst.size : 0;

    // The list can be empty when the directory could not be read, hence the size test before
    // indexing.
    if (static_cast<size_t>(i) < nulNames.size() && nulNames[static_cast<size_t>(i)]) {
      return Fail(Error("ZIP 包含不安全路径"));
    }
    auto rel = normalizeWeChatArchiveEntry(stored);
    if (!rel) return Fail(rel.error());
    // Names that normalize to nothing, such as "." or blanks, stand for the root itself and are
    // skipped.
    if (rel->empty()) continue;
    zip_uint8_t host = 0;
    zip_uint32_t attrs = 0;
    // Unreadable attributes do not fail the entry; placeholder values are passed on instead.
    if (zip_file_get_external_attributes(za->get(), index, 0, &host, &attrs) != 0) {
      host = 0xFF;
      attrs = 0;
    }
    // Receives the stored name, since normalizing may have rewritten it.
    const ZipEntryMode mode = decodeZipEntryMode(host, attrs, stored);
    if (mode.kind == ZipEntryKind::kSymlink) return Fail(Error(fmt::format("ZIP 包含不安全的符号链接: {}", stored)));
    if (declared > options.limits.maxEntryBytes) return Fail(Error(fmt::format("ZIP 内文件过大: {}", stored)));
    // Counts this entry before it is opened, so an archive that declares too much stops before the
    // entry that crosses the limit is inflated.
    declaredTotal += declared;
    if (declaredTotal > options.limits.maxTotalBytes) return Fail(Error("ZIP 解压后的总大小超过限制"));
    // The joined path serves as a check and for error messages; the file itself is opened through
    // the root handle.
    auto target = safeJoin(destDir, {*rel});
    if (!target) return Fail(Error(fmt::format("ZIP 包含不安全路径: {}", stored)));

    if (mode.kind == ZipEntryKind::kDir) {
      auto dir = makeDirsBeneath(root.get(), *rel, destDir);
      if (!dir) return Fail(dir.error());
      continue;
    }
    // For "a/b.txt" this makes "a"; for a top-level name the parent is ".", which makeDirsBeneath
    // takes as the root.
    if (auto dir = makeDirsBeneath(root.get(), path::Dir(*rel), destDir); !dir) return Fail(dir.error());
    // Opened before the output file, so an entry that cannot be read neither creates nor truncates
    // anything.
    zip_file_t* zf = zip_fopen_index(za->get(), index, 0);
    if (zf == nullptr) {
      return Fail(Error(fmt::format("无法读取 ZIP 文件项 {}: {}", stored, zip_strerror(za->get()))));
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zf, &zip_fclose);
    UniqueFD out(openBeneathNoLinks(root.get(), *rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
    if (!out.ok()) return Fail(Error::System("open", *target, errno));

    // What is written is bounded by the declared size (itself within the entry
    // limit): an entry whose data runs on past what its header declares is
    // refused, not inflated.
    const uint64_t cap = declared;
    ZipEntryByteReader data(zf, stored);
    // The extra byte makes an overrun visible: with 10 declared and 12 present, at most 11 are
    // read, 10 are written and the entry is refused.
    LimitReader limited(data, cap + 1);
    weChatContextReader reader(ctx, limited);
    uint64_t written = 0;
    Status copyStatus = Ok();
    bool tooLarge = false;
    for (;;) {
      auto n = reader.Read(buf.data(), buf.size());
      if (!n) {
        copyStatus = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      size_t take = *n;
      if (written + take > cap) {
        take = static_cast<size_t>(cap - written);
        tooLarge = true;
      }
      // take is zero when earlier reads filled the declared size exactly and this one brought only
      // the surplus byte.
      if (take > 0) {
        if (auto w = writeAll(out.get(), buf.data(), take, *target); !w) {
          copyStatus = w;
          break;
        }
      }
      written += take;
      if (tooLarge) break;
    }
    writtenTotal += written;
    // Both are closed by hand to get their results, with release() preventing a second close.
    // Errors are then reported by precedence: the copy, the ZIP entry, the output file, then size.
    const int entryClosed = zip_fclose(entry.release());
    const int fileClosed = ::close(out.release());
    const int fileErr = errno;
    if (!copyStatus) return Fail(copyStatus.error());
    if (entryClosed != 0)
      return Fail(Error(fmt::format("无法读取 ZIP 文件项 {}: {}", stored, zip_strerror(za->get()))));
    if (fileClosed != 0) return Fail(Error::System("close", *target, fileErr));
    if (tooLarge) return Fail(Error(fmt::format("ZIP 内文件过大: {}", stored)));
    if (writtenTotal > options.limits.maxTotalBytes) return Fail(Error("ZIP 解压后的总大小超过限制"));
  }
  return Ok();
}

// Turns a stored name into a clean relative path, or an empty string for an entry to skip.
// Backslashes are converted first, so the checks below see Windows-style names in the same form:
// "\x" fails as absolute just as "/x" does.
Result<std::string> normalizeWeChatArchiveEntry(std::string_view storedName) {
  std::string name = TrimSpace(storedName);
  for (auto& c : name) {
    if (c == '\\') c = '/';
  }
  if (name.empty()) return std::string();
  if (HasPrefix(name, "/") || name.find('\0') != std::string::npos) return Fail(Error("ZIP 包含不安全路径"));
  std::string clean = path::Clean(name);
  if (clean == ".") return std::string();
  // Tested after cleaning, which resolves inner parts: "a/../b" becomes "b" and passes, while
  // "a/../../b" becomes "../b" and is refused.
  if (clean == ".." || HasPrefix(clean, "../") || clean.find("/../") != std::string::npos) {
    return Fail(Error("ZIP 包含越界路径"));
  }
  const std::string_view first = std::string_view(clean).substr(0, clean.find('/'));
  // Only the first part is tested, where a drive prefix would stand: "C:/x" is refused, "a/b:c"
  // passes.
  if (first.find(':') != std::string_view::npos) return Fail(Error("ZIP 包含不安全路径"));
  return clean;
}

}  // namespace quarnel::chat_import

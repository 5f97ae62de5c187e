/*
 * Judges an archive's declared entries against fixed limits and writes them out below a
 * destination folder. validateZipEntries looks only at the entry list and touches no file, while
 * extractZip repeats the name and type checks but not the limits on count, size and ratio, so
 * callers run the validation first. Extraction opens the destination once and reaches each parent
 * folder step by step from that handle. The bytes are then copied under the size the entry
 * declared, which ties the validated figures to what lands on disk.
 */
#include "packages/archive/zip_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/zip_names.h"

namespace quarnel::packages {

Status validateZipEntries(const std::vector<ZipEntry>& entries) {
  if (entries.size() > kMaxZipEntries) return Fail(Error("应用包包含过多文件，已拒绝安装"));
  uint64_t total = 0;
  for (const auto& e : entries) {
    const std::string name = cleanZipName(e.name);
    if (name.empty()) continue;
    if (isUnsafeZipPath(name)) return Fail(Error(fmt::format("应用包包含非法路径: {}", e.name)));
    if (e.isLink()) return Fail(Error(fmt::format("应用包包含不允许的符号链接: {}", e.name)));
    if (e.isSpecial()) return Fail(Error(fmt::format("应用包包含不支持的文件类型: {}", e.name)));
    if (e.size > kMaxZipEntrySize) return Fail(Error(fmt::format("应用包文件过大: {}", e.name)));
    // Each size is at most 512 MiB here, so the sum cannot wrap.
    total += e.size;
    // Exactly 2 GiB passes. The check runs after each addition, so the first entry to cross the
    // limit ends the loop.
    if (total > kMaxZipTotalSize) return Fail(Error("应用包解压后体积过大，已拒绝安装"));
    // Integer division drops the remainder: 2009 bytes from 10 gives 200 and passes, 2010 from 10
    // gives 201 and fails. The test for 0 also prevents a division by zero.
    if (e.compressedSize > 0 && e.size / e.compressedSize > kMaxZipCompressionRatio) {
      return Fail(Error(fmt::format("应用包压缩比异常: {}", e.name)));
    }
  }
  return Ok();
}

namespace {

// Opens (making it when missing, 0755) each folder of `rel` below the folder open as `dirfd`,
// never following a link; returns the innermost folder's descriptor.
Result<UniqueFD> openDirsBeneath(int dirfd, const std::string& rel, const std::string& displayRoot) {
  // A duplicate, so the result can be closed on its own while the caller keeps `dirfd` for the
  // next entry; an empty `rel` returns just this.
  UniqueFD current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!current.ok()) return Fail(Error::System("dup", displayRoot, errno));
  if (rel.empty()) return current;
  std::string walked = displayRoot;
  for (const auto& name : Split(rel, "/")) {
    if (name.empty()) continue;
    walked = path::Join({walked, name});
    // An existing name is accepted here, and the open below decides whether it can serve as a
    // folder.
    if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::System("mkdir", walked, errno));
    }
    UniqueFD next(OpenDirBeneath(current.get(), name));
    if (!next.ok()) return Fail(Error::System("open", walked, errno));
    current = std::move(next);
  }
  return current;
}

// Copies exactly `size` bytes of the entry into `out`; more or less data fails.
Status copyEntryExactly(ZipEntryReader& in, int out, const ZipEntry& entry, const std::string& target) {
  std::vector<char> buf(1 << 16);
  uint64_t written = 0;
  for (;;) {
    // One byte beyond the declared size is asked for, to see data that runs longer.
    const uint64_t left = entry.size - written;
    // For a declared size of 10 the first read asks for 11 bytes: getting 11 fails, getting 10
    // leaves a final request for 1 byte that must return 0. That last read also takes libzip to
    // the end of the data, where it compares the CRC.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), left + 1));
    auto n = in.Read(buf.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Checked before writing, so no surplus byte reaches the file and `left` cannot wrap on the
    // next round.
    if (*n > left) return Fail(Error(fmt::format("应用包文件内容与记录的大小不符: {}", entry.name)));
    if (auto st = WriteAllFD(out, std::string_view(buf.data(), *n), target); !st) return st;
    written += *n;
  }
  if (written != entry.size) return Fail(Error(fmt::format("应用包文件内容与记录的大小不符: {}", entry.name)));
  return Ok();
}

}  // namespace

Status extractZip(ZipArchive& archive, const std::vector<ZipEntry>& entries, const std::string& destination) {
  if (auto st = MkdirAll(destination, 0755); !st) return st;
  // Everything below is created relative to this handle, so replacing the destination path later
  // does not redirect the extraction.
  UniqueFD root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", destination, errno));
  for (const auto& e : entries) {
    const std::string name = cleanZipName(e.name);
    if (name.empty()) continue;
    if (isUnsafeZipPath(name)) return Fail(Error(fmt::format("拒绝路径穿越条目: {}", e.name)));
    if (e.isLink()) return Fail(Error(fmt::format("拒绝符号链接条目: {}", e.name)));
    if (e.isSpecial()) return Fail(Error(fmt::format("拒绝特殊文件条目: {}", e.name)));
    // The joined path serves the messages; the file itself is opened by its base name in the
    // parent's handle.
    auto target = safeJoin(destination, {name});
    if (!target) return Fail(Error::Wrap(fmt::format("拒绝路径越界条目 {}: ", e.name), target.error()));
    if (e.isDir()) {
      auto dir = openDirsBeneath(root.get(), name, destination);
      if (!dir) return Fail(dir.error());
      continue;
    }
    // For "a/b/c.txt" the folders "a/b" are opened or made and "c.txt" is created in the inner
    // one; a top-level name has the parent "." and uses the root itself.
    const std::string parentRel = path::Dir(name) == "." ? std::string() : path::Dir(name);
    auto parent = openDirsBeneath(root.get(), parentRel, destination);
    if (!parent) return Fail(parent.error());
    const std::string base = path::Base(name);
    // O_NOFOLLOW refuses a link already standing at the name, and O_NONBLOCK keeps an existing
    // FIFO from stalling the open. The mask drops set-id and sticky bits: 04755 becomes 0755. The
    // mode counts only when the file is created, so a repeated name keeps the first one's mode.
    UniqueFD out(::openat(parent->get(), base.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          static_cast<mode_t>(e.permissions & 0777)));
    if (!out.ok()) return Fail(Error::System("open", *target, errno));
    struct stat st{};
    if (::fstat(out.get(), &st) != 0) return Fail(Error::System("stat", *target, errno));
    // O_CREAT also opens something that already exists, so the type is confirmed on the descriptor
    // before any data is written.
    if (!S_ISREG(st.st_mode)) return Fail(Error(fmt::format("拒绝特殊文件条目: {}", e.name)));
    auto in = archive.Open(e);
    if (!in) return Fail(in.error());
    Status copied = copyEntryExactly(*in, out.get(), e, *target);
    // Released first so that the result of close can be seen and the descriptor is not closed
    // twice. It is closed even after a failed copy, whose error then takes precedence.
    const int closeRc = ::close(out.release());
    if (!copied) return copied;
    if (closeRc != 0) return Fail(Error::System("close", *target, errno));
  }
  return Ok();
}

}  // namespace quarnel::packages

#include "canvas_tools/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/zip_entry_mode.h"
#include "canvas_tools/file_primitives.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/path_containment.h"
#include "packages/zip_names.h"

namespace quarnel::canvas_tools {

namespace {

// Reads up to n bytes of the current entry into buf; 0 at its end.
using entryReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Writes the entries of one extraction below the target folder, every folder and file opened
// beneath the target's handle (held from the caller's check to the end), never from its path:
// a rename or swap of the target's name meanwhile changes nothing.
class extraction {
 public:
  extraction(const ContainedDir& target, std::string_view targetDisplay, bool overwrite,
             const canvasArchiveLimits& limits)
      : overwrite_(overwrite), limits_(limits), targetFD_(target.fd.get()), target_(targetDisplay) {}

  canvasExtractResult& fail(Error e) {
    result_.error = std::move(e);
    return result_;
  }
  canvasExtractResult& result() { return result_; }

  // Counts entries read from the archive against the bound.
  Status countEntries(int64_t n = 1) {
    entries_ += n;
    if (entries_ > limits_.maxEntries) return Fail(Error("归档条目过多，已拒绝解压"));
    return Ok();
  }

  // The entry's destination: joined below the target and, with the links that already exist
  // resolved, still inside it.
  Result<std::string> destination(const std::string& stripped) {
    auto dest = safeJoin(target_, {stripped});
    if (!dest) return Fail(dest.error());
    if (auto st = ensureCanvasResolvedPathWithinRoot(target_, *dest); !st) return Fail(st.error());
    return *dest;
  }

  // A folder of the entries, opened (made when missing) beneath the target's handle: a link
  // already in the target that leads out of it fails with SYMLINK_OUTSIDE_PROJECT.
  Result<UniqueFD> folder(const std::string& rel, const std::string& dest) {
    auto dir = OpenFolderBeneath(targetFD_, rel, true, 0755, dest);
    if (!dir && (dir.error().HasErrno(EXDEV) || dir.error().HasErrno(ELOOP))) {
      return Fail(canvasContainmentError(Error(kPathOutsideRootCode, "path leaves its root"), dest));
    }
    return dir;
  }

  Status makeDir(const std::string& stripped, const std::string& dest) {
    if (auto dir = folder(stripped, dest); !dir) return Fail(dir.error());
    return Ok();
  }

  Status writeFile(const std::string& stripped, const std::string& dest, mode_t perm, const entryReader& read) {
    auto parent = folder(path::Dir(stripped), dest);
    if (!parent) return Fail(parent.error());
    const std::string name = path::Base(stripped);
    struct stat st {};
    if (!overwrite_ && ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(Error(fmt::format("归档解压目标已存在: {}", stripped)));
    }
    auto out = openCanvasWriteTargetAt(parent->get(), name, perm & 0777, dest);
    if (!out) return Fail(out.error());
    std::array<char, 64 * 1024> buf{};
    int64_t written = 0;
    for (;;) {
      auto n = read(buf.data(), buf.size());
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (result_.bytes + written + static_cast<int64_t>(*n) > limits_.maxBytes) {
        result_.bytes += written;
        return Fail(Error("归档解压后体积过大，已拒绝解压"));
      }
      if (auto w = WriteAllFD(out->get(), std::string_view(buf.data(), *n), dest); !w) return w;
      written += static_cast<int64_t>(*n);
    }
    result_.bytes += written;
    if (::close(out->release()) != 0) return Fail(Error::System("close", dest, errno));
    result_.files.push_back(stripped);
    return Ok();
  }

 private:
  bool overwrite_;
  canvasArchiveLimits limits_;
  int targetFD_;        // the target folder, owned by the caller
  std::string target_;  // the target's path as shown in errors
  int64_t entries_ = 0;
  canvasExtractResult result_;
};

Error zipOpenError(std::string_view archivePath, int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  Error e(fmt::format("open {}: {}", archivePath, zip_error_strerror(&err)));
  zip_error_fini(&err);
  return e;
}

// The nine permission bits and the kind of a ZIP entry, from the attributes its creator wrote.
struct zipEntryMode {
  mode_t perm = 0644;
  bool link = false;
  bool dir = false;
};

zipEntryMode zipModeOf(zip_t* za, zip_uint64_t index, std::string_view rawName) {
  zipEntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    const ZipEntryMode d = decodeZipEntryMode(opsys, attr, rawName);
    m.link = d.kind == ZipEntryKind::kSymlink;
    m.dir = d.kind == ZipEntryKind::kDir;
    // Unix hosts give their bits whenever a mode is stored; DOS hosts the read-only rule.
    const bool unixHost = opsys == kZipHostUnix || opsys == kZipHostOSX;
    if (unixHost ? (attr >> 16) != 0 : d.perm != 0) m.perm = d.perm & 0777;
  }
  if (!rawName.empty() && rawName.back() == '/') m.dir = true;
  return m;
}

}  // namespace

canvasExtractResult extractCanvasZipAt(int archiveFD, std::string_view archivePath, const ContainedDir& target,
                                       std::string_view targetDir, int strip, bool overwrite,
                                       const canvasArchiveLimits& limits) {
  extraction ex(target, targetDir, overwrite, limits);
  const std::string archive(archivePath);
  // The archive takes a descriptor of its own (closed with it); the caller's stays open.
  UniqueFD own(::fcntl(archiveFD, F_DUPFD_CLOEXEC, 0));
  if (!own.ok()) return ex.fail(Error::System("open", archive, errno));
  if (::lseek(own.get(), 0, SEEK_SET) < 0) return ex.fail(Error::System("seek", archive, errno));
  int code = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> za(zip_fdopen(own.get(), ZIP_RDONLY, &code), &zip_discard);
  if (!za) return ex.fail(zipOpenError(archivePath, code));
  (void)own.release();
  // The central directory gives the count up front: too many entries fail before any write.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (auto st = ex.countEntries(count); !st) return ex.fail(st.error());
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za.get(), index, 0);
    if (rawName == nullptr) return ex.fail(Error(fmt::format("{}: {}", archive, zip_strerror(za.get()))));
    const std::string name = rawName;
    const std::string stripped = canvasStripArchiveName(name, strip);
    if (stripped.empty()) continue;
    if (packages::isUnsafeZipPath(stripped)) return ex.fail(Error(fmt::format("拒绝路径穿越条目: {}", name)));
    auto dest = ex.destination(stripped);
    if (!dest) return ex.fail(dest.error());
    const zipEntryMode mode = zipModeOf(za.get(), index, name);
    if (mode.link) return ex.fail(Error(fmt::format("拒绝符号链接条目: {}", name)));
    if (mode.dir) {
      if (auto st = ex.makeDir(stripped, *dest); !st) return ex.fail(st.error());
      continue;
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> zf(zip_fopen_index(za.get(), index, 0), &zip_fclose);
    if (!zf) return ex.fail(Error(fmt::format("open {}: {}", name, zip_strerror(za.get()))));
    zip_file_t* file = zf.get();
    auto read = [file, &name](char* buf, size_t n) -> Result<size_t> {
      const zip_int64_t got = zip_fread(file, buf, n);
      if (got < 0) return Fail(Error(fmt::format("read {}: {}", name, zip_file_strerror(file))));
      return static_cast<size_t>(got);
    };
    if (auto st = ex.writeFile(stripped, *dest, mode.perm, read); !st) return ex.fail(st.error());
  }
  return ex.result();
}

canvasExtractResult extractCanvasTarGzAt(int archiveFD, std::string_view archivePath, const ContainedDir& target,
                                         std::string_view targetDir, int strip, bool overwrite,
                                         const canvasArchiveLimits& limits) {
  extraction ex(target, targetDir, overwrite, limits);
  const std::string archive(archivePath);
  if (::lseek(archiveFD, 0, SEEK_SET) < 0) return ex.fail(Error::System("seek", archive, errno));
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return ex.fail(Error("archive: out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto archiveError = [&a]() {
    const char* text = archive_error_string(a.get());
    return Error(text != nullptr ? text : "archive: read failed");
  };
  if (archive_read_open_fd(a.get(), archiveFD, 64 * 1024) != ARCHIVE_OK) return ex.fail(archiveError());
  // Only gzip: the reader would otherwise also pass a plain tar through.
  if (archive_filter_count(a.get()) < 2 || archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return ex.fail(Error("gzip: invalid header"));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return ex.fail(archiveError());
    if (auto st = ex.countEntries(); !st) return ex.fail(st.error());
    const char* rawName = archive_entry_pathname(entry);
    const std::string name = rawName != nullptr ? rawName : "";
    const std::string stripped = canvasStripArchiveName(name, strip);
    if (stripped.empty()) continue;
    auto dest = ex.destination(stripped);
    if (!dest) return ex.fail(dest.error());
    const auto type = archive_entry_filetype(entry);
    // A hard link or a sparse file reports the type of a regular file; both are refused.
    const bool special = archive_entry_hardlink(entry) != nullptr || archive_entry_sparse_count(entry) > 0;
    if (!special && type == AE_IFDIR) {
      if (auto st = ex.makeDir(stripped, *dest); !st) return ex.fail(st.error());
      continue;
    }
    if (special || type != AE_IFREG) return ex.fail(Error(fmt::format("暂不支持的归档条目类型: {}", name)));
    struct archive* reader = a.get();
    auto read = [reader](char* buf, size_t n) -> Result<size_t> {
      const la_ssize_t got = archive_read_data(reader, buf, n);
      if (got < 0) {
        const char* text = archive_error_string(reader);
        return Fail(Error(text != nullptr ? text : "archive: read failed"));
      }
      return static_cast<size_t>(got);
    };
    if (auto st = ex.writeFile(stripped, *dest, archive_entry_perm(entry), read); !st) return ex.fail(st.error());
  }
  return ex.result();
}

namespace {

// The archive and the target folder of an extraction asked for by path: the archive a regular
// file, the target opened with its links resolved.
struct openedExtraction {
  UniqueFD archive;
  ContainedDir target;
  std::string targetPath;
};

Result<openedExtraction> openByPath(std::string_view archivePath, std::string_view targetDir) {
  auto archive = OpenRegularFile(std::string(archivePath));
  if (!archive) return Fail(archive.error());
  auto abs = path::Abs(TrimSpace(targetDir));
  if (!abs) return Fail(abs.error());
  auto target = OpenContainedDir(path::EvalSymlinks(*abs).value_or(*abs), "", false);
  if (!target) return Fail(target.error());
  return openedExtraction{std::move(*archive), std::move(*target), *abs};
}

}  // namespace

canvasExtractResult extractCanvasZip(std::string_view archivePath, std::string_view targetDir, int strip,
                                     bool overwrite, const canvasArchiveLimits& limits) {
  auto opened = openByPath(archivePath, targetDir);
  if (!opened) return canvasExtractResult{{}, 0, opened.error()};
  return extractCanvasZipAt(opened->archive.get(), archivePath, opened->target, opened->targetPath, strip, overwrite,
                            limits);
}

canvasExtractResult extractCanvasTarGz(std::string_view archivePath, std::string_view targetDir, int strip,
                                       bool overwrite, const canvasArchiveLimits& limits) {
  auto opened = openByPath(archivePath, targetDir);
  if (!opened) return canvasExtractResult{{}, 0, opened.error()};
  return extractCanvasTarGzAt(opened->archive.get(), archivePath, opened->target, opened->targetPath, strip,
                              overwrite, limits);
}

}  // namespace quarnel::canvas_tools

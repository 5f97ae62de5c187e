/*
 * Presents a byte range of an open descriptor to libzip as a seekable source, and turns the
 * archive found there into a list of entries and streamed reads. Both public openers end in
 * openSource, which builds a SectionSource, hands it to libzip and fills the entry list once; from
 * then on libzip fetches bytes by calling sectionCallback. The section belongs to libzip as soon
 * as the source exists and goes with it through the callback's free command. Entry readers draw on
 * the archive's zip handle, so they are usable only while the archive lives.
 */
#include "packages/archive/zip_archive.h"

#include "base/zip_entry_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

namespace quarnel::packages {

namespace {

// The byte range a libzip source function reads: positioned reads on a descriptor.
struct SectionSource {
  int fd;
  uint64_t offset;
  uint64_t size;
  std::optional<uint8_t> key;
  // Counted from `offset`, not from the start of the file.
  uint64_t pos = 0;
  // Holds the last failure until libzip fetches it with ZIP_SOURCE_ERROR; the callback itself can
  // only return -1.
  zip_error_t error;
};

zip_int64_t sectionCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SectionSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // With offset 1000, size 300 and pos 250, a request for 100 bytes is cut to the 50 that are
      // left and read at file position 1250.
      uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
      size_t want = static_cast<size_t>(len < left ? len : left);
      auto* out = static_cast<unsigned char*>(data);
      size_t got = 0;
      while (got < want) {
        ssize_t n = ::pread(s->fd, out + got, want - got, static_cast<off_t>(s->offset + s->pos + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          zip_error_set(&s->error, ZIP_ER_READ, errno);
          return -1;
        }
        // The file ended before the section did: what was gathered so far is returned as a short
        // read.
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      // The key does not depend on the position, so a read after a seek needs no extra state: a
      // stored 0x70 with key 0x20 gives 0x50.
      if (s->key) {
        for (size_t i = 0; i < got; ++i) out[i] ^= *s->key;
      }
      s->pos += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->size;
      // libzip reads a stat field only when its bit is set in `valid`.
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      // The descriptor is not closed here; it belongs to the archive's owned_ or to the caller of
      // OpenSection.
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Handles all three seek origins and refuses a target outside 0 to size, in which case pos
      // keeps its old value.
      zip_int64_t next = zip_source_seek_compute_offset(s->pos, s->size, data, len, &s->error);
      if (next < 0) return -1;
      s->pos = static_cast<uint64_t>(next);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
      // The -1 ends the variable argument list. Seek must be among the commands, because libzip
      // has to jump to the central directory at the end and back to the entries.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string zipErrorText(zip_error_t* err) { return std::string("zip: ") + zip_error_strerror(err); }

}  // namespace

ZipEntryType zipEntryTypeOf(const ZipEntryMode& m) {
  switch (m.kind) {
    case ZipEntryKind::kFile:
      return ZipEntryType::kFile;
    case ZipEntryKind::kDir:
      return ZipEntryType::kDirectory;
    case ZipEntryKind::kSymlink:
      return ZipEntryType::kSymlink;
    case ZipEntryKind::kOther:
      break;
  }
  // Reached only for kOther, where the finer kind decides.
  switch (m.special) {
    case ZipSpecialKind::kDevice:
      return ZipEntryType::kDevice;
    case ZipSpecialKind::kFifo:
      return ZipEntryType::kFIFO;
    case ZipSpecialKind::kSocket:
      return ZipEntryType::kSocket;
    case ZipSpecialKind::kNone:
    case ZipSpecialKind::kUnknown:
      break;
  }
  return ZipEntryType::kFile;  // type bits no system defines: read as a file
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&& other) noexcept
    : file_(other.file_), name_(std::move(other.name_)) {
  // Leaves the moved-from reader without a handle, so that zip_fclose runs once per opened entry.
  other.file_ = nullptr;
}

ZipEntryReader::~ZipEntryReader() {
  if (file_ != nullptr) zip_fclose(static_cast<zip_file_t*>(file_));
}

Result<size_t> ZipEntryReader::Read(char* buf, size_t n) {
  auto* f = static_cast<zip_file_t*>(file_);
  zip_int64_t got = zip_fread(f, buf, n);
  if (got < 0) return Fail(Error("zip: " + name_ + ": " + zip_file_strerror(f)));
  return static_cast<size_t>(got);
}

ZipArchive::~ZipArchive() {
  // Runs before the members are destroyed, so an owned descriptor is still open while libzip lets
  // go of its source.
  if (zip_ != nullptr) zip_discard(static_cast<zip_t*>(zip_));
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::OpenFile(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  // Taken before the call because the order in which arguments are evaluated is unspecified: the
  // move could empty `fd` before fd.get() was read.
  const int raw = fd.get();
  return openSource(raw, std::move(fd), 0, static_cast<uint64_t>(st.st_size), std::nullopt, path);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::OpenSection(int fd, uint64_t offset, uint64_t size,
                                                             std::optional<uint8_t> xorKey,
                                                             const std::string& displayName) {
  // The empty UniqueFD leaves the descriptor with the caller.
  return openSource(fd, UniqueFD(), offset, size, xorKey, displayName);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::openSource(int fd, UniqueFD owned, uint64_t offset, uint64_t size,
                                                           std::optional<uint8_t> xorKey,
                                                           const std::string& displayName) {
  auto* section = new SectionSource{fd, offset, size, xorKey};
  zip_error_init(&section->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(sectionCallback, section, &err);
  if (src == nullptr) {
    // No source was made, so the free command will never come and the section is released by hand.
    zip_error_fini(&section->error);
    delete section;
    Error e(zipErrorText(&err));
    zip_error_fini(&err);
    return Fail(std::move(e));
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);  // frees the section too
    Error e(kZipFormatCode, zipErrorText(&err));
    zip_error_fini(&err);
    (void)displayName;
    return Fail(std::move(e));
  }
  zip_error_fini(&err);
  std::unique_ptr<ZipArchive> archive(new ZipArchive());
  archive->owned_ = std::move(owned);
  archive->zip_ = za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  // A negative count cast to size_t would ask for an enormous reservation.
  archive->entries_.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // ZIP_FL_ENC_RAW gives the name's bytes without conversion. The early return destroys
    // `archive`, which discards the zip handle.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return Fail(Error(std::string("zip: ") + zip_strerror(za)));
    }
    ZipEntry e;
    e.index = static_cast<uint64_t>(i);
    e.name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.compressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    // Unreadable attributes do not fail the archive; the entry's mode is then decoded from these
    // fallback values and its name.
    if (zip_file_get_external_attributes(za, e.index, 0, &opsys, &attr) != 0) {
      opsys = 0xFF;
      attr = 0;
    }
    const ZipEntryMode mode = decodeZipEntryMode(opsys, attr, e.name);
    e.type = zipEntryTypeOf(mode);
    e.permissions = mode.perm;
    archive->entries_.push_back(std::move(e));
  }
  return archive;
}

Result<ZipEntryReader> ZipArchive::Open(const ZipEntry& entry) {
  auto* za = static_cast<zip_t*>(zip_);
  // Opened by index rather than by name, so entries that share a name stay distinct.
  zip_file_t* f = zip_fopen_index(za, entry.index, 0);
  if (f == nullptr) return Fail(Error("zip: " + entry.name + ": " + zip_strerror(za)));
  return ZipEntryReader(f, entry.name);
}

}  // namespace quarnel::packages

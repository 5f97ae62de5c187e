/*
 * Drives libzip in two phases: the add calls register entries and their attributes, and Close
 * makes libzip pull the file data through a callback. Files are therefore opened and read only
 * during Close, which is also where cancellation and read errors show up. The callbacks leave
 * their first error in a slot owned by the writer, and Close prefers it to libzip's more general
 * message. Open must succeed before anything is added.
 */
#include "packages/container/zip_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>

#include "base/files.h"
#include "packages/container/writer.h"

namespace quarnel::packages {

namespace {

// The data of one project file, opened when libzip starts reading it and read through the
// cancellable reader.
struct FileSource {
  // A reference, like `failure` below: both belong to the ZipFileWriter, which must outlive every
  // source libzip still holds.
  const CancelToken& token;
  std::string path;
  // The caller's stat from the time of adding, not refreshed when the file is opened.
  struct stat info;
  std::unique_ptr<Error>& failure;  // the first failure of any source, kept for the caller
  UniqueFD fd;
  zip_error_t error;
};

// libzip calls this once per command. Failures return -1 and leave a code in s->error, which
// libzip then fetches with ZIP_SOURCE_ERROR.
zip_int64_t fileSourceCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(userdata);
  auto fail = [&](Error e) -> zip_int64_t {
    // libzip's code cannot carry the path or errno text, so the full error is kept here; later
    // failures do not replace it.
    if (!s->failure) s->failure = std::make_unique<Error>(std::move(e));
    zip_error_set(&s->error, ZIP_ER_READ, 0);
    return -1;
  };
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
      // fail if the last path component is a symbolic link.
      s->fd.reset(::open(s->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!s->fd.ok()) return fail(Error::System("open", s->path, errno));
      return 0;
    }
    case ZIP_SOURCE_READ: {
      // The reader holds no position of its own, so a new one for each chunk continues where the
      // descriptor stands. A result of 0 tells libzip the data has ended.
      QNAppContextReader reader(s->token, s->fd.get(), s->path);
      auto n = reader.Read(static_cast<char*>(data), static_cast<size_t>(len));
      if (!n) return fail(n.error());
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      s->fd.reset();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = static_cast<zip_uint64_t>(s->info.st_size);
      st->mtime = s->info.st_mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The last command for a source; it ends the FileSource that AddFile allocated.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list is variadic and needs the closing -1. Seeking is not among the commands, so the
      // data can only be read forwards.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

ZipFileWriter::~ZipFileWriter() {
  // Reached when Close was not called; pending entries are dropped without being written.
  if (zip_ != nullptr) zip_discard(static_cast<zip_t*>(zip_));
}

Status ZipFileWriter::Open(const std::string& path) {
  int err = 0;
  // On failure there is no archive handle to ask for a message, only the code in err, hence the
  // temporary zip_error_t below.
  zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (zip_ == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e(std::string("zip: ") + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Fail(std::move(e));
  }
  return Ok();
}

Status ZipFileWriter::Close() {
  auto* z = static_cast<zip_t*>(zip_);
  // Cleared first, so the destructor cannot discard a handle that this method has already disposed
  // of.
  zip_ = nullptr;
  if (zip_close(z) != 0) {
    // zip_close frees the handle only on success. After a failure it must be discarded here, but
    // not before its message has been copied.
    Error e = failure_ ? *failure_ : Error(std::string("zip: ") + zip_strerror(z));
    zip_discard(z);
    return Fail(std::move(e));
  }
  if (failure_) return Fail(*failure_);
  return Ok();
}

Status ZipFileWriter::zipFailure() {
  return Fail(Error(std::string("zip: ") + zip_strerror(static_cast<zip_t*>(zip_))));
}

Status ZipFileWriter::setAttributes(long long index, const struct stat& st, bool deflate) {
  auto* z = static_cast<zip_t*>(zip_);
  // ZIP keeps the Unix mode in the upper 16 bits of the external attributes: a regular file with
  // 0644 is 0x81A4, stored as 0x81A40000.
  const uint32_t mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777));
  if (zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16) != 0 ||
      zip_file_set_mtime(z, static_cast<zip_uint64_t>(index), st.st_mtime, 0) != 0 ||
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) !=
          0) {
    return zipFailure();
  }
  return Ok();
}

Status ZipFileWriter::AddDirectory(const std::string& rel, const struct stat& st) {
  // libzip adds the trailing slash itself. Without the overwrite flag, a folder name already in
  // the archive fails.
  zip_int64_t index = zip_dir_add(static_cast<zip_t*>(zip_), rel.c_str(), ZIP_FL_ENC_UTF_8);
  if (index < 0) return zipFailure();
  return setAttributes(index, st, false);
}

Status ZipFileWriter::AddBuffer(const std::string& rel, const std::string& bytes, const struct stat& st) {
  auto* z = static_cast<zip_t*>(zip_);
  // The final 0 means libzip neither copies nor frees the bytes, so they must stay unchanged until
  // Close.
  zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (src == nullptr) return zipFailure();
  zip_int64_t index = zip_file_add(z, rel.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // A successful zip_file_add takes over the source; after a failure it is still ours to free.
    zip_source_free(src);
    return zipFailure();
  }
  return setAttributes(index, st, true);
}

Status ZipFileWriter::AddFile(const std::string& rel, const std::string& full, const struct stat& st) {
  auto* z = static_cast<zip_t*>(zip_);
  // Owned by hand until the source exists, then by the source, which deletes it through
  // ZIP_SOURCE_FREE.
  auto* fs = new FileSource{token_, full, st, failure_, UniqueFD(), {}};
  zip_error_init(&fs->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(fileSourceCallback, fs, &err);
  zip_error_fini(&err);
  if (src == nullptr) {
    zip_error_fini(&fs->error);
    delete fs;
    return zipFailure();
  }
  zip_int64_t index = zip_file_add(z, rel.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (index < 0) {
    // This also deletes fs through the callback, so deleting it here as well would free it twice.
    zip_source_free(src);
    return zipFailure();
  }
  return setAttributes(index, st, true);
}

}  // namespace quarnel::packages

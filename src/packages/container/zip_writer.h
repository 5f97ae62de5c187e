// Writing a ZIP archive through libzip: folders and files added with their modification time
// and mode (files deflated), file data streamed from the file when the archive is finished,
// through a reader that stops once the token is done.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace quarnel::packages {

class ZipFileWriter {
 public:
  explicit ZipFileWriter(const CancelToken& token) : token_(token) {}
  ~ZipFileWriter();
  ZipFileWriter(const ZipFileWriter&) = delete;
  ZipFileWriter& operator=(const ZipFileWriter&) = delete;

  // Creates or truncates the archive file ("zip: <reason>").
  Status Open(const std::string& path);
  // "<rel>/" with the folder's time and mode, stored.
  Status AddDirectory(const std::string& rel, const struct stat& st);
  // The file at `full` (opened without following a link when the archive is written) under
  // `rel`, deflated, with `st`'s time and mode.
  Status AddFile(const std::string& rel, const std::string& full, const struct stat& st);
  // Bytes held by the caller until Close under `rel`, deflated, with `st`'s time and mode.
  Status AddBuffer(const std::string& rel, const std::string& bytes, const struct stat& st);
  // Writes the archive out; the first failure of a file's data wins over libzip's own.
  Status Close();

 private:
  Status zipFailure();
  Status setAttributes(long long index, const struct stat& st, bool deflate);

  const CancelToken& token_;
  void* zip_ = nullptr;  // zip_t
  std::unique_ptr<Error> failure_;
};

}  // namespace quarnel::packages

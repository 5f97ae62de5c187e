// A streaming reader of multipart/form-data request bodies (RFC 7578). The body is read
// once, part by part; only the file parts of the fields asked for are kept, each in memory
// while the request's memory budget lasts and in a temporary file beyond it. Every other
// part is read and dropped. The temporary files go when the form goes, however parsing
// ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/net/http.h"

namespace quarnel::net {

// One kept file part.
struct FormFile {
  std::string field;        // the form field name
  std::string filename;     // the file name sent (its last "/" element)
  std::string rawFilename;  // the file name exactly as sent, for callers that clean it themselves
  Headers headers;          // the part's header fields
  int64_t size = 0;         // bytes of content
  std::string data;         // the content, when held in memory
  std::string tempPath;     // the temporary file that holds the content, else ""
  std::string tempName;     // its name inside the temporary folder

  bool inFile() const { return !tempPath.empty(); }
};

// Reads one kept part's content from the start.
class FormFileReader {
 public:
  static Result<FormFileReader> Open(const FormFile& file);
  // Up to n bytes; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);

 private:
  const FormFile* file_ = nullptr;
  UniqueFD fd_;
  size_t offset_ = 0;
};

// The parsed form: the kept file parts in body order. Removes its temporary files when it
// goes (and on Clear).
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  std::vector<FormFile> files;

  // The kept files of one field, in body order.
  std::vector<const FormFile*> Files(std::string_view field) const;
  // The caller moved `file`'s temporary file away (renamed it into place): the form no
  // longer removes anything at its path.
  void Release(const FormFile& file);
  void Clear();
};

struct MultipartOptions {
  // Fields whose file parts are kept; every other part is dropped.
  std::set<std::string, std::less<>> fileFields;
  // Content held in memory across the whole request; the rest goes to temporary files.
  size_t maxMemoryBytes = 8 * 1024 * 1024;
  // Header block of one part at most.
  size_t maxPartHeaderBytes = 16 * 1024;
  // Parts at most, kept or not.
  size_t maxParts = 1000;
  // Where temporary files go (an existing folder) and how their names begin; they are made
  // new (never through a link) with mode 0600.
  std::string tempDir;
  std::string tempPrefix = "multipart-";
  // When set, the open folder (tempDir) the temporary files are made in by name, so that a
  // caller can move them on through the same descriptor.
  int tempDirFd = -1;
};

// The boundary of a multipart/form-data Content-Type; fails on another type or a missing
// or invalid boundary.
Result<std::string> MultipartBoundary(std::string_view contentType);

// Reads a whole multipart body through `read` (0 at the end of the body). Fails on a
// malformed body, one that ends before its closing delimiter, a part header block over the
// limit, too many parts, a failing read (its error wrapped) and a failing temporary file;
// whatever was kept is removed then.
using BodyRead = std::function<Result<size_t>(char* buf, size_t n)>;
Result<MultipartForm> ReadMultipartForm(const BodyRead& read, std::string_view boundary,
                                        const MultipartOptions& options);

}  // namespace quarnel::net

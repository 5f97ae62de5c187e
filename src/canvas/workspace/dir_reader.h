// Reading a folder one entry at a time in the order the operating system lists it (no
// sorting), as the discovery of entry documents and the paged listing need.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.h"

namespace quarnel::canvas {

struct canvasDirEntry {
  std::string name;
  bool isDir = false;  // the entry itself is a folder (a link to a folder is not)
};

class canvasDirReader {
 public:
  canvasDirReader() = default;
  ~canvasDirReader();
  canvasDirReader(const canvasDirReader&) = delete;
  canvasDirReader& operator=(const canvasDirReader&) = delete;

  // Opens the folder; the system's error ("open <path>: ...", errno kept) on failure.
  Status Open(const std::string& dir);
  // Reads a folder already open (the reader takes the descriptor); `dir` names it in errors.
  Status OpenFD(int fd, const std::string& dir);
  // The next entry other than "." and ".."; nullopt at the end of the listing; a read error
  // as "readdirent <path>: ...".
  Result<std::optional<canvasDirEntry>> Next();
  // The open folder's descriptor (valid after a successful Open).
  int fd() const;

 private:
  void close();

  std::string path_;
  int fd_ = -1;
  // The entries of the last getdents64 call, read from `at_` to `end_`. Held in the reader
  // (which lives on its caller's stack) rather than in the heap block opendir allocates for
  // every listing: that block is large enough that taking and freeing it per call makes the
  // allocator consolidate its free lists each time.
  alignas(8) std::array<char, 16384> buffer_;
  size_t at_ = 0;
  size_t end_ = 0;
};

}  // namespace quarnel::canvas

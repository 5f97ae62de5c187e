// Reading a folder one entry at a time in the order the operating system lists it (no
// sorting), as the discovery of entry documents and the paged listing need.
#pragma once

#include <dirent.h>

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
  std::string path_;
  DIR* dir_ = nullptr;
};

}  // namespace quarnel::canvas

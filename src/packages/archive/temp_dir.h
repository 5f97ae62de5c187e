// A temporary folder under the system's temporary directory ($TMPDIR, else /tmp), removed
// with everything in it when its owner lets it go.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quarnel::packages {

class TempDir {
 public:
  TempDir() = default;
  ~TempDir() { Remove(); }
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&& other) noexcept {
    if (this != &other) {
      Remove();
      path_ = std::move(other.path_);
      other.path_.clear();
    }
    return *this;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // A new folder (0700) named `prefix` followed by random characters.
  static Result<TempDir> Make(std::string_view prefix);

  // Takes ownership of a folder made elsewhere.
  static TempDir Adopt(std::string path) {
    TempDir dir;
    dir.path_ = std::move(path);
    return dir;
  }

  const std::string& path() const { return path_; }
  // Removes the folder now; nothing happens after the first call.
  void Remove();
  // Hands the folder to the caller, who then removes it.
  std::string Release() {
    std::string p = std::move(path_);
    path_.clear();
    return p;
  }

 private:
  std::string path_;
};

}  // namespace quarnel::packages

// Giving a finished file its final name without ever replacing what stands there: a hard
// link from a temporary name in the same folder. Callers decide what an existing target
// means for them (same content accepted, or refused).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/files.h"

namespace quarnel {

enum class LinkNewOutcome {
  kLinked,        // the new name now refers to the file
  kTargetExists,  // something (of any type) already stands at the new name; left alone
};

// link(2) from `existing` to `target`, repeated while interrupted by a signal. An existing
// target is reported as kTargetExists, apart from every other failure, which comes back as
// the system error ("link <existing> <target>: ...", errno kept).
Result<LinkNewOutcome> LinkNew(const std::string& existing, const std::string& target);

// The same between two names of the folder open at `dirfd` (linkat without following a link
// at `existing`), so that no folder on the way is looked up again; `shown` names the pair in
// errors.
Result<LinkNewOutcome> LinkNewAt(int dirfd, const std::string& existing, const std::string& target,
                                 const std::string& shown);

// A file being written under a temporary name inside a folder that is already open, to be
// given its final name in the same folder by LinkNewAt: nothing about it is looked up by path,
// so a folder on the way swapped for a link after the folder was opened changes nothing. The
// temporary name goes when the object does.
class TempFileAt {
 public:
  // Creates "<prefix><random>" in the folder `dir` (taken), open for reading and writing,
  // never through a link and never over an existing name, with exactly `mode`. `shownDir`
  // names the folder in errors.
  static Result<TempFileAt> Create(UniqueFD dir, std::string_view prefix, mode_t mode, std::string shownDir);

  TempFileAt(TempFileAt&&) noexcept = default;
  TempFileAt& operator=(TempFileAt&&) noexcept = delete;
  TempFileAt(const TempFileAt&) = delete;
  TempFileAt& operator=(const TempFileAt&) = delete;
  ~TempFileAt();

  int fd() const { return file_.get(); }
  int dirfd() const { return dir_.get(); }
  // The folder and the temporary file as shown in errors.
  const std::string& shownDir() const { return shownDir_; }
  std::string shownPath() const { return shownDir_ + "/" + name_; }

  // Closes the file, reporting a failed close; reading stays possible through a new open.
  Status Close();
  // Links the file as `finalName` of its folder (see LinkNewAt).
  Result<LinkNewOutcome> Publish(const std::string& finalName);

 private:
  TempFileAt(UniqueFD dir, UniqueFD file, std::string name, std::string shownDir)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), shownDir_(std::move(shownDir)) {}

  UniqueFD dir_;
  UniqueFD file_;
  std::string name_;
  std::string shownDir_;
};

}  // namespace quarnel

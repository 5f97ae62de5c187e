/*
 * Gives a finished file its final name by hard link, so a name already taken is reported and never
 * overwritten. TempFileAt holds the open folder and the file created in it; once the content is
 * written through fd(), Publish links it through LinkNewAt. The destructor unlinks the temporary
 * name whether or not Publish ran, so after a successful link only the final name stays.
 */
#include "base/files_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ids.h"

namespace quarnel {

Result<LinkNewOutcome> LinkNew(const std::string& existing, const std::string& target) {
  for (;;) {
    if (::link(existing.c_str(), target.c_str()) == 0) return LinkNewOutcome::kLinked;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EEXIST) return LinkNewOutcome::kTargetExists;
    return Fail(Error::System("link", existing + " " + target, err));
  }
}

Result<LinkNewOutcome> LinkNewAt(int dirfd, const std::string& existing, const std::string& target,
                                 const std::string& shown) {
  for (;;) {
    if (::linkat(dirfd, existing.c_str(), dirfd, target.c_str(), 0) == 0) return LinkNewOutcome::kLinked;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EEXIST) return LinkNewOutcome::kTargetExists;
    return Fail(Error::System("link", shown, err));
  }
}

Result<TempFileAt> TempFileAt::Create(UniqueFD dir, std::string_view prefix, mode_t mode, std::string shownDir) {
  for (int attempt = 0;; ++attempt) {
    auto token = RandomHexToken(6);
    if (!token) return Fail(token.error());
    std::string name = std::string(prefix) + *token;
    UniqueFD file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok()) {
      // A taken name is retried with a fresh token, 17 attempts in all (0 to 16). dir is moved
      // from only after a successful open, so every retry still has it.
      if (errno == EEXIST && attempt < 16) continue;
      return Fail(Error::System("create temp", shownDir, errno));
    }
    TempFileAt out(std::move(dir), std::move(file), std::move(name), std::move(shownDir));
    // openat's mode is cut down by the umask, fchmod's is not. On failure the destructor of out
    // removes the name again.
    if (::fchmod(out.fd(), mode) != 0) return Fail(Error::System("chmod", out.shownPath(), errno));
    return out;
  }
}

TempFileAt::~TempFileAt() {
  if (dir_.ok() && !name_.empty()) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
}

Status TempFileAt::Close() {
  if (!file_.ok()) return Ok();
  if (::close(file_.release()) != 0) return Fail(Error::System("close", shownPath(), errno));
  return Ok();
}

Result<LinkNewOutcome> TempFileAt::Publish(const std::string& finalName) {
  return LinkNewAt(dir_.get(), name_, finalName, shownPath() + " " + shownDir_ + "/" + finalName);
}

}  // namespace quarnel

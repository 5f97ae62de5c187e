/*
 * Builds errors from system codes, lists and wrapped causes, and answers questions about them.
 * Errors form a tree: a cause hangs below its wrapper, joined errors below their sum. The queries
 * walk it depth first through Find, so a code or errno set on the innermost error is still found
 * from the outermost.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quarnel {

namespace {

std::string StrError(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (maybe not buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string s = msg ? msg : "unknown error";
  // Lower-case the first letter, as system error texts read inside messages.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Error Error::System(std::string_view op, std::string_view path, int err) {
  Error e(std::string(op) + " " + std::string(path) + ": " + StrError(err));
  e.errno_ = err;
  return e;
}

Error Error::System(std::string_view op, int err) {
  Error e(std::string(op) + ": " + StrError(err));
  e.errno_ = err;
  return e;
}

Error Error::Join(const std::vector<Error>& errors) {
  Error out;
  for (const auto& e : errors) {
    if (e.empty()) continue;
    if (!out.message_.empty()) out.message_ += "\n";
    out.message_ += e.message_;
    out.joined_.push_back(e);
  }
  // A lone survivor is returned as it is, so its own code, errno and retryable flag stay directly
  // readable instead of sitting one level down.
  if (out.joined_.size() == 1) return out.joined_.front();
  return out;
}

Error& Error::WithCause(Error cause) & {
  // Held as shared and const, so copies of this error share one cause that cannot change under
  // them.
  cause_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  // The text must be taken before the next line moves `cause` away.
  Error e(std::string(prefix) + cause.message());
  e.WithCause(std::move(cause));
  return e;
}

const Error* Error::Find(const std::function<bool(const Error&)>& match) const {
  if (match(*this)) return this;
  if (cause_) {
    if (const Error* found = cause_->Find(match)) return found;
  }
  for (const auto& j : joined_) {
    if (const Error* found = j.Find(match)) return found;
  }
  return nullptr;
}

bool Error::HasCode(std::string_view code) const {
  return Find([&](const Error& e) { return e.code_ == code; }) != nullptr;
}

bool Error::HasErrno(int err) const {
  // Zero is the errno_ of an error that has none, so searching for it would match nearly anything.
  return err != 0 && Find([&](const Error& e) { return e.errno_ == err; }) != nullptr;
}

bool Error::IsNetworkError() const {
  return Find([](const Error& e) { return e.network_; }) != nullptr;
}

bool Error::IsNotExist() const { return HasErrno(ENOENT); }

Status JoinStatuses(const std::vector<Status>& statuses) {
  std::vector<Error> errs;
  for (const auto& s : statuses) {
    if (!s) errs.push_back(s.error());
  }
  // Needed because Fail around an empty joined error would still count as a failure.
  if (errs.empty()) return Ok();
  return Fail(Error::Join(errs));
}

}  // namespace quarnel

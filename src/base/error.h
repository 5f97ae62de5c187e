// Failures as values. An Error carries an optional upper-case code, the message the user
// sees, a retryable flag, an optional wrapped cause (which stays retrievable) and, for a
// joined error, the errors it was joined from. Result<T> and Status carry them across our
// own interfaces; nothing here throws.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string code, std::string message, bool retryable = false)
      : code_(std::move(code)), message_(std::move(message)), retryable_(retryable) {}

  // The operating system's error for an operation on a path, worded as
  // "<op> <path>: <strerror>" ("open /x: no such file or directory"). errno is kept.
  static Error System(std::string_view op, std::string_view path, int err);
  // The same without a path: "<op>: <strerror>".
  static Error System(std::string_view op, int err);

  // Joins errors into one whose message is theirs, one per line, in order. Errors with an
  // empty message and no code are skipped; joining nothing gives an empty error.
  static Error Join(const std::vector<Error>& errors);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  bool retryable() const { return retryable_; }
  int sys_errno() const { return errno_; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // The errors this one was joined from (empty unless made by Join).
  const std::vector<Error>& joined() const { return joined_; }

  // The user-facing text: the message. Wrapping formats put the cause's text into the
  // message themselves (the "%w" of the quoted formats).
  const std::string& text() const { return message_; }
  bool empty() const { return message_.empty() && code_.empty(); }

  Error& WithCode(std::string code) & { code_ = std::move(code); return *this; }
  Error&& WithCode(std::string code) && { code_ = std::move(code); return std::move(*this); }
  Error& WithRetryable(bool r) & { retryable_ = r; return *this; }
  Error&& WithRetryable(bool r) && { retryable_ = r; return std::move(*this); }
  // Marks a failure of a network operation: a socket's connect, reset, read or write.
  Error& MarkNetwork() & { network_ = true; return *this; }
  Error&& MarkNetwork() && { network_ = true; return std::move(*this); }
  Error& WithCause(Error cause) &;
  Error&& WithCause(Error cause) && { static_cast<Error&>(*this).WithCause(std::move(cause)); return std::move(*this); }

  // Wraps `cause` under a message made as "<prefix><cause text>"; the cause stays
  // retrievable and its errno and code are searchable through the chain.
  static Error Wrap(std::string_view prefix, Error cause);

  // The first error, in the order this one, its cause chain, then the errors it was
  // joined from (each searched the same way), for which `match` is true; nullptr if none.
  const Error* Find(const std::function<bool(const Error&)>& match) const;

  // True when this error, a cause of it, or one of the errors it was joined from carries
  // the code.
  bool HasCode(std::string_view code) const;
  // True when this error or anything in its chain carries the errno value.
  bool HasErrno(int err) const;
  // True when this error or anything in its chain is marked as a network operation failure.
  bool IsNetworkError() const;
  // A missing file or folder anywhere in the chain.
  bool IsNotExist() const;

 private:
  std::string code_;
  std::string message_;
  bool retryable_ = false;
  int errno_ = 0;
  bool network_ = false;
  std::shared_ptr<const Error> cause_;
  std::vector<Error> joined_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string code, std::string message, bool retryable = false) {
  return std::unexpected<Error>(Error(std::move(code), std::move(message), retryable));
}
inline Status Ok() { return {}; }

// Joins the failures among `statuses` (see Error::Join); no failure gives Ok.
Status JoinStatuses(const std::vector<Status>& statuses);

}  // namespace quarnel

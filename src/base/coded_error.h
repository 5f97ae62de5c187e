// Errors that carry a code and a message of their own. The message rides as the cause (coded
// `messageCode`) of an error coded `code` whose text is "<code>: <message>", or just the code
// while the message is blank, so that the text form and the message are both kept whatever
// wraps the error later.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/strings.h"

namespace quarnel {

inline std::string CodedErrorText(const std::string& code, const std::string& message) {
  if (TrimSpace(message).empty()) return code;
  return code + ": " + message;
}

inline Error CodedError(std::string_view code, std::string_view message, std::string_view messageCode) {
  Error err(std::string(code), CodedErrorText(std::string(code), std::string(message)));
  return std::move(err).WithCause(Error(std::string(messageCode), std::string(message)));
}

// The first error of the chain whose code `isCode` accepts: its code and the message riding
// under it ("" where none does). False when the chain holds no such error.
template <class IsCode>
bool FindCodedError(const Error& err, std::string_view messageCode, IsCode isCode, std::string* code,
                    std::string* message) {
  const Error* found = err.Find([&](const Error& e) { return isCode(e.code()); });
  if (found == nullptr) return false;
  if (code != nullptr) *code = found->code();
  if (message != nullptr) {
    const Error* cause = found->cause();
    *message = cause != nullptr && cause->code() == messageCode ? cause->message() : std::string();
  }
  return true;
}

}  // namespace quarnel

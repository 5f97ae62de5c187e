/*
 * Holds the default behaviour of a shell without a window. File and message dialogs fail with a
 * fixed error, while links and clipboard text go to the desktop helpers. A shell overrides just
 * what it can do itself.
 */
#include "app/shell/shell.h"

#include "base/clipboard.h"
#include "base/strings.h"
#include "base/system_open.h"

namespace quarnel::app {

std::vector<std::string> fileFilterPatterns(std::string_view pattern) {
  std::vector<std::string> out;
  for (const std::string& part : Split(pattern, ";")) {
    std::string p = TrimSpace(part);
    // "*.db; ;*.sqlite" gives {"*.db", "*.sqlite"}.
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

Result<std::string> Shell::OpenFileDialog(const DialogOptions&) { return Fail(kNoWindowDialog); }

Result<std::vector<std::string>> Shell::OpenMultipleFilesDialog(const DialogOptions&) {
  return Fail(kNoWindowDialog);
}

Result<std::string> Shell::OpenDirectoryDialog(const DialogOptions&) { return Fail(kNoWindowDialog); }

Result<std::string> Shell::SaveFileDialog(const DialogOptions&) { return Fail(kNoWindowDialog); }

Result<std::string> Shell::MessageDialog(const MessageDialogOptions&) { return Fail(kNoWindowMessageDialog); }

Result<MessageDialogAnswer> Shell::MessageDialogWithText(const MessageDialogOptions& options) {
  // MessageDialog is virtual, so a shell that overrides only that one still answers here, with the
  // preset text unchanged.
  auto button = MessageDialog(options);
  if (!button) return Fail(button.error());
  return MessageDialogAnswer{*button, options.defaultText};
}

Status Shell::AnswerDialog(const std::string&, const json&) { return Fail(kNoPendingDialog); }

Status Shell::OpenURL(const std::string& url) { return openURLWithDesktop(url); }

Status Shell::ClipboardSetText(const std::string& text) { return clipboard::SetText(text); }

}  // namespace quarnel::app

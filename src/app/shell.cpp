/*
 * Turns a dialog filter's pattern string into a list, and answers the shell's file and folder
 * dialogs with the kNoWindowDialog error.
 */
#include "app/shell.h"

#include "base/strings.h"

namespace quarnel::app {

std::vector<std::string> fileFilterPatterns(std::string_view pattern) {
  std::vector<std::string> out;
  // "*.json; ;*.txt" gives "*.json" and "*.txt"; blank parts are dropped, so an empty pattern
  // gives an empty list.
  for (const std::string& part : Split(pattern, ";")) {
    std::string p = TrimSpace(part);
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

}  // namespace quarnel::app

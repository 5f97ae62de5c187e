/*
 * Builds bucket names from command ids, looks for a scratch path in a command's output, and checks
 * on disk that a path lies below the tmp folder with no link on the way; that last test guards
 * both the queueing of a folder and its sweep.
 */
#include "commands/temp_cleanup.h"

#include <sys/stat.h>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::commands {

namespace {

bool keptIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string sanitizeCommandID(std::string_view text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return "unknown";
  std::string out;
  std::string_view rest = t;
  while (!rest.empty() && out.size() < 80) {
    if (keptIDChar(rest[0])) {
      out += rest[0];
      rest.remove_prefix(1);
      continue;
    }
    auto r = DecodeRune(rest);
    out += '_';
    rest.remove_prefix(r.size == 0 ? 1 : r.size);
  }
  if (out.size() > 80) out.resize(80);
  return out;
}

bool commandRuntimeResultReferencesTemp(const std::string& scratchPath, const commandRuntimeResult& result) {
  if (scratchPath.empty()) return false;
  if (result.Stdout.find(scratchPath) != std::string::npos ||
      result.Stderr.find(scratchPath) != std::string::npos) {
    return true;
  }
  std::string last = ToLower(path::Base(scratchPath));
  return ToLower(result.Stdout).find(last) != std::string::npos ||
         ToLower(result.Stderr).find(last) != std::string::npos;
}

bool commandTempPathInside(const std::string& tmpRoot, const std::string& scratchPath) {
  auto root = path::Abs(tmpRoot);
  auto target = path::Abs(scratchPath);
  if (!root || !target) return false;
  auto rel = path::Rel(*root, *target);
  // The slash in the prefix matters: "..x" is an ordinary name below the root and passes, "../x"
  // does not.
  if (!rel || *rel == "." || *rel == ".." || HasPrefix(*rel, "../")) return false;
  std::string current = *root;
  struct stat st;
  if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // Checks each level in turn, for "a/b" first "a" and then "a/b", because lstat shows a link only
  // when it is the last element of the path.
  for (const auto& part : Split(*rel, "/")) {
    current = path::Join({current, part});
    if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

}  // namespace quarnel::commands

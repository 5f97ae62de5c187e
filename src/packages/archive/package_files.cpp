/*
 * Hashes files, decides which project paths stay out of a package and copies single files. The
 * path decision works on the text alone and does not touch the disk, so it needs a relative path
 * with forward slashes.
 */
#include "packages/archive/package_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::packages {

Result<FileDigest> fileSHA256Hex(const std::string& path) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", path, errno));
  return fdSHA256(fd.get(), path);
}

namespace {

constexpr std::array<std::string_view, 12> kSkippedProjectDirs = {
    "_backup", "node_modules", "__pycache__", ".venv", "venv", ".pytest_cache",
    ".mypy_cache", ".turbo", ".vite", "coverage", "tmp", "temp"};

// Compares the whole element, trimmed and in lower case: "Node_Modules" and ".git" are skipped,
// "tmpdata" is kept.
bool skippedElement(std::string_view element) {
  const std::string e = TrimSpace(element);
  if (e.empty()) return false;
  if (e.front() == '.') return true;
  const std::string lower = ToLower(e);
  for (auto d : kSkippedProjectDirs) {
    if (lower == d) return true;
  }
  return false;
}

}  // namespace

ProjectPathDecision qnappProjectPathDecision(std::string_view relativePath) {
  ProjectPathDecision d;
  d.path = TrimSpace(relativePath);
  // Only one "./" is removed. Example: "././a" becomes "./a", whose first element "." then counts
  // as hidden and is skipped.
  if (HasPrefix(d.path, "./")) d.path.erase(0, 2);
  // The project root itself, empty or ".", is not skipped; without this return the hidden-element
  // test would reject ".".
  if (d.path.empty() || d.path == ".") return d;
  const std::string& p = d.path;
  const size_t slash = p.rfind('/');
  const std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::string lower = ToLower(base);
  d.skip = HasSuffix(lower, ".qnbuild") || base == ".DS_Store" || base == "Thumbs.db" ||
           (p.size() >= 9 && HasPrefix(p, "__MACOSX/")) || HasSuffix(base, "~") || HasSuffix(lower, ".tmp") ||
           HasSuffix(lower, ".temp") || HasSuffix(lower, ".swp") || HasSuffix(lower, ".swo");
  if (!d.skip) {
    // The last element is tested too, so a plain file named "temp" or "coverage" is left out like
    // a folder of that name.
    for (const auto& element : Split(p, "/")) {
      if (skippedElement(element)) {
        d.skip = true;
        break;
      }
    }
  }
  return d;
}

bool shouldSkipQNAppProjectPath(std::string_view relativePath) { return qnappProjectPathDecision(relativePath).skip; }

Status copySignerFile(const std::string& source, const std::string& target, unsigned permissions) {
  UniqueFD in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // The source is opened first, so a missing one returns before the copy to the target begins.
  if (!in.ok()) return Fail(Error::System("open", source, errno));
  return copyFromFD(in.get(), source, target, permissions);
}

}  // namespace quarnel::packages

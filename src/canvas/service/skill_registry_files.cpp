// The disk work of skill imports. Every byte written is counted, whatever sizes a folder
// listing or an archive header claims, so a lying header cannot fill the disk; special files
// are refused, so a FIFO or device in a picked folder cannot hang the copy.
#include "canvas/service/skill_registry_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "packages/archive/zip_archive.h"

namespace quarnel::canvas {

namespace {

// Reads up to n bytes into buf; 0 at the end.
using chunkReader = std::function<Result<size_t>(char* buf, size_t n)>;

// Copies a skill folder or unpacks a skill archive into a target folder, and reports success only
// if SKILL.md is a regular file at its top. Both routes hand their data to writeSkillFile through
// a chunkReader, so one place enforces the per-file and total limits on the bytes that really
// arrive. The first problem ends the work with an error, and what was already written stays in the
// target for the caller to deal with.
Error fileTooLarge(std::string_view name) { return Error(fmt::format("Skill 文件过大: {}", name)); }
Error totalTooLarge() { return Error("Skill 总大小超过限制"); }

// Writes the file `relPath` below the real target folder (its folders made inside the target,
// never through a link) from `read`, counting against the limits.
Status writeSkillFile(const std::string& realTarget, const std::string& relPath, unsigned mode,
                      const chunkReader& read, int64_t& total, std::string_view shownName) {
  const std::string dir = path::Dir(relPath);
  // For a file at the top, such as "SKILL.md", the parent is ".", which is passed as an empty path
  // and means the target itself.
  auto parent = OpenContainedDir(realTarget, dir == "." ? "" : dir, true, 0755);
  if (!parent) return Fail(parent.error());
  const std::string name = path::Base(relPath);
  // Opened relative to the parent's handle, and O_NOFOLLOW refuses a link under the final name.
  // O_TRUNC means a second file with the same path replaces the first.
  UniqueFD out(::openat(parent->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return Fail(Error::System("open", path::Join({realTarget, relPath}), errno));
  int64_t written = 0;
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Counted before the write, so the chunk that crosses a limit never reaches the disk. A file
    // of exactly the limit passes. `total` belongs to the caller and runs on across all files of
    // one import.
    written += static_cast<int64_t>(*n);
    total += static_cast<int64_t>(*n);
    if (written > kCanvasSkillFileLimit) return Fail(fileTooLarge(shownName));
    if (total > kCanvasSkillTotalLimit) return Fail(totalTooLarge());
    if (auto st = WriteAllFD(out.get(), std::string_view(buf, *n), path::Join({realTarget, relPath})); !st) {
      return st;
    }
  }
  return Ok();
}

bool skillFileAtTop(const std::string& target) {
  struct stat st {};
  // stat follows a link, so what counts is whether the name leads to a regular file.
  return ::stat(path::Join({target, "SKILL.md"}).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The walk of one source folder (open as dirfd) into the target.
Status copyFolder(int dirfd, const std::string& sourcePath, const std::string& rel, const std::string& realTarget,
                  int64_t& total) {
  auto names = readDirNames(sourcePath);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string childPath = path::Join({sourcePath, name});
    struct stat st {};
    // Looks at the name itself and not at what it points to; otherwise the link check below would
    // never see a link.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(Error::System("lstat", childPath, errno));
    }
    if (S_ISLNK(st.st_mode)) return Fail("Skill 不允许包含软链接");
    if (S_ISDIR(st.st_mode)) {
      UniqueFD child(OpenDirBeneath(dirfd, name));
      if (child.get() < 0) return Fail(Error::System("open", childPath, errno));
      // Made even when the source folder holds no files, so empty folders are copied too.
      if (auto made = OpenContainedDir(realTarget, childRel, true, 0755); !made) return Fail(made.error());
      if (auto st2 = copyFolder(child.get(), childPath, childRel, realTarget, total); !st2) return st2;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("Skill 只能包含普通文件: {}", childRel));
    // Refuses a file that is known to be too large before any of it is copied. A file that grows
    // during the copy is caught by the count in writeSkillFile.
    if (st.st_size > kCanvasSkillFileLimit) return Fail(fileTooLarge(childRel));
    // The name may have changed since it was examined: O_NOFOLLOW refuses a link, and O_NONBLOCK
    // keeps the open from waiting on a FIFO that has no writer.
    UniqueFD in(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) return Fail(Error::System("open", childPath, errno));
    struct stat opened {};
    // The type is checked again on the open handle, which can no longer be exchanged for another
    // file.
    if (::fstat(in.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
      return Fail(fmt::format("Skill 只能包含普通文件: {}", childRel));
    }
    const int fd = in.get();
    auto read = [fd, &childPath](char* buf, size_t n) -> Result<size_t> {
      for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0) return static_cast<size_t>(got);
        // A read interrupted by a signal is tried again instead of failing the import.
        if (errno != EINTR) return Fail(Error::System("read", childPath, errno));
      }
    };
    // Only the permission bits are passed on, so setuid, setgid and sticky bits are dropped.
    if (auto w = writeSkillFile(realTarget, childRel, opened.st_mode & 0777, read, total, childRel); !w) return w;
  }
  return Ok();
}

}  // namespace

// Tries p, then p_2, p_3 and so on: if "notes" and "notes_2" exist, the result is "notes_3".
// Nothing is created, so the name is not reserved for the caller.
std::string uniqueCanvasSkillDir(const std::string& p) {
  auto taken = [](const std::string& candidate) {
    struct stat st {};
    // lstat also counts a link whose target is missing as taken.
    return ::lstat(candidate.c_str(), &st) == 0;
  };
  if (!taken(p)) return p;
  for (int i = 2;; ++i) {
    std::string candidate = fmt::format("{}_{}", p, i);
    if (!taken(candidate)) return candidate;
  }
}

Status copyCanvasSkillDirectory(const std::string& source, const std::string& target) {
  if (auto st = MkdirAll(target, 0755); !st) return st;
  // Resolved after the folder is made, because a path has to exist before its links can be
  // followed. The contained opens then start from the real folder.
  const std::string realTarget = path::EvalSymlinks(target).value_or(target);
  // The picked folder may itself be reached through a link; only links inside it are refused.
  UniqueFD root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return Fail(Error::System("open", source, errno));
  int64_t total = 0;
  if (auto st = copyFolder(root.get(), source, "", realTarget, total); !st) return st;
  if (!skillFileAtTop(target)) return Fail("导入后的 Skill 缺少 SKILL.md");
  return Ok();
}

// Finds the single top folder that all entries share. "pack/SKILL.md" and "pack/a.txt" give
// "pack"; adding "other/b.txt" or a top-level file gives an empty text, and then nothing is
// stripped.
std::string commonCanvasSkillArchivePrefix(const std::vector<canvasSkillArchiveName>& entries) {
  std::string prefix;
  for (const auto& entry : entries) {
    std::string name = TrimSpace(entry.name);
    if (name.empty()) continue;
    if (HasPrefix(name, "./")) name.erase(0, 2);
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (name.empty()) continue;
    const auto slash = name.find('/');
    if (slash == std::string::npos && !entry.isDir) return "";
    // For a top folder's own entry there is no slash, and substr up to npos takes the whole name.
    const std::string first = name.substr(0, slash);
    if (prefix.empty()) {
      prefix = first;
    } else if (first != prefix) {
      return "";
    }
  }
  return prefix;
}

Status extractCanvasSkillArchive(const std::string& archivePath, const std::string& target) {
  auto archive = packages::ZipArchive::OpenFile(archivePath);
  if (!archive) return Fail(archive.error());
  const auto& entries = (*archive)->entries();
  // The number of entries is limited before any is looked at, since empty files and folders add
  // nothing to the byte counts.
  if (entries.empty() || entries.size() > kCanvasSkillArchiveEntryLimit) return Fail("Skill 压缩包文件数量超过限制");
  std::vector<canvasSkillArchiveName> names;
  for (const auto& e : entries) names.push_back({e.name, e.isDir()});
  const std::string prefix = commonCanvasSkillArchivePrefix(names);
  const std::string realTarget = path::EvalSymlinks(target).value_or(target);

  int64_t declared = 0;
  int64_t written = 0;
  bool topSkill = false;
  for (const auto& entry : entries) {
    const std::string trimmed = TrimSpace(entry.name);
    if (trimmed.empty()) continue;
    std::string slashed = trimmed;
    for (char& c : slashed) {
      // Backslashes become slashes first, so that paths written with either separator meet the
      // same checks.
      if (c == '\\') c = '/';
    }
    bool climbs = HasPrefix(slashed, "/") || (slashed.size() > 1 && slashed[1] == ':');
    // Checked before Clean, which would fold "a/../b" into "b" and hide the step upwards.
    for (const auto& element : Split(slashed, "/")) climbs = climbs || element == "..";
    if (climbs) return Fail("Skill 压缩包包含越界路径");
    std::string rel = path::Clean(slashed);
    // With the prefix "pack", "pack/docs/a.md" becomes "docs/a.md". A name that does not start
    // with the prefix is left whole.
    if (!prefix.empty()) {
      if (rel == prefix) continue;  // the top folder's own entry
      if (HasPrefix(rel, prefix + "/")) rel.erase(0, prefix.size() + 1);
    }
    if (HasPrefix(rel, "./")) rel.erase(0, 2);
    if (rel.empty() || rel == ".") continue;
    if (rel == ".." || HasPrefix(rel, "../") || HasPrefix(rel, "/")) return Fail("Skill 压缩包包含越界路径");
    if (entry.isLink()) return Fail("Skill 压缩包不允许包含软链接");
    if (entry.isDir()) {
      if (auto made = OpenContainedDir(realTarget, rel, true, 0755); !made) return Fail(made.error());
      continue;
    }
    if (entry.isSpecial()) return Fail(fmt::format("Skill 只能包含普通文件: {}", trimmed));
    // Compared as unsigned before the cast, because a huge claimed size would turn negative in
    // int64_t.
    if (entry.size > static_cast<uint64_t>(kCanvasSkillFileLimit)) return Fail(fileTooLarge(trimmed));
    // Adds up the claimed sizes to refuse an oversized archive early, while `written` counts the
    // bytes really unpacked. Each size is already within the file limit, so the sum cannot
    // overflow before the check.
    declared += static_cast<int64_t>(entry.size);
    if (declared > kCanvasSkillTotalLimit) return Fail(totalTooLarge());
    auto reader = (*archive)->Open(entry);
    if (!reader) return Fail(reader.error());
    auto read = [&reader](char* buf, size_t n) { return reader->Read(buf, n); };
    // Files get mode 0644 whatever permissions the archive records.
    if (auto st = writeSkillFile(realTarget, rel, 0644, read, written, trimmed); !st) return st;
    if (rel == "SKILL.md") topSkill = true;
  }
  // The disk is asked only when no entry unpacked to "SKILL.md"; a file already at the top of the
  // target is then accepted.
  if (!topSkill && !skillFileAtTop(target)) return Fail("导入后的 Skill 缺少 SKILL.md");
  return Ok();
}

}  // namespace quarnel::canvas

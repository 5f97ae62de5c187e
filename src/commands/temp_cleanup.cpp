#include "commands/temp_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "commands/execution_service.h"

namespace quarnel::commands {

namespace {

bool keptIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Empties the directory open at `dirFd` (which this call owns and closes).
Status emptyDirectoryAt(int dirFd, const std::string& shownPath) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dirFd);
    return Fail(Error::System("fdopendir", shownPath, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name(ent->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) {
    int err = errno;
    ::closedir(dir);
    return Fail(Error::System("readdir", shownPath, err));
  }
  const int fd = ::dirfd(dir);
  Status result = Ok();
  for (const auto& name : names) {
    std::string child = shownPath + "/" + name;
    struct stat st;
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = Fail(Error::System("lstat", child, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno == ENOENT) continue;
        result = Fail(Error::System("open", child, errno));
        break;
      }
      if (auto st2 = emptyDirectoryAt(sub, child); !st2) {
        result = st2;
        break;
      }
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = Fail(Error::System("remove", child, errno));
        break;
      }
    } else if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = Fail(Error::System("remove", child, errno));
      break;
    }
  }
  ::closedir(dir);
  return result;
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
  if (!rel || *rel == "." || *rel == ".." || HasPrefix(*rel, "../")) return false;
  std::string current = *root;
  struct stat st;
  if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  for (const auto& part : Split(*rel, "/")) {
    current = path::Join({current, part});
    if (::lstat(current.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

Status removeCommandTempDirectory(const std::string& scratchPath) {
  struct stat before;
  if (::lstat(scratchPath.c_str(), &before) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(Error::System("lstat", scratchPath, errno));
  }
  if (!S_ISDIR(before.st_mode)) {
    if (::unlink(scratchPath.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::System("remove", scratchPath, errno));
    }
    return Ok();
  }
  int fd = ::open(scratchPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", scratchPath, errno));
  struct stat opened;
  if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    ::close(fd);
    return Fail(Error::System("open", scratchPath, EINVAL));
  }
  if (auto st = emptyDirectoryAt(fd, scratchPath); !st) return st;
  if (::rmdir(scratchPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::System("remove", scratchPath, errno));
  }
  return Ok();
}

void commandRuntimeExecutionService::queueCommandTempCleanup(const std::string& scratchPath,
                                                             const std::string& executable) {
  (void)executable;  // recorded with the queue entry once the sweeper takes these over
  if (TrimSpace(scratchPath).empty() || !commandTempPathInside(tmpDir_, scratchPath)) return;
  // Only a folder of the layout tmp/<bucket>/<cmd-… or process-…> is ever removed.
  auto rel = path::Rel(tmpDir_, scratchPath);
  if (!rel) return;
  auto parts = Split(*rel, "/");
  if (parts.size() != 2 || parts[0].empty() ||
      !(HasPrefix(parts[1], "cmd-") || HasPrefix(parts[1], "process-"))) {
    return;
  }
  // Until the background sweeper exists, the folder is removed right away, with the same
  // no-follow removal. Failures leave it in place, as a failed queue entry would.
  if (removeCommandTempDirectory(scratchPath)) {
    // The bucket folder goes too when it is now empty.
    ::rmdir(path::Dir(scratchPath).c_str());
  }
}

}  // namespace quarnel::commands

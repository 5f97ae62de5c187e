// Finding and covering the entries of the bound system folders that only root may read.
#include "commands/sandbox_masks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::commands {

namespace {

// Where the stand-ins live: /run is root's and is never bound into a sandbox (only its
// resolver folder, with network).
constexpr const char* kMaskFolder = "/run/quarnel-sandbox-mask";

bool othersMayRead(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & (S_IROTH | S_IXOTH)) == (S_IROTH | S_IXOTH);
  return (st.st_mode & S_IROTH) != 0;
}

void walk(int dirfd, const std::string& at, std::vector<SandboxMask>& out) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return;
  }
  while (struct dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (::strcmp(name, ".") == 0 || ::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link shows what it points to, which is covered where it lies.
    if (S_ISLNK(st.st_mode)) continue;
    const std::string p = at == "/" ? "/" + std::string(name) : at + "/" + name;
    if (!othersMayRead(st)) {
      out.push_back({p, S_ISDIR(st.st_mode)});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    int sub = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) walk(sub, p, out);
  }
  ::closedir(d);
}

// What decides whether a scan of `root` kept on disk still holds: this boot, the root folder
// itself and the package database (installs and removals change it). A change deeper in the
// tree by hand is seen after the next boot (/run is emptied) or package change.
std::string scanFingerprint(const std::string& root) {
  std::string f;
  if (auto boot = ReadFile("/proc/sys/kernel/random/boot_id")) f = TrimSpace(*boot);
  for (const std::string& p : {root, std::string("/var/lib/dpkg/status"), std::string("/var/lib/dpkg/info")}) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
      f += "|-";
      continue;
    }
    f += fmt::format("|{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  }
  return f;
}

std::string scanCacheFile(const std::string& root) {
  std::string name = "scan";
  for (char c : root) name.push_back(c == '/' ? '_' : c);
  return std::string(kMaskFolder) + "/" + name;
}

// The scan of `root` kept in the stand-ins' folder when its fingerprint still holds; nullopt
// otherwise. One line per entry: "d <path>" or "f <path>" (paths hold no line breaks: such a
// name is never kept, and is covered through a fresh scan instead).
std::optional<std::vector<SandboxMask>> readScan(const std::string& root, const std::string& fingerprint) {
  auto text = ReadFile(scanCacheFile(root));
  if (!text) return std::nullopt;
  auto lines = Split(*text, "\n");
  if (lines.empty() || lines[0] != fingerprint) return std::nullopt;
  std::vector<SandboxMask> out;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.empty()) continue;
    if (l.size() < 3 || (l[0] != 'd' && l[0] != 'f') || l[1] != ' ') return std::nullopt;
    out.push_back({l.substr(2), l[0] == 'd'});
  }
  return out;
}

void keepScan(const std::string& root, const std::string& fingerprint, const std::vector<SandboxMask>& masks) {
  std::string text = fingerprint + "\n";
  for (const auto& m : masks) {
    if (m.path.find('\n') != std::string::npos) return;
    text += (m.folder ? "d " : "f ") + m.path + "\n";
  }
  (void)WriteFileAtomic(scanCacheFile(root), text, 0600);
}

// A stand-in is right when it is root's, of the kind asked and of mode 0000 (the file empty).
bool standInRight(const std::string& p, bool folder) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0) return false;
  if ((st.st_mode & 07777) != 0) return false;
  return folder ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_size == 0);
}

}  // namespace

std::vector<SandboxMask> sandboxUnreadableEntries(const std::string& root) {
  std::vector<SandboxMask> out;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  walk(fd, root, out);
  return out;
}

std::vector<SandboxMask> sandboxRootOnlyMasks(const std::vector<std::string>& roots) {
  std::vector<SandboxMask> out;
  if (::geteuid() != 0) return out;
  static std::mutex mu;
  static std::map<std::string, std::vector<SandboxMask>> cached;
  for (const auto& root : roots) {
    std::vector<SandboxMask> found;
    if (root == "/etc") {
      found = sandboxUnreadableEntries(root);
    } else {
      std::lock_guard lock(mu);
      auto it = cached.find(root);
      if (it == cached.end()) {
        // Kept on disk too (root's own folder), so that each program of a run of many (tests,
        // tools) does not walk the whole system folders again.
        const bool keep = sandboxMaskSources().has_value();
        const std::string fingerprint = scanFingerprint(root);
        auto kept = keep ? readScan(root, fingerprint) : std::nullopt;
        if (!kept) {
          kept = sandboxUnreadableEntries(root);
          if (keep) keepScan(root, fingerprint, *kept);
        }
        it = cached.emplace(root, std::move(*kept)).first;
      }
      found = it->second;
    }
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

Result<SandboxMaskSources> sandboxMaskSources() {
  SandboxMaskSources s{std::string(kMaskFolder) + "/file", std::string(kMaskFolder) + "/dir"};
  if (::mkdir(kMaskFolder, 0700) != 0 && errno != EEXIST) {
    return Fail(std::string("sandbox mask folder: ") + ::strerror(errno));
  }
  struct stat st {};
  if (::lstat(kMaskFolder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
    return Fail(std::string("sandbox mask folder is not root's own: ") + kMaskFolder);
  }
  if (!standInRight(s.file, false)) {
    int fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) {
      ::fchmod(fd, 0);
      ::close(fd);
    }
    if (!standInRight(s.file, false)) return Fail("sandbox mask file is not an empty file of mode 0000: " + s.file);
  }
  if (!standInRight(s.folder, true)) {
    if (::mkdir(s.folder.c_str(), 0) == 0) ::chmod(s.folder.c_str(), 0);
    if (!standInRight(s.folder, true)) return Fail("sandbox mask folder is not a folder of mode 0000: " + s.folder);
  }
  return s;
}

}  // namespace quarnel::commands

/*
 * Lists a folder for the page's picker and makes new folders. listFolderForPicker turns the
 * request into a clean absolute path, checks that it is a folder, reads the metadata of its
 * entries and sorts them; makeFolderForPicker takes an absolute folder path, such as one from a
 * listing, and a name. Neither keeps state between calls, so the folder may have changed by the
 * time the second one runs.
 */
#include "app/shell/folder_browser.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"

namespace quarnel::app {

namespace {

constexpr const char* kFolderPathInvalid = "路径包含非法字符";
constexpr const char* kFolderPathNotAbsolute = "路径必须是绝对路径";
constexpr const char* kFolderNotFolder = "不是文件夹";
constexpr const char* kNewFolderNameEmpty = "请输入新文件夹的名称";
constexpr const char* kNewFolderNameInvalid = "文件夹名称不能包含 \"/\"，也不能是 \".\" 或 \"..\"";
constexpr const char* kInvalidFileNameCode = "INVALID_FILE_NAME";
constexpr const char* kFileExistsCode = "FILE_ALREADY_EXISTS";

std::string lowerName(const std::string& s) { return ToLower(s); }

}  // namespace

void to_json(json& j, const FolderEntry& e) {
  j = json{{"name", e.name},       {"path", e.path}, {"isDir", e.isDir},          {"isLink", e.isLink},
           {"hidden", e.hidden}, {"size", e.size}, {"modifiedAt", e.modifiedAt}};
}

void to_json(json& j, const FolderListing& l) {
  j = json{{"path", l.path}, {"parent", l.parent}, {"home", l.home}, {"entries", l.entries}, {"truncated", l.truncated}};
}

Result<FolderListing> listFolderForPicker(std::string_view dir, bool showHidden) {
  // Checked first, because c_str() further down would end the path at the NUL and name a different
  // folder.
  if (dir.find('\0') != std::string_view::npos) return Fail(kFolderPathInvalid);
  FolderListing out;
  out.home = userHomeDirOrTemp();
  std::string wanted = TrimSpace(dir);
  if (wanted.empty() || wanted == "~") {
    wanted = out.home;
  } else if (HasPrefix(wanted, "~/")) {
    wanted = path::Join({out.home, wanted.substr(2)});
  }
  if (!path::IsAbs(wanted)) return Fail(kFolderPathNotAbsolute);
  // Lexical cleaning: ".." above "/" stays at "/".
  out.path = path::Clean(wanted);
  struct stat st {};
  if (::stat(out.path.c_str(), &st) != 0) {
    return Fail(Error::System(fmt::format("无法打开文件夹 {}", out.path), errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{}: {}", kFolderNotFolder, out.path));
  out.parent = out.path == "/" ? "" : path::Dir(out.path);

  auto names = readDirNames(out.path);
  if (!names) return Fail(Error::Wrap(fmt::format("无法读取文件夹 {}: ", out.path), names.error()));
  for (const std::string& name : *names) {
    FolderEntry e;
    e.name = name;
    e.hidden = HasPrefix(name, ".");
    if (e.hidden && !showHidden) continue;
    // Counted after the hidden entries are skipped, so those use up none of the limit. Exactly
    // 5000 shown entries leave truncated false; one more sets it. The cut comes before the sort,
    // in the order readDirNames gives.
    if (out.entries.size() >= kFolderListingLimit) {
      out.truncated = true;
      break;
    }
    e.path = path::Join({out.path, name});
    struct stat lst {};
    if (::lstat(e.path.c_str(), &lst) == 0) e.isLink = S_ISLNK(lst.st_mode);
    // Links are shown as what they point to, as a native dialog does; a broken link is a file
    // that cannot be opened.
    struct stat target {};
    // An entry that is no link and whose stat fails, such as one deleted since the names were
    // read, is still listed, with size 0 and no time.
    const struct stat* info = ::stat(e.path.c_str(), &target) == 0 ? &target : (e.isLink ? &lst : nullptr);
    if (info != nullptr) {
      e.isDir = S_ISDIR(info->st_mode);
      if (!e.isDir) e.size = int64_t(info->st_size);
      e.modifiedAt = FormatRFC3339(SystemTime(std::chrono::seconds(info->st_mtim.tv_sec)));
    }
    out.entries.push_back(std::move(e));
  }
  // Names that are equal in lower case keep the order they were read in, as the sort is stable.
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return lowerName(a.name) < lowerName(b.name);
  });
  return out;
}

Result<std::string> makeFolderForPicker(std::string_view dir, std::string_view name) {
  if (dir.find('\0') != std::string_view::npos) return Fail(kFolderPathInvalid);
  // Unlike in the listing, neither an empty path nor "~" stands for the home folder here.
  if (!path::IsAbs(dir)) return Fail(kFolderPathNotAbsolute);
  const std::string folder = path::Clean(std::string(dir));
  const std::string n = TrimSpace(name);
  if (n.empty()) return Fail(kInvalidFileNameCode, kNewFolderNameEmpty);
  // Leaves n a single path element, so mkdirat makes it directly in the opened folder.
  if (n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos) {
    return Fail(kInvalidFileNameCode, kNewFolderNameInvalid);
  }
  UniqueFD parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) return Fail(Error::System(fmt::format("无法打开文件夹 {}", folder), errno));
  const std::string made = path::Join({folder, n});
  if (::mkdirat(parent.get(), n.c_str(), 0755) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    if (err == EEXIST) return Fail(kFileExistsCode, fmt::format("已有同名的文件或文件夹: {}", made));
    return Fail(Error::System(fmt::format("无法新建文件夹 {}", made), err));
  }
  return made;
}

}  // namespace quarnel::app

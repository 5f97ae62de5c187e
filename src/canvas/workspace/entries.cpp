// The paged listing of one folder of a web project. The folder is read in the order the
// operating system lists it, only as far as the page needs; only the page is sorted.
#include "canvas/workspace/entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas/workspace/dir_reader.h"
#include "canvas/workspace/import.h"
#include "canvas/workspace/managed_layout.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_tools/mime.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

namespace {

template <class J>
void entriesWritePage(J& j, const CanvasProjectEntriesPage& v) {
  j = J::object();
  j["canvasId"] = v.canvasId;
  if (!v.path.empty()) j["path"] = v.path;
  if (v.items.empty()) {
    j["items"] = nullptr;
  } else {
    j["items"] = v.items;
  }
  j["offset"] = v.offset;
  j["limit"] = v.limit;
  j["total"] = v.total;
  j["hasMore"] = v.hasMore;
}

}  // namespace

void to_json(ordered_json& j, const CanvasProjectEntriesPage& v) { entriesWritePage(j, v); }
void to_json(json& j, const CanvasProjectEntriesPage& v) { entriesWritePage(j, v); }

std::string blankProjectEntryMIMEType(std::string_view relativePath) {
  const std::string type = canvas_tools::canvasNormalizeMIMEType(mimeFromPathAndData(relativePath));
  if (canvasTextFileAllowed(relativePath) && (type.empty() || type == "application/octet-stream")) {
    return "text/plain";
  }
  return type.empty() ? "application/octet-stream" : type;
}

Result<CanvasProjectEntriesPage> CanvasProjectFiles::ListProjectEntries(std::string_view canvasID,
                                                                        std::string_view folder, int offset,
                                                                        int limit) {
  // 1. The project's snapshot, taken under the service lock.
  auto snapshot = canvas_.projectSnapshot(canvasID);
  if (!snapshot) return Fail(snapshot.error());
  const CanvasProject& project = **snapshot;
  // 2.
  const std::string root = TrimSpace(project.rootPath);
  if (project.kind != "web" || root.empty()) return Fail("当前画布不是可浏览文件的项目");

  // 3. The folder inside the root, opened beneath it as the readers open theirs: a folder on
  // the way that leads out of the project (a link, or one swapped in meanwhile) is refused.
  std::string relFolder;
  std::string dir = root;
  if (const std::string trimmed = TrimSpace(folder); !trimmed.empty()) {
    auto rel = canvas_tools::normalizeCanvasRelativePath(trimmed);
    if (!rel) return Fail(rel.error());
    auto joined = safeJoin(root, {*rel});
    if (!joined) return Fail(joined.error());
    relFolder = *rel;
    dir = *joined;
  }
  auto opened = canvas_tools::openCanvasProjectFolder(root, relFolder, false, relFolder);
  if (!opened) {
    // A missing or unreadable folder keeps the system's error on the joined path.
    if (const int err = opened.error().sys_errno(); err != 0) return Fail(Error::System("open", dir, err));
    return Fail(opened.error());
  }

  // 4. and 5.
  canvasDirReader reader;
  if (auto st = reader.OpenFD(opened->dir.fd.release(), dir); !st) return Fail(st.error());
  if (limit < 1) limit = kCanvasEntriesDefaultLimit;
  if (limit > kCanvasEntriesMaxLimit) limit = kCanvasEntriesMaxLimit;
  if (offset < 0) offset = 0;

  // 6. and 7.
  const bool managed = canvasProjectUsesManagedWorkspace(project.projectType);
  CanvasProjectEntriesPage page;
  page.canvasId = project.id;
  page.path = relFolder;
  page.limit = limit;
  int visible = 0;
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const canvasDirEntry& entry = **next;
    const std::string rel = relFolder.empty() ? entry.name : relFolder + "/" + entry.name;
    if (entry.isDir && (canvasSkippedFolderName(entry.name) || (managed && shouldSkipBlankProjectEntry(rel, true)))) {
      continue;
    }
    ++visible;
    if (visible <= offset) continue;
    if (static_cast<int>(page.items.size()) >= limit) {
      page.hasMore = true;
      break;
    }
    CanvasWorkspaceEntry item;
    item.path = rel;
    item.name = entry.name;
    if (entry.isDir) {
      item.kind = "dir";
    } else {
      struct stat st {};
      if (::fstatat(reader.fd(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(Error::System("lstat", path::Join({dir, entry.name}), errno));
      }
      const int64_t mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      item.kind = "file";
      item.size = st.st_size;
      item.revision = fmt::format("{}:{}", mtimeNs, static_cast<int64_t>(st.st_size));
      item.text = canvasTextFileAllowed(rel);
      item.mimeType = blankProjectEntryMIMEType(rel);
    }
    page.items.push_back(std::move(item));
  }

  // 8. Folders first, then the lower-cased names in byte order.
  std::stable_sort(page.items.begin(), page.items.end(), [](const CanvasWorkspaceEntry& a, const CanvasWorkspaceEntry& b) {
    const bool aDir = a.kind == "dir";
    const bool bDir = b.kind == "dir";
    if (aDir != bDir) return aDir;
    return ToLower(a.name) < ToLower(b.name);
  });

  // 9.
  page.offset = visible < offset ? visible : offset;
  page.total = visible;
  return page;
}

}  // namespace quarnel::canvas

// Folder import of web projects and the reading of a web workspace from disk.
#include "canvas/workspace/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_files.h"
#include "canvas/service/templates.h"
#include "canvas_tools/imported_payload.h"

namespace quarnel::canvas {

namespace {

// Entries are compared whole with a lower-cased extension that keeps its dot, so a new one needs
// the dot, lower case and a larger array size. The search is linear, so their order has no effect.
constexpr std::array<std::string_view, 48> kTextExtensions = {
    ".c",    ".h",    ".cs",   ".go",   ".js",    ".kt",    ".md",       ".py",        ".rb",   ".rs",
    ".sh",   ".ts",   ".bat",  ".cjs",  ".cmd",   ".cpp",   ".css",      ".csv",       ".env",  ".hpp",
    ".htm",  ".ini",  ".jsx",  ".log",  ".mjs",   ".php",   ".ps1",      ".rst",       ".rtf",  ".sql",
    ".svg",  ".tex",  ".tsx",  ".txt",  ".wps",   ".xml",   ".yml",      ".zsh",       ".bash", ".conf",
    ".html", ".java", ".json", ".toml", ".yaml",  ".swift", ".markdown", ".properties",
};

}  // namespace

// The size is checked before reading and again while reading, so a file that grows meanwhile
// is still seen as too large.
Result<std::optional<std::string>> readCanvasFileBounded(const std::string& file, int64_t limit) {
  // O_CLOEXEC keeps the descriptor out of programs started while the file is being read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  struct stat st {};
  // Type and size come from the open descriptor, not from the path, so they describe the very file
  // that is read even if the path is replaced in between.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Error::System("stat", file, err));
  }
  // Opening a directory read-only succeeds, so it is refused here with the error that a read would
  // give.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Error::System("read", file, EISDIR));
  }
  // A file of exactly `limit` bytes is still read. The empty optional is a success value, so
  // callers must test it apart from the error.
  if (st.st_size > limit) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  // The result is kept until the descriptor is closed, so success and failure share one close.
  auto out = canvas_tools::readDescriptorWithinLimit(fd, file, limit);
  ::close(fd);
  return out;
}

bool canvasTextFileAllowed(std::string_view p) {
  const std::string base = ToLower(path::Base(p));
  // Tested on the whole name because the extension rule would miss these: ".env.local" yields
  // ".local", which is not in the table.
  if (base == ".env" || HasPrefix(base, ".env.")) return true;
  // The last dot decides: "notes.tar.MD" gives ".md" and is text, while "notes." gives "." and is
  // not.
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(base).substr(dot);
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

Result<std::string> readCanvasWorkspaceTextFile(const std::string& root, std::string_view relativePath) {
  auto file = safeJoin(root, {relativePath});
  if (!file) return Fail(file.error());
  return quarnel::ReadFile(*file);
}

// Unlike readCanvasWorkspaceTextFile, this read is bounded.
Result<std::optional<std::string>> readCanvasEntryText(const std::string& root, std::string_view relativePath) {
  auto file = safeJoin(root, {relativePath});
  if (!file) return Fail(file.error());
  return readCanvasFileBounded(*file, kCanvasFileReadLimit);
}

// The first match wins, so a folder holding both "index.html" and "new.md" is "html" unless an
// earlier rule claims it.
std::string detectCanvasWebProjectType(const std::string& folder) {
  if (std::string managed = detectCanvasManagedProjectType(folder); !managed.empty()) return managed;
  if (!readCanvasQNAPPEntry(folder).empty()) return "qnapp";
  if (fileExists(path::Join({folder, "index.html"}))) return "html";
  if (fileExists(path::Join({folder, "new.md"}))) return "markdown";
  return "";
}

std::pair<std::string, std::string> detectCanvasImportRoot(const std::string& folder) {
  const std::string start = TrimSpace(folder);
  std::string current = start;
  for (;;) {
    if (std::string type = detectCanvasWebProjectType(current); !type.empty()) return {current, type};
    std::string parent = path::Dir(current);
    // At the file-system root the parent is the folder itself, which ends the walk. The root has
    // already been tested by then.
    if (parent == current) break;
    current = std::move(parent);
  }
  return {start, ""};
}

Result<canvasWorkspaceRead> readCanvasWebWorkspace(const std::string& root, std::string_view projectType,
                                                   const std::vector<std::string>& preferred) {
  if (canvasProjectUsesManagedWorkspace(projectType)) return readCanvasManagedWorkspace(root, projectType, preferred);

  canvasWorkspaceRead out;
  CanvasWorkspaceState& ws = out.workspace;
  ws = defaultCanvasWorkspaceStateForLocale("zh-CN");
  const bool markdown = projectType == "markdown";
  ws.tab = markdown ? "markdown" : "html";
  // The starting workspace brings its own content; it is emptied so that the result holds only
  // what is found on disk.
  ws.html.clear();
  ws.react.clear();
  ws.htmlFile.clear();
  ws.reactFile.clear();
  ws.entries.clear();

  std::string entry;
  // Does nothing once an entry is found, so the order of the calls below is the order of
  // preference. An empty find leaves the search open for the next call, while an error stops it.
  auto step = [&](const std::vector<std::string>& names, const std::vector<std::string>& suffixes) -> Status {
    if (!entry.empty()) return Ok();
    auto found = discoverCanvasWorkspaceTextPath(root, names, suffixes);
    if (!found) return Fail(found.error());
    entry = *found;
    return Ok();
  };
  Status st = Ok();
  if (!preferred.empty() && !TrimSpace(preferred.front()).empty()) st = step(preferred, {});
  if (st && markdown) st = step({"new.md", "README.md", "readme.md", "index.md"}, {".md", ".markdown"});
  if (st) st = step({"index.html"}, {".html", ".htm"});
  if (st) st = step({}, {});
  if (!st) return Fail(st.error());

  ws.htmlFile = entry;
  out.entry = entry;
  if (!entry.empty()) {
    auto text = readCanvasEntryText(root, entry);
    // A file that vanished after it was discovered is no failure: the entry name stays, without
    // text.
    if (!text && !text.error().IsNotExist()) return Fail(text.error());
    // The outer test is for a read error, the inner one for a file above the limit.
    if (text && *text) ws.html[entry] = std::move(**text);
  }
  return out;
}

// ---- Import ----

Result<CanvasProject> CanvasProjectFiles::ImportWebProject(std::string_view rawPath, std::string_view /*openMode*/) {
  // 1. The path as given must exist (links followed).
  const std::string given = TrimSpace(rawPath);
  if (given.empty()) return Fail("项目路径不能为空");
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) return Fail(Error::System("stat", given, errno));
  const std::string target = path::Abs(given).value_or(path::Clean(given));

  // 2. and 3. Root, type and the preferred entry.
  std::string root;
  std::string type;
  std::vector<std::string> preferred;
  if (S_ISDIR(st.st_mode)) {
    // A folder given directly is the root itself; its ancestors are not searched, unlike for a
    // file.
    root = target;
    type = firstNonEmptyString({detectCanvasWebProjectType(root), "html"});
  } else {
    const std::string folder = path::Dir(target);
    // For "/w/site/docs/a.html", with "index.html" only in "/w/site" and no type found for "docs",
    // the root becomes "/w/site", the type "html" and the preferred entry "docs/a.html".
    auto [found, foundType] = detectCanvasImportRoot(folder);
    root = TrimSpace(found).empty() ? folder : found;
    type = firstNonEmptyString({foundType, "html"});
    // Only a path strictly below the root may become the preferred entry.
    if (auto rel = path::Rel(root, target); rel && *rel != "." && *rel != ".." && !HasPrefix(*rel, "../")) {
      preferred.push_back(*rel);
    }
  }

  // 4. The workspace, read without any lock.
  auto read = readCanvasWebWorkspace(root, type, preferred);
  if (!read) return Fail(read.error());

  // 5. The record.
  auto id = randomID("canvas");
  if (!id) return Fail(id.error());
  // Taken once so that the three timestamps of a new record are equal.
  const std::string now = FormatRFC3339(canvas_.clock().Now());
  CanvasProject project;
  project.id = *id;
  project.name = path::Base(root);
  project.kind = "web";
  project.projectType = type;
  project.rootPath = root;
  // Empty when the folder has no text file to open; the import still succeeds.
  project.entryFile = read->entry;
  project.createdAt = now;
  project.updatedAt = now;
  project.lastOpenedAt = now;
  project.workspace = std::move(read->workspace);

  // 6. and 7. Skills and preview under the service lock; cached, current and saved.
  std::unique_lock lock(canvas_.core().stateMutex());
  // Both calls take the record as filled in so far, so root, type and workspace must be set before
  // them. The lock stays held until the record has been adopted.
  project.skills = canvas_.skills().scanProjectSkillsLocked(project);
  project.preview = canvas_.previews().computePreviewStatusLocked(project);
  // Cleared only after skills and preview were computed, so the adopted record carries no entries.
  project.workspace.entries.clear();
  // 8. The log entry.
  return canvas_.adoptNewProjectLocked(std::move(project), "CanvasOpenProject", "imported", given);
}

}  // namespace quarnel::canvas

/*
 * Works out what a managed project's folder holds: its type, the text file to open first and the
 * text the workspace starts with; it also creates the folders of a new project.
 * readCanvasManagedWorkspace picks the entry by project type, falls back on
 * discoverCanvasWorkspaceTextPath and loads the chosen text into the html map. Type detection
 * reads .quarnel/project.json, which initializeManagedProjectLocked writes, before it judges by
 * the folders present. Detection and reading both take the entry named in app.json from
 * readCanvasQNAPPEntry. Two predicates tell which entries a listing leaves out.
 */
#include "canvas/workspace/managed_layout.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas/workspace/dir_reader.h"
#include "canvas/workspace/import.h"
#include "canvas/canvas_service.h"
#include "canvas/service/templates.h"
#include "packages/package_manager.h"

namespace quarnel::canvas {

namespace {

// Build, dependency and tool folders that listings of web projects never show.
constexpr std::array<std::string_view, 16> kSkippedFolders = {
    ".cache", ".git", ".gradle", ".idea", ".next", ".nuxt", ".venv", "DerivedData",
    "Pods", "__pycache__", "build", "dist", "node_modules", "target", "vendor", "venv",
};

bool passesFilter(const std::string& rel, const std::vector<std::string>& suffixes) {
  // A file must be of an allowed text kind whatever the suffixes say; they only narrow the choice.
  // Case is ignored, so files/Index.HTML passes for ".html".
  if (!canvasTextFileAllowed(rel)) return false;
  if (suffixes.empty()) return true;
  const std::string lower = ToLower(rel);
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& s) { return HasSuffix(lower, ToLower(TrimSpace(s))); });
}

// The first file among the first entries of the folder whose relative path passes the
// filter; "" when none. A folder that is missing (or is no folder) is passed over.
Result<std::string> scanFolderForTextPath(const std::string& dir, const std::string& prefix,
                                          const std::vector<std::string>& suffixes) {
  canvasDirReader reader;
  if (auto st = reader.Open(dir); !st) {
    if (st.error().HasErrno(ENOENT) || st.error().HasErrno(ENOTDIR)) return std::string();
    return Fail(st.error());
  }
  // The limit counts every entry, folders included, so in a very large folder a matching file
  // beyond it is not found.
  for (size_t i = 0; i < kCanvasDiscoveryEntryLimit; ++i) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    if ((*next)->isDir) continue;
    std::string rel = prefix + (*next)->name;
    if (passesFilter(rel, suffixes)) return rel;
  }
  return std::string();
}

// Reads the entry's text into the html map unless it is too large; `ignoreMissing` passes a
// missing file over.
Status loadEntryText(const std::string& root, const std::string& entry, CanvasWorkspaceState& ws,
                     bool ignoreMissing) {
  auto text = readCanvasEntryText(root, entry);
  if (!text) {
    if (ignoreMissing && text.error().IsNotExist()) return Ok();
    return Fail(text.error());
  }
  // A text that is too large leaves no key in the map, yet the callers still name the file as the
  // entry.
  if (*text) ws.html[entry] = std::move(**text);
  return Ok();
}

}  // namespace

// ---- Metadata JSON ----

void to_json(ordered_json& j, const canvasBlankProjectMetadata& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["projectType"] = v.projectType;
  j["createdAt"] = v.createdAt;
}

void from_json(const json& j, canvasBlankProjectMetadata& v) {
  if (!j.is_object()) throw std::runtime_error("json: cannot read project metadata from " + std::string(j.type_name()));
  auto text = [&](const char* key, std::string& out) {
    // A missing or null key leaves the field as it was; a value that is no string makes get throw.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
  };
  text("id", v.id);
  text("name", v.name);
  text("projectType", v.projectType);
  text("createdAt", v.createdAt);
}

// ---- Rules ----

bool canvasProjectUsesManagedWorkspace(std::string_view projectType) {
  const std::string t = ToLower(TrimSpace(projectType));
  return t == "blank" || t == "qnapp" || t == "wechat" || t == "whatsapp";
}

std::string readCanvasQNAPPEntry(const std::string& folder) {
  auto text = quarnel::ReadFile(path::Join({folder, "app.json"}));
  if (!text) return "";
  auto manifest = packages::ParseManifest(*text);
  if (!manifest) return "";
  const std::string entry = TrimSpace(manifest->entry);
  // Every failure gives the same "", so callers cannot tell a missing manifest from a bad one. The
  // entry is returned relative to the folder.
  if (entry.empty()) return "";
  auto joined = safeJoin(folder, {entry});
  if (!joined || !fileExists(*joined)) return "";
  return entry;
}

std::string detectCanvasManagedProjectType(const std::string& folder) {
  canvasBlankProjectMetadata meta;
  if (ReadJSONFile(path::Join({folder, ".quarnel", "project.json"}), meta)) {
    const std::string type = ToLower(TrimSpace(meta.projectType));
    // An unmanaged type in the metadata does not end the search; the folders below are then looked
    // at.
    if (canvasProjectUsesManagedWorkspace(type)) return type;
  }
  // All three folders must exist; a usable entry in app.json then decides between the two types.
  if (dirExists(path::Join({folder, "files"})) && dirExists(path::Join({folder, "skills"})) &&
      dirExists(path::Join({folder, "canvas"}))) {
    return readCanvasQNAPPEntry(folder).empty() ? "blank" : "qnapp";
  }
  return "";
}

Result<std::string> discoverCanvasWorkspaceTextPath(const std::string& root, const std::vector<std::string>& candidates,
                                                    const std::vector<std::string>& suffixes) {
  for (const auto& raw : candidates) {
    const std::string candidate = TrimSpace(raw);
    // Candidates go through the same filter as scanned files, and their order in the list decides,
    // not the alphabet.
    if (candidate.empty() || !passesFilter(candidate, suffixes)) continue;
    auto joined = safeJoin(root, {candidate});
    if (!joined) return Fail(joined.error());
    if (fileExists(*joined)) return candidate;
  }
  auto inRoot = scanFolderForTextPath(root, "", suffixes);
  // Returns an error as well as a hit; only a successful but empty scan goes on to files/.
  if (!inRoot || !inRoot->empty()) return inRoot;
  return scanFolderForTextPath(path::Join({root, "files"}), "files/", suffixes);
}

std::string firstCanvasWorkspaceTextPath(std::initializer_list<const canvasTextMap*> maps) {
  std::string best;
  bool found = false;
  for (const auto* m : maps) {
    if (m == nullptr) continue;
    // Goes through every key, because trimming can change the order: " z" sorts before "a", but
    // "z" comes after it.
    for (const auto& [key, value] : *m) {
      std::string k = TrimSpace(key);
      if (k.empty()) continue;
      if (!found || k < best) {
        best = std::move(k);
        found = true;
      }
    }
  }
  return best;
}

Result<canvasWorkspaceRead> readCanvasManagedWorkspace(const std::string& root, std::string_view projectType,
                                                       const std::vector<std::string>& preferred) {
  canvasWorkspaceRead out;
  CanvasWorkspaceState& ws = out.workspace;
  ws = defaultCanvasWorkspaceStateForLocale("zh-CN");
  ws.tab = std::string(projectType);
  // Clears the texts of the default state, so only content read from the folder remains.
  ws.html.clear();
  ws.react.clear();
  ws.entries.clear();

  const std::string type = ToLower(TrimSpace(projectType));
  if (type == "wechat" || type == "whatsapp") {
    // Chat projects have a fixed entry, named even while the file does not exist; the html map
    // then stays empty.
    ws.htmlFile = "analysis.html";
    if (fileExists(path::Join({root, "analysis.html"}))) {
      if (auto st = loadEntryText(root, "analysis.html", ws, false); !st) return Fail(st.error());
    }
    out.entry = "analysis.html";
    return out;
  }

  // A blank first item switches off the whole preferred list. Otherwise the search also scans the
  // folders, so any text file it finds is used before app.json is looked at.
  if (!preferred.empty() && !TrimSpace(preferred.front()).empty()) {
    auto found = discoverCanvasWorkspaceTextPath(root, preferred, {});
    if (!found) return Fail(found.error());
    if (!found->empty()) {
      if (auto st = loadEntryText(root, *found, ws, false); !st) return Fail(st.error());
      ws.htmlFile = *found;
      out.entry = *found;
      return out;
    }
  }

  if (type == "qnapp") {
    if (std::string entry = readCanvasQNAPPEntry(root); !entry.empty()) {
      ws.htmlFile = entry;
      out.entry = entry;
      if (auto st = loadEntryText(root, entry, ws, true); !st) return Fail(st.error());
      return out;
    }
  }

  // Earlier names win, so files/index.html beats index.html. If the scan finds nothing either, the
  // entry and the open file are empty.
  auto found = discoverCanvasWorkspaceTextPath(
      root, {"files/index.html", "index.html", "files/README.md", "README.md", "files/readme.md", "readme.md"}, {});
  if (!found) return Fail(found.error());
  ws.htmlFile = *found;
  out.entry = *found;
  if (!found->empty()) {
    if (auto st = loadEntryText(root, *found, ws, true); !st) return Fail(st.error());
  }
  return out;
}

bool canvasSkippedFolderName(std::string_view name) {
  const std::string trimmed = TrimSpace(name);
  // Matches the whole name and its case: build is skipped, Build and builds are not.
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), trimmed) != kSkippedFolders.end();
}

bool shouldSkipBlankProjectEntry(std::string_view relativePath, bool isDir) {
  const std::string p = TrimSpace(relativePath);
  if (p.empty() || p == ".") return false;
  // Looks at the last segment, so files/build is skipped at any depth, whereas the system folders
  // below count only at the top level and only as folders.
  if (isDir && canvasSkippedFolderName(path::Base(p))) return true;
  if (p == ".quarnel" || p == "canvas" || p == "skills") return isDir;
  return false;
}

// ---- Creating the layout ----

Status CanvasService::initializeManagedProjectLocked(const CanvasProject& project) {
  auto dir = directories().projectDir(project.id);
  if (!dir) return Fail(dir.error());
  // The empty first item stands for the project folder itself.
  for (const char* sub : {"", ".quarnel", "files", "skills", "outputs", "canvas", "assets"}) {
    if (auto st = MkdirAll(path::Join({*dir, sub}), 0755); !st) return st;
  }
  canvasBlankProjectMetadata meta{project.id, project.name, project.projectType, project.createdAt};
  // Written last, because its folder .quarnel has to exist first.
  return writeJSONFileAtomic(path::Join({*dir, ".quarnel", "project.json"}), ordered_json(meta));
}

Status CanvasService::initializeBlankProjectLocked(const CanvasProject& project) {
  auto dir = directories().projectDir(project.id);
  if (!dir) return Fail(dir.error());
  // Creates the bare folder without metadata, so detectCanvasManagedProjectType answers "" for it
  // while it is empty.
  return MkdirAll(*dir, 0755);
}

}  // namespace quarnel::canvas

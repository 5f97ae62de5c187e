/*
 * Turns project records into a consistent form and moves image data between fuller and leaner
 * copies of them. Normalising works on its own copy, first converting legacy records and then
 * filling gaps, and later steps rely on what earlier ones set. The form for disk is built from a
 * clone, so the caller's record keeps the image data that the clone loses. Merging puts such data
 * back from a fuller record, and the refresh then derives the shown images from the version list,
 * so a merge has to come before it.
 */
#include "canvas/service/project.h"

#include <map>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas/preview/static_server.h"
#include "canvas/service/templates.h"
#include "canvas_tools/skills.h"

namespace quarnel::canvas {

namespace {

bool projectBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Legacy Vite React projects load as HTML projects; their React sources stay in `react`.
void normalizeLegacyReactProject(CanvasProject& p) {
  if (p.kind != "web" || p.projectType != "react") return;
  CanvasWorkspaceState& ws = p.workspace;
  const std::string reactFile = TrimSpace(ws.reactFile);
  if (ws.html.empty() && !ws.react.empty()) ws.html = ws.react;
  if (projectBlank(ws.htmlFile)) ws.htmlFile = reactFile;
  const std::string entry = TrimSpace(p.entryFile);
  // An entry file that named the React source follows the HTML file: with reactFile "App.jsx" and
  // htmlFile "page.html", entry "App.jsx" becomes "page.html". Any other non-blank entry is kept.
  if (entry.empty() || entry == reactFile) p.entryFile = firstNonEmptyString({ws.htmlFile, "index.html"});
  p.projectType = "html";
  // Filling an empty tab here also keeps the converted sources: normalizeCanvasProject replaces
  // the whole workspace when the tab is still empty after this step.
  if (ws.tab.empty() || ws.tab == "react") ws.tab = "html";
  ws.reactFile.clear();
}

// Zero and empty count as "not set", so a stored zoom or size of 0 cannot survive loading. A
// result mode other than "code" falls back to "image".
void normalizeImageDefaults(CanvasImageWorkspace& pm) {
  if (pm.tool.empty()) pm.tool = "rect";
  if (TrimSpace(pm.resultMode) != "code") pm.resultMode = "image";
  if (pm.z == 0) pm.z = 1;
  if (pm.w == 0) pm.w = 900;
  if (pm.h == 0) pm.h = 520;
  if (pm.next == 0) pm.next = 1;
  if (pm.imageSettings.depth.empty()) pm.imageSettings.depth = "standard";
  if (pm.imageSettings.smooth == 0) pm.imageSettings.smooth = 5;
}

void normalizeResultProposal(CanvasImageResultProposal& r) {
  r.canvasPath = TrimSpace(r.canvasPath);
  r.versionPath = TrimSpace(r.versionPath);
  // A recorded apply state wins; the rest only derives one for records without it. A version id
  // proves the result was applied and so outranks the status. Without one, " Approved " gives
  // "pending_apply" and an unknown or empty status gives "pending".
  if (!r.applyState.empty()) return;
  if (!projectBlank(r.versionId)) {
    r.applyState = "applied";
    return;
  }
  const std::string status = ToLower(TrimSpace(r.status));
  if (status == "approved") {
    r.applyState = "pending_apply";
  } else if (status == "rejected") {
    r.applyState = "rejected";
  } else {
    r.applyState = "pending";
  }
}

void normalizeSkill(CanvasProjectSkill& s) {
  s.scope = canvas_tools::normalizeCanvasSkillScope(s.scope);
  s.directory = TrimSpace(s.directory);
  s.skillPath = TrimSpace(s.skillPath);
  // The id is built from the already normalised scope and the directory's last element, so
  // "skills/draw" contributes "draw". When the directory yields no usable element, the skill's
  // name stands in, which is why the name is defaulted from the id only afterwards.
  if (s.id.empty()) {
    std::string name = path::Base(s.directory);
    if (s.directory.empty() || name == "." || name == "/") name = s.name;
    s.id = canvas_tools::canvasSkillID(s.scope, name);
  }
  if (s.name.empty()) s.name = s.id;
}

}  // namespace

bool canvasBareVersionAlwaysInGenerated(const std::string&) { return true; }

CanvasProject normalizeCanvasProject(CanvasProject p, const CanvasBareVersionInGenerated& bareInGenerated) {
  normalizeLegacyReactProject(p);
  CanvasWorkspaceState& ws = p.workspace;
  // A record without a workspace gets the whole starting workspace, whatever its kind.
  if (ws.tab.empty()) ws = defaultCanvasWorkspaceStateForLocale("zh-CN");
  // Maps are never absent in this representation, so there are no missing maps to fill.

  if (ws.markdownSplitRatio < 0) {
    ws.markdownSplitRatio = 0;
  } else if (ws.markdownSplitRatio > 0 && ws.markdownSplitRatio < 0.25) {
    ws.markdownSplitRatio = 0.25;
  } else if (ws.markdownSplitRatio > 0.75) {
    ws.markdownSplitRatio = 0.75;
  }

  for (auto& entry : ws.entries) {
    entry.path = TrimSpace(entry.path);
    entry.name = TrimSpace(entry.name);
    entry.kind = TrimSpace(entry.kind);
    entry.mimeType = TrimSpace(entry.mimeType);
    // Trimming comes first so that a name of spaces also falls back to the path: "docs/a.md" gives
    // "a.md".
    if (entry.name.empty()) entry.name = path::Base(entry.path);
    if (entry.kind.empty()) entry.kind = "file";
  }

  CanvasImageWorkspace& pm = ws.pm;
  normalizeImageDefaults(pm);

  // Rebuilds a lost image path, but only with evidence of an original: inline image data or a
  // version labelled as one. The path is empty here, so the version check can succeed by label
  // alone. An image name "in/cat.png" gives "generated/cat.png".
  if (pm.imagePath.empty() && !pm.imageName.empty()) {
    bool hasOriginal = !projectBlank(pm.img);
    for (const auto& v : pm.versions) {
      if (hasOriginal) break;
      hasOriginal = isOriginalCanvasImageVersion(pm.imagePath, v);
    }
    if (hasOriginal) pm.imagePath = path::Join({"generated", path::Base(pm.imageName)});
  }
  if (bareInGenerated) {
    for (auto& v : pm.versions) {
      if (!v.filePath.empty() && v.filePath.find('/') == std::string::npos && bareInGenerated(v.filePath)) {
        v.filePath = path::Join({"generated", v.filePath});
      }
    }
  }

  for (auto& r : p.pendingResultProposals) normalizeResultProposal(r);
  for (auto& s : p.skills) normalizeSkill(s);
  return p;
}

bool canvasPathIsTemporaryDirectory(std::string_view canvasID, std::string_view rootPath) {
  const std::string id = TrimSpace(canvasID);
  const std::string root = TrimSpace(rootPath);
  if (id.empty() || root.empty()) return false;
  const std::string clean = path::Clean(root);
  const std::string last = path::Base(clean);
  if (last == id) return true;
  // For id "ab12", both "/data/ab12" and "/data/ab12/workspace" count as temporary, while
  // "/data/ab12/src" does not.
  return last == "workspace" && path::Base(path::Dir(clean)) == id;
}

CanvasProject cloneCanvasProject(const CanvasProject& project) {
  CanvasProject copy = project;  // every map and list is copied with the record
  // Recomputed on every clone, so a value stored in the source record is ignored.
  copy.canMigrateDirectory = !copy.directoryMigrated && canvasPathIsTemporaryDirectory(copy.id, copy.rootPath);
  return copy;
}

CanvasProject sanitizeCanvasProjectForState(const CanvasProject& project) {
  CanvasProject copy = cloneCanvasProject(project);
  copy.workspace.entries.clear();
  // The capability opens the running preview to whoever reads it; it dies with the server,
  // so a state file has no use for it.
  if (!copy.preview.url.empty()) copy.preview.url = canvasPreviewURLWithoutCapability(copy.preview.url);
  if (copy.kind == "image") {
    copy.workspace.pm.img.clear();
    copy.workspace.pm.processedImg.clear();
    for (auto& v : copy.workspace.pm.versions) v.dataUrl.clear();
  }
  return copy;
}

void mergeCanvasImageWorkspaceBinaryFields(CanvasImageWorkspace& target, const CanvasImageWorkspace& source) {
  if (projectBlank(target.img) && !projectBlank(target.imagePath)) target.img = source.img;
  if (projectBlank(target.processedImg)) target.processedImg = source.processedImg;

  // The maps point into the source's versions, which must stay unchanged while they are in use. If
  // ids or paths repeat, the last version wins.
  std::map<std::string, const CanvasVersionEntry*> byID;
  std::map<std::string, const CanvasVersionEntry*> byPath;
  for (const auto& v : source.versions) {
    byID[v.id] = &v;
    const std::string p = TrimSpace(v.filePath);
    // Blank paths stay out of the map, so a target version without a path cannot pick up the data
    // of an unrelated one through the path lookup.
    if (!p.empty()) byPath[p] = &v;
  }
  for (auto& v : target.versions) {
    const CanvasVersionEntry* match = nullptr;
    // An id match takes precedence even when the file paths differ; the path is tried only for ids
    // the source lacks.
    if (auto it = byID.find(v.id); it != byID.end()) {
      match = it->second;
    } else if (auto pt = byPath.find(TrimSpace(v.filePath)); pt != byPath.end()) {
      match = pt->second;
    }
    if (match == nullptr) continue;
    if (projectBlank(v.filePath) && !projectBlank(match->filePath)) v.filePath = match->filePath;
    if (projectBlank(v.dataUrl)) v.dataUrl = match->dataUrl;
    if (projectBlank(v.mimeType)) v.mimeType = match->mimeType;
  }

  std::map<std::string, const CanvasAdditionalImage*> images;
  for (const auto& image : source.additionalImages) images[image.id] = &image;
  for (auto& image : target.additionalImages) {
    auto it = images.find(image.id);
    if (it == images.end()) continue;
    if (projectBlank(image.dataUrl)) image.dataUrl = it->second->dataUrl;
    if (projectBlank(image.mimeType)) image.mimeType = it->second->mimeType;
  }
}

bool isOriginalCanvasImageVersion(std::string_view imagePath, const CanvasVersionEntry& version) {
  const std::string p = TrimSpace(imagePath);
  if (!p.empty() && p == TrimSpace(version.filePath)) return true;
  // Lower-casing lets "Original" match, and the search accepts the word anywhere in the label.
  const std::string label = ToLower(TrimSpace(version.label));
  return label.find("原图") != std::string::npos || label.find("original") != std::string::npos;
}

void refreshImageWorkspaceDerivedFields(CanvasProject& project) {
  if (project.kind != "image") return;
  CanvasImageWorkspace& pm = project.workspace.pm;
  const std::string imagePath = TrimSpace(pm.imagePath);
  const bool imgEmpty = projectBlank(pm.img);

  std::string originalID;
  std::string candidate;
  for (auto& v : pm.versions) {
    // The trimmed path is stored back into the version. If several versions share the image path,
    // the last gives the original's id, while the first with data supplies the candidate for a
    // blank `img`.
    v.filePath = TrimSpace(v.filePath);
    if (v.filePath.empty() || v.filePath != imagePath) continue;
    originalID = v.id;
    if (imgEmpty && candidate.empty() && !projectBlank(v.dataUrl)) candidate = v.dataUrl;
  }

  if (projectBlank(pm.currentVersionId) && !pm.versions.empty()) pm.currentVersionId = pm.versions.front().id;

  std::string currentData;
  std::string currentPath;
  for (const auto& v : pm.versions) {
    if (v.id != pm.currentVersionId) continue;
    currentData = TrimSpace(v.dataUrl);
    currentPath = TrimSpace(v.filePath);
    break;
  }

  if (projectBlank(pm.img) && !candidate.empty()) pm.img = candidate;

  // The path test also catches a current version that shares the original's file but is not the
  // one whose id was kept above.
  const bool currentIsOriginal =
      (!pm.currentVersionId.empty() && pm.currentVersionId == originalID) ||
      (!currentPath.empty() && !imagePath.empty() && currentPath == imagePath);
  // Rebuilt on each call, so an older value does not linger. With image path "generated/a.png",
  // selecting a version at "generated/b.png" shows that version's data; selecting the original, an
  // unknown id or a version without data leaves this empty.
  pm.processedImg = (currentData.empty() || currentIsOriginal) ? std::string() : currentData;
}

}  // namespace quarnel::canvas

// Generated pictures of an image canvas: each one becomes a new current version of the main
// image, kept as a file of the project, shown as the processed image, with the list of
// generated versions capped. This runs under the service lock, so a picture named inside the
// canvas is checked for containment with links resolved (the project lock cannot be taken
// here) and opened without following a final link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/workspace/beneath_write.h"
#include "canvas/workspace/image.h"
#include "canvas/service/project.h"
#include "canvas/workspace/saves.h"
#include "canvas/canvas_service.h"
#include "canvas/workspace/project_saves.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mime.h"
#include "canvas_tools/relative_path.h"
#include "canvas_tools/path_containment.h"

namespace quarnel::canvas {

// The first three keys are written even when empty; the other four are left out when empty, and
// from_json reads a missing key back as an empty string.
void to_json(ordered_json& j, const CanvasGeneratedResultRequest& v) {
  j = ordered_json::object();
  j["targetImageId"] = v.targetImageId;
  j["mimeType"] = v.mimeType;
  j["imageBase64"] = v.imageBase64;
  if (!v.canvasPath.empty()) j["canvasPath"] = v.canvasPath;
  if (!v.sourceFileRef.empty()) j["sourceFileRef"] = v.sourceFileRef;
  if (!v.sourceClient.empty()) j["sourceClient"] = v.sourceClient;
  if (!v.note.empty()) j["note"] = v.note;
}

// Goes through the ordered form and its text so that the rule on omitted keys lives in one place.
void to_json(json& j, const CanvasGeneratedResultRequest& v) {
  ordered_json o;
  to_json(o, v);
  j = json::parse(o.dump());
}

// Lenient on purpose of the reader: a missing key or a value that is not a string, such as a
// number for "mimeType", becomes an empty string instead of an exception. The import then treats
// it as not given.
void from_json(const json& j, CanvasGeneratedResultRequest& v) {
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  v.targetImageId = text("targetImageId");
  v.mimeType = text("mimeType");
  v.imageBase64 = text("imageBase64");
  v.canvasPath = text("canvasPath");
  v.sourceFileRef = text("sourceFileRef");
  v.sourceClient = text("sourceClient");
  v.note = text("note");
}

// Keeps the order and caps the generated entries alone; versions of the original picture stay
// wherever they stand and do not count. With limit 2, the list g3, g2, original, g1 becomes g3,
// g2, original. A limit below 1 means no cap.
std::vector<CanvasVersionEntry> canvasTrimGeneratedVersions(std::vector<CanvasVersionEntry> versions,
                                                            std::string_view imagePath, int limit) {
  if (limit < 1 || versions.empty()) return versions;
  std::vector<CanvasVersionEntry> kept;
  kept.reserve(versions.size());
  int generated = 0;
  for (auto& version : versions) {
    if (isOriginalCanvasImageVersion(TrimSpace(imagePath), version)) {
      kept.push_back(std::move(version));
    } else if (generated < limit) {
      ++generated;
      kept.push_back(std::move(version));
    }
  }
  return kept;
}

namespace {

// Writes the bytes as generated/<image-result id><ext> under the root; the relative path.
Result<std::string> writeGeneratedPicture(const std::string& root, std::string_view bytes, std::string_view ext) {
  // A fresh id gives each result its own file name, so a new picture does not replace the file of
  // an earlier version.
  auto id = randomID("image-result");
  if (!id) return Fail(id.error());
  const std::string rel = "generated/" + *id + std::string(ext);
  // Through the folder's handle opened beneath the root: a "generated" swapped for a link
  // leading out is refused, never written through.
  if (auto written = replaceCanvasFileBeneath(root, rel, bytes, 0644); !written) return Fail(written.error());
  return rel;
}

}  // namespace

// Works on its own copy of the project and returns it with the new version; caching, logging and
// saving are left to the caller, which holds the service lock. The picture comes from the first
// source given, in the order canvasPath, sourceFileRef, imageBase64, and a failure in one source
// does not fall through to the next.
Result<std::pair<CanvasProject, CanvasVersionEntry>> CanvasProjectSaves::importGeneratedResultLocked(
    CanvasProject project, const CanvasGeneratedResultRequest& request) {
  if (project.kind != "image") return Fail("当前画布不是图片画布");
  CanvasImageWorkspace& pm = project.workspace.pm;
  const std::string imageID = TrimSpace(pm.imageId);
  // An empty target means the canvas's present main image. A given id must match it, so a result
  // made for an image since replaced is refused.
  const std::string target = firstNonEmptyString({request.targetImageId, imageID});
  if (imageID.empty() || target.empty() || imageID != target) return Fail("target image not found");

  std::string root = project.rootPath;
  if (TrimSpace(root).empty()) {
    auto dir = canvas_.directories().projectDir(project.id);
    if (!dir) return Fail(dir.error());
    root = *dir;
  }

  std::string bytes;
  std::string mimeType;
  std::string filePath;
  if (const std::string canvasPath = TrimSpace(request.canvasPath); !canvasPath.empty()) {
    auto rel = canvas_tools::normalizeCanvasRelativePath(canvasPath);
    if (!rel) return Fail(Error::Wrap("invalid canvas path: ", rel.error()));
    auto file = safeJoin(root, {*rel});
    if (!file) return Fail(file.error());
    if (auto inside = canvas_tools::ensureCanvasResolvedPathWithinRoot(root, *file); !inside) {
      return Fail(Error::Wrap("invalid canvas path: ", inside.error()));
    }
    auto data = readCanvasPictureBeneathRoot(root, *rel);
    if (!data) return Fail(Error::Wrap("读取画布图片失败: ", data.error()));
    // Missing, not a regular file, or a link out of the project.
    if (!*data) return Fail(Error::Wrap("读取画布图片失败: ", Error::System("open", *file, ENOENT)));
    bytes = std::move(**data);
    // The type named in the request wins over the one detected from the name and bytes; PNG is the
    // last resort.
    mimeType = canvas_tools::canvasNormalizeMIMEType(
        firstNonEmptyString({request.mimeType, canvas_tools::canvasDetectImportedMIMEType(path::Base(*file), bytes)}));
    if (mimeType.empty()) mimeType = "image/png";
    // A picture already in the canvas is not copied: the version points at the existing file,
    // while the other two sources write a new one under generated/.
    filePath = *rel;
  } else if (const std::string ref = TrimSpace(request.sourceFileRef); !ref.empty()) {
    auto payload = canvas_tools::canvasLoadImportedFileRef(canvas_.rootDir(), {ref, "generated/incoming-result", 0});
    if (!payload) return Fail(payload.error());
    bytes = std::move(payload->Data);
    mimeType = canvas_tools::canvasNormalizeMIMEType(firstNonEmptyString(
        {request.mimeType, payload->MIMEType, canvas_tools::canvasDetectImportedMIMEType(payload->Name, bytes)}));
    if (mimeType.empty()) mimeType = "image/png";
    // The extension follows the final type first, then the name of the payload, then ".png". The
    // file is written before the record changes, so a failed write returns with no version added.
    auto written = writeGeneratedPicture(root, bytes, canvasFirstExtensionForMIME(mimeType, path::Ext(payload->Name)));
    if (!written) return Fail(written.error());
    filePath = *written;
  } else if (!TrimSpace(request.imageBase64).empty()) {
    // For a base64 data URL the type in its header wins over request.mimeType; for bare base64 the
    // request's type is used, or PNG when it is empty.
    auto decoded = decodeCanvasImagePayload(request.imageBase64, request.mimeType);
    if (!decoded) return Fail(decoded.error());
    bytes = std::move(decoded->bytes);
    mimeType = decoded->mimeType;
    auto written = writeGeneratedPicture(root, bytes, canvasFirstExtensionForMIME(mimeType, ".png"));
    if (!written) return Fail(written.error());
    filePath = *written;
  } else {
    return Fail("缺少图片结果数据");
  }

  auto versionID = randomID("version");
  if (!versionID) return Fail(versionID.error());
  CanvasVersionEntry version;
  version.id = *versionID;
  version.kind = "image";
  version.label = firstNonEmptyString({request.note, "AI 生成结果"});
  version.filePath = filePath;
  version.dataUrl = "data:" + mimeType + ";base64," + Base64Encode(bytes);
  version.mimeType = mimeType;
  version.sourceClient = request.sourceClient;
  version.createdAt = FormatRFC3339(canvas_.clock().Now());
  version.applied = true;

  // processedImg, the front of the version list and currentVersionId describe the same version and
  // have to change together, or the view would show one picture while another is marked current.
  pm.processedImg = version.dataUrl;
  pm.versions.insert(pm.versions.begin(), version);
  // Trimming after the insertion at the front makes the new version count first, so it survives
  // and the entries furthest back fall out. Trimming removes list entries and leaves their files
  // on disk.
  pm.versions = canvasTrimGeneratedVersions(std::move(pm.versions), TrimSpace(pm.imagePath),
                                            kCanvasGeneratedVersionLimit);
  pm.currentVersionId = version.id;
  project.updatedAt = version.createdAt;
  return std::pair{std::move(project), std::move(version)};
}

// Holds the state lock from the lookup of the current project to the event, so the project read
// here is the one the picture is added to.
Result<CanvasProject> CanvasProjectSaves::ImportGeneratedResult(const CanvasGeneratedResultRequest& request) {
  std::unique_lock lock(canvas_.core().stateMutex());
  auto current = canvas_.currentProjectLocked();
  if (!current) return Fail(current.error());
  if (current->kind != "image") return Fail("当前画布不是图片画布");
  auto imported = importGeneratedResultLocked(std::move(*current), request);
  if (!imported) return Fail(imported.error());
  auto& [project, version] = *imported;
  // versionHistory is a separate list on the project and receives the version too; the cap above
  // applies to pm.versions alone.
  project.versionHistory.insert(project.versionHistory.begin(), version);
  // The cache, the recent list and the log are updated ahead of the save so that the saved state
  // includes all three.
  canvas_.core().projectsLocked()[project.id] = project;
  canvas_.touchRecentLocked(project);
  CanvasLogEntry entry;
  entry.id = randomID("canvas-log").value_or("");
  entry.time = FormatRFC3339(canvas_.clock().Now());
  entry.toolName = "CanvasImportGeneratedResult";
  entry.callType = "image_result";
  entry.result = "imported";
  entry.canvasId = project.id;
  entry.sourceClient = request.sourceClient;
  canvas_.callRecord().appendLogLocked(std::move(entry));
  // The event and the result describe this import from a local copy rather than from the cached
  // entry.
  const CanvasProject stored = project;
  // A failed save returns before the event, so listeners hear of an import after it has been
  // stored.
  if (auto saved = canvas_.saveStateLocked(); !saved) return Fail(saved.error());
  canvas_.emitCanvasWorkspaceEventLocked("generated_result_imported", stored);
  return cloneCanvasProject(stored);
}

}  // namespace quarnel::canvas

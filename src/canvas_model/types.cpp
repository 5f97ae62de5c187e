#include "canvas_model/types.h"

#include <stdexcept>

#include <fmt/format.h>

namespace quarnel::canvas {

namespace {

// Writes keys in call order; `omit` leaves a key out when its value is empty, false or zero.
template <class J>
struct Writer {
  J& j;
  template <class V>
  void always(const char* key, const V& v) {
    j[key] = v;
  }
  void omit(const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  }
  void omit(const char* key, bool v) {
    if (v) j[key] = v;
  }
  void omit(const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  }
  void omit(const char* key, uint64_t v) {
    if (v != 0) j[key] = v;
  }
  void omit(const char* key, double v) {
    if (v != 0) j[key] = v;
  }
  template <class V>
  void omit(const char* key, const std::vector<V>& v) {
    if (!v.empty()) j[key] = v;
  }
  template <class V>
  void omit(const char* key, const std::map<std::string, V>& v) {
    if (!v.empty()) j[key] = v;
  }
};

template <class J>
Writer<J> writing(J& j) {
  j = J::object();
  return Writer<J>{j};
}

// Reads a key into the field when present and not null; a value of the wrong type fails.
template <class J>
struct Reader {
  const J& j;
  template <class V>
  void operator()(const char* key, V& out) const {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    it->get_to(out);
  }
};

template <class J>
Reader<J> reading(const J& j, const char* record) {
  if (!j.is_object()) {
    throw std::invalid_argument(fmt::format("json: cannot read {} into {}", j.type_name(), record));
  }
  return Reader<J>{j};
}

// ---- writers and readers, one pair per record ----

template <class J>
void write(J& j, const CanvasWorkspaceEntry& v) {
  auto w = writing(j);
  w.always("path", v.path);
  w.always("name", v.name);
  w.always("kind", v.kind);
  w.omit("mimeType", v.mimeType);
  w.omit("size", v.size);
  w.omit("revision", v.revision);
  w.always("text", v.text);
}
template <class J>
void read(const J& j, CanvasWorkspaceEntry& v) {
  auto r = reading(j, "CanvasWorkspaceEntry");
  r("path", v.path);
  r("name", v.name);
  r("kind", v.kind);
  r("mimeType", v.mimeType);
  r("size", v.size);
  r("revision", v.revision);
  r("text", v.text);
}

template <class J>
void write(J& j, const CanvasDirtyState& v) {
  auto w = writing(j);
  w.omit("html", v.html);
  w.omit("react", v.react);
}
template <class J>
void read(const J& j, CanvasDirtyState& v) {
  auto r = reading(j, "CanvasDirtyState");
  r("html", v.html);
  r("react", v.react);
}

template <class J>
void write(J& j, const CanvasImageAnnotation& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.always("type", v.type);
  w.always("x", v.x);
  w.always("y", v.y);
  w.always("w", v.w);
  w.always("h", v.h);
  w.omit("desc", v.desc);
  w.omit("qrContent", v.qrContent);
  w.omit("qrMode", v.qrMode);
  w.omit("qrDark", v.qrDark);
  w.omit("qrLight", v.qrLight);
  w.omit("qrMargin", v.qrMargin);
  w.omit("qrEcc", v.qrEcc);
  w.omit("qrShape", v.qrShape);
  w.omit("qrBorderRadius", v.qrBorderRadius);
  w.omit("qrTransparent", v.qrTransparent);
  w.omit("qrShadow", v.qrShadow);
  w.omit("qrSrc", v.qrSrc);
}
template <class J>
void read(const J& j, CanvasImageAnnotation& v) {
  auto r = reading(j, "CanvasImageAnnotation");
  r("id", v.id);
  r("type", v.type);
  r("x", v.x);
  r("y", v.y);
  r("w", v.w);
  r("h", v.h);
  r("desc", v.desc);
  r("qrContent", v.qrContent);
  r("qrMode", v.qrMode);
  r("qrDark", v.qrDark);
  r("qrLight", v.qrLight);
  r("qrMargin", v.qrMargin);
  r("qrEcc", v.qrEcc);
  r("qrShape", v.qrShape);
  r("qrBorderRadius", v.qrBorderRadius);
  r("qrTransparent", v.qrTransparent);
  r("qrShadow", v.qrShadow);
  r("qrSrc", v.qrSrc);
}

template <class J>
void write(J& j, const CanvasSelection& v) {
  auto w = writing(j);
  w.omit("type", v.type);
  w.omit("id", v.id);
}
template <class J>
void read(const J& j, CanvasSelection& v) {
  auto r = reading(j, "CanvasSelection");
  r("type", v.type);
  r("id", v.id);
}

template <class J>
void write(J& j, const CanvasPercentRegion& v) {
  auto w = writing(j);
  w.always("x", v.x);
  w.always("y", v.y);
  w.always("width", v.width);
  w.always("height", v.height);
}
template <class J>
void read(const J& j, CanvasPercentRegion& v) {
  auto r = reading(j, "CanvasPercentRegion");
  r("x", v.x);
  r("y", v.y);
  r("width", v.width);
  r("height", v.height);
}

template <class J>
void write(J& j, const CanvasImageSettings& v) {
  auto w = writing(j);
  w.always("removeBg", v.removeBg);
  w.omit("depth", v.depth);
  w.omit("smooth", v.smooth);
}
template <class J>
void read(const J& j, CanvasImageSettings& v) {
  auto r = reading(j, "CanvasImageSettings");
  r("removeBg", v.removeBg);
  r("depth", v.depth);
  r("smooth", v.smooth);
}

template <class J>
void write(J& j, const CanvasVersionEntry& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.always("kind", v.kind);
  w.always("label", v.label);
  w.omit("filePath", v.filePath);
  w.omit("dataUrl", v.dataUrl);
  w.omit("mimeType", v.mimeType);
  w.omit("sourceClient", v.sourceClient);
  w.always("createdAt", v.createdAt);
  w.always("applied", v.applied);
}
template <class J>
void read(const J& j, CanvasVersionEntry& v) {
  auto r = reading(j, "CanvasVersionEntry");
  r("id", v.id);
  r("kind", v.kind);
  r("label", v.label);
  r("filePath", v.filePath);
  r("dataUrl", v.dataUrl);
  r("mimeType", v.mimeType);
  r("sourceClient", v.sourceClient);
  r("createdAt", v.createdAt);
  r("applied", v.applied);
}

template <class J>
void write(J& j, const CanvasAdditionalImage& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.omit("name", v.name);
  w.omit("dataUrl", v.dataUrl);
  w.omit("mimeType", v.mimeType);
  w.omit("width", v.width);
  w.omit("height", v.height);
  w.omit("items", v.items);
  w.omit("next", v.next);
}
template <class J>
void read(const J& j, CanvasAdditionalImage& v) {
  auto r = reading(j, "CanvasAdditionalImage");
  r("id", v.id);
  r("name", v.name);
  r("dataUrl", v.dataUrl);
  r("mimeType", v.mimeType);
  r("width", v.width);
  r("height", v.height);
  r("items", v.items);
  r("next", v.next);
}

template <class J>
void write(J& j, const CanvasImageWorkspace& v) {
  auto w = writing(j);
  w.omit("imageId", v.imageId);
  w.omit("imageName", v.imageName);
  w.omit("imagePath", v.imagePath);
  w.omit("img", v.img);
  w.omit("processedImg", v.processedImg);
  w.omit("resultMode", v.resultMode);
  w.omit("aiCodeTitle", v.aiCodeTitle);
  w.omit("aiCodeHtml", v.aiCodeHtml);
  w.omit("aiCodeUpdatedAt", v.aiCodeUpdatedAt);
  w.omit("aiCodeSourceClient", v.aiCodeSourceClient);
  w.always("tool", v.tool);
  w.always("z", v.z);
  w.always("w", v.w);
  w.always("h", v.h);
  w.omit("items", v.items);
  w.always("selection", v.selection);
  w.always("next", v.next);
  w.always("imageSettings", v.imageSettings);
  w.omit("versions", v.versions);
  w.omit("currentVersionId", v.currentVersionId);
  w.omit("additionalImages", v.additionalImages);
}
template <class J>
void read(const J& j, CanvasImageWorkspace& v) {
  auto r = reading(j, "CanvasImageWorkspace");
  r("imageId", v.imageId);
  r("imageName", v.imageName);
  r("imagePath", v.imagePath);
  r("img", v.img);
  r("processedImg", v.processedImg);
  r("resultMode", v.resultMode);
  r("aiCodeTitle", v.aiCodeTitle);
  r("aiCodeHtml", v.aiCodeHtml);
  r("aiCodeUpdatedAt", v.aiCodeUpdatedAt);
  r("aiCodeSourceClient", v.aiCodeSourceClient);
  r("tool", v.tool);
  r("z", v.z);
  r("w", v.w);
  r("h", v.h);
  r("items", v.items);
  r("selection", v.selection);
  r("next", v.next);
  r("imageSettings", v.imageSettings);
  r("versions", v.versions);
  r("currentVersionId", v.currentVersionId);
  r("additionalImages", v.additionalImages);
}

template <class J>
void write(J& j, const CanvasWorkspaceState& v) {
  auto w = writing(j);
  w.always("tab", v.tab);
  w.omit("htmlFile", v.htmlFile);
  w.omit("reactFile", v.reactFile);
  w.omit("html", v.html);
  w.omit("react", v.react);
  w.omit("entries", v.entries);
  w.always("dirty", v.dirty);
  w.always("pm", v.pm);
  w.omit("logs", v.logs);
  w.omit("markdownSplitRatio", v.markdownSplitRatio);
}
template <class J>
void read(const J& j, CanvasWorkspaceState& v) {
  auto r = reading(j, "CanvasWorkspaceState");
  r("tab", v.tab);
  r("htmlFile", v.htmlFile);
  r("reactFile", v.reactFile);
  r("html", v.html);
  r("react", v.react);
  r("entries", v.entries);
  r("dirty", v.dirty);
  r("pm", v.pm);
  r("logs", v.logs);
  r("markdownSplitRatio", v.markdownSplitRatio);
}

template <class J>
void write(J& j, const CanvasProjectSkill& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.always("scope", v.scope);
  w.always("name", v.name);
  w.omit("displayName", v.displayName);
  w.always("directory", v.directory);
  w.always("skillPath", v.skillPath);
  w.omit("summary", v.summary);
  w.omit("source", v.source);
  w.omit("marketSkillId", v.marketSkillId);
  w.omit("version", v.version);
  w.omit("importedAt", v.importedAt);
  w.omit("installedAt", v.installedAt);
  w.omit("updatedAt", v.updatedAt);
  w.omit("installSequence", v.installSequence);
  w.omit("packageSha256", v.packageSha256);
  w.always("selected", v.selected);
}
template <class J>
void read(const J& j, CanvasProjectSkill& v) {
  auto r = reading(j, "CanvasProjectSkill");
  r("id", v.id);
  r("scope", v.scope);
  r("name", v.name);
  r("displayName", v.displayName);
  r("directory", v.directory);
  r("skillPath", v.skillPath);
  r("summary", v.summary);
  r("source", v.source);
  r("marketSkillId", v.marketSkillId);
  r("version", v.version);
  r("importedAt", v.importedAt);
  r("installedAt", v.installedAt);
  r("updatedAt", v.updatedAt);
  r("installSequence", v.installSequence);
  r("packageSha256", v.packageSha256);
  r("selected", v.selected);
}

template <class J>
void write(J& j, const CanvasPatchProposal& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.omit("canvasId", v.canvasId);
  w.always("kind", v.kind);
  w.always("status", v.status);
  w.omit("sourceClient", v.sourceClient);
  w.omit("summary", v.summary);
  w.always("patch", v.patch);
  w.omit("affectedFiles", v.affectedFiles);
  w.omit("updatedFiles", v.updatedFiles);
  w.always("createdAt", v.createdAt);
  w.omit("decidedAt", v.decidedAt);
}
template <class J>
void read(const J& j, CanvasPatchProposal& v) {
  auto r = reading(j, "CanvasPatchProposal");
  r("id", v.id);
  r("canvasId", v.canvasId);
  r("kind", v.kind);
  r("status", v.status);
  r("sourceClient", v.sourceClient);
  r("summary", v.summary);
  r("patch", v.patch);
  r("affectedFiles", v.affectedFiles);
  r("updatedFiles", v.updatedFiles);
  r("createdAt", v.createdAt);
  r("decidedAt", v.decidedAt);
}

template <class J>
void write(J& j, const CanvasImageEditProposal& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.omit("canvasId", v.canvasId);
  w.always("kind", v.kind);
  w.always("status", v.status);
  w.omit("sourceClient", v.sourceClient);
  w.always("targetImageId", v.targetImageId);
  w.omit("editType", v.editType);
  w.always("region", v.region);
  w.always("instruction", v.instruction);
  w.always("preserveOutsideRegion", v.preserveOutsideRegion);
  w.always("createdAt", v.createdAt);
  w.omit("decidedAt", v.decidedAt);
}
template <class J>
void read(const J& j, CanvasImageEditProposal& v) {
  auto r = reading(j, "CanvasImageEditProposal");
  r("id", v.id);
  r("canvasId", v.canvasId);
  r("kind", v.kind);
  r("status", v.status);
  r("sourceClient", v.sourceClient);
  r("targetImageId", v.targetImageId);
  r("editType", v.editType);
  r("region", v.region);
  r("instruction", v.instruction);
  r("preserveOutsideRegion", v.preserveOutsideRegion);
  r("createdAt", v.createdAt);
  r("decidedAt", v.decidedAt);
}

template <class J>
void write(J& j, const CanvasImageResultProposal& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.omit("canvasId", v.canvasId);
  w.always("kind", v.kind);
  w.always("status", v.status);
  w.omit("sourceClient", v.sourceClient);
  w.always("targetImageId", v.targetImageId);
  w.always("mimeType", v.mimeType);
  w.omit("imageBase64", v.imageBase64);
  w.omit("canvasPath", v.canvasPath);
  w.omit("sourceFileRef", v.sourceFileRef);
  w.omit("note", v.note);
  w.always("createdAt", v.createdAt);
  w.omit("decidedAt", v.decidedAt);
  w.omit("versionId", v.versionId);
  w.omit("versionPath", v.versionPath);
  w.omit("applyState", v.applyState);
  w.omit("applyError", v.applyError);
}
template <class J>
void read(const J& j, CanvasImageResultProposal& v) {
  auto r = reading(j, "CanvasImageResultProposal");
  r("id", v.id);
  r("canvasId", v.canvasId);
  r("kind", v.kind);
  r("status", v.status);
  r("sourceClient", v.sourceClient);
  r("targetImageId", v.targetImageId);
  r("mimeType", v.mimeType);
  r("imageBase64", v.imageBase64);
  r("canvasPath", v.canvasPath);
  r("sourceFileRef", v.sourceFileRef);
  r("note", v.note);
  r("createdAt", v.createdAt);
  r("decidedAt", v.decidedAt);
  r("versionId", v.versionId);
  r("versionPath", v.versionPath);
  r("applyState", v.applyState);
  r("applyError", v.applyError);
}

template <class J>
void write(J& j, const CanvasPreviewStatus& v) {
  auto w = writing(j);
  w.always("mode", v.mode);
  w.omit("url", v.url);
  w.omit("srcDoc", v.srcDoc);
  w.always("ready", v.ready);
  w.omit("message", v.message);
  w.omit("buildErrors", v.buildErrors);
  w.omit("logs", v.logs);
}
template <class J>
void read(const J& j, CanvasPreviewStatus& v) {
  auto r = reading(j, "CanvasPreviewStatus");
  r("mode", v.mode);
  r("url", v.url);
  r("srcDoc", v.srcDoc);
  r("ready", v.ready);
  r("message", v.message);
  r("buildErrors", v.buildErrors);
  r("logs", v.logs);
}

template <class J>
void write(J& j, const CanvasProject& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.always("name", v.name);
  w.always("kind", v.kind);
  w.always("projectType", v.projectType);
  w.omit("rootPath", v.rootPath);
  w.omit("managedRootPath", v.managedRootPath);
  w.omit("directoryMigrated", v.directoryMigrated);
  w.always("canMigrateDirectory", v.canMigrateDirectory);
  w.omit("entryFile", v.entryFile);
  w.always("createdAt", v.createdAt);
  w.always("updatedAt", v.updatedAt);
  w.always("lastOpenedAt", v.lastOpenedAt);
  w.always("workspace", v.workspace);
  w.omit("skills", v.skills);
  w.omit("pendingPatchProposals", v.pendingPatchProposals);
  w.omit("pendingImageProposals", v.pendingImageProposals);
  w.omit("pendingResultProposals", v.pendingResultProposals);
  w.omit("versionHistory", v.versionHistory);
  w.always("preview", v.preview);
}
template <class J>
void read(const J& j, CanvasProject& v) {
  auto r = reading(j, "CanvasProject");
  r("id", v.id);
  r("name", v.name);
  r("kind", v.kind);
  r("projectType", v.projectType);
  r("rootPath", v.rootPath);
  r("managedRootPath", v.managedRootPath);
  r("directoryMigrated", v.directoryMigrated);
  r("canMigrateDirectory", v.canMigrateDirectory);
  r("entryFile", v.entryFile);
  r("createdAt", v.createdAt);
  r("updatedAt", v.updatedAt);
  r("lastOpenedAt", v.lastOpenedAt);
  r("workspace", v.workspace);
  r("skills", v.skills);
  r("pendingPatchProposals", v.pendingPatchProposals);
  r("pendingImageProposals", v.pendingImageProposals);
  r("pendingResultProposals", v.pendingResultProposals);
  r("versionHistory", v.versionHistory);
  r("preview", v.preview);
}

template <class J>
void write(J& j, const CanvasLogEntry& v) {
  auto w = writing(j);
  w.always("id", v.id);
  w.omit("requestId", v.requestId);
  w.always("time", v.time);
  w.omit("publicUrl", v.publicUrl);
  w.omit("sourceClient", v.sourceClient);
  w.omit("toolName", v.toolName);
  w.omit("canvasId", v.canvasId);
  w.omit("filePath", v.filePath);
  w.omit("callType", v.callType);
  w.always("userConfirmed", v.userConfirmed);
  w.omit("result", v.result);
  w.omit("errorMessage", v.errorMessage);
  w.omit("responseBytes", v.responseBytes);
}
template <class J>
void read(const J& j, CanvasLogEntry& v) {
  auto r = reading(j, "CanvasLogEntry");
  r("id", v.id);
  r("requestId", v.requestId);
  r("time", v.time);
  r("publicUrl", v.publicUrl);
  r("sourceClient", v.sourceClient);
  r("toolName", v.toolName);
  r("canvasId", v.canvasId);
  r("filePath", v.filePath);
  r("callType", v.callType);
  r("userConfirmed", v.userConfirmed);
  r("result", v.result);
  r("errorMessage", v.errorMessage);
  r("responseBytes", v.responseBytes);
}

}  // namespace

#define QUARNEL_CANVAS_JSON_IMPL(T)                                 \
  void to_json(ordered_json& j, const T& v) { write(j, v); }        \
  void to_json(json& j, const T& v) { write(j, v); }                \
  void from_json(const json& j, T& v) { read(j, v); }               \
  void from_json(const ordered_json& j, T& v) { read(j, v); }

QUARNEL_CANVAS_JSON_IMPL(CanvasWorkspaceEntry)
QUARNEL_CANVAS_JSON_IMPL(CanvasDirtyState)
QUARNEL_CANVAS_JSON_IMPL(CanvasImageAnnotation)
QUARNEL_CANVAS_JSON_IMPL(CanvasSelection)
QUARNEL_CANVAS_JSON_IMPL(CanvasPercentRegion)
QUARNEL_CANVAS_JSON_IMPL(CanvasImageSettings)
QUARNEL_CANVAS_JSON_IMPL(CanvasVersionEntry)
QUARNEL_CANVAS_JSON_IMPL(CanvasAdditionalImage)
QUARNEL_CANVAS_JSON_IMPL(CanvasImageWorkspace)
QUARNEL_CANVAS_JSON_IMPL(CanvasWorkspaceState)
QUARNEL_CANVAS_JSON_IMPL(CanvasProjectSkill)
QUARNEL_CANVAS_JSON_IMPL(CanvasPatchProposal)
QUARNEL_CANVAS_JSON_IMPL(CanvasImageEditProposal)
QUARNEL_CANVAS_JSON_IMPL(CanvasImageResultProposal)
QUARNEL_CANVAS_JSON_IMPL(CanvasPreviewStatus)
QUARNEL_CANVAS_JSON_IMPL(CanvasProject)
QUARNEL_CANVAS_JSON_IMPL(CanvasLogEntry)

#undef QUARNEL_CANVAS_JSON_IMPL

}  // namespace quarnel::canvas

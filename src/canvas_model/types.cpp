/*
 * Turns the Canvas records into JSON and back from a single list of keys per record, so the writer
 * and the reader cannot drift apart in names or order. A public to_json or from_json calls write
 * or read, which builds a walker over the JSON value and hands it with the record to the matching
 * fields overload. That overload names the members one after another, and the walker does the
 * moving of data in its own direction. No state outlives a call. The macro at the end produces the
 * public functions for both JSON types.
 */
#include "canvas_model/types.h"

#include "canvas_model/json_walk.h"

namespace quarnel::canvas {

namespace {

// ---- the keys of each record, walked by the writer and by the reader ----

template <class F, Walked<CanvasWorkspaceEntry> V>
void fields(F& f, V& v) {
  f.always("path", v.path);
  f.always("name", v.name);
  f.always("kind", v.kind);
  f.omit("mimeType", v.mimeType);
  // An empty file has size 0 and so gets no "size" key; a reader gets the same 0 back from the
  // member's default.
  f.omit("size", v.size);
  f.omit("revision", v.revision);
  f.always("text", v.text);
}
// With no unsaved edits in either editor both maps are empty and neither key is written.
template <class F, Walked<CanvasDirtyState> V>
void fields(F& f, V& v) {
  f.omit("html", v.html);
  f.omit("react", v.react);
}
template <class F, Walked<CanvasImageAnnotation> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.always("type", v.type);
  // Zero is a real position, so the geometry is written even then: an annotation at the left edge
  // keeps "x": 0.
  f.always("x", v.x);
  f.always("y", v.y);
  f.always("w", v.w);
  f.always("h", v.h);
  f.omit("desc", v.desc);
  f.omit("qrContent", v.qrContent);
  f.omit("qrMode", v.qrMode);
  f.omit("qrDark", v.qrDark);
  f.omit("qrLight", v.qrLight);
  // A margin of 0 leaves no key, so JSON cannot tell a chosen 0 from a margin that was never set.
  f.omit("qrMargin", v.qrMargin);
  f.omit("qrEcc", v.qrEcc);
  f.omit("qrShape", v.qrShape);
  f.omit("qrBorderRadius", v.qrBorderRadius);
  f.omit("qrTransparent", v.qrTransparent);
  f.omit("qrShadow", v.qrShadow);
  f.omit("qrSrc", v.qrSrc);
}
template <class F, Walked<CanvasSelection> V>
void fields(F& f, V& v) {
  // A cleared selection, with an empty type and id 0, writes neither key, although the image
  // workspace still writes its "selection" key.
  f.omit("type", v.type);
  f.omit("id", v.id);
}
template <class F, Walked<CanvasPercentRegion> V>
void fields(F& f, V& v) {
  f.always("x", v.x);
  f.always("y", v.y);
  f.always("width", v.width);
  f.always("height", v.height);
}
template <class F, Walked<CanvasImageSettings> V>
void fields(F& f, V& v) {
  f.always("removeBg", v.removeBg);
  f.omit("depth", v.depth);
  f.omit("smooth", v.smooth);
}
template <class F, Walked<CanvasVersionEntry> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.always("kind", v.kind);
  f.always("label", v.label);
  f.omit("filePath", v.filePath);
  // The walk does not know whether its output goes to disk or to the interface. A data URL is
  // written whenever it is not empty, so code that saves an image canvas must clear it first.
  f.omit("dataUrl", v.dataUrl);
  f.omit("mimeType", v.mimeType);
  f.omit("sourceClient", v.sourceClient);
  f.always("createdAt", v.createdAt);
  f.always("applied", v.applied);
}
template <class F, Walked<CanvasAdditionalImage> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.omit("name", v.name);
  f.omit("dataUrl", v.dataUrl);
  f.omit("mimeType", v.mimeType);
  f.omit("width", v.width);
  f.omit("height", v.height);
  f.omit("items", v.items);
  f.omit("next", v.next);
}
template <class F, Walked<CanvasImageWorkspace> V>
void fields(F& f, V& v) {
  f.omit("imageId", v.imageId);
  f.omit("imageName", v.imageName);
  f.omit("imagePath", v.imagePath);
  f.omit("img", v.img);
  f.omit("processedImg", v.processedImg);
  f.omit("resultMode", v.resultMode);
  f.omit("aiCodeTitle", v.aiCodeTitle);
  f.omit("aiCodeHtml", v.aiCodeHtml);
  f.omit("aiCodeUpdatedAt", v.aiCodeUpdatedAt);
  f.omit("aiCodeSourceClient", v.aiCodeSourceClient);
  // The tool, the view numbers and the "next" counter are written even when empty or zero, unlike
  // the image data above them.
  f.always("tool", v.tool);
  f.always("z", v.z);
  f.always("w", v.w);
  f.always("h", v.h);
  f.omit("items", v.items);
  f.always("selection", v.selection);
  f.always("next", v.next);
  f.always("imageSettings", v.imageSettings);
  f.omit("versions", v.versions);
  f.omit("currentVersionId", v.currentVersionId);
  f.omit("additionalImages", v.additionalImages);
}
template <class F, Walked<CanvasWorkspaceState> V>
void fields(F& f, V& v) {
  f.always("tab", v.tab);
  f.omit("htmlFile", v.htmlFile);
  f.omit("reactFile", v.reactFile);
  // Reading makes a new text object for each non-empty file, so a project that went through JSON
  // shares no text with the one it came from. The two still compare equal, by their bytes.
  f.omit("html", v.html);
  f.omit("react", v.react);
  f.omit("entries", v.entries);
  f.always("dirty", v.dirty);
  f.always("pm", v.pm);
  f.omit("logs", v.logs);
  // Leaving out 0 loses nothing because 0 means unset, while a ratio of 0.5 is written. The range
  // is not checked here, so the code that sets the ratio has to keep to it.
  f.omit("markdownSplitRatio", v.markdownSplitRatio);
}
template <class F, Walked<CanvasProjectSkill> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.always("scope", v.scope);
  f.always("name", v.name);
  f.omit("displayName", v.displayName);
  f.always("directory", v.directory);
  f.always("skillPath", v.skillPath);
  f.omit("summary", v.summary);
  f.omit("source", v.source);
  f.omit("marketSkillId", v.marketSkillId);
  f.omit("version", v.version);
  f.omit("importedAt", v.importedAt);
  f.omit("installedAt", v.installedAt);
  f.omit("updatedAt", v.updatedAt);
  f.omit("installSequence", v.installSequence);
  f.omit("packageSha256", v.packageSha256);
  f.always("selected", v.selected);
}
template <class F, Walked<CanvasPatchProposal> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.omit("canvasId", v.canvasId);
  f.always("kind", v.kind);
  f.always("status", v.status);
  f.omit("sourceClient", v.sourceClient);
  f.omit("summary", v.summary);
  // The patch is written even when it is empty; the two file collections below disappear when they
  // hold nothing.
  f.always("patch", v.patch);
  f.omit("affectedFiles", v.affectedFiles);
  f.omit("updatedFiles", v.updatedFiles);
  f.always("createdAt", v.createdAt);
  f.omit("decidedAt", v.decidedAt);
}
template <class F, Walked<CanvasImageEditProposal> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.omit("canvasId", v.canvasId);
  f.always("kind", v.kind);
  f.always("status", v.status);
  f.omit("sourceClient", v.sourceClient);
  f.always("targetImageId", v.targetImageId);
  f.omit("editType", v.editType);
  f.always("region", v.region);
  f.always("instruction", v.instruction);
  // False is written out too, so a reader sees an explicit choice and need not rely on the
  // default.
  f.always("preserveOutsideRegion", v.preserveOutsideRegion);
  f.always("createdAt", v.createdAt);
  f.omit("decidedAt", v.decidedAt);
}
template <class F, Walked<CanvasImageResultProposal> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.omit("canvasId", v.canvasId);
  f.always("kind", v.kind);
  f.always("status", v.status);
  f.omit("sourceClient", v.sourceClient);
  f.always("targetImageId", v.targetImageId);
  f.always("mimeType", v.mimeType);
  // These three are left out independently of each other, and the walk does not require one of
  // them to be present.
  f.omit("imageBase64", v.imageBase64);
  f.omit("canvasPath", v.canvasPath);
  f.omit("sourceFileRef", v.sourceFileRef);
  f.omit("note", v.note);
  f.always("createdAt", v.createdAt);
  f.omit("decidedAt", v.decidedAt);
  f.omit("versionId", v.versionId);
  f.omit("versionPath", v.versionPath);
  f.omit("applyState", v.applyState);
  f.omit("applyError", v.applyError);
}
template <class F, Walked<CanvasPreviewStatus> V>
void fields(F& f, V& v) {
  f.always("mode", v.mode);
  f.omit("url", v.url);
  f.omit("srcDoc", v.srcDoc);
  f.always("ready", v.ready);
  f.omit("message", v.message);
  f.omit("buildErrors", v.buildErrors);
  f.omit("logs", v.logs);
}
template <class F, Walked<CanvasProject> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.always("name", v.name);
  f.always("kind", v.kind);
  f.always("projectType", v.projectType);
  f.omit("rootPath", v.rootPath);
  f.omit("managedRootPath", v.managedRootPath);
  f.omit("directoryMigrated", v.directoryMigrated);
  // The reader fills this like the other members, so a project taken from input needs the value
  // derived again before it is used.
  f.always("canMigrateDirectory", v.canMigrateDirectory);
  f.omit("entryFile", v.entryFile);
  f.always("createdAt", v.createdAt);
  f.always("updatedAt", v.updatedAt);
  f.always("lastOpenedAt", v.lastOpenedAt);
  // Written even for a record without a workspace, which is recognised by its empty tab and not by
  // a missing key.
  f.always("workspace", v.workspace);
  f.omit("skills", v.skills);
  f.omit("pendingPatchProposals", v.pendingPatchProposals);
  f.omit("pendingImageProposals", v.pendingImageProposals);
  f.omit("pendingResultProposals", v.pendingResultProposals);
  f.omit("versionHistory", v.versionHistory);
  f.always("preview", v.preview);
}
template <class F, Walked<CanvasLogEntry> V>
void fields(F& f, V& v) {
  f.always("id", v.id);
  f.omit("requestId", v.requestId);
  f.always("time", v.time);
  f.omit("publicUrl", v.publicUrl);
  f.omit("sourceClient", v.sourceClient);
  f.omit("toolName", v.toolName);
  f.omit("canvasId", v.canvasId);
  f.omit("filePath", v.filePath);
  f.omit("callType", v.callType);
  f.always("userConfirmed", v.userConfirmed);
  f.omit("result", v.result);
  f.omit("errorMessage", v.errorMessage);
  f.omit("responseBytes", v.responseBytes);
}

// The fields overloads live in the unnamed namespace, which argument-dependent lookup on the
// record type does not search. The overload for a new record must therefore stand above this
// template and the next one.
template <class J, class T>
void write(J& j, const T& v) {
  // The walker needs a name because fields takes it by non-const reference, to which a temporary
  // cannot bind.
  auto w = CanvasJSONWriting(j);
  // Here V is deduced as const T, in read as plain T; the Walked constraint has to admit both for
  // one key list to serve both directions.
  fields(w, v);
}
// The record argument is the type's name as the macro spells it, for example "CanvasProject". The
// target is not reset before the walk.
template <class J, class T>
void read(const J& j, T& v, const char* record) {
  auto r = CanvasJSONReading(j, record);
  fields(r, v);
}

}  // namespace

// These are ordinary functions in the records' own namespace, where the JSON library finds them by
// argument type. A new record needs its struct and declaration in the header, a fields overload
// above and a line in the list below.
#define QUARNEL_CANVAS_JSON_IMPL(T)                                 \
  void to_json(ordered_json& j, const T& v) { write(j, v); }        \
  void to_json(json& j, const T& v) { write(j, v); }                \
  void from_json(const json& j, T& v) { read(j, v, #T); }           \
  void from_json(const ordered_json& j, T& v) { read(j, v, #T); }

// The order of these lines does not matter, since the header has already declared the functions of
// all the records.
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

// The Canvas project record and every record nested in it. A project is a value: the service
// keeps one snapshot per project in its cache and hands out copies; a change reaches the
// service only when a copy is stored back and persisted. The texts of the workspace's files
// are immutable values shared between copies (shared_text.h): a copy costs no text, and a
// holder of one copy never sees a change made through another.
//
// JSON: keys in the declared order; keys marked "omit" are left out when empty, false or
// zero; maps are written with sorted keys. Reading ignores unknown keys and leaves absent or
// null keys at their defaults.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "canvas_model/shared_text.h"

namespace quarnel::canvas {

// One file or folder of a managed workspace listing; never written to disk.
struct CanvasWorkspaceEntry {
  std::string path;      // relative path
  std::string name;      // last path element
  std::string kind;      // "file" or "dir"
  std::string mimeType;  // omit
  int64_t size = 0;      // omit; bytes
  std::string revision;  // omit; modification time in Unix nanoseconds, ":" and the size
  bool text = false;     // the editors accept the file as text

  bool operator==(const CanvasWorkspaceEntry&) const = default;
};

// Files with unsaved edits in the HTML and the legacy React editor.
struct CanvasDirtyState {
  std::map<std::string, bool> html;   // omit
  std::map<std::string, bool> react;  // omit

  bool operator==(const CanvasDirtyState&) const = default;
};

struct CanvasImageAnnotation {
  int64_t id = 0;
  std::string type;
  double x = 0, y = 0, w = 0, h = 0;  // fractions of the image's width and height
  std::string desc;                   // omit
  // QR-code settings of a QR annotation, all omit.
  std::string qrContent, qrMode, qrDark, qrLight;
  int64_t qrMargin = 0;
  std::string qrEcc, qrShape;
  int64_t qrBorderRadius = 0;
  bool qrTransparent = false;
  std::string qrShadow, qrSrc;

  bool operator==(const CanvasImageAnnotation&) const = default;
};

struct CanvasSelection {
  std::string type;  // omit
  int64_t id = 0;    // omit

  bool operator==(const CanvasSelection&) const = default;
};

struct CanvasPercentRegion {
  double x = 0, y = 0, width = 0, height = 0;

  bool operator==(const CanvasPercentRegion&) const = default;
};

struct CanvasImageSettings {
  bool removeBg = false;  // always written
  std::string depth;      // omit; preset name
  double smooth = 0;      // omit

  bool operator==(const CanvasImageSettings&) const = default;
};

struct CanvasVersionEntry {
  std::string id;
  std::string kind;
  std::string label;
  std::string filePath;      // omit; inside "generated" or "versions"
  std::string dataUrl;       // omit; never written to disk for image canvases
  std::string mimeType;      // omit
  std::string sourceClient;  // omit
  std::string createdAt;
  bool applied = false;

  bool operator==(const CanvasVersionEntry&) const = default;
};

struct CanvasAdditionalImage {
  std::string id;
  std::string name;      // omit
  std::string dataUrl;   // omit
  std::string mimeType;  // omit
  int64_t width = 0;     // omit; pixels
  int64_t height = 0;    // omit; pixels
  std::vector<CanvasImageAnnotation> items;  // omit
  int64_t next = 0;                          // omit

  bool operator==(const CanvasAdditionalImage&) const = default;
};

// The image-canvas state of a workspace.
struct CanvasImageWorkspace {
  std::string imageId;             // omit
  std::string imageName;           // omit
  std::string imagePath;           // omit; project-relative path of the original image
  std::string img;                 // omit; original image as a data URL; never written to disk
  std::string processedImg;        // omit; current version's data URL unless it is the original
  std::string resultMode;          // omit; "image" or "code"
  std::string aiCodeTitle;         // omit
  std::string aiCodeHtml;          // omit
  std::string aiCodeUpdatedAt;     // omit
  std::string aiCodeSourceClient;  // omit
  std::string tool;
  double z = 0;
  double w = 0;
  double h = 0;
  std::vector<CanvasImageAnnotation> items;  // omit
  CanvasSelection selection;
  int64_t next = 0;
  CanvasImageSettings imageSettings;
  std::vector<CanvasVersionEntry> versions;  // omit
  std::string currentVersionId;              // omit
  std::vector<CanvasAdditionalImage> additionalImages;  // omit

  bool operator==(const CanvasImageWorkspace&) const = default;
};

// The editor state the interface pushes and reads back.
struct CanvasWorkspaceState {
  std::string tab;  // an empty tab means the record has no workspace
  std::string htmlFile;   // omit
  std::string reactFile;  // omit; legacy
  canvasTextMap html;   // omit; relative path to text, shared between copies of the record
  canvasTextMap react;  // omit; legacy React sources, shared like `html`
  std::vector<CanvasWorkspaceEntry> entries;  // omit; never written to disk
  CanvasDirtyState dirty;
  CanvasImageWorkspace pm;
  std::vector<std::string> logs;  // omit
  double markdownSplitRatio = 0;  // omit; 0 unset, else 0.25 to 0.75

  bool operator==(const CanvasWorkspaceState&) const = default;
};

struct CanvasProjectSkill {
  std::string id;  // scope, ":" and the name
  std::string scope;  // "project" or "global"
  std::string name;
  std::string displayName;  // omit
  std::string directory;
  std::string skillPath;
  std::string summary;        // omit
  std::string source;         // omit
  std::string marketSkillId;  // omit
  std::string version;        // omit
  std::string importedAt;     // omit
  std::string installedAt;    // omit
  std::string updatedAt;      // omit
  uint64_t installSequence = 0;  // omit
  std::string packageSha256;     // omit
  bool selected = false;

  bool operator==(const CanvasProjectSkill&) const = default;
};

// A proposed change of a web canvas's files.
struct CanvasPatchProposal {
  std::string id;
  std::string canvasId;  // omit
  std::string kind;
  std::string status;
  std::string sourceClient;  // omit
  std::string summary;       // omit
  std::string patch;
  std::vector<std::string> affectedFiles;           // omit
  std::map<std::string, std::string> updatedFiles;  // omit
  std::string createdAt;
  std::string decidedAt;  // omit

  bool operator==(const CanvasPatchProposal&) const = default;
};

// An edit an AI client wants to make on an image.
struct CanvasImageEditProposal {
  std::string id;
  std::string canvasId;  // omit
  std::string kind;
  std::string status;
  std::string sourceClient;  // omit
  std::string targetImageId;
  std::string editType;  // omit
  CanvasPercentRegion region;
  std::string instruction;
  bool preserveOutsideRegion = false;
  std::string createdAt;
  std::string decidedAt;  // omit

  bool operator==(const CanvasImageEditProposal&) const = default;
};

// A generated picture waiting to become a version of an image canvas.
struct CanvasImageResultProposal {
  std::string id;
  std::string canvasId;  // omit
  std::string kind;
  std::string status;
  std::string sourceClient;  // omit
  std::string targetImageId;
  std::string mimeType;
  std::string imageBase64;    // omit
  std::string canvasPath;     // omit
  std::string sourceFileRef;  // omit
  std::string note;           // omit
  std::string createdAt;
  std::string decidedAt;    // omit
  std::string versionId;    // omit
  std::string versionPath;  // omit
  std::string applyState;   // omit
  std::string applyError;   // omit

  bool operator==(const CanvasImageResultProposal&) const = default;
};

// The last computed preview of a project.
struct CanvasPreviewStatus {
  std::string mode;  // "none", "srcdoc" or "url"; always written
  std::string url;     // omit
  std::string srcDoc;  // omit
  bool ready = false;  // always written
  std::string message;                   // omit
  std::vector<std::string> buildErrors;  // omit
  std::vector<std::string> logs;         // omit; at most the last 128

  bool operator==(const CanvasPreviewStatus&) const = default;
};

struct CanvasProject {
  std::string id;
  std::string name;
  std::string kind;         // "web" or "image"
  std::string projectType;  // "html", "markdown", "blank", "qnapp", "wechat", "whatsapp", "image"
  std::string rootPath;         // omit; absolute
  std::string managedRootPath;  // omit; absolute; the project directory when set
  bool directoryMigrated = false;    // omit
  bool canMigrateDirectory = false;  // derived on every copy; never trusted from input
  std::string entryFile;  // omit
  std::string createdAt;
  std::string updatedAt;
  std::string lastOpenedAt;
  CanvasWorkspaceState workspace;
  std::vector<CanvasProjectSkill> skills;                          // omit
  std::vector<CanvasPatchProposal> pendingPatchProposals;          // omit
  std::vector<CanvasImageEditProposal> pendingImageProposals;      // omit
  std::vector<CanvasImageResultProposal> pendingResultProposals;   // omit
  std::vector<CanvasVersionEntry> versionHistory;                  // omit; newest first
  CanvasPreviewStatus preview;

  bool operator==(const CanvasProject&) const = default;
};

// One entry of the tool-call log: a tool call of an AI client or a Canvas action of the user.
// Entries are never edited after they are added.
struct CanvasLogEntry {
  std::string id;            // randomID with prefix "canvas-log"
  std::string requestId;     // omit; the MCP request id from the client's headers
  std::string time;          // local time, RFC 3339 with seconds and zone offset
  std::string publicUrl;     // omit
  std::string sourceClient;  // omit
  std::string toolName;      // omit
  std::string canvasId;      // omit
  std::string filePath;      // omit
  std::string callType;      // omit
  bool userConfirmed = false;  // always written
  std::string result;        // omit
  std::string errorMessage;  // omit
  int64_t responseBytes = 0;  // omit

  bool operator==(const CanvasLogEntry&) const = default;
};

#define QUARNEL_CANVAS_JSON(T)                \
  void to_json(ordered_json& j, const T& v);  \
  void to_json(json& j, const T& v);          \
  void from_json(const json& j, T& v);        \
  void from_json(const ordered_json& j, T& v);

QUARNEL_CANVAS_JSON(CanvasWorkspaceEntry)
QUARNEL_CANVAS_JSON(CanvasDirtyState)
QUARNEL_CANVAS_JSON(CanvasImageAnnotation)
QUARNEL_CANVAS_JSON(CanvasSelection)
QUARNEL_CANVAS_JSON(CanvasPercentRegion)
QUARNEL_CANVAS_JSON(CanvasImageSettings)
QUARNEL_CANVAS_JSON(CanvasVersionEntry)
QUARNEL_CANVAS_JSON(CanvasAdditionalImage)
QUARNEL_CANVAS_JSON(CanvasImageWorkspace)
QUARNEL_CANVAS_JSON(CanvasWorkspaceState)
QUARNEL_CANVAS_JSON(CanvasProjectSkill)
QUARNEL_CANVAS_JSON(CanvasPatchProposal)
QUARNEL_CANVAS_JSON(CanvasImageEditProposal)
QUARNEL_CANVAS_JSON(CanvasImageResultProposal)
QUARNEL_CANVAS_JSON(CanvasPreviewStatus)
QUARNEL_CANVAS_JSON(CanvasProject)
QUARNEL_CANVAS_JSON(CanvasLogEntry)

#undef QUARNEL_CANVAS_JSON

}  // namespace quarnel::canvas

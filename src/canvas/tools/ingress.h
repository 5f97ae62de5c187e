// The ingress of outside files into the Canvas: client-managed files downloaded once and
// staged, raw bytes uploaded in chunks into a session and assembled, the batch import of up to
// 32 files as one all-or-nothing step, and the import and download tools that bring one file
// (a managed file reference, a client-managed file or an HTTPS URL) into a project. Each tool
// begins with CanvasService's permission and project check, loads without a lock, and writes
// under the project's lock through folder handles opened from the project root, never through
// the path string again, before the commit. CanvasService builds it and its MCP tool
// registration calls it; it reaches the Canvas only through CanvasService's public methods.
//
// Locks: none of its own. The checks and the commit take the Canvas lock
// (CanvasCore::stateMutex()) themselves; the disk steps run under a per-project lock (the
// project's, or one per upload id), which is never taken while holding the Canvas lock. The
// lock order is the one at the top of canvas/service/core.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "canvas_model/types.h"
#include "canvas_tools/external_ingress.h"
#include "canvas_tools/imported_payload.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasIngress {
 public:
  explicit CanvasIngress(CanvasService& canvas);
  CanvasIngress(const CanvasIngress&) = delete;
  CanvasIngress& operator=(const CanvasIngress&) = delete;

  // A PEM file of extra certificate authorities trusted by URL imports and external file
  // downloads (tests only). Set by NewCanvasService before any task starts.
  void SetImportCAFile(std::string caFile) { importCAFile_ = std::move(caFile); }

  // ---- Imported payloads (imported_payloads.cpp) ----

  // Downloads an HTTPS URL within the limits of the target path (canvas_tools).
  Result<canvas_tools::canvasImportedPayload> canvasDownloadImportedURL(std::stop_token stop,
                                                                        const canvas_tools::canvasImportURLInput& input);
  // Writes a finalised payload into the project through folder handles (".part" file, then
  // rename) and answers the result map. Needs the project's lock, not the Canvas lock.
  Result<json> canvasPersistImportedPayloadLocked(std::string_view targetPath, bool overwrite, bool createParents,
                                                  const canvas_tools::canvasImportedPayload* payload,
                                                  const CanvasProject& project);

  // ---- External file ingress, chunked uploads, batch import and the import and download
  // tools (external_ingress.cpp, batch_import.cpp, import_tools.cpp). Each begins with the
  // permission and project check, takes the Canvas lock only for its checks and commit, and
  // answers its result map or the error; nothing is logged here. ----

  Result<json> stageExternalFileTool(const CancelToken& ctx, std::string_view canvasID,
                                     const canvas_tools::canvasExternalFile& externalFile, int64_t maxBytes,
                                     int64_t expectedByteSize, std::string_view expectedSha256);
  Result<json> createFileUploadTool(std::string_view canvasID, std::string_view fileName, std::string_view mimeType,
                                    int64_t byteSize, std::string_view expectedSha256, int64_t chunkSize);
  Result<json> uploadFileChunkTool(std::string_view canvasID, std::string_view uploadID, int64_t chunkIndex,
                                   std::string_view base64, std::string_view chunkSha256);
  Result<json> completeFileUploadTool(std::string_view canvasID, std::string_view uploadID);

  Result<json> batchImportFilesToCanvasTool(const CancelToken& ctx, std::string_view canvasID,
                                            const std::vector<canvas_tools::canvasExternalFile>& files,
                                            const std::vector<canvas_tools::canvasBatchImportMapping>& mappings,
                                            std::optional<bool> overwrite, std::optional<bool> createParentDirs);

  Result<json> importFileToCanvasToolContext(const CancelToken& ctx, const canvas_tools::canvasImportFileInput& input);
  Result<json> importURLToCanvasTool(const CancelToken& ctx, const canvas_tools::canvasImportURLToolInput& input);
  Result<json> downloadFileToCanvasTool(const CancelToken& ctx, std::string_view canvasID, std::string_view url,
                                        std::string_view path, std::optional<bool> overwrite,
                                        std::string_view expectedSha256, std::optional<bool> createParentDirs,
                                        int64_t timeoutMs);

 private:
  friend struct FileSequenceTestPeer;  // the file-operation sequence tests' own way in
  friend struct IngressTestPeer;       // the ingress, upload, batch and import tool tests' own way in

  // Loads a file reference (canvas_tools::canvasLoadImportedFileRef) against this Canvas root.
  Result<canvas_tools::canvasImportedPayload> canvasLoadImportedFileRef(const canvas_tools::canvasImportInput& input);
  // Downloads one client-managed file (canvas_tools::canvasLoadExternalFile) with the
  // service's trusted authorities.
  Result<canvas_tools::canvasImportedPayload> canvasLoadExternalFile(const CancelToken& ctx, int64_t byteLimit,
                                                                     std::string_view downloadURL,
                                                                     std::string_view fileID,
                                                                     std::string_view mimeType,
                                                                     std::string_view fileName);
  // Writes a checked payload as a new staged file beside the Canvas root
  // (staging/quarnel-external/<staged id>/<name>) and answers the ingress metadata with
  // managedFileRef, fileName and staged. A failure leaves no staged folder.
  Result<json> canvasStagePayload(const canvas_tools::canvasImportedPayload* payload);
  // The session folder and the receipt path of an upload id (INVALID_UPLOAD when malformed).
  Result<std::string> canvasExternalUploadDir(std::string_view uploadID) const;
  Result<std::string> canvasExternalUploadReceiptPath(std::string_view uploadID) const;
  // A session as loaded: its folder and record. A missing session is UPLOAD_NOT_FOUND; one past
  // its expiry (or whose expiry does not parse) is removed and answers UPLOAD_EXPIRED.
  struct canvasLoadedUpload {
    std::string dir;
    canvas_tools::canvasExternalUploadMetadata metadata;
  };
  Result<canvasLoadedUpload> canvasLoadUploadMetadata(std::string_view uploadID);
  // The receipt of a completed upload, when one exists.
  struct canvasUploadReceipt {
    std::string canvasID;
    json output;
  };
  Result<std::optional<canvasUploadReceipt>> canvasCompletedUploadReceipt(std::string_view uploadID);
  // Removes every expired session, each under its upload lock; sessions that cannot be read
  // stay. Called whenever a session is created.
  void sweepExpiredUploadSessions();
  // The write phase of a batch: every file under a temporary name beside its target, then the
  // moves with backups of replaced files, rolled back on a failed move. Answers the items
  // sorted by path. Needs the project's lock, not the Canvas lock.
  Result<json> canvasPersistBatchImportedPayloadsLocked(
      const std::vector<canvas_tools::canvasBatchPreparedImport>& prepared, std::optional<bool> overwrite,
      std::optional<bool> createParentDirs, const CanvasProject& project);

  // Constant after construction.
  CanvasService& canvas_;
  // Constant after construction (set before any task starts: by NewCanvasService, or by a
  // test through its peer).
  // A PEM file of extra certificate authorities trusted by URL imports (tests only).
  std::string importCAFile_;
  // Asked before each rename of a batch's write phase with its number (1 for the first); a
  // failure is taken as that rename's failure (tests). Empty: no hook.
  std::function<Status(int renameNumber)> batchRenameHook_;
};

}  // namespace quarnel::canvas

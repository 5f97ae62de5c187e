// Outside files staged for later imports: client-managed files downloaded once, and raw bytes
// uploaded in chunks into a session and assembled. Both end as a staged file beside the Canvas
// root, named by a "staged://" reference that the import tools accept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/ingress.h"
#include "canvas/service/project_cache.h"
#include "canvas_tools/external_ingress.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas {

namespace {

namespace ct = canvas_tools;

Error externalIngressImportError(std::string_view code, std::string_view message) {
  return ct::newCanvasFileImportError(code, message);
}

// Best effort: the error code is dropped, so a folder that is already gone or can't be removed
// never hides the error the caller is about to return. Links inside the tree are removed as links,
// not followed.
void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The lock key that serialises the chunk writes and the completion of one upload id.
std::string uploadLockKey(std::string_view uploadID) { return "external-upload:" + TrimSpace(uploadID); }

// The declared and detected types disagree: both known, the detected one more than a guess.
bool mimeMismatch(const std::string& declared, const std::string& detected) {
  // Declared image/png against detected image/jpeg is a mismatch. Declared image/png against
  // detected application/octet-stream is not, because that result only means the bytes were not
  // recognised, and an empty value on either side gives nothing to compare.
  return !declared.empty() && !detected.empty() && detected != "application/octet-stream" && declared != detected;
}

// A staged folder made for one staging or completion; removed again unless kept.
class stagedFolder {
 public:
  // Runs on every early return of the caller, so a failed write, hash or rename needs no clean-up
  // code of its own. An empty dir_ means Make never finished, and there is nothing to remove.
  ~stagedFolder() {
    if (!dir_.empty() && !keep_) removeTree(dir_);
  }
  Status Make(const std::string& canvasRoot) {
    auto id = randomID("file");
    if (!id) return Fail(id.error());
    // Staged files are the user's alone: 0700 folders (the staging root and this tool's
    // folder narrowed when an earlier run made them wider), 0600 files.
    const std::string staging = path::Join({path::Dir(path::Clean(canvasRoot)), "staging"});
    // For a Canvas root of /data/canvas this gives /data/staging/quarnel-external, with one folder
    // per id below it.
    const std::string external = path::Join({staging, "quarnel-external"});
    // The outer folder comes first, since the second lies inside it.
    for (const std::string& d : {staging, external}) {
      if (auto st = EnsurePrivateDir(d); !st) return st;
    }
    const std::string dir = path::Join({external, *id});
    if (auto st = MkdirAll(dir, kPrivateDirMode); !st) return st;
    // The members are set only once the folder exists, so after a failed Make the destructor has
    // no path to delete.
    id_ = *id;
    dir_ = dir;
    return Ok();
  }
  const std::string& id() const { return id_; }
  const std::string& dir() const { return dir_; }
  // Call this only when no later step can fail. From then on the folder outlives this object, and
  // the reference handed to the caller depends on it.
  void Keep() { keep_ = true; }

 private:
  std::string id_;
  std::string dir_;
  bool keep_ = false;
};

}  // namespace

CanvasIngress::CanvasIngress(CanvasService& canvas) : canvas_(canvas) {}

// Forwards to the shared loader and adds only importCAFile_, this object's own setting, so callers
// need not know about it. Nothing is staged here; the payload comes back in memory.
Result<ct::canvasImportedPayload> CanvasIngress::canvasLoadExternalFile(const CancelToken& ctx, int64_t byteLimit,
                                                                        std::string_view downloadURL,
                                                                        std::string_view fileID,
                                                                        std::string_view mimeType,
                                                                        std::string_view fileName) {
  return ct::canvasLoadExternalFile(ctx, byteLimit, downloadURL, fileID, mimeType, fileName, importCAFile_);
}

// Writes a payload held in memory to a new staged folder and returns its metadata with the
// reference. The bytes are hashed twice, once in memory and once as read back from disk, so a
// reference is given out only for a file that matched payload->SHA256.
Result<json> CanvasIngress::canvasStagePayload(const ct::canvasImportedPayload* payload) {
  // A null payload is reported as a failed integrity check as well. The size is compared first,
  // which spares the hash when the lengths already differ.
  if (payload == nullptr || payload->Size != static_cast<int64_t>(payload->Data.size()) ||
      ct::canvasHashBytes(payload->Data) != payload->SHA256) {
    return Fail(externalIngressImportError("INTEGRITY_CHECK_FAILED", "暂存前原始字节校验失败"));
  }
  stagedFolder staged;
  if (auto st = staged.Make(canvas_.rootDir()); !st) return Fail(st.error());
  const std::string name = ct::canvasExternalFilename(payload->Name, payload->MIMEType);
  const std::string finalPath = path::Join({staged.dir(), name});
  // The bytes go to a ".part" name and are checked there, so the final name never stands for a
  // half-written or unverified file.
  const std::string partPath = finalPath + ".part";
  if (auto st = ct::canvasWriteBytesSynced(partPath, payload->Data, kPrivateFileMode); !st) return Fail(st.error());
  // A file that can't be read back counts as a failed check, just like one with a different
  // digest.
  auto written = fileSHA256(partPath);
  if (!written || *written != payload->SHA256) {
    return Fail(externalIngressImportError("INTEGRITY_CHECK_FAILED", "暂存文件写入后 SHA-256 校验失败"));
  }
  if (::rename(partPath.c_str(), finalPath.c_str()) != 0) return Fail(Error::System("rename", partPath, errno));
  // Only after the rename does the file exist under its final name; until here each failure takes
  // the whole folder away, the ".part" file included.
  staged.Keep();
  json out = ct::canvasIngressMetadata(*payload);
  out["managedFileRef"] = "staged://" + staged.id();
  out["fileName"] = name;
  out["staged"] = true;
  return out;
}

// Downloads, checks against what the caller expected, then stages. Both expectations are checked
// while the bytes are still only in memory, so a wrong file never gets a staged folder.
Result<json> CanvasIngress::stageExternalFileTool(const CancelToken& ctx, std::string_view canvasID,
                                                  const ct::canvasExternalFile& externalFile, int64_t maxBytes,
                                                  int64_t expectedByteSize, std::string_view expectedSha256) {
  // Done before the download, so a canvas that is refused costs no network transfer.
  auto project = canvas_.prepareCanvasFilesystemTool(canvasID, 4, "stage_external_file");
  if (!project) return Fail(project.error());
  auto payload = canvasLoadExternalFile(ctx, maxBytes, externalFile.DownloadURL, externalFile.FileID,
                                        externalFile.MIMEType, externalFile.FileName);
  if (!payload) return Fail(payload.error());
  // Zero or a negative expectedByteSize means the caller stated no size, and the check is skipped.
  if (expectedByteSize > 0 && expectedByteSize != payload->Size) {
    return Fail(externalIngressImportError("SIZE_MISMATCH", fmt::format("期望 {} bytes，实际为 {} bytes", expectedByteSize, payload->Size)));
  }
  if (auto st = ct::canvasValidateExpectedSHA256(expectedSha256, payload->SHA256); !st) return Fail(st.error());
  auto staged = canvasStagePayload(&*payload);
  if (!staged) return Fail(staged.error());
  (*staged)["canvasId"] = project->id;
  (*staged)["sourceFileId"] = TrimSpace(externalFile.FileID);
  return staged;
}

// ---- Upload sessions ----

Result<std::string> CanvasIngress::canvasExternalUploadDir(std::string_view uploadID) const {
  return ct::canvasExternalUploadDirIn(canvas_.rootDir(), uploadID);
}

Result<std::string> CanvasIngress::canvasExternalUploadReceiptPath(std::string_view uploadID) const {
  return ct::canvasExternalUploadReceiptPathIn(canvas_.rootDir(), uploadID);
}

// Call with the upload's lock held, as the chunk and completion tools do: an expired session is
// deleted from disk here, which must not happen while another call is working in its folder.
Result<CanvasIngress::canvasLoadedUpload> CanvasIngress::canvasLoadUploadMetadata(std::string_view uploadID) {
  auto dir = canvasExternalUploadDir(uploadID);
  if (!dir) return Fail(dir.error());
  const std::string metadataPath = path::Join({*dir, "metadata.json"});
  struct stat st {};
  if (::lstat(metadataPath.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail(externalIngressImportError("UPLOAD_NOT_FOUND", "uploadId 不存在或已完成"));
  }
  auto raw = ReadJSONFile(metadataPath);
  if (!raw) {
    // The file can still vanish between the lstat and the read, so this case gets the same answer
    // as the one above.
    if (raw.error().IsNotExist()) return Fail(externalIngressImportError("UPLOAD_NOT_FOUND", "uploadId 不存在或已完成"));
    return Fail(raw.error());
  }
  auto metadata = ct::canvasParseExternalUploadMetadata(*raw);
  if (!metadata) return Fail(metadata.error());
  auto expires = ParseRFC3339(metadata->ExpiresAt);
  // An expiry that can't be parsed counts as expired, so a session with a damaged date can't live
  // on without end. A session is still valid at the exact instant of ExpiresAt.
  if (!expires || canvas_.clock().Now() > *expires) {
    removeTree(*dir);
    return Fail(externalIngressImportError("UPLOAD_EXPIRED", "上传会话已过期，请重新创建"));
  }
  return canvasLoadedUpload{*dir, std::move(*metadata)};
}

// Has three outcomes: an empty optional when the upload was never completed, the receipt when it
// was, and an error when a receipt exists but can't be used. The last must not be treated as
// absent, or the completion would run again for an upload that already has a staged file.
Result<std::optional<CanvasIngress::canvasUploadReceipt>> CanvasIngress::canvasCompletedUploadReceipt(
    std::string_view uploadID) {
  auto receiptPath = canvasExternalUploadReceiptPath(uploadID);
  if (!receiptPath) return Fail(receiptPath.error());
  struct stat st {};
  // Only ENOENT means "not completed". Other lstat failures go on to the read, which reports them.
  if (::lstat(receiptPath->c_str(), &st) != 0 && errno == ENOENT) return std::optional<canvasUploadReceipt>();
  auto raw = ReadJSONFile(*receiptPath);
  if (!raw) return Fail(raw.error());
  if (!raw->is_object() || !raw->contains("output") || !(*raw)["output"].is_object()) {
    return Fail(fmt::format("{}: not a completion receipt", *receiptPath));
  }
  canvasUploadReceipt receipt;
  // A receipt without canvasId yields an empty id, which the completion then refuses as belonging
  // to another canvas.
  receipt.canvasID = raw->value("canvasId", "");
  receipt.output = (*raw)["output"];
  return std::optional<canvasUploadReceipt>(std::move(receipt));
}

// Best effort: a missing or unreadable folder of sessions ends the sweep quietly, so it never
// makes the creation of a new upload fail. Call it with no upload lock held, because it takes the
// lock of each session it visits.
void CanvasIngress::sweepExpiredUploadSessions() {
  const std::string active = path::Join({canvas_.rootDir(), "external_uploads", "active"});
  auto names = readDirNames(active);
  if (!names) return;
  const SystemTime now = canvas_.clock().Now();
  for (const std::string& name : *names) {
    // Entries whose names are not valid upload ids are left alone, so the sweep deletes nothing
    // but session folders.
    if (!ct::canvasCheckUploadID(name)) continue;
    // This is the same lock the chunk and completion tools take, so a session can't be deleted in
    // the middle of a write or an assembly. It is scoped to one pass of the loop, so only one
    // session is held at a time.
    canvasProjectLock lock(canvas_, uploadLockKey(name));
    lock.Lock();
    const std::string dir = path::Join({active, name});
    auto raw = ReadJSONFile(path::Join({dir, "metadata.json"}));
    if (!raw) continue;  // a session being made, or one the loader reports on
    auto metadata = ct::canvasParseExternalUploadMetadata(*raw);
    if (!metadata) continue;
    auto expires = ParseRFC3339(metadata->ExpiresAt);
    // The same rule as in canvasLoadUploadMetadata, unparseable dates included; keep the two in
    // step.
    if (!expires || now > *expires) removeTree(dir);
  }
}

// Opens an upload session: checks the whole request first, then creates the folder with its chunks
// subfolder and metadata.json. Later calls take sizes, name and expected digest from that file, so
// the client can't change them between chunks.
Result<json> CanvasIngress::createFileUploadTool(std::string_view canvasID, std::string_view rawFileName,
                                                 std::string_view mimeType, int64_t byteSize,
                                                 std::string_view expectedSha256, int64_t chunkSize) {
  auto project = canvas_.prepareCanvasFilesystemTool(canvasID, 3, "create_file_upload");
  if (!project) return Fail(project.error());
  if (byteSize < 1 || byteSize > ct::kCanvasExternalMaxBytes) {
    return Fail(externalIngressImportError("INVALID_UPLOAD_SIZE", fmt::format("byteSize 必须在 1 到 {} 之间", ct::kCanvasExternalMaxBytes)));
  }
  if (auto st = ct::canvasValidateSHA256Format(expectedSha256); !st) return Fail(st.error());
  const std::string fileName = TrimSpace(rawFileName);
  // A NUL would cut the name where the system reads it, so another file than the answered one
  // would be written.
  if (fileName.empty() || fileName.find('\0') != std::string::npos ||
      fileName != ct::canvasExternalFilename(fileName, mimeType)) {
    return Fail(externalIngressImportError("INVALID_FILE_NAME", "fileName 必须是不含目录的文件名"));
  }
  // Zero selects the default. A negative value is not replaced and fails the range check below.
  if (chunkSize == 0) chunkSize = ct::kCanvasUploadDefaultChunkSize;
  if (chunkSize < ct::kCanvasUploadMinChunkSize || chunkSize > ct::kCanvasUploadMaxChunkSize) {
    return Fail(externalIngressImportError("INVALID_CHUNK_SIZE", fmt::format("chunkSize 必须在 {} 到 {} 之间", ct::kCanvasUploadMinChunkSize,
                                                              ct::kCanvasUploadMaxChunkSize)));
  }
  // Sessions nobody touches again would otherwise stay on disk for good.
  sweepExpiredUploadSessions();

  auto uploadID = randomID("upload");
  if (!uploadID) return Fail(uploadID.error());
  auto dir = canvasExternalUploadDir(*uploadID);
  if (!dir) return Fail(dir.error());
  // One clock reading serves both stamps, so the expiry lies exactly 24 hours after the creation.
  const SystemTime created = canvas_.clock().Now();
  ct::canvasExternalUploadMetadata m;
  m.UploadID = *uploadID;
  m.CanvasID = project->id;
  m.FileName = fileName;
  m.MIMEType = ct::canvasNormalizeMIMEType(mimeType);
  m.ByteSize = byteSize;
  m.ExpectedSHA256 = ToLower(TrimSpace(expectedSha256));
  m.ChunkSize = chunkSize;
  // Division rounded up, with small numbers for illustration: 10 bytes in chunks of 4 give (10 +
  // 3) / 4 = 3 chunks, and 8 bytes give (8 + 3) / 4 = 2, with no empty chunk at the end.
  m.ExpectedChunks = (byteSize + chunkSize - 1) / chunkSize;
  m.CreatedAt = FormatRFC3339(created);
  m.ExpiresAt = FormatRFC3339(created + std::chrono::hours(24));
  // The chunks folder is made before the metadata. A session can be loaded only once metadata.json
  // exists, so no chunk can arrive before its folder does, and a sweep running meanwhile passes
  // over the unfinished session.
  if (auto st = MkdirAll(path::Join({*dir, "chunks"}), 0755); !st) {
    removeTree(*dir);
    return Fail(st.error());
  }
  if (auto st = writeJSONFileAtomic(path::Join({*dir, "metadata.json"}), ct::canvasExternalUploadMetadataJSON(m));
      !st) {
    removeTree(*dir);
    return Fail(st.error());
  }
  // The answer carries the chunkSize really in force, which the client needs to cut the file when
  // it passed zero.
  return json{{"canvasId", project->id},   {"uploadId", m.UploadID},   {"fileName", m.FileName},
              {"byteSize", m.ByteSize},    {"chunkSize", m.ChunkSize}, {"expectedChunks", m.ExpectedChunks},
              {"expiresAt", m.ExpiresAt}};
}

// Stores one chunk under its index. Chunks may come in any order, and sending the same one again
// is harmless: it is recognised by its digest and answered with alreadyReceived. All checks on the
// bytes come before anything is written.
Result<json> CanvasIngress::uploadFileChunkTool(std::string_view canvasID, std::string_view uploadID,
                                                int64_t chunkIndex, std::string_view base64,
                                                std::string_view chunkSha256) {
  auto project = canvas_.prepareCanvasFilesystemTool(canvasID, 3, "upload_file_chunk");
  if (!project) return Fail(project.error());
  // Held until return, so two calls for the same index can't both find it free, and a completion
  // can't read the chunks while one is being added.
  canvasProjectLock lock(canvas_, uploadLockKey(uploadID));
  lock.Lock();
  auto session = canvasLoadUploadMetadata(uploadID);
  if (!session) return Fail(session.error());
  const ct::canvasExternalUploadMetadata& m = session->metadata;
  if (m.CanvasID != project->id) return Fail(externalIngressImportError("UPLOAD_CANVAS_MISMATCH", "uploadId 不属于当前 Canvas"));
  // Must come before the size calculation below, which makes sense only for an index inside the
  // session.
  if (chunkIndex < 0 || chunkIndex >= m.ExpectedChunks) {
    return Fail(externalIngressImportError("INVALID_CHUNK_INDEX", "chunkIndex 超出上传范围"));
  }
  // Every chunk is full except the last, which takes the rest: for 10 bytes in chunks of 4, index
  // 2 must have 10 - 2 * 4 = 2 bytes. When the size divides evenly, the rest is a full chunk, as
  // in 8 - 1 * 4 = 4.
  const int64_t expected = chunkIndex == m.ExpectedChunks - 1 ? m.ByteSize - chunkIndex * m.ChunkSize : m.ChunkSize;
  auto bytes = ct::canvasDecodeBinaryPayload(base64);
  if (!bytes) return Fail(externalIngressImportError("INVALID_CHUNK", "base64 不是有效的原始分块数据"));
  const int64_t actual = static_cast<int64_t>(bytes->size());
  if (actual != expected) {
    return Fail(externalIngressImportError("CHUNK_SIZE_MISMATCH",
                            fmt::format("分块 {} 应为 {} bytes，实际为 {} bytes", chunkIndex, expected, actual)));
  }
  const std::string digest = ct::canvasHashBytes(*bytes);
  if (auto st = ct::canvasValidateExpectedSHA256(chunkSha256, digest); !st) return Fail(st.error());

  const std::string chunkPath = path::Join({session->dir, "chunks", ct::canvasUploadChunkName(chunkIndex)});
  bool alreadyReceived = false;
  struct stat st {};
  if (::lstat(chunkPath.c_str(), &st) == 0) {
    auto stored = ct::canvasHashFile(chunkPath);
    // A stored chunk that can't be hashed is also reported as a conflict; it is never overwritten.
    if (!stored || *stored != digest) {
      return Fail(externalIngressImportError("CHUNK_CONFLICT", "同一 chunkIndex 已写入不同内容"));
    }
    alreadyReceived = true;
  } else {
    // The chunk gets its real name only when fully written, so a retry after an interrupted write
    // does not take a partial file for a received chunk.
    const std::string partPath = chunkPath + ".part";
    if (auto written = ct::canvasWriteBytesSynced(partPath, *bytes); !written) return Fail(written.error());
    if (::rename(partPath.c_str(), chunkPath.c_str()) != 0) {
      // The error is built before the unlink, which could overwrite errno.
      Error err = Error::System("rename", partPath, errno);
      ::unlink(partPath.c_str());
      return Fail(std::move(err));
    }
  }
  // Progress is counted from the files on disk, not from a running total, so repeated chunks are
  // not counted twice.
  auto counted = ct::canvasCountUploadChunks(session->dir);
  if (!counted) return Fail(counted.error());
  return json{{"canvasId", project->id},
              {"uploadId", m.UploadID},
              {"chunkIndex", chunkIndex},
              {"chunkSize", actual},
              {"chunkSha256", digest},
              {"alreadyReceived", alreadyReceived},
              {"receivedChunks", counted->count},
              {"expectedChunks", m.ExpectedChunks},
              {"receivedBytes", counted->bytes},
              {"complete", counted->count == m.ExpectedChunks && counted->bytes == m.ByteSize}};
}

// Turns a full session into a staged file: checks the chunks, assembles and verifies them in a new
// staged folder, writes the receipt, then deletes the session. Any failure before the receipt is
// written leaves the session in place, so the client can call again.
Result<json> CanvasIngress::completeFileUploadTool(std::string_view canvasID, std::string_view uploadID) {
  auto project = canvas_.prepareCanvasFilesystemTool(canvasID, 3, "complete_file_upload");
  if (!project) return Fail(project.error());
  canvasProjectLock lock(canvas_, uploadLockKey(uploadID));
  lock.Lock();
  // The receipt is looked up before the session because a completed upload no longer has one; the
  // other order would answer a repeated call with UPLOAD_NOT_FOUND. It also wins when the session
  // folder is still there after its receipt was written.
  auto receipt = canvasCompletedUploadReceipt(uploadID);
  if (!receipt) return Fail(receipt.error());
  if (*receipt) {
    if ((*receipt)->canvasID != project->id) {
      return Fail(externalIngressImportError("UPLOAD_CANVAS_MISMATCH", "uploadId 不属于当前 Canvas"));
    }
    // The stored output says alreadyCompleted false, as the first answer did; only this copy is
    // changed.
    json output = (*receipt)->output;
    output["alreadyCompleted"] = true;
    return output;
  }
  auto session = canvasLoadUploadMetadata(uploadID);
  if (!session) return Fail(session.error());
  const ct::canvasExternalUploadMetadata& m = session->metadata;
  if (m.CanvasID != project->id) return Fail(externalIngressImportError("UPLOAD_CANVAS_MISMATCH", "uploadId 不属于当前 Canvas"));
  auto counted = ct::canvasCountUploadChunks(session->dir);
  if (!counted) return Fail(counted.error());
  // Both figures must agree: the right number of chunks with a wrong total is still not the
  // declared file.
  if (counted->count != m.ExpectedChunks || counted->bytes != m.ByteSize) {
    return Fail(externalIngressImportError("UPLOAD_INCOMPLETE", fmt::format("已收到 {}/{} 个分块、{}/{} bytes", counted->count,
                                                            m.ExpectedChunks, counted->bytes, m.ByteSize)));
  }

  // From here on every failure removes the staged folder before it is reported.
  stagedFolder staged;
  if (auto st = staged.Make(canvas_.rootDir()); !st) return Fail(st.error());
  const std::string finalPath = path::Join({staged.dir(), m.FileName});
  const std::string partPath = finalPath + ".part";
  auto assembled = ct::canvasAssembleUploadChunks(session->dir, m.ExpectedChunks, partPath);
  if (!assembled) return Fail(assembled.error());
  if (assembled->bytes != m.ByteSize) {
    return Fail(externalIngressImportError("SIZE_MISMATCH", fmt::format("期望 {} bytes，组装后为 {} bytes", m.ByteSize, assembled->bytes)));
  }
  if (auto st = ct::canvasValidateExpectedSHA256(m.ExpectedSHA256, assembled->sha256); !st) return Fail(st.error());
  if (::rename(partPath.c_str(), finalPath.c_str()) != 0) return Fail(Error::System("rename", partPath, errno));
  // The digest from the assembly is compared with a fresh read of the file, so what was written is
  // verified, not just what passed through memory.
  auto onDisk = fileSHA256(finalPath);
  if (!onDisk || *onDisk != assembled->sha256) {
    return Fail(externalIngressImportError("INTEGRITY_CHECK_FAILED", "组装文件落盘后 SHA-256 校验失败"));
  }
  // Type detection gets at most the first 4096 bytes, so a large upload is not loaded whole for
  // it.
  auto prefix = ct::canvasReadFilePrefix(finalPath, 4096);
  if (!prefix) return Fail(prefix.error());
  const std::string detected = ct::canvasDetectImportedMIMEType(m.FileName, *prefix);
  const std::string declared = ct::canvasNormalizeMIMEType(m.MIMEType);
  if (mimeMismatch(declared, detected)) {
    return Fail(externalIngressImportError("MIME_TYPE_MISMATCH", fmt::format("声明 MIME {}，原始字节检测为 {}", declared, detected)));
  }
  const auto [width, height] = ct::canvasImageDimensionsFromFile(finalPath);
  json output = {{"canvasId", project->id},
                 {"uploadId", m.UploadID},
                 {"managedFileRef", "staged://" + staged.id()},
                 {"fileName", m.FileName},
                 {"byteSize", m.ByteSize},
                 {"size", m.ByteSize},
                 {"mimeType", firstNonEmptyString({detected, declared, "application/octet-stream"})},
                 {"sha256", assembled->sha256},
                 {"width", width},
                 {"height", height},
                 {"verified", true},
                 {"originalBytesPreserved", true},
                 {"alreadyCompleted", false}};
  auto receiptPath = canvasExternalUploadReceiptPath(m.UploadID);
  if (!receiptPath) return Fail(receiptPath.error());
  if (auto st = MkdirAll(path::Dir(*receiptPath), 0755); !st) return Fail(st.error());
  // The receipt stores the full answer, staged reference included, and is written before Keep. If
  // this write fails, the staged folder goes and the session stays, so no receipt ever names a
  // folder that was removed on the way out.
  if (auto st = writeJSONFileAtomic(*receiptPath, json{{"canvasId", project->id}, {"output", output}}); !st) {
    return Fail(st.error());
  }
  staged.Keep();
  // Comes last, since the chunks are the only source for another attempt until the receipt exists.
  // If the removal fails, repeated calls are still answered from the receipt.
  removeTree(session->dir);
  return output;
}

}  // namespace quarnel::canvas

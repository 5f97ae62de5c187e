// Outside files entering the Canvas through its MCP tools: the file object a chat client
// manages itself (a temporary HTTPS download URL), resumable chunked uploads of raw bytes, and
// the input records of the import, upload, batch and download tools. Everything here is a
// plain rule or a file step that holds no Canvas lock; the tool operations on the service put
// them together.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "canvas_tools/imported_payload.h"

namespace quarnel::canvas_tools {

// The largest file any ingress path takes in (200 MiB), and the batch total.
inline constexpr int64_t kCanvasExternalMaxBytes = 209715200;
// Upload chunk sizes: the default and the accepted range.
inline constexpr int64_t kCanvasUploadDefaultChunkSize = 4194304;
inline constexpr int64_t kCanvasUploadMinChunkSize = 65536;
inline constexpr int64_t kCanvasUploadMaxChunkSize = 8388608;
// The most mappings one batch import takes.
inline constexpr int kCanvasBatchMaxMappings = 32;
// The User-Agent of client-managed file downloads.
inline constexpr const char* kCanvasExternalUserAgent = "Quarnel-External-Asset-Ingress/1.0";

// A file object of an AI client. The download URL is used for one download and never stored
// or answered.
struct canvasExternalFile {
  std::string DownloadURL;  // "download_url"
  std::string FileID;       // "file_id"
  std::string MIMEType;     // "mime_type"
  std::string FileName;     // "file_name"
};
// The object's fields as sent (missing or non-text fields are empty).
canvasExternalFile canvasExternalFileFromJSON(const json& object);

// The file object check: a non-blank `file_id` (INVALID_EXTERNAL_FILE
// "externalFile.file_id 不能为空"), then a trimmed URL that parses with the HTTPS scheme (any
// case) and a host (INVALID_EXTERNAL_FILE "externalFile.download_url 必须是 ChatGPT 提供的 HTTPS
// 临时下载地址").
Status canvasValidateExternalFile(std::string_view downloadURL, std::string_view fileID, std::string_view mimeType,
                                  std::string_view fileName);

// The base name of the trimmed name; when that is empty, ".", ".." or "/", or holds a NUL byte
// (the name reaches the system as a C string, cut there), "external-file" followed by the
// extension the MIME tables prefer for the normalised type, or ".bin".
std::string canvasExternalFilename(std::string_view name, std::string_view mimeType);

// Blank passes; otherwise the trimmed, lower-cased text must be 64 hexadecimal digits, else
// INVALID_SHA256 "expectedSha256 必须是 64 位十六进制 SHA-256".
Status canvasValidateSHA256Format(std::string_view text);

// Creates or truncates the file (with `mode` when new), writes every byte, flushes it to disk
// and closes it; the first failure is returned and the descriptor is closed on every path.
Status canvasWriteBytesSynced(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// The same for `name` of the open folder `dirfd` opened with `flags` (O_WRONLY | O_CLOEXEC are
// added). `displayPath` names the file in errors.
Status canvasWriteBytesSyncedAt(int dirfd, const std::string& name, std::string_view bytes, int flags,
                                const std::string& displayPath, unsigned mode = 0644);

// The ingress description of a payload: byteSize, size, mimeType, sha256, width, height (from
// the image header, else 0), verified (true) and originalBytesPreserved.
json canvasIngressMetadata(const canvasImportedPayload& payload);

// The first `count` bytes of a file (fewer when it is shorter); the open or read error.
Result<std::string> canvasReadFilePrefix(const std::string& path, int64_t count);

// ---- Upload sessions ----

// The session record ("metadata.json"), keys in the file's order.
struct canvasExternalUploadMetadata {
  std::string UploadID;
  std::string CanvasID;
  std::string FileName;
  std::string MIMEType;  // normalised; left out of the file when empty
  int64_t ByteSize = 0;
  std::string ExpectedSHA256;  // lower case; left out when empty
  int64_t ChunkSize = 0;
  int64_t ExpectedChunks = 0;
  std::string CreatedAt;
  std::string ExpiresAt;
};
ordered_json canvasExternalUploadMetadataJSON(const canvasExternalUploadMetadata& metadata);
Result<canvasExternalUploadMetadata> canvasParseExternalUploadMetadata(const json& value);

// The trimmed upload id when it matches "^[A-Za-z0-9_-]+$", else INVALID_UPLOAD "uploadId 格式非法".
Result<std::string> canvasCheckUploadID(std::string_view uploadID);
// <canvasRoot>/external_uploads/active/<id> and <canvasRoot>/external_uploads/completed/<id>.json,
// joined within <canvasRoot>/external_uploads; a malformed id fails as above.
Result<std::string> canvasExternalUploadDirIn(std::string_view canvasRoot, std::string_view uploadID);
Result<std::string> canvasExternalUploadReceiptPathIn(std::string_view canvasRoot, std::string_view uploadID);
// The file name of a chunk: eight zero-padded decimal digits and ".chunk".
std::string canvasUploadChunkName(int64_t index);

// The chunk files present in a session folder: entries of its "chunks" folder that are no
// folder, end in ".chunk" and whose size can be read, with their summed size.
struct canvasUploadChunkCount {
  int64_t count = 0;
  int64_t bytes = 0;
};
Result<canvasUploadChunkCount> canvasCountUploadChunks(const std::string& sessionDir);

// Assembles chunk files 0 to count-1 of a session folder, in index order, into `outPath`
// (created or truncated, mode 0644) while hashing the same bytes; then flushes the file to
// disk and closes it. The first failure (open, read, write, close) ends the assembly.
struct canvasAssembledUpload {
  int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits
};
Result<canvasAssembledUpload> canvasAssembleUploadChunks(const std::string& sessionDir, int64_t count,
                                                         const std::string& outPath);

// ---- Client-managed file downloads ----

// The byte limit of a download: the caller's when above 0 and below 200 MiB, else 200 MiB.
int64_t canvasExternalByteLimit(int64_t requested);

// What the client of external downloads answers: the final status and, for a 2xx answer, the
// body read within the limit.
struct canvasExternalResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string body;
};

// One GET of the trimmed URL with the User-Agent of external downloads through the redirect
// loop of the network layer and its rule for external files (four redirects at most, HTTPS on
// every hop), bounded by `ctx` (which the caller gives a deadline). No response (network
// error, time-out, a refused redirect): EXTERNAL_FILE_DOWNLOAD_FAILED
// "临时下载地址不可用、已过期或重定向不安全". A 2xx answer that declares more than `limit` bytes
// fails with FILE_TOO_LARGE before its body is read; the body is read through
// canvasReadAllWithinLimit. `caFile` adds trusted authorities (tests).
Result<canvasExternalResponse> canvasExternalClient(const CancelToken& ctx, std::string_view url, int64_t limit,
                                                    const std::string& caFile);

// Downloads and checks one client-managed file (file check, 120 s deadline over `ctx`, status,
// limit, name, the declared and detected types) and answers the payload; the URL is kept
// nowhere in it.
Result<canvasImportedPayload> canvasLoadExternalFile(const CancelToken& ctx, int64_t byteLimit,
                                                     std::string_view downloadURL, std::string_view fileID,
                                                     std::string_view mimeType, std::string_view fileName,
                                                     const std::string& caFile);

// ---- Tool inputs ----

// Where an imported file goes and what its bytes must be: the fields the import tools and each
// mapping of a batch import share, under the same argument names.
struct canvasImportTarget {
  std::string TargetPath;
  std::optional<bool> Overwrite;
  std::optional<bool> CreateParentDirs;
  std::string ExpectedMimeType;
  std::vector<std::string> AllowedExtensions;
  int64_t MaxBytes = 0;
  std::string ExpectedSha256;
};

// import_file_to_canvas
struct canvasImportFileInput : canvasImportTarget {
  std::string CanvasID;
  std::string SourceFileRef;
  std::optional<canvasExternalFile> ExternalFile;
  std::optional<bool> SanitizeSvg;
};
canvasImportFileInput canvasImportFileInputFromJSON(const json& arguments);

// import_url_to_canvas
struct canvasImportURLToolInput : canvasImportTarget {
  std::string CanvasID;
  std::string URL;
  int64_t TimeoutMs = 0;
  std::optional<bool> FollowRedirects;
  std::optional<bool> SanitizeSvg;
};
canvasImportURLToolInput canvasImportURLToolInputFromJSON(const json& arguments);

// One destination of a batch import.
struct canvasBatchImportMapping : canvasImportTarget {
  std::string FileID;
  std::string SourceFileRef;
};
canvasBatchImportMapping canvasBatchImportMappingFromJSON(const json& object);

// A mapping whose bytes are loaded and finalised, waiting for the write phase.
struct canvasBatchPreparedImport {
  canvasBatchImportMapping Mapping;  // targetPath trimmed
  canvasImportedPayload Payload;
  std::string FileID;  // trimmed; empty for a reference
};

}  // namespace quarnel::canvas_tools

// Outside bytes entering a Canvas project: the payload record, the import error, binary
// decoding, media-type detection, import size limits and the loading of a file reference (a
// data URL, a file inside the program's managed folders or the system temporary folder, or a
// staged-file id). None takes a Canvas lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::canvas_tools {

struct canvasImportedPayload {
  std::string Name;      // file name the bytes came with
  std::string Data;      // the whole content
  std::string MIMEType;  // empty unless a loader knows it
  int64_t Size = 0;
  std::string SHA256;    // 64 lower-case hex digits of Data
  bool SanitizedSVG = false;
  std::string SourcePath;  // absolute path of the source file (file references only)
  std::string SourceURL;
  std::string FinalURL;
  int RedirectCount = 0;
};

// Reads an open descriptor from its offset to the end (interrupted reads are retried; a read
// error names pathForErrors). Reading stops as soon as more than limit bytes have come, which
// answers nullopt, so a file that grows meanwhile is still seen as too large. The descriptor
// stays open.
Result<std::optional<std::string>> readDescriptorWithinLimit(int fd, const std::string& pathForErrors, int64_t limit);

// An import error: the code is kept on the error and its text is "<code>: <message>" (the
// message alone for a blank code); both parts are trimmed.
Error newCanvasFileImportError(std::string_view code, std::string_view message);

// Base64 or the part after the first comma of a "data:" text (prefix compared in lower case):
// standard padded base64, else unpadded (whose error is returned). Blank: "base64 不能为空".
Result<std::string> canvasDecodeBinaryPayload(std::string_view text);

// The import limit of a target path by its ending (images 20 MiB, ".pdf" 50 MiB, archives and
// office files 100 MiB, videos 200 MiB, anything else 50 MiB).
int64_t canvasImportLimitForPath(std::string_view path);
// The path's limit, lowered to maximum when that is positive and smaller; a result outside
// 1..209715200 becomes 209715200.
int64_t canvasEffectiveImportLimit(std::string_view path, int64_t maximum);

// True when the first 4096 bytes hold "<svg" (any case) followed by white space or ">".
bool canvasLooksLikeSVG(std::string_view data);
// "image/svg+xml" for SVG; else the normalised type from the name and bytes unless blank or
// "text/plain"; else the normalised sniffed type of non-empty bytes; else the type of the
// name alone.
std::string canvasDetectImportedMIMEType(std::string_view name, std::string_view data);

// Lexical containment after making both absolute; links are not resolved.
bool pathWithinRoot(std::string_view path, std::string_view root);

// The local path of a "file:" URL; INVALID_FILE_REF "sourceFileRef 不是有效的 file URL".
Result<std::string> canvasPathFromFileURL(std::string_view text);

// The folders file references may point into, in order: <parent of canvasRoot>/staging,
// <parent>/jobs, <canvasRoot>/tmp, the trimmed TMPDIR ("/tmp" when unset or empty; left out
// when it is blank), "/mnt/data" when it exists.
std::vector<std::string> canvasManagedImportRoots(std::string_view canvasRoot);

struct canvasManagedImportPath {
  std::string name;  // base name of the file
  std::string path;  // absolute path
  std::string root;  // the managed root it lies in; no link below it is followed
  // The path lies in the shared system temporary folder only: it must then be a regular file
  // of the current user, opened without following links.
  bool sharedTemp = false;
};

// Resolves an absolute path, a file URL or a staged-file id ("staged://", "staged:" or bare)
// to a file inside the managed roots.
Result<canvasManagedImportPath> canvasResolveManagedImportPath(std::string_view canvasRoot,
                                                               std::string_view reference);

struct canvasImportInput {
  std::string SourceFileRef;
  std::string TargetPath;
  int64_t MaxBytes = 0;
};

// Loads the bytes of a reference: a data URL (named after the target's base name) or a managed
// file read within the effective limit of the target path. MIMEType stays empty. A managed
// file is pinned (AcquireStagedPath) for the whole read, a refusal answering
// FILE_REF_NOT_ACCESSIBLE; below its managed root (its own links resolved) no link is followed
// at any element, and the file must be a regular file.
Result<canvasImportedPayload> canvasLoadImportedFileRef(std::string_view canvasRoot, const canvasImportInput& input);

// SHA-256 as 64 lower-case hexadecimal digits; the file is streamed (a regular file only,
// opened so that a FIFO cannot block), its open or read error returned.
std::string canvasHashBytes(std::string_view data);
Result<std::string> canvasHashFile(const std::string& path);

// The MIME type registered for the lower-cased extension of the last path element ("" when
// there is none); may carry parameters such as a character set.
std::string canvasMimeTypeByPath(std::string_view path);

// Trimmed, lower-cased, blanks dropped, a "." put in front, duplicates dropped (first kept).
std::vector<std::string> canvasNormalizeAllowedExtensions(const std::vector<std::string>& extensions);

// Reads a streamed body until it ends, at most one byte beyond the limit (0 or less: 200 MiB);
// more than the limit fails with FILE_TOO_LARGE "文件超过大小限制 %d bytes". `read` fills the
// buffer and answers the count, 0 at the end, or its error, which is returned unchanged.
Result<std::string> canvasReadAllWithinLimit(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                                             int64_t limit);

// EXTENSION_NOT_ALLOWED unless the list (normalised) is empty or holds the target's extension.
Status canvasValidateExtension(std::string_view targetPath, const std::vector<std::string>& allowed);
// MIME_TYPE_MISMATCH unless either normalised type is empty or both are equal.
Status canvasValidateExpectedMIMEType(std::string_view expected, std::string_view actual);
// SHA256_MISMATCH unless the expectation is blank or equal (trimmed, lower-cased).
Status canvasValidateExpectedSHA256(std::string_view expected, std::string_view actual);

// Removes script and foreignObject elements with their content, event-handler attributes and
// "javascript:" texts; answers the bytes and whether they changed.
std::pair<std::string, bool> canvasSanitizeSVG(std::string_view data);

// Width and height from an image header (PNG, JPEG, GIF, BMP, WebP, TIFF); 0 and 0 otherwise.
// With `format` it also names the format whose header was read ("png", "jpeg", "gif", "bmp",
// "webp" or "tiff"; "" when none was).
std::pair<int, int> canvasImageDimensions(std::string_view data, std::string* format = nullptr);
// The same read from the header of an image file: only a prefix is read, more only while a
// JPEG or TIFF header needs it; 0 and 0 when the file cannot be read or is no known image.
std::pair<int, int> canvasImageDimensionsFromFile(const std::string& path);
// The same for a file already open (read with positioned reads from its start).
std::pair<int, int> canvasImageDimensionsFromFD(int fd);

struct canvasImportURLInput {
  std::string URL;
  std::string TargetPath;
  int64_t MaxBytes = 0;
  int64_t TimeoutMs = 0;                // 0 or less: 30 s
  std::optional<bool> FollowRedirects;  // absent: true
};

// Downloads an HTTPS URL (User-Agent "Quarnel-Canvas/1.0") within the effective limit of the
// target path. Redirects are followed one hop at a time and only to HTTPS; the time-out bounds
// the whole exchange. caFile names extra certificate authorities (tests).
Result<canvasImportedPayload> canvasDownloadImportedURL(std::stop_token stop, const canvasImportURLInput& input,
                                                        const std::string& caFile = {});

// Checks and completes a payload before it is persisted: extension, expected MIME type, SVG
// sanitising (unless sanitize is given and false), expected SHA-256 (of the stored bytes),
// and the MIME type.
Status canvasFinalizeImportedPayload(std::string_view targetPath, std::string_view expectedMIMEType,
                                     const std::vector<std::string>& allowedExtensions, std::optional<bool> sanitize,
                                     std::string_view expectedSHA256, canvasImportedPayload* payload);

}  // namespace quarnel::canvas_tools

/*
 * Brings files from outside into a canvas: it downloads client-provided files, keeps the on-disk
 * layout of chunked upload sessions, and maps tool arguments to input structs. A download runs
 * through canvasLoadExternalFile, which validates the reference, fetches the body under a byte
 * limit, compares declared and detected types and hashes the bytes. An upload session has a folder
 * found from its checked id, a metadata record and numbered chunk files, which are counted and
 * then joined into one file while being hashed. The functions share no state beyond their
 * arguments and the file system.
 */
#include "canvas_tools/external_ingress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "base/dir_handle.h"
#include "base/files.h"
#include "base/image.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/net/redirects.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "canvas_tools/mime.h"
#include "canvas_tools/tool_schema.h"

namespace quarnel::canvas_tools {

namespace {

Error importError(std::string_view code, std::string_view message) {
  return newCanvasFileImportError(code, message);
}

// Accepts lower case only; the caller lower-cases the text first.
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A missing key, a value that is not a string and a non-object all give "", so malformed input
// reaches the validation as an empty field and does not throw.
std::string jsonString(const json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// A file opened for reading without following a final link.
Result<UniqueFD> openForReading(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. It is cleared again below
  // so that later reads behave as ordinary blocking reads.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  UniqueFD owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

// The target fields of tool arguments or of a batch mapping.
void readImportTarget(const json& a, canvasImportTarget& t) {
  // These fields are common to file imports, URL imports and batch mappings; reading them in one
  // place keeps the argument names the same for all three.
  t.TargetPath = canvasToolArgString(a, "targetPath");
  t.Overwrite = canvasToolArgOptionalBool(a, "overwrite");
  t.CreateParentDirs = canvasToolArgOptionalBool(a, "createParentDirs");
  t.ExpectedMimeType = canvasToolArgString(a, "expectedMimeType");
  t.AllowedExtensions = canvasToolArgStrings(a, "allowedExtensions");
  t.MaxBytes = canvasToolArgInt(a, "maxBytes");
  t.ExpectedSha256 = canvasToolArgString(a, "expectedSha256");
}

}  // namespace

canvasExternalFile canvasExternalFileFromJSON(const json& object) {
  return canvasExternalFile{jsonString(object, "download_url"), jsonString(object, "file_id"),
                            jsonString(object, "mime_type"), jsonString(object, "file_name")};
}

// Only the file id and the URL are checked; the MIME type and the file name are ignored here,
// since the loader replaces an unusable name and compares the type with the bytes later.
Status canvasValidateExternalFile(std::string_view downloadURL, std::string_view fileID, std::string_view,
                                  std::string_view) {
  if (TrimSpace(fileID).empty()) return Fail(importError("INVALID_EXTERNAL_FILE", "externalFile.file_id 不能为空"));
  const auto invalidURL = [] {
    return Fail(importError("INVALID_EXTERNAL_FILE", "externalFile.download_url 必须是 ChatGPT 提供的 HTTPS 临时下载地址"));
  };
  auto parsed = net::ParseURL(TrimSpace(downloadURL));
  if (!parsed) return invalidURL();
  // The scheme alone is not enough: a URL without a host name is refused with the same error as
  // one that does not parse.
  if (ToLower(parsed->scheme) != "https" || TrimSpace(parsed->Hostname()).empty()) return invalidURL();
  return Ok();
}

// Keeps just the last path component, so "../../a.png" becomes "a.png". Names that cannot be a
// file, or that hold a NUL byte which would cut them short in system calls, are replaced by
// "external-file" plus an extension chosen from the MIME type, or ".bin" when none is known.
std::string canvasExternalFilename(std::string_view rawName, std::string_view mimeType) {
  const std::string trimmed = TrimSpace(rawName);
  std::string name = trimmed.empty() ? std::string() : path::Base(trimmed);
  if (name.empty() || name == "." || name == ".." || name == "/" || name.find('\0') != std::string::npos) {
    std::string ext = PreferredExtensionForMimeType(canvasNormalizeMIMEType(mimeType));
    if (ext.empty()) ext = ".bin";
    return "external-file" + ext;
  }
  return name;
}

// An empty text passes and means that no checksum is expected. Upper-case digits are accepted
// because the text is lower-cased first. Only the format is checked, no content is hashed.
Status canvasValidateSHA256Format(std::string_view text) {
  const std::string value = ToLower(TrimSpace(text));
  if (value.empty()) return Ok();
  if (value.size() != 64 || !std::all_of(value.begin(), value.end(), hexDigit)) {
    return Fail(importError("INVALID_SHA256", "expectedSha256 必须是 64 位十六进制 SHA-256"));
  }
  return Ok();
}

// The caller's flags decide whether the file is created, truncated or must be new; mode matters
// only when it is created. An absolute name ignores dirfd. On a failure the file stays behind with
// whatever was written.
Status canvasWriteBytesSyncedAt(int dirfd, const std::string& name, std::string_view bytes, int flags,
                                const std::string& displayPath, unsigned mode) {
  const int fd = ::openat(dirfd, name.c_str(), flags | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(Error::System("open", displayPath, errno));
  Status written = WriteAllFD(fd, bytes, displayPath);
  // From here on there is no early return, so the descriptor is closed on every path. The first
  // failure is the one reported: sync runs only after a complete write, and a close error counts
  // only if nothing failed before.
  if (written && ::fsync(fd) != 0) written = Fail(Error::System("sync", displayPath, errno));
  if (::close(fd) != 0 && written) written = Fail(Error::System("close", displayPath, errno));
  return written;
}

Status canvasWriteBytesSynced(const std::string& p, std::string_view bytes, unsigned mode) {
  // AT_FDCWD makes a relative path start at the working directory. Truncation happens at the open,
  // so the old content is gone even if the write then fails.
  return canvasWriteBytesSyncedAt(AT_FDCWD, p, bytes, O_CREAT | O_TRUNC, p, mode);
}

// Width and height are read from the payload's bytes. originalBytesPreserved turns false once an
// SVG was sanitised, as the data may then differ from what arrived.
json canvasIngressMetadata(const canvasImportedPayload& payload) {
  const auto [width, height] = canvasImageDimensions(payload.Data);
  return json{{"byteSize", payload.Size},
              {"size", payload.Size},
              {"mimeType", payload.MIMEType},
              {"sha256", payload.SHA256},
              {"width", width},
              {"height", height},
              {"verified", true},
              {"originalBytesPreserved", !payload.SanitizedSVG}};
}

// Returns fewer than count bytes when the file is shorter. The file is opened before count is
// looked at, so a missing file fails even for a count of zero.
Result<std::string> canvasReadFilePrefix(const std::string& p, int64_t count) {
  auto fd = openForReading(p);
  if (!fd) return Fail(fd.error());
  std::string out;
  if (count <= 0) return out;
  out.resize(static_cast<size_t>(count));
  size_t got = 0;
  // A single read may deliver less than asked for, so the loop goes on until the buffer is full or
  // the file ends; an interrupted read is repeated.
  while (got < out.size()) {
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", p, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// ---- Upload sessions ----

ordered_json canvasExternalUploadMetadataJSON(const canvasExternalUploadMetadata& m) {
  ordered_json out = ordered_json::object();
  out["uploadId"] = m.UploadID;
  out["canvasId"] = m.CanvasID;
  out["fileName"] = m.FileName;
  if (!m.MIMEType.empty()) out["mimeType"] = m.MIMEType;
  out["byteSize"] = m.ByteSize;
  if (!m.ExpectedSHA256.empty()) out["expectedSha256"] = m.ExpectedSHA256;
  out["chunkSize"] = m.ChunkSize;
  out["expectedChunks"] = m.ExpectedChunks;
  out["createdAt"] = m.CreatedAt;
  out["expiresAt"] = m.ExpiresAt;
  return out;
}

// Missing keys take empty or zero defaults, so "{}" parses successfully and completeness is for
// the caller to judge. A present value of the wrong type, null included, throws inside and becomes
// an error result.
Result<canvasExternalUploadMetadata> canvasParseExternalUploadMetadata(const json& v) {
  if (!v.is_object()) return Fail("metadata.json: not an object");
  try {
    canvasExternalUploadMetadata m;
    m.UploadID = v.value("uploadId", "");
    m.CanvasID = v.value("canvasId", "");
    m.FileName = v.value("fileName", "");
    m.MIMEType = v.value("mimeType", "");
    m.ByteSize = v.value("byteSize", int64_t{0});
    m.ExpectedSHA256 = v.value("expectedSha256", "");
    m.ChunkSize = v.value("chunkSize", int64_t{0});
    m.ExpectedChunks = v.value("expectedChunks", int64_t{0});
    m.CreatedAt = v.value("createdAt", "");
    m.ExpiresAt = v.value("expiresAt", "");
    return m;
  } catch (const json::exception& e) {
    return Fail(fmt::format("metadata.json: {}", e.what()));
  }
}

// The allowed set has neither "." nor "/", so an id is one plain path component and can never be
// "..". Callers must go on with the returned id, which is trimmed, and not with the raw text.
Result<std::string> canvasCheckUploadID(std::string_view raw) {
  const std::string id = TrimSpace(raw);
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!ok) return Fail(importError("INVALID_UPLOAD", "uploadId 格式非法"));
  return id;
}

// The session folder is external_uploads/active/<id> below the canvas root. Only the path is
// built; nothing is created or looked up.
Result<std::string> canvasExternalUploadDirIn(std::string_view canvasRoot, std::string_view uploadID) {
  auto id = canvasCheckUploadID(uploadID);
  if (!id) return Fail(id.error());
  auto joined = safeJoin(path::Join({canvasRoot, "external_uploads"}), {"active", *id});
  if (!joined) return Fail(importError("INVALID_UPLOAD", "uploadId 格式非法"));
  return joined;
}

// The receipt lies at external_uploads/completed/<id>.json, apart from the active folder, so it
// does not depend on the session folder.
Result<std::string> canvasExternalUploadReceiptPathIn(std::string_view canvasRoot, std::string_view uploadID) {
  auto id = canvasCheckUploadID(uploadID);
  if (!id) return Fail(id.error());
  auto joined = safeJoin(path::Join({canvasRoot, "external_uploads"}), {"completed", *id + ".json"});
  if (!joined) return Fail(importError("INVALID_UPLOAD", "uploadId 格式非法"));
  return joined;
}

// Index 7 gives "00000007.chunk". The padding makes name order equal index order up to eight
// digits, and assembly finds the chunks by this same name.
std::string canvasUploadChunkName(int64_t index) { return fmt::format("{:08d}.chunk", index); }

// Counts files without looking at their indexes, so a gap goes unnoticed here: chunks 0 and 2
// count as two, and assembly then fails on opening chunk 1.
Result<canvasUploadChunkCount> canvasCountUploadChunks(const std::string& sessionDir) {
  const std::string chunks = path::Join({sessionDir, "chunks"});
  auto names = readDirNames(chunks);
  if (!names) return Fail(names.error());
  canvasUploadChunkCount out;
  for (const std::string& name : *names) {
    if (!HasSuffix(name, ".chunk")) continue;
    struct stat st {};
    // lstat does not follow links, so a link adds its own size and not that of its target.
    // Folders, and files that vanished since the listing, are skipped.
    if (::lstat(path::Join({chunks, name}).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    ++out.count;
    out.bytes += static_cast<int64_t>(st.st_size);
  }
  return out;
}

// Joins chunks 0 to count - 1 in index order. A missing chunk fails the whole call and leaves a
// partial file at outPath; a count of zero gives an empty file and the hash of no bytes.
Result<canvasAssembledUpload> canvasAssembleUploadChunks(const std::string& sessionDir, int64_t count,
                                                         const std::string& outPath) {
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return Fail(Error::System("open", outPath, errno));
  UniqueFD outFD(out);
  SHA256Hasher digest;
  canvasAssembledUpload result;
  std::string buf(1 << 20, '\0');
  for (int64_t i = 0; i < count; ++i) {
    const std::string chunkPath = path::Join({sessionDir, "chunks", canvasUploadChunkName(i)});
    auto in = openForReading(chunkPath);
    if (!in) return Fail(in.error());
    while (true) {
      const ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::System("read", chunkPath, errno));
      }
      if (n == 0) break;
      const std::string_view piece(buf.data(), static_cast<size_t>(n));
      if (auto st = WriteAllFD(out, piece, outPath); !st) return Fail(st.error());
      // Hash and byte count advance only after the piece was written, so both describe exactly the
      // content of the output file.
      digest.Update(piece);
      result.bytes += n;
    }
    if (::close(in->release()) != 0) return Fail(Error::System("close", chunkPath, errno));
  }
  if (::fsync(out) != 0) return Fail(Error::System("sync", outPath, errno));
  // release gives up ownership before the close, so the handle's destructor does not close the
  // descriptor a second time and a close error can still be reported.
  if (::close(outFD.release()) != 0) return Fail(Error::System("close", outPath, errno));
  result.sha256 = digest.FinishHex();
  return result;
}

// ---- Client-managed file downloads ----

int64_t canvasExternalByteLimit(int64_t requested) {
  // Zero, negative and too large requests all fall back to the fixed maximum; a request can lower
  // the limit but never raise it.
  return requested > 0 && requested < kCanvasExternalMaxBytes ? requested : kCanvasExternalMaxBytes;
}

// Collects the body in memory while bounding it twice: by the declared length before the body, and
// by the bytes received while it streams. An answer outside 2xx is returned as a result with its
// status and no body, so the caller must check the status.
Result<canvasExternalResponse> canvasExternalClient(const CancelToken& ctx, std::string_view rawURL, int64_t limit,
                                                    const std::string& caFile) {
  const std::string url = TrimSpace(rawURL);
  for (unsigned char c : url) {
    // The client library cannot be handed a URL with blanks or control characters in it.
    if (c <= 0x20 || c == 0x7f) return Fail(importError("INVALID_EXTERNAL_FILE", "无法读取 externalFile.download_url"));
  }
  net::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", kCanvasExternalUserAgent);
  req.timeout = std::chrono::seconds(120);
  req.connect_timeout = std::chrono::seconds(120);
  req.ca_file = caFile;

  canvasExternalResponse out;
  bool declaredTooLarge = false;
  bool bodyStarted = false;
  // The body as it arrived, one piece per delivery; taking at most one byte beyond the limit
  // lets the size-limited reader below tell "too large" apart.
  std::deque<std::string> pieces;
  int64_t received = 0;
  auto onHead = [&](const net::ClientResponse& head) {
    if (head.status < 200 || head.status > 299) return false;
    const std::string declared = TrimSpace(head.headers.Get("Content-Length"));
    if (!declared.empty()) {
      char* end = nullptr;
      const long long n = std::strtoll(declared.c_str(), &end, 10);
      // A header that is not a plain number is ignored, leaving the bound to the streaming check.
      // A number too large for the type is clamped by strtoll to its maximum and so still exceeds
      // the limit.
      if (end != nullptr && *end == '\0' && n > limit) {
        declaredTooLarge = true;
        return false;
      }
    }
    // Set only for an accepted 2xx answer; it later separates a broken body from a request that
    // never gave a usable answer.
    bodyStarted = true;
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    // With a limit of 10 and 8 bytes received, a chunk of 5 has room for 3: received becomes 11
    // and the transfer stops. A chunk of 2 reaches exactly 10 and the transfer goes on.
    const int64_t room = limit + 1 - received;
    const size_t take = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(chunk.size())));
    pieces.emplace_back(chunk.substr(0, take));
    received += static_cast<int64_t>(take);
    return received <= limit;
  };
  auto chain = net::RequestFollowingRedirects(ctx, req, net::ExternalFileRedirectCheck, onHead, onChunk);
  if (!chain) {
    // A failure while the body of a good answer streamed is a read failure: passed on.
    if (bodyStarted && !ctx.Done()) return Fail(chain.error());
    // This also covers a cancellation or timeout while the body was streaming, because the branch
    // above requires a context that is not done.
    return Fail(importError("EXTERNAL_FILE_DOWNLOAD_FAILED", "临时下载地址不可用、已过期或重定向不安全"));
  }
  const net::ClientResponse& resp = chain->response;
  out.status = resp.status;
  // The reason phrase can be empty, as in HTTP/2, so the standard text for the status stands in.
  const std::string reason = resp.reason.empty() ? net::StatusText(resp.status) : resp.reason;
  out.statusLine = TrimSpace(fmt::format("{} {}", resp.status, reason));
  if (resp.status < 200 || resp.status > 299) return out;
  if (declaredTooLarge) {
    return Fail(importError("FILE_TOO_LARGE", fmt::format("文件超过大小限制 {} bytes", limit)));
  }
  // Replays the stored pieces as a reader, with zero as the end. A piece larger than the buffer is
  // handed out in parts, and each finished piece is dropped at once to free its memory.
  auto body = canvasReadAllWithinLimit(
      [&](char* buf, size_t cap) -> Result<size_t> {
        if (pieces.empty()) return size_t{0};
        std::string& front = pieces.front();
        const size_t n = std::min(cap, front.size());
        std::copy_n(front.data(), n, buf);
        if (n == front.size()) {
          pieces.pop_front();
        } else {
          front.erase(0, n);
        }
        return n;
      },
      limit);
  if (!body) return Fail(body.error());
  out.body = std::move(*body);
  return out;
}

// Validation comes first, so a bad reference causes no network traffic. The name is settled before
// the type detection, which takes both name and bytes.
Result<canvasImportedPayload> canvasLoadExternalFile(const CancelToken& ctx, int64_t byteLimit,
                                                     std::string_view downloadURL, std::string_view fileID,
                                                     std::string_view mimeType, std::string_view fileName,
                                                     const std::string& caFile) {
  if (auto st = canvasValidateExternalFile(downloadURL, fileID, mimeType, fileName); !st) return Fail(st.error());
  // This deadline covers the whole download including redirects, and an earlier cancellation of
  // ctx still applies.
  const CancelToken bounded = ctx.WithTimeout(std::chrono::seconds(120));
  const int64_t limit = canvasExternalByteLimit(byteLimit);
  auto response = canvasExternalClient(bounded, downloadURL, limit, caFile);
  if (!response) return Fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return Fail(importError("EXTERNAL_FILE_DOWNLOAD_FAILED", fmt::format("临时下载地址返回 {}", response->statusLine)));
  }
  canvasImportedPayload payload;
  payload.Name = canvasExternalFilename(fileName, mimeType);
  payload.Data = std::move(response->body);
  const std::string detected = canvasDetectImportedMIMEType(payload.Name, payload.Data);
  const std::string declared = canvasNormalizeMIMEType(mimeType);
  // A mismatch needs two definite types: declared image/png against detected image/jpeg fails,
  // while an empty declaration or a detected application/octet-stream lets the file pass.
  if (!declared.empty() && !detected.empty() && detected != "application/octet-stream" && declared != detected) {
    return Fail(importError("MIME_TYPE_MISMATCH",
                            fmt::format("externalFile 声明 MIME {}，原始字节检测为 {}", declared, detected)));
  }
  payload.Size = static_cast<int64_t>(payload.Data.size());
  payload.SHA256 = canvasHashBytes(payload.Data);
  // The detected type wins over the declared one, which is used only when the detection gave
  // nothing.
  payload.MIMEType = firstNonEmptyString({detected, declared, "application/octet-stream"});
  return payload;
}

// ---- Tool inputs ----

canvasImportFileInput canvasImportFileInputFromJSON(const json& a) {
  canvasImportFileInput in;
  in.CanvasID = canvasToolArgString(a, "canvasId");
  in.SourceFileRef = canvasToolArgString(a, "sourceFileRef");
  // Without an externalFile record the field keeps its defaults. Nothing is validated here;
  // canvasLoadExternalFile checks the URL and the file id.
  if (auto external = canvasToolArgRecord(a, "externalFile")) in.ExternalFile = canvasExternalFileFromJSON(*external);
  readImportTarget(a, in);
  in.SanitizeSvg = canvasToolArgOptionalBool(a, "sanitizeSvg");
  return in;
}

// The URL is taken as given, without any check at this point.
canvasImportURLToolInput canvasImportURLToolInputFromJSON(const json& a) {
  canvasImportURLToolInput in;
  in.CanvasID = canvasToolArgString(a, "canvasId");
  in.URL = canvasToolArgString(a, "url");
  readImportTarget(a, in);
  in.TimeoutMs = canvasToolArgInt(a, "timeoutMs");
  in.FollowRedirects = canvasToolArgOptionalBool(a, "followRedirects");
  in.SanitizeSvg = canvasToolArgOptionalBool(a, "sanitizeSvg");
  return in;
}

// A mapping carries its own source and target fields but no canvas id; a canvasId key inside it is
// not read.
canvasBatchImportMapping canvasBatchImportMappingFromJSON(const json& a) {
  canvasBatchImportMapping m;
  m.FileID = canvasToolArgString(a, "fileId");
  m.SourceFileRef = canvasToolArgString(a, "sourceFileRef");
  readImportTarget(a, m);
  return m;
}

}  // namespace quarnel::canvas_tools

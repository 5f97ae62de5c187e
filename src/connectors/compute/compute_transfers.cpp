/*
 * Moves files between local disk and a ComfyUI server over the client passed in. An upload passes
 * stat, size and content checks, then streams through a form part whose reader counts bytes, and
 * the server's JSON answer becomes the input path. A download goes the other way: the response
 * head decides whether a temporary file is made, chunks are written and hashed, and only a file
 * whose type was accepted gets its final name. Both directions share one content table, and limits
 * come from the compute environment at call time. Errors noted inside a streaming callback take
 * precedence over what the client returns.
 */
#include "connectors/compute/compute_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/disk_space.h"
#include "base/files.h"
#include "base/files_link.h"
#include "base/json_exact.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/net/media_type.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "canvas_tools/imported_payload.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/connector_error.h"

namespace quarnel::connectors {

namespace {

constexpr const char* kComputeTransfersComputeID = "compute";
// The content checks see at most this many bytes, so a marker they search for, such as "OpusHead"
// or a "\nv " line, has to lie within them.
constexpr size_t kSniffBytes = 512;

// The extension of the last path element from its last ".", as written ("" without one).
std::string extensionAsWritten(std::string_view p) {
  // Taking the base name first keeps a dot in a folder from counting: "a.b/clip" gives "",
  // "x.tar.GZ" gives ".GZ". Callers that compare extensions lower-case the result themselves.
  const std::string base = path::Base(p);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

// Up to the first 512 bytes of an open file from its start (end of file is no error).
Result<std::string> readHead(int fd, const std::string& p) {
  std::string head(kSniffBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    // pread may return fewer bytes than asked, hence the loop. It takes its own offset and leaves
    // the descriptor's position alone, so a file that was just written can be read from byte 0
    // without seeking.
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", p, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  return head;
}

Result<std::string> readFileHead(const std::string& p) {
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO with no writer.
  UniqueFD fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return Fail(Error::System("open", p, errno));
  return readHead(fd.get(), p);
}

// A regular file (links followed) no larger than the limit; the stat error unchanged.
Result<bool> regularWithin(const std::string& p, int64_t limit) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::System("stat", p, errno));
  // False covers both a non-regular file and an oversized one, which is why callers word a single
  // message for the two.
  return S_ISREG(st.st_mode) && static_cast<int64_t>(st.st_size) <= limit;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The result refers into `v` or to a static null, so `v` must outlive it. A missing member, a
// member set to null and a non-object `v` look the same to the caller.
const json& memberFold(const json& v, std::string_view key) {
  static const json kNull;
  if (!v.is_object()) return kNull;
  // An exact match wins; otherwise the first member whose name matches without case.
  if (auto it = v.find(std::string(key)); it != v.end()) return *it;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (EqualFold(it.key(), key)) return *it;
  }
  return kNull;
}

Error computeError(const char* code, const char* message, bool recoverable, std::optional<Error> cause = std::nullopt) {
  return newCanvasConnectorError(code, message, kComputeTransfersComputeID, recoverable, std::move(cause));
}

}  // namespace

int64_t canvasComputeDownloadNeed(int64_t contentLength, int64_t reserve) {
  return contentLength >= 1 ? contentLength + reserve : reserve;
}

// The limits are read from the environment on each call. Video, 3D models, plain files and unknown
// kinds share the "other" bound.
int64_t canvasComputeOutputLimit(std::string_view kind) {
  const canvasComputeLimits limits = canvasComputeEnv().limits;
  if (kind == "image") return limits.imageBytes;
  if (kind == "audio") return limits.audioBytes;
  return limits.otherBytes;
}

Result<int64_t> canvasComputeAvailableDiskBytes(const std::string& p) {
  auto space = readDiskSpace(p);
  if (!space) return Fail(space.error());
  // The count is unsigned; without the clamp a value above INT64_MAX would turn negative in the
  // cast and look like a full disk.
  return static_cast<int64_t>(std::min<uint64_t>(space->available, INT64_MAX));
}

// Works as an ordered table: within a kind the first matching rule wins, so reordering changes
// results. Callers must look at the flag, because the 3D branch returns a MIME type even when the
// content is refused.
std::pair<std::string, bool> canvasComputeOutputType(std::string_view kind, std::string_view sniffed,
                                                     std::string_view ext, std::string_view head) {
  const auto at = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  if (kind == "image") {
    for (const char* t : {"image/png", "image/jpeg", "image/gif", "image/webp"}) {
      if (sniffed == t) return {t, true};
    }
    return {"", false};
  }
  if (kind == "audio") {
    // Bytes 4 to 7 of a RIFF file hold its size, so the format name is compared at offset 8.
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WAVE") return {"audio/wav", true};
    if (head.size() >= 4 && head.substr(0, 4) == "fLaC") return {"audio/flac", true};
    if (ext == ".aac") {
      if (head.size() < 2) return {"", false};
      // The mask requires the sync bits and a zero layer field: FF F1 gives F1 & F6 = F0 and is
      // AAC, while FF FB gives F2 and moves on. This has to run before the looser MPEG test below,
      // which FF F1 would pass as well.
      if (at(0) == 0xFF && (at(1) & 0xF6) == 0xF0) return {"audio/aac", true};
    }
    if (head.size() >= 3 && head.substr(0, 3) == "ID3") return {"audio/mpeg", true};
    if (head.size() < 2) return {"", false};
    if (at(0) == 0xFF && (at(1) & 0xE0) == 0xE0) return {"audio/mpeg", true};
    if (head.size() < 4) return {"", false};
    if (head.substr(0, 4) == "OggS") {
      if (ext == ".opus" || contains(head, "OpusHead")) return {"audio/opus", true};
      return {"audio/ogg", true};
    }
    // Searches bytes 8 to 31, where an MP4 file lists its brands. The check for 12 bytes comes
    // first and keeps the subtraction of 8 from wrapping.
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp" &&
        (ext == ".m4a" || contains(head.substr(8, std::min<size_t>(head.size(), 32) - 8), "M4A"))) {
      return {"audio/mp4", true};
    }
    return {"", false};
  }
  if (kind == "video") {
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
      if (ext == ".mov" || sniffed == "video/quicktime") return {"video/quicktime", true};
      return {"video/mp4", true};
    }
    // Matroska and WebM start with the same four EBML bytes. Any one hint of WebM, in the head,
    // the sniffed type or the extension, decides for it.
    if (head.size() >= 4 && head.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4)) {
      if (contains(ToLower(head), "webm") || sniffed == "video/webm" || ext == ".webm") return {"video/webm", true};
      return {"video/x-matroska", true};
    }
    return {"", false};
  }
  if (kind == "model3d") {
    // The trimmed, lower-cased copy serves the text formats. Binary signatures are compared with
    // the untouched head, where case and leading bytes count.
    const std::string text = ToLower(TrimSpace(head));
    if (ext == ".ply") return {"application/x-ply", HasPrefix(text, "ply")};
    // Binary STL has no signature, so the length of its fixed start is asked for instead: an
    // 80-byte header plus a 4-byte triangle count makes 84. Shorter content must be the text form,
    // which opens with "solid".
    if (ext == ".stl") return {"model/stl", head.size() >= 84 || HasPrefix(text, "solid")};
    if (ext == ".zip") return {"application/zip", HasPrefix(head, std::string_view("PK\x03\x04", 4))};
    if (ext == ".fbx") return {"application/octet-stream", HasPrefix(head, "Kaydara FBX Binary")};
    if (ext == ".glb") return {"model/gltf-binary", HasPrefix(head, "glTF")};
    if (ext == ".obj") {
      return {"model/obj", HasPrefix(text, "v ") || HasPrefix(text, "o ") || contains(text, "\nv ") ||
                               contains(text, "\nf ")};
    }
    if (ext == ".gltf") return {"model/gltf+json", HasPrefix(text, "{") && contains(text, "\"asset\"")};
    return {"", false};
  }
  if (kind == "file") {
    // The extension is not matched to the content here, only kept short and free of path
    // separators and line breaks. An empty file is refused.
    const bool extOK = ext.size() <= 32 && ext.find_first_of("/\\\r\n") == std::string_view::npos;
    if (!head.empty() && extOK) return {std::string(sniffed), true};
    return {"", false};
  }
  return {"", false};
}

namespace {

// An existing target of a publication: published when it is a regular file with the expected
// digest; looked at and read through the folder's handle.
Status existingComputeTarget(int dirfd, const std::string& shownDir, const std::string& targetName,
                             std::string_view expectedSHA256) {
  // This path appears only in error messages; the file itself is reached by name through `dirfd`.
  const std::string target = shownDir + "/" + targetName;
  struct stat st {};
  if (::fstatat(dirfd, targetName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::System("lstat", target, errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("产物目标不是普通文件");
  // O_NOFOLLOW repeats the rule of the fstatat above: should the name become a symbolic link
  // between the two calls, the open fails instead of reading the link's target.
  UniqueFD existing(::openat(dirfd, targetName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!existing.ok()) return Fail(Error::System("open", target, errno));
  auto digest = fdSHA256(existing.get(), target);
  if (!digest) return Fail(digest.error());
  // The comparison is literal, so the expected digest must be hex in the same letter case as
  // fdSHA256 writes it.
  if (digest->hex == expectedSHA256) return Ok();
  return Fail("产物目标文件已存在且内容不同");
}

}  // namespace

Status publishComputeFileAt(int dirfd, const std::string& shownDir, const std::string& tempName,
                            const std::string& targetName, std::string_view expectedSHA256) {
  auto linked = LinkNewAt(dirfd, tempName, targetName, shownDir + "/" + tempName + " " + shownDir + "/" + targetName);
  if (!linked) return Fail(linked.error());
  if (*linked == LinkNewOutcome::kLinked) return Ok();
  // Any outcome other than a new link is settled by content, so publishing the same bytes twice
  // succeeds both times.
  return existingComputeTarget(dirfd, shownDir, targetName, expectedSHA256);
}

Status publishComputeFile(const std::string& tempPath, const std::string& target, std::string_view expectedSHA256) {
  const std::string dir = path::Dir(target);
  UniqueFD dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.ok()) return Fail(Error::System("open", dir, errno));
  // Only the last element of `tempPath` is used, looked up in the target's folder. The temporary
  // file must therefore already be in that folder.
  return publishComputeFileAt(dirfd.get(), dir, path::Base(tempPath), path::Base(target), expectedSHA256);
}

// ---- uploads ----

Result<std::string> uploadInputFile(const canvasComfyUIClient& client, const CancelToken& cancel,
                                    const std::string& p, std::string_view jobID, int64_t limit,
                                    std::string_view tooLargeMessage) {
  UniqueFD fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return Fail(Error::System("open", p, errno));
  const canvasComputeLimits limits = canvasComputeEnv().limits;

  int64_t copied = 0;
  // Holds the reader's own error, so that the caller gets the exact cause rather than the client's
  // report of a failed request.
  std::optional<Error> readerError;
  net::ClientFormPart file;
  file.name = "image";
  file.filename = "quarnel-" + std::string(jobID) + extensionAsWritten(p);
  file.content_type = "application/octet-stream";
  // Captures by reference: `fd`, `copied` and `readerError` must live until requestForm returns.
  // Copying the part into `parts` is harmless, since each copy of the reader updates the same
  // counter.
  file.read = [&](char* buf, size_t n) -> Result<size_t> {
    // At most limit + 1 bytes are copied: one byte more shows the file is too large.
    const int64_t room = limit + 1 - copied;
    if (room <= 0) {
      readerError = Error(std::string(tooLargeMessage));
      return Fail(*readerError);
    }
    for (;;) {
      // With a limit of 10 and 8 bytes sent, up to 3 more are asked for. Getting 3 makes 11 and
      // fails; getting 2 makes exactly 10, and the next read returns 0, the normal end.
      ssize_t got = ::read(fd.get(), buf, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(n))));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        readerError = Error::System("read", p, errno);
        return Fail(*readerError);
      }
      copied += got;
      if (copied > limit) {
        readerError = Error(std::string(tooLargeMessage));
        return Fail(*readerError);
      }
      return static_cast<size_t>(got);
    }
  };
  net::ClientFormPart type;
  type.name = "type";
  type.value = "input";
  net::ClientFormPart subfolder;
  subfolder.name = "subfolder";
  subfolder.value = "quarnel/" + std::string(jobID);
  const std::vector<net::ClientFormPart> parts{file, type, subfolder};

  std::string answer;
  size_t keep = static_cast<size_t>(limits.uploadAnswerBytes);
  // Collects at most `keep` bytes whatever the server sends; returning false once they are full
  // asks the client to stop.
  auto res = client.requestForm(cancel, "/upload/image", parts, [&](std::string_view chunk) {
    const size_t room = keep > answer.size() ? keep - answer.size() : 0;
    answer.append(chunk.substr(0, std::min(room, chunk.size())));
    return answer.size() < keep;
  });
  // Must come before the check of `res`: a reader failure also breaks the request, and its message
  // would otherwise be lost.
  if (readerError) return Fail(*readerError);
  if (!res) return Fail(res.error());
  if (res->status < 200 || res->status > 299) {
    const std::string shown = answer.substr(0, static_cast<size_t>(limits.failedUploadBodyBytes));
    return Fail("ComfyUI upload HTTP " + std::to_string(res->status) + ": " + shown);
  }
  auto decoded = ParseJSONExact(answer);
  if (!decoded) return Fail(decoded.error());
  if (!decoded->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(decoded->type_name()) + " into the upload answer");
  }
  std::string name;
  std::string sub;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &name}, {"subfolder", &sub}}) {
    const json& v = memberFold(*decoded, key);
    // A null or absent member leaves the string empty: an error for the name below, but allowed
    // for the subfolder. Any other non-string type fails.
    if (v.is_null()) continue;
    if (!v.is_string()) return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into " + key);
    *out = v.get<std::string>();
  }
  // The server chooses these values, so ".." is refused anywhere in them, even inside a name such
  // as "a..b.png".
  if (name.empty() || contains(name, "..") || contains(sub, "..")) return Fail("ComfyUI 返回了不安全的上传路径");
  if (sub.empty()) return name;
  // The server may have renamed the file or moved it, so its answer is used, not the values sent:
  // "quarnel/7" and "a.png" give "quarnel/7/a.png".
  return path::Clean(sub + "/" + name);
}

Result<std::string> uploadImage(const canvasComfyUIClient& client, const CancelToken& cancel, const std::string& p,
                                std::string_view jobID) {
  const int64_t limit = canvasComputeEnv().limits.imageBytes;
  // Refuses an oversized file before any request is made. The limit goes to uploadInputFile as
  // well, because the file can still grow after this stat.
  auto regular = regularWithin(p, limit);
  if (!regular) return Fail(regular.error());
  if (!*regular) return Fail("输入图片不是普通文件或超过 256 MiB");
  auto head = readFileHead(p);
  if (!head) return Fail(head.error());
  const std::string sniffed = DetectContentType(*head);
  // SVG shares the "image/" prefix but is not a bitmap, so it is excluded by name.
  if (!HasPrefix(sniffed, "image/") || sniffed == "image/svg+xml") return Fail("输入文件不是受支持的位图图片");
  const auto [width, height] = canvas_tools::canvasImageDimensionsFromFile(p);
  if (width < 1 || height < 1) return Fail("输入图片无法解码");
  return uploadInputFile(client, cancel, p, jobID, limit, "输入图片超过 256 MiB");
}

Result<std::string> uploadAudio(const canvasComfyUIClient& client, const CancelToken& cancel, const std::string& p,
                                std::string_view jobID) {
  const int64_t limit = canvasComputeEnv().limits.audioBytes;
  auto regular = regularWithin(p, limit);
  if (!regular) return Fail(regular.error());
  if (!*regular) return Fail("输入音频不是普通文件或超过 2 GiB");
  auto head = readFileHead(p);
  if (!head) return Fail(head.error());
  const std::string ext = ToLower(extensionAsWritten(p));
  // Reuses the output table for input, so an audio format added there becomes uploadable too. Its
  // extensions are lower case, hence the ToLower above.
  if (!canvasComputeOutputType("audio", DetectContentType(*head), ext, *head).second) {
    return Fail("输入文件不是受支持的音频");
  }
  return uploadInputFile(client, cancel, p, jobID, limit, "输入音频超过 2 GiB");
}

// ---- downloads ----

Result<CanvasConnectorJobOutput> downloadOutput(const canvasComfyUIClient& client, const CancelToken& cancel,
                                                std::string_view relDir, const std::string& absDir, int dirfd,
                                                const std::string& filename, std::string_view subfolder,
                                                std::string_view folderType, std::string_view kind) {
  const canvasComputeEnvironment env = canvasComputeEnv();
  const int64_t limit = canvasComputeOutputLimit(kind);
  const std::string query = "/view?filename=" + net::QueryEscape(filename) +
                            "&subfolder=" + net::QueryEscape(subfolder) + "&type=" + net::QueryEscape(folderType);

  std::optional<Error> failure;  // a refusal made while the answer streamed in
  int status = 0;
  std::string declared;
  // Whatever happens, the temporary name goes; a published file keeps its own link.
  std::optional<TempFileAt> temp;
  std::string tempPath;
  SHA256Hasher hasher;
  int64_t copied = 0;
  bool tooLarge = false;

  auto onHead = [&](const net::ClientResponse& head) {
    status = head.status;
    if (status != 200) return false;
    declared = head.headers.Get("Content-Type");
    int64_t length = 0;
    // A length counts only if the whole header parses as a number. Otherwise it stays 0, and the
    // space check asks for the reserve alone.
    if (const std::string cl = TrimSpace(head.headers.Get("Content-Length")); !cl.empty()) {
      char* end = nullptr;
      errno = 0;
      const long long v = std::strtoll(cl.c_str(), &end, 10);
      if (errno == 0 && end != nullptr && *end == '\0') length = v;
    }
    auto available = env.availableDisk ? env.availableDisk(absDir) : canvasComputeAvailableDiskBytes(absDir);
    // Failing to learn the free space does not stop the download; only a known shortage does.
    if (available && *available < canvasComputeDownloadNeed(length, env.limits.diskReserve)) {
      failure = computeError("COMPUTE_DISK_INSUFFICIENT", "当前工作区磁盘空间不足", true);
      return false;
    }
    // TempFileAt takes ownership of the folder handle it is given, so it gets a duplicate and the
    // caller's `dirfd` stays open.
    UniqueFD dir(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dir.ok()) {
      failure = Error::System("open", absDir, errno);
      return false;
    }
    auto made = TempFileAt::Create(std::move(dir), ".quarnel-compute-", 0644, absDir);
    if (!made) {
      failure = made.error();
      return false;
    }
    temp.emplace(std::move(*made));
    tempPath = temp->shownPath();
    return true;
  };
  auto onChunk = [&](std::string_view chunk) {
    if (!temp) return false;
    const int64_t room = limit + 1 - copied;
    // Cuts the chunk so that at most one byte beyond the limit reaches the disk. With a limit of
    // 100, 96 bytes copied and a chunk of 10, room is 5; the total becomes 101 and the download is
    // refused.
    if (static_cast<int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<size_t>(room));
    size_t done = 0;
    while (done < chunk.size()) {
      ssize_t n = ::write(temp->fd(), chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = Error::System("write", tempPath, errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    // Hashes the bytes just written, after any cut, so digest, size and file content agree.
    hasher.Update(chunk);
    copied += static_cast<int64_t>(chunk.size());
    if (copied > limit) {
      tooLarge = true;
      return false;
    }
    return true;
  };
  auto res = client.fetch(cancel, query, onHead, onChunk);
  // The order matters: a refusal noted in a callback comes first, then a transport error, then the
  // HTTP status. `temp` may be used only after the checks that follow.
  if (failure) return Fail(*failure);
  if (!res) return Fail(computeError("COMPUTE_OUTPUT_DOWNLOAD_FAILED", "下载 ComfyUI 产物失败", true, res.error()));
  if (status != 200) return Fail("ComfyUI output HTTP " + std::to_string(status));
  if (!temp) return Fail(computeError("COMPUTE_OUTPUT_DOWNLOAD_FAILED", "下载 ComfyUI 产物失败", true));
  if (tooLarge) return Fail(computeError("COMPUTE_OUTPUT_TOO_LARGE", "ComfyUI 产物超过允许大小", false));
  const std::string sha = hasher.FinishHex();

  auto head = readHead(temp->fd(), tempPath);
  if (!head) return Fail(head.error());
  const std::string sniffed = DetectContentType(*head);

  // The declared type can only rule a file out. A missing, unparsable or generic one is ignored,
  // and the content table below decides in each case.
  if (auto mt = net::ParseMediaType(declared); mt && !mt->type.empty() && mt->type != "application/octet-stream") {
    const std::string& t = mt->type;
    if (kind == "image" || kind == "video" || kind == "audio") {
      const bool fits = (kind == "image" && HasPrefix(t, "image/")) || (kind == "video" && HasPrefix(t, "video/")) ||
                        (kind == "audio" && (HasPrefix(t, "audio/") || t == "application/ogg"));
      if (!fits) return Fail(computeError("COMPUTE_OUTPUT_INVALID", "ComfyUI 产物 MIME 与能力不匹配", false));
    } else if (kind == "model3d") {
      const bool fits = HasPrefix(t, "model/") || t == "application/json" || t == "application/zip" ||
                        t == "application/x-ply" || t == "text/plain";
      if (!fits) return Fail(computeError("COMPUTE_OUTPUT_INVALID", "ComfyUI 3D 产物 MIME 不受支持", false));
    }
  }
  const std::string ext = ToLower(extensionAsWritten(filename));
  const auto [mimeType, accepted] = canvasComputeOutputType(kind, sniffed, ext, *head);
  if (!accepted) return Fail(computeError("COMPUTE_OUTPUT_INVALID", "ComfyUI 产物类型与能力不匹配", false));
  int width = 0;
  int height = 0;
  if (kind == "image") {
    std::tie(width, height) = canvas_tools::canvasImageDimensionsFromFD(temp->fd());
    if (width < 1 || height < 1) {
      return Fail(computeError("COMPUTE_OUTPUT_INVALID", "ComfyUI 图片产物无法解码", false,
                               Error("image: unknown format or a header without a size")));
    }
  }
  // Closing before publishing lets an error reported at close stop the file from getting its final
  // name.
  if (auto st = temp->Close(); !st) return Fail(st.error());
  auto linked = temp->Publish(filename);
  if (!linked) return Fail(linked.error());
  if (*linked != LinkNewOutcome::kLinked) {
    // The name is taken: an identical file there counts as success, so repeating a finished
    // download works. Different content fails and stays untouched.
    if (auto same = existingComputeTarget(dirfd, absDir, filename, sha); !same) return Fail(same.error());
  }

  CanvasConnectorJobOutput o;
  // The record carries the path relative to the project; `absDir` served only the disk check and
  // messages.
  o.Path = path::Join({relDir, filename});
  o.Kind = std::string(kind);
  o.MimeType = mimeType;
  o.Size = copied;
  o.SHA256 = sha;
  o.Width = width;
  o.Height = height;
  return o;
}

}  // namespace quarnel::connectors

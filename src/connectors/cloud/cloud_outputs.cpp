// Saving products of cloud request jobs into the Canvas.
#include "connectors/cloud/cloud_outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <memory>

#include "base/crypto.h"
#include "base/dir_handle.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/files_link.h"
#include "base/json_exact.h"
#include "base/net/ip_address.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/imported_payload.h"
#include "connectors/cloud/cloud_examples.h"
#include "connectors/cloud/cloud_http.h"
#include "connectors/cloud/cloud_request.h"
#include "connectors/cloud/cloud_service.h"
#include "connectors/connector_context.h"
#include "connectors/connector_manager.h"
#include "connectors/tool_arguments.h"

namespace quarnel::connectors {

namespace {

constexpr std::string_view kNoSource = "请提供当前 Canvas 中已成功完成的 HTTP 请求任务";
constexpr std::string_view kBadEncoding = "不支持的保存编码";
constexpr std::string_view kOtherWorkspace = "响应所属工作区与当前 Canvas 不一致";
constexpr std::string_view kCloudOutputsKeyConflict = "idempotencyKey 已用于不同请求";

constexpr std::string_view kNoBody = "HTTP 响应文件不存在，请重新查询远端任务";
constexpr std::string_view kNotJSON = "响应不是 JSON，二进制产物请使用 binary 编码";
constexpr std::string_view kNotText = "指定字段不是字符串；结构化结果请使用 json 编码";

constexpr std::string_view kBadURL = "返回的下载 URL 无效";
constexpr std::string_view kNeedHTTPS = "产物下载须使用 HTTPS";
constexpr std::string_view kInternalHost = "产物下载地址指向本机或内网，仅允许服务自身主机";
constexpr std::string_view kBadDownloadRequest = "下载请求无效";
constexpr std::string_view kDownloadFailed = "产物下载失败，未重复提交生成请求";
constexpr std::string_view kDeclaredTooLarge = "产物超过 512 MB";
constexpr std::string_view kReadTooLarge = "产物下载中断或超过 512 MB";

constexpr std::string_view kEmptyOrTooLarge = "产物为空或超过 512 MB";
constexpr std::string_view kContentMismatch = "返回文件类型与目标扩展名不符或文件内容无效";
constexpr std::string_view kUnsupportedExtension = "不支持此产物扩展名；请使用图片、音视频、3D、ZIP、JSON 或文本格式";
constexpr std::string_view kCannotPublish = "目标文件已存在或无法保存，请使用新的 Canvas 相对路径";

constexpr int kMaxImageSide = 32768;
// Must stay equal to kResponsesDir in cloud_jobs.cpp, where the request job stores its answer.
constexpr const char* kCloudOutputsResponsesDir = "cloud-responses";

std::unexpected<Error> plain(std::string_view message) { return Fail(std::string(message)); }

bool knownEncoding(std::string_view e) {
  return e == "binary" || e == "json" || e == "text" || e == "base64" || e == "hex" || e == "url";
}

// The extension of the last path element from its last dot, lower-cased; "" without one.
std::string extensionOf(std::string_view p) {
  // Taking the last path element first keeps dots in folder names out of it: "out/Clip.MP4" gives
  // ".mp4", while "v1.2/readme" gives "".
  const std::string base = path::Base(std::string(p));
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return ToLower(base.substr(dot));
}

// Reads four bytes, lowest first: 02 00 00 00 is 2. The caller must make sure that at + 4 bytes
// exist. The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
// higher bits.
uint32_t littleEndian32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The length test comes first, so input that is too short gives false instead of an exception from
// substr.
bool at(std::string_view b, size_t offset, std::string_view magic) {
  return b.size() >= offset + magic.size() && b.substr(offset, magic.size()) == magic;
}

// NUL is valid UTF-8, so it takes a check of its own to keep binary data out of text files.
bool utf8Text(std::string_view b) { return ValidUTF8(b) && b.find('\0') == std::string_view::npos; }

// Whether libzip reads the bytes as an archive (its central directory parses).
bool readableZip(std::string_view b) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The zero leaves the buffer with the caller, so the bytes must stay alive until the archive is
  // discarded.
  zip_source_t* src = zip_source_buffer_create(b.data(), b.size(), 0, &zerr);
  if (src == nullptr) {
    zip_error_fini(&zerr);
    return false;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  zip_error_fini(&zerr);
  if (za == nullptr) {
    // libzip takes over the source only when the open succeeds; after a failure it must be freed
    // here, and after a success zip_discard releases it along with the archive.
    zip_source_free(src);
    return false;
  }
  zip_discard(za);
  return true;
}

// One row of the extension table: kind, media type and the content check.
struct outputKind {
  const char* kind;
  const char* mimeType;
  bool (*accepts)(std::string_view bytes);
};

// Looks up the kind for a lower-case extension as extensionOf returns it; null means unsupported.
// The entries are static, so the pointer stays valid. Extensions may share an entry: ".opus" is
// checked as Ogg, and ".mov" is checked and reported as "video/mp4".
const outputKind* kindForExtension(const std::string& ext) {
  static const outputKind wav{"audio", "audio/wav",
                              [](std::string_view b) { return b.size() >= 12 && at(b, 0, "RIFF") && at(b, 8, "WAVE"); }};
  // Accepts a leading ID3 tag or a bare frame, whose first eleven bits are all set: FF FB passes
  // because FB & E0 is E0, FF 1B does not.
  static const outputKind mp3{"audio", "audio/mpeg", [](std::string_view b) {
                                return b.size() >= 3 && (at(b, 0, "ID3") || (static_cast<unsigned char>(b[0]) == 0xFF &&
                                                                             (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0));
                              }};
  static const outputKind ogg{"audio", "audio/ogg", [](std::string_view b) { return at(b, 0, "OggS"); }};
  static const outputKind flac{"audio", "audio/flac", [](std::string_view b) { return at(b, 0, "fLaC"); }};
  static const outputKind m4a{"audio", "audio/mp4", [](std::string_view b) { return b.size() >= 12 && at(b, 4, "ftyp"); }};
  static const outputKind mp4{"video", "video/mp4", [](std::string_view b) { return b.size() >= 12 && at(b, 4, "ftyp"); }};
  static const outputKind webm{"video", "video/webm",
                               [](std::string_view b) { return at(b, 0, std::string_view("\x1A\x45\xDF\xA3", 4)); }};
  // The header states the total length of the file, which must equal the bytes at hand, so a
  // truncated model is refused and so is one with bytes after its end.
  static const outputKind glb{"model3d", "model/gltf-binary", [](std::string_view b) {
                                return b.size() >= 20 && at(b, 0, "glTF") && littleEndian32(b, 4) == 2 &&
                                       littleEndian32(b, 8) == b.size();
                              }};
  static const outputKind gltf{"model3d", "model/gltf+json", [](std::string_view b) { return json::accept(b); }};
  static const outputKind jsonFile{"text", "application/json", [](std::string_view b) { return json::accept(b); }};
  static const outputKind obj{"model3d", "text/plain; charset=utf-8", utf8Text};
  static const outputKind text{"text", "text/plain; charset=utf-8", utf8Text};
  static const outputKind zip{"file", "application/zip", readableZip};
  // The size must match the number of rows. A row too many does not compile, but a row too few
  // leaves a null extension that the loop below would compare against.
  static const std::array<std::pair<const char*, const outputKind*>, 20> table{{
      {".wav", &wav},   {".mp3", &mp3},   {".ogg", &ogg},       {".opus", &ogg}, {".flac", &flac},
      {".m4a", &m4a},   {".mp4", &mp4},   {".mov", &mp4},       {".webm", &webm}, {".glb", &glb},
      {".gltf", &gltf}, {".json", &jsonFile}, {".obj", &obj},   {".md", &text},  {".txt", &text},
      {".csv", &text},  {".srt", &text},  {".vtt", &text},      {".mtl", &text}, {".zip", &zip},
  }};
  for (const auto& [e, k] : table) {
    if (ext == e) return k;
  }
  return nullptr;
}

// The image format an extension demands; "" for other extensions.
std::string imageFormatFor(const std::string& ext) {
  // The names must equal what canvasImageDimensions reports, since cloudOutputInfo compares the
  // two; they also complete the media type, which is why ".jpg" gives "jpeg".
  if (ext == ".png") return "png";
  if (ext == ".jpg" || ext == ".jpeg") return "jpeg";
  if (ext == ".gif") return "gif";
  if (ext == ".webp") return "webp";
  return "";
}

// The port of a URL: as written, else the scheme's default.
std::string effectivePort(const net::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return port;
}

// The host's addresses: an IP literal is its own, anything else goes to the resolver.
Result<std::vector<std::string>> hostAddresses(const CancelToken& cancel, const std::string& host,
                                               const canvasComputeResolver& resolver) {
  // A literal needs no lookup and still passes through the caller's address check.
  if (net::IsIPLiteral(host)) return std::vector<std::string>{host};
  if (cancel.Done()) return Fail(cancel.Err());
  return resolver ? resolver(cancel, host) : canvasComputeSystemResolver()(cancel, host);
}

// Accepts only a whole non-negative number: "123" gives 123, while "12a", "-5", an empty text and
// a value beyond 64 bits give nothing. The download then goes on without a declared length and
// relies on counting the bytes.
std::optional<int64_t> parseLength(std::string_view text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

// Everything one save job needs, copied at its start.
struct cloudSaveJob {
  cloudSaveOutputInput input;
  std::string sourceJobID;  // the source job's id as stored
  canvasConnectorJobMetadata source;
  CanvasConnectorToolCallContext project;
  std::string jobsDir;
  cloudDownloadOptions download;
};

// The bytes the save writes, taken from the stored answer of the source job.
Result<std::string> extractProduct(const CancelToken& cancel, const cloudSaveJob& job) {
  auto body = ReadFile(path::Join({job.jobsDir, kCloudOutputsResponsesDir, job.sourceJobID + ".bin"}));
  if (!body) return plain(kNoBody);
  const std::string& encoding = job.input.Encoding;
  // Returned before parsing, so the stored bytes stay exact even when they happen to be JSON.
  if (encoding == "binary") return std::move(*body);

  json value;
  if (auto parsed = ParseJSONExact(*body)) {
    auto selected = cloudJSONPointer(*parsed, job.input.Pointer);
    if (!selected) return Fail(selected.error());
    // Text that is not JSON can be saved whole, but only without a pointer. A JSON answer goes
    // through the selection above instead, so {"a":1} saved as "text" without a pointer ends in
    // kNotText.
    value = std::move(*selected);
  } else if (encoding == "text" && job.input.Pointer.empty()) {
    return std::move(*body);
  } else {
    return plain(kNotJSON);
  }
  // The selected value stands on its own by now. Giving up the answer's memory here keeps it from
  // adding to the decoded or downloaded product, which can be large too.
  body->clear();
  body->shrink_to_fit();

  if (encoding == "json") return EncodeJSON(value, 2);
  if (!value.is_string()) return plain(kNotText);
  std::string text = value.get<std::string>();
  if (encoding == "text") return text;
  if (encoding == "hex") return HexDecode(text);
  if (encoding == "base64") {
    std::string_view data(text);
    // Takes the part of a data URL after its first comma: "data:image/png;base64,AAAA" leaves
    // "AAAA". Without a comma nothing is left to decode.
    if (data.size() >= 5 && data.starts_with("data:")) {
      const size_t comma = data.find(',');
      data = comma == std::string_view::npos ? std::string_view() : data.substr(comma + 1);
    }
    return Base64Decode(data);
  }
  // Only "url" can get here, as startCloudSaveOutput lets no encoding pass that knownEncoding does
  // not list.
  return cloudDownloadOutput(cancel, text, job.source, job.download);
}

// Gets the bytes first and touches the project only once they are complete, so a failed extraction
// or download leaves nothing there. The same maxBytes bounds the download and the written file.
canvasConnectorJobResult runCloudSave(const CancelToken& cancel, const cloudSaveJob& job) {
  auto bytes = extractProduct(cancel, job);
  if (!bytes) return {{}, Fail(bytes.error())};
  auto outputs = cloudWriteOutput(cancel, job.input.Path, *bytes, job.project, job.download.maxBytes);
  if (!outputs) return {{}, Fail(outputs.error())};
  return {std::move(*outputs), Ok()};
}

}  // namespace

Result<cloudSaveOutputInput> cloudSaveOutputInputFromJSON(std::string_view arguments) {
  argDecoder d(arguments);
  cloudSaveOutputInput in;
  in.SourceJobID = d.str("sourceJobId");
  in.Pointer = d.str("pointer");
  in.Encoding = d.str("encoding");
  in.Path = d.str("path");
  in.IdempotencyKey = d.str("idempotencyKey");
  // Checked once after all the reads, before any of the values is used.
  if (!d.ok()) return Fail(d.error());
  return in;
}

// Makes a reused key with any changed field a conflict. Encoding as JSON keeps the fields apart:
// "a" with "bc" and "ab" with "c" hash differently, which plain joining would not give.
std::string cloudSaveRequestHash(const cloudSaveOutputInput& input) {
  ordered_json j = ordered_json::object();
  j["sourceJobId"] = input.SourceJobID;
  j["pointer"] = input.Pointer;
  j["encoding"] = input.Encoding;
  j["path"] = input.Path;
  j["idempotencyKey"] = input.IdempotencyKey;
  return SHA256Hex(EncodeJSON(j, -1));
}

// Fetches a product from a URL found in the service's answer, so the URL is checked before
// anything is sent: its form, its scheme, then the addresses of its host. The request carries no
// token. Redirects are not followed, since their targets would not have passed these checks; a 302
// ends as a failure with its status.
Result<std::string> cloudDownloadOutput(const CancelToken& cancel, std::string_view url,
                                        const canvasConnectorJobMetadata& source, const cloudDownloadOptions& options) {
  auto u = net::ParseURL(url);
  // The "#" is looked for in the raw text, so even an empty fragment at the end is refused.
  if (!u || u->host.empty() || u->Hostname().empty() || u->hasUser || url.find('#') != std::string_view::npos) {
    return plain(kBadURL);
  }
  auto origin = cloudRequestURL(source.CloudRequestURL);
  if (u->scheme != "https") {
    // Plain HTTP is accepted only when the original request used it too, with the same host and
    // port as written. If the source URL does not parse, origin is empty and HTTPS is required.
    const bool sameHTTPHost = u->scheme == "http" && origin && origin->scheme == "http" && EqualFold(origin->host, u->host);
    if (!sameHTTPHost) return plain(kNeedHTTPS);
  }
  // The request names the URL in its canonical escaped form.
  const std::string target = u->String();
  if (!net::ParseURL(target)) return plain(kBadDownloadRequest);

  // Every address of the host is looked up once and, unless the URL names the service's own
  // host and port, must be public; only these addresses are connected to.
  const std::string host = u->Hostname();
  const bool serviceHost = origin && EqualFold(origin->Hostname(), host) && effectivePort(*origin) == effectivePort(*u);
  auto addresses = hostAddresses(cancel, host, options.resolver);
  if (!addresses) {
    if (cancel.Done()) return Fail(cancel.Err());
    return plain(kDownloadFailed);
  }
  if (addresses->empty()) return plain(kDownloadFailed);
  if (!serviceHost) {
    // One address that is not public refuses the whole host, even if others are public, because
    // the connection might use any of them.
    for (const auto& ip : *addresses) {
      if (net::IsNonPublicIP(ip)) return plain(kInternalHost);
    }
  }

  net::ClientRequest request;
  request.method = "GET";
  request.url = target;
  request.pinned_addresses = std::move(*addresses);
  request.no_proxy = true;
  CloudHTTPClient client = cloudHTTPClient(options.timeout);
  client.caFile = options.caFile;

  const int64_t limit = options.maxBytes;
  // These flags record why a callback stopped the exchange, as the result alone does not tell a
  // refused status from a product that is too large.
  int status = 0;
  bool declaredTooLarge = false;
  bool readTooLarge = false;
  bool headSeen = false;
  std::string body;
  auto resp = client.Do(
      cancel, std::move(request),
      [&](const net::ClientResponse& head) {
        headSeen = true;
        status = head.status;
        if (status != 200) return false;
        // Saves reading a body that is declared too large. A missing or odd length passes, and the
        // count in the chunk callback decides.
        if (auto declared = parseLength(head.headers.Get("Content-Length")); declared && *declared > limit) {
          declaredTooLarge = true;
          return false;
        }
        return true;
      },
      [&](std::string_view chunk) {
        // Keeps at most one byte over the limit. With a limit of 10 and 8 bytes held, a chunk of 5
        // adds 3, and 11 stops the transfer; exactly 10 is accepted.
        const size_t room = static_cast<size_t>(limit) + 1 - body.size();
        body.append(chunk.substr(0, std::min(room, chunk.size())));
        if (static_cast<int64_t>(body.size()) > limit) {
          readTooLarge = true;
          return false;
        }
        return true;
      });
  // The flags are read before the result, because an exchange stopped by a callback could
  // otherwise be reported as a plain transfer failure.
  if (headSeen && status != 200) {
    return Fail(fmt::format("产物下载 HTTP {}；临时 URL 可能已过期，请重新查询远端任务", status));
  }
  if (declaredTooLarge) return plain(kDeclaredTooLarge);
  if (readTooLarge) return plain(kReadTooLarge);
  if (!resp) {
    if (cancel.Done()) return Fail(cancel.Err());
    return plain(headSeen ? kReadTooLarge : kDownloadFailed);
  }
  if (resp->status != 200) {
    return Fail(fmt::format("产物下载 HTTP {}；临时 URL 可能已过期，请重新查询远端任务", resp->status));
  }
  return body;
}

// Judges the bytes by the target's extension and describes them, without touching the disk.
// Content that does not fit the extension is refused, so the kind and media type in the result
// agree with what was checked.
Result<CanvasConnectorJobOutput> cloudOutputInfo(std::string_view relativePath, std::string_view bytes,
                                                 int64_t maxBytes) {
  if (bytes.empty() || static_cast<int64_t>(bytes.size()) > maxBytes) return plain(kEmptyOrTooLarge);
  const std::string ext = extensionOf(relativePath);
  CanvasConnectorJobOutput out;
  out.Path = std::string(relativePath);
  out.Size = static_cast<int64_t>(bytes.size());
  out.Kind = "file";
  if (const std::string format = imageFormatFor(ext); !format.empty()) {
    std::string decoded;
    const auto [width, height] = canvas_tools::canvasImageDimensions(bytes, &decoded);
    // The format found in the bytes must be the one the extension names: a PNG under "a.jpg" is
    // refused. The sides must lie between 1 and 32768 pixels.
    if (decoded != format || width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
      return plain(kContentMismatch);
    }
    out.Kind = "image";
    out.MimeType = "image/" + format;
    out.Width = width;
    out.Height = height;
  } else if (const outputKind* kind = kindForExtension(ext)) {
    if (!kind->accepts(bytes)) return plain(kContentMismatch);
    out.Kind = kind->kind;
    out.MimeType = kind->mimeType;
  } else {
    // A path without an extension ends here too, since "" matches neither an image format nor a
    // row of the table.
    return plain(kUnsupportedExtension);
  }
  out.SHA256 = SHA256Hex(bytes);
  return out;
}

// Checks first, then writes to a temporary file and gives it the final name as the last step, so
// the target name never shows a partly written product.
Result<std::vector<CanvasConnectorJobOutput>> cloudWriteOutput(const CancelToken& cancel, std::string_view targetPath,
                                                               std::string_view bytes,
                                                               const CanvasConnectorToolCallContext& project,
                                                               int64_t maxBytes) {
  auto target = canvasConnectorProjectPath(project, false, targetPath);
  if (!target) return Fail(target.error());
  // Done before the folder is opened, because opening may create it; a refused product leaves no
  // empty folder behind.
  auto info = cloudOutputInfo(target->relativePath, bytes, maxBytes);
  if (!info) return Fail(info.error());
  // The folder is made and opened beneath the project root; from here on every step acts on
  // its handle, so a folder swapped for a link meanwhile cannot carry the file elsewhere.
  const std::string parentRel = path::Dir(target->relativePath);
  auto dir = openCanvasConnectorProjectFolder(
      project, canvasConnectorProjectFile{parentRel, path::Dir(target->absolutePath)}, true);
  if (!dir) return Fail(dir.error());
  // The temporary file takes over the folder's handle and lies in the target's own folder, so
  // publishing only has to add a name there and copies nothing.
  auto temp = TempFileAt::Create(std::move(dir->fd), ".cloud-output-", 0644, path::Dir(target->absolutePath));
  if (!temp) return Fail(temp.error());
  if (auto st = WriteAllFD(temp->fd(), bytes, temp->shownPath()); !st) return Fail(st.error());
  // Closed before publishing, so that an error reported at closing still stops the file from
  // getting its name.
  if (auto st = temp->Close(); !st) return Fail(st.error());

  // The last point at which cancelling has an effect; once published, the file is reported as an
  // output.
  if (cancel.Done()) return Fail(cancel.Err());
  auto linked = temp->Publish(path::Base(target->relativePath));
  // Anything but a new link counts as failure, so a file already at the target is reported and not
  // replaced.
  if (!linked || *linked != LinkNewOutcome::kLinked) return plain(kCannotPublish);
  return std::vector<CanvasConnectorJobOutput>{std::move(*info)};
}

// Checks all it can before queueing, so a wrong source, key, path or encoding fails at once and
// leaves no job. Extracting, downloading and writing are left to runCloudSave on the queue.
Result<CanvasConnectorJob> canvasConnectorManager::startCloudSaveOutput(std::string_view canvasID,
                                                                        std::string_view projectID,
                                                                        std::string_view projectName,
                                                                        std::string_view projectRoot,
                                                                        const cloudSaveOutputInput& input) {
  // 1. A succeeded request job of this canvas with its answer (a save job has none).
  std::optional<CanvasConnectorJob> sourceJob;
  if (!TrimSpace(canvasID).empty() && !TrimSpace(input.SourceJobID).empty()) {
    sourceJob = jobs_->Get(kCloudConnectorID, canvasID, input.SourceJobID);
  }
  if (!sourceJob || !sourceJob->Response || sourceJob->State != jobstate::kSucceeded) return plain(kNoSource);
  // 2. The key, as passed.
  if (auto st = cloudCheckIdempotencyKey(input.IdempotencyKey); !st) return Fail(st.error());
  // 3. The target inside the project.
  CanvasConnectorToolCallContext project{std::string(canvasID), std::string(projectID), std::string(projectName),
                                         std::string(projectRoot)};
  // Only an early refusal: the result is not kept, and cloudWriteOutput resolves the path again
  // when it writes, as the project may have changed while the job waited.
  if (auto target = canvasConnectorProjectPath(project, false, input.Path); !target) return Fail(target.error());
  // 4. The encoding, exactly.
  if (!knownEncoding(input.Encoding)) return plain(kBadEncoding);
  // 5. The answer belongs to this workspace.
  const canvasConnectorJobMetadata source = jobs_->Metadata(sourceJob->ID).value_or(canvasConnectorJobMetadata{});
  // Both roots are cleaned before comparing, so a trailing slash does not make one workspace look
  // like two.
  if (path::Clean(source.ProjectRoot) != path::Clean(projectRoot)) return plain(kOtherWorkspace);
  // 6-7. The idempotent start on the service's queue.
  canvasConnectorJobMetadata metadata;
  metadata.CapabilityMode = "cloud.save";
  metadata.ProviderInstanceID = source.ProviderInstanceID;
  metadata.IdempotencyKey = input.IdempotencyKey;
  metadata.RequestHash = cloudSaveRequestHash(input);
  metadata.CanvasID = std::string(canvasID);
  metadata.ProjectRoot = std::string(projectRoot);
  metadata.CloudSourceJobID = sourceJob->ID;

  // Holds copies of everything the job needs, so the job body does not refer to the manager or to
  // this call's arguments. Sharing it means that copying the body copies a pointer, not the
  // strings.
  auto job = std::make_shared<cloudSaveJob>();
  job->input = input;
  job->sourceJobID = sourceJob->ID;
  job->source = source;
  job->project = project;
  job->jobsDir = jobs_->dir();
  // Only the size limit and the authority file are set; the time-out and resolver keep the
  // defaults of cloudDownloadOptions.
  job->download.maxBytes = cloudLimits_.maxOutputBytes;
  job->download.caFile = httpCAFile_;
  auto body = [job](const CancelToken& cancel, const canvasConnectorJobHandle&) { return runCloudSave(cancel, *job); };
  auto start = jobs_->StartWithQueueMetadataIdempotent(kCloudConnectorID, source.ProviderInstanceID, "saving-output",
                                                       std::move(body), project, metadata);
  if (start.conflict) return plain(kCloudOutputsKeyConflict);
  return start.job;
}

}  // namespace quarnel::connectors

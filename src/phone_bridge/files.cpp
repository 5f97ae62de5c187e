/*
 * Converts file records, send tasks and download items to JSON and reads file records back, with
 * defaults for missing or mistyped keys. It also settles what a received file is called and where
 * it goes: the path search takes the name as given, so cleaning has to come first. The class and
 * acceptance tests share one way of reading the extension and lower-case the MIME type before
 * comparing. Transfer failures are packed into an Error together with their HTTP status and
 * unpacked again from anywhere in its chain.
 */
#include "phone_bridge/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::phone_bridge {

namespace {

// A missing key and a value of another type both give "", so one damaged key costs only its own
// field and nothing throws.
std::string jsonText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool jsonBool(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Only numbers stored as integers count: 12 is read as 12, while 12.0 is a floating-point value to
// the JSON library and gives 0.
int64_t jsonInt(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Compares with fixed ASCII values, so the locale has no say and no byte of a multi-byte UTF-8
// character is taken for white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The lower-cased extension without its dot.
std::string extensionOf(std::string_view name) {
  std::string ext = path::Ext(TrimSpace(name));
  if (!ext.empty()) ext.erase(0, 1);
  return ToLower(ext);
}

}  // namespace

ordered_json PhoneBridgeFile::toJSON() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["name"] = name;
  j["type"] = type;
  j["mimeType"] = mimeType;
  j["size"] = size;
  if (!source.empty()) j["source"] = source;
  j["sourceType"] = sourceType;
  if (!targetAppId.empty()) j["targetAppId"] = targetAppId;
  j["uri"] = uri;
  if (!realPath.empty()) j["realPath"] = realPath;
  j["createdAt"] = createdAt;
  j["sentToPhone"] = sentToPhone;
  j["sentToApp"] = sentToApp;
  if (!previewDataURL.empty()) j["previewDataURL"] = previewDataURL;
  if (externalSource) j["externalSource"] = true;
  if (sourceModifiedNS != 0) j["sourceModifiedNS"] = sourceModifiedNS;
  if (!sourceIdentity.empty()) j["sourceIdentity"] = sourceIdentity;
  if (!sha256.empty()) j["sha256"] = sha256;
  return j;
}

// Absent optional keys come back as the empty, zero or false values that made toJSON leave them
// out. The preview is the exception: toJSON writes it but it is not read here, so a record taken
// through JSON and back has none.
PhoneBridgeFile PhoneBridgeFile::fromJSON(const json& j) {
  PhoneBridgeFile f;
  if (!j.is_object()) return f;
  f.id = jsonText(j, "id");
  f.name = jsonText(j, "name");
  f.type = jsonText(j, "type");
  f.mimeType = jsonText(j, "mimeType");
  f.size = jsonInt(j, "size");
  f.source = jsonText(j, "source");
  f.sourceType = jsonText(j, "sourceType");
  f.targetAppId = jsonText(j, "targetAppId");
  f.uri = jsonText(j, "uri");
  f.realPath = jsonText(j, "realPath");
  f.createdAt = jsonText(j, "createdAt");
  f.sentToPhone = jsonBool(j, "sentToPhone");
  f.sentToApp = jsonBool(j, "sentToApp");
  f.externalSource = jsonBool(j, "externalSource");
  f.sourceModifiedNS = jsonInt(j, "sourceModifiedNS");
  f.sourceIdentity = jsonText(j, "sourceIdentity");
  f.sha256 = jsonText(j, "sha256");
  return f;
}

ordered_json PhoneBridgeSendTask::toJSON() const {
  ordered_json j = ordered_json::object();
  j["taskId"] = taskId;
  j["sessionId"] = sessionId;
  j["fileIds"] = fileIds;
  j["status"] = status;
  j["createdBy"] = createdBy;
  j["createdAt"] = createdAt;
  j["expiresAt"] = expiresAt;
  if (!downloadedAt.empty()) j["downloadedAt"] = downloadedAt;
  return j;
}

ordered_json phoneBridgeDownloadItem::toJSON() const {
  ordered_json j = ordered_json::object();
  j["fileId"] = fileId;
  j["name"] = name;
  j["mimeType"] = mimeType;
  j["size"] = size;
  j["downloadUrl"] = downloadUrl;
  if (!previewUrl.empty()) j["previewUrl"] = previewUrl;
  j["createdAt"] = createdAt;
  j["type"] = type;
  if (historyCleared) j["historyCleared"] = true;
  return j;
}

namespace {
// The status rides on a marker cause of the coded error, so that wrapping the error keeps
// both and the code itself stays the table's code.
constexpr std::string_view kTransferStatusMark = "PHONE_TRANSFER_STATUS/";
}  // namespace

Error phoneTransferError::toError() const {
  // The number becomes part of the cause's code: status 413 gives a cause with the code
  // "PHONE_TRANSFER_STATUS/413" and an empty message.
  return Error(code, message).WithCause(Error(fmt::format("{}{}", kTransferStatusMark, status), ""));
}

std::optional<phoneTransferError> asPhoneTransferError(const Error& err) {
  const Error* found = err.Find([](const Error& e) {
    // The marker has to be the direct cause of an error with a code, because the code and message
    // are taken from that error and the status from its cause. An outer error wrapped around this
    // pair does not match.
    return !e.code().empty() && e.cause() != nullptr && HasPrefix(e.cause()->code(), kTransferStatusMark);
  });
  if (found == nullptr) return std::nullopt;
  phoneTransferError out{found->code(), found->message(), 500};
  const std::string& mark = found->cause()->code();
  int status = 0;
  // Reading starts right after the marker text, so "PHONE_TRANSFER_STATUS/413" gives 413. Without
  // digits, or with a number outside 100 to 599, the 500 set above stays.
  auto [ptr, ec] = std::from_chars(mark.data() + kTransferStatusMark.size(), mark.data() + mark.size(), status);
  if (ec == std::errc() && status >= 100 && status <= 599) out.status = status;
  return out;
}

int phoneBridgeErrorStatus(const Error& err) {
  // A status packed by toError wins over the code, so a "FILE_TOO_LARGE" made with another status
  // keeps that one.
  if (auto coded = asPhoneTransferError(err)) return coded->status;
  if (err.HasCode("FILE_TOO_LARGE_USE_PATH") || err.HasCode("FILE_TOO_LARGE")) return 413;
  return 0;
}

namespace {

// Invisible format characters that change how a name is shown without showing themselves:
// the bidirectional marks, embeddings, overrides and isolates (a right-to-left override
// makes "\u202Eexe.txt" read as "txt.exe"), the Arabic letter mark, the byte order mark and
// zero-width space, the invisible operators and the deprecated format controls. The joiners
// (U+200C, U+200D) stay: scripts and emoji sequences need them.
bool isHiddenFormatRune(char32_t r) {
  // U+180E is the Mongolian vowel separator, and U+FFF9 to U+FFFB are the interlinear annotation
  // marks.
  return r == 0x061C || r == 0x180E || r == 0x200B || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) ||
         r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB);
}

std::string dropHiddenFormatRunes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    const DecodedRune d = DecodeRune(name);
    // A decoded size of 0 still advances by one byte, so each round shortens the rest and the loop
    // ends. The test below asks for more than one byte because every listed character takes at
    // least two in UTF-8.
    const size_t n = d.size == 0 ? 1 : d.size;
    // Bytes that start no valid sequence are kept as they are (the file system takes them).
    if (!(d.size > 1 && isHiddenFormatRune(d.rune))) out.append(name.substr(0, n));
    name.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::string sanitizePhoneBridgeFileName(std::string_view name) {
  // Hidden characters go before the trim, since one at either end would shield the spaces behind
  // it. Traced through all the steps, " a/b?.txt. " is trimmed to "a/b?.txt.", mapped to
  // "a-b.txt." and stripped to "a-b.txt".
  const std::string trimmed = TrimSpace(dropHiddenFormatRunes(name));
  std::string mapped;
  mapped.reserve(trimmed.size());
  for (char c : trimmed) {
    switch (c) {
      // Path separators must not survive, or the result would no longer be a single path
      // component. A dash keeps the parts apart ("a/b" becomes "a-b"), while the characters of the
      // next case simply vanish ("a?b" becomes "ab").
      case '/': case '\\': case ':': case '*': case '|':
        mapped.push_back('-');
        break;
      case '?': case '"': case '<': case '>': case '\0':
        break;
      case '\n': case '\r':
        mapped.push_back(' ');
        break;
      default:
        mapped.push_back(c);
    }
  }
  // Runs of white space become one space.
  std::string joined;
  // A space is owed until the next visible character arrives, so a run of any length adds one
  // space and a run at the end adds none.
  bool pendingSpace = false;
  for (char c : TrimSpace(mapped)) {
    if (isSpace(c)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && !joined.empty()) joined.push_back(' ');
    pendingSpace = false;
    joined.push_back(c);
  }
  // Dots and spaces are stripped together because they can alternate: "..a. ." becomes "a". A name
  // of nothing else, such as "..", ends with b equal to e and gives "".
  size_t b = 0, e = joined.size();
  while (b < e && (joined[b] == '.' || joined[b] == ' ')) ++b;
  while (e > b && (joined[e - 1] == '.' || joined[e - 1] == ' ')) --e;
  return joined.substr(b, e - b);
}

Result<std::string> uniquePhoneBridgeFilePath(const std::string& folder, const std::string& name) {
  const std::string ext = path::Ext(name);
  std::string stem = name.substr(0, name.size() - ext.size());
  // When the whole name is its extension, the first try still uses the name itself and the
  // numbered tries read "file-2", "file-3" and so on before the extension.
  if (stem.empty()) stem = "file";
  for (int n = 1; n <= 5000; ++n) {
    const std::string candidate = n == 1 ? name : fmt::format("{}-{}{}", stem, n, ext);
    auto joined = safeJoin(folder, {candidate});
    if (!joined) return Fail(joined.error());
    // lstat: a link at the name, even a dangling one, makes it taken.
    struct stat st;
    // Only ENOENT proves the name free; any other lstat failure counts as taken and moves on to
    // the next number. Nothing is created, so the path is free only as of this test.
    if (::lstat(joined->c_str(), &st) != 0 && errno == ENOENT) return *joined;
  }
  return Fail("无法生成唯一文件名");
}

std::string classifyPhoneBridgeFile(std::string_view name, std::string_view mimeType) {
  const std::string mime = ToLower(TrimSpace(mimeType));
  // The MIME type decides before the name does, so "image/png" on "a.zip" is an image. Types
  // outside these four groups, such as "application/octet-stream", fall through to the extension.
  if (HasPrefix(mime, "image/")) return "image";
  if (HasPrefix(mime, "video/")) return "video";
  if (HasPrefix(mime, "audio/")) return "audio";
  if (HasPrefix(mime, "text/")) return "doc";
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kTable = {
      {"image", {"jpg", "jpeg", "png", "gif", "webp", "heic", "svg"}},
      {"video", {"mp4", "mov", "m4v", "webm", "avi", "mkv"}},
      {"audio", {"mp3", "m4a", "wav", "aac", "flac", "ogg"}},
      {"doc", {"pdf", "doc", "docx", "xls", "xlsx", "ppt", "pptx", "txt", "md", "csv", "json", "html", "url"}},
      {"archive", {"zip", "rar", "7z", "tar", "gz", "tgz", "bz2"}},
  };
  const std::string ext = extensionOf(name);
  for (const auto& [cls, exts] : kTable) {
    for (auto e : exts) {
      if (e == ext) return std::string(cls);
    }
  }
  return "other";
}

bool phoneBridgeAcceptsUpload(std::string_view mimeType, std::string_view name,
                              const std::vector<std::string>& acceptTypes) {
  // Only a list with no entries accepts everything; a list of nothing but blank entries reaches
  // the end and accepts nothing.
  if (acceptTypes.empty()) return true;
  const std::string mime = ToLower(TrimSpace(mimeType));
  const std::string ext = extensionOf(name);
  for (const auto& raw : acceptTypes) {
    const std::string entry = ToLower(TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*/*") return true;
    if (entry.size() >= 2 && entry.ends_with("/*")) {
      if (HasPrefix(mime, std::string_view(entry).substr(0, entry.size() - 1))) return true;
      continue;
    }
    if (entry.front() == '.') {
      if (ext == std::string_view(entry).substr(1)) return true;
      continue;
    }
    if (mime == entry) return true;
  }
  return false;
}

// An inode number is unique only within its device, so both go into the text. The casts give one
// unsigned form whatever the platform's own types are.
std::string phoneBridgeSourceIdentity(dev_t dev, ino_t ino) {
  return fmt::format("{}:{}", static_cast<uint64_t>(dev), static_cast<uint64_t>(ino));
}

std::string phoneBridgeRecordTime(SystemTime t) { return FormatRFC3339NanoUTC(t); }

}  // namespace quarnel::phone_bridge

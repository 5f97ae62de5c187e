/*
 * Turns a file reference from outside into bytes held in memory, with their size and SHA-256.
 * canvasLoadImportedFileRef drives the work: it fixes the size limit from the target path, then
 * either decodes a data URL or has the reference resolved to a path under a managed root, pins
 * that path, opens it and reads it through the descriptor. Resolution compares paths as text, and
 * its stat is only a first answer; type and owner are checked on the open descriptor. Media-type
 * detection stands apart and is not called by the loader.
 */
#include "canvas_tools/imported_payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir_handle.h"
#include "base/files.h"
#include "base/staged_pins.h"
#include "base/encoding.h"
#include "base/hex_digit.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas_tools {

namespace {

// 200 MiB (200 * 1024 * 1024): the video limit and the value canvasEffectiveImportLimit falls back
// to.
constexpr int64_t kMaxImportBytes = 209715200;

Error notAccessible(std::string_view message) { return newCanvasFileImportError("FILE_REF_NOT_ACCESSIBLE", message); }
Error invalidRef(std::string_view message) { return newCanvasFileImportError("INVALID_FILE_REF", message); }
Error tooLarge(int64_t limit) {
  return newCanvasFileImportError("FILE_TOO_LARGE", fmt::format("文件超过大小限制 {} bytes", limit));
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two characters must follow the "%": in "a%4" i is 1 and the size 3, so the cut-off escape
    // fails the whole decoding.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigitValue(s[i + 1]);
    const int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Names in a folder in byte order, with whether each is a folder (links followed).
Result<std::vector<std::pair<std::string, bool>>> listSorted(const std::string& dir) {
  auto names = readDirNames(dir);
  if (!names) return Fail(names.error());
  std::vector<std::pair<std::string, bool>> out;
  for (std::string& name : *names) {
    struct stat st {};
    // stat follows links; an entry it cannot examine, such as a dangling link, counts as not a
    // folder.
    const bool isDir = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.emplace_back(std::move(name), isDir);
  }
  return out;
}

// Must yield the same text as the temporary entry of canvasManagedImportRoots, because the
// resolver compares the two strings to tell whether the shared folder matched. A blank TMPDIR
// gives a blank text here and no entry there, so nothing matches it.
std::string sharedTempRoot() {
  const char* env = std::getenv("TMPDIR");
  if (env == nullptr || *env == '\0') return "/tmp";
  return TrimSpace(env);
}

}  // namespace

Result<std::optional<std::string>> readDescriptorWithinLimit(int fd, const std::string& pathForErrors,
                                                             int64_t limit) {
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", pathForErrors, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after the append, so exactly `limit` bytes pass and at most one buffer more is held.
    // The empty optional is not a failure: the caller makes its own error of it. An empty file
    // gives an empty string instead.
    if (static_cast<int64_t>(data.size()) > limit) return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move(data));
}

Error newCanvasFileImportError(std::string_view rawCode, std::string_view rawMessage) {
  const std::string code = TrimSpace(rawCode);
  const std::string message = TrimSpace(rawMessage);
  if (code.empty()) return Error(message);
  return Error(code, fmt::format("{}: {}", code, message));
}

Result<std::string> canvasDecodeBinaryPayload(std::string_view text) {
  std::string value = TrimSpace(text);
  if (value.empty()) return Fail("base64 不能为空");
  if (HasPrefix(ToLower(value.substr(0, 5)), "data:")) {
    if (auto comma = value.find(','); comma != std::string::npos) value = value.substr(comma + 1);
  }
  if (auto decoded = Base64Decode(value)) return decoded;
  // Unpadded standard base64: padding is not allowed in the text itself.
  if (value.find('=') != std::string::npos) {
    return Fail(fmt::format("illegal base64 data at input byte {}", value.find('=')));
  }
  std::string padded = value;
  // One character left over holds 6 bits, less than a byte, so no padding can complete it.
  // Remainders 2 and 3 are filled up: "YWI" becomes "YWI=" and decodes to "ab".
  if (padded.size() % 4 == 1) return Fail(fmt::format("illegal base64 data at input byte {}", padded.size() - 1));
  while (padded.size() % 4 != 0) padded.push_back('=');
  return Base64Decode(padded);
}

int64_t canvasImportLimitForPath(std::string_view rawPath) {
  const std::string p = ToLower(TrimSpace(rawPath));
  auto endsWithAny = [&](std::initializer_list<std::string_view> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return HasSuffix(p, e); });
  };
  // Matched on the end of the text, not on a parsed extension, which lets ".tar.gz" be recognised;
  // a plain ".gz" falls to the default.
  if (endsWithAny({".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".svg"})) return 20971520;
  if (endsWithAny({".pdf"})) return 52428800;
  if (endsWithAny({".zip", ".tar.gz", ".tgz", ".pptx", ".xlsx", ".docx"})) return 104857600;
  if (endsWithAny({".mp4", ".webm", ".mov"})) return kMaxImportBytes;
  return 52428800;
}

int64_t canvasEffectiveImportLimit(std::string_view path, int64_t maximum) {
  int64_t limit = canvasImportLimitForPath(path);
  // A caller can only tighten the limit: for "a.png" a maximum of 1000 gives 1000, while 30000000
  // leaves 20971520.
  if (maximum > 0 && maximum < limit) limit = maximum;
  if (limit < 1 || limit > kMaxImportBytes) limit = kMaxImportBytes;
  return limit;
}

bool canvasLooksLikeSVG(std::string_view data) {
  if (data.empty()) return false;
  const std::string head = ToLower(data.substr(0, 4096));
  for (size_t pos = head.find("<svg"); pos != std::string::npos; pos = head.find("<svg", pos + 1)) {
    // A match that ends the window has no next character to judge and no match can follow it, so
    // the search ends. "<svgfoo>" fails the test below and the search moves on to a later "<svg".
    if (pos + 4 >= head.size()) return false;
    const char c = head[pos + 4];
    if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  }
  return false;
}

std::string canvasDetectImportedMIMEType(std::string_view name, std::string_view data) {
  if (canvasLooksLikeSVG(data)) return "image/svg+xml";
  const std::string byBoth = canvasNormalizeMIMEType(mimeFromPathAndData(name, data));
  // "text/plain" counts as no answer, so that the first 512 bytes get a second chance through
  // sniffing.
  if (!byBoth.empty() && byBoth != "text/plain") return byBoth;
  if (!data.empty()) return canvasNormalizeMIMEType(DetectContentType(data.substr(0, 512)));
  return canvasNormalizeMIMEType(mimeFromPathAndData(name));
}

bool pathWithinRoot(std::string_view rawPath, std::string_view rawRoot) {
  if (TrimSpace(rawPath).empty() || TrimSpace(rawRoot).empty()) return false;
  auto p = path::Abs(rawPath);
  auto root = path::Abs(rawRoot);
  if (!p || !root) return false;
  auto rel = path::Rel(*root, *p);
  if (!rel) return false;
  if (*rel == ".") return true;
  // A plain prefix test would accept "/a/bc" for the root "/a/b"; the relative path "../bc" shows
  // it lies outside. A name that merely starts with two dots, such as "..x", is inside.
  return *rel != ".." && !HasPrefix(*rel, "../");
}

Result<std::string> canvasPathFromFileURL(std::string_view text) {
  const std::string value = TrimSpace(text);
  const auto invalid = [] { return Fail(invalidRef("sourceFileRef 不是有效的 file URL")); };
  const size_t colon = value.find(':');
  if (colon == std::string::npos || ToLower(value.substr(0, colon)) != "file") return invalid();
  std::string rest = value.substr(colon + 1);
  // Cut before decoding, so that an escaped "%3F" or "%23" stays part of the file name.
  if (auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
  std::string host;
  if (HasPrefix(rest, "//")) {
    const size_t slash = rest.find('/', 2);
    host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash);
  }
  auto once = percentDecode(rest);
  if (!once) return invalid();
  auto decodedHost = percentDecode(host);
  if (!decodedHost) return invalid();
  // A second pass undoes double escaping: "%2520" becomes "%20" and then a space. Where it fails,
  // as for "100%25" after giving "100%", the first result stands.
  std::string p = percentDecode(*once).value_or(*once);
  const std::string trimmedHost = TrimSpace(*decodedHost);
  if (!trimmedHost.empty() && ToLower(trimmedHost) != "localhost") p = "//" + trimmedHost + p;
  if (p.size() > 2 && p[0] == '/' && std::isalpha(static_cast<unsigned char>(p[1])) && p[2] == ':') p.erase(0, 1);
  if (TrimSpace(p).empty()) return invalid();
  return p;
}

std::vector<std::string> canvasManagedImportRoots(std::string_view canvasRoot) {
  const std::string root = path::Clean(canvasRoot);
  const std::string parent = path::Dir(root);
  // The order matters to the resolver, which takes the first match: these folders come before the
  // temporary one, so a staged file is not treated as shared even when the whole tree lies under
  // "/tmp".
  std::vector<std::string> roots = {path::Join({parent, "staging"}), path::Join({parent, "jobs"}),
                                    path::Join({root, "tmp"})};
  const char* env = std::getenv("TMPDIR");
  if (env == nullptr || *env == '\0') {
    roots.emplace_back("/tmp");
  } else if (std::string t = TrimSpace(env); !t.empty()) {
    roots.push_back(std::move(t));
  }
  if (dirExists("/mnt/data")) roots.emplace_back("/mnt/data");
  return roots;
}

Result<canvasManagedImportPath> canvasResolveManagedImportPath(std::string_view canvasRoot,
                                                               std::string_view reference) {
  std::string ref = TrimSpace(reference);
  if (ref.empty()) return Fail(invalidRef("sourceFileRef 不能为空"));
  if (HasPrefix(ToLower(ref), "sediment://")) {
    return Fail(newCanvasFileImportError(
        "EXTERNAL_FILE_PARAMETER_REQUIRED",
        "sediment 资产必须通过 externalFile 文件参数传入，以便 ChatGPT 提供临时下载地址"));
  }
  if (HasPrefix(ToLower(ref), "file://")) {
    auto p = canvasPathFromFileURL(ref);
    if (!p) return Fail(p.error());
    ref = *p;
  }
  if (HasPrefix(ref, "/")) {
    const auto roots = canvasManagedImportRoots(canvasRoot);
    // Compares the paths as text only; links are dealt with when canvasLoadImportedFileRef opens
    // the file.
    auto match = std::find_if(roots.begin(), roots.end(), [&](const std::string& r) { return pathWithinRoot(ref, r); });
    if (match == roots.end()) return Fail(notAccessible("sourceFileRef 不在 Quarnel 托管目录或系统临时目录内"));
    struct stat st {};
    if (::stat(ref.c_str(), &st) != 0) return Fail(notAccessible(Error::System("stat", ref, errno).text()));
    if (S_ISDIR(st.st_mode)) return Fail(invalidRef("sourceFileRef 指向的是目录"));
    // The matched root travels with the path because the loader opens the file relative to it.
    canvasManagedImportPath out{path::Base(ref), path::Clean(ref), path::Clean(*match), false};
    // The shared temporary folder is writable by every user of the machine.
    out.sharedTemp = *match == sharedTempRoot() || *match == "/mnt/data";
    return out;
  }
  if (HasPrefix(ref, "staged://")) {
    ref.erase(0, 9);
  }
  if (HasPrefix(ref, "staged:")) ref.erase(0, 7);
  // The id must be one plain element, as it is joined into a folder path below: a separator, "."
  // or ".." would lead elsewhere.
  if (ref.find('/') == std::string::npos && ref.find('\\') == std::string::npos && !ref.empty() && ref != "." &&
      ref != "..") {
    const std::string staging = path::Join({path::Dir(path::Clean(canvasRoot)), "staging"});
    auto subs = listSorted(staging);
    if (!subs) return Fail(notAccessible("暂存目录不可用"));
    for (const auto& [sub, isDir] : *subs) {
      if (!isDir) continue;
      const std::string dir = path::Join({staging, sub, ref});
      auto files = listSorted(dir);
      // A subfolder without this id cannot be listed and is passed over; an unreadable staging
      // folder, by contrast, has already ended the search.
      if (!files) continue;
      for (const auto& [name, fileIsDir] : *files) {
        // The first entry that is not a folder wins: "staged:abc" finds staging/s1/abc/report.pdf
        // and answers the name "report.pdf".
        if (!fileIsDir) return canvasManagedImportPath{name, path::Join({dir, name}), staging, false};
      }
    }
    return Fail(notAccessible("sourceFileRef 不存在或已过期；ChatGPT file_... 引用应通过 externalFile 文件参数传入"));
  }
  return Fail(invalidRef("sourceFileRef 格式非法"));
}

Result<canvasImportedPayload> canvasLoadImportedFileRef(std::string_view canvasRoot, const canvasImportInput& input) {
  const int64_t limit = canvasEffectiveImportLimit(input.TargetPath, input.MaxBytes);
  const std::string ref = TrimSpace(input.SourceFileRef);
  if (ref.empty()) return Fail(invalidRef("sourceFileRef 不能为空"));
  canvasImportedPayload payload;
  if (HasPrefix(ToLower(ref.substr(0, 5)), "data:")) {
    auto data = canvasDecodeBinaryPayload(ref);
    if (!data) return Fail(invalidRef("sourceFileRef 不是有效的数据 URL"));
    if (static_cast<int64_t>(data->size()) > limit) return Fail(tooLarge(limit));
    payload.Name = path::Base(TrimSpace(input.TargetPath));
    payload.Data = std::move(*data);
  } else {
    auto resolved = canvasResolveManagedImportPath(canvasRoot, ref);
    if (!resolved) return Fail(resolved.error());
    // The store's clean-up must not reclaim the file's folder while it is read.
    auto pin = AcquireStagedPath(resolved->path);
    // `pin` belongs to this block and so lasts until the bytes are read; a narrower scope would
    // end it too early.
    if (!pin) return Fail(notAccessible(pin.error().text()));
    // Below the managed root no link is followed: a link planted there would otherwise import
    // any file the user can read.
    const std::string realRoot = path::EvalSymlinks(resolved->root).value_or(resolved->root);
    // Taken against the root as written, since the path was matched in that form; only the opening
    // uses the resolved root. With "/tmp" a link to "/private/tmp", "/tmp/a" gives "a", opened
    // below "/private/tmp".
    auto rel = path::Rel(resolved->root, resolved->path);
    if (!rel) return Fail(notAccessible(rel.error().text()));
    auto opened = OpenBeneathNoLinks(realRoot, *rel);
    if (!opened) return Fail(notAccessible(opened.error().text()));
    const int fd = opened->get();
    struct stat st {};
    // Asks the descriptor, not the path, so the type and owner checks below hold for the very file
    // that is read, even if its name has meanwhile been given to another.
    if (::fstat(fd, &st) != 0) return Fail(notAccessible(Error::System("stat", resolved->path, errno).text()));
    if (S_ISDIR(st.st_mode)) return Fail(invalidRef("sourceFileRef 指向的是目录"));
    if (!S_ISREG(st.st_mode)) {
      return Fail(notAccessible(fmt::format("open {}: not a regular file", resolved->path)));
    }
    if (resolved->sharedTemp && st.st_uid != ::geteuid()) {
      // Another user may plant files in the shared temporary folder: only the user's own.
      return Fail(notAccessible("sourceFileRef 在系统临时目录中只能指向当前用户自己的普通文件"));
    }
    const int plain = ::fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK and keeps the other flags: readDescriptorWithinLimit retries EINTR alone
    // and would report EAGAIN as a failure.
    if (plain >= 0) ::fcntl(fd, F_SETFL, plain & ~O_NONBLOCK);
    auto data = readDescriptorWithinLimit(fd, resolved->path, limit);
    if (!data) return Fail(data.error());
    // The outer result held a read error, returned above as it came; the inner empty optional
    // means more than `limit` bytes. The size from fstat is not used for this, as the file may
    // still grow.
    if (!*data) return Fail(tooLarge(limit));
    payload.Name = resolved->name;
    payload.SourcePath = resolved->path;
    payload.Data = std::move(**data);
  }
  // Both branches meet here. Size and hash are taken from the bytes held, not from the file's
  // metadata, so they agree with Data.
  payload.Size = static_cast<int64_t>(payload.Data.size());
  payload.SHA256 = SHA256Hex(payload.Data);
  return payload;
}

}  // namespace quarnel::canvas_tools

// The measuring and checking side of imported payloads: digests, MIME types by name, allowed
// extensions, size-limited reading, the three expectation checks, SVG sanitising, image sizes
// and the finalising step.
#include <re2/re2.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/dir_handle.h"
#include "base/files.h"
#include "base/image.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "canvas_tools/external_ingress.h"
#include "canvas_tools/imported_payload.h"
#include "canvas_tools/mime.h"

namespace quarnel::canvas_tools {

namespace {

// Used when the caller gives no positive limit; equals 200 * 1024 * 1024.
constexpr int64_t kPayloadChecksMaxImportBytes = 209715200;

// The extension of the last path element from its last ".", lower-cased; "" without one.
std::string extensionOf(std::string_view p) {
  const std::string base = path::Base(std::string(p));
  const size_t dot = base.rfind('.');
  // Only the last dot counts: "a.tar.GZ" gives ".gz". A name that is all extension, such as
  // ".svg", gives ".svg".
  if (dot == std::string::npos || base == "." || base == "..") return "";
  return ToLower(base.substr(dot));
}

}  // namespace

std::string canvasHashBytes(std::string_view data) { return SHA256Hex(data); }

// The file is opened once and hashed through that descriptor. Failures of the open and of the read
// are passed on as they are.
Result<std::string> canvasHashFile(const std::string& p) {
  auto fd = OpenRegularFile(p);
  if (!fd) return Fail(fd.error());
  auto digest = fdSHA256(fd->get(), p);
  if (!digest) return Fail(digest.error());
  return digest->hex;
}

std::string canvasMimeTypeByPath(std::string_view p) {
  const std::string ext = extensionOf(p);
  if (ext.empty()) return "";
  return MimeTypeByExtension(ext);
}

std::vector<std::string> canvasNormalizeAllowedExtensions(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  for (const auto& raw : extensions) {
    std::string e = ToLower(TrimSpace(raw));
    if (e.empty()) continue;
    if (e.front() != '.') e.insert(e.begin(), '.');
    // The first occurrence keeps its place, so {"PNG", " ", ".png", "jpg"} becomes {".png",
    // ".jpg"}.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  return out;
}

// Calls `read` until it reports 0 bytes, which means the end. `read` must not report more bytes
// than the capacity it was given, since that many are copied out of the buffer.
Result<std::string> canvasReadAllWithinLimit(const std::function<Result<size_t>(char* buf, size_t cap)>& read,
                                             int64_t limit) {
  if (limit <= 0) limit = kPayloadChecksMaxImportBytes;
  std::string data;
  char buf[65536];
  while (static_cast<int64_t>(data.size()) <= limit) {
    // One byte beyond the limit is asked for, to tell a payload of exactly the limit from a longer
    // one. With limit 10 and 10 bytes held, room is 1: a read of 0 returns the data, while a read
    // of 1 makes 11, ends the loop and fails.
    const size_t room = static_cast<size_t>(std::min<int64_t>(sizeof(buf), limit + 1 - static_cast<int64_t>(data.size())));
    auto n = read(buf, room);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf, *n);
  }
  return Fail(newCanvasFileImportError("FILE_TOO_LARGE", fmt::format("文件超过大小限制 {} bytes", limit)));
}

Status canvasValidateExtension(std::string_view targetPath, const std::vector<std::string>& allowed) {
  const auto list = canvasNormalizeAllowedExtensions(allowed);
  // The list is tested after normalising, so one made up of blank entries puts no restriction on
  // the extension, just like an empty one.
  if (list.empty()) return Ok();
  const std::string ext = extensionOf(targetPath);
  if (ext.empty()) return Fail(newCanvasFileImportError("EXTENSION_NOT_ALLOWED", "targetPath 缺少允许的文件扩展名"));
  if (std::find(list.begin(), list.end(), ext) == list.end()) {
    return Fail(newCanvasFileImportError("EXTENSION_NOT_ALLOWED", fmt::format("目标扩展名 {} 不在允许列表中", ext)));
  }
  return Ok();
}

Status canvasValidateExpectedMIMEType(std::string_view expected, std::string_view actual) {
  const std::string e = canvasNormalizeMIMEType(expected);
  const std::string a = canvasNormalizeMIMEType(actual);
  // A blank type on either side passes, so an undetected type is no mismatch. Parameters are
  // already cut off: "image/svg+xml; charset=utf-8" equals "image/svg+xml".
  if (e.empty() || a.empty() || EqualFold(e, a)) return Ok();
  return Fail(newCanvasFileImportError("MIME_TYPE_MISMATCH", fmt::format("期望 MIME 类型 {}，实际为 {}", e, a)));
}

Status canvasValidateExpectedSHA256(std::string_view expected, std::string_view actual) {
  const std::string e = ToLower(TrimSpace(expected));
  const std::string a = ToLower(TrimSpace(actual));
  // Only a blank expectation skips the check. A blank actual digest fails against an expected one,
  // unlike in the MIME check.
  if (e.empty() || e == a) return Ok();
  return Fail(newCanvasFileImportError("SHA256_MISMATCH", fmt::format("期望 sha256 {}，实际为 {}", e, a)));
}

std::pair<std::string, bool> canvasSanitizeSVG(std::string_view data) {
  static const RE2 script(R"((?is)<script\b[^>]*>.*?</script>)");
  static const RE2 foreign(R"((?is)<foreignObject\b[^>]*>.*?</foreignObject>)");
  static const RE2 handler(R"((?is)\son[a-z0-9_-]+\s*=\s*(?:".*?"|'.*?'|[^\s>]+))");
  static const RE2 scheme(R"((?is)javascript:)");
  std::string out(data);
  for (const RE2* re : {&script, &foreign, &handler, &scheme}) RE2::GlobalReplace(&out, *re, "");
  const bool changed = out != data;
  return {std::move(out), changed};
}

std::pair<int, int> canvasImageDimensions(std::string_view data, std::string* format) {
  const image::HeaderInfo info = image::ProbeHeader(data);
  if (format != nullptr) *format = info.format;
  return {info.width, info.height};
}

namespace {

// The size from ever longer prefixes of one file, `read` giving the first n bytes.
std::pair<int, int> imageDimensionsFromPrefixes(const std::function<Result<std::string>(int64_t)>& read) {
  // JPEG frames may follow long metadata segments and TIFF directories may lie anywhere, so
  // those two read further while their size is not found yet; other kinds fit the first read.
  for (const int64_t count : {int64_t{65536}, int64_t{1} << 20, int64_t{8} << 20}) {
    // Each round reads again from the start of the file, because the probe needs the header in
    // front. A 3 MiB JPEG whose frame lies at 2 MiB fails at 65536 bytes and at 1 MiB, then is
    // found in the third read.
    auto prefix = read(count);
    if (!prefix || prefix->empty()) return {0, 0};
    const image::HeaderInfo info = image::ProbeHeader(*prefix);
    if (info.width > 0 && info.height > 0) return {info.width, info.height};
    if (static_cast<int64_t>(prefix->size()) < count) return {0, 0};  // the whole file was read
    const std::string_view head(*prefix);
    const bool jpeg = HasPrefix(head, "\xFF\xD8\xFF");
    // The explicit length 4 is needed because the signatures contain a zero byte; built from the
    // bare literal, the views would end there, as "II*" and "MM".
    const bool tiff = HasPrefix(head, std::string_view("II*\0", 4)) || HasPrefix(head, std::string_view("MM\0*", 4));
    if (!jpeg && !tiff) return {0, 0};
  }
  return {0, 0};
}

}  // namespace

std::pair<int, int> canvasImageDimensionsFromFile(const std::string& p) {
  return imageDimensionsFromPrefixes([&](int64_t count) { return canvasReadFilePrefix(p, count); });
}

std::pair<int, int> canvasImageDimensionsFromFD(int fd) {
  return imageDimensionsFromPrefixes([fd](int64_t count) -> Result<std::string> { return readFileRange(fd, 0, count); });
}

// The order of the steps matters. The MIME expectation is checked against the detected type before
// the SVG branch may replace it, and the digest is checked after sanitising. The payload is
// changed in place, so a digest failure can leave it with sanitised data already stored.
Status canvasFinalizeImportedPayload(std::string_view targetPath, std::string_view expectedMIMEType,
                                     const std::vector<std::string>& allowedExtensions, std::optional<bool> sanitize,
                                     std::string_view expectedSHA256, canvasImportedPayload* payload) {
  if (payload == nullptr) return Fail(newCanvasFileImportError("INTERNAL_ERROR", "导入文件为空"));
  if (auto st = canvasValidateExtension(targetPath, allowedExtensions); !st) return st;
  // Detection goes by name as well as by content; a payload without a name borrows the target
  // path.
  const std::string name = TrimSpace(payload->Name).empty() ? std::string(targetPath) : payload->Name;
  std::string detected = canvasDetectImportedMIMEType(name, payload->Data);
  // When detection finds nothing, the type the payload already carries stands in, and the
  // expectation is checked against that.
  if (detected.empty()) detected = payload->MIMEType;
  if (auto st = canvasValidateExpectedMIMEType(expectedMIMEType, detected); !st) return st;
  // Either sign is enough: content detected as something else is still handled as SVG when the
  // target ends in ".svg".
  const bool svg = canvasNormalizeMIMEType(detected) == "image/svg+xml" || extensionOf(targetPath) == ".svg";
  // An unset option counts as true, so only an explicit false skips sanitising.
  if (svg && sanitize.value_or(true)) {
    auto [clean, changed] = canvasSanitizeSVG(payload->Data);
    payload->Data = std::move(clean);
    // Size and digest describe `Data` and must be renewed whenever it changes.
    payload->Size = static_cast<int64_t>(payload->Data.size());
    payload->SHA256 = canvasHashBytes(payload->Data);
    payload->SanitizedSVG = changed;
    detected = "image/svg+xml";
  }
  // The digest compared is that of the bytes kept: for a sanitised SVG the one just computed,
  // otherwise the one already in the payload.
  if (auto st = canvasValidateExpectedSHA256(expectedSHA256, payload->SHA256); !st) return st;
  payload->MIMEType = canvasNormalizeMIMEType(firstNonEmptyString({detected, payload->MIMEType}));
  return Ok();
}

}  // namespace quarnel::canvas_tools

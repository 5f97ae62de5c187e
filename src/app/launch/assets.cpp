/*
 * Turns app asset addresses and references into files opened inside one app's folder, and picks
 * the type their bytes are served as. A request runs through parseAppAssetAddress,
 * resolveAppAssetIn and openAppAsset in that order, then mimeTypeForAsset. Cleaning works on text
 * alone, while opening repeats the confinement on the file system, where links count. The
 * functions share no state; an opened file belongs to the holder of the returned UniqueFD.
 */
#include "app/launch/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/net/http.h"
#include "base/net/url_path.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::app {

namespace {

// The reference as the reader takes it: trimmed, cut at "?" or "#", one leading "./" and
// then one leading "/" removed.
std::string stripAssetRef(std::string_view ref) {
  std::string r = TrimSpace(ref);
  // The cut comes before any unescaping, so "%3F" stays in the name while a plain "?" starts a
  // query: " ./img/a.png?v=2" becomes "img/a.png".
  r = r.substr(0, r.find_first_of("?#"));
  if (HasPrefix(r, "./")) r.erase(0, 2);
  if (HasPrefix(r, "/")) r.erase(0, 1);
  return r;
}

// The media types of apps that the built-in table may not know.
std::string fallbackAssetType(std::string_view ext) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTable{{
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".svg", "image/svg+xml"},
  }};
  for (const auto& [e, type] : kTable) {
    if (e == ext) return std::string(type);
  }
  return "";
}

}  // namespace

Result<std::string> cleanAppAssetPath(std::string_view p) {
  std::string s = stripAssetRef(p);
  if (TrimSpace(s).empty()) return Fail("资源路径不能为空");
  // Unescaping comes before cleaning so that escaped dots count as a way up: "a/%2e%2e/%2e%2e/x"
  // becomes "a/../../x", cleans to "../x" and is refused.
  auto unescaped = net::PathUnescape(s);
  if (!unescaped) return Fail(unescaped.error());
  std::string cleaned = *unescaped;
  std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
  cleaned = path::Clean(cleaned);
  if (HasPrefix(cleaned, "/")) cleaned.erase(0, 1);
  if (cleaned.empty() || cleaned == "." || cleaned == ".." || HasPrefix(cleaned, "../")) {
    return Fail("资源路径非法");
  }
  return cleaned;
}

// Opens no asset: the returned path is relative to appDir and has passed text checks alone, so
// reading it still has to go through openAppAsset.
Result<resolvedAppAsset> resolveAppAssetIn(std::string_view appsDir, std::string_view appId,
                                           std::string_view assetPath) {
  const std::string id = TrimSpace(appId);
  auto cleaned = cleanAppAssetPath(assetPath);
  if (!cleaned) return Fail(cleaned.error());
  if (id.empty()) return Fail("appId 不能为空");
  auto dir = safeJoin(appsDir, {id});
  if (!dir) return Fail(dir.error());
  return resolvedAppAsset{std::move(*dir), std::move(*cleaned)};
}

Result<UniqueFD> openAppAsset(std::string_view appDir, std::string_view ref) {
  auto rel = net::PathUnescape(stripAssetRef(ref));
  if (!rel) return Fail(rel.error());
  auto base = path::Abs(appDir);
  if (!base) return Fail(base.error());
  auto joined = path::Abs(path::Join({*base, *rel}));
  if (!joined) return Fail(joined.error());
  // The closing slash keeps sibling folders apart: with base "/apps/foo", "/apps/foobar/x" does
  // not match "/apps/foo/". The root already ends in one.
  const std::string prefix = *base == "/" ? std::string("/") : *base + "/";
  if (*joined != *base && !HasPrefix(*joined, prefix)) return Fail(kAssetEscapesAppDir);
  const std::string inside = *joined == *base ? std::string() : joined->substr(prefix.size());

  UniqueFD dir(::open(base->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return Fail(Error::System("open", *base, errno));
  UniqueFD fd(openBeneath(dir.get(), inside));
  if (!fd.ok()) {
    // EXDEV reports a lookup that would leave the starting folder, for example through a link.
    // errno must be read before another call can change it.
    if (errno == EXDEV) return Fail(kAssetEscapesAppDir);
    return Fail(Error::System("open", *joined, errno));
  }
  // Testing the open descriptor, not the path, means the file checked is the one later read, even
  // if the name is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", *joined, errno));
  // A folder, a FIFO or a device is not an asset (and reading a FIFO could wait forever).
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", *joined));
  // Reads of a regular file never wait; blocking mode keeps plain reads simple.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Reads from the current offset to the end and leaves the descriptor open for its owner. No size
// limit applies here; the whole rest is held in memory.
Result<std::string> readOpenedAppAsset(int fd, std::string_view name) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::System("read", std::string(name), errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readAppAsset(std::string_view appDir, std::string_view ref) {
  auto fd = openAppAsset(appDir, ref);
  if (!fd) return Fail(fd.error());
  return readOpenedAppAsset(fd->get(), appDir);
}

std::string appAssetLaunchBase(std::string_view appId, std::string_view capability) {
  return fmt::format("{}{}/{}/", kAppAssetRoutePrefix, net::PathEscape(appId), net::PathEscape(capability));
}

std::string appAssetLaunchPath(std::string_view appId, std::string_view assetPath, std::string_view capability) {
  std::vector<std::string> segments;
  // Splitting before escaping keeps the slashes as separators: "img//a b.png" adds "img/a%20b.png"
  // to the base.
  for (const auto& s : Split(assetPath, "/")) {
    if (!s.empty()) segments.push_back(net::PathEscape(s));
  }
  return appAssetLaunchBase(appId, capability) + JoinStrings(segments, "/");
}

Result<appAssetAddress> parseAppAssetAddress(std::string_view path) {
  // serveAppAsset compares this exact text to choose between 404 and 400, so the wording must
  // change in both places.
  if (!HasPrefix(path, kAppAssetRoutePrefix)) return Fail("404 page not found");
  std::string_view rest = path.substr(kAppAssetRoutePrefix.size());
  // The separators are sought in the still escaped text, so a "%2F" inside the id cannot move a
  // boundary. For "demo/cap/img/a.png", first is 4 and second is 8, which leaves "img/a.png" as
  // the asset.
  const size_t first = rest.find('/');
  if (first == std::string_view::npos || first == 0) return Fail("404 page not found");
  const size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos || second == first + 1 || second + 1 >= rest.size()) {
    return Fail("404 page not found");
  }
  auto appId = net::PathUnescape(rest.substr(0, first));
  if (!appId) return Fail("bad app id");
  auto capability = net::PathUnescape(rest.substr(first + 1, second - first - 1));
  if (!capability) return Fail("bad capability");
  auto assetPath = net::PathUnescape(rest.substr(second + 1));
  if (!assetPath) return Fail("bad asset path");
  return appAssetAddress{std::move(*appId), std::move(*capability), std::move(*assetPath)};
}

std::string mimeTypeForAsset(std::string_view name, std::string_view content) {
  const std::string ext = ToLower(path::Ext(path::Base(name)));
  if (!ext.empty()) {
    if (std::string t = MimeTypeByExtension(ext); !t.empty()) return t;
    if (std::string t = fallbackAssetType(ext); !t.empty()) return t;
  }
  // Reached without a known extension. The caller may pass just the head of the file, as the route
  // does.
  return DetectContentType(content.substr(0, std::min<size_t>(content.size(), 512)));
}

std::string dataURLTooLarge(std::string_view name) { return fmt::format("文件过大，无法读取为 data URL: {}", name); }

std::string dataURLForAsset(std::string_view name, std::string_view content) {
  return fmt::format("data:{};base64,{}", mimeTypeForAsset(name, content), Base64Encode(content));
}

// The app id plays no part in the value; grantAppAssetAccess is what ties the id to an app.
Result<std::string> newLaunchInstanceID(std::string_view) {
  auto id = randomID("app-instance");
  if (!id) return Fail(Error::Wrap("make launch instance id: ", id.error()));
  return *id;
}

std::string fileURL(std::string_view p) {
  auto abs = path::Abs(p);
  return "file://" + net::URLPathEscape(abs ? std::string_view(*abs) : p);
}

Status copyFileLocal(const std::string& src, const std::string& dst) { return copyFile(src, dst); }

Result<std::string> decodeImageDataURL(std::string_view value) {
  const std::string v = TrimSpace(value);
  if (v.empty()) return Fail("图片数据不能为空");
  const size_t comma = v.find(',');
  if (!HasPrefix(v, "data:") || comma == std::string::npos) return Fail("无效的图片数据格式");
  // For "data:image/png;base64,QUJD" the comma is at 21, so meta is "image/png;base64", then
  // "image/png", and "QUJD" decodes to "ABC".
  std::string_view meta = std::string_view(v).substr(5, comma - 5);
  if (meta.find(";base64") == std::string_view::npos) return Fail("暂不支持非 base64 图片数据");
  if (HasSuffix(meta, ";base64")) meta.remove_suffix(std::string_view(";base64").size());
  if (!HasPrefix(ToLower(TrimSpace(meta)), "image/")) return Fail("仅支持图片数据保存");
  auto bytes = Base64Decode(std::string_view(v).substr(comma + 1));
  if (!bytes) return Fail("图片数据解码失败");
  return *bytes;
}

}  // namespace quarnel::app

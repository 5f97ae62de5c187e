/*
 * Puts an image on the desktop clipboard, either from a file path or from a data URL. The data URL
 * route decodes the payload, writes it to a private temporary file, converting it to PNG first
 * unless it is PNG or JPEG, and then goes through the path route. The path route checks the file
 * and its extension before it asks for a graphical session. The functions share no state; the
 * temporary file belongs to the data URL route, which removes it once the copy has returned.
 */
#include "app/system/clipboard_images.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "app/launch/assets.h"
#include "base/clipboard.h"
#include "base/encoding.h"
#include "base/image.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::app {

namespace {

Error toolError(std::string_view what, const clipboard::ToolFailure& failure) {
  return Error(fmt::format("{}: {}: {}", what, failure.error.text(), failure.output)).WithCause(failure.error);
}

// A file URL needs an absolute path, so a relative one is resolved first; if that fails, the path
// is used as given. Lines of text/uri-list end in CRLF, even a single one.
Status copyGIFFile(const std::string& path) {
  const std::string target = path::Abs(path).value_or(path);
  // The clipboard calls return a failure or nothing, so a true value here means that the copy did
  // not succeed.
  if (auto failure = clipboard::Write("text/uri-list", fileURL(target) + "\r\n")) {
    return Fail(toolError("复制 GIF 失败", *failure));
  }
  return Ok();
}

}  // namespace

clipboardImageKind clipboardImageExtension(std::string_view mediaType) {
  const std::string t = ToLower(TrimSpace(mediaType));
  if (t == "image/png") return {".png", true};
  if (t == "image/jpeg" || t == "image/jpg") return {".jpg", true};
  return {"", false};
}

Result<std::string> clipboardImageType(std::string_view p) {
  const std::string ext = path::Ext(p);
  const std::string lower = ToLower(ext);
  if (lower == ".png") return std::string("image/png");
  if (lower == ".jpg" || lower == ".jpeg") return std::string("image/jpeg");
  return Fail(fmt::format("不支持复制该图片格式: {}", ext));
}

Status copyImageToClipboard(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(Error::System("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(fmt::format("不能复制目录到图片剪贴板: {}", path));
  const bool gif = ToLower(path::Ext(path)) == ".gif";
  std::string type;
  // clipboardImageType refuses ".gif", so a GIF must bypass it; its type stays empty and is not
  // used.
  if (!gif) {
    auto t = clipboardImageType(path);
    if (!t) return Fail(t.error());
    type = *t;
  }
  if (auto session = clipboard::DetectSession(); !session) return Fail(session.error());
  if (gif) return copyGIFFile(path);
  if (auto failure = clipboard::WriteFile(type, path)) return Fail(toolError("复制图片失败", *failure));
  return Ok();
}

Result<std::string> writeClipboardTempFile(std::string_view extension, std::string_view bytes) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
  std::string name = path::Join({dir, "quarnel-clipboard-XXXXXX"}) + std::string(extension);
  // mkstemps replaces the X's inside the name's own buffer and needs the suffix length to find
  // them: 4 for ".png".
  const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
  if (fd < 0) return Fail(Error::System("create temporary file", dir, errno));
  std::string_view left = bytes;
  int err = 0;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that accepts no bytes counts as an I/O error, otherwise the loop would never end.
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // Closing can report a write error that came late; an earlier error is kept because it came
  // first.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(name.c_str());
    return Fail(Error::System("write", name, err));
  }
  return name;
}

Result<std::string> transcodeClipboardImageToPNG(std::string_view bytes, std::string_view mediaType) {
  const bool webp = ToLower(TrimSpace(mediaType)) == "image/webp";
  auto img = webp ? image::DecodeAs(bytes, "webp") : image::Decode(bytes);
  if (!img) return Fail(Error::Wrap("无法解析该图片格式用于复制: ", img.error()));
  auto png = image::EncodePNG(*img);
  if (!png) return Fail(Error::Wrap("转换图片格式失败: ", png.error()));
  return writeClipboardTempFile(".png", *png);
}

Status copyImageDataURLToClipboard(std::string_view dataURL) {
  const std::string v = TrimSpace(dataURL);
  if (v.empty()) return Fail("图片数据不能为空");
  const size_t comma = v.find(',');
  if (!HasPrefix(v, "data:") || comma == std::string::npos) return Fail("无效的图片数据格式");
  // The prefix holds no comma, so comma is at least 5. "data:image/png;base64,AAAA" has it at 21,
  // and the 16 characters from 5 are "image/png;base64".
  std::string_view meta = std::string_view(v).substr(5, comma - 5);
  if (meta.find(";base64") == std::string_view::npos) return Fail("暂不支持非 base64 图片数据");
  if (HasSuffix(meta, ";base64")) meta.remove_suffix(std::string_view(";base64").size());
  const std::string mediaType = TrimSpace(meta);
  auto bytes = Base64Decode(std::string_view(v).substr(comma + 1));
  if (!bytes) return Fail("图片数据解码失败");

  const clipboardImageKind kind = clipboardImageExtension(mediaType);
  auto temp = kind.direct ? writeClipboardTempFile(kind.extension, *bytes) : transcodeClipboardImageToPNG(*bytes, mediaType);
  if (!temp) return Fail(temp.error());
  // The temporary name ends in ".png" or ".jpg", so this call does not take the GIF route, whose
  // clipboard item would name a file that is removed next.
  Status st = copyImageToClipboard(*temp);
  ::unlink(temp->c_str());
  return st;
}

}  // namespace quarnel::app

#include "phone_bridge/previews.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

namespace {

// A descriptor closed on every path.
struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads at most `limit` bytes from the start of the file.
Result<std::string> readUpTo(int fd, const std::string& path, size_t limit) {
  std::string out;
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

ordered_json PhoneBridgeFilePreview::toJSON() const {
  ordered_json j = ordered_json::object();
  j["fileId"] = fileId;
  j["dataUrl"] = dataUrl;
  return j;
}

Result<std::string> phoneBridgeEncodePreviewJPEG(const image::Image& img, int width, int height) {
  if (width < 1 || height < 1 || img.width < 1 || img.height < 1) return Fail("预览尺寸无效");
  auto scaled = image::ScaleNearest(img, width, height);
  if (!scaled) return Fail(scaled.error());
  return image::EncodeJPEG(*scaled, kPreviewJPEGQuality);
}

Result<std::string> phoneBridgePreviewDataURL(const std::string& path) {
  // Examined (following links) before anything opens it, so no device or pipe is ever
  // opened; then opened and checked again through the descriptor, so the file checked is
  // the file read.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(named.st_mode)) return Fail("预览源不是普通文件");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::System("open", path, errno));
  fdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    return Fail("预览源不是普通文件");
  }
  if (st.st_size == 0) return Fail("预览源为空");
  if (st.st_size > kPreviewMaxSourceBytes) return Fail("图片过大，无法生成安全预览");
  // One read serves the header and the decoding; a file that grew meanwhile is cut one byte
  // past the limit and so refused below, never read on.
  auto bytes = readUpTo(fd, path, static_cast<size_t>(kPreviewMaxSourceBytes) + 1);
  if (!bytes) return Fail(bytes.error());
  if (bytes->size() > static_cast<size_t>(kPreviewMaxSourceBytes)) return Fail("图片过大，无法生成安全预览");

  const image::HeaderInfo header = image::ProbeHeader(*bytes);
  if (header.format.empty()) return Fail(Error::Wrap("无法读取图片预览: ", Error("image: unknown format")));
  if (header.width < 1 || header.height < 1) return Fail("图片尺寸无效");
  if (static_cast<int64_t>(header.width) * header.height > kPreviewMaxPixels) {
    return Fail("图片尺寸过大，无法生成安全预览");
  }
  auto img = image::DecodeAs(*bytes, header.format);
  if (!img) return Fail(Error::Wrap("无法解码图片预览: ", img.error()));
  // The decoded picture must be the one the header announced (an animation's canvas may
  // differ from its first chunk, but never above the limit).
  if (static_cast<int64_t>(img->width) * img->height > kPreviewMaxPixels) return Fail("图片尺寸过大，无法生成安全预览");

  const int w = img->width;
  const int h = img->height;
  for (int bound = 360; bound >= 113; bound = bound * 3 / 4) {
    int tw = w;
    int th = h;
    if (w > bound || h > bound) {
      if (w < h) {
        tw = static_cast<int>(static_cast<int64_t>(w) * bound / h);
        th = bound;
      } else {
        tw = bound;
        th = static_cast<int>(static_cast<int64_t>(h) * bound / w);
      }
      tw = std::max(tw, 1);
      th = std::max(th, 1);
    }
    auto jpeg = phoneBridgeEncodePreviewJPEG(*img, tw, th);
    if (!jpeg) return Fail(jpeg.error());
    if (jpeg->size() <= kPreviewMaxJPEGBytes) return "data:image/jpeg;base64," + Base64Encode(*jpeg);
  }
  return Fail("无法生成安全预览");
}

Result<PhoneBridgeFilePreview> PhoneBridgeService::ReadPreview(const std::string& fileID) {
  const std::string id = TrimSpace(fileID);
  std::string realPath;
  {
    std::shared_lock lock(mu_);
    auto it = files_.find(id);
    if (it == files_.end()) return Fail("未找到对应文件");
    if (it->second.type != "image") return Fail("仅图片文件支持预览");
    realPath = it->second.realPath;
  }
  std::string dataURL;
  {
    std::lock_guard one(previewMu_);
    auto made = phoneBridgePreviewDataURL(realPath);
    if (!made) return Fail(made.error());
    dataURL = std::move(*made);
  }
  return PhoneBridgeFilePreview{id, std::move(dataURL)};
}

}  // namespace quarnel::phone_bridge

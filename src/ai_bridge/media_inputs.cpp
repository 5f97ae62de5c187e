/*
 * Turns the media inputs of an AI call into data URLs. resolveAIMediaInputs walks the list: an
 * input that already is a data URL is kept after a check of its estimated size, while a path goes
 * through resolveAIMediaPath, which picks the root it belongs to, and then readMediaFile, which
 * opens it beneath that root. The first input that fails ends the call, so no partial list comes
 * back.
 */
#include "ai_bridge/media_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ai_bridge/ai_error.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

Error outsideManagedDirs() { return aiError("AI_PERMISSION_DENIED", "媒体路径不在 Quarnel 管理目录内"); }
Error mediaInputsTooLarge() { return aiError("AI_PAYLOAD_TOO_LARGE", "媒体文件超过大小限制"); }
Error notAnImage() { return aiError("AI_PAYLOAD_TOO_LARGE", "当前仅支持图片输入"); }

// Reads the file beneath its root through one descriptor.
Result<std::string> readMediaFile(const MediaPath& media, int64_t limitBytes) {
  UniqueFD root(::open(media.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", media.root, errno));
  auto rel = path::Rel(media.root, media.path);
  if (!rel) return Fail(outsideManagedDirs());
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, since the file type is
  // checked only after the open. O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  UniqueFD fd(openBeneath(root.get(), *rel == "." ? "" : *rel, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno == EXDEV) return Fail(outsideManagedDirs());
    return Fail(Error::System("open", media.path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", media.path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(notAnImage());
  if (st.st_size > limitBytes) return Fail(mediaInputsTooLarge());
  std::string data;
  // One spare byte reveals a file that grew after fstat: with a limit and a size of 10 the buffer
  // holds 11, and an eleventh byte read makes the check after the loop refuse it.
  data.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", media.path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (static_cast<int64_t>(data.size()) > limitBytes) return Fail(mediaInputsTooLarge());
  return data;
}

}  // namespace

int64_t dataURLDecodedSize(std::string_view dataURL) {
  const size_t comma = dataURL.find(',');
  if (comma == std::string_view::npos) return 0;
  const std::string rest = TrimSpace(dataURL.substr(comma + 1));
  // Padding is counted too, so "QQ==" gives 4 * 3 / 4 = 3 though it encodes one byte.
  return static_cast<int64_t>(rest.size()) * 3 / 4;
}

Result<MediaPath> resolveAIMediaPath(const MediaRoots& roots, std::string_view appId, std::string_view type,
                                     std::string_view path) {
  const std::string t = TrimSpace(type);
  std::string p = TrimSpace(path);
  // An input without a type counts as an app asset when its path is relative; an absolute one goes
  // on to the base directory check.
  if (t == "qnapp-asset" || (t.empty() && !HasPrefix(p, "/"))) {
    auto appDir = safeJoin(roots.appsDir, {appId});
    if (!appDir) return Fail(appDir.error());
    std::string_view inside = p;
    if (HasPrefix(inside, "/")) inside.remove_prefix(1);
    auto file = safeJoin(*appDir, {inside});
    if (!file) return Fail(file.error());
    return MediaPath{*file, *appDir};
  }
  if (!HasPrefix(p, "/")) {
    return Fail(aiError("AI_PERMISSION_DENIED", "媒体路径必须来自应用资源或 Quarnel 暂存文件"));
  }
  auto base = path::Abs(roots.baseDir);
  if (!base) return Fail(base.error());
  const std::string cleaned = path::Clean(p);
  // The slash in the prefix keeps siblings out: base "/a/b" accepts "/a/b/c" but not "/a/bc". A
  // base of "/" already ends in one, and "//" would match no cleaned path.
  if (cleaned != *base && !HasPrefix(cleaned, *base == "/" ? "/" : *base + "/")) return Fail(outsideManagedDirs());
  return MediaPath{cleaned, *base};
}

Result<std::vector<std::string>> resolveAIMediaInputs(const MediaRoots& roots, std::string_view appId,
                                                      const std::vector<AIMediaInput>& inputs, int64_t limitBytes) {
  std::vector<std::string> out;
  for (const auto& in : inputs) {
    const std::string p = TrimSpace(in.path);
    if (p.empty()) continue;
    if (p.size() >= 5 && HasPrefix(p, "data:")) {
      if (dataURLDecodedSize(p) > limitBytes) return Fail(mediaInputsTooLarge());
      out.push_back(p);
      continue;
    }
    auto media = resolveAIMediaPath(roots, appId, in.type, p);
    if (!media) return Fail(media.error());
    auto bytes = readMediaFile(*media, limitBytes);
    if (!bytes) return Fail(bytes.error());
    const std::string type = mimeFromPathAndData(media->path, std::string_view(*bytes));
    if (!HasPrefix(type, "image/") || !HasPrefix(DetectContentType(*bytes), "image/")) return Fail(notAnImage());
    out.push_back("data:" + type + ";base64," + Base64Encode(*bytes));
  }
  return out;
}

}  // namespace quarnel::ai_bridge

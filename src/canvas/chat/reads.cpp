// Reading chat canvases: the conversation with its metadata, the analysis page, the
// attachments of the imported archives, and saving a copy of the page. Nothing here writes
// into a canvas.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "canvas/canvas_service.h"
#include "canvas/chat/chat.h"
#include "canvas/chat/chat_canvas.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

namespace ci = chat_import;

namespace {

// Attachments up to this size are answered with their bytes.
constexpr int64_t kChatAssetInlineLimit = 25165824;

SystemTime modificationTime(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

const ci::ChatPlatformWords& wordsOf(const CanvasProject& project) {
  return ci::chatPlatformWords(ci::chatPlatformOf(project.projectType));
}

// The normalised attachment path of a chat canvas, or the refusal `refusal` (with the
// platform word) for a path outside the imported archives.
Result<std::string> chatAssetPath(const CanvasProject& project, std::string_view rawPath, const char* refusal) {
  auto rel = canvas_tools::normalizeCanvasRelativePath(rawPath);
  if (!rel) return Fail(rel.error());
  if (!ci::isWeChatExtractedAsset(*rel)) return Fail(fmt::format(fmt::runtime(refusal), wordsOf(project).userWord));
  return rel;
}

// Reads at most `limit` + 1 bytes of the open file into `out`.
Status readUpTo(int fd, int64_t limit, const std::string& name, std::string& out) {
  out.clear();
  char buf[65536];
  for (;;) {
    const size_t want = std::min<int64_t>(sizeof buf, limit + 1 - static_cast<int64_t>(out.size()));
    if (want == 0) return Ok();
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::System("read", name, errno));
    }
    if (n == 0) return Ok();
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<ci::WeChatAnalysisPreview> readWeChatAnalysisPreview(const std::string& folder, bool includeHTML) {
  const std::string page = path::Join({folder, "analysis.html"});
  ci::WeChatAnalysisPreview preview;
  // Opened beneath the canvas folder and read from that descriptor: a link out of the folder
  // cannot show another file as the page.
  UniqueFD root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", folder, errno));
  UniqueFD fd(openBeneath(root.get(), "analysis.html"));
  if (!fd.ok()) {
    if (errno == ENOENT) return preview;
    return Fail(Error::System("open", page, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", page, errno));
  if (S_ISDIR(st.st_mode)) return Fail("analysis.html 不是文件");
  preview.available = true;
  preview.updatedAt = FormatRFC3339Nano(modificationTime(st));
  preview.size = st.st_size;
  if (includeHTML && S_ISREG(st.st_mode)) {
    if (auto st = readUpTo(fd.get(), std::numeric_limits<int64_t>::max() - 1, page, preview.html); !st) {
      return Fail(st.error());
    }
  }
  return preview;
}

Result<std::string> CanvasChat::WeChatProjectName(std::string_view canvasID) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  return project->name;
}

Result<ci::WeChatCanvasData> CanvasChat::GetWeChatCanvasData(std::string_view canvasID) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  canvasProjectLock lock(canvas_, TrimSpace(canvasID));
  lock.Lock();
  const std::string& folder = project->rootPath;
  ci::WeChatCanvasData data;
  auto metadata = ci::readWeChatMetadataFile(path::Join({folder, wordsOf(*project).metadataFile}));
  if (!metadata) return Fail(metadata.error());
  auto chat = ci::readWeChatChatFile(path::Join({folder, "chat.json"}));
  if (!chat) return Fail(chat.error());
  auto analysis = readWeChatAnalysisPreview(folder, false);
  if (!analysis) return Fail(analysis.error());
  data.metadata = std::move(*metadata);
  data.chat = std::move(*chat);
  data.analysis = std::move(*analysis);
  return data;
}

Result<ci::WeChatAnalysisPreview> CanvasChat::GetWeChatAnalysisPreview(std::string_view canvasID) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  canvasProjectLock lock(canvas_, TrimSpace(canvasID));
  lock.Lock();
  return readWeChatAnalysisPreview(project->rootPath, true);
}

Result<CanvasBinaryFilePayload> CanvasChat::ReadWeChatAsset(std::string_view canvasID, std::string_view rawPath) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  auto rel = chatAssetPath(*project, rawPath, "只能读取当前{}记录包内的资源");
  if (!rel) return Fail(rel.error());
  canvasProjectLock lock(canvas_, TrimSpace(canvasID));
  lock.Lock();
  auto resolved = canvas_.resolveCanvasProjectPathLocked(*rel, *project);
  if (!resolved) return Fail(resolved.error());

  // The bytes come from the descriptor opened beneath the canvas folder and checked here: a
  // link swapped in after the check cannot lead out, and a FIFO cannot make the read wait.
  UniqueFD root(::open(project->rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", project->rootPath, errno));
  UniqueFD fd(openBeneath(root.get(), resolved->relativePath));
  if (!fd.ok()) return Fail(Error::System("open", resolved->absolutePath, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", resolved->absolutePath, errno));
  if (S_ISDIR(st.st_mode)) return Fail("资源路径是目录");
  if (!S_ISREG(st.st_mode)) return Fail("资源路径不是普通文件");

  CanvasBinaryFilePayload payload;
  payload.path = resolved->relativePath;
  payload.mimeType = MimeTypeByExtension(ToLower(path::Ext(resolved->relativePath)));
  payload.size = st.st_size;
  if (payload.size > kChatAssetInlineLimit) return payload;
  std::string content;
  if (auto st = readUpTo(fd.get(), kChatAssetInlineLimit, resolved->absolutePath, content); !st) {
    return Fail(st.error());
  }
  // A file that grew past the limit since the check is answered without its bytes.
  payload.size = static_cast<int64_t>(content.size());
  if (payload.size > kChatAssetInlineLimit) return payload;
  if (payload.mimeType.empty()) payload.mimeType = DetectContentType(std::string_view(content).substr(0, 512));
  payload.base64 = Base64Encode(content);
  return payload;
}

Result<std::string> CanvasChat::ResolveWeChatAssetPath(std::string_view canvasID, std::string_view rawPath) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  auto rel = chatAssetPath(*project, rawPath, "只能打开当前{}记录包内的资源");
  if (!rel) return Fail(rel.error());
  auto resolved = canvas_.resolveCanvasProjectPathLocked(*rel, *project);
  if (!resolved) return Fail(resolved.error());
  struct stat st {};
  if (::stat(resolved->absolutePath.c_str(), &st) != 0) {
    return Fail(Error::System("stat", resolved->absolutePath, errno));
  }
  if (S_ISDIR(st.st_mode)) return Fail("资源路径是目录");
  return resolved->absolutePath;
}

Status CanvasChat::ExportWeChatAnalysis(std::string_view canvasID, std::string_view rawTarget) {
  auto project = canvasToolOperations::chatCanvasProject(canvas_, canvasID);
  if (!project) return Fail(project.error());
  const std::string target = TrimSpace(rawTarget);
  if (target.empty()) return Fail("保存路径不能为空");
  canvasProjectLock lock(canvas_, TrimSpace(canvasID));
  lock.Lock();
  const std::string page = path::Join({project->rootPath, "analysis.html"});
  UniqueFD root(::open(project->rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", project->rootPath, errno));
  UniqueFD fd(openBeneath(root.get(), "analysis.html"));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Fail("还没有可下载的 analysis.html");
  }
  // Written beside the target and renamed over it: a failed copy leaves a file the user
  // chose to replace as it was, and nobody sees a half-written page.
  return WriteFileAtomicCopy(target, fd.get(), 0644);
}

}  // namespace quarnel::canvas

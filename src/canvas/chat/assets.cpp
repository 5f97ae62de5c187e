// Signed URLs of chat attachments and the opener the attachment server serves them with.
// The server (chat_import) is started here on the first URL, under chatAssetMu_; it reaches
// the canvases only through openChatAssetForServing. Lock order: chatAssetMu_, then the Canvas
// lock (shared, for the closing flag), then the server's lock; serving takes the project lock
// and then the Canvas lock, with the server's lock already released.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "base/files.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/chat/chat.h"
#include "canvas/service/project.h"
#include "canvas/service/project_cache.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/relative_path.h"

namespace quarnel::canvas {

namespace ci = chat_import;

CanvasChat::CanvasChat(CanvasService& canvas) : canvas_(canvas) {}

CanvasChat::~CanvasChat() = default;

Result<std::string> CanvasChat::GetChatAssetURL(std::string_view rawCanvasID, std::string_view rawPath) {
  // 1. and 2.
  const std::string canvasID = TrimSpace(rawCanvasID);
  if (canvasID.empty()) return Fail("画布ID不能为空");
  auto rel = canvas_tools::normalizeCanvasRelativePath(rawPath);
  if (!rel) return Fail(rel.error());
  if (auto resolved = ResolveWeChatAssetPath(canvasID, *rel); !resolved) return Fail(resolved.error());

  // 3. and 4.
  std::lock_guard assets(chatAssetMu_);
  {
    std::shared_lock lock(canvas_.core().stateMutex());
    if (canvas_.core().closingLocked()) return Fail("Canvas 已关闭");
  }
  if (!chatAssets_) {
    auto opener = [this](const std::string& id, const std::string& path) { return openChatAssetForServing(id, path); };
    auto started = chatAssetTestKey_.empty()
                       ? ci::canvasChatAssetServer::Start(std::move(opener), &canvas_.clock())
                       : ci::canvasChatAssetServer::StartWithKey(std::move(opener), &canvas_.clock(),
                                                                 chatAssetTestKey_);
    if (!started) return Fail(started.error());
    chatAssets_ = std::move(*started);
  }

  // 5. and 6.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(canvas_.clock().Now().time_since_epoch()).count();
  return chatAssets_->signedURL(canvasID, *rel, now + ci::kChatAssetURLLifetimeSeconds);
}

Result<CanvasProject> CanvasChat::chatCanvasProjectForAsset(std::string_view canvasID) {
  const std::string id = TrimSpace(canvasID);
  {
    // A cached canvas is read under the shared lock, so attachment requests run side by side.
    std::shared_lock lock(canvas_.core().stateMutex());
    auto it = canvas_.core().projectsLocked().find(id);
    if (it != canvas_.core().projectsLocked().end()) {
      const CanvasProject& cached = it->second;
      if (cached.projectType != "wechat" && cached.projectType != "whatsapp") return Fail("当前画布不是聊天画布");
      if (!TrimSpace(cached.rootPath).empty()) return cloneCanvasProject(cached);
    }
  }
  return canvasToolOperations::chatCanvasProject(canvas_, id);
}

ci::chatAssetOpened CanvasChat::openChatAssetForServing(const std::string& canvasID, const std::string& path) {
  using Outcome = ci::chatAssetOpened::Outcome;
  ci::chatAssetOpened opened;
  // 7.
  if (!chatCanvasProjectForAsset(canvasID)) return opened;
  // 8. Only a path in its own normal form inside the imported archives.
  auto rel = canvas_tools::normalizeCanvasRelativePath(path);
  if (!rel || *rel != path || !ci::isWeChatExtractedAsset(path)) {
    opened.outcome = Outcome::kInvalidPath;
    return opened;
  }
  // 9. Under the project lock, the canvas again and the file opened beneath its folder:
  // neither ".." nor a link leads out, and a FIFO opens at once (non-blocking) to be refused
  // by the server's regular-file check.
  canvasProjectLock projectLock(canvas_, TrimSpace(canvasID));
  projectLock.Lock();
  auto project = chatCanvasProjectForAsset(canvasID);
  if (!project) return opened;
  UniqueFD root(::open(project->rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return opened;
  UniqueFD fd(openBeneath(root.get(), path));
  if (!fd.ok()) return opened;
  opened.outcome = Outcome::kOpened;
  opened.fd = std::move(fd);
  return opened;
}

void CanvasChat::closeChatAssets() {
  std::unique_ptr<ci::canvasChatAssetServer> server;
  {
    std::lock_guard lock(chatAssetMu_);
    server = std::move(chatAssets_);
  }
  if (server) server->close();
}

}  // namespace quarnel::canvas

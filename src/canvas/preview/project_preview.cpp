// Project previews: the choice of preview for a project, the static server per project with
// its reuse, the usage marks of the interface and of MCP calls, and the release.
#include "canvas/preview/project_preview.h"
#include "canvas/preview/previews.h"

#include <utility>

#include "base/paths.h"
#include "base/strings.h"
#include "canvas/preview/static_server.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/port_listeners.h"
#include "chat_import/chat_records.h"

namespace quarnel::canvas {

namespace {

bool countsAsHTMLName(std::string_view name) {
  const std::string n = ToLower(TrimSpace(name));
  return HasSuffix(n, ".html") || HasSuffix(n, ".htm");
}

CanvasPreviewStatus noPreview(std::string message) {
  CanvasPreviewStatus s;
  s.mode = "none";
  s.ready = false;
  s.message = std::move(message);
  return s;
}

constexpr const char* kNotWebProjectMessage = "当前画布不是网页项目";
constexpr const char* kWebPreviewStartedMessage = "本地网页预览已启动";
constexpr const char* kStaticFilesPreviewMessage = "本地文件预览已启动";

CanvasPreviewStatus urlPreview(const canvasPreviewRuntime& rt, std::string message) {
  CanvasPreviewStatus s;
  s.mode = "url";
  s.ready = true;
  s.url = rt.url();
  s.message = std::move(message);
  s.logs = rt.logs(kCanvasPreviewLogLimit);
  return s;
}

// Finds the first case-insensitive "</head>".
size_t findHeadClose(const std::string& page) {
  const std::string lower = ToLower(page);
  return lower.find("</head>");
}

}  // namespace

bool isChatCanvasProjectType(std::string_view projectType) {
  const std::string t = ToLower(TrimSpace(projectType));
  return t == "wechat" || t == "whatsapp";
}

std::string chatCanvasLabel(std::string_view projectType) {
  return chat_import::chatPlatformWords(chat_import::chatPlatformOf(ToLower(TrimSpace(projectType)))).userWord;
}

bool canvasProjectHasHTMLPreviewEntry(const CanvasProject& project) {
  if (countsAsHTMLName(project.entryFile) || countsAsHTMLName(project.workspace.htmlFile)) return true;
  for (const auto& entry : project.workspace.entries) {
    if (entry.kind == "file" && countsAsHTMLName(entry.path)) return true;
  }
  for (const auto& [key, text] : project.workspace.html) {
    if (countsAsHTMLName(key)) return true;
  }
  return false;
}

bool canvasProjectHasStaticPreviewEntry(const CanvasProject& project) {
  for (const auto& entry : project.workspace.entries) {
    if (entry.kind == "file") return true;
  }
  for (const auto& [key, text] : project.workspace.html) {
    if (!TrimSpace(key).empty()) return true;
  }
  return false;
}

std::string buildHTMLPreviewDoc(const canvasTextMap& html) {
  std::string page;
  if (auto it = html.find("index.html"); it != html.end()) page = it->second;
  if (TrimSpace(page).empty()) {
    for (const auto& [key, text] : html) {
      if (HasSuffix(ToLower(key), ".html") && !TrimSpace(text).empty()) {
        page = text;
        break;
      }
    }
  }
  if (page.empty()) return "";
  std::vector<std::string> blocks;
  for (const auto& [key, text] : html) {
    if (HasSuffix(ToLower(key), ".css")) blocks.push_back("\n/* " + key + " */\n" + text);
  }
  const std::string css = JoinStrings(blocks, "\n");
  if (size_t at = findHeadClose(page); at != std::string::npos) {
    return page.substr(0, at) + "<style>" + css + "</style></head>" + page.substr(at + std::string_view("</head>").size());
  }
  return "<style>" + css + "</style>" + page;
}

namespace {

// The preview of a chat canvas: its analysis page inline, once the AI has written it.
CanvasPreviewStatus chatPreviewStatus(const CanvasProject& project) {
  std::string analysis;
  if (auto it = project.workspace.html.find("analysis.html"); it != project.workspace.html.end()) {
    analysis = it->second;
  }
  if (TrimSpace(analysis).empty()) return noPreview("等待 AI 生成 analysis.html");
  CanvasPreviewStatus s;
  s.mode = "srcdoc";
  s.ready = true;
  s.srcDoc = analysis;
  s.message = chatCanvasLabel(project.projectType) + "分析结果已就绪";
  return s;
}

// The compatibility document when no static server serves the project.
CanvasPreviewStatus compatPreviewStatus(const CanvasProject& project) {
  std::string doc = buildHTMLPreviewDoc(project.workspace.html);
  if (TrimSpace(doc).empty()) return noPreview("当前项目里还没有可预览文件");
  CanvasPreviewStatus s;
  s.mode = "srcdoc";
  s.ready = true;
  s.srcDoc = std::move(doc);
  s.message = "当前正在使用兼容预览模式。";
  return s;
}

}  // namespace

CanvasPreviews::CanvasPreviews(CanvasService& canvas) : canvas_(canvas) {}

CanvasPreviews::~CanvasPreviews() = default;

// ---- Status of one project ----

CanvasPreviewStatus CanvasPreviews::computePreviewStatusLocked(const CanvasProject& project) {
  if (project.kind != "web") return noPreview(kNotWebProjectMessage);
  if (isChatCanvasProjectType(project.projectType)) return chatPreviewStatus(project);
  if (canvasProjectHasHTMLPreviewEntry(project)) {
    CanvasPreviewStatus s = ensureStaticWebPreviewLocked(project);
    if (s.ready && !TrimSpace(s.url).empty()) return s;
  }
  if (canvasProjectHasStaticPreviewEntry(project)) {
    CanvasPreviewStatus s = ensureStaticWebPreviewLocked(project);
    if (s.ready && !TrimSpace(s.url).empty()) {
      s.message = kStaticFilesPreviewMessage;
      return s;
    }
  }
  return compatPreviewStatus(project);
}

std::optional<CanvasPreviewStatus> CanvasPreviews::peekPreviewStatusLocked(const CanvasProject& project) const {
  if (project.kind != "web") return noPreview(kNotWebProjectMessage);
  if (isChatCanvasProjectType(project.projectType)) return chatPreviewStatus(project);
  const bool htmlEntry = canvasProjectHasHTMLPreviewEntry(project);
  if (!htmlEntry && !canvasProjectHasStaticPreviewEntry(project)) return compatPreviewStatus(project);
  // A static server is involved: only one that already serves this root, and whose use by
  // this call would mark nothing new, is answered here (the reuse case of
  // ensureStaticWebPreviewLocked); anything else needs the write lock.
  const std::string id = TrimSpace(project.id);
  if (id.empty() || canvas_.core().closingLocked()) return std::nullopt;
  const bool pending = previewReleasePending_.count(id) > 0;
  const bool kept = pending && previewKeptByMCPLocked(id);
  if (pending && !kept) return std::nullopt;
  const bool uiUser = previewUIUsers_.count(id) > 0;
  // A server MCP activity started is answered here while the activity keeps it, whether or
  // not a call on this canvas is in flight (its use marks nothing new).
  if (!uiUser && !kept) return std::nullopt;
  auto it = previews_.find(id);
  if (it == previews_.end()) return std::nullopt;
  const canvasPreviewRuntime& rt = *it->second;
  if (rt.mode() != "static" || rt.rootPath() != canvas_.directories().cachedProjectRootLocked(project) || !rt.alive()) {
    return std::nullopt;
  }
  return urlPreview(rt, htmlEntry ? kWebPreviewStartedMessage : kStaticFilesPreviewMessage);
}

// ---- Static server ----

CanvasPreviewStatus CanvasPreviews::ensureStaticWebPreviewLocked(const CanvasProject& project) {
  const std::string id = TrimSpace(project.id);
  CanvasPreviewStatus notReady = noPreview("");
  if (id.empty()) return notReady;
  auto blocked = [this, &id] {
    return canvas_.core().closingLocked() || (previewReleasePending_.count(id) > 0 && !previewKeptByMCPLocked(id));
  };
  std::string root = TrimSpace(project.rootPath);
  if (root.empty()) {
    auto dir = canvas_.directories().projectWorkspaceDir(id);
    if (!dir) return notReady;
    root = *dir;
  }
  // A server that stopped serving is not handed out again; its last error goes on to the log
  // of the server that replaces it.
  std::string carriedError;
  for (;;) {
    if (blocked()) return notReady;
    if (!dirExists(root)) return notReady;
    auto it = previews_.find(id);
    if (it != previews_.end()) {
      const auto& rt = it->second;
      if (rt->mode() == "static" && rt->rootPath() == root) {
        if (rt->alive()) {
          trackPreviewUserLocked(id);
          return urlPreview(*rt, kWebPreviewStartedMessage);
        }
        if (std::string err = rt->serveError(); !err.empty()) carriedError = std::move(err);
      }
      stopPreviewRuntimeLocked(id);
      // The Canvas lock was released: decide again on what holds now.
      if (blocked()) return notReady;
      if (previews_.count(id) > 0) continue;
    }
    break;
  }

  const mcp::CanvasMCPConfig& config = canvas_.core().configLocked();
  const int preferred = config.PreferredPort > 0 ? config.PreferredPort : mcp::kCanvasMCPDefaultPort;
  auto listener = mcp::listenCanvasLocal(preferred + kCanvasPreviewPortOffset);
  if (!listener) return notReady;
  auto runtime = canvasPreviewRuntime::start(id, root, std::move(*listener));
  if (!runtime) return notReady;
  auto rt = std::move(*runtime);
  if (!carriedError.empty()) rt->appendLog(carriedError);
  rt->appendLog("正在启动本地网页预览服务...");
  previews_[id] = rt;
  trackPreviewUserLocked(id);
  rt->appendLog(kWebPreviewStartedMessage);
  return urlPreview(*rt, kWebPreviewStartedMessage);
}

void CanvasPreviews::stopPreviewRuntimeLocked(std::string_view canvasID) {
  auto it = previews_.find(std::string(canvasID));
  if (it == previews_.end()) return;
  std::shared_ptr<canvasPreviewRuntime> rt = std::move(it->second);
  previews_.erase(it);
  canvas_.core().stateMutex().unlock();
  rt->stop();
  rt.reset();
  canvas_.core().stateMutex().lock();
}

void CanvasPreviews::stopAllPreviewRuntimesLocked() {
  std::map<std::string, std::shared_ptr<canvasPreviewRuntime>> taken;
  taken.swap(previews_);
  if (taken.empty()) return;
  canvas_.core().stateMutex().unlock();
  for (auto& [id, rt] : taken) rt->stop();
  taken.clear();
  canvas_.core().stateMutex().lock();
}

// ---- Usage marks ----

std::shared_ptr<canvasPreviewRequest> CanvasPreviews::beginPreviewRequestLocked(const std::string& canvasID) {
  auto request = std::make_shared<canvasPreviewRequest>();
  previewStarts_[canvasID].insert(request);
  return request;
}

void CanvasPreviews::markPreviewUIUserLocked(const std::string& canvasID) { previewUIUsers_.insert(canvasID); }

void CanvasPreviews::trackPreviewUserLocked(const std::string& canvasID) {
  if (canvas_.callRecord().mcpActiveCallsOnCanvasLocked(canvasID) <= 0) {
    markPreviewUIUserLocked(canvasID);
  } else if (previewUIUsers_.count(canvasID) == 0) {
    // Started for an AI client while the interface does not show it: kept for the canvas's
    // activity session, then stopped by the keeper.
    previewReleasePending_.insert(canvasID);
    wakePreviewKeeper();
  }
}

void CanvasPreviews::trimPreviewReferencesLocked(const std::string& canvasID) {
  if (previews_.count(canvasID) > 0 || canvas_.callRecord().mcpActiveCallsOnCanvasLocked(canvasID) > 0 ||
      previewStarts_.count(canvasID) > 0) {
    return;
  }
  previewReleasePending_.erase(canvasID);
  previewUIUsers_.erase(canvasID);
}

void CanvasPreviews::finishPreviewRequest(const std::string& canvasID,
                                         const std::shared_ptr<canvasPreviewRequest>& request) {
  std::unique_lock lock(canvas_.core().stateMutex());
  if (auto it = previewStarts_.find(canvasID); it != previewStarts_.end()) {
    it->second.erase(request);
    if (it->second.empty()) previewStarts_.erase(it);
  }
  trimPreviewReferencesLocked(canvasID);
}

void CanvasPreviews::notePreviewProjectOpenedLocked(std::string_view canvasID) {
  const std::string id = TrimSpace(canvasID);
  previewReleasePending_.erase(id);
  if (previews_.count(id) > 0) markPreviewUIUserLocked(id);
}

// ---- Interface query and release ----

Result<CanvasPreviewStatus> CanvasPreviews::PreviewStatus() {
  std::string id;
  std::shared_ptr<canvasPreviewRequest> request;
  {
    std::unique_lock lock(canvas_.core().stateMutex());
    auto current = canvas_.currentProjectLocked();
    if (!current) return Fail(current.error());
    id = current->id;
    request = beginPreviewRequestLocked(id);
    markPreviewUIUserLocked(id);
  }
  // Ends the query on every way out, after the lock below is released.
  struct Finish {
    CanvasPreviews* service;
    const std::string& id;
    const std::shared_ptr<canvasPreviewRequest>& request;
    ~Finish() { service->finishPreviewRequest(id, request); }
  } finish{this, id, request};

  auto refreshed = canvas_.saves().RefreshProjectFromDisk(id);
  if (!refreshed) return Fail(refreshed.error());

  std::unique_lock lock(canvas_.core().stateMutex());
  if (request->released || canvas_.core().closingLocked()) return noPreview("画布已关闭");
  auto project = canvas_.projectByIDLocked(id);
  if (!project) return Fail(project.error());
  CanvasPreviewStatus status = computePreviewStatusLocked(*project);
  // The computation may have released the Canvas lock: store the status on the record cached now.
  CanvasProject stored = *project;
  if (auto it = canvas_.core().projectsLocked().find(project->id); it != canvas_.core().projectsLocked().end()) stored = it->second;
  stored.preview = status;
  canvas_.core().projectsLocked()[stored.id] = std::move(stored);
  canvas_.markProjectLoadedLocked(project->id);
  return status;
}

Status CanvasPreviews::ReleasePreview(std::string_view canvasID) {
  const std::string id = TrimSpace(canvasID);
  std::unique_lock lock(canvas_.core().stateMutex());
  previewUIUsers_.erase(id);
  if (auto it = previewStarts_.find(id); it != previewStarts_.end()) {
    for (const auto& request : it->second) request->released = true;
  }
  // MCP activity on the canvas (a call in flight, or its session not over) keeps the server.
  const bool mcpKept = previewKeptByMCPLocked(id);
  if (previews_.count(id) > 0 || mcpKept || previewStarts_.count(id) > 0) previewReleasePending_.insert(id);
  if (!mcpKept) {
    releasePreviewLocked(id);
  } else {
    wakePreviewKeeper();
  }
  return Ok();
}

void CanvasPreviews::releasePreviewLocked(std::string_view canvasID) {
  const std::string id(canvasID);
  stopPreviewRuntimeLocked(id);
  trimPreviewReferencesLocked(id);
}

void CanvasPreviews::releasePendingPreviewLocked(const std::string& canvasID) {
  if (canvasID.empty() || previewReleasePending_.count(canvasID) == 0) return;
  if (previewKeptByMCPLocked(canvasID)) return;
  releasePreviewLocked(canvasID);
}

// ---- Previews kept by MCP activity ----

bool CanvasPreviews::previewKeptByMCPLocked(const std::string& canvasID) const {
  std::lock_guard lock(canvas_.callRecord().callRecordMutex());
  if (canvas_.callRecord().mcpActiveCallsOnCanvasRecordLocked(canvasID) > 0) return true;
  const std::optional<SystemTime> session = canvas_.callRecord().mcpActivitySessionEndRecordLocked(canvasID);
  return session && *session > canvas_.clock().Now();
}

std::optional<SystemTime> CanvasPreviews::sweepKeptPreviews() {
  std::unique_lock lock(canvas_.core().stateMutex());
  // Each release lets the Canvas lock go while its server stops: the set is read again after each.
  std::set<std::string> done;
  for (;;) {
    std::string next;
    for (const auto& id : previewReleasePending_) {
      if (done.count(id) == 0 && !previewKeptByMCPLocked(id)) {
        next = id;
        break;
      }
    }
    if (next.empty()) break;
    done.insert(next);
    releasePreviewLocked(next);
  }
  std::optional<SystemTime> wake;
  std::lock_guard record(canvas_.callRecord().callRecordMutex());
  for (const auto& id : previewReleasePending_) {
    SystemTime end = canvas_.clock().Now() + kCanvasMCPActivitySession;  // a call in flight past its session
    if (auto session = canvas_.callRecord().mcpActivitySessionEndRecordLocked(id);
        session && *session > canvas_.clock().Now()) {
      end = *session;
    }
    if (!wake || end < *wake) wake = end;
  }
  return wake;
}

void CanvasPreviews::wakePreviewKeeper() {
  std::lock_guard lock(previewKeeperMu_);
  if (previewKeeperStopped_) return;
  previewKeeperWake_ = true;
  if (!previewKeeper_.joinable()) {
    previewKeeper_ = std::jthread([this](std::stop_token stop) { runPreviewKeeper(std::move(stop)); });
  }
  previewKeeperCv_.notify_all();
}

void CanvasPreviews::runPreviewKeeper(std::stop_token stop) {
  std::optional<SystemTime> wake;
  for (;;) {
    {
      std::unique_lock lock(previewKeeperMu_);
      auto woken = [this] { return previewKeeperWake_; };
      if (!wake) {
        if (!previewKeeperCv_.wait(lock, stop, woken)) return;
      } else {
        // The session's end on the service clock, waited for on the steady clock (a changed
        // end wakes the keeper early or finds it asleep until the old one: both re-sweep).
        const auto left =
            std::max<std::chrono::nanoseconds>(*wake - canvas_.clock().Now(), std::chrono::milliseconds(10));
        previewKeeperCv_.wait_for(lock, stop, left, woken);
        if (stop.stop_requested()) return;
      }
      previewKeeperWake_ = false;
    }
    wake = sweepKeptPreviews();
  }
}

void CanvasPreviews::stopPreviewKeeper() {
  std::jthread keeper;
  {
    std::lock_guard lock(previewKeeperMu_);
    previewKeeperStopped_ = true;
    keeper = std::move(previewKeeper_);
  }
  if (keeper.joinable()) {
    keeper.request_stop();
    keeper.join();
  }
}

}  // namespace quarnel::canvas

// The application object: the one object whose operations the interface calls and whose
// Emit every service uses as its EventSink. It makes the engine on first need, paces events
// to the window, holds the interface locale and the pending launch intents, and runs the
// window operations and the display-sleep switch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/operations/live_launches.h"
#include "app/operations/packaging.h"
#include "webapps/automation/remote_automation.h"
#include "app/shell/display_sleep.h"
#include "app/shell/shell.h"
#include "app/shell/tray.h"
#include "app/system/desktop_notifier.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/json.h"
#include "base/net/http_server.h"

namespace quarnel {
class Clock;
}
namespace quarnel::job_model {
struct StagedFile;
}
namespace quarnel::engine {
class Engine;
}
namespace quarnel::packages {
struct Manifest;
struct InstalledApp;
class TempDir;
}
namespace quarnel::webapps::web {
struct WebLaunchInfo;
struct WebPermissionProfile;
}
namespace quarnel::relay {
class OfficialMCPRelay;
class OfficialMCPAgent;
}

namespace quarnel::app {

class desktopUIEventDispatcher;
struct webSetupDialogs;
class agentDesktop;
class agentForwarder;

inline constexpr const char* kAppShuttingDown = "Quarnel 正在退出";
inline constexpr const char* kWindowNotReady = "窗口尚未就绪";
inline constexpr const char* kDisplaySleepUnavailable = "防锁屏服务尚未初始化";
inline constexpr const char* kDefaultWindowTitle = "Quarnel";

inline constexpr const char* kEventLaunchApp = "shell:launch-app";
inline constexpr const char* kEventImportWeChat = "shell:import-wechat";

// The pending launch intent handed to the interface.
struct ShellLaunchIntent {
  std::string appId;
};
// The pending chat-archive import handed to the interface; no paths is written as null.
struct WeChatImportIntent {
  std::optional<std::vector<std::string>> paths;
};
void to_json(json& j, const ShellLaunchIntent& v);
void to_json(json& j, const WeChatImportIntent& v);

// A folder the user chose for an app (ChooseDirectory); its id is valid until the program exits.
struct ChosenDirectory {
  std::string id;  // "dir-" and 32 hex digits
  std::string path;
  std::string name;
  bool writable = false;
  std::string createdAt;
  std::string appId;  // the app it was chosen for ("" when none was named); not in JSON
};
void to_json(json& j, const ChosenDirectory& d);

// A file of the host's managed folders that an app names: the allowed folder it lies in, its
// path relative to that folder, its real path and its base name.
struct ManagedFile {
  std::string root;
  std::string rel;
  std::string path;
  std::string name;
};

// The outcome of one run of the runtime probes: the RuntimeStatus record or its error.
using RuntimeStatusOutcome = Result<json>;

// Makes the engine for a base directory ("" for the default) and the event sink.
using EngineFactory =
    std::function<Result<std::unique_ptr<engine::Engine>>(std::string base_dir, EventSink* sink)>;

// What tests and other builds may replace; empty members mean the defaults.
struct AppOptions {
  EngineFactory engine_factory;                       // engine::New
  displaySleepAssertionFactory display_sleep_factory;  // the platform's assertion
  // The share inbox root in place of the shared container's (tests); blank for none.
  std::string wechat_share_inbox_override;
  // The desktop notifier's clock, bus and limits; its warnings always go to the program's log.
  DesktopNotifierOptions desktop_notifier;
  // Open, place, ask, act on and close the view of a remote-website launch in place of
  // remoteweb::Open, Present, GetStatus, Action and Close (tests); each empty: that one.
  std::function<quarnel::Status(const webapps::remote::remoteweb::Config&)> remote_web_open;
  std::function<void(const std::string& instanceId)> remote_web_close;
  std::function<quarnel::Status(const std::string& instanceId, const webapps::remote::remoteweb::Viewport&)> remote_web_present;
  std::function<Result<webapps::remote::remoteweb::Status>(const std::string& instanceId)> remote_web_status;
  std::function<quarnel::Status(const std::string& instanceId, const std::string& action)> remote_web_action;
  // Runs once a launch's bridge sessions are open, before it is recorded (tests hold a launch
  // there while shutdown begins); empty: nothing.
  std::function<void(const std::string& instanceId, const liveLaunchInstance& launch)> launch_sessions_opened;
  // The largest file read whole into a data URL; 0: 512 MiB.
  int64_t data_url_limit = 0;
  // Runs between the checks of a chosen speech reference audio and its staging (tests change
  // the file there); empty: nothing.
  std::function<void(const std::string& path)> tts_before_stage;
  // The desktop that prompt forwards go to and the clock of their waits; empty and null: the
  // Linux desktop and the system clock.
  std::shared_ptr<agentDesktop> agent_desktop;
  Clock* agent_clock = nullptr;
  // The program an app launcher starts in place of the running executable (tests); empty:
  // this program's own path.
  std::function<Result<std::string>()> executable_path;
  // The key update packages must be signed with (the program passes the one it was built
  // with); none or empty: the program never updates itself.
  std::optional<std::string> update_public_key;
  // The private runtime folder where an update hands the interface's port and secret to the
  // program it starts (the program passes its own); empty: nothing is handed over.
  std::string runtime_dir;
  // The clock whose time names a build begun without an operation id, and how long a build
  // may run; null and zero: the system clock and 30 minutes.
  Clock* qnapp_build_clock = nullptr;
  std::chrono::nanoseconds qnapp_build_time_limit{0};
  // Runs for each progress report of a build once its record holds it, before its event
  // (tests cancel a build at a stage there); empty: nothing.
  std::function<void(const std::string& operationId, const std::string& stage)> qnapp_build_progress;
  // The clock of update downloads (progress pacing, the stall limit) and the process the
  // update script waits for (tests); null and empty: the system clock and this process.
  Clock* update_clock = nullptr;
  std::optional<pid_t> update_process_id;
};

// The folder of a self-contained install that holds the executable (the nearest folder above
// it with quarnel-install.json {"format":1}); "当前仅支持正式安装的 Quarnel 程序目录自更新".
Result<std::string> currentInstallRoot(const std::string& executable);

class App : public EventSink {
 public:
  App(std::string initial_locale, AppOptions options);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- shell callbacks ----
  // Run by the shell once the window exists: keeps the shell, installs the event queue,
  // makes the engine and starts the background parts.
  void startup(Shell* shell);
  // Run by the shell when the program quits: refuses new engines, stops the event queue
  // and the background parts and closes the engine. Errors are logged, never stop it.
  void shutdown();

  // ---- engine ----
  // Makes the engine once, on first need. Concurrent callers wait for one creation; a
  // failed creation keeps nothing, so the next call tries again. Refuses with
  // "Quarnel 正在退出" once shutdown has begun, also when an engine exists.
  Status ensureEngine();
  // ensureEngine, then the engine. It stays alive while the caller holds it.
  Result<std::shared_ptr<engine::Engine>> requireEngine();
  // True once shutdown has begun.
  bool isShuttingDown();

  // ---- events ----
  // Hands the event to the paced queue; dropped before start-up and after shutdown. A toast
  // ("notification-bridge:toast") that is handed on also goes to the desktop notifier.
  void Emit(std::string_view name, const json& payload) override;
  void EmitMoved(std::string_view name, json&& payload) override;
  // True while the shell has an interface that reads the events (a window, or a page attached
  // to the headless shell); takes no lock.
  bool Listening() override;
  // The number of the last toast handed to the desktop notifier (0 without one), and the
  // wait for what became of it; none without a notifier or when the wait ends first.
  uint64_t desktopToastsPosted();
  std::optional<DesktopNotifierOutcome> awaitDesktopToast(uint64_t number, std::chrono::milliseconds timeout);

  // ---- locale ----
  void SyncLocale(std::string_view locale);
  std::string ResourceLocale() override;
  std::string currentLocale();

  // ---- window ----
  Result<bool> WindowToggleFullscreen();
  Result<bool> WindowIsFullscreen();
  Status WindowPrint();
  Status WindowSetTitle(std::string_view title);
  // Shows and restores the main window; nothing before start-up.
  void restoreMainWindow();

  // ---- display sleep ----
  Status CanvasSetPreventDisplaySleep(bool enabled);
  // True while the display is kept awake.
  bool displaySleepHeld();

  // ---- Canvas projects: decisions, annotations, Markdown assets, QNAPP starter, migration
  // (operations/canvas_projects.cpp). Each makes sure the engine exists, then forwards to the Canvas
  // and answers its record as JSON. ----
  // {proposalId, decision}: the project holding the decided proposal.
  Result<json> CanvasDecideProposal(const json& decision);
  // {imageId, item}: the current project.
  Result<json> CanvasUpsertAnnotation(const json& request);
  // {canvasId, documentPath, fileName, mimeType, base64}: the stored image's record.
  Result<json> CanvasSaveMarkdownAsset(const json& request);
  // A QNAPP canvas in the interface's locale.
  Result<json> CanvasCreateQNAppProject();
  // {project, warning}.
  Result<json> CanvasMigrateProjectDirectory(std::string_view canvasID, std::string_view parent,
                                             std::string_view name);

  // ---- launch intents ----
  void queueLaunchIntent(std::string_view app_id);
  void queueWeChatImportIntent(const std::vector<std::string>& paths);
  void dispatchLaunchIntent(std::string_view app_id);
  void dispatchWeChatImportIntent(const std::vector<std::string>& paths);
  ShellLaunchIntent ShellConsumeLaunchIntent();
  WeChatImportIntent ShellConsumeWeChatImportIntent();
  // A second start's arguments (without the program path): parsed, the window brought
  // forward either way, then the launch and the import dispatched. The parse error is
  // returned and nothing is dispatched.
  Status HandleSecondInstanceLaunch(const std::vector<std::string>& args);
  // A file opened with the program: a ZIP archive becomes an import intent; anything else
  // is ignored.
  void HandleFileOpen(std::string_view path);
  // A URL opened with the program: "quarnel://wechat-share" picks up the share inbox;
  // anything else is ignored.
  void HandleURLOpen(std::string_view url);

  // ---- share inbox ----
  // The inbox root: the override when set, else the shared container's inbox folder.
  Result<std::string> weChatShareInboxRoot();
  // The archives waiting in the inbox, sorted absolute paths (scanWeChatShareInbox).
  Result<std::vector<std::string>> pendingWeChatShareArchives();
  // Scans the share inbox and queues what waits there without an event (at start-up), or
  // dispatches it with "shell:import-wechat" (on the share URL). Scan errors are logged and
  // queue nothing; an empty inbox dispatches nothing.
  void queuePendingWeChatShares();
  void dispatchPendingWeChatShares();
  // The file name the user shared for an inbox archive, or "".
  std::string weChatSharedArchiveOriginalName(std::string_view archive);
  // Removes an imported archive (and its delivery once nothing else waits or failed there),
  // or marks a failed one with its error. Failures are logged, never returned.
  void finishWeChatSharedArchive(std::string_view archive, const std::optional<Error>& importError);

  // ---- app asset route ----
  // The middleware in front of the shell's interface files that sends requests below
  // "/__quarnel_app_asset/" to serveAppAsset.
  net::Middleware AppAssetMiddleware();
  // Answers one request for an app's file: "/__quarnel_app_asset/<app id>/<capability>/<asset
  // path>", the capability being a launch's instance id (or the app's AppsAssetURL capability).
  // A plain page's launch page is answered at its entry path under its own capability.
  void serveAppAsset(const net::HttpRequest& req, net::ResponseWriter& w);
  // The app folder (below the package manager's apps directory) and the cleaned asset path.
  Result<std::pair<std::string, std::string>> resolveAppAsset(std::string_view app_id, std::string_view asset_path);
  // Lets the asset route serve the app's files to addresses that carry the launch instance
  // id, until revoked (when the launch's frame goes). With a page path, the route answers that
  // path under this capability with the prepared page in place of the file.
  void grantAppAssetAccess(std::string_view instance_id, std::string_view app_id, std::string page_path = "",
                           std::string page_html = "");
  void revokeAppAssetAccess(std::string_view instance_id);

  // ---- the interface viewer's routes (launch/remote_view_route.cpp) ----
  // The shell's secured route below "/remote-view/": the frames of a live remote-website
  // launch's shown view and the viewer's input for it.
  std::pair<std::string, net::Handler> RemoteViewRoute();
  void serveRemoteView(const net::HttpRequest& req, net::ResponseWriter& w);
  // Streams the view's frames until the reader goes, the launch closes or the program stops.
  void serveRemoteViewFrames(const std::string& id, net::ResponseWriter& w);

  // ---- parts of other areas that start-up and shutdown drive ----
  void startOfficialMCPAgent();
  void stopOfficialMCPAgent();
  // Cancels the running build whatever its id (its record is left as it is).
  void cancelActiveQNAppBuild();
  void closeRemoteWebWindows();

  // ---- the build slot (operations/packaging.cpp) ----
  // Reserves the one build slot under the operation id (blank: "qnapp-" and the clock's
  // nanoseconds): "已有 QNAPP 构建正在进行，请等待完成或取消" while a build runs, "Quarnel 正在退出"
  // once shutdown began, "构建操作 ID 过长" above 128 bytes; a refusal changes nothing.
  Result<QNAppBuildLease> beginQNAppBuild(std::string_view operationID);
  // Cancels the running build when the id is its own (not blank); true when it did.
  bool QNAppBuildCancel(std::string_view operationID);
  // A copy of the last build's record.
  QNAppBuildOperation QNAppBuildGetOperation();

  // The operations the interface may call, by name.
  OperationTable Bindings();
  // Those of them whose last argument the shell reads from the request body as it arrives.
  StreamedOperationTable StreamedBindings();

  // ---- Canvas project operations with steps of their own (operations/canvas_operations.cpp) ----
  // A reference naming an existing file or folder is imported, any other non-blank one opened
  // as a canvas id; a blank one shows the file dialog (mode "dialog-file", "file" or "html")
  // or the folder dialog, and imports the choice.
  Result<json> CanvasOpenProject(std::string_view reference, std::string_view mode);
  // An image canvas from the paths, or from those chosen in a dialog when there are none.
  Result<json> CanvasImportImageProject(std::vector<std::string> paths);
  // The folder dialog alone (no engine needed): the chosen folder, "" when cancelled.
  Result<std::string> CanvasChooseMigrationDirectory(std::string_view locale);
  // Proposes the project's cleaned name in a save dialog and writes the ZIP archive there;
  // answers the path written.
  Result<std::string> CanvasDownloadProject(std::string_view canvasID);
  // Opens an existing path (absolute, or relative to the working folder) with the desktop.
  Status CanvasOpenExternalPath(std::string_view path);
  // Opens a path of the current project with the desktop.
  Status CanvasOpenProjectPathExternally(std::string_view path);
  // The Canvas project forwards (operations/canvas_operations.cpp) and the MCP (its OAuth
  // consent and URL checks too), tunnel and log forwards (operations/canvas_mcp.cpp), added to
  // the table.
  void bindCanvasOperations(OperationTable& table);
  void bindCanvasMCPOperations(OperationTable& table);

  // The delivery of prompts to desktop AI programs (operations/agent_forward.cpp).
  agentForwarder& agentForward() { return *agentForwarder_; }

  // The shell given at start-up, or nullptr before it.
  Shell* shell() const { return ctx_.load(std::memory_order_acquire); }
  // The shell, or the "窗口尚未就绪" error before start-up.
  Result<Shell*> windowShell();

 private:
  void logError(std::string_view message);
  void logWarning(std::string_view message);

  // Written once at start-up; read by every window and event call.
  std::atomic<Shell*> ctx_{nullptr};

  // Owns its own synchronization. Copied under eventMu_ and used outside it, so that a
  // detached dispatcher lives until its last caller is done.
  std::shared_mutex eventMu_;
  std::shared_ptr<desktopUIEventDispatcher> eventDispatcher_;  // guarded by eventMu_
  // Posts toasts to the session bus's notification server; owns its own thread.
  std::shared_ptr<DesktopNotifier> desktopNotifier_;  // guarded by eventMu_
  const DesktopNotifierOptions desktopNotifierOptions_;  // constant after construction

  // engineMu_ is held for the whole creation of the engine, never while it is used.
  std::mutex engineMu_;
  std::shared_ptr<engine::Engine> engine_;  // guarded by engineMu_
  const EngineFactory engineFactory_;       // constant after construction
  bool remoteViews_ = false;  // startup started the remote view controller; shutdown stops it
  bool shuttingDown_ = false;               // guarded by engineMu_; set once, never cleared

  std::shared_mutex localeMu_;
  std::string locale_;  // guarded by localeMu_; "zh-CN" or "en-US"

  // Directories the user chose for apps, by identifier; in memory for the life of the process.
  std::shared_mutex chosenDirMu_;
  std::map<std::string, ChosenDirectory> chosenDirectories_;  // guarded by chosenDirMu_

  // The runtime probes in progress: concurrent GetRuntimeStatus calls wait for this one run
  // instead of starting their own; reset when it ends, so nothing is cached.
  std::mutex runtimeProbeMu_;
  std::shared_future<RuntimeStatusOutcome> runtimeProbe_;  // guarded by runtimeProbeMu_
  std::atomic<int> runtimeProbeJoins_{0};                   // callers that joined a run, ever

  // The system tray, installed at start-up.
  std::mutex trayMu_;
  std::shared_ptr<appTray> tray_;  // guarded by trayMu_

  // Constant after construction: the share inbox root in place of the container's.
  const std::string weChatShareInboxOverride_;

  // Launch instances whose asset addresses the route serves, with a plain page's prepared
  // launch page.
  struct assetGrant {
    std::string capability;
    std::string appId;
    std::string pagePath;  // the cleaned entry path; "" for none
    std::string pageHTML;
  };
  std::mutex assetGrantMu_;
  std::vector<assetGrant> assetGrants_;  // guarded by assetGrantMu_
  // The capability of each app's AppsAssetURL addresses, by app id: granted on first use,
  // ended by closeAppLaunches.
  std::map<std::string, std::string> appAssetCapabilities_;  // guarded by assetGrantMu_
  // The app's asset capability, made and granted when it has none.
  Result<std::string> appAssetCapability(const std::string& appId);
  void endAppAssetCapability(const std::string& appId);

  // ---- browser automation internals (operations/browser.cpp) ----
  // The owner check: the instance's record when it may use the profile.
  Result<liveLaunchInstance> browserOwner(const std::string& instanceID, const std::string& profile);
  // The live session of the instance for the profile.
  Result<std::shared_ptr<browserAutomationSession>> browserSession(const std::string& instanceID,
                                                                   const std::string& profile);
  Result<json> openBrowserTarget(const std::string& instanceID, const std::string& profile, const std::string& target,
                                 const std::string& pageURL, int total);
  void watchBrowserOwner(std::stop_token stop, const std::string& instanceID,
                         std::weak_ptr<browserAutomationSession> session);
  // Ends a session: its context, its view, the closed status.
  void closeBrowserSession(const std::shared_ptr<browserAutomationSession>& session);
  Result<webapps::automation::MDACResult> browserFillRun(const std::string& instanceID, const std::string& profile,
                                                         const std::shared_ptr<browserAutomationSession>& session,
                                                         const std::function<Result<webapps::automation::MDACResult>(
                                                             const CancelToken&, uint64_t, const std::function<Status()>&)>& fill,
                                                         bool prefill);

  // A remote website's view, opened and closed through the seams when tests set them.
  Status openRemoteWebView(const webapps::remote::remoteweb::Config& config);
  void closeRemoteWebView(const std::string& instanceID);

  // Constant after construction: the test seams of launches (AppOptions).
  const std::function<quarnel::Status(const webapps::remote::remoteweb::Config&)> remoteWebOpen_;
  const std::function<void(const std::string&)> remoteWebClose_;
  const std::function<quarnel::Status(const std::string&, const webapps::remote::remoteweb::Viewport&)> remoteWebPresent_;
  const std::function<Result<webapps::remote::remoteweb::Status>(const std::string&)> remoteWebStatus_;
  const std::function<quarnel::Status(const std::string&, const std::string&)> remoteWebAction_;
  const std::function<void(const std::string&, const liveLaunchInstance&)> launchSessionsOpened_;
  const int64_t dataURLLimit_;

  // Intents waiting for the interface to take them.
  std::mutex launchMu_;
  std::string pendingLaunchAppID_;                  // guarded by launchMu_; "" when none
  std::vector<std::string> pendingWeChatArchives_;  // guarded by launchMu_; arrival order

  // The build in progress: its id and cancel call (both set exactly while one runs) and the
  // record the interface reads. Taken before engineMu_; events go out after it is released.
  std::mutex qnappBuildMu_;
  std::string qnappBuildID_;                      // guarded by qnappBuildMu_
  std::function<void()> qnappBuildCancel_;        // guarded by qnappBuildMu_
  QNAppBuildOperation qnappBuildOperation_;       // guarded by qnappBuildMu_
  // Constant after construction (AppOptions).
  Clock* const qnappBuildClock_;
  const std::chrono::nanoseconds qnappBuildTimeLimit_;
  const std::function<void(const std::string&, const std::string&)> qnappBuildProgress_;
  // Records one progress report of the build `id` and sends its event.
  void reportQNAppBuild(const std::string& id, const packages::QNAppBuildProgress& report);

  // Owns its own synchronization; constant after construction.
  const std::unique_ptr<displaySleepController> displaySleep_;
  // Owns its own synchronization (one delivery at a time); constant after construction.
  const std::unique_ptr<agentForwarder> agentForwarder_;

  // ---- remote pages and downloads (operations/remote.cpp); staging, jobs, results and the
  // clipboard (operations/files.cpp) ----
 public:
  // {url, html}: the page that finally answered, prepared for a frame of the interface.
  Result<json> RemotePageLoad(std::string_view url);
  // The path the downloaded file was saved to.
  Result<std::string> DownloadRemoteFile(std::string_view url);
  // The StagedFile made from {appId, name, dataBase64, sourcePath, mime}, purpose "user-staged".
  Result<json> FilesStage(const json& request);
  // Files chosen in the app's open dialog, staged in the order chosen.
  Result<json> FilesStageDialog(std::string_view appId);
  Result<json> FilesStageDialogMultiple(std::string_view appId);
  // Runs the job under the application's stop and answers its record once it has ended.
  Result<json> JobsRun(const json& request);
  Status JobsCancel(std::string_view jobId);
  Status ResultsOpen(std::string_view path);
  Status OpenExternalURL(std::string_view url);
  Status ResultsReveal(std::string_view path);
  Result<std::string> ResultsSaveAs(std::string_view path);
  Status ResultsCopyToClipboard(std::string_view path);
  Status ClipboardCopyText(std::string_view text);
  Status ClipboardCopyImageDataURL(std::string_view dataURL);
  Result<std::string> SaveImageDataURL(std::string_view suggestedName, std::string_view dataURL);
  Result<std::string> ResultsReadDataURL(std::string_view path);
  // The open-dialog options for staging the app's input files: its manifest's fileDialog
  // when that lists a filter, else "选择输入图片" with the "Images" filter. The callers have
  // made sure the engine exists.
  DialogOptions stageDialogOptions(std::string_view appId);
  // The operations above, added to the table.
  void bindFileOperations(OperationTable& table);
  // ---- speech synthesis (operations/speech.cpp) ----
  // A reference audio picked in the open dialog, checked and staged under "quarnel.tts".
  Result<json> CanvasChooseTTSVoiceFile();
  // Drops a picked reference audio that no voice consumed; blank and unknown ids succeed.
  Status CanvasDiscardTTSVoiceFile(std::string_view stagedFileId);
  // The staged reference audio of the id: "请选择 TTS 参考音频" for a blank id, the store's
  // error, or "暂存文件用途不匹配" for a file staged for anything but the speech operations.
  Result<job_model::StagedFile> resolveTTSVoiceStagedFile(std::string_view stagedFileId);
  // Create and update a voice from a request whose staged reference audio is held while the
  // service reads it and removed from the store afterwards, whatever the outcome.
  Result<json> CanvasCreateTTSVoice(const json& request);
  Result<json> CanvasUpdateTTSVoice(const json& request);
  // Saves a job's output where the user chooses in the save dialog; the path written.
  Result<std::string> CanvasSaveTTSOutput(std::string_view jobId, std::string_view outputPath);
  // The operations above and the speech forwards to the Canvas, added to the table.
  void bindSpeechOperations(OperationTable& table);

 private:
  // Create (update false) or update with the request's staged reference audio.
  Result<json> ttsVoiceWithStagedFile(const json& request, bool update);
  std::function<void(const std::string&)> ttsBeforeStage_;
  const std::function<Result<std::string>()> executablePath_;
  const std::optional<std::string> updatePublicKey_;
  const std::string runtimeDir_;
  Clock* const updateClock_;
  const std::optional<pid_t> updateProcessId_;

 public:
  // Stopped when shutdown begins; page loads, downloads and jobs end with it.
  std::stop_token stopToken() const { return appStop_.get_token(); }

 private:
  std::stop_source appStop_;  // owns its own synchronization
 public:
  // ---- platform runtimes and app environments (operations/runtimes.cpp). Each makes sure the
  // engine exists first and answers its error unchanged. ----
  // The five runtimes' stored statuses (no process started).
  Result<json> RuntimesList();
  // Probes and records all five under the runtime install lock.
  Result<json> RuntimesDetect();
  // The stored statuses of the given ids (trimmed); an empty list is RuntimesList.
  Result<json> RuntimeCheck(const std::vector<std::string>& ids);
  // Which runtimes the app needs and whether each is ready (each checked fully).
  Result<json> AppRuntimeStatus(const std::string& appID);
  // Installs or repairs one runtime, streaming "runtime:log" events.
  Result<json> RuntimeInstall(const std::string& runtimeID);
  Status RuntimeOpenLogs(const std::string& runtimeID);
  Result<json> RuntimeHealthCheck(const std::string& runtimeID);
  Result<json> RuntimeRemoveWindowsSandboxSetup();
  // The app's declared environment dependencies, checked.
  Result<json> EnvCheck(const std::string& appID);
  // Installs one dependency of the app, streaming "env:log" events.
  Result<json> EnvInstall(const std::string& appID, const std::string& dependencyID);
  void bindRuntimeOperations(OperationTable& table);

  // ---- the hosted MCP relay's control (operations/relay.cpp). Each answers the
  // relay's status record or the Canvas bootstrap as JSON. ----
  Result<json> CanvasGetOfficialMCPStatus(std::string_view kind);
  Result<json> CanvasEnableOfficialMCP(std::string_view kind);
  Result<json> CanvasDisableOfficialMCP();
  Result<json> CanvasRotateOfficialMCPToken(std::string_view kind);
  Result<json> CanvasWarmOfficialMCPForPrompt();
  Result<json> CanvasRestartActiveMCPService(std::string_view kind);
  // The relay's control state, made on first use.
  relay::OfficialMCPRelay& officialMCP();
  void bindOfficialMCPOperations(OperationTable& table);

 public:
  // ---- installed apps and their launches (operations/apps.cpp) ----
  // The installed apps as the package manager lists them.
  Result<json> AppsList();
  // Launches an installed app in the form its manifest names: a remote website opens its
  // view, a web app starts its runtime under a context of the launch (ended by AppsClose or
  // shutdown), a plain page answers its prepared HTML and may load its files through the
  // asset route. Bridge sessions are opened for the last two. Answers the launch record.
  Result<json> AppsLaunch(std::string_view appID);
  // Uninstalls the app with its traces, stopping at the first failing step: its launches
  // closed, its web permissions revoked, its launcher, its notification data, the package.
  Status AppsRemove(std::string_view appID);
  // Ends one launch: its record, web context, view, sessions, asset grant and the app's jobs;
  // then asks the web-app service to stop the instance id (also for an unknown id).
  Status AppsClose(std::string_view instanceID);
  // Closes every live launch of the app and ends its asset capability; errors are ignored.
  void closeAppLaunches(std::string_view appID);
  // The asset as a data URL ("文件过大，无法读取为 data URL: %s" above the data URL limit).
  Result<std::string> AppsAssetDataURL(std::string_view appID, std::string_view assetPath);
  // The asset route's address of the asset, carrying the app's asset capability.
  Result<std::string> AppsAssetURL(std::string_view appID, std::string_view assetPath);
  // The live launch of an instance id, copied under liveLaunchMu_.
  std::optional<liveLaunchInstance> liveLaunch(std::string_view instanceID);
  // The instance ids of the app's live launches (the app id trimmed, then compared exactly).
  std::vector<std::string> liveLaunchesOf(std::string_view appID);
  void bindAppOperations(OperationTable& table);

  // ---- package imports and market installs (operations/apps.cpp) ----
  // importAppPackage of a path with the password; answers the installed app.
  Result<json> AppsImport(const std::string& packagePath, const std::string& password);
  // The package of a dropped file: its name checked, its base64 text decoded into a temporary
  // package (removed afterwards), then imported with the password or previewed. The text
  // arrives in pieces (wholeTextPieces for one held whole).
  Result<json> AppsImportData(const std::string& fileName, const TextPieces& data, const std::string& password);
  Result<json> AppsPreviewImport(const std::string& packagePath);
  Result<json> AppsPreviewImportData(const std::string& fileName, const TextPieces& data);
  // The open-file dialog for one .qnapp ("已取消导入" when closed without a choice).
  Result<std::string> AppsPickImportFile();
  // The dialog's choice imported with the password.
  Result<json> AppsImportDialog(const std::string& password);
  // A market app by id, downloaded, hash-checked, previewed and installed.
  Result<json> MarketInstall(std::string_view appID);
  // A market skill by id, downloaded, size- and hash-checked and installed as a global skill.
  Result<json> MarketInstallSkill(std::string_view skillID);
  Result<json> MarketUninstallSkill(std::string_view skillID);
  // An app named by an app code: resolved, downloaded, checked and installed, each step after
  // the resolve reported to the cloud's install log.
  Result<json> MarketInstallByCode(std::string_view code);

  // ---- remote websites (operations/remote_web.cpp) ----
  // The view configuration of a launch of an app whose manifest declares runtime.remoteWeb.
  webapps::remote::remoteweb::Config remoteWebConfig(const std::string& instanceID, const packages::Manifest& manifest);
  // A copy of the view configuration of a live remote-web launch ("远程网站应用实例已关闭").
  Result<webapps::remote::remoteweb::Config> remoteWebLaunch(const std::string& instanceID);
  // The view's status, placement and actions of a live remote-web launch. "focus" opens the
  // view again when it closed on its own; an action on a launch closed meanwhile closes the
  // view it may have reopened.
  Result<json> AppsRemoteWebStatus(const std::string& instanceID);
  Status AppsRemoteWebSetViewport(const std::string& instanceID, const json& viewport);
  Status AppsRemoteWebAction(const std::string& instanceID, const std::string& action);
  void bindRemoteWebOperations(OperationTable& table);

  // ---- browser automation (operations/browser.cpp) ----
  // Open the arrival-card page ("mdac-registration-v1" only) or a declared prefill target
  // beside the instance's frame, or reuse the open one; the session's status.
  Result<json> AppsBrowserOpen(const std::string& instanceID, const std::string& profile);
  Result<json> AppsBrowserOpenTarget(const std::string& instanceID, const std::string& targetID);
  Result<json> AppsBrowserStatus(const std::string& instanceID, const std::string& profile);
  Status AppsBrowserSetViewport(const std::string& instanceID, const std::string& viewID, const json& viewport);
  Status AppsBrowserAction(const std::string& instanceID, const std::string& profile, const std::string& action);
  Status AppsBrowserClose(const std::string& instanceID, const std::string& profile);
  // Fill the open page; never submits. The values are wiped when the call returns.
  Result<json> AppsBrowserFill(const std::string& instanceID, const std::string& profile, std::string payload);
  Result<json> AppsBrowserPrefill(const std::string& instanceID, std::string request);
  void bindBrowserOperations(OperationTable& table);
  // Whether `viewID` is the view of a live browser session (the viewer routes show it).
  bool browserViewLive(const std::string& viewID);

  // ---- web apps (operations/web.cpp, operations/web_approval.cpp) ----
  // The running instance's state ("Web 应用实例已关闭" for no live, running instance).
  Result<json> AppsWebStatus(std::string_view instanceID);
  // Closes the app's launches, stops its backends and deletes its permission profile.
  Status AppsWebResetPermissions(std::string_view appID);
  // "saveAs" (a copy of an owned file through the save dialog; answers the path) or
  // "revealFile" (the file shown in the file manager; answers "").
  Result<std::string> AppsWebFileAction(std::string_view instanceID, std::string_view action, std::string_view path);
  // Fetches a file from the running app's own routes and offers it in the save dialog; answers
  // the path saved. The temporary copy is removed whatever the outcome.
  Result<std::string> AppsWebDownload(std::string_view instanceID, std::string_view path, std::string_view name);
  // ---- updates of the program (operations/update.cpp) ----
  // The cloud's newest build for this platform; `available` only where self-update is
  // possible (see clientUpdateEnvironmentSupported).
  Result<json> ClientUpdateCheck();
  // Downloads, verifies and unpacks the update the check offered (its record as the check
  // returned it), starts the script that swaps the install once the program has ended, and
  // quits. Progress goes out as "client-update:progress".
  Status ClientUpdateStart(const json& record);
  // A self-contained install root, an executable of no Debian package, a writable folder
  // beside the root and an update key, for the platform "linux".
  bool clientUpdateEnvironmentSupported(std::string_view platform);
  std::string updatePublicKey() const;
  // Unpacks the verified package beside the install root and starts the apply script.
  // The working folder passes to the script once it has started.
  Status applyClientUpdate(packages::TempDir& work, const std::string& package, const std::string& version);
  void bindUpdateOperations(OperationTable& table);

  // ---- system entries (operations/system_entries.cpp) ----
  // An installed app's launcher in the desktop's menus (a desktop entry, its launcher script
  // and icon): made anew, removed, or its state now; each answers the entry's state.
  Result<json> AppsCreateSystemEntry(std::string_view appID);
  Result<json> AppsRemoveSystemEntry(std::string_view appID);
  Result<json> AppsRefreshSystemEntryState(std::string_view appID);
  // The state the app listing shows (a failure's text in lastError).
  json systemEntryForApp(const packages::InstalledApp& app);
  // Removes the app's launcher wherever its record or a current name puts it (only paths of
  // the program's own form), then its entry folder.
  Status removeSystemEntryArtifacts(std::string_view appID, const packages::InstalledApp* app);
  // The program a launcher starts.
  Result<std::string> systemEntryHostBinary();
  void refreshDesktopDatabase(const std::string& applications);
  void bindSystemEntryOperations(OperationTable& table);

  // Hands a chat archive from the running app's own route to a new chat canvas (its file
  // renamed "conversation.zip"); one hand-off at a time in the whole program ("EXPORT_BUSY").
  // Answers the new canvas project (operations/web_canvas.cpp).
  Result<json> AppsWebImportWeChatArchive(std::string_view instanceID, std::string_view path, std::string_view name);
  // Posts an action with its JSON payload to the running app's declared shared service,
  // signed in with the cloud's launch ticket for the service URL; answers the service's
  // JSON object (operations/web_shared.cpp).
  Result<json> AppsWebSharedRequest(std::string_view instanceID, std::string_view action, std::string_view payload);
  // Lets a running app's user choose its setup file again and restarts the same instance
  // with the new grants; one import at a time in the whole program.
  Result<json> AppsWebImportData(std::string_view instanceID);
  // Approves the web runtime with the user, then starts the instance under `ctx`.
  Result<webapps::web::WebLaunchInfo> startWebRuntime(const CancelToken& ctx, const std::string& appDir,
                                                      const std::string& instanceID, const packages::Manifest& manifest);
  // Closes the app's launches and stops its backends, then imports the package over it.
  Result<packages::InstalledApp> importAppPackage(const std::string& packagePath, const std::string& password);
  // The approval questions of a launch, in order; answers the profile to start with.
  Result<webapps::web::WebPermissionProfile> approveWebRuntime(const packages::Manifest& manifest);
  // One folder question per declared data directory, then the approval stored.
  Result<webapps::web::WebPermissionProfile> approveLegacyWebRuntime(const webapps::web::WebPermissionProfile& profile,
                                                                     const packages::Manifest& manifest);
  // The save dialog for a copy of the open file; answers the destination written.
  Result<std::string> saveWebFile(int fd, const std::string& suggestedName);
  // True when a window can show the user a question: the GTK window, or a page listening to
  // the headless shell.
  bool hasNativeWindow();
  // The file chooser, folder chooser and question of the approvals, on the shell's dialogs.
  webSetupDialogs setupDialogs();
  void bindWebOperations(OperationTable& table);

  // ---- the host API that apps call (operations/host_api.cpp, operations/host_api_files.cpp,
  // operations/host_api_diagnostics.cpp) ----
  // {hostVersion, apiVersion, platform}.
  Result<json> GetHostVersion();
  // The version fields and the capability rows, sorted by id; only a missing engine fails.
  Result<json> GetCapabilities();
  Result<bool> HasCapability(std::string_view id);
  // The four runtimes probed afresh; concurrent calls share one run of the probes.
  Result<json> GetRuntimeStatus();
  Result<json> RequireRuntime(std::string_view id);
  // Callers that waited for a run of the probes another caller had started (tests).
  int runtimeProbeJoins() const { return runtimeProbeJoins_.load(); }
  Result<json> GetStagedFile(std::string_view id);
  Result<bool> RemoveStagedFile(std::string_view id);
  // The chosen file staged ("user-staged"), or null when the dialog was cancelled.
  Result<json> ChooseFile(const json& options);
  Result<json> ChooseFiles(const json& options);
  // The chosen folder registered (created when missing), or null when cancelled.
  Result<json> ChooseDirectory(const json& options);
  Result<json> JobsGet(std::string_view id);
  Result<json> JobsList(const json& filter);
  Result<json> GetJobLogs(std::string_view id);
  Result<json> ExportFile(const json& input);
  Result<bool> RevealFile(const json& input);
  Result<bool> OpenFile(const json& input);
  Result<json> GetDiagnostics(std::string_view appId);
  Result<bool> CopyDiagnostics(std::string_view appId);
  Result<json> ExportDiagnostics(std::string_view appId);
  // The chosen directory of the id ("未找到已授权目录: %s").
  Result<ChosenDirectory> chosenDirectoryByID(std::string_view id);
  ChosenDirectory registerChosenDirectory(const std::string& path, const std::string& appId = "");
  // The file an app names by job and reference or by source path: its real path (links
  // resolved) and base name. It must be the app's own: a job of the app, or a path inside
  // the app's folder, its staged files, its jobs' folders, its generated media or a folder
  // the user chose for it; anything else is kPathOutsideManaged.
  Result<ManagedFile> resolveManagedFilePath(std::string_view appId, std::string_view jobId,
                                             std::string_view fileRef, std::string_view sourcePath);
  void bindHostAPIOperations(OperationTable& table);

 private:
  std::pair<bool, std::string> aiCapabilityState();
  std::pair<bool, std::string> notificationCapabilityState();
  std::pair<bool, std::string> phoneCapabilityState();
  RuntimeStatusOutcome probeRuntimeStatus();

 private:
  // The live launches by instance id; liveLaunchMu_ is held only to read or change the map
  // and is taken before engineMu_ (a launch reads isShuttingDown() under it).
  std::mutex liveLaunchMu_;
  std::map<std::string, liveLaunchInstance> liveLaunches_;  // guarded by liveLaunchMu_
  // Admits one data import at a time (taken without waiting).
  std::mutex webSetupMu_;

  std::once_flag officialMCPOnce_;
  std::unique_ptr<relay::OfficialMCPRelay> officialMCP_;  // set once under officialMCPOnce_

  // ---- Hosted relay runtime ----
 public:
  // The relay's agent runtime, made on first use (tests reach its timings and tables).
  std::shared_ptr<relay::OfficialMCPAgent> officialMCPAgent();

 private:
  std::mutex officialMCPAgentMu_;
  std::shared_ptr<relay::OfficialMCPAgent> officialMCPAgent_;  // guarded by officialMCPAgentMu_
};

// Makes the application object with the start-up intents (queued, not yet announced).
std::unique_ptr<App> NewApp(std::string_view app_id, const std::vector<std::string>& archives,
                            AppOptions options = {});

}  // namespace quarnel::app

/*
 * Runs the desktop application from construction to shutdown and connects the engine, the shell,
 * the tray and the relay agent. startup receives the shell, puts the event dispatcher and notifier
 * in place and only then builds the engine, which is given this App and can send events through it
 * to the shell. shutdown first bars new engines, then stops the parts that feed on the engine, and
 * closes the engine last. Shared parts are guarded by separate mutexes; the usual pattern is to
 * copy or swap the shared pointer under the lock and call the object after releasing it.
 */
#include "app/app.h"

#include "app/launch/assets.h"
#include "app/operations/agent_forward.h"
#include "app/shell/event_dispatcher.h"
#include "app/shell/locale.h"
#include "app/shell/remote_view_host.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "engine/engine.h"
#include "notify_bridge/toast_payload.h"
#include "relay/agent.h"
#include "relay/relay.h"
#include "webapps/remote/native.h"

namespace quarnel::app {

void to_json(json& j, const ShellLaunchIntent& v) { j = json{{"appId", v.appId}}; }

// `paths` is always present: null when there is no list, so a reader can tell that from an empty
// list.
void to_json(json& j, const WeChatImportIntent& v) {
  j = json::object();
  j["paths"] = v.paths ? json(*v.paths) : json(nullptr);
}

// A limit of zero or less, or a null clock for the build or the agent, selects the default; a
// data_url_limit of 0 gives kDataURLFileLimit, for example. The build clock is kept as a pointer
// and has to outlive the App.
App::App(std::string initial_locale, AppOptions options)
    : desktopNotifierOptions_(std::move(options.desktop_notifier)),
      engineFactory_(std::move(options.engine_factory)),
      locale_(std::move(initial_locale)),
      weChatShareInboxOverride_(std::move(options.wechat_share_inbox_override)),
      remoteWebOpen_(std::move(options.remote_web_open)),
      remoteWebClose_(std::move(options.remote_web_close)),
      remoteWebPresent_(std::move(options.remote_web_present)),
      remoteWebStatus_(std::move(options.remote_web_status)),
      remoteWebAction_(std::move(options.remote_web_action)),
      launchSessionsOpened_(std::move(options.launch_sessions_opened)),
      dataURLLimit_(options.data_url_limit > 0 ? options.data_url_limit : kDataURLFileLimit),
      qnappBuildClock_(options.qnapp_build_clock != nullptr ? options.qnapp_build_clock : &SystemClock()),
      qnappBuildTimeLimit_(options.qnapp_build_time_limit > std::chrono::nanoseconds::zero()
                               ? options.qnapp_build_time_limit
                               : std::chrono::nanoseconds(kQNAppBuildTimeLimit)),
      qnappBuildProgress_(std::move(options.qnapp_build_progress)),
      displaySleep_(std::make_unique<displaySleepController>(std::move(options.display_sleep_factory))),
      agentForwarder_(std::make_unique<agentForwarder>(
          options.agent_desktop ? std::move(options.agent_desktop) : newLinuxAgentDesktop(),
          options.agent_clock != nullptr ? *options.agent_clock : SystemClock())),
      ttsBeforeStage_(std::move(options.tts_before_stage)),
      executablePath_(std::move(options.executable_path)),
      updatePublicKey_(std::move(options.update_public_key)),
      runtimeDir_(std::move(options.runtime_dir)),
      updateClock_(options.update_clock),
      updateProcessId_(options.update_process_id) {}

App::~App() {
  // A program that never ran the shell's shutdown still stops the delivery task before the
  // members it uses go away.
  std::shared_ptr<desktopUIEventDispatcher> dispatcher;
  std::shared_ptr<DesktopNotifier> notifier;
  {
    std::unique_lock lock(eventMu_);
    // Swapping leaves the members null, so an Emit that comes later finds no dispatcher and drops
    // its event. After a regular shutdown both are null already and there is nothing to stop.
    dispatcher.swap(eventDispatcher_);
    notifier.swap(desktopNotifier_);
  }
  if (dispatcher) dispatcher->Stop();
  if (notifier) notifier->Stop();

  // The relay's tasks use the relay object and the engine: they end before either goes.
  std::shared_ptr<relay::OfficialMCPAgent> agent;
  {
    std::lock_guard lock(officialMCPAgentMu_);
    agent = officialMCPAgent_;
  }
  if (agent) {
    // shutdown only asks the agent to stop; waiting for its tasks to end happens here.
    agent->Stop();
    agent->JoinAll();
  }
}

// Both intents are queued before startup has supplied a shell, so queueing must not depend on one.
std::unique_ptr<App> NewApp(std::string_view app_id, const std::vector<std::string>& archives,
                            AppOptions options) {
  auto app = std::make_unique<App>(detectInitialLocale(), std::move(options));
  app->queueLaunchIntent(app_id);
  app->queueWeChatImportIntent(archives);
  return app;
}

// ---- logging ----

void App::logError(std::string_view message) {
  // Without a shell, as before startup, the message goes to the process log so that it is not
  // lost.
  if (Shell* s = shell()) {
    s->LogError(message);
  } else {
    log::Error(message);
  }
}

void App::logWarning(std::string_view message) {
  if (Shell* s = shell()) {
    s->LogWarning(message);
  } else {
    log::Warn(message);
  }
}

// ---- start-up and shutdown ----

void App::startup(Shell* shell) {
  // Done first, because logging and the remote view host below look the shell up through shell().
  // The release order makes the shell's earlier set-up visible to threads that load the pointer
  // with acquire.
  ctx_.store(shell, std::memory_order_release);

  // The remote web views' controller, with this shell's dialogs; one per process.
  if (!remoteViews_) {
    // The host receives a function and not the pointer, so it asks for the current shell each
    // time. If the start fails the flag stays false, and a later startup tries again.
    if (auto st = webapps::remote::StartRemoteViews(std::make_shared<ShellRemoteViewHost>([this] { return this->shell(); }));
        st) {
      remoteViews_ = true;
    } else {
      logWarning("remote web views: " + st.error().text());
    }
  }

  queuePendingWeChatShares();

  // The dispatcher is tied to the shell passed in here, so another startup makes a new one and
  // does not reuse the old.
  std::shared_ptr<desktopUIEventDispatcher> fresh = newDesktopUIEventDispatcherWithOptions(
      [shell](const std::string& name, const json& payload) {
        if (shell != nullptr) shell->EmitEvent(name, payload);
      },
      kUIEventInterval, kUIEventQueueLimit);
  DesktopNotifierOptions notifierOptions = desktopNotifierOptions_;
  notifierOptions.warn = [this](std::string_view message) { logWarning(message); };
  auto notifier = std::make_shared<DesktopNotifier>(std::move(notifierOptions));
  std::shared_ptr<desktopUIEventDispatcher> previous;
  std::shared_ptr<DesktopNotifier> previousNotifier;
  {
    std::unique_lock lock(eventMu_);
    // Both are exchanged under one exclusive lock, so Emit sees either the old pair or the new
    // pair. The old ones are stopped after the lock is released, which keeps senders from waiting
    // for that.
    previous = std::exchange(eventDispatcher_, std::move(fresh));
    previousNotifier = std::exchange(desktopNotifier_, std::move(notifier));
  }
  if (previous) previous->Stop();
  if (previousNotifier) previousNotifier->Stop();

  // Comes after the dispatcher is in place, since events sent while the engine is being built
  // would otherwise be dropped. On failure startup ends without tray and agent, but a later
  // requireEngine tries to build the engine again.
  if (auto st = ensureEngine(); !st) {
    logError(st.error().text());
    return;
  }

  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(engineMu_);
    // The copy keeps the engine alive if shutdown moves engine_ away meanwhile; it is null if
    // shutdown was faster.
    eng = engine_;
  }
  if (eng && eng->Canvas) {
    eng->Canvas->mcpServer().RestoreMCPRuntimeAsync();
    eng->Canvas->StartConnectorRuntimeAsync();
  }

  auto tray = std::make_shared<noopTray>();
  {
    std::lock_guard lock(trayMu_);
    tray_ = tray;
  }
  // A tray that does not start is only a warning; the agent is started all the same.
  if (auto st = tray->Start(); !st) logWarning("tray init failed: " + st.error().text());

  startOfficialMCPAgent();
}

// The flag is set and the engine taken under the same lock, so ensureEngine cannot build another
// one afterwards. The local reference keeps the engine alive while the parts that use it are
// stopped.
void App::shutdown() {
  std::shared_ptr<engine::Engine> eng;
  {
    std::lock_guard lock(engineMu_);
    shuttingDown_ = true;
    eng = std::move(engine_);
  }
  appStop_.request_stop();

  cancelActiveQNAppBuild();

  std::shared_ptr<desktopUIEventDispatcher> dispatcher;
  std::shared_ptr<DesktopNotifier> notifier;
  {
    std::unique_lock lock(eventMu_);
    dispatcher.swap(eventDispatcher_);
    notifier.swap(desktopNotifier_);
  }
  if (dispatcher) dispatcher->Stop();
  if (notifier) notifier->Stop();

  // Has to come before the engine is closed, because the relay's tasks use it.
  stopOfficialMCPAgent();

  if (auto st = displaySleep_->SetEnabled(false); !st) {
    logWarning("release display sleep assertion failed: " + st.error().text());
  }

  std::shared_ptr<appTray> tray;
  {
    std::lock_guard lock(trayMu_);
    tray = tray_;
  }
  if (tray) tray->Shutdown();

  closeRemoteWebWindows();
  if (remoteViews_) {
    webapps::remote::StopRemoteViews();
    remoteViews_ = false;
  }

  // Last on purpose. A caller that still holds the pointer from requireEngine keeps the object in
  // memory, but it is a closed engine from here on.
  if (eng) {
    if (auto st = eng->Close(); !st) logWarning("Quarnel shutdown cleanup failed: " + st.error().text());
  }
}

// ---- engine ----

Status App::ensureEngine() {
  // The lock is held during the whole construction, so of two callers at once the second waits and
  // finds the finished engine. The factory must therefore not wait for anything that needs
  // engineMu_.
  std::lock_guard lock(engineMu_);
  if (shuttingDown_) return Fail(kAppShuttingDown);
  if (engine_) return Ok();
  Result<std::unique_ptr<engine::Engine>> made =
      engineFactory_ ? engineFactory_("", this) : engine::New("", this);
  if (!made) return Fail(made.error());
  // A factory can succeed and still hand over a null pointer. That has to be an error, because a
  // null engine_ means "not built yet" everywhere else.
  if (!*made) return Fail("engine factory returned no engine");
  engine_ = std::shared_ptr<engine::Engine>(std::move(*made));
  if (engine_->Canvas) {
    // The OAuth consent asks the desktop only while an interface can show the question.
    engine_->Canvas->oauth().SetInterfaceAttachedProbe([this] {
      Shell* s = shell();
      return s != nullptr && s->InterfaceAttached();
    });
  }
  return Ok();
}

Result<std::shared_ptr<engine::Engine>> App::requireEngine() {
  if (auto st = ensureEngine(); !st) return Fail(st.error());
  std::lock_guard lock(engineMu_);
  // Tested again because shutdown may have run between the release of the lock in ensureEngine and
  // this one. The returned shared pointer keeps the engine alive for the caller.
  if (shuttingDown_ || !engine_) return Fail(kAppShuttingDown);
  return engine_;
}

bool App::isShuttingDown() {
  std::lock_guard lock(engineMu_);
  return shuttingDown_;
}

// ---- events ----

void App::Emit(std::string_view name, const json& payload) {
  std::shared_ptr<desktopUIEventDispatcher> dispatcher;
  std::shared_ptr<DesktopNotifier> notifier;
  {
    // A shared lock lets several threads send at once; only startup, shutdown and the destructor
    // need it exclusively.
    std::shared_lock lock(eventMu_);
    dispatcher = eventDispatcher_;
    notifier = desktopNotifier_;
  }
  // Events sent before startup or after shutdown are dropped silently.
  if (!dispatcher) return;
  dispatcher->Emit(name, payload);
  // A toast takes both ways: to the interface as an ordinary event and to the desktop notifier.
  if (notifier && name == notify_bridge::kNotificationToastEvent) notifier->Post(payload);
}

uint64_t App::desktopToastsPosted() {
  std::shared_lock lock(eventMu_);
  return desktopNotifier_ ? desktopNotifier_->lastPosted() : 0;
}

std::optional<DesktopNotifierOutcome> App::awaitDesktopToast(uint64_t number, std::chrono::milliseconds timeout) {
  std::shared_ptr<DesktopNotifier> notifier;
  {
    std::shared_lock lock(eventMu_);
    notifier = desktopNotifier_;
  }
  // The wait runs on an own reference and outside the lock, so a long timeout does not hold up
  // startup or shutdown. No notifier gives nullopt at once.
  if (!notifier) return std::nullopt;
  return notifier->WaitHandled(number, timeout);
}

// Same path as Emit, but the payload is handed over and not copied here, so the caller must not
// read it afterwards.
void App::EmitMoved(std::string_view name, json&& payload) {
  if (name == notify_bridge::kNotificationToastEvent) return Emit(name, payload);  // the notifier reads it too
  std::shared_ptr<desktopUIEventDispatcher> dispatcher;
  {
    std::shared_lock lock(eventMu_);
    dispatcher = eventDispatcher_;
  }
  if (dispatcher) dispatcher->Emit(name, std::move(payload));
}

bool App::Listening() {
  Shell* s = shell();
  return s != nullptr && s->InterfaceAttached();
}

// ---- locale ----

void App::SyncLocale(std::string_view locale) {
  // The normalized value is what gets stored and what the tray receives, so the two agree. The
  // tray is told after localeMu_ is released.
  std::string normalized = normalizeAppLocale(locale);
  {
    std::unique_lock lock(localeMu_);
    locale_ = normalized;
  }
  std::shared_ptr<appTray> tray;
  {
    std::lock_guard lock(trayMu_);
    tray = tray_;
  }
  if (tray) tray->SetLocale(normalized);
}

std::string App::ResourceLocale() { return currentLocale(); }

std::string App::currentLocale() {
  std::shared_lock lock(localeMu_);
  // Returns a copy made under the lock, because SyncLocale may replace the string at any time.
  return locale_;
}

// ---- window ----

Result<Shell*> App::windowShell() {
  // Turns a missing shell into the kWindowNotReady error, which the window methods pass on and so
  // need no null test of their own.
  Shell* s = shell();
  if (s == nullptr) return Fail(kWindowNotReady);
  return s;
}

// The value is the new state, not a sign of success: leaving fullscreen returns false, while a
// failure comes back as an error.
Result<bool> App::WindowToggleFullscreen() {
  auto s = windowShell();
  if (!s) return Fail(s.error());
  auto full = (*s)->IsFullscreen();
  if (!full) return Fail(full.error());
  if (*full) {
    if (auto st = (*s)->SetFullscreen(false); !st) return Fail(st.error());
    return false;
  }
  if (auto st = (*s)->SetFullscreen(true); !st) return Fail(st.error());
  return true;
}

Result<bool> App::WindowIsFullscreen() {
  auto s = windowShell();
  if (!s) return Fail(s.error());
  return (*s)->IsFullscreen();
}

Status App::WindowPrint() {
  auto s = windowShell();
  if (!s) return Fail(s.error());
  return (*s)->Print();
}

Status App::WindowSetTitle(std::string_view title) {
  auto s = windowShell();
  if (!s) return Fail(s.error());
  std::string t = TrimSpace(title);
  // A blank title would leave the window unnamed, so the default takes its place.
  if (t.empty()) t = kDefaultWindowTitle;
  return (*s)->SetTitle(t);
}

void App::restoreMainWindow() {
  if (Shell* s = shell()) s->ShowWindow();
}

// ---- display sleep ----

Status App::CanvasSetPreventDisplaySleep(bool enabled) {
  if (!displaySleep_) return Fail(kDisplaySleepUnavailable);
  return displaySleep_->SetEnabled(enabled);
}

bool App::displaySleepHeld() { return displaySleep_ && displaySleep_->Held(); }

// ---- parts of other areas ----

std::shared_ptr<relay::OfficialMCPAgent> App::officialMCPAgent() {
  // The relay is fetched before the lock is taken, so officialMCPAgentMu_ is not held during that
  // call. The agent is made on first use and then shared.
  relay::OfficialMCPRelay& relay = officialMCP();
  std::lock_guard lock(officialMCPAgentMu_);
  if (!officialMCPAgent_) officialMCPAgent_ = std::make_shared<relay::OfficialMCPAgent>(relay);
  return officialMCPAgent_;
}

void App::startOfficialMCPAgent() { officialMCPAgent()->Start(); }

void App::stopOfficialMCPAgent() {
  std::shared_ptr<relay::OfficialMCPAgent> agent;
  {
    std::lock_guard lock(officialMCPAgentMu_);
    // Reads the member directly, because officialMCPAgent() would create an agent just to stop it.
    // The pointer stays set so that the destructor can wait for the tasks.
    agent = officialMCPAgent_;
  }
  if (agent) agent->Stop();
}

void App::cancelActiveQNAppBuild() {
  std::lock_guard lock(qnappBuildMu_);
  // The callback runs with qnappBuildMu_ held, so it must not lock that mutex itself. It is empty
  // when there is nothing to cancel.
  if (qnappBuildCancel_) qnappBuildCancel_();
}

}  // namespace quarnel::app

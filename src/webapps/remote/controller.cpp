/*
 * Runs remote views and their browsers on one thread that takes steps from a mailbox and ticks
 * between them. Run brings a call from another thread in as a step, and browser events and answers
 * arrive the same way; the maps have no lock, so they must be touched on that thread only. Opening
 * a view picks a running browser with the same profile or starts one, attach events tie sessions
 * to views, and page events, paused requests and downloads are routed by those ties. Released,
 * hung or ended browsers move to a retiring list until their processes are gone.
 */
#include "webapps/remote/controller.h"

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/private_files.h"
#include "base/strings.h"
#include "runtimes/tool_lookup.h"
#include "webapps/remote/native.h"
#include "webapps/remote/view_policy.h"

namespace quarnel::webapps::remote {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Also the usual delay in noticing a hung browser: a command over its 10 s limit is seen at the
// next tick, later only if a long step holds the thread.
constexpr auto kTickEvery = 250ms;
// How long a browser whose last record closed may take to close itself before its tree is killed.
constexpr auto kBrowserCloseGrace = 5000ms;

}  // namespace

// ---- Mailbox ----

bool RemoteMailbox::Post(std::function<void()> step) {
  {
    std::lock_guard lock(mu_);
    // After Close a step is refused and dropped, and the caller learns it from false; steps queued
    // before still run.
    if (closed_) return false;
    steps_.push_back(std::move(step));
  }
  cv_.notify_one();
  return true;
}

std::optional<std::function<void()>> RemoteMailbox::Next(SteadyClock::time_point until) {
  std::unique_lock lock(mu_);
  // Returns nothing in two cases, the time is up or the mailbox is closed and empty. Waiting steps
  // go first, so closing never discards them.
  cv_.wait_until(lock, until, [&] { return !steps_.empty() || closed_; });
  if (steps_.empty()) return std::nullopt;
  auto step = std::move(steps_.front());
  steps_.pop_front();
  return step;
}

void RemoteMailbox::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- Controller ----

RemoteViewController::RemoteViewController(std::shared_ptr<RemoteViewHost> host, RemoteViewControllerOptions options)
    : host_(std::move(host)), options_(std::move(options)) {
  std::promise<std::thread::id> started;
  auto id = started.get_future();
  thread_ = std::jthread([this, &started] {
    started.set_value(std::this_thread::get_id());
    Loop();
  });
  // The constructor waits for the new thread to report its id, so thread_id_ is set before any
  // caller can use the controller.
  thread_id_ = id.get();
}

RemoteViewController::~RemoteViewController() {
  Run([this] {
    // Set before the views close, because releaseBrowser reads it to end a browser without the 5 s
    // grace.
    stopping_ = true;
    for (auto& [id, view] : registry_) view->close();
    registry_.clear();
    for (auto& b : browsers_) {
      if (b->cdp) b->cdp->End(0ms);
      retiring_.push_back(std::move(b));
    }
    browsers_.clear();
    sessionBrowser_.clear();
    sessionView_.clear();
  });
  // Only after the teardown step has run: a closed mailbox would refuse it. The loop then works
  // off what is still queued and leaves, which lets the join return.
  mailbox_->Close();
  if (thread_.joinable()) thread_.join();
  retiring_.clear();  // joins every browser's end
  // Dialog tasks still open get a moment; their answers go nowhere now.
  for (int i = 0; i < 40 && tasks_->load() > 0; ++i) std::this_thread::sleep_for(50ms);
}

void RemoteViewController::Loop() {
  auto nextTick = SteadyClock::now() + kTickEvery;
  for (;;) {
    // An empty result before nextTick can only mean a closed mailbox, which is how the loop tells
    // its end from a due tick.
    auto step = mailbox_->Next(nextTick);
    if (step) {
      (*step)();
    } else if (SteadyClock::now() < nextTick) {
      break;  // closed and drained
    }
    // Checked after steps as well as after idle waits, so a steady flow of steps cannot keep the
    // tick from running. The next tick is counted from the end of this one: a step of 2 s causes
    // one late tick, not eight in a row.
    if (SteadyClock::now() >= nextTick) {
      Tick();
      nextTick = SteadyClock::now() + kTickEvery;
    }
  }
}

void RemoteViewController::Run(const std::function<void()>& step) {
  // On the controller thread the step runs directly; posting it and waiting would block the one
  // thread that could run it.
  if (OnThread()) {
    step();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  if (!mailbox_->Post([&] {
        step();
        done.set_value();
      })) {
    // The mailbox is closed and the step was not run, so what the caller wanted it to fill in
    // keeps its initial value.
    return;
  }
  finished.wait();
}

void RemoteViewController::task(std::function<void()> work, std::function<void()> done) {
  // Counted before the thread starts, so the destructor cannot miss it. The thread holds the
  // mailbox and the counter by shared pointer and may outlive the controller; its `done` runs as a
  // step on the controller thread, or is dropped once the mailbox is closed.
  tasks_->fetch_add(1);
  std::thread([mailbox = mailbox_, tasks = tasks_, work = std::move(work), done = std::move(done)]() mutable {
    work();
    mailbox->Post(std::move(done));
    tasks->fetch_sub(1);
  }).detach();
}

void RemoteViewController::Tick() {
  const auto now = SteadyClock::now();
  // A browser that leaves a browser-level command unanswered is hung: ended, its records failed.
  std::vector<RemoteBrowser*> hung;
  for (auto& b : browsers_) {
    if (!b->ended && b->cdp) {
      if (auto method = b->cdp->Overdue(now)) {
        log::Warn(fmt::format("remote views: Chromium left {} unanswered; ending it", *method));
        hung.push_back(b.get());
      }
    }
  }
  // Kept out of the loop above because OnEnded takes the browser out of browsers_, which would
  // invalidate the iteration.
  for (auto* b : hung) OnEnded(b, "hung");
  // Destroying an entry joins its reaper, so one still closing stays in the list instead of
  // holding up this thread.
  std::erase_if(retiring_, [](const std::unique_ptr<RemoteBrowser>& b) { return !b->cdp || b->cdp->Finished(); });
}

std::optional<std::string> RemoteViewController::chromiumProblem() {
  // Only a path that was found is remembered; after a failure the next call searches again. A path
  // given in the options is taken as it is.
  if (!chromiumPath_) {
    if (!options_.chromium.empty()) {
      chromiumPath_ = options_.chromium;
    } else {
      auto found = runtimes::FindChromium();
      if (!found) return found.error().message();
      chromiumPath_ = *found;
    }
  }
  return std::nullopt;
}

Result<RemoteBrowser*> RemoteViewController::browserFor(const remoteweb::Config& config) {
  if (auto why = chromiumProblem()) return Fail(*why);
  const bool ephemeral = config.Storage == "ephemeral";
  // The key decides who shares a browser: all ephemeral views use "" and so one temporary profile,
  // persistent views share by data folder. Two views on "/data/a" get one Chromium, a third on
  // "/data/b" gets another.
  const std::string key = ephemeral ? "" : config.DataDir;
  for (auto& b : browsers_) {
    // The second test keeps a persistent view with an empty folder name out of the ephemeral
    // browser, whose key is empty too; it goes on to the path check and fails there.
    if (!b->ended && b->key == key && (ephemeral == b->key.empty())) return b.get();
  }
  // A persistent profile is Chromium's for one process at a time: a second Chromium started on
  // it while the last one there is still closing hands itself over to that one and exits. So
  // the closing one is let finish first (at most its close grace and the kill after it).
  if (!key.empty()) {
    for (auto& r : retiring_) {
      if (r->key != key || !r->cdp) continue;
      // Up to 15 s for each closing browser with this key, during which no other step runs.
      // Polling works here because Finished is an atomic set by the reaper's own thread, not by a
      // posted step.
      for (auto until = std::chrono::steady_clock::now() + kBrowserCloseGrace + 10s;
           !r->cdp->Finished() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  auto b = std::make_unique<RemoteBrowser>();
  b->key = key;
  std::string profile;
  if (ephemeral) {
    auto dir = packages::TempDir::Make("quarnel-remote-web-");
    if (!dir) return Fail(dir.error());
    b->profile = std::move(*dir);
    profile = b->profile.path();
  } else {
    if (key.empty() || key[0] != '/') return Fail("remote web data folder is not an absolute path");
    if (auto st = EnsurePrivateDir(key); !st) return Fail(st.error());
    profile = key;
  }
  auto downloads = packages::TempDir::Make("quarnel-remote-downloads-");
  if (!downloads) return Fail(downloads.error());
  b->downloads = std::move(*downloads);
  // The callbacks keep this plain pointer, which stays valid when the owning pointer moves between
  // the lists. Their steps run after this one at the earliest, so they meet either a browser that
  // is set up or, after a failure, one whose alive flag is cleared.
  RemoteBrowser* raw = b.get();
  auto mailbox = mailbox_;
  auto cdp = CdpBrowser::Start(
      {*chromiumPath_, profile}, [mailbox](std::function<void()> step) { mailbox->Post(std::move(step)); },
      [this, raw](const std::string& method, const json& params, const std::string& session) {
        OnEvent(raw, method, params, session);
      },
      [this, raw](const std::string& reason) { OnEnded(raw, reason); });
  if (!cdp) return Fail(cdp.error());
  b->cdp = std::move(*cdp);
  // The browser's own session: every page is attached paused, every document request is
  // decided here, downloads go to the private folder. Set up before anything else of it runs.
  auto existing = b->cdp->CallNow("Target.getTargets", json::object());
  // Pages that exist already belong to no view. They are noted before auto-attach is turned on, so
  // OnAttached just lets them run instead of treating them as new windows.
  if (existing) {
    for (const auto& t : existing->value("targetInfos", json::array())) {
      if (t.value("type", "") == "page") b->ignoredTargets.insert(t.value("targetId", ""));
    }
  }
  // Both stages are paused, so a document request comes to OnRequestPaused before it is sent and
  // again when its response or error is there.
  const json patterns = json::array({{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}},
                                     {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}});
  // Auto-attach comes last: by the time pages are reported, request pausing and the download
  // folder are in place.
  for (auto& [method, params] : std::vector<std::pair<std::string, json>>{
           {"Target.setDiscoverTargets", {{"discover", true}}},
           {"Fetch.enable", {{"patterns", patterns}}},
           {"Browser.setDownloadBehavior",
            {{"behavior", "allowAndName"}, {"downloadPath", b->downloads.path()}, {"eventsEnabled", true}}},
           {"Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}},
       }) {
    if (auto r = b->cdp->CallNow(method, params); !r) {
      return Fail(Error::Wrap("set up Chromium: ", r.error()));
    }
  }
  // Only a browser that passed every setup command is listed; an earlier return destroys it and
  // with it its processes.
  browsers_.push_back(std::move(b));
  return raw;
}

void RemoteViewController::send(RemoteBrowser* browser, const std::string& session, const std::string& method,
                                const json& params, std::function<void(Result<json>)> reply) {
  if (browser == nullptr || browser->ended || !browser->cdp) {
    // Here the reply runs at once, inside the caller's own step; for a command that was sent it
    // runs in a later step. Callers have to cope with both.
    if (reply) reply(Fail(std::string(kDevToolsPipeEnded)));
    return;
  }
  auto sent = browser->cdp->Send(method, params, session, std::move(reply));
  (void)sent;  // a pipe that ended reports itself through OnEnded
}

void RemoteViewController::releaseBrowser(RemoteBrowser* browser) {
  // A browser still used by another view stays, so a view must be taken out of records before this
  // is called.
  if (browser == nullptr || !browser->records.empty()) return;
  for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
    if (it->get() != browser) continue;
    // The map holds plain pointers, which must be gone before a tick destroys the retired browser.
    std::erase_if(sessionBrowser_, [&](const auto& e) { return e.second == browser; });
    browser->ended = true;  // its pipe closing now is no news
    if (browser->cdp) browser->cdp->End(stopping_ ? 0ms : kBrowserCloseGrace);
    retiring_.push_back(std::move(*it));
    browsers_.erase(it);
    return;
  }
}

void RemoteViewController::OnEnded(RemoteBrowser* browser, const std::string& reason) {
  // A hung browser is ended here by the tick, and its pipe closing afterwards reports again; the
  // second call stops at this line.
  if (browser->ended) return;
  browser->ended = true;
  log::Warn(fmt::format("remote views: Chromium ended ({})", reason));
  // Walks a copy, with the browser's own set emptied first, so a view that changes the set while
  // it handles the end does not disturb the loop.
  auto records = browser->records;
  browser->records.clear();
  for (auto* view : records) view->onBrowserEnded();
  browser->byTarget.clear();
  std::erase_if(sessionBrowser_, [&](const auto& e) { return e.second == browser; });
  for (auto it = browsers_.begin(); it != browsers_.end(); ++it) {
    if (it->get() != browser) continue;
    if (browser->cdp) browser->cdp->End(0ms);
    retiring_.push_back(std::move(*it));
    browsers_.erase(it);
    return;
  }
}

// The map holds plain pointers to views, so a view's sessions have to be removed before the view
// is destroyed.
void RemoteViewController::forgetSessions(QNRemoteView* view) {
  std::erase_if(sessionView_, [&](const auto& e) { return e.second == view; });
}

QNRemoteView* RemoteViewController::ViewOfSession(const std::string& session) {
  auto it = sessionView_.find(session);
  return it == sessionView_.end() ? nullptr : it->second;
}

// Finds the owner of a subframe as well, since a view's frame set also takes in the frames of
// other sites that OnAttached adds.
QNRemoteView* RemoteViewController::ViewOfFrame(RemoteBrowser* browser, const std::string& frameId) {
  for (auto* view : browser->records) {
    if (view->frames.count(frameId) != 0) return view;
  }
  return nullptr;
}

// Sorts a newly attached target by its parent session and type. With waitForDebuggerOnStart a
// target stands still until told to run, so each branch resumes it, hands it to its view or parks
// it; a new branch that did none of these would leave the page hanging.
void RemoteViewController::OnAttached(RemoteBrowser* browser, const json& params, const std::string& parentSession) {
  const json& info = params.contains("targetInfo") ? params["targetInfo"] : json::object();
  const std::string session = params.value("sessionId", "");
  const std::string tid = info.value("targetId", "");
  const std::string type = info.value("type", "");
  const bool waiting = params.value("waitingForDebugger", false);
  auto resume = [&] {
    if (waiting) send(browser, session, "Runtime.runIfWaitingForDebugger", json::object());
  };
  sessionBrowser_[session] = browser;
  if (!parentSession.empty()) {
    QNRemoteView* view = ViewOfSession(parentSession);
    if (view != nullptr && type == "iframe") {
      // A frame of another site in a process of its own: its events belong to the record.
      view->frames.insert(tid);
      view->frameSessions.insert(session);
      sessionView_[session] = view;
      // Sent before the resume below, so the frame's events and file choosers are covered from its
      // first script on. Auto-attach holds per session and has to be set again here, or frames
      // nested in this one would go unnoticed.
      send(browser, session, "Page.enable", json::object());
      send(browser, session, "Page.setInterceptFileChooserDialog", {{"enabled", true}});
      send(browser, session, "Target.setAutoAttach",
           {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
    }
    resume();
    return;
  }
  if (type != "page") {
    resume();
    return;
  }
  // The target is already known as a view's own page. The view gets the session and resumes
  // nothing here, as that is left to it.
  if (auto it = browser->byTarget.find(tid); it != browser->byTarget.end()) {
    sessionView_[session] = it->second;
    it->second->onAttached(session);
    return;
  }
  if (browser->ignoredTargets.count(tid) != 0) {
    resume();
    return;
  }
  // An opener marks a window that a page opened. Without one, and with a create command pending,
  // the target is parked under its id; with none pending it is handled as a new window too.
  const bool opened = !info.value("openerId", "").empty() || !info.value("openerFrameId", "").empty();
  if (!opened && browser->pendingCreates > 0) {
    // Probably one of ours whose Target.createTarget answer has not come yet.
    browser->parkedAttach[tid] = params;
    return;
  }
  // A new window of a page: its URL came with Page.windowOpen and the view decides it there
  // (loaded in the view itself, or refused); the window goes before it loads anything (its
  // requests fail, see OnRequestPaused). It is let run first: a window opened with its opener
  // shares the opener's renderer, and closing it while it still waits at its start leaves
  // that renderer, and so the view, waiting too.
  browser->ignoredTargets.insert(tid);
  // The close waits for the answer to the resume but not for its success, so the window is closed
  // even when the resume failed.
  send(browser, session, "Runtime.runIfWaitingForDebugger", json::object(),
       [this, browser, tid](const Result<json>&) { send(browser, "", "Target.closeTarget", {{"targetId", tid}}); });
}

void RemoteViewController::OnEvent(RemoteBrowser* browser, const std::string& method, const json& params,
                                   const std::string& session) {
  // Events posted before the browser ended may still be in the mailbox; they are dropped here.
  if (browser->ended) return;
  // Handled before the session test, because a frame's attach event arrives on its parent page's
  // session and would otherwise go to the view as a page event.
  if (method == "Target.attachedToTarget") {
    OnAttached(browser, params, session);
    return;
  }
  if (!session.empty()) {
    if (QNRemoteView* view = ViewOfSession(session)) view->onPageEvent(method, params, session);
    return;
  }
  if (method == "Fetch.requestPaused") {
    OnRequestPaused(browser, params);
  } else if (method == "Browser.downloadWillBegin" || method == "Browser.downloadProgress") {
    OnDownload(browser, method, params);
  } else if (method == "Target.targetInfoChanged") {
    const json& info = params.contains("targetInfo") ? params["targetInfo"] : json::object();
    if (auto it = browser->byTarget.find(info.value("targetId", "")); it != browser->byTarget.end()) {
      it->second->onTargetInfo(info);
    }
  } else if (method == "Target.targetDestroyed") {
    const std::string tid = params.value("targetId", "");
    // A parked page that is destroyed before its create answer arrives must not be claimed later.
    browser->parkedAttach.erase(tid);
    if (auto it = browser->byTarget.find(tid); it != browser->byTarget.end()) it->second->onTargetGone();
  } else if (method == "Target.detachedFromTarget") {
    sessionView_.erase(params.value("sessionId", ""));
    sessionBrowser_.erase(params.value("sessionId", ""));
  }
}

void RemoteViewController::OnRequestPaused(RemoteBrowser* browser, const json& params) {
  const std::string frameId = params.value("frameId", "");
  // A page's main frame has the same id as its target, so a hit in byTarget is a main-frame load
  // (true) and a hit in ViewOfFrame is a subframe's (false). The request stays paused until
  // someone answers it, so each path below answers or passes it on.
  if (auto it = browser->byTarget.find(frameId); it != browser->byTarget.end()) {
    it->second->onRequestPaused(params, true);
    return;
  }
  if (QNRemoteView* view = ViewOfFrame(browser, frameId)) {
    view->onRequestPaused(params, false);
    return;
  }
  const std::string requestId = params.value("requestId", "");
  // The empty id is ruled out because missing target ids are stored as "" and would match a
  // request without a frame. Only the request stage is failed here.
  if (browser->ignoredTargets.count(frameId) != 0 && frameId != "" &&
      !params.contains("responseStatusCode") && !params.contains("responseErrorReason")) {
    // A new window's own load: it never reaches the site.
    send(browser, "", "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
    return;
  }
  // The answer must fit the stage: a paused request with responseStatusCode 200 is continued as a
  // response, one with neither field as a request.
  const bool response = params.contains("responseStatusCode") || params.contains("responseErrorReason");
  send(browser, "", response ? "Fetch.continueResponse" : "Fetch.continueRequest", {{"requestId", requestId}});
}

void RemoteViewController::OnDownload(RemoteBrowser* browser, const std::string& method, const json& params) {
  if (method == "Browser.downloadWillBegin") {
    const std::string frameId = params.value("frameId", "");
    QNRemoteView* view = nullptr;
    if (auto it = browser->byTarget.find(frameId); it != browser->byTarget.end()) view = it->second;
    if (view == nullptr) view = ViewOfFrame(browser, frameId);
    if (view != nullptr) {
      // Progress events name only the guid, so the owner is remembered now, while the frame is
      // known.
      downloadOwner_[params.value("guid", "")] = view;
      view->onDownloadBegin(params);
    } else {
      json cancel = {{"guid", params.value("guid", "")}};
      send(browser, "", "Browser.cancelDownload", cancel);
    }
    return;
  }
  const std::string guid = params.value("guid", "");
  auto owner = downloadOwner_.find(guid);
  // Also the end for downloads cancelled above: they never had an owner, and their progress events
  // stop here.
  if (owner == downloadOwner_.end()) return;
  QNRemoteView* view = owner->second;
  const std::string st = params.value("state", "");
  if (st == "completed" || st == "canceled") downloadOwner_.erase(owner);
  // The view may have closed since the download began. The stored pointer is only compared with
  // the browser's records, and used only if it is still among them.
  if (browser->records.count(view) != 0) view->onDownloadProgress(params);
}

std::vector<RemoteFrameSink> RemoteViewController::sinksOf(const std::string& id) {
  // Returns copies, so the caller can run the sinks while one of them subscribes or unsubscribes.
  std::vector<RemoteFrameSink> out;
  for (auto& [token, entry] : sinks_) {
    if (entry.first == id) out.push_back(entry.second);
  }
  return out;
}

int RemoteViewController::subscribe(const std::string& id, RemoteFrameSink sink) {
  const int token = nextSink_++;
  // A visible view's last frame is handed over at once, since a page that does not change may send
  // no new one for long. This happens before the sink is stored and inside this call.
  if (auto view = Lookup(id); view && view->visible() && view->lastFrame) sink(*view->lastFrame);
  sinks_[token] = {id, std::move(sink)};
  return token;
}

void RemoteViewController::unsubscribe(int token) { sinks_.erase(token); }

// The shared pointer keeps the view alive for the caller's step even if the view is taken out of
// the registry meanwhile.
std::shared_ptr<QNRemoteView> RemoteViewController::Lookup(const std::string& id) {
  auto it = registry_.find(id);
  return it == registry_.end() ? nullptr : it->second;
}

// ---- Entry-point steps ----

std::optional<std::string> RemoteViewController::open(const std::string& configJSON) {
  // As in the other entry steps that return optional text, nothing means success and a text is the
  // message for the caller.
  if (auto why = chromiumProblem()) return remoteNeedsChromium(*why);
  auto parsed = ParseJSON(configJSON);
  if (!parsed) return parsed.error().message();
  auto config = remoteweb::parseConfig(*parsed);
  if (!config) return config.error().message();
  // An open view with this id is only brought to the front; the new configuration is checked but
  // not applied to it.
  if (auto existing = Lookup(config->InstanceID); existing && existing->state != "closed") {
    existing->perform("focus");
    return std::nullopt;
  }
  if (!remoteValidUUID(config->ProfileID)) return std::string(kRemoteBadProfile);
  if (host_ == nullptr || !host_->HasShell()) return std::string(kRemoteShellNotReady);
  // Fetched before the old record is closed, so a browser that cannot start leaves that record in
  // place.
  auto browser = browserFor(*config);
  if (!browser) return remoteNeedsChromium(browser.error().message());
  if (auto old = Lookup(config->InstanceID)) old->close();
  auto view = std::make_shared<QNRemoteView>(*this, *config);
  view->browser = *browser;
  (*browser)->records.insert(view.get());
  registry_[config->InstanceID] = view;
  view->installView();
  view->perform("home");
  return std::nullopt;
}

std::optional<std::string> RemoteViewController::present(const std::string& id, const remoteweb::Viewport& vp) {
  if (auto why = chromiumProblem()) return remoteNeedsChromium(*why);
  auto view = Lookup(id);
  if (!view || view->state == "closed") {
    // Hiding a view that is already gone counts as done; only a request to show it is an error.
    if (vp.Visible) return std::string(kRemoteViewClosed);
    return std::nullopt;
  }
  const uint64_t old = view->viewport ? view->viewport->Revision : 0;
  // Placements may arrive out of order: after revision 7, another 7 or a 6 is ignored and 8
  // applies. A view without a placement counts as 0, so its first revision must be at least 1.
  if (vp.Revision <= old) return std::nullopt;  // stale
  // Every view follows its own placements: the interface shows each launch panel at once,
  // so a view is shown while its newest placement asks for it and is active, whatever other
  // views do meanwhile.
  remoteweb::Viewport applied = vp;
  applied.Visible = vp.Visible && vp.Active;
  // Read before the new placement is stored, so focus is given only on the change from hidden to
  // shown and not on every move or resize.
  const bool hiddenBefore = !view->visible();
  view->viewport = applied;
  view->layoutView();
  if (hiddenBefore && view->visible()) view->perform("focus");
  return std::nullopt;
}

std::optional<std::string> RemoteViewController::status(const std::string& id) {
  auto view = Lookup(id);
  if (!view) return std::nullopt;
  // A closed record still reports its state; only the title lookup is skipped.
  if (view->state != "closed") view->refreshTitle();
  return EncodeJSON(view->statusObject(), -1);
}

std::optional<std::string> RemoteViewController::action(const std::string& id, const std::string& name) {
  if (auto why = chromiumProblem()) return remoteNeedsChromium(*why);
  auto view = Lookup(id);
  if (!view || view->state == "closed") return std::string(kRemoteViewClosedReopen);
  // While the view's data is being cleared, only focus is let through.
  if (view->state == "clearing" && name != "focus") return std::string(kRemoteClearing);
  view->perform(name);
  return std::nullopt;
}

std::optional<std::string> RemoteViewController::authorize(const std::string& id,
                                                           const remoteweb::LaunchRequest& launch) {
  if (chromiumProblem()) return std::string(kRemoteAuthNeedsChromium);
  auto view = Lookup(id);
  if (!view || view->state == "closed") return std::string(kRemoteAuthClosed);
  view->authorize(launch);
  return std::nullopt;
}

void RemoteViewController::close(const std::string& id) {
  auto view = Lookup(id);
  if (!view) return;
  // The local pointer keeps the view alive through its own close and the erase after it.
  view->close();
  registry_.erase(id);
}

std::optional<std::string> RemoteViewController::input(const std::string& id, const RemoteInput& event) {
  auto view = Lookup(id);
  if (!view || view->state == "closed") return std::string(kRemoteViewClosed);
  return view->input(event);
}

void RemoteViewController::copy(const std::string& id, bool cut, const std::shared_ptr<RemoteCopySlot>& slot) {
  auto view = Lookup(id);
  // This step returns nothing, so a refusal has to go into the slot, where the answer is looked
  // for.
  if (!view || view->state == "closed") return slot->Set(Fail(kRemoteViewClosed));
  view->copySelection(cut, slot);
}

void RemoteViewController::automate(const std::string& id, uint64_t documentId, const std::string& adapterId,
                                    const std::string& script, const json& payload,
                                    const std::shared_ptr<automation::RemoteAutomationSlot>& slot) {
  if (chromiumProblem()) {
    slot->Set(automation::kBrowserUnavailable);
    return;
  }
  auto view = Lookup(id);
  // The view must have been opened with exactly this adapter: one opened with
  // "mdac-registration-v1" answers a "form-prefill-v1" call with BROWSER_POLICY_DENIED, the same
  // code as a closed or unknown view. The document id is passed on to the view.
  if (!view || view->state == "closed" || view->config.AutomationProfile != adapterId) {
    slot->Set(automation::kBrowserPolicyDenied);
    return;
  }
  view->automate(documentId, adapterId, script, payload, slot);
}

}  // namespace quarnel::webapps::remote

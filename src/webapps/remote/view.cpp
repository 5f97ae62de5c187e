/*
 * Drives one website page in a Chromium browser over the DevTools protocol and keeps its state,
 * address, history and latest picture for the rest of the program. installView() gets a browser
 * from the controller and creates a blank page; once that page is attached, onAttached()
 * configures it and runs the steps onceAttached() had queued, such as the first navigation. Paused
 * requests go through onRequestPaused(), which continues or refuses them and starts a new
 * documentID, and page events then turn "loading" into "ready" or "failed". Replies arrive later,
 * so callbacks that use the view compare alive_ and generation_ with what they captured, and
 * detachView() and onBrowserEnded() raise generation_ to make pending replies stale.
 */
#include "webapps/remote/view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/net/media_type.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "webapps/remote/controller.h"
#include "webapps/remote/view_policy.h"

namespace quarnel::webapps::remote {

namespace {

// A rectangle clipped to nothing comes out with a zero or negative side, which is why empty()
// tests with <= 0.
struct PageRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
};

// The placement's rectangle within the interface page; empty when the page has no size.
PageRect placedRect(const remoteweb::Viewport& v) {
  if (v.ViewportWidth <= 0 || v.ViewportHeight <= 0) return {};
  // The placement is clipped to the page. X = -10 with Width = 100 on an 800 wide page gives x0 =
  // 0, x1 = 90 and width 90; X = -50 with Width = 40 gives x1 = -10 and width -10, which counts as
  // empty.
  const double x0 = std::max(v.X, 0.0), y0 = std::max(v.Y, 0.0);
  const double x1 = std::min(v.X + v.Width, v.ViewportWidth), y1 = std::min(v.Y + v.Height, v.ViewportHeight);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The value of a header of a paused response ([{name, value}]); "" when absent.
std::string responseHeader(const json& headers, std::string_view name) {
  // HTTP header names ignore case, hence EqualFold; the first match wins when a header is
  // repeated.
  if (!headers.is_array()) return "";
  for (const auto& h : headers) {
    if (h.is_object() && EqualFold(h.value("name", ""), name)) return h.value("value", "");
  }
  return "";
}

// Needs a Location header as well as the status: a 302 without one leads nowhere, so
// onRequestPaused() treats it as a final answer and puts it through the sign-in checks.
bool isRedirect(int status, const json& headers) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
  if (!headers.is_array()) return false;
  for (const auto& h : headers) {
    if (h.is_object() && EqualFold(h.value("name", ""), "location")) return true;
  }
  return false;
}

}  // namespace

QNRemoteView::QNRemoteView(RemoteViewController& controller, remoteweb::Config cfg)
    : config(std::move(cfg)), c_(controller) {}

std::string QNRemoteView::text(const char* zh, const char* en) const { return remoteText(config.Locale, zh, en); }

bool QNRemoteView::allows(const std::string& url) const { return remoteAllows(config.AllowedOrigins, url); }

// Leaves navInFlight_ and failedURL_ alone; a caller that ends a load resets the first and sets
// the second itself.
void QNRemoteView::setProblem(const std::string& message) {
  error = message;
  state = "failed";
}

// A non-empty clearing_ hides the page while its data is being removed, even when the placement
// itself is on screen.
bool QNRemoteView::visible() const {
  if (targetId.empty() || !clearing_.empty() || state == "closed" || !viewport || !viewport->Visible) return false;
  return !placedRect(*viewport).empty();
}

ordered_json QNRemoteView::statusObject() const {
  // The page's own URL once it has one beyond the blank page it was made with.
  std::string url = pageURL;
  if (url.empty() || (url == "about:blank" && documentID == 0)) url = config.URL;
  // A view whose load failed names the address that failed, not the page it shows instead.
  if (state == "failed" && !failedURL_.empty()) url = failedURL_;
  std::string title = pageTitle;
  // A page without a title is listed under its address.
  if (title.empty() || title == pageURL || title == "about:blank" ||
      (pageURL.find("://") != std::string::npos && HasSuffix(pageURL, title))) {
    title = config.Name;
  }
  // A view that was never started has an empty state and is reported as "closed", but visible()
  // and close() compare with the literal "closed" and do not treat the two alike.
  return ordered_json{{"instanceId", config.InstanceID},
                      {"url", url},
                      {"title", title},
                      {"state", state.empty() ? "closed" : state},
                      {"error", error},
                      {"canGoBack", canGoBack},
                      {"canGoForward", canGoForward},
                      {"visible", visible()},
                      {"documentId", documentID}};
}

// ---- Commands ----

void QNRemoteView::send(const std::string& method, const json& params, std::function<void(Result<json>)> reply) {
  // Without a browser the command is dropped and reply is never called, so nothing that must
  // happen may depend on the reply alone.
  if (browser == nullptr) return;
  c_.send(browser, "", method, params, std::move(reply));
}

void QNRemoteView::sendTo(const std::string& session, const std::string& method, const json& params,
                          std::function<void(Result<json>)> reply) {
  // Same rule as send(): no browser or no session means no command and no reply.
  if (browser == nullptr || session.empty()) return;
  c_.send(browser, session, method, params, std::move(reply));
}

// Runs the step now if the page is attached, otherwise when onAttached() empties the queue.
// detachView() and onBrowserEnded() discard queued steps, so a step may never run. Steps should
// read sessionId when they run, since it is not known when they are queued.
void QNRemoteView::onceAttached(std::function<void()> step) {
  if (!sessionId.empty()) {
    step();
    return;
  }
  whenAttached_.push_back(std::move(step));
}

// ---- The page ----

void QNRemoteView::installView() {
  // After clearDataConfirmed() the browser is still held and only the page is new. The entry made
  // in records here is taken out again by close().
  if (browser == nullptr) {
    auto b = c_.browserFor(config);
    if (!b) {
      setProblem(fmt::format("远程网站视图需要 Chromium 浏览器: {}", b.error().message()));
      return;
    }
    browser = *b;
    browser->records.insert(this);
  }
  // Covers the time until targetId is known; perform() and authorize() test it so that they do not
  // create a second page meanwhile.
  installing_ = true;
  const uint64_t gen = generation_;
  auto createPage = [this, gen] {
    json params = {{"url", "about:blank"}};
    // Without a context id the page lands in the browser's default context.
    if (!contextId.empty()) params["browserContextId"] = contextId;
    RemoteBrowser* b = browser;
    // The count goes up here and down as the first act of the reply, before any early return, so
    // it stays balanced even when the view has moved on.
    b->pendingCreates++;
    c_.send(b, "", "Target.createTarget", params, [this, gen, b, alive = alive_](Result<json> r) {
      b->pendingCreates--;
      if (!alive.expired() && gen == generation_) installing_ = false;
      if (!r) {
        if (alive.expired()) return;
        if (gen == generation_) setProblem(fmt::format("远程网站视图需要 Chromium 浏览器: {}", r.error().message()));
        return;
      }
      const std::string tid = r->value("targetId", "");
      if (alive.expired() || gen != generation_ || browser != b) {
        c_.send(b, "", "Target.closeTarget", {{"targetId", tid}});
        return;
      }
      targetId = tid;
      // The target must be registered before a parked attach is replayed below.
      b->byTarget[tid] = this;
      // The attach event can overtake this reply; it then waits in parkedAttach. It is moved out
      // and erased before OnAttached() runs, so no iterator into the map is held across that call.
      if (auto parked = b->parkedAttach.find(tid); parked != b->parkedAttach.end()) {
        json params = std::move(parked->second);
        b->parkedAttach.erase(parked);
        c_.OnAttached(b, params, "");
      }
    });
  };
  // An ephemeral view gets a browser context of its own before its first page. contextId outlives
  // the page, so a later installView() after a clearing skips this and creates its page in the
  // same context.
  if (config.Storage == "ephemeral" && contextId.empty()) {
    RemoteBrowser* b = browser;
    c_.send(b, "", "Target.createBrowserContext", json::object(),
            [this, gen, b, createPage, alive = alive_](Result<json> r) {
              if (alive.expired() || browser != b) return;
              if (!r) {
                if (gen == generation_) setProblem(fmt::format("远程网站视图需要 Chromium 浏览器: {}", r.error().message()));
                return;
              }
              // Stored before the generation check because the context belongs to the view rather
              // than to one page; close() disposes of it.
              contextId = r->value("browserContextId", "");
              // "allowAndName" saves each file under its guid, which is the name detachView() uses
              // to delete finished downloads.
              c_.send(b, "", "Browser.setDownloadBehavior",
                      {{"behavior", "allowAndName"},
                       {"browserContextId", contextId},
                       {"downloadPath", b->downloads.path()},
                       {"eventsEnabled", true}});
              if (gen == generation_) createPage();
            });
    return;
  }
  createPage();
}

// The new page is held until Runtime.runIfWaitingForDebugger, which therefore goes last: the event
// domains, the file chooser interception, the size and the queued steps are all sent before the
// page may run.
void QNRemoteView::onAttached(const std::string& session) {
  sessionId = session;
  sendTo(session, "Page.enable", json::object());
  sendTo(session, "Network.enable", json::object());
  sendTo(session, "Inspector.enable", json::object());
  sendTo(session, "Page.setInterceptFileChooserDialog", {{"enabled", true}});
  // Frames of other sites run in processes of their own: attach them paused, like pages.
  sendTo(session, "Target.setAutoAttach", {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
  // A new session has neither a screencast nor a size override. Forgetting the old values makes
  // layoutView() send both again; kept values would make it believe nothing had changed.
  screencasting_ = false;
  lastMetrics_ = {};
  layoutView();
  // The queue is moved out first, so a step that ends up clearing whenAttached_ does not disturb
  // this loop. A step that calls onceAttached() runs at once, since sessionId is already set.
  auto steps = std::move(whenAttached_);
  whenAttached_.clear();
  for (auto& step : steps) step();
  sendTo(session, "Runtime.runIfWaitingForDebugger", json::object());
}

// Brings the page in line with the viewport and visible(). It sends only what differs from the
// last call, so it can be repeated freely, and it has to run after a change to anything visible()
// reads.
void QNRemoteView::layoutView() {
  if (sessionId.empty()) return;
  const bool show = visible();
  if (viewport) {
    PageRect r = placedRect(*viewport);
    if (!r.empty()) {
      // Rounds to whole pixels but never to zero: a width of 799.6 becomes 800 and a visible
      // sliver of 0.4 becomes 1.
      const int w = std::max(1, static_cast<int>(std::lround(r.width)));
      const int h = std::max(1, static_cast<int>(std::lround(r.height)));
      if (lastMetrics_ != std::pair{w, h}) {
        lastMetrics_ = {w, h};
        sendTo(sessionId, "Emulation.setDeviceMetricsOverride",
               {{"width", w}, {"height", h}, {"deviceScaleFactor", 1}, {"mobile", false}});
        // The running screencast was started with the old maximum size. Stopping it clears
        // screencasting_, so the block below starts it again with the new one if the page is still
        // shown.
        if (screencasting_) stopScreencast();
      }
    }
  }
  if (show && !screencasting_) {
    // Has to be set before pictureNow(), which does nothing while no screencast is running.
    screencasting_ = true;
    sendTo(sessionId, "Page.startScreencast",
           {{"format", "jpeg"},
            {"quality", 80},
            {"maxWidth", lastMetrics_.first},
            {"maxHeight", lastMetrics_.second},
            {"everyNthFrame", 1}});
    pictureNow();
  } else if (!show && screencasting_) {
    stopScreencast();
  }
  // Focus emulation was switched on by the "focus" action; a hidden page must not go on behaving
  // as the focused one.
  if (!show && focusEmulated_) {
    focusEmulated_ = false;
    sendTo(sessionId, "Emulation.setFocusEmulationEnabled", {{"enabled", false}});
  }
}

// Asks for one picture at once instead of waiting for the next screencast frame. The reply is used
// only if generation, session, frame count and size are what they were at the request; otherwise
// an old picture could replace a newer one in lastFrame.
void QNRemoteView::pictureNow() {
  if (!screencasting_ || sessionId.empty()) return;
  const uint64_t gen = generation_;
  const uint64_t seen = screencastFrames_;
  const std::string session = sessionId;
  const auto size = lastMetrics_;
  sendTo(session, "Page.captureScreenshot", {{"format", "jpeg"}, {"quality", 80}},
         [this, gen, seen, session, size, alive = alive_](Result<json> r) {
           if (alive.expired() || gen != generation_ || session != sessionId || !screencasting_ || !r) return;
           // A frame of the screencast that came meanwhile is as new as this picture, and a
           // picture of another placement's size is no longer the view.
           if (screencastFrames_ != seen || lastMetrics_ != size) return;
           auto bytes = Base64Decode(r->value("data", ""));
           if (!bytes || bytes->empty()) return;
           RemoteFrame frame;
           frame.jpeg = std::move(*bytes);
           // The size override uses a scale factor of 1, so the page's size in CSS pixels is also
           // the size of the picture.
           frame.width = lastMetrics_.first;
           frame.height = lastMetrics_.second;
           deliverFrame(std::move(frame));
         });
}

void QNRemoteView::deliverFrame(RemoteFrame frame) {
  // The sinks are served before the frame is moved into lastFrame; the other way round they would
  // be handed a moved-from frame.
  for (auto& sink : c_.sinksOf(config.InstanceID)) sink(frame);
  lastFrame = std::move(frame);
}

// Also drops lastFrame, so that no picture of a hidden page or of an earlier size is kept.
void QNRemoteView::stopScreencast() {
  screencasting_ = false;
  lastFrame.reset();
  sendTo(sessionId, "Page.stopScreencast", json::object());
}

// Called for a main-frame request the policy lets through, once per navigation: redirect hops do
// not count, so a load with two redirects takes documentID from 4 to 5, not to 7. The new number
// makes automate() calls still waiting on the previous document answer with a navigation change.
// navInFlight_ is what later allows Page.frameStoppedLoading to report "ready".
void QNRemoteView::navigationStarted() {
  beforeNavigation_ = {state, error, documentID};
  documentID += 1;
  navigationRejected = false;
  state = "loading";
  error.clear();
  failedURL_.clear();
  navInFlight_ = true;
}

void QNRemoteView::loadEntry() {
  // The step sits in the view's own queue and so cannot outlive it, which is why capturing this
  // without alive_ is enough.
  onceAttached([this] { sendTo(sessionId, "Page.navigate", {{"url", config.URL}}); });
}

// Takes the history, the back and forward flags and the title from the browser's list, all in the
// reply; right after the call the members still hold the old values.
void QNRemoteView::refreshHistory() {
  const uint64_t gen = generation_;
  sendTo(sessionId, "Page.getNavigationHistory", json::object(), [this, gen, alive = alive_](Result<json> r) {
    if (alive.expired() || gen != generation_ || !r) return;
    history = r->value("entries", json::array());
    historyIndex = r->value("currentIndex", -1);
    // The blank page the view starts from is no entry of the site's history: when the
    // browser kept it (its first document committed before ours replaced it), the history is
    // cut to the current entry, so the site's first page counts as the only one (it may then
    // close its own window, as a page of a fresh window may).
    if (historyIndex > 0 && historyIndex < static_cast<int>(history.size())) {
      bool onlyBlank = true;
      // With entries [about:blank, A] and index 1, everything before A is blank, so the list
      // becomes [A] with index 0 and both directions are off. With [about:blank, A, B] and index
      // 2, A is not blank, the list stays whole and going back is possible.
      for (int i = 0; i < historyIndex; ++i) onlyBlank = onlyBlank && history[i].value("url", "") == "about:blank";
      if (onlyBlank && history[historyIndex].value("url", "") != "about:blank") {
        sendTo(sessionId, "Page.resetNavigationHistory", json::object());
        history = json::array({history[historyIndex]});
        historyIndex = 0;
      }
    }
    // The blank page every view starts with is no place to go back to.
    canGoBack = false;
    for (int i = 0; i < historyIndex && i < static_cast<int>(history.size()); ++i) {
      if (history[i].value("url", "") != "about:blank") canGoBack = true;
    }
    // The index is -1 when there is no current entry. Without the first test, -1 + 1 < 1 would
    // claim a forward entry in a list of one.
    canGoForward = historyIndex >= 0 && historyIndex + 1 < static_cast<int>(history.size());
    // The browser keeps each entry's title as the page set it.
    if (historyIndex >= 0 && historyIndex < static_cast<int>(history.size())) {
      const std::string title = history[historyIndex].value("title", "");
      // An entry without a title keeps the title known so far.
      if (!title.empty()) pageTitle = title;
    }
  });
}

// ---- Automation ----

namespace {
constexpr const char* kAutomationWorld = "quarnel-automation";
}  // namespace

// Runs a script in the page and puts the outcome in slot. The documentId parameter is the document
// the caller means, while the member documentID is the one shown now; they must agree both here
// and when the script has answered.
void QNRemoteView::automate(uint64_t documentId, const std::string& adapterId, const std::string& script,
                            const json& payload, const std::shared_ptr<automation::RemoteAutomationSlot>& slot) {
  if (submissionBlocked) return slot->Set(automation::kBrowserSubmissionBlocked);
  if (documentID != documentId || state != "ready" || sessionId.empty()) return slot->Set(automation::kBrowserNavigationChanged);
  if (!automation::automationPageAllowed(adapterId, pageURL, config.URL, config.AllowedOrigins)) {
    return slot->Set(automation::kBrowserDomainDenied);
  }
  auto function = automation::automationFunction(script, payload);
  if (!function) return slot->Set(automation::kBrowserPayloadInvalid);
  json arguments = json::array();
  // Values are passed by position in the payload's key order, so {"a": 1, "b": 2} becomes the
  // arguments 1 and 2. The function text has to take its parameters in that order.
  for (const auto& [key, value] : payload.items()) arguments.push_back({{"value", value}});
  // The answer step: the view must still be the document the script ran in.
  const uint64_t gen = generation_;
  const std::string session = sessionId;
  // Repeats the checks made at the start, because the page can navigate while the script is
  // awaited. alive_ comes first since the other tests read members, and a blocked submission comes
  // before the navigation tests so that it is reported as itself.
  auto answer = [this, gen, session, documentId, adapterId, slot, alive = alive_](const Result<json>& reply) {
    if (alive.expired()) return slot->Set(automation::kBrowserNavigationChanged);
    if (submissionBlocked) return slot->Set(automation::kBrowserSubmissionBlocked);
    if (gen != generation_ || session != sessionId || documentID != documentId || state != "ready" ||
        !automation::automationPageAllowed(adapterId, pageURL, config.URL, config.AllowedOrigins)) {
      return slot->Set(automation::kBrowserNavigationChanged);
    }
    slot->Set(automation::automationAnswer(reply));
  };
  // Renderer commands are never watched: a script that never answers leaves the call to its
  // time-out and the browser running.
  auto callIn = [this, session, function = std::move(*function), arguments = std::move(arguments), answer,
                 alive = alive_](int64_t context) {
    // awaitPromise holds the reply until an asynchronous script settles, returnByValue brings back
    // JSON instead of a handle to an object in the page, and userGesture false keeps the script
    // from passing for a user's click.
    sendTo(session, "Runtime.callFunctionOn",
           {{"functionDeclaration", function},
            {"executionContextId", context},
            {"arguments", arguments},
            {"awaitPromise", true},
            {"returnByValue", true},
            {"userGesture", false}},
           [this, answer, alive](Result<json> reply) {
             // A world the page took away (document.open keeps the document id) is made anew
             // by the next call.
             if (!reply && !alive.expired()) automationWorld_ = {};
             answer(reply);
           });
  };
  // An execution context id means something only within its session and document, so all three are
  // compared. A reset automationWorld_ has context 0 and fails the test.
  if (automationWorld_.session == session && automationWorld_.document == documentID && automationWorld_.context != 0) {
    callIn(automationWorld_.context);
    return;
  }
  // A world of our own in the main frame, made once per document: the page's scripts cannot
  // reach its prototypes or its globals.
  sendTo(session, "Page.createIsolatedWorld", {{"frameId", targetId}, {"worldName", kAutomationWorld}},
         [this, session, doc = documentID, callIn, answer, alive = alive_](Result<json> r) {
           // A protocol error is passed on as it is; a reply that succeeded but carries no context
           // id is turned into a failure. If the view is gone, answer() deals with that itself.
           if (alive.expired() || !r || !r->contains("executionContextId")) {
             return answer(r ? Result<json>(Fail(automation::kBrowserOperationFailed)) : r);
           }
           const int64_t context = (*r)["executionContextId"].get<int64_t>();
           automationWorld_ = {session, doc, context};
           callIn(context);
         });
}

// ---- Actions ----

void QNRemoteView::perform(const std::string& action) {
  if (action == "prefill-begin") {
    if (config.AutomationProfile == "form-prefill-v1") {
      // While this is set, onRequestPaused() and Page.windowOpen turn down what would leave the
      // page and record it in submissionBlocked, which automate() reports. For other automation
      // profiles "prefill-begin" changes nothing.
      automating = true;
      submissionBlocked = false;
    }
  } else if (action == "prefill-end") {
    automating = false;
    submissionBlocked = false;
  } else if (action == "focus") {
    if (visible()) {
      // Remembered so that layoutView() can switch the emulation off when the page is hidden.
      focusEmulated_ = true;
      sendTo(sessionId, "Page.bringToFront", json::object());
      sendTo(sessionId, "Emulation.setFocusEmulationEnabled", {{"enabled", true}});
    }
  } else if (action == "back" || action == "forward") {
    // The browser's own list as it is now (ours may lag behind a navigation just made).
    const int step = action == "back" ? -1 : 1;
    const uint64_t gen = generation_;
    sendTo(sessionId, "Page.getNavigationHistory", json::object(), [this, gen, step, alive = alive_](Result<json> r) {
      if (alive.expired() || gen != generation_ || !r) return;
      const json entries = r->value("entries", json::array());
      // With a current index of 2, "back" aims at entry 1. A target outside the list or on a blank
      // page is ignored, so "back" from the site's first page does nothing.
      const int to = r->value("currentIndex", -1) + step;
      if (to >= 0 && to < static_cast<int>(entries.size()) && entries[to].value("url", "") != "about:blank") {
        sendTo(sessionId, "Page.navigateToHistoryEntry", {{"entryId", entries[to].value("id", 0)}});
      }
    });
  } else if (action == "reload") {
    state = "loading";
    if (targetId.empty()) {
      // The browser ended under the page: a new page loads the entry again.
      if (!installing_) installView();
      loadEntry();
    } else {
      onceAttached([this] { sendTo(sessionId, "Page.reload", json::object()); });
    }
  } else if (action == "home") {
    state = "loading";
    if (targetId.empty() && !installing_) installView();
    if (config.InitialRequest) {
      // The launch request serves once. It is copied before reset() destroys it, and the next
      // "home" loads the entry address instead.
      remoteweb::LaunchRequest launch = *config.InitialRequest;
      config.InitialRequest.reset();
      authorize(launch);
    } else {
      loadEntry();
    }
  } else if (action == "browser") {
    std::string url = pageURL.empty() || pageURL == "about:blank" ? config.URL : pageURL;
    if (allows(url)) {
      // Only host and url are captured, by value, so the task does not touch the view and needs no
      // alive_ check.
      auto host = c_.host();
      c_.task(
          [host, url] {
            if (auto st = host->OpenURL(url); !st) host->LogWarning("open in the browser: " + st.error().message());
          },
          [] {});
    }
  } else if (action == "clear-cache" || action == "clear-data") {
    clearData(action);
  }
}

// Starts the sign-in hand-off. The navigation leaves here as a plain GET; onRequestPaused()
// recognises it by authLaunchURL and turns it into the POST that carries the ticket. The flags
// must be set before Page.navigate is sent because that handler reads them. authPending stays set
// until the entry page answers or the sign-in fails.
void QNRemoteView::authorize(const remoteweb::LaunchRequest& launch) {
  authPending = true;
  navigationRejected = false;
  state = "loading";
  error.clear();
  authPostAllowed = true;
  authLaunchURL = launch.URL;
  authTicket_ = launch.Ticket;
  authPostToMake_ = true;
  if (targetId.empty() && !installing_) installView();
  onceAttached([this, url = launch.URL] { sendTo(sessionId, "Page.navigate", {{"url", url}}); });
}

// ---- Clearing ----

void QNRemoteView::clearData(const std::string& action) {
  // Clearing the cache goes ahead unasked; clear-data also ends sign-ins, so the user has to
  // confirm it first.
  if (action == "clear-cache") {
    clearDataConfirmed(action);
    return;
  }
  perform("focus");
  RemoteMessageDialog d;
  d.kind = "question";
  d.message = text("清除这个应用的网站数据？", "Clear this app\u2019s website data?");
  d.detail = text("这会退出网站账号，并删除网站保存的本地数据。", "This signs you out and removes data saved by this website.");
  const std::string cancel = text("取消", "Cancel");
  const std::string clear = text("清除网站数据", "Clear website data");
  d.buttons = {cancel, clear};
  // Cancel is both the default and the cancel button, so dismissing the dialog does not remove
  // anything.
  d.defaultButton = cancel;
  d.cancelButton = cancel;
  // Carries the pressed button from the first closure to the second. If the dialog fails, nothing
  // is written and the comparison with the clear button's text does not match.
  auto answer = std::make_shared<std::string>();
  auto host = c_.host();
  const uint64_t gen = generation_;
  c_.task(
      [host, d, answer] {
        auto r = host->MessageDialog(d);
        if (!r) {
          host->LogWarning("clear website data: " + r.error().message());
          return;
        }
        *answer = r->button;
      },
      [this, gen, answer, clear, alive = alive_] {
        if (alive.expired() || gen != generation_ || state == "closed" || *answer != clear) return;
        clearDataConfirmed("clear-data");
      });
}

void QNRemoteView::clearDataConfirmed(const std::string& action) {
  // Has to come first: it resets the old page's fields and raises generation_, after which
  // installView() fills them for the new page.
  detachView();
  state = "clearing";
  clearing_ = action;
  // A blank page of the same profile or context carries the removal; it becomes the view.
  installView();
  // Read after detachView() has raised it; a value taken earlier would make every check below
  // fail.
  const uint64_t gen = generation_;
  auto complete = [this, gen, action, alive = alive_] {
    if (alive.expired() || gen != generation_ || state == "closed") return;
    error.clear();
    // visible() is false while clearing_ is set, so it has to be emptied before layoutView() can
    // start the screencast.
    clearing_.clear();
    layoutView();
    // Removing the site's data also removed the sign-in, so a protected site waits for a new
    // authorization instead of loading its entry. Clearing only the cache goes straight back to
    // the entry page.
    if (action == "clear-data" && config.Authorization) {
      state = "authorization-required";
      return;
    }
    loadEntry();
  };
  // The steps are chained through their replies: first the cache, then for clear-data the stored
  // data of all origins, and only then complete(), so the entry page is not loaded before the
  // removal has been answered.
  onceAttached([this, gen, action, complete, alive = alive_] {
    sendTo(sessionId, "Network.clearBrowserCache", json::object(),
           [this, gen, action, complete, alive](Result<json>) {
             if (alive.expired() || gen != generation_) return;
             if (action != "clear-data") {
               complete();
               return;
             }
             sendTo(sessionId, "Storage.clearDataForOrigin", {{"origin", "*"}, {"storageTypes", "all"}},
                    [complete](Result<json>) { complete(); });
           });
  });
}

// ---- Ending ----

void QNRemoteView::detachView() {
  // Raised before anything else, so that replies to commands of the old page no longer count.
  generation_ += 1;
  for (auto& [guid, d] : downloads_) {
    // An unfinished download is cancelled in the browser; a finished one exists only as a file
    // named by its guid and is deleted from the download directory.
    if (!d.finished) {
      d.cancelledByUs = true;
      json params = {{"guid", guid}};
      if (!contextId.empty()) params["browserContextId"] = contextId;
      send("Browser.cancelDownload", params);
    } else if (browser != nullptr) {
      ::unlink(path::Join({browser->downloads.path(), guid}).c_str());
    }
  }
  downloads_.clear();
  if (!targetId.empty() && browser != nullptr) {
    // Marks the closing as ours. Otherwise onTargetGone() would close the whole view while
    // clearDataConfirmed() is only exchanging its page.
    closingTarget_ = true;
    send("Target.closeTarget", {{"targetId", targetId}});
    browser->byTarget.erase(targetId);
  }
  c_.forgetSessions(this);
  // Only what belongs to the page is reset from here on. browser, contextId and documentID stay,
  // so a new page can take over in the same context and document numbers are not used twice.
  installing_ = false;
  targetId.clear();
  sessionId.clear();
  frames.clear();
  frameSessions.clear();
  requestedNavigation.clear();
  mainDocumentRequests.clear();
  failedURL_.clear();
  offeredNames_.clear();
  whenAttached_.clear();
  navInFlight_ = false;
  screencasting_ = false;
  lastFrame.reset();
  focusEmulated_ = false;
  pageURL.clear();
  pageTitle.clear();
  history = json::array();
  historyIndex = -1;
  canGoBack = canGoForward = false;
}

void QNRemoteView::close() {
  if (state == "closed") return;
  detachView();
  if (browser != nullptr) {
    // Must be sent while browser is still set, because send() drops commands without one.
    if (!contextId.empty()) send("Target.disposeBrowserContext", {{"browserContextId", contextId}});
    browser->records.erase(this);
    RemoteBrowser* b = browser;
    // Cleared before releaseBrowser(), so nothing reached from that call can still send through
    // this view's pointer.
    browser = nullptr;
    c_.releaseBrowser(b);
  }
  contextId.clear();
  clearing_.clear();
  state = "closed";
}

void QNRemoteView::onTargetGone() {
  // The page closed its own window.
  if (!closingTarget_) close();
}

// Resets much the same as detachView() but sends nothing, as there is no browser left to answer.
// contextId goes too, since contexts end with their browser. pageURL is kept, so the status still
// names the page, and with targetId empty a later "reload" installs a new one.
void QNRemoteView::onBrowserEnded() {
  c_.forgetSessions(this);
  generation_ += 1;
  downloads_.clear();
  installing_ = false;
  targetId.clear();
  sessionId.clear();
  contextId.clear();
  frames.clear();
  frameSessions.clear();
  whenAttached_.clear();
  navInFlight_ = false;
  screencasting_ = false;
  lastFrame.reset();
  browser = nullptr;
  if (state != "closed") setProblem(text(kProcessExitedZh, kProcessExitedEn));
}

void QNRemoteView::refreshTitle() {
  if (targetId.empty() || browser == nullptr) return;
  const uint64_t gen = generation_;
  // The target id is captured as well, so a reply about an earlier page cannot set the title of
  // the present one.
  send("Target.getTargetInfo", {{"targetId", targetId}}, [this, gen, tid = targetId, alive = alive_](Result<json> r) {
    if (alive.expired() || gen != generation_ || tid != targetId || !r) return;
    const json& info = r->contains("targetInfo") ? (*r)["targetInfo"] : json::object();
    if (info.value("type", "") == "page") pageTitle = info.value("title", pageTitle);
  });
}

// Fields missing from info keep their present values.
void QNRemoteView::onTargetInfo(const json& info) {
  pageURL = info.value("url", pageURL);
  pageTitle = info.value("title", pageTitle);
}

// ---- The policy ----

void QNRemoteView::continueRequest(const std::string& requestId, const json& extra, bool response) {
  // extra holds the overrides for the request, and an empty object continues it unchanged. The
  // command goes out on the browser's own session, not the page's. The reply does not capture
  // this, so it may arrive after the view has gone.
  json params = extra;
  params["requestId"] = requestId;
  send(response ? "Fetch.continueResponse" : "Fetch.continueRequest", params, [requestId](const Result<json>& r) {
    if (!r) log::Warn("remote view: continue " + requestId + ": " + r.error().message());
  });
}

// The failure comes back as net::ERR_ABORTED, which the Network.loadingFailed branch ignores, so a
// problem set by the caller stays in place.
void QNRemoteView::refuseRequest(const std::string& requestId) {
  // "Aborted" keeps the current document; an error page would replace it.
  send("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
}

// Decides on a request the browser holds, at its request stage and again at its response stage. A
// held request waits until it is answered, so each path must end in exactly one continueRequest()
// or refuseRequest().
void QNRemoteView::onRequestPaused(const json& params, bool main) {
  const std::string requestId = params.value("requestId", "");
  // The conditional yields a temporary copy whose life the reference extends; it does not refer
  // into params.
  const json& request = params.contains("request") ? params["request"] : json::object();
  const std::string url = request.value("url", "");
  // The protocol marks the response stage by the presence of one of these two fields.
  if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
    // The name the response suggests for a download, as the site wrote it.
    const std::string disposition = responseHeader(params.value("responseHeaders", json::array()), "Content-Disposition");
    if (!disposition.empty()) {
      if (auto mt = net::ParseMediaType(disposition); mt && !mt->Param("filename").empty()) {
        // Keeps the map at 16 names or fewer: when it is full it is emptied before the next name
        // goes in.
        if (offeredNames_.size() >= 16) offeredNames_.clear();
        offeredNames_[remoteCanonicalURL(url)] = mt->Param("filename");
      }
    }
    // The response stage: the protected site's answers to its main frame.
    if (!main || !config.Authorization || params.contains("responseErrorReason")) {
      continueRequest(requestId, json::object(), true);
      return;
    }
    const int status = params.value("responseStatusCode", 0);
    // The hop's target is paused as a request of its own and meets the gates below there.
    if (isRedirect(status, params.value("responseHeaders", json::array()))) {
      continueRequest(requestId, json::object(), true);
      return;
    }
    if (status >= 400) {
      navigationRejected = true;
      authPending = false;
      // 401 and 403 mean the site denied access; 404 or 500, for example, count as a failed
      // sign-in.
      setProblem(status == 401 || status == 403 ? kAuthDenied : kAuthFailed);
      navInFlight_ = false;
      refuseRequest(requestId);
      return;
    }
    if (authPending) {
      // A sign-in succeeds only when the entry page itself answers. A 200 from another page, such
      // as a login form on the same origin, counts as a failure.
      if (!remoteEntryMatch(url, config.URL)) {
        navigationRejected = true;
        authPending = false;
        setProblem(kAuthFailed);
        navInFlight_ = false;
        refuseRequest(requestId);
        return;
      }
      authPending = false;
    }
    continueRequest(requestId, json::object(), true);
    return;
  }

  // Redirect hops name the request they came from. They must neither be rewritten into the
  // ticket's POST nor count as a new navigation.
  const bool redirect = params.contains("redirectedRequestId");
  std::string method = request.value("method", "GET");
  json extra = json::object();
  if (main && authPostToMake_ && !redirect && remoteCanonicalURL(url) == remoteCanonicalURL(authLaunchURL)) {
    // The hand-off's navigation becomes the ticket's POST.
    authPostToMake_ = false;
    method = "POST";
    json headers = json::array();
    if (request.contains("headers") && request["headers"].is_object()) {
      for (auto& [name, value] : request["headers"].items()) {
        // These two described the original request without the ticket; the new Content-Type is
        // added once below. The rest is copied because a header override replaces the whole list.
        if (EqualFold(name, "content-type") || EqualFold(name, "content-length")) continue;
        headers.push_back({{"name", name}, {"value", value.is_string() ? value.get<std::string>() : value.dump()}});
      }
    }
    headers.push_back({{"name", "Content-Type"}, {"value", "application/x-www-form-urlencoded"}});
    // The protocol expects postData in Base64.
    extra = {{"method", "POST"}, {"postData", Base64Encode("ticket=" + authTicket_)}, {"headers", headers}};
  }
  // 1. The sign-in gate.
  if (authPending) {
    // While the sign-in is pending, only main-frame requests to the entry's origin pass, and a
    // POST only once, to the launch address. If that POST is answered with a 302, the browser
    // follows with a GET and passes; a 307 repeats the POST and is refused, as authPostAllowed is
    // already false.
    const bool pass =
        main && remoteSameOrigin(url, config.URL) &&
        (method != "POST" || (authPostAllowed && remoteCanonicalURL(url) == remoteCanonicalURL(authLaunchURL)));
    if (!pass) {
      navigationRejected = true;
      setProblem(kAuthRedirectRejected);
      navInFlight_ = false;
      refuseRequest(requestId);
      return;
    }
    if (method == "POST") authPostAllowed = false;
  }
  // 2. The automation gate: nothing leaves the page while a form is being filled.
  if (automating) {
    const std::string frameId = params.value("frameId", "");
    auto reason = requestedNavigation.find(frameId);
    // A form sent with GET does not show in the method; only the reason noted from
    // Page.frameRequestedNavigation gives it away.
    const bool form =
        method == "POST" || (reason != requestedNavigation.end() && HasPrefix(reason->second, "formSubmission"));
    // In the main frame every navigation is refused, in a subframe only form submissions; its
    // other loads go on.
    if (main || form) {
      submissionBlocked = true;
      refuseRequest(requestId);
      return;
    }
  }
  // 3. Subframes of any origin.
  if (!main) {
    continueRequest(requestId);
    return;
  }
  // 4. The main frame: declared origins only.
  if (allows(url)) {
    // Every redirect hop is held against the declared origins, but it still belongs to the same
    // document.
    if (!redirect) navigationStarted();
    continueRequest(requestId, extra);
    return;
  }
  setProblem(text(kUndeclaredNavigationZh, kUndeclaredNavigationEn));
  navInFlight_ = false;
  refuseRequest(requestId);
}

// ---- Page events ----

void QNRemoteView::onPageEvent(const std::string& method, const json& params, const std::string& session) {
  // Frames of other sites report through sessions of their own, so some events count only when
  // they come from the page's session.
  const bool mainSession = session == sessionId;
  if (method == "Page.frameAttached") {
    frames.insert(params.value("frameId", ""));
  } else if (method == "Page.frameRequestedNavigation") {
    requestedNavigation[params.value("frameId", "")] = params.value("reason", "");
  } else if (method == "Page.frameNavigated") {
    const json& frame = params.contains("frame") ? params["frame"] : json::object();
    const std::string id = frame.value("id", "");
    // In Chromium a page's main frame has the same id as its target.
    if (mainSession && id == targetId) {
      // The protocol reports the fragment apart from the address, so the two are joined for
      // display while the policy check below uses the address alone.
      pageURL = frame.value("url", "") + frame.value("urlFragment", "");
      refreshHistory();
      // Documents that never reach the network (blank pages, blobs) cannot be paused: a
      // committed one that is not declared is the same problem. Error pages and our own
      // first blank page aside.
      const std::string url = frame.value("url", "");
      const bool ownBlank = url == "about:blank" && documentID == 0;
      if (!ownBlank && !HasPrefix(url, "chrome-error:") && !allows(url) && !navigationRejected) {
        setProblem(text(kUndeclaredNavigationZh, kUndeclaredNavigationEn));
      }
    } else if (!id.empty()) {
      frames.insert(id);
    }
  } else if (method == "Page.navigatedWithinDocument") {
    // Script history changes and jumps to an anchor keep the document, so documentID stays and
    // automation under way remains valid.
    if (params.value("frameId", "") == targetId) {
      pageURL = params.value("url", pageURL);
      refreshHistory();
    }
  } else if (method == "Page.domContentEventFired" || method == "Page.loadEventFired") {
    if (mainSession) refreshHistory();
  } else if (method == "Page.frameStoppedLoading") {
    if (params.value("frameId", "") == targetId) {
      refreshHistory();
      if (mainSession) pictureNow();
    }
    // navInFlight_ is set only for navigations the policy let through, so the blank first page
    // does not make the view "ready". A load refused or failed meanwhile has left "loading" and
    // keeps its error.
    if (params.value("frameId", "") == targetId && navInFlight_) {
      navInFlight_ = false;
      if (!navigationRejected && state != "failed" && state == "loading") {
        state = "ready";
        error.clear();
      }
    }
  } else if (method == "Page.windowOpen") {
    const std::string url = params.value("url", "");
    if (automating) {
      submissionBlocked = true;
    } else if (allows(url)) {
      // A new window's address is opened in this page instead, as an ordinary navigation.
      sendTo(sessionId, "Page.navigate", {{"url", url}});
    } else {
      setProblem(text(kUndeclaredWindowZh, kUndeclaredWindowEn));
    }
  } else if (method == "Page.javascriptDialogOpening") {
    onDialog(params, session);
  } else if (method == "Page.fileChooserOpened") {
    onFileChooser(params, session);
  } else if (method == "Page.screencastFrame") {
    // The browser stops sending frames that are not acknowledged, so this goes out before decoding
    // can fail. The sessionId in params is the screencast's number, not the DevTools session
    // string.
    sendTo(session, "Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}});
    auto bytes = Base64Decode(params.value("data", ""));
    if (!bytes) return;
    RemoteFrame frame;
    frame.jpeg = std::move(*bytes);
    if (params.contains("metadata")) {
      frame.width = static_cast<int>(std::lround(params["metadata"].value("deviceWidth", 0.0)));
      frame.height = static_cast<int>(std::lround(params["metadata"].value("deviceHeight", 0.0)));
    }
    // Makes a picture still under way from pictureNow() count as outdated.
    screencastFrames_ += 1;
    deliverFrame(std::move(frame));
  } else if (method == "Inspector.targetCrashed") {
    if (mainSession) {
      // The target and its session are kept, so a later "reload" goes to the same page. With
      // screencasting_ cleared, the next layoutView() starts the screencast again if the page is
      // shown.
      screencasting_ = false;
      navInFlight_ = false;
      setProblem(text(kProcessExitedZh, kProcessExitedEn));
    }
  } else if (method == "Network.requestWillBeSent") {
    if (mainSession && params.value("type", "") == "Document" && params.value("frameId", "") == targetId) {
      const json& request = params.contains("request") ? params["request"] : json::object();
      // Network.loadingFailed carries no address, so it is remembered here by request id.
      // Redirects reuse the id, which leaves the address of the last hop.
      mainDocumentRequests[params.value("requestId", "")] = request.value("url", "");
    }
  } else if (method == "Network.loadingFinished") {
    mainDocumentRequests.erase(params.value("requestId", ""));
  } else if (method == "Network.loadingFailed") {
    auto it = mainDocumentRequests.find(params.value("requestId", ""));
    if (it == mainDocumentRequests.end()) return;
    const std::string failed = it->second;
    mainDocumentRequests.erase(it);
    const std::string why = params.value("errorText", "");
    // net::ERR_ABORTED is a cancelled load (ours, or one replaced by another): no problem.
    if (params.value("canceled", false) || why == "net::ERR_ABORTED" || navigationRejected) return;
    navInFlight_ = false;
    // The network error text becomes the message, and failedURL_ lets statusObject() name the
    // address that was asked for until the next navigation clears it.
    setProblem(why);
    failedURL_ = failed;
  }
}

}  // namespace quarnel::webapps::remote

// The application object's side of browser automation: the session of each web-app instance,
// its owner check and watcher, and the operations that open, place, reload, close and fill it.
#include "app/operations/browser.h"

#include <algorithm>
#include <array>

#include "app/app.h"
#include "app/bind_args.h"
#include "app/launch/assets.h"
#include "base/paths.h"
#include "base/secret_bytes.h"
#include "base/time.h"
#include "engine/engine.h"
#include "packages/manifest/browser.h"
#include "packages/package_manager.h"
#include "webapps/automation/form_prefill.h"
#include "webapps/automation/mdac_fill.h"
#include "webapps/automation/mdac_registration.h"
#include "webapps/automation/prefill_fill.h"
#include "webapps/remote/remote_web.h"
#include "webapps/web/service_manager.h"

namespace quarnel::app {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMDACProfile = packages::kMDACRegistrationProfile;
constexpr std::string_view kPrefillProfile = packages::kFormPrefillProfile;
// One limit covers a whole fill, the wait for the page as well as the filling: if the page takes
// 10 s to become ready, 25 s are left to fill it.
constexpr auto kFillLimit = 35s;
constexpr auto kBrowserPause = 150ms;
// How long the watcher sleeps between owner checks, so a withdrawn permission or a stopped service
// can go unnoticed by it for about a second. Operations that go through browserSession check for
// themselves and don't wait for it.
constexpr auto kWatchEvery = 1s;
// Status reads begun again because the session was replaced under them, at most.
constexpr int kStatusRounds = 3;

bool knownProfile(std::string_view p) { return p == kMDACProfile || p == kPrefillProfile; }

}  // namespace

// Empty strings and a missing result are left out, while total, open and phase are written even
// when they are 0, false or blank. A closed session therefore has "open": false and no "viewId",
// because update() blanks the id.
ordered_json BrowserAutomationStatus::toJSON() const {
  ordered_json out = ordered_json::object();
  if (!ViewID.empty()) out["viewId"] = ViewID;
  if (!Profile.empty()) out["profile"] = Profile;
  if (!Origin.empty()) out["origin"] = Origin;
  out["total"] = Total;
  out["open"] = Open;
  out["phase"] = Phase;
  if (!Code.empty()) out["code"] = Code;
  if (Result) out["result"] = webapps::automation::mdacResultJSON(*Result);
  return out;
}

// The origin is worked out from the member pageURL, not from the parameter, which has been moved
// from by then. Members are initialised in the order they are declared, so pageURL must stay
// declared before origin, and stop_ before link_, whose callback uses it.
browserAutomationSession::browserAutomationSession(std::stop_token parent, std::string id_, std::string profile_,
                                                   std::string target_, std::string pageURL_, int total)
    : id(std::move(id_)),
      profile(std::move(profile_)),
      target(std::move(target_)),
      pageURL(std::move(pageURL_)),
      origin(webapps::automation::PrefillOrigin(pageURL)),
      link_(std::move(parent), std::function<void()>([this] { stop_.request_stop(); })),
      total_(total) {
  BrowserAutomationStatus s;
  s.Open = true;
  s.Phase = "loading";
  update(std::move(s));
}

browserAutomationSession::~browserAutomationSession() {
  // The watcher member is a jthread, whose destructor joins. Asking for the stop first keeps that
  // join from having to wait out a sleep of the watcher. A thread can't join itself, hence the
  // detach below.
  stop_.request_stop();
  // The watcher may hold the last reference: it then ends on its own.
  if (watcher.joinable() && watcher.get_id() == std::this_thread::get_id()) watcher.detach();
}

BrowserAutomationStatus browserAutomationSession::snapshot() {
  std::lock_guard lock(mu_);
  return status_;
}

// Replaces the whole status, so a Code or Result that the caller leaves unset is dropped. Callers
// fill in Open, Phase, Code and Result; the id, profile, origin and total are overwritten here
// from the session's own values, and the id is blank unless Open is set.
void browserAutomationSession::update(BrowserAutomationStatus s) {
  std::lock_guard lock(mu_);
  s.ViewID = s.Open ? id : "";
  s.Profile = profile;
  s.Origin = origin;
  s.Total = total_;
  status_ = std::move(s);
}

// Both copies are set: status_ for the next snapshot, total_ because update() takes the total from
// there. A prefill session is opened with 0 and gets its real count here once the request's fields
// are known.
void browserAutomationSession::setTotal(int total) {
  std::lock_guard lock(mu_);
  total_ = total;
  status_.Total = total;
}

uint64_t browserAutomationSession::documentID() {
  std::lock_guard lock(mu_);
  return documentID_;
}

void browserAutomationSession::setDocumentID(uint64_t id_) {
  std::lock_guard lock(mu_);
  documentID_ = id_;
}

// Folds the view's state into the stored status. "filling" is left alone because the running fill
// sets the next phase itself, and "failed" stays, with its code, until an update() replaces it, as
// a reload or a new fill does.
BrowserAutomationStatus browserAutomationSession::refresh(const std::string& state, uint64_t viewDocumentID) {
  std::lock_guard lock(mu_);
  if (status_.Phase != "filling" && status_.Phase != "failed") {
    if (state == "failed") {
      status_.Phase = "failed";
      status_.Code = kBrowserLoadFailed;
      status_.Result.reset();
    } else if ((documentID_ != 0 && documentID_ != viewDocumentID) || state == "loading") {
      // Example: a fill ended on document 7 with phase "review", and the view now reports document
      // 8. The result belongs to a page that is gone, so it is cleared and 8 is stored. Without
      // storing 8, each later read would find a difference again and the phase could never get
      // back to "ready".
      status_.Phase = "loading";
      status_.Code.clear();
      status_.Result.reset();
      documentID_ = viewDocumentID;
    } else if (status_.Phase == "loading" && state == "ready") {
      // Reached only from "loading", so a "review" or "manual" outcome survives further reads as
      // long as the view stays on the same document.
      status_.Phase = "ready";
    }
  }
  return status_;
}

// ---- owner and session ----

Result<liveLaunchInstance> App::browserOwner(const std::string& instanceID, const std::string& profile) {
  // The gate in front of the browser operations. It reads the launch, manifest, approval and
  // service state anew on each call, so a permission taken back while a page is open is refused at
  // the next operation or watcher round.
  auto eng = requireEngine();
  if (!eng) return Fail(kBrowserHostUnavailable);
  auto record = liveLaunch(instanceID);
  // The WebServices test belongs to this condition because the pointer is dereferenced further
  // down without another check.
  if (!record || !record->WebContext || record->WebContext->done() || !(*eng)->WebServices) {
    return Fail(kBrowserOwnerClosed);
  }
  auto manifest = (*eng)->Packages->LoadManifest(record->AppID);
  if (!manifest || !packages::BrowserAutomationAllowed(profile, *manifest)) return Fail(kBrowserPermissionDenied);
  // An open prefill page must still be what the manifest declares: if its target has vanished or
  // now has another address, the session is refused although the profile itself is still allowed.
  if (record->Browser && record->Browser->profile == kPrefillProfile) {
    auto target = packages::BrowserTarget(record->Browser->target, *manifest);
    if (!target || target->url != record->Browser->pageURL) return Fail(kBrowserPermissionDenied);
  }
  auto permissions = (*eng)->WebServices->Permissions(*manifest);
  if (!permissions || !permissions->approved) return Fail(kBrowserPermissionDenied);
  auto status = (*eng)->WebServices->Status(instanceID);
  if (!status || status->status != "ready") return Fail(kBrowserOwnerClosed);
  return std::move(*record);
}

Result<std::shared_ptr<browserAutomationSession>> App::browserSession(const std::string& instanceID,
                                                                      const std::string& profile) {
  auto owner = browserOwner(instanceID, profile);
  if (!owner) {
    // A failed owner check also ends the session, so no page stays open for an owner that lost its
    // right to it. The close result is ignored, since the caller needs the reason the owner was
    // refused. A session of the other profile is left alone, because AppsBrowserClose refuses a
    // profile that doesn't match.
    if (auto record = liveLaunch(instanceID); record && record->Browser) (void)AppsBrowserClose(instanceID, profile);
    return Fail(owner.error());
  }
  // An instance holds one session at a time, whichever the profile. Asking for the profile that
  // isn't open gives kBrowserClosed, not the other profile's session.
  if (owner->Browser && owner->Browser->live() && owner->Browser->profile == profile) return owner->Browser;
  return Fail(kBrowserClosed);
}

void App::closeBrowserSession(const std::shared_ptr<browserAutomationSession>& session) {
  if (!session) return;
  // Cancelling comes first so that a fill running on the session sees its end before the view
  // goes. Several paths can close the same session, such as the watcher, a replacement and an
  // explicit close; only a caller that gets true from takeViewClose() closes the view and records
  // "closed".
  session->cancel();
  if (!session->takeViewClose()) return;
  closeRemoteWebView(session->id);
  BrowserAutomationStatus closed;
  closed.Open = false;
  closed.Phase = "closed";
  session->update(std::move(closed));
}

bool App::browserViewLive(const std::string& viewID) {
  std::lock_guard lock(liveLaunchMu_);
  for (const auto& [id, launch] : liveLaunches_) {
    if (launch.Browser && launch.Browser->id == viewID && launch.Browser->live()) return true;
  }
  return false;
}

// Holds a weak reference while sleeping, so the watcher doesn't keep a dropped session alive. The
// strong one is taken for a single round and released before the next sleep.
void App::watchBrowserOwner(std::stop_token stop, const std::string& instanceID,
                            std::weak_ptr<browserAutomationSession> weak) {
  for (;;) {
    if (!SystemClock().SleepFor(kWatchEvery, stop)) break;
    auto session = weak.lock();
    if (!session) return;
    if (!session->live()) break;
    auto owner = browserOwner(instanceID, session->profile);
    // The owner being in order is not enough: the launch must still hold this very session. After
    // a replacement the new session has its own watcher, and this one closes the old session and
    // ends.
    if (owner && owner->Browser == session) continue;
    closeBrowserSession(session);
    std::lock_guard lock(liveLaunchMu_);
    // Clears the slot only if it still holds this session, since a new one may have been stored
    // meanwhile. The local reference is released after the lock, so if it is the last one the
    // session's destructor runs outside liveLaunchMu_.
    if (auto it = liveLaunches_.find(instanceID); it != liveLaunches_.end() && it->second.Browser == session) {
      it->second.Browser.reset();
    }
    return;
  }
  // Reached when the sleep was stopped or the session was no longer live. If another path has
  // already closed the view, this call changes nothing more.
  if (auto session = weak.lock()) closeBrowserSession(session);
}

Result<json> App::openBrowserTarget(const std::string& instanceID, const std::string& profile,
                                    const std::string& target, const std::string& pageURL, int total) {
  auto owner = browserOwner(instanceID, profile);
  if (!owner) return Fail(owner.error());
  auto viewID = newLaunchInstanceID(owner->AppID);
  if (!viewID) return Fail(webapps::automation::kBrowserUnavailable);

  std::shared_ptr<browserAutomationSession> session;
  std::shared_ptr<browserAutomationSession> replaced;
  {
    std::lock_guard lock(liveLaunchMu_);
    auto it = liveLaunches_.find(instanceID);
    // The owner was checked without the lock, so the launch may have ended or been started again
    // since. Comparing the contexts makes sure the session is tied to the launch that passed the
    // check.
    if (it == liveLaunches_.end() || it->second.WebContext != owner->WebContext) return Fail(kBrowserOwnerClosed);
    auto& current = it->second.Browser;
    // Opening the same page again reuses the live session and its view. A difference in profile,
    // target or address makes a new session, and the view id generated above is used only then.
    if (current && current->live() && current->profile == profile && current->target == target &&
        current->pageURL == pageURL) {
      session = current;
    } else {
      // The old session is only remembered here and closed after the lock is released, because
      // closing takes down a view and should not hold up other users of the launch table.
      replaced = current;
      session = std::make_shared<browserAutomationSession>(it->second.WebContext->token().stop_token(),
                                                           *viewID + ":browser", profile, target, pageURL, total);
      current = session;
      // The watcher gets the session's stop token and ignores the one the jthread passes in, so it
      // wakes when the session ends and not just when the thread object is destroyed.
      session->watcher = std::jthread([this, instanceID, weak = std::weak_ptr(session),
                                       stop = session->stopToken()](std::stop_token) {
        watchBrowserOwner(stop, instanceID, weak);
      });
    }
  }
  if (replaced) closeBrowserSession(replaced);

  std::unique_lock op(session->operation, std::try_to_lock);
  // Another call is opening, reloading or filling this same session. The caller gets the status as
  // it stands instead of waiting, which for a fill could take up to 35 s.
  if (!op.owns_lock()) return json(session->snapshot().toJSON());
  if (!session->live()) return Fail(kBrowserOwnerClosed);

  webapps::remote::remoteweb::Config c;
  std::string base;
  if (auto eng = requireEngine()) base = (*eng)->BaseDir;
  c.InstanceID = session->id;
  c.AppID = owner->AppID;
  c.Name = profile == kMDACProfile ? "MDAC" : "Form prefill";
  c.URL = pageURL;
  c.AllowedOrigins = {session->origin};
  c.Storage = "ephemeral";
  c.ProfileID = webapps::remote::remoteweb::ProfileID(base, owner->AppID + ":" + target);
  c.DataDir = path::Join({base, "remote_web", owner->AppID});
  c.Locale = currentLocale();
  c.AutomationProfile = profile;
  // If the view can't be opened, the session is also taken out of the launch. Left there, it would
  // be picked up by the next open as a live session without a view.
  if (auto st = openRemoteWebView(c); !st) {
    op.unlock();
    (void)AppsBrowserClose(instanceID, profile);
    return Fail(webapps::automation::kBrowserUnavailable);
  }
  // Opening the view runs without liveLaunchMu_, so the session may have been closed or replaced
  // meanwhile. Only the session still stored with the launch may be reported as open.
  auto again = browserSession(instanceID, profile);
  if (!again || *again != session || !session->live()) {
    op.unlock();
    closeBrowserSession(session);
    return Fail(kBrowserOwnerClosed);
  }
  return json(session->snapshot().toJSON());
}

// ---- operations ----

Result<json> App::AppsBrowserOpen(const std::string& instanceID, const std::string& profile) {
  if (profile != kMDACProfile) return Fail(kBrowserPermissionDenied);
  return openBrowserTarget(instanceID, profile, "mdac", std::string(webapps::automation::kMDACRegistrationURL),
                           static_cast<int>(webapps::automation::kMDACFields.size()));
}

Result<json> App::AppsBrowserOpenTarget(const std::string& instanceID, const std::string& targetID) {
  const std::string profile(kPrefillProfile);
  auto owner = browserOwner(instanceID, profile);
  if (!owner) return Fail(owner.error());
  auto eng = requireEngine();
  if (!eng) return Fail(kBrowserHostUnavailable);
  auto manifest = (*eng)->Packages->LoadManifest(owner->AppID);
  if (!manifest) return Fail(kBrowserPermissionDenied);
  // The caller names a target by id only; the address comes from the manifest, so an app can't
  // open a page it hasn't declared. The total starts at 0 because the fields are known only when a
  // prefill request arrives.
  auto target = packages::BrowserTarget(targetID, *manifest);
  if (!target) return Fail(kBrowserTargetDenied);
  return openBrowserTarget(instanceID, profile, target->id, target->url, 0);
}

Result<json> App::AppsBrowserStatus(const std::string& instanceID, const std::string& profile) {
  // Another page opened for the profile while the view's status was read replaces the session
  // and closes the one read: its "closed" is no answer for the profile, whose session is now
  // the new one (the page would take the pane down and show the new page's outcome nowhere).
  // The replacement stores the new session before it closes the old one, so a session still
  // the profile's after its status was taken was not closed when it was taken.
  for (int round = 0;; ++round) {
    auto session = browserSession(instanceID, profile);
    if (!session) return Fail(session.error());
    auto view = remoteWebStatus_ ? remoteWebStatus_((*session)->id) : webapps::remote::remoteweb::GetStatus((*session)->id);
    Result<json> answer = view ? Result<json>(json((*session)->refresh(view->State, view->DocumentID).toJSON()))
                               : Result<json>(Fail(kBrowserClosed));
    auto now = browserSession(instanceID, profile);
    // With kStatusRounds at 3, rounds 0 to 2 may start over and round 3 answers regardless, so
    // there are at most four reads. If the second lookup fails there is no new session to read,
    // and the answer already taken is returned.
    if (round < kStatusRounds && now && *now != *session) continue;
    return answer;
  }
}

Status App::AppsBrowserSetViewport(const std::string& instanceID, const std::string& viewID, const json& viewport) {
  std::shared_ptr<browserAutomationSession> current;
  {
    std::lock_guard lock(liveLaunchMu_);
    if (auto it = liveLaunches_.find(instanceID); it != liveLaunches_.end()) current = it->second.Browser;
  }
  if (!current) return Fail(kBrowserClosed);
  // The caller passes no profile, so it is taken from the stored session, and the full owner check
  // then runs with it. The id comparison below refuses a viewport meant for a view that has since
  // been replaced.
  auto session = browserSession(instanceID, current->profile);
  if (!session) return Fail(session.error());
  if (viewID != (*session)->id) return Fail(kBrowserClosed);
  auto parsed = webapps::remote::remoteweb::parseViewport(viewport);
  if (!parsed) return Fail(parsed.error());
  if (remoteWebPresent_) {
    auto normalized = webapps::remote::remoteweb::Normalize(*parsed);
    if (!normalized) return Fail(normalized.error());
    return remoteWebPresent_(viewID, *normalized);
  }
  return webapps::remote::remoteweb::Present(viewID, *parsed);
}

Status App::AppsBrowserAction(const std::string& instanceID, const std::string& profile, const std::string& action) {
  auto session = browserSession(instanceID, profile);
  if (!session) return Fail(session.error());
  // Only these two names are accepted from outside. "home", "prefill-begin" and "prefill-end" go
  // to the view as well, but only from browserFillRun, which relies on their order.
  if (action != "reload" && action != "focus") return Fail(kBrowserActionDenied);
  std::unique_lock op((*session)->operation, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kBrowserBusy);
  // A reload starts the status afresh, dropping the last code and result. This is also a way out
  // of "failed", which refresh() never leaves by itself.
  if (action == "reload") {
    BrowserAutomationStatus s;
    s.Open = true;
    s.Phase = "loading";
    (*session)->update(std::move(s));
  }
  return remoteWebAction_ ? remoteWebAction_((*session)->id, action) : webapps::remote::remoteweb::Action((*session)->id, action);
}

Status App::AppsBrowserClose(const std::string& instanceID, const std::string& profile) {
  if (!knownProfile(profile)) return Fail(kBrowserPermissionDenied);
  std::shared_ptr<browserAutomationSession> session;
  {
    std::lock_guard lock(liveLaunchMu_);
    if (auto it = liveLaunches_.find(instanceID); it != liveLaunches_.end()) {
      // A close for one profile must not take down the other's page. With no launch or no session
      // the call succeeds, so closing twice does no harm.
      if (it->second.Browser && it->second.Browser->profile != profile) return Fail(kBrowserClosed);
      session = std::move(it->second.Browser);
      it->second.Browser.reset();
    }
  }
  // The operation lock is not taken, so a close gets through during a fill: cancelling the session
  // ends the fill's context.
  closeBrowserSession(session);
  return Ok();
}

Result<webapps::automation::MDACResult> App::browserFillRun(
    const std::string& instanceID, const std::string& profile, const std::shared_ptr<browserAutomationSession>& session,
    const std::function<Result<webapps::automation::MDACResult>(const CancelToken&, uint64_t, const std::function<Status()>&)>& fill,
    bool prefill) {
  // Records the failure in the session and returns the same code, so the page polling the status
  // and the caller of the fill learn the same reason.
  auto fail = [&](const std::string& code) -> Result<webapps::automation::MDACResult> {
    BrowserAutomationStatus s;
    s.Open = true;
    s.Phase = "failed";
    s.Code = code;
    session->update(std::move(s));
    return Fail(code);
  };
  auto action = [&](const std::string& a) {
    return remoteWebAction_ ? remoteWebAction_(session->id, a) : webapps::remote::remoteweb::Action(session->id, a);
  };
  auto viewStatus = [&]() {
    return remoteWebStatus_ ? remoteWebStatus_(session->id) : webapps::remote::remoteweb::GetStatus(session->id);
  };
  auto current = [&]() -> bool {
    auto s = browserSession(instanceID, profile);
    return s && (!prefill || *s == session);
  };

  const CancelToken ctx = session->ctx().WithTimeout(kFillLimit);
  {
    BrowserAutomationStatus s;
    s.Open = true;
    s.Phase = "filling";
    session->update(std::move(s));
  }
  // The fill starts by sending the view home and then polls until it reports "ready", so that it
  // works on the expected page and not on wherever the user has gone since.
  if (!action("home")) return fail(kBrowserLoadFailed);
  // The fill's context ends by its time limit, or because the session ended under it.
  auto ended = [&] { return fail(session->live() ? kBrowserLoadTimeout : kBrowserOwnerClosed); };
  uint64_t documentID = 0;
  for (;;) {
    if (ctx.Done()) return ended();
    if (!current()) return fail(kBrowserOwnerClosed);
    auto view = viewStatus();
    if (!view || view->State == "failed" || view->State == "closed") return fail(kBrowserLoadFailed);
    if (view->State == "ready") {
      // A prefill needs exactly the declared address: with "/form" declared, ending up on
      // "/form?a=1" is refused. The other profile accepts what IsMDACRegistrationURL accepts.
      const bool right = prefill ? view->URL == session->pageURL : webapps::automation::IsMDACRegistrationURL(view->URL);
      if (!right) return fail(webapps::automation::kBrowserDomainDenied);
      // The id of the document that was checked goes to the fill, tying it to this page and not to
      // one loaded later.
      documentID = view->DocumentID;
      break;
    }
    if (!webapps::automation::mdacPause(ctx, kBrowserPause)) return ended();
  }
  // Sends "prefill-end" on each way out once "prefill-begin" has succeeded, including the failures
  // below. The end is set only after the begin, so a refused begin is not followed by an end. The
  // object must stay declared after the action lambda, which it uses while being destroyed.
  struct GateEnd {
    std::function<void()> end;
    ~GateEnd() {
      if (end) end();
    }
  } gate;
  if (prefill) {
    if (!action("prefill-begin")) return fail(webapps::automation::kBrowserOperationFailed);
    gate.end = [&] { (void)action("prefill-end"); };
  }
  auto check = [&]() -> Status {
    auto s = browserSession(instanceID, profile);
    if (!s || *s != session) return Fail(kBrowserOwnerClosed);
    return Ok();
  };
  auto result = fill(ctx, documentID, check);
  if (!result) {
    static constexpr std::array<std::string_view, 5> kept = {
        kBrowserOwnerClosed, webapps::automation::kBrowserDomainDenied, webapps::automation::kBrowserNavigationChanged,
        webapps::automation::kBrowserOperationTimeout, webapps::automation::kBrowserSubmissionBlocked};
    const std::string text = result.error().text();
    // Only known codes are passed on; other error texts become kBrowserOperationFailed. The fifth
    // entry, kBrowserSubmissionBlocked, counts for prefills only, so the other profile searches
    // just the first four.
    const bool keep = std::find(kept.begin(), kept.begin() + (prefill ? 5 : 4), text) != kept.begin() + (prefill ? 5 : 4);
    return fail(keep ? text : webapps::automation::kBrowserOperationFailed);
  }
  // A result is not recorded for a session that ended during the fill, because the status below
  // would mark it open again.
  if (!session->live()) return Fail(kBrowserOwnerClosed);
  session->setDocumentID(documentID);
  BrowserAutomationStatus s;
  s.Open = true;
  // A fill that ran but isn't fully OK is still a success for the caller: the phase becomes
  // "manual" and the result says what happened. The document id stored above lets refresh() notice
  // when the user moves on to another page.
  s.Phase = result->OK ? "review" : "manual";
  s.Code = result->Code;
  s.Result = *result;
  session->update(std::move(s));
  return result;
}

Result<json> App::AppsBrowserFill(const std::string& instanceID, const std::string& profile, std::string payload) {
  auto values = webapps::automation::ValidateMDACPayload(payload);
  // Wiped before the parse error is looked at, so this copy of the personal data is cleared on
  // both ways out. The guard below does the same for the parsed values when the function returns.
  WipeBytes(payload);
  if (!values) return Fail(values.error());
  struct Wipe {
    webapps::automation::MDACPayload& p;
    ~Wipe() { webapps::automation::wipeMDACPayload(p); }
  } wipe{*values};
  auto session = browserSession(instanceID, profile);
  if (!session) return Fail(session.error());
  std::unique_lock op((*session)->operation, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kBrowserBusy);
  auto result = browserFillRun(
      instanceID, profile, *session,
      [&](const CancelToken& ctx, uint64_t doc, const std::function<Status()>& check) {
        return webapps::automation::FillMDAC(ctx, (*session)->id, doc, *values, check);
      },
      false);
  if (!result) return Fail(result.error());
  return json(webapps::automation::mdacResultJSON(*result));
}

Result<json> App::AppsBrowserPrefill(const std::string& instanceID, std::string request) {
  auto parsed = webapps::automation::ParsePrefillRequest(request);
  WipeBytes(request);
  if (!parsed) return Fail(parsed.error());
  struct Wipe {
    webapps::automation::PrefillRequest& r;
    ~Wipe() { webapps::automation::wipePrefillValues(r); }
  } wipe{*parsed};
  const std::string profile(kPrefillProfile);
  // Opens the page itself, unlike AppsBrowserFill, which needs an open session. The open call has
  // released the operation lock by the time it returns, so it can be taken below.
  if (auto opened = AppsBrowserOpenTarget(instanceID, parsed->Target); !opened) return Fail(opened.error());
  auto session = browserSession(instanceID, profile);
  if (!session) return Fail(session.error());
  std::unique_lock op((*session)->operation, std::try_to_lock);
  if (!op.owns_lock()) return Fail(kBrowserBusy);
  // Another open may have replaced the session between the call above and the lock, and values
  // meant for one target must not go into another's page.
  if ((*session)->target != parsed->Target) return Fail(kBrowserTargetDenied);
  (*session)->setTotal(static_cast<int>(parsed->Fields.size()));
  auto result = browserFillRun(
      instanceID, profile, *session,
      [&](const CancelToken& ctx, uint64_t doc, const std::function<Status()>& check) {
        return webapps::automation::FillForm(ctx, (*session)->id, doc, (*session)->pageURL, check, *parsed);
      },
      true);
  if (!result) return Fail(result.error());
  return json(webapps::automation::mdacResultJSON(*result));
}

// The handlers capture this, so the application object must outlive the table. The viewport is
// handed on as raw JSON and its shape is checked only in AppsBrowserSetViewport.
void App::bindBrowserOperations(OperationTable& b) {
  using S = std::string;
  bindOperation<S, S>(b, "AppsBrowserOpen", [this](const S& id, const S& p) { return AppsBrowserOpen(id, p); });
  bindOperation<S, S>(b, "AppsBrowserOpenTarget",
                      [this](const S& id, const S& t) { return AppsBrowserOpenTarget(id, t); });
  bindOperation<S, S>(b, "AppsBrowserStatus", [this](const S& id, const S& p) { return AppsBrowserStatus(id, p); });
  bindOperation<S, S, json>(b, "AppsBrowserSetViewport", [this](const S& id, const S& view, const json& v) {
    return AppsBrowserSetViewport(id, view, v);
  });
  bindOperation<S, S, S>(b, "AppsBrowserAction",
                         [this](const S& id, const S& p, const S& a) { return AppsBrowserAction(id, p, a); });
  bindOperation<S, S>(b, "AppsBrowserClose", [this](const S& id, const S& p) { return AppsBrowserClose(id, p); });
  bindOperation<S, S, S>(b, "AppsBrowserFill",
                         [this](const S& id, const S& p, const S& payload) { return AppsBrowserFill(id, p, payload); });
  bindOperation<S, S>(b, "AppsBrowserPrefill",
                      [this](const S& id, const S& request) { return AppsBrowserPrefill(id, request); });
}

}  // namespace quarnel::app

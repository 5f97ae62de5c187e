// QNRemoteView: the record and controller of one remote web view, a page of a headless
// Chromium sized to the view's placement. It decides every navigation and main-frame
// response of the site, keeps the small state the host polls, performs the named actions,
// streams frames while visible, and answers the page's downloads, dialogs and file inputs
// through the host's dialogs. Everything here runs on the controller thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "webapps/automation/remote_automation.h"
#include "webapps/remote/input.h"
#include "webapps/remote/remote_web_records.h"

namespace quarnel::webapps::remote {

class RemoteViewController;
struct RemoteBrowser;

// One frame of a visible view: JPEG bytes and the page size they show (CSS pixels).
struct RemoteFrame {
  std::string jpeg;
  int width = 0;
  int height = 0;
};
// Gets frames on the controller thread; must not block.
using RemoteFrameSink = std::function<void(const RemoteFrame&)>;

// The answer of a copy or cut in a view: the text the site had selected, or the refusal's
// text. Shared by the waiting entry point and the controller's answer step; the first answer
// counts, one that comes after the wait gave up lands here and nobody reads it.
struct RemoteCopySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> answer;  // guarded by mu
  void Set(Result<std::string> r) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(r);
    }
    cv.notify_all();
  }
};
// The longest selection a copy hands to the interface.
inline constexpr size_t kRemoteCopyLimit = 1024 * 1024;

// Texts of the view.
inline constexpr const char* kUndeclaredNavigationZh = "此导航域名未在应用中声明，可通过浏览器访问。";
inline constexpr const char* kUndeclaredNavigationEn = "This navigation origin is not declared by the app.";
inline constexpr const char* kUndeclaredWindowZh = "新窗口的域名未在应用中声明。";
inline constexpr const char* kUndeclaredWindowEn = "The new window origin is not declared by the app.";
inline constexpr const char* kProcessExitedZh = "网站进程已退出，请刷新重试。";
inline constexpr const char* kProcessExitedEn = "The website process exited. Reload to try again.";
inline constexpr const char* kDownloadFailedZh = "下载失败。";
inline constexpr const char* kDownloadFailedEn = "The download failed.";
inline constexpr const char* kAuthRedirectRejected = "Website authorization redirect rejected";
inline constexpr const char* kAuthDenied = "Website authorization denied. Retry in Quarnel.";
inline constexpr const char* kAuthFailed = "Website authorization failed. Retry in Quarnel.";

class QNRemoteView {
  friend class RemoteViewController;

 public:
  QNRemoteView(RemoteViewController& controller, remoteweb::Config config);

  // ---- The record ----
  remoteweb::Config config;
  std::optional<remoteweb::Viewport> viewport;  // the last placement applied
  std::string state = "loading";
  std::string error;
  uint64_t documentID = 0;
  bool automating = false;
  bool submissionBlocked = false;
  bool authPending = false;
  bool authPostAllowed = false;
  std::string authLaunchURL;
  bool navigationRejected = false;
  // The newest frame of the running screencast, handed to a new subscriber at once (a still
  // page sends no more frames).
  std::optional<RemoteFrame> lastFrame;

  // ---- Operations ----
  // Makes the page (a new target in the record's browser or context) and places it.
  void installView();
  // Sizes the page to the placement and starts or stops its frames.
  void layoutView();
  void perform(const std::string& action);
  // Dispatches one event of the interface's viewer to the page: only while the view is
  // shown, keys and text only while it holds the keyboard focus. An error text or none.
  std::optional<std::string> input(const RemoteInput& event);
  // Copies (or cuts) the site's selection for the user's clipboard: the focused field's
  // selected text, else the document's selection, goes to the slot; then the page gets the
  // key press of the copy or cut, so the site sees its copy events and a cut removes the text.
  // Like keys, only while the view is shown and holds the keyboard focus.
  void copySelection(bool cut, const std::shared_ptr<RemoteCopySlot>& slot);
  // Checks the view for an automation call and runs the adapter's script in an isolated
  // world of its main frame; the slot gets the code or the answer (automation/remote_automation.h).
  void automate(uint64_t documentId, const std::string& adapterId, const std::string& script, const json& payload,
                const std::shared_ptr<automation::RemoteAutomationSlot>& slot);
  void authorize(const remoteweb::LaunchRequest& launch);
  bool allows(const std::string& url) const;
  void setProblem(const std::string& message);
  std::string text(const char* zh, const char* en) const;
  // Ends the record: its page and context closed, downloads cancelled, state "closed".
  void close();
  // Removes the page and everything tied to it; the record stays.
  void detachView();

  // ---- Readers ----
  bool visible() const;
  ordered_json statusObject() const;
  // Asks the browser for the page's title as it is now: a title the page sets itself is
  // announced by no event, so each status read brings it up to date for the next one.
  void refreshTitle();

  // ---- Browser side (controller thread) ----
  RemoteBrowser* browser = nullptr;
  std::string contextId;  // the ephemeral record's browser context
  std::string targetId;   // the page target; "" without a page
  std::string sessionId;  // its flat session once attached
  std::set<std::string> frames;         // frame ids of subframes seen
  std::set<std::string> frameSessions;  // sessions of out-of-process frames
  std::map<std::string, std::string> requestedNavigation;  // frame id -> reason of its last request
  std::map<std::string, std::string> mainDocumentRequests;  // Network request ids of main-frame documents -> URL

  // Page facts from events and browser-side answers (never from the page's renderer).
  std::string pageURL;
  std::string pageTitle;
  bool canGoBack = false;
  bool canGoForward = false;
  json history;  // Page.getNavigationHistory's entries
  int historyIndex = -1;

  // Handlers of the controller's routing.
  void onAttached(const std::string& session);
  void onPageEvent(const std::string& method, const json& params, const std::string& session);
  void onTargetInfo(const json& info);
  void onTargetGone();
  void onBrowserEnded();
  // A paused document request of one of the record's frames; `main` for its main frame.
  void onRequestPaused(const json& params, bool main);
  void onDownloadBegin(const json& params);
  void onDownloadProgress(const json& params);

 private:
  struct Download {
    std::string guid;
    std::string name;         // the name the save dialog is preset to
    std::string destination;  // chosen by the user; "" while asked or cancelled
    bool asked = false;       // the dialog answered
    bool finished = false;    // the file is complete in the private folder
    bool cancelledByUs = false;
  };

  RemoteViewController& c_;
  // Answers and task completions hold the record weakly through this token.
  std::shared_ptr<char> token_ = std::make_shared<char>(0);
  std::weak_ptr<char> alive_ = token_;
  std::pair<int, int> lastMetrics_{0, 0};  // the page size last applied
  uint64_t generation_ = 0;  // grows at detach and close: late dialog answers are dropped
  bool closingTarget_ = false;
  bool installing_ = false;  // a page is being made (its target not yet known)
  bool navInFlight_ = false;  // a main-frame navigation started and not finished
  struct Before {
    std::string state, error;
    uint64_t documentID = 0;
  };
  std::optional<Before> beforeNavigation_;  // the view as the last navigation start found it
  bool authPostToMake_ = false;  // the next request to authLaunchURL is made the ticket POST
  std::string authTicket_;
  bool screencasting_ = false;
  uint64_t screencastFrames_ = 0;  // frames the screencast sent, counted to spot one after a picture was asked
  bool focusEmulated_ = false;
  std::string clearing_;  // "clear-cache" / "clear-data" while the data is removed
  // The address whose main-frame load failed, named by the status while the view is failed;
  // "" from the next navigation start.
  std::string failedURL_;
  // The file names that responses of the record's frames suggested in their
  // Content-Disposition, by URL, as the site wrote them (the browser's own suggestion has
  // folders flattened into the name already); taken by the download that follows.
  std::map<std::string, std::string> offeredNames_;
  // The isolated world automation scripts run in, for one document of one page session.
  struct AutomationWorld {
    std::string session;
    uint64_t document = 0;
    int64_t context = 0;
  };
  AutomationWorld automationWorld_;
  std::vector<std::function<void()>> whenAttached_;
  std::map<std::string, Download> downloads_;

  void send(const std::string& method, const json& params, std::function<void(Result<json>)> reply = {});
  void sendTo(const std::string& session, const std::string& method, const json& params,
              std::function<void(Result<json>)> reply = {});
  void onceAttached(std::function<void()> step);
  void navigationStarted();
  void loadEntry();
  void refreshHistory();
  void continueRequest(const std::string& requestId, const json& extra = json::object(), bool response = false);
  void refuseRequest(const std::string& requestId);
  void onDialog(const json& params, const std::string& session);
  void onFileChooser(const json& params, const std::string& session);
  void finishDownload(const std::string& guid);
  void clearData(const std::string& action);
  void clearDataConfirmed(const std::string& action);
  void stopScreencast();
  // Hands the subscribers a picture of the page as it is now. The screencast sends frames
  // only when the page repaints, and after a navigation it may follow the new document's
  // surface only from that document's next repaint: a page that draws once and then stays
  // still would otherwise stay pictured as the page before it. Asked when the screencast
  // starts and whenever a main-frame load finishes; dropped when a screencast frame came
  // first.
  void pictureNow();
  // Sends one frame to the view's subscribers and keeps it for the next one.
  void deliverFrame(RemoteFrame frame);
  void pasteFiles(const RemoteInput& event);
};

}  // namespace quarnel::webapps::remote

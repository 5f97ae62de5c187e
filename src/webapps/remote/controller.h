// The remote view controller: one thread that owns the view registry, every QNRemoteView
// record (each placed by its own placements), the Chromium processes and their DevTools sessions. It
// is an event loop: steps posted by the entry points run one at a time in arrival order,
// while DevTools answers and events are posted to it as they come. It never waits for an
// answer of the browser and never calls the host on its own thread (dialogs run as tasks
// of their own and post their answers back), so a page that hangs or keeps asking never
// holds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "packages/archive/temp_dir.h"
#include "webapps/automation/remote_automation.h"
#include "webapps/remote/cdp_browser.h"
#include "webapps/remote/remote_web_records.h"
#include "webapps/remote/view.h"
#include "webapps/remote/view_host.h"

namespace quarnel::webapps::remote {

// The queue of steps of the controller thread; shared with the tasks that post back to it,
// so a late answer after the controller stopped goes nowhere.
class RemoteMailbox {
 public:
  // False once closed (the step is dropped).
  bool Post(std::function<void()> step);
  // The next step, or none when `until` passed or the box closed and is empty.
  std::optional<std::function<void()>> Next(std::chrono::steady_clock::time_point until);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> steps_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// One Chromium: for a persistent data folder (its pages are the records of that profile),
// or the one for ephemeral records (a private temporary profile, each record a browser
// context of its own).
struct RemoteBrowser {
  std::string key;  // the data folder; "" for the ephemeral browser
  // Declared before cdp so that they are removed after it: the browser's end (cdp's
  // destructor reaps it) comes first, or a running Chromium would write into the folders
  // while they are removed and leave them behind.
  packages::TempDir profile;    // the ephemeral browser's profile
  packages::TempDir downloads;  // private folder the browser saves downloads into
  std::unique_ptr<CdpBrowser> cdp;
  bool ended = false;           // the pipe closed: its records failed
  std::set<std::string> ignoredTargets;         // pages that existed before our own, and popups
  std::map<std::string, json> parkedAttach;     // targetId -> attachedToTarget waiting to be claimed
  std::map<std::string, QNRemoteView*> byTarget;  // our page targets
  int pendingCreates = 0;                       // Target.createTarget sent, answer not yet seen
  std::set<QNRemoteView*> records;
};

struct RemoteViewControllerOptions {
  // The Chromium to run; empty: FindChromium.
  std::string chromium;
};

class RemoteViewController {
 public:
  RemoteViewController(std::shared_ptr<RemoteViewHost> host, RemoteViewControllerOptions options);
  // Closes every record, ends every browser and joins the thread.
  ~RemoteViewController();

  // Runs the step on the controller thread and waits for it; inline when called there.
  void Run(const std::function<void()>& step);
  // Queues the step without waiting; false when the controller stopped (the step is dropped).
  bool Post(std::function<void()> step) { return mailbox_->Post(std::move(step)); }
  bool OnThread() const { return std::this_thread::get_id() == thread_id_; }

  // ---- Entry-point steps (controller thread) ----
  std::optional<std::string> open(const std::string& configJSON);
  std::optional<std::string> present(const std::string& id, const remoteweb::Viewport& viewport);
  std::optional<std::string> status(const std::string& id);
  std::optional<std::string> action(const std::string& id, const std::string& name);
  std::optional<std::string> authorize(const std::string& id, const remoteweb::LaunchRequest& launch);
  void close(const std::string& id);
  std::optional<std::string> input(const std::string& id, const RemoteInput& event);
  void copy(const std::string& id, bool cut, const std::shared_ptr<RemoteCopySlot>& slot);
  // The automation call's check-and-start step: the slot gets a code at once, or the
  // script's answer when it comes.
  void automate(const std::string& id, uint64_t documentId, const std::string& adapterId, const std::string& script,
                const json& payload, const std::shared_ptr<automation::RemoteAutomationSlot>& slot);
  int subscribe(const std::string& id, RemoteFrameSink sink);
  void unsubscribe(int token);

  // ---- Used by the records (controller thread) ----
  const std::shared_ptr<RemoteViewHost>& host() const { return host_; }
  // The browser for a record's storage, started when needed; the start error as is.
  Result<RemoteBrowser*> browserFor(const remoteweb::Config& config);
  // Sends a command; the answer reaches `reply` on this thread. A browser already ended
  // answers at once with its error.
  void send(RemoteBrowser* browser, const std::string& session, const std::string& method, const json& params,
            std::function<void(Result<json>)> reply = {});
  // Runs `work` (which may block, e.g. on a dialog) on a task of its own; `done` runs
  // afterwards on this thread, unless the controller stopped.
  void task(std::function<void()> work, std::function<void()> done);
  // A browser without records is ended as a tree.
  void releaseBrowser(RemoteBrowser* browser);
  // Frame sinks of a record.
  std::vector<RemoteFrameSink> sinksOf(const std::string& id);
  // Drops the routing of a record's sessions (its page is gone or going).
  void forgetSessions(QNRemoteView* view);
  void OnAttached(RemoteBrowser* browser, const json& params, const std::string& parentSession);

 private:
  void Loop();
  void Tick();
  void OnEvent(RemoteBrowser* browser, const std::string& method, const json& params, const std::string& session);
  void OnEnded(RemoteBrowser* browser, const std::string& reason);
  QNRemoteView* ViewOfSession(const std::string& session);
  QNRemoteView* ViewOfFrame(RemoteBrowser* browser, const std::string& frameId);
  void OnRequestPaused(RemoteBrowser* browser, const json& params);
  void OnDownload(RemoteBrowser* browser, const std::string& method, const json& params);
  std::shared_ptr<QNRemoteView> Lookup(const std::string& id);
  std::optional<std::string> chromiumProblem();

  // Constant after construction.
  std::shared_ptr<RemoteViewHost> host_;
  RemoteViewControllerOptions options_;
  std::shared_ptr<RemoteMailbox> mailbox_ = std::make_shared<RemoteMailbox>();
  std::shared_ptr<std::atomic<int>> tasks_ = std::make_shared<std::atomic<int>>(0);

  // Controller thread only.
  std::map<std::string, std::shared_ptr<QNRemoteView>> registry_;  // instance id -> record
  std::vector<std::unique_ptr<RemoteBrowser>> browsers_;
  std::vector<std::unique_ptr<RemoteBrowser>> retiring_;  // ending as a tree
  std::map<std::string, RemoteBrowser*> sessionBrowser_;   // session -> browser
  std::map<std::string, QNRemoteView*> sessionView_;       // page and frame sessions -> record
  std::map<std::string, QNRemoteView*> downloadOwner_;     // download guid -> record
  std::map<int, std::pair<std::string, RemoteFrameSink>> sinks_;
  int nextSink_ = 1;
  std::optional<std::string> chromiumPath_;
  bool stopping_ = false;

  std::thread::id thread_id_;
  std::jthread thread_;
};

}  // namespace quarnel::webapps::remote

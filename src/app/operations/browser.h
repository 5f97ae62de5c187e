// Browser automation sessions: one outside page per web-app instance, opened in a remote view
// beside the app's frame, filled by the host's adapters and never submitted. The session's
// state is shared by the live-launch record, its watcher and the operations running on it,
// so a close during a fill never frees it under them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "base/json.h"
#include "webapps/automation/remote_automation.h"

namespace quarnel::app {

inline constexpr const char* kBrowserHostUnavailable = "BROWSER_HOST_UNAVAILABLE";
inline constexpr const char* kBrowserOwnerClosed = "BROWSER_OWNER_CLOSED";
inline constexpr const char* kBrowserPermissionDenied = "BROWSER_PERMISSION_DENIED";
inline constexpr const char* kBrowserTargetDenied = "BROWSER_TARGET_DENIED";
inline constexpr const char* kBrowserClosed = "BROWSER_CLOSED";
inline constexpr const char* kBrowserBusy = "BROWSER_BUSY";
inline constexpr const char* kBrowserActionDenied = "BROWSER_ACTION_DENIED";
inline constexpr const char* kBrowserLoadFailed = "BROWSER_LOAD_FAILED";
inline constexpr const char* kBrowserLoadTimeout = "BROWSER_LOAD_TIMEOUT";

// What the interface and the app see of a session.
struct BrowserAutomationStatus {
  std::string ViewID;   // "viewId", left out when empty
  std::string Profile;  // "profile", left out when empty
  std::string Origin;   // "origin", left out when empty
  int Total = 0;        // "total"
  bool Open = false;    // "open"
  std::string Phase;    // "phase": loading, ready, filling, review, manual, failed, closed
  std::string Code;     // "code", left out when empty
  std::optional<webapps::automation::MDACResult> Result;  // "result", left out when absent

  ordered_json toJSON() const;
};

class browserAutomationSession {
 public:
  // A child of the owner's context `parent`: ending that ends the session.
  browserAutomationSession(std::stop_token parent, std::string id, std::string profile, std::string target,
                           std::string pageURL, int total);
  ~browserAutomationSession();
  browserAutomationSession(const browserAutomationSession&) = delete;
  browserAutomationSession& operator=(const browserAutomationSession&) = delete;

  const std::string id;       // "app-instance-<hex>:browser", the remote view's id
  const std::string profile;  // "form-prefill-v1" or "mdac-registration-v1"
  const std::string target;   // a manifest target id, or "mdac"
  const std::string pageURL;
  const std::string origin;

  CancelToken ctx() const { return CancelToken(stop_.get_token()); }
  std::stop_token stopToken() const { return stop_.get_token(); }
  bool live() const { return !stop_.stop_requested(); }
  void cancel() { stop_.request_stop(); }
  // True for the first caller only: the session's view is closed once, whoever ends it first
  // (the operation that replaced or closed it, its owner watcher, the launch's close).
  bool takeViewClose() { return !viewClosed_.exchange(true); }

  // A copy of the status, under mu.
  BrowserAutomationStatus snapshot();
  // Writes the status by the one rule: viewId only while open, profile, origin and total from
  // the session.
  void update(BrowserAutomationStatus s);
  void setTotal(int total);
  uint64_t documentID();
  void setDocumentID(uint64_t id);
  // Applies a view status to the phase (the status refresh); returns the new status.
  BrowserAutomationStatus refresh(const std::string& state, uint64_t viewDocumentID);

  // Held by the one operation in progress; only ever try-locked.
  std::mutex operation;
  // The owner watcher (started once the session is stored).
  std::jthread watcher;

 private:
  std::stop_source stop_;
  std::atomic<bool> viewClosed_{false};
  std::stop_callback<std::function<void()>> link_;
  std::mutex mu_;
  int total_ = 0;                   // guarded by mu_
  BrowserAutomationStatus status_;  // guarded by mu_
  uint64_t documentID_ = 0;         // guarded by mu_
};

}  // namespace quarnel::app

// The web-app hosting service: runs the backends of installed web apps under their sandbox,
// each behind a fixed loopback origin of its app whose proxy admits only the app's own
// pages, and stops them when their owner ends, on request, or when the backend exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/files.h"
#include "base/time.h"
#include "commands/sandbox.h"
#include "packages/manifest/record.h"
#include "runtimes/component_store.h"
#include "webapps/web/command.h"
#include "webapps/web/cookies.h"
#include "webapps/web/download.h"
#include "webapps/web/grants.h"
#include "webapps/web/service.h"
#include "webapps/web/setup.h"
#include "webapps/web/shared.h"

namespace quarnel::webapps::web {

// What Permissions reads: the stored profile and whether it holds for the manifest now.
struct WebPermissionState {
  WebPermissionProfile profile;
  bool approved = false;
};

class WebServiceManager {
 public:
  // Turns a prepared backend into the command that runs it under its sandbox.
  using BuildCommand = std::function<Result<commands::Command>(
      const webSandboxPolicy& policy, const std::string& executable, const std::vector<std::string>& args,
      const std::vector<std::string>& env)>;

  // baseDir: the engine's base directory; sink: receives events (may be null);
  // sandboxBinDir: looks up the folder of the sandbox tools (empty on this platform);
  // relayNetwork: whether app backends reach the network through the program's relay (no
  // effect here); buildCommand: buildWebSandboxCommand when empty.
  WebServiceManager(std::string baseDir, EventSink* sink, std::function<std::string()> sandboxBinDir,
                    bool relayNetwork, BuildCommand buildCommand = nullptr);
  ~WebServiceManager();
  WebServiceManager(const WebServiceManager&) = delete;
  WebServiceManager& operator=(const WebServiceManager&) = delete;

  // For tests: the wall clock of startedAt, and a readiness deadline that replaces the
  // manifest's.
  void SetClockForTest(Clock* clock) { clock_ = clock; }
  void SetReadinessDeadlineForTest(std::optional<std::chrono::milliseconds> d) { readinessOverride_ = d; }
  // For tests: picks the backend's port in place of a free one.
  void SetPortPickerForTest(std::function<Result<int>()> pick) { portPicker_ = std::move(pick); }
  // Requests of the instance waiting on another request's fetch (0 for an unknown id).
  int CacheWaitersForTest(const std::string& instanceID);

  // Starts an instance of the app in `appDir` and returns once its backend answers. The
  // instance stops when `owner` ends.
  Result<WebLaunchInfo> Start(const CancelToken& owner, const std::string& appDir, const std::string& instanceID,
                              const std::string& locale, const packages::Manifest& manifest,
                              const WebPermissionProfile& profile);
  // The instance's state with its output tail; "Web 应用实例已关闭" when none runs.
  Result<WebServiceStatus> Status(const std::string& instanceID);
  // The launch information of a running instance with a new one-time launch ticket, for
  // another frame of the same launch; "Web 应用实例已关闭" when none runs.
  Result<WebLaunchInfo> NewLaunchInfo(const std::string& instanceID);
  // ---- downloads (download.cpp) ----
  // Fetches `path` (a path with optional query, or an absolute URL on the app's origin) from
  // the instance's backend with the app's cookies; `name` is the suggested file name. Ten
  // minutes for the whole fetch, and the export limit (a backend could otherwise fill the
  // disk before the user is asked where to save).
  Result<WebDownload> Download(const std::string& instanceID, const std::string& path, const std::string& name);
  // The same for a chat archive: the export limit and thirty minutes.
  Result<WebDownload> DownloadWeChatArchive(const std::string& instanceID, const std::string& path,
                                            const std::string& name);
  // For tests: replaces the size limit of both (0: none).
  void SetDownloadLimitForTest(uint64_t limit) { downloadLimitOverride_ = limit; }

  // ---- shared-service requests (shared.cpp) ----
  // Posts the action with the JSON payload to the instance's declared shared service,
  // signing in first with a ticket from `ticket` when the instance has no session yet;
  // answers the service's JSON object ("应用未声明共享服务或实例已关闭" without either).
  Result<json> SharedRequest(const std::string& instanceID, const std::string& action, const std::string& payload,
                             const SharedTicketFunc& ticket);

  // Stops the instance; an unknown id is no error.
  ::quarnel::Status Stop(const std::string& instanceID);
  // Stops every instance of the app; the first error.
  ::quarnel::Status StopApp(const std::string& appID);
  // Refuses further starts, stops every instance and writes what the cookie jars still hold
  // unwritten; the first error.
  ::quarnel::Status Close();

  // ---- permission profiles (permissions.cpp) ----
  // <base>/web_runtime/permissions/<appId>.json; "无效的 appId" for an invalid id.
  Result<std::string> permissionPath(const std::string& appID) const;
  // The stored profile and whether it is approved: same fingerprint, grants that pass the
  // rules, and for a setup app a private copy that reads back. A missing file is an empty,
  // unapproved profile; read and decode errors are returned, rule failures only unapprove.
  Result<WebPermissionState> Permissions(const packages::Manifest& manifest);
  // Resolves the grants' links, checks them and writes {fingerprint, directories}; nothing
  // is written when a rule fails.
  ::quarnel::Status Approve(const std::map<std::string, std::string>& grants, const packages::Manifest& manifest);
  // The in-memory profile of a deferred-setup app that runs once without grants; else
  // "应用未声明延后导入设置". Stores nothing.
  Result<WebPermissionProfile> UnconfiguredProfile(const packages::Manifest& manifest);
  // Stops the app's instances, then deletes its profile (a missing one is no error); a
  // failed stop keeps the profile.
  ::quarnel::Status Revoke(const std::string& appID);

  // ---- JSON setup import (setup.cpp) ----
  // Reads and checks the chosen file and proposes its folders.
  Result<WebSetupPlan> PrepareJSONSetup(const std::string& path, const packages::Manifest& manifest);
  // The plan from a file already open (regular, at most 4 MiB, a JSON object, the key-bundle
  // shape when the setup asks for it).
  Result<WebSetupPlan> readJSONSetup(int fd, const std::string& name, const packages::Manifest& manifest);
  // The folders the setup rules find from the plan's file and hand-picked folders.
  std::map<std::string, std::string> inferSetupDirectories(const WebSetupPlan& plan,
                                                           const packages::Manifest& manifest);
  // The folder resolved and checked as a grant, holding every required path of the rule.
  Result<std::string> setupDirectoryPath(const std::string& folder, const packages::WebSetupDirectorySpec& rule);
  // Records a hand-picked folder for a declared data directory and infers the plan again.
  ::quarnel::Status SelectJSONSetupDirectory(WebSetupPlan* plan, const std::string& id, const std::string& folder,
                                             const packages::Manifest& manifest);
  // Checks the plan again, puts the private copy in place, then stores the grants (Approve).
  ::quarnel::Status ApproveJSONSetup(const WebSetupPlan* plan, const packages::Manifest& manifest);
  // A handle on <base>/app_data/<appId> opened from the base directory's handle without
  // following any link; with create, the folders are made (0700).
  Result<UniqueFD> setupPrivateRoot(const std::string& appID, bool create);
  // The private copy read back as a plan, held to the same rules as a chosen file.
  Result<WebSetupPlan> readSavedJSONSetup(const packages::Manifest& manifest);

  const std::string& baseDir() const { return baseDir_; }
  bool closed() const;
  bool relayNetwork() const { return relayNetwork_; }
  std::string sandboxBinDir() const { return sandboxBinDir_ ? sandboxBinDir_() : ""; }

  struct Instance;

 private:
  // The instance of the id, or nullptr. Takes mu_.
  std::shared_ptr<Instance> findInstance(const std::string& instanceID);
  ::quarnel::Status stopService(const std::shared_ptr<Instance>& svc);
  // The instance's launch information with a fresh ticket.
  static Result<WebLaunchInfo> launchInfo(Instance& svc);
  Result<WebDownload> download(const std::string& instanceID, const std::string& path, const std::string& name,
                               uint64_t limit, std::chrono::nanoseconds timeout);
  void reap(std::shared_ptr<Instance> svc);
  static bool portHeldByAnother(Instance& svc);
  Result<WebLaunchInfo> startInstance(const CancelToken& owner, const std::string& appDir,
                                      const std::string& instanceID, const std::string& locale,
                                      const packages::Manifest& manifest, const packages::WebRuntimeSpec& spec,
                                      const WebPermissionProfile& profile, runtimes::ExecutionComponentsHold hold,
                                      bool* portTaken);
  void emit(const std::shared_ptr<Instance>& svc);
  Result<WebLaunchInfo> launch(const std::shared_ptr<Instance>& svc, const std::string& appDir,
                               const packages::Manifest& manifest, const packages::WebRuntimeSpec& spec,
                               const WebPermissionProfile& profile);
  ::quarnel::Status probeReady(const std::shared_ptr<Instance>& svc, const packages::WebRuntimeSpec& spec);
  bool probeOnce(const std::shared_ptr<Instance>& svc, const std::string& readyPath, const CancelToken& ctx);
  // Runs fn on a thread of its own; the destructor waits for every such task.
  void spawnTask(std::function<void()> fn);
  // The app's cookie jar: loaded on its first start in this run, then kept.
  Result<std::shared_ptr<webCookieJar>> cookieJar(const std::string& appID);

  // Constant after construction.
  const std::string baseDir_;
  EventSink* const sink_;
  const std::function<std::string()> sandboxBinDir_;
  const bool relayNetwork_;
  BuildCommand buildCommand_;
  Clock* clock_ = nullptr;
  std::optional<std::chrono::milliseconds> readinessOverride_;
  std::function<Result<int>()> portPicker_;
  std::optional<uint64_t> downloadLimitOverride_;

  mutable std::mutex mu_;
  bool closed_ = false;                                        // guarded by mu_
  std::map<std::string, std::shared_ptr<Instance>> services_;  // guarded by mu_
  int tasks_ = 0;                                              // guarded by mu_
  // One jar per app for the manager's life, shared by the app's instances.
  std::map<std::string, std::shared_ptr<webCookieJar>> cookieJars_;  // guarded by mu_
  std::condition_variable tasksCv_;
};

}  // namespace quarnel::webapps::web

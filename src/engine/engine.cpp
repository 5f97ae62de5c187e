#include "engine/engine.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/private_files.h"
#include "base/secret_store.h"
#include "base/strings.h"
#include "data_bridge/local_apps.h"
#include "cloud/cloud_api.h"
#include "runtimes/runtime_root.h"
#include "runtimes/windows_maintenance.h"

#ifndef QUARNEL_VERSION
#define QUARNEL_VERSION "0.0.0"
#endif

namespace quarnel::engine {

namespace {

// The base directory and the folders New makes under it, in order.
const char* const kBaseSubdirs[] = {
    "runtimes", "apps",         "installed",    "jobs",         "staging",             "tmp",
    "system_entries", "ai_bridge", "phone_bridge", "data_bridge", "notification_bridge", "qnapp_signer",
};

// Closes a service and lets the test hook add its own failure.
Status closeWithHook(const EngineHooks& hooks, std::string_view name, Status closed) {
  if (!hooks.on_close) return closed;
  Status hooked = hooks.on_close(name);
  return JoinStatuses({closed, hooked});
}

// The Close operations New has recorded, in recording order, for unwinding.
class closeList {
 public:
  explicit closeList(const EngineHooks& hooks) : hooks_(hooks) {}

  void record(std::string_view name, std::function<Status()> close) {
    closes_.emplace_back(std::string(name), std::move(close));
  }

  // Closes everything recorded from the last to the first and joins the failures after the
  // failing step's error. Without close failures the step's error comes back unchanged.
  Error unwind(Error stepError) {
    std::vector<Error> errors{std::move(stepError)};
    for (auto it = closes_.rbegin(); it != closes_.rend(); ++it) {
      Status st = closeWithHook(hooks_, it->first, it->second());
      if (!st) errors.push_back(st.error());
    }
    closes_.clear();
    if (errors.size() == 1) return std::move(errors.front());
    return Error::Join(errors);
  }

 private:
  const EngineHooks& hooks_;
  std::vector<std::pair<std::string, std::function<Status()>>> closes_;
};

Status beforeCreate(const EngineHooks& hooks, std::string_view name) {
  return hooks.before_create ? hooks.before_create(name) : Ok();
}

}  // namespace

Result<std::unique_ptr<Engine>> New(std::string baseDir, EventSink* sink, EngineHooks hooks) {
  // 1. The base directory.
  if (baseDir.empty()) {
    auto def = DefaultBaseDir();
    if (!def) return Fail(def.error());
    baseDir = std::move(*def);
  }

  // 2. The base directory and its folders; the first failure stops everything.
  // Everything the program keeps is the user's alone (settings, indexes, logs, staged copies
  // of the user's files): the base folder and each of its folders are 0700, an older
  // installation's wider folders narrowed.
  if (auto st = EnsurePrivateDir(baseDir); !st) return Fail(st.error());
  for (const char* sub : kBaseSubdirs) {
    if (auto st = EnsurePrivateDir(path::Join({baseDir, sub})); !st) return Fail(st.error());
  }

  // Secret writes of an earlier run that a kill cut short leave temporary files in the store.
  if (auto swept = SecretStore(SecretStore::DefaultDir()).RemoveLeftovers(); !swept) {
    log::Warn("secret store: " + swept.error().text());
  }

  // 3. The managed runtime root, exported for child processes.
  runtimes::SetManagedRuntimeRoot(path::Join({baseDir, "runtimes"}));

  auto engine = std::make_unique<Engine>();
  engine->hooks_ = hooks;
  closeList closes(engine->hooks_);

  // 4. Package manager.
  if (auto st = beforeCreate(hooks, "packages"); !st) return Fail(st.error());
  auto packages = packages::NewPackageManager(baseDir);
  // Imports of apps with a local database of their own provision it through the data bridge.
  packages->SetLocalDatabasePreparer([baseDir](const std::string& appDir, const packages::Manifest& manifest) {
    return data_bridge::prepareInstalledAppLocalDatabase(baseDir, appDir, manifest);
  });

  // 5. Staged-file store.
  if (auto st = beforeCreate(hooks, "files"); !st) return Fail(closes.unwind(st.error()));
  auto files = std::make_unique<FileStore>(baseDir);
  files->setMaintenanceOptions(hooks.file_maintenance);
  closes.record("files", [p = files.get()] { return p->Close(); });

  // 6. Job runner.
  if (auto st = beforeCreate(hooks, "runner"); !st) return Fail(closes.unwind(st.error()));
  auto runner = NewRunner(baseDir, packages.get(), files.get(), sink);
  closes.record("runner", [p = runner.get()] { return p->Close(); });

  // 7. Canvas workspace.
  if (auto st = beforeCreate(hooks, "canvas"); !st) return Fail(closes.unwind(st.error()));
  auto canvasMade = canvas::NewCanvasService(baseDir, sink);
  if (!canvasMade) return Fail(closes.unwind(canvasMade.error()));
  std::unique_ptr<canvas::CanvasService> canvas = std::move(*canvasMade);
  closes.record("canvas", [p = canvas.get()] { return p->Close(); });

  // 8. The cloud API client; the connector registry follows its base.
  std::shared_ptr<cloud::CloudAPIClient> cloudClient = cloud::NewCloudAPIClient("", QUARNEL_VERSION);
  if (canvas && canvas->connectorManager() != nullptr) {
    canvas->connectorOps().SetConnectorRegistryBaseURL(cloudClient->BaseURL());
  }

  // 9. AI bridge (no Close).
  if (auto st = beforeCreate(hooks, "ai_bridge"); !st) return Fail(closes.unwind(st.error()));
  auto aiBridge = std::make_unique<ai_bridge::AIBridgeService>(baseDir, packages.get());

  // 10. Phone bridge.
  if (auto st = beforeCreate(hooks, "phone_bridge"); !st) return Fail(closes.unwind(st.error()));
  auto phoneBridge = phone_bridge::NewPhoneBridgeService(baseDir, sink);
  closes.record("phone_bridge", [p = phoneBridge.get()] { return p->Close(); });

  // 11. Data bridge.
  if (auto st = beforeCreate(hooks, "data_bridge"); !st) return Fail(closes.unwind(st.error()));
  // Its secrets are sealed under the installation's bridge sealing secret, kept in the
  // file secret store outside every synced folder.
  // The notification bridge seals its webhooks under the same secret with a label of its own.
  auto sealing = std::make_shared<const BridgeSealingSecret>(SecretStore(SecretStore::DefaultDir()));
  auto dataMade = data_bridge::NewDataBridgeService(baseDir, sealing, packages.get(), sink);
  if (!dataMade) return Fail(closes.unwind(dataMade.error()));
  std::unique_ptr<data_bridge::DataBridgeService> dataBridge = std::move(*dataMade);
  closes.record("data_bridge", [p = dataBridge.get()] { return p->Close(); });

  // 12. Notification bridge, attached to the runner and the file store.
  if (auto st = beforeCreate(hooks, "notification_bridge"); !st) {
    return Fail(closes.unwind(st.error()));
  }
  auto notifyMade = notify_bridge::NewNotificationBridgeService(baseDir, sealing, packages.get(), sink);
  if (!notifyMade) return Fail(closes.unwind(notifyMade.error()));
  std::unique_ptr<notify_bridge::NotificationBridgeService> notificationBridge = std::move(*notifyMade);
  closes.record("notification_bridge", [p = notificationBridge.get()] { return p->Close(); });
  notificationBridge->AttachRuntime(runner.get(), files.get());

  // 13. Package signer (no Close).
  if (auto st = beforeCreate(hooks, "signer"); !st) return Fail(closes.unwind(st.error()));
  auto signer = std::make_unique<packages::QNAppSignerService>(baseDir);

  // 14. Web-app service, with network relaying on.
  if (auto st = beforeCreate(hooks, "web_services"); !st) return Fail(closes.unwind(st.error()));
  auto webServices = std::make_unique<webapps::web::WebServiceManager>(
      baseDir, sink, [] { return runtimes::CommandSandboxBinDir(); }, true);
  closes.record("web_services", [p = webServices.get()] { return p->Close(); });

  // 15, 16. Background work that runs from the start.
  files->StartMaintenance(sink);
  runner->StartIndexRebuild();

  // 17. The record.
  engine->BaseDir = baseDir;
  engine->Packages = std::move(packages);
  engine->Files = std::move(files);
  engine->Runner = std::move(runner);
  engine->WebServices = std::move(webServices);
  engine->Canvas = std::move(canvas);
  engine->Cloud = std::move(cloudClient);
  engine->AIBridge = std::move(aiBridge);
  engine->PhoneBridge = std::move(phoneBridge);
  engine->DataBridge = std::move(dataBridge);
  engine->NotificationBridge = std::move(notificationBridge);
  engine->Signer = std::move(signer);

  // 18. Performance sampler, only when switched on.
  if (auto st = beforeCreate(hooks, "performance"); !st) return Fail(closes.unwind(st.error()));
  auto sampler = startPerformanceSampler(*engine);
  if (!sampler) return Fail(closes.unwind(sampler.error()));
  engine->performance = std::move(*sampler);

  return engine;
}

Status Engine::Close() {
  std::vector<Status> results;
  auto closeOne = [&](std::string_view name, auto& service) {
    if (service) results.push_back(closeWithHook(hooks_, name, service->Close()));
  };
  closeOne("performance", performance);
  closeOne("notification_bridge", NotificationBridge);
  closeOne("runner", Runner);
  closeOne("web_services", WebServices);
  closeOne("canvas", Canvas);
  closeOne("phone_bridge", PhoneBridge);
  closeOne("data_bridge", DataBridge);
  closeOne("files", Files);
  return JoinStatuses(results);
}

Result<JobInfo> Engine::RunJob(const CancelToken& cancel, const JobRequest& request) {
  if (!Runner) return Fail("任务执行器已关闭");
  return Runner->runWithOptions(cancel, false, false, request);
}

Status CloseEngine(Engine* engine) {
  if (engine == nullptr) return Ok();
  return engine->Close();
}

}  // namespace quarnel::engine

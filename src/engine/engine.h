// The engine: the root of the back end. New lays out the base directory, makes every
// service in a fixed order and wires them together; Close closes them in its own order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai_bridge/ai_bridge_service.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "canvas/canvas_service.h"
#include "data_bridge/data_bridge_service.h"
#include "engine/file_store.h"
#include "engine/performance.h"
#include "engine/runner.h"
#include "notify_bridge/notification_bridge_service.h"
#include "packages/package_manager.h"
#include "packages/signer.h"
#include "phone_bridge/phone_bridge_service.h"
#include "runtimes/default_dirs.h"
#include "webapps/web/service_manager.h"

namespace quarnel::cloud {
class CloudAPIClient;
}

namespace quarnel::engine {

// Observation points for tests. Each is called with the service's name: "packages",
// "files", "runner", "canvas", "ai_bridge", "phone_bridge", "data_bridge",
// "notification_bridge", "signer", "web_services", "performance".
struct EngineHooks {
  // Just before the service is made; an error fails that step with it.
  std::function<Status(std::string_view service)> before_create;
  // Right after the service's Close (also when New unwinds); an error counts as a failure
  // of that close.
  std::function<Status(std::string_view service)> on_close;
  // The clock and volume figures of the staged-file store's maintenance.
  MaintenanceOptions file_maintenance;
};

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the services in this order, every one whatever the others return: performance
  // sampler, notification bridge, job runner, web-app service, Canvas, phone bridge, data
  // bridge, file store. Absent services are skipped. Returns the failures joined, one per
  // line in that order, or none. The AI bridge and the signer have no Close.
  Status Close();

  // Runs one app command job through the runner and blocks until it has ended. The job's
  // input and work folders are kept after the run. The record and the runner's error come
  // back unchanged.
  Result<JobInfo> RunJob(const CancelToken& cancel, const JobRequest& request);

  // The services, owned for the life of the process; read directly by the application
  // object's operations.
  std::string BaseDir;
  std::unique_ptr<packages::PackageManager> Packages;
  std::unique_ptr<engine::FileStore> Files;
  std::unique_ptr<engine::Runner> Runner;
  std::unique_ptr<webapps::web::WebServiceManager> WebServices;
  std::unique_ptr<canvas::CanvasService> Canvas;
  std::unique_ptr<ai_bridge::AIBridgeService> AIBridge;
  std::unique_ptr<phone_bridge::PhoneBridgeService> PhoneBridge;
  std::unique_ptr<data_bridge::DataBridgeService> DataBridge;
  std::unique_ptr<notify_bridge::NotificationBridgeService> NotificationBridge;
  std::unique_ptr<performanceSampler> performance;
  std::unique_ptr<packages::QNAppSignerService> Signer;
  // The client of the maker's cloud API (the hosted MCP relay, the connector registry).
  std::shared_ptr<cloud::CloudAPIClient> Cloud;

 private:
  friend Result<std::unique_ptr<Engine>> New(std::string baseDir, EventSink* sink, EngineHooks hooks);
  EngineHooks hooks_;
};

// Makes the engine for the base directory ("" means DefaultBaseDir), handing the sink to
// every service that emits events. On a failure after the package manager, the services
// made so far are closed from the last to the first and the error reads: the failing
// step's message, then each failing close's message, one per line.
Result<std::unique_ptr<Engine>> New(std::string baseDir, EventSink* sink, EngineHooks hooks = {});

// Close of an absent engine does nothing and returns no error.
Status CloseEngine(Engine* engine);

// The default base directory (<home>/.quar-nel) and the documents data directory
// (<home>/Documents/QuarnelData). They live with the managed runtimes so that the Canvas
// and the runtime root, which sit below the engine, share the one definition.
using runtimes::DefaultBaseDir;
using runtimes::DefaultQuarnelDataDir;

}  // namespace quarnel::engine

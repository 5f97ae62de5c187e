#include "canvas/canvas_service.h"

#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "canvas/service/project.h"
#include "canvas/state/load.h"

namespace quarnel::canvas {

CanvasService::CanvasService(std::string baseDir, canvasStorageDirs dirs, EventSink* sink,
                             std::unique_ptr<commands::commandRuntimeExecutionService> commandRuntime,
                             mcp::CanvasMCPConfig config)
    : CanvasCore(std::move(config)),
      baseDir_(std::move(baseDir)),
      dirs_(std::move(dirs)),
      sink_(sink),
      commandRuntime_(std::move(commandRuntime)),
      connectorGate_(std::make_unique<CanvasConnectorGate>(*this)),
      connectorOps_(std::make_unique<CanvasConnectorOperations>(*this)),
      skills_(std::make_unique<CanvasSkills>(*this)),
      directories_(std::make_unique<CanvasProjectDirectories>(*this)),
      chat_(std::make_unique<CanvasChat>(*this)),
      callRecord_(std::make_unique<CanvasCallRecord>(*this, sink)),
      logPersister_(std::make_unique<CanvasLogPersister>(*this)),
      localMCPServer_(std::make_unique<CanvasMCPServer>(*this)),
      oauthServer_(std::make_unique<CanvasOAuthServer>(*this)),
      verification_(std::make_unique<CanvasPublicVerification>(*this)),
      workContext_(std::make_unique<CanvasWorkContext>(*this)),
      previews_(std::make_unique<CanvasPreviews>(*this)),
      fileTools_(std::make_unique<CanvasFileTools>(*this)),
      ingress_(std::make_unique<CanvasIngress>(*this)),
      proposals_(std::make_unique<CanvasProposals>(*this)),
      directoryMigration_(std::make_unique<CanvasDirectoryMigration>(*this)),
      projectFiles_(std::make_unique<CanvasProjectFiles>(*this)),
      saves_(std::make_unique<CanvasProjectSaves>(*this)),
      creation_(std::make_unique<CanvasProjectCreation>(*this)),
      tunnel_(std::make_unique<CanvasTunnel>(*this)) {}

CanvasService::~CanvasService() {
  // A service whose construction failed was never shared and has nothing to save.
  if (constructed_) (void)Close();
  callRecord_->stopCallRecordEmitter();
}

// StartConnectorRuntimeAsync lives with the Canvas's connector layer
// (canvas/service/connectors.cpp).

mcp::CanvasMCPConfig CanvasService::mcpConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

// ---- Construction steps ----

// loadSkillRegistry lives with the skills (canvas/service/skill_registry.cpp); loadState
// with the state loading (canvas/state/load.cpp); startStateWriter with the writer
// (canvas/state/writer.cpp); startLogPersister with the log persister
// (canvas/service/log_persister.cpp).

void CanvasService::seedProjectStateSnapshots() {
  std::unique_lock lock(mu_);
  for (const auto& [id, project] : projects_) projectStateSnapshots_[id] = sanitizeCanvasProjectForState(project);
}

// ---- Close ----

Status CanvasService::Close() {
  std::call_once(closeOnce_, [this] { closeResult_ = closeCanvasResources(); });
  return closeResult_;
}

Status CanvasService::closeCanvasResources() {
  // 1. From here on nothing new starts: MCP server, tunnel, previews, attachment server.
  {
    std::unique_lock lock(mu_);
    closing_ = true;
  }
  // The previews' keeper ends (the shutdown below stops every preview).
  previews_->stopPreviewKeeper();
  // 2. and 3.
  chat_->closeChatAssets();
  connectorGate_->cancelConnectorApprovals();

  std::vector<Status> results;
  // 4. The agent endpoint goes first, so no new connector call arrives.
  if (agentBridge_) results.push_back(agentBridge_->close());
  // 5. The command runtime stops every command it runs, before the connectors go.
  if (commandRuntime_) results.push_back(commandRuntime_->Close());
  // 6.
  if (connectorManager_) results.push_back(connectorManager_->Close());
  // The connector runtime's start-up task ends now that the manager's stop is requested.
  joinConnectorRuntimeTask();
  // 7. Previews, tunnel and MCP server stop and the state is saved, on a task of its own.
  Status saved;
  std::thread([this, &saved] { saved = localMCPServer_->shutdownMCPRuntime(); }).join();
  results.push_back(saved);
  // The stopped MCP servers' last handlers end now that mu_ is free.
  localMCPServer_->reapStoppedMCPServers();
  // 8. and 9.
  results.push_back(logPersister_->stopLogPersister());
  closeStateWriter();
  // 10. The call record's emitter thread lets out what is ready and ends; calls made after
  // this let their events out themselves.
  callRecord_->stopCallRecordEmitter();
  return JoinStatuses(results);
}

// The MCP runtime's shutdown lives with the local MCP server (canvas/mcp/control.cpp).

// stopLogPersister lives with the log persister (canvas/service/log_persister.cpp),
// closeStateWriter with the writer (canvas/state/writer.cpp).

// ---- Construction ----

Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink) {
  return NewCanvasService(baseDir, sink, CanvasServiceOptions{});
}

Result<std::unique_ptr<CanvasService>> NewCanvasService(const std::string& baseDir, EventSink* sink,
                                                        CanvasServiceOptions options) {
  // 1.
  auto dirs = resolveCanvasStorageDirs(baseDir);
  if (!dirs) return Fail(dirs.error());
  const std::string root = dirs->root;

  // 2. The Canvas root and its shared folders are ordinary user data (0755); the connectors
  // folder, which holds credentials, is made private by the connector manager. The global
  // skills and uploads folders are made with the others so that the layout is whole from
  // the start.
  std::vector<std::string> folders = {
      root,
      path::Join({root, "bin"}),
      path::Join({root, "project_state"}),
      dirs->projects,
      path::Join({root, "tmp"}),
  };
  if (sameCleanPath(root, path::Join({baseDir, "canvas"}))) folders.push_back(dirs->legacyProjects);
  folders.push_back(path::Join({root, "global_skills"}));
  folders.push_back(path::Join({root, "external_uploads"}));
  for (const auto& folder : folders) {
    if (auto st = MkdirAll(folder, 0755); !st) return Fail(st.error());
  }
  // State writes that a kill cut short leave their temporary files beside the targets.
  if (auto swept = removeCanvasStateLeftovers(root); !swept) log::Warn("Canvas state: " + swept.error().text());

  // 3.
  auto commandRuntime = commands::newCommandRuntimeExecutionService(baseDir);
  if (!commandRuntime) return Fail(commandRuntime.error());

  // 4.
  auto config = mcp::defaultCanvasMCPConfig();
  if (!config) {
    (void)(*commandRuntime)->Close();
    return Fail(config.error());
  }
  std::unique_ptr<CanvasService> service(
      new CanvasService(baseDir, std::move(*dirs), sink, std::move(*commandRuntime), std::move(*config)));
  if (options.clock != nullptr) service->clock_ = options.clock;
  service->writeStateFile_ = std::move(options.writeStateFile);
  service->ingress_->SetImportCAFile(std::move(options.importCAFile));
  service->oauthServer_->SetOAuthDocumentCAFile(std::move(options.oauthCAFile));
  auto fail = [&service](Error err) {
    (void)service->commandRuntime_->Close();
    return Fail(std::move(err));
  };

  // 5. and 6.
  if (auto st = service->skills_->loadSkillRegistry(); !st) return fail(st.error());
  if (auto st = service->loadState(); !st) return fail(st.error());

  // 7.
  CanvasService* self = service.get();
  auto manager = connectors::newCanvasConnectorManager(
      path::Join({root, "connectors"}), [self] { self->connectorGate_->handleConnectorRuntimeChanged(); });
  if (!manager) return fail(manager.error());
  service->connectorManager_ = std::move(*manager);

  // 8. and 9.
  service->seedProjectStateSnapshots();
  service->startStateWriter();

  // 10. The Canvas works without an agent endpoint; local agents then find none.
  auto bridge = connectors::newCanvasAgentBridge(self, baseDir);
  if (bridge) {
    service->agentBridge_ = std::move(*bridge);
  } else {
    log::Warn("Canvas agent endpoint unavailable: " + bridge.error().text());
  }

  // 11.
  service->logPersister_->startLogPersister();
  service->constructed_ = true;
  return service;
}

}  // namespace quarnel::canvas

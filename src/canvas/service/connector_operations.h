// The interface's management of connectors through the Canvas: the connector registry and
// instances, SSH hosts, connecting and installing, the speech connector's voices, settings and
// synthesis, cloud model services, and compute servers with their templates and recent runs.
// Each operation forwards to the connector manager; without a manager it fails with
// "Connector Manager 尚未初始化" and an empty snapshot unless noted. The forwards' snapshots
// are the manager's own (no pending approvals, tool-manifest version 0).
//
// Locks: none of its own and no state. The connector manager owns its own synchronization;
// the Full Access test (CanvasService::connectorFullAccess) takes the Canvas lock for reading
// and the speech operations take it for writing to find the current project, each released
// before the manager is called (see the lock order at the top of canvas/service/core.h).
#pragma once

#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "connectors/connector_manager.h"

namespace quarnel::canvas {

class CanvasService;

class CanvasConnectorOperations {
 public:
  explicit CanvasConnectorOperations(CanvasService& canvas);
  CanvasConnectorOperations(const CanvasConnectorOperations&) = delete;
  CanvasConnectorOperations& operator=(const CanvasConnectorOperations&) = delete;

  // ---- Connectors (connector_operations.cpp) ----

  // The connector manager that instance management goes through; null without one.
  connectors::canvasConnectorManager* ConnectorHub() const;
  // Hands the cloud API base to the registry; nothing without a manager.
  void SetConnectorRegistryBaseURL(std::string_view baseURL);
  // The manager's refresh with the pending approvals added.
  connectors::CanvasConnectorOperationResult RefreshConnectorRegistry(const CancelToken& cancel);
  connectors::CanvasConnectorOperationResult ConfigureConnector(const connectors::CanvasConnectorConfigRequest& request);

  // ---- Speech (tts_operations.cpp) ----

  // The speech connector's voice library and settings: each forwards to the connector
  // manager, failing with "Connector Manager 尚未初始化" without one (the settings read then
  // gives the defaults). Create and update take a local path to the reference recording
  // (empty on update: keep the reference); the token bounds the normalising program.
  Result<std::vector<connectors::CanvasTTSVoice>> ListTTSVoices(bool includeArchived);
  Result<connectors::CanvasTTSVoice> CreateTTSVoice(const CancelToken& cancel, std::string_view referencePath,
                                                    const connectors::CanvasTTSVoiceRequest& request);
  Result<connectors::CanvasTTSVoice> UpdateTTSVoice(const CancelToken& cancel, std::string_view referencePath,
                                                    const connectors::CanvasTTSVoiceRequest& request);
  Result<connectors::CanvasTTSVoice> DeleteTTSVoice(std::string_view voiceID);
  Result<connectors::CanvasTTSVoice> RestoreTTSVoice(std::string_view voiceID);
  Result<connectors::CanvasTTSVoice> PermanentlyDeleteTTSVoice(std::string_view voiceID);
  connectors::CanvasTTSSettings GetTTSSettings() const;
  Result<connectors::CanvasTTSSettings> SaveTTSSettings(const connectors::CanvasTTSSettings& settings);
  // Synthesis from the interface's form in the current project (connecting the speech
  // connector when it is not), its job, and its output files: read for playback or saved to
  // the destination the user chose in the save dialog (never a path from an app or agent).
  // A library voice's reference audio for playback.
  Result<connectors::CanvasConnectorJob> StartTTSSynthesis(const connectors::CanvasTTSSynthesisPreviewRequest& request);
  Result<connectors::CanvasConnectorJob> GetTTSSynthesisJob(std::string_view jobID);
  Result<connectors::CanvasTTSOutputPayload> ReadTTSOutput(std::string_view jobID, std::string_view outputPath);
  Status SaveTTSOutput(std::string_view jobID, std::string_view outputPath, std::string_view destination);
  Result<connectors::CanvasTTSOutputPayload> ReadTTSVoiceAudio(std::string_view voiceID);

  // ---- Instances, SSH, connecting and installing (connector_operations.cpp) ----

  connectors::CanvasConnectorOperationResult CreateSSHConnectorInstance(
      const connectors::CanvasConnectorConfigRequest& request);
  connectors::CanvasConnectorOperationResult DeleteSSHConnectorInstance(std::string_view instanceID);
  // Creating and deleting instances of the compute, cloud model and SSH connectors.
  connectors::CanvasConnectorOperationResult CreateConnectorInstance(
      std::string_view connectorID, const connectors::CanvasConnectorConfigRequest& request);
  connectors::CanvasConnectorOperationResult DeleteConnectorInstance(std::string_view instanceID);
  // Needs confirmed Full Access; failures are inside the result, never an error.
  connectors::CanvasSSHConnectionTestResult TestSSHConnector(const CancelToken& cancel, std::string_view instanceID);
  connectors::CanvasConnectorOperationResult TrustSSHConnectorHost(std::string_view instanceID,
                                                                   std::string_view fingerprint);
  // Needs confirmed Full Access (else the full connector list and FULL_ACCESS_REQUIRED, with
  // live sessions suspended); resumes interrupted compute jobs, then connects.
  connectors::CanvasConnectorOperationResult ConnectConnector(const CancelToken& cancel, std::string_view instanceID);
  connectors::CanvasConnectorOperationResult DisconnectConnector(std::string_view instanceID);
  // Needs confirmed Full Access, tested before anything else.
  connectors::CanvasConnectorOperationResult InstallConnector(const CancelToken& cancel, std::string_view connectorID);
  // Without a manager: "Connector Manager 不可用".
  connectors::CanvasConnectorOperationResult UninstallConnector(std::string_view connectorID);
  // ---- Cloud model services (cloud_connector_operations.cpp) ----
  // The save needs no Full Access; the check does, and answers every failure inside its
  // result.
  connectors::CanvasConnectorOperationResult SaveCloudConfig(const connectors::CanvasCloudConfigRequest& request);
  connectors::CanvasCloudConnectionTestResult CheckCloudConnection(const CancelToken& cancel,
                                                                   std::string_view instanceID);

  // ---- Compute servers, templates and recent runs (compute_operations.cpp) ----
  // Needs confirmed Full Access; failures are inside the result, never an error.
  connectors::CanvasComputeConnectionTestResult TestComputeConnector(const CancelToken& cancel,
                                                                     std::string_view serverID);
  connectors::CanvasConnectorOperationResult SaveComputeTemplate(std::string_view serverID,
                                                                 const connectors::CanvasComputeTemplate& tmpl);
  connectors::CanvasConnectorOperationResult SetComputeTemplateEnabled(std::string_view serverID,
                                                                       std::string_view templateID, bool enabled);
  connectors::CanvasConnectorOperationResult DeleteComputeTemplate(std::string_view serverID,
                                                                   std::string_view templateID);
  // Both need confirmed Full Access.
  Result<std::vector<connectors::CanvasComputeRecentRun>> ListComputeRecentRuns(const CancelToken& cancel,
                                                                                std::string_view serverID, int limit);
  Result<connectors::CanvasComputeImportResult> ImportComputeRecentRun(const CancelToken& cancel,
                                                                       std::string_view serverID,
                                                                       std::string_view promptID);

 private:
  // The Canvas's connector manager, or nullptr (set once the Canvas is built).
  connectors::canvasConnectorManager* manager() const;
  // The current project as the speech operations' work (canvas and project id, name, root):
  // CANVAS_PROJECT_REQUIRED without a project or without a root folder. Takes the Canvas lock
  // for writing.
  Result<connectors::CanvasConnectorToolCallContext> currentTTSWork();

  // Constant after construction.
  CanvasService& canvas_;
};

}  // namespace quarnel::canvas

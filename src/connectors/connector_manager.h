// The connector manager of the Canvas workspace: the one owner of connector state. It holds
// the effective catalog, one persisted record per configured instance, one live runtime
// record per instance with its session, the last known tool list of every instance, the
// bearer-token table, the credential store, the job manager and the native drivers'
// registrations.
//
// Lock order: an instance's operation lock (or all of them, in ascending id order) before
// mu_, mu_ before the job manager's lock. No operation lock is taken while mu_ is held; mu_
// is never held while a session is called, connected or closed, or while onChanged runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/generation_mutex.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/time.h"
#include "connectors/compute/compute_records.h"
#include "connectors/connector_catalog.h"
#include "connectors/connector_config.h"
#include "connectors/connector_credentials.h"
#include "connectors/connector_eligibility.h"
#include "connectors/connector_instance.h"
#include "connectors/connector_jobs.h"
#include "connectors/connector_context.h"
#include "connectors/tts/tts_settings.h"
#include "connectors/tts/tts_synthesis.h"
#include "connectors/tts/tts_voices.h"
#include "connectors/connector_runtime.h"
#include "connectors/connector_snapshot.h"
#include "connectors/connector_tools.h"
#include "connectors/media_runtime.h"
#include "connectors/ssh_connector.h"
#include "connectors/uv.h"
#include "connectors/cloud/cloud_outputs.h"
#include "connectors/cloud/cloud_service.h"

namespace quarnel::mcp {
class ClientTransport;
}

namespace quarnel::connectors {

// The environment variable that replaces the registry address derived from the cloud API.
inline constexpr const char* kConnectorRegistryURLEnv = "QUARNEL_CONNECTOR_REGISTRY_URL";
// The registry's path below the cloud API base.
inline constexpr const char* kConnectorCatalogPath = "/api/v1/quarnel/connectors/catalog";
// Time limits of registry requests and of downloads of the managed uv.
inline constexpr std::chrono::seconds kConnectorRegistryTimeout{8};
inline constexpr std::chrono::seconds kConnectorDownloadTimeout{180};

// The registry address for a cloud API base: QUARNEL_CONNECTOR_REGISTRY_URL trimmed when it
// is not blank, else the base trimmed and without trailing "/" followed by the catalog path;
// "" (registry off) when that is not an https URL with a host or an http URL to a loopback
// host. The document names programs that connectors run, so it never travels in the clear
// over a network.
std::string connectorRegistryURL(std::string_view cloudAPIBase);
// Whether a registry address (or a redirect target) may be fetched: https with a host, or
// http to 127.0.0.0/8, ::1 or "localhost".
bool connectorRegistryURLAllowed(std::string_view url);
// The request address of a registry fetch: current_version, platform and arch set (replacing
// parameters of the same names), the query re-encoded with its keys sorted.
Result<std::string> connectorRegistryRequestURL(std::string_view registryURL, std::string_view version,
                                                std::string_view platform, std::string_view arch);
// Registry answers are read up to this many bytes (one more than accepted).
inline constexpr size_t kConnectorRegistryMaxBytes = size_t{2} << 20;
inline constexpr int kConnectorRegistryMaxRedirects = 10;
// The time an install command may run.
inline constexpr std::chrono::seconds kConnectorInstallTimeout{300};
// The longest install output kept as last error and log line, in bytes.
inline constexpr size_t kConnectorInstallOutputLimit = 4096;
// The text cut to `limit` bytes at a character boundary, followed by "…" when cut.
std::string clipConnectorOutput(std::string_view text, size_t limit = kConnectorInstallOutputLimit);

// Writes a connector JSON file: two-space indent and a final newline, 0600, flushed to disk
// and renamed over the target (so a power loss leaves the old or the new file, never an
// empty one).
Status writeCanvasConnectorJSON(const std::string& path, const ordered_json& value);

// The registry cache document.
struct canvasConnectorRegistryDocument {
  int64_t SchemaVersion = 0;
  std::string Revision;
  std::string UpdatedAt;
  std::vector<CanvasConnectorManifest> Items;
};
// Reads registry/catalog.json of the connectors folder; its items normalised, not merged.
Result<canvasConnectorRegistryDocument> loadRegistryCache(const std::string& connectorsDir);

// The managed runtime folder of a native connector ("tts", "remotion"), "" for others.
std::string nativeRuntimeDirectory(const std::string& connectorsDir, std::string_view connectorID);
// Bytes of the regular files under the folder; unreadable entries are skipped; "" gives 0.
int64_t canvasConnectorDirectorySize(std::string_view dir);

// What the manager's construction may be given besides its folder (tests inject these).
struct canvasConnectorManagerOptions {
  // The secret store's folder; empty: SecretStore::DefaultDir().
  std::string secretStoreDir;
  // This installation's facts for eligibility; none: the real ones.
  std::optional<canvasConnectorPlatformFacts> platform;
  // Where the managed uv is downloaded from; defaults to the release host and pinned assets.
  canvasConnectorUVSource uvSource;
  // The deadline of opening a session with its first tool listing, and of a refresh listing.
  std::chrono::milliseconds connectTimeout{20000};
  // A PEM file of certificate authorities for streamable-HTTP connectors in place of the
  // system's (tests).
  std::string httpCAFile;
  // The clock that times connector calls; none: the system clock.
  Clock* clock = nullptr;
};

// One tool that may be routed to agents; built afresh on every query, never stored.
struct canvasConnectorRoutedTool {
  std::string ConnectorID;  // the instance id, trimmed and lower-cased
  std::string Upstream;     // the name the server or provider publishes
  std::string Public;       // the public name for this instance
  json Tool;                // the tool record of the live runtime record
};

// Whether a failed call breaks the session's channel: the codes SSH_TCP_UNREACHABLE,
// CONNECTOR_NOT_CONNECTED and CONNECTOR_CONNECT_FAILED, or a text naming a closed or lost
// connection, session or transport, a broken pipe or an unexpected EOF (any case).
bool canvasConnectorCallShouldDisconnect(std::string_view code, const Error* err);
// The time-out of an SSH call: the arguments' integer timeoutSeconds, at most 120 s; 30 s
// for empty arguments, anything that is not such an object, and values of 0 or less.
std::chrono::seconds canvasConnectorCallTimeout(std::string_view arguments);

// The logical compute connector's route as the calls see it: the stable tool a name means
// (bare action name and record), and the logical provider that serves it.
struct canvasComputeRoute {
  std::function<std::optional<std::pair<std::string, json>>(std::string_view)> stableTool;
  std::function<std::shared_ptr<canvasConnectorRuntimeClient>()> provider;
};

// What Connect and Disconnect answer: the snapshot after the operation and its failure.
struct CanvasConnectorOperationResult {
  CanvasConnectorSnapshot snapshot;
  Status status;
};

// Adds the bearer token and the connector user agent to every request of a streamable-HTTP
// connector whose catalog entry's authType is "bearer". The MCP client calls it only for the
// endpoint's origin (and its host over https), so a redirect never carries the token away.
struct canvasConnectorBearerTransport {
  std::string token;
  void operator()(net::Headers& headers) const;
};

class canvasConnectorManager {
 public:
  using ChangeCallback = std::function<void()>;
  // Builds a native session for an instance.
  using RuntimeFactory = std::function<Result<std::shared_ptr<canvasConnectorRuntimeClient>>(
      const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&)>;
  // A native connector's tools without a session.
  using ManifestResolver =
      std::function<Result<CanvasConnectorToolList>(const canvasConnectorPersistedInstance&)>;
  // Installs a managed runtime, reporting log lines.
  using Installer = std::function<Status(const CancelToken&, const std::function<void(std::string)>&)>;
  // Opens an SSH session (newCanvasSSHProvider unless a test replaces it).
  using SSHProviderFactory = std::function<Result<std::shared_ptr<canvasSSHSession>>(
      const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&, const canvasSSHCredential&)>;

  canvasConnectorManager(std::string rootDir, ChangeCallback onChanged,
                         std::unique_ptr<canvasConnectorSecureCredentialStore> credentials,
                         canvasConnectorPlatformFacts platform);
  ~canvasConnectorManager();
  canvasConnectorManager(const canvasConnectorManager&) = delete;
  canvasConnectorManager& operator=(const canvasConnectorManager&) = delete;

  // Sets the registry address from the cloud API base (see connectorRegistryURL).
  void SetRegistryBaseURL(std::string_view cloudAPIBase);
  // The registry address; empty means the registry is off.
  std::string registryURL() const;

  const std::string& rootDir() const { return rootDir_; }
  canvasConnectorSecureCredentialStore& secureCredentials() const { return *secureCredentials_; }
  canvasConnectorJobManager& jobs() const { return *jobs_; }

  // Withdrawn Full Access: after the calls and connects in flight, every runtime record (live
  // or not) loses its session and becomes "blocked" / "full_access_required" with one log
  // line; the sessions are closed outside the lock, then the change callback runs.
  void SuspendForPermissionChange();
  // Full Access granted again: the records that were blocked for its lack (and hold no
  // session) become "disconnected" without a blocker, ready for the next connect; saves and
  // runs the change callback when one changed.
  void LiftFullAccessBlock();

  // Marks the manager closing and stops every call and connect in flight (their contexts
  // derive from the manager's stop), then detaches every session (states stay), stops the
  // jobs, closes the sessions and waits at most 5 s for the jobs; the first failure is
  // returned. A second call returns at once.
  Status Close();

  // Routed tools and calls (connector_calls.cpp).
  // The tools of every visible instance with a runtime record, by public name (bytes).
  std::vector<canvasConnectorRoutedTool> RoutedTools() const;
  // The first tool of the visible instance whose upstream name equals `toolName` exactly.
  std::optional<canvasConnectorRoutedTool> RoutedTool(std::string_view instanceID, std::string_view toolName) const;
  // Whether the instance's tools may be routed: entry and instance enabled, a bearer token
  // when the entry wants one, and the transport's own rule. mu_ held.
  bool manifestVisibleLocked(const CanvasConnectorManifest& entry, const canvasConnectorPersistedInstance& instance,
                             std::string_view instanceID = "") const;
  // Repairs "connected" records: a stale public-name map is rebuilt, a record without session
  // marked "failed" / "runtime_inconsistent". True when anything changed (then saved).
  bool EnsureRuntimeConsistency();
  // Calls a tool of the instance with the receipt the context carries.
  Result<json> Call(const canvasConnectorCallContext& ctx, std::string_view instanceID, std::string_view toolName,
                    std::string_view arguments);
  Result<json> CallWithReceipt(const canvasConnectorCallContext& ctx, std::string_view instanceID,
                               std::string_view toolName, std::string_view receipt, std::string_view arguments);
  // The call: receipt, resolution (connecting on demand), the instance's operation lock,
  // the session's call, the log line, the detach of a broken session, save and notice.
  Result<json> callWithReceipt(const canvasConnectorCallContext& ctx, std::string_view instanceID,
                               std::string_view toolName, std::string_view receipt, std::string_view arguments);
  // How a call's tool name resolves for the instance (trimmed, lower-cased id): the compute
  // route of "compute", the exact upstream name, or a public name beginning "cx_" in any
  // case. Nothing when the tool is not routed now (the caller may connect and ask again).
  struct CallRoute {
    canvasConnectorRoutedTool tool;
    bool compute = false;
  };
  std::optional<CallRoute> resolveCallTool(const std::string& instanceID, const std::string& toolName) const;
  // Connects every enabled auto-start instance in byte order of id; failures stay in the
  // instances' own records.
  void AutoStart(const canvasConnectorCallContext& ctx);
  // Resumes interrupted remote compute jobs and becomes the job manager's recovery hook
  // (compute/compute_jobs.cpp).
  void recoverComputeJobs();
  // Tests: the compute route's stable tools and logical provider.
  void setComputeRouteForTest(canvasComputeRoute route);

  // Lookups (take mu_ shared) and their ...Locked forms (mu_ held shared or exclusive): the
  // first catalog entry of the trimmed, lower-cased id.
  std::optional<CanvasConnectorManifest> catalogByID(std::string_view connectorID) const;
  std::optional<CanvasConnectorManifest> catalogByIDLocked(std::string_view connectorID) const;
  // The catalog entry of the instance's connector and a normalised copy of its record.
  struct InstanceEntry {
    CanvasConnectorManifest entry;
    canvasConnectorPersistedInstance instance;
  };
  std::optional<InstanceEntry> instanceEntry(std::string_view instanceID) const;
  std::optional<InstanceEntry> instanceEntryLocked(std::string_view instanceID) const;

  // Read-only views (take mu_ shared) for the snapshot and the tests.
  std::vector<CanvasConnectorManifest> catalog() const;
  std::map<std::string, canvasConnectorPersistedInstance> instances() const;
  std::map<std::string, canvasConnectorCachedManifest> manifests() const;
  // A copy of the runtime record (its client shared), or none.
  std::optional<canvasConnectorRuntime> runtime(std::string_view instanceID) const;
  std::vector<std::string> runtimeIDs() const;
  // The bearer token stored under the key, or "".
  std::string bearerToken(std::string_view key) const;
  std::string registrySource() const;
  std::string registryUpdatedAt() const;
  bool closed() const;

  // The per-instance operation mutex, not locked; made on first use, never removed.
  std::mutex& operationLock(std::string_view instanceID);
  // Locks the operation mutex of every runtime record in ascending id order; the returned
  // function unlocks them in reverse order.
  std::function<void()> lockAllOperations();

  // Writes state.json (schema 5, instances, manifests). mu_ held exclusively.
  Status saveLocked();
  // Appends "HH:MM:SS  text" (local time) to the instance's log, keeping the last 120 lines.
  // mu_ held exclusively.
  void appendLogLocked(std::string_view instanceID, std::string_view text);
  // Stores the tools as the instance's manifest with the connector version, raising
  // manifestVersion when the tools or version changed, and refreshes the live record's tools
  // and public names. Neither saves nor notifies. mu_ held exclusively.
  void replaceToolManifestLocked(std::string_view instanceID, std::string_view connectorVersion,
                                 const CanvasConnectorToolList& tools);
  // Runs the change callback. Never with mu_ held.
  void notifyChanged();
  // appendLogLocked under mu_, then the state saved; the change callback runs after the lock
  // is released.
  void AppendLog(std::string_view instanceID, std::string_view text);
  // Under mu_ sets the instance's runtimeDevice to the trimmed device, logging
  // "<logPrefix><device>" when it changed, and saves (also when nothing changed); after the
  // lock is released the change callback runs when the value changed. True when it changed.
  bool SetRuntimeDevice(std::string_view instanceID, std::string_view device, std::string_view logPrefix);

  // AI context and receipts (connector_context.cpp).
  // Stores a new AI context for the instance: the same bytes change nothing (false); any
  // other text (clearing included) raises the revision, makes a new receipt and stamps the
  // time (true). Over 16 KiB fails as normalizeCanvasConnectorAIContext; an unknown instance
  // with CONNECTOR_NOT_FOUND. Neither saves nor notifies. mu_ held exclusively.
  Result<bool> updateAIContextLocked(std::string_view instanceID, std::string_view text);
  // updateAIContextLocked under mu_, saving and notifying after a change.
  Result<bool> UpdateAIContext(std::string_view instanceID, std::string_view text);
  // The normalised record of the instance, or none. mu_ held.
  std::optional<canvasConnectorPersistedInstance> contextDetailsLocked(std::string_view instanceID) const;
  std::optional<canvasConnectorPersistedInstance> contextDetails(std::string_view instanceID) const;
  // Passes when the instance has no AI context or the trimmed receipt is its current one;
  // else CONNECTOR_CONTEXT_REQUIRED (blank) or CONNECTOR_CONTEXT_STALE with the current
  // context, revision, receipt, time and how to present a receipt as details. mu_ held.
  Status checkContextReceiptLocked(std::string_view instanceID, std::string_view receipt) const;
  Status CheckContextReceipt(std::string_view instanceID, std::string_view receipt) const;
  // Whether the instance's catalog entry requires "canvas.current-project".
  bool RequiresProject(std::string_view instanceID) const;

  // The facts of the machine a snapshot consults beside the manager's state, each with the
  // answer it got: whether a managed runtime is installed intact, whether a command is found,
  // whether a host plug-in's port opens.
  struct MachineProbe {
    enum class Kind { kRuntimeReady, kExecutable, kPortOpen };
    Kind kind = Kind::kRuntimeReady;
    std::string subject;  // the connector id, the command or the host
    int64_t port = 0;
    bool answer = false;
    bool operator==(const MachineProbe&) const = default;
  };
  using MachineProbes = std::vector<MachineProbe>;

  // Readiness (connector_preflight.cpp): a blocker code and message, both "" when the
  // instance may connect. Probes a host plug-in's port for at most 350 ms. mu_ held.
  struct Preflight {
    std::string blocker;
    std::string message;
  };
  // With `probes`, the machine probes it consults are appended there.
  Preflight preflightLocked(const CanvasConnectorManifest& entry, const canvasConnectorPersistedInstance& instance,
                            MachineProbes* probes = nullptr) const;

  // Connecting (connector_connect.cpp). Each takes the instance's operation lock.
  // Opens the instance's session (MCP over stdio or streamable HTTP, or a native driver's)
  // and publishes its tools; on a connected or degraded instance only re-reads its tools.
  CanvasConnectorOperationResult Connect(const canvasConnectorCallContext& ctx, std::string_view instanceID);
  // Closes the session and disables the instance; configuration and credentials stay.
  CanvasConnectorOperationResult Disconnect(std::string_view instanceID);
  // Re-reads the tools of the live session (run for the server's list-changed notice).
  void refreshTools(std::string_view instanceID);
  // The MCP transport of the entry and its instance.
  Result<std::unique_ptr<mcp::ClientTransport>> transport(std::string_view bearerToken,
                                                          const CanvasConnectorManifest& entry,
                                                          const canvasConnectorPersistedInstance& instance) const;
  // Records a failed attempt when the record still carries its token; always notifies.
  void finishConnectFailure(std::string_view instanceID, std::string_view operation, const Error& err);
  // Every instance with its live record.
  CanvasConnectorSnapshot Snapshot() const;

  // A snapshot with everything it was made from: the state generation (see
  // stateGeneration) read before it, and the machine probes it consulted, in order.
  struct TracedSnapshot {
    CanvasConnectorSnapshot snapshot;
    uint64_t generation = 0;
    MachineProbes probes;
  };
  TracedSnapshot tracedSnapshot() const;
  // Advances with every change of the manager's state and of its jobs (and spuriously, never
  // less); read without a lock.
  uint64_t stateGeneration() const;
  // Asks every probe again: true when each answers as recorded. A snapshot made at the same
  // state generation then consults the same probes and equals the traced one, apart from its
  // time.
  bool machineProbesHold(const MachineProbes& probes) const;
  // Tests: replaces a native driver's session factory (before any Connect), and makes the
  // instance's attempt in flight stale as a disconnect would, when called from onSessionOpened.
  void setRuntimeFactoryForTest(const std::string& driver, RuntimeFactory factory);
  void supersedeOperationForTest(std::string_view instanceID);
  std::function<void(const std::string& instanceID)> onSessionOpenedForTest;

  // Executables of connectors and the managed uv (uv.cpp). Lookups take no lock; installs
  // are serialised by installMu_.
  // The trimmed name's path in the managed uv folder (runtime/uv/<version>).
  std::string managedUVExecutable(std::string_view name) const;
  // Where a connector's executable lives: a name holding "/" is that path alone; a bare
  // "uv"/"uvx" prefers the managed copy; then the process's PATH, then the search folders.
  // Not found: "stat <name>: No such file or directory" (ENOENT).
  Result<std::string> resolveExecutable(std::string_view name) const;
  // For "uv" or "uvx" only: resolveExecutable, and when that finds nothing, the managed copy.
  Result<std::string> ensureUVExecutable(const CancelToken& cancel, std::string_view name);
  // The managed copy, downloaded and installed first when missing (at most 180 s).
  Result<std::string> ensureManagedUVExecutable(const CancelToken& cancel, std::string_view name);

  // ---- Registry (connector_registry.cpp) ----
  // Fetches, checks, caches and applies the registry document; always with the snapshot.
  // Overlapping refreshes run one after the other.
  CanvasConnectorOperationResult RefreshRegistry(const CancelToken& cancel);
  // Writes registry/catalog.json (folder 0700, file 0600).
  Status storeRegistryCache(const canvasConnectorRegistryDocument& doc);
  // Records the failure as the registry error and notifies.
  void recordRegistryFailure(const Error& err);
  // Installs a fetched catalog: default instances brought up to date, runtime records made
  // for new entries, the records of dropped entries removed (their settings stay) and their
  // sessions closed, source "remote", state saved.
  void applyRegistryDocument(int64_t schemaVersion, const std::string& revision, const std::string& updatedAt,
                             const std::vector<CanvasConnectorManifest>& items);
  std::string registryError() const;

  // ---- Configuration (connector_configure.cpp) ----
  // Applies the request to one existing instance; never connects. A change that invalidates
  // a live session detaches and closes it.
  CanvasConnectorOperationResult Configure(const CanvasConnectorConfigRequest& request);

  // ---- SSH instances (ssh_instances.cpp) ----
  CanvasConnectorOperationResult CreateSSHInstance(const CanvasConnectorConfigRequest& request);
  CanvasConnectorOperationResult DeleteSSHInstance(std::string_view instanceID);
  // Tests a connection without keeping it; every failure is inside the result.
  CanvasSSHConnectionTestResult TestSSHConnection(const CancelToken& cancel, std::string_view instanceID);
  // Trusts the fingerprint the last test or connection attempt presented.
  CanvasConnectorOperationResult TrustSSHHost(std::string_view instanceID, std::string_view fingerprint);
  // The instance-management forwards of the connector hub.
  CanvasConnectorOperationResult CreateSSHConnectorInstance(const CanvasConnectorConfigRequest& request) {
    return CreateSSHInstance(request);
  }
  CanvasConnectorOperationResult DeleteSSHConnectorInstance(std::string_view instanceID) {
    return DeleteSSHInstance(instanceID);
  }
  // ---- Instances of the multi-instance connectors (connector_instances.cpp) ----
  // Creates an instance of the connector named by the first non-blank of the id and the
  // request's connectorId (trimmed, lower-cased): "compute", "cloudmodels" or "ssh"; any
  // other: CONNECTOR_INSTANCE_UNSUPPORTED.
  CanvasConnectorOperationResult CreateConnectorInstance(std::string_view connectorID,
                                                         const CanvasConnectorConfigRequest& request);
  // Deletes the instance through its connector's family: CONNECTOR_NOT_FOUND for an unknown
  // instance, CONNECTOR_INSTANCE_UNSUPPORTED for another connector's.
  CanvasConnectorOperationResult DeleteConnectorInstance(std::string_view instanceID);
  // The connector hub's forwards of the two.
  CanvasConnectorOperationResult CreateInstance(std::string_view connectorID, const CanvasConnectorConfigRequest& request) {
    return CreateConnectorInstance(connectorID, request);
  }
  CanvasConnectorOperationResult DeleteInstance(std::string_view instanceID) { return DeleteConnectorInstance(instanceID); }
  // Tests: replaces the SSH session factory (tests, before any session is opened).
  void setSSHProviderForTest(SSHProviderFactory factory) { sshProvider_ = std::move(factory); }

  // ---- Compute servers, templates and recent runs (compute/compute_instances.cpp,
  // compute/compute_templates.cpp) ----
  // Creates the server instance "compute-<alias>" (disabled, disconnected); configures it in
  // the same call when a server URL is given.
  CanvasConnectorOperationResult CreateComputeInstance(const CanvasConnectorConfigRequest& request);
  // Deletes a server without queued, running or recovering jobs; its credential goes only
  // once the state file no longer names it.
  CanvasConnectorOperationResult DeleteComputeInstance(std::string_view instanceID);
  // Discovers the server and stores the result, enabling it; failures are inside the result.
  CanvasComputeConnectionTestResult TestComputeConnection(const CancelToken& cancel, std::string_view instanceID);
  CanvasConnectorOperationResult SaveComputeTemplate(std::string_view serverID, const CanvasComputeTemplate& tmpl);
  CanvasConnectorOperationResult SetComputeTemplateEnabled(std::string_view serverID, std::string_view templateID,
                                                           bool enabled);
  CanvasConnectorOperationResult DeleteComputeTemplate(std::string_view serverID, std::string_view templateID);
  Result<std::vector<CanvasComputeRecentRun>> ListComputeRecentRuns(const CancelToken& cancel,
                                                                    std::string_view serverID, int limit);
  Result<CanvasComputeImportResult> ImportComputeRecentRun(const CancelToken& cancel, std::string_view serverID,
                                                           std::string_view promptID);
  // The jobs of one batch of the canvas, in the given order, and whether any is active;
  // JOB_NOT_FOUND naming the first id that is not found.
  Result<std::pair<std::vector<CanvasConnectorJob>, bool>> computeJobsForBatch(std::string_view canvasID,
                                                                              const std::vector<std::string>& jobIDs) const;

  // ---- Install and uninstall (connector_install.cpp) ----
  // Runs the native installer of the entry's driver, else its install command.
  CanvasConnectorOperationResult Install(const CancelToken& cancel, std::string_view connectorID);
  // Removes the managed runtime of a native media connector; settings, logs and voices stay.
  CanvasConnectorOperationResult Uninstall(std::string_view connectorID);
  // Tests: registers a native installer for a driver (before any install), and shortens the
  // install command's time-out and the uninstall's wait for jobs.
  void setInstallerForTest(const std::string& driver, Installer installer) {
    nativeInstallers_[driver] = std::move(installer);
  }
  void setInstallTimeoutsForTest(std::chrono::milliseconds command, std::chrono::milliseconds jobWait) {
    installTimeout_ = command;
    uninstallJobWait_ = jobWait;
  }

  // ---- Voice library and speech settings (tts/tts_voice_operations.cpp) ----
  // The interface side's operations; each takes the "tts" operation lock (except the
  // listing and the settings read) and prepares the store first; a saved change notifies.
  canvasTTSVoiceLibrary& ttsVoices() { return ttsVoices_; }
  Result<std::vector<CanvasTTSVoice>> ListTTSVoices(bool includeArchived);
  Result<CanvasTTSVoice> CreateTTSVoice(const CancelToken& ctx, std::string_view referencePath,
                                        const CanvasTTSVoiceRequest& request);
  Result<CanvasTTSVoice> UpdateTTSVoice(const CancelToken& ctx, std::string_view referencePath,
                                        const CanvasTTSVoiceRequest& request);
  Result<CanvasTTSVoice> SetTTSVoiceDeleted(std::string_view voiceID, bool archived);
  Result<CanvasTTSVoice> PurgeTTSVoice(std::string_view voiceID);
  // The saved settings normalised, else the defaults; never fails.
  CanvasTTSSettings GetTTSSettings() const;
  Result<CanvasTTSSettings> SaveTTSSettings(const CanvasTTSSettings& settings);
  // The interface side's normaliser: CONNECTOR_RUNTIME_NOT_READY "请先安装 TTS 托管运行环境"
  // without an intact runtime; else the normalising program with the worker's environment
  // (neither CPU flag).
  Status normalizeTTSReferenceAudio(const CancelToken& ctx, const std::string& source, const std::string& destination);

  // ---- Synthesis previews and outputs for the interface (tts/tts_outputs.cpp) ----
  // The work is the current Canvas project (canvas id, project id, name, root).
  // Starts a synthesis on the live speech provider, connecting "tts" first when it is not
  // ready (at most two attempts; CONNECTOR_NOT_CONNECTED "TTS Connector 当前未连接" after
  // them). The job's start holds the "tts" operation lock, the connect does not.
  Result<CanvasConnectorJob> startTTSSynthesis(const CanvasConnectorToolCallContext& work,
                                               const canvasTTSSynthesisRequest& request);
  // A copy of the speech job of the work's Canvas: "TTS 任务 ID 不能为空" for a blank id,
  // JOB_NOT_FOUND "TTS 任务不存在或不属于当前 Canvas" otherwise.
  Result<CanvasConnectorJob> getTTSJob(const CanvasConnectorToolCallContext& work, std::string_view jobID);
  // One output a job lists, opened beneath the project root.
  struct TTSOutputFile {
    CanvasConnectorJob job;
    CanvasConnectorJobOutput output;  // size: the file's now; an empty type guessed from the path
    canvasConnectorProjectFile file;
    UniqueFD fd;
  };
  Result<TTSOutputFile> resolveTTSOutput(const CanvasConnectorToolCallContext& work, std::string_view jobID,
                                         std::string_view outputPath);
  // The output for playback: audio up to 64 MiB as a data URL, everything else without one.
  Result<CanvasTTSOutputPayload> ReadTTSOutput(const CanvasConnectorToolCallContext& work, std::string_view jobID,
                                               std::string_view outputPath);
  // Copies the output to the destination the user chose (not confined to the project):
  // through "<destination>.quarnel-tmp" and one rename, which leaves the destination as it
  // was when it fails.
  Status SaveTTSOutput(const CanvasConnectorToolCallContext& work, std::string_view jobID, std::string_view outputPath,
                       std::string_view destination);
  // A library voice's reference audio (archived ones too), up to 32 MiB as a data URL.
  Result<CanvasTTSOutputPayload> ReadTTSVoiceAudio(std::string_view voiceID);

  // The manager-wide stop that Close requests; background work derives its contexts from it.
  std::stop_token stopToken() const { return stop_.get_token(); }

  // ---- Cloud model services (cloud/cloud_service.cpp, cloud/cloud_jobs.cpp) ----
  CanvasConnectorOperationResult CreateCloudInstance(const CanvasConnectorConfigRequest& request);
  CanvasConnectorOperationResult DeleteCloudInstance(std::string_view instanceID);
  CanvasConnectorOperationResult SaveCloudConfig(const CanvasCloudConfigRequest& request);
  // Never an error: every failure is inside the result.
  CanvasCloudConnectionTestResult CheckCloudConnection(const CancelToken& cancel, std::string_view instanceID);
  // The seven tools while a service is ready, else none. mu_ held.
  CanvasConnectorToolList cloudToolsLocked() const;
  CanvasConnectorToolList cloudTools() const;  // takes mu_ shared
  bool cloudAnyReadyLocked() const;
  // A copy of the ready service with exactly this id (no trimming or case folding), its
  // config deep-copied.
  Result<canvasConnectorPersistedInstance> cloudService(std::string_view serviceID) const;
  // Starts (or finds again) the request job of an agent's request action.
  Result<CanvasConnectorJob> startCloudRequest(std::string_view canvasID, std::string_view projectID,
                                               std::string_view projectName, std::string_view projectRoot,
                                               const cloudRequestInput& input);
  // Starts (or finds again) the save job of an agent's save_output action.
  Result<CanvasConnectorJob> startCloudSaveOutput(std::string_view canvasID, std::string_view projectID,
                                                  std::string_view projectName, std::string_view projectRoot,
                                                  const cloudSaveOutputInput& input);
  // Writes the whole answer of a request job to jobs/cloud-responses/<job id>.bin.
  Status persistCloudResponse(std::string_view jobID, std::string_view bytes);
  // Tests: lowers the check's and request jobs' limits (before use).
  void setCloudLimitsForTest(const canvasCloudLimits& limits) { cloudLimits_ = limits; }
  const canvasCloudLimits& cloudLimits() const { return cloudLimits_; }
  const std::string& httpCAFile() const { return httpCAFile_; }
  // The clock that times calls and the waits of job tools (the options' clock, else the
  // system clock).
  Clock& clock() const { return *clock_; }

  // Attaches a session to the instance's runtime record ("connected"), as a finished connect
  // does. For tests until connecting exists; false when the instance has no runtime record.
  bool attachRuntimeClientForTest(std::string_view instanceID,
                                  std::shared_ptr<canvasConnectorRuntimeClient> client);

 private:
  friend Result<std::unique_ptr<canvasConnectorManager>> newCanvasConnectorManager(
      const std::string&, ChangeCallback, canvasConnectorManagerOptions);

  struct LoadedLegacyTokens {
    std::map<std::string, std::string> tokens;
    bool present = false;
  };

  // Construction steps.
  void registerNativeDrivers();
  Status load(LoadedLegacyTokens& legacy);
  void loadBearerTokens(const LoadedLegacyTokens& legacy);
  void buildRuntimesLocked();
  CanvasConnectorToolList resolverTools(const std::string& key,
                                        const canvasConnectorPersistedInstance& instance) const;
  void makeRuntimeLocked(const std::string& id, const CanvasConnectorToolList& tools);
  // Fills what the catalog entry gives an instance that has no value of its own: the display
  // name, host, port and server address; for "ssh" the connection name, the key login, the
  // access level and the display name from the connection name.
  static void applyCatalogDefaults(const CanvasConnectorManifest& entry, canvasConnectorPersistedInstance& rec);
  // Adds a new instance with a disconnected runtime and saves; on a failed save neither stays.
  // mu_ held exclusively.
  Status addInstanceLocked(const std::string& id, const canvasConnectorPersistedInstance& rec);
  // The runtime record of an instance, or nullptr. mu_ held.
  canvasConnectorRuntime* runtimeLocked(const std::string& id);
  // Saves the state (a failure is not reported), releases the lock and reports the change.
  void saveUnlockAndNotify(std::unique_lock<GenerationSharedMutex>& lock);
  // Starts refreshTools on a task of its own, joined at Close.
  void startRefreshTask(const std::string& instanceID);
  void joinRefreshTasks();
  // With `probes`, the machine probes the snapshot consults are appended there.
  CanvasConnectorSnapshot snapshotLocked(MachineProbes* probes = nullptr) const;
  // One snapshot item; none when the id's connector is not in the catalog. mu_ held.
  std::optional<CanvasConnector> snapshotItemLocked(const std::string& id, MachineProbes* probes = nullptr) const;
  // Answers one machine probe, appending it to `probes` when given.
  bool probeMachine(MachineProbe::Kind kind, const std::string& subject, int64_t port, MachineProbes* probes) const;
  // Publishes the logical compute instance with its stable tools and runtime (compute/compute_instances.cpp).
  void refreshComputeManifestLocked();
  // Edits the configuration of the compute server `id` under mu_ (compute/compute_templates.cpp):
  // `change` edits the decoded configuration or fails, which leaves everything as it was; the
  // edit is then stored and saved (a failed save restores the server) and announced. An unknown
  // server fails with `notFound`.
  CanvasConnectorOperationResult changeComputeConfig(const std::string& id, const char* notFound,
                                                     const std::function<Status(CanvasComputeInstanceConfig&)>& change);
  // Registers the compute resolvers, runtime factory and logical provider (construction only).
  void registerRemotionConnector();
  void registerComputeConnector();
  void refreshCloudManifestLocked();

  // Constant after construction.
  const std::string rootDir_;       // the connectors folder (0700)
  const ChangeCallback onChanged_;  // runs after every saved change, never under mu_
  const std::unique_ptr<canvasConnectorSecureCredentialStore> secureCredentials_;  // secrets
  const canvasConnectorPlatformFacts platform_;  // eligibility facts
  std::unique_ptr<canvasConnectorJobManager> jobs_;  // set once during construction
  // Native driver registrations, filled during construction only.
  std::map<std::string, RuntimeFactory> nativeRuntimeFactories_;     // by driver
  std::map<std::string, ManifestResolver> nativeManifestResolvers_;  // by connector id or driver
  std::map<std::string, Installer> nativeInstallers_;               // by driver

  // Owns its own synchronisation.
  std::mutex operationMuGuard_;                                      // guards operationMu_
  std::map<std::string, std::unique_ptr<std::mutex>> operationMu_;  // per-instance operation locks
  std::mutex installMu_;    // serialises installing the managed uv
  canvasConnectorUVSource uvSource_;  // set once during construction
  std::mutex ttsVoiceMu_;   // guards the voice library
  canvasTTSVoiceLibrary ttsVoices_{rootDir_, ttsVoiceMu_};  // the voice library under ttsVoiceMu_
  std::chrono::milliseconds connectTimeout_{20000};  // set once during construction
  std::string httpCAFile_;                           // set once during construction
  Clock* clock_ = nullptr;                           // set once during construction; times calls
  canvasComputeRoute computeRoute_;                  // set during construction (tests replace it)
  SSHProviderFactory sshProvider_;                   // set during construction (tests replace it)
  std::chrono::milliseconds installTimeout_{kConnectorInstallTimeout};  // tests shorten it
  std::chrono::milliseconds uninstallJobWait_{5000};                     // tests shorten it
  // Held by a registry refresh from its fetch to its apply, so that overlapping refreshes
  // never share the cache's temporary file or interleave their applies.
  std::mutex registryRefreshMu_;
  // Stopped once by Close; every call and connect context derives from it.
  std::stop_source stop_;
  // Refresh tasks started by list-changed notices; each sets its flag when done.
  std::mutex refreshMu_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> refreshTasks_;  // guarded by refreshMu_
  bool refreshClosed_ = false;                                                            // guarded by refreshMu_

  // State below is guarded by mu_.
  // Its generation tells readers when the state below may have changed.
  mutable GenerationSharedMutex mu_;
  std::map<std::string, canvasConnectorPersistedInstance> instances_;  // by instance id
  std::map<std::string, std::string> credentials_;                     // bearer tokens by key
  std::map<std::string, canvasConnectorRuntime> runtimes_;             // live records by instance id
  std::map<std::string, canvasConnectorCachedManifest> manifests_;     // tool lists by instance id
  std::vector<CanvasConnectorManifest> catalog_;                       // effective, sorted
  std::string registryURL_;
  std::string registrySource_ = "built-in";
  std::string registryError_;
  std::string registryErrorCode_;  // "NOT_CONFIGURED" while the cloud address is a placeholder
  std::string registryUpdatedAt_;
  bool closing_ = false;  // Close has begun; nothing more is recorded for calls it ends
  bool closed_ = false;
  bool migrationNeeded_ = false;  // state.json must be rewritten after loading

  // Cloud model services: the limits (set once; tests lower them) and the registration of
  // the factory and resolver.
  canvasCloudLimits cloudLimits_;
  void registerCloudConnector();
  // The body of one request job.
  canvasConnectorJobResult runCloudRequest(const CancelToken& cancel, const canvasConnectorJobHandle& handle,
                                           const canvasConnectorPersistedInstance& service,
                                           const CanvasCloudRequestExample& example, const std::string& url,
                                           const CloudRequestPayload& payload);
};

// Makes the manager on its folder (created 0700 with its parents): built-in catalog, job
// manager, native drivers, the state file loaded and migrated, the registry cache,
// eligibility, bearer tokens (moving a legacy credentials.json into the store), instance and
// runtime records. Writes state.json only when loading found something to migrate.
Result<std::unique_ptr<canvasConnectorManager>> newCanvasConnectorManager(
    const std::string& rootDir, canvasConnectorManager::ChangeCallback onChanged,
    canvasConnectorManagerOptions options = {});

}  // namespace quarnel::connectors

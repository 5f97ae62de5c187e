/*
 * Builds the picture of all connectors that callers see, and writes it as JSON. For each id,
 * catalog entry, persisted instance, live runtime record, cached manifest and jobs are merged into
 * one item, whose state is then settled in a fixed order of precedence. The ids come from the
 * catalog plus the additional instances, in a stable display order. The merging methods read the
 * manager's maps without locking, so mu_ must be held around them, as Snapshot and tracedSnapshot
 * do. A traced snapshot also keeps a generation and the machine probes it relied on, so that a
 * holder can later tell whether it still applies.
 */
#include "connectors/connector_snapshot.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/json_fields.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/tts/tts_installer.h"

namespace quarnel::connectors {

namespace {

std::string snapshotLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }


}  // namespace

// Matches the upstream name exactly, case included; the first match wins, and an empty string
// means that no tool has this name.
std::string CanvasConnector::publicNameOf(std::string_view upstream) const {
  for (const auto& t : Tools) {
    if (t.Name == upstream) return t.PublicName;
  }
  return "";
}

bool CanvasConnector::hasPublicName(std::string_view publicName) const {
  return std::any_of(Tools.begin(), Tools.end(), [&](const CanvasConnectorTool& t) { return t.PublicName == publicName; });
}

// Only the argument is trimmed and lowercased, so " SSH-2 " finds an item stored as "ssh-2", while
// an InstanceID stored with capitals would not be found. The pointer refers into Items and lasts
// only as long as that vector is left unchanged.
const CanvasConnector* CanvasConnectorSnapshot::find(std::string_view instanceID) const {
  const std::string id = snapshotLowerID(instanceID);
  for (const auto& item : Items) {
    if (item.InstanceID == id) return &item;
  }
  return nullptr;
}

// Members appear in the order of these assignments because ordered_json keeps insertion order.
// Zero numbers, empty lists and null configs are left out, whereas flags such as enabled and the
// tool count are written even when false or zero. Connected and PendingFingerprint are not
// written, so they reach only callers that hold the struct.
ordered_json canvasConnectorToJSON(const CanvasConnector& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.ID;
  PutIfSet(j, "instanceId", c.InstanceID);
  PutIfSet(j, "connectorId", c.ConnectorID);
  PutIfSet(j, "alias", c.Alias);
  PutIfSet(j, "displayName", c.DisplayName);
  PutIfSet(j, "machineDescription", c.MachineDescription);
  j["name"] = c.Name;
  j["description"] = c.Description;
  j["category"] = c.Category;
  j["transport"] = c.Transport;
  PutIfSet(j, "driver", c.Driver);
  PutIfSet(j, "runtimeVersion", c.RuntimeVersion);
  PutIfSet(j, "connectorType", c.ConnectorType);
  PutIfSet(j, "authType", c.AuthType);
  PutIfSet(j, "installStrategy", c.InstallStrategy);
  PutIfSet(j, "iconUrl", c.IconURL);
  PutIfSet(j, "documentationUrl", c.DocumentationURL);
  j["version"] = c.Version;
  j["upstream"] = c.Upstream;
  j["license"] = c.License;
  j["available"] = c.Available;
  j["enabled"] = c.Enabled;
  j["state"] = c.State;
  PutIfSet(j, "blocker", c.Blocker);
  PutIfSet(j, "statusDetail", c.StatusDetail);
  j["autoStart"] = c.AutoStart;
  j["installCompleted"] = c.InstallCompleted;
  PutIfSet(j, "installUnavailable", c.InstallUnavailable);
  j["credentialConfigured"] = c.CredentialConfigured;
  PutIfSet(j, "host", c.Host);
  if (c.Port != 0) j["port"] = c.Port;
  PutIfSet(j, "serverUrl", c.ServerURL);
  PutIfSet(j, "connectionName", c.ConnectionName);
  PutIfSet(j, "username", c.Username);
  PutIfSet(j, "authMode", c.AuthMode);
  PutIfSet(j, "accessLevel", c.AccessLevel);
  if (!c.AllowedPaths.empty()) j["allowedPaths"] = c.AllowedPaths;
  if (!c.AllowedPathDescriptions.empty()) j["allowedPathDescriptions"] = c.AllowedPathDescriptions;
  if (!c.AllowedApps.empty()) j["allowedApps"] = c.AllowedApps;
  if (!c.AllowedServices.empty()) j["allowedServices"] = c.AllowedServices;
  PutIfSet(j, "trustedFingerprint", c.TrustedFingerprint);
  j["toolsCount"] = c.ToolsCount;
  if (!c.Tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : c.Tools) {
      ordered_json e = ordered_json::object();
      e["name"] = t.Name;
      e["publicName"] = t.PublicName;
      PutIfSet(e, "description", t.Description);
      tools.push_back(std::move(e));
    }
    j["tools"] = std::move(tools);
  }
  if (!c.Logs.empty()) j["logs"] = c.Logs;
  PutIfSet(j, "connectedAt", c.ConnectedAt);
  PutIfSet(j, "lastError", c.LastError);
  PutIfSet(j, "lastErrorCode", c.LastErrorCode);
  PutIfSet(j, "runtimeUpdatedAt", c.RuntimeUpdatedAt);
  if (c.ManifestVersion != 0) j["manifestVersion"] = c.ManifestVersion;
  PutIfSet(j, "manifestUpdatedAt", c.ManifestUpdatedAt);
  ordered_json compat = ordered_json::object();
  compat["supported"] = c.Compatibility.Supported;
  compat["os"] = c.Compatibility.OS;
  compat["arch"] = c.Compatibility.Arch;
  PutIfSet(compat, "minimumOSVersion", c.Compatibility.MinimumOSVersion);
  PutIfSet(compat, "reason", c.Compatibility.Reason);
  j["compatibility"] = std::move(compat);
  // Written only when true, so a reader has to take a missing member as not healthy.
  if (c.RuntimeHealthy) j["runtimeHealthy"] = true;
  PutIfSet(j, "runtimeDevice", c.RuntimeDevice);
  if (c.DiskUsageBytes != 0) j["diskUsageBytes"] = c.DiskUsageBytes;
  if (c.ActiveJobs != 0) j["activeJobs"] = c.ActiveJobs;
  if (!c.Jobs.empty()) {
    ordered_json jobs = ordered_json::array();
    for (const auto& job : c.Jobs) jobs.push_back(canvasConnectorJobToJSON(job));
    j["jobs"] = std::move(jobs);
  }
  PutIfSet(j, "aiContext", c.AIContext);
  if (c.ContextRevision != 0) j["contextRevision"] = c.ContextRevision;
  PutIfSet(j, "contextReceipt", c.ContextReceipt);
  PutIfSet(j, "contextUpdatedAt", c.ContextUpdatedAt);
  if (c.TTSSettings) j["ttsSettings"] = canvasTTSSettingsToJSON(*c.TTSSettings);
  if (!c.ComputeConfig.is_null()) j["computeConfig"] = c.ComputeConfig;
  if (!c.CloudConfig.is_null()) j["cloudConfig"] = c.CloudConfig;
  return j;
}

ordered_json canvasConnectorSnapshotToJSON(const CanvasConnectorSnapshot& s) {
  ordered_json j = ordered_json::object();
  ordered_json items = ordered_json::array();
  for (const auto& item : s.Items) items.push_back(canvasConnectorToJSON(item));
  j["items"] = std::move(items);
  j["connectedCount"] = s.ConnectedCount;
  j["toolsCount"] = s.ToolsCount;
  j["updatedAt"] = s.UpdatedAt;
  j["registrySource"] = s.RegistrySource;
  PutIfSet(j, "registryError", s.RegistryError);
  PutIfSet(j, "registryErrorCode", s.RegistryErrorCode);
  j["connectorToolManifestVersion"] = s.ToolManifestVersion;
  if (!s.PendingApprovals.empty()) {
    ordered_json approvals = ordered_json::array();
    for (const auto& a : s.PendingApprovals) {
      ordered_json e;
      to_json(e, a);
      approvals.push_back(std::move(e));
    }
    j["pendingApprovals"] = std::move(approvals);
  }
  return j;
}

// Catalog ids are ranked by sortOrder, with equal ranks settled by id. Each further id is then
// placed by its text without moving the catalog ids relative to one another.
std::vector<std::string> canvasConnectorSnapshotOrder(std::vector<canvasConnectorSnapshotCatalogKey> catalog,
                                                      std::vector<std::string> further) {
  std::stable_sort(catalog.begin(), catalog.end(), [](const auto& a, const auto& b) {
    if (a.sortOrder != b.sortOrder) return a.sortOrder < b.sortOrder;
    return a.id < b.id;
  });
  std::vector<std::string> order;
  order.reserve(catalog.size() + further.size());
  for (auto& c : catalog) order.push_back(std::move(c.id));
  // Inserting in ascending order keeps neighbouring further ids sorted, as a later one stops
  // behind an earlier one.
  std::sort(further.begin(), further.end());
  for (auto& id : further) {
    // Walks back from the end past greater ids and stops at the first that is not greater. With
    // [ssh, tts] and "ssh-2" it passes tts, stops at ssh and gives [ssh, ssh-2, tts]. With [a, z,
    // b] and "m" it stops at b at once, so m goes last although z is greater.
    size_t at = order.size();
    while (at > 0 && order[at - 1] > id) --at;
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), std::move(id));
  }
  return order;
}

// ---- The manager's snapshot ----

std::optional<CanvasConnector> canvasConnectorManager::snapshotItemLocked(const std::string& id,
                                                                          MachineProbes* probes) const {
  // Without a persisted instance this stays at its defaults, and the id itself then serves as the
  // catalog id below. That is how a catalog connector nobody has configured still gets an item.
  canvasConnectorPersistedInstance stored;
  if (auto it = instances_.find(id); it != instances_.end()) stored = it->second;
  std::string cid = snapshotLowerID(stored.ConnectorID);
  if (cid.empty()) cid = id;
  auto found = catalogByIDLocked(cid);
  // An instance whose connector has no catalog entry yields no item; snapshotLocked skips it.
  if (!found) return std::nullopt;
  const CanvasConnectorManifest& entry = *found;
  const canvasConnectorPersistedInstance rec = normalizeCanvasConnectorInstance(id, cid, stored.Alias, stored);
  const canvasConnectorRuntime* rt = nullptr;
  if (auto it = runtimes_.find(id); it != runtimes_.end()) rt = &it->second;
  const canvasConnectorCachedManifest* manifest = nullptr;
  if (auto it = manifests_.find(id); it != manifests_.end()) manifest = &it->second;

  CanvasConnector c;
  c.ID = id;
  c.InstanceID = id;
  c.ConnectorID = cid;
  c.Alias = rec.Alias;
  c.DisplayName = rec.DisplayName;
  c.MachineDescription = rec.MachineDescription;
  c.Name = entry.Name;
  c.Description = entry.Description;
  c.Category = entry.Category;
  c.Transport = entry.Transport;
  c.Driver = entry.Driver;
  c.RuntimeVersion = entry.RuntimeVersion;
  c.ConnectorType = entry.ConnectorType;
  c.AuthType = entry.AuthType;
  c.InstallStrategy = entry.InstallStrategy;
  c.IconURL = entry.IconURL;
  c.DocumentationURL = entry.DocumentationURL;
  c.Version = entry.Version;
  c.Upstream = entry.Upstream;
  c.License = entry.License;
  c.Available = entry.Enabled;
  c.Enabled = rec.Enabled;
  c.AutoStart = rec.AutoStart;
  c.InstallCompleted = rec.InstallCompleted;

  if (cid == "tts") {
    // The speech runtime installs only from a recipe the user names.
    if (ttsRuntimeRecipePath().empty()) c.InstallUnavailable = kTTSInstallUnavailableNoRecipe;
    // Settings that cannot be decoded or normalised are replaced by the defaults, so a tts item
    // has settings in every case and a bad record does not stop the snapshot.
    auto decoded = canvasTTSSettingsFromJSON(rec.TTSSettings);
    std::optional<CanvasTTSSettings> settings;
    if (decoded) {
      if (auto normalized = normalizeCanvasTTSSettings(*decoded)) settings = std::move(*normalized);
    }
    c.TTSSettings = settings ? std::move(*settings) : defaultCanvasTTSSettings();
  }

  c.CredentialConfigured = rec.CredentialConfigured;
  // A non-blank credential under the instance id or under the catalog id is enough, and it
  // overrides a persisted flag that says false. The reverse does not happen: finding none leaves
  // the persisted flag as it was.
  for (const std::string& key : {id, entry.ID}) {
    if (auto it = credentials_.find(key); it != credentials_.end() && !TrimSpace(it->second).empty()) {
      c.CredentialConfigured = true;
      break;
    }
  }
  // Healthy by default; only native connectors with a managed runtime are probed. The probe list
  // is handed along so that a traced snapshot can repeat the question later.
  c.RuntimeHealthy = true;
  if (entry.Transport == "native" && entry.InstallStrategy == "managed-runtime") {
    c.RuntimeHealthy = probeMachine(MachineProbe::Kind::kRuntimeReady, entry.ID, 0, probes);
  }

  c.Host = rec.Host;
  c.Port = rec.Port;
  c.ServerURL = rec.ServerURL;
  c.ConnectionName = rec.ConnectionName;
  c.Username = rec.Username;
  c.AuthMode = rec.AuthMode;
  c.AccessLevel = rec.AccessLevel;
  c.AllowedPaths = rec.AllowedPaths;
  c.AllowedPathDescriptions = rec.AllowedPathDescriptions;
  c.AllowedApps = rec.AllowedApps;
  c.AllowedServices = rec.AllowedServices;
  c.TrustedFingerprint = rec.TrustedFingerprint;
  c.Logs = rec.Logs;
  c.ConnectedAt = rec.ConnectedAt;
  if (manifest) {
    c.ManifestVersion = manifest->ManifestVersion;
    c.ManifestUpdatedAt = manifest->UpdatedAt;
  }
  c.Compatibility.Supported = entry.Enabled;
  c.Compatibility.OS = platform_.os;
  c.Compatibility.Arch = platform_.arch;
  if (entry.MinimumOSVersions) {
    if (auto it = entry.MinimumOSVersions->find(platform_.minimumKey); it != entry.MinimumOSVersions->end()) {
      c.Compatibility.MinimumOSVersion = it->second;
    }
  }
  c.Compatibility.Reason = entry.CompatibilityReason;
  c.RuntimeDevice = rec.RuntimeDevice;
  c.DiskUsageBytes = rec.DiskUsageBytes;
  c.AIContext = rec.AIContext;
  c.ContextRevision = rec.ContextRevision;
  c.ContextReceipt = rec.ContextReceipt;
  c.ContextUpdatedAt = rec.ContextUpdatedAt;
  c.ComputeConfig = rec.ComputeConfig;
  c.CloudConfig = rec.CloudConfig;

  if (jobs_) {
    c.Jobs = jobs_->List(id, "", 12);
    // ActiveJobs counts unfinished jobs in the list just fetched, not in the whole job store.
    for (const auto& job : c.Jobs) {
      if (job.unfinished()) ++c.ActiveJobs;
    }
  }

  // The state is settled in steps, and later ones may override earlier ones: disconnected as the
  // base, then unavailable or the live record, then disabled, then the preflight check. Moving a
  // step changes which reason the user sees.
  c.State = state::kDisconnected;
  if (!entry.Enabled) {
    c.State = state::kUnavailable;
    c.Blocker = blocker::kNotSupported;
    c.StatusDetail = TrimSpace(entry.CompatibilityReason).empty() ? "尚未进入受支持目录" : entry.CompatibilityReason;
  } else if (rt) {
    c.State = rt->State;
    c.Blocker = rt->Blocker;
    c.StatusDetail = rt->Detail;
    c.LastError = rt->LastError;
    c.LastErrorCode = rt->LastErrorCode;
    c.RuntimeUpdatedAt = rt->UpdatedAt;
  }
  if (rt) {
    for (const auto& tool : rt->Tools) {
      // Entries that are not objects are dropped, so the tool count set at the end can be lower
      // than the size of the runtime's list.
      if (!tool.is_object()) continue;
      CanvasConnectorTool t;
      t.Name = tool.value("name", std::string());
      t.PublicName = canvasConnectorPublicToolNameForInstance(id, rec.Alias, t.Name);
      if (auto d = tool.find("description"); d != tool.end() && d->is_string()) t.Description = d->get<std::string>();
      c.Tools.push_back(std::move(t));
    }
    c.Connected = rt->Client != nullptr;
    c.PendingFingerprint = rt->PendingFingerprint;
  }
  // A switched-off instance shows as disabled without the runtime's blocker and detail, but a
  // failure stays visible. An unsupported connector is not touched here and remains unavailable.
  if (entry.Enabled && !rec.Enabled && c.State != state::kFailed) {
    c.State = state::kDisabled;
    c.Blocker.clear();
    c.StatusDetail.clear();
  }
  // Preflight matters only while no connection is up or in progress. A failed state keeps its own
  // blocker and detail whatever the check says, and a blocked state keeps its old ones when the
  // check finds nothing.
  if (rec.Enabled && (c.State == state::kDisconnected || c.State == state::kBlocked || c.State == state::kFailed)) {
    auto check = preflightLocked(entry, rec, probes);
    if (!check.blocker.empty() && c.State != state::kFailed) {
      c.State = state::kBlocked;
      c.Blocker = check.blocker;
      c.StatusDetail = check.message;
    }
  }
  c.ToolsCount = static_cast<int64_t>(c.Tools.size());
  return c;
}

CanvasConnectorSnapshot canvasConnectorManager::snapshotLocked(MachineProbes* probes) const {
  CanvasConnectorSnapshot snap;
  snap.UpdatedAt = FormatRFC3339(SystemClock().Now());
  snap.RegistrySource = registrySource_;
  snap.RegistryError = registryError_;
  snap.RegistryErrorCode = registryErrorCode_;
  std::vector<canvasConnectorSnapshotCatalogKey> catalogKeys;
  std::set<std::string> catalogIDs;
  for (const auto& e : catalog_) {
    // When the catalog repeats an ID, the first entry sets the sort order and the connector is
    // listed once.
    if (!catalogIDs.insert(e.ID).second) continue;
    catalogKeys.push_back({e.ID, e.SortOrder});
  }
  std::vector<std::string> further;
  for (const auto& [key, rec] : instances_) {
    // An instance keyed by a catalog ID is already covered by that entry; only additional
    // instances go on, and only for ssh or connectors that allow multiple instances.
    if (catalogIDs.contains(key)) continue;
    const std::string cid = snapshotLowerID(rec.ConnectorID);
    auto entry = catalogByIDLocked(cid);
    if (!entry) continue;
    if (entry->InstanceMode == "multiple" || cid == "ssh") further.push_back(key);
  }
  for (const auto& id : canvasConnectorSnapshotOrder(std::move(catalogKeys), std::move(further))) {
    auto item = snapshotItemLocked(id, probes);
    if (!item) continue;
    if (item->State == state::kConnected) ++snap.ConnectedCount;
    // Tools of a disabled or unsupported connector stay in its own item but are not added to the
    // total.
    if (item->Available && item->Enabled) snap.ToolsCount += item->ToolsCount;
    snap.Items.push_back(std::move(*item));
  }
  return snap;
}

CanvasConnectorSnapshot canvasConnectorManager::Snapshot() const {
  std::shared_lock lock(mu_);
  return snapshotLocked();
}

uint64_t canvasConnectorManager::stateGeneration() const {
  // Both counters only grow, so their sum moves whenever either does.
  return mu_.generation() + (jobs_ ? jobs_->stateGeneration() : 0);
}

// The shared lock covers both the generation and the snapshot, so manager data cannot change
// between them. If a job changes after the number was read, the holder sees a mismatch and
// rebuilds needlessly; reading it afterwards could label an old job list as current.
canvasConnectorManager::TracedSnapshot canvasConnectorManager::tracedSnapshot() const {
  TracedSnapshot out;
  std::shared_lock lock(mu_);
  // Read before the jobs are listed: a job that changes meanwhile moves it past this value.
  out.generation = stateGeneration();
  out.snapshot = snapshotLocked(&out.probes);
  return out;
}

// Covers what the generation cannot show: changes on the machine outside the manager. Each
// question is asked again, without recording it, and the first different answer ends the check. An
// empty list holds.
bool canvasConnectorManager::machineProbesHold(const MachineProbes& probes) const {
  for (const auto& p : probes) {
    if (probeMachine(p.kind, p.subject, p.port, nullptr) != p.answer) return false;
  }
  return true;
}

}  // namespace quarnel::connectors

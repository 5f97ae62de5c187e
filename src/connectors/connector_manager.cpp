/*
 * Keeps the set of connectors, their configured instances, cached tool manifests and live runtimes
 * in memory, and writes the instances and manifests to a JSON state file.
 * newCanvasConnectorManager builds a usable manager in a fixed order: drivers, stored state,
 * catalog, tokens, then runtimes. All of that state is guarded by mu_; methods whose names end in
 * Locked expect the caller to hold it, while the plain getters take it and return copies. Mutators
 * change the maps, save, release the lock and then call the change callback. Separate mutexes per
 * instance serialise longer operations without holding mu_.
 */
#include "connectors/connector_manager.h"
#include "connectors/remotion/remotion_install.h"
#include "connectors/tts/tts_installer.h"
#include "connectors/tts/tts_provider.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/atomic_write.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "connectors/compute_connector.h"
#include "connectors/media_runtime.h"
#include "connectors/ssh_connector.h"

namespace quarnel::connectors {

namespace {

// Shared by load, saveLocked and the sweep of leftover temporary files at startup, so these must
// keep using the same name.
constexpr const char* kStateFile = "state.json";
// Read at startup only; loadBearerTokens moves its tokens to the secure store and then removes it.
constexpr const char* kLegacyCredentialFile = "credentials.json";

// Instance and runtime maps are keyed by this form, so " SSH-2 " and "ssh-2" reach the same entry.
// A lookup that skips it misses entries whose caller used other casing or stray spaces.
std::string managerLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// Reads the system clock directly, not the clock_ that the options can replace.
std::string nowUTCNano() { return FormatRFC3339NanoUTC(SystemClock().Now()); }

// Keeps the last `n` entries.
void keepLast(std::vector<std::string>& lines, size_t n) {
  // With 5 lines and n = 3 the first two are erased, leaving the newest three in order. The size
  // check also keeps the iterator arithmetic from going before begin().
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
}

// A context without a receipt or time gets both; reports whether anything changed.
Result<bool> ensureContextReceipt(canvasConnectorPersistedInstance& r) {
  // No context means there is nothing to acknowledge, so the record stays untouched and counts as
  // unchanged. Callers turn a true result into migrationNeeded_, which gets the new values saved.
  if (r.AIContext.empty()) return false;
  if (!TrimSpace(r.ContextReceipt).empty() && !TrimSpace(r.ContextUpdatedAt).empty()) return false;
  // Just the missing half is filled: an existing receipt survives when the time alone is absent,
  // so whoever holds that receipt can still match it.
  if (TrimSpace(r.ContextReceipt).empty()) {
    auto id = randomID(kConnectorContextReceiptPrefix);
    if (!id) return Fail(id.error());
    r.ContextReceipt = *id;
  }
  if (TrimSpace(r.ContextUpdatedAt).empty()) r.ContextUpdatedAt = nowUTCNano();
  return true;
}

}  // namespace

// Picks the registry address: the environment variable wins when it is set and not blank,
// otherwise the catalog path is appended to the cloud base. The result must pass
// connectorRegistryURLAllowed; a refused override yields an empty string and does not fall back to
// the base.
std::string connectorRegistryURL(std::string_view cloudAPIBase) {
  std::string url;
  if (const char* v = std::getenv(kConnectorRegistryURLEnv)) url = TrimSpace(v);
  if (url.empty()) {
    // Trailing slashes go first, so a base ending in "//" does not put extra slashes before the
    // catalog path.
    std::string base = TrimSpace(cloudAPIBase);
    while (!base.empty() && base.back() == '/') base.pop_back();
    url = base + kConnectorCatalogPath;
  }
  if (!connectorRegistryURLAllowed(url)) return "";
  return url;
}

// Encodes first and touches the disk only if that succeeded, so a value that can't be encoded
// leaves the old file as it was. The atomic write keeps a reader from seeing half a document, and
// mode 0600 limits it to the user.
Status writeCanvasConnectorJSON(const std::string& path, const ordered_json& value) {
  auto data = TryEncodeJSON(value, 2);
  if (!data) return Fail(data.error());
  data->push_back('\n');
  return WriteFileAtomic(path, *data, 0600);
}

// Reads the catalog saved from an earlier registry fetch. A missing file is an error here too;
// newCanvasConnectorManager treats a failure as having no cache and stays with the built-in
// catalog.
Result<canvasConnectorRegistryDocument> loadRegistryCache(const std::string& connectorsDir) {
  auto j = ReadJSONFile(path::Join({connectorsDir, "registry", "catalog.json"}));
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal a non-object into a registry document");
  canvasConnectorRegistryDocument doc;
  // Absent and null fields keep their defaults, but a field of the wrong type makes get throw; the
  // catch turns that into an ordinary error result.
  try {
    if (auto it = j->find("schemaVersion"); it != j->end() && !it->is_null()) doc.SchemaVersion = it->get<int64_t>();
    if (auto it = j->find("revision"); it != j->end() && !it->is_null()) doc.Revision = it->get<std::string>();
    if (auto it = j->find("updatedAt"); it != j->end() && !it->is_null()) doc.UpdatedAt = it->get<std::string>();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  auto items = canvasConnectorCatalogFromJSON(j->value("items", json()));
  if (!items) return Fail(items.error());
  // Normalized before use because catalogByIDLocked compares its lowercased query with the stored
  // IDs as they are.
  auto normalized = normalizeCanvasConnectorCatalog(*items);
  if (!normalized) return Fail(normalized.error());
  doc.Items = std::move(*normalized);
  return doc;
}

// Gives an empty path for connectors without a managed runtime folder here, which
// canvasConnectorDirectorySize in turn counts as 0 bytes.
std::string nativeRuntimeDirectory(const std::string& connectorsDir, std::string_view connectorID) {
  std::string id = managerLowerID(connectorID);
  if (id == "tts") return ttsRuntimeDir(connectorsDir);
  if (id == "remotion") return remotionRuntimeDir(connectorsDir);
  return "";
}

// Adds up the lengths of regular files below the folder, not the disk blocks they occupy. A blank,
// missing or unreadable folder gives 0, so the figure can't tell an empty folder from an absent
// one.
int64_t canvasConnectorDirectorySize(std::string_view dir) {
  std::string d = TrimSpace(dir);
  if (d.empty()) return 0;
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(d, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  int64_t total = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    std::error_code sec;
    // symlink_status looks at the link itself, so a link to a file is skipped and its target isn't
    // counted twice or counted from outside the folder.
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_regular_file(st)) continue;
    auto size = it->file_size(sec);
    if (!sec) total += static_cast<int64_t>(size);
  }
  return total;
}


// Starts from the built-in catalog so there is something to look up even when no registry cache
// can be read. Drivers, jobs and stored state are not set up here; newCanvasConnectorManager adds
// them.
canvasConnectorManager::canvasConnectorManager(
    std::string rootDir, ChangeCallback onChanged,
    std::unique_ptr<canvasConnectorSecureCredentialStore> credentials,
    canvasConnectorPlatformFacts platform)
    : rootDir_(std::move(rootDir)),
      onChanged_(std::move(onChanged)),
      secureCredentials_(std::move(credentials)),
      platform_(std::move(platform)),
      catalog_(cloneCanvasConnectorCatalog(builtinCanvasConnectorCatalog())) {}

canvasConnectorManager::~canvasConnectorManager() { (void)Close(); }

void canvasConnectorManager::SetRegistryBaseURL(std::string_view cloudAPIBase) {
  // Computed before the lock is taken, so the environment lookup and the string work don't hold up
  // readers.
  std::string url = connectorRegistryURL(cloudAPIBase);
  std::unique_lock lock(mu_);
  registryURL_ = std::move(url);
}

std::string canvasConnectorManager::registryURL() const {
  std::shared_lock lock(mu_);
  return registryURL_;
}

std::optional<CanvasConnectorManifest> canvasConnectorManager::catalogByID(std::string_view connectorID) const {
  std::shared_lock lock(mu_);
  return catalogByIDLocked(connectorID);
}

// Lowercases and trims the query, not the catalog side, and returns a copy that stays valid after
// the lock is released.
std::optional<CanvasConnectorManifest> canvasConnectorManager::catalogByIDLocked(std::string_view connectorID) const {
  std::string id = managerLowerID(connectorID);
  for (const auto& e : catalog_) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

std::optional<canvasConnectorManager::InstanceEntry> canvasConnectorManager::instanceEntry(
    std::string_view instanceID) const {
  std::shared_lock lock(mu_);
  return instanceEntryLocked(instanceID);
}

// Pairs a stored instance with its catalog entry. An instance with no connector ID is taken to be
// its own connector, so key "tts" resolves to entry "tts". The result is empty when either side is
// missing, and normalization applies to the returned copy, leaving the stored record as it was.
std::optional<canvasConnectorManager::InstanceEntry> canvasConnectorManager::instanceEntryLocked(
    std::string_view instanceID) const {
  std::string id = managerLowerID(instanceID);
  auto it = instances_.find(id);
  if (it == instances_.end()) return std::nullopt;
  std::string cid = managerLowerID(it->second.ConnectorID);
  if (cid.empty()) cid = id;
  auto entry = catalogByIDLocked(cid);
  if (!entry) return std::nullopt;
  return InstanceEntry{*entry, normalizeCanvasConnectorInstance(id, cid, it->second.Alias, it->second)};
}

std::vector<CanvasConnectorManifest> canvasConnectorManager::catalog() const {
  std::shared_lock lock(mu_);
  return cloneCanvasConnectorCatalog(catalog_);
}

std::map<std::string, canvasConnectorPersistedInstance> canvasConnectorManager::instances() const {
  std::shared_lock lock(mu_);
  return instances_;
}

std::map<std::string, canvasConnectorCachedManifest> canvasConnectorManager::manifests() const {
  std::shared_lock lock(mu_);
  return manifests_;
}

// Returns a snapshot: changing its state or tools does not reach the manager. Code that must alter
// a runtime goes through runtimeLocked while holding mu_.
std::optional<canvasConnectorRuntime> canvasConnectorManager::runtime(std::string_view instanceID) const {
  std::shared_lock lock(mu_);
  auto it = runtimes_.find(managerLowerID(instanceID));
  if (it == runtimes_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> canvasConnectorManager::runtimeIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, rt] : runtimes_) ids.push_back(id);
  return ids;
}

// The key is matched exactly, without the trimming and lowercasing that instance lookups get. An
// empty string means that no token is held.
std::string canvasConnectorManager::bearerToken(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = credentials_.find(std::string(key));
  return it == credentials_.end() ? std::string() : it->second;
}

std::string canvasConnectorManager::registrySource() const {
  std::shared_lock lock(mu_);
  return registrySource_;
}

std::string canvasConnectorManager::registryUpdatedAt() const {
  std::shared_lock lock(mu_);
  return registryUpdatedAt_;
}

bool canvasConnectorManager::closed() const {
  std::shared_lock lock(mu_);
  return closing_;
}

// Hands out one mutex per instance, created on first use. The map holds it through a unique_ptr,
// so the returned reference stays valid while other entries are added. operationMuGuard_ protects
// the map only briefly and is released before the caller locks the result.
std::mutex& canvasConnectorManager::operationLock(std::string_view instanceID) {
  std::string id = managerLowerID(instanceID);
  std::lock_guard guard(operationMuGuard_);
  auto& slot = operationMu_[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Locks the operation mutex of each runtime known at the time of the call; instances added
// afterwards are not covered. The caller must run the returned function to release them, on the
// same thread, as std::mutex demands. It must not already hold one of these mutexes.
std::function<void()> canvasConnectorManager::lockAllOperations() {
  std::vector<std::string> ids = runtimeIDs();
  // A fixed order matters: if one thread took "a" then "b" while another took "b" then "a", both
  // could wait forever.
  std::sort(ids.begin(), ids.end());
  std::vector<std::mutex*> locked;
  for (const auto& id : ids) {
    std::mutex& m = operationLock(id);
    m.lock();
    locked.push_back(&m);
  }
  return [locked = std::move(locked)]() mutable {
    for (auto it = locked.rbegin(); it != locked.rend(); ++it) (*it)->unlock();
    // Emptying the list makes a second call of the same function object harmless, where unlocking
    // twice would be undefined behaviour.
    locked.clear();
  };
}

// Rewrites the whole state file from the maps. Runtimes are left out because buildRuntimesLocked
// recreates them at startup, and bearer tokens are left out because they belong in the secure
// store.
Status canvasConnectorManager::saveLocked() {
  ordered_json state = ordered_json::object();
  state["schemaVersion"] = kConnectorStateSchemaVersion;
  ordered_json instances = ordered_json::object();
  for (const auto& [id, rec] : instances_) instances[id] = canvasConnectorInstanceToJSON(rec);
  state["instances"] = std::move(instances);
  // The key is omitted when there are no manifests; load accepts its absence.
  if (!manifests_.empty()) {
    ordered_json manifests = ordered_json::object();
    for (const auto& [id, m] : manifests_) manifests[id] = canvasConnectorCachedManifestToJSON(m);
    state["manifests"] = std::move(manifests);
  }
  return writeCanvasConnectorJSON(path::Join({rootDir_, kStateFile}), state);
}

void canvasConnectorManager::AppendLog(std::string_view instanceID, std::string_view text) {
  std::unique_lock lock(mu_);
  appendLogLocked(instanceID, text);
  (void)saveLocked();
  // Released before notifying, so that the callback can use getters that take mu_ themselves.
  lock.unlock();
  notifyChanged();
}

// Records the device an instance runs on and reports whether it differed from the stored value. A
// log line and a notification follow only on a change; an unknown instance gives false.
bool canvasConnectorManager::SetRuntimeDevice(std::string_view instanceID, std::string_view device,
                                              std::string_view logPrefix) {
  const std::string value = TrimSpace(device);
  bool changed = false;
  std::unique_lock lock(mu_);
  if (auto it = instances_.find(managerLowerID(instanceID)); it != instances_.end() && it->second.RuntimeDevice != value) {
    it->second.RuntimeDevice = value;
    changed = true;
    appendLogLocked(instanceID, std::string(logPrefix) + value);
  }
  (void)saveLocked();
  lock.unlock();
  if (changed) notifyChanged();
  return changed;
}

// Stamps the line with local wall-clock time, as in "09:05:03  text", and drops it silently if the
// instance doesn't exist. It neither saves nor notifies; the caller does both.
void canvasConnectorManager::appendLogLocked(std::string_view instanceID, std::string_view text) {
  auto it = instances_.find(managerLowerID(instanceID));
  if (it == instances_.end()) return;
  time_t now = std::chrono::system_clock::to_time_t(SystemClock().Now());
  struct tm local {};
  // localtime_r fills a local struct, whereas localtime shares a static buffer between threads.
  localtime_r(&now, &local);
  it->second.Logs.push_back(fmt::format("{:02d}:{:02d}:{:02d}  {}", local.tm_hour, local.tm_min,
                                        local.tm_sec, TrimSpace(text)));
  // Trimming on each append bounds both memory and the state file, which carries the logs.
  keepLast(it->second.Logs, kConnectorLogLines);
}

// Stores a new tool list for an instance and, if its runtime exists, gives the runtime the same
// tools. At startup it runs before makeRuntimeLocked, so then only the cache changes. Saving is
// left to the caller.
void canvasConnectorManager::replaceToolManifestLocked(std::string_view instanceID,
                                                       std::string_view connectorVersion,
                                                       const CanvasConnectorToolList& tools) {
  const std::string key = managerLowerID(instanceID);
  const std::string version = TrimSpace(connectorVersion);
  // The hash is taken over the normalized list, the same form load hashes, so differences that
  // normalization removes don't count as a change.
  CanvasConnectorToolList normalized = normalizeCanvasConnectorTools(tools);
  const std::string hash = canvasConnectorToolManifestHash(normalized);
  canvasConnectorCachedManifest stored;
  if (auto it = manifests_.find(key); it != manifests_.end()) stored = it->second;
  const bool changed = !(hash == stored.Hash && version == stored.ConnectorVersion);
  canvasConnectorCachedManifest next;
  next.ConnectorID = key;
  next.ConnectorVersion = version;
  // Counts up only on a real change. A stored version 4 stays 4 when hash and connector version
  // both match and becomes 5 when either differs; a first manifest gets 1. UpdatedAt moves in each
  // case.
  next.ManifestVersion = stored.ManifestVersion == 0 ? 1 : stored.ManifestVersion + (changed ? 1 : 0);
  next.Tools = cloneCanvasConnectorTools(normalized);
  next.Hash = hash;
  next.UpdatedAt = nowUTCNano();
  manifests_[key] = next;
  if (auto rt = runtimes_.find(key); rt != runtimes_.end()) {
    std::string alias;
    if (auto inst = instances_.find(key); inst != instances_.end()) alias = inst->second.Alias;
    rt->second.Tools = cloneCanvasConnectorTools(next.Tools);
    // The public tool map is derived from the tools and the alias, so it has to be rebuilt with
    // them or it would name tools that are gone.
    rt->second.PublicTool = canvasConnectorPublicToolMapForInstance(key, alias, rt->second.Tools);
  }
}

// Call it without holding mu_: the callback may come back into the manager.
void canvasConnectorManager::notifyChanged() {
  if (onChanged_) onChanged_();
}

bool canvasConnectorManager::attachRuntimeClientForTest(
    std::string_view instanceID, std::shared_ptr<canvasConnectorRuntimeClient> client) {
  {
    std::unique_lock lock(mu_);
    // Refuses when no runtime exists or the manager is closed. The inner scope releases the lock
    // before notifyChanged.
    auto it = runtimes_.find(managerLowerID(instanceID));
    if (it == runtimes_.end() || closed_) return false;
    it->second.Client = std::move(client);
    setCanvasConnectorRuntimeState(&it->second, state::kConnected, "", "MCP 会话已就绪", "", "");
  }
  notifyChanged();
  return true;
}

// Fills the tables that map a driver or connector name to its session factory, tool resolver and
// installer. The lambdas read members such as sshProvider_ and httpCAFile_ when called, which is
// why newCanvasConnectorManager can set those after this runs.
void canvasConnectorManager::registerNativeDrivers() {
  // The SSH driver: its session factory reads the instance's secret first.
  nativeRuntimeFactories_["ssh"] =
      [this](const canvasConnectorCallContext& ctx, const canvasConnectorPersistedInstance& instance)
      -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    std::string id = managerLowerID(instance.InstanceID);
    // An instance without an ID uses the secret stored under "ssh", the key of the connector's
    // default instance.
    auto secret = secureCredentials_->Get(id.empty() ? "ssh" : id);
    if (!secret) return Fail(Error::Wrap("无法读取 SSH 安全凭据: ", secret.error()));
    return sshProvider_(ctx, instance, *secret);
  };
  nativeManifestResolvers_["ssh"] =
      [](const canvasConnectorPersistedInstance& instance) -> Result<CanvasConnectorToolList> {
    return canvasSSHInstanceTools(instance);
  };
  // The speech connector: the provider of driver "cosyvoice3", the tools of connector "tts"
  // without a session, and the runtime's installer.
  nativeRuntimeFactories_["cosyvoice3"] =
      [this](const canvasConnectorCallContext& ctx, const canvasConnectorPersistedInstance&)
      -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    auto provider = newCanvasTTSProvider(ctx.cancel, this);
    if (!provider) return Fail(provider.error());
    return std::shared_ptr<canvasConnectorRuntimeClient>(std::move(*provider));
  };
  nativeManifestResolvers_["tts"] = [](const canvasConnectorPersistedInstance&) -> Result<CanvasConnectorToolList> {
    return canvasTTSConnectorTools();
  };
  nativeInstallers_["cosyvoice3"] = [this](const CancelToken& cancel, const std::function<void(std::string)>& log) {
    ttsRuntimeInstallOptions options;
    options.connectorsDir = rootDir_;
    options.caFile = httpCAFile_;
    return installTTSRuntime(cancel, log, options);
  };
  // The video runtime's installer (driver "remotion").
  nativeInstallers_["remotion"] = [this](const CancelToken& cancel, const std::function<void(std::string)>& log) {
    remotionRuntimeInstallOptions options;
    options.connectorsDir = rootDir_;
    options.caFile = httpCAFile_;
    options.platform = platform_;
    return installRemotionRuntime(cancel, log, options);
  };
  // The video connector's provider and tools (driver and connector "remotion").
  registerRemotionConnector();
  // The compute family ("compute", "comfyui") and the cloud-model family ("cloudmodels").
  registerComputeConnector();
  registerCloudConnector();
}

// Reads the state file into instances_ and manifests_, then the old credentials file into legacy.
// Missing files are normal on a first start; unreadable or malformed ones are errors. A failure
// can leave the maps partly filled, so the manager has to be discarded, as
// newCanvasConnectorManager does.
Status canvasConnectorManager::load(LoadedLegacyTokens& legacy) {
  const std::string statePath = path::Join({rootDir_, kStateFile});
  auto data = ReadFile(statePath);
  if (!data && !data.error().IsNotExist()) return Fail(data.error());
  if (data) {
    auto parsed = ParseJSON(*data);
    if (!parsed) return Fail(Error::Wrap("读取 Connector 状态失败: ", parsed.error()));
    const json& state = *parsed;
    if (!state.is_object()) return Fail("读取 Connector 状态失败: json: cannot unmarshal a non-object into the state file");
    // A file with no schemaVersion, or a null one, counts as version 0 and so as older than any
    // positive current version.
    int64_t schema = 0;
    if (auto it = state.find("schemaVersion"); it != state.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail("读取 Connector 状态失败: json: cannot unmarshal schemaVersion");
      schema = it->get<int64_t>();
    }
    migrationNeeded_ = schema < kConnectorStateSchemaVersion;

    if (auto it = state.find("instances"); it != state.end() && it->is_object()) {
      for (auto entry = it->begin(); entry != it->end(); ++entry) {
        std::string key = managerLowerID(entry.key());
        if (key.empty()) continue;
        auto rec = canvasConnectorInstanceFromJSON(entry.value());
        if (!rec) return Fail(Error::Wrap("读取 Connector 状态失败: ", rec.error()));
        std::string cid = managerLowerID(rec->ConnectorID);
        // Older records may lack a connector ID, so it is inferred from the key: "ssh-2" gives
        // "ssh" and "compute-a" gives "compute". The dash is required, so "sshbox" stays its own
        // connector.
        if (cid.empty()) {
          if (key == "ssh" || HasPrefix(key, "ssh-")) {
            cid = "ssh";
          } else if (key == "compute" || HasPrefix(key, "compute-")) {
            cid = "compute";
          } else {
            cid = key;
          }
        }
        auto normalized = normalizeCanvasConnectorInstance(key, cid, rec->Alias, *rec);
        // If normalization altered one of these identity fields, the file is out of date and is
        // rewritten once startup has finished building.
        if (normalized.InstanceID != rec->InstanceID || normalized.ConnectorID != rec->ConnectorID ||
            normalized.Alias != rec->Alias || normalized.ContextRevision != rec->ContextRevision) {
          migrationNeeded_ = true;
        }
        // Serves as a check: the returned context isn't kept, but an invalid one stops the load
        // with the instance's key in the message.
        if (auto ctx = normalizeCanvasConnectorAIContext(normalized.AIContext); !ctx) {
          return Fail(Error::Wrap(fmt::format("读取 Connector 上下文失败 ({}): ", key), ctx.error()));
        }
        auto receipt = ensureContextReceipt(normalized);
        if (!receipt) return Fail(receipt.error());
        if (*receipt) migrationNeeded_ = true;
        keepLast(normalized.Logs, kConnectorLogLines);
        instances_[key] = std::move(normalized);
      }
    } else if (it != state.end() && !it->is_null()) {
      return Fail("读取 Connector 状态失败: json: cannot unmarshal instances");
    }

    if (auto it = state.find("manifests"); it != state.end() && it->is_object()) {
      for (auto entry = it->begin(); entry != it->end(); ++entry) {
        std::string key = managerLowerID(entry.key());
        if (key.empty()) continue;
        auto m = canvasConnectorCachedManifestFromJSON(entry.value());
        if (!m) return Fail(Error::Wrap("读取 Connector 状态失败: ", m.error()));
        m->ConnectorID = key;
        m->Tools = normalizeCanvasConnectorTools(m->Tools);
        std::string hash = canvasConnectorToolManifestHash(m->Tools);
        // The hash is recomputed from the tools and replaces a missing or differing one, so
        // replaceToolManifestLocked later compares against what the list really contains.
        if (TrimSpace(m->Hash).empty() || m->Hash != hash) m->Hash = hash;
        if (m->ManifestVersion == 0) m->ManifestVersion = 1;
        manifests_[key] = std::move(*m);
      }
    } else if (it != state.end() && !it->is_null()) {
      return Fail("读取 Connector 状态失败: json: cannot unmarshal manifests");
    }
  }

  const std::string legacyPath = path::Join({rootDir_, kLegacyCredentialFile});
  auto legacyData = ReadFile(legacyPath);
  if (!legacyData) {
    if (legacyData.error().IsNotExist()) return Ok();
    return Fail(legacyData.error());
  }
  auto parsed = ParseJSON(*legacyData);
  if (!parsed) return Fail(Error::Wrap("读取 Connector 凭据失败: ", parsed.error()));
  // Set even if no usable token follows, so loadBearerTokens also clears away a file that has
  // nothing to move.
  legacy.present = true;
  if (parsed->is_object()) {
    if (auto it = parsed->find("tokens"); it != parsed->end() && it->is_object()) {
      for (auto t = it->begin(); t != it->end(); ++t) {
        if (!t.value().is_string()) return Fail("读取 Connector 凭据失败: json: cannot unmarshal tokens");
        std::string value = t.value().get<std::string>();
        // Blank tokens are dropped here; a value that isn't a string fails the load instead.
        if (!TrimSpace(value).empty()) legacy.tokens[t.key()] = value;
      }
    }
  }
  return Ok();
}

// Fills credentials_ from the secure store, then moves over the old file's tokens. It goes through
// catalog_, so the final catalog must be in place first. A failed read from the store just leaves
// that connector without a token.
void canvasConnectorManager::loadBearerTokens(const LoadedLegacyTokens& legacy) {
  for (const auto& entry : catalog_) {
    if (entry.AuthType != "bearer") continue;
    auto token = secureCredentials_->GetToken(entry.ID);
    if (token && !TrimSpace(*token).empty()) credentials_[entry.ID] = *token;
  }
  if (!legacy.present) return;
  bool allStored = true;
  for (const auto& [key, token] : legacy.tokens) {
    // A token already read from the secure store wins over the one in the old file.
    if (credentials_.contains(key)) continue;
    // Kept in memory before the store is tried, so the token works in this session even if storing
    // it fails.
    credentials_[key] = token;
    if (!secureCredentials_->SetToken(key, token)) allStored = false;
  }
  // Once every token is in the store the plain-text file goes; after a failed move it stays
  // for the next start.
  if (allStored) ::unlink(path::Join({rootDir_, kLegacyCredentialFile}).c_str());
}

// Turns a missing resolver or a resolver error into an empty list, so one connector that can't
// list its tools doesn't stop the others from starting.
CanvasConnectorToolList canvasConnectorManager::resolverTools(
    const std::string& key, const canvasConnectorPersistedInstance& instance) const {
  auto it = nativeManifestResolvers_.find(key);
  if (it == nativeManifestResolvers_.end()) return {};
  auto tools = it->second(instance);
  return tools ? *tools : CanvasConnectorToolList{};
}

// Installs a fresh, disconnected runtime, replacing any present one together with its client. The
// instance must already be in instances_, because the public tool names are built with its alias.
void canvasConnectorManager::makeRuntimeLocked(const std::string& id, const CanvasConnectorToolList& tools) {
  canvasConnectorRuntime rt;
  rt.State = state::kDisconnected;
  rt.Tools = cloneCanvasConnectorTools(tools);
  std::string alias;
  if (auto inst = instances_.find(id); inst != instances_.end()) alias = inst->second.Alias;
  rt.PublicTool = canvasConnectorPublicToolMapForInstance(id, alias, rt.Tools);
  rt.UpdatedAt = nowUTCNano();
  runtimes_[id] = std::move(rt);
}

// Fills gaps from the catalog without overwriting what the user set. An empty host, port 0 or
// empty URL counts as unset.
void canvasConnectorManager::applyCatalogDefaults(const CanvasConnectorManifest& entry,
                                                  canvasConnectorPersistedInstance& rec) {
  const bool ssh = entry.ID == "ssh";
  // A display name that merely repeats the alias is treated as not chosen and gives way to the
  // connector's name.
  if (!ssh && (rec.DisplayName.empty() || rec.DisplayName == rec.Alias)) rec.DisplayName = entry.Name;
  if (rec.Host.empty()) rec.Host = entry.DefaultHost;
  if (rec.Port == 0) rec.Port = entry.DefaultPort;
  if (rec.ServerURL.empty()) rec.ServerURL = entry.DefaultURL;
  if (ssh) {
    if (rec.ConnectionName.empty()) rec.ConnectionName = "SSH Server";
    if (rec.AuthMode.empty()) rec.AuthMode = "private_key";
    rec.AccessLevel = normalizeCanvasSSHAccessLevel(rec.AccessLevel);
    std::string display = TrimSpace(rec.DisplayName);
    // Comes after ConnectionName has its default: with both names blank, the display name ends up
    // as "SSH Server". SSH compares with the alias regardless of case.
    if (display.empty() || EqualFold(display, TrimSpace(rec.Alias))) rec.DisplayName = rec.ConnectionName;
  }
}

// Adds an instance and its disconnected, still tool-less runtime, keeping them only if the save
// succeeds. The ID must be new: the rollback erases the entries and would not bring back a record
// that was there before.
Status canvasConnectorManager::addInstanceLocked(const std::string& id, const canvasConnectorPersistedInstance& rec) {
  instances_[id] = rec;
  canvasConnectorRuntime rt;
  rt.State = state::kDisconnected;
  rt.UpdatedAt = FormatRFC3339NanoUTC(SystemClock().Now());
  runtimes_[id] = std::move(rt);
  if (auto st = saveLocked(); !st) {
    instances_.erase(id);
    runtimes_.erase(id);
    return st;
  }
  return Ok();
}

// Returns a pointer into the map, or null for an unknown ID, which must already be in key form.
// Use it only while mu_ is held.
canvasConnectorRuntime* canvasConnectorManager::runtimeLocked(const std::string& id) {
  auto rt = runtimes_.find(id);
  return rt == runtimes_.end() ? nullptr : &rt->second;
}

// Ends a change made under the caller's lock. The lock is released on return, so pointers obtained
// from runtimeLocked must not be used afterwards.
void canvasConnectorManager::saveUnlockAndNotify(std::unique_lock<GenerationSharedMutex>& lock) {
  (void)saveLocked();
  lock.unlock();
  notifyChanged();
}

// Builds runtimes in two passes: first one default instance per catalog entry, keyed by the
// connector's ID and created if nothing was stored, then the additional instances such as "ssh-2".
// Needs the loaded state and the final catalog.
void canvasConnectorManager::buildRuntimesLocked() {
  auto cachedTools = [&](const std::string& id) {
    auto it = manifests_.find(id);
    return it == manifests_.end() ? CanvasConnectorToolList{} : cloneCanvasConnectorTools(it->second.Tools);
  };

  for (const auto& entry : catalog_) {
    const std::string& id = entry.ID;
    canvasConnectorPersistedInstance stored;
    if (auto it = instances_.find(id); it != instances_.end()) stored = it->second;
    auto rec = normalizeCanvasConnectorInstance(id, id, id, stored);
    if (auto changed = ensureContextReceipt(rec); changed && *changed) migrationNeeded_ = true;
    const bool ssh = id == "ssh";
    if (ssh && rec.Alias.empty()) rec.Alias = "default";
    applyCatalogDefaults(entry, rec);
    // Readiness is taken from what is on disk, so a runtime that is present counts as installed
    // even if the record doesn't say so.
    if (entry.Transport == "native" && entry.InstallStrategy == "managed-runtime" && nativeRuntimeReady(rootDir_, id)) {
      rec.InstallCompleted = true;
      // Walking a runtime folder can be slow, so a size that is already recorded is reused.
      if (rec.DiskUsageBytes < 1) {
        rec.DiskUsageBytes = canvasConnectorDirectorySize(nativeRuntimeDirectory(rootDir_, id));
      }
    }
    instances_[id] = rec;

    CanvasConnectorToolList tools = cachedTools(id);
    // Cached tools are used when there are some. SSH resolves them at each start because its list
    // is computed from the instance's own settings.
    if ((tools.empty() || ssh) && entry.Transport == "native" && nativeManifestResolvers_.contains(id)) {
      tools = resolverTools(id, rec);
      replaceToolManifestLocked(id, entry.Version, tools);
    }
    makeRuntimeLocked(id, tools);
  }

  std::vector<std::string> keys;
  for (const auto& [key, rec] : instances_) keys.push_back(key);
  for (const auto& key : keys) {
    canvasConnectorPersistedInstance rec = instances_[key];
    std::string cid = managerLowerID(rec.ConnectorID);
    if (cid.empty()) cid = key;
    // Default instances were dealt with in the first pass.
    if (key == cid) continue;
    auto entry = catalogByIDLocked(cid);
    // The record stays in instances_ though it gets no runtime, so the next save doesn't lose the
    // user's settings while the catalog lacks that connector.
    if (!entry) continue;
    // Extra instances get a runtime only where the catalog allows several; SSH is exempt from that
    // check.
    if (entry->InstanceMode != "multiple" && cid != "ssh") continue;
    rec = normalizeCanvasConnectorInstance(key, cid, rec.Alias, rec);
    if (auto changed = ensureContextReceipt(rec); changed && *changed) migrationNeeded_ = true;
    instances_[key] = rec;
    if (runtimes_.contains(key)) continue;
    CanvasConnectorToolList tools = cachedTools(key);
    // This pass finds the resolver by the entry's driver name, while the first pass uses the
    // connector ID.
    if (tools.empty() && entry->Transport == "native" && nativeManifestResolvers_.contains(entry->Driver)) {
      tools = resolverTools(entry->Driver, rec);
      replaceToolManifestLocked(key, entry->Version, tools);
    }
    makeRuntimeLocked(key, tools);
  }

  // These run last, once the runtimes from both passes exist.
  refreshComputeManifestLocked();
  refreshCloudManifestLocked();
}

Result<std::unique_ptr<canvasConnectorManager>> newCanvasConnectorManager(
    const std::string& rootDir, canvasConnectorManager::ChangeCallback onChanged,
    canvasConnectorManagerOptions options) {
  // The folder holds connector state and credentials: private to the user.
  if (auto st = MkdirAll(rootDir, 0700); !st) return Fail(st.error());
  // A write of the state that a kill cut short leaves its temporary file beside it.
  if (auto swept = RemoveAtomicWriteLeftovers(rootDir, {kStateFile}); !swept) {
    log::Warn("connector manager: " + swept.error().text());
  }
  // The same for the sealed credentials' writer.
  if (auto swept = RemoveTemporaryFiles(path::Join({rootDir, "secure"}), isCanvasConnectorCredentialTemporaryFile);
      !swept) {
    log::Warn("connector manager: " + swept.error().text());
  }
  std::string secretDir = options.secretStoreDir.empty() ? SecretStore::DefaultDir() : options.secretStoreDir;
  auto store = std::make_unique<canvasConnectorOSCredentialStore>(path::Join({rootDir, "secure"}),
                                                                  SecretStore(secretDir));
  auto m = std::make_unique<canvasConnectorManager>(
      rootDir, std::move(onChanged), std::move(store),
      options.platform ? *options.platform : currentCanvasConnectorPlatform());
  // The jobs callback keeps this raw pointer. It stays valid when the unique_ptr is returned,
  // because the object itself doesn't move, and the manager owns the job manager that holds the
  // callback.
  canvasConnectorManager* raw = m.get();
  auto jobs = newCanvasConnectorJobManager(path::Join({rootDir, "jobs"}), [raw] { raw->notifyChanged(); });
  if (!jobs) return Fail(jobs.error());
  m->jobs_ = std::move(*jobs);
  m->registerNativeDrivers();
  m->uvSource_ = std::move(options.uvSource);
  m->connectTimeout_ = options.connectTimeout;
  m->httpCAFile_ = std::move(options.httpCAFile);
  m->clock_ = options.clock ? options.clock : &SystemClock();
  m->computeRoute_.stableTool = canvasComputeStableTool;
  m->sshProvider_ = newCanvasSSHProvider;

  // Nothing else runs on the manager yet; the lock is taken for the rules' sake.
  std::unique_lock lock(m->mu_);
  canvasConnectorManager::LoadedLegacyTokens legacy;
  if (auto st = m->load(legacy); !st) {
    // Marked closed before returning, since dropping m runs the destructor and with it Close().
    // The lock was declared after m, so it is released before that happens.
    m->closed_ = true;
    return Fail(st.error());
  }
  // Without a readable cache the built-in catalog stays and registrySource_ isn't set to "cache".
  // With one, the built-ins are merged in, so both sources contribute.
  if (auto cache = loadRegistryCache(rootDir)) {
    m->catalog_ = mergeCanvasConnectorBuiltins(cache->Items);
    m->registrySource_ = "cache";
    m->registryUpdatedAt_ = cache->UpdatedAt;
  }
  // Must follow the merge so that entries from the cache are judged against this platform as well,
  // and must precede the token and runtime steps that go through catalog_.
  m->catalog_ = applyCanvasConnectorEligibility(m->catalog_, rootDir, m->platform_);
  m->loadBearerTokens(legacy);
  m->buildRuntimesLocked();
  // Saves once after everything is built, so a single write covers changes found by load and by
  // buildRuntimesLocked. If it fails, the manager isn't handed out.
  if (m->migrationNeeded_) {
    if (auto st = m->saveLocked(); !st) {
      m->closed_ = true;
      return Fail(st.error());
    }
    m->migrationNeeded_ = false;
  }
  lock.unlock();
  return m;
}

}  // namespace quarnel::connectors

/*
 * Loads the bridge's stored state, runs the LAN server through its starts and stops, and passes
 * the desktop's transfer requests on to the transfer manager. A start goes through
 * reconfigureRestartLocked, which first stops what runs, then listens, serves, starts discovery
 * and makes a new session. restartMu_ serialises these starts and stops and is taken before mu_,
 * which guards the shared state and is held only for short sections. Methods ending in "Locked"
 * expect the caller to hold mu_, those ending in "RestartLocked" restartMu_. Changes build a
 * snapshot under mu_ and emit it after the lock is released.
 */
#include "phone_bridge/phone_bridge_service.h"

#include <sys/stat.h>

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/version.h"
#include "phone_bridge/lan_server.h"

namespace quarnel::phone_bridge {

namespace {

// The bridge's instance id; the kernel's random source failing at start leaves it empty,
// which no peer ever matches.
std::string newInstanceID() {
  auto id = randomID("pb_inst");
  return id ? *id : std::string();
}

}  // namespace

// The keys come out in the order they are set here, since ordered_json keeps insertion order.
ordered_json PhoneBridgeSnapshot::toJSON() const {
  ordered_json j = ordered_json::object();
  j["config"] = phoneBridgeConfigToJSON(config);
  j["session"] = session.toJSON();
  ordered_json list = ordered_json::array();
  for (const auto& f : files) list.push_back(f);
  j["files"] = std::move(list);
  j["messageCount"] = messageCount;
  j["messageRevision"] = messageRevision;
  return j;
}

// Fills each option left empty with its system default. Stored state is not loaded and no server
// is started here; NewPhoneBridgeService does both. A clock passed in is kept by reference, so it
// must outlive the service.
PhoneBridgeService::PhoneBridgeService(std::string baseDir, EventSink* sink, PhoneBridgeOptions options)
    : rootDir_(path::Join({baseDir, "phone_bridge"})),
      sink_(sink),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      listInterfaces_(options.listInterfaces ? std::move(options.listInterfaces) : InterfaceLister(systemNetInterfaces)),
      preferredHost_(options.preferredHost ? std::move(options.preferredHost) : RouteProbe(detectPreferredPhoneBridgeHost)),
      listenAddress_(options.listenAddress.empty() ? "0.0.0.0" : options.listenAddress),
      discoveryPort_(options.discoveryPort),
      udpQueryTargets_(options.udpQueryTargets),
      bodyIdleTimeout_(options.bodyIdleTimeout),
      streamPingInterval_(options.streamPingInterval),
      streamPongTimeout_(options.streamPongTimeout),
      streamWriteTimeout_(options.streamWriteTimeout),
      streamHandshakeTimeout_(options.streamHandshakeTimeout),
      instanceID_(newInstanceID()),
      transferChunkReadTimeout_(options.transferChunkReadTimeout),
      lanScan_(options.lanScan),
      rememberedProbe_(options.rememberedProbe),
      diskSpace_(std::move(options.diskSpace)),
      config_(defaultPhoneBridgeConfig()),
      cloudClient_(options.cloudDisabled ? nullptr
                   : options.cloudClient ? std::move(options.cloudClient)
                                         : cloud::NewCloudAPIClient(cloud::defaultCloudAPIBaseURL(), EngineVersion())),
      peerPollInterval_(options.peerPollInterval) {}

// Close returns at once when it has already run, so an explicit Close before destruction does no
// harm.
PhoneBridgeService::~PhoneBridgeService() { (void)Close(); }

std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink) {
  return NewPhoneBridgeService(baseDir, sink, PhoneBridgeOptions{});
}

std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink,
                                                          PhoneBridgeOptions options) {
  auto service = std::make_unique<PhoneBridgeService>(baseDir, sink, std::move(options));
  // The folder holds the message log and device history: private. An older installation's
  // 0755 folder is tightened too.
  if (MkdirAll(service->dir(), 0700)) (void)::chmod(service->dir().c_str(), 0700);
  service->loadPersistedState();
  service->loadMessages();
  service->transfers_ = std::make_unique<phoneBridgeTransferManager>(*service, service->clock_, service->diskSpace_);
  service->transfers_->start();
  // Copied out under a lock that ends before reconfigure, which takes mu_ for writing itself and
  // would deadlock if it were still held here.
  bool enabled;
  {
    std::shared_lock lock(service->mu_);
    enabled = service->config_.enabled;
  }
  // A failed start does not fail the construction: the service is returned anyway, and lastError_
  // keeps the text of a folder, listener or server failure.
  if (enabled) (void)service->reconfigure();
  return service;
}

// Rebuilds settings, file records and known devices from their JSON files, under mu_ throughout. A
// file that is absent or not of the expected shape leaves the defaults or an empty list.
void PhoneBridgeService::loadPersistedState() {
  std::unique_lock lock(mu_);
  config_ = defaultPhoneBridgeConfig();
  config_.transferConfigVersion = 0;  // a file without the key reads as version 0
  // Writes a kill cut short leave their temporary files beside the bridge's own files.
  if (auto swept =
          RemoveAtomicWriteLeftovers(rootDir_, {"config.json", "files.json", "known_devices.json", "messages.json"});
      !swept) {
    log::Warn("phone bridge: " + swept.error().text());
  }
  const std::string configPath = path::Join({rootDir_, "config.json"});
  bool readOK = false;
  if (auto j = ReadJSONFile(configPath)) readOK = mergePhoneBridgeConfigJSON(*j, config_).has_value();
  bool migrated = false;
  // An older settings file that holds the limit 200 takes the new default; any other stored limit,
  // say 500, is kept. A file already at the current version keeps even 200.
  if (readOK && config_.transferConfigVersion < kTransferConfigVersion) {
    migrated = true;
    if (config_.maxFileSizeMB == 200) config_.maxFileSizeMB = kDefaultMaxFileSizeMB;
  }
  // Must be asked before normalizing, because config_ is replaced by the normalized settings and
  // the stored folder would no longer be there to test.
  const bool legacyDir = readOK && isLegacyPhoneBridgeDefaultReceiveDir(config_.receiveDir);
  if (auto normalized = normalizePhoneBridgeConfig(config_)) {
    config_ = *normalized;
    // Written back only when the file was read and something in it was migrated, so a file that
    // could not be read is not overwritten with defaults.
    if (readOK && (migrated || legacyDir)) (void)saveConfigLocked();
  } else {
    // A stored value that fails its rule takes its default in memory; the file stays as it
    // is, so the user's text is not lost.
    config_ = normalizeStoredPhoneBridgeConfig(config_);
  }

  // Received files a kill cut short (and the upload spool files older versions kept in the
  // staging folder), once no writer can still be at them.
  const std::pair<std::string, std::string_view> leftovers[] = {
      {config_.receiveDir, kPhoneBridgeReceiveTempPrefix},
      {path::Join({config_.receiveDir, std::string(kPhoneBridgeStagingDirName)}), kPhoneBridgeUploadTempPrefix}};
  for (const auto& [dir, prefix] : leftovers) {
    // A relative folder would be resolved against the working directory, and the sweep would
    // delete files in the wrong place.
    if (dir.empty() || !path::IsAbs(dir)) continue;
    auto swept = RemoveTemporaryFiles(
        dir, [prefix](std::string_view entry) { return HasPrefix(entry, prefix); }, kPhoneBridgeReceiveTempAge);
    if (!swept) log::Warn("phone bridge: " + swept.error().text());
  }

  files_.clear();
  fileOrder_.clear();
  if (auto j = ReadOrderedJSONFile(path::Join({rootDir_, "files.json"})); j && j->is_object()) {
    auto list = j->find("files");
    if (list != j->end() && list->is_array()) {
      for (const auto& rec : *list) {
        if (!rec.is_object()) continue;
        auto text = [&](const char* key) {
          auto it = rec.find(key);
          return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string id = text("id");
        const std::string realPath = text("realPath");
        // A record needs both an id and a path; without either it is dropped.
        if (TrimSpace(id).empty() || TrimSpace(realPath).empty()) continue;
        struct stat st;
        // A record whose file can no longer be reached is left out of memory. files.json itself
        // keeps it until the next saveFilesLocked writes the list anew.
        if (::stat(realPath.c_str(), &st) != 0) continue;
        PhoneBridgeFile kept = PhoneBridgeFile::fromJSON(rec);
        kept.previewDataURL.clear();
        // A repeated id keeps its first place but takes the last record: ids a, b, a give the
        // order a, b with the third entry's data. Adding it twice would list the file twice.
        if (files_.find(id) == files_.end()) fileOrder_.push_back(id);
        files_[id] = std::move(kept);
      }
    }
  }
  knownDevices_.clear();
  if (auto j = ReadJSONFile(path::Join({rootDir_, "known_devices.json"})); j && j->is_object()) {
    auto list = j->find("devices");
    if (list != j->end() && list->is_array()) {
      std::vector<phoneBridgeKnownDevice> raw;
      for (const auto& d : *list) raw.push_back(phoneBridgeKnownDevice::fromJSON(d));
      knownDevices_ = normalizePhoneBridgeKnownDevices(raw, clock_.Now());
    }
  }
}

Status PhoneBridgeService::saveConfigLocked() {
  return writeJSONFileAtomic(path::Join({rootDir_, "config.json"}), phoneBridgeConfigToJSON(config_));
}

// Writes the records in the order of fileOrder_, which loading restores from the array. Ids
// without a record are skipped, and previews are cleared in a copy, so the records in memory keep
// theirs.
Status PhoneBridgeService::saveFilesLocked() {
  ordered_json list = ordered_json::array();
  for (const auto& id : fileOrder_) {
    auto it = files_.find(id);
    if (it == files_.end()) continue;
    PhoneBridgeFile rec = it->second;
    rec.previewDataURL.clear();
    list.push_back(rec.toJSON());
  }
  ordered_json doc = ordered_json::object();
  doc["files"] = std::move(list);
  return writeJSONFileAtomic(path::Join({rootDir_, "files.json"}), doc);
}

Status PhoneBridgeService::saveKnownDevicesLocked() {
  ordered_json doc = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const auto& d : knownDevices_) list.push_back(d.toJSON());
  // An empty list is stored as null rather than []. Loading accepts only an array, so both read
  // back as no devices.
  doc["devices"] = knownDevices_.empty() ? ordered_json(nullptr) : std::move(list);
  return writeJSONFileAtomic(path::Join({rootDir_, "known_devices.json"}), doc);
}

// The caller holds mu_. Snapshot holds it only shared, so code added here must not change guarded
// state.
PhoneBridgeSnapshot PhoneBridgeService::snapshotLockedWithoutPreviews() {
  PhoneBridgeSnapshot s;
  s.config = config_;
  const std::string host = TrimSpace(activeHost_);
  // Shows the address the server is reached at in place of the configured one. This changes the
  // snapshot's copy only, so the address does not get into config.json.
  if (!host.empty()) s.config.host = host;
  s.session = sessionSnapshotLocked();
  for (const auto& id : fileOrder_) {
    auto it = files_.find(id);
    if (it == files_.end()) continue;
    // While linked as a terminal only the link's own records show.
    if (peer_ && !peer_->VisibleFileIDs.count(id)) continue;
    PhoneBridgeFile rec = it->second;
    rec.previewDataURL.clear();
    s.files.push_back(rec.toJSON());
  }
  // Count and revision are taken for the same scope, so that on a terminal both describe the
  // link's messages and not the whole log.
  const std::string scope = desktopMessageScopeLocked();
  s.messageCount = messageCountLocked(scope);
  s.messageRevision = messageCursorLocked(scope);
  return s;
}

// Refreshes the host binding first, so the call can change state before it reads it. It locks mu_
// itself and must not be called with mu_ held.
PhoneBridgeSnapshot PhoneBridgeService::Snapshot() {
  (void)refreshHostBindingIfNeeded();
  std::shared_lock lock(mu_);
  return snapshotLockedWithoutPreviews();
}

Result<PhoneBridgeSnapshot> PhoneBridgeService::GetState() {
  bool enabled;
  {
    std::shared_lock lock(mu_);
    enabled = config_.enabled;
  }
  if (enabled) (void)ensureServerRunning();
  return Snapshot();
}

// Checks the input before anything changes, stores it under mu_, then takes one of three ways: a
// server restart, a new session in the new language, or just a new snapshot. Each successful way
// emits the state.
std::pair<PhoneBridgeSnapshot, Status> PhoneBridgeService::SaveConfig(const PhoneBridgeConfig& input) {
  auto normalized = normalizePhoneBridgeConfig(input);
  if (!normalized) return {Snapshot(), Fail(normalized.error())};

  bool restart = false;
  bool freshSession = false;
  std::string targetAppID;
  std::vector<std::string> acceptTypes;
  int maxFiles = 0;
  {
    std::unique_lock lock(mu_);
    const PhoneBridgeConfig old = config_;
    config_ = *normalized;
    if (auto st = saveConfigLocked(); !st) {
      // Released before Snapshot, which locks mu_ again; std::shared_mutex is not recursive.
      lock.unlock();
      return {Snapshot(), st};
    }
    // These are the settings the listener and the receive folder are set up from, so a change
    // takes effect only through a restart. Other settings are read from config_ when needed.
    restart = old.enabled != config_.enabled || old.port != config_.port || old.receiveDir != config_.receiveDir ||
              old.autoPortSwitch != config_.autoPortSwitch;
    // A change of language replaces only a session that is still waiting to be paired. A bound
    // device keeps its session, and an expired one is not revived.
    freshSession = old.locale != config_.locale && config_.enabled && session_ && !session_->bound() &&
                   !sessionExpiredLocked(&*session_);
    // Copied while the lock is held, since the session may change between here and the next lock
    // below.
    if (session_) {
      targetAppID = session_->TargetAppID;
      acceptTypes = session_->AcceptTypes;
      maxFiles = session_->MaxFiles;
    }
  }

  // Comes before the new-session case because a restart of an enabled bridge makes a session in
  // the new language anyway.
  if (restart) {
    Status st = reconfigure();
    PhoneBridgeSnapshot snap = Snapshot();
    emitState(snap);
    return {std::move(snap), st};
  }
  if (freshSession) {
    PhoneBridgeSnapshot snap;
    Result<PhoneBridgeSession> made;
    {
      std::unique_lock lock(mu_);
      made = createSessionLocked(targetAppID, acceptTypes, maxFiles, config_.locale);
      snap = snapshotLockedWithoutPreviews();
    }
    if (!made) return {std::move(snap), Fail(made.error())};
    emitState(snap);
    return {std::move(snap), Ok()};
  }
  PhoneBridgeSnapshot snap = Snapshot();
  emitState(snap);
  return {std::move(snap), Ok()};
}

Status PhoneBridgeService::ensureConfigured() {
  std::shared_lock lock(mu_);
  if (!config_.enabled) return Fail("Phone Bridge 尚未启用");
  return Ok();
}

// Looks first without restartMu_, so that calls on a running server do not wait for each other,
// and looks again once it holds it.
Status PhoneBridgeService::ensureServerRunning() {
  if (auto st = ensureConfigured(); !st) return st;
  bool running;
  {
    std::shared_lock lock(mu_);
    running = serverRunningLocked();
  }
  if (running) return refreshHostBindingIfNeeded();
  std::lock_guard restart(restartMu_);
  {
    // Another caller may have started it while this one waited.
    std::shared_lock lock(mu_);
    if (serverRunningLocked()) return Ok();
  }
  // restartMu_ is already held here, so reconfigure, which locks it again, would deadlock.
  return reconfigureRestartLocked();
}

Status PhoneBridgeService::reconfigure() {
  std::lock_guard restart(restartMu_);
  return reconfigureRestartLocked();
}

int PhoneBridgeService::activePort() {
  std::shared_lock lock(mu_);
  return activePort_;
}

// Stops the old server, then starts a new one from the stored settings. mu_ is not held while the
// host is detected, the port opened and the server made, so readers are not blocked meanwhile. On
// a failure of these steps server_ stays empty, since the stop has taken it out.
Status PhoneBridgeService::reconfigureRestartLocked() {
  // closed_ is set under restartMu_, so a restart that was waiting while Close ran ends here and
  // starts nothing.
  if (closed_) return Ok();
  if (auto st = stopServerRestartLocked(); !st) return st;

  PhoneBridgeConfig cfg;
  {
    std::shared_lock lock(mu_);
    // One copy supplies the folder and port for the whole start, even if SaveConfig stores other
    // settings meanwhile.
    cfg = config_;
  }
  if (!cfg.enabled) {
    PhoneBridgeSnapshot snap;
    {
      std::unique_lock lock(mu_);
      // The stop only expired the session; a disabled bridge has none at all.
      session_.reset();
      lastError_.clear();
      snap = snapshotLockedWithoutPreviews();
    }
    // Emitted after mu_ is released, so a sink that calls back into the service does not deadlock.
    emitState(snap);
    return Ok();
  }

  if (auto st = MkdirAll(cfg.receiveDir, 0700); !st) {
    PhoneBridgeSnapshot snap;
    {
      std::unique_lock lock(mu_);
      lastError_ = st.error().text();
      snap = snapshotLockedWithoutPreviews();
    }
    emitState(snap);
    return st;
  }

  const std::string host = detectHost();
  auto listener = listenPhoneBridge(listenAddress_, cfg.port, cfg.autoPortSwitch);
  if (!listener) {
    PhoneBridgeSnapshot snap;
    {
      std::unique_lock lock(mu_);
      // The detected host is kept even though nothing listens. The port 0 beside it is what makes
      // serverRunningLocked answer false, so that a later ensureServerRunning tries again.
      activeHost_ = host;
      activePort_ = 0;
      lastError_ = listener.error().text();
      snap = snapshotLockedWithoutPreviews();
    }
    emitState(snap);
    return Fail(Error::Wrap("Phone Bridge 本地服务启动失败: ", listener.error()));
  }
  // Read before the listener is moved into the server. With autoPortSwitch it can differ from the
  // configured port, and activePort_ must hold the real one.
  const int port = listener->port();

  net::HttpServerOptions opts;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.max_body_bytes = kLanServerMaxBodyBytes;
  opts.max_connections = kLanServerMaxConnections;
  // Bodies are streamed to the handlers, which set their own caps. A phone on a slow link
  // may take its time with a body, but a body that stalls (no byte for the idle limit)
  // fails, so no client can hold a handler thread forever.
  opts.body_read_timeout = std::chrono::milliseconds(0);
  opts.stream_bodies = true;
  opts.body_idle_timeout = bodyIdleTimeout_;
  opts.head_check = PhoneBridgeRoutes::headCheck(*this);
  // The callback, like the handlers, uses this service, so the server must be destroyed before the
  // service is; stopServerRestartLocked sees to that.
  opts.on_serve_error = [this](const Error& err) { onServeError(err); };
  auto server = net::HttpServer::Serve(std::move(*listener), opts, PhoneBridgeRoutes::handler(*this));
  if (!server) {
    PhoneBridgeSnapshot snap;
    {
      std::unique_lock lock(mu_);
      activeHost_ = host;
      activePort_ = 0;
      lastError_ = server.error().text();
      snap = snapshotLockedWithoutPreviews();
    }
    emitState(snap);
    return Fail(Error::Wrap("Phone Bridge 本地服务启动失败: ", server.error()));
  }
  (*server)->Start();
  auto discovery = startDiscoveryListener();

  PhoneBridgeSnapshot snap;
  Result<PhoneBridgeSession> made;
  {
    std::unique_lock lock(mu_);
    server_ = std::move(*server);
    discovery_ = std::move(discovery);
    activeHost_ = host;
    activePort_ = port;
    lastError_.clear();
    // The new session takes over the target app, accepted types and file limit of the last one.
    // After a disable there is none, and they start as empty, empty and 0.
    std::string targetAppID;
    std::vector<std::string> acceptTypes;
    int maxFiles = 0;
    if (session_) {
      targetAppID = session_->TargetAppID;
      acceptTypes = session_->AcceptTypes;
      maxFiles = session_->MaxFiles;
    }
    made = createSessionLocked(targetAppID, acceptTypes, maxFiles, config_.locale);
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  // The server keeps running when only the session failed; the state was emitted before the error
  // is returned.
  if (!made) return Fail(made.error());
  return Ok();
}

// Takes the server, socket, link and cloud code out under mu_, then closes them without it.
// Handlers lock mu_ too, so joining the server's threads while holding it could wait forever.
Status PhoneBridgeService::stopServerRestartLocked() {
  std::unique_ptr<net::HttpServer> server;
  std::unique_ptr<Closer> discovery;
  std::optional<phoneBridgePeerState> oldPeer;
  std::string revokeCode;
  {
    std::unique_lock lock(mu_);
    endMessageStreamsLocked();
    server = std::move(server_);
    discovery = std::move(discovery_);
    // A copy for the farewell below, because the link itself is dropped before the lock is
    // released.
    if (peer_) oldPeer = *peer_;
    if (peerMessagesCancel_) {
      peerMessagesCancel_();
      peerMessagesCancel_ = nullptr;
    }
    peer_.reset();
    if (session_) {
      // The session object stays, so that a restart can carry its settings over, but it loses its
      // token and both expiries move one second back: stopped at 12:00:00, it expired at 11:59:59.
      const SystemTime past = clock_.Now() - std::chrono::seconds(1);
      session_->AccessToken.clear();
      session_->ExpiresAt = past;
      session_->PairCodeExpiresAt = past;
    }
    // Needs session_ still in place, as the pair code to revoke is read from it.
    revokeCode = takeCloudRegistrationLocked();
    activeHost_.clear();
    activePort_ = 0;
  }
  if (discovery) discovery->Close();
  if (oldPeer) disconnectPhoneBridgePeer(*oldPeer);
  if (!revokeCode.empty()) revokeCloudDiscoveryLater(revokeCode);
  if (server) {
    // Requests in progress get two seconds; the server is destroyed (its threads joined)
    // either way.
    const bool finished = server->Shutdown(std::chrono::seconds(2));
    server.reset();
    if (!finished) return Fail("context deadline exceeded");
  }
  return Ok();
}

// A stop that fails does not cut the closing short: the tasks are still joined and the transfers
// closed, and the stop's error is returned last.
Status PhoneBridgeService::Close() {
  std::lock_guard restart(restartMu_);
  if (closed_) return Ok();
  closed_ = true;
  Status stopped = stopServerRestartLocked();
  joinConnectTasks();
  // Runs after the stop, which may itself have started a revoke as a background task, and before
  // the transfer manager is closed.
  backgroundTasks_.StopAndJoin();
  if (transfers_) transfers_->close();
  return stopped;
}

void PhoneBridgeService::onServeError(const Error& err) {
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    lastError_ = err.text();
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
}

std::string PhoneBridgeService::takeCloudRegistrationLocked() {
  std::string code;
  if (cloudDiscoveryExpiresAt_ != SystemTime{}) {
    if (session_) code = session_->PairCode;
    // Setting the expiry back to zero means a second call returns "", so one registration is
    // handed out for revocation once. The last error is cleared even when there was no
    // registration.
    cloudDiscoveryExpiresAt_ = SystemTime{};
  }
  cloudDiscoveryLastError_.clear();
  return code;
}

void PhoneBridgeService::emit(std::string_view name, const json& payload) {
  if (sink_ != nullptr) sink_->Emit(name, payload);
}

void PhoneBridgeService::emitState(const PhoneBridgeSnapshot& snapshot) {
  if (sink_ == nullptr) return;
  // The sink takes json while toJSON gives ordered_json; writing it out and parsing it again
  // converts between them.
  sink_->Emit("phone-bridge:state", json::parse(EncodeJSON(snapshot.toJSON(), -1)));
}

std::string PhoneBridgeService::detectHost() { return detectPhoneBridgeHost(listInterfaces_, preferredHost_); }

}  // namespace quarnel::phone_bridge

namespace quarnel::phone_bridge {

// Marks both lists in place; without a transfer manager they stay as they are.
void PhoneBridgeService::markClearedDownloadItems(ordered_json& downloads, ordered_json& uploads,
                                                  const std::string& sessionID) {
  if (!transfers_) return;
  transfers_->markClearedDownloadItems(downloads, sessionID);
  transfers_->markClearedDownloadItems(uploads, sessionID);
}

// The session id is copied and mu_ released before the manager is asked, so its work does not hold
// up the service's state. An id is passed even when the session has no access token, unlike in
// ControlTransfer.
PhoneBridgeTransferPage PhoneBridgeService::GetTransfers(const PhoneBridgeGetTransfersRequest& req) {
  std::string sessionID;
  {
    std::shared_lock lock(mu_);
    if (session_) sessionID = session_->SessionID;
  }
  if (!transfers_) return {};
  return transfers_->list(req.batchId, req.transferIds, req.offset, req.limit, req.activeFirst, sessionID, true);
}

Status PhoneBridgeService::ControlTransfer(const PhoneBridgeTransferControlRequest& req) {
  std::string sessionID;
  {
    std::shared_lock lock(mu_);
    // Only a session with an access token counts. After a stop has cleared the token, "rebind" is
    // refused, while other actions go on with an empty session id.
    if (session_ && !session_->AccessToken.empty()) sessionID = session_->SessionID;
  }
  if (req.action == "rebind" && sessionID.empty()) {
    return Fail(transferError("NOT_CONNECTED", 409, "请先连接手机"));
  }
  if (!transfers_) return Fail(transferError("TRANSFER_NOT_FOUND", 404, "传输任务不存在"));
  return transfers_->control(req.transferId, req.batchId, req.action, req.resumeToken, sessionID, true);
}

// Checks the session, answers a repeated request from its first batch, turns paths into file
// records, offers them all through SendToPhone and groups them into one batch.
Result<PhoneBridgeTransferBatchResult> PhoneBridgeService::CreateTransferBatch(
    const PhoneBridgeCreateTransferBatchRequest& req) {
  if (!transfers_) return Fail(transferError("NOT_CONNECTED", 409, "请先连接手机"));
  // Held from the look-up of the request id until it is stored. Otherwise two copies of one
  // request could both find nothing and make two batches.
  std::lock_guard create(transfers_->createMu());
  std::string sessionID;
  bool bound = false;
  {
    std::shared_lock lock(mu_);
    if (session_) {
      sessionID = session_->SessionID;
      bound = !session_->AccessToken.empty();
    }
  }
  // An empty session id means whichever session is current. A stale one is told that the
  // connection changed, even when no device is bound now.
  if (!req.sessionId.empty() && req.sessionId != sessionID) {
    return Fail(transferError("SESSION_CHANGED", 409, "连接已变更，请重新发送"));
  }
  if (!bound) return Fail(transferError("NOT_CONNECTED", 409, "请先连接手机"));
  // An id that is not valid does not fail the request; it only goes without protection against
  // repeats.
  const bool keyed = validTransferID(req.requestId);
  if (keyed) {
    if (auto first = transfers_->batchForRequest(sessionID, req.requestId)) return *first;
  }
  if (req.direction != "download") return Fail(transferError("INVALID_DIRECTION", 400, "桌面只接受创建发送批次"));
  // Records and paths count together: 3 ids and 2 paths make 5 files.
  const size_t count = req.fileIds.size() + req.sourcePaths.size();
  if (count < 1 || count > kTransferMaxBatchFiles) {
    return Fail(transferError("INVALID_BATCH", 400, "每批请选择1到10000个文件"));
  }
  std::vector<std::string> ids = req.fileIds;
  for (const auto& p : req.sourcePaths) {
    // Registered without saving, so a batch of many paths does not rewrite files.json and emit the
    // state once for each.
    auto f = registerReferencedFile(p, "", "", false);
    if (!f) return Fail(f.error());
    ids.push_back(f->id);
  }
  PhoneBridgeSendRequest send;
  send.fileIds = ids;
  send.sessionId = sessionID;
  send.createdBy = "user";
  auto sent = SendToPhone(send);
  if (!sent) return Fail(sent.error());
  auto batch = transfers_->ensureOutgoing(*sent, sessionID);
  if (!batch) return Fail(batch.error());
  if (keyed) {
    // The request id is tied only to a batch that was made, so a request that failed before this
    // can be sent again under the same id.
    if (auto st = transfers_->setBatchRequestID(batch->batch.id, req.requestId); !st) return Fail(st.error());
  }
  return batch;
}

// Passes on the current session's id, or "" without a session; with no transfer manager the batch
// is reported as not found.
Result<PhoneBridgeTransfer> PhoneBridgeService::PrepareDownloadBundle(const std::string& batchID) {
  std::string sessionID;
  {
    std::shared_lock lock(mu_);
    if (session_) sessionID = session_->SessionID;
  }
  if (!transfers_) return Fail(transferError("BATCH_NOT_FOUND", 404, "请选择当前连接的发送批次"));
  return transfers_->prepareBundle(batchID, sessionID, true);
}

Result<PhoneBridgeClearCompletedResult> PhoneBridgeService::ClearCompletedTransfers() {
  if (!transfers_) return PhoneBridgeClearCompletedResult{};
  auto ids = transfers_->clearCompletedBefore("", true, std::nullopt);
  if (!ids) return Fail(ids.error());
  PhoneBridgeClearCompletedResult out;
  // Counted before the ids are moved out, since the moved-from list could no longer be relied on
  // for its size.
  out.clearedCount = static_cast<int64_t>(ids->size());
  out.clearedIds = std::move(*ids);
  return out;
}

}  // namespace quarnel::phone_bridge

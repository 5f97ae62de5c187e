// The phone bridge: pairs a phone's browser (or another desktop) with this desktop over the
// local network. One service object owns the settings, the LAN server, the pairing session
// and the bridge's state folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/event_sink.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "cloud/cloud_api.h"
#include "phone_bridge/config.h"
#include "phone_bridge/discovery_message.h"
#include "phone_bridge/files.h"
#include "phone_bridge/known_devices.h"
#include "phone_bridge/host.h"
#include "phone_bridge/messages.h"
#include "phone_bridge/pair_code_limiter.h"
#include "phone_bridge/peer_state.h"
#include "phone_bridge/previews.h"
#include "phone_bridge/session.h"
#include "phone_bridge/task_group.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

inline constexpr int kDefaultDiscoveryPort = 17889;
// Most connections the LAN server serves at once; more are answered 503.
inline constexpr size_t kLanServerMaxConnections = 256;
// Largest request body of a LAN route that sets no cap of its own (413 beyond it); the
// handlers read bodies as they arrive and read no more than they need.
inline constexpr size_t kLanServerMaxBodyBytes = 2 * 1024 * 1024;

// What the service takes from outside; tests replace the clock, the interface list and the
// route probe, and listen on loopback.
struct PhoneBridgeOptions {
  Clock* clock = nullptr;            // the system clock when none
  InterfaceLister listInterfaces;    // systemNetInterfaces when empty
  RouteProbe preferredHost;          // detectPreferredPhoneBridgeHost when empty
  std::string listenAddress = "0.0.0.0";
  int discoveryPort = kDefaultDiscoveryPort;
  // The addresses the UDP query goes to (the broadcast and LAN targets of the interface list
  // when empty); tests keep it on loopback.
  std::function<std::vector<std::string>()> udpQueryTargets;
  // Longest wait for the next byte of a request body on the LAN server.
  std::chrono::milliseconds bodyIdleTimeout = net::kDefaultBodyIdleTimeout;
  // Live message streams: a ping this often, a stream without a pong for pongTimeout ends,
  // a ping or notice not written within writeTimeout ends it, and the WebSocket handshake
  // answer is written within handshakeTimeout.
  std::chrono::milliseconds streamPingInterval = std::chrono::seconds(30);
  std::chrono::milliseconds streamPongTimeout = std::chrono::seconds(75);
  std::chrono::milliseconds streamWriteTimeout = std::chrono::seconds(10);
  std::chrono::milliseconds streamHandshakeTimeout = std::chrono::seconds(5);
  // The free-space probe of transfers (readDiskSpace when empty).
  PhoneBridgeDiskSpaceFn diskSpace;
  // Longest time one chunk's body may take to arrive.
  std::chrono::milliseconds transferChunkReadTimeout = std::chrono::seconds(90);
  // The cloud client of the boost and the cloud resolve; when unset the service makes its
  // own from the default base and the program's version. cloudDisabled leaves it without.
  std::shared_ptr<cloud::CloudAPIClient> cloudClient;
  bool cloudDisabled = false;
  // The terminal's waits: between polls of the host and between message-stream attempts.
  std::chrono::milliseconds peerPollInterval = std::chrono::seconds(2);
  // The HTTP scan of the LAN and the probe of remembered addresses when linking by code.
  phoneBridgeScanLimits lanScan = kPhoneBridgeLANScan;
  phoneBridgeScanLimits rememberedProbe = kPhoneBridgeRememberedProbe;
};

// What the interface shows.
struct PhoneBridgeSnapshot {
  PhoneBridgeConfig config;
  PhoneBridgeSession session;
  std::vector<ordered_json> files;
  int messageCount = 0;
  std::string messageRevision;

  ordered_json toJSON() const;
};

struct PhoneBridgeAddFileRequest {
  std::string name;
  std::string mimeType;
  std::string dataBase64;
  std::string sourcePath;
  std::string source;
  std::string sourceType;
  std::string targetAppId;
  bool referenceSource = false;

  static PhoneBridgeAddFileRequest fromJSON(const json& j);
};

struct PhoneBridgeSendRequest {
  std::vector<std::string> fileIds;
  std::string sessionId;
  bool requireUserConfirm = false;  // carried along, not acted on
  std::string createdBy;

  static PhoneBridgeSendRequest fromJSON(const json& j);
};

struct PhoneBridgeFilePayload {
  std::string fileId;
  std::string name;
  std::string mimeType;
  std::string uri;
  std::string createdAt;
  std::string targetAppId;
  std::string dataUrl;

  ordered_json toJSON() const;
};

struct PhoneBridgeCreateSessionRequest {
  std::string targetAppId;
  std::vector<std::string> acceptTypes;
  int maxFiles = 0;
  std::string locale;

  // Reads the keys present (all optional; null is absent); a key of the wrong type, or a
  // maxFiles that is no integer of int's range, fails naming the key.
  static Result<PhoneBridgeCreateSessionRequest> fromJSON(const json& j);
};

// What the interface passes to ConnectByCode; both keys optional strings.
struct PhoneBridgeConnectByCodeRequest {
  std::string code;
  std::string locale;
};
void from_json(const json& j, PhoneBridgeConnectByCodeRequest& r);

// What the interface passes to BoostDiscovery; both keys optional ("ttlSeconds" an integer,
// "locale" a string).
struct PhoneBridgeBoostDiscoveryRequest {
  int ttlSeconds = 0;
  std::string locale;
};
void from_json(const json& j, PhoneBridgeBoostDiscoveryRequest& r);

class PhoneBridgeService {
 public:
  PhoneBridgeService(std::string baseDir, EventSink* sink, PhoneBridgeOptions options);
  ~PhoneBridgeService();
  PhoneBridgeService(const PhoneBridgeService&) = delete;
  PhoneBridgeService& operator=(const PhoneBridgeService&) = delete;

  // Stops the server (and the transfer manager); returns the server stop's error. After it
  // no server is started again.
  Status Close();

  PhoneBridgeSnapshot Snapshot();
  // Starts the server of an enabled bridge that is not running (a failure shows in the
  // snapshot); never fails.
  Result<PhoneBridgeSnapshot> GetState();
  // Normalises and stores the settings, restarting the server or replacing the session as
  // the change needs. The snapshot comes back with the error too.
  std::pair<PhoneBridgeSnapshot, Status> SaveConfig(const PhoneBridgeConfig& config);
  Result<PhoneBridgeSession> CreateSession(const PhoneBridgeCreateSessionRequest& req);
  Result<PhoneBridgeSession> Disconnect();
  // Joins another desktop's bridge by the six-digit code it shows: its remembered addresses
  // first, then UDP, the LAN scan and the cloud at once; the first answer that binds links.
  // The locale chooses the language of the connect-failure texts.
  Result<PhoneBridgeSession> ConnectByCode(const std::string& code, const std::string& locale);
  // Registers the live pair code at the cloud discovery service for ttlSeconds (1..30, else
  // 30); the locale chooses the language of the failure text.
  Result<PhoneBridgeSession> BoostDiscovery(int ttlSeconds, const std::string& locale);

  // File records (the desktop's operations on them).
  Result<PhoneBridgeFile> AddFile(const PhoneBridgeAddFileRequest& req);
  Result<std::vector<PhoneBridgeFile>> ImportFiles(const std::vector<std::string>& paths);
  Result<PhoneBridgeFilePayload> ReadFile(const std::string& fileID);
  Result<std::vector<PhoneBridgeFile>> SendToPhone(const PhoneBridgeSendRequest& req);
  Result<std::vector<PhoneBridgeFile>> MarkSentToApp(const std::vector<std::string>& fileIDs,
                                                     const std::string& appID);
  Status DeleteFile(const std::string& fileID);
  Status ClearFiles();
  // The send tasks held in memory, by task id.
  std::vector<PhoneBridgeSendTask> SendTasks();
  // Registers a desktop file in place (never copied); with persist, saves files.json and
  // emits the state.
  Result<PhoneBridgeFile> registerReferencedFile(const std::string& sourcePath, const std::string& name,
                                                 const std::string& mimeType, bool persist);
  // The message log (the desktop interface's operations on it).
  Result<PhoneBridgeMessagePage> GetMessages(uint64_t before, const std::string& afterCursor, int limit);
  Result<PhoneBridgeMessage> SendMessage(const std::string& sessionID, const std::string& requestID,
                                         const std::string& text);
  Result<PhoneBridgeFile> ExportMessage(const std::string& messageID);
  Status DeleteMessage(const std::string& messageID);
  Status ClearMessages();
  // Resumable transfers (the desktop interface's operations on them). The desktop lists every
  // session's batches; only the current session's carry their resume token.
  PhoneBridgeTransferPage GetTransfers(const PhoneBridgeGetTransfersRequest& req);
  // An action on a transfer or a batch with the desktop's rights; "rebind" hands the batch
  // to the bound phone ("NOT_CONNECTED" without one).
  Status ControlTransfer(const PhoneBridgeTransferControlRequest& req);
  // Offers desktop files (records, and paths registered in place) to the bound phone as one
  // download batch; a repeated request id gives the first batch.
  Result<PhoneBridgeTransferBatchResult> CreateTransferBatch(const PhoneBridgeCreateTransferBatchRequest& req);
  // The ZIP bundle of any download batch, packed in the background.
  Result<PhoneBridgeTransfer> PrepareDownloadBundle(const std::string& batchID);
  // Clears every finished transfer from the history.
  Result<PhoneBridgeClearCompletedResult> ClearCompletedTransfers();
  // The preview of an image record (one preview is made at a time).
  Result<PhoneBridgeFilePreview> ReadPreview(const std::string& fileID);
  // How many live message streams are open.
  size_t messageStreamCount();

  // The transfer manager (null before start-up finished and never after).
  phoneBridgeTransferManager* transfers() { return transfers_.get(); }

  // The configured per-file limit in bytes.
  int64_t currentMaxFileSizeBytes();

  Status ensureConfigured();
  Status ensureServerRunning();
  // Follows a change of the LAN address while the server runs (new session, or a new host
  // on an expired one).
  Status refreshHostBindingIfNeeded();

  const std::string& dir() const { return rootDir_; }
  const std::string& instanceID() const { return instanceID_; }
  // The address the LAN server listens on and its port; 0 while stopped.
  int activePort();

  // Asks the local network over UDP for the owner of a six-digit code (already normalised):
  // the first valid answer, with its sender's address as host, or "未找到对应设备" after
  // about five seconds.
  Result<phoneBridgeDiscoveryMessage> discoverPeerByCodeUDP(const std::string& code, std::stop_token stop = {});
  // Asks the remembered desktops' last addresses for the code (1.5 s in all).
  Result<phoneBridgeDiscoveryMessage> discoverPeerByCodeRemembered(const std::string& code, std::stop_token stop = {});
  // Asks the cloud discovery service for the code: its answer with the private IPv4 hosts
  // only, the best first; the failure as a Chinese user text.
  Result<phoneBridgeDiscoveryMessage> discoverPeerByCodeCloud(const std::string& code);
  // The remembered desktops, most recent first.
  std::vector<phoneBridgeKnownDevice> knownDevices();

  // A background resource of the server's lifetime (the discovery socket) that the server
  // stop closes.
  struct Closer {
    virtual ~Closer() = default;
    virtual void Close() = 0;
  };

 private:
  friend class PhoneBridgeRoutes;
  friend class PhoneBridgeFileRoutes;
  friend class PhoneBridgeMessageRoutes;
  friend class PhoneBridgeTransferRoutes;
  friend class phoneBridgeTransferManager;
  friend std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink,
                                                                   PhoneBridgeOptions options);


  // Start-up.
  void loadPersistedState();
  // Server lifecycle. reconfigure and stopServer expect restartMu_ held.
  Status reconfigureRestartLocked();
  Status stopServerRestartLocked();
  Status reconfigure();
  std::unique_ptr<Closer> startDiscoveryListener();
  void revokeCloudDiscovery(const std::string& pairCode, const std::string& instanceID);
  // The answer to a discovery query from `source` (an IP address) for `code`: only for the
  // live, unbound, unexpired session's code, never to this bridge's own instance, and not to
  // a source the pair-code limiter holds back.
  std::optional<phoneBridgeDiscoveryMessage> discoveryResponse(std::string_view code,
                                                               std::string_view askingInstanceID,
                                                               std::string_view source);
  // The advertised hosts: the session's host, the active host and the local private hosts,
  // private IPv4 only, each once.
  std::vector<std::string> phoneBridgeCloudDiscoveryHostsLocked();
  // Tells the host of the link copy that this terminal leaves (3 s at most; failures
  // ignored).
  void disconnectPhoneBridgePeer(const phoneBridgePeerState& peer);
  // Drops the link when it is still the one of this session id and access token.
  void clearPeerConnection(const std::string& sessionID, const std::string& accessToken);
  Result<PhoneBridgeSession> connectToPeer(const std::string& locale, const phoneBridgeDiscoveryMessage& answer);
  Result<PhoneBridgeSession> connectToPeerHost(const std::string& locale, const phoneBridgeDiscoveryMessage& answer);
  Result<phoneBridgeDiscoveryMessage> discoverPeerByCodeHTTP(const std::string& code, std::stop_token stop);
  // ---- The terminal side of a link (peer_files.cpp, peer_messages.cpp) ----
  // Polls the host every peerPollInterval while the link is this one; a terminal refusal
  // ends the link.
  void peerDownloadLoop(const std::string& sessionID, const std::string& accessToken, std::stop_token stop);
  Status fetchPeerDownloads(std::stop_token stop);
  Result<PhoneBridgeFile> downloadPeerFile(const phoneBridgePeerState& peer, const phoneBridgeDownloadItem& item,
                                           std::stop_token stop);
  // handled false: no link, the caller goes on with the phone path.
  Result<std::pair<std::vector<PhoneBridgeFile>, bool>> sendFilesToPeerDevice(const std::vector<std::string>& fileIDs,
                                                                              const std::string& sessionID);
  Status uploadPhoneBridgeFileToPeer(const phoneBridgePeerState& peer, const PhoneBridgeFile& record);
  void startPeerMessages(const std::string& sessionID, const std::string& accessToken);
  Status syncPeerMessages(std::stop_token stop, std::string& cursor, const phoneBridgePeerState& peer);
  void peerMessageLoop(std::stop_token stop, const phoneBridgePeerState& peer);
  // Starts the poll loop and the message loop of a link just made.
  void startPeerTasks(const std::string& sessionID, const std::string& accessToken);
  // Waits d on the service clock; false when stopped meanwhile.
  bool waitOnClock(std::chrono::milliseconds d, std::stop_token stop);
  // ---- The cloud boost (cloud_boost.cpp) ----
  // active, expiry text, error text; the caller holds mu_.
  std::tuple<bool, std::string, std::string> cloudDiscoveryStatusLocked();
  void expireCloudDiscoveryLater(const std::string& code, SystemTime expiresAt, std::stop_token stop);
  // Starts revokeCloudDiscovery as a background task.
  void revokeCloudDiscoveryLater(const std::string& pairCode, const std::string& instanceID = "");
  // Stops the discovery racers still running and joins them.
  void joinConnectTasks();
  void onServeError(const Error& err);

  // Stored state; the caller holds mu_ for writing.
  Status saveConfigLocked();
  Status saveFilesLocked();
  Status saveKnownDevicesLocked();
  PhoneBridgeSnapshot snapshotLockedWithoutPreviews();

  // Sessions; the caller holds mu_ (for writing where it changes state).
  Result<PhoneBridgeSession> createSessionLocked(const std::string& targetAppID,
                                                 const std::vector<std::string>& acceptTypes, int maxFiles,
                                                 const std::string& locale);
  PhoneBridgeSession sessionSnapshotLocked();
  bool sessionExpiredLocked(const phoneBridgeSessionState* s);
  SystemTime sendTaskExpiryLocked();
  bool serverRunningLocked() const { return server_ != nullptr && activePort_ > 0; }
  void endMessageStreamsLocked();
  // The current cursor of a scope ("" the host scope).
  std::string messageCursorLocked(const std::string& sessionID);

  // The message log; the caller holds mu_ (for writing where it changes the log).
  void loadMessages();
  Status saveMessagesLocked(const std::vector<PhoneBridgeMessage>& messages, uint64_t sequence,
                            const std::string& epoch, const std::map<std::string, std::string>& exports,
                            const std::map<std::string, phoneBridgeMessageDeletion>& deletions);
  std::string messageCursorForScopeLocked(uint64_t n, const std::string& scopeID);
  Result<PhoneBridgeMessagePage> messagePageLocked(uint64_t before, const std::string& afterCursor, int limit,
                                                   const std::string& scopeID);
  // The stored message and whether it was made now (false for a repeated request).
  Result<std::pair<PhoneBridgeMessage, bool>> appendMessageLocked(PhoneBridgeMessage message);
  // The scope the desktop interface reads: the peer link's session on a terminal, else the
  // whole log.
  std::string desktopMessageScopeLocked();
  int messageCountLocked(const std::string& scopeID);
  // Queues a notice on the streams it concerns and tells the interface; mu_ not held.
  void emitMessageChange(const std::string& kind, const std::optional<PhoneBridgeMessage>& message);
  // A terminal's send to its host (the peer link); mu_ not held.
  Result<PhoneBridgeMessage> sendMessageToPeer(const std::string& sessionID, const std::string& requestID,
                                               const std::string& text, const phoneBridgePeerState& peer);
  // Marks the items of a bind or ping answer whose newest download was cleared from the
  // transfer history.
  void markClearedDownloadItems(ordered_json& downloads, ordered_json& uploads, const std::string& sessionID);
  void rememberBoundDevice(const json& bindRequest, const std::string& peerHost, SystemTime at);
  // One more link with a desktop, saved; the caller holds mu_ for writing.
  Status upsertKnownDeviceLocked(const phoneBridgeKnownDevice& device);
  // The terminal side: the host whose answer was bound at its Host.
  Status rememberKnownDeviceLocked(SystemTime connectedAt, const phoneBridgeDiscoveryMessage& answer);
  // Takes the cloud registration's pair code out for revocation (clearing its time) and
  // clears its last error; "" when none is active.
  std::string takeCloudRegistrationLocked();

  // File records; the caller holds mu_ for writing.
  Result<std::pair<std::string, std::string>> prepareManagedPathLocked(const std::string& name);
  PhoneBridgeFile newPhoneBridgeFile(const std::string& name, const std::string& realPath,
                                     const std::string& mimeType, int64_t size, const std::string& source,
                                     const std::string& sourceType, const std::string& targetAppID, bool sentToApp);
  Result<PhoneBridgeFile> addFileFromPathLocked(const std::string& sourcePath, const std::string& name,
                                                const std::string& mimeType, const std::string& source,
                                                const std::string& sourceType, const std::string& targetAppID,
                                                bool sentToApp);
  Result<PhoneBridgeFile> addFileFromDataLocked(const std::string& name, const std::string& mimeType,
                                                const std::string& data, const std::string& source,
                                                const std::string& sourceType, const std::string& targetAppID,
                                                bool sentToApp);
  Result<PhoneBridgeFile> addFileFromReaderLocked(const std::string& name, const std::string& mimeType,
                                                  int64_t statedSize, const PhoneBridgeReadFn& read, bool sentToApp,
                                                  const std::string& source, const std::string& sourceType,
                                                  const std::string& targetAppID);
  // A new temporary file in the receive folder (open as folderFd), for a received file.
  Result<std::pair<UniqueFD, std::string>> makeReceiveTempFile(int folderFd, const std::string& folder);
  // Renames a complete file, `tempName` in the receive folder (open as folderFd and equal to
  // the configured one), to a unique name there and stores its record; `head` is its first
  // bytes, for the MIME type. On failure the temporary file stays, for the caller to remove.
  Result<PhoneBridgeFile> placeReceivedFileLocked(int folderFd, const std::string& tempName, const std::string& name,
                                                  const std::string& mimeType, std::string_view head, int64_t size,
                                                  bool sentToApp, const std::string& source,
                                                  const std::string& sourceType, const std::string& targetAppID);
  // Puts a made record first and saves files.json, taking it out again when the save fails.
  Status insertFileLocked(const PhoneBridgeFile& f);
  // Send tasks and download items.
  void markFileTransferTimeLocked(const std::string& fileID);
  std::vector<phoneBridgeDownloadItem> sessionFileItemsLocked(const std::set<std::string>& ids);
  std::string downloadURLLocked(const std::string& fileID);
  std::string mobilePreviewURLLocked(const std::string& fileID);
  void markTasksDownloadedLocked(const std::string& fileID);
  std::map<std::string, PhoneBridgeSendTask> purgeExpiredTasksLocked();
  // Whether the session that authorization returned is still the live one.
  bool messageSessionActiveLocked(const phoneBridgeSessionState& s);
  // Gives the sent records their download batch in the session (reused for the same files).
  Status ensureOutgoing(const std::vector<PhoneBridgeFile>& records, const std::string& sessionID);

  void emit(std::string_view name, const json& payload);
  void emitState(const PhoneBridgeSnapshot& snapshot);
  void emitConnected(const std::string& deviceName, const std::string& deviceType);
  std::string detectHost();

  // Constant after construction.
  const std::string rootDir_;       // <base>/phone_bridge, 0700
  EventSink* const sink_;           // may be null: no events then
  Clock& clock_;
  const InterfaceLister listInterfaces_;
  const RouteProbe preferredHost_;
  const std::string listenAddress_;
  const int discoveryPort_;
  const std::function<std::vector<std::string>()> udpQueryTargets_;
  const std::chrono::milliseconds bodyIdleTimeout_;
  const std::chrono::milliseconds streamPingInterval_;
  const std::chrono::milliseconds streamPongTimeout_;
  const std::chrono::milliseconds streamWriteTimeout_;
  const std::chrono::milliseconds streamHandshakeTimeout_;
  const std::string instanceID_;    // "pb_inst-..." made at every start, never stored
  const std::chrono::milliseconds transferChunkReadTimeout_;
  const phoneBridgeScanLimits lanScan_;
  const phoneBridgeScanLimits rememberedProbe_;
  PhoneBridgeDiskSpaceFn diskSpace_;  // handed to the transfer manager at start-up
  // Made by NewPhoneBridgeService after the stored state is loaded, closed by Close after
  // the server stopped; owns its own synchronization.
  std::unique_ptr<phoneBridgeTransferManager> transfers_;
  // Wrong pair codes sent to discovery; reset with every new session.
  pairCodeAttemptLimiter pairCodeLimiter_{clock_};

  // Owns its own synchronization.
  std::mutex previewMu_;            // one image preview at a time (previews)
  std::mutex restartMu_;            // serialises starts and stops of the server
  std::mutex connectTasksMu_;       // guards connectTasks_
  std::vector<std::jthread> connectTasks_;  // discovery racers; Close stops and joins them
  bool closed_ = false;             // guarded by restartMu_: Close has run

  // State below is guarded by mu_.
  std::shared_mutex mu_;
  PhoneBridgeConfig config_;                        // guarded by mu_
  std::map<std::string, PhoneBridgeFile> files_;    // guarded by mu_: file records by id
  std::vector<std::string> fileOrder_;              // guarded by mu_: ids, newest first
  std::map<std::string, PhoneBridgeSendTask> tasks_;  // guarded by mu_: send-to-phone tasks (memory only)
  std::vector<phoneBridgeKnownDevice> knownDevices_;  // guarded by mu_: remembered peers, normalised
  std::optional<phoneBridgeSessionState> session_;  // guarded by mu_: none while disabled
  std::optional<phoneBridgePeerState> peer_;        // guarded by mu_: link to another desktop as its terminal
  std::unique_ptr<net::HttpServer> server_;         // guarded by mu_ (owns the listener)
  std::unique_ptr<Closer> discovery_;               // guarded by mu_: the UDP discovery socket
  SystemTime cloudDiscoveryExpiresAt_{};            // guarded by mu_: zero when no registration
  std::string cloudDiscoveryLastError_;             // guarded by mu_
  std::string activeHost_;                          // guarded by mu_: "" while stopped
  int activePort_ = 0;                              // guarded by mu_: 0 while stopped
  std::string lastError_;                           // guarded by mu_: last failure to run the server
  std::vector<PhoneBridgeMessage> messages_;        // guarded by mu_: the log, ascending sequence
  std::map<std::string, PhoneBridgeMessage> messageByID_;  // guarded by mu_: every message of messages_
  std::string messageDeviceID_;                     // guarded by mu_: this desktop's message device id
  std::string messageEpoch_;                        // guarded by mu_: replaced on every clear
  uint64_t messageSequence_ = 0;                    // guarded by mu_: highest sequence ever given
  std::map<std::string, std::string> messageExports_;  // guarded by mu_: message id -> file record id
  std::map<std::string, phoneBridgeMessageDeletion> messageDeletions_;  // guarded by mu_: never removed
  std::optional<Error> messageStoreError_;          // guarded by mu_: the log failed to load
  std::vector<std::shared_ptr<phoneBridgeMessageStream>> messageStreams_;  // guarded by mu_: live streams
  std::function<void()> peerMessagesCancel_;        // guarded by mu_: stops the peer link's message loop
  std::shared_ptr<cloud::CloudAPIClient> cloudClient_;  // set at start, then constant; may be null
  // Hosts the cloud resolve found, by session id: their code and instance id, revoked at the
  // cloud once a link to that session is made.
  std::mutex cloudFoundMu_;
  std::map<std::string, std::pair<std::string, std::string>> cloudFound_;  // guarded by cloudFoundMu_
  const std::chrono::milliseconds peerPollInterval_;
  // Link polls, message loops, the boost's expiry and revokes; Close stops and joins them.
  // Declared last, so that its threads are joined before any member they use goes.
  phoneBridgeTaskGroup backgroundTasks_;
};

// The engine's constructor: the system clock, interfaces and route, listening on every
// IPv4 address. Never fails; problems show in the snapshot.
std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink);
std::unique_ptr<PhoneBridgeService> NewPhoneBridgeService(const std::string& baseDir, EventSink* sink,
                                                          PhoneBridgeOptions options);

// Opens the TCP listener on `address` at the port, or (with autoSwitch) the first free of
// the next 20; "没有可用端口" when none is free.
Result<net::TcpListener> listenPhoneBridge(const std::string& address, int port, bool autoSwitch);

}  // namespace quarnel::phone_bridge

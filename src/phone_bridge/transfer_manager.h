// The transfer manager: the model and the storage of resumable transfers and their batches,
// the two slots that chunk writes, completions and downloads share, the free-space
// reservations, the repairs at start, the hourly expiry, and the upload side (batches of
// files sent by the phone in checked chunks, verified and published as received files).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/disk_space.h"
#include "base/error.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "phone_bridge/files.h"
#include "phone_bridge/session.h"
#include "phone_bridge/transfer_types.h"

namespace quarnel::phone_bridge {

class PhoneBridgeService;

// The free-space probe: available and total bytes of the volume holding a folder.
using PhoneBridgeDiskSpaceFn = std::function<Result<DiskSpace>(const std::string& folder)>;

// What a waiting or long operation watches of the request it serves: the connection it
// answers on. The desktop's own calls have none and never end this way.
struct TransferRequestContext {
  net::ResponseWriter* writer = nullptr;
  bool done() const { return writer != nullptr && writer->Closed(); }
};

// One transfer in memory. `op` is held for a whole long operation (a chunk, a completion);
// `mu` briefly, for `data` and `interruptRead`.
struct phoneTransferRecord {
  std::mutex op;
  std::mutex mu;
  phoneTransferDisk data;
  // Installed by a running chunk upload: makes its blocked body read fail at once.
  std::function<void()> interruptRead;
};
using phoneTransferRecordPtr = std::shared_ptr<phoneTransferRecord>;

// Holds one of the manager's two transfer slots for a scope: `free` is the function
// phoneBridgeTransferManager::acquire gave, called when the holder goes.
struct phoneTransferSlot {
  std::function<void()> free;
  ~phoneTransferSlot() { free(); }
};

// Whether a file of the transfers folder is one this manager writes: "history.json",
// "<id>.transfer.json" or "<id>.batch.json" with a valid transfer id (the names whose cut
// atomic writes it removes at start).
bool isOwnTransferFileName(std::string_view name);

// Checks a path read from a record before anything touches it: absolute and clean, its last
// element `ownName`, directly in a folder named ".quarnel-transfers". Gives (folder, name).
Result<std::pair<std::string, std::string>> checkTransferStagingPath(const std::string& p,
                                                                     std::string_view ownName);
// An upload's received file: absolute and clean, directly in the folder that holds the
// staging folder of `partPath` (which must pass its own check). Gives (folder, name).
Result<std::pair<std::string, std::string>> checkTransferFinalPath(const std::string& p, const std::string& partPath,
                                                                   const std::string& transferID);

// A cancellable copy in 256 KiB steps: before each step the context and `check` (when set)
// may end it; gives the bytes written.
Result<int64_t> copyTransfer(const TransferRequestContext& ctx, const std::function<Status(std::string_view)>& write,
                             const PhoneBridgeReadFn& read, const std::function<Status()>& check);

class phoneBridgeTransferManager {
 public:
  static constexpr uint64_t kFreeSpaceMargin = 1073741824;  // 1 GiB kept free on the volume
  static constexpr int kSlots = 2;

  phoneBridgeTransferManager(PhoneBridgeService& service, Clock& clock, PhoneBridgeDiskSpaceFn diskSpace);
  ~phoneBridgeTransferManager();
  phoneBridgeTransferManager(const phoneBridgeTransferManager&) = delete;
  phoneBridgeTransferManager& operator=(const phoneBridgeTransferManager&) = delete;

  // Loads the history and the stored records, expires what is due and starts the hourly
  // clean-up.
  void start();
  // Refuses new work, pauses running uploads, interrupts their body reads and waits for the
  // background tasks. Runs once; later calls return at once.
  void close();

  // ---- Uploads ----
  Result<PhoneBridgeTransferBatchResult> createUploadBatch(const phoneBridgeSessionState& session,
                                                           const PhoneBridgeCreateTransferBatchRequest& req);
  // One chunk at `offset`; `body` is the request body (capped at one chunk by the caller) and
  // `interrupt` makes a waiting read of it fail at once.
  Result<PhoneBridgeTransfer> uploadChunk(const TransferRequestContext& ctx, const std::string& transferID,
                                          const std::string& sessionID, int64_t offset,
                                          const std::string& chunkSHA256, const PhoneBridgeReadFn& body,
                                          std::function<void()> interrupt);
  Result<PhoneBridgeTransfer> completeUpload(const TransferRequestContext& ctx, const std::string& transferID,
                                             const std::string& sessionID, const std::string& sha256);

  // ---- The model ----
  // A transfer the caller may act on (desktop: any session's), with a copy of its batch.
  Result<std::pair<phoneTransferRecordPtr, phoneTransferBatchDisk>> lookup(const std::string& transferID,
                                                                           const std::string& sessionID,
                                                                           bool desktop);
  PhoneBridgeTransfer view(phoneTransferRecord& r);
  // Takes one of the two slots; the returned function frees it.
  Result<std::function<void()>> acquire(const TransferRequestContext& ctx);
  // Free space of the folder's volume against 1 GiB, every reservation and `bytes`; with a
  // transfer id, sets that transfer's reservation to `bytes`. mu_ held.
  Status reserveLocked(const std::string& transferID, const std::string& folder, int64_t bytes);
  // Removes a transfer's temporary files ("CLEANUP_FAILED" when one cannot be removed).
  Status removeTemporaryData(const phoneTransferDisk& d);
  // Expires what has been left untouched for more than 7 days; busy records are skipped.
  void cleanup(SystemTime now);
  // Records a failure: the state, the error's code and text, the time; saved.
  void fail(phoneTransferRecord& r, const std::string& state, const Error& err);

  // ---- Downloads to the phone ----
  // The download batch of a sending: the session's batch of exactly these files when there
  // is one, else a new one with a "waiting" download per file.
  Result<PhoneBridgeTransferBatchResult> ensureOutgoing(const std::vector<PhoneBridgeFile>& files,
                                                        const std::string& sessionID);
  // The downloads of a file in the session's batches.
  std::vector<phoneTransferRecordPtr> outgoingRecords(const std::string& fileID, const std::string& sessionID);
  // Adds [start, start+count) served to the session to the ranges of the file's downloads
  // (or of one transfer, a bundle); a bundle sent whole sends its batch's downloads too.
  void recordDownload(const std::string& fileID, const std::string& transferID, const std::string& sessionID,
                      int64_t start, int64_t count);
  // Puts the downloads of a broken-off answer back to "waiting".
  void interruptDownload(const std::vector<phoneTransferRecordPtr>& records);
  // The session's (or, with anySession, any) download batch's bundle, packed in the
  // background when it has none or it is to be packed again.
  Result<PhoneBridgeTransfer> prepareBundle(const std::string& batchID, const std::string& sessionID,
                                            bool anySession);
  // Whether the manager is closing (its work ends with the cancellation error).
  bool closing() const { return stop_.stop_requested(); }
  // Serialises the desktop's batch creations.
  std::mutex& createMu() { return createMu_; }
  // A batch of the session made with this request id, as created.
  std::optional<PhoneBridgeTransferBatchResult> batchForRequest(const std::string& sessionID,
                                                                const std::string& requestID);
  // Sets a batch's request id and saves it.
  Status setBatchRequestID(const std::string& batchID, const std::string& requestID);

  // ---- Control ----
  // "pause", "resume", "retry" or "cancel" on one transfer, or on every transfer of a batch
  // when `batchID` is set (the first error ends it; earlier ones keep their change);
  // "rebind" moves the batch (see rebind). The phone acts only in its own session.
  Status control(const std::string& transferID, const std::string& batchID, const std::string& action,
                 const std::string& resumeToken, const std::string& sessionID, bool desktop);
  // Moves a batch into `sessionID`: the phone proves it with the batch's resume token, the
  // desktop needs none and issues a new one. A download batch moved into another session
  // starts over.
  Result<PhoneBridgeTransferBatch> rebind(const std::string& batchID, const std::string& sessionID,
                                          const std::string& resumeToken, bool desktop);

  // ---- Listing and history ----
  // One page of the batches the caller sees (the phone: its session's; the desktop: all,
  // without downloads of files it no longer lists) and their transfers, newest batch first.
  PhoneBridgeTransferPage list(const std::string& batchID, const std::vector<std::string>& transferIDs, int64_t offset,
                               int64_t limit, bool activeFirst, const std::string& sessionID, bool desktop);
  // Clears the finished transfers ("completed", "sent") of the session's batches (or of all
  // batches) from the history, with a limit only those finished before it. Gives the ids
  // cleared, ascending; nothing is changed when "history.json" cannot be written.
  Result<std::vector<std::string>> clearCompletedBefore(const std::string& sessionID, bool allSessions,
                                                        std::optional<SystemTime> before);
  // Sets "historyCleared" on the session's download items (JSON objects with "fileId") whose
  // newest download transfer was cleared and has ended; removes it from the others.
  void markClearedDownloadItems(ordered_json& items, const std::string& sessionID);

  // ---- Reading for tests and tools ----
  std::optional<PhoneBridgeTransfer> transfer(const std::string& transferID);
  std::optional<phoneTransferBatchDisk> batch(const std::string& batchID);
  int64_t reservation(const std::string& transferID);
  std::string transfersDir() const;

 private:
  void load();
  void loadHistory();
  Status saveBatchLocked(const phoneTransferBatchDisk& b);
  Status saveRecordLocked(const phoneTransferDisk& d);
  // The record of a transfer a new batch makes, written in place without a sync (its name
  // is new): the batch's records are made durable together, and only then is the batch file
  // that lists them written.
  Status saveNewRecordUnsyncedLocked(const phoneTransferDisk& d);
  PhoneBridgeTransferBatchResult batchResultLocked(const phoneTransferBatchDisk& b, const std::string& sessionID);
  Status publishUpload(phoneTransferRecord& r, const phoneTransferBatchDisk& b);
  void queueReceived(const PhoneBridgeFile& f);
  void runNotifier(std::stop_token stop);
  Error cancelled() const;
  Status controlOne(const std::string& transferID, const std::string& action, const std::string& sessionID,
                    bool desktop);
  void packBundle(phoneTransferRecordPtr bundle, std::vector<PhoneBridgeFile> files, std::string stagingDir);
  // Whether a bundle's finished ZIP is still where its record says.
  bool bundleFileExists(const phoneTransferDisk& d);

  PhoneBridgeService& service_;
  Clock& clock_;
  const PhoneBridgeDiskSpaceFn diskSpace_;
  std::stop_source stop_;  // fired by close

  std::mutex mu_;
  std::map<std::string, phoneTransferBatchDisk> batches_;     // guarded by mu_
  std::map<std::string, phoneTransferRecordPtr> records_;     // guarded by mu_
  std::map<std::string, std::string> grants_;                 // guarded by mu_: batch id -> plain resume token
  std::map<std::string, int64_t> reserved_;                   // guarded by mu_
  bool closed_ = false;                                       // guarded by mu_
  std::map<std::string, PhoneBridgeFile> pendingFiles_;       // guarded by mu_
  bool notificationPending_ = false;                          // guarded by mu_
  std::thread notifier_;                                      // guarded by mu_
  std::thread hourly_;                                        // set by start, joined by close

  std::mutex slotMu_;
  std::condition_variable slotCv_;
  int freeSlots_ = kSlots;  // guarded by slotMu_
  bool slotsClosed_ = false;  // guarded by slotMu_

  // The ids cleared from the history, as "history.json" holds them. Its lock serialises the
  // clearings and is taken before mu_ and any record's lock.
  std::mutex historyMu_;
  std::map<std::string, bool> historyCleared_;  // guarded by historyMu_

  // One preparation of a bundle at a time, one packing at a time, one desktop creation at a
  // time. Taken before mu_ and any record's lock.
  std::mutex bundleCreateMu_;
  std::mutex zipMu_;
  std::mutex createMu_;
  std::vector<std::thread> packers_;  // guarded by mu_: joined by close
  std::set<std::string> packing_;     // guarded by mu_: bundles with a packing task not yet finished

  std::mutex closeMu_;
  bool closeDone_ = false;  // guarded by closeMu_
};

}  // namespace quarnel::phone_bridge

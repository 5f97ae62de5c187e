/*
 * Keeps each transfer and each batch as a JSON file in one folder and mirrors them in maps guarded
 * by mu_, while every record has its own lock for its data. start() fills the maps, repairs what a
 * stopped process left half done and launches an hourly clean-up; close() undoes this by stopping
 * waiters, pausing running work and joining the threads. In between, callers find a record through
 * lookup(), take a slot from acquire() and have disk space counted by reserveLocked(). Paths read
 * back from records pass the two path checks before a file is cut or removed.
 */
#include "phone_bridge/transfer_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/atomic_write.h"
#include "base/cancel.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/paths.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

namespace {

// 604800 seconds are 7 days. cleanup() compares with <=, so a record exactly 7 days old stays and
// one a second older goes.
constexpr auto kExpiry = std::chrono::seconds(604800);
constexpr auto kCleanupInterval = std::chrono::seconds(3600);


Error pathRefused(const std::string& p) { return Error("传输记录中的路径不在暂存目录中: " + p); }

// Opens a folder for *at calls; the folder itself must not be a link.
Result<UniqueFD> openFolder(const std::string& dir) {
  // O_DIRECTORY makes the open fail on anything but a folder. The descriptor stays tied to the
  // folder it opened, so later *at calls keep working in that one even if the path is renamed or
  // replaced meanwhile.
  UniqueFD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", dir, errno));
  return fd;
}

// Removes one checked file; a file (or folder) that is gone counts as removed.
Status removeChecked(const std::string& dir, const std::string& name) {
  auto fd = openFolder(dir);
  if (!fd) {
    if (fd.error().HasErrno(ENOENT)) return Ok();
    return Fail(fd.error());
  }
  // With flags 0 unlinkat removes a link itself and not its target, and it fails on a folder,
  // which is then reported as an error.
  if (::unlinkat(fd->get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(Error::System("remove", path::Join({dir, name}), errno));
  }
  return Ok();
}

}  // namespace

bool isOwnTransferFileName(std::string_view name) {
  if (name == "history.json") return true;
  // The suffix is cut off and the rest must be a valid id: for "abc.batch.json", 14 characters
  // less 11 leave "abc" to be checked.
  for (std::string_view suffix : {std::string_view(".transfer.json"), std::string_view(".batch.json")}) {
    if (name.ends_with(suffix)) return validTransferID(name.substr(0, name.size() - suffix.size()));
  }
  return false;
}

// Works on the text alone and touches no file, so a path can pass although nothing exists there.
// With ownName "ID.part", "/in/.quarnel-transfers/ID.part" gives the folder
// "/in/.quarnel-transfers" and the name "ID.part".
Result<std::pair<std::string, std::string>> checkTransferStagingPath(const std::string& p, std::string_view ownName) {
  // A path that cleaning would change is refused, not repaired, so what was checked is exactly the
  // text that is used afterwards.
  if (p.empty() || !path::IsAbs(p) || path::Clean(p) != p) return Fail(pathRefused(p));
  const std::string dir = path::Dir(p);
  const std::string name = path::Base(p);
  // The legacy upload's spool files live in the same folder and are never a record's.
  if (name != ownName || path::Base(dir) != kPhoneBridgeStagingDirName || HasPrefix(name, kPhoneBridgeUploadTempPrefix)) {
    return Fail(pathRefused(p));
  }
  return std::make_pair(dir, name);
}

Result<std::pair<std::string, std::string>> checkTransferFinalPath(const std::string& p, const std::string& partPath,
                                                                   const std::string& transferID) {
  auto part = checkTransferStagingPath(partPath, transferID + ".part");
  if (!part) return Fail(part.error());
  if (p.empty() || !path::IsAbs(p) || path::Clean(p) != p) return Fail(pathRefused(p));
  const std::string dir = path::Dir(p);
  const std::string name = path::Base(p);
  // The part's folder "/in/.quarnel-transfers" has the parent "/in", so "/in/photo.jpg" passes and
  // "/in/sub/photo.jpg" does not. The staging folder's own name is refused, as it can't be a
  // received file.
  if (dir != path::Dir(part->first) || name.empty() || name == "." || name == ".." ||
      name == kPhoneBridgeStagingDirName) {
    return Fail(pathRefused(p));
  }
  return std::make_pair(dir, name);
}

// An empty diskSpace function falls back to readDiskSpace, so diskSpace_ can be called without a
// check.
phoneBridgeTransferManager::phoneBridgeTransferManager(PhoneBridgeService& service, Clock& clock,
                                                       PhoneBridgeDiskSpaceFn diskSpace)
    : service_(service), clock_(clock), diskSpace_(diskSpace ? std::move(diskSpace) : PhoneBridgeDiskSpaceFn(readDiskSpace)) {}

// Destroying a std::thread that is still joinable ends the process, so the threads have to be
// joined here if nobody called close() before.
phoneBridgeTransferManager::~phoneBridgeTransferManager() { close(); }

std::string phoneBridgeTransferManager::transfersDir() const { return path::Join({service_.dir(), "transfers"}); }

Error phoneBridgeTransferManager::cancelled() const { return Error(kContextCanceled); }

void phoneBridgeTransferManager::start() {
  // Writes a kill cut short leave their temporary files beside the records, the batches and
  // the history; only those names, and only in this folder.
  if (auto swept = RemoveAtomicWriteLeftoversWhere(transfersDir(), isOwnTransferFileName); !swept) {
    log::Warn("phone bridge transfers: " + swept.error().text());
  }
  // The history comes first because load() copies its marks onto the records, and cleanup() comes
  // after load() because it walks records_.
  loadHistory();
  load();
  cleanup(clock_.Now());
  // The thread gets the token that close() fires and runs until SleepFor returns false. The first
  // clean-up has already run above, so this one starts with the wait.
  hourly_ = std::thread([this, stop = stop_.get_token()] {
    while (clock_.SleepFor(kCleanupInterval, stop)) cleanup(clock_.Now());
  });
}

void phoneBridgeTransferManager::close() {
  {
    // closeMu_ covers only the flag and is released before the joins, so a later call does not
    // wait for them.
    std::lock_guard g(closeMu_);
    if (closeDone_) return;
    closeDone_ = true;
  }
  std::vector<phoneTransferRecordPtr> snapshot;
  {
    // The records are copied out so that their own locks are taken below without mu_ held.
    std::lock_guard lock(mu_);
    closed_ = true;
    stop_.request_stop();
    for (const auto& [id, r] : records_) snapshot.push_back(r);
  }
  {
    // The flag changes under the lock that acquire() tests it with; otherwise a waiter could test
    // it, miss the notification and sleep on.
    std::lock_guard lock(slotMu_);
    slotsClosed_ = true;
  }
  slotCv_.notify_all();
  for (const auto& r : snapshot) {
    std::function<void()> interrupt;
    {
      std::lock_guard lock(r->mu);
      // A failed save is ignored: at the next start load() pauses unfinished uploads and bundles
      // in any case.
      if (oneOf(r->data.t.state, {"uploading", "verifying", "preparing"})) {
        r->data.t.state = "paused";
        (void)saveRecordLocked(r->data);
      }
      // The callback is copied under the record's lock and called after its release, so it never
      // runs with r->mu held.
      interrupt = r->interruptRead;
    }
    if (interrupt) interrupt();
  }
  // mu_ must not be held here: the hourly thread takes it in cleanup(), and the join would then
  // wait forever.
  if (hourly_.joinable()) hourly_.join();
  // Packings see the stop at their next check and record themselves as paused.
  std::vector<std::thread> packers;
  {
    // The threads are moved out under mu_ and joined without it, so a task that still needs mu_
    // can finish.
    std::lock_guard lock(mu_);
    packers = std::move(packers_);
  }
  for (auto& t : packers) t.join();
  std::thread notifier;
  {
    std::lock_guard lock(mu_);
    notifier = std::move(notifier_);
  }
  if (notifier.joinable()) notifier.join();
}

Status phoneBridgeTransferManager::saveBatchLocked(const phoneTransferBatchDisk& b) {
  return writeJSONFileAtomic(path::Join({transfersDir(), b.id + ".batch.json"}), b.toJSON());
}

// fail(), close() and cleanup() call this with the record's mu held, which keeps two writes of one
// record from overlapping. load() needs no lock, since its record is not shared yet.
Status phoneBridgeTransferManager::saveRecordLocked(const phoneTransferDisk& d) {
  return writeJSONFileAtomic(path::Join({transfersDir(), d.t.id + ".transfer.json"}), d.toJSON());
}

Status phoneBridgeTransferManager::saveNewRecordUnsyncedLocked(const phoneTransferDisk& d) {
  return writeNewJSONFileUnsynced(path::Join({transfersDir(), d.t.id + ".transfer.json"}), d.toJSON());
}

// Batches are read first and records are reached only through their taskIds, so a record file that
// no loaded batch lists stays on disk unread. Unreadable or invalid files are skipped, not
// deleted. If the folder can't be listed, the maps stay empty.
void phoneBridgeTransferManager::load() {
  const std::string dir = transfersDir();
  auto names = readDirNames(dir);
  if (!names) return;
  std::map<std::string, phoneTransferBatchDisk> batches;
  for (const auto& name : *names) {
    if (!HasSuffix(name, ".batch.json")) continue;
    auto j = ReadJSONFile(path::Join({dir, name}));
    if (!j) continue;
    auto b = phoneTransferBatchDisk::fromJSON(*j);
    if (!b || !validTransferID(b->id) || b->taskIds.size() > kTransferMaxBatchTasks) continue;
    batches[b->id] = std::move(*b);
  }
  std::map<std::string, phoneTransferRecordPtr> records;
  std::map<std::string, int64_t> reserved;
  for (const auto& [batchID, b] : batches) {
    for (const auto& id : b.taskIds) {
      if (!validTransferID(id) || records.count(id) > 0) continue;
      auto j = ReadJSONFile(path::Join({dir, id + ".transfer.json"}));
      if (!j) continue;
      auto d = phoneTransferDisk::fromJSON(*j);
      // The record must carry the id it was listed under and name the batch that lists it. If two
      // batches list one id, it loads only under the batch it names.
      if (!d || d->t.id != id || d->t.batchId != batchID) continue;
      PhoneBridgeTransfer& t = d->t;
      {
        std::lock_guard history(historyMu_);
        if (auto h = historyCleared_.find(id); h != historyCleared_.end() && h->second) t.historyCleared = true;
      }
      // Only a record the repairs below change is written back: the history's marks are read
      // from "history.json" at every start, and rewriting every finished record would cost
      // each start a synced write per transfer ever made.
      const ordered_json stored = d->toJSON();
      // Bytes past committedBytes come from a chunk that was never recorded. With 1000 committed,
      // a part of 1300 bytes is cut to 1000, while one of 900 is too short to continue and counts
      // as missing.
      if (t.direction == "upload" && !oneOf(t.state, {"completed", "cancelled", "expired"})) {
        bool cut = false;
        if (auto part = checkTransferStagingPath(d->partPath, id + ".part"); !part) {
          t.errorCode = "TRANSFER_IO_ERROR";
          t.errorMessage = part.error().text();
          cut = true;  // never touched; the record says why
        } else if (auto folder = openFolder(part->first)) {
          // O_NONBLOCK keeps the open from hanging on a pipe of that name, and O_NOFOLLOW refuses
          // a link. The type and size are then read from this same descriptor, so the file checked
          // is the file cut.
          UniqueFD fd(::openat(folder->get(), part->second.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
          struct stat st;
          if (fd.ok() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= t.committedBytes) {
            int rc;
            do {
              rc = ::ftruncate(fd.get(), t.committedBytes);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0) {
              t.errorCode = "TRANSFER_IO_ERROR";
              t.errorMessage = Error::System("truncate", d->partPath, errno).text();
            }
            // Set even when the truncation failed: the data is there, and the I/O error must not
            // be replaced by UPLOAD_DATA_MISSING below.
            cut = true;
          }
        }
        if (!cut) {
          bool finalThere = false;
          // A missing part is no loss when the received file already stands at its final path as a
          // regular file of the full size. This is considered only once the record has a checksum.
          if (d->file && !t.sha256.empty()) {
            if (auto fin = checkTransferFinalPath(d->finalPath, d->partPath, id)) {
              struct stat st;
              finalThere = ::lstat(d->finalPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == t.size;
            }
          }
          if (!finalThere) {
            t.errorCode = "UPLOAD_DATA_MISSING";
            t.errorMessage = "未完成数据缺失，请取消后重新选择文件";
          }
        }
        t.state = "paused";
        // Reservations are not stored but rebuilt here from what is still to come: size 5000 with
        // 2000 committed reserves 3000.
        reserved[id] = std::max<int64_t>(0, t.size - t.committedBytes);
      } else if (t.direction == "bundle" && !oneOf(t.state, {"ready", "sent", "cancelled", "expired"})) {
        // A half-written ZIP is not continued: it is deleted and the count goes back to 0. A
        // failed removal is ignored.
        if (auto part = checkTransferStagingPath(d->partPath, id + ".zip.part")) {
          (void)removeChecked(part->first, part->second);
        }
        t.state = "paused";
        t.committedBytes = 0;
      } else if (t.direction == "download" && oneOf(t.state, {"transferring", "verifying"})) {
        t.state = "waiting";
      } else if (retryableDownloadFailure(t)) {
        t.state = "waiting";
        t.errorCode.clear();
        t.errorMessage.clear();
      }
      if (d->toJSON() != stored) (void)saveRecordLocked(*d);
      auto r = std::make_shared<phoneTransferRecord>();
      r->data = std::move(*d);
      records[id] = std::move(r);
    }
  }
  // Everything was built in local maps, so mu_ is held only for the exchange and not while files
  // are read.
  std::lock_guard lock(mu_);
  batches_ = std::move(batches);
  records_ = std::move(records);
  reserved_ = std::move(reserved);
}

void phoneBridgeTransferManager::cleanup(SystemTime now) {
  std::vector<phoneTransferRecordPtr> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : records_) snapshot.push_back(r);
  }
  for (const auto& r : snapshot) {
    // A held op means a long operation is running on the record; it is skipped instead of waited
    // for, and the next run looks at it again.
    std::unique_lock op(r->op, std::try_to_lock);
    if (!op.owns_lock()) continue;
    phoneTransferDisk copy;
    {
      std::lock_guard lock(r->mu);
      copy = r->data;
    }
    // A record whose time can't be parsed does not expire.
    auto updated = ParseRFC3339(copy.t.updatedAt);
    if (!updated) continue;
    if (now - *updated <= kExpiry) continue;
    // Bundles that are "ready" or "sent" are not exempt, so their ZIP files are removed too when
    // they get old.
    if (oneOf(copy.t.state, {"completed", "cancelled", "expired"}) || copy.t.direction == "download") continue;
    // The files go first, so "expired" is recorded only once they are gone. On failure fail() also
    // renews updatedAt, which puts the next attempt a full expiry period away.
    if (auto st = removeTemporaryData(copy); !st) {
      fail(*r, "failed", st.error());
      continue;
    }
    Status saved = Ok();
    {
      std::lock_guard lock(r->mu);
      r->data.t.state = "expired";
      r->data.t.errorCode = "TRANSFER_EXPIRED";
      r->data.t.errorMessage = "未完成数据已过期并清理";
      saved = saveRecordLocked(r->data);
      // When the save fails, memory returns to the copy taken before, so fail() starts from the
      // old record and not from an expiry that was not stored.
      if (!saved) r->data = copy;
    }
    if (!saved) {
      fail(*r, "failed", saved.error());
      continue;
    }
    // The reserved space is given back only after the expiry is on disk.
    std::lock_guard lock(mu_);
    reserved_.erase(copy.t.id);
  }
  // Runs after the loop, with no record lock or mu_ held, because the history lock comes before
  // both. Transfers that finished within the last 60 seconds stay in the history.
  if (auto cleared = clearCompletedBefore("", true, now - std::chrono::seconds(60)); !cleared) {
    log::Warn(fmt::format("phone_bridge.transfer_history_cleanup_failed: {}", cleared.error().text()));
  }
}

// All paths are checked and collected before the first removal, so one refused path leaves every
// file in place. Downloads add no targets and succeed at once.
Status phoneBridgeTransferManager::removeTemporaryData(const phoneTransferDisk& d) {
  std::vector<std::pair<std::string, std::string>> targets;
  auto refuse = [](const Error& e) { return Fail(transferError("CLEANUP_FAILED", 500, "未完成数据清理失败，请重试取消并清理: " + e.text())); };
  const std::string& id = d.t.id;
  if (d.t.direction == "upload") {
    if (!d.partPath.empty()) {
      auto p = checkTransferStagingPath(d.partPath, id + ".part");
      if (!p) return refuse(p.error());
      targets.push_back(*p);
    }
    if (d.file && !d.finalPath.empty()) {
      bool published;
      {
        // Once the service lists the file, it is a received file and no longer temporary data, so
        // only an unpublished one is removed.
        std::shared_lock lock(service_.mu_);
        published = service_.files_.count(d.t.fileId) > 0;
      }
      if (!published) {
        auto p = checkTransferFinalPath(d.finalPath, d.partPath, id);
        if (!p) return refuse(p.error());
        targets.push_back(*p);
      }
    }
  } else if (d.t.direction == "bundle") {
    if (!d.partPath.empty()) {
      auto p = checkTransferStagingPath(d.partPath, id + ".zip.part");
      if (!p) return refuse(p.error());
      targets.push_back(*p);
    }
    if (!d.finalPath.empty()) {
      auto p = checkTransferStagingPath(d.finalPath, id + ".zip");
      if (!p) return refuse(p.error());
      targets.push_back(*p);
    }
  }
  // Stops at the first failure. The call can be repeated, since files already gone count as
  // removed.
  for (const auto& [dir, name] : targets) {
    if (auto st = removeChecked(dir, name); !st) return refuse(st.error());
  }
  return Ok();
}

bool phoneBridgeTransferManager::bundleFileExists(const phoneTransferDisk& d) {
  // Without a checksum the ZIP does not count as finished, whatever lies on disk. Otherwise a
  // regular file of the right name is enough; its size and content are not compared.
  if (d.t.sha256.empty()) return false;
  auto zip = checkTransferStagingPath(d.finalPath, d.t.id + ".zip");
  if (!zip) return false;
  auto folder = openFolder(zip->first);
  if (!folder) return false;
  struct stat st;
  return ::fstatat(folder->get(), zip->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Result<std::pair<phoneTransferRecordPtr, phoneTransferBatchDisk>> phoneBridgeTransferManager::lookup(
    const std::string& transferID, const std::string& sessionID, bool desktop) {
  // Takes mu_ and then the record's mu. Code that holds a record's mu must therefore not take mu_,
  // or the two can block each other.
  std::lock_guard lock(mu_);
  auto it = records_.find(transferID);
  if (it == records_.end()) return Fail(transferError("TRANSFER_NOT_FOUND", 404, "传输任务不存在"));
  std::string batchID;
  {
    std::lock_guard rl(it->second->mu);
    batchID = it->second->data.t.batchId;
  }
  auto b = batches_.find(batchID);
  // A record whose batch is not loaded is refused with 403 as well, even for the desktop.
  if (b == batches_.end() || (!desktop && b->second.sessionId != sessionID)) {
    return Fail(transferError("TRANSFER_FORBIDDEN", 403, "当前连接没有该任务的权限"));
  }
  return std::make_pair(it->second, b->second);
}

PhoneBridgeTransfer phoneBridgeTransferManager::view(phoneTransferRecord& r) {
  std::lock_guard lock(r.mu);
  PhoneBridgeTransfer t = r.data.t;
  // Cleared only in the returned copy; the stored record keeps its value.
  t.downloadUrl.clear();
  return t;
}

Result<std::function<void()>> phoneBridgeTransferManager::acquire(const TransferRequestContext& ctx) {
  for (;;) {
    {
      std::unique_lock lock(slotMu_);
      auto ready = [&] { return freeSlots_ > 0 || slotsClosed_; };
      // Without a connection the wait lasts until a slot is free or the manager closes. With one,
      // each round waits up to 20 ms for a slot and then up to 20 ms for the client to leave.
      if (ctx.writer == nullptr) {
        slotCv_.wait(lock, ready);
      } else {
        slotCv_.wait_for(lock, std::chrono::milliseconds(20), ready);
      }
      // Tested before the slots, so nothing new starts after close() even if a slot is free.
      if (slotsClosed_) return Fail(cancelled());
      if (freeSlots_ > 0) {
        --freeSlots_;
        // The function must be called exactly once, and while the manager still exists: a second
        // call would raise freeSlots_ above kSlots and let too many transfers run.
        return std::function<void()>([this] {
          {
            std::lock_guard l(slotMu_);
            ++freeSlots_;
          }
          slotCv_.notify_one();
        });
      }
    }
    // Both slots are busy: the wait ends early when the client leaves.
    if (ctx.writer != nullptr && ctx.writer->WaitClosed(std::chrono::milliseconds(20))) return Fail(cancelled());
  }
}

Status phoneBridgeTransferManager::reserveLocked(const std::string& transferID, const std::string& folder,
                                                 int64_t bytes) {
  // If the free space can't be read, the reservation is refused, not assumed to fit.
  auto space = diskSpace_(folder);
  if (!space) {
    return Fail(transferError("DISK_SPACE_UNKNOWN", 507, "无法检查接收目录剩余空间: " + space.error().text()));
  }
  uint64_t sum = kFreeSpaceMargin;
  auto add = [&sum](uint64_t v) {
    // Compares before adding, because a wrapped sum would come out small and let a request pass
    // that can't fit.
    if (sum > std::numeric_limits<uint64_t>::max() - v) return false;
    sum += v;
    return true;
  };
  for (const auto& [id, v] : reserved_) {
    // Zero and negative values are left out; cast to unsigned, a negative one would become a huge
    // number.
    if (v > 0 && !add(static_cast<uint64_t>(v))) {
      return Fail(transferError("DISK_FULL", 507, "接收目录剩余空间不足"));
    }
  }
  if (bytes > 0 && !add(static_cast<uint64_t>(bytes))) {
    return Fail(transferError("DISK_FULL", 507, "接收目录剩余空间不足"));
  }
  // Example: the margin of 1073741824, reservations of 3000 and a request of 5000 need 1073749824
  // bytes; exactly that much available is enough.
  if (space->available < sum) {
    return Fail(transferError("DISK_FULL", 507, "接收目录剩余空间不足，需要为传输和其他任务预留空间及1GiB余量"));
  }
  // An empty id makes the call a pure check. The map changes only here, so a refusal leaves an
  // earlier reservation as it was.
  if (!transferID.empty()) reserved_[transferID] = bytes;
  return Ok();
}

// Takes r.mu itself, so the caller must not hold it; holding r.op is fine, as cleanup() does. The
// reservation is left alone.
void phoneBridgeTransferManager::fail(phoneTransferRecord& r, const std::string& state, const Error& err) {
  std::lock_guard lock(r.mu);
  r.data.t.state = state;
  // An error with a transfer code keeps that code; any other becomes TRANSFER_IO_ERROR.
  if (auto coded = asPhoneTransferError(err)) {
    r.data.t.errorCode = coded->code;
    r.data.t.errorMessage = err.text();
  } else {
    r.data.t.errorCode = "TRANSFER_IO_ERROR";
    r.data.t.errorMessage = err.text();
  }
  r.data.t.updatedAt = transferNow(clock_);
  (void)saveRecordLocked(r.data);
}

std::optional<PhoneBridgeTransfer> phoneBridgeTransferManager::transfer(const std::string& transferID) {
  phoneTransferRecordPtr r;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(transferID);
    if (it == records_.end()) return std::nullopt;
    // The shared pointer keeps the record alive after mu_ is released, so view() can take the
    // record's lock on its own.
    r = it->second;
  }
  return view(*r);
}

std::optional<phoneTransferBatchDisk> phoneBridgeTransferManager::batch(const std::string& batchID) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(batchID);
  if (it == batches_.end()) return std::nullopt;
  return it->second;
}

int64_t phoneBridgeTransferManager::reservation(const std::string& transferID) {
  std::lock_guard lock(mu_);
  auto it = reserved_.find(transferID);
  // Gives 0 both for a transfer without a reservation and for one that reserves nothing.
  return it == reserved_.end() ? 0 : it->second;
}

}  // namespace quarnel::phone_bridge

// The upload side of the transfer manager: batches announced by the phone, chunks written
// into part files and counted only once they are on stable storage, and completion, which
// checks the whole file, moves it into the receive folder and publishes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <limits>

#include "base/atomic_write.h"
#include "base/cancel.h"
#include "base/constant_time.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "phone_bridge/config.h"
#include "phone_bridge/file_routes.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/rules.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

namespace {

// The copy loop reads 256 KiB at a time and tests for cancellation and pause between reads, so a
// 100 MiB file gives 400 chances to stop.
constexpr size_t kCopyStep = 262144;
// Files that arrive within one such window share an announcement.
constexpr auto kNotifyWindow = std::chrono::milliseconds(250);


// Used for a bad request id, an empty batch and too many files alike.
Error invalidBatch() {
  return transferError("INVALID_BATCH", 400, "请选择有效文件，每批最多10000个文件，并遵守应用的文件数量限制");
}
Error invalidFile() { return transferError("INVALID_FILE", 413, "文件名或大小无效，或超过当前设置的单文件上限"); }
// Answers a chunk whose transfer was already unwritable when the request started.
Error notWritable() { return transferError("TRANSFER_NOT_WRITABLE", 409, "任务已暂停或已结束，请恢复后再传输"); }
// Shares its code with notWritable; the text differs because here the pause came while the chunk
// was being received or written.
Error pausedMeanwhile() { return transferError("TRANSFER_NOT_WRITABLE", 409, "任务已暂停或取消"); }
// Covers a misplaced offset and a chunk hash that is not valid SHA-256 hex, both found before any
// of the body is read.
Error offsetConflict() { return transferError("OFFSET_CONFLICT", 409, "分片偏移或校验值无效，请同步任务进度"); }
Error chunkSizeMismatch() { return transferError("CHUNK_SIZE_MISMATCH", 400, "分片长度不正确"); }

// Returns a descriptor for the folder, so that later openat, fstatat and renameat calls stay tied
// to that folder even if its path is replaced meanwhile. O_NOFOLLOW refuses a link only in the
// last component of the path; links higher up are still followed.
Result<UniqueFD> transferUploadsOpenFolder(const std::string& dir) {
  UniqueFD fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", dir, errno));
  return fd;
}

// Opens a checked file below its checked folder, never following a link at its name.
Result<UniqueFD> openChecked(const std::string& dir, const std::string& name, int flags, mode_t mode = 0) {
  // The folder's descriptor can close on return, because the opened file no longer depends on it.
  auto folder = transferUploadsOpenFolder(dir);
  if (!folder) return Fail(folder.error());
  UniqueFD fd(::openat(folder->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.ok()) return Fail(Error::System("open", path::Join({dir, name}), errno));
  return fd;
}

// Cuts a file back to a known length and flushes it. uploadChunk uses this to drop bytes written
// beyond the committed count, so that a later attempt starts from the recorded length.
Status truncateTo(int fd, int64_t size, const std::string& shown) {
  int rc;
  do {
    rc = ::ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Error::System("truncate", shown, errno));
  // Without the flush a power loss could bring the discarded length back.
  if (::fdatasync(fd) != 0) return Fail(Error::System("sync", shown, errno));
  return Ok();
}

}  // namespace

// Pumps bytes from read to write until read returns 0, and returns the total moved. An error from
// either callback, from check or from the context ends the copy at once, and the partial count is
// lost. An empty source returns 0 without calling write.
Result<int64_t> copyTransfer(const TransferRequestContext& ctx, const std::function<Status(std::string_view)>& write,
                             const PhoneBridgeReadFn& read, const std::function<Status()>& check) {
  std::string buf(kCopyStep, '\0');
  int64_t count = 0;
  for (;;) {
    if (ctx.done()) return Fail(Error(kContextCanceled));
    // The check runs before each read, the final empty one included, so a pause is noticed within
    // one step.
    if (check) {
      if (auto st = check(); !st) return Fail(st.error());
    }
    auto n = read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return count;
    if (auto st = write(std::string_view(buf.data(), *n)); !st) return Fail(st.error());
    count += static_cast<int64_t>(*n);
  }
}

// ---- Creating a batch ------------------------------------------------------------------------

Result<PhoneBridgeTransferBatchResult> phoneBridgeTransferManager::createUploadBatch(
    const phoneBridgeSessionState& session, const PhoneBridgeCreateTransferBatchRequest& req) {
  // A session with MaxFiles of 0 has no limit of its own; only the fixed batch limit applies then.
  if (!validTransferID(req.requestId) || req.files.empty() || req.files.size() > kTransferMaxBatchFiles ||
      (session.MaxFiles > 0 && req.files.size() > static_cast<size_t>(session.MaxFiles))) {
    return Fail(invalidBatch());
  }
  std::string receiveDir;
  int64_t maxFileBytes = 0;
  {
    // The settings are copied out and the service lock released before mu_ is taken below, so this
    // method does not hold the two locks together.
    std::shared_lock lock(service_.mu_);
    receiveDir = service_.config_.receiveDir;
    maxFileBytes = phoneBridgeMaxFileBytes(service_.config_);
    if (!service_.messageSessionActiveLocked(session)) {
      return Fail(transferError("SESSION_CHANGED", 410, "连接已变更，请重新扫码"));
    }
  }
  int64_t total = 0;
  for (const auto& f : req.files) {
    if (f.name.empty() || f.name.size() > 1024 || f.mimeType.size() > 256 ||
        (!f.fingerprint.empty() && !isSHA256Hex(f.fingerprint))) {
      return Fail(invalidFile());
    }
    // Negative sizes are refused first, which keeps the subtraction in the overflow test within
    // range. The test compares before adding, so total never passes the int64 maximum.
    if (f.size < 0 || f.size > maxFileBytes || total > std::numeric_limits<int64_t>::max() - f.size) {
      return Fail(invalidFile());
    }
    total += f.size;
    if (!phoneBridgeAcceptsUpload(f.mimeType, f.name, session.AcceptTypes)) {
      return Fail(transferError("FILE_TYPE_NOT_ALLOWED", 400, "当前应用不接受该文件类型"));
    }
  }
  // The hash covers every announced file in order, so it tells a repeat of the same request from a
  // different one that reuses its id.
  ordered_json manifest = ordered_json::array();
  for (const auto& f : req.files) manifest.push_back(f.toJSON());
  const std::string manifestHash = transferTokenHash(EncodeJSON(manifest, -1));

  std::lock_guard lock(mu_);
  if (closed_) return Fail(cancelled());
  // Makes creation repeatable: when the phone lost the first answer and asks again with the same
  // id and files, it gets the existing batch and no second set of part files. The same id with
  // other files is a conflict. The search and the insertion at the end happen under one hold of
  // mu_, so two equal requests cannot both create a batch.
  for (const auto& [id, b] : batches_) {
    if (b.sessionId != session.SessionID || b.requestId != req.requestId) continue;
    if (ConstantTimeEqual(b.manifestHash, manifestHash)) return batchResultLocked(b, session.SessionID);
    return Fail(transferError("REQUEST_CONFLICT", 409, "该请求编号已用于其他文件"));
  }
  if (auto st = MkdirAll(receiveDir, 0700); !st) return Fail(st.error());
  // Space for the whole batch is asked for before anything is created, so a refusal here leaves no
  // part files or records behind.
  if (auto st = reserveLocked("", receiveDir, total); !st) return Fail(st.error());

  auto token = randomID("pb_resume");
  if (!token) return Fail(token.error());
  auto batchID = randomID("pb_batch");
  if (!batchID) return Fail(batchID.error());
  phoneTransferBatchDisk b;
  b.id = *batchID;
  b.direction = "upload";
  b.sessionId = session.SessionID;
  b.targetAppId = session.TargetAppID;
  b.senderName = session.DeviceName;
  b.senderType = normalizePhoneBridgeDeviceType(session.DeviceType) == "desktop" ? "device" : "phone";
  b.requestId = req.requestId;
  // The batch record carries only a hash of the resume token. The token itself goes into grants_
  // once the batch is saved.
  b.tokenHash = transferTokenHash(*token);
  b.manifestHash = manifestHash;
  b.createdAt = transferNow(clock_);
  b.taskIds.reserve(req.files.size());

  // Everything made by this call, undone together when a step fails.
  std::vector<std::string> made;
  std::string stagingDir;
  UniqueFD staging;
  // Unlink errors are ignored because a step may have failed before some of these files existed.
  // It must run only after the thread that makes the part files has finished, or that thread could
  // create files after the cleanup.
  auto undo = [&](const Error& err) {
    for (const auto& id : made) {
      if (staging.ok()) (void)::unlinkat(staging.get(), (id + ".part").c_str(), 0);
      (void)::unlink(path::Join({transfersDir(), id + ".transfer.json"}).c_str());
      records_.erase(id);
      reserved_.erase(id);
    }
    return Fail(err);
  };
  auto stagingPath = ensurePhoneBridgeStagingDir(receiveDir);
  if (!stagingPath) return Fail(stagingPath.error());
  stagingDir = *stagingPath;
  {
    auto fd = transferUploadsOpenFolder(stagingDir);
    if (!fd) return Fail(fd.error());
    staging = std::move(*fd);
  }
  if (auto st = MkdirAll(transfersDir(), 0755); !st) return Fail(st.error());
  std::vector<std::string> ids;
  ids.reserve(req.files.size());
  // All ids are drawn before any file is made, so both sides below work from a finished list that
  // neither changes, and a failure here needs no cleanup.
  for (size_t i = 0; i < req.files.size(); ++i) {
    auto id = randomID("pb_transfer");
    if (!id) return Fail(id.error());
    ids.push_back(std::move(*id));
  }
  // From here on a failure removes whatever of the batch's files exist.
  made = ids;
  // The part files and the records lie in two folders and are made side by side: making a
  // file waits on its folder's lock, so one thread per folder halves a large batch's time.
  auto parts = std::async(std::launch::async, [&]() -> Status {
    for (const auto& id : ids) {
      const std::string partName = id + ".part";
      // O_EXCL makes an existing file of that name an error, so a part file starts out empty and
      // belongs to one transfer.
      UniqueFD part(::openat(staging.get(), partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!part.ok()) return Fail(Error::System("open", path::Join({stagingDir, partName}), errno));
      // release gives up ownership first, so the descriptor is not closed a second time by the
      // destructor, and an error from close is still reported.
      if (::close(part.release()) != 0) return Fail(Error::System("close", path::Join({stagingDir, partName}), errno));
    }
    return Ok();
  });
  Status recorded = Ok();
  for (size_t i = 0; i < ids.size() && recorded; ++i) {
    const auto& f = req.files[i];
    const std::string& id = ids[i];
    auto r = std::make_shared<phoneTransferRecord>();
    PhoneBridgeTransfer& t = r->data.t;
    t.id = id;
    t.batchId = b.id;
    t.direction = "upload";
    // The sanitized name is what the record keeps; the part file is named after the id, so two
    // files of the same name in a batch do not collide.
    t.name = sanitizePhoneBridgeFileName(f.name);
    t.mimeType = f.mimeType;
    t.size = f.size;
    t.lastModified = f.lastModified;
    t.fingerprint = f.fingerprint;
    t.state = "queued";
    t.createdAt = transferNow(clock_);
    t.updatedAt = t.createdAt;
    r->data.partPath = path::Join({stagingDir, id + ".part"});
    // This save does not flush by itself; the single flush after the loop covers the records
    // together.
    recorded = saveNewRecordUnsyncedLocked(r->data);
    if (!recorded) break;
    // Reached only when the record is saved. A record that failed to save is missing from
    // records_, but undo still removes its file because it works from the full id list.
    records_[id] = r;
    reserved_[id] = f.size;
    b.taskIds.push_back(id);
  }
  // get waits for the thread in every case, also when a record failed, so undo never races with it
  // and the locals it refers to stay alive.
  if (Status partsMade = parts.get(); !partsMade) return undo(partsMade.error());
  if (!recorded) return undo(recorded.error());
  // One flush makes every record durable before the batch file that lists them is written
  // (a power loss before it leaves records no batch names, which loading skips).
  if (!made.empty()) {
    auto folder = transferUploadsOpenFolder(transfersDir());
    if (!folder) return undo(folder.error());
    if (auto st = SyncFileSystemOf(folder->get(), transfersDir()); !st) return undo(st.error());
  }
  // The batch enters memory only after this save succeeds, so a batch the phone is told about can
  // also be found on disk.
  if (auto st = saveBatchLocked(b); !st) return undo(st.error());
  batches_[b.id] = b;
  grants_[b.id] = *token;
  return batchResultLocked(b, session.SessionID);
}

// Builds the phone's view of a batch by adding up its records; the caller holds mu_, which guards
// records_ and grants_. The batch's updatedAt is the latest time of any listed transfer, or its
// creation time when none is later.
PhoneBridgeTransferBatchResult phoneBridgeTransferManager::batchResultLocked(const phoneTransferBatchDisk& b,
                                                                               const std::string& sessionID) {
  PhoneBridgeTransferBatchResult out;
  out.batch.id = b.id;
  out.batch.direction = b.direction;
  out.batch.createdAt = b.createdAt;
  out.batch.updatedAt = b.createdAt;
  out.batch.currentSession = b.sessionId == sessionID;
  // The resume token is given out only to the session that made the batch, and is left empty when
  // grants_ has no entry for it.
  if (out.batch.currentSession) {
    if (auto g = grants_.find(b.id); g != grants_.end()) out.batch.resumeToken = g->second;
  }
  for (const auto& id : b.taskIds) {
    auto it = records_.find(id);
    // An id whose record is gone is passed over, so fileCount can be lower than the number of ids.
    if (it == records_.end()) continue;
    PhoneBridgeTransfer t = view(*it->second);
    // A bundle is listed among the transfers but left out of the sums.
    if (t.direction != "bundle") {
      out.batch.fileCount++;
      out.batch.size += t.size;
      out.batch.committedBytes += t.committedBytes;
      if (oneOf(t.state, {"completed", "sent"})) out.batch.completedFiles++;
    }
    if (transferTimeLess(out.batch.updatedAt, t.updatedAt)) out.batch.updatedAt = t.updatedAt;
    out.transfers.push_back(std::move(t));
  }
  return out;
}

// ---- Chunks -------------------------------------------------------------------------------

Result<PhoneBridgeTransfer> phoneBridgeTransferManager::uploadChunk(const TransferRequestContext& ctx,
                                                                     const std::string& transferID,
                                                                     const std::string& sessionID, int64_t offset,
                                                                     const std::string& chunkSHA256,
                                                                     const PhoneBridgeReadFn& body,
                                                                     std::function<void()> interrupt) {
  // A chunk passes in this order: checks against a copy of the record, reading and hashing the
  // body in memory, a second look at the state, the write and flush, and last the new committed
  // count. Nothing touches the part file until the chunk's hash matches.
  auto found = lookup(transferID, sessionID, false);
  if (!found) return Fail(found.error());
  phoneTransferRecordPtr r = found->first;
  auto release = acquire(ctx);
  if (!release) return Fail(release.error());
  phoneTransferSlot slot{*release};

  // Held until return, so chunks and completion of one transfer run one after another. The
  // separate mu guards the data, which lets the state change to paused while a body is still being
  // read.
  std::lock_guard op(r->op);
  phoneTransferDisk copy;
  {
    std::lock_guard lock(r->mu);
    copy = r->data;
    r->interruptRead = std::move(interrupt);
  }
  // Clears the callback on every way out. It is declared after op and so destroyed before op is
  // released; otherwise it could wipe the callback of the next chunk.
  struct ClearInterrupt {
    phoneTransferRecord& r;
    ~ClearInterrupt() {
      std::lock_guard lock(r.mu);
      r.interruptRead = nullptr;
    }
  } clearInterrupt{*r};

  const PhoneBridgeTransfer& t = copy.t;
  if (t.direction != "upload" || oneOf(t.state, {"cancelled", "expired", "completed", "paused"})) {
    return Fail(notWritable());
  }
  // Offsets must start on a chunk boundary and may not skip ahead of the committed bytes. With a
  // chunk size of 4 and a file of 10, offsets 0, 4 and 8 are possible, and 8 is accepted only once
  // 8 bytes are committed. An empty file accepts no chunk and goes straight to completion.
  if (offset < 0 || offset % kTransferChunkBytes != 0 || offset >= t.size || offset > t.committedBytes ||
      !isSHA256Hex(chunkSHA256)) {
    return Fail(offsetConflict());
  }
  // The last chunk is shorter: in that example offset 8 gives a length of 2.
  const int64_t len = std::min(t.size - offset, kTransferChunkBytes);

  std::string buf(static_cast<size_t>(len), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto n = body(buf.data() + got, buf.size() - got);
    // A body that ends early or fails to read is reported as a wrong length, and nothing has been
    // written.
    if (!n || *n == 0) return Fail(chunkSizeMismatch());
    got += *n;
  }
  {
    // Tries for one byte more, since a body longer than the chunk would otherwise go unnoticed.
    char extra;
    auto n = body(&extra, 1);
    if (!n || *n != 0) return Fail(chunkSizeMismatch());
  }
  // The sent hash is lowered first because hex digits may arrive in either case.
  if (!ConstantTimeEqual(SHA256Hex(buf), ToLower(chunkSHA256))) {
    return Fail(transferError("CHUNK_HASH_MISMATCH", 422, "分片校验失败"));
  }
  if (ctx.done() || stop_.stop_requested()) return Fail(cancelled());

  // Reading the body can take long, so the transfer is looked up again in case it was removed or
  // paused meanwhile.
  if (auto again = lookup(transferID, sessionID, false); !again) return Fail(again.error());
  if (view(*r).state == "paused") return Fail(pausedMeanwhile());

  auto part = checkTransferStagingPath(copy.partPath, transferID + ".part");
  if (!part) return Fail(part.error());
  // Opened for reading too, because a repeated chunk is compared with the stored bytes.
  auto fd = openChecked(part->first, part->second, O_RDWR);
  if (!fd) return Fail(fd.error());

  // A repeat of a chunk that was already counted, as when its answer was lost: the same content
  // succeeds without writing, other content is refused, and the committed bytes stay as they are.
  if (offset < t.committedBytes) {
    // If 6 bytes are committed and a chunk covers 4 to 8, part of it is new and part is not, so it
    // can be treated neither as a repeat nor as an append.
    if (offset + len > t.committedBytes) {
      return Fail(transferError("OFFSET_CONFLICT", 409, "分片与已确认数据重叠"));
    }
    const std::string stored = readFileRange(fd->get(), offset, len);
    if (ConstantTimeEqual(SHA256Hex(stored), SHA256Hex(buf))) return view(*r);
    return Fail(transferError("CHUNK_CONFLICT", 409, "重试分片与已确认内容不同"));
  }

  {
    std::lock_guard lock(mu_);
    // Asks for no additional bytes, since the batch reserved them at creation. A refusal pauses
    // the transfer so that it can be resumed.
    if (auto st = reserveLocked("", part->first, 0); !st) {
      fail(*r, "paused", st.error());
      return Fail(st.error());
    }
  }
  Status written = Ok();
  for (size_t done = 0; done < buf.size();) {
    // pwrite may store less than asked, so the loop goes on from the bytes done. A return of 0
    // sets no errno, hence EIO in the error.
    ssize_t n = ::pwrite(fd->get(), buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = Fail(Error::System("write", copy.partPath, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written && ::fdatasync(fd->get()) != 0) written = Fail(Error::System("sync", copy.partPath, errno));
  if (!written) {
    (void)truncateTo(fd->get(), t.committedBytes, copy.partPath);
    fail(*r, "paused", written.error());
    return Fail(written.error());
  }
  Status saved = Ok();
  int64_t committed = 0;
  {
    std::unique_lock lock(r->mu);
    // Tested under the same lock as the update below; a pause that arrived during the write would
    // otherwise be overwritten with the uploading state.
    if (r->data.t.state == "paused") {
      lock.unlock();
      (void)truncateTo(fd->get(), t.committedBytes, copy.partPath);
      return Fail(pausedMeanwhile());
    }
    const phoneTransferDisk before = r->data;
    r->data.t.committedBytes = offset + len;
    r->data.t.state = "uploading";
    r->data.t.errorCode.clear();
    r->data.t.errorMessage.clear();
    r->data.t.updatedAt = transferNow(clock_);
    saved = saveRecordLocked(r->data);
    // Puts the old data back so that memory never reports bytes the saved record lacks. The file
    // is cut back to match after the lock is released.
    if (!saved) r->data = before;
    committed = r->data.t.committedBytes;
  }
  if (!saved) {
    (void)truncateTo(fd->get(), t.committedBytes, copy.partPath);
    return Fail(saved.error());
  }
  {
    std::lock_guard lock(mu_);
    // Only the bytes still to come stay reserved: a file of 10 with 8 committed keeps 2.
    reserved_[transferID] = t.size - committed;
  }
  return view(*r);
}

// ---- Completion -----------------------------------------------------------------------------

Result<PhoneBridgeTransfer> phoneBridgeTransferManager::completeUpload(const TransferRequestContext& ctx,
                                                                        const std::string& transferID,
                                                                        const std::string& sessionID,
                                                                        const std::string& sha256) {
  // Completion can be repeated after a failure at any later step. It hashes the source, claims a
  // name in the receive folder, saves that choice, renames the part file, publishes, and only then
  // marks the transfer completed.
  auto found = lookup(transferID, sessionID, false);
  if (!found) return Fail(found.error());
  phoneTransferRecordPtr r = found->first;
  const phoneTransferBatchDisk b = found->second;
  auto release = acquire(ctx);
  if (!release) return Fail(release.error());
  phoneTransferSlot slot{*release};
  std::lock_guard op(r->op);
  phoneTransferDisk copy;
  {
    std::lock_guard lock(r->mu);
    copy = r->data;
  }
  if (copy.t.state == "completed") {
    // Case counts here: the stored hash is lower case, and only the same text repeats.
    if (!ConstantTimeEqual(sha256, copy.t.sha256)) {
      return Fail(transferError("FILE_HASH_MISMATCH", 409, "完成请求的校验值不同"));
    }
    // Publishing again does no harm: a file already in the list is not added twice, and one
    // removed from disk gives an error.
    if (auto st = publishUpload(*r, b); !st) return Fail(st.error());
    return view(*r);
  }
  // An empty file passes with 0 committed bytes of 0. The failed state is not refused here, so a
  // hash mismatch does not by itself rule out another attempt.
  if (copy.t.direction != "upload" || copy.t.committedBytes != copy.t.size || !isSHA256Hex(sha256) ||
      oneOf(copy.t.state, {"cancelled", "expired", "paused"})) {
    return Fail(transferError("UPLOAD_INCOMPLETE", 409, "文件未上传完成或任务已暂停"));
  }
  {
    std::lock_guard lock(r->mu);
    const phoneTransferDisk before = r->data;
    r->data.t.state = "verifying";
    r->data.t.updatedAt = transferNow(clock_);
    if (auto st = saveRecordLocked(r->data); !st) {
      r->data = before;
      return Fail(st.error());
    }
  }
  auto part = checkTransferStagingPath(copy.partPath, transferID + ".part");
  if (!part) {
    fail(*r, "paused", part.error());
    return Fail(part.error());
  }
  // The source: the part file, or the received file when an earlier attempt moved it.
  std::string srcDir = part->first, srcName = part->second;
  bool fromFinal = false;
  // A stored file entry means an earlier attempt got as far as choosing a name, so the part file
  // may have been moved already.
  if (copy.file) {
    struct stat st;
    auto folder = transferUploadsOpenFolder(part->first);
    // Only ENOENT counts as moved; any other error leaves the part file as the source, and opening
    // it then reports the problem.
    const bool partGone = folder && ::fstatat(folder->get(), part->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
    if (partGone) {
      auto fin = checkTransferFinalPath(copy.finalPath, copy.partPath, transferID);
      if (!fin) {
        fail(*r, "paused", fin.error());
        return Fail(fin.error());
      }
      srcDir = fin->first, srcName = fin->second;
      fromFinal = true;
    }
  }
  auto src = openChecked(srcDir, srcName, O_RDONLY);
  if (!src) {
    fail(*r, "paused", src.error());
    return Fail(src.error());
  }
  SHA256Hasher hasher;
  const std::string shown = path::Join({srcDir, srcName});
  auto hashed = copyTransfer(
      ctx,
      [&](std::string_view bytes) {
        hasher.Update(bytes);
        return Status(Ok());
      },
      [&](char* p, size_t n) -> Result<size_t> {
        for (;;) {
          ssize_t got = ::read(src->get(), p, n);
          if (got >= 0) return static_cast<size_t>(got);
          if (errno != EINTR) return Fail(Error::System("read", shown, errno));
        }
      },
      [&]() -> Status {
        // Runs between reads, so a pause or shutdown ends the hashing of a large file early.
        if (stop_.stop_requested()) return Fail(cancelled());
        std::lock_guard lock(r->mu);
        if (oneOf(r->data.t.state, {"paused", "cancelled"})) return Fail(transferError("TRANSFER_PAUSED", 409, "任务已暂停"));
        return Ok();
      });
  if (!hashed) {
    fail(*r, "paused", hashed.error());
    return Fail(hashed.error());
  }
  const std::string digest = hasher.FinishHex();
  // The length is compared as well, so a part file longer or shorter than announced is refused.
  if (*hashed != copy.t.size || !ConstantTimeEqual(digest, ToLower(sha256))) {
    Error mismatch = transferError("FILE_HASH_MISMATCH", 422, "完整文件校验失败，请检查所选原文件");
    fail(*r, "failed", mismatch);
    return Fail(mismatch);
  }
  // The modification time is read from the open descriptor, so it belongs to the very file that
  // was hashed.
  struct stat srcStat {};
  const bool haveStat = ::fstat(src->get(), &srcStat) == 0;
  src->reset();

  std::string finalDir, finalName;
  {
    std::unique_lock lock(r->mu);
    // A retry keeps the name and file id chosen the first time and so does not claim a second
    // name.
    if (!r->data.file) {
      // The target folder is the parent of this transfer's own staging folder, so a receive folder
      // configured later does not affect an upload already begun.
      const std::string folder = path::Dir(part->first);
      std::string name = sanitizePhoneBridgeFileName(r->data.t.name);
      if (name.empty()) name = "file.bin";
      Result<std::string> chosen = Fail("");
      Status reservedName = Ok();
      PhoneBridgeFile f;
      {
        // The service lock covers finding a free name and creating it. O_EXCL turns the choice
        // into a claim: the empty file holds the name until the rename replaces it.
        std::unique_lock svc(service_.mu_);
        chosen = uniquePhoneBridgeFilePath(folder, name);
        if (chosen) {
          auto made = openChecked(folder, path::Base(*chosen), O_WRONLY | O_CREAT | O_EXCL, 0600);
          if (!made) reservedName = Fail(made.error());
          else if (::close(made->release()) != 0) reservedName = Fail(Error::System("close", *chosen, errno));
        }
        if (chosen && reservedName) {
          f = service_.newPhoneBridgeFile(path::Base(*chosen), *chosen, r->data.t.mimeType, r->data.t.size,
                                          b.senderName, b.senderType, b.targetAppId, !b.targetAppId.empty());
        }
      }
      if (!chosen || !reservedName) {
        // The record lock is dropped before fail, as at the other calls of fail in this method.
        lock.unlock();
        Error err = !chosen ? chosen.error() : reservedName.error();
        fail(*r, "paused", err);
        return Fail(err);
      }
      f.sha256 = digest;
      if (haveStat) {
        // Seconds and nanoseconds are joined into one count: 1 s and 500 ns give 1000000500.
        f.sourceModifiedNS = static_cast<int64_t>(srcStat.st_mtim.tv_sec) * 1000000000LL + srcStat.st_mtim.tv_nsec;
      }
      r->data.file = f;
      r->data.t.fileId = f.id;
      r->data.finalPath = *chosen;
    }
    r->data.t.sha256 = digest;
    (void)saveRecordLocked(r->data);
    copy = r->data;
  }
  auto fin = checkTransferFinalPath(copy.finalPath, copy.partPath, transferID);
  if (!fin) {
    fail(*r, "paused", fin.error());
    return Fail(fin.error());
  }
  if (!fromFinal) {
    auto from = transferUploadsOpenFolder(part->first);
    auto to = from ? transferUploadsOpenFolder(fin->first) : Result<UniqueFD>(Fail(from.error()));
    Status moved = Ok();
    if (!to) moved = Fail(to.error());
    else if (::renameat(from->get(), part->second.c_str(), to->get(), fin->second.c_str()) != 0) {
      moved = Fail(Error::System("rename", copy.partPath, errno));
    }
    if (!moved) {
      fail(*r, "paused", moved.error());
      return Fail(moved.error());
    }
  }
  // Publishing comes before the completed state. If the process ends in between, a retry reads the
  // received file, publishes it without a duplicate and then completes.
  if (auto st = publishUpload(*r, b); !st) {
    fail(*r, "paused", st.error());
    return Fail(st.error());
  }
  Status saved = Ok();
  {
    std::lock_guard lock(r->mu);
    r->data.t.state = "completed";
    r->data.t.updatedAt = transferNow(clock_);
    saved = saveRecordLocked(r->data);
  }
  {
    std::lock_guard lock(mu_);
    // The bytes are in place now, so the reservation goes even if the last save failed.
    reserved_.erase(transferID);
  }
  if (!saved) return Fail(saved.error());
  return view(*r);
}

// Adds the received file to the service's list and credits it to the session that sent it. It
// relies on the file entry stored by completeUpload and may be called repeatedly for the same
// transfer.
Status phoneBridgeTransferManager::publishUpload(phoneTransferRecord& r, const phoneTransferBatchDisk& b) {
  std::optional<PhoneBridgeFile> file;
  std::string partPath, id;
  {
    std::lock_guard lock(r.mu);
    file = r.data.file;
    partPath = r.data.partPath;
    id = r.data.t.id;
  }
  if (!file) return Fail("missing completion receipt");
  auto fin = checkTransferFinalPath(file->realPath, partPath, id);
  if (!fin) return Fail(fin.error());
  Error removed = transferError("FILE_REMOVED", 410, "接收文件已被移除，不能恢复已清理的文件");
  {
    auto folder = transferUploadsOpenFolder(fin->first);
    struct stat st;
    // The name must still be a regular file. A link, a folder or a missing file counts as removed,
    // and publishing does not recreate it.
    if (!folder || ::fstatat(folder->get(), fin->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return Fail(removed);
    }
  }
  bool added = false;
  {
    std::unique_lock lock(service_.mu_);
    // The id is the key, so repeated completion does not list the file twice. New files go to the
    // front of the order.
    if (service_.files_.count(file->id) == 0) {
      service_.files_[file->id] = *file;
      service_.fileOrder_.insert(service_.fileOrder_.begin(), file->id);
      if (auto st = service_.saveFilesLocked(); !st) {
        // Both changes are undone when the save fails, so a later attempt finds the id absent and
        // tries again.
        service_.files_.erase(file->id);
        std::erase(service_.fileOrder_, file->id);
        return Fail(st.error());
      }
      added = true;
    }
    // The session may have been replaced since the batch was made; only the one that created the
    // batch is credited.
    if (service_.session_ && service_.session_->SessionID == b.sessionId) {
      service_.session_->UploadedFileIDs.insert(file->id);
      service_.markFileTransferTimeLocked(file->id);
    }
  }
  // Called after the service lock is released, because queueReceived takes mu_.
  if (added) queueReceived(*file);
  return Ok();
}

// ---- The received-files announcement -------------------------------------------------------

void phoneBridgeTransferManager::queueReceived(const PhoneBridgeFile& f) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Keyed by id, so a file queued twice in one window is announced once.
    pendingFiles_[f.id] = f;
    // A notifier is already waiting or working and will collect this file, so no second thread is
    // started.
    if (notificationPending_) return;
    notificationPending_ = true;
    // Assigning to a std::thread that is still joinable ends the program, so the old handle is
    // moved out first.
    finished = std::move(notifier_);
    notifier_ = std::thread([this, stop = stop_.get_token()] { runNotifier(stop); });
  }
  // The previous window's task has ended its work (it cleared the flag); let it go.
  if (finished.joinable()) finished.join();
}

// Waits one window, announces what has gathered and repeats until nothing is pending. Three files
// finished within one window go out as a single event with three entries.
void phoneBridgeTransferManager::runNotifier(std::stop_token stop) {
  for (;;) {
    // A stop request ends the thread without another announcement.
    if (!clock_.SleepFor(kNotifyWindow, stop)) return;
    std::vector<PhoneBridgeFile> files;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, f] : pendingFiles_) files.push_back(std::move(f));
      pendingFiles_.clear();
    }
    PhoneBridgeSnapshot snap;
    {
      // The snapshot is taken under the service lock, but the events are sent after it is
      // released, so listeners do not run while it is held.
      std::unique_lock lock(service_.mu_);
      snap = service_.snapshotLockedWithoutPreviews();
    }
    service_.emitState(snap);
    if (!files.empty()) {
      json list = json::array();
      for (const auto& f : files) list.push_back(json::parse(EncodeJSON(f.toJSON(), -1)));
      service_.emit("phone-bridge:files-received", list);
    }
    // Testing for pending files and clearing the flag share one hold of mu_. Otherwise a file
    // queued in between would see the flag set, start no thread and stay unannounced.
    std::lock_guard lock(mu_);
    if (pendingFiles_.empty()) {
      notificationPending_ = false;
      return;
    }
  }
}

}  // namespace quarnel::phone_bridge

// Actions on existing transfers: pause, resume (or retry) and cancel of one transfer or a
// whole batch, and moving a batch into another pairing session.
#include "base/constant_time.h"
#include "base/ids.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

namespace {

Error transferControlBatchNotFound() { return transferError("BATCH_NOT_FOUND", 404, "批次不存在"); }

}  // namespace

// Checks the action and applies it to one transfer or, when batchID is not empty, to the tasks of
// that batch; transferID is then ignored. A batch is handled task by task and stops at the first
// error, with the earlier tasks left changed. "rebind" goes its own way, and its new token is not
// returned through here.
Status phoneBridgeTransferManager::control(const std::string& transferID, const std::string& batchID,
                                           const std::string& action, const std::string& resumeToken,
                                           const std::string& sessionID, bool desktop) {
  if (action == "rebind") {
    auto moved = rebind(batchID, sessionID, resumeToken, desktop);
    if (!moved) return Fail(moved.error());
    return Ok();
  }
  if (!oneOf(action, {"pause", "resume", "retry", "cancel"})) {
    return Fail(transferError("INVALID_ACTION", 400, "不支持的任务操作"));
  }
  std::vector<std::string> targets;
  if (!batchID.empty()) {
    std::lock_guard lock(mu_);
    auto b = batches_.find(batchID);
    if (b == batches_.end() || (!desktop && b->second.sessionId != sessionID)) {
      return Fail(transferError("TRANSFER_FORBIDDEN", 403, "当前连接没有该任务的权限"));
    }
    // The ids are copied and mu_ released, since controlOne takes mu_ itself when cancelling.
    targets = b->second.taskIds;
  } else {
    targets.push_back(transferID);
  }
  for (const auto& id : targets) {
    if (auto st = controlOne(id, action, sessionID, desktop); !st) return st;
  }
  return Ok();
}

// Applies one action in two steps: pause and cancel first mark the record and interrupt its work,
// then every action waits for op and makes the final change. Repeating an action is accepted for
// finished transfers, and a cancel can be repeated after its cleanup failed.
Status phoneBridgeTransferManager::controlOne(const std::string& transferID, const std::string& action,
                                              const std::string& sessionID, bool desktop) {
  auto found = lookup(transferID, sessionID, desktop);
  if (!found) return Fail(found.error());
  phoneTransferRecordPtr r = found->first;
  const bool stopping = action == "pause" || action == "cancel";
  if (stopping) {
    // Marked at once, before waiting for a running chunk or check, which see it and stop.
    // An ended transfer keeps its state: a pause never revives it.
    std::function<void()> interrupt;
    {
      std::lock_guard lock(r->mu);
      if (!oneOf(r->data.t.state, {"completed", "sent", "ready", "cancelled", "expired"})) r->data.t.state = "paused";
      interrupt = r->interruptRead;
    }
    // Called outside the lock, as the callback may wake code that needs it.
    if (interrupt) interrupt();
  }
  // Waits for running work on this transfer to end. op comes before mu, the same order as in
  // packBundle.
  std::unique_lock op(r->op);
  std::unique_lock lock(r->mu);
  PhoneBridgeTransfer& t = r->data.t;
  // State is read afresh, since the transfer may have finished while this waited. A completed one
  // is left alone; a sent one can still be cancelled to clear its data.
  if (t.state == "completed" || (t.state == "sent" && action != "cancel")) return Ok();
  if (action == "pause") {
    if (oneOf(t.state, {"cancelled", "expired"})) return Ok();
    t.state = "paused";
  } else if (action == "resume" || action == "retry") {
    if (oneOf(t.state, {"cancelled", "expired"})) {
      return Fail(transferError("TRANSFER_ENDED", 410, "该任务已取消或过期，请重新创建"));
    }
    // Each direction restarts where its own flow begins. A bundle whose archive still exists is
    // ready at once; otherwise "queued" lets prepareBundle pack it again.
    if (t.direction == "upload") {
      t.state = "queued";
    } else if (t.direction == "download") {
      t.state = "waiting";
    } else {
      t.state = bundleFileExists(r->data) ? "ready" : "queued";
    }
    t.errorCode.clear();
    t.errorMessage.clear();
  } else {
    const phoneTransferDisk copy = r->data;
    // Deleting works on a copy with the record unlocked, so views are not blocked by the disk; op
    // is still held and keeps other actions out.
    lock.unlock();
    if (auto st = removeTemporaryData(copy); !st) {
      fail(*r, "failed", st.error());
      return st;
    }
    lock.lock();
    // Set only after the data is gone, so a failed deletion does not show up as cancelled.
    t.state = "cancelled";
    t.errorCode.clear();
    t.errorMessage.clear();
  }
  t.updatedAt = transferNow(clock_);
  // Copied now because the record is unlocked before they are used.
  const std::string direction = t.direction;
  const std::string batchID = t.batchId;
  Status saved = saveRecordLocked(r->data);
  lock.unlock();
  if (action != "cancel") return saved;
  if (!saved) {
    Error err = transferError("CLEANUP_FAILED", 500, "缓存已清理，但任务状态保存失败，请重试取消并清理: " + saved.error().text());
    fail(*r, "failed", err);
    return Fail(err);
  }
  std::vector<std::string> bundles;
  {
    // The record's lock was released above, since the order here is mu_ first and then a record's
    // mu.
    std::lock_guard m(mu_);
    reserved_.erase(transferID);
    // Only the cancel of a download looks for bundles, so cancelling a bundle does not lead to a
    // further round.
    if (direction == "download") {
      if (auto b = batches_.find(batchID); b != batches_.end()) {
        for (const auto& id : b->second.taskIds) {
          auto rec = records_.find(id);
          if (rec == records_.end()) continue;
          std::lock_guard rl(rec->second->mu);
          if (rec->second->data.t.direction == "bundle") bundles.push_back(id);
        }
      }
    }
  }
  // Released first so that this call does not hold one transfer's op while waiting for the
  // bundle's, which a running packing keeps until it notices the cancel.
  op.unlock();
  // A batch's bundle holds the cancelled file, so it goes too.
  for (const auto& id : bundles) {
    if (auto st = controlOne(id, "cancel", sessionID, desktop); !st) return st;
  }
  return Ok();
}

// Moves a batch to another session in three steps: the batch itself under mu_, then its records
// one at a time, then the file lists of the live session. A phone has to prove itself with the
// resume token, while the desktop needs none and is issued a new one.
Result<PhoneBridgeTransferBatch> phoneBridgeTransferManager::rebind(const std::string& batchID,
                                                                    const std::string& sessionID,
                                                                    const std::string& resumeToken, bool desktop) {
  PhoneBridgeTransferBatch out;
  std::string oldSession, direction, token;
  std::vector<phoneTransferRecordPtr> records;
  {
    std::lock_guard lock(mu_);
    auto it = batches_.find(batchID);
    if (it == batches_.end()) return Fail(transferControlBatchNotFound());
    phoneTransferBatchDisk& b = it->second;
    if (!desktop && (b.tokenHash.empty() || !ConstantTimeEqual(transferTokenHash(resumeToken), b.tokenHash))) {
      return Fail(transferError("RECOVERY_FORBIDDEN", 403, "恢复凭据无效，请在电脑选择旧批次恢复"));
    }
    // Kept, with the old session id, to undo the change in memory if the save fails.
    const std::string oldHash = b.tokenHash;
    oldSession = b.sessionId;
    token = resumeToken;
    if (desktop) {
      auto fresh = randomID("pb_resume");
      if (!fresh) return Fail(fresh.error());
      token = *fresh;
      // The batch record holds only the hash; the plain token goes into grants_ and back to the
      // caller. The phone's earlier token stops matching from here on.
      b.tokenHash = transferTokenHash(token);
    }
    b.sessionId = sessionID;
    if (auto st = saveBatchLocked(b); !st) {
      b.sessionId = oldSession;
      b.tokenHash = oldHash;
      return Fail(st.error());
    }
    grants_[b.id] = token;
    direction = b.direction;
    out.id = b.id;
    out.direction = b.direction;
    out.createdAt = b.createdAt;
    for (const auto& id : b.taskIds) {
      if (auto r = records_.find(id); r != records_.end()) records.push_back(r->second);
    }
  }
  // Download progress describes what the earlier session's device received, so a new session
  // starts from zero. Uploads keep their ranges, as those bytes are already on this machine.
  if (oldSession != sessionID && direction == "download") {
    for (const auto& r : records) {
      std::lock_guard lock(r->mu);
      PhoneBridgeTransfer& t = r->data.t;
      // Ended transfers stay ended, and a bundle being packed or waiting for it does not depend on
      // who will fetch it.
      if (oneOf(t.state, {"cancelled", "expired", "preparing", "queued"})) continue;
      t.committedBytes = 0;
      r->data.ranges.clear();
      // Sent or running work becomes available again: a sent file goes to "waiting", a sent bundle
      // to "ready". Other states, such as "paused", are kept.
      if (oneOf(t.state, {"sent", "transferring"})) t.state = t.direction == "bundle" ? "ready" : "waiting";
      t.updatedAt = transferNow(clock_);
      (void)saveRecordLocked(r->data);
    }
  }
  std::vector<PhoneBridgeTransfer> views;
  // Views are taken before service_.mu_ is locked, so record locks are not requested inside it.
  for (const auto& r : records) views.push_back(view(*r));
  {
    std::unique_lock lock(service_.mu_);
    // The live session may have been replaced meanwhile; its lists are only extended when it is
    // still the target.
    if (service_.session_ && service_.session_->SessionID == sessionID) {
      for (const auto& t : views) {
        // Bundles made by prepareBundle carry no file id and are passed over here, as are files
        // the service no longer knows.
        if (t.fileId.empty() || service_.files_.count(t.fileId) == 0) continue;
        if (t.direction == "upload" && t.state == "completed") {
          service_.session_->UploadedFileIDs.insert(t.fileId);
          service_.markFileTransferTimeLocked(t.fileId);
        } else if (t.direction == "download" && !oneOf(t.state, {"cancelled", "expired"})) {
          service_.session_->DownloadableFileIDs.insert(t.fileId);
          service_.markFileTransferTimeLocked(t.fileId);
        }
      }
    }
  }
  out.resumeToken = token;
  out.currentSession = true;
  return out;
}

}  // namespace quarnel::phone_bridge

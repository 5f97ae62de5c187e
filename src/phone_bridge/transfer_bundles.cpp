// ZIP bundles of download batches: one bundle record per batch, packed in the background
// (one packing at a time) into "<id>.zip.part" in the staging folder and renamed to
// "<id>.zip" once complete, with the archive's SHA-256 taken while it is written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <limits>

#include "base/cancel.h"
#include "base/casefold.h"
#include "base/dir_handle.h"
#include "base/ids.h"
#include "base/paths.h"
#include "base/sha256_hasher.h"
#include "base/strings.h"
#include "base/zip_stream_writer.h"
#include "phone_bridge/file_routes.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_downloads.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

namespace {

// Extra room reserved on top of the file bytes, since the archive also holds headers and a
// directory.
constexpr int64_t kBundleMargin = 1048576;
// The check in packBundle skips while the elapsed time is <= this value, so one nanosecond under
// 250 ms lets a report through at exactly 250 ms.
constexpr auto kProgressInterval = std::chrono::nanoseconds(249999999);

Error batchNotFound() { return transferError("BATCH_NOT_FOUND", 404, "请选择当前连接的发送批次"); }

// "Quarnel-YYYYMMDD-HHMMSS-N-files.zip" in local time.
std::string bundleName(SystemTime now, size_t files) {
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&secs, &local);
  return fmt::format("Quarnel-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}-files.zip", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, files);
}

}  // namespace

// Gives each file a name unique within the archive, in input order, so result i belongs to input
// i. Repeats get a number before the extension: three times "a.txt" becomes "a.txt", "a (2).txt",
// "a (3).txt". Comparing by FoldCaseKey also separates names that share a folded key.
std::vector<std::string> phoneBridgeBundleEntryNames(const std::vector<std::string>& names) {
  std::set<std::string> used;
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string name = sanitizePhoneBridgeFileName(raw);
    if (name.empty()) name = "file.bin";
    std::string candidate = name;
    if (used.count(FoldCaseKey(candidate)) > 0) {
      const size_t slash = name.rfind('/');
      const size_t dot = name.rfind('.');
      // A dot counts as the start of an extension only after the last slash, so a dot in a folder
      // name does not split the name there.
      const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
      const std::string stem = hasExt ? name.substr(0, dot) : name;
      const std::string ext = hasExt ? name.substr(dot) : "";
      for (int n = 2;; ++n) {
        candidate = fmt::format("{} ({}){}", stem, n, ext);
        // Numbered names are checked too: if "a (2).txt" was already taken by a real file, the
        // loop goes on to 3.
        if (used.count(FoldCaseKey(candidate)) == 0) break;
      }
    }
    used.insert(FoldCaseKey(candidate));
    out.push_back(candidate);
  }
  return out;
}

// Returns the batch's bundle, reusing one that is ready, sent or being packed, and otherwise
// queues a packing task and returns at once. The result is then a "queued" view; callers follow
// the state to learn when the archive is done. A batch from another session is reported as not
// found unless anySession is set.
Result<PhoneBridgeTransfer> phoneBridgeTransferManager::prepareBundle(const std::string& batchID,
                                                                      const std::string& sessionID, bool anySession) {
  // Held for the whole call, so two requests for the same batch cannot both find no bundle and
  // create one each.
  std::lock_guard create(bundleCreateMu_);
  phoneTransferRecordPtr bundle;
  std::vector<phoneTransferRecordPtr> candidates;
  phoneTransferBatchDisk batch;
  bool pendingPacker = false;
  {
    std::lock_guard lock(mu_);
    auto b = batches_.find(batchID);
    if (b == batches_.end() || b->second.direction != "download" || (!anySession && b->second.sessionId != sessionID)) {
      return Fail(batchNotFound());
    }
    for (const auto& id : b->second.taskIds) {
      auto r = records_.find(id);
      if (r == records_.end()) continue;
      // Record locks are taken inside mu_ here; code that holds a record's mu must therefore not
      // go on to take mu_.
      std::lock_guard rl(r->second->mu);
      if (r->second->data.t.direction == "bundle") {
        bundle = r->second;
      } else {
        candidates.push_back(r->second);
      }
    }
    if (closed_) return Fail(cancelled());
    // Copied because batches_ may change once mu_ is released.
    batch = b->second;
    if (bundle) pendingPacker = packing_.count(bundle->data.t.id) > 0;
  }

  if (bundle) {
    phoneTransferDisk d;
    {
      std::lock_guard lock(bundle->mu);
      d = bundle->data;
    }
    auto clearedAndEnded = [](const phoneTransferDisk& x) {
      return x.t.historyCleared && oneOf(x.t.state, {"completed", "sent", "cancelled", "expired"});
    };
    // The user cleared this bundle from the history but its archive is still on disk, so it can be
    // offered again without packing.
    if (clearedAndEnded(d) && bundleFileExists(d)) {
      std::lock_guard op(bundle->op);
      std::lock_guard lock(bundle->mu);
      // Tested again under the locks, since the first test used a copy and the state may have
      // changed since.
      if (clearedAndEnded(bundle->data)) {
        const phoneTransferDisk before = bundle->data;
        bundle->data.t.state = "ready";
        bundle->data.t.committedBytes = 0;
        bundle->data.ranges.clear();
        bundle->data.t.updatedAt = transferNow(clock_);
        if (auto st = saveRecordLocked(bundle->data); !st) {
          // Memory goes back to the old record when the save fails, so it does not claim a state
          // that the disk lacks.
          bundle->data = before;
          return Fail(st.error());
        }
      }
    }
    PhoneBridgeTransfer now = view(*bundle);
    // A queued bundle whose packing task never started (a resume, a failed reservation)
    // goes on to be packed; one waiting for its task is answered as it is.
    if (oneOf(now.state, {"ready", "sent", "preparing"}) || (now.state == "queued" && pendingPacker)) return now;
  }

  std::vector<PhoneBridgeFile> files;
  int64_t total = 0;
  for (const auto& r : candidates) {
    std::lock_guard lock(r->mu);
    if (!r->data.file || oneOf(r->data.t.state, {"cancelled", "expired"})) continue;
    // Comparing with the room left under the maximum avoids overflowing the sum itself, which
    // would be undefined for a signed type.
    if (r->data.file->size > std::numeric_limits<int64_t>::max() - total) return Fail("batch size overflow");
    total += r->data.file->size;
    files.push_back(*r->data.file);
  }
  if (files.empty()) return Fail(transferError("EMPTY_BATCH", 400, "没有可打包的文件"));

  std::string receiveDir;
  {
    std::shared_lock lock(service_.mu_);
    receiveDir = service_.config_.receiveDir;
  }
  auto staging = ensurePhoneBridgeStagingDir(receiveDir);
  if (!staging) return Fail(staging.error());

  const bool fresh = !bundle;
  if (fresh) {
    auto id = randomID("pb_bundle");
    if (!id) return Fail(id.error());
    bundle = std::make_shared<phoneTransferRecord>();
    PhoneBridgeTransfer& t = bundle->data.t;
    t.id = *id;
    t.batchId = batch.id;
    t.direction = "bundle";
    t.name = bundleName(clock_.Now(), files.size());
    t.mimeType = "application/zip";
    // Until packing ends this is the sum of the source sizes, which progress is measured against;
    // packBundle then replaces it with the archive's real size.
    t.size = total;
    t.createdAt = transferNow(clock_);
    t.updatedAt = t.createdAt;
    bundle->data.partPath = path::Join({*staging, t.id + ".zip.part"});
    bundle->data.finalPath = path::Join({*staging, t.id + ".zip"});
  }
  // Held until this call returns, so the packing task started below waits at its own op lock until
  // the setup here is over.
  std::lock_guard op(bundle->op);
  std::string id;
  {
    std::lock_guard lock(bundle->mu);
    // packBundle only works on a "queued" record, so a retried bundle must be put back to this
    // state with its old progress and error cleared.
    bundle->data.t.state = "queued";
    bundle->data.t.committedBytes = 0;
    bundle->data.ranges.clear();
    bundle->data.t.errorCode.clear();
    bundle->data.t.errorMessage.clear();
    id = bundle->data.t.id;
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(cancelled());
    // Space is claimed before any packing: 10485760 bytes of files reserve 11534336 with the
    // margin.
    if (auto st = reserveLocked(id, *staging, total + kBundleMargin); !st) return Fail(st.error());
    if (fresh) {
      records_[id] = bundle;
      auto& b = batches_[batch.id];
      // Listing the bundle among the batch's tasks is how a later call, or the cancel of a file,
      // finds it.
      b.taskIds.push_back(id);
      if (auto st = saveBatchLocked(b); !st) {
        b.taskIds.pop_back();
        reserved_.erase(id);
        return Fail(st.error());
      }
    }
    // Tells a later call that a queued bundle already has its task on the way, so it is not packed
    // twice.
    packing_.insert(id);
  }
  Status saved = Ok();
  {
    std::lock_guard lock(bundle->mu);
    saved = saveRecordLocked(bundle->data);
  }
  if (!saved) {
    {
      std::lock_guard lock(mu_);
      reserved_.erase(id);
      packing_.erase(id);
    }
    fail(*bundle, "failed", saved.error());
    return Fail(saved.error());
  }
  {
    std::lock_guard lock(mu_);
    // The task shares ownership of the record and has its own copies of the rest, as this call's
    // locals are gone by the time it runs. zipMu_ lets one packing run at a time, and the packing
    // mark goes once packBundle is over, whether it worked or not.
    packers_.emplace_back([this, bundle, id, files = std::move(files), dir = *staging]() mutable {
      {
        std::lock_guard zip(zipMu_);
        packBundle(bundle, std::move(files), dir);
      }
      std::lock_guard lock(mu_);
      packing_.erase(id);
    });
  }
  return view(*bundle);
}

// Writes the archive to the part file, renames it when complete and marks the record "ready". The
// op lock is held throughout, while the record's own lock is taken only briefly, so views and
// pause requests get through during a long packing.
void phoneBridgeTransferManager::packBundle(phoneTransferRecordPtr bundle, std::vector<PhoneBridgeFile> files,
                                            std::string stagingDir) {
  std::lock_guard op(bundle->op);
  phoneTransferDisk d;
  {
    std::lock_guard lock(bundle->mu);
    // The bundle may have been paused or cancelled while it waited for its turn.
    if (bundle->data.t.state != "queued") return;
    bundle->data.t.state = "preparing";
    bundle->data.t.updatedAt = transferNow(clock_);
    (void)saveRecordLocked(bundle->data);
    d = bundle->data;
  }
  const std::string id = d.t.id;
  auto part = checkTransferStagingPath(d.partPath, id + ".zip.part");
  auto final = checkTransferStagingPath(d.finalPath, id + ".zip");
  // Both names must lie in the same folder, because the rename below uses one folder handle for
  // both.
  if (!part || !final || part->first != final->first) {
    fail(*bundle, "failed", !part ? part.error() : !final ? final.error() : Error("bundle paths differ"));
    return;
  }
  UniqueFD folder(::open(part->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFD out;
  if (folder.ok()) {
    // O_TRUNC discards what an earlier attempt left: packing starts over and does not continue a
    // part file.
    out = UniqueFD(::openat(folder.get(), part->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            0600));
  }
  if (!folder.ok() || !out.ok()) {
    fail(*bundle, "failed", Error::System("create", d.partPath, errno));
    return;
  }

  SHA256Hasher hasher;
  // Each piece is hashed just as it goes to the file, so the digest matches the archive without
  // reading it back.
  ZipStreamWriter zip([&](std::string_view bytes) -> Status {
    hasher.Update(bytes);
    return WriteAllFD(out.get(), bytes, d.partPath);
  });
  int64_t packed = 0;
  std::optional<std::chrono::steady_clock::time_point> lastReport;
  // controlOne sets "paused" without waiting for op, so looking at the state here is how a running
  // packing learns of a pause or cancel.
  auto pauseCheck = [&]() -> Status {
    {
      std::lock_guard lock(bundle->mu);
      if (bundle->data.t.state != "preparing") return Fail(transferError("TRANSFER_PAUSED", 409, "打包已暂停"));
    }
    if (closing()) return Fail(cancelled());
    return Ok();
  };
  auto progress = [&]() -> Status {
    if (auto st = pauseCheck(); !st) return st;
    const auto now = std::chrono::steady_clock::now();
    // The pause check above still runs on each call; only the reporting below is limited.
    if (lastReport && now - *lastReport <= kProgressInterval) return Ok();
    lastReport = now;
    {
      std::lock_guard lock(bundle->mu);
      bundle->data.t.committedBytes = packed;
      bundle->data.t.updatedAt = transferNow(clock_);
    }
    std::lock_guard lock(mu_);
    const int64_t left = d.t.size - packed;
    // The claim shrinks as bytes reach the disk, so they are not counted twice: 10 MiB with 4 MiB
    // packed keeps 6 MiB plus the margin. A count past the expected size is held at 0.
    reserved_[id] = (left < 1 ? 0 : left) + kBundleMargin;
    return reserveLocked("", stagingDir, 0);
  };

  Status result = Ok();
  const std::vector<std::string> names = [&] {
    std::vector<std::string> raw;
    for (const auto& f : files) raw.push_back(f.name);
    return phoneBridgeBundleEntryNames(raw);
  }();
  for (size_t i = 0; i < files.size() && result; ++i) {
    const PhoneBridgeFile& f = files[i];
    if (auto st = pauseCheck(); !st) {
      result = st;
      break;
    }
    auto src = openPhoneBridgeSource(f);
    if (!src) {
      const Error& e = src.error();
      auto coded = asPhoneTransferError(e);
      // A coded error keeps its code and status, so clients can still react to it; only the file's
      // name is put in front of the text.
      result = coded ? Fail(transferError(coded->code, coded->status, f.name + ": " + e.text()))
                     : Fail(Error(f.name + ": " + e.text()));
      break;
    }
    if (auto st = zip.beginEntry(names[i], ZipStreamWriter::Method::kStored, &src->st); !st) {
      result = st;
      break;
    }
    // packed is declared outside the loop, so progress covers the whole batch and not just the
    // current file.
    phoneTransferCountingWriter counter([&](std::string_view bytes) { return zip.write(bytes); }, &packed);
    const int fd = src->fd.get();
    auto copied = copyTransfer(
        TransferRequestContext{},
        [&](std::string_view bytes) { return counter.Write(bytes); },
        [&](char* p, size_t n) -> Result<size_t> {
          for (;;) {
            const ssize_t got = ::read(fd, p, n);
            // Zero is the end of the file and is passed on as such; a read interrupted by a signal
            // is tried again.
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return Fail(Error::System("read", f.realPath, errno));
          }
        },
        progress);
    const struct stat opened = src->st;
    src->fd.reset();
    if (!copied) {
      result = Fail(copied.error());
      break;
    }
    // A file that grew or shrank while being read no longer has the size seen at opening, so the
    // archive is given up.
    if (*copied != opened.st_size) {
      result = Fail(transferError("SOURCE_CHANGED", 409, "源文件已变化，请重新选择"));
      break;
    }
    // Checked once more after the copy, because a change can leave the size the same.
    if (auto st = verifyPhoneBridgeSource(opened, f); !st) {
      result = st;
      break;
    }
  }
  if (result) result = zip.finish();
  // Synced before the rename, so the final name is not given to data that may still be only in
  // memory.
  if (result && ::fsync(out.get()) != 0) result = Fail(Error::System("sync", d.partPath, errno));
  // Released from its owner so that the result of close can be checked and the descriptor is not
  // closed twice.
  const int fdNum = out.release();
  if (::close(fdNum) != 0 && result) result = Fail(Error::System("close", d.partPath, errno));
  if (result && ::renameat(folder.get(), part->second.c_str(), folder.get(), final->second.c_str()) != 0) {
    result = Fail(Error::System("rename", d.partPath, errno));
  }
  {
    std::lock_guard lock(mu_);
    reserved_.erase(id);
  }
  // The incomplete part is deleted but the bundle becomes "paused", not "failed", so a resume can
  // queue it again.
  if (!result) {
    (void)::unlinkat(folder.get(), part->second.c_str(), 0);
    fail(*bundle, "paused", result.error());
    return;
  }
  struct stat st;
  // The archive's size differs from the sum of the files because of the ZIP headers, so it is read
  // from disk.
  if (::fstatat(folder.get(), final->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail(*bundle, "failed", Error::System("stat", d.finalPath, errno));
    return;
  }
  // Size, hash and state change under one lock, so a reader who sees "ready" also sees the
  // matching size and hash.
  std::lock_guard lock(bundle->mu);
  bundle->data.t.size = st.st_size;
  bundle->data.t.committedBytes = 0;
  bundle->data.t.state = "ready";
  bundle->data.t.sha256 = hasher.FinishHex();
  bundle->data.t.updatedAt = transferNow(clock_);
  (void)saveRecordLocked(bundle->data);
}

}  // namespace quarnel::phone_bridge

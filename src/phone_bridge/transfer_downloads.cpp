// Downloads to the phone: the download batches of a sending, the source checks, the
// bookkeeping of served ranges, and the two download routes (a file, a packed bundle) on
// one serving skeleton.
#include "phone_bridge/transfer_downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/cancel.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/net/media_type.h"
#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/file_routes.h"
#include "phone_bridge/lan_http.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_routes.h"

namespace quarnel::phone_bridge {

namespace {

// Both routes serve an open descriptor through a writer that runs a check before each chunk,
// counts what the connection took, and passes start and count to recordDownload, which merges them
// into the record's ranges and derives committedBytes and state from these. A file download goes
// from session check to slot, source check and serving, then marks its tasks downloaded, fails the
// records or puts them back to waiting. A bundle reaches the same writer by its own route, and
// once fully served it marks its batch's downloads sent. Locks go manager first, then record, and
// neither is held while a chunk is written.
constexpr auto kReportInterval = std::chrono::nanoseconds(249999999);
constexpr std::string_view kDownloadPrefix = "/api/phone-bridge/download/";

Error sourceMissing() { return transferError("SOURCE_CHANGED", 409, "源文件已移动或不可用，请重新选择"); }
Error sourceChanged() { return transferError("SOURCE_CHANGED", 409, "源文件已变化，请重新选择"); }

// One integer keeps the full precision, so two times can be compared exactly: 5 s and 7 ns give
// 5000000007.
int64_t mtimeNS(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The cast drops whatever is finer than the system clock's tick, so this value is for the
// response; the source checks compare mtimeNS instead.
SystemTime mtimeOf(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(mtimeNS(st))));
}

// A retryable failure does not count as stopped, so the phone may fetch again and the next report
// clears the error. The caller holds the record's mutex.
bool stoppedForGood(const PhoneBridgeTransfer& t) {
  return oneOf(t.state, {"paused", "cancelled", "expired"}) || (t.state == "failed" && !retryableDownloadFailure(t));
}

}  // namespace

// ---- Sources -------------------------------------------------------------------------------

Result<phoneBridgeOpenSource> openPhoneBridgeSource(const PhoneBridgeFile& f) {
  phoneBridgeOpenSource out;
  out.fd = UniqueFD(::open(f.realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Every failed open, be it a missing file or a refused permission, gives the same 409 that asks
  // for a new choice.
  if (f.realPath.empty() || !out.fd.ok()) return Fail(sourceMissing());
  // The descriptor is examined, not the path, so the answer describes the very file that will be
  // served even if the path is replaced meanwhile.
  if (::fstat(out.fd.get(), &out.st) != 0) return Fail(Error::System("stat", f.realPath, errno));
  bool same = S_ISREG(out.st.st_mode) && out.st.st_size == f.size;
  // The recorded hash is not computed again here; the modification time is compared in its place.
  // A recorded time of 0 skips this comparison.
  if (same && !f.sha256.empty() && f.sourceModifiedNS != 0 && mtimeNS(out.st) != f.sourceModifiedNS) same = false;
  // For an external source the time is compared even when the record has no hash or holds 0. The
  // identity is compared just when one was recorded.
  if (same && f.externalSource) {
    if (mtimeNS(out.st) != f.sourceModifiedNS) same = false;
    if (!f.sourceIdentity.empty() && phoneBridgeSourceIdentity(out.st.st_dev, out.st.st_ino) != f.sourceIdentity) {
      same = false;
    }
  }
  if (!same) return Fail(sourceChanged());
  // Reads of a regular file never wait; the flag only kept the open from hanging on a FIFO.
  (void)::fcntl(out.fd.get(), F_SETFL, 0);
  return out;
}

Status verifyPhoneBridgeSource(const struct stat& opened, const PhoneBridgeFile& f) {
  struct stat now;
  // The path is looked up again because the open descriptor would keep showing the old inode after
  // another file was renamed over it. A path that has vanished counts as changed.
  if (::stat(f.realPath.c_str(), &now) != 0) return Fail(sourceChanged());
  if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino || now.st_size != opened.st_size ||
      mtimeNS(now) != mtimeNS(opened)) {
    return Fail(sourceChanged());
  }
  return Ok();
}

// One file can have records in several batches of a session, and a single live one is enough, so
// pausing one sending does not block another. Records are locked one at a time, so the answer
// holds for the moment; the file route asks again before each chunk.
bool phoneTransferDownloadAllowed(const std::vector<phoneTransferRecordPtr>& records) {
  if (records.empty()) return true;
  for (const auto& r : records) {
    std::lock_guard lock(r->mu);
    if (!stoppedForGood(r->data.t)) return true;
  }
  return false;
}

int64_t responseRangeStart(std::string_view header) {
  if (!HasPrefix(header, "bytes ")) return 0;
  header.remove_prefix(6);
  header = header.substr(0, header.find('-'));
  int64_t v = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), v, 10);
  // from_chars succeeds on leading digits alone, so the end pointer must also be compared to
  // refuse a value with trailing text.
  if (ec != std::errc() || end != header.data() + header.size()) return 0;
  return v;
}

// A cancellation is told by its text together with an empty code; an error that carries a code,
// such as SOURCE_CHANGED, is a real failure.
bool isTransferCancellation(const Error& err) { return err.code().empty() && err.text() == kContextCanceled; }

// ---- Counting writers ----------------------------------------------------------------------

Status phoneTransferCountingWriter::Write(std::string_view bytes) {
  Status st = out_(bytes);
  // A sink that fails tells nothing of a part written; what it was given counts only when
  // it took it.
  if (st) *counter_ += static_cast<int64_t>(bytes.size());
  return st;
}

bool phoneTransferResponseWriter::countsFileBytes() const {
  // A multipart body mixes boundaries and part headers with the file's bytes, so its length says
  // nothing about a position in the file.
  return (status_ == 200 || status_ == 206) && !HasPrefix(headers_.Get("Content-Type"), "multipart/byteranges");
}

Status phoneTransferResponseWriter::Send(const net::HttpResponse& response) {
  status_ = response.status;
  headers_ = response.headers;
  announced_ = static_cast<int64_t>(response.body.size());
  // An empty body has nothing to check or count, so beforeWrite does not run for it.
  if (response.body.empty()) return inner_.Send(response);
  // The body goes through Write, so that it is checked and counted like a streamed one.
  net::Headers h = response.headers;
  h.Set("Content-Length", std::to_string(response.body.size()));
  // The head goes straight to inner_, because status, headers and announced length are already set
  // above.
  if (auto st = inner_.StartStream(response.status, h); !st) {
    writeError_ = st.error();
    return st;
  }
  std::string_view rest = response.body;
  while (!rest.empty()) {
    // Slicing makes the check run again within a large body: 600000 bytes go out as 262144, 262144
    // and 75712.
    const size_t k = std::min<size_t>(rest.size(), 262144);
    if (auto st = Write(rest.substr(0, k)); !st) return st;
    rest.remove_prefix(k);
  }
  return Ok();
}

Status phoneTransferResponseWriter::StartStream(int status, const net::Headers& headers) {
  status_ = status;
  headers_ = headers;
  const std::string length = headers.Get("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n, 10);
  // An absent or malformed length gives 0, and complete() is then true whatever was written.
  announced_ = ec == std::errc() && end == length.data() + length.size() ? n : 0;
  Status st = inner_.StartStream(status, headers);
  if (!st) writeError_ = st.error();
  return st;
}

Status phoneTransferResponseWriter::Write(std::string_view chunk) {
  // A refused check sets both errors, while a failed write sets writeError_ alone. The file route
  // relies on this difference to tell a changed source from a lost connection.
  if (beforeWrite_) {
    if (auto st = beforeWrite_(); !st) {
      writeError_ = st.error();
      checkError_ = st.error();
      return st;
    }
  }
  // A body written without a head is taken as a 200, so its bytes still count as file bytes.
  if (status_ == 0) status_ = 200;
  Status st = inner_.Write(chunk);
  if (!st) {
    writeError_ = st.error();
  } else {
    // A chunk is counted after inner_ took it, so a failed one never appears as progress.
    count_ += static_cast<int64_t>(chunk.size());
  }
  const auto now = std::chrono::steady_clock::now();
  // The first chunk is reported at once because last_ is still empty. After that, a gap of exactly
  // 250000000 ns is the shortest that exceeds the interval.
  if (countsFileBytes() && (!last_ || now - *last_ > kReportInterval)) {
    start_ = responseRangeStart(headers_.Get("Content-Range"));
    // The count runs from the start of the answer, so successive reports overlap, such as (0, 100)
    // and then (0, 300); recordDownload merges them.
    if (update_) update_(start_, count_);
    last_ = now;
  }
  return st;
}

void servePhoneTransferContent(const net::HttpRequest& req, phoneTransferResponseWriter& w,
                               const net::ServedContent& content,
                               const std::function<void(int64_t, int64_t)>& update) {
  net::ServeContent(req, w, content);
  // Chunks written since the last timed report would otherwise go unrecorded. An empty file writes
  // no chunk at all, so its size lets it through and its record can reach "sent".
  if (req.method == "GET" && w.countsFileBytes() && (w.count() > 0 || content.size == 0)) {
    update(responseRangeStart(w.headers().Get("Content-Range")), w.count());
  }
}

// ---- The manager's download records --------------------------------------------------------

Result<PhoneBridgeTransferBatchResult> phoneBridgeTransferManager::ensureOutgoing(
    const std::vector<PhoneBridgeFile>& files, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  std::set<std::string> ids;
  for (const auto& f : files) ids.insert(f.id);
  for (const auto& [id, b] : batches_) {
    // A batch is reused when it belongs to the session, has as many tasks as there are files, and
    // each task's file is among those asked for. Order does not matter, so asking again for the
    // same files gives the existing batch instead of new records.
    if (b.direction != "download" || b.sessionId != sessionID || b.taskIds.size() != files.size()) continue;
    bool all = true;
    for (const auto& t : b.taskIds) {
      auto r = records_.find(t);
      // A batch that lists a record no longer held cannot be reused.
      if (r == records_.end()) {
        all = false;
        break;
      }
      std::lock_guard rl(r->second->mu);
      if (r->second->data.t.direction != "download" || ids.count(r->second->data.t.fileId) == 0) {
        all = false;
        break;
      }
    }
    if (all) return batchResultLocked(b, sessionID);
  }
  auto batchID = randomID("pb_batch");
  if (!batchID) return Fail(batchID.error());
  auto requestID = randomID("pb_req");
  if (!requestID) return Fail(requestID.error());
  if (auto st = MkdirAll(transfersDir(), 0700); !st) return Fail(st.error());
  phoneTransferBatchDisk b;
  b.id = *batchID;
  b.direction = "download";
  b.sessionId = sessionID;
  b.requestId = *requestID;
  b.createdAt = transferNow(clock_);
  for (const auto& f : files) {
    auto id = randomID("pb_transfer");
    if (!id) return Fail(id.error());
    auto r = std::make_shared<phoneTransferRecord>();
    PhoneBridgeTransfer& t = r->data.t;
    t.id = *id;
    t.batchId = b.id;
    t.direction = "download";
    t.name = f.name;
    t.mimeType = f.mimeType;
    t.size = f.size;
    t.state = "waiting";
    t.fileId = f.id;
    t.createdAt = transferNow(clock_);
    t.updatedAt = t.createdAt;
    // The record keeps its own copy of the file entry next to the fields shown to the user.
    r->data.file = f;
    if (auto st = saveRecordLocked(r->data); !st) return Fail(st.error());
    b.taskIds.push_back(t.id);
    records_[t.id] = std::move(r);
  }
  // The batch is saved after its records, so a saved batch never names a record that has not been
  // written.
  if (auto st = saveBatchLocked(b); !st) return Fail(st.error());
  batches_[b.id] = b;
  return batchResultLocked(b, sessionID);
}

std::optional<PhoneBridgeTransferBatchResult> phoneBridgeTransferManager::batchForRequest(
    const std::string& sessionID, const std::string& requestID) {
  std::lock_guard lock(mu_);
  for (const auto& [id, b] : batches_) {
    // The session is part of the match, so a request id from one session does not find a batch of
    // another.
    if (b.sessionId == sessionID && b.requestId == requestID) return batchResultLocked(b, sessionID);
  }
  return std::nullopt;
}

Status phoneBridgeTransferManager::setBatchRequestID(const std::string& batchID, const std::string& requestID) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(batchID);
  if (it == batches_.end()) return Fail(transferError("BATCH_NOT_FOUND", 404, "批次不存在"));
  const std::string old = it->second.requestId;
  it->second.requestId = requestID;
  Status st = saveBatchLocked(it->second);
  // The old id comes back when saving fails, so memory and disk keep agreeing.
  if (!st) it->second.requestId = old;
  return st;
}

std::vector<phoneTransferRecordPtr> phoneBridgeTransferManager::outgoingRecords(const std::string& fileID,
                                                                                const std::string& sessionID) {
  std::vector<phoneTransferRecordPtr> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, r] : records_) {
    std::string batchID;
    {
      std::lock_guard rl(r->mu);
      if (r->data.t.direction != "download" || r->data.t.fileId != fileID) continue;
      batchID = r->data.t.batchId;
    }
    // The session is noted on the batch, not on the record, so each match needs this second
    // lookup. The manager's lock stays held across both steps.
    auto b = batches_.find(batchID);
    if (b != batches_.end() && b->second.sessionId == sessionID) out.push_back(r);
  }
  return out;
}

void phoneBridgeTransferManager::recordDownload(const std::string& fileID, const std::string& transferID,
                                                const std::string& sessionID, int64_t start, int64_t count) {
  std::vector<phoneTransferRecordPtr> targets;
  // A transfer id names one record, as the bundle route needs. Without one, the bytes count for
  // each of the session's outgoing records of that file.
  if (!transferID.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(transferID); it != records_.end()) targets.push_back(it->second);
  } else {
    targets = outgoingRecords(fileID, sessionID);
  }
  // Takes a record's lock when its batch still belongs to the session (manager first).
  auto lockInSession = [&](const phoneTransferRecordPtr& r) -> std::unique_lock<std::mutex> {
    // The manager's lock is released only after the record's lock is taken, so the batch cannot
    // change under mu_ between the session check and the update. An empty lock tells the caller to
    // skip the record.
    std::unique_lock m(mu_);
    std::string batchID;
    {
      std::lock_guard rl(r->mu);
      batchID = r->data.t.batchId;
    }
    auto b = batches_.find(batchID);
    if (b == batches_.end() || b->second.sessionId != sessionID) return {};
    std::unique_lock rl(r->mu);
    m.unlock();
    return rl;
  };
  for (const auto& r : targets) {
    auto rl = lockInSession(r);
    if (!rl.owns_lock()) continue;
    PhoneBridgeTransfer& t = r->data.t;
    // A late report must not bring a paused or cancelled transfer back to "transferring".
    if (stoppedForGood(t) || start < 0) continue;
    // The sum is capped before it can overflow, then cut to the file's size: start 500 and count
    // 800 on a file of 1000 end at 1000.
    const int64_t end = std::min(count > std::numeric_limits<int64_t>::max() - start ? std::numeric_limits<int64_t>::max()
                                                                                      : start + count,
                                 t.size);
    // A range that starts at or beyond the end adds nothing and is dropped. An empty file passes,
    // since its range can only be empty.
    if (!(start < end || t.size == 0)) continue;
    auto& ranges = r->data.ranges;
    ranges.emplace_back(start, std::max(start, end));
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& p : ranges) {
      // Ranges are half open and sorted, so only the last merged one can touch the next. Touching
      // ones join too: 0-100 and 100-200 become 0-200.
      if (!merged.empty() && p.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, p.second);
      } else {
        merged.push_back(p);
      }
    }
    ranges = std::move(merged);
    // The merged ranges no longer overlap, so bytes fetched twice count once: 0-300 and 200-500
    // give 500, not 600.
    int64_t covered = 0;
    for (const auto& [a, z] : ranges) covered += z - a;
    t.committedBytes = covered;
    t.errorCode.clear();
    t.errorMessage.clear();
    // Several partial answers can complete a file together, in whatever order they arrive.
    t.state = covered == t.size ? "sent" : "transferring";
    t.updatedAt = transferNow(clock_);
    (void)saveRecordLocked(r->data);
    const bool bundleSent = t.direction == "bundle" && t.state == "sent";
    const std::string batchID = t.batchId;
    // The record's lock must go before the manager's is taken below, or the lock order would be
    // reversed.
    rl.unlock();
    if (!bundleSent) continue;
    // The whole bundle reached the phone: so did every file of its batch.
    std::vector<phoneTransferRecordPtr> downloads;
    {
      std::lock_guard m(mu_);
      auto b = batches_.find(batchID);
      if (b == batches_.end() || b->second.sessionId != sessionID) continue;
      for (const auto& id : b->second.taskIds) {
        auto it = records_.find(id);
        if (it == records_.end()) continue;
        std::lock_guard dl(it->second->mu);
        if (it->second->data.t.direction == "download") downloads.push_back(it->second);
      }
    }
    for (const auto& d : downloads) {
      auto dl = lockInSession(d);
      if (!dl.owns_lock()) continue;
      PhoneBridgeTransfer& dt = d->data.t;
      // A finished bundle does not revive downloads that were cancelled or have expired.
      if (oneOf(dt.state, {"cancelled", "expired"})) continue;
      dt.committedBytes = dt.size;
      dt.state = "sent";
      dt.updatedAt = transferNow(clock_);
      (void)saveRecordLocked(d->data);
    }
  }
}

void phoneBridgeTransferManager::interruptDownload(const std::vector<phoneTransferRecordPtr>& records) {
  for (const auto& r : records) {
    std::lock_guard lock(r->mu);
    PhoneBridgeTransfer& t = r->data.t;
    // Sent, paused and cancelled records stay as they are. Ranges and committedBytes are kept, so
    // a later answer adds to what the phone already has.
    if (t.state != "transferring" && !retryableDownloadFailure(t)) continue;
    t.state = "waiting";
    t.errorCode.clear();
    t.errorMessage.clear();
    t.updatedAt = transferNow(clock_);
    (void)saveRecordLocked(r->data);
  }
}

// ---- The routes ----------------------------------------------------------------------------

void PhoneBridgeFileRoutes::handleDownload(PhoneBridgeService& s, const net::HttpRequest& req,
                                           const SessionAuthorization& auth, net::ResponseWriter& w) {
  phoneBridgeTransferManager* m = s.transfers();
  // The path must start with the download prefix; a shorter path would make substr throw.
  const std::string fileID = TrimSpace(std::string_view(req.path).substr(kDownloadPrefix.size()));
  const std::string sessionID = auth.session->SessionID;
  PhoneBridgeFile record;
  {
    std::unique_lock lock(s.mu_);
    // Session, file and permission are checked under one lock, so all three answers belong to the
    // same moment.
    if (!s.messageSessionActiveLocked(*auth.session)) return writePhoneBridgeError(w, 410, "会话不存在或已失效");
    auto it = s.files_.find(fileID);
    if (it == s.files_.end()) return writePhoneBridgeError(w, 404, "文件不存在");
    // The phone may fetch what was offered to it and also what it uploaded itself in this session.
    if (s.session_->DownloadableFileIDs.count(fileID) == 0 && s.session_->UploadedFileIDs.count(fileID) == 0) {
      return writePhoneBridgeError(w, 403, "当前会话没有该文件的下载权限");
    }
    // The record is copied because the serving below runs without the service lock.
    record = it->second;
    s.tasks_ = s.purgeExpiredTasksLocked();
  }
  if (m == nullptr) return writeTransferError(w, Error(kContextCanceled));
  TransferRequestContext ctx{&w};
  auto release = m->acquire(ctx);
  if (!release) return writeTransferError(w, release.error());
  // The slot is a local of the handler, so it lasts through the whole serving.
  phoneTransferSlot slot{*release};

  const std::vector<phoneTransferRecordPtr> records = m->outgoingRecords(fileID, sessionID);
  if (!phoneTransferDownloadAllowed(records)) {
    return writeTransferError(w, transferError("TRANSFER_PAUSED", 409, "发送任务已暂停或取消"));
  }
  auto source = openPhoneBridgeSource(record);
  if (!source) {
    // Each of the session's records for this file gets the failure, since they share the one
    // source.
    for (const auto& r : records) m->fail(*r, "failed", source.error());
    return writeTransferError(w, source.error());
  }

  net::ServedContent content;
  content.fd = source->fd.get();
  content.size = source->st.st_size;
  content.name = record.name;
  content.modified = mtimeOf(source->st);
  content.content_type = TrimSpace(record.mimeType).empty() ? mimeFromPathAndData(record.realPath, "") : record.mimeType;
  std::string disposition = "attachment";
  // Inline display depends on the bytes, not on the recorded type. SVG stays an attachment because
  // it can carry script.
  if (req.Query("inline") == "1") {
    char head[512];
    // pread leaves the descriptor's offset where it was. A failed or empty read yields no image
    // type, so the file stays an attachment.
    const ssize_t n = ::pread(source->fd.get(), head, sizeof head, 0);
    const std::string sniffed = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    if (HasPrefix(sniffed, "image/") && !HasPrefix(sniffed, "image/svg+xml")) {
      content.content_type = sniffed;
      disposition = "inline";
    }
  }
  content.headers.Set("Content-Disposition", net::FormatMediaType(disposition, {{"filename", record.name}}));
  // Without a hash the tag is built from id, size and time, so it changes with the source and a
  // phone does not join parts of two versions.
  content.etag = "\"" +
                 (record.sha256.empty() ? transferTokenHash(fmt::format("{}:{}:{}", record.id,
                                                                        static_cast<int64_t>(source->st.st_size),
                                                                        mtimeNS(source->st)))
                                        : record.sha256) +
                 "\"";
  content.headers.Set("X-Content-Type-Options", "nosniff");
  content.headers.Set("Cache-Control", "private, no-cache");

  // The source has just been checked at the open, so the first repeat is due one interval later.
  auto lastCheck = std::chrono::steady_clock::now();
  const struct stat opened = source->st;
  auto beforeWrite = [&]() -> Status {
    bool active;
    {
      std::shared_lock lock(s.mu_);
      active = s.messageSessionActiveLocked(*auth.session);
    }
    // Ending with the plain cancellation keeps this out of the failure branch below; the records
    // are then interrupted, not failed.
    if (!active || !phoneTransferDownloadAllowed(records)) return Fail(Error(kContextCanceled));
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCheck > kReportInterval) {
      lastCheck = now;
      // Looking up the path for each chunk would be costly, so a change is noticed within about
      // one interval of writing. Its error has a code and therefore fails the records.
      if (auto st = verifyPhoneBridgeSource(opened, record); !st) return st;
    }
    if (m->closing()) return Fail(Error(kContextCanceled));
    return Ok();
  };
  auto update = [&](int64_t start, int64_t count) { m->recordDownload(fileID, "", sessionID, start, count); };
  phoneTransferResponseWriter counted(w, beforeWrite, update);
  servePhoneTransferContent(req, counted, content, update);
  // Only an answer that carried the whole file marks its tasks: a range of 500 bytes from a file
  // of 1000 does not, even if it completes the record's ranges.
  if (req.method == "GET" && counted.countsFileBytes() && counted.count() == record.size &&
      !counted.writeError()) {
    std::unique_lock lock(s.mu_);
    s.markTasksDownloadedLocked(fileID);
  }
  // This test comes first because a refused check also sets writeError, and a changed source must
  // fail instead of going back to waiting.
  if (counted.checkError() && !isTransferCancellation(*counted.checkError())) {
    for (const auto& r : records) m->fail(*r, "failed", *counted.checkError());
  } else if (counted.writeError() || (w.Closed() && req.method == "GET" && !counted.complete())) {
    // The answer broke off (a client that has read everything and left is no break).
    m->interruptDownload(records);
  }
}

void PhoneBridgeTransferRoutes::handleBundleDownload(PhoneBridgeService& s, const net::HttpRequest& req,
                                                     const std::string& transferID, const std::string& sessionID,
                                                     net::ResponseWriter& w) {
  phoneBridgeTransferManager* m = s.transfers();
  auto found = m->lookup(transferID, sessionID, false);
  if (!found) return writeTransferError(w, found.error());
  phoneTransferRecordPtr r = found->first;
  // Held until the answer ends, so other work that takes this record's op mutex waits. Progress
  // reports lock mu instead and are not blocked by it.
  std::lock_guard op(r->op);
  phoneTransferDisk d;
  {
    std::lock_guard lock(r->mu);
    d = r->data;
  }
  // "transferring" and "sent" are accepted too, so a broken download can be continued and a
  // finished one repeated.
  if (d.t.direction != "bundle" || !oneOf(d.t.state, {"ready", "sent", "transferring"})) {
    return writeTransferError(w, transferError("BUNDLE_NOT_READY", 409, "ZIP尚未准备完成"));
  }
  TransferRequestContext ctx{&w};
  auto release = m->acquire(ctx);
  if (!release) return writeTransferError(w, release.error());
  phoneTransferSlot slot{*release};

  // Only the bundle's own file in the staging folder is served.
  auto zip = checkTransferStagingPath(d.finalPath, d.t.id + ".zip");
  if (!zip) return writeTransferError(w, zip.error());
  UniqueFD folder(::open(zip->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return writeTransferError(w, Error::System("open", zip->first, errno));
  // Opening relative to the held folder, without following links, keeps the name bound to the
  // folder opened above even if its path is changed meanwhile.
  UniqueFD fd(::openat(folder.get(), zip->second.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return writeTransferError(w, Error::System("open", d.finalPath, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return writeTransferError(w, Error::System("stat", d.finalPath, errno));
  // The non-blocking open returns at once for a FIFO too, so the type is checked before serving.
  if (!S_ISREG(st.st_mode)) return writeTransferError(w, Error("not a regular file: " + d.finalPath));

  net::ServedContent content;
  content.fd = fd.get();
  content.size = st.st_size;
  content.name = d.t.name;
  content.modified = mtimeOf(st);
  content.content_type = "application/zip";
  content.etag = "\"" + d.t.sha256 + "\"";
  content.headers.Set("Content-Disposition", net::FormatMediaType("attachment", {{"filename", d.t.name}}));
  content.headers.Set("Cache-Control", "private, no-cache");
  content.headers.Set("X-Content-Type-Options", "nosniff");

  // The token is taken once; if the session gets another one during the answer, the next check
  // ends it.
  const std::string token = extractPhoneBridgeToken(req);
  auto beforeWrite = [&]() -> Status {
    bool live;
    {
      std::shared_lock lock(s.mu_);
      live = s.config_.enabled && s.session_ && s.session_->SessionID == sessionID &&
             s.session_->AccessToken == token;
    }
    if (!live) return Fail(Error(kContextCanceled));
    {
      std::lock_guard lock(r->mu);
      // The live record is read here, not the copy d, so a pause during the serving takes effect
      // at the next chunk.
      if (oneOf(r->data.t.state, {"paused", "cancelled"})) return Fail(Error(kContextCanceled));
    }
    if (m->closing()) return Fail(Error(kContextCanceled));
    return Ok();
  };
  // The bundle is reported by its transfer id, and recordDownload spreads its completion to the
  // batch's files.
  auto update = [&](int64_t start, int64_t count) { m->recordDownload("", transferID, sessionID, start, count); };
  phoneTransferResponseWriter counted(w, beforeWrite, update);
  servePhoneTransferContent(req, counted, content, update);
}

}  // namespace quarnel::phone_bridge

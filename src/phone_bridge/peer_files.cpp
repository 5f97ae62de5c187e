// The terminal side of a link, files: the poll of the host that is the link's keep-alive,
// the download of each file the host offers, and sending files to the host as a phone does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/disk_space.h"
#include "base/files.h"
#include "base/mime.h"
#include "base/net/http_client.h"
#include "base/net/http_client_form.h"
#include "base/net/url.h"
#include "base/paths.h"
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

namespace {

// Both refusals are raised at two points of downloadPeerFile: before the file is created and after
// it is closed. The body streams without mu_, so the link may end, or the same item may be
// received, between the two.
constexpr const char* kLinkGone = "连接已断开";
constexpr const char* kAlreadyReceived = "文件已接收";
constexpr std::string_view kDownloadPathPrefix = "/api/phone-bridge/download/";
constexpr size_t kPingAnswerLimit = 2u << 20;
// Free space the receive volume keeps after a download.
constexpr uint64_t kDownloadSpareBytes = 1ull << 30;

// The path and query of an item's URL when it names the host's download route over plain
// HTTP; the request then goes to the link's own host and port, never elsewhere.
std::optional<std::string> peerDownloadTarget(const std::string& downloadURL) {
  // Example: a path /api/phone-bridge/download/abc with the query x=1 gives
  // /api/phone-bridge/download/abc?x=1. The bare prefix with nothing after it is refused, and so
  // is a path that merely contains the prefix further on.
  auto u = net::ParseURL(TrimSpace(downloadURL));
  if (!u || u->scheme != "http") return std::nullopt;
  const std::string path = u->EscapedPath();
  if (path.rfind(kDownloadPathPrefix, 0) != 0 || path.size() == kDownloadPathPrefix.size()) return std::nullopt;
  return u->rawQuery.empty() ? path : path + "?" + u->rawQuery;
}

// Holds what ping, download and upload share. The total timeout, size limits and stop token are
// left to each caller, since a ping must end quickly while a file may stream for long.
// pathAndQuery is appended as it stands, so it must already be escaped.
net::ClientRequest peerRequest(const phoneBridgePeerState& peer, std::string method, const std::string& pathAndQuery) {
  net::ClientRequest r;
  r.method = std::move(method);
  r.url = peer.baseURL() + pathAndQuery;
  r.headers.Set("Authorization", "Bearer " + peer.AccessToken);
  r.no_proxy = true;
  r.connect_timeout = std::chrono::seconds(10);
  return r;
}

// A missing key and a value of another type both give an empty string, so a malformed item cannot
// throw out of the poll.
std::string itemText(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// False is the signal for the download and message loops to end. A stop that is already requested
// is answered without sleeping.
bool PhoneBridgeService::waitOnClock(std::chrono::milliseconds d, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  return clock_.SleepFor(d, stop);
}

// Call it after the link is in peer_ and without holding mu_: startPeerMessages locks mu_ itself,
// and both tasks give up at once when they find no link with this session and token.
void PhoneBridgeService::startPeerTasks(const std::string& sessionID, const std::string& accessToken) {
  backgroundTasks_.Spawn(
      [this, sessionID, accessToken](std::stop_token stop) { peerDownloadLoop(sessionID, accessToken, stop); });
  startPeerMessages(sessionID, accessToken);
  // A host found through the cloud: its registration has served and is revoked.
  std::optional<std::pair<std::string, std::string>> found;
  {
    std::lock_guard lock(cloudFoundMu_);
    if (auto it = cloudFound_.find(sessionID); it != cloudFound_.end()) found = it->second;
    cloudFound_.clear();
  }
  if (found) revokeCloudDiscoveryLater(found->first, found->second);
}

// Each round checks the link, polls and waits. The loop ends when its link is gone or replaced, on
// a terminal error, or on stop. Other failures are simply retried after peerPollInterval_.
void PhoneBridgeService::peerDownloadLoop(const std::string& sessionID, const std::string& accessToken,
                                          std::stop_token stop) {
  for (;;) {
    {
      std::shared_lock lock(mu_);
      // The token is compared as well as the session, so a loop left over from an earlier link
      // ends here instead of polling beside the loop of the new one.
      if (!peer_ || !peer_->same(sessionID, accessToken)) return;
    }
    if (auto st = fetchPeerDownloads(stop); !st && isTerminalPhoneBridgePeerError(st.error())) {
      clearPeerConnection(sessionID, accessToken);
      return;
    }
    if (!waitOnClock(peerPollInterval_, stop)) return;
  }
}

// Works on a copy of the link so that mu_ is not held during network calls. The link may change in
// the meantime, so each later step that touches peer_ first checks that it is still the same one.
Status PhoneBridgeService::fetchPeerDownloads(std::stop_token stop) {
  phoneBridgePeerState peer;
  {
    std::shared_lock lock(mu_);
    if (!peer_) return Ok();
    peer = *peer_;
  }
  net::ClientRequest r = peerRequest(peer, "GET", "/api/phone-bridge/ping?sid=" + net::QueryEscape(peer.SessionID));
  r.timeout = std::chrono::seconds(10);
  r.max_response_bytes = kPingAnswerLimit;
  r.stop = stop;
  auto resp = net::DoRequest(r);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(phoneBridgeHTTPError(*resp));
  json body = json::parse(resp->body, nullptr, false);
  // Parsing with exceptions off turns broken JSON into a discarded value, which is not an object;
  // arrays and plain values are refused by the same test.
  if (!body.is_object()) return Fail("连接响应解析失败");
  {
    std::unique_lock lock(mu_);
    // The time is renewed only after a well-formed success answer, and not when another link has
    // taken the place of the one that was pinged.
    if (peer_ && peer_->same(peer)) peer_->LastSeenAt = clock_.Now();
  }
  auto downloads = body.find("downloads");
  // An answer without a download list still counts as a good ping.
  if (downloads == body.end() || !downloads->is_array()) return Ok();
  for (const auto& raw : *downloads) {
    if (stop.stop_requested()) break;
    if (!raw.is_object()) continue;
    phoneBridgeDownloadItem item;
    item.fileId = TrimSpace(itemText(raw, "fileId"));
    item.name = itemText(raw, "name");
    item.mimeType = itemText(raw, "mimeType");
    item.downloadUrl = TrimSpace(itemText(raw, "downloadUrl"));
    if (auto it = raw.find("size"); it != raw.end() && it->is_number_integer()) item.size = it->get<int64_t>();
    // Only the id and the address are required. A missing name, type or size does not drop the
    // item; downloadPeerFile works out the type and limit itself.
    if (item.fileId.empty() || item.downloadUrl.empty()) continue;
    {
      std::shared_lock lock(mu_);
      // The host may offer the same file at every poll, and the id set keeps it from being fetched
      // twice. Testing the link for each item also skips the rest of the list once the link has
      // ended.
      if (!peer_ || !peer_->same(peer) || peer_->DownloadedFileIDs.count(item.fileId)) continue;
    }
    // Downloads run one after another on the polling task, so the next ping goes out only when
    // this list is done.
    auto got = downloadPeerFile(peer, item, stop);
    if (!got) continue;  // tried again at the next poll
    emit("phone-bridge:files-received", json::array({json::parse(got->toJSON().dump())}));
  }
  return Ok();
}

// Runs in three stages: check the address and disk space, stream into a newly created file, then
// register the record under mu_. A failure in the later stages removes the file, and the item's id
// is kept in DownloadedFileIDs only on success, so a failed item can be tried again.
Result<PhoneBridgeFile> PhoneBridgeService::downloadPeerFile(const phoneBridgePeerState& peer,
                                                             const phoneBridgeDownloadItem& item,
                                                             std::stop_token stop) {
  auto target = peerDownloadTarget(item.downloadUrl);
  if (!target) return Fail("文件地址不可用");
  // The most this download may write: the announced size, else the configured file limit.
  int64_t limit = 0;
  std::string receiveDir;
  {
    std::shared_lock lock(mu_);
    // With an announced size of 5000 the limit is 5000 bytes; with a size of 0 or less the
    // configured maximum applies.
    limit = item.size > 0 ? item.size : phoneBridgeMaxFileBytes(config_);
    receiveDir = config_.receiveDir;
  }
  (void)MkdirAll(receiveDir, 0700);
  auto space = diskSpace_ ? diskSpace_(receiveDir) : readDiskSpace(receiveDir);
  // When the free space cannot be read, the check is skipped and the download goes on.
  if (space) {
    // An item of 500 MiB needs 1524 MiB available. A negative size is raised to 0 before the cast,
    // as it would otherwise become a huge unsigned number.
    const uint64_t need = static_cast<uint64_t>(std::max<int64_t>(item.size, 0)) + kDownloadSpareBytes;
    if (space->available < need) return Fail("磁盘空间不足");
  }

  // The file is opened once the head says the answer is good; the body streams into it.
  std::string dest;
  UniqueFD out;
  // Carries the reason a callback stopped the transfer, since the callbacks themselves can only
  // return true or false.
  Status copy = Ok();
  int64_t written = 0;
  std::string contentType;
  std::string headFailure;
  int status = 0;
  // The link check, the choice of a path and the creation of the file happen under one exclusive
  // lock. It is called from the head callback, and only for a success status, so a refused request
  // creates no file.
  auto open = [&]() -> Status {
    std::unique_lock lock(mu_);
    if (!peer_ || !peer_->same(peer)) return Fail(kLinkGone);
    if (peer_->DownloadedFileIDs.count(item.fileId)) return Fail(kAlreadyReceived);
    for (;;) {
      auto placed = prepareManagedPathLocked(item.name);
      if (!placed) return Fail(placed.error());
      dest = placed->first;
      // O_EXCL makes an existing file fail with EEXIST instead of being overwritten; the loop then
      // asks for a path again. Any other error ends the download. Mode 0600 keeps the file to its
      // owner.
      out.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (out.ok()) return Ok();
      if (errno != EEXIST) return Fail(Error::System("open", dest, errno));
    }
  };
  net::ClientRequest r = peerRequest(peer, "GET", *target);
  // A large file can outlast any fixed total, so the total timeout is zero and a stalled transfer
  // is bounded by the low-speed time instead.
  r.timeout = std::chrono::milliseconds(0);
  r.low_speed_time = std::chrono::seconds(60);
  r.stop = stop;
  auto resp = net::DoStreamingRequest(
      r,
      [&](const net::ClientResponse& head) {
        // Kept outside the callback because the body callback must know whether its chunks belong
        // in the file or in the refusal text.
        status = head.status;
        if (head.status < 200 || head.status > 299) return true;  // the refusal's body is read below
        contentType = head.headers.Get("Content-Type");
        copy = open();
        return copy.has_value();
      },
      [&](std::string_view chunk) {
        if (status < 200 || status > 299) {
          // Keeps at most 65536 bytes of a refusal: with 65000 held, only 536 of the next chunk
          // are added. Returning true lets the rest be read and dropped.
          if (headFailure.size() < (64u << 10)) headFailure.append(chunk.substr(0, (64u << 10) - headFailure.size()));
          return true;
        }
        // Tested before writing, so the file never grows past the limit. With a limit of 1000 and
        // 900 written, a chunk of 101 bytes is refused whole.
        if (written + static_cast<int64_t>(chunk.size()) > limit) {
          copy = Fail("文件大小超过声明");
          return false;
        }
        // write may take less than it was given: if 5000 of 8192 bytes go out, the remaining 3192
        // are tried next. An interrupted call wrote nothing and is repeated.
        while (!chunk.empty()) {
          ssize_t w = ::write(out.get(), chunk.data(), chunk.size());
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) {
            copy = Fail(Error::System("write", dest, errno));
            return false;
          }
          chunk.remove_prefix(static_cast<size_t>(w));
          written += w;
        }
        return true;
      });
  auto dropFile = [&] {
    if (out.ok()) (void)::close(out.release());
    if (!dest.empty()) ::unlink(dest.c_str());
  };
  if (!resp) {
    dropFile();
    return Fail(resp.error());
  }
  if (status < 200 || status > 299) {
    dropFile();
    // The body went to the callback in pieces, so the collected text is put back for
    // phoneBridgeHTTPError to build its error from.
    net::ClientResponse refused = *resp;
    refused.body = headFailure;
    return Fail(phoneBridgeHTTPError(refused));
  }
  if (!copy) {
    dropFile();
    return Fail(copy.error());
  }
  // Some write errors are reported only by close, so its result decides whether the file is kept.
  // release gives up ownership first, which prevents a second close by UniqueFD, and errno is
  // saved before unlink can change it.
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(dest.c_str());
    return Fail(Error::System("close", dest, err));
  }

  // The type announced by the host comes first, then the Content-Type header, then a guess. The
  // guess gets empty data, so it has only the path to go by.
  std::string mime = TrimSpace(item.mimeType);
  if (mime.empty()) mime = TrimSpace(contentType);
  if (mime.empty()) mime = mimeFromPathAndData(dest, std::string_view());
  if (mime.empty()) mime = "application/octet-stream";
  const int64_t size = written == 0 && item.size > 0 ? item.size : written;
  PhoneBridgeFile rec = newPhoneBridgeFile(path::Base(dest), dest, mime, size, peer.DeviceName, "device", "", false);

  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    const char* refusal = nullptr;
    if (!peer_ || !peer_->same(peer)) refusal = kLinkGone;
    else if (peer_->DownloadedFileIDs.count(item.fileId)) refusal = kAlreadyReceived;
    // The refusal is chosen under the lock, but the file is removed after unlocking, so that other
    // users of mu_ do not wait for the disk.
    if (refusal != nullptr) {
      lock.unlock();
      ::unlink(dest.c_str());
      return Fail(refusal);
    }
    // The id is marked first and taken back if the record cannot be inserted; otherwise the next
    // poll would skip a file that was never kept.
    peer_->DownloadedFileIDs.insert(item.fileId);
    if (auto st = insertFileLocked(rec); !st) {
      peer_->DownloadedFileIDs.erase(item.fileId);
      lock.unlock();
      ::unlink(dest.c_str());
      return Fail(st.error());
    }
    // VisibleFileIDs holds the ids of local records, while DownloadedFileIDs holds the host's file
    // ids; the two must not be mixed.
    peer_->VisibleFileIDs.insert(rec.id);
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  return rec;
}

// The bool in the result tells whether there was a link at all: without one the answer is an empty
// list and false, not an error. The first failed upload ends the call, and no record is marked as
// sent until all have gone through.
Result<std::pair<std::vector<PhoneBridgeFile>, bool>> PhoneBridgeService::sendFilesToPeerDevice(
    const std::vector<std::string>& fileIDs, const std::string& sessionID) {
  phoneBridgePeerState peer;
  std::vector<PhoneBridgeFile> records;
  {
    std::shared_lock lock(mu_);
    if (!peer_) return std::pair{std::vector<PhoneBridgeFile>{}, false};
    peer = *peer_;
    // An empty sessionID skips this check; any other must match the current session, so files
    // picked for an earlier session do not go to a new host.
    if (!sessionID.empty() && sessionID != sessionSnapshotLocked().sessionId) return Fail("会话已变更，请重新发送");
    for (const auto& id : fileIDs) {
      // Ids without a record are dropped silently; the call fails only when none is left.
      if (auto it = files_.find(id); it != files_.end()) records.push_back(it->second);
    }
  }
  if (records.empty()) return Fail("未找到对应文件");
  for (const auto& rec : records) {
    if (auto st = uploadPhoneBridgeFileToPeer(peer, rec); !st) return Fail(st.error());
  }
  std::vector<PhoneBridgeFile> sent;
  PhoneBridgeSnapshot snap;
  {
    std::unique_lock lock(mu_);
    const bool same = peer_ && peer_->same(peer);
    for (const auto& rec : records) {
      auto it = files_.find(rec.id);
      // mu_ was free during the uploads, so a record may have been deleted since; it is then left
      // out of the result.
      if (it == files_.end()) continue;
      it->second.sentToPhone = true;
      sent.push_back(it->second);
      // The sent mark belongs to the file and is set even if the link has changed, while
      // visibility belongs to the link and is recorded only for the one that got the upload.
      if (same) peer_->VisibleFileIDs.insert(rec.id);
    }
    if (auto st = saveFilesLocked(); !st) return Fail(st.error());
    if (peer_ && peer_->SessionID == peer.SessionID) peer_->LastSeenAt = clock_.Now();
    snap = snapshotLockedWithoutPreviews();
  }
  emitState(snap);
  return std::pair{std::move(sent), true};
}

Status PhoneBridgeService::uploadPhoneBridgeFileToPeer(const phoneBridgePeerState& peer, const PhoneBridgeFile& record) {
  const std::string realPath = TrimSpace(record.realPath);
  if (realPath.empty()) return Fail("文件路径不可用");
  UniqueFD in(::open(realPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Fail(Error::System("open", realPath, errno));
  net::ClientFormPart part;
  part.name = "file";
  part.filename = record.name;
  part.content_type = TrimSpace(record.mimeType).empty() ? "application/octet-stream" : TrimSpace(record.mimeType);
  // Feeds the form from the open descriptor piece by piece, so the file is never held in memory
  // whole. A read of 0 bytes is the end of the file and is passed on as such.
  part.read = [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(in.get(), buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(Error::System("read", realPath, errno));
      return static_cast<size_t>(got);
    }
  };
  net::ClientRequest r =
      peerRequest(peer, "POST", "/api/phone-bridge/upload?sid=" + net::QueryEscape(peer.SessionID));
  r.timeout = std::chrono::milliseconds(0);
  r.low_speed_time = std::chrono::seconds(300);
  int status = 0;
  std::string body;
  auto resp = net::DoStreamingFormRequest(
      r, {part},
      [&](const net::ClientResponse& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        // At most 1 MiB of the answer is kept, for the error text of a refusal; the rest is read
        // and dropped.
        if (body.size() < (1u << 20)) body.append(chunk.substr(0, (1u << 20) - body.size()));
        return true;
      });
  if (!resp) return Fail(resp.error());
  if (status < 200 || status > 299) {
    net::ClientResponse refused = *resp;
    refused.status = status;
    refused.body = body;
    return Fail(phoneBridgeHTTPError(refused));
  }
  return Ok();
}

}  // namespace quarnel::phone_bridge

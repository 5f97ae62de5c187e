// Send tasks, the download items of a session and the live-session test of the session
// routes.
#include "base/constant_time.h"
#include "base/net/http.h"
#include "base/strings.h"
#include "phone_bridge/phone_bridge_service.h"

namespace quarnel::phone_bridge {

namespace {

// The zero time as the download items write it (midnight of 1 January of the year 1, UTC).
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

std::vector<PhoneBridgeSendTask> PhoneBridgeService::SendTasks() {
  // Copies the tasks under a shared lock, so the caller can use the result after the lock is gone.
  // The order is that of the tasks_ container.
  std::shared_lock lock(mu_);
  std::vector<PhoneBridgeSendTask> out;
  for (const auto& [id, task] : tasks_) out.push_back(task);
  return out;
}

void PhoneBridgeService::markFileTransferTimeLocked(const std::string& fileID) {
  if (!session_) return;
  // try_emplace keeps an existing entry, so the time of the first mark stays when the same file is
  // marked again.
  session_->FileTransferTimes.try_emplace(fileID, clock_.Now());
}

std::string PhoneBridgeService::downloadURLLocked(const std::string& fileID) {
  if (!session_) return "";
  // The id, session id and token are escaped because they go into a path segment and query values,
  // where characters such as "/" or "&" would change the URL's structure.
  return fmt::format("http://{}:{}/api/phone-bridge/download/{}?sid={}&accessToken={}", session_->Host,
                     session_->Port, net::PathEscape(fileID), net::QueryEscape(session_->SessionID),
                     net::QueryEscape(session_->AccessToken));
}

// Only known files of type "image" get a preview address. It is the download address with its
// route swapped, so both carry the same session id and token; without a session the result is "".
std::string PhoneBridgeService::mobilePreviewURLLocked(const std::string& fileID) {
  auto it = files_.find(fileID);
  if (it == files_.end() || it->second.type != "image") return "";
  std::string url = downloadURLLocked(fileID);
  constexpr std::string_view kFrom = "/api/phone-bridge/download/";
  if (const size_t at = url.find(kFrom); at != std::string::npos) url.replace(at, kFrom.size(), "/api/phone-bridge/preview/");
  return url;
}

std::vector<phoneBridgeDownloadItem> PhoneBridgeService::sessionFileItemsLocked(const std::set<std::string>& ids) {
  std::vector<phoneBridgeDownloadItem> out;
  // Walks fileOrder_ rather than the set, so items come out in the service's file order and not
  // sorted by id. Ids without a file record are skipped.
  for (const auto& id : fileOrder_) {
    if (!ids.count(id)) continue;
    auto it = files_.find(id);
    if (it == files_.end()) continue;
    const PhoneBridgeFile& f = it->second;
    phoneBridgeDownloadItem item;
    item.fileId = f.id;
    item.name = f.name;
    item.mimeType = f.mimeType;
    item.size = f.size;
    item.downloadUrl = downloadURLLocked(f.id);
    item.previewUrl = mobilePreviewURLLocked(f.id);
    item.type = f.type;
    // A file without a recorded transfer time keeps the zero time, so createdAt is filled in
    // either way.
    item.createdAt = std::string(kZeroTime);
    if (session_) {
      if (auto t = session_->FileTransferTimes.find(id); t != session_->FileTransferTimes.end()) {
        item.createdAt = FormatRFC3339Nano(t->second);
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

void PhoneBridgeService::markTasksDownloadedLocked(const std::string& fileID) {
  // One timestamp is taken before the loop, so tasks sharing the file get the same downloadedAt.
  const std::string now = FormatRFC3339(clock_.Now());
  for (auto& [id, task] : tasks_) {
    if (std::find(task.fileIds.begin(), task.fileIds.end(), fileID) == task.fileIds.end()) continue;
    task.status = "downloaded";
    task.downloadedAt = now;
  }
}

// Builds the map of tasks still valid and returns it; tasks_ itself is left as it was, so the
// caller has to store the result for the purge to take effect.
std::map<std::string, PhoneBridgeSendTask> PhoneBridgeService::purgeExpiredTasksLocked() {
  std::map<std::string, PhoneBridgeSendTask> kept;
  const SystemTime now = clock_.Now();
  for (const auto& [id, task] : tasks_) {
    auto expires = ParseRFC3339(task.expiresAt);
    // The comparison is strict: a task that expires exactly now is still kept.
    if (expires && *expires < now) continue;  // an unreadable expiry stays
    kept.emplace(id, task);
  }
  return kept;
}

// Checks a copied session state against the live one. The id and token must both still match, so a
// copy taken before the session was replaced fails. The session_ test comes first because the
// later terms dereference it.
bool PhoneBridgeService::messageSessionActiveLocked(const phoneBridgeSessionState& s) {
  return config_.enabled && session_ && session_->SessionID == s.SessionID &&
         ConstantTimeEqual(session_->AccessToken, s.AccessToken) && !sessionExpiredLocked(&*session_);
}

}  // namespace quarnel::phone_bridge

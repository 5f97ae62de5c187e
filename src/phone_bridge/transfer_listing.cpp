// The transfer manager's paged listing and its history of cleared transfers: the set of
// cleared ids in "history.json", the clearing, and the marks on the phone's download items.
#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/paths.h"
#include "phone_bridge/phone_bridge_service.h"
#include "phone_bridge/transfer_manager.h"

namespace quarnel::phone_bridge {

namespace {

// The listing copies batches and record pointers under the manager's lock, then reads each record
// through view, so batch totals, filters and paging are worked out on copies. Clearing changes no
// transfer's state: ids go into a JSON file, records get a flag, and the listing hides flagged
// transfers that have ended. Clearing holds the history lock throughout and writes the file before
// it changes memory. The phone's items take their mark from the newest download of each file.
constexpr int64_t kPageSize = 100;

// Active work first, then what waits for the user, then what is done.
int activeRank(const std::string& state) {
  // The ranks drive a stable sort, so transfers of equal rank keep the batch order, newest first.
  // A state not named here ranks last with the finished ones.
  if (oneOf(state, {"preparing", "uploading", "verifying", "transferring"})) return 0;
  if (state == "queued") return 1;
  if (oneOf(state, {"failed", "paused"})) return 2;
  if (oneOf(state, {"ready", "waiting"})) return 3;
  return 4;
}

// "failed" is not an end here, so a failed transfer stays listed even if its id was cleared.
bool ended(const std::string& state) { return oneOf(state, {"completed", "sent", "cancelled", "expired"}); }

}  // namespace

PhoneBridgeTransferPage phoneBridgeTransferManager::list(const std::string& batchID,
                                                         const std::vector<std::string>& transferIDs, int64_t offset,
                                                         int64_t limit, bool activeFirst, const std::string& sessionID,
                                                         bool desktop) {
  std::set<std::string> fileIDs;
  if (desktop) {
    // The ids are copied and this lock released before the manager's is taken, so the two are not
    // held together here.
    std::shared_lock lock(service_.mu_);
    for (const auto& [id, f] : service_.files_) fileIDs.insert(id);
  }
  struct Kept {
    phoneTransferBatchDisk batch;
    std::string grant;
    std::vector<phoneTransferRecordPtr> records;
  };
  std::vector<Kept> kept;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : batches_) {
      // The desktop sees the batches of all sessions, the phone those of its own.
      if (!desktop && b.sessionId != sessionID) continue;
      Kept k{b, {}, {}};
      // The resume token goes out only with batches of the asking session, even in the desktop's
      // wider list.
      if (b.sessionId == sessionID) {
        if (auto g = grants_.find(id); g != grants_.end()) k.grant = g->second;
      }
      for (const auto& tid : b.taskIds) {
        if (auto r = records_.find(tid); r != records_.end()) k.records.push_back(r->second);
      }
      kept.push_back(std::move(k));
    }
  }
  // Newest first, as instants (equal times in the order of their ids).
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return transferTimeLess(b.batch.createdAt, a.batch.createdAt);
  });

  // An empty set, like an empty batch id, means no filter.
  const std::set<std::string> wanted(transferIDs.begin(), transferIDs.end());
  PhoneBridgeTransferPage page;
  std::vector<PhoneBridgeTransfer> result;
  for (const auto& k : kept) {
    PhoneBridgeTransferBatch shown;
    shown.id = k.batch.id;
    shown.direction = k.batch.direction;
    shown.createdAt = k.batch.createdAt;
    shown.updatedAt = k.batch.createdAt;
    shown.resumeToken = k.grant;
    shown.currentSession = k.batch.sessionId == sessionID;
    bool listed = false;
    for (const auto& r : k.records) {
      PhoneBridgeTransfer t = view(*r);
      // The desktop drops transfers whose file is no longer held, before they reach any total.
      // Uploads still under way stay, whether or not their file is known.
      if (desktop && !t.fileId.empty() && fileIDs.count(t.fileId) == 0 &&
          (t.direction == "download" || t.state == "completed")) {
        continue;
      }
      // A bundle packs the batch's own files, so adding it would count their bytes twice.
      if (t.direction != "bundle") {
        shown.fileCount++;
        shown.size += t.size;
        shown.committedBytes += t.committedBytes;
        if (oneOf(t.state, {"completed", "sent"})) shown.completedFiles++;
      }
      if (transferTimeLess(shown.updatedAt, t.updatedAt)) shown.updatedAt = t.updatedAt;
      // This comes after the sums, so a batch's totals still include its cleared files, while
      // completedCount below leaves them out.
      if (t.historyCleared && ended(t.state)) continue;
      if (oneOf(t.state, {"completed", "sent"})) page.completedCount++;
      if (!desktop && t.direction == "bundle" && oneOf(t.state, {"ready", "sent"})) {
        t.downloadUrl = "/api/phone-bridge/transfers/" + t.id + "/download";
      }
      // The filters narrow the transfers alone; batches and completedCount cover all that is
      // visible.
      if ((batchID.empty() || batchID == k.batch.id) && (wanted.empty() || wanted.count(t.id) > 0)) {
        result.push_back(std::move(t));
      }
      listed = true;
    }
    // A batch whose transfers were all skipped or cleared is left out.
    if (listed) page.batches.push_back(std::move(shown));
  }
  if (activeFirst) {
    std::stable_sort(result.begin(), result.end(), [](const PhoneBridgeTransfer& a, const PhoneBridgeTransfer& b) {
      return activeRank(a.state) < activeRank(b.state);
    });
  }
  page.total = static_cast<int64_t>(result.size());
  const int64_t from = std::max<int64_t>(0, offset);
  // A limit outside 1 to 100 becomes 100, so both 0 and 250 give a full page.
  const int64_t size = limit >= 1 && limit <= kPageSize ? limit : kPageSize;
  if (from < page.total) {
    const int64_t to = std::min(page.total, from + size);
    page.transfers.assign(std::make_move_iterator(result.begin() + from), std::make_move_iterator(result.begin() + to));
  }
  // With 250 results, offset 100 gives 100 + 100 < 250, so more follow; offset 200 gives 50
  // entries and reaches the end. An offset beyond the total gives an empty page and no more.
  page.hasMore = from + static_cast<int64_t>(page.transfers.size()) < page.total;
  return page;
}

// ---- History --------------------------------------------------------------------------------

void phoneBridgeTransferManager::loadHistory() {
  std::map<std::string, bool> cleared;
  // A missing or unreadable file is an empty history; of a broken one, what reads is kept.
  if (auto j = ReadJSONFile(path::Join({transfersDir(), "history.json"})); j && j->is_object()) {
    for (const auto& [id, v] : j->items()) {
      // Entries that are not booleans are skipped one by one, so a bad value does not lose the
      // others.
      if (v.is_boolean()) cleared[id] = v.get<bool>();
    }
  }
  std::lock_guard lock(historyMu_);
  historyCleared_ = std::move(cleared);
}

Result<std::vector<std::string>> phoneBridgeTransferManager::clearCompletedBefore(const std::string& sessionID,
                                                                                  bool allSessions,
                                                                                  std::optional<SystemTime> before) {
  // Held from reading the set to replacing it, so two clearings cannot overwrite each other's ids.
  std::lock_guard history(historyMu_);
  std::vector<phoneTransferRecordPtr> scope;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : batches_) {
      if (!allSessions && b.sessionId != sessionID) continue;
      for (const auto& tid : b.taskIds) {
        if (auto r = records_.find(tid); r != records_.end()) scope.push_back(r->second);
      }
    }
  }
  std::map<std::string, bool> next;
  for (const auto& [id, v] : historyCleared_) {
    // Entries set to false are dropped, so the next file written holds cleared ids alone.
    if (v) next[id] = true;
  }
  std::vector<std::string> ids;
  std::vector<phoneTransferRecordPtr> chosen;
  for (const auto& r : scope) {
    const PhoneBridgeTransfer t = view(*r);
    if (!oneOf(t.state, {"completed", "sent"}) || t.historyCleared) continue;
    if (before) {
      auto at = ParseRFC3339(t.updatedAt);
      // With a bound, a transfer is cleared only if its time parses and lies strictly before it;
      // an equal or unreadable time keeps it.
      if (!at || !(*at < *before)) continue;
    }
    next[t.id] = true;
    ids.push_back(t.id);
    chosen.push_back(r);
  }
  // With nothing new to clear, the file is not written.
  if (ids.empty()) return ids;
  json out = json::object();
  for (const auto& [id, v] : next) out[id] = v;
  // If the write fails, neither the set in memory nor any record's flag has changed yet.
  if (auto st = writeJSONFileAtomic(path::Join({transfersDir(), "history.json"}), out); !st) return Fail(st.error());
  historyCleared_ = std::move(next);
  for (const auto& r : chosen) {
    std::lock_guard lock(r->mu);
    // The flag is set in memory without saving the record; history.json is what keeps the
    // clearing.
    r->data.t.historyCleared = true;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void phoneBridgeTransferManager::markClearedDownloadItems(ordered_json& items, const std::string& sessionID) {
  if (!items.is_array() || items.empty()) return;
  std::vector<phoneTransferRecordPtr> scope;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : batches_) {
      if (b.direction != "download" || b.sessionId != sessionID) continue;
      for (const auto& tid : b.taskIds) {
        if (auto r = records_.find(tid); r != records_.end()) scope.push_back(r->second);
      }
    }
  }
  // The newest download of each file, as instants, equal times by id.
  std::map<std::string, PhoneBridgeTransfer> newest;
  for (const auto& r : scope) {
    PhoneBridgeTransfer t = view(*r);
    if (t.direction != "download") continue;
    auto it = newest.find(t.fileId);
    if (it == newest.end()) {
      newest.emplace(t.fileId, std::move(t));
      continue;
    }
    const PhoneBridgeTransfer& had = it->second;
    // The id decides when neither time is earlier, so the choice does not depend on the order of
    // the batches.
    const bool newer = transferTimeLess(had.createdAt, t.createdAt) ||
                       (!transferTimeLess(t.createdAt, had.createdAt) && had.id < t.id);
    if (newer) it->second = std::move(t);
  }
  for (auto& item : items) {
    if (!item.is_object()) continue;
    const auto fid = item.find("fileId");
    bool cleared = false;
    if (fid != item.end() && fid->is_string()) {
      auto it = newest.find(fid->get<std::string>());
      // A newer download that is still running, or was not cleared, hides an older cleared one, so
      // a file sent again shows up as current.
      cleared = it != newest.end() && it->second.historyCleared && ended(it->second.state);
    }
    if (cleared) {
      item["historyCleared"] = true;
    } else {
      // The key is removed instead of set to false, which also takes away a mark left from an
      // earlier pass.
      item.erase("historyCleared");
    }
  }
}

}  // namespace quarnel::phone_bridge

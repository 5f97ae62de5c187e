// The recent projects list: its rules (entries from projects, cleaning, merging, order) and the
// operations of CanvasService that list, pin, remove and clear entries.
#include "canvas/service/recent.h"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/time.h"
#include "canvas/service/project.h"
#include "canvas/canvas_service.h"

namespace quarnel::canvas {

// ---- JSON ----

namespace {

// Builds recent-list entries from project records, orders them, and applies pin, remove and clear
// to the stored vector recentProjects_. Reading works on a rebuilt list: stored entries are
// cleaned, overlaid with the matching record in projects_ and sorted, while the stored vector
// stays as it was. The service methods that pin, remove or clear change the vector under mu_ held
// exclusively and save before they return. Methods ending in Locked take no lock themselves, so
// their caller must already hold mu_.
template <class J>
void writeRecent(J& j, const CanvasRecentProject& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["kind"] = v.kind;
  j["projectType"] = v.projectType;
  if (!v.path.empty()) j["path"] = v.path;
  j["canMigrateDirectory"] = v.canMigrateDirectory;
  if (v.directoryMigrated) j["directoryMigrated"] = true;
  j["lastOpenedAt"] = v.lastOpenedAt;
  if (!v.updatedAt.empty()) j["updatedAt"] = v.updatedAt;
  if (!v.pinnedAt.empty()) j["pinnedAt"] = v.pinnedAt;
  if (!v.description.empty()) j["description"] = v.description;
}

// An absent or null key leaves the field as it was, so keys that writeRecent omits read back as
// the defaults of a fresh entry. A value of the wrong type throws.
template <class J, class V>
void readKey(const J& j, const char* key, V& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

template <class J>
void readRecent(const J& j, CanvasRecentProject& v) {
  // Without this check a list or a string would find no keys and pass as an entry with every field
  // at its default.
  if (!j.is_object()) {
    throw std::invalid_argument(fmt::format("json: cannot read {} into CanvasRecentProject", j.type_name()));
  }
  readKey(j, "id", v.id);
  readKey(j, "name", v.name);
  readKey(j, "kind", v.kind);
  readKey(j, "projectType", v.projectType);
  readKey(j, "path", v.path);
  readKey(j, "canMigrateDirectory", v.canMigrateDirectory);
  readKey(j, "directoryMigrated", v.directoryMigrated);
  readKey(j, "lastOpenedAt", v.lastOpenedAt);
  readKey(j, "updatedAt", v.updatedAt);
  readKey(j, "pinnedAt", v.pinnedAt);
  readKey(j, "description", v.description);
}

template <class J>
void writePage(J& j, const CanvasRecentProjectsPage& v) {
  j = J::object();
  // Set before the loop so that a page without items is written as an empty list, not as null.
  j["items"] = J::array();
  for (const auto& item : v.items) j["items"].push_back(item);
  j["offset"] = v.offset;
  j["limit"] = v.limit;
  j["total"] = v.total;
}

}  // namespace

void to_json(ordered_json& j, const CanvasRecentProject& v) { writeRecent(j, v); }
void to_json(json& j, const CanvasRecentProject& v) { writeRecent(j, v); }
void from_json(const json& j, CanvasRecentProject& v) { readRecent(j, v); }
void from_json(const ordered_json& j, CanvasRecentProject& v) { readRecent(j, v); }
void to_json(ordered_json& j, const CanvasRecentProjectsPage& v) { writePage(j, v); }
void to_json(json& j, const CanvasRecentProjectsPage& v) { writePage(j, v); }

// ---- Rules ----

std::string canvasProjectTypeDescription(std::string_view kind, std::string_view projectType) {
  // The transparent comparator lets find take a string_view without building a string for each
  // lookup.
  static const std::map<std::string, std::string, std::less<>> descriptions = {
      {"html", "单文件 HTML / 静态网页"},
      {"react", "Vite React 项目"},
      {"blank", "空白项目工作区"},
      {"markdown", "Markdown 编辑画布"},
      {"wechat", "微信聊天记录与 AI 分析"},
      {"whatsapp", "WhatsApp聊天记录与 AI 分析"},
      {"image", "图片画布"},
  };
  if (auto it = descriptions.find(projectType); it != descriptions.end()) return it->second;
  // Only the kind is trimmed. Type "unknown" with kind " image " gets the image text, while type "
  // html" with kind "web" matches nothing and gives an empty text.
  if (TrimSpace(kind) == "image") return "图片画布";
  return "";
}

// pinnedAt stays empty because a project record carries no pin. Whoever replaces a stored entry
// with this one has to merge the two, or the pin is lost.
CanvasRecentProject canvasRecentProjectFromProject(const CanvasProject& project) {
  CanvasRecentProject entry;
  entry.id = TrimSpace(project.id);
  entry.name = TrimSpace(project.name);
  entry.kind = TrimSpace(project.kind);
  entry.projectType = TrimSpace(project.projectType);
  entry.path = TrimSpace(project.rootPath);
  entry.directoryMigrated = project.directoryMigrated;
  // Migration is offered only while the project has not been migrated and its root still counts as
  // a temporary directory.
  entry.canMigrateDirectory =
      !project.directoryMigrated && canvasPathIsTemporaryDirectory(project.id, project.rootPath);
  entry.lastOpenedAt = TrimSpace(project.lastOpenedAt);
  entry.updatedAt = TrimSpace(project.updatedAt);
  entry.description = canvasProjectTypeDescription(project.kind, project.projectType);
  return entry;
}

// The id may be empty after trimming, so callers that need one check it afterwards.
// canMigrateDirectory is computed from the trimmed id and path, whatever value the stored entry
// held.
CanvasRecentProject normalizeCanvasRecentProject(CanvasRecentProject e) {
  e.id = TrimSpace(e.id);
  e.name = TrimSpace(e.name);
  e.kind = TrimSpace(e.kind);
  e.projectType = TrimSpace(e.projectType);
  e.path = TrimSpace(e.path);
  e.canMigrateDirectory = !e.directoryMigrated && canvasPathIsTemporaryDirectory(e.id, e.path);
  e.lastOpenedAt = TrimSpace(e.lastOpenedAt);
  e.updatedAt = TrimSpace(e.updatedAt);
  e.pinnedAt = TrimSpace(e.pinnedAt);
  e.description = TrimSpace(e.description);
  return e;
}

// The ids are not compared: callers pass two entries of the same project. With existing name "A"
// and a pin, and summary name "B" without a pin, the result has name "B" and the old pin.
CanvasRecentProject mergeCanvasRecentProjectSummary(CanvasRecentProject existing, CanvasRecentProject summary) {
  existing = normalizeCanvasRecentProject(std::move(existing));
  summary = normalizeCanvasRecentProject(std::move(summary));
  if (existing.id.empty()) return summary;
  if (summary.id.empty()) return existing;
  auto fill = [](std::string& field, const std::string& from) {
    if (field.empty()) field = from;
  };
  fill(summary.name, existing.name);
  fill(summary.kind, existing.kind);
  fill(summary.projectType, existing.projectType);
  fill(summary.path, existing.path);
  fill(summary.lastOpenedAt, existing.lastOpenedAt);
  fill(summary.updatedAt, existing.updatedAt);
  fill(summary.pinnedAt, existing.pinnedAt);
  fill(summary.description, existing.description);
  return summary;
}

std::string canvasRecentSortTime(const CanvasRecentProject& entry) {
  return firstNonEmptyString({TrimSpace(entry.updatedAt), TrimSpace(entry.lastOpenedAt)});
}

namespace {

// Compares two time texts by rfc3339OrderKey's first two parts: a text that does not parse is
// older than any that does, texts that parse compare as instants (one instant in two forms
// is a tie, so the names decide), texts that do not parse compare as texts. Negative when a
// is earlier, 0 when equal. A mixed instant-else-text rule is no strict weak ordering and
// would leave the sort undefined.
int compareTimes(const std::string& a, const std::string& b) {
  // Two unpinned entries meet here with two empty pins: they tie without any parsing, and the
  // comparison moves on to the sort time.
  if (a == b) return 0;
  auto ka = rfc3339OrderKey(a);
  auto kb = rfc3339OrderKey(b);
  if (ka.parses != kb.parses) return ka.parses ? 1 : -1;
  if (ka.parses) return ka.instant < kb.instant ? -1 : (kb.instant < ka.instant ? 1 : 0);
  return a < b ? -1 : 1;
}

}  // namespace

bool canvasRecentProjectBefore(const CanvasRecentProject& a, const CanvasRecentProject& b) {
  const std::string pinA = TrimSpace(a.pinnedAt);
  const std::string pinB = TrimSpace(b.pinnedAt);
  // A pin of only blanks counts as no pin. When just one entry is pinned, it goes first whatever
  // the times say.
  if (pinA.empty() != pinB.empty()) return !pinA.empty();
  // The later time comes first, hence c > 0: a pinned on January 2 and b pinned on January 1 give
  // 1, so a is placed before b.
  if (int c = compareTimes(pinA, pinB); c != 0) return c > 0;
  if (int c = compareTimes(canvasRecentSortTime(a), canvasRecentSortTime(b)); c != 0) return c > 0;
  if (a.lastOpenedAt == b.lastOpenedAt) return ToLower(a.name) < ToLower(b.name);
  if (int c = compareTimes(a.lastOpenedAt, b.lastOpenedAt); c != 0) return c > 0;
  return ToLower(a.name) < ToLower(b.name);
}

void sortCanvasRecentProjects(std::vector<CanvasRecentProject>& list) {
  std::stable_sort(list.begin(), list.end(), canvasRecentProjectBefore);
}

// ---- The service's list ----

std::vector<CanvasRecentProject> CanvasService::recentProjectSummariesLocked() const {
  // Keyed by trimmed id, so stored duplicates collapse into one entry and the later one wins. The
  // map also hands entries over in id order, which the stable sort keeps for entries that tie on
  // every key.
  std::map<std::string, CanvasRecentProject> byID;
  for (const auto& stored : recentProjects_) {
    CanvasRecentProject entry = normalizeCanvasRecentProject(stored);
    if (entry.id.empty()) continue;
    // The cached record's texts win over the stored ones, so a rename shows at once; the stored
    // entry supplies the pin and whatever the record leaves blank.
    if (auto cached = projects_.find(entry.id); cached != projects_.end()) {
      entry = mergeCanvasRecentProjectSummary(std::move(entry), canvasRecentProjectFromProject(cached->second));
    }
    byID[entry.id] = std::move(entry);
  }
  std::vector<CanvasRecentProject> list;
  list.reserve(byID.size());
  for (auto& [id, entry] : byID) {
    // Merging may fill in the path after the flags were derived, so canMigrateDirectory is worked
    // out again from the final path.
    CanvasRecentProject clean = normalizeCanvasRecentProject(std::move(entry));
    if (!clean.id.empty()) list.push_back(std::move(clean));
  }
  sortCanvasRecentProjects(list);
  return list;
}

CanvasRecentProjectsPage CanvasService::ListRecentProjects(int offset, int limit) const {
  CanvasRecentProjectsPage page;
  // A negative offset starts at the first entry, and a limit of zero or less takes the default.
  // The page reports the values really used.
  page.offset = offset < 0 ? 0 : offset;
  page.limit = limit <= 0 ? kCanvasRecentPageDefaultLimit : limit;
  std::shared_lock lock(mu_);
  std::vector<CanvasRecentProject> all = recentProjectSummariesLocked();
  page.total = static_cast<int>(all.size());
  const size_t begin = static_cast<size_t>(page.offset);
  // An offset past the end gives an empty page that still carries the total. With 45 entries,
  // offset 40 and limit 20, the end is min(45, 60) = 45, so five items are returned.
  if (begin < all.size()) {
    // The sum is made in size_t because a large offset plus a large limit could overflow an int.
    const size_t end = std::min(all.size(), begin + static_cast<size_t>(page.limit));
    page.items.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(begin)),
                      std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  return page;
}

// Needs mu_ held exclusively, as it rewrites the stored list. It does not save; that is left to
// the caller. The project is returned unchanged, as a copy.
CanvasProject CanvasService::touchRecentLocked(const CanvasProject& project) {
  markProjectLoadedLocked(project.id);
  CanvasRecentProject entry = canvasRecentProjectFromProject(project);
  auto same = std::find_if(recentProjects_.begin(), recentProjects_.end(),
                           [&](const CanvasRecentProject& e) { return e.id == entry.id; });
  // Merging with the stored entry keeps the pin, which the fresh entry lacks. The stored one is
  // copied, not moved, because the loop below still reads its id.
  if (same != recentProjects_.end()) entry = mergeCanvasRecentProjectSummary(*same, std::move(entry));
  std::vector<CanvasRecentProject> list;
  list.reserve(recentProjects_.size() + 1);
  // Placed first so that the stable sort keeps the touched project ahead of entries it ties with.
  // It is copied because the loop still compares against entry.id.
  list.push_back(entry);
  for (auto& e : recentProjects_) {
    if (e.id != entry.id) list.push_back(std::move(e));
  }
  sortCanvasRecentProjects(list);
  recentProjects_ = std::move(list);
  return project;
}

Result<CanvasBootstrap> CanvasService::SetRecentProjectPinned(std::string_view rawID, bool pinned) {
  const std::string id = TrimSpace(rawID);
  if (id.empty()) return Fail("画布 ID 不能为空");
  std::unique_lock lock(mu_);
  auto it = std::find_if(recentProjects_.begin(), recentProjects_.end(),
                         [&](const CanvasRecentProject& e) { return TrimSpace(e.id) == id; });
  // Set when the project is cached but has no stored entry: the entry is then appended at the end
  // instead of written back through `it`.
  std::optional<CanvasRecentProject> added;
  CanvasRecentProject entry;
  if (it != recentProjects_.end()) {
    entry = normalizeCanvasRecentProject(*it);
  } else {
    auto cached = projects_.find(id);
    if (cached == projects_.end()) return Fail("最近画布不存在");
    entry = normalizeCanvasRecentProject(canvasRecentProjectFromProject(cached->second));
    added = entry;
  }
  if (pinned) {
    // An entry that is already pinned skips the limit check but still gets a new pin time, which
    // moves it to the front of the pinned ones.
    if (entry.pinnedAt.empty()) {
      int others = 0;
      for (auto e = recentProjects_.begin(); e != recentProjects_.end(); ++e) {
        if (e != it && !TrimSpace(e->pinnedAt).empty()) ++others;
      }
      // With the limit of 20, a project can be pinned while 19 others are; with 20 others it is
      // refused, before anything in the list has changed.
      if (others >= kCanvasRecentMaxPinned) return Fail(fmt::format("最多可置顶 {} 个画布", kCanvasRecentMaxPinned));
    }
    entry.pinnedAt = FormatRFC3339NanoUTC(clock_->Now());
  } else {
    entry.pinnedAt.clear();
  }
  // `it` is still valid here, since nothing was added to or removed from the vector after the
  // search. The sort that follows moves entries, so `it` must not be used beyond this point.
  if (added) {
    recentProjects_.push_back(std::move(entry));
  } else {
    *it = std::move(entry);
  }
  sortCanvasRecentProjects(recentProjects_);
  if (auto st = persistSnapshotsLocked({}, true); !st) return Fail(st.error());
  // Built under the same lock, so the reply shows the list with this change in it.
  return bootstrapLocked();
}

Status CanvasService::RemoveRecentProject(std::string_view rawID) {
  const std::string id = TrimSpace(rawID);
  // A blank id succeeds without taking the lock or saving.
  if (id.empty()) return Ok();
  std::unique_lock lock(mu_);
  // Only the list entry goes; projects_ is left alone. The project does not reappear from the
  // cache, because summaries start from the stored entries. An id that is not listed still leads
  // to a save.
  std::erase_if(recentProjects_, [&](const CanvasRecentProject& e) { return e.id == id; });
  return persistSnapshotsLocked({}, true);
}

// Pinned entries are cleared as well, while cached projects stay loaded.
Status CanvasService::ClearRecentProjects() {
  std::unique_lock lock(mu_);
  recentProjects_.clear();
  return persistSnapshotsLocked({}, true);
}

}  // namespace quarnel::canvas

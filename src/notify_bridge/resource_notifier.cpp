/*
 * Turns folder measurements into toast events, at most one per app and key within an hour.
 * inspectCommandScratch walks the scratch folders and passes their totals to observe, which
 * compares them with fixed limits and with the previous sample and calls warn. warn applies the
 * throttle, picks the language and lets appName build the message prefix before the payload goes
 * to the sink. Two maps carry state between calls: last_ holds warning times under mu_, while
 * samples_ has no lock and relies on a single task calling observe.
 */
#include "notify_bridge/resource_notifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/resource_entries.h"
#include "notify_bridge/toast_payload.h"

namespace quarnel::notify_bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kThrottle = std::chrono::seconds(3600);
constexpr auto kSampleMemory = std::chrono::seconds(1800);
constexpr auto kGrowthWindow = std::chrono::seconds(660);
constexpr int64_t kCountLimit = 10'000;
constexpr int64_t kBytesLimit = 2LL << 30;
constexpr int64_t kCountGrowth = 1'000;
constexpr int64_t kBytesGrowth = 512LL << 20;
constexpr int64_t kAppJSONLimit = 1 << 20;
constexpr int kScratchDepthLimit = 64;

double MiB(int64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1 << 20); }

// Reads at most `limit` bytes of a regular file, without following a final link and
// without blocking on a FIFO.
Result<std::string> ReadSmallFile(const std::string& path, int64_t limit) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::System("stat", path, errno));
  // Tested on the open descriptor, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (!S_ISREG(st.st_mode)) return Fail(Error("not a regular file: " + path));
  return readFileRange(fd.get(), 0, limit);
}

}  // namespace

resourceNotifier::resourceNotifier(EventSink* sink, std::string baseDir, Clock* clock)
    : sink_(sink), baseDir_(std::move(baseDir)), clock_(clock != nullptr ? clock : &SystemClock()) {}

std::string resourceNotifier::locale() const { return sink_ != nullptr ? sink_->ResourceLocale() : ""; }

void resourceNotifier::warn(std::string_view appID, std::string_view key, std::string_view zh,
                            std::string_view en) {
  if (sink_ == nullptr) return;
  const SystemTime now = clock_->Now();
  std::string throttleKey = std::string(appID) + ":" + std::string(key);
  {
    // The time is stored in the same locked step as the test, so of two threads warning with one
    // key only the first goes on. The lock ends with this block, before the app.json read and the
    // sink call.
    std::lock_guard lock(mu_);
    if (auto it = last_.find(throttleKey); it != last_.end() && now - it->second < kThrottle) return;
    // Expired entries no longer suppress anything; dropping them keeps the map to keys that warned
    // within the last hour.
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kThrottle; });
    last_[throttleKey] = now;
  }
  const bool english = locale() == "en-US";
  std::string content(english ? en : zh);
  if (!appID.empty()) content = appName(appID) + ": " + content;

  notificationToastPayload payload;
  payload.Title = english ? kResourceWarningTitleEn : kResourceWarningTitleZh;
  payload.Content = std::move(content);
  payload.Level = "warning";
  payload.SourceType = "system";
  payload.SourceAppName = "Quarnel";
  payload.CreatedAt = FormatRFC3339(now);
  sink_->Emit(kNotificationToastEvent, json(payload.toJSON()));
}

void resourceNotifier::observe(std::string_view appID, std::string_view area, SystemTime at, int64_t count,
                               int64_t bytes) {
  const std::string key = std::string(appID) + ":" + std::string(area);
  std::optional<resourceSample> previous;
  if (auto it = samples_.find(key); it != samples_.end()) previous = it->second;
  samples_[key] = resourceSample{at, count, bytes};
  std::erase_if(samples_, [&](const auto& entry) { return at - entry.second.At > kSampleMemory; });

  const std::string areaText(area);
  if (count >= kCountLimit || bytes >= kBytesLimit) {
    warn(appID, area,
         fmt::format("{}占用：{}个文件/目录，{:.1f}MiB。可确认的已结束临时数据会后台回收，来源不明的数据保留。", areaText,
                     count, MiB(bytes)),
         fmt::format("{} contains {} files/directories, {:.1f} MiB. Verified completed temporary data is "
                     "reclaimed in the background; unknown data is preserved.",
                     areaText, count, MiB(bytes)));
  }
  if (!previous) return;
  const auto elapsed = at - previous->At;
  // A previous sample more than 660 s old gives no growth verdict, though the new one has already
  // replaced it. Example: 500 entries, then 1,700 after 300 s, is a growth of 1,200 in 5 minutes
  // and warns; the same step after 700 s does not.
  if (elapsed <= Duration::zero() || elapsed > kGrowthWindow) return;
  const int64_t countGrowth = count - previous->Count;
  const int64_t bytesGrowth = bytes - previous->Bytes;
  if (countGrowth < kCountGrowth && bytesGrowth < kBytesGrowth) return;
  const double minutes = std::chrono::duration<double>(elapsed).count() / 60.0;
  // The suffix gives growth its own throttle key, so a size warning just sent for the area does
  // not silence it.
  warn(appID, areaText + "-growth",
       fmt::format("{}在{:.0f}分钟内增加{}个条目、{:.1f}MiB（当前{}个条目、{:.1f}MiB）。", areaText, minutes,
                   countGrowth, MiB(bytesGrowth), count, MiB(bytes)),
       fmt::format("{} grew by {} entries and {:.1f} MiB in {:.0f} minutes (now {} entries, {:.1f} MiB).",
                   areaText, countGrowth, MiB(bytesGrowth), minutes, count, MiB(bytes)));
}

std::string resourceNotifier::appName(std::string_view appID) {
  const std::string id(appID);
  // The identifier becomes a path component below, so it is validated before a path is built from
  // it.
  if (baseDir_.empty() || !validResourceAppID(id)) return id;
  auto text = ReadSmallFile(path::Join({baseDir_, "apps", id, "app.json"}), kAppJSONLimit);
  if (!text) return id;
  auto parsed = ParseJSON(*text);
  if (!parsed || !parsed->is_object()) return id;
  std::string name;
  if (auto it = parsed->find("name"); it != parsed->end()) {
    if (!it->is_null() && !it->is_string()) return id;
    if (it->is_string()) name = it->get<std::string>();
  }
  if (auto it = parsed->find("nameI18n"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return id;
    for (const auto& [lang, value] : it->items()) {
      // One translation of a wrong type rejects the whole record, even when it belongs to another
      // language.
      if (!value.is_string() && !value.is_null()) return id;
    }
    if (auto entry = it->find(locale()); entry != it->end()) {
      // A null translation for the current locale blanks the name, so the bare identifier is
      // returned even if "name" was set; a missing translation keeps "name".
      name = entry->is_string() ? entry->get<std::string>() : "";
    }
  }
  if (name.empty()) return id;
  return name + " (" + id + ")";
}

void resourceNotifier::inspectCommandScratch(const CancelToken& cancel, const std::string& baseDir) {
  const std::string root = path::Join({baseDir, "runtimes", "command", "tmp"});
  std::vector<std::string> folders;
  (void)streamResourceEntries(cancel, root, [&](const ResourceEntry& entry) {
    if (!entry.IsDir()) return;  // links are typed as links, never as folders
    const SystemTime at = clock_->Now();
    int64_t count = 0;
    int64_t bytes = 0;
    // A std::function lets the lambda call itself. The scratch folder is depth 0 and is not
    // counted itself; a folder past depth 64 is still counted by its parent but not opened.
    std::function<void(const std::string&, int)> walk = [&](const std::string& dir, int depth) {
      if (depth > kScratchDepthLimit || cancel.Done()) return;
      (void)streamResourceEntries(cancel, dir, [&](const ResourceEntry& inner) {
        ++count;
        const std::string child = path::Join({dir, inner.name});
        if (inner.IsDir()) {
          walk(child, depth + 1);
        } else if (inner.IsRegular()) {
          struct stat st {};
          // The type is tested again because the entry may have changed since it was listed; lstat
          // keeps a link that took its place from being followed.
          if (::lstat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes += static_cast<int64_t>(st.st_size);
        }
      });
    };
    walk(path::Join({root, entry.name}), 0);
    // A partial total must not become a sample: the next complete walk would then look like sudden
    // growth.
    if (cancel.Done()) return;
    observe(entry.name, "command/tmp", at, count, bytes);
  });
}

}  // namespace quarnel::notify_bridge

// The staged-file store's background upkeep: every ten minutes it removes inputs of
// scheduled features left behind, measures each app's staging folder and the command
// scratch area, and checks the free space of the base directory's volume, warning the user
// (throttled) about what needs attention.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "engine/file_store.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/resource_notifier.h"

namespace quarnel::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kPassInterval = std::chrono::seconds(600);
constexpr auto kStaleAge = std::chrono::seconds(3600);
constexpr const char* kScheduledInputName = "scheduled-feature.json";
constexpr int64_t kScheduledInputLimit = 512;
constexpr uint64_t kDiskFreeFloor = 5ULL << 30;

// "file-" and 32 hexadecimal digits of either case.
bool IsStagedIDName(std::string_view name) {
  if (name.size() != 37 || !HasPrefix(name, "file-")) return false;
  for (char c : name.substr(5)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool SameState(const ResourceFileState& a, const ResourceFileState& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.modifiedNs == b.modifiedNs;
}

SystemTime TimeOfNs(int64_t ns) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(ns)));
}

// The content of a scheduled feature's input, read without following a link and without
// blocking; it must still be the file inspected as `expected`.
std::optional<std::string> ReadScheduledInput(const std::string& file, const ResourceFileState& expected) {
  UniqueFD fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ResourceFileState opened;
  opened.dev = st.st_dev;
  opened.ino = st.st_ino;
  opened.size = static_cast<int64_t>(st.st_size);
  opened.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  if (!SameState(opened, expected)) return std::nullopt;
  return readFileRange(fd.get(), 0, kScheduledInputLimit + 1);
}

// One JSON object of exactly the three string members the notification bridge writes, for
// this app.
bool IsScheduledInputOf(const std::string& text, const std::string& appID) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object() || parsed->size() != 3) return false;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return false;
  }
  auto source = parsed->find("source");
  auto feature = parsed->find("featureId");
  auto record = parsed->find("recordId");
  if (source == parsed->end() || feature == parsed->end() || record == parsed->end()) return false;
  if (source->get<std::string>() != "notification-bridge") return false;
  const std::string featureID = feature->get<std::string>();
  if (TrimSpace(featureID).empty()) return false;
  return record->get<std::string>() == notify_bridge::notificationFeatureRecordID(appID, featureID);
}

}  // namespace

void FileStore::setMaintenanceOptions(MaintenanceOptions options) {
  std::unique_lock lock(mu_);
  if (maintenanceStarted_) return;
  maintenance_ = std::move(options);
}

Clock& FileStore::maintenanceClock() const {
  return maintenance_.clock != nullptr ? *maintenance_.clock : SystemClock();
}

Result<DiskSpace> FileStore::resourceDiskSpace(const std::string& p) const {
  if (maintenance_.diskSpace) return maintenance_.diskSpace(p);
  return readDiskSpace(p);
}

void FileStore::StartMaintenance(EventSink* sink) {
  std::unique_lock lock(mu_);
  if (closed_ || maintenanceStarted_) return;
  maintenanceStarted_ = true;
  maintenanceTask_ = std::jthread([this, sink](std::stop_token stop) { maintenanceLoop(std::move(stop), sink); });
}

void FileStore::maintenanceLoop(std::stop_token stop, EventSink* sink) {
  notify_bridge::resourceNotifier notifier(sink, baseDir_, &maintenanceClock());
  const CancelToken cancel(stop);
  for (;;) {
    maintenancePass(cancel, notifier);
    if (cancel.Done()) return;
    if (!maintenanceClock().SleepFor(kPassInterval, stop)) return;
  }
}

void FileStore::maintenancePass(const CancelToken& cancel, notify_bridge::resourceNotifier& notifier) {
  const SystemTime passTime = maintenanceClock().Now();
  sweepLegacyScheduledInputs(cancel, passTime, notifier);
  if (cancel.Done()) return;
  notifier.inspectCommandScratch(cancel, baseDir_);
  if (cancel.Done()) return;

  auto space = resourceDiskSpace(baseDir_);
  if (!space) return;
  const bool low = space->available < kDiskFreeFloor ||
                   (space->total > 0 && static_cast<long double>(space->available) * 100 <
                                            static_cast<long double>(space->total) * 5);
  if (!low) return;
  const double gib = static_cast<double>(space->available) / static_cast<double>(1ULL << 30);
  const double percent =
      space->total == 0 ? 0.0 : static_cast<double>(space->available) * 100.0 / static_cast<double>(space->total);
  notifier.warn("", "disk-free", fmt::format("磁盘剩余{:.2f}GiB（{:.1f}%），低于5GiB或5%。", gib, percent),
                fmt::format("Disk has {:.2f} GiB free ({:.1f}%), below 5 GiB or 5%.", gib, percent));
}

void FileStore::sweepLegacyScheduledInputs(const CancelToken& cancel, SystemTime passTime,
                                           notify_bridge::resourceNotifier& notifier) {
  if (auto verified = ensureHistoricalStagedReferences(cancel); !verified) {
    if (cancel.Done() || isCancelled(verified.error())) return;
    const std::string text = verified.error().text();
    notifier.warn("", "cleanup-index", "任务产物引用暂时无法确认，旧暂存输入已保留：" + text,
                  "Historical artifact references could not be verified; old staged inputs were preserved: " + text);
    return;
  }
  (void)streamResourceEntries(cancel, absStagingDir_, [&](const ResourceEntry& app) {
    if (!app.IsDir() || !validResourceAppID(app.name)) return;
    const std::string appDir = path::Join({absStagingDir_, app.name});
    int64_t count = 0;
    int64_t bytes = 0;
    (void)streamResourceEntries(cancel, appDir, [&](const ResourceEntry& staged) {
      if (!staged.IsDir() || !IsStagedIDName(staged.name)) return;
      const std::string dir = path::Join({appDir, staged.name});
      // The folder itself, each entry directly inside it and the sizes of its regular files.
      int64_t entries = 1;
      int64_t size = 0;
      (void)streamResourceEntries(cancel, dir, [&](const ResourceEntry& inner) {
        ++entries;
        if (!inner.IsRegular()) return;
        struct stat st {};
        const std::string file = path::Join({dir, inner.name});
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size += static_cast<int64_t>(st.st_size);
      });
      if (cancel.Done()) return;
      if (removeLegacyScheduledInput(dir, app.name, passTime)) return;
      count += entries;
      bytes += size;
    });
    if (cancel.Done()) return;
    notifier.observe(app.name, "staging", passTime, count, bytes);
  });
}

bool FileStore::removeLegacyScheduledInput(const std::string& dir, const std::string& appID, SystemTime passTime) {
  // 1. The whole removal excludes recordings and the end of a verification.
  std::lock_guard referenceLock(referenceMu_);
  // 2, 3. A staged file's folder right under this app's staging folder.
  const std::string id = path::Base(dir);
  if (!validResourceAppID(appID) || !IsStagedIDName(id)) return false;
  if (path::Clean(path::Dir(dir)) != path::Join({absStagingDir_, appID})) return false;
  // 4, 5. No ledger row, or one staged for a scheduled feature.
  if (!ensureLedger()) return false;
  bool purposeFits = false;
  Status read = withLedger([&](sqlite::Database& db) -> Status {
    auto stmt = db.Prepare("SELECT purpose FROM staged_resources WHERE id=?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, id); !b) return b;
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    purposeFits = !*row || stmt->ColumnText(0) == kPurposeNotificationSchedule;
    return Ok();
  });
  if (!read || !purposeFits) return false;
  // 6. No job's result points into it.
  const std::string file = path::Join({dir, kScheduledInputName});
  auto referenced = stagedPathIsReferenced(file);
  if (!referenced || *referenced) return false;
  // 7. The input alone in its folder.
  auto entries = readSingleResourceEntry(dir);
  if (!entries || entries->size() != 1 || (*entries)[0].name != kScheduledInputName) return false;
  // 8. No links on the way, everything there.
  if (!checkResourcePath(absStagingDir_, file)) return false;
  // 9. A small regular file, an hour old or older; this inspection is the expected state.
  auto expected = inspectResourcePath(file);
  if (!expected || !S_ISREG(expected->mode) || expected->size > kScheduledInputLimit) return false;
  if (passTime - TimeOfNs(expected->modifiedNs) < kStaleAge) return false;
  // 10. Readers of the folder and this deletion exclude each other.
  auto reservation = reserveStagedDeletion(file);
  if (!reservation) return false;
  // 11. Exactly what the notification bridge stages for this app.
  auto text = ReadScheduledInput(file, *expected);
  if (!text || !IsScheduledInputOf(*text, appID)) return false;
  // 12. Still the very file.
  auto again = inspectResourcePath(file);
  if (!again || !SameState(*again, *expected)) return false;
  // 13. Still alone.
  entries = readSingleResourceEntry(dir);
  if (!entries || entries->size() != 1) return false;
  // 14. Deleted only while unchanged.
  if (!removeOwnedStagedFileIfUnchanged(file, path::Dir(absStagingDir_), *expected)) return false;
  // 15. The cache entry and the ledger row go too; a failing statement changes nothing.
  cacheErase(id);
  (void)withLedger([&](sqlite::Database& db) -> Status {
    auto stmt = db.Prepare("DELETE FROM staged_resources WHERE id = ?");
    if (!stmt) return Fail(stmt.error());
    if (auto b = stmt->Bind(1, id); !b) return b;
    auto step = stmt->Step();
    if (!step) return Fail(step.error());
    return Ok();
  });
  return true;
}

}  // namespace quarnel::engine

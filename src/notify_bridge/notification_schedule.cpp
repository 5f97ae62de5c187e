/*
 * Works out when a scheduled feature runs next, builds the JSON that describes it, and turns a
 * finished job's result file into send requests and status text. notificationJobResultPayload
 * picks and checks the file and returns a JSON object; the request, summary and failure functions
 * read that object through tolerant accessors that give an empty string or 0 for missing or unfit
 * values. No function changes shared state, so they can be called in any order once their inputs
 * exist.
 */
#include "notify_bridge/notification_schedule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/daily_time.h"
#include "base/dir_handle.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"

namespace quarnel::notify_bridge {

namespace {

// A decimal integer with an optional sign and nothing else, as Go's strconv.Atoi reads it.
std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Catches a lone "+" or "-".
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  // Reads the magnitude as unsigned, for which from_chars accepts no sign, so "+-5" fails. The
  // check on the end rejects trailing text such as "12a".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The smallest int64 has a magnitude one above the largest, so it is returned by name;
    // negating it after a cast would overflow.
    if (value > kMax + 1) return std::nullopt;
    return value == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }
  if (value > kMax) return std::nullopt;
  return static_cast<int64_t>(value);
}

// Fixed notation avoids exponents: 1e21 becomes "1000000000000000000000" and 3.0 becomes "3". The
// largest finite double has 309 digits, which fits the buffer.
std::string plainNumber(double value) {
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

// Gives null for a non-object as well as for a missing key, so callers need no shape check first.
// The pointer reaches into the object and is valid only while that lives unchanged.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Splits at the first two colons only, so "job:sync:run:fast" gives Job "sync" and Action
// "run:fast". The prefix must be exactly "job" in lower case; "job :a:b" is refused, though blanks
// around the other parts are trimmed.
std::optional<notificationJobEntry> parseNotificationJobEntry(std::string_view entryText) {
  const std::string entry = TrimSpace(entryText);
  const size_t first = entry.find(':');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = entry.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  if (entry.substr(0, first) != "job") return std::nullopt;
  notificationJobEntry out{TrimSpace(entry.substr(first + 1, second - first - 1)), TrimSpace(entry.substr(second + 1))};
  if (out.Job.empty() || out.Action.empty()) return std::nullopt;
  return out;
}

// Zero stands for "no next run": no schedule, an unknown type, or a daily time that cannot be
// used. An interval of 0 or less counts as one minute.
std::chrono::nanoseconds nextNotificationScheduledDelay(const std::optional<NotificationFeatureSchedule>& schedule,
                                                        SystemTime now) {
  using namespace std::chrono;
  if (!schedule) return nanoseconds::zero();
  const std::string type = ToLower(TrimSpace(schedule->Type));
  if (type == "daily") {
    std::string text = TrimSpace(schedule->DailyTime);
    if (text.empty()) text = "09:00";
    const auto parts = Split(text, ":");
    // "9:5" is read as hour 9, minute 5, while "09:00:00" has three parts and gives zero. The
    // parts are not trimmed, so "9: 30" fails in parseDecimal.
    if (parts.size() != 2) return nanoseconds::zero();
    auto hour = parseDecimal(parts[0]);
    auto minute = parseDecimal(parts[1]);
    if (!hour || !minute) return nanoseconds::zero();
    auto target = NextDailyWallTime(now, *hour, *minute);
    if (!target) return nanoseconds::zero();
    return duration_cast<nanoseconds>(*target - now);
  }
  if (type == "interval") {
    const int64_t every = schedule->EveryMinutes <= 0 ? 1 : std::min<int64_t>(schedule->EveryMinutes, 1'000'000'000);
    return duration_cast<nanoseconds>(minutes(every));
  }
  return nanoseconds::zero();
}

// Covers the entry and schedule alone: two features differing in name or level share a signature.
// The ordered object keeps the text stable for equal input, and a missing schedule is written as
// null, distinct from a present but empty one. Changing the keys of the schedule's toJSON changes
// signatures too.
std::string notificationScheduleSignature(const notificationFeatureRecord& feature) {
  ordered_json o = ordered_json::object();
  o["entry"] = feature.Entry;
  o["schedule"] = feature.Schedule ? toJSON(*feature.Schedule) : ordered_json(nullptr);
  return EncodeJSON(o, -1);
}

std::string scheduledFeatureInput(const notificationFeatureRecord& feature) {
  ordered_json o = ordered_json::object();
  o["featureId"] = feature.FeatureID;
  o["recordId"] = feature.ID;
  o["source"] = kScheduledFeatureSource;
  return EncodeJSON(o, -1);
}

// Booleans, nulls, lists and objects give "". Text is returned untrimmed, so callers trim where
// blanks matter.
std::string notificationAsString(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return "";
    return plainNumber(d);
  }
  return "";
}

int64_t notificationAsInt(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr) return 0;
  if (v->is_string()) return parseDecimal(TrimSpace(v->get<std::string>())).value_or(0);
  // Must precede the integer test, which is also true for unsigned values; those above the int64
  // maximum are capped here instead of wrapping negative.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    // Converting a double beyond the int64 range is undefined, so the cut is made at 9.2e18, just
    // below 2^63. Infinities end up at the limits as well.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Entries that are not objects, or lack a title or content after trimming, are skipped without
// failing the rest. FeatureID and Channels stay empty in the requests returned.
std::vector<NotificationSendRequest> notificationRequestsFromResult(const json& document) {
  std::vector<NotificationSendRequest> out;
  const json* list = member(document, "notifications");
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    NotificationSendRequest r;
    r.Title = TrimSpace(notificationAsString(item, "title"));
    r.Content = TrimSpace(notificationAsString(item, "content"));
    if (r.Title.empty() || r.Content.empty()) continue;
    std::string level = notificationAsString(item, "level");
    if (TrimSpace(level).empty()) level = "info";
    r.Level = normalizeNotificationLevel(level);
    r.Category = TrimSpace(notificationAsString(item, "category"));
    out.push_back(std::move(r));
  }
  return out;
}

std::string notificationExecutionSummary(const json& document, int64_t count) {
  static const json kNoStats = json::object();
  const json* stats = member(document, "stats");
  // A reference needs something that outlives the expression, hence the static empty object. A
  // "stats" that is not an object simply counts as zeros.
  const json& s = stats != nullptr ? *stats : kNoStats;
  // The first match wins: new alerts hide failed mailboxes, and those hide a pause. The number
  // shown is the caller's count; newAlerts only selects the sentence.
  if (notificationAsInt(s, "newAlerts") > 0) return fmt::format("最近一次后台检查已推送 {} 条新提醒", count);
  if (int64_t failed = notificationAsInt(s, "failedMailboxes"); failed > 0) {
    return fmt::format("最近一次后台检查完成，但有 {} 个邮箱异常", failed);
  }
  if (const json* paused = member(document, "paused"); paused != nullptr && paused->is_boolean() && paused->get<bool>()) {
    return "应用已暂停自动检查";
  }
  return "最近一次后台检查完成，无新提醒";
}

// A blank message falls through to the code: " " with "E1" gives "E1". With neither, the fixed
// failure text is returned.
std::string notificationExecutionFailure(const json& document) {
  for (const char* key : {"errorMessage", "errorCode"}) {
    std::string text = TrimSpace(notificationAsString(document, key));
    if (!text.empty()) return text;
  }
  return kScheduledJobFailed;
}

Result<json> notificationJobResultPayload(const job_model::JobInfo& job) {
  // The result's own files take precedence; the job's list serves when there is no result or its
  // list is empty.
  const auto& files = job.result && !job.result->files.empty() ? job.result->files : job.files;
  const job_model::ResultFile* chosen = nullptr;
  for (const auto& f : files) {
    // The first name ending in ".json" in any letter case is taken, and later ones are not tried
    // if it proves unusable.
    if (HasSuffix(ToLower(TrimSpace(f.name)), ".json")) {
      chosen = &f;
      break;
    }
  }
  if (chosen == nullptr) return Fail(kScheduledNoJSONResult);
  // The path comes from a file that the app's job controls: it must resolve inside the
  // job's own output folder, and is then opened beneath that folder without links.
  auto root = path::EvalSymlinks(job.outputDir);
  auto real = path::EvalSymlinks(chosen->path);
  // Both paths are resolved before comparing, so a link leading out of the folder is seen by its
  // target. The folder itself is refused, and the null tests must come before the dereferences.
  if (job.outputDir.empty() || !root || !real || *real == *root || !PathInsideRoot(*root, *real)) {
    return Fail(kScheduledResultFileInvalid);
  }
  auto rel = path::Rel(*root, *real);
  if (!rel) return Fail(kScheduledResultFileInvalid);
  auto fd = OpenBeneathNoLinks(*root, *rel);
  if (!fd) return Fail(kScheduledResultFileInvalid);
  struct stat st {};
  // Asked of the open descriptor, so the answer concerns the very file read below.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kNotificationJobResultLimit) {
    return Fail(kScheduledResultFileInvalid);
  }
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Fail(kScheduledResultFileInvalid);
      return Fail(Error::System("read", chosen->path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file may grow after fstat. A size equal to the
    // limit passes both checks.
    if (static_cast<int64_t>(text.size()) > kNotificationJobResultLimit) return Fail(kScheduledResultFileInvalid);
  }
  auto parsed = ParseJSON(text);
  // A valid JSON list or number is refused too, since the functions above look up keys in an
  // object.
  if (!parsed || !parsed->is_object()) return Fail(kScheduledResultNotJSON);
  return std::move(*parsed);
}

}  // namespace quarnel::notify_bridge

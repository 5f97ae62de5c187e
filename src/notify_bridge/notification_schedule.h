// The pure rules of scheduled features: the job entry, the delay until the next run, the
// scheduler's signature, the staged input, the reading of a job's result document and the
// texts recorded on the feature.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "job_model/job_types.h"
#include "notify_bridge/notification_records.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kScheduledFeatureInputName = "scheduled-feature.json";
inline constexpr const char* kScheduledFeatureSource = "notification-bridge";
// A result document larger than this is refused.
inline constexpr int64_t kNotificationJobResultLimit = int64_t{16} << 20;
// The delay of a scheduler whose schedule gives none.
inline constexpr std::chrono::seconds kScheduledFallbackDelay{60};
// A run longer than this is reported once as "long-running".
inline constexpr std::chrono::minutes kScheduledRunWarningAfter{15};

inline constexpr const char* kScheduledCheckFailed = "最近一次后台检查失败";
inline constexpr const char* kScheduledJobFailed = "后台任务执行失败";
inline constexpr const char* kScheduledResultFileInvalid = "后台任务结果文件无效";
inline constexpr const char* kScheduledResultNotJSON = "后台任务结果不是有效的 JSON";
inline constexpr const char* kScheduledNoJSONResult = "后台任务没有输出 JSON 结果";
inline constexpr const char* kScheduledEntryNotJob = "通知功能 entry 不是可执行的后台任务";
inline constexpr const char* kScheduledRuntimeNotReady = "通知桥后台执行器未就绪";
inline constexpr const char* kLongRunningWarning =
    "后台任务运行超过15分钟 / Background task has run for more than 15 minutes";

// "job:<job>:<action>": split at the first two colons (the action keeps any further ones);
// "job" exactly, job and action trimmed and not blank. nullopt for anything else.
struct notificationJobEntry {
  std::string Job;
  std::string Action;
};
std::optional<notificationJobEntry> parseNotificationJobEntry(std::string_view entry);

// The wait before the next run of a schedule at `now`: daily at dailyTime ("09:00" when
// blank) of the local zone, or interval everyMinutes (at least 1) minutes; zero when no
// delay can be worked out (no schedule, another type, a daily time that is not "H:M").
std::chrono::nanoseconds nextNotificationScheduledDelay(const std::optional<NotificationFeatureSchedule>& schedule,
                                                        SystemTime now);

// The JSON text of the feature's entry and schedule together: a scheduler whose signature
// differs from its feature's is replaced.
std::string notificationScheduleSignature(const notificationFeatureRecord& feature);

// The staged input of a run: {"featureId","recordId","source"} compact, in that order.
std::string scheduledFeatureInput(const notificationFeatureRecord& feature);

// A value of a result document as text: strings unchanged, whole numbers in decimal, other
// numbers in the shortest plain decimal form; anything else (and a missing key) "".
std::string notificationAsString(const json& object, std::string_view key);
// A value as a whole number: strings trimmed and parsed (0 when they do not parse), numbers
// cut toward zero; anything else 0.
int64_t notificationAsInt(const json& object, std::string_view key);

// The requests of a successful run: one per object of notifications with a title and a
// content (trimmed); level "info" when blank, normalised; category trimmed.
std::vector<NotificationSendRequest> notificationRequestsFromResult(const json& document);

// The text recorded after a successful run that passed `count` notifications to sending.
std::string notificationExecutionSummary(const json& document, int64_t count);

// The text of a failed run: errorMessage, else errorCode, else "后台任务执行失败".
std::string notificationExecutionFailure(const json& document);

// The result document of a finished job: the first result file (of its result when that
// lists files, else of the record) whose name ends in ".json". The file must resolve, links
// followed, to a regular file inside the job's output folder, of at most 16 MiB, and is then
// read through descriptors without following links; it must hold a JSON object.
Result<json> notificationJobResultPayload(const job_model::JobInfo& job);

}  // namespace quarnel::notify_bridge

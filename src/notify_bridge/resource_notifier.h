// Throttled resource warnings: local notifications ("notification-bridge:toast") about
// folders that grow too large or too fast, low disk space and failed clean-ups, written in
// the interface language. The staged-file maintenance and the notification bridge each own
// one notifier.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/event_sink.h"
#include "base/time.h"

namespace quarnel::notify_bridge {

inline constexpr const char* kResourceWarningTitleZh = "Quarnel资源提醒";
inline constexpr const char* kResourceWarningTitleEn = "Quarnel resource warning";

// One measurement of an area.
struct resourceSample {
  SystemTime At;
  int64_t Count = 0;
  int64_t Bytes = 0;
};

class resourceNotifier {
 public:
  // The sink may be null (then nothing is ever emitted); baseDir names apps in warnings; the
  // clock drives the throttle, the sample windows and the measurement times.
  resourceNotifier(EventSink* sink, std::string baseDir, Clock* clock = &SystemClock());
  resourceNotifier(const resourceNotifier&) = delete;
  resourceNotifier& operator=(const resourceNotifier&) = delete;

  // Emits one warning unless the same app and key warned less than an hour ago. With an app
  // identifier the message is prefixed with the app's name. Safe from any thread.
  void warn(std::string_view appID, std::string_view key, std::string_view zh, std::string_view en);

  // Records one measurement of an area and warns about its size (10,000 entries or 2 GiB)
  // and its growth since the previous sample of at most 660 s before (1,000 entries or
  // 512 MiB). Samples older than 30 minutes are forgotten. Called by one task only.
  void observe(std::string_view appID, std::string_view area, SystemTime at, int64_t count, int64_t bytes);

  // The app's display name from <base>/apps/<id>/app.json in the interface language, as
  // "Name (id)"; the bare identifier when there is none.
  std::string appName(std::string_view appID);

  // Measures every folder of <base>/runtimes/command/tmp (entries and bytes, at most 64
  // levels deep, links counted and not followed) and observes it as "command/tmp" of the
  // folder's name. A cancelled walk observes nothing for the unfinished folder.
  void inspectCommandScratch(const CancelToken& cancel, const std::string& baseDir);

  Clock& clock() const { return *clock_; }

 private:
  std::string locale() const;

  // Constant after construction.
  EventSink* const sink_;
  const std::string baseDir_;
  Clock* const clock_;

  std::mutex mu_;
  std::map<std::string, SystemTime> last_;  // guarded by mu_: throttle key -> last warning

  // Only the one maintenance task calls observe, so samples need no lock.
  std::map<std::string, resourceSample> samples_;
};

}  // namespace quarnel::notify_bridge

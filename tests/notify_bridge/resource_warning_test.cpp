/*
 * Builds a bridge service on a temporary folder and checks the on/off switch it loads, then the
 * resource warnings it sends as toasts. A recording sink stands in for the interface: the tests
 * call resourceWarning and read back the payloads the sink kept. Warnings depend on the switch, on
 * an hourly throttle and on the service still being open, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "base/paths.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/toast_payload.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::notify_bridge {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Fixes the locale, so that the expected titles can be written in English.
class EnglishSink : public quarnel::testing::RecordingSink {
 public:
  std::string ResourceLocale() override { return "en-US"; }
};

TEST(NotificationBridgeSettings, TheSwitchInMemoryIsOnWithoutAFileAndOtherwiseAsStored) {
  struct Case {
    const char* name;
    // nullopt writes no settings file at all, which differs from a file that lacks the key: the
    // first gives on, the second off.
    std::optional<std::string> file;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true},
      {"switched off", R"({"enabled":false,"channels":[{"id":"local","type":"local"}]})", false},
      {"switched on", R"({"enabled":true,"channels":[{"id":"local","type":"local"}]})", true},
      {"no enabled key", R"({"channels":[{"id":"local","type":"local"}]})", false},
      {"no channels: the defaults", R"({"enabled":false})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) WriteFileOrDie(dir.Sub("notification_bridge/settings.json"), *c.file);
    auto made = NewNotificationBridgeService(dir.path(), nullptr, nullptr, nullptr);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ((*made)->Enabled(), c.enabled);
  }
  TempDir broken;
  // A lone brace is not valid JSON. Creation has to fail here, not fall back to the defaults as it
  // does for a missing file.
  WriteFileOrDie(broken.Sub("notification_bridge/settings.json"), "{");
  EXPECT_FALSE(NewNotificationBridgeService(broken.path(), nullptr, nullptr, nullptr));
}

TEST(ResourceWarning, EmitsOnlyWhileTheBridgeIsOnAndOpen) {
  TempDir dir;
  // The name in this file is what turns "app1" into "Reporter (app1)" in the toasts.
  WriteFileOrDie(dir.Sub("apps/app1/app.json"), R"({"name":"Reporter"})");
  EnglishSink sink;
  auto made = NewNotificationBridgeService(dir.path(), nullptr, nullptr, &sink);
  ASSERT_TRUE(made);
  NotificationBridgeService& bridge = **made;

  ASSERT_TRUE(bridge.SaveSettings({.Enabled = false}));
  bridge.resourceWarning("app1", "cleanup", "off");
  EXPECT_TRUE(sink.payloads(kNotificationToastEvent).empty());

  ASSERT_TRUE(bridge.SaveSettings({.Enabled = true}));
  // Three calls give two toasts: the second repeats app and kind within the hour, while the third
  // has a new kind. The first gets through although "cleanup" was already reported while the
  // bridge was off, so a dropped warning does not start the hour.
  bridge.resourceWarning("app1", "cleanup", "the input could not be removed");
  bridge.resourceWarning("app1", "cleanup", "throttled for the hour");
  bridge.resourceWarning("app1", "long-running", "a run lasts over 15 minutes");
  auto toasts = sink.payloads(kNotificationToastEvent);
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0]["title"], "Quarnel resource warning");
  EXPECT_EQ(toasts[0]["content"], "Reporter (app1): the input could not be removed");
  EXPECT_EQ(toasts[0]["level"], "warning");
  EXPECT_EQ(toasts[0]["sourceType"], "system");
  EXPECT_EQ(toasts[0]["sourceAppName"], "Quarnel");
  EXPECT_EQ(toasts[1]["content"], "Reporter (app1): a run lasts over 15 minutes");

  ASSERT_TRUE(bridge.Close());
  // "closed" is a kind not used before, so the throttle cannot be what keeps the count at 2.
  bridge.resourceWarning("app1", "closed", "after close");
  EXPECT_EQ(sink.payloads(kNotificationToastEvent).size(), 2u);
}

TEST(ResourceWarning, TheDefaultSinkLocaleIsChinese) {
  TempDir dir;
  quarnel::testing::RecordingSink sink;  // answers "" for the locale
  auto made = NewNotificationBridgeService(dir.path(), nullptr, nullptr, &sink);
  ASSERT_TRUE(made);
  (*made)->resourceWarning("", "cleanup", "x");
  // With an empty app id the content is the bare message, without a name in front.
  auto toasts = sink.payloads(kNotificationToastEvent);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["title"], "Quarnel资源提醒");
  EXPECT_EQ(toasts[0]["content"], "x");
}

}  // namespace
}  // namespace quarnel::notify_bridge

/*
 * Three records, one per level, are logged while standard error is captured and a log file is set,
 * then both outputs are checked. The file is split into lines and each is parsed back as JSON, so
 * level, message, time and key order are compared record by record.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "testlib/test_support.h"

namespace quarnel {
namespace {

TEST(LogTest, WarningsGoToStandardErrorAndAllLevelsToTheLogFile) {
  testing::TempDir dir;
  const std::string file = dir.Sub("logs/shell.jsonl");
  log::SetLogFile(file);
  ::testing::internal::CaptureStderr();
  log::Info("started <ok> & \"quoted\"");
  log::Warn("disk nearly full");
  log::Error("bad\nline");
  std::string err = ::testing::internal::GetCapturedStderr();
  log::SetLogFile("");
  // Logged after the file is unset, so it must not show up there: it would raise the count of 4
  // below to 5.
  log::Info("after the file was removed");

  EXPECT_EQ(err.find("started"), std::string::npos) << err;
  EXPECT_NE(err.find("disk nearly full"), std::string::npos) << err;
  EXPECT_NE(err.find("bad"), std::string::npos) << err;

  auto lines = Split(testing::ReadFileOrEmpty(file), "\n");
  ASSERT_EQ(lines.size(), 4u);  // three records and the empty text after the last newline
  EXPECT_EQ(lines.back(), "");
  const std::pair<std::string, std::string> want[] = {
      {"info", "started <ok> & \"quoted\""}, {"warn", "disk nearly full"}, {"error", "bad\nline"}};
  for (size_t i = 0; i < 3; ++i) {
    auto rec = ParseOrderedJSON(lines[i]);
    ASSERT_TRUE(rec.has_value()) << lines[i];
    std::vector<std::string> keys;
    for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg"}));
    EXPECT_EQ((*rec)["level"], want[i].first);
    EXPECT_EQ((*rec)["msg"], want[i].second);
    EXPECT_TRUE(ParseRFC3339((*rec)["time"].get<std::string>()).has_value());
  }
  EXPECT_NE(lines[0].find("\\u003cok\\u003e \\u0026"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quarnel

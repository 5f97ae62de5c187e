/*
 * Checks how command-line arguments become an app id to launch and a list of ZIP archives to
 * import. The combined parser returns both or a single error, so one bad option discards the
 * other's result. Its two passes are also run separately, to show that neither looks at the
 * other's mistakes. The list normalizer follows the same path rules but answers a bad list with no
 * value instead of a message.
 */
#include "app/launch/launch_intents.h"

#include <gtest/gtest.h>

namespace quarnel::app {
namespace {

using Args = std::vector<std::string>;
using Paths = std::vector<std::string>;

// A row with err set is checked for its message alone; app_id and archives are not compared then.
struct ParseCase {
  std::string what;
  Args args;
  std::string app_id;  // expected when err is empty
  Paths archives;
  std::string err;  // expected message; empty for success
};

// A separate value is the next non-blank argument, even if it looks like an option, which is why
// "--import-wechat" is rejected as an app id. Paths are cleaned before duplicates are dropped:
// "b/../x/chat.zip" becomes "x/chat.zip", so the later "x/chat.zip" adds nothing.
TEST(LaunchIntents, ParseStartupOptions) {
  const std::vector<ParseCase> cases = {
      {"nothing asked", {}, "", {}, ""},
      {"other arguments only", {"--verbose", "file.txt"}, "", {}, ""},
      {"separate value", {"--launch-app", "notes-app"}, "notes-app", {}, ""},
      {"joined value trimmed", {"--launch-app=  notes.app_2 "}, "notes.app_2", {}, ""},
      {"value trimmed", {" --launch-app ", "  notes-app\t"}, "notes-app", {}, ""},
      {"first occurrence wins", {"--launch-app", "notes-app", "--launch-app=other"}, "notes-app", {}, ""},
      {"first joined occurrence wins", {"--launch-app=other", "--launch-app", "Bad_ID"}, "other", {}, ""},
      {"blank arguments are skipped", {"--launch-app", "", "  ", "notes-app"}, "notes-app", {}, ""},
      {"missing app id", {"--launch-app"}, "", {}, "--launch-app 缺少 appId"},
      {"missing app id after blanks", {"--launch-app", " ", ""}, "", {}, "--launch-app 缺少 appId"},
      {"upper case is invalid", {"--launch-app=Bad_ID"}, "", {}, "--launch-app 参数无效: Bad_ID"},
      {"empty joined id is invalid", {"--launch-app="}, "", {}, "--launch-app 参数无效: "},
      {"the next option is taken as the id", {"--launch-app", "--import-wechat", "a.zip"}, "", {},
       "--launch-app 参数无效: --import-wechat"},
      {"joined then separate archive merge", {"--import-wechat=a.ZIP", "--import-wechat", "./a.ZIP"},
       "", {"a.ZIP"}, ""},
      {"archives in order, cleaned, not made absolute",
       {"--import-wechat", "b/../x/chat.zip", "--import-wechat= /tmp//y.Zip ", "--import-wechat", "x/chat.zip"},
       "", {"x/chat.zip", "/tmp/y.Zip"}, ""},
      {"the path argument is consumed", {"--import-wechat", "--import-wechat=a.zip"}, "",
       {"--import-wechat=a.zip"}, ""},
      {"app id and archives together",
       {"--import-wechat", "c.zip", "--launch-app", "notes-app", "--import-wechat=d.zip"},
       "notes-app", {"c.zip", "d.zip"}, ""},
      {"a non-ZIP archive drops the app id too", {"--launch-app", "notes-app", "--import-wechat", "chat.rar"},
       "", {}, "--import-wechat 仅支持 ZIP 文件: chat.rar"},
      {"a zip-like name is not enough", {"--import-wechat=chat.zip.bak"}, "", {},
       "--import-wechat 仅支持 ZIP 文件: chat.zip.bak"},
      {"empty joined path", {"--import-wechat="}, "", {}, "--import-wechat 仅支持 ZIP 文件: "},
      {"missing path", {"--import-wechat", "a.zip", "--import-wechat"}, "", {},
       "--import-wechat 缺少 ZIP 文件路径"},
      {"launch error comes first", {"--import-wechat", "chat.rar", "--launch-app"}, "", {},
       "--launch-app 缺少 appId"},
  };
  for (const auto& c : cases) {
    Result<StartupOptions> got = parseStartupOptions(c.args);
    // The expected error decides the branch, and failing rows leave before the value is touched.
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.err) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->app_id, c.app_id) << c.what;
    EXPECT_EQ(got->archives, c.archives) << c.what;
  }
}

TEST(LaunchIntents, PassesAreIndependent) {
  // Each pass alone ignores the other option's mistakes.
  const Args args = {"--launch-app", "notes-app", "--import-wechat", "chat.rar"};
  // The archive here is no ZIP, which would make the combined parser fail, yet the id still comes
  // through.
  auto id = extractLaunchAppID(args);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "notes-app");
  // The reverse case: an invalid app id doesn't stop the archives from being collected.
  auto paths = extractWeChatArchivePaths({"--launch-app=Bad_ID", "--import-wechat", "a.zip"});
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(*paths, Paths{"a.zip"});
}

// Rejection is all or nothing: one blank or non-ZIP entry loses the good ones too. An empty input
// also gives no value rather than an empty list, so a present result holds at least one path.
TEST(LaunchIntents, NormalizeWeChatArchiveList) {
  struct Case {
    std::string what;
    Paths in;
    std::optional<Paths> want;
  };
  const std::vector<Case> cases = {
      {"cleaned and de-duplicated in order", {" ./a.zip", "dir/b.ZIP", "a.zip", "dir/./b.ZIP"},
       Paths{"a.zip", "dir/b.ZIP"}},
      {"absolute paths stay absolute", {"/home/u//Downloads/chat.zip"}, Paths{"/home/u/Downloads/chat.zip"}},
      {"one non-ZIP path rejects the whole list", {"a.zip", "b.pdf"}, std::nullopt},
      {"a blank path rejects the whole list", {"a.zip", "  "}, std::nullopt},
      {"nothing left", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Comparing optionals covers both outcomes at once: nullopt equals only nullopt, and lists
    // must match in order.
    EXPECT_EQ(normalizeWeChatArchiveList(c.in), c.want) << c.what;
  }
}

}  // namespace
}  // namespace quarnel::app

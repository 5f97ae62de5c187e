#include "packages/manifest/rules.h"

#include <gtest/gtest.h>

#include "packages/manifest/permissions.h"
#include "packages/manifest/shared_service.h"

namespace quarnel::packages {
namespace {

TEST(ManifestRules, AppIDs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", false},           {"ab", true},     {"-ab", false},         {"Ab", false},
      {" my_app.v2 ", true},  {"1x", true},     {"a b", false},         {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},             {"\u3000ab\u3000", true}, {"ab/", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(IsValidAppID(id), want) << '"' << id << '"';
}

TEST(ManifestRules, VersionOrder) {
  struct Case {
    std::string a, b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.8.0", "1.8", 0},     {"1.10", "1.9", 1},        {"2.0.0-dev", "9.0.0", 1}, {"dev", "1.0.0-DEV", 0},
      {"1.x", "1.0", 0},       {"v1.10.0", "1.9.9", 1},   {"1.8.2-beta", "1.8.2", 0}, {"1.8.2", "1.8.3", -1},
      {"", "1.7.9", -1},       {"", "0", 0},              {" 1.9 ", "1.8.9", 1},     {"9.0.0", " dev ", -1},
      {"V1.0", "1.0", -1},  // only a lower-case "v" is dropped: "V1" reads 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_EQ(versionParts("v1.2-rc.3"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(versionParts(""), (std::vector<int64_t>{0}));
}

TEST(ManifestRules, BundleRelativePaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {"web/index.html", ""},
      {" a/../../x ", "L 不能跳出应用包目录"},
      {"a/..", "L 必须是应用包内的相对路径"},
      {".", "L 必须是应用包内的相对路径"},
      {"..", "L 必须是应用包内的相对路径"},
      {"/etc/passwd", "L 必须是应用包内的相对路径"},
      {"a/./b/../c", ""},
      {"../x", "L 不能跳出应用包目录"},
  };
  for (const auto& [value, want] : cases) {
    auto st = validateBundleRelativePath(value, "L");
    EXPECT_EQ(st ? "" : st.error().text(), want) << '"' << value << '"';
  }
}

TEST(ManifestRules, DeclaredPermissions) {
  struct Case {
    std::vector<std::string> entries;
    std::string wanted;
    bool want;
  };
  const std::vector<Case> cases = {
      {{" data.read "}, "data.read", true},
      {{"data.*"}, "data.read", true},
      {{"data"}, "data.write", true},
      {{"data.query"}, "data.read", false},
      {{"notification"}, "notification.send", true},
      {{"notification.*"}, "notification.schedule", true},
      {{"ai.*"}, "ai.text.generate", false},
      {{"web.network"}, " web.network", false},  // the wanted text is not trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(hasDeclaredPermission(c.entries, c.wanted), c.want) << c.wanted;

  EXPECT_EQ(normalizeNotificationCapability(" notification.schedule "), "schedule");
  EXPECT_EQ(normalizeNotificationCapability("schedule"), "schedule");
  EXPECT_EQ(normalizeNotificationCapability("push"), "send");
  EXPECT_EQ(normalizeNotificationCapability(""), "send");
}

TEST(WebHostingRules, SharedServices) {
  const std::string bad = "共享服务必须是明确的 HTTPS 目录入口";
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://svc.example.com/api/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://[::1]:8080/x/", ""},
      {"http://localhost/", bad},
      {"https://svc.example.com/api", bad},
      {"https://u:p@svc.example.com/", bad},
      {"https://svc.example.com/?q=1", bad},
      {"https://svc.example.com/#f", bad},
      {"https://svc.example.com/a/../", bad},
      {"https://svc.example.com/%2e%2e/", bad},
      {"https://svc.example.com/a%2Fb/", bad},
      {"https:svc.example.com/", bad},
      {"/relative/", bad},
  };
  for (const auto& [url, want] : urls) {
    auto st = validateWebSharedService({url, {"ask"}});
    EXPECT_EQ(st ? "" : st.error().text(), want) << url;
  }
  const std::string ok = "https://svc.example.com/";
  EXPECT_EQ(validateWebSharedService({ok, {}}).error().text(), "共享服务需要声明允许的 actions");
  EXPECT_EQ(validateWebSharedService({ok, std::vector<std::string>(33, "a")}).error().text(),
            "共享服务需要声明允许的 actions");
  for (const auto& actions : std::vector<std::vector<std::string>>{{"a", "a"}, {"Ask"}, {"1a"}, {std::string(33, 'a')}}) {
    EXPECT_EQ(validateWebSharedService({ok, actions}).error().text(), "共享服务 action 无效或重复") << actions[0];
  }
  EXPECT_TRUE(validateWebSharedService({ok, {"a", "b-c_1", std::string(32, 'z')}}));

  EXPECT_TRUE(webPathWithin("/a/b", "/a"));
  EXPECT_TRUE(webPathWithin("/a/", "/a"));
  EXPECT_TRUE(webPathWithin("/a/b/../c", "/a"));
  EXPECT_FALSE(webPathWithin("/a/../b", "/a"));
  EXPECT_FALSE(webPathWithin("/ab", "/a"));
  EXPECT_FALSE(webPathWithin("a", "/a"));
  EXPECT_TRUE(webPathWithin("x/..y", "x"));
}

}  // namespace
}  // namespace quarnel::packages

// What an SSH instance lets agents touch: access levels, the allowed paths, apps and
// services, path descriptions, their equality and the application tools' schema.
#include <gtest/gtest.h>

#include "connectors/ssh_connector.h"
#include "connectors/ssh_scopes.h"

namespace quarnel::connectors {
namespace {

const std::string kPathError = "授权目录 PATH 必须是远程服务器上的绝对路径，例如 /srv/my-app";
const std::string kAppError = "授权应用须填写管理器与名称，例如 docker:my-app 或 pm2:my-app";
const std::string kServiceError = "授权服务名称无效，例如 nginx 或 my-app.service";
const std::string kDescriptionError = "目录介绍须为单行文字，最多 160 个字符";

// Input is trimmed and folded to lower case. An unknown level such as "admin" falls back to
// read_only, so a misspelt value cannot widen the access.
TEST(SSHScopes, AccessLevels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Full_Server_Access ", "full_server_access"}, {"file_management", "file_management"},
      {"APPLICATION_MANAGEMENT", "application_management"}, {"admin", "read_only"}, {"", "read_only"},
      {"read_only", "read_only"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeCanvasSSHAccessLevel(in), want) << in;
}

TEST(SSHScopes, ListsNormaliseInOrderAndFailOnFirstBadEntry) {
  struct Case {
    std::vector<std::string> paths, apps, services;
    std::string wantError;
    std::vector<std::string> wantPaths, wantApps, wantServices;
  };
  // Entries are normalised before duplicates are dropped, and the first one keeps its place:
  // "/srv/app/" and " /srv/app" become one "/srv/app", and "nginx.service" and "nginx" become one
  // "nginx". Empty paths are skipped. An app splits at its first colon, so "pm2:my:app" names
  // "my:app". The path with a NUL needs its length of 7 spelled out; without it the string would
  // end at "/srv/" and be valid.
  const std::vector<Case> cases = {
      {{"/srv/app/", " /srv/app", "", "/srv//x/./y/../z", "/"}, {}, {}, "", {"/srv/app", "/srv/x/z", "/"}, {}, {}},
      {{"srv/app"}, {}, {}, kPathError, {}, {}, {}},
      {{"/srv/a\nb"}, {}, {}, kPathError, {}, {}, {}},
      {{std::string("/srv/\0x", 7)}, {}, {}, kPathError, {}, {}, {}},
      {{}, {"docker:my-app", " pm2:my:app ", "docker:my-app", "supervisorctl:w@1.x"}, {}, "", {},
       {"docker:my-app", "pm2:my:app", "supervisorctl:w@1.x"}, {}},
      {{}, {"Docker:my-app"}, {}, kAppError, {}, {}, {}},
      {{}, {"pm2:"}, {}, kAppError, {}, {}, {}},
      {{}, {"docker:all"}, {}, kAppError, {}, {}, {}},
      {{}, {"docker:ALL"}, {}, kAppError, {}, {}, {}},
      {{}, {"docker:.."}, {}, kAppError, {}, {}, {}},
      {{}, {"docker:-x"}, {}, kAppError, {}, {}, {}},
      {{}, {"systemd:nginx"}, {}, kAppError, {}, {}, {}},
      {{}, {"nginx"}, {}, kAppError, {}, {}, {}},
      {{}, {}, {"nginx.service", "nginx", " my-app.service "}, "", {}, {}, {"nginx", "my-app"}},
      {{}, {}, {".service"}, kServiceError, {}, {}, {}},
      {{}, {}, {"a b"}, kServiceError, {}, {}, {}},
      // The first list fails first.
      {{"relative"}, {"bad"}, {"a b"}, kPathError, {}, {}, {}},
      {{"/ok"}, {"bad"}, {"a b"}, kAppError, {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto got = normalizeCanvasSSHScopes(c.paths, c.apps, c.services);
    // An empty wantError marks a case that must succeed. Failing cases leave the loop here,
    // because there is no value to look into.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.wantError;
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->paths, c.wantPaths);
    EXPECT_EQ(got->apps, c.wantApps);
    EXPECT_EQ(got->services, c.wantServices);
  }
}

TEST(SSHScopes, PathDescriptions) {
  const std::vector<std::string> allowed = {"/srv/app", "/data"};
  // Keys are normalised like the paths, so " /srv/app/ " matches "/srv/app". A blank description
  // is dropped. The entry for "/elsewhere" is dropped without an error although its 200 characters
  // exceed the limit, because that path is not allowed.
  auto kept = normalizeCanvasSSHPathDescriptions(
      allowed, {{" /srv/app/ ", "  the app  "}, {"/data", "   "}, {"/elsewhere", std::string(200, 'x')}});
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, (std::map<std::string, std::string>{{"/srv/app", "the app"}}));

  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 160 of
  // them are 480 bytes and still pass, while one more fails.
  std::string chinese160;
  for (int i = 0; i < 160; ++i) chinese160 += "目";
  EXPECT_TRUE(normalizeCanvasSSHPathDescriptions(allowed, {{"/data", chinese160}}));
  for (const std::string& bad : {chinese160 + "目", std::string("two\nlines"), std::string("cr\rx")}) {
    auto got = normalizeCanvasSSHPathDescriptions(allowed, {{"/data", bad}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kDescriptionError);
  }
}

TEST(SSHScopes, EqualityIgnoresDescriptionsNotOrder) {
  canvasConnectorPersistedInstance a;
  a.AllowedPaths = {"/a", "/b"};
  a.AllowedApps = {"docker:x"};
  canvasConnectorPersistedInstance b = a;
  b.AllowedPathDescriptions = {{"/a", "changed"}};
  EXPECT_TRUE(canvasSSHScopesEqual(a, b));
  // The same paths in another order count as a change.
  b.AllowedPaths = {"/b", "/a"};
  EXPECT_FALSE(canvasSSHScopesEqual(a, b));
  // Starts again from an equal copy, so that the services are the only difference.
  b = a;
  b.AllowedServices = {"nginx"};
  EXPECT_FALSE(canvasSSHScopesEqual(a, b));
}

// The flag adds "action" both to the properties and to the required list. Without it the name is
// unknown to the schema, and additionalProperties set to false then rules it out.
TEST(SSHScopes, ApplicationSchema) {
  auto plain = canvasSSHApplicationSchema(false);
  EXPECT_EQ(plain["additionalProperties"], false);
  EXPECT_EQ(plain["required"], ordered_json({"manager", "target"}));
  EXPECT_FALSE(plain["properties"].contains("action"));
  EXPECT_EQ(plain["properties"]["manager"]["enum"].size(), 6u);
  auto withAction = canvasSSHApplicationSchema(true);
  EXPECT_EQ(withAction["required"], ordered_json({"manager", "target", "action"}));
  EXPECT_EQ(withAction["properties"]["action"]["enum"], ordered_json({"start", "stop", "restart"}));
}

}  // namespace
}  // namespace quarnel::connectors

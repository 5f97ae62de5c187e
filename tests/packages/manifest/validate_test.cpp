#include "packages/manifest/validate.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

namespace quarnel::packages {
namespace {

using testing::commandApp;
using testing::parseError;
using testing::webApp;

struct RuleCase {
  std::string name;
  std::function<json()> manifest;
  std::string want;  // "" when the manifest is accepted
};

json with(json base, const std::function<void(json&)>& edit) {
  edit(base);
  return base;
}

// One table over the rules in their order: each case breaks one rule (or checks that a
// near miss passes), and where two rules are broken the earlier one is reported.
TEST(ManifestValidation, RulesInOrderFirstFailureWins) {
  const std::vector<RuleCase> cases = {
      {"valid command app", [] { return commandApp(); }, ""},
      {"schema first", [] { return with(commandApp(), [](json& j) { j["schemaVersion"] = 0; j["appId"] = "X"; }); },
       "不支持的 schemaVersion: 0"},
      {"app id", [] { return with(commandApp(), [](json& j) { j["appId"] = "X"; j["name"] = ""; }); },
       "appId 必须为 2-64 位的小写字母、数字、短横线、下划线或点"},
      {"blank name", [] { return with(commandApp(), [](json& j) { j["name"] = " \u3000"; }); }, "app.json 缺少 name"},
      {"blank version", [] { return with(commandApp(), [](json& j) { j.erase("version"); }); }, "app.json 缺少 version"},
      {"blank entry", [] { return with(commandApp(), [](json& j) { j["entry"] = " "; }); }, "app.json 缺少 entry"},
      {"dotted entry", [] { return with(commandApp(), [](json& j) { j["entry"] = "web/../index.html"; }); },
       "entry 必须是应用包内的相对路径"},
      {"two dots inside a name", [] { return with(commandApp(), [](json& j) { j["entry"] = "a..b.html"; }); },
       "entry 必须是应用包内的相对路径"},
      {"rooted entry", [] { return with(commandApp(), [](json& j) { j["entry"] = "/index.html"; }); },
       "entry 必须是应用包内的相对路径"},
      {"no command", [] { return with(commandApp(), [](json& j) { j["commands"] = json::object(); }); },
       "app.json 至少需要声明一个 command"},
      {"web runtime instead of commands", [] { return webApp(); }, ""},
      {"web rules before file dialog",
       [] { return with(webApp(), [](json& j) { j["minQuarnelVersion"] = ""; j["fileDialog"] = json::object(); }); },
       "runtime.web 需要 minQuarnelVersion >= 1.7.9"},
      {"browser permission without capability",
       [] { return with(commandApp(), [](json& j) { j["permissions"] = {"browser.form.prefill"}; }); },
       "浏览器权限需要对应的宿主受控适配器声明，不支持通配权限"},
      {"empty file dialog", [] { return with(commandApp(), [](json& j) { j["fileDialog"] = json::object(); }); },
       "fileDialog 至少需要声明一个 filter"},
      {"blank pattern",
       [] {
         return with(commandApp(), [](json& j) {
           j["fileDialog"] = {{"filters", {{{"pattern", "*.png"}}, {{"displayName", "x"}, {"pattern", " "}}}}};
         });
       },
       "fileDialog.filters[1] 缺少 pattern"},
      {"dependency without id",
       [] { return with(commandApp(), [](json& j) { j["environment"] = {{"dependencies", {{{"name", "P"}}}}}; }); },
       "environment.dependencies[0] 缺少 id"},
      {"python needs no check script",
       [] {
         return with(commandApp(), [](json& j) {
           j["environment"] = {{"dependencies", {{{"id", "python"}, {"name", "Python"}, {"isSystem", true}}}}};
         });
       },
       ""},
      {"spaced python needs one",
       [] {
         return with(commandApp(), [](json& j) {
           j["environment"] = {{"dependencies", {{{"id", " python"}, {"name", "Python"}, {"isSystem", true}}}}};
         });
       },
       "environment.dependencies[0] 缺少 checkScript"},
      {"spaced python is another id",
       [] {
         return with(commandApp(), [](json& j) {
           j["environment"] = {{"dependencies",
                                {{{"id", "python"}, {"name", "Python"}, {"isSystem", true}},
                                 {{"id", " python"}, {"name", "P"}, {"checkScript", "x"}, {"isSystem", true}}}}};
         });
       },
       ""},
      {"repeated dependency",
       [] {
         return with(commandApp(), [](json& j) {
           j["environment"] = {{"dependencies",
                                {{{"id", "python"}, {"name", "Python"}, {"isSystem", true}},
                                 {{"id", "python"}, {"name", "P"}, {"isSystem", true}}}}};
         });
       },
       "environment.dependencies 包含重复 id: python"},
      {"dependency without packages",
       [] {
         return with(commandApp(), [](json& j) {
           j["environment"] = {{"dependencies", {{{"id", "pil"}, {"name", "P"}, {"checkScript", "import PIL"}}}}};
         });
       },
       "environment.dependencies[0] 缺少 packages"},
      {"repeated requirement",
       [] {
         return with(commandApp(), [](json& j) {
           j["runtime"] = {{"requirements", {{{"id", "video-runtime"}}, {{"id", " video-runtime "}}}}};
         });
       },
       "runtime.requirements 包含重复 id: video-runtime"},
      {"blank requirement",
       [] { return with(commandApp(), [](json& j) { j["runtime"] = {{"requirements", {{{"optional", true}}}}}; }); },
       "runtime.requirements[0] 缺少 id"},
      {"ai feature without its permission",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"ai", {{"features", {"ai.text.generate"}}}}};
           j["permissions"] = {"ai.*"};
         });
       },
       "AI 能力 ai.text.generate 必须同步声明到 permissions"},
      {"unknown ai feature",
       [] { return with(commandApp(), [](json& j) { j["capabilities"] = {{"ai", {{"features", {"ai.chat"}}}}}; }); },
       "capabilities.ai.features[0] 不支持: ai.chat"},
      {"data mode read with data.*",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"mode", "read"}}}};
           j["permissions"] = {"data.*"};
         });
       },
       ""},
      {"data mode read with data",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"mode", "read"}}}};
           j["permissions"] = {"data"};
         });
       },
       ""},
      {"data mode read with only data.query",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"mode", "read"}}}};
           j["permissions"] = {"data.query"};
         });
       },
       "声明 dataBridge.mode=read 时必须同步声明 data.read 权限"},
      {"data mode checked before the actions permission",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"actions", {"sum"}}, {"mode", "bogus"}}}};
         });
       },
       "capabilities.dataBridge.mode 不支持: bogus"},
      {"repeated dataset",
       [] {
         return with(commandApp(), [](json& j) { j["capabilities"] = {{"dataBridge", {{"datasets", {"a", " a"}}}}}; });
       },
       "capabilities.dataBridge.datasets 包含重复 dataset: a"},
      {"local database must be enabled",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"local", json::object()}}}};
           j["permissions"] = {"data.read"};
         });
       },
       "capabilities.dataBridge.local.enabled 必须为 true"},
      {"local database file inside the package",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"local", {{"enabled", true}, {"dbFile", "../x.sqlite"}}}}}};
         });
       },
       "capabilities.dataBridge.local.dbFile 不能跳出应用包目录"},
      {"local database needs read or write",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"dataBridge", {{"local", {{"enabled", true}}}}}};
           j["permissions"] = {"data.query"};
         });
       },
       "声明 dataBridge.local 时至少需要同步声明 data.read 或 data.write 权限"},
      {"notification kinds normalise before the repeat check",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"notification", {{"capabilities", {"send", "push"}}}}};
           j["permissions"] = {"notification.send"};
         });
       },
       "capabilities.notification.capabilities 包含重复 capability: send"},
      {"notification schedule needs its permission",
       [] {
         return with(commandApp(), [](json& j) {
           j["capabilities"] = {{"notification", {{"capabilities", {"notification.schedule"}}}}};
           j["permissions"] = {"notification.send"};
         });
       },
       "通知能力 schedule 必须同步声明到 permissions"},
      {"bare notification family passes",
       [] { return with(commandApp(), [](json& j) { j["permissions"] = {"notification", "data", "custom.thing"}; }); },
       ""},
      {"notification. fails",
       [] { return with(commandApp(), [](json& j) { j["permissions"] = {"web.network", " notification. "}; }); },
       "permissions[1] 不支持的 Notification Bridge 权限: notification."},
      {"unknown ai permission",
       [] { return with(commandApp(), [](json& j) { j["permissions"] = {"ai.*"}; }); },
       "permissions[0] 不支持的 AI 权限: ai.*"},
      {"unknown data permission",
       [] { return with(commandApp(), [](json& j) { j["permissions"] = {"data.delete"}; }); },
       "permissions[0] 不支持的 Data Bridge 权限: data.delete"},
      {"command without executable",
       [] { return with(commandApp(), [](json& j) { j["commands"]["run"]["executable"] = " "; }); },
       "command run 缺少 executable"},
      {"blank command id",
       [] { return with(commandApp(), [](json& j) { j["commands"][" "] = {{"executable", "x"}}; }); },
       "commands 不能包含空 commandId"},
      {"command argument with NUL",
       [] { return with(commandApp(), [](json& j) { j["commands"]["run"]["baseArgs"] = {std::string("a\0b", 3)}; }); },
       "command run 包含非法参数"},
      {"minimum equal to the program", [] { return with(commandApp(), [](json& j) { j["minQuarnelVersion"] = "1.8.2"; }); },
       ""},
      {"minimum above the program",
       [] { return with(commandApp(), [](json& j) { j["minQuarnelVersion"] = "1.8.3"; }); },
       "当前 Quarnel 1.8.2 低于应用要求 1.8.3"},
      {"pre-release suffix ignored",
       [] { return with(commandApp(), [](json& j) { j["minQuarnelVersion"] = "1.8.2-beta"; }); }, ""},
      {"development minimum", [] { return with(commandApp(), [](json& j) { j["minQuarnelVersion"] = "dev"; }); },
       "当前 Quarnel 1.8.2 低于应用要求 dev"},
      {"any platform", [] { return with(commandApp(), [](json& j) { j["platforms"] = {{{"os", "*"}}}; }); }, ""},
      {"this platform",
       [] { return with(commandApp(), [](json& j) { j["platforms"] = {{{"os", "linux"}, {"arch", "amd64"}}}; }); }, ""},
      {"another platform",
       [] { return with(commandApp(), [](json& j) { j["platforms"] = {{{"os", "darwin"}, {"arch", "arm64"}}}; }); },
       "应用不支持当前平台 linux/amd64"},
      {"os compared exactly",
       [] { return with(commandApp(), [](json& j) { j["platforms"] = {{{"os", "Linux"}, {"arch", "*"}}}; }); },
       "应用不支持当前平台 linux/amd64"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.manifest()), c.want) << c.name;
}

TEST(ManifestValidation, ValidateLeavesTheRecordAlone) {
  auto m = ParseManifest(commandApp().dump());
  ASSERT_TRUE(m);
  Manifest copy = *m;
  copy.platforms.push_back({"darwin", "arm64"});
  EXPECT_EQ(ValidateManifest(copy).error().text(), "应用不支持当前平台 linux/amd64");
  EXPECT_EQ(copy.platforms.size(), 1u);
  EXPECT_TRUE(ValidateManifest(*m));
}

}  // namespace
}  // namespace quarnel::packages

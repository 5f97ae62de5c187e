#include "packages/manifest/codec.h"

#include <gtest/gtest.h>

#include "fixtures.h"
#include "packages/manifest/validate.h"

namespace quarnel::packages {
namespace {

using testing::parseError;
using testing::remoteApp;
using testing::webApp;

constexpr std::string_view kDecodePrefix = "解析 app.json 失败: ";

TEST(ManifestReading, UnreadableTextFailsWithTheDecodePrefix) {
  json fraction = webApp();
  fraction["runtime"]["web"]["startupTimeoutMs"] = 1.5;
  const std::string web = webApp().dump();
  const std::string timeoutKey = "\"startupTimeoutMs\":";
  auto withTimeout = [&](const std::string& token) {
    std::string text = web;
    text.insert(text.find("\"executable\""), timeoutKey + token + ",");
    return text;
  };
  struct Case {
    std::string text;
    std::string mentions;  // the message also names this, when set
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"[]", ""},
      {"{} x", ""},
      {"\xEF\xBB\xBF{}", ""},
      {withTimeout("1.5"), "runtime.web.startupTimeoutMs"},
      {withTimeout("1.0"), "runtime.web.startupTimeoutMs"},
      {withTimeout("1e3"), "runtime.web.startupTimeoutMs"},
      {withTimeout("9223372036854775808"), "runtime.web.startupTimeoutMs"},
      {withTimeout("\"100\""), "runtime.web.startupTimeoutMs"},
      {R"({"name": 5})", "name"},
      {R"({"commands": []})", "commands"},
      {R"({"permissions": ["a", 1]})", "permissions[1]"},
      {R"({"commands": {"run": {"baseArgs": "x"}}})", "commands.run.baseArgs"},
      {R"({"capabilities": {"ai": true}})", "capabilities.ai"},
  };
  for (const auto& c : cases) {
    auto m = ParseManifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().text().starts_with(kDecodePrefix)) << m.error().text();
    EXPECT_NE(m.error().text().find(c.mentions), std::string::npos) << m.error().text();
  }
  // The largest integer still reads; a valid value is then judged by the rules, not the reader.
  auto big = DecodeManifest(withTimeout("9223372036854775807"));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->web()->startupTimeoutMs, INT64_MAX);
  EXPECT_EQ(parseError(json::parse(withTimeout("60001"))), "runtime.web.startupTimeoutMs 必须在 0-60000 之间");
}

TEST(ManifestReading, KeysMatchExactlyThenIgnoringCaseAndTheLaterWins) {
  auto m = DecodeManifest(R"({"APPID": "upper", "NAME": "n", "ſchemaVersion": 1, "Runtime": {"WEB": {"Executable": "x"}}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->appId, "upper");
  EXPECT_EQ(m->name, "n");
  EXPECT_EQ(m->schemaVersion, 1);  // U+017F folds to "s"
  ASSERT_NE(m->web(), nullptr);
  EXPECT_EQ(m->web()->executable, "x");

  EXPECT_EQ(DecodeManifest(R"({"appId": "first", "APPID": "second"})")->appId, "second");
  EXPECT_EQ(DecodeManifest(R"({"APPID": "first", "appId": "second"})")->appId, "second");
  EXPECT_EQ(DecodeManifest(R"({"appId": "a", "APPID": "b", "appId": "c"})")->appId, "c");
  // null leaves a text as it was and takes a record away.
  auto nulls = DecodeManifest(R"({"name": "kept", "name": null, "fileDialog": {}, "fileDialog": null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->name, "kept");
  EXPECT_FALSE(nulls->fileDialog);
}

TEST(ManifestReading, UnknownKeysAreIgnoredOrRefusedOnRequest) {
  json j = testing::commandApp();
  j["futureKey"] = {{"deep", {1, 2, 3}}};
  j["runtime"] = {{"requirements", {{{"id", "base-runtime"}, {"extra", true}}}}};
  EXPECT_EQ(parseError(j), "");

  auto strict = DecodeRecordJSON<Manifest>(j.dump(), DecodeOptions{.refuseUnknownKeys = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "未知字段 futureKey");
  j.erase("futureKey");
  strict = DecodeRecordJSON<Manifest>(j.dump(), DecodeOptions{.refuseUnknownKeys = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "未知字段 runtime.requirements[0].extra");
}

TEST(ManifestReading, DeclaredRecordsAreToldFromAbsentOnes) {
  json declared = remoteApp();
  declared["capabilities"] = json::object();
  EXPECT_EQ(parseError(declared), "远程网站应用不能声明本地命令、执行环境或通用 Host 能力");
  json nulled = remoteApp();
  nulled["capabilities"] = nullptr;
  EXPECT_EQ(parseError(nulled), "");
  EXPECT_EQ(parseError(remoteApp()), "");

  json two = testing::commandApp();
  two["schemaVersion"] = 2;
  EXPECT_EQ(parseError(two), "不支持的 schemaVersion: 2");

  auto remote = ParseManifest(remoteApp().dump());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->entry, "app.json");
  json explicitEntry = remoteApp();
  explicitEntry["entry"] = "app.json";
  EXPECT_EQ(ParseManifest(explicitEntry.dump())->entry, "app.json");
}

// A manifest with every key of every record.
std::string everyKeyManifest() {
  return R"J({
  "schemaVersion": 1, "appId": "every.key", "name": "Every <key> & more", "nameI18n": {"zh-CN": "全部", "en-US": "All"},
  "version": "2.0.0", "description": "line\u2028sep \u2029 <b>&amp;</b> \"q\" \\ \t", "descriptionI18n": {"en-US": "d"},
  "entry": "web/index.html", "icon": "icon.png", "minQuarnelVersion": "1.8.0",
  "platforms": [{"os": "linux", "arch": "amd64"}, {"os": "*", "arch": ""}],
  "fileDialog": {"title": "Pick", "filters": [{"displayName": "Images", "pattern": "*.png;*.jpg"}]},
  "environment": {"dependencies": [{"id": "pillow", "label": "PIL", "color": "#fff", "name": "Pillow", "desc": "images",
    "isSystem": false, "cmd": "pip install pillow", "checkScript": "import PIL; print(PIL.__version__)", "packages": ["pillow"]}]},
  "runtime": {
    "requirements": [{"id": "base-runtime", "optional": true}],
    "web": {"requireHostSession": true, "sharedService": {"url": "https://svc.example.com/api/", "actions": ["ask"]},
      "executable": "python3", "nativeTargets": [{"os": "darwin", "arch": "arm64", "executable": "backend/darwin-arm64/server"}],
      "args": ["server.py", "--x"], "workingDir": "srv", "entryPath": "/app?x=1", "readyPath": "/health",
      "startupTimeoutMs": 30000, "network": "internet", "pythonPath": ["lib"], "pythonAdapter": "http-server",
      "dataDirectories": [{"id": "photos", "label": "Photos", "labelI18n": {"zh-CN": "照片"}, "access": "read", "optional": true}],
      "setup": {"fileLabel": "Keys", "fileLabelI18n": {"zh-CN": "密钥"}, "format": "json-object", "privatePath": "setup/keys.json",
        "directories": [{"id": "photos", "jsonKey": "root", "parentLevels": 1, "relativePath": "p", "requiredPaths": ["a"]},
                        {"id": "more", "fromDirectory": "photos"}],
        "deferred": true}},
    "remoteWeb": {"authorization": "quarnel", "url": "https://site.example.com/", "allowedOrigins": ["https://cdn.example.com"],
      "storage": "ephemeral"}},
  "capabilities": {
    "browser": {"profiles": ["form-prefill-v1"], "targets": [{"id": "form", "url": "https://forms.example.com/f"}]},
    "ai": {"required": true, "features": ["ai.text.generate"]},
    "dataBridge": {"required": true, "datasets": ["sales"], "actions": ["sum"], "mode": "read",
      "local": {"enabled": true, "dbFile": "local.sqlite", "schemaEntry": "schema.json", "schemaVersion": 3}},
    "notification": {"required": true, "reason": "alerts", "capabilities": ["send", "schedule"]}},
  "commands": {"zeta": {"executable": "z", "baseArgs": ["z.py"], "allowedFlags": ["--z"]}, "alpha": {"executable": "python3", "baseArgs": ["a.py"], "workingDir": "w",
    "allowedFlags": ["--q"], "inputMode": "sequence"}},
  "permissions": ["web.network", "ai.text.generate", "data.read", "data.action", "notification.*", "browser.form.prefill"]
})J";
}

TEST(ManifestWriting, EveryKeySurvivesAndTheBytesAreStable) {
  auto first = DecodeManifest(everyKeyManifest());
  ASSERT_TRUE(first) << first.error().text();
  const std::string once = EncodeManifest(*first, 2);
  auto second = DecodeManifest(once);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(EncodeManifest(*second, 2), once);
  EXPECT_EQ(EncodeManifest(*second, -1), EncodeManifest(*first, -1));
  // Every key of the input is written back: the re-read value equals the input as JSON.
  EXPECT_EQ(json::parse(once), json::parse(everyKeyManifest()));
  EXPECT_NE(once.find("\n  \"appId\": \"every.key\",\n"), std::string::npos) << once;
  EXPECT_NE(once.find("\\u003cb\\u003e\\u0026amp;"), std::string::npos);
  EXPECT_NE(once.find("\\u2028"), std::string::npos);
}

TEST(ManifestWriting, OrderEmptyKeysAndSortedMaps) {
  auto m = DecodeManifest(
      R"({"commands": {"b": {"executable": "x", "workingDir": ""}, "a": {"executable": "y", "baseArgs": []}},
          "nameI18n": {"zh-CN": "演示", "en-US": "Demo", "En": "e"}, "description": "", "appId": "x", "fileDialog": {},
          "runtime": {"web": {"startupTimeoutMs": 0, "setup": {}}}, "capabilities": {"dataBridge": {"local": {}}}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(EncodeManifest(*m, -1),
            R"({"schemaVersion":0,"appId":"x","name":"","nameI18n":{"En":"e","en-US":"Demo","zh-CN":"演示"},)"
            R"("version":"","entry":"","minQuarnelVersion":"","platforms":null,"fileDialog":{},)"
            R"("runtime":{"web":{"executable":"","setup":{"fileLabel":"","privatePath":"","directories":null}}},)"
            R"("capabilities":{"dataBridge":{"local":{}}},)"
            R"("commands":{"a":{"executable":"y","baseArgs":null,"allowedFlags":null},)"
            R"("b":{"executable":"x","baseArgs":null,"allowedFlags":null}},"permissions":null})");
}

}  // namespace
}  // namespace quarnel::packages

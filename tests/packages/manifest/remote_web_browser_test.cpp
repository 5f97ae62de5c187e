#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"
#include "packages/manifest/browser.h"
#include "packages/manifest/codec.h"
#include "packages/manifest/remote_web.h"

namespace quarnel::packages {
namespace {

using testing::parseError;
using testing::remoteApp;
using testing::webApp;

struct Case {
  std::string name;
  std::function<void(json&)> edit;
  std::string want;
};

json& remote(json& j) { return j["runtime"]["remoteWeb"]; }

TEST(RemoteWebOrigin, OriginsOfURLs) {
  const std::string invalid = "远程网站必须使用没有内嵌凭据的有效 HTTPS URL";
  const std::string https = "远程网站要求 HTTPS；仅数字 loopback 开发地址允许 HTTP";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://Example.COM:443/x", "https://example.com"},
      {"https://example.com:8443/x?y#z", "https://example.com:8443"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[::1]:80/", "http://[::1]"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"https://[2001:DB8::1]/", "https://[2001:db8::1]"},
      {"http://localhost", https},
      {"http://10.0.0.1", https},
      {"ftp://example.com", https},
      {"https://user:pass@example.com/", invalid},
      {"https://user@example.com/", invalid},
      {"https:example.com", invalid},
      {"https:///path", invalid},
      {"/relative", invalid},
      {"https://exa mple.com", invalid},
      {"https://example.com/a\\b", invalid},
      {"https://*.example.com", "远程网站域名无效"},
  };
  for (const auto& [url, want] : cases) {
    auto origin = RemoteWebOrigin(url);
    EXPECT_EQ(origin ? *origin : origin.error().text(), want) << url;
  }

  RemoteWebRuntimeSpec spec{"", "https://App.example.com/start",
                            {"https://cdn.example.com/", "http://localhost", "https://CDN.example.com", "https://app.example.com",
                             "https://other.example.com:8443"},
                            ""};
  EXPECT_EQ(RemoteWebOrigins(&spec), (std::vector<std::string>{"https://app.example.com", "https://cdn.example.com",
                                                               "https://other.example.com:8443"}));
  EXPECT_TRUE(RemoteWebOrigins(nullptr).empty());
  spec.url = "http://example.com";
  EXPECT_TRUE(RemoteWebOrigins(&spec).empty());
}

TEST(RemoteWebRules, InOrder) {
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"minimum", [](json& j) { j["minQuarnelVersion"] = "1.7.8"; }, "runtime.remoteWeb 需要 minQuarnelVersion >= 1.7.9"},
      {"web rules run first",
       [](json& j) {
         j["minQuarnelVersion"] = "1.7.8";
         j["runtime"]["web"] = {{"executable", "python3"}};
       },
       "runtime.web 需要 minQuarnelVersion >= 1.7.9"},
      {"with a web runtime at 1.8.0",
       [](json& j) {
         j["minQuarnelVersion"] = "1.8.0";
         j["runtime"]["web"] = {{"executable", "python3"}};
         j["permissions"] = {"web.network"};
       },
       "runtime.web 与 runtime.remoteWeb 不能同时声明"},
      {"protected needs 1.8.0", [](json& j) { remote(j)["authorization"] = "quarnel"; },
       "受保护的远程网站需要 minQuarnelVersion >= 1.8.0"},
      {"protected at 1.8.0",
       [](json& j) {
         remote(j)["authorization"] = "quarnel";
         j["minQuarnelVersion"] = "1.8.0";
       },
       ""},
      {"other authorization", [](json& j) { remote(j)["authorization"] = "oauth"; }, "remoteWeb.authorization 仅支持 quarnel"},
      {"entry", [](json& j) { j["entry"] = "index.html"; }, "远程网站 entry 应省略或使用 app.json"},
      {"empty capabilities", [](json& j) { j["capabilities"] = json::object(); },
       "远程网站应用不能声明本地命令、执行环境或通用 Host 能力"},
      {"file dialog", [](json& j) { j["fileDialog"] = {{"filters", {{{"pattern", "*"}}}}}; },
       "远程网站应用不能声明本地命令、执行环境或通用 Host 能力"},
      {"requirements", [](json& j) { j["runtime"]["requirements"] = {{{"id", "base-runtime"}}}; },
       "远程网站应用不能声明本地命令、执行环境或通用 Host 能力"},
      {"plain http", [](json& j) { remote(j)["url"] = "http://localhost"; },
       "远程网站要求 HTTPS；仅数字 loopback 开发地址允许 HTTP"},
      {"loopback http", [](json& j) { remote(j)["url"] = "http://127.0.0.1:8080/"; }, ""},
      {"credentials", [](json& j) { remote(j)["url"] = "https://u:p@example.com/"; },
       "远程网站必须使用没有内嵌凭据的有效 HTTPS URL"},
      {"storage", [](json& j) { remote(j)["storage"] = "memory"; }, "remoteWeb.storage 只支持 persistent 或 ephemeral"},
      {"origin with slash", [](json& j) { remote(j)["allowedOrigins"] = {"https://cdn.example.com/"}; }, ""},
      {"start origin again", [](json& j) { remote(j)["allowedOrigins"] = {"https://example.com"}; }, ""},
      {"origin with path", [](json& j) { remote(j)["allowedOrigins"] = {"https://cdn.example.com/x"}; },
       "remoteWeb.allowedOrigins 必须是精确 origin，不能包含路径、通配符或参数"},
      {"origin with query", [](json& j) { remote(j)["allowedOrigins"] = {"https://cdn.example.com/?a"}; },
       "remoteWeb.allowedOrigins 必须是精确 origin，不能包含路径、通配符或参数"},
      {"origin with fragment", [](json& j) { remote(j)["allowedOrigins"] = {"https://cdn.example.com#a"}; },
       "remoteWeb.allowedOrigins 必须是精确 origin，不能包含路径、通配符或参数"},
      {"wildcard origin", [](json& j) { remote(j)["allowedOrigins"] = {"https://*.example.com"}; },
       "remoteWeb.allowedOrigins 必须是精确 origin，不能包含路径、通配符或参数"},
      {"origins differing in case",
       [](json& j) { remote(j)["allowedOrigins"] = {"https://cdn.example.com", "https://CDN.example.com:443"}; },
       "remoteWeb.allowedOrigins 包含重复 origin"},
      {"no network permission", [](json& j) { j["permissions"] = json::array(); }, "远程网站应用必须声明 web.network"},
      {"spaced network permission", [](json& j) { j["permissions"] = {" web.network"}; },
       "远程网站应用仅支持 web.network 权限"},
      {"another permission", [](json& j) { j["permissions"] = {"web.network", "notification.send"}; },
       "远程网站应用仅支持 web.network 权限"},
  };
  for (const auto& c : cases) {
    json j = remoteApp();
    c.edit(j);
    EXPECT_EQ(parseError(j), c.want) << c.name;
  }
}

// A web app with the form-prefill profile and one target.
json prefillApp() {
  json j = webApp();
  j["capabilities"] = {{"browser", {{"profiles", {"form-prefill-v1"}},
                                    {"targets", {{{"id", "visa"}, {"url", "https://forms.example.com:443"}}}}}}};
  j["permissions"] = {"browser.form.prefill"};
  return j;
}

json targets(size_t n) {
  json out = json::array();
  for (size_t i = 0; i < n; ++i) out.push_back({{"id", "t" + std::to_string(i)}, {"url", "https://f.example.com/"}});
  return out;
}

TEST(BrowserAutomationRules, InOrder) {
  const std::string wildcard = "浏览器权限需要对应的宿主受控适配器声明，不支持通配权限";
  const std::string needsWeb = "浏览器自动填写需要 runtime.web 和对应的适配器权限";
  const std::string target = "浏览器目标必须有唯一 ID 和明确的 HTTPS 页面 URL";
  auto browser = [](json& j) -> json& { return j["capabilities"]["browser"]; };
  auto targetURL = [&](std::string url) {
    return [=](json& j) { browser(j)["targets"][0]["url"] = url; };
  };
  const std::vector<Case> cases = {
      {"valid", [](json&) {}, ""},
      {"wildcard permission", [](json& j) { j["permissions"].push_back("browser.*"); }, wildcard},
      {"permission without capability", [](json& j) { j.erase("capabilities"); }, wildcard},
      {"permission without profile",
       [&](json& j) { j["permissions"].push_back("browser.mdac.fill"); }, "浏览器权限缺少对应的受控适配器"},
      {"no profiles, permission kept", [&](json& j) { browser(j)["profiles"] = json::array(); },
       "浏览器权限缺少对应的受控适配器"},
      {"no profiles",
       [&](json& j) {
         browser(j)["profiles"] = json::array();
         j["permissions"] = json::array();
       },
       "浏览器自动填写需要有效的宿主适配器声明"},
      {"three profiles", [&](json& j) { browser(j)["profiles"] = {"form-prefill-v1", "mdac-registration-v1", "x"}; },
       "浏览器自动填写需要有效的宿主适配器声明"},
      {"profile twice", [&](json& j) { browser(j)["profiles"] = {"form-prefill-v1", "form-prefill-v1"}; }, needsWeb},
      {"without web runtime",
       [](json& j) {
         j["runtime"].erase("web");
         j["commands"] = {{"run", {{"executable", "x"}}}};
       },
       needsWeb},
      {"without the permission", [](json& j) { j["permissions"] = json::array(); }, needsWeb},
      {"old minimum", [](json& j) { j["minQuarnelVersion"] = "1.7.9"; }, "浏览器自动填写需要 minQuarnelVersion >= 1.8.0"},
      {"no targets", [&](json& j) { browser(j).erase("targets"); }, "通用表单预填需要声明 1 到 16 个固定页面目标"},
      {"16 targets", [&](json& j) { browser(j)["targets"] = targets(16); }, ""},
      {"17 targets", [&](json& j) { browser(j)["targets"] = targets(17); }, "通用表单预填需要声明 1 到 16 个固定页面目标"},
      {"mdac alone with a target",
       [&](json& j) {
         browser(j)["profiles"] = {"mdac-registration-v1"};
         j["permissions"] = {"browser.mdac.fill"};
       },
       "浏览器目标需要 form-prefill-v1"},
      {"mdac alone",
       [&](json& j) {
         browser(j) = {{"profiles", {"mdac-registration-v1"}}};
         j["permissions"] = {"browser.mdac.fill"};
       },
       ""},
      {"repeated target id", [&](json& j) { browser(j)["targets"].push_back(browser(j)["targets"][0]); }, target},
      {"bad target id", [&](json& j) { browser(j)["targets"][0]["id"] = "1st"; }, target},
      {"upper-case host", targetURL("https://Forms.example.com/"), target},
      {"plain http", targetURL("http://forms.example.com/"), target},
      {"wildcard in URL", targetURL("https://forms.example.com/*"), target},
      {"user information", targetURL("https://u@forms.example.com/"), target},
      {"too long", targetURL("https://forms.example.com/" + std::string(2030, 'a')), target},
      {"explicit 443", targetURL("https://forms.example.com:443/a?b=1"), ""},
  };
  for (const auto& c : cases) {
    json j = prefillApp();
    c.edit(j);
    EXPECT_EQ(parseError(j), c.want) << c.name;
  }
}

TEST(BrowserAutomation, AllowedProfilesAndTargets) {
  auto m = ParseManifest(prefillApp().dump());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(BrowserAutomationAllowed("form-prefill-v1", *m));
  EXPECT_FALSE(BrowserAutomationAllowed(" form-prefill-v1", *m));
  EXPECT_FALSE(BrowserAutomationAllowed("mdac-registration-v1", *m));

  auto visa = BrowserTarget("visa", *m);
  ASSERT_TRUE(visa);
  EXPECT_EQ(visa->id, "visa");
  EXPECT_EQ(visa->url, "https://forms.example.com/");
  EXPECT_FALSE(BrowserTarget("Visa", *m));
  EXPECT_FALSE(BrowserTarget("-x", *m));

  Manifest withQuery = *m;
  withQuery.capabilities->browser->targets[0].url = "https://forms.example.com:443/a%2Fb/c%20d?x=1#top";
  EXPECT_EQ(BrowserTarget("visa", withQuery)->url, "https://forms.example.com/a%2Fb/c%20d?x=1#top");
  withQuery.capabilities->browser->targets[0].url = "https://forms.example.com:8443";
  EXPECT_EQ(BrowserTarget("visa", withQuery)->url, "https://forms.example.com:8443/");

  Manifest noPermission = *m;
  noPermission.permissions.clear();
  EXPECT_FALSE(BrowserTarget("visa", noPermission));
}

}  // namespace
}  // namespace quarnel::packages

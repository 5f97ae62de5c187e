// Packages coming in through the application object on a real engine: dropped data (name
// checks, base64, a large package through the shell's streamed body with its password after
// it), the import dialog, and the market's app, skill and app-code installs against the
// python3 stand-in of the cloud API, which serves both the tickets and the package files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.h"
#include "app/operations/apps.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/strings.h"
#include "base/version.h"
#include "engine/engine.h"
#include "packages/installed_fixture.h"
#include "packages/package_manager.h"
#include "testlib/envelope_server.h"
#include "testlib/raw_client.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using packages::testing::AppSpec;
using quarnel::testing::EnvelopeServer;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

constexpr const char* kToken = "acct-secret-7f3d";

std::string fileHash(const std::string& path) { return SHA256Hex(ReadFile(path).value()); }

// A cloud envelope around data.
json envelope(const json& data) { return {{"code", 0}, {"message", "ok"}, {"data", data}}; }

class ImportMarketTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(std::string(fs::exists("/usr/bin/python3") ? "" : "python3 is not installed"));
    writeCanvasStateMCPOff(base());
    const std::string why = cloud_.Start(tmp_.Sub("requests.jsonl"));
    ASSERT_EQ(why, "");
    apiBase_.emplace("QUARNEL_API_BASE_URL", cloud_.baseURL());
    // The engine's signer reads this machine's identity from the base folder: packages signed
    // with it verify.
    identity_ = packages::testing::OwnIdentity(base());
    AppOptions options;
    makeApp(std::move(options));
    eng_ = app_->requireEngine().value();
  }
  void TearDown() override {
    if (shell_) shell_->Close();
    eng_.reset();
    AppOverEngineTest::TearDown();
  }

  // A package signed with this machine's identity.
  std::string signedPackage(const std::string& id, const std::string& version, const std::string& password = "") {
    AppSpec s;
    s.appId = id;
    s.name = "App " + id;
    s.version = version;
    const std::string out = tmp_.Sub("pkgs/" + id + "-" + version + (password.empty() ? "" : "-locked") + ".qnapp");
    fs::create_directories(tmp_.Sub("pkgs"));
    packages::testing::MakeSignedPackage(tmp_, out, identity_.privateKey, identity_.identity.keyId, s, password);
    return out;
  }

  // A plain ZIP app package: what the compatibility mode admits without a signature.
  std::string unsignedPackage(const std::string& id) {
    AppSpec s;
    s.appId = id;
    const std::string out = tmp_.Sub("pkgs/" + id + "-plain.qnapp");
    fs::create_directories(tmp_.Sub("pkgs"));
    packages::testing::MakeZip(tmp_, out, packages::testing::AppFiles(s));
    return out;
  }

  void startHeadless() {
    WriteFileOrDie(tmp_.Sub("frontend/index.html"), "<!doctype html><title>Quarnel</title>");
    HeadlessShellOptions options;
    options.frontend_dir = tmp_.Sub("frontend");
    options.streamed_operations = app_->StreamedBindings();
    auto shell = HeadlessShell::Start(options, ops_);
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    app_->startup(shell_.get());
  }

  // One call through the shell's /bind route, as the page makes it.
  net::ClientResponse bind(const std::string& op, const std::string& body) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(shell_->port()) + "/bind/" + op;
    req.body = body;
    req.timeout = 300s;
    req.headers.Set(kShellTokenHeader, shell_->token());
    auto res = net::DoRequest(req);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().text());
    return res ? *res : net::ClientResponse{};
  }

  bool installed(const std::string& id) { return eng_->Packages->Load(id).has_value(); }

  // Files left in <base>/tmp by the operations.
  std::vector<std::string> tempLeft() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base() + "/tmp", ec)) out.push_back(e.path().filename().string());
    return out;
  }

  // The recorded requests whose path contains the text.
  std::vector<json> requestsTo(const std::string& part) {
    std::vector<json> out;
    for (const auto& r : cloud_.Requests()) {
      if (r["path"].get<std::string>().find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  std::string errorOf(const Result<json>& r) { return r ? std::string() : r.error().text(); }

  EnvelopeServer cloud_;
  std::optional<ScopedEnv> apiBase_;
  ScopedEnv token_{"QUARNEL_ACCOUNT_TOKEN", kToken};
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv xdg_{"XDG_DATA_HOME", tmp_.Sub("xdg")};
  ScopedEnv compat_{"QUARNEL_QNAPP_COMPAT_MODE", std::nullopt};
  packages::ResolvedSigningIdentity identity_;
  std::shared_ptr<engine::Engine> eng_;
  std::unique_ptr<HeadlessShell> shell_;
};

// A market ticket over the shell's /bind route: the package is fetched from the API's host
// with the market User-Agent and no account token, checked against an upper-case hash and
// installed; the list shows it; the same app installed again while it runs loses its launch
// first.
TEST_F(ImportMarketTest, MarketInstallThroughBindInstallsListsAndClosesLaunches) {
  startHeadless();
  const std::string v1 = signedPackage("demo.app", "1.0.0");
  const std::string v2 = signedPackage("demo.app", "1.1.0");
  cloud_.Script(json::array({
      {{"path", "market/apps/demo.app/download-ticket"},
       {"json", envelope({{"download_url", "/files/demo-1.qnapp"}, {"package_sha256", ToUpper(fileHash(v1))}})}},
      {{"path", "/files/demo-1.qnapp"}, {"file", v1}},
  }));
  auto first = bind("MarketInstall", R"([" demo.app "])");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(ParseJSON(first.body).value()["result"]["appId"], "demo.app");

  const auto tickets = requestsTo("download-ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0]["headers"].value("Authorization", ""), std::string("Bearer ") + kToken);
  const auto downloads = requestsTo("/files/");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["method"], "GET");
  EXPECT_EQ(downloads[0]["headers"].value("User-Agent", ""), "Quarnel/" + EngineVersion() + " MarketInstaller");
  for (const auto& [k, v] : downloads[0]["headers"].items()) {
    EXPECT_NE(ToLower(k), "authorization");
    EXPECT_EQ(v.get<std::string>().find(kToken), std::string::npos) << k;
  }

  auto list = bind("AppsList", "[]");
  ASSERT_EQ(list.status, 200) << list.body;
  const json apps = ParseJSON(list.body).value()["result"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["appId"], "demo.app");
  EXPECT_EQ(apps[0]["version"], "1.0.0");

  auto launch = app_->AppsLaunch("demo.app");
  ASSERT_TRUE(launch) << launch.error().text();
  const std::string instance = (*launch)["instanceId"];
  ASSERT_TRUE(app_->liveLaunch(instance));

  cloud_.Script(json::array({
      {{"path", "market/apps/demo.app/download-ticket"},
       {"json", envelope({{"download_url", cloud_.baseURL() + "/files/demo-2.qnapp"}, {"package_sha256", fileHash(v2)}})}},
      {{"path", "/files/demo-2.qnapp"}, {"file", v2}},
  }));
  auto second = bind("MarketInstall", R"(["demo.app"])");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(ParseJSON(second.body).value()["result"]["version"], "1.1.0");
  EXPECT_FALSE(app_->liveLaunch(instance));
  EXPECT_TRUE(tempLeft().empty());
}

// Market app tickets that must install nothing: each refusal, and no temporary file after any.
TEST_F(ImportMarketTest, MarketAppRefusalsAndTheUnsignedRule) {
  const std::string good = signedPackage("ok.app", "1.0.0");
  const std::string locked = signedPackage("locked.app", "1.0.0", "secret-pass");
  const std::string plain = unsignedPackage("plain.app");
  struct Case {
    std::string name;
    json ticket;        // the ticket's data
    std::string file;   // served at /files/pkg; "" for a 404
    std::string appId;  // the app the package holds
    std::string error;  // "" for an install
    bool compat = false;
    bool fetches = true;  // the address gets as far as a download
  } cases[] = {
      {"no hash, signed", {{"download_url", "/files/pkg"}}, good, "ok.app", ""},
      {"hash mismatch", {{"download_url", "/files/pkg"}, {"package_sha256", std::string(64, 'a')}}, good, "ok.app",
       kMarketAppHashMismatch},
      {"404", {{"download_url", "/files/pkg"}}, "", "ok.app", "下载失败（404）"},
      {"password", {{"download_url", "/files/pkg"}, {"package_sha256", fileHash(locked)}}, locked, "locked.app",
       kMarketAppNeedsPassword},
      {"unsigned without hash under compat", {{"download_url", "/files/pkg"}}, plain, "plain.app", kMarketAppHashMismatch,
       true},
      {"unparsable address", {{"download_url", "http://[::1/x"}}, good, "ok.app", kMarketDownloadURLInvalid, false, false},
      {"other scheme", {{"download_url", "ftp://127.0.0.1/x"}}, good, "ok.app", "仅支持打开 http 或 https 链接", false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> compat;
    if (c.compat) compat.emplace("QUARNEL_QNAPP_COMPAT_MODE", "dev");
    json script = json::array({{{"path", "download-ticket"}, {"json", envelope(c.ticket)}}});
    if (c.fetches && !c.file.empty()) script.push_back({{"path", "/files/pkg"}, {"file", c.file}});
    if (c.fetches && c.file.empty()) script.push_back({{"path", "/files/pkg"}, {"status", 404}, {"body", "gone"}});
    cloud_.Script(script);
    auto got = call("MarketInstall", json::array({"some.app"}));
    EXPECT_EQ(errorOf(got), c.error);
    EXPECT_EQ(installed(c.appId), c.error.empty());
    if (c.error.empty()) {
      ASSERT_TRUE(call("AppsRemove", json::array({c.appId})));
    }
    EXPECT_TRUE(tempLeft().empty());
  }
  // With a matching hash the same unsigned package goes in under the compatibility mode.
  {
    ScopedEnv mode("QUARNEL_QNAPP_COMPAT_MODE", "dev");
    cloud_.Script(json::array({
        {{"path", "download-ticket"}, {"json", envelope({{"download_url", "/files/pkg"}, {"package_sha256", fileHash(plain)}})}},
        {{"path", "/files/pkg"}, {"file", plain}},
    }));
    auto got = call("MarketInstall", json::array({"plain.app"}));
    EXPECT_EQ(errorOf(got), "");
    EXPECT_TRUE(installed("plain.app"));
  }
  EXPECT_EQ(errorOf(call("MarketInstall", json::array({"  "}))), kMarketAppIDEmpty);
}

// Skills: the id trimmed and lower-cased, the engine version floor, the 64 MiB limit counted
// on the bytes received, the hash that must be there, then the install and its removal.
TEST_F(ImportMarketTest, MarketSkillLimitsHashAndInstall) {
  const std::string exact = tmp_.Sub("exact.bin"), over = tmp_.Sub("over.bin");
  {
    std::ofstream(exact, std::ios::binary).seekp(kMarketSkillLimit - 1).put('\0');
    std::ofstream(over, std::ios::binary).seekp(kMarketSkillLimit).put('\0');
  }
  ASSERT_EQ(fs::file_size(exact), kMarketSkillLimit);
  const std::string skill = tmp_.Sub("skill.zip");
  packages::testing::MakeZip(tmp_, skill, {{"foo/SKILL.md", "---\nname: foo\ndescription: a skill\n---\n# Foo\n"}});

  struct Case {
    std::string name;
    json ticket;
    std::string file;
    std::string error;     // expected error; "" for an install
    bool notThese = false;  // the error only must not be the size or hash refusal
    bool fetches = true;    // the check before the download lets it through
  } cases[] = {
      {"newer program needed", {{"download_url", "/files/s"}, {"min_engine_version", "9.0.0"}}, skill,
       "当前 Quarnel 版本过低，需要 9.0.0 或更高版本", false, false},
      {"one byte over", {{"download_url", "/files/s"}, {"package_sha256", fileHash(over)}}, over, kMarketSkillTooLarge},
      {"exactly 64 MiB", {{"download_url", "/files/s"}, {"package_sha256", fileHash(exact)}}, exact, "", true},
      {"no hash", {{"download_url", "/files/s"}}, skill, kMarketSkillHashMismatch},
      {"wrong hash", {{"download_url", "/files/s"}, {"package_sha256", fileHash(exact)}}, skill, kMarketSkillHashMismatch},
      {"installs", {{"download_url", "/files/s"}, {"package_sha256", ToUpper(fileHash(skill))}, {"name", "Foo"}, {"version", "1.0"}},
       skill, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = json::array({{{"path", "market/skills/foo/download-ticket"}, {"json", envelope(c.ticket)}}});
    if (c.fetches) script.push_back({{"path", "/files/s"}, {"file", c.file}});
    cloud_.Script(script);
    auto got = call("MarketInstallSkill", json::array({" Foo "}));
    if (c.notThese) {
      EXPECT_NE(errorOf(got), kMarketSkillTooLarge);
      EXPECT_NE(errorOf(got), kMarketSkillHashMismatch);
    } else {
      EXPECT_EQ(errorOf(got), c.error);
    }
    EXPECT_TRUE(tempLeft().empty());
    if (c.error.empty() && !c.notThese) {
      ASSERT_TRUE(got);
      bool listed = false;
      for (const auto& s : (*got)["globalSkills"]) listed = listed || s["id"] == "global:market__foo";
      EXPECT_TRUE(listed) << got->dump();
    }
  }
  auto removed = call("MarketUninstallSkill", json::array({"foo"}));
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(errorOf(call("MarketUninstallSkill", json::array({"foo"}))), "市场 Skill 未安装: foo");
  EXPECT_EQ(errorOf(call("MarketInstallSkill", json::array({" "}))), kMarketSkillIDEmpty);
}

// App codes: the resolve goes without the account token; an unresolved code logs nothing;
// every later failure logs "install_start" and one "install_failed" with its reason; success
// logs "install_success"; a failing log endpoint changes nothing.
TEST_F(ImportMarketTest, AppCodeInstallAndItsLog) {
  const std::string good = signedPackage("code.app", "1.0.0");
  const std::string newer = signedPackage("code.app", "1.1.0");
  const std::string locked = signedPackage("codelocked.app", "1.0.0", "pw-123456");
  auto resolve = [&](const std::string& url, const std::string& hash) {
    json data = {{"app_code_id", "ac-1"}, {"code", "CODE42"}, {"package_url", url}};
    if (!hash.empty()) data["package_sha256"] = hash;
    return json{{"path", "market/app-codes/resolve"}, {"json", envelope(data)}};
  };
  struct Case {
    std::string name;
    json script;
    std::string error;
    std::vector<std::pair<std::string, std::string>> log;  // action, reason
  } cases[] = {
      {"unresolved",
       json::array({{{"path", "market/app-codes/resolve"}, {"status", 404}, {"json", {{"code", 40401}, {"message", "应用码不存在"}}}}}),
       "应用码不存在",
       {}},
      {"unparsable address", json::array({resolve("http://[::1/x", "")}), kMarketDownloadURLInvalid,
       {{"install_start", ""}, {"install_failed", kMarketDownloadURLInvalid}}},
      {"other scheme", json::array({resolve("ftp://127.0.0.1/x", "")}), "仅支持打开 http 或 https 链接",
       {{"install_start", ""}, {"install_failed", "仅支持打开 http 或 https 链接"}}},
      {"404", json::array({resolve("/files/c", ""), {{"path", "/files/c"}, {"status", 404}}}), "下载失败（404）",
       {{"install_start", ""}, {"install_failed", "下载失败（404）"}}},
      {"mismatch", json::array({resolve("/files/c", std::string(64, 'b')), {{"path", "/files/c"}, {"file", good}}}),
       kMarketAppHashMismatch, {{"install_start", ""}, {"install_failed", kMarketAppHashMismatch}}},
      {"password", json::array({resolve("/files/c", fileHash(locked)), {{"path", "/files/c"}, {"file", locked}}}),
       kAppCodeNeedsPassword, {{"install_start", ""}, {"install_failed", kAppCodeNeedsPassword}}},
      {"installs", json::array({resolve("/files/c", ToUpper(fileHash(good))), {{"path", "/files/c"}, {"file", good}}}), "",
       {{"install_start", ""}, {"install_success", ""}}},
      {"log endpoint failing",
       json::array({resolve("/files/c", fileHash(newer)), {{"path", "/files/c"}, {"file", newer}},
                    {{"path", "install-log"}, {"status", 500}, {"body", "down"}},
                    {{"path", "install-log"}, {"status", 500}, {"body", "down"}}}),
       "",
       {{"install_start", ""}, {"install_success", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = requestsTo("install-log").size();
    cloud_.Script(c.script);
    auto got = call("MarketInstallByCode", json::array({" CODE42 "}));
    EXPECT_EQ(errorOf(got), c.error);
    const auto logs = requestsTo("install-log");
    ASSERT_EQ(logs.size() - before, c.log.size());
    for (size_t i = 0; i < c.log.size(); ++i) {
      const json body = ParseJSON(logs[before + i]["body"].get<std::string>()).value();
      EXPECT_EQ(body.value("action", ""), c.log[i].first);
      EXPECT_EQ(body.value("reason", ""), c.log[i].second);
      EXPECT_EQ(body.value("app_code_id", ""), "ac-1");
      EXPECT_EQ(body.value("client_version", ""), EngineVersion());
      EXPECT_EQ(body.value("machine_id", "").size(), 64u);
    }
    EXPECT_TRUE(tempLeft().empty());
  }
  EXPECT_TRUE(installed("code.app"));
  EXPECT_FALSE(installed("codelocked.app"));
  for (const auto& r : requestsTo("market/app-codes/")) {
    EXPECT_FALSE(r["headers"].contains("Authorization")) << r.dump();
    EXPECT_EQ(r["body"].get<std::string>().find(kToken), std::string::npos);
  }
  const json resolved = ParseJSON(requestsTo("resolve").back()["body"].get<std::string>()).value();
  EXPECT_EQ(resolved.value("code", ""), "CODE42");
  EXPECT_EQ(errorOf(call("MarketInstallByCode", json::array({"  "}))), kMarketAppCodeEmpty);
}

// Dropped files: the name rules, data that is not base64, a preview and an import of the
// same data, the password of a locked package.
TEST_F(ImportMarketTest, DroppedDataNamesDataAndPassword) {
  const std::string data = Base64Encode(ReadFile(signedPackage("drop.app", "1.0.0")).value());
  const std::string locked = Base64Encode(ReadFile(signedPackage("droplocked.app", "2.0.0", "open-sesame")).value());
  struct Case {
    std::string file;
    std::string data;
    std::string error;
  } cases[] = {
      {"  ", data, kImportFileNameEmpty},
      {"a.qnapp ", data, kImportOnlyQNApp},
      {"a.zip", data, kImportOnlyQNApp},
      {"a.qnapp", "not base64!", kImportDataInvalid},
      {"A.QNAPP", data, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto preview = call("AppsPreviewImportData", json::array({c.file, c.data}));
    EXPECT_EQ(errorOf(preview), c.error);
    if (preview) {
      EXPECT_EQ((*preview)["appId"], "drop.app");
    }
    auto got = call("AppsImportData", json::array({c.file, c.data, ""}));
    EXPECT_EQ(errorOf(got), c.error);
    EXPECT_EQ(installed("drop.app"), c.error.empty());
    EXPECT_TRUE(tempLeft().empty());
  }
  auto asks = call("AppsPreviewImportData", json::array({"l.qnapp", locked}));
  ASSERT_TRUE(asks) << asks.error().text();
  EXPECT_EQ((*asks)["requiresPassword"], true);
  EXPECT_FALSE(call("AppsImportData", json::array({"l.qnapp", locked, "wrong-one"})));
  EXPECT_FALSE(installed("droplocked.app"));
  auto opened = call("AppsImportData", json::array({"l.qnapp", locked, "open-sesame"}));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ((*opened)["version"], "2.0.0");
  EXPECT_TRUE(tempLeft().empty());
}

// A package larger than an ordinary call's body, dropped through the shell: its text is
// decoded into the temporary file as it arrives, and the password after it opens it.
TEST_F(ImportMarketTest, LargeDroppedPackageThroughTheStreamedBody) {
  startHeadless();
  AppSpec s;
  s.appId = "big.app";
  s.name = "Big";
  s.version = "1.0.0";
  // Random bytes do not compress: the package stays near 52 MiB, its text near 70 MiB.
  s.files["blob.bin"] = std::string(52 << 20, '\0');
  {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    rnd.read(s.files["blob.bin"].data(), static_cast<std::streamsize>(s.files["blob.bin"].size()));
  }
  const std::string pkg = tmp_.Sub("big.qnapp");
  packages::testing::MakeSignedPackage(tmp_, pkg, identity_.privateKey, identity_.identity.keyId, s, "big-secret");
  s.files.clear();
  std::string text = Base64Encode(ReadFile(pkg).value());
  ASSERT_GT(text.size(), kShellBodyLimit);
  std::string body = json::array({"Big.qnapp", text, "big-secret"}).dump();
  text.clear();
  auto res = bind("AppsImportData", body);
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 500);
  EXPECT_EQ(ParseJSON(res.body).value()["result"]["appId"], "big.app");
  EXPECT_TRUE(installed("big.app"));
  EXPECT_TRUE(tempLeft().empty());

  // The trailing password must be there and be a string; the refusal leaves nothing behind.
  auto missing = bind("AppsImportData", R"(["x.qnapp", "QUJD"])");
  EXPECT_EQ(missing.status, 400) << missing.body;
  EXPECT_NE(missing.body.find("expected 3 arguments, got 2"), std::string::npos) << missing.body;
  auto refusedName = bind("AppsPreviewImportData", R"(["x.txt", "QUJD"])");
  EXPECT_EQ(refusedName.status, 500);
  EXPECT_NE(refusedName.body.find(kImportOnlyQNApp), std::string::npos) << refusedName.body;
  EXPECT_TRUE(tempLeft().empty());
}

// 200 MiB of dropped data sent through a raw connection: the temporary package grows while
// the body is still arriving (the text is decoded straight into it, never held), the answer
// is the preview's own refusal of bytes that are no package, and the file is gone after it.
TEST_F(ImportMarketTest, DroppedTextIsDecodedIntoTheFileAsItArrives) {
  startHeadless();
  const size_t textBytes = (size_t(200) << 20) / 3 * 4;  // base64 "A"s: zero bytes
  const std::string head = R"(["big.qnapp", ")";
  const std::string tail = R"("])";
  quarnel::testing::RawClient raw(shell_->port());
  ASSERT_TRUE(raw.connected());
  ASSERT_TRUE(raw.Send("POST /bind/AppsPreviewImportData HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(shell_->port()) +
                       "\r\nContent-Type: application/json\r\n" + kShellTokenHeader + ": " + shell_->token() +
                       "\r\nContent-Length: " + std::to_string(head.size() + textBytes + tail.size()) + "\r\n\r\n" + head));
  const std::string chunk(4 << 20, 'A');
  size_t sent = 0;
  auto sendText = [&](size_t upTo) {
    while (sent < upTo) {
      const size_t n = std::min(chunk.size(), upTo - sent);
      ASSERT_TRUE(raw.Send(std::string_view(chunk).substr(0, n)));
      sent += n;
    }
  };
  sendText(textBytes / 2);
  // Half the text sent: its bytes are already in the temporary package.
  const uint64_t halfBytes = textBytes / 2 / 4 * 3;
  uintmax_t seen = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < deadline;) {
    auto left = tempLeft();
    if (left.size() == 1) {
      std::error_code ec;
      seen = fs::file_size(base() + "/tmp/" + left[0], ec);
      if (seen + (8u << 20) >= halfBytes) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(seen + (8u << 20), halfBytes);
  sendText(textBytes);
  ASSERT_TRUE(raw.Send(tail));
  ASSERT_TRUE(raw.ReadUntil("\r\n\r\n", 120s)) << raw.received();
  EXPECT_TRUE(HasPrefix(raw.received(), "HTTP/1.1 500")) << raw.received();
  EXPECT_TRUE(tempLeft().empty());
}

// The import dialog: its title and filter, a cancelled choice, and the chosen package imported
// with the password.
TEST(AppImportDialog, CancelledAndChosen) {
  quarnel::testing::TempDir tmp;
  ScopedEnv home("HOME", tmp.Sub("home"));
  ScopedEnv compat("QUARNEL_QNAPP_COMPAT_MODE", std::nullopt);
  writeCanvasStateMCPOff(tmp.Sub("base"));
  auto identity = packages::testing::OwnIdentity(tmp.Sub("base"));
  AppSpec s;
  s.appId = "dialog.app";
  const std::string pkg = tmp.Sub("dialog.qnapp");
  packages::testing::MakeSignedPackage(tmp, pkg, identity.privateKey, identity.identity.keyId, s, "pw-abcdef");
  auto app = NewApp("", {}, AppOptions{realEngineAt(tmp.Sub("base"))});
  TestShell shell;
  app->startup(&shell);
  auto ops = app->Bindings();

  auto cancelled = ops["AppsImportDialog"](json::array({""}));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), kImportCancelled);
  {
    std::lock_guard lock(shell.mu);
    ASSERT_EQ(shell.asked.size(), 1u);
    EXPECT_EQ(shell.asked[0].options.title, kImportDialogTitle);
    ASSERT_EQ(shell.asked[0].options.filters.size(), 1u);
    EXPECT_EQ(shell.asked[0].options.filters[0].pattern, "*.qnapp");
    shell.answers.push_back(pkg);
    shell.answers.push_back(pkg);
  }
  EXPECT_EQ(ops["AppsPickImportFile"](json::array()).value(), pkg);
  auto got = ops["AppsImportDialog"](json::array({"pw-abcdef"}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["appId"], "dialog.app");
  app->shutdown();
}

TEST(MarketDownloadAddress, ResolvedAgainstTheBase) {
  struct {
    std::string base, ref, want, error;
  } cases[] = {
      {" https://api.example.test/v1/ ", "/files/a.qnapp?t=1", "https://api.example.test/files/a.qnapp?t=1", ""},
      {"https://api.example.test/v1/", "files/a.qnapp", "https://api.example.test/v1/files/a.qnapp", ""},
      {"https://api.example.test", " https://cdn.example.test/x.qnapp ", "https://cdn.example.test/x.qnapp", ""},
      {"https://api.example.test", "//cdn.example.test/y", "https://cdn.example.test/y", ""},
      {"https://api.example.test", "http://[::1", "", kMarketDownloadURLInvalid},
      {"", "/x", "", "链接不能为空"},
      {"ftp://api.example.test", "/x", "", "仅支持打开 http 或 https 链接"},
  };
  for (const auto& c : cases) {
    auto got = resolveMarketDownloadURL(c.base, c.ref);
    EXPECT_EQ(got ? *got : got.error().text(), c.error.empty() ? c.want : c.error) << c.base << " + " << c.ref;
  }
  EXPECT_TRUE(marketHashMatches(" ABCdef ", "abcdef"));
  EXPECT_FALSE(marketHashMatches("", "abcdef"));
}

}  // namespace
}  // namespace quarnel::app

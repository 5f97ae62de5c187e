// The cloud API client against the python3 envelope server: the envelope, limits, requests
// of every endpoint, retries, the launch-ticket rule and the local fallback's owner check.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/net/url.h"
#include "cloud/cloud_api.h"
#include "testlib/envelope_server.h"
#include "testlib/test_support.h"

namespace quarnel::cloud {
namespace {

using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::EnvelopeServer;

// Records the waits and returns at once.
class RecordingClock : public Clock {
 public:
  // Real time is returned; only the sleeping is faked.
  SystemTime Now() override { return std::chrono::system_clock::now(); }
  // Returning true reports a completed wait, so a retry loop goes on to its next attempt without
  // spending the time. The stop token is ignored. Waits are stored in milliseconds to compare
  // directly with values such as 180 ms.
  bool SleepFor(Duration d, std::stop_token) override {
    std::lock_guard lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return true;
  }
  // Returns a copy made under the lock, so the caller can compare it without holding mu_.
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// A loopback port with nothing listening on it.
int closedPort() {
  // The zeroed sin_port makes bind pick a free port. The socket is never put into listening state
  // and is closed before returning, so a connection to that port is refused. The number is not
  // reserved afterwards, so callers use it straight away.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Every test gets its own server, request log, clock and client, so request counts and recorded
// waits start at zero. The client is declared last and is therefore destroyed first, before the
// clock it was given by pointer and the server it talks to.
class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(server.Start(dir.Sub("requests.jsonl")));
    // This version string comes back in the expected request bodies as client_version, so changing
    // it here means changing those too.
    client = NewCloudAPIClient(server.baseURL(), "1.8.2");
    client->setClock(&clock);
  }

  // An ASSERT macro cannot be used in a function that returns a value, so an empty log is recorded
  // as a failure and an empty object is returned, which callers can still index.
  json lastRequest() {
    auto all = server.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::object() : all.back();
  }

  TempDir dir;
  EnvelopeServer server;
  RecordingClock clock;
  std::shared_ptr<CloudAPIClient> client;
};

TEST_F(CloudClientTest, EnvelopeOutcomes) {
  // The page is built to need both treatments: runs of blanks, tabs and line breaks to collapse,
  // and more than 400 bytes so that it still exceeds the 160-character limit after collapsing.
  std::string page = "<html>\n  <head><title>502 Bad Gateway</title></head>\n<body>\t";
  while (page.size() < 400) page += "upstream   unavailable ";
  page += "</body></html>";
  // Scripted answers are handed out one per request in this order, so the calls below must keep
  // the same order, and adding a call means adding an answer at the matching place.
  server.Script(json::array({
      {{"status", 200}, {"json", {{"code", 7}, {"message", " expired "}, {"data", nullptr}}}},
      {{"status", 503}, {"json", {{"code", 0}, {"message", ""}}}},
      {{"status", 502}, {"body", page}, {"contentType", "text/html"}},
      {{"status", 500}, {"body64", Base64Encode(std::string("bad \xff\xfe bytes"))}, {"contentType", "text/plain"}},
      {{"status", 200}, {"json", {{"code", 0}, {"data", "a string"}}}},
      {{"status", 200}, {"json", {{"code", 0}, {"data", {{"extra", 1}}}}}},
  }));

  // A refusal inside a 200 answer.
  auto st = client->requestJSON("POST", "/x", "", nullptr, decodeUnusedAnswer);
  // HTTP 200 is not enough for success: the envelope's code 7 makes the call fail. The message "
  // expired " is trimmed before it becomes the error text.
  ASSERT_FALSE(st);
  auto refused = AsCloudAPIError(st.error());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->StatusCode, 200);
  EXPECT_EQ(refused->Code, 7);
  EXPECT_EQ(refused->Message, "expired");
  EXPECT_EQ(st.error().text(), "expired");

  // An empty message: the status text.
  st = client->requestJSON("POST", "/x", "", nullptr, decodeUnusedAnswer);
  // The reverse case: code 0 does not rescue a 503. With no message to show, the text is built
  // from the status number and its standard phrase.
  ASSERT_FALSE(st);
  ASSERT_TRUE(AsCloudAPIError(st.error()));
  EXPECT_EQ(AsCloudAPIError(st.error())->StatusCode, 503);
  EXPECT_EQ(st.error().text(), "503 Service Unavailable");

  // A proxy's HTML page: not JSON, with the status and the collapsed, cut page.
  st = client->requestJSON("POST", "/x", "", nullptr, decodeUnusedAnswer);
  ASSERT_FALSE(st);
  // Without an envelope there is no service code to report, so the error is not a CloudAPIError.
  // Callers can tell a refusal by the service from a broken answer this way.
  EXPECT_FALSE(AsCloudAPIError(st.error()));
  const std::string& text = st.error().text();
  EXPECT_TRUE(text.find("502 Bad Gateway (Content-Type: text/html; Body: <html> <head><title>") != std::string::npos)
      << text;
  EXPECT_TRUE(HasSuffix(text, "…)")) << text;
  EXPECT_EQ(text.find("  "), std::string::npos) << text;
  // Cuts out just the shown body: skip the 6 bytes of "Body: ", then drop the closing mark by its
  // byte length, which is 4 because the ellipsis takes 3 bytes in UTF-8. What remains is counted
  // rune by rune, since the limit of 160 is in characters.
  std::string shown = text.substr(text.find("Body: ") + 6);
  shown.resize(shown.size() - std::string("…)").size());
  size_t runes = 0;
  for (std::string_view rest(shown); !rest.empty(); ++runes) rest.remove_prefix(DecodeRune(rest).size);
  EXPECT_EQ(runes, 160u);

  // Invalid UTF-8 in the page stays out of the error text.
  st = client->requestJSON("POST", "/x", "", nullptr, decodeUnusedAnswer);
  ASSERT_FALSE(st);
  // Each invalid byte is replaced by its own U+FFFD, so \xff\xfe appears as two of them, EF BF BD
  // twice, and the text around them is kept.
  EXPECT_TRUE(ValidUTF8(st.error().text()));
  EXPECT_NE(st.error().text().find("Body: bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"), std::string::npos) << st.error().text();

  // "data" where the answer is not used: a string is an error, an object is not.
  EXPECT_FALSE(client->RespondOfficialMCPRequest("t", OfficialMCPRespondRequest{}));
  // An unknown key such as "extra" does no harm here; only the kind of the value is checked.
  EXPECT_TRUE(client->RespondOfficialMCPRequest("t", OfficialMCPRespondRequest{}));
}

TEST_F(CloudClientTest, AnswerSizeLimits) {
  // The first two sizes sit on either side of the ordinary limit of 1 MiB: 1048576 bytes pass and
  // 1048577 fail. The third, 10 MiB, is far over that limit and passes only because it answers a
  // pull.
  server.Script(json::array({
      {{"bodySize", 1048576}},
      {{"bodySize", 1048577}},
      {{"bodySize", 10 * 1048576}},
  }));
  EXPECT_TRUE(client->requestJSON("POST", "/x", "", nullptr, decodeUnusedAnswer));
  auto st = client->requestJSON("POST", "/x", "", nullptr, decodeUnusedAnswer);
  ASSERT_FALSE(st);
  // The limit itself appears in the error text, so a reader of the log can tell an oversized
  // answer from a broken one.
  EXPECT_NE(st.error().text().find("1048576"), std::string::npos) << st.error().text();
  // The pull takes up to 16 MiB.
  auto pulled = client->PullOfficialMCPRequest("t", OfficialMCPPullRequest{});
  EXPECT_TRUE(pulled) << pulled.error().text();
}

TEST_F(CloudClientTest, HeadersPathsAndArgumentChecks) {
  // Blank token: no Authorization; a GET carries no Content-Type.
  ASSERT_TRUE(client->GetOfficialMCPStatus("  ", " dev 1 ", ""));
  json r = lastRequest();
  EXPECT_FALSE(r["headers"].contains("Authorization"));
  EXPECT_FALSE(r["headers"].contains("Content-Type"));
  EXPECT_EQ(r["method"], "GET");
  // The device id is trimmed inside its blanks first, and the inner one becomes "+" as query
  // strings allow. The empty client kind is left out altogether.
  EXPECT_EQ(r["path"], "/api/v1/quarnel/mcp/official/status?device_id=dev+1");

  // The token is trimmed as well, and with no parameters left the path carries no "?" at the end.
  ASSERT_TRUE(client->GetOfficialMCPStatus(" t ", "", ""));
  r = lastRequest();
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer t");
  EXPECT_EQ(r["path"], "/api/v1/quarnel/mcp/official/status");

  ASSERT_TRUE(client->GetOfficialMCPStatus("t", "d", "desktop"));
  // Parameters are written in key order, not argument order, so client_kind precedes device_id.
  EXPECT_EQ(lastRequest()["path"], "/api/v1/quarnel/mcp/official/status?client_kind=desktop&device_id=d");

  ASSERT_TRUE(client->CreateMarketDownloadTicket("t", "my app/1"));
  r = lastRequest();
  // A path segment is escaped differently from a query: the blank becomes %20, and the slash
  // becomes %2F so that "my app/1" remains one segment instead of adding a level to the path.
  EXPECT_EQ(r["path"], "/api/v1/quarnel/market/apps/my%20app%2F1/download-ticket");
  EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(r["body"], R"({"client_version":"1.8.2"})");

  ASSERT_TRUE(client->CheckClientUpdate(" linux ", ""));
  // Unlike the status query, this one keeps an empty parameter: current_version is sent with no
  // value.
  EXPECT_EQ(lastRequest()["path"], "/api/v1/quarnel/client/update?current_version=&platform=linux");

  // Blank arguments are refused before anything is sent.
  const size_t sent = server.Requests().size();
  struct Check {
    Status st;
    std::string want;
  };
  // The calls return different result types. This drops the value and keeps only success or the
  // error, so that they fit into one table.
  auto asStatus = [](auto r) { return r ? Ok() : Status(Fail(r.error())); };
  // The calls run while this list is being built, not in the loop below. The request count was
  // taken before it, so an unchanged count at the end shows that the checks come ahead of any
  // sending.
  const std::vector<Check> checks = {
      {asStatus(client->CreateMarketDownloadTicket("t", "  ")), "appId 不能为空"},
      {asStatus(client->CreateMarketSkillDownloadTicket("t", "")), "skillId 不能为空"},
      {asStatus(client->ResolveMarketAppCode(" \t", "zh-CN", "1", "m")), "应用码不能为空"},
      {client->RecordMarketAppCodeInstallLog("id", "c", " ", "", "", "", ""), "action 不能为空"},
  };
  for (const auto& c : checks) {
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().text(), c.want);
  }
  EXPECT_EQ(server.Requests().size(), sent);
}

// Three lists run in parallel: the scripted answers, the calls and the wanted requests, 16 of
// each. An endpoint added to one must be added at the same position in the others, or every later
// pair is shifted.
TEST_F(CloudClientTest, EveryEndpointSendsItsRequestAndDecodesItsAnswer) {
  const json status = {{"enabled", true}, {"device_online", true}, {"server_url", "https://r/mcp"},
                       {"healthy_channels", 2}, {"reconnect_count", 3}, {"transport_mode", "ws"}};
  const json ticket = {{"download_url", "https://d/x.qnapp"}, {"filename", "x.qnapp"}, {"package_sha256", "ab"},
                       {"version", "1.0.0"}, {"min_engine_version", "1.0"}, {"expires_at", "2026-01-01T00:00:00Z"}};
  const json discovery = {{"protocol", "p1"}, {"kind", "desktop"}, {"code", "123456"}, {"instance_id", "i"},
                          {"host", "10.0.0.2"}, {"hosts", {"10.0.0.2"}}, {"port", 21853}, {"session_id", "s"},
                          {"token", "k"}, {"expires_at", "e"}};
  // Wraps data in a success envelope. A null data serves the calls that expect nothing back, such
  // as respond and revoke.
  auto ok = [](const json& data) { return json{{"json", {{"code", 0}, {"message", "ok"}, {"data", data}}}}; };
  server.Script(json::array({
      ok(ticket), ok(ticket), ok(status), ok(status), ok(status), ok(status), ok(status),
      ok({{"request",
           {{"id", "r1"}, {"method", "POST"}, {"path", "/mcp"}, {"headers", {{"Accept", {"a", "b"}}}},
            {"body", Base64Encode("{}")}, {"deadline_unix_ms", 1700000000000LL}}},
          {"cancel_request_ids", {"r0"}}}),
      ok(nullptr),
      ok({{"app_code_id", "ac"}, {"code", "C1"}, {"name_i18n", {{"en-US", "App"}}}, {"package_url", "https://p"},
          {"package_size", 42}}),
      ok(nullptr), ok(discovery), ok(discovery), ok(nullptr),
      ok({{"platform", " linux "}, {"current_version", "1.0"}, {"available", true}, {"latest_version", " 2.0 "},
          {"size", 99}, {"download_base_url", " https://u "}}),
      ok({{"ticket", "tk"}, {"launch_url", "https://l"}, {"expires_at", "x"}}),
  }));

  auto t1 = client->CreateMarketDownloadTicket("tok", "app.one");
  ASSERT_TRUE(t1) << t1.error().text();
  EXPECT_EQ(t1->downloadURL, "https://d/x.qnapp");
  EXPECT_EQ(t1->minEngineVersion, "1.0");
  ASSERT_TRUE(client->CreateMarketSkillDownloadTicket("tok", "skill.one"));

  OfficialMCPEnableRequest enable;
  enable.deviceID = "dev";
  // Setting the field to an empty string still sends it: the enable and rotate bodies contain
  // "workspace_id":"". The disable call below passes an empty argument instead, and there the key
  // is left out.
  enable.workspaceID = "";
  enable.localMCPPort = 20777;
  auto s1 = client->EnableOfficialMCP("tok", enable);
  ASSERT_TRUE(s1) << s1.error().text();
  EXPECT_TRUE(s1->enabled);
  EXPECT_EQ(s1->healthyChannels, 2);
  ASSERT_TRUE(client->DisableOfficialMCP("tok", "dev", ""));
  ASSERT_TRUE(client->RotateOfficialMCPToken("tok", enable));
  ASSERT_TRUE(client->GetOfficialMCPStatus("tok", "dev", "desktop"));
  OfficialMCPHeartbeatRequest hb;
  hb.deviceID = "dev";
  hb.localMCPRunning = true;
  hb.activeRequestCount = 2;
  hb.heartbeatAt = "now";
  ASSERT_TRUE(client->HeartbeatOfficialMCP("tok", hb));
  OfficialMCPPullRequest pull;
  // The heartbeat is nested in the struct but flat in the request: its fields stand beside
  // wait_seconds in the pull body, not in an object of their own.
  pull.heartbeat = hb;
  pull.waitSeconds = 25;
  pull.cloudOAuthCapable = true;
  auto pulled = client->PullOfficialMCPRequest("tok", pull);
  ASSERT_TRUE(pulled) << pulled.error().text();
  // Must be checked before the fields are read, since the request is optional. Its body travels as
  // base64 and arrives decoded, here as "{}".
  ASSERT_TRUE(pulled->request);
  EXPECT_EQ(pulled->request->body, "{}");
  EXPECT_EQ(pulled->request->headers.at("Accept"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pulled->request->deadlineUnixMs, 1700000000000LL);
  EXPECT_EQ(pulled->cancelRequestIDs, std::vector<std::string>{"r0"});
  OfficialMCPRespondRequest respond;
  respond.requestID = "r1";
  respond.statusCode = 200;
  // X-B is listed first on purpose: the body is expected with the names sorted, Content-Type ahead
  // of X-B.
  respond.headers = {{"X-B", {"2"}}, {"Content-Type", {"application/json"}}};
  // Sent as base64, so "ok" appears as "b2s=" in the expected body.
  respond.body = "ok";
  respond.implicitCanvasID = true;
  // The two empty times in the middle are omitted from the JSON; only local_started_at and
  // local_finished_at are written.
  respond.trace = OfficialMCPRespondTrace{"t0", "", "", "t1"};
  ASSERT_TRUE(client->RespondOfficialMCPRequest("tok", respond));
  // The leading blank matters: the code is tested for being blank but sent as given, so the body
  // holds " C1". The empty client version is dropped from it.
  auto resolved = client->ResolveMarketAppCode(" C1", "en-US", "", "m");
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_EQ(resolved->nameI18n.at("en-US"), "App");
  EXPECT_EQ(resolved->packageSize, 42);
  ASSERT_TRUE(client->RecordMarketAppCodeInstallLog("ac", "C1", "install", "ok", "", "1.8.2", "m"));
  // No client version is set here, yet the expected body has one: the client fills in its own. The
  // IPv6 host is passed on as written, without brackets.
  phoneBridgeCloudDiscoveryRegisterRequest reg;
  reg.code = "123456";
  reg.instanceID = "i";
  reg.port = 21853;
  reg.sessionID = "s";
  reg.token = "k";
  reg.hosts = {"10.0.0.2", "fd00::2"};
  auto registered = client->RegisterPhoneBridgeCloudDiscovery(reg);
  ASSERT_TRUE(registered) << registered.error().text();
  EXPECT_EQ(registered->port, 21853);
  ASSERT_TRUE(client->ResolvePhoneBridgeCloudDiscovery("123456", ""));
  ASSERT_TRUE(client->RevokePhoneBridgeCloudDiscovery("123456", "i"));
  auto update = client->CheckClientUpdate("linux", "1.0");
  ASSERT_TRUE(update) << update.error().text();
  // The texts come back trimmed, so " 2.0 " turns into "2.0". The keys change from the service's
  // snake_case to camelCase, and fields the answer did not contain are left out.
  EXPECT_EQ(EncodeJSON(ToJSON(*update), -1),
            R"({"platform":"linux","currentVersion":"1.0","available":true,"latestVersion":"2.0","size":99,)"
            R"("downloadBaseURL":"https://u"})");
  auto launch = client->CreateRemoteWebLaunchTicket(nullptr, "tok", "app", "https://site/", "fp");
  ASSERT_TRUE(launch) << launch.error().text();
  EXPECT_EQ(launch->launchURL, "https://l");

  struct Want {
    std::string method, path, body;
    bool token;
  };
  // Bodies are compared as exact text, so key order and omitted keys are part of the check. The
  // last column tells whether the call carries the user's token; app codes, phone discovery and
  // the update check do without one.
  const std::vector<Want> wants = {
      {"POST", "market/apps/app.one/download-ticket", R"({"client_version":"1.8.2"})", true},
      {"POST", "market/skills/skill.one/download-ticket", R"({"client_version":"1.8.2"})", true},
      {"POST", "mcp/official/enable", R"({"device_id":"dev","local_mcp_port":20777,"workspace_id":""})", true},
      {"POST", "mcp/official/disable", R"({"device_id":"dev"})", true},
      {"POST", "mcp/official/rotate-token", R"({"device_id":"dev","local_mcp_port":20777,"workspace_id":""})", true},
      {"GET", "mcp/official/status?client_kind=desktop&device_id=dev", "", true},
      {"POST", "mcp/official/heartbeat",
       R"({"device_id":"dev","local_mcp_running":true,"active_request_count":2,"heartbeat_at":"now"})", true},
      {"POST", "mcp/official/pull",
       R"({"device_id":"dev","wait_seconds":25,"local_mcp_running":true,"active_request_count":2,)"
       R"("heartbeat_at":"now","cloud_oauth_capable":true})",
       true},
      {"POST", "mcp/official/respond",
       R"({"request_id":"r1","status_code":200,"headers":{"Content-Type":["application/json"],"X-B":["2"]},)"
       R"("body":"b2s=","implicit_canvas_id":true,"trace":{"local_started_at":"t0","local_finished_at":"t1"}})",
       true},
      {"POST", "market/app-codes/resolve", R"({"code":" C1","locale":"en-US","machine_id":"m"})", false},
      {"POST", "market/app-codes/install-log",
       R"({"app_code_id":"ac","code":"C1","action":"install","result":"ok","client_version":"1.8.2",)"
       R"("machine_id":"m"})",
       false},
      {"POST", "phone-bridge/discovery/register",
       R"({"code":"123456","instance_id":"i","hosts":["10.0.0.2","fd00::2"],"port":21853,"session_id":"s",)"
       R"("token":"k","client_version":"1.8.2"})",
       false},
      {"POST", "phone-bridge/discovery/resolve", R"({"code":"123456","client_version":"1.8.2"})", false},
      {"POST", "phone-bridge/discovery/revoke", R"({"code":"123456","instance_id":"i"})", false},
      {"GET", "client/update?current_version=1.0&platform=linux", "", false},
      {"POST", "remote-web/launch-ticket",
       R"({"app_id":"app","device_fingerprint":"fp","entry_url":"https://site/"})", true},
  };
  auto got = server.Requests();
  // Has to stop the test on a mismatch, because the loop indexes got by positions taken from
  // wants.
  ASSERT_EQ(got.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].path);
    EXPECT_EQ(got[i]["method"], wants[i].method);
    EXPECT_EQ(got[i]["path"], "/api/v1/quarnel/" + wants[i].path);
    EXPECT_EQ(got[i]["body"], wants[i].body);
    EXPECT_EQ(got[i]["headers"].contains("Authorization"), wants[i].token);
    // Only requests with a body declare a content type, which here means the two GET rows must
    // lack it.
    EXPECT_EQ(got[i]["headers"].contains("Content-Type"), !wants[i].body.empty());
  }
}

TEST_F(CloudClientTest, DiscoveryRetriesOnlyTransportFailures) {
  auto closed = NewCloudAPIClient("http://127.0.0.1:" + std::to_string(closedPort()), "1.0");
  RecordingClock waits;
  closed->setClock(&waits);
  auto reg = closed->RegisterPhoneBridgeCloudDiscovery({});
  ASSERT_FALSE(reg);
  EXPECT_NE(reg.error().text().find("connection refused"), std::string::npos) << reg.error().text();
  using ms = std::chrono::milliseconds;
  // The wait grows by 180 ms each time: 1 × 180, 2 × 180, 3 × 180. After the third the transport
  // error is returned. The clock only records them, so the 1080 ms are not spent.
  EXPECT_EQ(waits.waits(), (std::vector<ms>{ms(180), ms(360), ms(540)}));

  // A fresh clock for each operation keeps the counts apart. Resolving gives up after two waits,
  // and revoking does not retry at all.
  RecordingClock resolveWaits;
  closed->setClock(&resolveWaits);
  EXPECT_FALSE(closed->ResolvePhoneBridgeCloudDiscovery("c", "i"));
  EXPECT_EQ(resolveWaits.waits().size(), 2u);
  RecordingClock revokeWaits;
  closed->setClock(&revokeWaits);
  EXPECT_FALSE(closed->RevokePhoneBridgeCloudDiscovery("c", "i"));
  EXPECT_TRUE(revokeWaits.waits().empty());

  // The placeholder address is not configured: answered at once, never retried.
  auto placeholder = NewCloudAPIClient("https://api.quarnel.invalid", "1.0");
  RecordingClock placeholderWaits;
  placeholder->setClock(&placeholderWaits);
  auto unconfigured = placeholder->RegisterPhoneBridgeCloudDiscovery({});
  ASSERT_FALSE(unconfigured);
  // The code, not the text, marks this failure, and it is what separates a missing configuration
  // from a network fault that may pass.
  EXPECT_EQ(unconfigured.error().code(), net::kNotConfiguredCode) << unconfigured.error().text();
  EXPECT_FALSE(isRetryablePhoneBridgeDiscoveryError(unconfigured.error()));
  EXPECT_TRUE(placeholderWaits.waits().empty());

  // A refusal of the service is returned after the first attempt.
  server.Script(json::array({{{"status", 409}, {"json", {{"code", 3}, {"message", "taken"}}}}}));
  auto refused = client->RegisterPhoneBridgeCloudDiscovery({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(AsCloudAPIError(refused.error()));
  // The earlier clients in this test never reached this server, so the single entry is the refused
  // attempt itself. The fixture's clock was not given to them either, which is why it must still
  // be empty.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(clock.waits().empty());

  // An answer slower than the limit fails with a retryable text.
  server.Script(json::array({{{"delayMs", 3000}}}));
  // The answer takes 3000 ms against a limit of 300 ms, a wide enough gap that the limit ends the
  // call first even on a slow machine.
  auto slow = client->requestJSONWithContextLimit(nullptr, ms(300), "POST", "/slow", 0, "", nullptr, nullptr);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(isRetryablePhoneBridgeDiscoveryError(slow.error())) << slow.error().text();
}

// Three causes lead to three kinds of text: a refusal keeps the service's own message and code, a
// failed connection is replaced by one fixed sentence for the user, and a cancelled call reports
// the cancellation.
TEST_F(CloudClientTest, LaunchTicketFailures) {
  server.Script(json::array({{{"status", 403}, {"json", {{"code", 40301}, {"message", "无权访问"}}}}}));
  auto refused = client->CreateRemoteWebLaunchTicket(nullptr, "t", "a", "https://e", "d");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(AsCloudAPIError(refused.error()));
  EXPECT_EQ(AsCloudAPIError(refused.error())->Code, 40301);
  EXPECT_EQ(refused.error().text(), "无权访问");

  auto closed = NewCloudAPIClient("http://127.0.0.1:" + std::to_string(closedPort()), "1.0");
  auto down = closed->CreateRemoteWebLaunchTicket(nullptr, "t", "a", "https://e", "d");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "远端网站授权服务不可用，请重试");

  // The stop is requested before the call, so the token is already cancelled on entry. The client
  // here has a running server, which leaves the cancellation as the only cause of failure.
  std::stop_source stop;
  stop.request_stop();
  CancelToken cancelled(stop.get_token());
  auto gone = client->CreateRemoteWebLaunchTicket(&cancelled, "t", "a", "https://e", "d");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), kContextCanceled);
}

TEST(CloudSnippet, Table) {
  struct Case {
    std::string type, body, want;
  };
  // Both parts are trimmed, and an empty one is left out with its label; with both empty the
  // result is empty. At the limit, 160 characters pass whole and 161 are cut. In the last row the
  // blanks collapse to one, giving 162 characters, and the cut leaves no blank ahead of the mark.
  const std::vector<Case> cases = {
      {"", "", ""},
      {" text/plain ", "", " (Content-Type: text/plain)"},
      {"", "  a \n\t b  ", " (Body: a b)"},
      {"text/html", "x", " (Content-Type: text/html; Body: x)"},
      {"", std::string(160, 'y'), " (Body: " + std::string(160, 'y') + ")"},
      {"", std::string(161, 'y'), " (Body: " + std::string(160, 'y') + "…)"},
      {"", std::string(160, 'y') + "   z", " (Body: " + std::string(160, 'y') + "…)"},
  };
  for (const auto& c : cases) EXPECT_EQ(cloudAPIResponseSnippet(c.type, c.body), c.want) << c.body;
}

// A listener run as another user (nobody) through setpriv, on 127.0.0.1 or on every address.
class ForeignListener {
 public:
  ~ForeignListener() { quarnel::testing::stopChild(child_); }
  // Returns an empty string on success and otherwise the reason, in the form REQUIRE_COMPONENT
  // takes. Root is needed because setpriv has to switch to another user id, and the port is known
  // only after a successful return.
  std::string Start(bool dualStack) {
    if (geteuid() != 0) return "running a listener as another user needs root";
    auto setpriv = LookPath("setpriv");
    if (!setpriv) return "setpriv is not installed";
    // The system's interpreter: a per-user one (under root's home) is out of reach of nobody.
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) return python + " is not installed";
    const std::string script =
        dualStack ? "import socket,sys\n"
                    "s=socket.socket(socket.AF_INET6)\n"
                    "s.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)\n"
                    "s.bind(('::',0));s.listen(8)\n"
                    "print('READY',s.getsockname()[1],flush=True)\nsys.stdin.read()\n"
                  : "import socket,sys\n"
                    "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(8)\n"
                    "print('READY',s.getsockname()[1],flush=True)\nsys.stdin.read()\n";
    proc::SpawnOptions o;
    o.path = *setpriv;
    // User and group 65534 are nobody. setpriv wants to be told what to do with supplementary
    // groups when the group changes, and clearing them removes those of root.
    o.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python, "-c", script};
    // The script reads this pipe until it closes, so it also ends if the test process goes away.
    // Errors of the interpreter go straight to the test's own output.
    o.stdin_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return child.error().text();
    child_ = std::make_unique<proc::Child>(std::move(*child));
    std::string line;
    if (auto why = quarnel::testing::readReadyLine(*child_, line); !why.empty()) return why;
    // The kernel picked the port inside the child, so this line is the only way to learn it.
    if (std::sscanf(line.c_str(), "READY %d", &port_) != 1) return "unexpected line: " + line;
    return "";
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<proc::Child> child_;
  int port_ = 0;
};

TEST_F(CloudClientTest, LocalFallbackOnlyToThisUsersListener) {
  ScopedEnv base("QUARNEL_API_BASE_URL", std::nullopt);
  ScopedEnv allow("QUARNEL_API_ALLOW_LOCAL_FALLBACK", "1");
  // The local address is set for the whole process, not for this object, and would carry over into
  // later tests. A destructor resets it even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { setLocalCloudAPIAddress(""); }
  } restore;

  // Our own envelope server: taken, and requests reach it.
  setLocalCloudAPIAddress("127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(defaultCloudAPIBaseURL(), server.baseURL());
  auto local = NewCloudAPIClient("", "1.0");
  // The bearer token really goes to the local service, which is why the owner of the listener
  // matters in the loop below.
  EXPECT_TRUE(local->GetOfficialMCPStatus("secret", "d", ""));
  EXPECT_EQ(lastRequest()["headers"]["Authorization"], "Bearer secret");

  // Nothing listening: the maker's host.
  setLocalCloudAPIAddress("127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(defaultCloudAPIBaseURL(), kCloudAPIHostBaseURL);

  for (bool dualStack : {false, true}) {
    SCOPED_TRACE(dualStack ? "::" : "127.0.0.1");
    ForeignListener foreign;
    REQUIRE_COMPONENT(foreign.Start(dualStack));
    const std::string address = "127.0.0.1:" + std::to_string(foreign.port());
    // Shows that the port does accept connections, so the fallback to the host below comes from
    // the owner check and not from a failed probe.
    EXPECT_TRUE(canReachAPIBase(address, kLocalCloudAPIProbeTimeout));
    setLocalCloudAPIAddress(address);
    EXPECT_EQ(defaultCloudAPIBaseURL(), kCloudAPIHostBaseURL);
  }
}

}  // namespace
}  // namespace quarnel::cloud

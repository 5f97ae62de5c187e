// The cloud discovery boost and the cloud resolve against the fake cloud on loopback: what
// is registered, the refusals, the expiry on the service clock, the revokes, and how a
// resolve answer is filtered.
#include <thread>

#include "bridge_fixture.h"
#include "base/net/url.h"
#include "cloud/cloud_api.h"
#include "phone_bridge/cloud_boost.h"
#include "testlib/envelope_server.h"

namespace quarnel::phone_bridge::testing {
namespace {

// Polls the condition every 10 ms against the real steady clock, because the fixture's own clock
// moves only when a test advances it. The condition is tested before the deadline, so one that
// already holds returns at once. False means 60 seconds passed.
bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Wraps data in the success form of a cloud answer, with code 0. Scripted failures below write
// their envelope out in full, since they need a nonzero code.
json envelope(const json& data) { return json{{"code", 0}, {"message", "ok"}, {"data", data}}; }

// Runs the bridge with a real cloud client pointed at the fake server, so tests script answers on
// one side and read the recorded requests back on the other.
class BoostFixture : public BridgeFixture {
 protected:
  void SetUp() override {
    // The server has to be up before enable(), which runs the options hook, and the hook reads the
    // server's base URL.
    const std::string why = cloud.Start(records.path() + "/requests.jsonl");
    if (!why.empty()) REQUIRE_COMPONENT(why);
    tuneOptions = [this](PhoneBridgeOptions& o) { o.cloudClient = cloud::NewCloudAPIClient(cloud.baseURL(), "1.8.2"); };
    enable();
  }

  // The bodies of the recorded requests to the path.
  std::vector<json> bodies(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : cloud.Requests()) {
      // Matches on a part of the path, so callers can leave out any prefix. The recorded order is
      // kept, which is why back() gives the newest request and front() the oldest.
      if (r.value("path", "").find(path) != std::string::npos) out.push_back(json::parse(r.value("body", "")));
    }
    return out;
  }

  // Declared before the server so that it is destroyed after it: the server's request log lies in
  // this directory.
  quarnel::testing::TempDir records;
  quarnel::testing::EnvelopeServer cloud;
};

TEST_F(BoostFixture, TimeToLiveIsClampedAndTheRegisterBodyCarriesTheSession) {
  struct Case {
    int given;
    int sent;
  };
  // Values from 1 to 30 pass through and all others become 30. So -5 is sent as 30, not raised to
  // the nearest bound of 1.
  const Case cases[] = {{0, 30}, {-5, 30}, {31, 30}, {1000, 30}, {1, 1}, {30, 30}};
  for (const auto& c : cases) {
    auto s = service->BoostDiscovery(c.given, "zh-CN");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->cloudDiscoveryActive);
    // A boost that is already active does not stop the next one from registering, so the last body
    // belongs to this case.
    const json body = bodies("/discovery/register").back();
    EXPECT_EQ(body.value("ttl_seconds", 0), c.sent) << "given " << c.given;
  }
  // The remaining fields are checked on the last request only. The session was not replaced in the
  // loop, so its values can be compared with the live one.
  const json body = bodies("/discovery/register").back();
  const PhoneBridgeSession live = session();
  EXPECT_EQ(body.value("code", ""), live.pairCode);
  EXPECT_EQ(body.value("session_id", ""), live.sessionId);
  EXPECT_EQ(body.value("instance_id", ""), service->instanceID());
  EXPECT_EQ(body.value("port", 0), live.port);
  EXPECT_EQ(body.value("device_type", ""), "desktop");
  EXPECT_EQ(body.value("client_version", ""), "1.8.2");
  EXPECT_EQ(body.value("locale", ""), "zh-CN");
  EXPECT_EQ(body["hosts"], json::array({"192.168.1.5"}));
  // The bind token goes to the cloud with the code, so that a desktop resolving the code gets what
  // it needs to bind.
  EXPECT_EQ(body.value("token", ""), sidAndBindToken().second);
}

TEST_F(BoostFixture, RefusalsSendNothing) {
  // An expired unbound session.
  clock.Advance(std::chrono::seconds(601));
  // The step of 601 seconds took the clock past the session's expiry while no phone was bound.
  auto expired = service->BoostDiscovery(30, "zh-CN");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(), "当前连接码已过期，请重新开启后再使用增强发现");
  // A bound phone.
  ASSERT_TRUE(service->CreateSession({}));
  // A new session was needed first, because the old one had expired and would be refused for that
  // reason instead.
  bindLive();
  auto bound = service->BoostDiscovery(30, "zh-CN");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), "当前已有设备连接，无需开启增强发现");
  // Checked after both refusals, so it covers the two of them: neither got as far as the register
  // request.
  EXPECT_TRUE(bodies("/discovery/register").empty());
  EXPECT_FALSE(session().cloudDiscoveryActive);
}

TEST_F(BoostFixture, ExpiryComesFromTheAnswerOrTheTimeToLiveAndEndsOnTheServiceClock) {
  // An answer with a readable "expires_at" sets the expiry.
  const SystemTime at = clock.Now() + std::chrono::seconds(20);
  // The script holds one answer, which the first boost uses up. The second boost then gets the
  // server's default answer, which has no expiry.
  cloud.Script(json::array({{{"path", "/discovery/register"}, {"json", envelope({{"expires_at", FormatRFC3339(at)}})}}}));
  auto first = service->BoostDiscovery(30, "");
  ASSERT_TRUE(first) << first.error().text();
  // The answer says 20 seconds and the request said 30, so this equality shows that the answer
  // wins over the time to live.
  EXPECT_EQ(first->cloudDiscoveryExpiresAt, FormatRFC3339(at));

  // Without it the boost lasts the time to live from the stored answer.
  const int64_t sleepsBefore = clock.SleepsStarted();
  const SystemTime now = clock.Now();
  auto s = service->BoostDiscovery(5, "");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->cloudDiscoveryActive);
  // Exact equality holds because the service clock stands still between the two lines.
  EXPECT_EQ(s->cloudDiscoveryExpiresAt, FormatRFC3339(now + std::chrono::seconds(5)));
  // Both expiry tasks sleep on the service clock.
  ASSERT_TRUE(waitUntil([&] { return clock.SleepsStarted() >= sleepsBefore + 1; }));

  // At the expiry the status already reads inactive; 250 ms later an event says so.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(session().cloudDiscoveryActive);
  // Counted after the expiry step and before the next 250 ms, so the event waited for below is the
  // one that second step releases.
  const size_t states = sink.payloads("phone-bridge:state").size();
  clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(sink.waitForCount("phone-bridge:state", states + 1));
  const json last = sink.payloads("phone-bridge:state").back();
  // An inactive boost leaves its keys out of the event's session altogether. A reader has to treat
  // a missing key as inactive and not look for false.
  EXPECT_FALSE(last["session"].contains("cloudDiscoveryActive")) << last["session"].dump();
  EXPECT_FALSE(last["session"].contains("cloudDiscoveryExpiresAt"));
  (void)service->Close();
  // Nothing is sent to the cloud on expiry.
  EXPECT_TRUE(bodies("/discovery/revoke").empty());
}

TEST_F(BoostFixture, FailuresShowInTheLocaleOfTheRequestAndStayInTheSession) {
  // The refusal carries both an HTTP status and an envelope code. The user's text is chosen for
  // the conflict named in the message.
  cloud.Script(json::array({{{"path", "/discovery/register"},
                             {"status", 409},
                             {"json", {{"code", 40901}, {"message", "phone_bridge_discovery_code_conflict"}, {"data", nullptr}}}}}));
  auto zh = service->BoostDiscovery(30, "zh-CN");
  ASSERT_FALSE(zh);
  EXPECT_EQ(zh.error().text(), "当前连接码刚好被占用，请刷新二维码后再试。");
  // The session keeps the same translated text that the call returned, not the raw cloud message.
  EXPECT_EQ(session().cloudDiscoveryError, "当前连接码刚好被占用，请刷新二维码后再试。");
  EXPECT_FALSE(session().cloudDiscoveryActive);
  // A timeout is retried: each of the three attempts answers it.
  const json timedOut = {{"path", "/discovery/register"}, {"status", 503}, {"json", {{"code", 50301}, {"message", "upstream timeout"}}}};
  // One answer for each attempt. With only two, the third attempt would get the default success
  // and the boost would not fail.
  cloud.Script(json::array({timedOut, timedOut, timedOut}));
  auto en = service->BoostDiscovery(30, "en-US");
  ASSERT_FALSE(en);
  EXPECT_EQ(en.error().text(), "Boost discovery timed out. Please try again.");
  // A success clears the shown failure.
  ASSERT_TRUE(service->BoostDiscovery(30, "en-US"));
  EXPECT_EQ(session().cloudDiscoveryError, "");
}

TEST(PhoneBridgeCloudDiscoveryUserError, TextsByMarkerAndLocale) {
  struct Case {
    std::optional<Error> err;
    std::string locale, want;
  };
  // Markers are found inside longer texts and in either case, such as the upper-case conflict
  // name. Locales starting with "en" give English here, even "en-US,zh;q=0.5", while "fr-FR" falls
  // back to Chinese. An unknown or missing error gives the general text.
  const Case cases[] = {
      {Error("POST x: timeout: context deadline exceeded"), "en-US", "Boost discovery timed out. Please try again."},
      {Error("Context Deadline Exceeded"), "zh-CN", "增强发现服务响应超时，请稍后再试。"},
      {cloud::CloudAPIError{409, 40901, "PHONE_BRIDGE_DISCOVERY_CODE_CONFLICT"}.toError(), "en",
       "This code is temporarily occupied. Refresh the QR code and try again."},
      {cloud::CloudAPIError{400, 1, "phone_bridge_discovery_invalid: bad"}.toError(), "zh",
       "增强发现参数无效，请重新开启手机桥后再试。"},
      {cloud::CloudAPIError{404, 1, "phone_bridge_discovery_not_found"}.toError(), "en-US,zh;q=0.5",
       "No matching device was found. Make sure the other device has Boost enabled."},
      {Error("云服务暂不可用: could not resolve host: api.quarnel.invalid (no such host)"), "zh-CN",
       "增强发现服务暂时无法连接，请稍后再试。"},
      {Error("connection refused"), "en-US", "Boost discovery service is unreachable. Please try again later."},
      {Error::Wrap("云服务未配置: ", Error(net::kNotConfiguredCode, "该服务 未配置：api.quarnel.invalid 是占位地址"))
           .WithCode(net::kNotConfiguredCode),
       "en-US", "Boost discovery needs the cloud service, whose address is not configured (QUARNEL_API_BASE_URL)."},
      {Error(net::kNotConfiguredCode, "未配置"), "zh-CN", "增强发现需要云服务，但云服务地址未配置（QUARNEL_API_BASE_URL）。"},
      {Error("something else"), "fr-FR", "增强发现服务暂不可用，请稍后再试。"},
      {std::nullopt, "en-US", "Boost discovery is temporarily unavailable. Please try again later."},
  };
  for (const auto& c : cases) {
    // The label tests the optional first, because the last case has no error to read a text from.
    EXPECT_EQ(phoneBridgeCloudDiscoveryUserError(c.err, c.locale), c.want)
        << (c.err ? c.err->text() : "none") << " / " << c.locale;
  }
}

TEST_F(BoostFixture, EndingOperationsRevokeOnceAndAReplacedSessionDoesNot) {
  // A new session on request: the boost ends at once, one revoke of the old code.
  ASSERT_TRUE(service->BoostDiscovery(30, ""));
  // Must be read before CreateSession, which replaces the code that the revoke is expected to
  // name.
  const std::string oldCode = session().pairCode;
  auto fresh = service->CreateSession({});
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->cloudDiscoveryActive);
  // The revoke is sent in the background and may arrive after CreateSession has returned, so the
  // test waits for it.
  ASSERT_TRUE(waitUntil([&] { return !bodies("/discovery/revoke").empty(); }));

  // An address change replaces the session without a revoke.
  ASSERT_TRUE(service->BoostDiscovery(30, ""));
  // Taking away the address the session was advertised on makes the refresh below build a new
  // session on 192.168.1.77.
  setInterfaces({Interface("en0", {"192.168.1.77"})});
  ASSERT_TRUE(service->refreshHostBindingIfNeeded());
  const PhoneBridgeSession moved = session();
  EXPECT_EQ(moved.host, "192.168.1.77");
  EXPECT_FALSE(moved.cloudDiscoveryActive);

  (void)service->Close();  // joins the background revokes
  const auto revokes = bodies("/discovery/revoke");
  // The one revoke is the first session's. The moved session ended its boost without one, and
  // Close found no active boost to revoke.
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].value("code", ""), oldCode);
  EXPECT_EQ(revokes[0].value("instance_id", ""), service->instanceID());
}

TEST_F(BoostFixture, CloudResolveKeepsPrivateHostsAndChecksTheAnswer) {
  const std::string code = "123456";
  // The base answer that the other cases change in one respect. Its host list holds a public
  // address and one private address twice.
  const json valid = {{"protocol", "quarnel-phone-bridge-discovery-v1"},
                      {"kind", "response"},
                      {"code", code},
                      {"instance_id", "pb_inst-other"},
                      {"host", "192.168.1.40"},
                      {"hosts", {"203.0.113.9", "192.168.1.40", "192.168.1.40"}},
                      {"port", 21853},
                      {"session_id", "pb_sess-x"},
                      {"token", "pb_token-y"}};
  struct Case {
    std::string name;
    json data;
    std::string error;  // "" for a found answer
    std::vector<std::string> hosts;
  };
  json noKind = valid;
  noKind.erase("kind");
  json publicOnly = valid;
  publicOnly["host"] = "203.0.113.7";
  publicOnly["hosts"] = {"198.51.100.1", "not an address"};
  json otherFirst = valid;
  otherFirst["host"] = "10.0.0.9";
  otherFirst["hosts"] = {"10.0.0.9", "192.168.1.40"};
  const Case cases[] = {
      {"repeated and public hosts", valid, "", {"192.168.1.40"}},
      {"missing kind", noKind, "增强发现返回的数据不可用", {}},
      {"only public hosts", publicOnly, "增强发现返回的局域网地址不可用", {}},
      {"the local network first", otherFirst, "", {"192.168.1.40", "10.0.0.9"}},
  };
  for (const auto& c : cases) {
    // Scripted anew for each case, since one resolve uses up one answer.
    cloud.Script(json::array({{{"path", "/discovery/resolve"}, {"json", envelope(c.data)}}}));
    auto found = service->discoverPeerByCodeCloud(code);
    if (c.error.empty()) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().text();
      EXPECT_EQ(found->Hosts, c.hosts) << c.name;
      // The single host is the first of the filtered list, not the answer's own "host" field: in
      // the last case that field says 10.0.0.9.
      EXPECT_EQ(found->Host, c.hosts.front()) << c.name;
    } else {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().text(), c.error) << c.name;
    }
  }
  // The request does not depend on the scripted answer, so checking the first one is enough.
  const json asked = bodies("/discovery/resolve").front();
  EXPECT_EQ(asked.value("code", ""), code);
  EXPECT_EQ(asked.value("instance_id", ""), service->instanceID());
  EXPECT_EQ(asked.value("client_version", ""), "1.8.2");

  cloud.Script(json::array({{{"path", "/discovery/resolve"}, {"status", 404},
                             {"json", {{"code", 40401}, {"message", "phone_bridge_discovery_not_found"}}}}}));
  auto missing = service->discoverPeerByCodeCloud(code);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "未找到对应设备，请确认对方也开启了增强发现。");
  // A code of the wrong length gets the text that asks for six digits, not the text for a device
  // that was not found.
  EXPECT_EQ(service->discoverPeerByCodeCloud("12").error().text(), "请输入 6 位连接码");
}

}  // namespace
}  // namespace quarnel::phone_bridge::testing

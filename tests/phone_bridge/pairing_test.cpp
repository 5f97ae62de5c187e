// Pairing sessions: binding, ping, disconnect, CreateSession, the QR code.
#include "base/encoding.h"
#include "base/strings.h"
#include "bridge_fixture.h"
#include "phone_bridge/qr_code.h"

namespace quarnel::phone_bridge {
namespace {

using testing::BridgeFixture;

// The table follows the order of the checks: body, then JSON shape, then sid, then token. The
// fourth case pairs a foreign sid with the real token and still expects 404, so the sid is looked
// up before the token is compared. The cases share one session, and the bind at the end works only
// if no refusal used up the token.
TEST_F(BridgeFixture, BindRefusalsComeInTheirOrder) {
  enable();
  const auto [sid, token] = sidAndBindToken();
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank body", "   ", 400, "请求内容不能为空"},
      {"two objects", "{}{}", 400, "请求格式不正确"},
      {"wrong type", R"({"sid": 5})", 400, "请求格式不正确"},
      {"other sid, right token", json{{"sid", "pb_sess-other"}, {"token", token}}.dump(), 404, "会话不存在或已失效"},
      {"right sid, wrong token", json{{"sid", sid}, {"token", "pb_token-wrong"}}.dump(), 401, "连接令牌无效"},
      {"right sid, no token", json{{"sid", sid}}.dump(), 401, "连接令牌无效"},
  };
  for (const auto& c : cases) {
    // The cases go through one loop with the same path and header, so the body alone decides which
    // refusal comes back.
    auto a = http("POST", "/api/phone-bridge/session/bind", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
    EXPECT_EQ(a.j().value("error", ""), c.error) << c.what;
  }
  // A refused method answers in plain text with a newline, not as a JSON object with an error
  // field, so the whole body is compared.
  EXPECT_EQ(http("GET", "/api/phone-bridge/session/bind").body, "method not allowed\n");
  // A body above 1 MiB (but within the server's limit) is cut and so malformed.
  auto big = http("POST", "/api/phone-bridge/session/bind",
                  json{{"sid", sid}, {"token", token}, {"deviceName", std::string(1100000, 'n')}}.dump());
  // The name alone has 1,100,000 bytes against a limit of 1,048,576, so the JSON loses its closing
  // brace. The sid and token in it are the right ones, which shows that the parse failure comes
  // before any look at them.
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.j().value("error", ""), "请求格式不正确");

  // The first valid bind wins; the second gets 409.
  auto first = bind(sid, token, json{{"deviceType", "Tablet"}}, {{"User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS)"}});
  // The extra fields given here hold no device name, and the name expected below is the one the
  // User-Agent carries. The type "Tablet" comes back as "phone".
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.j()["session"]["deviceName"], "iPhone");
  EXPECT_EQ(first.j()["session"]["deviceType"], "phone");
  // The same sid and token are sent again, so the 409 tells of a used code and not of wrong
  // credentials.
  auto second = bind(sid, token);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.j().value("error", ""), "该二维码已被使用，请刷新二维码");
}

TEST_F(BridgeFixture, BindAnswerAndEvents) {
  enable();
  const auto [sid, token] = sidAndBindToken();
  // The fields are chosen to be changed or kept visibly: the name loses its blanks, "laptop"
  // becomes "phone", and the device id comes back unchanged as messageSenderId.
  auto a = bind(sid, token, json{{"deviceName", " Pixel "}, {"deviceType", "laptop"}, {"messageProtocolVersion", 1},
                                 {"messageDeviceId", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const json j = a.j();
  EXPECT_EQ(j["messageProtocolVersion"], 1);
  EXPECT_EQ(j["messageSenderId"], "0f8fad5b-d9cb-469f-a165-70867728950e");
  // The cursor of the session's own scope: the log's epoch, "_", the session id, ":" and the
  // log's sequence.
  const std::string revision = service->Snapshot().messageRevision;
  ASSERT_TRUE(HasPrefix(revision, "pb_history-")) << revision;
  // With a revision "pb_history-E:7" the cut at the colon leaves "pb_history-E", and the cursor
  // expected is "pb_history-E_" + sid + ":0". The sequence is 0 because the new session has no
  // messages yet.
  EXPECT_EQ(j["messageCursor"], revision.substr(0, revision.find(':')) + "_" + sid + ":0");
  EXPECT_TRUE(HasPrefix(j.value("accessToken", ""), "pb_access-"));
  // The random part of the token is 32 characters long, counted after its prefix.
  EXPECT_EQ(j.value("accessToken", "").size(), std::string("pb_access-").size() + 32);
  EXPECT_EQ(j["downloads"], json::array());
  EXPECT_EQ(j["uploads"], json::array());
  EXPECT_EQ(j["session"]["status"], "connected");
  EXPECT_EQ(j["session"]["deviceName"], "Pixel");
  EXPECT_EQ(j["session"]["deviceType"], "phone") << "unknown types fall back to phone";
  EXPECT_EQ(j["session"]["peerHost"], "127.0.0.1");
  EXPECT_EQ(j["session"]["role"], "host");
  EXPECT_EQ(j["session"]["textMessagesSupported"], true);
  // 32768 * 1048576 is 34,359,738,368 bytes (32 GiB). That does not fit into 32 bits, so the
  // product is formed in int64_t.
  EXPECT_EQ(j["session"]["transferCapabilities"],
            (json{{"version", 2}, {"chunkBytes", 8388608}, {"maxFileBytes", int64_t{32768} * 1048576},
                  {"maxBatchFiles", 10000}, {"concurrency", 2}}));
  EXPECT_EQ(a.headers.Get("Referrer-Policy"), "no-referrer");

  // The events are awaited before the names are copied: names is a snapshot, and an event that
  // came later would not show in it.
  ASSERT_TRUE(waitForBindEvents(0));
  const auto names = sink.names();
  auto connected = std::find(names.begin(), names.end(), "phone-bridge:connected");
  ASSERT_NE(connected, names.end());
  // The search starts at the connected event, so a state event from before the bind cannot satisfy
  // it.
  EXPECT_NE(std::find(connected, names.end(), "phone-bridge:state"), names.end()) << "state follows connected";
  EXPECT_EQ(sink.payloads("phone-bridge:connected").back(), (json{{"deviceName", "Pixel"}, {"deviceType", "phone"}}));
}

TEST_F(BridgeFixture, MessageDeviceIDsThatAreNotTakenGetAFreshSenderID) {
  for (const std::string& id : {std::string(101, 'a'), std::string("has space"), std::string("")}) {
    // The first round has no service and enables one. Later rounds need a new session, because the
    // token of a bound one is answered with 409 and the id would not be looked at.
    if (service) (void)service->CreateSession({});
    else enable();
    const auto [sid, token] = sidAndBindToken();
    auto a = bind(sid, token, json{{"messageDeviceId", id}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(HasPrefix(a.j().value("messageSenderId", ""), "pb_sender-")) << quote(id);
  }
}

TEST_F(BridgeFixture, ExpiredSessionSleepsAndRefusesBinding) {
  enable();
  const auto [sid, token] = sidAndBindToken();
  // The session lives 600 seconds, so 601 is one second past its end. The fixture's clock is
  // moved, and nothing waits in real time.
  clock.Advance(std::chrono::seconds(601));
  auto a = bind(sid, token);
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.j().value("error", ""), "二维码已过期，请刷新后重试");
  // The expired session is still there after the refusal; it shows as "sleeping" and is not
  // replaced by a new one.
  EXPECT_EQ(session().status, "sleeping");
}

TEST_F(BridgeFixture, BoundSessionNeverExpires) {
  enable();
  const std::string access = bindLive();
  const auto s = session();
  // Five hours are 18,000 seconds, thirty times the life of an unbound session. The unchanged
  // expiresAt below shows that the ping does not stay valid by moving the expiry.
  clock.Advance(std::chrono::hours(5));
  auto ping = http("GET", "/api/phone-bridge/ping?sid=" + s.sessionId, "", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(ping.status, 200) << ping.body;
  EXPECT_EQ(ping.j()["session"]["status"], "connected");
  EXPECT_EQ(ping.j()["session"]["expiresAt"], s.expiresAt);
  EXPECT_EQ(ping.j()["downloads"], json::array());
}

TEST_F(BridgeFixture, CreateSessionReplacesTheBoundOneSilently) {
  enable();
  const std::string access = bindLive();
  const std::string oldSid = session().sessionId;
  // The count is taken before the new session, since only its growth would tell that the replaced
  // phone was announced as disconnected.
  const size_t disconnectedBefore = sink.payloads("phone-bridge:disconnected").size();
  PhoneBridgeCreateSessionRequest req;
  req.targetAppId = " app.one ";
  // Blank, repeated and negative values must not make the call fail. The id loses its blanks, and
  // the blank locale is replaced as checked at the end.
  req.acceptTypes = {"image", " image ", ""};
  req.maxFiles = -3;
  req.locale = " ";
  auto made = service->CreateSession(req);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_NE(made->sessionId, oldSid);
  EXPECT_EQ(made->targetAppId, "app.one");
  EXPECT_EQ(made->status, "waiting");
  EXPECT_EQ(sink.payloads("phone-bridge:disconnected").size(), disconnectedBefore);
  // The access token was valid a moment ago, yet the answer is 404 and not 401: the old sid is no
  // longer known, so the token does not matter. It travels in the query here and in a header in
  // the other tests.
  auto old = http("GET", "/api/phone-bridge/ping?sid=" + oldSid + "&accessToken=" + access);
  EXPECT_EQ(old.status, 404);
  EXPECT_EQ(old.j().value("error", ""), "会话不存在或已失效");
  EXPECT_NE(made->qrUrl.find("locale=zh-CN"), std::string::npos) << "a blank locale takes the configured one";
}

TEST_F(BridgeFixture, DisconnectFromThePhoneMakesAFreshSession) {
  enable();
  const std::string access = bindLive();
  const std::string sid = session().sessionId;
  auto a = http("POST", "/api/phone-bridge/session/disconnect?sid=" + sid, "", {{"Authorization", "Bearer " + access}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The answer already describes the replacement session, so the phone sees a new sid that waits
  // for a bind and not its own session in a closed state.
  EXPECT_NE(a.j()["session"]["sessionId"], sid);
  EXPECT_EQ(a.j()["session"]["status"], "waiting");
  ASSERT_TRUE(sink.waitFor("phone-bridge:disconnected"));
  EXPECT_EQ(sink.payloads("phone-bridge:disconnected").back(), json::object());
}

TEST_F(BridgeFixture, DisconnectWhileDisabledOnlySaysDisconnected) {
  // The service is started without being enabled, so there is no session that Disconnect could
  // end. It still succeeds, while CreateSession below fails.
  start();
  auto s = service->Disconnect();
  ASSERT_TRUE(s);
  // ordered_json compares its members in order, so this checks the field order of the record as
  // well as the values.
  EXPECT_EQ(s->toJSON(), (ordered_json{{"sessionId", ""}, {"status", "disconnected"}, {"host", ""}, {"port", 0},
                                       {"textMessagesSupported", false}}));
  EXPECT_TRUE(sink.events().empty());
  auto c = service->CreateSession({});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "Phone Bridge 尚未启用");
}

TEST_F(BridgeFixture, SessionRecordAndQRAddress) {
  auto snap = enable();
  const auto& s = snap.session;
  EXPECT_TRUE(HasPrefix(s.sessionId, "pb_sess-"));
  EXPECT_EQ(s.host, "192.168.1.5");
  EXPECT_EQ(s.port, port);
  EXPECT_EQ(s.status, "waiting");
  EXPECT_EQ(s.pairCode.size(), 6u);
  EXPECT_EQ(s.expiresAt, s.pairCodeExpiresAt);
  // Both times are parsed and subtracted, which gives the 600 seconds that the expiry test steps
  // over by one.
  EXPECT_EQ(ParseRFC3339(s.expiresAt).value() - ParseRFC3339(s.createdAt).value(), std::chrono::seconds(600));
  const auto [sid, token] = sidAndBindToken();
  EXPECT_EQ(s.qrUrl, fmt::format("http://192.168.1.5:{}/mobile?locale=zh-CN&sid={}&token={}", port, sid, token));
  EXPECT_TRUE(HasPrefix(token, "pb_token-"));
  EXPECT_TRUE(HasPrefix(s.qrDataUrl, "data:image/png;base64,"));
  EXPECT_EQ(snap.config.host, "192.168.1.5");
}

TEST(PhoneBridgeQRCode, SizesAndRefusals) {
  auto png = phoneBridgeQRCodePNG("http://192.168.1.20:21853/mobile?locale=zh-CN&sid=pb_sess-x&token=pb_token-y");
  ASSERT_TRUE(png);
  // The two sizes are read from bytes 16 to 23. A PNG starts with an 8-byte signature, then the
  // 4-byte length and 4-byte type of its first chunk, and width and height follow.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Reads four bytes, highest first: 00 00 01 00 gives 256. The casts to unsigned char keep bytes
  // of 0x80 and above from being sign-extended. The lambda refers to png itself, so after the
  // assignment below it reads the second image.
  auto be32 = [&](size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>((*png)[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>((*png)[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  // The largest codes (177 modules and the quiet zone) still fit at one pixel a module.
  auto large = phoneBridgeQRCodePNG(std::string(2000, 'x'));
  ASSERT_TRUE(large);
  // With four quiet modules on each side, the largest code needs 177 + 8 = 185 pixels at one pixel
  // a module. That fits into 256, while two pixels a module would need 370.
  png = std::move(large);
  EXPECT_EQ(be32(16), 256u);
  // A QR code holds at most 2953 bytes, so 5000 must come back as a failure and not as an image.
  EXPECT_FALSE(phoneBridgeQRCodePNG(std::string(5000, 'x')));
}

}  // namespace
}  // namespace quarnel::phone_bridge

// Webhook delivery against real local servers: python3 stubs of the three group bots, the
// loopback HTTPS fixture, a silent listener and a closed port.
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "base/net/url.h"
#include "base/strings.h"
#include "notify_bridge/support/bridge_fixture.h"
#include "notify_bridge/support/webhook_stub.h"
#include "testlib/https_fixture.h"
#include "testlib/loopback_port.h"
#include "testlib/script_server.h"

namespace quarnel::notify_bridge {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScriptServer;
using quarnel::testing::TempDir;

// An enabled channel as a user would enter it; an empty keyword or secret means the channel has
// none.
NotificationChannelInput channel(std::string type, std::string webhook, std::string keyword = "",
                                 std::string secret = "") {
  NotificationChannelInput in;
  in.Type = std::move(type);
  in.Enabled = true;
  in.Webhook = std::move(webhook);
  in.Keyword = std::move(keyword);
  in.Secret = std::move(secret);
  return in;
}

// These requests go to deliverChannel without normalizeNotificationSendRequest, which would refuse
// a blank title. The level is therefore set here.
NotificationSendRequest webhookDeliveryRequest(std::string title, std::string content) {
  NotificationSendRequest r;
  r.Title = std::move(title);
  r.Content = std::move(content);
  r.Level = "info";
  return r;
}

// Saves the channel and delivers one notification over its stored record.
Status deliverOver(NotificationBridgeService& bridge, const NotificationChannelInput& in,
                   const NotificationSendRequest& r) {
  // SaveChannel returns only a view, while delivery needs the stored record, so the record is
  // looked up again by the view's id.
  auto view = bridge.SaveChannel(in);
  if (!view) return Fail(view.error());
  auto stored = bridge.settingsPersisted();
  for (const auto& c : stored.Channels) {
    if (c.ID == view->ID) return bridge.deliverChannel(true, c, r, {});
  }
  return Fail("channel not stored");
}

// Saves one channel per bot type, tests each through TestChannel and compares what arrived at its
// stub.
TEST(WebhookDelivery, TheThreeBotsGetTheTestMessageByteForByteAndDingTalkIsSigned) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  BridgeFixture f;
  auto& bridge = f.open();
  // One stub per bot keeps their requests apart. Without routes the stub's default answer has to
  // count as delivered.
  WebhookStub feishu, dingtalk, wecom;
  auto a = bridge.SaveChannel(channel("feishu", feishu.URL("/open-apis/bot/v2/hook/F1"), "Quarnel"));
  auto b = bridge.SaveChannel(
      channel("dingtalk", dingtalk.URL("/robot/send?access_token=D1"), "", "SECxyz-signing-secret"));
  auto c = bridge.SaveChannel(channel("wechat-work", wecom.URL("/cgi-bin/webhook/send?key=W1")));
  ASSERT_TRUE(a && b && c);
  for (const auto& id : {a->ID, b->ID, c->ID}) {
    // By the view: the id alone, or the id and type (then the stored webhook and secret).
    NotificationChannelInput byView;
    byView.ID = id;
    // Only the DingTalk view names its type, so the loop covers both forms, and the signature
    // checked below proves that the stored secret was used.
    if (id == b->ID) byView.Type = "dingtalk";
    auto tested = bridge.TestChannel(byView);
    EXPECT_TRUE(tested) << id << ": " << tested.error().text();
  }
  // Tests write no log and emit nothing beyond the three saves.
  EXPECT_FALSE(std::filesystem::exists(f.logFile()));
  EXPECT_EQ(f.sink.payloads(kNotificationStateEvent).size(), 3u);

  auto got = feishu.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["method"], "POST");
  EXPECT_EQ(got[0]["contentType"], "application/json");
  EXPECT_EQ(got[0]["path"], "/open-apis/bot/v2/hook/F1");
  // The keyword stands on a line of its own before the message, since the channel has one; the
  // WeCom text below starts with the message. In the raw string and in the "\\n" of the plain one
  // alike, the body holds a backslash and an n, the JSON escape, not a line break.
  EXPECT_EQ(got[0]["body"], R"({"content":{"text":"Quarnel\n)" + std::string("【通知桥测试】\\n【Quarnel】通知桥测试\\n这是一条测试消息。") +
                                R"("},"msg_type":"text"})");
  got = wecom.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/cgi-bin/webhook/send?key=W1");
  EXPECT_EQ(got[0]["body"].get<std::string>(),
            R"({"msgtype":"text","text":{"content":")" + std::string("【通知桥测试】\\n【Quarnel】通知桥测试\\n这是一条测试消息。") +
                R"("}})");

  got = dingtalk.requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string path = got[0]["path"];
  auto u = net::ParseURL(path);
  ASSERT_TRUE(u);
  std::map<std::string, std::string> query;
  for (auto& [k, v] : u->Query()) query[k] = v;
  // The token that was already in the webhook's query must survive when timestamp and sign are
  // added.
  EXPECT_EQ(query["access_token"], "D1");
  ASSERT_TRUE(query.contains("timestamp"));
  ASSERT_TRUE(query.contains("sign"));
  // The start of the clock, 1797494400 seconds, times 1000.
  EXPECT_EQ(query["timestamp"], "1797494400000");  // the fake clock, in milliseconds
  // python3 checks the signature with the same secret.
  TempDir scratch;
  const std::string script = scratch.Sub("check.py");
  // Computes the signature a second time, independently of the bridge: HMAC-SHA256 keyed with the
  // secret over timestamp, newline and secret, then Base64. parse_qs undoes the percent-encoding,
  // so a sign whose "+" or "/" was not escaped properly would not match.
  testing::WriteFileOrDie(script,
                          "import base64, hashlib, hmac, sys, urllib.parse as p\n"
                          "q = p.parse_qs(p.urlsplit(sys.argv[1]).query)\n"
                          "s = b'SECxyz-signing-secret'\n"
                          "t = q['timestamp'][0]\n"
                          "want = base64.b64encode(hmac.new(s, t.encode() + b'\\n' + s, hashlib.sha256).digest()).decode()\n"
                          "print(hmac.compare_digest(want, q['sign'][0]))\n");
  // The single quotes keep the shell from splitting the command at the "&" between the query
  // parameters.
  const std::string check = "python3 " + script + " '" + path + "'";
  auto checked = RunShell(check);
  EXPECT_EQ(TrimSpace(checked.output), "True") << path;
}

TEST(WebhookDelivery, BodiesEscapeMarkupAndABlankTitleIsQuarnel) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  BridgeFixture f;
  auto& bridge = f.open();
  WebhookStub feishu, wecom;
  ASSERT_TRUE(deliverOver(bridge, channel("feishu", feishu.URL("/hook"), "kw"), webhookDeliveryRequest("T", "C")));
  // The blank title is replaced by a heading of the bridge, and the content loses its outer
  // blanks.
  ASSERT_TRUE(deliverOver(bridge, channel("wechat-work", wecom.URL("/hook")), webhookDeliveryRequest("  ", " <b>&</b> ")));
  EXPECT_EQ(feishu.requests().at(0)["body"], R"({"content":{"text":"kw\n【T】\nC"},"msg_type":"text"})");
  EXPECT_EQ(wecom.requests().at(0)["body"],
            R"({"msgtype":"text","text":{"content":"【Quarnel 通知】\n\u003cb\u003e\u0026\u003c/b\u003e"}})");
}

// Only the HTTP status decides about success; the body is used for the error text.
TEST(WebhookDelivery, AnswersOutside2xxFailWithTheirFirstBytes) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  BridgeFixture f;
  auto& bridge = f.open();
  // The text of "/bad" is 12 bytes long and repeated 100 times, 1200 bytes in all, well over the
  // part that an error quotes.
  WebhookStub stub(json::parse(R"({"/errbody":{"status":200,"body":"{\"errcode\":310000,\"errmsg\":\"keywords not in content\"}"},
      "/bad":{"status":400,"body":"  0123456789","repeat":100},
      "/moved":{"status":302,"location":"/elsewhere","body":" gone "}})"));
  // A 200 with an error report is delivered.
  EXPECT_TRUE(deliverOver(bridge, channel("dingtalk", stub.URL("/errbody")), webhookDeliveryRequest("t", "c")));

  auto bad = deliverOver(bridge, channel("dingtalk", stub.URL("/bad")), webhookDeliveryRequest("t", "c"));
  ASSERT_FALSE(bad);
  std::string body;
  for (int i = 0; i < 100; ++i) body += "  0123456789";
  // Cut first, trimmed second: the first 256 bytes are 21 repeats and "  01", and without the two
  // leading blanks 254 remain. Trimming before the cut would leave 256.
  EXPECT_EQ(bad.error().text(), "Webhook 返回 400: " + TrimSpace(body.substr(0, 256)));

  // A redirect is not followed: the message would go to another place.
  auto moved = deliverOver(bridge, channel("feishu", stub.URL("/moved")), webhookDeliveryRequest("t", "c"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "Webhook 返回 302: gone");
  for (const auto& r : stub.requests()) EXPECT_NE(r["path"], "/elsewhere");
  // Three deliveries, three requests: neither the 400 nor the redirect caused another one.
  EXPECT_EQ(stub.requests().size(), 3u);
}

// A webhook's URL holds its token, so error texts, which end up in the log, may name the kind of
// failure but not the address.
TEST(WebhookDelivery, TransportFailuresNameTheirKindButNeitherURLNorToken) {
  BridgeFixture f;
  // Must be set before open(), which hands the options to the service; it keeps the wait for the
  // silent listener short.
  f.options.webhookTimeout = std::chrono::seconds(1);
  auto& bridge = f.open();

  // Nothing is expected to listen on this port, so the connection is refused at once instead of
  // timing out.
  const int closed = testing::FreeLoopbackPort();
  const std::string refusedURL =
      "http://127.0.0.1:" + std::to_string(closed) + "/robot/send?access_token=TOKEN123";
  auto refused = deliverOver(bridge, channel("dingtalk", refusedURL, "", "SECRET456"), webhookDeliveryRequest("t", "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Webhook 请求失败: connection refused");

  // The connection is made but no answer follows, so the one-second limit has to end the call.
  testing::SilentListener silent;
  auto slow = deliverOver(bridge, channel("feishu", "http://127.0.0.1:" + std::to_string(silent.port()) + "/h?k=TOKEN123"),
                          webhookDeliveryRequest("t", "c"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text(), "Webhook 请求失败: timeout: context deadline exceeded");

  // An unsupported scheme, a missing host and an unclosed IPv6 bracket. All three give the same
  // fixed text, without quoting the URL or the parser's complaint.
  for (const std::string url : {"ftp://127.0.0.1/x?TOKEN123", "http:///nohost?TOKEN123", "http://[::1?TOKEN123"}) {
    auto invalid = deliverOver(bridge, channel("feishu", url), webhookDeliveryRequest("t", "c"));
    ASSERT_FALSE(invalid) << url;
    EXPECT_EQ(invalid.error().text(), "Webhook 地址无效") << url;
  }

  // The errors are what a sender logs: no token or secret reaches the log either.
  NotificationLogEntry entry;
  // The entry is filled by hand with the error text from above, so that there is a log file to
  // search.
  entry.LogID = "ntf-log-1";
  entry.Time = bridge.nowRFC3339();
  entry.Status = "failed";
  entry.ErrorCode = "SEND_FAILED";
  entry.ErrorMessage = refused.error().text();
  ASSERT_TRUE(bridge.appendLog(entry));
  const std::string log = ReadFileOrEmpty(f.logFile());
  EXPECT_EQ(log.find("TOKEN123"), std::string::npos);
  EXPECT_EQ(log.find("SECRET456"), std::string::npos);
  // The channels saved above had the token in their webhooks, so this also shows that the settings
  // file does not hold a webhook in plain text.
  EXPECT_EQ(ReadFileOrEmpty(f.settingsFile()).find("TOKEN123"), std::string::npos);
}

// The fixture's certificate is not one the client accepts, so the delivery must fail instead of
// going on unverified.
TEST(WebhookDelivery, TheHTTPSFixtureFailsOnItsCertificate) {
  QUARNEL_REQUIRE_PROGRAM("node");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  TempDir work;
  std::string error;
  auto https = testing::HttpsFixtureServer::Start(work.Sub("https"), work.Sub("files"), error);
  ASSERT_NE(https, nullptr) << error;
  BridgeFixture f;
  auto& bridge = f.open();
  auto failed = deliverOver(bridge, channel("feishu", https->URL("/hook?token=TOKEN123")), webhookDeliveryRequest("t", "c"));
  ASSERT_FALSE(failed);
  // The prefix and the word "certificate" are checked rather than the whole text; token and host
  // must both be absent from it.
  EXPECT_TRUE(HasPrefix(failed.error().text(), "Webhook 请求失败: ")) << failed.error().text();
  EXPECT_EQ(failed.error().text().find("TOKEN123"), std::string::npos);
  EXPECT_EQ(failed.error().text().find("127.0.0.1"), std::string::npos);
  EXPECT_NE(failed.error().text().find("certificate"), std::string::npos) << failed.error().text();
}

}  // namespace
}  // namespace quarnel::notify_bridge

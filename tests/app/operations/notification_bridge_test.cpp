// The notification bridge operations of the application object through its operation table:
// an engine whose only service is a real notification bridge (its own sealing secret, fixture
// apps where the package manager finds them, the App's event sink) and the python3 webhook
// stub on loopback recording group-bot posts.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "app/app.h"
#include "app/operations/notification_bridge.h"
#include "app/support/service_app_fixture.h"
#include "base/paths.h"
#include "base/json.h"
#include "engine/engine.h"
#include "notify_bridge/notification_bridge_service.h"
#include "notify_bridge/support/resource_warning.h"
#include "notify_bridge/support/webhook_stub.h"
#include "packages/installed_fixture.h"
#include "packages/package_manager.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using notify_bridge::NotificationBridgeService;
using notify_bridge::WebhookStub;
using quarnel::testing::IsResourceWarning;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;

// Two lines with a line break between them, so the test looks for it in the parsed JSON text,
// where the break is a real character and not an escape.
const std::string kTestMessage = "【Quarnel】通知桥测试\n这是一条测试消息。";

// Every operation the table binds for the bridge, with valid arguments; the engine check
// comes before the service sees any of them.
const std::vector<std::pair<std::string, json>> kNotificationBridgeForwards = {
    {"NotificationBridgeGetSnapshot", json::array()},
    {"NotificationBridgeGetStatus", json::array({"sender"})},
    {"NotificationBridgeSaveSettings", json::array({{{"enabled", true}, {"defaultChannelId", "local"}}})},
    {"NotificationBridgeSaveChannel", json::array({{{"type", "feishu"}, {"name", "F"}, {"enabled", true}, {"webhook", "WEBHOOK"}}})},
    {"NotificationBridgeDeleteChannel", json::array({"c1"})},
    {"NotificationBridgeTestChannel", json::array({{{"type", "feishu"}, {"name", "F"}, {"enabled", true}, {"webhook", "WEBHOOK"}}})},
    {"NotificationBridgeListLogs", json::array({10})},
    {"NotificationBridgeClearLogs", json::array()},
    {"NotificationBridgeCheckPermission", json::array({"sender", "send"})},
    {"NotificationBridgeSetAppPermission", json::array({"sender", "send", "allow"})},
    {"NotificationBridgeSendApp", json::array({"sender", {{"title", "t"}, {"content", "c"}, {"channels", {"CHANNEL"}}}})},
    {"NotificationBridgeRegisterFeature", json::array({"sender", {{"featureId", "f1"}, {"name", "F1"}, {"triggerType", "runtime"}}})},
    {"NotificationBridgeUpdateAppFeature", json::array({"sender", "f1", {{"name", "F2"}}})},
    {"NotificationBridgeRemoveAppFeature", json::array({"sender", "f1"})},
    {"NotificationBridgeListOwnFeatures", json::array({"sender"})},
    {"NotificationBridgeUpdateFeatureBridgeConfig", json::array({"sender:f1", {{"bridgeEnabled", false}}})},
    {"NotificationBridgeDeleteFeature", json::array({"sender:f1"})},
    {"NotificationBridgeRunFeatureNow", json::array({"sender:f1"})},
};

// The arguments with the stub's webhook and a stored channel's id filled in.
json filled(json v, const std::string& webhook, const std::string& channel) {
  // A placeholder counts only when it is the whole string; a longer string that merely contains
  // WEBHOOK is returned as it is.
  if (v.is_string()) {
    if (v == "WEBHOOK") return webhook;
    if (v == "CHANNEL") return channel;
    return v;
  }
  // Arrays and objects are both walked by value, so nested placeholders are reached: in the
  // SendApp entry the walk goes from the argument array to the object, then to "channels" and
  // turns ["CHANNEL"] into [channel]. The parameter is a copy, so the shared table keeps its
  // placeholders for the next test.
  if (v.is_structured()) {
    for (auto& item : v) item = filled(item, webhook, channel);
  }
  // Numbers, booleans and null end up here unchanged.
  return v;
}

// Fixture that keeps the apps, settings and sealing secret in its own temporary folders. A test
// calls makeApp itself, so it can set failEngine_ first, and can build the app a second time over
// the same stored state.
class NotificationBridgeOperationsTest : public AppOverServiceTest {
 protected:
  // Both apps are on disk before any test body runs. "other" asks for sending too, but no test
  // records a decision for it, which is what the permission refusal case relies on.
  NotificationBridgeOperationsTest() {
    install("sender", "Sender", {"notification.send", "notification.schedule"});
    install("other", "Other", {"notification.send"});
  }
  // Writes the folder under the same base path that packages_ was constructed with; the folder is
  // named after the app id.
  void install(const std::string& id, const std::string& name, const std::vector<std::string>& permissions) {
    packages::testing::AppSpec spec;
    spec.appId = id;
    spec.name = name;
    spec.extra["permissions"] = permissions;
    packages::testing::WriteAppFolder(base_.path(), id, spec);
  }

  // An engine holding only the notification bridge; fails while failEngine_ is set.
  void makeApp() {
    // The builder captures this and hands the service a pointer to packages_, so the fixture's
    // members have to outlive the engine. A failure to construct the service is passed on as the
    // builder's own error.
    AppOverServiceTest::makeApp([this](engine::Engine& eng, EventSink* sink) -> Status {
      auto made = notify_bridge::NewNotificationBridgeService(base_.path(), sealing_, &packages_, sink);
      if (!made) return Fail(made.error());
      eng.NotificationBridge = std::move(*made);
      return Ok();
    });
  }

  // Dereferences without a check, so it is for use only once makeApp has been called with
  // failEngine_ off.
  NotificationBridgeService& service() { return *engine().NotificationBridge; }

  // A call that unexpectedly succeeds yields its result in parentheses, which matches no expected
  // code and shows in the failure message what came back.
  std::string codeOf(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? "(succeeded: " + r->dump() + ")" : r.error().code();
  }

  // A Feishu channel at the stub, saved through the operation.
  json feishu(const WebhookStub& stub) {
    // The webhook path ends in SECRET1, a marker that tests search for in results and files to see
    // whether the address leaked.
    return ok("NotificationBridgeSaveChannel",
              json::array({{{"type", "feishu"}, {"name", "Team"}, {"enabled", true}, {"webhook", stub.URL("/open-apis/bot/v2/hook/SECRET1")}}}));
  }

  // Counts under the shell's lock, since events may be added while it reads. Resource warnings
  // travel under the same event name, so they are left out by their payload.
  size_t toastsShown() {
    std::lock_guard lock(shell_.mu);
    size_t n = 0;
    for (const auto& [name, payload] : shell_.events) n += name == "notification-bridge:toast" && !IsResourceWarning(payload);
    return n;
  }

  // The two folders are declared ahead of packages_ and sealing_, whose initializers use their
  // paths; members are initialized in declaration order.
  TempDir base_;
  TempDir store_;
  packages::PackageManager packages_{base_.path()};
  std::shared_ptr<const BridgeSealingSecret> sealing_ =
      std::make_shared<const BridgeSealingSecret>(SecretStore(store_.Sub("secret-store")));
};

// Set equality works in both directions: an operation bound but not listed fails, and so does one
// listed but not bound. That keeps the gate test below, which loops over the same list, complete.
TEST_F(NotificationBridgeOperationsTest, TheTableBindsEveryOperation) {
  makeApp();
  std::set<std::string> bound, wanted;
  for (const auto& [name, fn] : ops_) {
    if (name.starts_with("NotificationBridge")) bound.insert(name);
  }
  for (const auto& [name, args] : kNotificationBridgeForwards) wanted.insert(name);
  EXPECT_EQ(bound, wanted);
}

// Runs the whole list twice, first with an engine that cannot be built and then with a working one
// after shutdown has begun, and checks files, posts and toasts for traces of a call that got
// through.
TEST_F(NotificationBridgeOperationsTest, EngineGateAnswersTheEngineErrorAndTheServiceSeesNoCall) {
  std::unique_ptr<WebhookStub> stub;
  try {
    stub = std::make_unique<WebhookStub>();
  } catch (const std::exception& e) {
    // A stub that cannot start is reported as a missing component with its reason, not as an
    // exception escaping the test. The pointer is declared outside the try block so the stub lives
    // on.
    REQUIRE_COMPONENT(std::string("webhook stub: ") + e.what());
  }
  // Has to be set before makeApp and the first call, so that building the engine fails.
  failEngine_ = true;
  makeApp();
  for (const auto& [op, args] : kNotificationBridgeForwards) {
    auto r = call(op, filled(args, stub->URL("/hook"), "c1"));
    ASSERT_FALSE(r.has_value()) << op;
    // The whole text is compared, so a prefix added by argument decoding or an error from the
    // service would fail here.
    EXPECT_EQ(r.error().text(), "engine exploded") << op;
  }
  EXPECT_FALSE(fileExists(base_.Sub("notification_bridge/settings.json")));

  // Once shutdown has begun, an engine that exists is refused too.
  failEngine_ = false;
  // The app and then the engine are dropped so that makeApp starts afresh, now with failEngine_
  // off, over the same base_ folder.
  app_.reset();
  engine_.reset();
  makeApp();
  // A stored channel and a granted permission remove the other grounds for refusing a send,
  // leaving shutdown as the reason.
  const std::string channel = feishu(*stub)["id"];
  ok("NotificationBridgeSetAppPermission", json::array({"sender", "send", "allow"}));
  const std::string settings = ReadFileOrEmpty(base_.Sub("notification_bridge/settings.json"));
  const std::string permissions = ReadFileOrEmpty(base_.Sub("notification_bridge/permissions.json"));
  // Reaches the bridge once before shutdown, so the refusals below concern an engine that is
  // there.
  service();
  app_->shutdown();
  for (const auto& [op, args] : kNotificationBridgeForwards) {
    auto r = call(op, filled(args, stub->URL("/hook"), channel));
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().text(), kAppShuttingDown) << op;
  }
  // The list contains saves, deletes and permission changes, so equal file contents show that none
  // of them took effect.
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("notification_bridge/settings.json")), settings);
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("notification_bridge/permissions.json")), permissions);
  EXPECT_FALSE(fileExists(base_.Sub("notification_bridge/logs.jsonl")));
  EXPECT_TRUE(stub->requests().empty());
  EXPECT_EQ(toastsShown(), 0u);
}

TEST_F(NotificationBridgeOperationsTest, RecordsPassThroughAsTheServiceBuiltThem) {
  WebhookStub stub;
  makeApp();
  // A saved Feishu channel comes back masked, byte-equal to the service's own view.
  json saved = feishu(stub);
  EXPECT_EQ(saved.dump().find("SECRET1"), std::string::npos) << saved.dump();
  EXPECT_FALSE(saved.value("webhookMasked", "").empty());
  json snapshot = ok("NotificationBridgeGetSnapshot");
  // Compares the serialized text with a snapshot taken directly from the service; nothing changes
  // the state between the two.
  EXPECT_EQ(snapshot.dump(), json(notify_bridge::toJSON(*service().Snapshot())).dump());
  bool found = false;
  for (const auto& c : snapshot["settings"]["channels"]) {
    if (c["id"] != saved["id"]) continue;
    // Without this flag the loop would pass even if no channel in the snapshot had the saved id.
    found = true;
    EXPECT_EQ(c.dump(), saved.dump());
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(snapshot.dump().find("SECRET1"), std::string::npos);
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("notification_bridge/settings.json")).find("SECRET1"), std::string::npos);

  // The test message reaches the webhook through the stored channel.
  ok("NotificationBridgeTestChannel", json::array({{{"id", saved["id"]}, {"type", "feishu"}, {"name", "Team"}, {"enabled", true}}}));
  auto posts = stub.requests();
  ASSERT_EQ(posts.size(), 1u);
  // The test call passed the channel's id and no webhook, so this full path can only have come
  // from the stored settings.
  EXPECT_EQ(posts[0]["path"], "/open-apis/bot/v2/hook/SECRET1");
  // The stub records the body as a string, so it is parsed a second time to get at the text
  // inside.
  const std::string text = json::parse(posts[0]["body"].get<std::string>())["content"]["text"];
  EXPECT_NE(text.find(kTestMessage), std::string::npos) << text;

  // A bridge patch without retryEnabled leaves it as it was.
  ok("NotificationBridgeSetAppPermission", json::array({"sender", "send", "allow"}));
  json feature = ok("NotificationBridgeRegisterFeature", json::array({"sender", {{"featureId", "digest"}, {"name", "Digest"}, {"triggerType", "runtime"}}}));
  // The record id joins app id and feature id with a colon; bridge configuration calls take this
  // form, while the app's own calls pass the two separately.
  const std::string recordId = feature["id"];
  EXPECT_EQ(recordId, "sender:digest");
  // Turned on first so that the next patch can show a loss: if an absent field were read as false,
  // setting rateLimitPerHour to 7 would switch it off again.
  json on = ok("NotificationBridgeUpdateFeatureBridgeConfig", json::array({recordId, {{"retryEnabled", true}}}));
  EXPECT_EQ(on["retryEnabled"], true);
  json patched = ok("NotificationBridgeUpdateFeatureBridgeConfig", json::array({recordId, {{"rateLimitPerHour", 7}}}));
  EXPECT_EQ(patched["retryEnabled"], true);
  EXPECT_EQ(patched["rateLimitPerHour"], 7);
  EXPECT_EQ(ok("NotificationBridgeListOwnFeatures", json::array({"sender"})).size(), 1u);

  // Decoding refuses a wrong type naming the operation and argument; nothing changes.
  const std::string before = ReadFileOrEmpty(base_.Sub("notification_bridge/settings.json"));
  auto bad = call("NotificationBridgeUpdateFeatureBridgeConfig", json::array({recordId, {{"retryEnabled", "yes"}}}));
  ASSERT_FALSE(bad.has_value());
  // Arguments are counted from 1, so the record id is argument 1 and the faulty patch is argument
  // 2.
  EXPECT_TRUE(bad.error().text().starts_with("NotificationBridgeUpdateFeatureBridgeConfig: argument 2: ")) << bad.error().text();
  EXPECT_EQ(call("NotificationBridgeSaveChannel", json::array({"feishu"})).error().text(),
            "NotificationBridgeSaveChannel: argument 1 must be an object, got string");
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("notification_bridge/settings.json")), before);

  // The service's coded errors reach the caller with their codes.
  struct Case {
    std::string op;
    json args;
    std::string code;
  };
  // "sender" was allowed to send earlier in this test, so its send gets past the permission check
  // and fails on the unknown channel, whereas "other" stops at the permission.
  for (const Case& c : std::vector<Case>{
           {"NotificationBridgeUpdateFeatureBridgeConfig", json::array({"sender:nothing", json::object()}), "FEATURE_NOT_FOUND"},
           {"NotificationBridgeRunFeatureNow", json::array({"sender:nothing"}), "FEATURE_NOT_FOUND"},
           {"NotificationBridgeSendApp", json::array({"other", {{"title", "t"}, {"content", "c"}}}), "NOTIFICATION_PERMISSION_REQUIRED"},
           {"NotificationBridgeSendApp", json::array({"sender", {{"title", "t"}, {"content", "c"}, {"channels", {"nope"}}}}), "CHANNEL_NOT_FOUND"},
       }) {
    EXPECT_EQ(codeOf(c.op, c.args), c.code) << c.op << " " << c.args.dump();
  }
}

TEST_F(NotificationBridgeOperationsTest, AnAppSendReachesTheWebhookAndTheToastUnderItsId) {
  WebhookStub stub;
  makeApp();
  const std::string channel = feishu(stub)["id"];
  json check = ok("NotificationBridgeCheckPermission", json::array({"sender", "send"}));
  // No decision has been stored yet, so the check asks for a prompt; after the allow below, the
  // same check reports allowed.
  EXPECT_EQ(check["needsPrompt"], true) << check.dump();
  EXPECT_EQ(check["appName"], "Sender");
  ok("NotificationBridgeSetAppPermission", json::array({"sender", "send", "allow"}));
  EXPECT_EQ(ok("NotificationBridgeCheckPermission", json::array({"sender", "send"}))["allowed"], true);

  json result = ok("NotificationBridgeSendApp",
                   json::array({"sender", {{"title", "  Hello <b>x</b>  "}, {"content", "Body"}, {"channels", {"local", channel}}}}));
  // The title is sent with spaces around it and markup inside. The checks below expect the spaces
  // trimmed and the tags kept as plain characters, in both the post and the toast.
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["deliveredChannels"].size(), 2u) << result.dump();
  // Two channels were delivered but only one post is expected, because "local" does not go through
  // the webhook.
  ASSERT_EQ(stub.requests().size(), 1u);
  const std::string posted = json::parse(stub.requests()[0]["body"].get<std::string>())["content"]["text"];
  EXPECT_NE(posted.find("Hello <b>x</b>"), std::string::npos) << posted;
  // Waits up to 20 seconds for the toast, skipping resource warnings that share its event name.
  auto toast = shell_.WaitEvent("notification-bridge:toast", std::chrono::seconds(20),
                                [](const json& p) { return !IsResourceWarning(p); });
  ASSERT_TRUE(toast.has_value());
  EXPECT_EQ((*toast)["sourceAppId"], "sender");
  EXPECT_EQ((*toast)["title"], "Hello <b>x</b>");
  json logs = ok("NotificationBridgeListLogs", json::array({10}));
  // One send writes one log entry per channel, hence two.
  ASSERT_EQ(logs.size(), 2u);
  for (const auto& e : logs) EXPECT_EQ(e["sourceAppId"], "sender");

  // A webhook that fails leaves the send a success for the channel that worked.
  WebhookStub broken(json{{"/down", {{"status", 500}}}});
  json down = ok("NotificationBridgeSaveChannel",
                 json::array({{{"type", "feishu"}, {"name", "Down"}, {"enabled", true}, {"webhook", broken.URL("/down")}}}));
  json partial = ok("NotificationBridgeSendApp",
                    json::array({"sender", {{"title", "t"}, {"content", "c"}, {"channels", {"local", down["id"]}}}}));
  EXPECT_EQ(partial["deliveredChannels"], json::array({"local"})) << partial.dump();
  // Failed channels are listed by id, not by name, so the caller can match them to the ids it
  // asked for.
  EXPECT_EQ(partial["failedChannels"], json::array({down["id"]})) << partial.dump();
  ok("NotificationBridgeClearLogs");
  EXPECT_EQ(ok("NotificationBridgeListLogs", json::array({10})).size(), 0u);
}

}  // namespace
}  // namespace quarnel::app

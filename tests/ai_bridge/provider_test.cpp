// Text generation on the wire against the fake provider, provider failure wording and the
// endpoint table.
#include "ai_bridge/provider_client.h"
#include "base/version.h"
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

// Needs at least one recorded request, since it takes the last element of the list.
json lastBody(const FakeProvider& fake) { return json::parse(fake.Requests().back().at("body").get<std::string>()); }

TEST_F(ProviderTest, TheTextCallOnTheWire) {
  const std::string id = AllowedSession();
  TextGenerateRequest r;
  // Covers the clean-up of messages in one go: roles and contents are trimmed, an empty role
  // becomes "user", and the message with blank content is dropped, so four entries go in and three
  // go out.
  r.messages = {{" system ", " be brief "}, {"", "  "}, {" assistant ", "earlier"}, {"", "question"}};
  auto got = bridge->TextGenerate(CancelToken(), id, r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->text, "ok");
  ASSERT_TRUE(got->usage);
  EXPECT_EQ(got->usage->totalTokens, 4);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer k");
  EXPECT_EQ(reqs[0]["headers"]["User-Agent"], "Quarnel/" + EngineVersion() + " AIBridge");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  // Compared as raw text rather than parsed JSON, so the key order and the absence of max_tokens
  // are checked too. The temperature of 0.7 is filled in because the request sets none.
  EXPECT_EQ(reqs[0]["body"].get<std::string>(),
            R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"assistant","content":"earlier"},)"
            R"({"role":"user","content":"question"}],"temperature":0.7})");

  // Model, temperature and the output bound.
  struct Case {
    std::string model;
    double temperature;
    int64_t maxTokens;
    std::string wantModel;
    json wantMax;  // null: absent
  };
  // The word "default" is matched by exact case: it selects the mapping's m1, while "Default" goes
  // out as a model name. A bound of 0 leaves max_tokens out, 50 passes through, and 99999 becomes
  // 4000.
  const std::vector<Case> cases = {
      {"default", 0.2, 0, "m1", nullptr},
      {"Default", 1, 50, "Default", 50},
      {" other ", 0, 99999, "other", 4000},  // lowered to the configured maxOutputTokens
  };
  for (const auto& tc : cases) {
    TextGenerateRequest q = Say("hi");
    q.model = tc.model;
    q.temperature = tc.temperature;
    q.maxTokens = tc.maxTokens;
    ASSERT_TRUE(bridge->TextGenerate(CancelToken(), id, q)) << tc.model;
    json b = lastBody(fake);
    EXPECT_EQ(b["model"], tc.wantModel);
    // A temperature of 0 counts as not set, so the third case sends 0.7.
    EXPECT_EQ(b["temperature"], tc.temperature == 0 ? 0.7 : tc.temperature);
    EXPECT_EQ(b.contains("max_tokens") ? b["max_tokens"] : json(), tc.wantMax) << tc.model;
  }

  // The usage lines name the mapping's model, whatever the request asked for.
  auto logs = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logs);
  // One line for the first call and one for each of the three cases.
  ASSERT_EQ(logs->size(), 4u);
  EXPECT_EQ((*logs)[0].model, "m1");
  EXPECT_EQ((*logs)[0].provider, "fake");
  EXPECT_TRUE((*logs)[0].success);
  // Two characters, the length of the reply "ok".
  EXPECT_EQ((*logs)[0].outputChars, 2);
}

TEST_F(ProviderTest, RolesAndEmptyReplies) {
  const std::string id = AllowedSession();
  TextGenerateRequest tool;
  // The message with the unknown role has blank content. It still fails the request, so roles are
  // checked before blank messages are dropped.
  tool.messages = {{"user", "x"}, {"tool", "  "}};
  auto bad = bridge->TextGenerate(CancelToken(), id, tool);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "AI_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(bad.error().message(), "messages 包含不支持的 role");
  TextGenerateRequest blanks;
  blanks.messages = {{"user", " "}, {"system", ""}};
  auto none = bridge->TextGenerate(CancelToken(), id, blanks);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "messages 不能为空");
  // Both requests were turned down before anything went on the wire.
  EXPECT_TRUE(fake.Requests().empty());

  // The scripted answers are used up in order, one per call. An empty content string is a valid
  // reply, an empty choices list means no text came back, and a content that is not a string makes
  // the reply invalid.
  fake.Script(json::parse(R"([{"json": {"choices": [{"message": {"content": ""}}]}},
                               {"json": {"choices": []}},
                               {"json": {"choices": [{"message": {"content": 5}}]}}])"));
  auto empty = bridge->TextGenerate(CancelToken(), id, Say("x"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->usage);
  EXPECT_EQ(bridge->TextGenerate(CancelToken(), id, Say("x")).error().message(), "AI 服务未返回文本");
  EXPECT_EQ(bridge->TextGenerate(CancelToken(), id, Say("x")).error().message(), "AI 服务返回无效响应");
}

TEST_F(ProviderTest, ProviderFailures) {
  const std::string id = AllowedSession();
  std::string longBody;
  // 301 characters of three bytes each make 903 bytes. The expected message keeps the first 900,
  // which is 300 whole characters, and adds an ellipsis, so the cut must not split a character.
  for (int i = 0; i < 301; ++i) longBody += "错";
  json script = json::array();
  script.push_back(json::parse(R"({"status": 401, "body": "{\"api_key\":\"sk-x\"}"})"));
  script.push_back(json::parse(R"({"status": 500})"));
  script.back()["body"] = longBody;
  script.push_back(json::parse(R"({"status": 502, "body": ""})"));
  script.push_back(json::parse(R"({"status": 400, "body": "line one\nline two"})"));
  fake.Script(script);
  // In script order: a secret is blanked while the JSON around it stays, a long body is cut, an
  // empty body also drops the colon after the status, and a line break becomes a space so the
  // message stays on one line.
  const std::vector<std::string> want = {
      R"(AI 服务返回 HTTP 401: {"api_key":"[REDACTED]"})",
      "AI 服务返回 HTTP 500: " + longBody.substr(0, 900) + "...",
      "AI 服务返回 HTTP 502",
      "AI 服务返回 HTTP 400: line one line two",
  };
  for (const auto& w : want) {
    auto got = bridge->TextGenerate(CancelToken(), id, Say("x"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "AI_PROVIDER_ERROR");
    EXPECT_EQ(got.error().message(), w);
  }
  auto logs = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->size(), 4u);
  EXPECT_EQ((*logs)[0].errorCode, "AI_PROVIDER_ERROR");
  // Failed calls are logged but do not count towards the daily number of calls.
  EXPECT_EQ(bridge->dailyCallCount("demo.app", "ai.text.generate"), 0);
}

TEST_F(ProviderTest, TheGenericExchangeNamesEndpointAndRequestId) {
  // A timeout of 0 does not mean an immediate deadline: the calls below still get their answers.
  AIBridgeProvider p{.id = "fake", .type = "openai-compatible", .baseUrl = fake.baseURL(), .timeoutMs = 0};
  // Each header name is tried alone, with blanks around the value, so each must be recognised by
  // itself and trimmed.
  for (const char* header : {"X-Request-ID", "Request-ID", "X-Correlation-ID", "CF-Ray"}) {
    json answer = json::parse(R"({"status": 403, "body": "token=abc secret: s1", "headers": {}})");
    answer["headers"][header] = " r-1 ";
    fake.Script(json::array({answer}));
    json reply;
    ordered_json body = {{"a", 1}};
    // The endpoint has no leading slash, yet the message shows /v1/images/generations: the join
    // adds the slash. Both spellings in the body, "token=abc" and "secret: s1", lose only their
    // values.
    auto st = doAIJSON(CancelToken(), "k", "POST", "images/generations", 0, p, "", &body, &reply);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "AI 服务返回 HTTP 403: token=[REDACTED] secret: [REDACTED]；endpoint=127.0.0.1:" +
                                        std::to_string(fake.port()) + "/v1/images/generations；requestId=r-1")
        << header;
  }
  // No body sends no Content-Type; a drained success needs no reply.
  ASSERT_TRUE(doAIJSON(CancelToken(), "k", "DELETE", "/tasks", 1 << 20, p, "t 1", nullptr, nullptr));
  auto last = fake.Requests().back();
  EXPECT_EQ(last["method"], "DELETE");
  EXPECT_EQ(last["path"], "/v1/tasks/t%201");
  EXPECT_FALSE(last["headers"].contains("Content-Type"));
  // A reply over the limit is invalid.
  json reply;
  // The limit of 10 bytes is smaller than the fake's default answer, which the same call would
  // otherwise accept.
  auto st = doAIJSON(CancelToken(), "k", "GET", "/x", 10, p, "", nullptr, &reply);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "AI 服务返回无效响应");
}

TEST_F(ProviderTest, APassedDeadlineIsATimeout) {
  EditConfig([](AIBridgeConfig& c) {
    for (auto& p : c.providers) {
      // 300 ms against a scripted delay of 5000 ms leaves a wide margin, so a slow machine does
      // not change the outcome.
      if (p.id == "fake") p.timeoutMs = 300;
    }
  });
  const std::string id = AllowedSession();
  fake.Script(json::parse(R"([{"delayMs": 5000}])"));
  auto got = bridge->TextGenerate(CancelToken(), id, Say("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "AI_TIMEOUT");
  EXPECT_EQ(got.error().message(), "AI 服务请求超时");
  EXPECT_EQ((*bridge->ListUsageLogs(1))[0].errorCode, "AI_TIMEOUT");

  // A refused connection is a plain transport failure.
  AIBridgeProvider closed{.id = "x", .baseUrl = "http://127.0.0.1:1/v1", .timeoutMs = 5000};
  auto refused = callOpenAICompatibleText(CancelToken(), "k", closed, {.model = "m"}, Say("x"), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "AI_PROVIDER_ERROR");
  EXPECT_EQ(refused.error().message(), "AI 服务请求失败");
}

TEST_F(ProviderTest, RedirectsToAnotherOriginCarryNoKey) {
  const std::string id = AllowedSession();
  // A 307 keeps the method and the body. The second port makes the target another origin, so the
  // request is repeated in full except for the Authorization header.
  fake.Script(json::parse(R"([{"status": 307, "redirectToSecond": "/v1/chat/completions"}])"));
  auto got = bridge->TextGenerate(CancelToken(), id, Say("x"));
  ASSERT_TRUE(got) << got.error().text();
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer k");
  EXPECT_EQ(reqs[1]["port"], fake.secondPort());
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_FALSE(reqs[1]["headers"].contains("Authorization"));
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["messages"][0]["content"], "x");

  // The same holds for the generic exchange.
  AIBridgeProvider p{.id = "fake", .baseUrl = fake.baseURL(), .timeoutMs = 0};
  fake.Script(json::parse(R"([{"status": 302, "redirectToSecond": "/other"}])"));
  json reply;
  // A size limit of 0 does not reject the reply, unlike the limit of 10 in the test above.
  ASSERT_TRUE(doAIJSON(CancelToken(), "k", "GET", "/x", 0, p, "", nullptr, &reply));
  reqs = fake.Requests();
  EXPECT_FALSE(reqs.back()["headers"].contains("Authorization"));
  EXPECT_EQ(reqs.back()["path"], "/other");

  // A 303 after a POST is followed with a GET that carries no body; a chain of more than
  // ten redirects ends in a transport failure.
  fake.Script(json::parse(R"([{"status": 303, "redirectToSecond": "/done"}])"));
  ordered_json body = {{"prompt", "p"}};
  ASSERT_TRUE(doAIJSON(CancelToken(), "k", "POST", "/x", 0, p, "", &body, &reply));
  reqs = fake.Requests();
  EXPECT_EQ(reqs.back()["method"], "GET");
  EXPECT_EQ(reqs.back()["body"], "");
  EXPECT_FALSE(reqs.back()["headers"].contains("Content-Type"));
  json loop = json::array();
  // Eleven redirects are one more than is followed.
  for (int i = 0; i < 11; ++i) loop.push_back(json::parse(R"({"status": 302, "redirectToSecond": "/again"})"));
  fake.Script(loop);
  auto st = doAIJSON(CancelToken(), "k", "GET", "/x", 0, p, "", nullptr, &reply);
  ASSERT_FALSE(st);
  // The message names the endpoint first asked for, not the address where the chain stopped.
  EXPECT_EQ(st.error().message(), "AI 服务请求失败：127.0.0.1:" + std::to_string(fake.port()) + "/v1/x");
  // The earlier snapshot plus 11: the original request and the ten redirects that were followed.
  EXPECT_EQ(fake.Requests().size(), reqs.size() + 11);
}

TEST(ProviderEndpoints, URLsFromBaseEndpointAndTaskId) {
  // The trailing slashes of the base must vanish, or the joined URLs would contain empty path
  // segments.
  AIBridgeProvider p{.baseUrl = "https://h.invalid/v1//"};
  struct Case {
    std::string endpoint, task, want;
  };
  // A placeholder is replaced wherever it occurs. Without one the task id is appended after
  // trailing slashes are removed. A slash inside the id is escaped as %2F, so "a/b" stays a single
  // segment, and an empty id appends nothing.
  const std::vector<Case> cases = {
      {"/videos/{taskId}/x/{taskId}", "t1", "https://h.invalid/v1/videos/t1/x/t1"},
      {"/videos///", "t1", "https://h.invalid/v1/videos/t1"},
      {"videos", "a/b", "https://h.invalid/v1/videos/a%2Fb"},
      {" chat/completions ", "", "https://h.invalid/v1/chat/completions"},
  };
  for (const auto& tc : cases) {
    auto got = providerEndpointURL(tc.endpoint, tc.task, p);
    ASSERT_TRUE(got) << tc.endpoint;
    EXPECT_EQ(*got, tc.want);
  }
  EXPECT_EQ(providerEndpointURL(" ", "", p).error().message(), "Endpoint 未配置");
  EXPECT_EQ(providerEndpointURL("/x", "", AIBridgeProvider{}).error().message(), "Base URL 未配置");
  // A blank status endpoint falls back to the feature's main endpoint, trimmed; a cancel endpoint
  // that is set wins over the main one.
  EXPECT_EQ(aiFeatureStatusEndpoint({.endpoint = " /e ", .statusEndpoint = " "}), "/e");
  EXPECT_EQ(aiFeatureCancelEndpoint({.endpoint = "/e", .cancelEndpoint = " /c "}), "/c");
}

TEST(ProviderWording, LabelsAndRedaction) {
  // Only host, port and path survive: user and password, query and fragment could carry secrets
  // into an error message. The path keeps its escapes as written, and text that is not a URL comes
  // back unchanged.
  EXPECT_EQ(safeEndpointLabel(" https://user:pw@h.invalid:8443/a%20b/c?q=1#f "), "h.invalid:8443/a%20b/c");
  EXPECT_EQ(safeEndpointLabel("not a url"), "not a url");
  EXPECT_EQ(redactProviderSecrets(R"(Authorization: Bearer abc, "access_token":"x1", API-KEY=zz)"),
            R"(Authorization: [REDACTED] abc, "access_token":"[REDACTED]", API-KEY=[REDACTED])");
  // A header that is present but blank must not hide a usable one, so the CF-Ray value is
  // returned.
  net::Headers h;
  h.Add("CF-Ray", "ray");
  h.Add("Request-ID", "  ");
  EXPECT_EQ(providerRequestID(h), "ray");
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

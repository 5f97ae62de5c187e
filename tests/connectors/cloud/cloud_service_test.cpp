// Cloud model services on a real connector manager: instances, saving with the host guard,
// readiness and the stable tools, the connection check and request jobs against the
// recording loopback server (plain and over TLS with a test certificate).
#include "connectors/cloud/cloud_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "base/json_exact.h"
#include "base/net/http.h"
#include "base/strings.h"
#include "cloud_test_support.h"
#include "connectors/connector_manager.h"
#include "connectors/connector_results.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::Recorded;

// ---- Rules ----

TEST(CloudServiceRules, LimitsAndStableTools) {
  // These are the defaults. The byte limit is 96 * 1024 * 1024, which matches the 96 MB in the
  // error text for large responses; the fixture below lowers it, so the real value is checked only
  // here.
  const canvasCloudLimits limits;
  EXPECT_EQ(limits.checkTimeout, 15s);
  EXPECT_EQ(limits.headTimeout, 8s);
  EXPECT_EQ(limits.requestTimeout, 300s);
  EXPECT_EQ(limits.maxResponseBytes, 100663296);

  const auto tools = canvasCloudStableTools();
  struct Row {
    const char* name;
    std::vector<std::string> required;
  };
  // Rows are compared with the tools by index, so the order is part of the check. The lookups by
  // number further down rely on it too.
  const std::vector<Row> rows = {{"service_list", {}},
                                 {"service_describe", {"serviceId"}},
                                 {"request", {"serviceId", "exampleId", "idempotencyKey"}},
                                 {"save_output", {"sourceJobId", "encoding", "path", "idempotencyKey"}},
                                 {"job_get", {"jobId"}},
                                 {"job_wait", {"jobId"}},
                                 {"job_cancel", {"jobId"}}};
  ASSERT_EQ(tools.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(tools[i]["name"], rows[i].name);
    const json& schema = tools[i]["inputSchema"];
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_TRUE(schema["properties"].is_object());
    // A missing "required" member reads as an empty list, so service_list passes whether it leaves
    // the member out or gives it empty.
    EXPECT_EQ(schema.value("required", std::vector<std::string>{}), rows[i].required);
    EXPECT_FALSE(tools[i].contains("title"));
    EXPECT_FALSE(tools[i].contains("annotations"));
  }
  EXPECT_EQ(tools[0]["description"], "列出已连接的云端服务及说明；模型和接口由各服务的官方示例定义。");
  EXPECT_EQ(tools[6]["description"], "取消本机 HTTP 请求/下载；远端生成任务可能继续运行和计费。");
  const json& request = tools[2]["inputSchema"]["properties"];
  // Without a type the schema accepts any JSON value, so an agent may pass the body as an object,
  // an array or a string.
  EXPECT_FALSE(request["body"].contains("type"));
  EXPECT_EQ(request["files"]["items"]["properties"]["encoding"]["enum"], json({"data_url", "base64", "multipart"}));
  EXPECT_EQ(request["files"]["items"]["additionalProperties"], false);
  EXPECT_EQ(request["serviceId"], tools[1]["inputSchema"]["properties"]["serviceId"]);
  EXPECT_EQ(tools[5]["inputSchema"]["properties"]["timeoutSeconds"],
            json({{"type", "integer"}, {"minimum", 1}, {"maximum", 60}}));
}

TEST(CloudServiceRules, EventStreamNormalisation) {
  struct Row {
    const char* name;
    std::string type;
    std::string body;
    std::string want;
  };
  // At 23 digits this is beyond 64-bit integers and would be rounded as a double, so it comes back
  // whole only if numbers are kept as text.
  const std::string big = "12345678901234567890123";
  // Only bodies that yield at least one JSON event are rewritten; otherwise the original bytes
  // come back. Data lines of one event are joined before parsing, and a tail such as [DONE] is
  // dropped. In the last row the second "b" wins, keys are sorted, 1.50 keeps its zero, -0 becomes
  // 0, and the angle brackets and the line separator are escaped.
  const std::vector<Row> rows = {
      {"sse with a non-JSON tail", "text/event-stream",
       "event: x\ndata: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n", R"({"events":[{"a":1},{"b":2}]})"},
      {"sse split over data lines", "text/event-stream; charset=utf-8", "data: {\"a\":\ndata: 1}\n\n",
       R"({"events":[{"a":1}]})"},
      {"ndjson with a blank last line", "application/x-ndjson", "{\"a\":1}\n\n{\"b\":" + big + "}\n\n",
       R"({"events":[{"a":1},{"b":)" + big + "}]}"},
      {"jsonl", "application/jsonl", "1\n2\n", R"({"events":[1,2]})"},
      {"a JSON body stays", "text/event-stream", "{\"a\": 1}", "{\"a\": 1}"},
      {"other types stay", "text/plain", "data: {\"a\":1}\n\n", "data: {\"a\":1}\n\n"},
      {"no event stays", "text/event-stream", "data: nope\n\n", "data: nope\n\n"},
      {"not UTF-8 stays", "application/x-ndjson", "\xff\n1\n", "\xff\n1\n"},
      {"case-sensitive type", "TEXT/EVENT-STREAM", "data: 1\n\n", "data: 1\n\n"},
      {"events in the encoder's form", "application/x-ndjson",
       "{\"b\":1, \"a\":[1.50,-0,\"<\\u2028>\"],\"b\":2}\n{\"z\":{},\"y\":[]}\n",
       R"({"events":[{"a":[1.50,0,"\u003c\u2028\u003e"],"b":2},{"y":[],"z":{}}]})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(cloudNormalizeEventResponse(r.type, r.body), r.want) << r.name;
    // The form that takes the body gives the same, the body handed back when it stays.
    EXPECT_EQ(cloudNormalizeEventResponse(r.type, std::string(r.body)), r.want) << r.name;
  }
}

TEST(CloudServiceRules, TokenInjectionAndHeaders) {
  // The quote and the space make each encoding visible: JSON escapes the quote, a form body turns
  // the two into "%22" and "+", and plain text takes the token as it is.
  const std::string token = "se\"cret value";
  // In JSON only a string that consists entirely of the placeholder is replaced. The "p" value has
  // text before it, so it keeps the placeholder.
  EXPECT_EQ(cloudInjectToken("application/json", R"({"api_key":"{{token}}","p":"x {{token}}"})", token),
            R"({"api_key":"se\"cret value","p":"x {{token}}"})");
  EXPECT_EQ(cloudInjectToken("application/x-www-form-urlencoded", "key={{token}}&a=1", token),
            "key=se%22cret+value&a=1");
  EXPECT_EQ(cloudInjectToken("text/plain", "k={{token}}", token), "k=" + token);

  net::Headers h;
  h.Add("content-type", "application/json");
  h.Add("Set-Cookie", "a=b");
  h.Add("x-api-key", "k");
  h.Add("X-Trace", "one");
  h.Add("x-trace", "two " + token);
  // Header names are brought to one spelling, so X-Trace and x-trace merge into one
  // comma-separated value. The cookie and the key header are left out, and the token inside a kept
  // value is masked.
  auto shown = cloudResponseHeaders(h, token);
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"Content-Type", "application/json"},
                                                       {"X-Trace", "one, two {{token}}"}}));
}

TEST(CloudServiceRules, TokenPositions) {
  // Each example defines where a token may appear: the JSON one at /auth/key, the form one in
  // "key", the multipart one in its "key" field, and the plain one nowhere.
  CanvasCloudRequestExample json_example;
  json_example.Method = "POST";
  json_example.Headers = {{"Content-Type", "application/json"}};
  json_example.Body = R"({"auth":{"key":"{{token}}"},"prompt":"hi"})";
  CanvasCloudRequestExample form_example;
  form_example.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  form_example.Body = "key={{token}}&q=1";
  CanvasCloudRequestExample multipart;
  multipart.Form = {{"key", "{{token}}"}, {"prompt", "hi"}};
  CanvasCloudRequestExample plain;
  plain.Headers = {{"Content-Type", "text/plain"}};

  struct Row {
    const char* name;
    const CanvasCloudRequestExample* example;
    std::string body;
    std::optional<std::map<std::string, std::string>> form;
    std::map<std::string, std::string> urlParameters;
    std::vector<std::string> files;
    bool ok;
  };
  // The placeholder is accepted only as a whole value at a position where the example has it. Part
  // of a string, an object key, another field, a URL parameter or the bytes of a bound file are
  // refused, so an agent cannot move the credential into a prompt the service might repeat.
  const std::vector<Row> rows = {
      {"example body", &json_example, "", {}, {}, {}, true},
      {"agent body at the example's position", &json_example, R"({"auth":{"key":"{{token}}"},"prompt":"x"})", {}, {}, {}, true},
      {"agent prompt", &json_example, R"({"auth":{"key":"k"},"prompt":"{{token}}"})", {}, {}, {}, false},
      {"inside a string", &json_example, R"({"auth":{"key":"a{{token}}"}})", {}, {}, {}, false},
      {"as a key", &json_example, R"({"{{token}}":1})", {}, {}, {}, false},
      {"form field of the example", &form_example, "key={{token}}&q=2", {}, {}, {}, true},
      {"other form field", &form_example, "q={{token}}", {}, {}, {}, false},
      {"multipart credential field", &multipart, "", std::map<std::string, std::string>{{"key", "{{token}}"}}, {}, {}, true},
      {"multipart prompt", &multipart, "", std::map<std::string, std::string>{{"prompt", "{{token}}"}}, {}, {}, false},
      {"multipart file bytes", &multipart, "", std::nullopt, {}, {"data {{token}}"}, false},
      {"url parameter", &json_example, "", {}, {{"YOUR_ID", "{{token}}"}}, {}, false},
      {"other body", &plain, "say {{token}}", {}, {}, {}, false},
  };
  for (const auto& r : rows) {
    cloudRequestInput in;
    in.Body = r.body;
    in.Form = r.form;
    in.URLParameters = r.urlParameters;
    // Stands in for cloudRequestPayload: an empty input body falls back to the example's. The
    // multipart example has no Content-Type header, so its payload type stays empty.
    CloudRequestPayload payload{r.body.empty() ? r.example->Body : r.body, ""};
    auto ct = r.example->Headers.find("Content-Type");
    if (ct != r.example->Headers.end()) payload.contentType = ct->second;
    auto st = cloudCheckTokenPositions(*r.example, in, payload, r.files);
    EXPECT_EQ(static_cast<bool>(st), r.ok) << r.name;
    if (!st) {
      EXPECT_EQ(st.error().text(), kCloudTokenPositionRefused) << r.name;
    }
  }
}

TEST(CloudServiceRules, RequestHashIsStable) {
  CanvasCloudRequestExample ex;
  ex.Method = "POST";
  ex.Headers = {{"B", "2"}, {"A", "1"}};
  cloudRequestInput in;
  // The initializer gives, in order, the service ID, the example, the resolved URL, and the
  // payload as body and content type. Equal requests must hash alike, because this is how a
  // repeated idempotency key is told from a conflicting one.
  const std::string a = cloudRequestHash({"cloudmodels-x", &ex, "https://h/v1", {"{\"a\":1}", "application/json"}}, in, {});
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, cloudRequestHash({"cloudmodels-x", &ex, "https://h/v1", {"{\"a\":1}", "application/json"}}, in, {}));
  EXPECT_NE(a, cloudRequestHash({"cloudmodels-x", &ex, "https://h/v1", {"{\"a\":2}", "application/json"}}, in, {}));
  EXPECT_NE(a, cloudRequestHash({"cloudmodels-y", &ex, "https://h/v1", {"{\"a\":1}", "application/json"}}, in, {}));
  // Form examples hash the example, the input and the bound files' bytes.
  ex.Form = {{"f", "v"}};
  // A multipart body gets a new boundary each time it is built, so hashing it would make the same
  // request look different on every call. The payload is therefore empty here, and a changed file
  // shows only through its bytes.
  in.Files = {{"image", "a.png", "multipart"}};
  const std::string f = cloudRequestHash({"s", &ex, "u", {}}, in, {"bytes-1"});
  EXPECT_EQ(f, cloudRequestHash({"s", &ex, "u", {}}, in, {"bytes-1"}));
  EXPECT_NE(f, cloudRequestHash({"s", &ex, "u", {}}, in, {"bytes-2"}));
}

// ---- The manager ----

class CloudServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    // Start returns an error text, and an empty string means the server is running.
    ASSERT_EQ(server_.Start(dir_.Sub("record.jsonl")), "");
  }

  // Builds a manager on the given root, or on root_ by default. The secret store lies outside the
  // root and is shared, so a manager made on a copied root still finds the tokens saved earlier.
  canvasConnectorManager& Make(const std::string& root = "") {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir_.Sub("secrets");
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    o.httpCAFile = caFile_;
    auto made = newCanvasConnectorManager(root.empty() ? root_ : root, [this] { ++changes_; }, o);
    EXPECT_TRUE(made) << made.error().text();
    auto m = std::move(*made);
    canvasCloudLimits limits;
    // Low enough for a test to reach with a small answer: 1000 bytes pass and 1001 fail. The
    // timeouts are raised so that a slow machine does not fail the tests.
    limits.maxResponseBytes = 1000;
    limits.checkTimeout = 60s;
    limits.headTimeout = 30s;
    m->setCloudLimitsForTest(limits);
    // The vector holds pointers, so references returned earlier stay valid when another manager is
    // added. They end when a test clears the vector to simulate a restart.
    managers_.push_back(std::move(m));
    return *managers_.back();
  }

  static CanvasConnectorConfigRequest alias(const std::string& a) {
    CanvasConnectorConfigRequest r;
    r.Alias = a;
    return r;
  }

  // An empty token means that no new one is supplied. The stored token then stays in use, provided
  // the host does not change.
  static CanvasCloudConfigRequest save(const std::string& id, const std::string& instructions,
                                       const std::string& token = "") {
    CanvasCloudConfigRequest r;
    r.InstanceID = id;
    r.Instructions = instructions;
    r.Token = token;
    return r;
  }

  // A ready service "cloudmodels-<name>" with the instructions and token.
  void Ready(canvasConnectorManager& m, const std::string& name, const std::string& instructions,
             const std::string& token = "") {
    // The order matters: saving needs an existing instance, and connecting is refused until a
    // configuration is saved. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(m.CreateCloudInstance(alias(name)).status);
    auto saved = m.SaveCloudConfig(save("cloudmodels-" + name, instructions, token));
    ASSERT_TRUE(saved.status) << saved.status.error().text();
    auto connected = m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-" + name);
    ASSERT_TRUE(connected.status) << connected.status.error().text();
  }

  cloudRequestInput input(const std::string& service, const std::string& key, const std::string& example = "request-1") {
    cloudRequestInput in;
    in.ServiceID = service;
    in.ExampleID = example;
    in.IdempotencyKey = key;
    return in;
  }

  Result<CanvasConnectorJob> start(canvasConnectorManager& m, const cloudRequestInput& in) {
    // The canvas ID is fixed because finished() looks the job up under the same one.
    return m.startCloudRequest("canvas-1", "p1", "Project", project_, in);
  }

  // Waits (generously) until the job has ended.
  CanvasConnectorJob finished(canvasConnectorManager& m, const std::string& id) {
    // This waits for the whole connector to become idle, not just for the one job. A test that
    // holds a request at the gate must open the gate or cancel that job first, or the wait runs to
    // its limit.
    EXPECT_TRUE(m.jobs().WaitIdle(CancelToken().WithTimeout(240s), "cloudmodels"));
    auto job = m.jobs().Get("cloudmodels", "canvas-1", id);
    EXPECT_TRUE(job);
    // A lookup that fails has been recorded above; the empty job lets the caller's own checks fail
    // without reading a missing value.
    return job ? *job : CanvasConnectorJob{};
  }

  std::vector<Recorded> requestsTo(const std::string& path) const {
    std::vector<Recorded> out;
    for (auto& r : server_.Requests()) {
      // The match is by prefix on the target, query included, so "/v1/json" also finds
      // "/v1/json?key=...". Results keep the order in which the server recorded them.
      if (r.target.starts_with(path)) out.push_back(r);
    }
    return out;
  }

  // Waits until the server has recorded a request to the path.
  void awaitRequest(const std::string& path) const {
    // Polls up to 24000 times at 10 ms, about 240 seconds, and stops at the first match.
    for (int i = 0; i < 24000 && requestsTo(path).empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(requestsTo(path).empty());
  }

  // Order matters here. The paths below are built from dir_, so it comes first. Members are
  // destroyed in reverse, so the managers go before the server, the counter their callback
  // changes, and the folder they write to.
  quarnel::testing::TempDir dir_;
  std::string root_ = dir_.Sub("connectors");
  std::string project_ = dir_.Sub("project");
  std::string caFile_;
  std::atomic<int> changes_{0};
  EchoServer server_;
  std::vector<std::unique_ptr<canvasConnectorManager>> managers_;
};

TEST_F(CloudServiceTest, InstancesSavesAndReadiness) {
  auto& m = Make();
  // The logical instance starts without tools.
  EXPECT_EQ(m.runtime("cloudmodels")->State, "disabled");
  EXPECT_EQ(m.runtime("cloudmodels")->Detail, "尚未连接云端服务");

  EXPECT_FALSE(m.CreateCloudInstance(alias("my app")).status);
  // The alias is trimmed and lowercased before it forms the ID, so " Main " becomes
  // cloudmodels-main and a later "main" is a duplicate. A space inside the alias, as in "my app",
  // is refused.
  ASSERT_TRUE(m.CreateCloudInstance(alias(" Main ")).status);
  ASSERT_TRUE(m.instances().contains("cloudmodels-main"));
  EXPECT_EQ(m.instances().at("cloudmodels-main").DisplayName, "main");
  EXPECT_EQ(m.runtime("cloudmodels-main")->State, "disconnected");
  auto again = m.CreateCloudInstance(alias("main"));
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().text(), "云端服务别名已存在");
  // The logical instance, an unknown ID and another connector's ID all give the same answer, so
  // neither delete nor save can touch anything but an existing cloud service.
  for (const char* id : {"cloudmodels", "cloudmodels-none", "ssh"}) {
    auto del = m.DeleteCloudInstance(id);
    ASSERT_FALSE(del.status) << id;
    EXPECT_EQ(del.status.error().text(), "云端服务不存在");
    EXPECT_EQ(m.SaveCloudConfig(save(id, "curl " + server_.URL("/v1"))).status.error().text(), "云端服务不存在");
  }

  // An unconfigured service is refused by the factory.
  auto refused = m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-main");
  ASSERT_FALSE(refused.status);
  EXPECT_EQ(refused.status.error().text(), "请先保存官方 cURL 调用示例及其所需的 Token");

  // Examples without a token: configured without one; the first save meets no host guard.
  const std::string open = "curl " + server_.URL("/v1/open");
  // Saving and deleting accept an ID with other case and outer spaces. Agent calls do not, as the
  // exact-ID checks further down show.
  auto first = save(" CloudModels-Main ", open);
  first.MachineDescription = "image service";
  ASSERT_TRUE(m.SaveCloudConfig(first).status);
  auto rec = m.instances().at("cloudmodels-main");
  // Only scheme, host and port are kept here; the path stays with the example.
  EXPECT_EQ(rec.ServerURL, "http://127.0.0.1:" + std::to_string(server_.port()));
  // The example has no token placeholder, so the service counts as configured although no
  // credential exists. Saving alone does not enable it; that takes the connect below.
  EXPECT_FALSE(rec.CredentialConfigured);
  EXPECT_TRUE(cloudConfigured(rec));
  EXPECT_FALSE(rec.Enabled);
  EXPECT_EQ(rec.MachineDescription, "image service");
  ASSERT_TRUE(m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-main").status);
  EXPECT_TRUE(m.instances().at("cloudmodels-main").Enabled);

  // One ready service: the logical instance holds the seven tools.
  EXPECT_EQ(m.runtime("cloudmodels")->State, "connected");
  EXPECT_EQ(m.runtime("cloudmodels")->Detail, "云端服务通用工具已就绪");
  // Agents see one set of tools on the logical instance, however many services are connected, and
  // choose a service by its serviceId argument. The service's own manifest therefore stays empty.
  EXPECT_EQ(m.manifests().at("cloudmodels").Tools.size(), 7u);
  EXPECT_EQ(m.manifests().at("cloudmodels").ConnectorVersion, "2.0.0");
  EXPECT_TRUE(m.manifests().at("cloudmodels-main").Tools.empty());
  auto routed = m.RoutedTool("cloudmodels", "request");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->Public, "cx_cloudmodels__request");
  auto logical = m.runtime("cloudmodels")->Client;
  ASSERT_TRUE(logical);
  EXPECT_EQ(logical->ListTools({})->size(), 7u);
  EXPECT_TRUE(m.runtime("cloudmodels-main")->Client->ListTools({})->empty());

  // Exact ids only for agents.
  EXPECT_TRUE(m.cloudService("cloudmodels-main"));
  for (const char* id : {" cloudmodels-main", "CLOUDMODELS-MAIN", "cloudmodels"}) {
    auto missing = m.cloudService(id);
    ASSERT_FALSE(missing) << id;
    EXPECT_EQ(missing.error().text(), "请使用 service_list 中已连接服务的准确 serviceId");
  }

  // The same instructions again keep enabled and testedAt; a provided empty description clears.
  {
    // The flag tells a description cleared on purpose from one that was simply not sent; without
    // it an empty string could mean either.
    auto again = save("cloudmodels-main", open);
    again.MachineDescriptionProvided = true;
    ASSERT_TRUE(m.SaveCloudConfig(again).status);
    EXPECT_TRUE(m.instances().at("cloudmodels-main").Enabled);
    EXPECT_EQ(m.instances().at("cloudmodels-main").MachineDescription, "");
  }

  // With a token: a new token is a changing save.
  const std::string keyed = "curl " + server_.URL("/v1/keyed") + " -H 'Authorization: Bearer $API_KEY'";
  ASSERT_TRUE(m.SaveCloudConfig(save("cloudmodels-main", keyed, "tok-1")).status);
  rec = m.instances().at("cloudmodels-main");
  EXPECT_TRUE(rec.CredentialConfigured);
  // A changed configuration turns the service off until it is connected again. It was the only
  // ready one, so the logical instance loses its tools at the same time.
  EXPECT_FALSE(rec.Enabled);
  EXPECT_EQ(m.runtime("cloudmodels")->State, "disabled");
  EXPECT_TRUE(m.manifests().at("cloudmodels").Tools.empty());
  EXPECT_EQ(*m.secureCredentials().GetToken("cloudmodels-main"), "tok-1");

  // Another host without a new token is refused and changes nothing.
  const std::string moved = "curl http://localhost:" + std::to_string(server_.port()) +
                            "/v1/keyed -H 'Authorization: Bearer $API_KEY'";
  // The whole record is compared after the refusal, so a half-applied change, such as new examples
  // with the old host, would be noticed.
  const auto before = m.instances().at("cloudmodels-main");
  auto guarded = m.SaveCloudConfig(save("cloudmodels-main", moved));
  ASSERT_FALSE(guarded.status);
  EXPECT_EQ(guarded.status.error().text(), "更换服务主机时请重新提供 Token，防止旧凭据发送给新主机");
  EXPECT_EQ(m.instances().at("cloudmodels-main"), before);
  // With ClearToken it is accepted; the service then lacks its token.
  auto cleared = save("cloudmodels-main", moved);
  cleared.ClearToken = true;
  ASSERT_TRUE(m.SaveCloudConfig(cleared).status);
  EXPECT_FALSE(m.instances().at("cloudmodels-main").CredentialConfigured);
  // The example still asks for a token and none is stored, so the service is no longer configured.
  // That leaves "two" as the only ready service in the next step.
  EXPECT_FALSE(cloudConfigured(m.instances().at("cloudmodels-main")));
  EXPECT_FALSE(m.secureCredentials().GetToken("cloudmodels-main"));

  // Deleting the last ready service empties the logical instance again.
  ASSERT_TRUE(m.CreateCloudInstance(alias("two")).status);
  ASSERT_TRUE(m.SaveCloudConfig(save("cloudmodels-two", keyed, "tok-2")).status);
  ASSERT_TRUE(m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-two").status);
  EXPECT_EQ(m.manifests().at("cloudmodels").Tools.size(), 7u);
  ASSERT_TRUE(m.DeleteCloudInstance(" CloudModels-Two ").status);
  EXPECT_FALSE(m.instances().contains("cloudmodels-two"));
  EXPECT_FALSE(m.runtime("cloudmodels-two"));
  EXPECT_TRUE(m.manifests().at("cloudmodels").Tools.empty());
  EXPECT_EQ(m.runtime("cloudmodels")->Detail, "尚未连接云端服务");
  EXPECT_FALSE(m.secureCredentials().GetToken("cloudmodels-two"));

  // A restart keeps the records; the saved state carries the config.
  managers_.clear();
  auto& reloaded = Make();
  EXPECT_EQ(reloaded.instances().at("cloudmodels-main").ServerURL, "http://localhost:" + std::to_string(server_.port()));
  EXPECT_EQ(reloaded.instances().at("cloudmodels-main").CloudConfig["examples"].size(), 1u);
}

// A state file that cannot be written: create takes its record back, save and delete keep
// their change in memory and report the error; the token goes only after a saved delete.
TEST_F(CloudServiceTest, StateWriteFailures) {
  auto& m = Make();
  ASSERT_TRUE(m.CreateCloudInstance(alias("kept")).status);
  const std::string keyed = "curl " + server_.URL("/v1") + " -H 'Authorization: Bearer $KEY'";
  // The token and the record must be stored while writing still works, since the last check needs
  // both.
  ASSERT_TRUE(m.SaveCloudConfig(save("cloudmodels-kept", keyed, "tok")).status);
  // A folder in place of the state file makes every write fail.
  std::filesystem::remove(root_ + "/state.json");
  // The inner folder keeps state.json from being empty, so a plain remove cannot clear it and a
  // file cannot be renamed over it.
  std::filesystem::create_directories(root_ + "/state.json/blocked");

  EXPECT_FALSE(m.CreateCloudInstance(alias("new")).status);
  EXPECT_FALSE(m.instances().contains("cloudmodels-new"));
  EXPECT_FALSE(m.runtime("cloudmodels-new"));

  // The host is unchanged, so the guard does not apply and the only thing left to fail is the
  // write. The new path must still show up in memory.
  auto saved = m.SaveCloudConfig(save("cloudmodels-kept", "curl " + server_.URL("/v2") + " -H 'Authorization: Bearer $KEY'"));
  EXPECT_FALSE(saved.status);
  EXPECT_NE(EncodeJSON(m.instances().at("cloudmodels-kept").CloudConfig, -1).find("/v2"), std::string::npos);

  EXPECT_FALSE(m.DeleteCloudInstance("cloudmodels-kept").status);
  EXPECT_FALSE(m.instances().contains("cloudmodels-kept"));
  EXPECT_EQ(*m.secureCredentials().GetToken("cloudmodels-kept"), "tok");
}

TEST_F(CloudServiceTest, RequestStartRules) {
  auto& m = Make();
  std::filesystem::create_directories(project_);
  // No token is passed to the save. The literal api_key value in the pasted body is taken out as
  // the credential, which the next check confirms.
  Ready(m, "main",
        "curl " + server_.URL("/v1/gen") +
            " -H 'Content-Type: application/json' -d '{\"api_key\":\"sk-live-abcdef123456\",\"prompt\":\"hi\"}'");
  ASSERT_TRUE(m.instances().at("cloudmodels-main").CredentialConfigured);

  auto bad = [&](const cloudRequestInput& in) {
    // A request that starts by mistake returns "started", which matches none of the expected
    // errors and so fails the comparison.
    auto r = start(m, in);
    return r ? std::string("started") : r.error().text();
  };
  EXPECT_EQ(bad(input("cloudmodels-main", std::string(201, 'k'))), "请提供不超过 200 字符的 idempotencyKey");
  std::string wide;
  // The limit is counted in bytes: 67 characters of three UTF-8 bytes each make 201, one too many.
  for (int i = 0; i < 67; ++i) wide += "键";
  EXPECT_EQ(bad(input("cloudmodels-main", wide)), "请提供不超过 200 字符的 idempotencyKey");
  EXPECT_EQ(bad(input("cloudmodels-main", "  ")), "请提供不超过 200 字符的 idempotencyKey");
  EXPECT_EQ(bad(input("cloudmodels-main", "k", "request-9")), "请求示例不存在，请重新读取 service_describe");
  EXPECT_EQ(bad(input("CLOUDMODELS-MAIN", "k")), "请使用 service_list 中已连接服务的准确 serviceId");
  EXPECT_EQ(m.startCloudRequest("", "p", "n", project_, input("cloudmodels-main", "k")).error().text(),
            "云端请求需要当前 Canvas 工作区");
  // The body has a value at the example's credential position, but places the placeholder in the
  // prompt, where the example has none.
  auto leak = input("cloudmodels-main", "k");
  leak.Body = R"({"api_key":"x","prompt":"{{token}}"})";
  EXPECT_EQ(bad(leak), "请求参数只能在官方示例的凭据位置使用 {{token}}");

  // A 200-byte key; the same request again gives the same job, another body a conflict.
  const std::string key(200, 'k');
  auto own = input("cloudmodels-main", key);
  own.Body = R"({"api_key":"{{token}}","prompt":"cat"})";
  auto a = start(m, own);
  ASSERT_TRUE(a) << a.error().text();
  // The repeated call finds the key with an equal request hash and returns the first job instead
  // of making another.
  auto b = start(m, own);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->ID, b->ID);
  auto other = own;
  other.Body = R"({"api_key":"{{token}}","prompt":"dog"})";
  EXPECT_EQ(bad(other), "idempotencyKey 已用于不同请求，请为新请求使用新键");
  auto job = finished(m, a->ID);
  EXPECT_EQ(job.State, "succeeded");
  auto sent = requestsTo("/v1/gen");
  // Three starts with this key led to a single HTTP request: the repeat joined the first job and
  // the conflicting body was never sent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"api_key":"sk-live-abcdef123456","prompt":"cat"})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
}

TEST_F(CloudServiceTest, SendingAndAnswers) {
  auto& m = Make();
  std::filesystem::create_directories(project_);
  // The quote and the space are encoded differently in a URL, a header and JSON, so an encoding
  // applied in the wrong place shows up in the recorded request.
  const std::string token = "to\"k en";
  // The seven commands become request-1 to request-7 in this order, and the calls below refer to
  // them by those IDs. The Base64 text is query-escaped because it may contain "+", "/" or "=".
  const std::string instructions =
      "curl -X POST '" + server_.URL("/v1/json?key={{token}}") + "' -H 'Authorization: Bearer {{token}}' " +
      "-H 'Content-Type: application/json' -d '{\"api_key\":\"{{token}}\",\"n\":1}'\n" +
      "curl " + server_.URL("/status/401") + " -H 'X-Key: {{token}}'\n" +
      "curl " + server_.URL("/reset") + " -H 'X-Key: {{token}}'\n" +
      "curl " + server_.URL("/echo") + " -H 'Content-Type: text/plain' -d 'echo {{token}}'\n" +
      "curl '" + server_.URL("/body?type=text/event-stream&b64=") +
      net::QueryEscape(Base64Encode("data: {\"id\":12345678901234567890}\n\ndata: {\"b\":2}\n\ndata: end\n")) +
      "' -H 'X-Key: {{token}}'\n" + "curl " + server_.URL("/big/1000") + " -H 'X-Key: {{token}}'\n" + "curl " +
      server_.URL("/big/1001") + " -H 'X-Key: {{token}}'\n";
  Ready(m, "main", instructions, token);

  auto run = [&](const std::string& example, const std::string& key) {
    auto job = start(m, input("cloudmodels-main", key, example));
    EXPECT_TRUE(job) << job.error().text();
    // Each job is finished before the next one starts, so the request counts below are not mixed
    // up by jobs running side by side.
    return job ? finished(m, job->ID) : CanvasConnectorJob{};
  };

  // The token where each example puts it.
  auto ok = run("request-1", "k1");
  EXPECT_EQ(ok.State, "succeeded");
  EXPECT_EQ(ok.Stage, "completed");
  auto sent = requestsTo("/v1/json");
  ASSERT_EQ(sent.size(), 1u);
  // One request shows three encodings of the token: escaped for the query, unchanged in the
  // header, and as a JSON string in the body.
  EXPECT_EQ(sent[0].target, "/v1/json?key=to%22k+en");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(json::parse(sent[0].body), json::parse(R"({"api_key":"to\"k en","n":1})"));
  const std::string file = root_ + "/jobs/cloud-responses/" + ok.ID + ".bin";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. Responses may hold private output, so the file is open to
  // its owner only, and so is the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/jobs/cloud-responses").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(file), R"({"ok":true})");
  ASSERT_TRUE(ok.Response);
  EXPECT_EQ(ok.Response->StatusCode, 200);

  // A 401 fails the job with its response kept.
  auto denied = run("request-2", "k2");
  EXPECT_EQ(denied.State, "failed");
  ASSERT_TRUE(denied.Error);
  // An HTTP error status fails the job, yet the answer is stored with it, so the caller can read
  // what the service said without paying for a second request.
  EXPECT_EQ(denied.Error->Message, "云端 API HTTP 401；详见 response，未自动重试");
  ASSERT_TRUE(denied.Response);
  EXPECT_EQ(denied.Response->StatusCode, 401);

  // A reset after the request: one request, an unclear outcome, never retried.
  auto reset = run("request-3", "k3");
  // After a reset the client cannot tell whether the service accepted the request. Sending it
  // again might start and bill the work twice, which is why the count must stay at one.
  EXPECT_EQ(reset.State, "failed");
  ASSERT_TRUE(reset.Error);
  EXPECT_TRUE(reset.Error->Message.starts_with("云端请求中断，提交结果不明确；")) << reset.Error->Message;
  EXPECT_EQ(reset.Error->Message.find(token), std::string::npos);
  EXPECT_EQ(requestsTo("/reset").size(), 1u);

  // A token echoed in a text answer is stored masked; cookies and credential headers are dropped.
  auto echo = run("request-4", "k4");
  EXPECT_EQ(echo.State, "succeeded");
  // The server sent back the real token. It is turned into the placeholder before the response is
  // written, so the file never holds the credential.
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(root_ + "/jobs/cloud-responses/" + echo.ID + ".bin"), "echo {{token}}");
  ASSERT_TRUE(echo.Response);
  EXPECT_FALSE(echo.Response->Headers.contains("Set-Cookie"));
  EXPECT_FALSE(echo.Response->Headers.contains("X-Api-Key"));
  EXPECT_EQ(echo.Response->Headers.at("X-Trace"), "one, two");
  EXPECT_EQ(echo.Response->Headers.at("Content-Type"), "text/plain");

  // An event stream becomes its events; a 20-digit integer keeps its digits.
  auto events = run("request-5", "k5");
  EXPECT_EQ(events.State, "succeeded");
  // The number is too large for a signed 64-bit integer, and a double would round it, so both the
  // stored file and the job's body are checked. The last data line is not JSON and is dropped.
  const std::string stored = quarnel::testing::ReadFileOrEmpty(root_ + "/jobs/cloud-responses/" + events.ID + ".bin");
  EXPECT_EQ(stored, R"({"events":[{"id":12345678901234567890},{"b":2}]})");
  ASSERT_TRUE(events.Response && events.Response->Body);
  EXPECT_NE(EncodeJSON(*events.Response->Body, -1).find("12345678901234567890"), std::string::npos);

  // The bound (lowered for the test) passes; one byte more fails.
  EXPECT_EQ(run("request-6", "k6").State, "succeeded");
  auto large = run("request-7", "k7");
  EXPECT_EQ(large.State, "failed");
  ASSERT_TRUE(large.Error);
  EXPECT_EQ(large.Error->Message, "HTTP 响应超过 96 MB；请求可能已提交，未自动重试");

  // Nothing in the job records shows the token.
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(root_ + "/jobs/state.json").find("k en"), std::string::npos);
}

TEST_F(CloudServiceTest, QueueCancelChangeAndRestart) {
  auto& m = Make();
  std::filesystem::create_directories(project_);
  // The server holds its answer to /wait until this file exists, which lets the test decide when
  // the first job ends.
  const std::string gate = dir_.Sub("gate");
  const std::string instructions = "curl '" + server_.URL("/wait?file=" + net::QueryEscape(gate)) +
                                   "' -H 'X-Key: {{token}}'\ncurl " + server_.URL("/v1/after") +
                                   " -H 'X-Key: {{token}}'\n";
  Ready(m, "main", instructions, "tok");
  auto blocker = start(m, input("cloudmodels-main", "block"));
  ASSERT_TRUE(blocker);
  // The first request must have reached the server before more jobs are started; only then are
  // they sure to line up behind it.
  awaitRequest("/wait");
  auto queued = start(m, input("cloudmodels-main", "queued", "request-2"));
  ASSERT_TRUE(queued);
  auto canceled = start(m, input("cloudmodels-main", "canceled", "request-2"));
  ASSERT_TRUE(canceled);
  // This job is canceled while still waiting in the queue, so it must end without ever reaching
  // the server.
  EXPECT_TRUE(m.jobs().Cancel("cloudmodels", "canvas-1", canceled->ID));

  // A running job keeps its service: deletion is refused.
  EXPECT_EQ(m.DeleteCloudInstance("cloudmodels-main").status.error().text(), "该服务仍有正在运行的任务");

  // The state as a crash would leave it: a restarted manager marks both unfinished jobs
  // interrupted and sends nothing.
  const std::string copy = dir_.Sub("crashed");
  // Copying the folder while the first manager is still working freezes one running and one queued
  // job on disk, as a sudden stop would. The original manager carries on unaffected.
  std::filesystem::copy(root_, copy, std::filesystem::copy_options::recursive);
  {
    auto& restarted = Make(copy);
    for (const auto& id : {blocker->ID, queued->ID}) {
      auto job = restarted.jobs().Get("cloudmodels", "canvas-1", id);
      ASSERT_TRUE(job);
      EXPECT_EQ(job->State, "failed");
      EXPECT_EQ(job->Stage, "interrupted");
      ASSERT_TRUE(job->Error);
      EXPECT_EQ(job->Error->Code, "JOB_INTERRUPTED");
    }
  }

  // The examples change while the second job waits: it fails without sending.
  ASSERT_TRUE(m.SaveCloudConfig(save("cloudmodels-main", instructions + "curl " + server_.URL("/v1/third") + "\n")).status);
  // Saving switched the service off. Connecting it again makes sure the queued job fails because
  // of the changed examples and not because the service is disconnected.
  ASSERT_TRUE(m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-main").status);
  // The gate opens only after the change is in place; earlier, the queued job could have been sent
  // with the old configuration.
  quarnel::testing::WriteFileOrDie(gate, "");
  auto changed = finished(m, queued->ID);
  EXPECT_EQ(changed.State, "failed");
  ASSERT_TRUE(changed.Error);
  EXPECT_EQ(changed.Error->Message, "服务示例已变更，此请求未提交");
  EXPECT_EQ(finished(m, canceled->ID).State, "canceled");
  EXPECT_EQ(finished(m, blocker->ID).State, "succeeded");
  EXPECT_TRUE(requestsTo("/v1/after").empty());
  // One recorded request covers both managers: the one started on the copy did not send the
  // interrupted job again.
  EXPECT_EQ(requestsTo("/wait").size(), 1u);
}

// A cancel while the request waits for its answer ends the job "canceled"; it is not sent again.
TEST_F(CloudServiceTest, CancelWhileSending) {
  auto& m = Make();
  std::filesystem::create_directories(project_);
  const std::string gate = dir_.Sub("gate");
  Ready(m, "main", "curl -d 'x=1' '" + server_.URL("/wait?file=" + net::QueryEscape(gate)) + "'");
  auto job = start(m, input("cloudmodels-main", "k"));
  ASSERT_TRUE(job);
  awaitRequest("/wait");
  EXPECT_TRUE(m.jobs().Cancel("cloudmodels", "canvas-1", job->ID));
  // The gate is still closed here, so the job can end only if the cancel breaks off the wait for
  // the answer.
  auto ended = finished(m, job->ID);
  // Releases the request that the server is still holding.
  quarnel::testing::WriteFileOrDie(gate, "");
  EXPECT_EQ(ended.State, "canceled");
  ASSERT_TRUE(ended.Error);
  EXPECT_EQ(ended.Error->Code, "JOB_CANCELED");
  // No answer arrived before the cancel, so the job carries an error but no response.
  EXPECT_FALSE(ended.Response);
  EXPECT_EQ(requestsTo("/wait").size(), 1u);
}

// The check against a TLS service with a test certificate, and the whole road: save, check,
// connect, the seven tools, one request through the logical provider, a restart.
class CloudServiceTLSTest : public CloudServiceTest {
 protected:
  // Replaces the base setup instead of calling it, because the server has to start with the
  // certificate files. These must exist before Start, and caFile_ must be set before Make, which
  // hands it to the manager.
  void SetUp() override {
    QUARNEL_REQUIRE_PROGRAM("python3");
    QUARNEL_REQUIRE_PROGRAM("openssl");
    ASSERT_EQ(testing::MakeLoopbackCertificate(dir_.Sub("tls")), "");
    caFile_ = dir_.Sub("tls/cert.pem");
    ASSERT_EQ(server_.Start(dir_.Sub("record.jsonl"), {caFile_, dir_.Sub("tls/key.pem")}), "");
  }
  std::string https(const std::string& path) const { return server_.URL(path, "https"); }
};

TEST_F(CloudServiceTLSTest, ConnectionCheck) {
  auto& m = Make();
  const std::string token = "check-token";
  // Creates the service on first use, then saves the given address over the previous one and
  // probes it. The example carries a body, so a check that sent the example itself would show up
  // as a POST.
  auto check = [&](const std::string& url) {
    if (!m.instances().contains("cloudmodels-c")) {
      EXPECT_TRUE(m.CreateCloudInstance(alias("c")).status);
    }
    auto r = save("cloudmodels-c", "curl -d 'x=1' '" + url + "' -H 'Authorization: Bearer {{token}}'", token);
    auto saved = m.SaveCloudConfig(r);
    EXPECT_TRUE(saved.status) << saved.status.error().text();
    return m.CheckCloudConnection(CancelToken(), "cloudmodels-c");
  };

  // The service does not exist yet. The check reports this in its result, with the same advice it
  // gives for a missing configuration.
  EXPECT_EQ(m.CheckCloudConnection(CancelToken(), "cloudmodels-c").Error, "请先保存调用示例及其所需的 Token");
  // Any HTTP answer proves that the address is reachable, so a refused method and a refused
  // credential both count as success. The message says plainly that neither the credential nor the
  // model was tested.
  for (int status : {405, 401}) {
    auto r = check(https("/status/" + std::to_string(status) + "?key={{token}}"));
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.HTTPStatus, status);
    EXPECT_EQ(r.Probe, "http");
    EXPECT_EQ(r.Message, "服务地址可达；未验证凭据、模型或生成接口，未发送生成请求");
    // A successful check leaves a time stamp in the saved configuration.
    EXPECT_FALSE(m.instances().at("cloudmodels-c").CloudConfig.value("testedAt", "").empty());
  }
  auto heads = requestsTo("/status/");
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& h : heads) {
    // The probe uses HEAD without a body, so a service that bills for generation has no job to
    // run. The token still goes where the example puts it, here in both the query and a header.
    EXPECT_EQ(h.method, "HEAD");
    EXPECT_TRUE(h.body.empty());
    EXPECT_EQ(h.Header("Authorization"), "Bearer " + token);
    EXPECT_TRUE(h.target.ends_with("?key=check-token"));
  }

  // A redirect is an answer; it is never followed.
  auto redirected = check(https("/redirect/302?to=/elsewhere"));
  EXPECT_TRUE(redirected.OK) << redirected.Error;
  EXPECT_EQ(redirected.HTTPStatus, 302);
  EXPECT_TRUE(requestsTo("/elsewhere").empty());

  // A listener that closes after the handshake: the transport probe answers.
  auto transport =
      check("https://127.0.0.1:" + std::to_string(server_.closingPort()) + "/v1?key={{token}}");
  // The TLS handshake worked but no HTTP answer came. The check falls back to the weaker proof of
  // a connection, reported as OK with the status left at 0.
  EXPECT_TRUE(transport.OK) << transport.Error;
  EXPECT_EQ(transport.Probe, "transport");
  EXPECT_EQ(transport.HTTPStatus, 0);

  // Nothing listening: the fixed text and a cause without the token.
  auto none = check("https://127.0.0.1:1/v1?key={{token}}");
  EXPECT_FALSE(none.OK);
  EXPECT_TRUE(none.Error.starts_with(
      "调用示例已解析，但地址测试未完成；接口可能不支持 HEAD，请检查网络或在实际调用时确认。未发送生成请求。"))
      << none.Error;
  // A longer text than the fixed part shows that a cause was added. The address holds the token in
  // its query, so the next check makes sure the cause does not repeat it.
  EXPECT_GT(none.Error.size(), std::string("调用示例已解析，但地址测试未完成；接口可能不支持 HEAD，请检查网络或在实际调用时确认。未发送生成请求。").size());
  EXPECT_EQ(none.Error.find(token), std::string::npos);

  // A token changed while the HEAD is outstanding.
  const std::string gate = dir_.Sub("gate");
  auto blocked = save("cloudmodels-c", "curl '" + https("/wait?file=" + net::QueryEscape(gate)) +
                                           "' -H 'Authorization: Bearer {{token}}'",
                      token);
  ASSERT_TRUE(m.SaveCloudConfig(blocked).status);
  CanvasCloudConnectionTestResult during;
  // The check blocks until the gate opens, so it runs on its own thread while the test changes the
  // token.
  std::thread checker([&] { during = m.CheckCloudConnection(CancelToken(), "cloudmodels-c"); });
  // The token may change only once the probe is with the server; before that, the check could read
  // the new token and pass.
  awaitRequest("/wait");
  blocked.Token = "other-token";
  ASSERT_TRUE(m.SaveCloudConfig(blocked).status);
  quarnel::testing::WriteFileOrDie(gate, "");
  // The result is written by the other thread, so it may be read only after the join.
  checker.join();
  EXPECT_FALSE(during.OK);
  // The address did answer, but the result belongs to a configuration that is no longer saved, so
  // it is not reported as success.
  EXPECT_EQ(during.Error, "服务在测试期间已修改，请重新测试");
}

TEST_F(CloudServiceTLSTest, SavedCheckedConnectedAndOneRequest) {
  auto& m = Make();
  std::filesystem::create_directories(project_);
  const std::string token = "sk-road-0123456789abcdef";
  const std::string gate = dir_.Sub("gate");
  // The token is pasted in plain text, as in a copied command. Saving has to move it to the secret
  // store, and the dump of the configuration below must not contain it.
  const std::string pasted = "curl " + https("/v1/images") +
                             " -H 'Authorization: Bearer " + token + "' -H 'Content-Type: application/json' " +
                             "-d '{\"prompt\":\"a cat\"}'\n" + "curl '" +
                             https("/wait?file=" + net::QueryEscape(gate)) + "' -H 'Authorization: Bearer " + token +
                             "'\n";
  ASSERT_TRUE(m.CreateCloudInstance(alias("road")).status);
  ASSERT_TRUE(m.SaveCloudConfig(save("cloudmodels-road", pasted)).status);
  EXPECT_EQ(m.instances().at("cloudmodels-road").CloudConfig.dump().find(token), std::string::npos);
  auto checked = m.CheckCloudConnection(CancelToken(), "cloudmodels-road");
  ASSERT_TRUE(checked.OK) << checked.Error;
  EXPECT_EQ(checked.Probe, "http");
  ASSERT_TRUE(m.Connect({CancelToken(), "", std::nullopt}, "cloudmodels-road").status);
  EXPECT_EQ(m.manifests().at("cloudmodels").Tools.size(), 7u);
  // Counts the tools by public name across all connectors, so a second set published for the
  // service itself would raise the number above seven.
  size_t published = 0;
  for (const auto& t : m.RoutedTools()) published += t.Public.starts_with("cx_cloudmodels__") ? 1 : 0;
  EXPECT_EQ(published, 7u);

  // One request through the logical provider.
  auto provider = m.runtime("cloudmodels")->Client;
  ASSERT_TRUE(provider);
  // The tool call takes its canvas and project from this context, not from its arguments. The
  // canvas ID equals the one finished() uses for its lookup.
  canvasConnectorCallContext ctx{CancelToken(), "", CanvasConnectorToolCallContext{"canvas-1", "p1", "P", project_}};
  auto called = provider->CallTool(ctx, "request",
                                   R"({"serviceId":"cloudmodels-road","exampleId":"request-1","idempotencyKey":"r1"})");
  ASSERT_TRUE(called) << called.error().text();
  const json& result = (*called)["structuredContent"];
  const std::string jobID = result["job"]["id"];
  auto job = finished(m, jobID);
  EXPECT_EQ(job.State, "succeeded");
  // The check's HEAD, then the one request.
  auto sent = requestsTo("/v1/images");
  // The connection check used the first example's address too, so its HEAD is recorded ahead of
  // the job's POST and is removed before the POST is examined.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "HEAD");
  sent.erase(sent.begin());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(json::parse(sent[0].body), json({{"prompt", "a cat"}}));
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(root_ + "/jobs/cloud-responses/" + jobID + ".bin"), R"({"ok":true})");
  ASSERT_TRUE(job.Response && job.Response->Body);
  EXPECT_EQ(*job.Response->Body, json({{"ok", true}}));
  auto got = provider->CallTool(ctx, "job_get", "{\"jobId\":\"" + jobID + "\"}");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["structuredContent"]["job"]["state"], "succeeded");
  // The provider of a single service refuses calls, so a request has to go through the logical
  // provider, where the service is chosen and checked.
  auto serviceCall = m.runtime("cloudmodels-road")->Client->CallTool(ctx, "request", "{}");
  ASSERT_FALSE(serviceCall);
  EXPECT_EQ(serviceCall.error().text(), "物理服务不直接暴露 Agent 工具");

  // An unfinished request at a crash comes back interrupted and is never sent again.
  auto pending = provider->CallTool(
      ctx, "request", R"({"serviceId":"cloudmodels-road","exampleId":"request-2","idempotencyKey":"r2"})");
  ASSERT_TRUE(pending);
  const std::string pendingID = (*pending)["structuredContent"]["job"]["id"];
  // The copy must be made while the request is out and unanswered, so that the saved state shows a
  // job that was sent but not finished.
  awaitRequest("/wait");
  const std::string copy = dir_.Sub("crashed");
  std::filesystem::copy(root_, copy, std::filesystem::copy_options::recursive);
  quarnel::testing::WriteFileOrDie(gate, "");
  // The original manager completes the same job, but the copy was made earlier and still has it as
  // running.
  EXPECT_EQ(finished(m, pendingID).State, "succeeded");
  managers_.clear();
  // The new manager knows only the copied state. It cannot tell how the request ended, so it marks
  // the job interrupted.
  auto& restarted = Make(copy);
  auto interrupted = restarted.jobs().Get("cloudmodels", "canvas-1", pendingID);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->State, "failed");
  EXPECT_EQ(interrupted->Stage, "interrupted");
  // The service was enabled in the copied state, so it is ready after the restart without another
  // connect call.
  EXPECT_EQ(restarted.runtime("cloudmodels")->State, "connected");
  EXPECT_TRUE(restarted.jobs().WaitIdle(CancelToken().WithTimeout(60s), "cloudmodels"));
  EXPECT_EQ(requestsTo("/wait").size(), 1u);
  // Still the one HEAD and the one POST: neither the restart nor the interrupted job caused more
  // traffic.
  EXPECT_EQ(requestsTo("/v1/images").size(), 2u);
}

}  // namespace
}  // namespace quarnel::connectors

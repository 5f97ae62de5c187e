// The pure rules of the compute client: base URLs, addresses, endpoints, the request-level
// failure predicate, progress messages and the history readers.
#include <gtest/gtest.h>

#include "base/json_exact.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/compute/comfyui_history.h"
#include "connectors/compute_connector.h"
#include "connectors/connector_error.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

TEST(ComfyUIRules, BaseURLChecks) {
  struct Case {
    const char* url;
    const char* message;  // "" when accepted
  };
  // Spaces around the URL are accepted, and so is a path. An account, a query or a fragment shares
  // one message; a wrong scheme, a missing host and text that is no URL share the other.
  const Case cases[] = {
      {" http://127.0.0.1:8188 ", ""},
      {"https://gpu.example.com/comfy/", ""},
      {"http://user:pw@127.0.0.1:8188", "Base URL 不能包含账号、查询参数或片段"},
      {"http://127.0.0.1:8188/?a=1", "Base URL 不能包含账号、查询参数或片段"},
      {"http://127.0.0.1:8188/#top", "Base URL 不能包含账号、查询参数或片段"},
      {"ftp://127.0.0.1/", "Base URL 必须是有效的 http 或 https 地址"},
      {"http:///nohost", "Base URL 必须是有效的 http 或 https 地址"},
      {"not a url", "Base URL 必须是有效的 http 或 https 地址"},
  };
  for (const auto& c : cases) {
    auto r = validCanvasComputeBaseURL(c.url);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(r) << c.url;
      // An accepted URL has no error to look at, so the checks below would not apply.
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    auto rec = asCanvasConnectorError(r.error());
    ASSERT_TRUE(rec) << c.url;
    EXPECT_EQ(rec->Code, "COMPUTE_INVALID_BASE_URL");
    EXPECT_EQ(rec->Message, c.message) << c.url;
    // Recoverable, unlike the refusal of a public address over http.
    EXPECT_TRUE(rec->Recoverable);
    EXPECT_EQ(rec->ConnectorID, "compute");
  }
}

TEST(ComfyUIRules, AddressTable) {
  for (const char* ip : {"127.0.0.1", "127.9.9.9", "::1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.5",
                         "fd00::1", "fc00::5", "169.254.1.1", "fe80::1", "fe80::1%eth0", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(canvasComputePrivateAddress(ip)) << ip;
  }
  for (const char* ip : {"0.0.0.0", "::", "100.64.0.1", "224.0.0.1", "8.8.8.8", "172.32.0.1", "192.169.0.1",
                         "ff02::1", "2001:db8::1", "::ffff:8.8.8.8", "example.com", ""}) {
    EXPECT_FALSE(canvasComputePrivateAddress(ip)) << ip;
  }
}

TEST(ComfyUIRules, NetworkTargetAndVettedAddresses) {
  int lookups = 0;
  std::vector<std::string> answer;
  canvasComputeResolver resolver = [&](const CancelToken&, const std::string&) -> Result<std::vector<std::string>> {
    ++lookups;
    return answer;
  };
  // Holds the resolver by reference, so assigning a new one further down changes what later calls
  // use. The URL is unwrapped without a check and must be a valid one.
  auto check = [&](const char* url) { return validateCanvasComputeNetworkTarget(CancelToken(), *validCanvasComputeBaseURL(url), resolver); };

  // https is never looked up.
  answer = {"8.8.8.8"};
  // The same answer would be refused for an http URL, so passing shows that the scheme alone
  // decides here.
  EXPECT_TRUE(check("https://comfy.test"));
  EXPECT_EQ(lookups, 0);

  answer = {"192.168.1.5", "8.8.8.8"};
  auto st = check("http://comfy.test:8188");
  ASSERT_FALSE(st);
  auto rec = asCanvasConnectorError(st.error());
  EXPECT_EQ(rec->Code, "COMPUTE_INSECURE_PUBLIC_HTTP");
  EXPECT_EQ(rec->Message, "公网算力服务器必须使用 HTTPS");
  EXPECT_FALSE(rec->Recoverable);

  answer = {};
  // An empty answer is a failure of its own. Without that case, a rule that only looks for a
  // public address among the answers would pass a host that has none.
  st = check("http://comfy.test");
  EXPECT_EQ(asCanvasConnectorError(st.error())->Message, "ComfyUI 主机没有可用地址");

  resolver = [](const CancelToken&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail(Error("lookup comfy.test: no such host").MarkNetwork());
  };
  st = check("http://comfy.test");
  EXPECT_EQ(asCanvasConnectorError(st.error())->Code, "COMPUTE_SERVER_UNREACHABLE");
  EXPECT_EQ(asCanvasConnectorError(st.error())->Message, "无法解析 ComfyUI 主机");
  // A literal resolves to itself without the resolver.
  EXPECT_TRUE(check("http://[::1]:8188"));
  // A literal address skips the lookup but not the rule. The resolver set above still fails, so
  // this refusal and the acceptance of ::1 both come from the address itself.
  EXPECT_FALSE(check("http://8.8.8.8"));

  // The per-connection check words its refusal differently and never connects.
  answer = {"10.0.0.2", "93.184.216.34"};
  // Replaces the failing resolver with one that answers again.
  resolver = [&](const CancelToken&, const std::string&) -> Result<std::vector<std::string>> { return answer; };
  auto dial = canvasComputePrivateDialContext(CancelToken(), "tcp", "comfy.test:8188", resolver);
  ASSERT_FALSE(dial);
  EXPECT_EQ(asCanvasConnectorError(dial.error())->Message, "HTTP 算力服务器只能使用回环或私有局域网地址");
  EXPECT_FALSE(asCanvasConnectorError(dial.error())->Recoverable);
  // The target must have the form host:port; without a port the call fails.
  EXPECT_FALSE(canvasComputePrivateDialContext(CancelToken(), "tcp", "no-port", resolver));
}

TEST(ComfyUIRules, Endpoints) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  };
  // Slashes at the end of the base collapse into the single one that joins the path, so "//deep//"
  // and "system_stats" give "//deep/system_stats", with the double slash at the front kept. An
  // escape already present stays as it is (%2F does not become %252F), a raw space becomes %20,
  // and the query is carried over.
  const Case cases[] = {
      {"http://127.0.0.1:8188/comfy/", "/history?max_items=20", "http://127.0.0.1:8188/comfy/history?max_items=20"},
      {"http://127.0.0.1:8188", "/history", "http://127.0.0.1:8188/history"},
      {"https://h.example//deep//", "system_stats", "https://h.example//deep/system_stats"},
      {"http://h:1/", "/models/a%2Fb", "http://h:1/models/a%2Fb"},
      {"http://h:1/", "/object_info/K Sampler", "http://h:1/object_info/K%20Sampler"},
  };
  for (const auto& c : cases) {
    // Built directly and not through newComfyUIClient, so that no host is looked up for these
    // made-up names.
    canvasComfyUIClient client(*validCanvasComputeBaseURL(c.base), "", {});
    EXPECT_EQ(client.endpoint(c.path), c.want) << c.base << " " << c.path;
  }
}

TEST(ComfyUIRules, RequestLevelFailurePredicate) {
  canvasComputeHTTPError httpErr{500, "{}", "application/json"};
  struct Case {
    Error err;
    bool requestLevel;
  };
  // True means that no usable exchange took place: a network error, a cancelled call or a passed
  // deadline, also when wrapped in another error. An HTTP status, an oversized body and a parse
  // error all mean that the server answered, and an empty error is no failure at all.
  const Case cases[] = {
      {Error("dial tcp 127.0.0.1:1: connection refused").MarkNetwork(), true},
      {Error(kContextCanceled), true},
      {Error(kContextDeadlineExceeded), true},
      {Error::Wrap("submit: ", Error(kContextCanceled)), true},
      {httpErr.toError(), false},
      {Error("ComfyUI JSON 响应过大"), false},
      {Error("syntax error while parsing value"), false},
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasComputeRequestLevelFailure(c.err), c.requestLevel) << c.err.text();

  // The code passed in is replaced, because a request-level failure says nothing about the
  // submission itself.
  auto offline = canvasComputeRemoteError("COMPUTE_SUBMIT_FAILED", "提交失败", Error(kContextCanceled));
  EXPECT_EQ(asCanvasConnectorError(offline)->Code, "COMPUTE_SERVER_OFFLINE");
  auto kept = canvasComputeRemoteError("COMPUTE_SUBMIT_FAILED", "提交失败", httpErr.toError());
  EXPECT_EQ(asCanvasConnectorError(kept)->Code, "COMPUTE_SUBMIT_FAILED");
  EXPECT_TRUE(asCanvasConnectorError(kept)->Recoverable);
  // The HTTP error can still be found inside the mapped one, so callers can read the status after
  // mapping.
  EXPECT_EQ(asCanvasComputeHTTPError(kept)->Status, 500);
  EXPECT_EQ(httpErr.toError().text(), "ComfyUI HTTP 500: {}");
}

TEST(ComfyUIRules, HistorySuccessAndWorkflow) {
  // Unwraps the parse result without a check, so each record below must be valid JSON.
  auto rec = [](const char* text) { return *ParseJSONExact(text); };
  struct Case {
    const char* record;
    bool succeeded;
  };
  // A record succeeds when its status doesn't speak against it and outputs names at least one
  // node. Completed false, " Running " and "ERROR" each fail despite an output. A success status
  // without outputs fails too, while a missing status is accepted. The node's own output may be
  // empty.
  const Case cases[] = {
      {R"({"prompt":[],"status":{"completed":false},"outputs":{"9":{}}})", false},
      {R"({"prompt":[],"status":{"status_str":" Running "},"outputs":{"9":{}}})", false},
      {R"({"prompt":[],"status":{"status_str":"ERROR"},"outputs":{"9":{}}})", false},
      {R"({"prompt":[],"status":{"completed":true,"status_str":"success"}})", false},
      {R"({"prompt":[],"outputs":{}})", false},
      {R"({"prompt":[],"outputs":{"9":{"images":[]}}})", true},
      {R"({"prompt":[],"status":{"completed":true,"status_str":"success"},"outputs":{"9":{}}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasComputeHistorySucceeded(rec(c.record)), c.succeeded) << c.record;

  // A prompt list of two elements is too short: the workflow is expected in third place, as in the
  // listed case below.
  EXPECT_FALSE(canvasComputeHistoryWorkflow(rec(R"({"prompt":[1,"p"]})")));
  auto wf = canvasComputeHistoryWorkflow(rec(R"({"prompt":{"workflow":{"3":{"class_type":"KSampler","inputs":{"seed":1.50}}}}})"));
  ASSERT_TRUE(wf);
  // The workflow comes back with 1.50 unchanged, so its numbers are not rewritten on the way
  // through.
  EXPECT_EQ(EncodeJSON(*wf, -1), R"({"3":{"class_type":"KSampler","inputs":{"seed":1.50}}})");
  auto listed = canvasComputeHistoryWorkflow(rec(R"({"prompt":[0,"p",{"1":{"class_type":"Load"}},{},["1"]]})"));
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->contains("1"));
  // A node whose class_type is only spaces does not make an object a workflow.
  EXPECT_FALSE(canvasComputeHistoryWorkflow(rec(R"({"prompt":{"1":{"class_type":"  "}}})")));
}

TEST(ComfyUIRules, HistoryRecordsAndTimes) {
  // Mixes the shapes a history can take: a record under its prompt id, a list of records that
  // carry their own id as prompt_id or id, and a value that is no record.
  auto v = *ParseJSONExact(
      R"({"p1":{"prompt":[0,"p1"],"outputs":{}},"wrap":[{"prompt":{},"prompt_id":"p2"},{"prompt":{},"id":7}],"x":5})");
  auto records = canvasComputeHistoryRecords(v);
  // Two from the list and one from the key p1. The 5 under "x" is skipped, and the numeric id 7
  // becomes the string key "7".
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records.count("p1"));
  EXPECT_TRUE(records.count("p2"));
  EXPECT_TRUE(records.count("7"));

  struct Case {
    const char* value;
    const char* want;
  };
  // The size of a number decides its unit: 1714528800123 is read as milliseconds and 1714528800 as
  // seconds, and both fall in the same second. Results are in UTC, so 10:00 at +08:00 becomes
  // 02:00, and a fraction of zero is not written. Zero, negative numbers, other text, booleans and
  // null give an empty string.
  const Case cases[] = {
      {"1714528800123", "2024-05-01T02:00:00.123Z"},
      {"1714528800.123", "2024-05-01T02:00:00.123Z"},
      {"1714528800", "2024-05-01T02:00:00Z"},
      {R"("2024-05-01T10:00:00+08:00")", "2024-05-01T02:00:00Z"},
      {R"(" 2024-05-01T02:00:00.5Z ")", "2024-05-01T02:00:00.5Z"},
      {"0", ""},
      {"-5", ""},
      {R"("yesterday")", ""},
      {"true", ""},
      {"null", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasComputeFormatTimestamp(*ParseJSONExact(c.value)), c.want) << c.value;
    // The same value through the ordinary parser must give the same time. A double near 1.7
    // billion still has steps far below a microsecond, so .123 survives to the millisecond.
    EXPECT_EQ(canvasComputeFormatTimestamp(*ParseJSON(c.value)), c.want) << "plain " << c.value;
  }
  auto created = *ParseJSONExact(
      R"({"prompt":[],"status":{"messages":[["execution_start",{"timestamp":1714528800000}],["execution_success",{"timestamp":1714528801000}],["x",5]]}})");
  // Taken from the message stamped 1714528801000, one second after the start message. The entry
  // ["x",5] has no timestamp and is passed over.
  EXPECT_EQ(canvasComputeHistoryCreatedAt(created), "2024-05-01T02:00:01Z");
  // An explicit createdAt wins over the time field, which would otherwise give a moment in 1970.
  EXPECT_EQ(canvasComputeHistoryCreatedAt(*ParseJSONExact(R"({"createdAt":"2024-05-01T02:00:00Z","time":1})")),
            "2024-05-01T02:00:00Z");
  // A number is returned with the digits it was written with, and null as an empty string, not as
  // the word null.
  EXPECT_EQ(canvasComputeHistoryString(*ParseJSONExact("1.50")), "1.50");
  EXPECT_EQ(canvasComputeHistoryString(json(nullptr)), "");
}

}  // namespace
}  // namespace quarnel::connectors

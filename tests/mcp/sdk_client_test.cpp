// The official TypeScript SDK client (through the Node driver mcp_client.mjs) against a
// test server on a loopback port.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "mcp_test_server.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {
namespace {

// Skips outside CI when node or the SDK is missing; fails under CI.
json Headers(const std::string& token) { return json{{"Authorization", "Bearer " + token}}; }

// Result of the i-th scenario step, counted from 0. When the driver stopped early and the list is
// shorter, it returns a null value instead of reading past the end. That value is static because
// the function returns a reference, which must stay valid after the call.
const json& Step(const json& out, size_t i) {
  static const json none;
  return i < out["results"].size() ? out["results"][i] : none;
}

// The checks below address results by their position in the scenario, so inserting or removing a
// step shifts each later Step index.
TEST(McpSdkClientTest, FullSessionWithTwoClientsOnBothPaths) {
  REQUIRE_COMPONENT(DriverUnavailable());
  TestServer server;
  // The order matters: step 6 registers a tool while client a is connected, step 7 waits for the
  // notice this causes, and step 8 lists again to see the new tool. Client b connects on the other
  // path with another user's token. Client a is terminated at the end but b is not, which the last
  // two checks rely on.
  json scenario = {
      {"steps",
       json::array({
           {{"op", "connect"}, {"client", "a"}, {"url", server.Url("/mcp")}, {"headers", Headers(kAliceToken)}},
           {{"op", "listTools"}, {"client", "a"}},
           {{"op", "callTool"}, {"client", "a"}, {"name", "echo"}, {"arguments", {{"text", "hello"}}}},
           {{"op", "callTool"}, {"client", "a"}, {"name", "add"}, {"arguments", {{"a", 2}, {"b", 40}}}},
           {{"op", "callTool"}, {"client", "a"}, {"name", "echo"}, {"arguments", {{"text", "x"}, {"more", 1}}}},
           {{"op", "callTool"},
            {"client", "a"},
            {"name", "context"},
            {"arguments", json::object()},
            {"meta", {{"quarnel", {{"contextReceipt", "r-1"}}}}}},
           {{"op", "callTool"}, {"client", "a"}, {"name", "add_tool"}, {"arguments", {{"name", "late_tool"}}}},
           {{"op", "waitNotification"}, {"client", "a"}, {"method", "notifications/tools/list_changed"}},
           {{"op", "listTools"}, {"client", "a"}},
           {{"op", "connect"}, {"client", "b"}, {"url", server.Url("/mcp/gemini")}, {"headers", Headers(kBobToken)}},
           {{"op", "callTool"}, {"client", "b"}, {"name", "context"}, {"arguments", json::object()}},
           {{"op", "ping"}, {"client", "b"}},
           {{"op", "terminate"}, {"client", "a"}},
           {{"op", "close"}, {"client", "a"}},
       })}};
  auto out = RunDriver(scenario);
  // Two separate outcomes: this one says that the driver ran and gave a readable report, while the
  // "ok" field checked next says that the steps in it succeeded.
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ((*out)["ok"], true) << out->dump(2);

  const json& connect = Step(*out, 0);
  EXPECT_EQ(connect["protocolVersion"], "2025-11-25");  // the SDK proposes the newest revision
  EXPECT_EQ(connect["serverInfo"]["name"], "quarnel-test");
  EXPECT_EQ(connect["instructions"], "test-instructions: call echo");
  EXPECT_EQ(connect["capabilities"]["tools"]["listChanged"], true);
  const std::string session_a = connect["sessionId"];

  std::vector<std::string> names;
  for (const auto& t : Step(*out, 1)["tools"]) names.push_back(t["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The count is from step 1, before step 6 adds "late_tool", so it covers just the tools the test
  // server starts with.
  EXPECT_EQ(names.size(), 10u);

  EXPECT_EQ(Step(*out, 2)["result"]["content"][0]["text"], "hello");
  EXPECT_EQ(Step(*out, 3)["result"]["structuredContent"]["sum"], 42);
  // The surplus argument "more" is refused as a tool result marked isError and not as a protocol
  // error. The step therefore still counts as successful, and the overall "ok" above stays true.
  EXPECT_EQ(Step(*out, 4)["result"]["isError"], true);
  EXPECT_TRUE(HasPrefix(Step(*out, 4)["result"]["content"][0]["text"].get<std::string>(), "validating \"arguments\": "));

  const json& ctx = Step(*out, 5)["result"]["structuredContent"];
  // The handler reports the session it ran in, which ties the id seen by the client to the one
  // used on the server. The receipt checked below went out in the call's "meta" and must arrive
  // nested as it was sent.
  EXPECT_EQ(ctx["sessionId"], session_a);
  EXPECT_EQ(ctx["userId"], "alice");
  EXPECT_EQ(ctx["protocolVersion"], "2025-11-25");
  EXPECT_EQ(ctx["meta"]["quarnel"]["contextReceipt"], "r-1");

  EXPECT_EQ(Step(*out, 7)["notification"]["method"], "notifications/tools/list_changed");
  bool late = false;
  // The comparison binds tighter than |=, so the flag turns true at the first match and stays so
  // for the remaining tools.
  for (const auto& t : Step(*out, 8)["tools"]) late |= t["name"] == "late_tool";
  EXPECT_TRUE(late);

  const std::string session_b = Step(*out, 9)["sessionId"];
  EXPECT_FALSE(session_b.empty());
  // Both clients talk to one server, so distinct ids show that connecting on the second path opens
  // a session of its own. The two checks after this confirm that b's calls run in that session and
  // as bob, not as alice.
  EXPECT_NE(session_b, session_a);
  EXPECT_EQ(Step(*out, 10)["result"]["structuredContent"]["sessionId"], session_b);
  EXPECT_EQ(Step(*out, 10)["result"]["structuredContent"]["userId"], "bob");

  // a's session was ended by its DELETE; b's went with the driver but was never deleted.
  EXPECT_EQ(server.server().FindSession(session_a), nullptr);
  // This lookup also guards the one above it: a server that had dropped all its sessions would
  // pass the check for a but fail here.
  EXPECT_NE(server.server().FindSession(session_b), nullptr);
}

TEST(McpSdkClientTest, AbortedCallIsCancelledOnTheServer) {
  REQUIRE_COMPONENT(DriverUnavailable());
  TestServer server;
  // The aborted call is meant to fail. Without stopOnError set to false the driver would end
  // there, and the echo that follows would never show that the session still works.
  json scenario = {
      {"stopOnError", false},
      {"steps", json::array({
                    {{"op", "connect"}, {"url", server.Url()}, {"headers", Headers(kAliceToken)}},
                    {{"op", "callTool"}, {"name", "block"}, {"arguments", json::object()}, {"abortAfterMs", 200}},
                    {{"op", "callTool"}, {"name", "echo"}, {"arguments", {{"text", "still here"}}}},
                })}};
  auto out = RunDriver(scenario);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(Step(*out, 1)["ok"], false) << out->dump(2);
  EXPECT_EQ(Step(*out, 2)["result"]["content"][0]["text"], "still here") << out->dump(2);
  // The client gives up after 200 ms on its own side, so its failed step says nothing about the
  // server. This waits until the blocked handler itself has seen the cancellation.
  EXPECT_TRUE(server.gate().WaitForCancelled(1));
}

TEST(McpSdkClientTest, RefusedTokenFailsTheConnect) {
  REQUIRE_COMPONENT(DriverUnavailable());
  TestServer server;
  // A single step, so the refused connect is the whole scenario and its error text is in result 0.
  json scenario = {{"steps", json::array({{{"op", "connect"}, {"url", server.Url()}, {"headers", Headers(kExpiredToken)}}})}};
  auto out = RunDriver(scenario);
  ASSERT_TRUE(out) << out.error().text();
  // The driver itself ran properly, which is why the check above passes; the refusal shows up only
  // in its report.
  EXPECT_EQ((*out)["ok"], false);
  EXPECT_NE(Step(*out, 0)["error"].get<std::string>().find("token expired"), std::string::npos) << out->dump(2);
  // The token has to be refused before a session is created, so a failed connect leaves nothing
  // behind in the table.
  EXPECT_EQ(server.server().SessionCount(), 0u);
}

}  // namespace
}  // namespace quarnel::mcp::testing

// The streamable HTTP transport and the bearer middleware, driven with raw HTTP requests
// against a real server on a loopback port.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/strings.h"
#include "mcp_test_server.h"

namespace quarnel::mcp::testing {
namespace {

using namespace std::chrono_literals;

// Turns a body that is not JSON into null, so the caller's own check fails and can print the raw
// body.
json Body(const net::ClientResponse& r) {
  auto v = ParseJSON(r.body);
  return v ? *v : json(nullptr);
}

// Body of a tools/call request. The arguments are passed on unchanged, so a row can send ones that
// break the tool's schema.
std::string CallBody(int id, const std::string& tool, const json& args) {
  return RpcRequest(id, "tools/call", {{"name", tool}, {"arguments", args}});
}

// One raw request against a session prepared by `session` and what must come back.
struct RawCase {
  // The rows fill these fields by position, so reordering them or inserting a new one changes the
  // meaning of the whole table.
  std::string name;
  // Runs against the row's own server before the request is sent, so it can also delete the
  // session or move the clock. A null function sends no session header at all.
  std::function<std::string(TestServer&)> session;  // the session id to send ("" for none)
  std::string method = "POST";
  std::string body;
  // Without the "Bearer " prefix, which the loop adds. An empty text leaves out the Authorization
  // header.
  std::string token = kAliceToken;
  // Set after the default headers, so a row can replace Accept or Content-Type as well as add new
  // ones.
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  // Called without a null check, so a row with nothing to add to the status still needs an empty
  // lambda.
  std::function<void(const net::ClientResponse&)> check;
};

// The version is captured by value because the returned function is stored in the table and runs
// long after this call has returned.
std::function<std::string(TestServer&)> SessionOf(std::string version) {
  return [version](TestServer& s) { return s.Initialize(version); };
}

// Checks the code exactly but the message only for a fragment, so the wording around it may
// change. It looks just at the body: depending on the row, the same error shape arrives with a 4xx
// status or with 200. A failed ASSERT leaves only this helper, not the calling test.
void RpcErrorIs(const net::ClientResponse& r, int code, std::string_view text) {
  json b = Body(r);
  ASSERT_TRUE(b.is_object()) << r.body;
  EXPECT_EQ(b["error"]["code"], code) << r.body;
  EXPECT_NE(b["error"]["message"].get<std::string>().find(text), std::string::npos) << r.body;
}

// Searching backwards from position 0 is a prefix test, so a charset after "text/plain" is
// allowed. Trimming drops a line end after the message.
void TextIs(const net::ClientResponse& r, std::string_view text) {
  EXPECT_EQ(r.headers.Get("Content-Type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(TrimSpace(r.body), text);
}

// The rows show two levels of failure. What the transport refuses, such as a bad session, token,
// header or malformed message, gets a 4xx or 5xx status. Once a request reaches the method layer
// the status is 200, and the body carries either an RPC error, as for an unknown tool, or a tool
// result marked isError, as for arguments that fail validation.
TEST(StreamableHttpTest, RawRequestTable) {
  // Id 5 is what the batch row looks for in its first answer.
  const std::string ping = RpcRequest(5, "ping");
  const std::vector<RawCase> cases = {
      {"missing session id", nullptr, "POST", RpcRequest(2, "tools/list"), kAliceToken, {}, 400,
       [](auto& r) { RpcErrorIs(r, -32000, "Mcp-Session-Id header is required"); }},
      {"unknown session id", [](TestServer&) { return std::string("0123456789abcdef"); }, "POST", ping, kAliceToken,
       {}, 404, [](auto& r) { RpcErrorIs(r, -32001, "Session not found"); }},
      {"bad JSON", SessionOf("2025-11-25"), "POST", "{\"jsonrpc\": ", kAliceToken, {}, 400,
       [](auto& r) { RpcErrorIs(r, -32700, "Parse error"); }},
      {"not a JSON-RPC message", SessionOf("2025-11-25"), "POST", R"({"id": 1, "method": "ping"})", kAliceToken, {},
       400, [](auto& r) { RpcErrorIs(r, -32600, "jsonrpc"); }},
      {"batch in a 2025-03-26 session", SessionOf("2025-03-26"), "POST",
       "[" + ping + "," + RpcRequest(6, "tools/list") +
           R"(, {"jsonrpc":"2.0","method":"notifications/initialized"}, {"jsonrpc":"1.0","id":9,"method":"ping"}])",
       kAliceToken, {}, 200,
       [](auto& r) {
         json b = Body(r);
         ASSERT_TRUE(b.is_array()) << r.body;
         // Four messages go in: ping 5, a list request 6, a notification and a message with the
         // wrong version, id 9. Three answers come back in the order sent.
         ASSERT_EQ(b.size(), 3u) << r.body;  // the notification gets no answer
         EXPECT_EQ(b[0]["id"], 5);
         EXPECT_EQ(b[0]["result"], json::object());
         EXPECT_EQ(b[1]["id"], 6);
         EXPECT_TRUE(b[1]["result"]["tools"].is_array());
         EXPECT_EQ(b[2]["id"], 9);
         // The malformed entry fails alone with its own id, and the valid ones beside it are still
         // answered.
         EXPECT_EQ(b[2]["error"]["code"], -32600);
       }},
      {"batch in a 2025-06-18 session", SessionOf("2025-06-18"), "POST", "[" + ping + "]", kAliceToken, {}, 400,
       [](auto& r) { RpcErrorIs(r, -32600, "batches are not accepted in protocol version 2025-06-18"); }},
      {"notification", SessionOf("2025-11-25"), "POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       kAliceToken, {}, 202, [](auto& r) { EXPECT_EQ(r.body, ""); }},
      {"unknown method", SessionOf("2025-11-25"), "POST", RpcRequest(3, "resources/list"), kAliceToken, {}, 200,
       [](auto& r) { RpcErrorIs(r, -32601, "resources/list"); }},
      {"unknown tool", SessionOf("2025-11-25"), "POST", CallBody(3, "nope", json::object()), kAliceToken, {}, 200,
       [](auto& r) { RpcErrorIs(r, -32602, "Unknown tool: nope"); }},
      {"call without a tool name", SessionOf("2025-11-25"), "POST", RpcRequest(3, "tools/call", {{"arguments", {}}}),
       kAliceToken, {}, 200, [](auto& r) { RpcErrorIs(r, -32602, "name"); }},
      {"extra argument fails validation", SessionOf("2025-11-25"), "POST",
       CallBody(4, "echo", {{"text", "hi"}, {"extra", 1}}), kAliceToken, {}, 200,
       [](auto& r) {
         // Failed validation arrives under "result" and not under "error", so the model calling
         // the tool can read the reason and try again.
         json res = Body(r)["result"];
         EXPECT_EQ(res["isError"], true) << r.body;
         const std::string text = res["content"][0]["text"];
         EXPECT_TRUE(HasPrefix(text, "validating \"arguments\": ")) << text;
         // The exact wording is left to the schema test. Here it is enough that the message names
         // the surplus argument.
         EXPECT_NE(text.find("extra"), std::string::npos) << text;
       }},
      {"wrong argument type names the place", SessionOf("2025-11-25"), "POST", CallBody(4, "add", {{"a", 1}, {"b", "2"}}),
       kAliceToken, {}, 200,
       [](auto& r) {
         // "b" is sent as the text "2", which is not converted to a number. The path /b after the
         // prefix points at the argument at fault.
         const std::string text = Body(r)["result"]["content"][0]["text"];
         EXPECT_TRUE(HasPrefix(text, "validating \"arguments\": /b: ")) << text;
       }},
      {"integral fraction meets an integer", SessionOf("2025-11-25"), "POST",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"add","arguments":{"a":2.0,"b":3}}})",
       kAliceToken, {}, 200, [](auto& r) { EXPECT_EQ(Body(r)["result"]["structuredContent"]["sum"], 5) << r.body; }},
      {"unvalidated tool gets its arguments as sent", SessionOf("2025-11-25"), "POST",
       CallBody(4, "raw", {{"n", "x"}, {"extra", true}}), kAliceToken, {}, 200,
       [](auto& r) {
         // Neither the wrongly typed "n" nor the surplus "extra" is refused, and the handler
         // echoes both back as JSON text. A successful result leaves out isError instead of
         // setting it to false.
         json res = Body(r)["result"];
         EXPECT_FALSE(res.contains("isError")) << r.body;
         EXPECT_EQ(ParseJSON(res["content"][0]["text"].get<std::string>()).value(),
                   (json{{"n", "x"}, {"extra", true}}));
       }},
      {"handler error becomes a tool error", SessionOf("2025-11-25"), "POST", CallBody(4, "fail", json::object()),
       kAliceToken, {}, 200,
       [](auto& r) {
         // The handler's own error text is passed on as it is, with no prefix, which sets it apart
         // from a validation failure.
         json res = Body(r)["result"];
         EXPECT_EQ(res["isError"], true);
         EXPECT_EQ(res["content"][0]["text"], "boom");
       }},
      {"output failing its schema", SessionOf("2025-11-25"), "POST", CallBody(4, "bad_output", json::object()),
       kAliceToken, {}, 200,
       [](auto& r) {
         // The handler itself succeeds here. Its structured output is checked afterwards against
         // the tool's output schema, and a mismatch at /v replaces the result with an error.
         json res = Body(r)["result"];
         EXPECT_EQ(res["isError"], true);
         EXPECT_TRUE(HasPrefix(res["content"][0]["text"].get<std::string>(), "validating tool output: /v: ")) << r.body;
       }},
      {"image content", SessionOf("2025-11-25"), "POST", CallBody(4, "image", json::object()), kAliceToken, {}, 200,
       [](auto& r) {
         json c = Body(r)["result"]["content"];
         // The comparison below reads entry 1, so the size has to be certain first.
         ASSERT_EQ(c.size(), 2u) << r.body;
         EXPECT_EQ(c[1], (json{{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}));
       }},
      {"call after DELETE",
       [](TestServer& s) {
         // The id is returned although its session is already gone, so the request sends a
         // well-formed id that the server once issued. The answer is the same as for an id it
         // never knew.
         std::string id = s.Initialize();
         auto del = s.Send("DELETE", id);
         EXPECT_TRUE(del && del->status == 200);
         return id;
       },
       "POST", ping, kAliceToken, {}, 404, [](auto& r) { RpcErrorIs(r, -32001, "Session not found"); }},
      {"session idle for 30 minutes",
       [](TestServer& s) {
         std::string id = s.Initialize();
         // Moves the server's fake clock, so nothing really waits. Exactly 30 minutes is already
         // too long, while the next row shows that 29 still works.
         s.clock().Advance(30min);
         return id;
       },
       "POST", ping, kAliceToken, {}, 404, [](auto&) {}},
      {"session idle for 29 minutes",
       [](TestServer& s) {
         std::string id = s.Initialize();
         s.clock().Advance(29min);
         return id;
       },
       "POST", ping, kAliceToken, {}, 200, [](auto& r) { EXPECT_EQ(Body(r)["result"], json::object()); }},
      {"expired token", SessionOf("2025-11-25"), "POST", ping, kExpiredToken, {}, 401,
       [](auto& r) { TextIs(r, "token expired"); }},
      {"token without expiration", SessionOf("2025-11-25"), "POST", ping, kNoExpiryToken, {}, 401,
       [](auto& r) { TextIs(r, "token missing expiration"); }},
      {"verifier failure", SessionOf("2025-11-25"), "POST", ping, kBrokenToken, {}, 500,
       [](auto& r) { TextIs(r, "token validation failed"); }},
      {"invalid token", SessionOf("2025-11-25"), "POST", ping, "who-knows", {}, 401,
       [](auto& r) {
         TextIs(r, "invalid bearer token");
         // The header tells the client where to find the metadata that describes how to get a
         // token. It is compared in full because clients parse it.
         EXPECT_EQ(r.headers.Get("WWW-Authenticate"),
                   "Bearer resource_metadata=\"http://127.0.0.1/.well-known/oauth-protected-resource/mcp\"");
       }},
      {"no token", SessionOf("2025-11-25"), "POST", ping, "", {}, 401, [](auto& r) { TextIs(r, "no bearer token"); }},
      {"another user's token on an open session", SessionOf("2025-11-25"), "POST", ping, kBobToken, {}, 403,
       [](auto& r) { TextIs(r, "session user mismatch"); }},
      {"another user's token on DELETE", SessionOf("2025-11-25"), "DELETE", "", kBobToken, {}, 403,
       [](auto& r) { TextIs(r, "session user mismatch"); }},
      {"unsupported protocol version header", SessionOf("2025-11-25"), "POST", ping, kAliceToken,
       {{"MCP-Protocol-Version", "1999-01-01"}}, 400, [](auto& r) { RpcErrorIs(r, -32000, "Unsupported protocol version"); }},
      {"protocol version header of another supported revision", SessionOf("2025-11-25"), "POST", ping,
       kAliceToken, {{"MCP-Protocol-Version", "2025-03-26"}}, 200,
       [](auto& r) { EXPECT_EQ(Body(r)["result"], json::object()); }},
      {"protocol version header of a newer revision than the session's", SessionOf("2024-11-05"), "POST", ping,
       kAliceToken, {{"MCP-Protocol-Version", "2025-11-25"}}, 200,
       [](auto& r) { EXPECT_EQ(Body(r)["result"], json::object()); }},
      {"empty protocol version header", SessionOf("2025-11-25"), "POST", ping, kAliceToken,
       {{"MCP-Protocol-Version", ""}}, 400, [](auto& r) { RpcErrorIs(r, -32000, "Unsupported protocol version"); }},
      {"malformed protocol version header", SessionOf("2025-11-25"), "POST", ping, kAliceToken,
       {{"MCP-Protocol-Version", "2025-11-25, 2025-06-18"}}, 400,
       [](auto& r) { RpcErrorIs(r, -32000, "Unsupported protocol version"); }},
      {"matching protocol version header", SessionOf("2025-06-18"), "POST", ping, kAliceToken,
       {{"MCP-Protocol-Version", "2025-06-18"}}, 200, [](auto&) {}},
      {"Accept without JSON", SessionOf("2025-11-25"), "POST", ping, kAliceToken, {{"Accept", "text/html"}}, 406,
       [](auto& r) { RpcErrorIs(r, -32000, "Not Acceptable"); }},
      {"form content type", SessionOf("2025-11-25"), "POST", ping, kAliceToken,
       {{"Content-Type", "application/x-www-form-urlencoded"}}, 415, [](auto& r) { RpcErrorIs(r, -32000, "Content-Type"); }},
      {"GET without event-stream Accept", SessionOf("2025-11-25"), "GET", "", kAliceToken, {}, 406, [](auto&) {}},
      {"PUT", SessionOf("2025-11-25"), "PUT", "", kAliceToken, {}, 405,
       [](auto& r) { EXPECT_EQ(r.headers.Get("Allow"), "GET, POST, DELETE"); }},
      {"initialize in an open session", SessionOf("2025-11-25"), "POST",
       RpcRequest(1, "initialize", {{"protocolVersion", "2025-11-25"}}), kAliceToken, {}, 400,
       [](auto& r) { RpcErrorIs(r, -32600, "already initialized"); }},
      {"initialize in a batch", nullptr, "POST", "[" + RpcRequest(1, "initialize", {{"protocolVersion", "2025-03-26"}}) + "]",
       kAliceToken, {}, 400, [](auto& r) { RpcErrorIs(r, -32600, "batch"); }},
      {"initialize without a protocol version", nullptr, "POST", RpcRequest(1, "initialize", json::object()),
       kAliceToken, {}, 200, [](auto& r) { RpcErrorIs(r, -32602, "protocolVersion"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps sessions, clock changes and deletions from leaking into
    // the next one.
    TestServer server;
    const std::string session = c.session ? c.session(server) : "";
    // A failed setup would give an empty id, the header would be left out, and the row would then
    // test the "missing session id" answer instead of its own.
    if (c.session) {
      ASSERT_FALSE(session.empty());
    }
    net::ClientRequest req;
    req.method = c.method;
    req.url = server.Url();
    req.body = c.body;
    // Only POST gets these defaults. The GET row depends on that: it sends no event-stream Accept
    // and is refused with 406.
    if (c.method == "POST") {
      req.headers.Set("Content-Type", "application/json");
      req.headers.Set("Accept", "application/json, text/event-stream");
    }
    if (!c.token.empty()) req.headers.Set("Authorization", "Bearer " + c.token);
    if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
    // Has to come last so that a row's own value wins. In "Accept without JSON", text/html must
    // replace the default set above for the 406 to appear.
    for (const auto& [k, v] : c.headers) req.headers.Set(k, v);
    auto resp = net::DoRequest(req);
    ASSERT_TRUE(resp) << resp.error().text();
    // Not an ASSERT, so the row's check still runs after a wrong status and reports what the body
    // held.
    EXPECT_EQ(resp->status, c.status) << resp->body;
    c.check(*resp);
  }
}

// A supported revision is answered with itself. For anything else, older like 2024-10-07 or still
// unknown like 2099-01-01, the server offers its newest one, 2025-11-25, and does not refuse the
// request.
TEST(StreamableHttpTest, InitializeNegotiatesAndDescribesTheServer) {
  struct Case {
    std::string asked, answered;
  };
  for (const auto& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2024-11-05", "2024-11-05"},
                                         {"2024-10-07", "2025-11-25"},
                                         {"2099-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    TestServer server;
    auto resp = server.Post(RpcRequest(1, "initialize", {{"protocolVersion", c.asked}, {"capabilities", json::object()}}));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->status, 200) << resp->body;
    EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
    // Only the length of the id is fixed here. Its value differs from session to session.
    EXPECT_EQ(resp->headers.Get("Mcp-Session-Id").size(), 32u);
    json result = Body(*resp)["result"];
    EXPECT_EQ(result["protocolVersion"], c.answered);
    // Compares the whole object, so a field added to the server description fails here too, as
    // does a new entry in the capabilities below.
    EXPECT_EQ(result["serverInfo"], (json{{"name", "quarnel-test"}, {"title", "Quarnel Test MCP"}, {"version", "0.1.0"}}));
    EXPECT_EQ(result["capabilities"], (json{{"tools", {{"listChanged", true}}}}));
    EXPECT_EQ(result["instructions"], "test-instructions: call echo");
  }
}

// Each session is used through the path it was not opened on: a is opened on /mcp and called on
// /mcp/gemini, and b is deleted the other way round.
TEST(StreamableHttpTest, BothMountPathsShareOneSessionTable) {
  TestServer server;
  const std::string a = server.Initialize("2025-11-25", kAliceToken, "/mcp");
  const std::string b = server.Initialize("2025-11-25", kAliceToken, "/mcp/gemini");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(server.server().SessionCount(), 2u);
  auto on_gemini = server.Post(CallBody(2, "context", json::object()), a, kAliceToken, "/mcp/gemini");
  ASSERT_TRUE(on_gemini);
  ASSERT_EQ(on_gemini->status, 200) << on_gemini->body;
  EXPECT_EQ(Body(*on_gemini)["result"]["structuredContent"]["sessionId"], a);
  auto del = server.Send("DELETE", b, kAliceToken, "/mcp");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  // Down from 2 to 1, so the DELETE on /mcp really removed the session that was opened on the
  // other path.
  EXPECT_EQ(server.server().SessionCount(), 1u);
}

TEST(StreamableHttpTest, ToolHandlerReceivesTheRequestContext) {
  TestServer server;
  // Deliberately not the newest revision, so that the version the handler reports below can only
  // come from this session and not from a default.
  const std::string id = server.Initialize("2025-06-18");
  // "_meta" sits beside "arguments" and not inside it. The handler must receive the two apart, as
  // the checks on "meta" and "arguments" confirm.
  json params = {{"name", "context"}, {"arguments", {{"x", 1}}}, {"_meta", {{"progressToken", "p1"}}}};
  auto resp = server.Post(RpcRequest(7, "tools/call", params), id, kAliceToken, "/mcp",
                          {{"X-Request-ID", "req-42"}, {"User-Agent", "raw-agent/1"}});
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 200) << resp->body;
  json got = Body(*resp)["result"]["structuredContent"];
  EXPECT_EQ(got["sessionId"], id);
  EXPECT_EQ(got["protocolVersion"], "2025-06-18");
  EXPECT_EQ(got["overHttp"], true);
  EXPECT_EQ(got["requestIdHeader"], "req-42");
  EXPECT_EQ(got["userAgent"], "raw-agent/1");
  EXPECT_EQ(got["meta"], (json{{"progressToken", "p1"}}));
  EXPECT_EQ(got["arguments"], (json{{"x", 1}}));
  // The user, scopes and extra fields are not part of the request body. They belong to the token
  // and reach the handler through the bearer check.
  EXPECT_EQ(got["userId"], "alice");
  // Braces around a single text build a list with one entry, not a plain text, so this expects
  // ["canvas"].
  EXPECT_EQ(got["scopes"], (json{"canvas"}));
  EXPECT_EQ(got["extra"], (json{{"client_name", "Alice's client"}}));
}

TEST(StreamableHttpTest, ToolsAreListedByName) {
  TestServer server;
  const std::string id = server.Initialize();
  auto resp = server.Post(RpcRequest(2, "tools/list"), id);
  ASSERT_TRUE(resp);
  const json tools = Body(*resp)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  // The full list in name order, where "add" comes before the longer "add_tool". A tool added to
  // the test server has to be added here, and it may also move the index used for "echo" below.
  EXPECT_EQ(names, (std::vector<std::string>{"add", "add_tool", "bad_output", "block", "context", "echo", "fail",
                                             "image", "raw", "stubborn"}));
  // Index 5 is "echo" in the sorted list above.
  json echo = tools[5];
  EXPECT_EQ(echo["title"], "Echo");
  EXPECT_EQ(echo["annotations"], (json{{"readOnlyHint", true}}));
  EXPECT_EQ(echo["inputSchema"]["required"], (json{"text"}));
  // A tool without an output schema leaves the key out and does not publish null. "add" at index 0
  // has one, and it is published.
  EXPECT_FALSE(echo.contains("outputSchema"));
  EXPECT_EQ(tools[0]["outputSchema"]["properties"]["sum"]["type"], "integer");
}

}  // namespace
}  // namespace quarnel::mcp::testing

// The tool registry and session table of the server, without a transport.
#include "mcp/server.h"

#include <gtest/gtest.h>

namespace quarnel::mcp {
namespace {

// Builds a tool that passes registration when it has a name: the handler just answers "ok", and a
// null schema stands for the default one, as the "default schema" row shows. The tests spoil one
// field at a time, so each failure has one cause.
Tool Named(std::string name, json schema = nullptr) {
  Tool t;
  t.name = std::move(name);
  t.input_schema = std::move(schema);
  t.handler = [](ToolCallContext&, const json&) -> Result<ToolResult> { return ToolResult::Text("ok"); };
  return t;
}

TEST(ServerToolsTest, RegistrationChecksAndOrder) {
  Server server(ServerOptions{});
  struct Case {
    std::string name;
    Tool tool;
    std::string error;  // "" succeeds
  };
  Tool no_handler = Named("h");
  no_handler.handler = nullptr;
  Tool bad_output = Named("o");
  bad_output.output_schema = json{{"type", "array"}};
  // The reference to another document would make this schema fail to compile. Registration can
  // succeed only because the flag set below keeps it from being compiled.
  Tool raw = Named("raw", json::parse(R"({"type":"object","properties":{"a":{"$ref":"http://x.invalid/a"}}})"));
  raw.skip_input_validation = true;  // its schema is published, never compiled
  // The rows are added with push_back so that each tool can be moved in. An initializer list would
  // copy them.
  std::vector<Case> cases;
  cases.push_back({"plain", Named("zeta"), ""});
  cases.push_back({"default schema", Named("alpha"), ""});
  cases.push_back({"no name", Named(""), "mcp: a tool needs a name"});
  cases.push_back({"no handler", std::move(no_handler), "mcp: tool \"h\": no handler"});
  cases.push_back({"schema not an object type", Named("s", json{{"type", "string"}}),
                   "mcp: tool \"s\": the input schema must have type \"object\""});
  cases.push_back({"output schema not an object type", std::move(bad_output),
                   "mcp: tool \"o\": the output schema must have type \"object\""});
  // The message is built in layers: the tool's name, then which schema is at fault, then the text
  // from the schema compiler with its own "invalid schema: " prefix.
  cases.push_back({"unreadable schema", Named("u", json{{"type", "object"}, {"properties", {{"a", {{"type", "nonsense"}}}}}}),
                   "mcp: tool \"u\": input schema: invalid schema: Unrecognised JSON type name 'nonsense'"});
  cases.push_back({"unvalidated tool", std::move(raw), ""});
  // Not const, because the tool is moved out of the row into the server. All rows share that
  // server, so the accepted tools pile up for the check after the loop.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = server.AddTool(std::move(c.tool));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // The tools were registered as zeta, alpha, raw and come back sorted by name. The refused ones
  // must have left no entry.
  EXPECT_EQ(server.ToolNames(), (std::vector<std::string>{"alpha", "raw", "zeta"}));
}

TEST(ServerToolsTest, BatchIsAllOrNothingAndReplacesByName) {
  Server server(ServerOptions{});
  // The lambda is called on the spot to build the vector, so the tools are moved into it and then
  // handed over as a temporary.
  ASSERT_TRUE(server.AddTools([] {
    std::vector<Tool> v;
    v.push_back(Named("a"));
    v.push_back(Named("b"));
    return v;
  }()));
  // "c" is valid and comes first, so a server that added tools one by one would keep it before
  // failing on the unnamed tool. The list must still be just a and b.
  std::vector<Tool> bad;
  bad.push_back(Named("c"));
  bad.push_back(Named(""));
  EXPECT_FALSE(server.AddTools(std::move(bad)));
  EXPECT_EQ(server.ToolNames(), (std::vector<std::string>{"a", "b"}));

  std::vector<Tool> swap;
  swap.push_back(Named("b", json{{"type", "object"}, {"properties", json::object()}}));
  swap.push_back(Named("d"));
  // One call removes "a", replaces "b" and adds "d", which turns {a, b} into {b, d}. "b" is
  // already registered, and that is not an error.
  ASSERT_TRUE(server.ChangeTools({"a"}, std::move(swap)));
  EXPECT_EQ(server.ToolNames(), (std::vector<std::string>{"b", "d"}));
  // Unknown names are skipped, and the count covers only what was really removed: 1 for these two
  // names.
  EXPECT_EQ(server.RemoveTools({"b", "missing"}), 1u);
  EXPECT_FALSE(server.HasTool("b"));
}

// Time moves only through the fake clock. It is declared before the server, which keeps a pointer
// to it, so it is destroyed after the server.
TEST(ServerSessionsTest, IdleSessionsExpireThroughTheClock) {
  FakeClock clock(SystemTime(std::chrono::hours(500000)));
  ServerOptions opts;
  opts.clock = &clock;
  Server server(opts);
  auto a = server.Initialize(json{{"protocolVersion", "2025-11-25"}}, nullptr);
  auto b = server.Initialize(json{{"protocolVersion", "2025-11-25"}}, nullptr);
  ASSERT_TRUE(a && b);
  // A session with a request running is not idle, however long it runs.
  a->session->BeginRequest(clock.Now());
  // 45 minutes is beyond the 30 minute idle limit, so b is gone at the next lookup while a is held
  // by its open request.
  clock.Advance(std::chrono::minutes(45));
  EXPECT_NE(server.FindSession(a->session->id()), nullptr);
  EXPECT_EQ(server.FindSession(b->session->id()), nullptr);
  EXPECT_TRUE(b->session->ended());
  // The idle time of a starts again from here, not from when the session was opened.
  a->session->EndRequest(clock.Now());
  clock.Advance(std::chrono::minutes(29));
  EXPECT_NE(server.FindSession(a->session->id()), nullptr);
  // Makes exactly 30 minutes since the request ended, and that already counts as expired. The
  // lookup at 29 minutes must not have counted as activity, or the session would still be alive
  // now.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(server.FindSession(a->session->id()), nullptr);
  EXPECT_EQ(server.SessionCount(), 0u);
}

// The hook writes to these locals by reference, so they are declared before the server that holds
// the hook.
TEST(ServerSessionsTest, InitializedHookRunsOncePerSession) {
  int calls = 0;
  std::string seen;
  ServerOptions opts;
  opts.on_initialized = [&](const SessionParams& p) {
    ++calls;
    seen = p.client_info.value("name", "");
  };
  Server server(opts);
  auto opened = server.Initialize(json{{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "cli"}}}}, nullptr);
  ASSERT_TRUE(opened);
  auto note = jsonrpc::MakeNotification("notifications/initialized");
  // A notification has no reply, so Handle gives back an empty result. Sending the same one again
  // must be accepted quietly and must not run the hook a second time.
  EXPECT_FALSE(server.Handle(*opened->session, note, RequestInfo{}));
  EXPECT_FALSE(server.Handle(*opened->session, note, RequestInfo{}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "cli");
  // Closing ends the sessions and refuses new ones.
  server.Close();
  EXPECT_TRUE(opened->session->ended());
  EXPECT_FALSE(server.Initialize(json{{"protocolVersion", "2025-06-18"}}, nullptr));
}

}  // namespace
}  // namespace quarnel::mcp

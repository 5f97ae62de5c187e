/*
 * Runs an MCP server inside the test process and talks to it over real HTTP. A request passes the
 * router, then the bearer check, then the streamable HTTP handler, and ends in one of the tools
 * built here. The blocking tools and the test thread meet in a shared Gate, whose counters tell
 * the test when a call is really waiting or was stopped. Token expiry follows the fake clock,
 * while the waits and request timeouts use real time. The rest starts the Node driver as a child
 * process and turns its output into JSON or an error.
 */
#include "mcp_test_server.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/process.h"
#include "mcp/auth.h"

namespace quarnel::mcp::testing {

namespace {

using namespace std::chrono_literals;

// 2030-01-01T00:00:00Z.
const SystemTime kStart = SystemTime(std::chrono::seconds(1893456000));

// Builds a closed object schema: a property that is not listed is refused, as is a call lacking a
// required one.
json ObjectSchema(json properties, json required) {
  return json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
}

// The name is a parameter because add_tool registers further copies at run time. The handler reads
// "text" with at(), which throws when the key is missing, so it relies on the schema's required
// list.
Tool EchoTool(std::string name) {
  Tool t;
  t.name = std::move(name);
  t.title = "Echo";
  t.description = "Answers with its text";
  t.input_schema = ObjectSchema({{"text", {{"type", "string"}, {"description", "what to echo"}}}}, {"text"});
  t.annotations = {{"readOnlyHint", true}};
  t.handler = [](ToolCallContext&, const json& args) -> Result<ToolResult> {
    return ToolResult::Text(args.at("text").get<std::string>());
  };
  return t;
}

// The handlers keep plain references to the server and the gate, so both must outlive every call.
// TestServer ensures this for the gate by declaring it before the server, which makes it destroyed
// later.
std::vector<Tool> TestTools(Server& server, Gate& gate) {
  std::vector<Tool> tools;
  tools.push_back(EchoTool("echo"));

  Tool add;
  add.name = "add";
  add.description = "Adds two integers";
  add.input_schema = ObjectSchema({{"a", {{"type", "integer"}}}, {"b", {{"type", "integer"}}}}, {"a", "b"});
  add.output_schema = ObjectSchema({{"sum", {{"type", "integer"}}}}, {"sum"});
  // Gives the same sum in two forms: for a = 2 and b = 3 the structured content is {"sum": 5} and
  // the text is "5".
  add.handler = [](ToolCallContext&, const json& args) -> Result<ToolResult> {
    ToolResult r;
    const int64_t sum = args.at("a").get<int64_t>() + args.at("b").get<int64_t>();
    r.structured_content = {{"sum", sum}};
    r.content.push_back(TextContent(std::to_string(sum)));
    return r;
  };
  tools.push_back(std::move(add));

  Tool context;
  context.name = "context";
  context.description = "Reports what the handler was given";
  // Without a token the user id is "", the scopes are an empty list and the extra data is null, so
  // a test can tell an anonymous call from one with a token.
  context.handler = [](ToolCallContext& ctx, const json& args) -> Result<ToolResult> {
    return ToolResult::Structured({{"sessionId", ctx.session_id},
                            {"protocolVersion", ctx.protocol_version},
                            {"overHttp", ctx.over_http},
                            {"requestIdHeader", ctx.headers.Get("X-Request-ID")},
                            {"userAgent", ctx.headers.Get("User-Agent")},
                            {"meta", ctx.meta},
                            {"arguments", args},
                            {"userId", ctx.token ? ctx.token->user_id : ""},
                            {"scopes", ctx.token ? ctx.token->scopes : std::vector<std::string>{}},
                                   {"extra", ctx.token ? ctx.token->extra : json(nullptr)}});
  };
  tools.push_back(std::move(context));

  Tool block;
  block.name = "block";
  block.description = "Waits until the test opens the gate or the call is stopped";
  block.handler = [&gate](ToolCallContext& ctx, const json&) -> Result<ToolResult> {
    // The count is raised under the lock before waiting, so once WaitForWaiting returns true the
    // call has reached the gate. The same condition variable serves handlers and tests, hence
    // notify_all: notify_one might wake the wrong side.
    std::unique_lock lk(gate.mu);
    ++gate.waiting;
    gate.cv.notify_all();
    // Releases the mutex while it sleeps and returns the last value of the predicate. False
    // therefore means that the stop fired with the gate still closed; a gate that is already open
    // wins even over a requested stop.
    const bool opened = gate.cv.wait(lk, ctx.stop, [&] { return gate.open; });
    --gate.waiting;
    if (!opened) {
      // Unlike waiting, this count never goes down here, so WaitForCancelled can also be called
      // after the stopped calls have returned.
      ++gate.cancelled;
      gate.cv.notify_all();
      return ToolResult::Text("cancelled");
    }
    return ToolResult::Text("released");
  };
  tools.push_back(std::move(block));

  Tool stubborn;
  stubborn.name = "stubborn";
  stubborn.description = "Waits until the test opens the gate, whatever happens meanwhile";
  stubborn.handler = [&gate](ToolCallContext&, const json&) -> Result<ToolResult> {
    std::unique_lock lk(gate.mu);
    ++gate.waiting;
    gate.cv.notify_all();
    // The stop token is left out on purpose of the wait: only an open gate ends this call, so
    // closing the server cannot free it.
    gate.cv.wait(lk, [&] { return gate.open; });
    --gate.waiting;
    return ToolResult::Text("released");
  };
  tools.push_back(std::move(stubborn));

  Tool raw;
  raw.name = "raw";
  raw.description = "Takes its arguments unvalidated";
  raw.input_schema = ObjectSchema({{"n", {{"type", "integer"}}}}, {"n"});
  // The schema is still declared, but the handler receives whatever was sent, for example {"n":
  // "x"}, and echoes it as JSON text.
  raw.skip_input_validation = true;
  raw.handler = [](ToolCallContext&, const json& args) -> Result<ToolResult> {
    return ToolResult::Text(EncodeJSON(args, -1));
  };
  tools.push_back(std::move(raw));

  Tool add_tool;
  add_tool.name = "add_tool";
  add_tool.description = "Registers an echo tool under the given name";
  add_tool.input_schema = ObjectSchema({{"name", {{"type", "string"}}}}, {"name"});
  // Changes the tool set from within a running call, so the server must accept AddTool while it is
  // handling a request.
  add_tool.handler = [&server](ToolCallContext&, const json& args) -> Result<ToolResult> {
    if (auto st = server.AddTool(EchoTool(args.at("name").get<std::string>())); !st) return Fail(st.error());
    return ToolResult::Text("added");
  };
  tools.push_back(std::move(add_tool));

  Tool image;
  image.name = "image";
  image.description = "Answers with a one-pixel image";
  image.handler = [](ToolCallContext&, const json&) -> Result<ToolResult> {
    ToolResult r;
    r.content.push_back(TextContent("one pixel"));
    r.content.push_back(ImageContent("iVBORw0KGgo=", "image/png"));
    return r;
  };
  tools.push_back(std::move(image));

  Tool fail;
  fail.name = "fail";
  fail.description = "Fails";
  fail.handler = [](ToolCallContext&, const json&) -> Result<ToolResult> { return Fail("CANVAS_X", "boom"); };
  tools.push_back(std::move(fail));

  Tool bad_output;
  bad_output.name = "bad_output";
  bad_output.description = "Answers with output its schema refuses";
  bad_output.output_schema = ObjectSchema({{"v", {{"type", "string"}}}}, {"v"});
  bad_output.handler = [](ToolCallContext&, const json&) -> Result<ToolResult> {
    ToolResult r;
    // The number 1 stands where the output schema asks for a string, so the mismatch arises after
    // the handler has succeeded.
    r.structured_content = {{"v", 1}};
    return r;
  };
  tools.push_back(std::move(bad_output));
  return tools;
}

}  // namespace

// The flag changes under the mutex, so a waiter cannot check it, miss the notification and then
// sleep on. Nothing here closes the gate again: later calls pass straight through.
void Gate::Open() {
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
}

// Uses "at least", so extra calls do no harm. On a timeout the result is the predicate's value at
// that moment.
bool Gate::WaitForWaiting(int n) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, 10s, [&] { return waiting >= n; });
}

bool Gate::WaitForCancelled(int n) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, 10s, [&] { return cancelled >= n; });
}

TestServer::TestServer() : clock_(kStart) {
  ServerOptions opts;
  opts.info = {"quarnel-test", "Quarnel Test MCP", "0.1.0"};
  opts.instructions = "test-instructions: call echo";
  opts.clock = &clock_;
  server_ = std::make_shared<Server>(opts);
  // The tools need a reference to the server, so they can only be added once it exists. A set-up
  // failure aborts the whole test binary, as a constructor has no Status to return.
  if (auto st = server_->AddTools(TestTools(*server_, gate_)); !st) std::abort();
  handler_ = std::make_unique<StreamableHttpHandler>(server_);

  FakeClock* clock = &clock_;
  TokenVerifier verifier = [clock](std::string_view token, const net::HttpRequest&) -> Result<TokenInfo> {
    TokenInfo info;
    info.scopes = {"canvas"};
    // The expiry is worked out anew at each verification, so moving the fake clock forward does
    // not by itself expire the good tokens: they are always an hour ahead. The expired token is
    // likewise always one second behind.
    info.expiration = clock->Now() + 1h;
    if (token == kAliceToken) {
      info.user_id = "alice";
      info.extra = {{"client_name", "Alice's client"}};
    } else if (token == kBobToken) {
      info.user_id = "bob";
    } else if (token == kExpiredToken) {
      info.user_id = "alice";
      info.expiration = clock->Now() - 1s;
    } else if (token == kNoExpiryToken) {
      info.user_id = "alice";
      // The zero time point stands for a token that carries no expiry.
      info.expiration = SystemTime{};
    } else if (token == kBrokenToken) {
      // A plain error, in contrast to the InvalidTokenError below, so that a failing verifier can
      // be told apart from a refused token.
      return Fail("token store unavailable");
    } else {
      return Fail(InvalidTokenError("invalid bearer token"));
    }
    return info;
  };
  BearerOptions bearer;
  bearer.clock = &clock_;
  bearer.resource_metadata_url = "http://127.0.0.1/.well-known/oauth-protected-resource/mcp";
  // This gate is the bearer middleware, not the Gate that the tools wait on. Both paths wrap the
  // same handler and thus reach the same server.
  auto gate = RequireBearerToken(verifier, bearer);
  net::Router router;
  router.Handle("/mcp", gate(handler_->AsHandler()));
  router.Handle("/mcp/gemini", gate(handler_->AsHandler()));
  auto http = net::HttpServer::Listen(net::HttpServerOptions{}, router.AsHandler());
  if (!http) std::abort();
  http_ = std::move(*http);
  http_->Start();
}

TestServer::~TestServer() {
  gate_.Open();  // no handler may stay blocked past the test
  // The gate has to be open by now, because the stubborn tool ignores its stop. If the test called
  // Stop itself this is the second run, so both Close calls must bear repeating.
  Stop();
  http_.reset();
}

// HTTP goes first, so no new request arrives at an MCP server that is already closed.
void TestServer::Stop() {
  http_->Close();
  server_->Close();
}

Result<net::ClientResponse> TestServer::Post(const std::string& body, const std::string& session,
                                             const std::string& token, const std::string& path,
                                             const std::vector<std::pair<std::string, std::string>>& extra) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = Url(path);
  req.body = body;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  // An empty token or session leaves its header out altogether, which is how a test sends an
  // unauthenticated request or one outside a session.
  if (!token.empty()) req.headers.Set("Authorization", std::string("Bearer ") + token);
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
  // The extra headers come last, after the defaults above have been set.
  for (const auto& [k, v] : extra) req.headers.Set(k, v);
  req.timeout = 20s;
  return net::DoRequest(req);
}

Result<net::ClientResponse> TestServer::Send(const std::string& method, const std::string& session,
                                             const std::string& token, const std::string& path) {
  net::ClientRequest req;
  req.method = method;
  req.url = Url(path);
  if (!token.empty()) req.headers.Set("Authorization", std::string("Bearer ") + token);
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
  req.timeout = 20s;
  return net::DoRequest(req);
}

// Sends only the initialize request; the notifications/initialized message is left to the test.
// The version is the one asked for, and the server may negotiate another.
std::string TestServer::Initialize(const std::string& version, const std::string& token, const std::string& path) {
  json params = {{"protocolVersion", version},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "raw-test"}, {"version", "1"}}}};
  auto resp = Post(RpcRequest(1, "initialize", params), "", token, path);
  if (!resp || resp->status != 200) return "";
  return resp->headers.Get("Mcp-Session-Id");
}

std::string RpcRequest(int id, const std::string& method, const json& params) {
  return EncodeJSON(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}, -1);
}

namespace {

std::string McpTestServerSourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : "";
}

std::string DriverPath() { return McpTestServerSourceDir() + "/tests/mcp/mcp_client.mjs"; }

}  // namespace

std::string DriverUnavailable() {
  if (McpTestServerSourceDir().empty()) return "QUARNEL_TEST_SOURCE_DIR is not set (run the tests through ctest)";
  if (!LookPath("node")) return "node is not installed";
  const std::string sdk = McpTestServerSourceDir() + "/third_party/npm/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
  if (!std::filesystem::exists(sdk)) return "the MCP TypeScript SDK is not installed under third_party/npm";
  return "";
}

Result<json> RunDriver(const json& scenario) {
  if (auto why = DriverUnavailable(); !why.empty()) return Fail(why);
  ProcessOptions opts;
  opts.program = "node";
  opts.args = {DriverPath()};
  opts.input = EncodeJSON(scenario, -1);
  // Error output is kept apart so that a warning from node cannot spoil the JSON; it is added to
  // the message when parsing fails.
  opts.error_output = ErrorOutputMode::kSeparate;
  // The driver ends a run at its own limit and prints what it has; this limit is for a driver
  // that does not end, a little beyond the run's.
  const int runLimitMs = scenario.is_object() ? scenario.value("timeoutMs", 30000) : 30000;
  // A run limit of 30000 ms gives 60 s, the floor; 90000 ms gives 120 s, so the driver has 30 s to
  // end by itself.
  opts.timeout = std::max<std::chrono::milliseconds>(std::chrono::seconds(60), std::chrono::milliseconds(runLimitMs) +
                                                                                     std::chrono::seconds(30));
  auto run = RunProcess(opts);
  if (!run) return Fail(run.error());
  auto out = ParseJSON(run->output);
  // A JSON object counts as success whatever the exit status. The status is consulted only to
  // explain output that cannot be used.
  if (!out || !out->is_object()) {
    auto st = run->status();
    return Fail("driver output is not JSON (" + (st ? std::string("exit status 0") : st.error().text()) +
                "): " + run->output + run->error_output);
  }
  return *out;
}

}  // namespace quarnel::mcp::testing

// The Canvas's own MCP server on loopback ports: its life on the fixed port (another program
// or a stale copy of this program on it, a serving failure), the route table seen through
// curl, the bearer gate and token semantics, activity counting and tool-call recording, and
// the official TypeScript SDK client on both MCP paths.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <dirent.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas_tools/mcp_error.h"
#include "canvas/mcp/routes.h"
#include "mcp/server.h"
#include "server_test_peer.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "testlib/raw_client.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {

namespace {

using namespace std::chrono_literals;
using mcp::testing::Gate;
using mcp::testing::PortHolder;
using quarnel::testing::RawClient;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using Peer = MCPServerTestPeer;

// Drives the MCP server of a real Canvas service from outside, with curl, raw sockets and the SDK
// driver, and compares what a client sees with what the service holds. The fixture opens the
// service over a private HOME with a clock that the tests advance; Peer::ensure then starts
// serving, and from there on Port() gives the address. Calls inside a session go from Initialize
// to Call, Post and Curl. Tool handlers run on the server's side and meet the test at gate_ and
// sink_, so tests wait on those when an answer alone does not prove that a call has ended.
std::string CurlUnavailable() { return LookPath("curl") ? "" : "curl is not installed"; }

// ---- curl ----

struct CurlResponse {
  int status = 0;
  // The headers of the final answer; those of an interim 100 response are dropped.
  net::Headers headers;
  std::string body;
};

// Runs curl -si with the arguments; a transfer cut off by --max-time still gives what arrived.
Result<CurlResponse> Curl(std::vector<std::string> args) {
  ProcessOptions opts;
  opts.program = "curl";
  // The head is printed in front of the body, which the parsing below relies on. The caller's
  // arguments follow these, and curl takes the last value of a repeated option, so a test can
  // shorten the limit with its own --max-time.
  opts.args = {"-si", "--max-time", "20"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  // Kept apart so that the output starts with the status line; the error text is used only in the
  // failure message.
  opts.error_output = ErrorOutputMode::kSeparate;
  // Longer than curl's own 20 seconds, so that curl normally ends by itself and what it received
  // is still there to parse.
  opts.timeout = 30s;
  auto run = RunProcess(opts);
  if (!run) return Fail(run.error());
  std::string raw = run->output;
  CurlResponse out;
  // Each round takes one response head off the front. More than one can arrive, because curl may
  // ask for a 100 Continue before it sends a large body.
  for (;;) {
    size_t end = raw.find("\r\n\r\n");
    // A refused or dropped connection leaves no head at all and ends here as a failure. The tests
    // use that to show that nothing listens on a port.
    if (!HasPrefix(raw, "HTTP/") || end == std::string::npos) {
      return Fail("curl: no response (" + run->error_output + ")");
    }
    std::string head = raw.substr(0, end);
    raw = raw.substr(end + 4);
    auto lines = Split(head, "\r\n");
    // For "HTTP/1.1 401 Unauthorized" the first space is at index 8, and the three characters from
    // index 9 give 401.
    out.status = std::stoi(lines[0].substr(lines[0].find(' ') + 1, 3));
    if (out.status == 100) continue;
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      // Only the first colon separates, so values that contain colons themselves, such as the
      // address in WWW-Authenticate, stay whole. Repeated headers are added one by one, which lets
      // ExpectNoStore notice a duplicate.
      if (colon != std::string::npos) out.headers.Add(lines[i].substr(0, colon), TrimSpace(lines[i].substr(colon + 1)));
    }
    break;
  }
  // Whatever follows the head is kept unchanged, so tests can compare bodies byte for byte, line
  // feed included.
  out.body = raw;
  return out;
}

std::string Rpc(int id, const std::string& method, const json& params = json::object()) {
  return mcp::testing::RpcRequest(id, method, params);
}

// The client name given here is the one that the log event later reports as clientName.
json InitializeParams() {
  return {{"protocolVersion", "2025-11-25"}, {"capabilities", json::object()}, {"clientInfo", {{"name", "curl"}, {"version", "1"}}}};
}

// ---- The service under test ----

class MCPServerTest : public ::testing::Test {
 protected:
  // The members are initialised in the order of their declaration: the folder exists before HOME
  // points at it, and HOME is set before the service is opened in the body.
  MCPServerTest() : homeEnv_("HOME", home_.path()), clock_(std::chrono::system_clock::now()) {
    CanvasServiceOptions options;
    options.clock = &clock_;
    auto made = NewCanvasService(home_.Sub("base"), &sink_, options);
    if (!made) ADD_FAILURE() << made.error().text();
    service_ = std::move(*made);
    // A free port takes the place of the default one, so a test neither needs the program's fixed
    // port nor disturbs a copy of the program that is using it.
    defaultPort_ = mcp::testing::FreeLoopbackPort();
    Peer::setDefaultPort(*service_, defaultPort_);
    Peer::configure(*service_, [](mcp::CanvasMCPConfig& c) {
      // A preferred port of 0 means the default port set just above. Nothing is served until a
      // test calls Peer::ensure.
      c.Enabled = true;
      c.PreferredPort = 0;
    });
    token_ = Peer::config(*service_).Token;
    // The registrar also serves the servers made after a restart, so the test tools are found
    // again on each new one. It captures the fixture, as do three of the four handlers.
    service_->mcpServer().SetMCPToolRegistrar([this](mcp::Server& server) { (void)server.AddTools(Tools()); });
  }

  ~MCPServerTest() override {
    gate_.Open();  // no handler may stay blocked past the test
    // Closing happens here, while gate_, sink_ and the other members that handlers reach through
    // the fixture still exist.
    if (service_) (void)service_->Close();
  }

  // Builds the four tools afresh on each call. Echo answers at once, block and stubborn hold a
  // call open at gate_, and record writes to the service's tool-call log from inside a running
  // call.
  std::vector<mcp::Tool> Tools() {
    std::vector<mcp::Tool> tools;
    mcp::Tool echo;
    echo.name = "canvas_echo";
    echo.description = "Answers with its text";
    echo.input_schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
    echo.handler = [](mcp::ToolCallContext&, const json& args) -> Result<mcp::ToolResult> {
      return mcp::ToolResult::Text(args.value("text", ""));
    };
    tools.push_back(echo);

    mcp::Tool block;
    block.name = "canvas_block";
    block.description = "Waits for the test's gate";
    // The handler counts itself as waiting before it blocks, so WaitForWaiting(1) tells the test
    // that the call has really arrived. It leaves when the gate opens or when the call's stop
    // token is triggered.
    block.handler = [this](mcp::ToolCallContext& ctx, const json&) -> Result<mcp::ToolResult> {
      std::unique_lock lk(gate_.mu);
      ++gate_.waiting;
      gate_.cv.notify_all();
      gate_.cv.wait(lk, ctx.stop, [&] { return gate_.open; });
      --gate_.waiting;
      return mcp::ToolResult::Text("released");
    };
    tools.push_back(block);

    mcp::Tool stubborn;
    stubborn.name = "canvas_stubborn";
    stubborn.description = "Waits for the test's gate whatever happens";
    // Differs from canvas_block only in the wait, which takes no stop token: only opening the gate
    // lets this handler go. That makes it the call to hold while the server is being stopped.
    stubborn.handler = [this](mcp::ToolCallContext&, const json&) -> Result<mcp::ToolResult> {
      std::unique_lock lk(gate_.mu);
      ++gate_.waiting;
      gate_.cv.notify_all();
      gate_.cv.wait(lk, [&] { return gate_.open; });
      --gate_.waiting;
      return mcp::ToolResult::Text("released");
    };
    tools.push_back(stubborn);

    mcp::Tool record;
    record.name = "canvas_record";
    record.description = "Records itself in the tool-call log, failing when asked";
    // The arguments reach the handler as they came, and it reads "fail" and "output" itself.
    record.skip_input_validation = true;
    record.handler = [this](mcp::ToolCallContext& ctx, const json& args) -> Result<mcp::ToolResult> {
      Error err;
      if (args.value("fail", false)) err = canvas_tools::newCanvasMCPError("PATH_NOT_FOUND", "文件不存在", false, "a.txt");
      // A missing output and an explicit null are treated alike, and both are recorded as a call
      // without output.
      json output = args.value("output", json());
      // Recording comes before the return because it may write the request id into the error. The
      // client then receives the stamped error, with the same text that the log entry holds.
      Peer::record(*service_, &ctx, output.is_null() ? CanvasMCPToolOutput{} : CanvasMCPToolOutput{output},
                   err.empty() ? nullptr : &err, {});
      if (!err.empty()) return Fail(err);
      return mcp::ToolResult::Text("recorded");
    };
    tools.push_back(record);
    return tools;
  }

  std::string Url(int port, const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  // Read anew on each call, since stopping sets the port to 0 and a restart may choose another
  // one.
  int Port() { return Peer::config(*service_).CurrentPort; }

  // A POST to an MCP path with JSON headers, the bearer token and extra curl arguments.
  Result<CurlResponse> Post(const std::string& path, const std::string& body, const std::string& token,
                            std::vector<std::string> extra = {}) {
    // curl reads a body that starts with "@" from the file named after it; the tests with large
    // bodies pass a file name that way.
    std::vector<std::string> args = {"-X", "POST", Url(Port(), path), "-H", "Content-Type: application/json",
                                     "-H", "Accept: application/json, text/event-stream", "--data-binary", body};
    // An empty token sends no Authorization header at all, which differs from sending an empty
    // one. It also leaves room for a header of the test's own in the extra arguments.
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(args);
  }
  std::string Initialize(const std::string& path, const std::string& token) {
    // Opens a session in two requests: initialize, whose answer carries the session id, and the
    // notification that completes the handshake. Any failure of the first gives an empty string,
    // which the callers check before they go on.
    auto r = Post(path, Rpc(1, "initialize", InitializeParams()), token);
    if (!r || r->status != 200) return "";
    const std::string session = r->headers.Get("Mcp-Session-Id");
    (void)Post(path, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", token,
               {"-H", "Mcp-Session-Id: " + session});
    return session;
  }
  Result<CurlResponse> Call(const std::string& path, const std::string& session, const json& params,
                            std::vector<std::string> extra = {}) {
    // Calls carry the settings token and the fixed request id 7, which is why the byte-for-byte
    // test expects "id":7 in its answers.
    extra.insert(extra.end(), {"-H", "Mcp-Session-Id: " + session});
    return Post(path, Rpc(7, "tools/call", params), token_, extra);
  }

  TempDir home_;
  ScopedEnv homeEnv_;
  FakeClock clock_;
  RecordingSink sink_;
  Gate gate_;
  // Declared after the clock and the sink it was given by address, and therefore destroyed before
  // them.
  std::unique_ptr<CanvasService> service_;
  int defaultPort_ = 0;
  std::string token_;
};

// Cache-Control is compared as the list of all its values, so a second header beside the expected
// one fails too. This matters for event streams, where the handler sets a cache header of its own
// that has to be replaced.
void ExpectNoStore(const CurlResponse& r, const std::string& what) {
  EXPECT_EQ(r.headers.Values("Cache-Control"), std::vector<std::string>{"no-store, no-cache, max-age=0, must-revalidate"})
      << what;
  EXPECT_EQ(r.headers.Get("Pragma"), "no-cache") << what;
  EXPECT_EQ(r.headers.Get("Expires"), "0") << what;
  EXPECT_EQ(r.headers.Get("Vary"), "Authorization, Accept, MCP-Protocol-Version, Mcp-Session-Id") << what;
}

// ---- Life on the fixed port ----

TEST_F(MCPServerTest, LifecycleOnTheFixedPort) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // Disabled, or closing: nothing is bound and nothing fails.
  Peer::configure(*service_, [](auto& c) { c.Enabled = false; });
  // A disabled server is no error: ensure succeeds and leaves nothing running.
  ASSERT_TRUE(Peer::ensure(*service_));
  EXPECT_FALSE(Peer::status(*service_).LocalRunning);
  Peer::configure(*service_, [](auto& c) { c.Enabled = true; });
  Peer::setClosing(*service_, true);
  ASSERT_TRUE(Peer::ensure(*service_));
  // The server is enabled by now, so it is the closing flag alone that keeps the port at 0.
  EXPECT_EQ(Port(), 0);
  EXPECT_FALSE(Curl({Url(defaultPort_, "/health")}).has_value()) << "nothing listens";
  Peer::setClosing(*service_, false);

  // A preferred port of 0 serves the default port.
  ASSERT_TRUE(Peer::ensure(*service_));
  EXPECT_EQ(Port(), defaultPort_);
  CanvasMCPStatus st = Peer::status(*service_);
  EXPECT_TRUE(st.LocalRunning);
  EXPECT_EQ(st.LocalURL, Url(defaultPort_, "/mcp"));
  EXPECT_EQ(Peer::config(*service_).CurrentConnectionMode, "local_only");
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());

  // Ensure while serving on the wanted port keeps the server and its sessions.
  auto server = Peer::protocolServer(*service_);
  ASSERT_TRUE(Peer::ensure(*service_));
  // The same server object means that nothing was restarted; the call below then shows that the
  // session opened earlier still works.
  EXPECT_EQ(Peer::protocolServer(*service_), server);
  auto echo = Call("/mcp", session, {{"name", "canvas_echo"}, {"arguments", {{"text", "still"}}}});
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->status, 200) << echo->body;

  // A changed preferred port stops the old server before the new one serves.
  const int moved = mcp::testing::FreeLoopbackPort();
  Peer::configure(*service_, [moved](auto& c) { c.PreferredPort = moved; });
  ASSERT_TRUE(Peer::ensure(*service_));
  EXPECT_EQ(Port(), moved);
  // A new port brings a new protocol server, so sessions of the old one do not carry over.
  EXPECT_NE(Peer::protocolServer(*service_), server);
  EXPECT_FALSE(Curl({Url(defaultPort_, "/health")}).has_value()) << "the old port is free";
  auto health = Curl({Url(moved, "/health")});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);

  // Stop: not serving, no port; a fresh start makes a fresh server (sessions must reopen).
  Peer::stop(*service_);
  EXPECT_FALSE(Peer::status(*service_).LocalRunning);
  EXPECT_EQ(Port(), 0);
  EXPECT_EQ(Peer::protocolServer(*service_), nullptr);
}

// A program that is not a copy of this one holds the wanted port. Ensure has to fail, name the
// port and the process in the status, and leave the holder running.
TEST_F(MCPServerTest, PortHeldByAnotherProgram) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  const int port = mcp::testing::FreeLoopbackPort();
  auto holder = PortHolder::Python(port);
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  Peer::configure(*service_, [port](auto& c) { c.PreferredPort = port; });

  auto st = Peer::ensure(*service_);
  ASSERT_FALSE(st.has_value());
  // The failure is worded twice: the returned error says what happened, while LastError in the
  // status, checked below, adds what the user can do about it.
  EXPECT_EQ(st.error().text(), fmt::format("Canvas 本地 MCP 固定端口 {} 已被其他程序占用", port));
  CanvasMCPStatus status = Peer::status(*service_);
  EXPECT_FALSE(status.LocalRunning);
  EXPECT_EQ(status.LocalErrorCode, "MCP_PORT_IN_USE");
  EXPECT_EQ(status.OccupiedPort, port);
  EXPECT_EQ(status.OccupiedPID, holder->pid());
  EXPECT_EQ(status.LastError, fmt::format("固定端口 {} 已被占用，请关闭占用程序后重试或手动修改端口", port));
  EXPECT_TRUE(holder->Running()) << "another program is never ended";
}

// The counterpart of the previous test: when the holder is a copy of this very program, ensure
// ends it and takes the port over within the same call, leaving no error code behind.
TEST_F(MCPServerTest, StaleCopyOfThisProgramIsEndedAndTheServerServes) {
  REQUIRE_COMPONENT(mcp::testing::PortToolsUnavailable());
  REQUIRE_COMPONENT(CurlUnavailable());
  const int port = mcp::testing::FreeLoopbackPort();
  auto stale = PortHolder::SelfCopy(port);
  ASSERT_TRUE(stale.has_value()) << stale.error().text();
  Peer::configure(*service_, [port](auto& c) { c.PreferredPort = port; });

  auto st = Peer::ensure(*service_);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_FALSE(stale->Running());
  EXPECT_EQ(Port(), port);
  EXPECT_EQ(Peer::errorCode(*service_), "");
  auto health = Curl({Url(port, "/health")});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(ParseJSON(health->body).value_or(json())["status"], "ok");
}

// The listening descriptor of this process on the port.
int ListeningFD(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    // The entries "." and ".." convert to 0, so the limit below drops them together with the
    // standard streams.
    int fd = std::atoi(e->d_name);
    int listening = 0;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN is set only on a socket that listens. For a descriptor that is not a socket
    // getsockopt fails, so files, pipes and the directory being read are passed over, and so are
    // accepted connections.
    if (fd <= 2 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    socklen_t alen = sizeof addr;
    // The address gives the port in network byte order, so it is converted before the comparison.
    // Only IPv4 listeners count, and -1 remains when none matches.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port) {
      found = fd;
    }
  }
  ::closedir(dir);
  return found;
}

TEST_F(MCPServerTest, ServingFailureIsRecordedAndSaved) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // The focused project is set before the failure, because the log entry written then takes its
  // canvas id from it.
  Peer::setCurrentProject(*service_, CanvasProject{.id = "canvas-focused", .name = "Focused", .kind = "web"});
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  const int fd = ListeningFD(port);
  ASSERT_GE(fd, 0);
  // Shutting the listening socket down makes accepting fail for good.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);

  bool stopped = false;
  // The failure is noticed on the server's side, at a time the test does not control. A thousand
  // rounds of 10 ms give it about ten seconds.
  for (int i = 0; i < 1000 && !stopped; ++i) {
    stopped = Peer::errorCode(*service_) == "MCP_SERVER_STOPPED";
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped);
  const mcp::CanvasMCPConfig config = Peer::config(*service_);
  EXPECT_EQ(config.CurrentPort, 0);
  EXPECT_FALSE(config.PublicLastError.empty());
  EXPECT_FALSE(Peer::status(*service_).LocalRunning);
  auto logs = Peer::logs(*service_);
  ASSERT_FALSE(logs.empty());
  // The newest entry stands first in the log, so the entry for the stop is at the front.
  EXPECT_EQ(logs.front().toolName, "CanvasRestartMCPServer");
  EXPECT_EQ(logs.front().callType, "mcp_server");
  EXPECT_EQ(logs.front().result, "stopped");
  EXPECT_EQ(logs.front().canvasId, "canvas-focused");
  EXPECT_EQ(logs.front().errorMessage, config.PublicLastError);
  // The state is saved with mu_ released meanwhile: wait for the file.
  const std::string wanted = "\"publicLastError\": " + EncodeJSON(json(config.PublicLastError));
  std::string state;
  // The wanted text holds the error encoded as JSON, quotes and escapes included, exactly as it
  // stands in the file. The search starts from an empty string, so the file is read at least once.
  for (int i = 0; i < 1000 && state.find(wanted) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    state = quarnel::testing::ReadFileOrEmpty(home_.Sub("base/canvas/state.json"));
  }
  EXPECT_NE(state.find(wanted), std::string::npos) << state;

  // Nothing restarts by itself; the next ensure serves again on the same port.
  ASSERT_TRUE(Peer::ensure(*service_));
  // The failed listener has let go of its port, so the restart can bind the same number again.
  EXPECT_EQ(Port(), port);
  auto health = Curl({Url(port, "/health")});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

TEST_F(MCPServerTest, ConnectorToolsArePublishedAgainAfterARestart) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // No connector routes a tool here: every start still publishes (an empty set) once.
  const uint64_t before = service_->connectorGate().connectorManifestVersion();
  ASSERT_TRUE(Peer::ensure(*service_));
  EXPECT_TRUE(Peer::protocolServer(*service_)->HasTool("canvas_echo"));
  EXPECT_TRUE(Peer::connectorToolNames(*service_).empty());
  // The manifest version counts publications: one start raises it by one, the handshake below
  // leaves it alone, and the restart brings it to before + 2.
  EXPECT_EQ(service_->connectorGate().connectorManifestVersion(), before + 1);
  // A client's initialized notification finds nothing changed.
  ASSERT_FALSE(Initialize("/mcp", token_).empty());
  EXPECT_EQ(service_->connectorGate().connectorManifestVersion(), before + 1);
  Peer::stop(*service_);
  ASSERT_TRUE(Peer::ensure(*service_));
  EXPECT_EQ(service_->connectorGate().connectorManifestVersion(), before + 2);
  EXPECT_TRUE(Peer::protocolServer(*service_)->HasTool("canvas_echo")) << "the Canvas tools stay";
}

// Stopping must not wait for requests in progress. One call sits in a handler that ignores stops
// and another waits for the very lock that stop runs under, so waiting for either would block for
// good.
TEST_F(MCPServerTest, StopClosesEverythingWithoutWaitingForHandlers) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());
  // A call that ignores every stop, and a request whose verification waits for mu_.
  auto running = std::async(std::launch::async, [&] {
    return Call("/mcp", session, {{"name", "canvas_stubborn"}, {"arguments", json::object()}});
  });
  // The stop may begin only once the first call is inside its handler; otherwise there would be
  // nothing for it to wait on.
  ASSERT_TRUE(gate_.WaitForWaiting(1));
  // The two promises set the order between the threads: the stopper reports that it holds the
  // lock, the second request is sent, and only then is the stopper told to go on.
  std::promise<void> locked;
  std::promise<void> release;
  auto stopper = std::async(std::launch::async, [&] {
    // Taken in the stopping thread itself, which is the one that goes on to call stop while
    // holding it.
    auto lock = Peer::lock(*service_);
    locked.set_value();
    release.get_future().wait();
    Peer::stopHoldingLock(*service_);  // stop runs under mu_, as its callers hold it
  });
  locked.get_future().wait();
  auto waiting = std::async(std::launch::async, [&] {
    return Call("/mcp", session, {{"name", "canvas_echo"}, {"arguments", {{"text", "x"}}}});
  });
  std::this_thread::sleep_for(200ms);  // lets the second request reach the verifier
  release.set_value();
  // A stop that waited for the handlers would never return: one is stuck on the gate, the
  // other on mu_. The bound only guards against hanging the whole run.
  const bool returned = stopper.wait_for(60s) == std::future_status::ready;
  // The gate opens before the assertion. A failed assertion leaves the function, and the futures
  // made by std::async wait in their destructors for threads that would otherwise be stuck on the
  // gate.
  gate_.Open();
  ASSERT_TRUE(returned) << "stop waited for running handlers";
  EXPECT_FALSE(Curl({Url(port, "/health")}).has_value()) << "the listener is closed";
  auto cut = running.get();
  // The client either got no response head or got one with another status; what it must not get is
  // a normal answer to a call that was cut off.
  EXPECT_FALSE(cut.has_value() && cut->status == 200) << "the running call's connection was closed";
  auto other = waiting.get();
  EXPECT_FALSE(other.has_value() && other->status == 200);
}

// ---- Routes ----

TEST_F(MCPServerTest, HealthDocument) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // Anyone reaching the port (through a tunnel too) may ask: the answer tells that the server
  // answers and nothing of the canvas or the permission level.
  Peer::setCurrentProject(*service_, CanvasProject{.id = "canvas-a", .name = "A", .kind = "image"});
  // Level 6 and the named project are set so that either would change the answer if it found its
  // way in; the body is compared as a whole.
  Peer::configure(*service_, [](auto& c) { c.PermissionLevel = 6; });
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  for (const std::string path : {"/health", "/mcp/health", "/mcp/gemini/health"}) {
    auto r = Curl({Url(port, path)});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n") << path;
  }
  auto post = Curl({"-X", "POST", Url(port, "/health")});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->headers.Get("Allow"), "GET");
  EXPECT_EQ(post->body, "method not allowed\n");
}

TEST_F(MCPServerTest, DiscoveryDocumentsAndPublicRoutes) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  // With an empty path this is just scheme, host and port, the stem of every address in the
  // documents below.
  const std::string origin = Url(port, "");

  auto as = Curl({Url(port, "/.well-known/oauth-authorization-server")});
  ASSERT_TRUE(as.has_value()) << as.error().text();
  EXPECT_EQ(as->status, 200);
  EXPECT_EQ(as->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(as->headers.Get("Access-Control-Allow-Origin"), "*");
  // Compared as text, not as parsed JSON, which also fixes the order of the keys, the absence of
  // spaces and the line feed at the end.
  EXPECT_EQ(as->body, "{\"issuer\":\"" + origin + "/mcp\",\"authorization_endpoint\":\"" + origin +
                          "/mcp/oauth/authorize\",\"token_endpoint\":\"" + origin +
                          "/mcp/oauth/token\",\"jwks_uri\":\"" + origin +
                          "/mcp/.well-known/jwks.json\",\"scopes_supported\":[\"canvas\"],"
                          "\"response_types_supported\":[\"code\"],\"response_modes_supported\":[\"query\"],"
                          "\"grant_types_supported\":[\"authorization_code\",\"refresh_token\"],"
                          "\"token_endpoint_auth_methods_supported\":[\"none\"],"
                          "\"code_challenge_methods_supported\":[\"S256\"],"
                          "\"client_id_metadata_document_supported\":true}\n");

  // Each case fetches one document and looks at a single key. An empty value asks for the key to
  // be absent, and "[]" stands for an empty JSON array.
  struct Case {
    std::vector<std::string> args;
    std::string key;
    std::string value;  // "" : the key is absent
  };
  // Forwarding headers change the base of the addresses: of "a.example, b.example" the first host
  // is used. An external base loses its trailing slash and is ignored when it has no scheme, which
  // leaves the local origin. A registration endpoint appears in the documents of the gemini path,
  // but not for /mcp and not under an external base.
  const std::vector<Case> cases = {
      {{Url(port, "/mcp/gemini/.well-known/oauth-authorization-server")}, "issuer", origin + "/mcp/gemini"},
      {{Url(port, "/.well-known/openid-configuration/mcp/gemini")}, "registration_endpoint",
       origin + "/mcp/gemini/oauth/register"},
      {{Url(port, "/mcp/.well-known/openid-configuration")}, "registration_endpoint", ""},
      {{Url(port, "/mcp/gemini/.well-known/oauth-protected-resource"), "-H", "X-Forwarded-Proto: https", "-H",
        "X-Forwarded-Host: a.example, b.example"},
       "resource", "https://a.example/mcp/gemini"},
      {{Url(port, "/mcp/gemini/.well-known/oauth-authorization-server"), "-H",
        "X-Quarnel-External-MCP-Base: https://x.example/mcp/"},
       "issuer", "https://x.example/mcp"},
      {{Url(port, "/mcp/gemini/.well-known/oauth-authorization-server"), "-H",
        "X-Quarnel-External-MCP-Base: https://x.example/mcp/"},
       "registration_endpoint", ""},
      {{Url(port, "/.well-known/oauth-authorization-server"), "-H", "X-Quarnel-External-MCP-Base: x.example"},
       "issuer", origin + "/mcp"},
      {{Url(port, "/.well-known/jwks.json")}, "keys", "[]"},
      {{Url(port, "/mcp/gemini/.well-known/jwks.json")}, "keys", "[]"},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, 200) << c.args[0];
    auto doc = ParseJSON(r->body);
    ASSERT_TRUE(doc.has_value()) << r->body;
    // The special values are tested first, because the plain comparison at the end would take them
    // literally.
    if (c.value.empty()) {
      EXPECT_FALSE(doc->contains(c.key)) << c.args[0];
    } else if (c.value == "[]") {
      EXPECT_EQ((*doc)[c.key], json::array()) << c.args[0];
    } else {
      EXPECT_EQ((*doc)[c.key], c.value) << c.args[0];
    }
  }

  // HTML-significant characters are escaped in the JSON.
  auto escaped = Curl({Url(port, "/.well-known/oauth-protected-resource"), "-H", "X-Forwarded-Host: a<b>&c"});
  ASSERT_TRUE(escaped.has_value());
  EXPECT_NE(escaped->body.find("a\\u003cb\\u003e\\u0026c"), std::string::npos) << escaped->body;

  // Methods of the public JSON routes.
  for (const std::string path : {"/.well-known/oauth-protected-resource/mcp", "/mcp/.well-known/jwks.json"}) {
    auto options = Curl({"-X", "OPTIONS", Url(port, path)});
    ASSERT_TRUE(options.has_value());
    EXPECT_EQ(options->status, 204) << path;
    EXPECT_EQ(options->body, "");
    auto put = Curl({"-X", "PUT", Url(port, path)});
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(put->status, 405) << path;
    EXPECT_EQ(put->body, "method not allowed\n");
    // A refused PUT carries the same cross-origin headers as the OPTIONS answer, so a browser page
    // can read the refusal too.
    for (const auto* r : {&*options, &*put}) {
      EXPECT_EQ(r->headers.Get("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r->headers.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(r->headers.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
    }
  }

  // The OAuth endpoints are routed to their handlers (an empty POST is refused by each).
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/oauth/token", 400}, {"/mcp/oauth/authorize", 400}, {"/mcp/gemini/oauth/register", 400},
           {"/mcp/oauth/clients/abc/def", 405}, {"/mcp/gemini/oauth/clients/gemini", 405}}) {
    // An unknown path gives 404, as checked below, so 400 and 405 both show that the request
    // reached a handler. The client documents answer 405 because POST is not a method they serve.
    auto r = Curl({"-X", "POST", Url(port, path)});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status) << path;
  }
  auto unknown = Curl({Url(port, "/mcp/unknown")});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "404 page not found\n");
}

// ---- Bearer gate and tokens ----

TEST_F(MCPServerTest, BearerGate) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  const std::string challenge =
      "Bearer resource_metadata=\"" + Url(port, "/mcp/.well-known/oauth-protected-resource") + "\"";
  // An absent authorization sends no header at all, while "Bearer" sends the scheme without a
  // token; both have to end in the same refusal.
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;
    std::string body;
  };
  // The two messages separate form from content. "Bearer a b" has one part too many and counts as
  // no token, while "Bearer wrong-token" is well formed and is refused as invalid. OPTIONS is not
  // exempt on the MCP paths, unlike on the public documents.
  const std::vector<Case> cases = {
      {"POST", "/mcp", std::nullopt, "no bearer token\n"},
      {"POST", "/mcp", "Bearer", "no bearer token\n"},
      {"POST", "/mcp", "Bearer a b", "no bearer token\n"},
      {"POST", "/mcp", "Basic x", "no bearer token\n"},
      {"POST", "/mcp", "Bearer wrong-token", "invalid bearer token\n"},
      {"GET", "/mcp", std::nullopt, "no bearer token\n"},
      {"OPTIONS", "/mcp", std::nullopt, "no bearer token\n"},
      {"DELETE", "/mcp/gemini", std::nullopt, "no bearer token\n"},
  };
  for (const auto& c : cases) {
    // The body is a proper tool call that names a canvas, so if a refused request were counted,
    // the activity checks after the loop would see it.
    std::vector<std::string> args = {"-X", c.method, Url(port, c.path), "-H", "Content-Type: application/json",
                                     "--data-binary", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"canvas_echo","arguments":{"canvasId":"c1"}}})"};
    // A GET goes out without a body. This replaces the whole list, so it has to come before the
    // Authorization header is added.
    if (c.method == "GET") args = {Url(port, c.path)};
    if (c.authorization) args.insert(args.end(), {"-H", "Authorization: " + *c.authorization});
    auto r = Curl(args);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    const std::string what = c.method + " " + c.authorization.value_or("(none)");
    EXPECT_EQ(r->status, 401) << what;
    EXPECT_EQ(r->body, c.body) << what;
    // The challenge names the metadata document of the path that was asked, so a client of
    // /mcp/gemini is not sent to the document for /mcp.
    const std::string expected = c.path == "/mcp" ? challenge
                                                  : "Bearer resource_metadata=\"" +
                                                        Url(port, "/mcp/gemini/.well-known/oauth-protected-resource") +
                                                        "\"";
    EXPECT_EQ(r->headers.Get("WWW-Authenticate"), expected) << what;
    ExpectNoStore(*r, what);
  }
  // Refused requests never count as activity.
  EXPECT_TRUE(sink_.payloads("canvas:mcp-activity").empty());
  EXPECT_EQ(Peer::status(*service_).ActiveCalls, 0);

  // "bearer" in lower case is accepted; answers of the MCP handler carry the headers too, also
  // an event stream whose own cache header the wrapper replaces.
  auto init = Post("/mcp", Rpc(1, "initialize", InitializeParams()), "", {"-H", "Authorization: bearer " + token_});
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->status, 200) << init->body;
  ExpectNoStore(*init, "initialize");
  const std::string session = init->headers.Get("Mcp-Session-Id");
  // An event stream stays open by itself, so curl is cut off after one second, and -N keeps it
  // from holding back what has arrived. The response head is all this check needs.
  auto stream = Curl({"-N", "--max-time", "1", Url(port, "/mcp"), "-H", "Accept: text/event-stream", "-H",
                      "Authorization: Bearer " + token_, "-H", "Mcp-Session-Id: " + session});
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->headers.Get("Content-Type"), "text/event-stream");
  ExpectNoStore(*stream, "event stream");
  auto wrongSession = Post("/mcp", Rpc(2, "tools/list"), token_, {"-H", "Mcp-Session-Id: nope"});
  ASSERT_TRUE(wrongSession.has_value());
  // The token is accepted here, so it is the unknown session that gives 404, not the gate with its
  // 401.
  EXPECT_EQ(wrongSession->status, 404);
  ExpectNoStore(*wrongSession, "unknown session");
}

// Only the expiry matters to the test, which states it relative to the fixture's clock; the
// creation time is set 12 hours before it.
mcp::canvasOAuthAccessToken AccessToken(std::string token, std::string resource, SystemTime expires) {
  mcp::canvasOAuthAccessToken t;
  t.Token = std::move(token);
  t.ClientID = "client-chatgpt";
  t.ClientName = "ChatGPT";
  t.Resource = std::move(resource);
  t.Scope = "canvas";
  t.CreatedAt = expires - 12h;
  t.ExpiresAt = expires;
  return t;
}

TEST_F(MCPServerTest, TokenSemantics) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  const std::string oauth = "oauth-at-00000000000000000000000000000001";
  // The resource includes the port, so the token can be made only once the server is serving.
  Peer::addAccessToken(*service_, AccessToken(oauth, Url(port, "/mcp"), clock_.Now() + 1h));

  // The settings token works on both paths, with one session table.
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());
  auto viaGemini = Call("/mcp/gemini", session, {{"name", "canvas_echo"}, {"arguments", {{"text", "g"}}}});
  ASSERT_TRUE(viaGemini.has_value());
  // The session was opened on /mcp and is used here on /mcp/gemini: both paths look sessions up in
  // the same table.
  EXPECT_EQ(viaGemini->status, 200) << viaGemini->body;
  EXPECT_NE(viaGemini->body.find("\"g\""), std::string::npos);

  // A session of the settings token refuses an OAuth token.
  auto mismatch = Post("/mcp", Rpc(3, "tools/list"), oauth, {"-H", "Mcp-Session-Id: " + session});
  ASSERT_TRUE(mismatch.has_value());
  // The status is 403 and not 401 because the token is valid in itself, as the initialize below
  // shows; it only does not belong to the one who opened this session.
  EXPECT_EQ(mismatch->status, 403);
  EXPECT_EQ(mismatch->body, "session user mismatch\n");

  // The OAuth token works only for its resource and origin.
  EXPECT_FALSE(Initialize("/mcp", oauth).empty());
  // The first case uses the token on another path. The second keeps the path but changes the host
  // the client appears to use, so the resource the server works out no longer equals the one
  // stored with the token.
  for (const auto& [path, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"/mcp/gemini", {}}, {"/mcp", {"-H", "X-Forwarded-Host: tunnel.example"}}}) {
    auto r = Post(path, Rpc(1, "initialize", InitializeParams()), oauth, extra);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 401) << path;
    EXPECT_EQ(r->body, "invalid bearer token\n") << path;
  }
  EXPECT_TRUE(Peer::hasAccessToken(*service_, oauth)) << "a token refused for another resource stays";

  // Expired: refused and removed.
  clock_.Advance(1h);
  // The clock now stands exactly at the token's expiry, not past it: a token is refused from that
  // very moment on.
  auto expired = Post("/mcp", Rpc(1, "initialize", InitializeParams()), oauth);
  ASSERT_TRUE(expired.has_value());
  EXPECT_EQ(expired->status, 401);
  EXPECT_FALSE(Peer::hasAccessToken(*service_, oauth));
}

// ---- What unauthenticated callers can cost the server ----

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKiB(const std::string& field) {
  // A line looks like "VmRSS:   1234 kB". The colon belongs to the match so that a longer field
  // name does not pass, and std::stol stops at the space, which leaves 1234.
  for (const auto& line : Split(quarnel::testing::ReadFileOrEmpty("/proc/self/status"), "\n")) {
    if (HasPrefix(line, field + ":")) return std::stol(TrimSpace(line.substr(field.size() + 1)));
  }
  return -1;
}

// Three large uploads without a valid token run at once. Each has to be answered while most of its
// body is still unsent, and the memory of the process, which here holds the clients as well as the
// server, must not grow with the bodies.
TEST_F(MCPServerTest, UnauthenticatedBodiesAreRefusedBeforeTheyAreRead) {
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  {
    // One refusal first, so that what serving needs at all is in the idle figure.
    RawClient warm(port);
    warm.Send("POST /mcp HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}");
    ASSERT_TRUE(warm.ReadUntil("no bearer token\n", 30s)) << warm.received();
  }
  const long idleKiB = StatusKiB("VmRSS");
  ASSERT_GT(idleKiB, 0);
  // From here VmHWM is the peak above the idle figure ("5" resets it to the current size).
  const bool peakReset = [] {
    // The reset may not be permitted. The result is then false, and the current size is read
    // afterwards in place of the peak.
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return out.good();
  }();

  // Three 250 MB POSTs at once, streamed while the answer is watched for.
  constexpr size_t kBody = size_t{250} << 20;
  // The first three fields are the input of a caller, the last two are filled in by its thread.
  // Each thread writes only to its own element and the vector keeps its size, so joining the
  // threads is all the synchronisation needed.
  struct Caller {
    std::string path;
    std::string authorization;
    std::string refusal;
    std::string received;
    size_t sent = 0;
  };
  std::vector<Caller> callers = {
      {"/mcp", "", "no bearer token\n"},
      {"/mcp/gemini", "", "no bearer token\n"},
      {"/mcp", "Authorization: Bearer wrong-token\r\n", "invalid bearer token\n"},
  };
  std::vector<std::thread> threads;
  for (auto& c : callers) {
    threads.emplace_back([&c, &host, port] {
      RawClient client(port);
      client.Send("POST " + c.path + " HTTP/1.1\r\n" + host + c.authorization +
                  "Content-Type: application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
      c.sent = client.StreamUntilAnswered(kBody);
      // The end of the head and the refusal are awaited together, so the body is known to follow
      // the head directly, and to be complete, before it is compared.
      client.ReadUntil("\r\n\r\n" + c.refusal, 60s);
      c.received = client.received();
    });
  }
  for (auto& t : threads) t.join();
  const long peakKiB = StatusKiB(peakReset ? "VmHWM" : "VmRSS");

  for (const auto& c : callers) {
    SCOPED_TRACE(c.path + " " + c.authorization);
    EXPECT_TRUE(HasPrefix(c.received, "HTTP/1.1 401 Unauthorized\r\n")) << c.received;
    EXPECT_NE(c.received.find("WWW-Authenticate: Bearer resource_metadata=\"" + Url(port, c.path) +
                              "/.well-known/oauth-protected-resource\"\r\n"),
              std::string::npos)
        << c.received;
    EXPECT_NE(c.received.find("Cache-Control: no-store"), std::string::npos) << c.received;
    EXPECT_TRUE(HasSuffix(c.received, "\r\n\r\n" + c.refusal)) << c.received;
    // A quarter of the body is 62.5 MiB. That leaves room for what the socket buffers take in
    // before the client sees the answer.
    EXPECT_LT(c.sent, kBody / 4) << "the answer came only after most of the body";
  }
  // The limit is 100 MiB above the idle figure, while three bodies held in memory would take about
  // 750 MiB.
  EXPECT_LT(peakKiB - idleKiB, 100 * 1024) << "idle " << idleKiB << " KiB, peak " << peakKiB << " KiB";
  EXPECT_TRUE(sink_.payloads("canvas:mcp-activity").empty());
}

TEST_F(MCPServerTest, OnlyAnAdmittedRequestMayCarryALargeBody) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const std::string small = home_.Sub("small.json");
  const std::string large = home_.Sub("large.json");
  // Leading spaces are valid in JSON, so size is the only difference between the two files: 1002
  // bytes here and a little over 2 MiB in the other.
  quarnel::testing::WriteFileOrDie(small, std::string(1000, ' ') + "{}");
  quarnel::testing::WriteFileOrDie(large, std::string(2 << 20, ' ') + "{}");
  struct Case {
    std::string path;
    std::string token;
    std::string file;
    int status;
    std::string body;
  };
  // On the open routes a valid token does not raise the limit, as the fourth case shows. On /mcp
  // the same large file gives 401, so there the gate decides first.
  const std::vector<Case> cases = {
      // Open routes hold every body to the small limit.
      {"/mcp/unknown", "", small, 404, "404 page not found\n"},
      {"/mcp/unknown", "", large, 413, "http: request body too large"},
      {"/mcp/oauth/token", "", large, 413, "http: request body too large"},
      {"/mcp/oauth/token", token_, large, 413, "http: request body too large"},
      // The gate answers before the limit matters.
      {"/mcp", "", large, 401, "no bearer token\n"},
      {"/mcp", "wrong-token", large, 401, "invalid bearer token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.token + " " + c.file);
    auto r = Post(c.path, "@" + c.file, c.token);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  // With the token the same large body reaches the MCP handler (a parse error, not a refusal).
  auto admitted = Post("/mcp", "@" + large, token_);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().text();
  EXPECT_NE(admitted->status, 413);
  EXPECT_NE(admitted->status, 401);
}

// Fills every connection slot with a request that cannot finish, checks that one more is turned
// away, and then that the slots become free again.
TEST_F(MCPServerTest, ServesAtMost128ConnectionsAtOnce) {
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  // 128 admitted calls whose bodies have begun and not finished.
  std::vector<std::unique_ptr<RawClient>> held;
  for (size_t i = 0; i < mcp::kCanvasMCPMaxConnections; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(held.back()->connected());
    // The body is announced with 100 bytes, but only one is sent, since the doubled brace is fmt's
    // way to write a single one. The server goes on waiting for the other 99, which keeps the
    // connection in use.
    held.back()->Send(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{{",
                                  port, token_));
  }
  EXPECT_EQ(mcp::kCanvasMCPMaxConnections, 128u);
  // This client sends nothing at all: the refusal comes on connecting, before any request, and the
  // server then closes the connection.
  RawClient extra(port);
  EXPECT_TRUE(extra.WaitEOF(30s));
  EXPECT_TRUE(HasPrefix(extra.received(), "HTTP/1.1 503 Service Unavailable\r\n")) << extra.received();

  // Once they are gone the server serves again.
  held.clear();
  std::string answer;
  // The server notices the closed connections in its own time, so an early attempt may still get a
  // 503. New attempts follow for up to 30 seconds, each asking for the connection to be closed so
  // that the end of the stream marks the end of the answer.
  const auto guard = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < guard && !HasPrefix(answer, "HTTP/1.1 200 OK\r\n")) {
    RawClient next(port);
    next.Send(fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port));
    next.WaitEOF(30s);
    answer = next.received();
  }
  EXPECT_TRUE(HasPrefix(answer, "HTTP/1.1 200 OK\r\n")) << answer;
}

// ---- Activity and recording ----

TEST_F(MCPServerTest, LargeToolCallReachesTheToolWhole) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());
  // Far above the usual 1 MiB default of HTTP servers; the server's limit is the largest
  // inline file as base64.
  const std::string text(5 << 20, 'q');
  const std::string body = Rpc(9, "tools/call", {{"name", "canvas_echo"}, {"arguments", {{"text", text}, {"canvasId", "big"}}}});
  // The request goes through a file because a text of 5 MiB is far longer than Linux allows for a
  // single command-line argument.
  const std::string file = home_.Sub("call.json");
  quarnel::testing::WriteFileOrDie(file, body);
  auto r = Post("/mcp", "@" + file, token_, {"-H", "Mcp-Session-Id: " + session});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->status, 200);
  auto answer = ParseJSON(r->body);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["content"][0]["text"].get<std::string>().size(), text.size());
  // The canvas id was found in the same large body that the tool then received, so reading it for
  // the activity took nothing away from the handler.
  EXPECT_EQ(sink_.payloads("canvas:mcp-activity").front()["canvasId"], "big");
  // Base64 turns 3 bytes into 4, so the limit for a request has to exceed four thirds of the
  // largest inline file, with some room for the JSON around it.
  EXPECT_GT(mcp::kCanvasMCPMaxRequestBodyBytes, 4 * (mcp::kCanvasMCPMaxInlineFileBytes / 3));
}

// The answer to a file read, byte for byte, for a text with every kind of character the
// encoder treats apart: quotes and backslashes, control characters, the HTML characters, the
// JavaScript line separators, characters beyond the BMP and bytes that are not UTF-8. The
// file's text stands escaped alike in the rendered text and in the structured record.
TEST_F(MCPServerTest, FileReadAnswerBytesForEveryEscapeClass) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  auto project = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(project.has_value()) << project.error().text();
  // The folder chosen for the project counts first; without one, the files lie in the folder that
  // the service manages.
  const std::string root = !project->rootPath.empty() ? project->rootPath : project->managedRootPath;
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"q\"b\\s/ <a href='x'>&amp;</a>", R"(q\"b\\s/ \u003ca href='x'\u003e\u0026amp;\u003c/a\u003e)"},
      {"\b\f\n\r\t\x01\x1f\x7f", "\\b\\f\\n\\r\\t\\u0001\\u001f\x7f"},
      {"\xe2\x80\xa8|\xe2\x80\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\n",
       "\\u2028|\\u2029 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\\n"},
      {"a\xff" "b \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 end\xe4\xb8",
       R"(a\ufffdb \ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd end\ufffd\ufffd)"},
      // Long enough that the plain runs are copied in blocks, an escape at every offset.
      {std::string(40, 'x') + "\"" + std::string(17, 'y') + "\\" + std::string(15, 'z') + "<",
       std::string(40, 'x') + "\\\"" + std::string(17, 'y') + "\\\\" + std::string(15, 'z') + "\\u003c"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = fmt::format("all-{}.txt", n++);
    quarnel::testing::WriteFileOrDie(root + "/" + name, c.text);
    auto r = Call("/mcp", session,
                  {{"name", "read_canvas_file"}, {"arguments", {{"canvasId", project->id}, {"path", name}}}});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    // The rendered text ends the file's text with a line feed when it has none.
    const std::string lineEnd = c.text.ends_with('\n') ? "" : "\\n";
    // The escaped text is inserted twice from the same argument, once in the rendered text and
    // once in the structured record. The size counts the bytes of the file, not of the escaped
    // form: the case of control characters has size 8. Doubled braces are fmt's way to write
    // single ones.
    const std::string want = fmt::format(
        R"({{"id":7,"jsonrpc":"2.0","result":{{"content":[{{"text":"Quarnel file read\ncanvasId: {0}\npath: {1}\n)"
        R"(size: {2}\n----- BEGIN FILE CONTENT -----\n{3}{4}----- END FILE CONTENT -----","type":"text"}}],)"
        R"("structuredContent":{{"canvasId":"{0}","content":"{3}","implicitCanvasId":false,"ok":true,)"
        R"("path":"{1}","size":{2}}}}}}})",
        project->id, name, c.text.size(), c.escaped, lineEnd);
    EXPECT_EQ(r->body, want) << name;
    // The paged readers render the same way: for valid UTF-8 their answers are what encoding
    // the answer's own value writes.
    if (c.escaped.find("\\ufffd") != std::string::npos) continue;
    // 65536 bytes is more than any of these files holds, so the first page already contains the
    // whole text.
    for (const auto& paged : {json{{"name", "read_canvas_file"},
                                   {"arguments", {{"canvasId", project->id}, {"path", name}, {"maxBytes", 65536}}}},
                              json{{"name", "read_canvas_text_range"},
                                   {"arguments", {{"canvasId", project->id}, {"path", name}}}}}) {
      auto p = Call("/mcp", session, paged);
      ASSERT_TRUE(p.has_value()) << p.error().text();
      auto value = ParseJSON(p->body);
      ASSERT_TRUE(value.has_value()) << p->body;
      // The answer is parsed and encoded again, and the result must be the same bytes, which fixes
      // key order, spacing and escapes without writing the answer out here.
      EXPECT_EQ(p->body, EncodeJSON(*value, -1)) << paged.dump();
      EXPECT_NE((*value)["result"]["content"][0]["text"].get<std::string>().find(c.text), std::string::npos)
          << p->body;
    }
  }
}

// Follows one call through its life. It counts as active while its handler is held at the gate and
// stops counting afterwards, but the canvas stays listed until its session has run out.
TEST_F(MCPServerTest, ActivityCountsACallUntilItsAnswerIsWritten) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());
  EXPECT_TRUE(sink_.payloads("canvas:mcp-activity").empty()) << "initialize counts nothing";

  // The call runs on another thread because it returns only after the gate is opened. The spaces
  // around the canvas id test the trimming: the status and the events show "c1".
  auto call = std::async(std::launch::async, [&] {
    return Call("/mcp", session, {{"name", "canvas_block"}, {"arguments", {{"canvasId", " c1 "}}}});
  });
  ASSERT_TRUE(gate_.WaitForWaiting(1));
  CanvasMCPStatus busy = Peer::status(*service_);
  EXPECT_EQ(busy.ActiveCalls, 1);
  ASSERT_EQ(busy.ActiveCanvases.size(), 1u);
  EXPECT_EQ(busy.ActiveCanvases[0].CanvasID, "c1");
  EXPECT_EQ(busy.ActiveCanvases[0].ActiveCalls, 1);
  EXPECT_EQ(busy.ActiveCanvases[0].ToolName, "canvas_block");
  EXPECT_TRUE(busy.ActiveCanvases[0].SessionActive);
  // The clock stands still during the call, so the expiry can be compared exactly: 90 seconds
  // after the call began.
  EXPECT_EQ(busy.ActiveCanvases[0].SessionExpiresAt, FormatRFC3339(clock_.Now() + 90s));
  gate_.Open();
  auto done = call.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->status, 200) << done->body;

  // The call stops counting once its answer is written, which the client may see first: the
  // second activity event marks the end.
  ASSERT_TRUE(sink_.waitForCount("canvas:mcp-activity", 2));
  CanvasMCPStatus idle = Peer::status(*service_);
  EXPECT_EQ(idle.ActiveCalls, 0);
  ASSERT_EQ(idle.ActiveCanvases.size(), 1u) << "the session outlives the call";
  EXPECT_EQ(idle.ActiveCanvases[0].ActiveCalls, 0);
  auto events = sink_.payloads("canvas:mcp-activity");
  // A call makes two events, one at its begin and one at its end, and initialize made none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["canvasId"], "c1");
  EXPECT_EQ(events[0]["activeCalls"], 1);
  EXPECT_EQ(events[0]["totalActiveCalls"], 1);
  EXPECT_EQ(events[0]["sessionActive"], true);
  EXPECT_EQ(events[1]["activeCalls"], 0);

  // Arguments given as a JSON string name the canvas the same way; a GET counts nothing.
  auto asString = Call("/mcp", session, {{"name", "canvas_echo"}, {"arguments", "{\"canvasId\":\"c2\"}"}});
  ASSERT_TRUE(asString.has_value());
  ASSERT_TRUE(sink_.waitForCount("canvas:mcp-activity", 4));
  events = sink_.payloads("canvas:mcp-activity");
  ASSERT_EQ(events.size(), 4u);
  // The third event is the begin of the second call, since two belong to the first.
  EXPECT_EQ(events[2]["canvasId"], "c2");
  EXPECT_EQ(events[2]["toolName"], "canvas_echo");
  auto get = Curl({"-N", "--max-time", "1", Url(Port(), "/mcp"), "-H", "Accept: text/event-stream", "-H",
                   "Authorization: Bearer " + token_, "-H", "Mcp-Session-Id: " + session});
  ASSERT_TRUE(get.has_value());
  // The stream was opened with a valid token and session, and the count is still 4: only tool
  // calls are counted, not every admitted request.
  EXPECT_EQ(sink_.payloads("canvas:mcp-activity").size(), 4u);

  // 90 s after the latest start the sessions are over.
  clock_.Advance(91s);
  // The clock has moved 91 seconds and the sessions last 90, so the list is empty without any
  // further request.
  EXPECT_TRUE(Peer::status(*service_).ActiveCanvases.empty());
}

TEST_F(MCPServerTest, ToolCallRecording) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());

  // Each call's activity begins, is recorded and ends; the end comes once the handler has
  // returned, which may be after the client has the answer (and after the next call began).
  const std::string activity = "canvas:mcp-activity";
  // The events are counted relative to this number, so the waits below do not depend on what
  // happened before.
  const size_t start = sink_.payloads(activity).size();

  // A failed call: the client's error names the request; the log entry too.
  auto failed = Call("/mcp", session, {{"name", "canvas_record"}, {"arguments", {{"fail", true}}}},
                     {"-H", "X-Request-ID: plain-id", "-H", "X-Quarnel-Request-ID: quarnel-id"});
  ASSERT_TRUE(failed.has_value());
  auto answer = ParseJSON(failed->body);
  ASSERT_TRUE(answer.has_value()) << failed->body;
  EXPECT_EQ((*answer)["result"]["isError"], true);
  const std::string text = (*answer)["result"]["content"][0]["text"];
  auto record = ParseJSON(text);
  ASSERT_TRUE(record.has_value()) << text;
  // Both request headers were sent, and X-Quarnel-Request-ID takes precedence over X-Request-ID.
  EXPECT_EQ((*record)["requestId"], "quarnel-id");
  EXPECT_EQ((*record)["errorCode"], "PATH_NOT_FOUND");
  auto logs = Peer::logs(*service_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.front().requestId, "quarnel-id");
  EXPECT_EQ(logs.front().result, "error");
  // The log holds exactly the text the client received, request id included, because the error was
  // stamped before the handler returned it.
  EXPECT_EQ(logs.front().errorMessage, text);
  // The client called canvas_record, but the entry carries the name given to the recording, not
  // the name of the called tool.
  EXPECT_EQ(logs.front().toolName, "record_tool");
  EXPECT_EQ(logs.front().sourceClient, "test-client");
  EXPECT_EQ(logs.front().callType, "write");
  EXPECT_FALSE(logs.front().userConfirmed);
  EXPECT_TRUE(HasPrefix(logs.front().id, "canvas-log-"));

  // An output describing a project names the canvas; its size is recorded.
  const json output = {{"kind", "web"}, {"id", "canvas-out"}, {"note", "<&>"}};
  // Begin, recording and end make three events. Waiting for the third keeps a late end of the
  // failed call from mixing with the events of the next one, which are picked by position below.
  ASSERT_TRUE(sink_.waitForCount(activity, start + 3));
  auto ok = Call("/mcp", session, {{"name", "canvas_record"}, {"arguments", {{"output", output}}}});
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(sink_.waitForCount(activity, start + 6));
  logs = Peer::logs(*service_);
  EXPECT_EQ(logs.front().canvasId, "canvas-out");
  EXPECT_EQ(logs.front().result, "ok");
  EXPECT_EQ(logs.front().requestId, "");
  // The size is that of the compact encoding, in which "<", "&" and ">" are escaped with six
  // characters each, so the note counts 18 bytes and not 3.
  EXPECT_EQ(logs.front().responseBytes, static_cast<int64_t>(EncodeJSON(output, -1).size()));
  // The recording reported the tool on its canvas (between the middleware's begin and end).
  auto events = sink_.payloads(activity);
  ASSERT_GE(events.size(), 3u);
  // The last event is the end of the call, so the one before it is the recording.
  EXPECT_EQ(events[events.size() - 2]["canvasId"], "canvas-out");
  EXPECT_EQ(events[events.size() - 2]["toolName"], "record_tool");
}

TEST_F(MCPServerTest, WithoutAListeningInterfaceCallsAreKeptWithoutEventsAndEventsFollowOnceOneListens) {
  REQUIRE_COMPONENT(CurlUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const std::string session = Initialize("/mcp", token_);
  ASSERT_FALSE(session.empty());
  const std::string activity = "canvas:mcp-activity";
  const std::string appended = "canvas:log-appended";
  const json output = {{"kind", "web"}, {"id", "canvas-out"}};
  // The arguments name one canvas and the output another. The activity of the call therefore
  // belongs to c-quiet, while its log entry belongs to canvas-out.
  auto call = [&] {
    auto answered = Call("/mcp", session, {{"name", "canvas_record"}, {"arguments", {{"canvasId", "c-quiet"},
                                                                                    {"output", output}}}});
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, 200) << answered->body;
  };

  // No interface listens: the log and the activity are kept as ever, no event is made.
  sink_.setListening(false);
  call();
  auto logs = Peer::logs(*service_);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.front().toolName, "record_tool");
  EXPECT_EQ(logs.front().canvasId, "canvas-out");
  EXPECT_EQ(logs.front().time, FormatRFC3339(clock_.Now()));
  // The end of the call is counted once the handler has returned, which the client may see
  // first.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // With nobody listening there is no event to wait for, so the end of the call is awaited by
  // asking for the status again and again.
  while (Peer::status(*service_).ActiveCalls != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  CanvasMCPStatus st = Peer::status(*service_);
  EXPECT_EQ(st.RecentTool, "record_tool");
  ASSERT_EQ(st.ActiveCanvases.size(), 1u);
  EXPECT_EQ(st.ActiveCanvases[0].CanvasID, "c-quiet");
  EXPECT_EQ(st.ActiveCanvases[0].ToolName, "canvas_record");
  EXPECT_EQ(st.ActiveCanvases[0].UpdatedAt, FormatRFC3339(clock_.Now()));
  EXPECT_TRUE(st.ActiveCanvases[0].SessionActive);
  // Checked only after the call has ended, so an event from its begin, its recording or its end
  // would all be seen.
  EXPECT_TRUE(sink_.payloads(activity).empty());
  EXPECT_TRUE(sink_.payloads(appended).empty());

  // Once an interface listens, the next call's events leave whole and in their order: the
  // begin, the recording, its log entry and the end.
  sink_.setListening(true);
  clock_.Advance(5s);
  call();
  ASSERT_TRUE(sink_.waitForCount(activity, 3));
  ASSERT_TRUE(sink_.waitForCount(appended, 1));
  // Other events may lie between these, so only the two kinds of interest are kept, in the order
  // in which they were made.
  std::vector<std::string> names;
  for (const auto& name : sink_.names()) {
    if (name == activity || name == appended) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{activity, activity, appended, activity}));
  logs = Peer::logs(*service_);
  // The quiet call left its entry as well: events depend on a listener, the log does not.
  ASSERT_EQ(logs.size(), 2u);
  const json log = sink_.payloads(appended).front();
  EXPECT_EQ(log["log"]["id"], logs.front().id);
  EXPECT_EQ(log["time"], FormatRFC3339(clock_.Now()));
  EXPECT_EQ(log["clientName"], "curl") << "the name from the session's initialize";
  const auto events = sink_.payloads(activity);
  EXPECT_EQ(events[0]["canvasId"], "c-quiet");
  EXPECT_EQ(events[0]["activeCalls"], 1);
  EXPECT_EQ(events[0]["sessionExpiresAt"], FormatRFC3339(clock_.Now() + 90s));
  EXPECT_EQ(events[1]["canvasId"], "canvas-out");
  EXPECT_EQ(events[1]["toolName"], "record_tool");
  EXPECT_EQ(events[2]["activeCalls"], 0);
  EXPECT_EQ(events[2]["time"], FormatRFC3339(clock_.Now()));
}

// Recording needs no running server, so this test calls it directly. It goes through the places a
// canvas id can come from, and then checks which errors receive a request id.
TEST_F(MCPServerTest, RecordingResolvesCanvasAndStampsOnlyUnnamedErrors) {
  Peer::setCurrentProject(*service_, CanvasProject{.id = "canvas-focused", .kind = "web"});
  struct Case {
    std::string name;
    CanvasMCPToolOutput output;
    std::vector<std::string> candidates;
    std::string canvas;
  };
  // The cases below keep the address of this proposal, so it is made before them and outlives
  // them. The same holds for the answer and its encoded text.
  CanvasPatchProposal patch;
  patch.canvasId = " canvas-patch ";
  // A tool's answer referred to, with and without its compact JSON made already.
  const json answer = {{"canvasId", " ref "}, {"content", "<b>&</b>"}};
  const std::string encoded = EncodeJSON(answer, -1);
  // The order of precedence shows in the cases: the first candidate that is not blank, then the
  // output's canvasId, then targetCanvasId, then the id of an output that looks like a project,
  // and last the focused project. A kind that is null does not make a project, and empty
  // references count as no output.
  const std::vector<Case> cases = {
      {"candidate first", json{{"canvasId", "out"}}, {" ", " cand "}, "cand"},
      {"output canvasId", json{{"canvasId", " out "}, {"targetCanvasId", "t"}}, {}, "out"},
      {"numeric canvasId", json{{"canvasId", 42}}, {}, "42"},
      {"target when blank", json{{"canvasId", nullptr}, {"targetCanvasId", "t"}}, {}, "t"},
      {"project by root path", json{{"rootPath", "/x"}, {"id", "p"}}, {}, "p"},
      {"null kind is no project", json{{"kind", nullptr}, {"id", "p"}}, {}, "canvas-focused"},
      {"patch proposal", patch, {}, "canvas-patch"},
      {"proposal reference", &patch, {}, "canvas-patch"},
      {"empty reference", static_cast<const CanvasImageEditProposal*>(nullptr), {}, "canvas-focused"},
      {"no output", std::monostate{}, {}, "canvas-focused"},
      {"answer reference", &answer, {}, "ref"},
      {"encoded answer", CanvasMCPEncodedOutput{&answer, &encoded}, {}, "ref"},
      {"null answer reference", static_cast<const json*>(nullptr), {}, "canvas-focused"},
  };
  for (const auto& c : cases) {
    Peer::record(*service_, nullptr, c.output, nullptr, c.candidates);
    // Each recording puts its entry at the front of the log, so the front belongs to the case at
    // hand.
    EXPECT_EQ(Peer::logs(*service_).front().canvasId, c.canvas) << c.name;
  }
  // The size is the same whether the compact text was made beforehand or has to be made now. A
  // number that JSON cannot express, such as NaN, has no size, and neither has a missing output.
  EXPECT_EQ(canvasMCPOutputBytes(&answer), static_cast<int64_t>(encoded.size()));
  EXPECT_EQ(canvasMCPOutputBytes(CanvasMCPEncodedOutput{&answer, &encoded}), static_cast<int64_t>(encoded.size()));
  EXPECT_EQ(canvasMCPOutputBytes(CanvasMCPEncodedOutput{&answer, nullptr}), static_cast<int64_t>(encoded.size()));
  EXPECT_EQ(canvasMCPOutputBytes(json(std::nan(""))), std::nullopt);
  EXPECT_EQ(canvasMCPOutputBytes(std::monostate{}), std::nullopt);

  // The record inside a wrapped failure gets the request id; one that has an id keeps it.
  mcp::ToolCallContext ctx;
  ctx.over_http = true;
  ctx.headers.Set("X-Request-ID", "rid-1");
  Error wrapped = Error::Wrap("tool failed: ", canvas_tools::newCanvasMCPError("CANVAS_NOT_FOUND", "未找到", true));
  // The error is passed by address and changed in place, which is why the same variable is
  // examined afterwards.
  Peer::record(*service_, &ctx, std::monostate{}, &wrapped, {});
  auto stamped = canvas_tools::asCanvasMCPError(wrapped);
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->RequestID, "rid-1");
  // The stamp goes into the record inside the error, and the text that was wrapped around it stays
  // in front.
  EXPECT_TRUE(HasPrefix(wrapped.text(), "tool failed: {")) << wrapped.text();
  EXPECT_NE(wrapped.text().find("\"requestId\":\"rid-1\""), std::string::npos);

  canvas_tools::canvasMCPError named;
  named.ErrorCode = "X";
  named.Message = "m";
  named.RequestID = "earlier";
  Error keeps = named.toError();
  Peer::record(*service_, &ctx, std::monostate{}, &keeps, {});
  EXPECT_EQ(canvas_tools::asCanvasMCPError(keeps)->RequestID, "earlier");
  // Two ids can differ here: the error keeps the one it already had, while the log entry takes the
  // one from the request.
  EXPECT_EQ(Peer::logs(*service_).front().requestId, "rid-1");
}

// ---- The official SDK client ----

TEST_F(MCPServerTest, SDKClientConnectsOnBothPaths) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  ASSERT_TRUE(Peer::ensure(*service_));
  const int port = Port();
  const json headers = {{"Authorization", "Bearer " + token_}};
  // The driver gives one result a step, in order: 0 and 3 are the two connects, 1 the tool list, 2
  // and 4 the calls and 5 the close. The second client connects while the first is still open, so
  // both are served at the same time.
  json scenario = {
      {"steps", json::array({
                    {{"op", "connect"}, {"client", "chatgpt"}, {"url", Url(port, "/mcp")}, {"headers", headers}},
                    {{"op", "listTools"}, {"client", "chatgpt"}},
                    {{"op", "callTool"}, {"client", "chatgpt"}, {"name", "canvas_echo"},
                     {"arguments", {{"text", "hello"}, {"canvasId", "c-sdk"}}}},
                    {{"op", "connect"}, {"client", "gemini"}, {"url", Url(port, "/mcp/gemini")}, {"headers", headers}},
                    {{"op", "callTool"}, {"client", "gemini"}, {"name", "canvas_echo"}, {"arguments", {{"text", "g"}}}},
                    {{"op", "close"}, {"client", "chatgpt"}},
                })}};
  auto out = mcp::testing::RunDriver(scenario);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  ASSERT_EQ((*out)["ok"], true) << out->dump(2);
  const json& connect = (*out)["results"][0];
  EXPECT_EQ(connect["serverInfo"]["name"], "quarnel-canvas");
  EXPECT_EQ(connect["serverInfo"]["title"], "Quarnel Canvas MCP");
  EXPECT_EQ(connect["serverInfo"]["version"], "2.19.0");
  // Only the version label in front is checked, so the wording of the instructions can change
  // without touching this test.
  EXPECT_TRUE(HasPrefix(connect["instructions"].get<std::string>(), "canvas-instructions-v22: "));
  std::set<std::string> names;
  for (const auto& t : (*out)["results"][1]["tools"]) names.insert(t["name"]);
  EXPECT_TRUE(names.contains("canvas_echo"));
  EXPECT_EQ((*out)["results"][2]["result"]["content"][0]["text"], "hello");
  EXPECT_EQ((*out)["results"][4]["result"]["content"][0]["text"], "g");
  // Both clients use the same token, yet each connect opens a session of its own.
  EXPECT_NE((*out)["results"][0]["sessionId"], (*out)["results"][3]["sessionId"]);
  // The SDK's call counted on its canvas.
  bool counted = false;
  // No wait is needed, because the begin of a call is reported before its handler runs and the
  // driver has already received the answer.
  for (const auto& e : sink_.payloads("canvas:mcp-activity")) counted |= e["canvasId"] == "c-sdk";
  EXPECT_TRUE(counted);
}

}  // namespace
}  // namespace quarnel::canvas

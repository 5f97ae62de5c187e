// The MCP client over a child's standard input and output, against the reference server
// (@modelcontextprotocol/server-everything) and a Python peer that misbehaves on purpose.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "base/cancel.h"
#include "base/process.h"
#include "client_test_support.h"
#include "mcp/command_transport.h"
#include "testlib/test_support.h"

namespace quarnel::mcp::testing {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;

// A child is given only the entries listed for it, so PATH has to be handed on explicitly. If the
// test process has no PATH, the entry becomes PATH=/usr/bin:/bin.
std::string PathEntry() {
  const char* p = std::getenv("PATH");
  return std::string("PATH=") + (p ? p : "/usr/bin:/bin");
}

// A session with the reference server as a child, its environment exactly `env` plus a
// marker.
struct EverythingChild {
  std::string marker = NewMarker();
  std::vector<std::string> env;
  std::shared_ptr<ClientSession> session;
  std::atomic<int> list_changed{0};
};

// The script path comes from EverythingDir() and not from cwd, so a test can put the child in a
// scratch directory and node still finds the script.
std::unique_ptr<ClientTransport> EverythingTransport(const std::vector<std::string>& env, const std::string& cwd) {
  CommandTransportOptions t;
  t.executable = NodePath();
  t.args = {EverythingDir() + "/dist/index.js", "stdio"};
  t.env = env;
  t.working_dir = cwd;
  return NewCommandTransport(std::move(t));
}

// One session carries all the steps, and their order matters: the environment, working directory
// and process checks need a live child, so Close() and the checks on a closed session come last.
TEST(McpClientStdio, ReferenceServerToolsResultsEnvironmentAndCleanExit) {
  REQUIRE_COMPONENT(EverythingUnavailable());
  TempDir dir;
  // The marker is itself an environment entry. It goes into env below, and ProcessesWithMarker()
  // later finds the child by it under /proc.
  const std::string marker = NewMarker();
  const std::vector<std::string> env = {PathEntry(), "QUARNEL_TEST_GREETING=hello world", marker};
  // The callback holds a reference to this counter, so it is declared before the client and the
  // session and is destroyed after both.
  std::atomic<int> notices{0};
  ClientOptions options = TestClientOptions();
  options.on_tools_list_changed = [&](ClientSession&) { ++notices; };
  Client client(options);
  auto session = client.Connect(CancelToken().WithTimeout(20s), EverythingTransport(env, dir.path()));
  ASSERT_TRUE(session) << session.error().text();
  auto& s = **session;
  EXPECT_EQ(s.protocol_version(), "2025-11-25");
  EXPECT_TRUE(s.server_info().is_object());
  EXPECT_TRUE(s.capabilities().contains("tools"));

  auto page = s.ListTools(CancelToken().WithTimeout(20s), "");
  ASSERT_TRUE(page) << page.error().text();
  std::set<std::string> names;
  for (const auto& t : page->tools) names.insert(t.value("name", ""));
  // Only the presence of these names is checked, so a server that offers more tools still passes.
  for (const char* want : {"echo", "get-sum", "get-tiny-image", "get-structured-content", "get-env"}) {
    EXPECT_TRUE(names.count(want)) << want;
  }
  // The tools come as the server sent them: members a tool record would drop stay.
  for (const auto& t : page->tools) {
    if (t.value("name", "") == "get-env") {
      EXPECT_TRUE(t.contains("annotations")) << t.dump();
    }
  }

  auto echo = s.CallTool(CancelToken().WithTimeout(20s), "echo", R"({"message":"hi"})");
  ASSERT_TRUE(echo) << echo.error().text();
  // The whole result is compared, not just the text, so a member added or lost on the way through
  // the client fails here.
  EXPECT_EQ(*echo, json::parse(R"({"content":[{"type":"text","text":"Echo: hi"}]})"));

  auto image = s.CallTool(CancelToken().WithTimeout(20s), "get-tiny-image", "");
  ASSERT_TRUE(image) << image.error().text();
  bool has_image = false;
  for (const auto& c : image->at("content")) {
    // An item counts only with non-empty data and the PNG type. Items of other types, such as text
    // around the image, leave has_image as it is.
    if (c.value("type", "") == "image") has_image = !c.value("data", "").empty() && c.value("mimeType", "") == "image/png";
  }
  EXPECT_TRUE(has_image) << image->dump();

  auto structured = s.CallTool(CancelToken().WithTimeout(20s), "get-structured-content", R"({"location":"New York"})");
  ASSERT_TRUE(structured) << structured.error().text();
  EXPECT_TRUE(structured->contains("structuredContent")) << structured->dump();

  // Exactly the given environment, in the given working directory.
  auto got_env = s.CallTool(CancelToken().WithTimeout(20s), "get-env", "");
  ASSERT_TRUE(got_env) << got_env.error().text();
  // The tool reports its environment as JSON inside a text item, so that text needs a second parse
  // after the result itself has been parsed.
  auto env_obj = json::parse(got_env->at("content").at(0).at("text").get<std::string>());
  json want = json::object();
  // Splitting at the first '=' keeps later ones in the value: "QUARNEL_TEST_GREETING=hello world"
  // gives that name and "hello world", and a PATH with '=' in it would survive as well.
  for (const auto& e : env) want[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  // Equality works both ways: a variable leaked from the test process fails just as a missing one
  // does.
  EXPECT_EQ(env_obj, want);
  auto pids = ProcessesWithMarker(marker);
  // This has to be fatal, because pids[0] is read next. A count of one also shows that no second
  // process inherited the marker.
  ASSERT_EQ(pids.size(), 1u);
  // The kernel reports the cwd link with symlinks resolved, so the temporary directory must be
  // made canonical before the two can be compared.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pids[0]) + "/cwd").string(),
            std::filesystem::canonical(dir.path()).string());

  auto ping = s.Ping(CancelToken().WithTimeout(20s));
  EXPECT_TRUE(ping) << ping.error().text();

  EXPECT_TRUE(s.Close());
  // There is no waiting here: the child must already be gone when Close() returns.
  EXPECT_TRUE(ProcessesWithMarker(marker).empty());
  EXPECT_TRUE(s.Close());  // idempotent
  auto after = s.CallTool(CancelToken().WithTimeout(5s), "echo", R"({"message":"x"})");
  ASSERT_FALSE(after);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The same form
  // is used for the other closed-session checks.
  EXPECT_EQ(after.error().text().rfind("connection closed: ", 0), 0u) << after.error().text();
}

// All threads share one session, so their requests and answers interleave. Each call has its own
// sum, which makes an answer delivered to the wrong caller visible.
TEST(McpClientStdio, ConcurrentCallsEachGetTheirOwnAnswer) {
  REQUIRE_COMPONENT(EverythingUnavailable());
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), EverythingTransport({PathEntry()}, ""));
  ASSERT_TRUE(session) << session.error().text();
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them. No lock is needed, as the elements are read only after the joins.
  std::vector<std::string> got(32);
  for (int i = 0; i < 32; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto r = (*session)->CallTool(CancelToken().WithTimeout(30s), "get-sum",
                                    fmt::format(R"({{"a":{},"b":1000}})", i));
      // A failed call stores its error text in place of the sum, so the check below fails and
      // prints the reason.
      got[i] = r ? r->at("content").at(0).value("text", "") : r.error().text();
    });
  }
  for (auto& t : threads) t.join();
  // Call 5 must contain "1005". The sums run from 1000 to 1031, all four digits long, so none of
  // them can be found inside another.
  for (int i = 0; i < 32; ++i) EXPECT_NE(got[i].find(std::to_string(i + 1000)), std::string::npos) << got[i];
  EXPECT_TRUE((*session)->Close());
}

// The Python peer with its record of raw lines.
struct ClientStdioPeer {
  TempDir dir;
  std::string marker = NewMarker();
  std::string record = dir.Sub("record.jsonl");

  // The extra arguments go after the fixed ones and choose how the peer misbehaves. Tests whose
  // child will not leave on its own pass a short stage, so that closing it does not wait the
  // default 5000ms at a time.
  std::unique_ptr<ClientTransport> Transport(std::vector<std::string> extra = {},
                                             std::chrono::milliseconds stage = 5000ms) {
    CommandTransportOptions t;
    auto python = LookPath("python3");
    // A failed lookup leaves the bare name, so the problem surfaces when the session is connected.
    t.executable = python ? *python : "python3";
    t.args = {FixturePath("stdio_peer.py"), "--record", record};
    t.args.insert(t.args.end(), extra.begin(), extra.end());
    t.env = {PathEntry(), marker};
    t.close_stage = stage;
    return NewCommandTransport(std::move(t));
  }
  // Reads the file afresh on every call, which lets a test poll it while the peer is still
  // appending.
  std::string Lines() const { return ReadFileOrEmpty(record); }
  // Looks for the marker and not for one pid, so a descendant that inherited the environment also
  // counts as running.
  bool Running() const { return !ProcessesWithMarker(marker).empty(); }
};

// The peer answers initialize with the version it is told to use. Older revisions the client knows
// are taken as they are, and an unknown one makes Connect() fail.
TEST(McpClientStdio, RevisionsTheClientTakesOrRefuses) {
  struct Case {
    std::string version;
    bool accepted;
  };
  for (const Case& c : {Case{"2024-11-05", true}, Case{"2025-03-26", true}, Case{"1999-01-01", false}}) {
    SCOPED_TRACE(c.version);
    ClientStdioPeer peer;
    Client client(TestClientOptions());
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport({"--version", c.version}));
    // Fatal, so that the branches below can use the session or the error without checking again
    // which one is there.
    ASSERT_EQ(session.has_value(), c.accepted) << (session ? "" : session.error().text());
    if (c.accepted) {
      EXPECT_EQ((*session)->protocol_version(), c.version);
      EXPECT_EQ((*session)->instructions(), "peer instructions");
      EXPECT_TRUE((*session)->Close());
    } else {
      EXPECT_NE(session.error().text().find("unsupported protocol revision"), std::string::npos);
      // Refused: the child was ended, and no notifications/initialized went out.
      EXPECT_FALSE(peer.Running());
      EXPECT_EQ(peer.Lines().find("notifications/initialized"), std::string::npos);
    }
  }
}

TEST(McpClientStdio, ServerRequestsAndRawArguments) {
  ClientStdioPeer peer;
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport({"--roots"}));
  ASSERT_TRUE(session) << session.error().text();
  auto& s = **session;
  // The server's roots/list gets "method not found".
  ASSERT_TRUE(WaitUntil([&] { return peer.Lines().find("\"r1\"") != std::string::npos; }));
  EXPECT_NE(peer.Lines().find("-32601"), std::string::npos) << peer.Lines();

  // No bytes send {}.
  auto empty = s.CallTool(CancelToken().WithTimeout(20s), "echo-args", "");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->at("structuredContent"), json::object());
  // The whole result comes back.
  EXPECT_EQ(empty->at("_meta"), json({{"peer", true}}));
  EXPECT_EQ(empty->at("isError"), false);

  // The given bytes reach the server unchanged (the Python peer saves the raw line).
  const std::string raw = "{\"n\":123456789012345678901234567890,\n \"x\":1.50}";
  auto big = s.CallTool(CancelToken().WithTimeout(20s), "echo-args", raw);
  ASSERT_TRUE(big) << big.error().text();
  // A newline ends a message on this transport, so the one inside the arguments arrives as a
  // space. Together with the space that followed it, this gives the two spaces before "x".
  EXPECT_NE(peer.Lines().find(R"("arguments":{"n":123456789012345678901234567890,  "x":1.50})"), std::string::npos)
      << peer.Lines();

  // Not one JSON value: fails before anything is sent.
  const size_t before = peer.Lines().size();
  // An unfinished value, two values in a row, and a bare word that is not JSON.
  for (const char* bad : {"{", "{} {}", "nope"}) {
    auto r = s.CallTool(CancelToken().WithTimeout(20s), "echo-args", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().text().find("not one JSON value"), std::string::npos);
  }
  // The ping acts as a barrier: a bad call that had been sent would have reached the peer ahead of
  // it and would be in the record by now.
  ASSERT_TRUE(s.Ping(CancelToken().WithTimeout(20s)));
  const std::string after = peer.Lines().substr(before);
  EXPECT_EQ(after.find("tools/call"), std::string::npos) << after;

  // A JSON-RPC error keeps its code.
  auto failed = s.CallTool(CancelToken().WithTimeout(20s), "fail", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(JsonRpcErrorCode(failed.error()), -32042);
  EXPECT_NE(failed.error().text().find("peer refused"), std::string::npos);
  EXPECT_TRUE(s.Close());
}

TEST(McpClientStdio, StoppedTokenReturnsAtOnceAndTellsTheServer) {
  ClientStdioPeer peer;
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport());
  ASSERT_TRUE(session) << session.error().text();
  // The token for the call has no timeout, so this stop is what ends it.
  std::stop_source stop;
  std::thread stopper([&] {
    // Waiting for the call to show up in the record makes the stop hit a request already in
    // flight. The result is ignored on purpose: even after a timeout the stop is requested, and
    // the call cannot hang.
    WaitUntil([&] { return peer.Lines().find("\"sleep\"") != std::string::npos; });
    stop.request_stop();
  });
  auto r = (*session)->CallTool(CancelToken(stop.get_token()), "sleep", "{}");
  const auto returned = std::chrono::steady_clock::now();
  // Joined before the first fatal check, since returning with a joinable thread would terminate
  // the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancelled(r.error())) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - returned, 1s);
  // The call may return before the peer has read the notice, so the record is polled.
  ASSERT_TRUE(WaitUntil([&] { return peer.Lines().find("notifications/cancelled") != std::string::npos; }));
  const std::string lines = peer.Lines();
  const size_t call = lines.find("\"sleep\"");
  // Searches back from the tool name to the id of the same request, which relies on the id being
  // written before the params. For "id":7, the 5 characters of the key are skipped and the text up
  // to the comma is "7", so the notice must hold "requestId":7.
  const size_t id_at = lines.rfind("\"id\":", call);
  const std::string id = lines.substr(id_at + 5, lines.find(',', id_at) - id_at - 5);
  EXPECT_NE(lines.find("\"requestId\":" + id), std::string::npos) << lines;
  EXPECT_TRUE((*session)->Close());
}

TEST(McpClientStdio, SessionCloses) {
  struct Case {
    std::string name;
    std::chrono::milliseconds keep_alive{0};
    // Makes the session close while `call` runs (on another thread).
    std::function<void(ClientStdioPeer&)> act;
    std::string call;
    std::string reason;
  };
  // Each case ends the session by another route. The oversized answer needs no act, as the call
  // itself provokes it. A stopped process keeps its pipes open and looks merely idle, so that case
  // alone sets a keep-alive to notice the silence.
  const std::vector<Case> cases = {
      {"killed child", 0ms, [](ClientStdioPeer& p) { for (pid_t pid : ProcessesWithMarker(p.marker)) ::kill(pid, SIGKILL); },
       "sleep", ""},
      {"line above 64 MiB", 0ms, [](ClientStdioPeer&) {}, "big", "message too large"},
      {"stopped child under keep-alive", 200ms,
       [](ClientStdioPeer& p) { for (pid_t pid : ProcessesWithMarker(p.marker)) ::kill(pid, SIGSTOP); }, "sleep",
       "keep-alive failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientStdioPeer peer;
    Client client(TestClientOptions(c.keep_alive));
    auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport({}, 300ms));
    ASSERT_TRUE(session) << session.error().text();
    // Starts as a failure and is overwritten by the thread. The main thread reads it only after
    // the join.
    Result<json> mid = Fail("not run");
    std::thread call([&] { mid = (*session)->CallTool(CancelToken().WithTimeout(60s), c.call, "{}"); });
    // The call must have reached the peer before act runs, otherwise the session could close with
    // no call pending.
    ASSERT_TRUE(WaitUntil([&] { return peer.Lines().find("\"" + c.call + "\"") != std::string::npos; }));
    c.act(peer);
    call.join();
    ASSERT_FALSE(mid);
    EXPECT_EQ(mid.error().text().rfind("connection closed: ", 0), 0u) << mid.error().text();
    EXPECT_NE(mid.error().text().find(c.reason), std::string::npos) << mid.error().text();
    // Nobody has called Close() yet: the session has to notice the loss by itself.
    EXPECT_TRUE((*session)->closed());
    auto later = (*session)->Ping(CancelToken().WithTimeout(5s));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text().rfind("connection closed: ", 0), 0u) << later.error().text();
    (void)(*session)->Close();
    // Holds for the stopped child too, since SIGKILL works on a stopped process while SIGTERM
    // would stay pending.
    EXPECT_FALSE(peer.Running());
  }
}

// The deadline passes while the peer is still holding back its initialize answer. A failed
// Connect() gives the caller no session to close, so it must end the child itself before it
// returns.
TEST(McpClientStdio, DeadlineInsideSlowInitializeLeavesNothingRunning) {
  ClientStdioPeer peer;
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(500ms), peer.Transport({"--slow-init", "30"}, 300ms));
  ASSERT_FALSE(session);
  EXPECT_TRUE(isDeadlineExceeded(session.error())) << session.error().text();
  EXPECT_NE(session.error().text().find("context deadline exceeded"), std::string::npos);
  EXPECT_FALSE(peer.Running());
  // initialize is never cancelled by notice.
  EXPECT_EQ(peer.Lines().find("notifications/cancelled"), std::string::npos);
}

TEST(McpClientStdio, ClosingStagesEndAStubbornChildAndItsGrandchild) {
  ClientStdioPeer peer;
  const std::string pidfile = peer.dir.Sub("grandchild.pid");
  Client client(TestClientOptions());
  auto session = client.Connect(CancelToken().WithTimeout(20s), peer.Transport({"--stubborn", pidfile}, 300ms));
  ASSERT_TRUE(session) << session.error().text();
  // The peer starts the grandchild on its own time, so the pid can be read only once the file has
  // content.
  ASSERT_TRUE(WaitUntil([&] { return !ReadFileOrEmpty(pidfile).empty(); }));
  const pid_t grandchild = static_cast<pid_t>(std::stol(ReadFileOrEmpty(pidfile)));
  // Signal 0 delivers nothing and only tests that the process exists. Without this, the check at
  // the end could pass for a grandchild that never ran.
  EXPECT_EQ(::kill(grandchild, 0), 0);
  EXPECT_TRUE((*session)->Close());  // SIGKILL at the third stage ends it in time
  // The group's kill reaches the grandchild on the kernel's own time.
  EXPECT_TRUE(WaitUntil([&] { return !peer.Running(); }));
  // The grandchild was in the group: gone (and, adopted or not, no longer a live process).
  EXPECT_TRUE(WaitUntil([&] {
    // kill() still succeeds on a zombie that nobody has reaped, so an empty environ file is
    // accepted as a second sign that the process is dead.
    return ::kill(grandchild, 0) != 0 || ReadFileOrEmpty("/proc/" + std::to_string(grandchild) + "/environ").empty();
  }));
}

}  // namespace
}  // namespace quarnel::mcp::testing

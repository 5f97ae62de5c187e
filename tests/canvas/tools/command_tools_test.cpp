// The command and process operations over the real command runtime and its bubblewrap
// sandbox: who may run what, the dangerous-command check, chat canvases, the commit after a
// canvas command, the home lock, and a real python3 http.server as a managed process.
#include <unistd.h>

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "base/net/http_client.h"
#include "commands/runtime_error.h"
#include "port_holder.h"
#include "tool_ops_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace tool_ops_testing;
using namespace std::chrono_literals;

// Drives the operations directly and checks their answers, the files they leave and the workspace
// events. An answer can carry an error and a map together: a refused command has no map, while one
// that ran and failed still reports its exit code there. Tests that really run something first
// pass the text from this function to REQUIRE_COMPONENT; it is empty when bwrap can be executed.
// The access level belongs to the service and stays in force until the next setLevel, so steps
// within a test depend on their order.
std::string bwrapMissing() { return ::access("/usr/bin/bwrap", X_OK) == 0 ? "" : "bwrap is not installed"; }

class CommandToolsTest : public ToolOpsTest {
 protected:
  void SetUp() override {
    ToolOpsTest::SetUp();
    project = addWebProject("web1", "html", dir.Sub("projects/web1"));
  }
  // Runs on web1 with a cancel token that nobody triggers and no timeout given. An empty alias
  // means the canvas's own root.
  canvasToolMapResult run(const std::string& command, std::vector<std::string> args, std::string alias = "") {
    canvasRunCommandInput in;
    in.canvasId = "web1";
    in.rootAlias = std::move(alias);
    in.command = command;
    in.args = std::move(args);
    return Ops::runCanvasCommandTool(*service, CancelToken(), in);
  }
  CanvasProject project;
};

TEST(CanvasCommandTimeouts, DefaultsAndCaps) {
  // Zero and negative values give the default of 120 s; others are taken as milliseconds up to
  // 900000. So 899999 passes unchanged, while 5000000 is cut to 900 s.
  struct Case {
    int64_t given;
    std::chrono::milliseconds want;
  } command[] = {{0, 120s}, {-1, 120s}, {1500, 1500ms}, {899999, 899999ms}, {900000, 900s}, {5000000, 900s}};
  for (const auto& c : command) EXPECT_EQ(canvasCommandTimeout(c.given), c.want) << c.given;
  EXPECT_EQ(canvasStartupTimeout(0), 10s);
  EXPECT_EQ(canvasStartupTimeout(-5), 10s);
  EXPECT_EQ(canvasStartupTimeout(2500), 2500ms);
}

// Nothing here gets as far as starting a process, so the test does without the bwrap requirement.
TEST_F(CommandToolsTest, RefusalsBeforeTheRuntime) {
  // Read Only: both tools answer with the run_canvas_command gate.
  Access::setLevel(*service, 1, false);
  auto ro = run("echo", {"hi"});
  ASSERT_FALSE(ro.ok());
  EXPECT_EQ(codeOf(ro.error), "COMMAND_NOT_ALLOWED");
  EXPECT_EQ(messageOf(ro.error), "run_canvas_command 需要 Workspace Write 权限，当前为 Read Only");
  canvasStartRuntimeProcessInput start;
  start.canvasId = "web1";
  start.command = "sleep";
  start.args = std::vector<std::string>{"60"};
  auto roStart = Ops::startRuntimeProcessTool(*service, CancelToken(), start);
  ASSERT_FALSE(roStart.ok());
  EXPECT_EQ(codeOf(roStart.error), "COMMAND_NOT_ALLOWED");
  EXPECT_EQ(messageOf(roStart.error), "run_canvas_command 需要 Workspace Write 权限，当前为 Read Only");
  // No such process exists, yet the answer is about permission: the level is checked before the
  // process is looked up. With writing allowed, an unknown ID gives PROCESS_NOT_FOUND, as shown
  // further down.
  auto roStop = Ops::stopRuntimeProcessTool(*service, "web1", "proc-x");
  ASSERT_FALSE(roStop.ok());
  EXPECT_EQ(codeOf(roStop.error), "WRITE_NOT_ALLOWED");
  EXPECT_NE(messageOf(roStop.error).find("stop_runtime_process"), std::string::npos);

  // The dangerous-command check below Full Access.
  Access::setLevel(*service, 5, false);
  // The command itself is bash; the check must also look into the arguments to find sudo.
  auto sudo = run("bash", {"-c", "sudo ls"});
  ASSERT_FALSE(sudo.ok());
  EXPECT_EQ(sudo.error.text(), "禁止执行 sudo 命令");
  EXPECT_FALSE(sudo.map);
  auto blank = run("  ", {});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(codeOf(blank.error), "COMMAND_NOT_FOUND");
  // Home needs confirmed Full Access.
  auto home = run("true", {}, "HOME");
  // The alias is matched without regard to case: HOME is recognised here, and home is used in a
  // later test.
  ASSERT_FALSE(home.ok());
  EXPECT_EQ(messageOf(home.error), "home 根目录需要 Full Access");

  // A WeChat canvas runs nothing.
  addWebProject("wx", "wechat", dir.Sub("projects/wx"));
  // Level 5 is still in force, so it is the kind of canvas that refuses.
  canvasRunCommandInput in;
  in.canvasId = "wx";
  in.command = "touch";
  in.args = {"x"};
  auto wx = Ops::runCanvasCommandTool(*service, CancelToken(), in);
  ASSERT_FALSE(wx.ok());
  EXPECT_EQ(codeOf(wx.error), "WRITE_NOT_ALLOWED");
  EXPECT_EQ(messageOf(wx.error), "微信画布只允许通过 write_canvas_file 更新 analysis.html");
  start.canvasId = "wx";
  auto wxStart = Ops::startRuntimeProcessTool(*service, CancelToken(), start);
  ASSERT_FALSE(wxStart.ok());
  EXPECT_EQ(messageOf(wxStart.error), "微信画布不允许运行常驻进程，只能更新 analysis.html");
  // touch would have left this file in the canvas root had it run.
  EXPECT_FALSE(pathExists(dir.Sub("projects/wx/x")));

  // Another canvas's process, an empty list.
  auto missing = Ops::stopRuntimeProcessTool(*service, "web1", "proc-none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(codeOf(missing.error), "PROCESS_NOT_FOUND");
  EXPECT_EQ(messageOf(missing.error), "未找到当前 Canvas 的受管进程");
  auto list = Ops::listRuntimeProcessesTool(*service, "web1");
  ASSERT_TRUE(list.ok());
  // The whole object is compared, so the list must be an empty array, not null. It also shows that
  // the start refused under Read Only left no process behind for web1.
  EXPECT_EQ(*list.map, (json{{"canvasId", "web1"}, {"processes", json::array()}}));
}

TEST_F(CommandToolsTest, ForegroundCommandsCommitBelowFullAccess) {
  REQUIRE_COMPONENT(bwrapMissing());
  const size_t before = updates();
  auto hi = run("sh", {"-c", "echo hi; echo made > made.txt"});
  ASSERT_TRUE(hi.ok()) << hi.error.text() << " " << (hi.map ? hi.map->dump() : "");
  EXPECT_EQ((*hi.map)["stdout"], "hi\n");
  EXPECT_EQ((*hi.map)["canvasId"], "web1");
  EXPECT_NE(hi.map->value("commandFilesystemScope", ""), "host");
  EXPECT_EQ(ReadFileOrEmpty(project.rootPath + "/made.txt"), "made\n");
  ASSERT_EQ(updates(), before + 1);
  EXPECT_EQ(sink.payloads("canvas:workspace-updated").back()["reason"], "run_canvas_command");

  // A failing command still commits.
  auto fails = run("sh", {"-c", "exit 3"});
  ASSERT_FALSE(fails.ok());
  ASSERT_TRUE(fails.map);
  EXPECT_EQ((*fails.map)["exitCode"], 3);
  // A command may have changed files before it failed, so its exit code does not decide whether
  // the event is sent.
  EXPECT_EQ(updates(), before + 2);

  // Full Access: the dangerous-command check is skipped, the scope is the host's, nothing is
  // committed. sudo itself then runs (and fails or not) as the runtime decides.
  Access::setLevel(*service, 6, true);
  auto host = run("sh", {"-c", "echo full"});
  ASSERT_TRUE(host.ok()) << host.error.text();
  EXPECT_EQ((*host.map)["commandFilesystemScope"], "host");
  // With -n sudo fails instead of asking for a password, so the test cannot hang on a prompt. Its
  // outcome depends on the machine; the map is what shows that it got past the check.
  auto sudo = run("bash", {"-c", "sudo -n true"});
  EXPECT_NE(sudo.error.text(), "禁止执行 sudo 命令");
  ASSERT_TRUE(sudo.map);
  EXPECT_EQ(updates(), before + 2);
}

TEST_F(CommandToolsTest, HomeCommandsTakeTurnsCanvasCommandsOverlap) {
  REQUIRE_COMPONENT(bwrapMissing());
  // Each command marks its start and waits (at most `ticks` tenths of a second) for the other's
  // mark.
  auto pair = [&](const std::string& alias, const std::string& folder, int ticks) {
    // The last test in the script sets the exit status: 0 if the other's mark is there, 1 if the
    // wait ran out. Each script leaves its own mark before it waits, so two that overlap both
    // succeed.
    auto script = [&](const std::string& mine, const std::string& other) {
      return fmt::format("touch {0}/{1}; i=0; while [ ! -e {0}/{2} ] && [ $i -lt {3} ]; do sleep 0.1; i=$((i+1)); "
                         "done; [ -e {0}/{2} ]",
                         folder, mine, other, ticks);
    };
    // launch::async forces separate threads; a deferred task would run only at get(), and the two
    // would never overlap.
    auto a = std::async(std::launch::async, [&] { return run("sh", {"-c", script("a", "b")}, alias); });
    auto b = std::async(std::launch::async, [&] { return run("sh", {"-c", script("b", "a")}, alias); });
    // Both threads are joined here, before script and the arguments they hold by reference go out
    // of scope.
    return std::make_pair(a.get(), b.get());
  };
  // 600 ticks allow about 60 s, but the wait ends as soon as the other mark appears, so a long
  // limit costs nothing when the runs overlap.
  auto canvasRuns = pair("", ".", 600);
  EXPECT_TRUE(canvasRuns.first.ok()) << canvasRuns.first.error.text();
  EXPECT_TRUE(canvasRuns.second.ok()) << canvasRuns.second.error.text();

  Access::setLevel(*service, 6, true);
  // A separate folder keeps the marks of the canvas runs from being found by the home runs.
  ASSERT_TRUE(MkdirAll(home.Sub("turns"), 0755));
  // Here one run is expected to use up its whole wait, so the limit is short: 30 ticks, about 3 s.
  auto homeRuns = pair("home", home.Sub("turns"), 30);
  // One ran alone and gave up waiting; the other ran after it and found its mark.
  EXPECT_NE(homeRuns.first.ok(), homeRuns.second.ok())
      << homeRuns.first.error.text() << " / " << homeRuns.second.error.text() << " / "
      << (homeRuns.first.map ? homeRuns.first.map->dump() : "") << " / "
      << (homeRuns.second.map ? homeRuns.second.map->dump() : "");
}

TEST_F(CommandToolsTest, ManagedHttpServerLifecycle) {
  REQUIRE_COMPONENT(bwrapMissing());
  const int port = mcp::testing::FreeLoopbackPort();
  canvasStartRuntimeProcessInput start;
  start.canvasId = "web1";
  start.command = "python3";
  start.args = std::vector<std::string>{"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"};
  start.expectedPorts = {port};
  start.processKey = "site";
  auto started = Ops::startRuntimeProcessTool(*service, CancelToken(), start);
  ASSERT_TRUE(started.ok()) << started.error.text() << " " << (started.map ? started.map->dump() : "");
  const json& snap = *started.map;
  // The number of keys is part of the contract: a field added to the snapshot must be counted here
  // and in RuntimeProcessSnapshotMap below.
  EXPECT_EQ(snap.size(), 15u) << snap.dump();
  EXPECT_EQ(snap["status"], "running");
  EXPECT_EQ(snap["commandFilesystemScope"], "canvas");
  EXPECT_EQ(snap["expectedPorts"], json::array({port}));
  // A running process has a null exit code, so it cannot be mistaken for one that ended with 0.
  EXPECT_TRUE(snap["exitCode"].is_null());
  EXPECT_TRUE(snap["error"].is_null());
  const std::string id = snap["processId"];

  // The same fingerprint and key: the same process.
  auto again = Ops::startRuntimeProcessTool(*service, CancelToken(), start);
  ASSERT_TRUE(again.ok()) << again.error.text();
  EXPECT_EQ((*again.map)["processId"], id);

  // A request shows up in its log.
  net::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/", port);
  req.timeout = 10s;
  auto resp = net::DoRequest(req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  std::string logs;
  int64_t out = 0;
  int64_t err = 0;
  // The log can lag behind the response, so it is polled for up to 20 s. Handing back the cursors
  // yields only new output, which lets the pages be appended without repeats. http.server logs
  // requests to stderr, but both streams are collected.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       logs.find("GET / ") == std::string::npos && std::chrono::steady_clock::now() < until;) {
    auto page = Ops::readRuntimeProcessLogsTool(*service, "web1", id, out, err, 0);
    ASSERT_TRUE(page.ok()) << page.error.text();
    EXPECT_EQ(page.map->size(), 9u);
    logs += (*page.map)["stdout"].get<std::string>() + (*page.map)["stderr"].get<std::string>();
    out = (*page.map)["stdoutNextCursor"];
    err = (*page.map)["stderrNextCursor"];
  }
  EXPECT_NE(logs.find("GET / "), std::string::npos) << logs;

  auto listed = Ops::listRuntimeProcessesTool(*service, "web1");
  ASSERT_TRUE(listed.ok());
  // One entry also confirms that the second start made no new process.
  ASSERT_EQ((*listed.map)["processes"].size(), 1u);
  EXPECT_EQ((*listed.map)["processes"][0]["processId"], id);

  // Another canvas sees nothing of it.
  addWebProject("web2", "html", dir.Sub("projects/web2"));
  auto foreign = Ops::getRuntimeProcessTool(*service, "web2", id);
  ASSERT_FALSE(foreign.ok());
  // The code is the same as for an ID that does not exist, so web2 cannot tell that the process is
  // there.
  EXPECT_EQ(commands::commandRuntimeErrorFrom(foreign.error)->Code, "PROCESS_NOT_FOUND");
  auto foreignStop = Ops::stopRuntimeProcessTool(*service, "web2", id);
  ASSERT_FALSE(foreignStop.ok());
  EXPECT_EQ(messageOf(foreignStop.error), "未找到当前 Canvas 的受管进程");

  // Stopping twice: both answer the final snapshot with stopped true.
  auto stopped = Ops::stopRuntimeProcessTool(*service, "web1", id);
  ASSERT_TRUE(stopped.ok()) << stopped.error.text();
  EXPECT_EQ((*stopped.map)["stopped"], true);
  EXPECT_NE((*stopped.map)["status"], "running");
  auto twice = Ops::stopRuntimeProcessTool(*service, "web1", id);
  ASSERT_TRUE(twice.ok()) << twice.error.text();
  EXPECT_EQ((*twice.map)["stopped"], true);
  // The second stop must leave the final status as the first one reported it.
  EXPECT_EQ((*twice.map)["status"], (*stopped.map)["status"]);
}

// Checks the conversion alone, on a hand-filled snapshot without any process. Unset lists become
// null and an unset task ID an empty string; the keys stay in place, so the count is 15 either
// way.
TEST(RuntimeProcessSnapshotMap, FifteenKeysNullListsAndErrors) {
  commands::managedProcessSnapshot s;
  s.ProcessID = "proc-1";
  s.Status = "failed";
  s.ExitCode = 2;
  s.Error = commands::commandRuntimeError{"X", "y", true};
  json m = runtimeProcessSnapshotMap(s);
  EXPECT_EQ(m.size(), 15u);
  EXPECT_TRUE(m["args"].is_null());
  EXPECT_TRUE(m["expectedPorts"].is_null());
  EXPECT_EQ(m["exitCode"], 2);
  EXPECT_EQ(m["error"], (json{{"code", "X"}, {"message", "y"}, {"retryable", true}}));
  EXPECT_EQ(m["taskId"], "");
  // The same snapshot is filled further, to show that lists with content become arrays.
  s.Args = {"a"};
  s.ExpectedPorts = {80};
  m = runtimeProcessSnapshotMap(s);
  EXPECT_EQ(m["args"], json::array({"a"}));
  EXPECT_EQ(m["expectedPorts"], json::array({80}));
}

}  // namespace
}  // namespace quarnel::canvas

// The command, process, text-range and archive tools through the official TypeScript SDK
// client on a real Canvas MCP server at Workspace Write, in a real web project.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/net/http_client.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "canvas/tools/filesystem_tools.h"
#include "mcp_test_server.h"
#include "port_holder.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using ServerPeer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::WriteFileOrDie;

using CommandToolsMCPTest = CanvasSDKClientTest;

TEST_F(CommandToolsMCPTest, SDKClientRunsCommandsProcessesPagesAndArchives) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  REQUIRE_COMPONENT(std::string(::access("/usr/bin/bwrap", X_OK) == 0 ? "" : "bwrap is not installed"));
  QUARNEL_REQUIRE_PROGRAM("zip");
  auto created = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string id = created->id;
  const std::string root =
      created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(id) : created->rootPath;
  ASSERT_TRUE(ServerPeer::ensure(*service_));

  // A sandboxed foreground command, and its workspace event.
  const size_t updates = sink_.payloads("canvas:workspace-updated").size();
  json r = calls({{"run_canvas_command", {{"canvasId", id}, {"command", "echo"}, {"args", {"hi"}}}}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(structured(r[1])["stdout"], "hi\n");
  EXPECT_TRUE(sink_.waitForCount("canvas:workspace-updated", updates + 1, 10s));

  // A managed http.server with its port expected, its logs paged, then stopped. The port was
  // free a moment ago; should another program take it meanwhile, the server says so in its log
  // and the step is tried again on another port.
  std::string logs, processID;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = mcp::testing::FreeLoopbackPort();
    r = calls({{"start_runtime_process",
                {{"canvasId", id},
                 {"command", "python3"},
                 {"args", {"-u", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1"}},
                 {"expectedPorts", {port}}}}});
    ASSERT_EQ(r.size(), 2u);
    const json started = structured(r[1]);
    logs = r.dump();
    if (started.value("status", "") != "running") continue;  // ended at once: the port was taken
    processID = started["processId"];
    logs.clear();
    int64_t out = 0, err = 0;
    bool getSent = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         logs.find("GET / ") == std::string::npos && logs.find("Address already in use") == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
      r = calls({{"a_runtime_process",
                  {{"operation", " READ_LOGS "}, {"canvasId", id}, {"processId", processID},
                   {"stdoutCursor", out}, {"stderrCursor", err}}}});
      ASSERT_EQ(r.size(), 2u);
      const json page = structured(r[1]);
      logs += page["stdout"].get<std::string>() + page["stderr"].get<std::string>();
      out = page["stdoutNextCursor"];
      err = page["stderrNextCursor"];
      if (!getSent && logs.find("Serving HTTP") != std::string::npos) {
        net::ClientRequest get;
        get.url = fmt::format("http://127.0.0.1:{}/", port);
        get.timeout = 10s;
        auto resp = net::DoRequest(get);
        ASSERT_TRUE(resp) << resp.error().text();
        getSent = true;
      }
    }
    if (logs.find("Address already in use") == std::string::npos) break;
    calls({{"stop_runtime_process", {{"canvasId", id}, {"processId", processID}}}});
  }
  EXPECT_NE(logs.find("GET / "), std::string::npos) << logs;
  r = calls({{"stop_runtime_process", {{"canvasId", id}, {"processId", processID}}},
             {"a_runtime_process", {{"operation", "restart"}, {"canvasId", id}}}});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(structured(r[1])["stopped"], true);
  const json bad = r[2]["result"];
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["content"][0]["text"], "operation 必须是 start、get、list、read_logs 或 stop");
  EXPECT_EQ(bad["structuredContent"]["error"]["code"], "INVALID_RUNTIME_PROCESS_OPERATION");

  // A megabyte of UTF-8 paged to its end reassembles byte for byte.
  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) text += (i % 3 == 0) ? "中文 " : "line\n";
  WriteFileOrDie(root + "/chat.json", text);
  std::string joined;
  int64_t offset = 0;
  std::string revision;
  for (int pages = 0; pages < 40; ++pages) {
    json args = {{"canvasId", id}, {"path", "chat.json"}, {"offset", offset}, {"maxBytes", 262144}};
    if (!revision.empty()) args["revision"] = revision;
    r = calls({{"read_canvas_text_range", args}});
    ASSERT_EQ(r.size(), 2u);
    const json page = structured(r[1]);
    ASSERT_TRUE(page.contains("content")) << r.dump();
    EXPECT_NE(r[1]["result"]["content"][0]["text"].get<std::string>().find("chat.json"), std::string::npos);
    joined += page["content"].get<std::string>();
    offset = page["nextOffset"];
    revision = page["revision"];
    if (page["eof"] == true) break;
  }
  EXPECT_EQ(joined, text);

  // A ZIP made by zip, unpacked inside the project.
  WriteFileOrDie(root + "/pkg/a.txt", "A");
  ASSERT_TRUE(quarnel::testing::RunShell(fmt::format("cd '{}' && zip -qr pkg.zip pkg", root)).ok());
  r = calls({{"extract_archive_to_canvas", {{"canvasId", id}, {"archivePath", "pkg.zip"}, {"targetDir", "out"}}}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(structured(r[1])["totalFiles"], 1);
  EXPECT_EQ(ReadFileOrEmpty(root + "/out/pkg/a.txt"), "A");
}

}  // namespace
}  // namespace quarnel::canvas

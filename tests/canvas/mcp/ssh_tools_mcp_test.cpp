// An SSH instance's tools on the Canvas MCP server, driven by the official TypeScript SDK
// client against a real OpenSSH server: the published list of a "file_management" instance
// with one allowed folder, and the file tools changing exactly the expected files, checked on
// disk and with OpenSSH's own sftp client.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <fmt/core.h>

#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "connectors/connector_manager.h"
#include "mcp_test_server.h"
#include "sdk_client_fixture.h"
#include "server_test_peer.h"
#include "sshd_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using connectors::testing::SshdFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The service at confirmed Full Access; every connector call waits for the user's approval.
class SSHToolsOverMCP : public CanvasSDKClientTest {
 protected:
  SSHToolsOverMCP() : CanvasSDKClientTest({.fullAccess = true}) {}
};

TEST_F(SSHToolsOverMCP, SDKClientWorksInsideTheAllowedFolderOnly) {
  REQUIRE_COMPONENT(SshdFixture::Unavailable());
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  auto started = SshdFixture::Start();
  ASSERT_TRUE(started) << started.error().text();
  // The reference points into the object held by started, so started has to stay in scope for the
  // whole test.
  SshdFixture& sshd = **started;
  const std::string t = sshd.Tree();
  const std::string app = t + "/app";
  fs::create_directories(app + "/old");
  WriteFileOrDie(app + "/old/a.txt", "old a");
  // A sibling of app and so outside the allowed folder; because the file really exists, the
  // refusal in the last step can't be put down to a missing path.
  WriteFileOrDie(t + "/secret.txt", "secret");
  sshd.OwnTree();
  TempDir local;
  WriteFileOrDie(local.Sub("payload.txt"), "uploaded by the agent");

  ASSERT_TRUE(service_->creation().CreateWebProject("html", {}).has_value());

  connectors::canvasConnectorManager* m = service_->connectorManager();
  ASSERT_NE(m, nullptr);
  connectors::CanvasConnectorConfigRequest req;
  // The alias "box" comes back as the instance id "ssh-box" in the manager calls and as the prefix
  // "cx_ssh_box__" in the published tool names.
  req.Alias = "box";
  req.Host = "127.0.0.1";
  req.Port = sshd.port();
  req.Username = sshd.user();
  req.AuthMode = "private_key";
  req.PrivateKey = sshd.PrivateKey("ed25519");
  req.AccessLevel = "file_management";
  req.AllowedPaths = {app};
  auto created = m->CreateSSHInstance(req);
  ASSERT_TRUE(created.status) << created.status.error().text();
  // The first contact must report an untrusted host key; only after the fingerprint is accepted
  // does the test connect, and the MCP server is ensured last, with the instance already
  // connected.
  EXPECT_TRUE(m->TestSSHConnection(CancelToken(), "ssh-box").TrustRequired);
  ASSERT_TRUE(m->TrustSSHHost("ssh-box", sshd.Fingerprint("host")).status);
  auto connected = m->Connect({CancelToken(), "", std::nullopt}, "ssh-box");
  ASSERT_TRUE(connected.status) << connected.status.error().text();
  ASSERT_TRUE(Peer::ensure(*service_));

  // The qualified name is needed: inside its own initialiser a plain call would mean this lambda,
  // not the fixture's function.
  auto call = [](const std::string& tool, json args) {
    return CanvasSDKClientTest::call("cx_ssh_box__server_files_" + tool, std::move(args), 60000);
  };
  // Later checks address results by step position: 0 connects, 1 lists the tools, 2 to 9 are the
  // file calls that must succeed, 10 is the refused read. The order matters too: old/a.txt is
  // downloaded and copied before old is removed, and new.txt is read before it is moved. Adding or
  // moving a step means renumbering the checks.
  json scenario = {
      {"timeoutMs", 240000},
      {"stopOnError", false},
      {"steps", json::array({
                    connectStep(),
                    {{"op", "listTools"}, {"client", "a"}},
                    call("write", {{"path", app + "/new.txt"}, {"content", "written by the agent"}}),
                    call("read", {{"path", app + "/new.txt"}}),
                    call("upload", {{"localPath", local.Sub("payload.txt")}, {"remotePath", app + "/up.txt"}}),
                    call("download", {{"remotePath", app + "/old/a.txt"}, {"localPath", local.Sub("got/a.txt")}}),
                    call("copy", {{"sourcePath", app + "/old"}, {"destinationPath", app + "/copy"}}),
                    call("move", {{"sourcePath", app + "/new.txt"}, {"destinationPath", app + "/moved.txt"}}),
                    call("remove", {{"path", app + "/old"}, {"recursive", true}}),
                    call("list", {{"path", app}}),
                    call("read", {{"path", t + "/secret.txt"}}),
                })}};

  // Every call waits for the user's approval: grant each one as it comes.
  std::atomic<bool> done{false};
  std::atomic<int> granted{0};
  // RunDriver blocks the test's own thread, so approvals have to be granted from a second one,
  // which polls every 20 ms until done is set.
  std::thread approver([&] {
    while (!done) {
      for (const auto& a : service_->connectorGate().pendingConnectorApprovals()) {
        // Only a successful resolution counts, so granted never includes an approval that could
        // not be resolved.
        if (service_->connectorGate().ResolveConnectorApproval(a.ID, true).status) ++granted;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  auto out = mcp::testing::RunDriver(scenario);
  // Stop and join come before the first assertion on out: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable would terminate the process.
  done = true;
  approver.join();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  const json& results = (*out)["results"];
  ASSERT_EQ(results.size(), 11u) << out->dump(2);
  // This holds for step 10 as well: the refusal arrives as a tool result with isError set, not as
  // a failed step.
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i]["ok"], true) << i << ": " << results[i].dump();

  // Fourteen tools with the scope note; no shell.
  std::map<std::string, std::string> tools;
  for (const auto& tool : results[1]["tools"]) {
    const std::string name = tool["name"];
    if (HasPrefix(name, "cx_ssh_box__")) tools[name] = tool.value("description", "");
  }
  EXPECT_EQ(tools.size(), 14u) << results[1].dump();
  EXPECT_FALSE(tools.contains("cx_ssh_box__server_exec"));
  EXPECT_FALSE(tools.contains("cx_ssh_box__server_apps_manage"));
  ASSERT_TRUE(tools.contains("cx_ssh_box__server_files_list"));
  EXPECT_TRUE(HasSuffix(tools["cx_ssh_box__server_files_list"], "；allowed_paths=[\"" + app + "\"]（空列表禁止文件访问）"))
      << tools["cx_ssh_box__server_files_list"];

  // Returns a copy of the JSON value, since the plain auto return type drops the reference.
  auto structured = [&](size_t i) { return results[i]["result"]["structuredContent"]; };
  for (size_t i = 2; i <= 9; ++i) EXPECT_FALSE(results[i]["result"].value("isError", false)) << results[i].dump();
  EXPECT_EQ(structured(3)["content"], "written by the agent");
  // "uploaded by the agent" is 21 bytes long, while the text written in step 2 has 20, so the two
  // can't be confused.
  EXPECT_EQ(structured(4)["bytes"], 21);
  std::set<std::string> listed;
  const json items = structured(9)["items"];
  for (const auto& item : items) listed.insert(item["name"].get<std::string>());
  // Comparing whole sets also catches leftovers: old must be gone after the remove, and new.txt
  // must appear only under its new name.
  EXPECT_EQ(listed, (std::set<std::string>{"copy", "moved.txt", "up.txt"})) << results[9].dump();
  const json& refused = results[10]["result"];
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  EXPECT_EQ(refused["structuredContent"]["error"]["code"], "SSH_PATH_NOT_ALLOWED");
  // Steps 2 to 10 make nine tool calls, the refused read among them.
  EXPECT_GE(granted.load(), 9);

  // The disk, and OpenSSH's own client, see exactly these changes.
  EXPECT_EQ(ReadFileOrEmpty(app + "/moved.txt"), "written by the agent");
  EXPECT_EQ(ReadFileOrEmpty(app + "/up.txt"), "uploaded by the agent");
  EXPECT_EQ(ReadFileOrEmpty(app + "/copy/a.txt"), "old a");
  // The test never creates the local folder got, so the download has to.
  EXPECT_EQ(ReadFileOrEmpty(local.Sub("got/a.txt")), "old a");
  EXPECT_FALSE(fs::exists(app + "/old"));
  EXPECT_FALSE(fs::exists(app + "/new.txt"));
  EXPECT_EQ(ReadFileOrEmpty(t + "/secret.txt"), "secret");
  WriteFileOrDie(local.Sub("batch"), "ls -1 " + app + "\nls -1 " + app + "/copy\n");
  // In batch mode sftp exits with an error if an ls fails, which the check on ls.ok() then reports
  // along with stderr. The host key options keep the run from prompting or touching the user's
  // known_hosts file.
  auto ls = RunShell(fmt::format(
      "sftp -q -b {} -i {} -P {} -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null {}@127.0.0.1 2>&1",
      local.Sub("batch"), sshd.KeyPath("ed25519"), sshd.port(), sshd.user()));
  ASSERT_TRUE(ls.ok()) << ls.output;
  // The trailing newline makes each name match a full line end; without it "/copy" would already
  // be found in "/copy/a.txt".
  for (const char* name : {"/copy\n", "/moved.txt\n", "/up.txt\n", "/copy/a.txt\n"}) {
    EXPECT_NE(ls.output.find(app + name), std::string::npos) << name << " missing in " << ls.output;
  }
  EXPECT_EQ(ls.output.find("/old"), std::string::npos) << ls.output;
  // Closed before the SSH server, a local of the test, stops.
  closeService();
}

}  // namespace
}  // namespace quarnel::canvas

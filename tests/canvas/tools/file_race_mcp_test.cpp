// The file tools against a process of the AI client that swaps a folder of the project with a
// symbolic link to a folder outside it, in a loop, while the tools work: the official SDK
// client on a real Canvas MCP server at Workspace Write, the swapper started through
// start_runtime_process. Whatever the timing, nothing outside the project is written or
// deleted, and a call that meets the link ends in the readers' refusal. The listing of a
// folder through a planted link that leaves the project is refused the same way.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "canvas_tools/mcp_error.h"
#include "mcp_test_server.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using ServerPeer = MCPServerTestPeer;
using quarnel::testing::WriteFileOrDie;

constexpr int kRaceCalls = 200;
// The calls share the processors with the swapper's loop and, in a full test run, with every
// other test: far beyond the driver's usual limit, well within the test's.
constexpr int kRaceRunMs = 150000;
constexpr const char* kOutsideCode = "SYMLINK_OUTSIDE_PROJECT";

class FileRaceMCPTest : public CanvasSDKClientTest {
 protected:
  void SetUp() override {
    auto created = service_->creation().CreateWebProject("html", {});
    ASSERT_TRUE(created.has_value()) << created.error().text();
    id_ = created->id;
    root_ = created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(id_) : created->rootPath;
    ASSERT_TRUE(ServerPeer::ensure(*service_));
  }

  json repeat(const std::string& tool, const json& args, int times) {
    CanvasSDKRunOptions options;
    options.timeoutMs = kRaceRunMs;
    return calls(std::vector<std::pair<std::string, json>>(static_cast<size_t>(times), {tool, args}), options);
  }
  static bool isError(const json& step) { return step["result"].value("isError", false); }
  // A failed call's answer: the error record the text carries ({"errorCode", "message", ...}),
  // or the structured error.
  static json errorRecord(const json& step) {
    const std::string text = step["result"]["content"][0].value("text", "");
    json record = json::parse(text, nullptr, false);
    if (record.is_object() && record.contains("errorCode")) return record;
    const json structured = step["result"].value("structuredContent", json::object()).value("error", json::object());
    return json{{"errorCode", structured.value("code", "")}, {"message", text}};
  }
  static std::string errorCode(const json& step) { return errorRecord(step).value("errorCode", ""); }
  static std::string errorMessage(const json& step) { return errorRecord(step).value("message", ""); }

  // Starts the swapper on <folder> and <link> of the project root (with `refill`, see the
  // program) as a managed process of the AI client, and waits until it has swapped.
  std::string startSwapper(const std::string& folder, const std::string& link, const std::string& refill = {}) {
    // The program is copied into the project: the sandbox sees the project, not the build.
    const std::string program = root_ + "/.swapper/folder_swapper";
    std::filesystem::create_directories(root_ + "/.swapper");
    std::filesystem::copy_file(QUARNEL_FOLDER_SWAPPER, program, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    json args = {{"canvasId", id_}, {"command", program}, {"args", {root_, folder, link}}};
    if (!refill.empty()) args["args"].push_back(refill);
    json r = calls({{"start_runtime_process", args}});
    EXPECT_EQ(r.size(), 2u);
    if (r.size() != 2u) return "";
    const json started = r[1]["result"].value("structuredContent", json());
    EXPECT_EQ(started.value("status", ""), "running") << r.dump();
    // Swapping has begun once the folder's name was seen holding the link.
    struct stat st {};
    bool swapped = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !swapped && std::chrono::steady_clock::now() < until;) {
      swapped = ::lstat((root_ + "/" + folder).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      if (!swapped) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(swapped) << "the swapper never swapped: " << r.dump();
    return started.value("processId", "");
  }
  // Exchanges the names of two entries of the project, as the swapper does, once.
  void exchangeNames(const std::string& a, const std::string& b) {
    std::filesystem::rename(root_ + "/" + a, root_ + "/" + a + ".exchange");
    std::filesystem::rename(root_ + "/" + b, root_ + "/" + a);
    std::filesystem::rename(root_ + "/" + a + ".exchange", root_ + "/" + b);
  }
  // One call of the tool; its answer.
  json once(const std::string& tool, const json& args) {
    json r = calls({{tool, args}});
    EXPECT_EQ(r.size(), 2u) << r.dump();
    return r.size() == 2u ? r[1] : json::object();
  }
  void stopSwapper(const std::string& processID) {
    json r = calls({{"stop_runtime_process", {{"canvasId", id_}, {"processId", processID}}}});
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(isError(r[1])) << r.dump();
  }

  std::string id_;
  std::string root_;
};

// Counts the outcomes of repeated calls: successes, and failures by error code (or text).
struct raceOutcome {
  int succeeded = 0;
  std::map<std::string, int> failures;
  std::string summary() const {
    std::string s = fmt::format("{} succeeded", succeeded);
    for (const auto& [what, n] : failures) s += fmt::format("; {} x {}", n, what);
    return s;
  }
};

TEST_F(FileRaceMCPTest, ExtractionIntoASwappedFolderNeverWritesOutside) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  REQUIRE_COMPONENT(std::string(::access("/usr/bin/bwrap", X_OK) == 0 ? "" : "bwrap is not installed"));
  QUARNEL_REQUIRE_PROGRAM("zip");
  const std::string outside = home_.Sub("outside-extract");
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(root_ + "/t");
  std::filesystem::create_directory_symlink(outside, root_ + "/u");
  WriteFileOrDie(root_ + "/pkg/hello.txt", "hello");
  ASSERT_TRUE(quarnel::testing::RunShell(fmt::format("cd '{}' && zip -qr pkg.zip pkg", root_)).ok());

  const json args = {{"canvasId", id_}, {"archivePath", "pkg.zip"}, {"targetDir", "t"}};
  // Both sides of the race, each met on purpose before it: the folder is extracted into, and
  // the link in its place is refused with the readers' refusal.
  const json intoFolder = once("extract_archive_to_canvas", args);
  EXPECT_FALSE(isError(intoFolder)) << intoFolder.dump();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(root_ + "/t/pkg/hello.txt"), "hello");
  std::filesystem::remove_all(root_ + "/t/pkg");
  exchangeNames("t", "u");
  const json intoLink = once("extract_archive_to_canvas", args);
  EXPECT_TRUE(isError(intoLink)) << intoLink.dump();
  EXPECT_EQ(errorCode(intoLink), kOutsideCode) << intoLink.dump();
  exchangeNames("t", "u");

  // The race itself: whichever side each call meets, nothing lands outside.
  const std::string swapper = startSwapper("t", "u");
  const json r = repeat("extract_archive_to_canvas", args, kRaceCalls);
  stopSwapper(swapper);

  ASSERT_EQ(r.size(), static_cast<size_t>(kRaceCalls) + 1);
  raceOutcome outcome;
  for (size_t i = 1; i < r.size(); ++i) {
    if (!isError(r[i])) {
      ++outcome.succeeded;
      continue;
    }
    ++outcome.failures[errorCode(r[i]).empty() ? errorMessage(r[i]) : errorCode(r[i])];
  }
  auto written = readDirNames(outside);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_TRUE(written->empty()) << "written outside the project: " << JoinStrings(*written, ", ") << " (" << outcome.summary()
                                << ")";
  // A call that failed was refused as leaving the project, never failed halfway otherwise.
  for (const auto& [what, n] : outcome.failures) EXPECT_EQ(what, kOutsideCode) << outcome.summary();
}

TEST_F(FileRaceMCPTest, RecursiveDeleteInASwappedFolderNeverDeletesOutside) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  REQUIRE_COMPONENT(std::string(::access("/usr/bin/bwrap", X_OK) == 0 ? "" : "bwrap is not installed"));
  const std::string outside = home_.Sub("outside-delete");
  WriteFileOrDie(outside + "/target/kept.txt", "outside");
  WriteFileOrDie(outside + "/target/deep/kept.txt", "outside");
  WriteFileOrDie(root_ + "/p/target/kept.txt", "inside");
  std::filesystem::create_directory_symlink(outside, root_ + "/q");

  const json args = {{"canvasId", id_}, {"path", "p/target"}, {"recursive", true}};
  // Both sides of the race, each met on purpose before it: the folder inside is deleted, and
  // the link in its place is refused with the readers' refusal.
  const json inFolder = once("delete_canvas_file", args);
  EXPECT_FALSE(isError(inFolder)) << inFolder.dump();
  EXPECT_FALSE(std::filesystem::exists(root_ + "/p/target"));
  WriteFileOrDie(root_ + "/p/target/kept.txt", "inside");
  exchangeNames("p", "q");
  const json inLink = once("delete_canvas_file", args);
  EXPECT_TRUE(isError(inLink)) << inLink.dump();
  EXPECT_EQ(errorCode(inLink), kOutsideCode) << inLink.dump();
  exchangeNames("p", "q");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(outside + "/target/kept.txt"), "outside");

  // The race itself: whichever side each call meets, nothing outside is deleted.
  const std::string swapper = startSwapper("p", "q", "target");
  const json r = repeat("delete_canvas_file", args, kRaceCalls);
  stopSwapper(swapper);

  ASSERT_EQ(r.size(), static_cast<size_t>(kRaceCalls) + 1);
  raceOutcome outcome;
  for (size_t i = 1; i < r.size(); ++i) {
    if (!isError(r[i])) {
      ++outcome.succeeded;
      continue;
    }
    ++outcome.failures[errorCode(r[i]).empty() ? errorMessage(r[i]) : errorCode(r[i])];
  }
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(outside + "/target/kept.txt"), "outside") << outcome.summary();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(outside + "/target/deep/kept.txt"), "outside") << outcome.summary();
}

TEST_F(FileRaceMCPTest, TreeThroughALinkLeavingTheProjectIsRefusedAsTheReadersRefuseIt) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  ASSERT_EQ(::symlink("../../../../../..", (root_ + "/up").c_str()), 0);
  WriteFileOrDie(root_ + "/inside/sub/a.txt", "a");
  ASSERT_EQ(::symlink("inside", (root_ + "/in").c_str()), 0);

  const json r = calls({{"get_canvas_file_tree", {{"canvasId", id_}, {"path", "up"}}},
                        {"get_canvas_file_tree", {{"canvasId", id_}, {"path", "up/etc"}}},
                        {"read_canvas_file", {{"canvasId", id_}, {"path", "up/etc/hostname"}}},
                        {"get_canvas_file_tree", {{"canvasId", id_}, {"path", "in"}}}});
  ASSERT_EQ(r.size(), 5u);
  const json& reader = r[3];
  ASSERT_TRUE(isError(reader)) << reader.dump();
  EXPECT_EQ(errorCode(reader), kOutsideCode);
  for (const json& tree : {r[1], r[2]}) {
    ASSERT_TRUE(isError(tree)) << "listed through the link: " << tree.dump();
    EXPECT_EQ(errorCode(tree), errorCode(reader));
    EXPECT_EQ(errorMessage(tree), errorMessage(reader));
  }
  // A link that stays inside the project is followed, as the readers follow it.
  ASSERT_FALSE(isError(r[4])) << r[4].dump();
  EXPECT_EQ(r[4]["result"]["structuredContent"]["files"], json::array({"in/sub"}));

  // The interface's listing answers the same.
  for (const char* folder : {"up", "up/etc"}) {
    auto page = service_->projectFiles().ListProjectEntries(id_, folder, 0, 0);
    ASSERT_FALSE(page.has_value()) << folder << " listed " << json(page->items).dump();
    EXPECT_EQ(canvas_tools::canvasMCPErrorCode(page.error()), kOutsideCode) << page.error().text();
    EXPECT_EQ(canvas_tools::canvasMCPErrorMessage(page.error()), errorMessage(reader));
  }
  auto inside = service_->projectFiles().ListProjectEntries(id_, "in", 0, 0);
  ASSERT_TRUE(inside.has_value()) << inside.error().text();
  ASSERT_EQ(inside->items.size(), 1u);
  EXPECT_EQ(inside->items[0].path, "in/sub");
}

}  // namespace
}  // namespace quarnel::canvas

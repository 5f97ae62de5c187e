// The video connector through the official TypeScript SDK client on a real Canvas MCP server,
// with Full Access confirmed and every call approved, over a runtime that the installer put
// together from the loopback servers (the tests' Node and npm, the stand-in packages): the
// fourteen tools, a project rendered to an H.264 file that ffprobe reads, the Studio preview
// fetched with curl and stopped, a local package installed, and a disconnect that cancels a
// running and a queued render and leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "connector_mcp_fixture.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_install.h"
#include "connectors/remotion/remotion_tools.h"
#include "connectors/remotion_standins.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace cx = connectors;
namespace fs = std::filesystem;

using RemotionMCPTest = ConnectorMCPTest;

// The processes (other than this one) whose command line names any of the folders.
std::vector<std::string> processesNaming(const std::vector<std::string>& folders) {
  // The entries of /proc are read while processes come and go, so one call gives a picture of the
  // moment, which is why the final check repeats it until nothing is left.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only names made of digits are processes. The digit test has to come first, because std::stoi
    // would throw on entries such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos || std::stoi(name) == ::getpid()) continue;
    // The arguments in cmdline are separated by NUL bytes, which become spaces so that a failure
    // message shows the command on one line. A process that has ended but was not reaped has an
    // empty cmdline and cannot match here; zombieChildren looks for those.
    std::string cmdline = ReadFileOrEmpty(e.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    for (const auto& folder : folders) {
      if (cmdline.find(folder) != std::string::npos) {
        out.push_back(name + ": " + cmdline);
        // One match is enough: a process that names both folders is listed once.
        break;
      }
    }
  }
  return out;
}

// This process's children that have ended and wait to be reaped.
std::vector<std::string> zombieChildren() {
  std::vector<std::string> out;
  // The kernel lists children under the thread that started them, so the children file of every
  // thread is read, not only the main one's.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(ReadFileOrEmpty(task.path().string() + "/children"));
    for (std::string pid; children >> pid;) {
      const std::string stat = ReadFileOrEmpty("/proc/" + pid + "/stat");
      // The stat line reads "pid (name) state ...", and the name may hold spaces and parentheses
      // itself. With "812 (a) b) Z 1" the search from the end finds the parenthesis after b, and
      // the state letter stands two characters further on.
      const size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') out.push_back(stat);
    }
  }
  return out;
}

// Polls the condition every 20 ms on the calling thread. The condition is tested before the clock,
// so it runs at least once and once more after the last sleep. A condition that takes long is not
// interrupted, so the wait can exceed the deadline by one such call.
template <class F>
bool remotionMcpEventually(F condition, std::chrono::seconds deadline = 120s) {
  for (const auto until = std::chrono::steady_clock::now() + deadline; !condition();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The steps build on each other: project_init creates the project that the renders, the preview
// and the install use, and the disconnect comes last because it ends them all. Each run() connects
// a fresh client, so a job started in one run and polled in the next has to outlive the client
// that started it.
TEST_F(RemotionMCPTest, SDKClientRendersPreviewsInstallsAndDisconnects) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  for (const char* program : {"ffmpeg", "ffprobe", "curl", "chromium"}) QUARNEL_REQUIRE_PROGRAM(program);
  // The installer callback below captures this object by reference, so it lives in the test's own
  // scope.
  cx::testing::RemotionRuntimeSources sources;
  REQUIRE_COMPONENT(sources.why);
  TempDir markers;
  ScopedEnv markersEnv("REMOTION_STANDIN_MARKERS", markers.path());
  // The program's own variables never reach a child, whatever their letter case.
  ScopedEnv secret("QUARNEL_E2E_SECRET", "x");
  // Two spellings of one name are set, so a filter that compares only upper case would let this
  // one through to the environment check below.
  ScopedEnv lowerSecret("quarnel_e2e_secret", "x");

  auto created = service_->creation().CreateBlankProject({});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const std::string root =
      created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(created->id) : created->rootPath;
  cx::canvasConnectorManager* m = service_->connectorManager();
  ASSERT_NE(m, nullptr);
  const std::string connectors = m->rootDir();

  // The runtime through the interface's install row, the installer fetching from the loopback
  // servers (whose certificate authority only the test knows).
  m->setInstallerForTest("remotion", [&](const CancelToken& cancel, const std::function<void(std::string)>& log) {
    return cx::installRemotionRuntime(cancel, log, sources.InstallOptions(connectors));
  });
  auto installed = service_->connectorOps().InstallConnector(CancelToken(), "remotion");
  ASSERT_TRUE(installed.status) << installed.status.error().text();
  auto connected = service_->connectorOps().ConnectConnector(CancelToken(), "remotion");
  ASSERT_TRUE(connected.status) << connected.status.error().text();
  // The server has to be serving before the first run(), because the connect step builds its
  // address from the current port.
  ASSERT_TRUE(Peer::ensure(*service_));
  StartApprover();

  const std::string project = root + "/video/remotion";
  const auto name = [](const char* tool) { return std::string("cx_remotion__") + tool; };
  // The connect step's result comes first, so the step at index i here answers at first[i + 1]:
  // seven steps give eight results, with the MP4 render at 4 and the still, the GIF and the MP3 at
  // 5 to 7.
  json first = run(json::array({
      {{"op", "listTools"}, {"client", "a"}},
      call(name("project_init"), json::object()),
      call(name("compositions_list"), json::object()),
      call(name("render_start"), {{"compositionId", "Main"}}),
      call(name("render_still"), {{"compositionId", "Main"}, {"imageFormat", "jpeg"}, {"frame", 2}}),
      call(name("render_start"), {{"compositionId", "Main"}, {"codec", "gif"}}),
      call(name("render_start"), {{"compositionId", "Main"}, {"codec", "mp3"}}),
  }));
  ASSERT_EQ(first.size(), 8u);
  std::vector<std::string> listed;
  for (const auto& tool : first[1]["tools"]) {
    const std::string n = tool["name"];
    // The prefix "cx_remotion__" has 13 characters, and what remains compares with the connector's
    // own tool names. Both lists are sorted afterwards, so the order of publication does not
    // matter.
    if (n.starts_with("cx_remotion__")) listed.push_back(n.substr(13));
  }
  std::vector<std::string> want;
  for (const auto& tool : cx::canvasRemotionConnectorTools()) want.push_back(tool["name"]);
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(want.size(), 14u);
  EXPECT_EQ(structured(first[2])["projectDirectory"], "video/remotion");
  const json compositions = structured(first[3]);
  EXPECT_EQ(compositions["compositions"],
            json::parse(R"([{"id": "Main", "width": 1920, "height": 1080, "fps": 30, "durationInFrames": 300,
                            "durationMs": 10000, "defaultProps": {}}])"))
      << compositions.dump();
  const json render = structured(first[4]);
  ASSERT_TRUE(render.contains("job")) << first[4].dump();
  const std::string renderID = render["job"]["id"];

  // Polls job_get until the job has ended.
  const auto finished = [&](const std::string& id) {
    json job;
    EXPECT_TRUE(remotionMcpEventually(
        [&] {
          json polled = run(json::array({call(name("job_get"), {{"jobId", id}})}));
          // Anything but the connect result and one answer means the client run went wrong.
          // Returning true ends the polling at once instead of repeating the failure for 300
          // seconds.
          if (polled.size() != 2) return true;
          job = structured(polled[1])["job"];
          const std::string state = job.value("state", "");
          return state == "succeeded" || state == "failed" || state == "canceled";
        },
        300s));
    return job;
  };
  const json rendered = finished(renderID);
  ASSERT_EQ(rendered["state"], "succeeded") << rendered.dump();
  EXPECT_EQ(rendered["stage"], "completed");
  ASSERT_EQ(rendered["outputs"].size(), 1u);
  const std::string mp4 = "video/remotion/output/" + renderID + "/render.mp4";
  EXPECT_EQ(rendered["outputs"][0]["path"], mp4);
  EXPECT_EQ(rendered["outputs"][0]["kind"], "video");
  EXPECT_EQ(rendered["outputs"][0]["mimeType"], "video/mp4");
  auto probe = RunShell("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of json '" +
                        root + "/" + mp4 + "'");
  ASSERT_TRUE(probe.ok()) << probe.output;
  const json stream = json::parse(probe.output)["streams"][0];
  EXPECT_EQ(stream["codec_name"], "h264");
  // The composition list gives a width of 1920, while the encoded picture is 320 wide: this checks
  // the stream in the file, not the composition's declared size.
  EXPECT_EQ(stream["width"], 320);
  EXPECT_FALSE(fs::exists(root + "/" + mp4 + ".tmp"));

  // A still, a GIF and an audio file through the same bridge, each read back by ffprobe.
  struct Output {
    size_t step;
    std::string file, kind, mime, codec;
  };
  for (const Output& o : {Output{5, "render.jpg", "image", "image/jpeg", "mjpeg"},
                          Output{6, "render.gif", "image", "image/gif", "gif"},
                          Output{7, "render.mp3", "audio", "audio/mpeg", "mp3"}}) {
    SCOPED_TRACE(o.file);
    const json job = finished(structured(first[o.step])["job"]["id"]);
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    const std::string rel = "video/remotion/output/" + job["id"].get<std::string>() + "/" + o.file;
    // Comparing the whole array also requires that there is exactly one output and that its
    // recorded size is the size of the file on disk.
    EXPECT_EQ(job["outputs"], json::array({{{"path", rel},
                                            {"kind", o.kind},
                                            {"mimeType", o.mime},
                                            {"size", fs::file_size(root + "/" + rel)}}}));
    auto read = RunShell("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + root + "/" + rel + "'");
    EXPECT_EQ(TrimSpace(read.output), o.codec);
  }

  // The Studio behind its loopback proxy, then stopped.
  json preview = run(json::array({call(name("preview_start"), json::object())}));
  ASSERT_EQ(preview.size(), 2u);
  const json started = structured(preview[1]);
  const std::string url = started.value("url", "");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << preview[1].dump();
  EXPECT_EQ(started["projectDirectory"], "video/remotion");
  auto page = RunShell("curl -s --max-time 30 " + url + "/");
  // The page names the entry file of this project by its absolute path, which shows that the
  // proxy's address leads to a Studio opened on the right folder.
  EXPECT_NE(page.output.find("<p id=\"entry\">" + project + "/src/index.ts</p>"), std::string::npos) << page.output;
  const json studio = json::parse(ReadFileOrEmpty(markers.Sub("studio.json")));
  const int studioPID = studio["pid"];
  // The preload registered the module folders with the command line's configuration.
  EXPECT_EQ(studio["modules"], json::array({cx::remotionNodeModulesDir(connectors)})) << studio.dump();
  for (const auto& variable : studio["environment"]) {
    EXPECT_FALSE(ToUpper(variable.get<std::string>()).starts_with("QUARNEL_")) << variable;
  }
  // The counterpart of the loop above: a variable outside the program's own prefix does arrive. It
  // also shows that the loop did not pass merely because the list was empty.
  EXPECT_NE(std::find(studio["environment"].begin(), studio["environment"].end(), "REMOTION_STANDIN_MARKERS"),
            studio["environment"].end());
  json stopped = run(json::array({call(name("preview_stop"), json::object()), call(name("preview_status"), json::object())}));
  ASSERT_EQ(stopped.size(), 3u);
  EXPECT_EQ(structured(stopped[1]), (json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(structured(stopped[2]), (json{{"ok", true}, {"running", false}}));
  // Signal 0 sends nothing and only asks whether the target exists, and a negative number
  // addresses the whole process group. The call fails once no member is left, so helpers started
  // by the Studio are covered too.
  EXPECT_TRUE(remotionMcpEventually([&] { return ::kill(-studioPID, 0) != 0; })) << "the Studio's group is still there";

  // A package of the Canvas installed beside the runtime.
  WriteFileOrDie(root + "/shared/ui/package.json", R"({"name": "shared-ui", "version": "1.0.0", "main": "index.js"})");
  WriteFileOrDie(root + "/shared/ui/index.js", "module.exports = 'ui';\n");
  // The path is relative to the project: from video/remotion, two levels up is the Canvas root,
  // which gives the shared/ui folder written above.
  json install = run(json::array({call(name("dependencies_install"), {{"packages", json::array({"file:../../shared/ui"})}})}));
  ASSERT_EQ(install.size(), 2u);
  const std::string installID = structured(install[1])["job"]["id"];
  const json deps = finished(installID);
  ASSERT_EQ(deps["state"], "succeeded") << deps.dump();
  ASSERT_EQ(deps["outputs"].size(), 2u) << deps.dump();
  const std::string log = "video/remotion/.quarnel/jobs/" + installID + "/npm-install.log";
  EXPECT_EQ(deps["outputs"][0]["path"], log);
  EXPECT_EQ(deps["outputs"][0]["kind"], "log");
  EXPECT_EQ(deps["outputs"][1]["path"], "video/remotion/package.json");
  EXPECT_EQ(deps["outputs"][1]["kind"], "manifest");
  EXPECT_TRUE(fs::exists(root + "/" + log));
  const json manifest = json::parse(ReadFileOrEmpty(project + "/package.json"));
  EXPECT_TRUE(manifest["dependencies"].contains("shared-ui")) << manifest.dump();
  // Installed modules are kept out of the Canvas's own tree. The project gets only the manifest
  // entry, while the package itself is read from the folder beside the runtime.
  EXPECT_FALSE(fs::exists(project + "/node_modules"));
  EXPECT_EQ(ReadFileOrEmpty(cx::remotionProjectNodeModulesDir(connectors, project) + "/shared-ui/index.js"),
            "module.exports = 'ui';\n");

  // A render that runs until it is stopped, one queued behind it and a running Studio: the
  // disconnect cancels both renders and ends every process it started.
  json busy = run(json::array({
      call(name("render_start"), {{"compositionId", "Main"}, {"inputProps", {{"standInHold", true}}}}),
      call(name("render_start"), {{"compositionId", "Main"}}),
      call(name("preview_start"), json::object()),
  }));
  ASSERT_EQ(busy.size(), 4u);
  const std::string holdID = structured(busy[1])["job"]["id"];
  const std::string queuedID = structured(busy[2])["job"]["id"];
  ASSERT_TRUE(structured(busy[3]).value("url", "").starts_with("http://127.0.0.1:")) << busy[3].dump();
  const auto jobState = [&](const std::string& id) {
    // Reads the job store directly instead of calling job_get, so the state can still be asked for
    // after the connector has been disconnected.
    auto job = m->jobs().Get("remotion", created->id, id);
    return job ? job->State : std::string("missing");
  };
  // The held render has its encoder running.
  ASSERT_TRUE(remotionMcpEventually([&] {
    // Earlier renders may have left encoder markers as well, so the file has to mention the held
    // job's id before it counts.
    for (const auto& e : fs::directory_iterator(markers.path())) {
      if (e.path().filename().string().starts_with("ffmpeg-") &&
          ReadFileOrEmpty(e.path().string()).find(holdID) != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << jobState(holdID);
  EXPECT_EQ(jobState(holdID), "running");
  EXPECT_EQ(jobState(queuedID), "queued");
  // Shows that the search does find the connector's processes while they run; without this, the
  // empty result expected after the disconnect would prove little.
  EXPECT_FALSE(processesNaming({connectors, root}).empty());

  auto disconnected = service_->connectorOps().DisconnectConnector("remotion");
  ASSERT_TRUE(disconnected.status) << disconnected.status.error().text();
  EXPECT_TRUE(remotionMcpEventually([&] { return jobState(holdID) == "canceled" && jobState(queuedID) == "canceled"; }))
      << jobState(holdID) << " " << jobState(queuedID);
  std::vector<std::string> left;
  EXPECT_TRUE(remotionMcpEventually([&] {
    // The list is filled anew in each round, so a failure prints only the processes that were
    // still there at the last look.
    left = processesNaming({connectors, root});
    for (auto& zombie : zombieChildren()) left.push_back(std::move(zombie));
    return left.empty();
  })) << JoinStrings(left, "\n");
  EXPECT_FALSE(fs::exists(project + "/output/" + holdID + "/render.mp4.tmp"));
  // The queued render was canceled before it began, so not even its output folder may exist.
  EXPECT_FALSE(fs::exists(project + "/output/" + queuedID));
}

}  // namespace
}  // namespace quarnel::canvas

// The speech connector's tools on the Canvas MCP server, driven by the official TypeScript
// SDK client with Full Access confirmed and every call approved, over a working speech
// runtime (Debian's torch, the espeak-backed stand-in model): the nine tools as published,
// and a synthesis with the saved defaults followed to its package in the project.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "connector_mcp_fixture.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_synthesis.h"
#include "connectors/tts_speech_runtime.h"

namespace quarnel::canvas {
namespace {

using namespace std::chrono_literals;
using Peer = MCPServerTestPeer;
using connectors::testing::SpeechRuntime;
namespace cx = connectors;

using TTSMCPTest = ConnectorMCPTest;

// The steps build on each other: the voice is created and saved as the default before the
// connector is connected, and the job id returned by the start call is then used to poll the job
// and to find its folder on disk.
TEST_F(TTSMCPTest, SDKClientListsTheToolsAndFollowsASynthesisToItsPackage) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  REQUIRE_COMPONENT(cx::testing::speechComponentsMissing());
  auto created = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  // An empty rootPath means the project lives in the service's own workspace folder, so the path
  // is looked up by project id; the package is later sought below this root.
  const std::string root =
      created->rootPath.empty() ? *service_->directories().projectWorkspaceDir(created->id) : created->rootPath;
  cx::canvasConnectorManager* m = service_->connectorManager();
  SpeechRuntime runtime(m->rootDir());

  const std::string source = SpeechRuntime::Speech(home_.Sub("speaker.wav"), "This is the speaker.", 0.5, 0.5);
  cx::CanvasTTSVoiceRequest voiceRequest;
  voiceRequest.DisplayName = "Speaker";
  voiceRequest.ReferenceText = "This is the speaker.";
  auto voice = service_->connectorOps().CreateTTSVoice(CancelToken(), source, voiceRequest);
  ASSERT_TRUE(voice.has_value()) << voice.error().text();
  // The current settings are read and saved back with one field changed, so the others keep their
  // values. The synthesis call names no voice, so this default has to supply it.
  cx::CanvasTTSSettings settings = service_->connectorOps().GetTTSSettings();
  settings.DefaultVoiceID = voice->VoiceID;
  ASSERT_TRUE(service_->connectorOps().SaveTTSSettings(settings).has_value());
  auto connected = m->Connect({CancelToken(), "", std::nullopt}, "tts");
  ASSERT_TRUE(connected.status) << connected.status.error().text();
  ASSERT_TRUE(Peer::ensure(*service_));
  StartApprover();

  // Upstream name -> public name.
  std::map<std::string, std::string> publicName;
  const auto live = m->runtime("tts");
  ASSERT_TRUE(live.has_value());
  // The runtime's map goes from public to upstream name and is inverted here. Two public names for
  // one upstream tool would collapse into one key, so the size check below catches that too.
  for (const auto& [pub, upstream] : live->PublicTool) publicName[upstream] = pub;
  ASSERT_EQ(publicName.size(), 9u);

  json listed = run(json::array({{{"op", "listTools"}, {"client", "a"}}}));
  // One operation yields two results, and its own answer is at index 1.
  ASSERT_EQ(listed.size(), 2u);
  std::map<std::string, json> tools;
  for (const auto& tool : listed[1]["tools"]) tools[tool["name"]] = tool;
  for (const auto& want : cx::canvasTTSConnectorTools()) {
    const std::string upstream = want["name"];
    // An upstream name missing from the map yields an empty public name, which then fails this
    // lookup.
    ASSERT_TRUE(tools.contains(publicName[upstream])) << upstream;
    const json& got = tools[publicName[upstream]];
    EXPECT_EQ(got["description"], "[tts Connector] " + want["description"].get<std::string>()) << upstream;
    EXPECT_EQ(got["inputSchema"], want["inputSchema"]) << upstream;
  }
  EXPECT_EQ(tools[publicName["job_list"]]["inputSchema"]["properties"]["limit"]["maximum"], 100);

  json started = run(json::array({call(publicName["synthesis_start"], {{"text", "你好。今天天气很好！"}})}));
  ASSERT_EQ(started.size(), 2u);
  const json answer = structured(started[1]);
  EXPECT_EQ(answer["configurationPolicy"], "saved_defaults") << answer.dump();
  // The start call answers before the speech exists, hence the polling below.
  EXPECT_EQ(answer["job"]["state"], "queued");
  const std::string id = answer["job"]["id"];

  json job;
  // The deadline is fixed once, and it is tested after each poll, so at least one answer is read.
  // On a timeout the job is still queued or running, and the state assertion after the loop fails
  // with its dump.
  for (auto until = std::chrono::steady_clock::now() + 5min;;) {
    json polled = run(json::array({call(publicName["job_get"], {{"jobId", id}})}));
    ASSERT_EQ(polled.size(), 2u);
    job = structured(polled[1])["job"];
    if ((job["state"] != "queued" && job["state"] != "running") || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(job["state"], "succeeded") << job.dump();

  const std::string dir = root + "/media/tts/" + id;
  const std::string wav = dir + "/speech.wav";
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-r"), "24000");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-c"), "1");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-b"), "24");
  auto manifest = ParseJSON(quarnel::testing::ReadFileOrEmpty(dir + "/manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  // Soxi gives the length in seconds: for 2.5 the manifest must say 2500, give or take 1 ms.
  EXPECT_NEAR((*manifest)["durationMs"].get<double>(), std::stod(SpeechRuntime::Soxi(wav, "-D")) * 1000, 1.0);
  EXPECT_EQ((*manifest)["generator"]["configuration"]["voiceId"], voice->VoiceID);
  EXPECT_EQ(job["outputs"].size(), 5u);

  // The published schema is not enforced on the way in: the connector clamps the limit.
  json clamped = run(json::array({call(publicName["job_list"], {{"limit", 0}})}));
  ASSERT_EQ(clamped.size(), 2u);
  // Only one job was started, so a single entry shows that a limit of 0 was raised to at least 1,
  // not which value it became.
  EXPECT_EQ(structured(clamped[1])["jobs"].size(), 1u);
}

}  // namespace
}  // namespace quarnel::canvas

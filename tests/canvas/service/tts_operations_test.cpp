// The speech voice library and synthesis through the Canvas service's operations, over a
// working speech runtime in the service's connectors folder: a voice made from an espeak
// recording padded with silence goes through archive, restore, archive and purge, with the
// library file and the folders consistent after each step and one connectors event per
// change; a synthesis from the interface's form connects the connector, runs, and its
// outputs are read back and saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "connectors/connector_error.h"

#include "canvas/canvas_service.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_voices.h"
#include "connectors/tts_speech_runtime.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using connectors::testing::SpeechRuntime;
namespace fs = std::filesystem;

// Runs the voice and synthesis operations of a real CanvasService on a temporary HOME and checks
// three views after a change: the value returned, the library file on disk and the events in the
// sink. SetUp builds the service first, because the speech runtime is placed under the connector
// manager's root folder. The members depend on their order: the sink is declared before the
// service, so it outlives it, and the temporary folder outlives both. The first test walks one
// voice through its life, the second takes a job from the form to its saved outputs.
class CanvasTTSOperations : public ::testing::Test {
 protected:
  CanvasTTSOperations() : homeEnv_("HOME", home_.path()) {}
  void SetUp() override {
    REQUIRE_COMPONENT(connectors::testing::speechComponentsMissing());
    auto made = NewCanvasService(home_.Sub("base"), &sink_, {});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    service_ = std::move(*made);
    root_ = service_->connectorManager()->rootDir();
    runtime_ = std::make_unique<SpeechRuntime>(root_);
  }
  ~CanvasTTSOperations() override {
    // SetUp can return early, before there is a service, and the destructor still runs then.
    if (service_) (void)service_->Close();
  }
  // Counts from the start of the fixture, so a test takes a baseline and compares differences.
  size_t changes() const { return sink_.payloads("canvas:connectors-changed").size(); }
  // Reads the file anew on each call, so a check sees what is on disk and not what the service
  // holds in memory. A missing or malformed file gives a null value; indexing it yields null
  // again, and the comparison fails instead of throwing.
  json library() const {
    auto j = ParseJSON(quarnel::testing::ReadFileOrEmpty(connectors::ttsVoiceStatePath(root_)));
    return j ? *j : json();
  }
  std::string active(const std::string& id) const { return connectors::ttsActiveVoicesDir(root_) + "/" + id; }
  std::string trash(const std::string& id) const { return connectors::ttsTrashedVoicesDir(root_) + "/" + id; }

  quarnel::testing::TempDir home_;
  quarnel::testing::ScopedEnv homeEnv_;
  quarnel::testing::RecordingSink sink_;
  std::unique_ptr<CanvasService> service_;
  std::string root_;
  std::unique_ptr<SpeechRuntime> runtime_;
};

TEST_F(CanvasTTSOperations, AVoiceGoesThroughArchiveRestoreArchiveAndPurge) {
  // The 2 and 3 are the silence around the speech, 5 seconds together. The duration check below
  // rests on them, so change the two together.
  const std::string source = SpeechRuntime::Speech(home_.Sub("speaker.wav"),
                                                   "Good morning. This is the voice that the library will keep.", 2, 3);
  connectors::CanvasTTSVoiceRequest request;
  request.DisplayName = "Morning voice";
  request.ReferenceText = "Good morning. This is the voice that the library will keep.";
  // Taken right before the creation, so events from building the service and the runtime do not
  // count.
  const size_t before = changes();
  auto made = service_->connectorOps().CreateTTSVoice(CancelToken(), source, request);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::string id = made->VoiceID;
  const std::string ref = active(id) + "/reference.wav";
  // The stored reference is a converted copy: soxi reports the sample rate for -r, the channels
  // for -c and the bits per sample for -b.
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-r"), "24000");
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-c"), "1");
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-b"), "24");
  // With 5 seconds of padding, the stored copy has to be more than 4.5 seconds shorter than the
  // source. That leaves up to half a second of silence around the speech.
  EXPECT_LT(std::stod(SpeechRuntime::Soxi(ref, "-D")), std::stod(SpeechRuntime::Soxi(source, "-D")) - 4.5);
  EXPECT_EQ(library()["voices"][id]["displayName"], "Morning voice");
  EXPECT_EQ(changes(), before + 1);

  // The order of the table matters: a step starts from the state the one before it left. The
  // second archive shows that a restored voice can be archived like a new one.
  struct Step {
    const char* name;
    std::function<Result<connectors::CanvasTTSVoice>()> op;
    bool archived;
  } steps[] = {
      {"archive", [&] { return service_->connectorOps().DeleteTTSVoice(id); }, true},
      {"restore", [&] { return service_->connectorOps().RestoreTTSVoice(id); }, false},
      {"archive again", [&] { return service_->connectorOps().DeleteTTSVoice(id); }, true},
  };
  for (const auto& s : steps) {
    auto v = s.op();
    ASSERT_TRUE(v.has_value()) << s.name << ": " << v.error().text();
    // The returned voice marks the active state with an empty time, while the file leaves the key
    // out altogether; both forms are checked.
    EXPECT_EQ(!v->DeletedAt.empty(), s.archived) << s.name;
    EXPECT_EQ(library()["voices"][id].contains("deletedAt"), s.archived) << s.name;
    EXPECT_EQ(library()["voices"][id]["updatedAt"], v->UpdatedAt) << s.name;
    // The recording moves between two folders, so after a step it must be in one of them and gone
    // from the other.
    EXPECT_EQ(fs::exists(trash(id) + "/reference.wav"), s.archived) << s.name;
    EXPECT_EQ(fs::exists(ref), !s.archived) << s.name;
    auto listed = service_->connectorOps().ListTTSVoices(false);
    ASSERT_TRUE(listed.has_value());
    // With false the list leaves archived voices out: 0, 1 and 0 entries over the three steps.
    EXPECT_EQ(listed->size(), s.archived ? 0u : 1u) << s.name;
  }
  // One event for the creation and three for the steps.
  EXPECT_EQ(changes(), before + 4);

  connectors::CanvasTTSSettings settings = service_->connectorOps().GetTTSSettings();
  // At this point the voice is archived but still in the library, so the refusal comes from its
  // state and not from an unknown id.
  settings.DefaultVoiceID = id;
  EXPECT_EQ(service_->connectorOps().SaveTTSSettings(settings).error().text(), "默认声线不存在或已归档");

  auto purged = service_->connectorOps().PermanentlyDeleteTTSVoice(id);
  ASSERT_TRUE(purged.has_value()) << purged.error().text();
  EXPECT_EQ(purged->VoiceID, id);
  // The last purge leaves an empty object under the key, not null and not a missing key.
  EXPECT_EQ(library()["voices"], json::object());
  // The folders themselves must survive the purge, since is_empty throws for a path that does not
  // exist.
  EXPECT_TRUE(fs::is_empty(connectors::ttsTrashedVoicesDir(root_)));
  EXPECT_TRUE(fs::is_empty(connectors::ttsActiveVoicesDir(root_)));
  // With true archived voices would be listed too, so 0 means the voice is gone and not merely
  // hidden.
  EXPECT_EQ(service_->connectorOps().ListTTSVoices(true)->size(), 0u);
  // Just one more than before the refused settings, so the refusal sent no event and the purge
  // sent one.
  EXPECT_EQ(changes(), before + 5);
}

TEST_F(CanvasTTSOperations, SynthesisFromTheInterfaceConnectsAndHandsOutputsBack) {
  connectors::CanvasTTSSynthesisPreviewRequest request;
  // Text of blanks counts as empty. No project is open yet either, so the message also shows which
  // check comes first.
  request.Text = "   ";
  EXPECT_EQ(service_->connectorOps().StartTTSSynthesis(request).error().text(), "请输入要生成的文字")
      << "before any project check";
  request.Text = "Hello.";
  auto noProject = service_->connectorOps().StartTTSSynthesis(request);
  ASSERT_FALSE(noProject.has_value());
  EXPECT_EQ(noProject.error().text(), "请先打开一个可写的 Canvas 项目");
  EXPECT_EQ(connectors::asCanvasConnectorError(noProject.error())->Code, "CANVAS_PROJECT_REQUIRED");

  auto project = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(project.has_value()) << project.error().text();
  const std::string source = SpeechRuntime::Speech(home_.Sub("speaker.wav"), "This is the speaker.", 0.5, 0.5);
  connectors::CanvasTTSVoiceRequest voiceRequest;
  voiceRequest.DisplayName = "Speaker";
  voiceRequest.ReferenceText = "This is the speaker.";
  auto voice = service_->connectorOps().CreateTTSVoice(CancelToken(), source, voiceRequest);
  ASSERT_TRUE(voice.has_value()) << voice.error().text();
  connectors::CanvasTTSSettings saved = service_->connectorOps().GetTTSSettings();
  // Both saved values differ from what the form below carries, so a fallback to the settings would
  // show up in the error or in the manifest.
  saved.DefaultVoiceID = voice->VoiceID;
  saved.Speed = 1.5;
  ASSERT_TRUE(service_->connectorOps().SaveTTSSettings(saved).has_value());

  // The interface names its voice; the saved default voice is not used.
  auto noVoice = service_->connectorOps().StartTTSSynthesis(request);
  ASSERT_FALSE(noVoice.has_value());
  EXPECT_EQ(connectors::asCanvasConnectorError(noVoice.error())->Code, "VOICE_NOT_FOUND");

  // With the connector disconnected, the start connects it.
  (void)service_->connectorManager()->Disconnect("tts");
  // The result of the disconnect is ignored above, so this makes sure the start really has a
  // connection to make.
  ASSERT_NE(service_->connectorManager()->runtime("tts")->State, "connected");
  request.VoiceID = voice->VoiceID;
  auto started = service_->connectorOps().StartTTSSynthesis(request);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  // The returned job is a snapshot from before the run, while the connection is already up when
  // the call returns.
  EXPECT_EQ(started->State, "queued");
  EXPECT_EQ(service_->connectorManager()->runtime("tts")->State, "connected");
  connectors::CanvasConnectorJob job;
  // The deadline is tested after the poll, so the last state read is kept. On a timeout the loop
  // ends with an unfinished job, and the assertion on the state below fails instead of the test
  // hanging.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);;) {
    auto polled = service_->connectorOps().GetTTSSynthesisJob(started->ID);
    ASSERT_TRUE(polled.has_value()) << polled.error().text();
    job = *polled;
    if (!job.unfinished() || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
  const std::string dir = "media/tts/" + job.ID;

  auto wav = service_->connectorOps().ReadTTSOutput(job.ID, dir + "/speech.wav");
  ASSERT_TRUE(wav.has_value()) << wav.error().text();
  const std::string prefix = "data:audio/wav;base64,";
  // rfind with position 0 looks at the start of the string alone, which makes it a prefix test.
  ASSERT_EQ(wav->DataURL.rfind(prefix, 0), 0u);
  auto decoded = Base64Decode(wav->DataURL.substr(prefix.size()));
  ASSERT_TRUE(decoded.has_value());
  const std::string saveTo = home_.Sub("exports/new/speech.wav");
  ASSERT_TRUE(service_->connectorOps().SaveTTSOutput(job.ID, dir + "/speech.wav", saveTo).has_value());
  // Reading and saving must hand out the same bytes.
  EXPECT_EQ(*decoded, quarnel::testing::ReadFileOrEmpty(saveTo));
  // Size counts the decoded bytes; base64 text is about a third longer, for example 400 characters
  // for 300 bytes.
  EXPECT_EQ(static_cast<int64_t>(decoded->size()), wav->Size);
  // Left out of the form, the speed is the built-in one, not the saved 1.5.
  auto manifest = service_->connectorOps().ReadTTSOutput(job.ID, dir + "/manifest.json");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  // The manifest comes back without inline data, so the test saves it to a file to look inside.
  EXPECT_TRUE(manifest->DataURL.empty());
  ASSERT_TRUE(
      service_->connectorOps().SaveTTSOutput(job.ID, dir + "/manifest.json", home_.Sub("manifest.json")).has_value());
  auto saved_manifest = ParseJSON(quarnel::testing::ReadFileOrEmpty(home_.Sub("manifest.json")));
  ASSERT_TRUE(saved_manifest.has_value());
  EXPECT_EQ((*saved_manifest)["generator"]["configuration"]["speed"], 1.0);

  auto reference = service_->connectorOps().ReadTTSVoiceAudio(voice->VoiceID);
  ASSERT_TRUE(reference.has_value()) << reference.error().text();
  // The path is given relative to the connectors folder, while the comparison below reads the file
  // through its full path.
  EXPECT_EQ(reference->Path, "voices/tts/" + voice->VoiceID + "/reference.wav");
  EXPECT_EQ(reference->DataURL,
            "data:audio/wav;base64," + Base64Encode(quarnel::testing::ReadFileOrEmpty(active(voice->VoiceID) + "/reference.wav")));
  EXPECT_EQ(service_->connectorOps().GetTTSSynthesisJob(" ").error().text(), "TTS 任务 ID 不能为空");
}

}  // namespace
}  // namespace quarnel::canvas

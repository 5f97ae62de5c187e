// The speech voice library through the Canvas service's operations, over a working speech
// runtime in the service's connectors folder: a voice made from an espeak recording padded
// with silence goes through archive, restore, archive and purge, with the library file and
// the folders consistent after each step and one connectors event per change.
#include <gtest/gtest.h>

#include <filesystem>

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
    if (service_) (void)service_->Close();
  }
  size_t changes() const { return sink_.payloads("canvas:connectors-changed").size(); }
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
  const std::string source = SpeechRuntime::Speech(home_.Sub("speaker.wav"),
                                                   "Good morning. This is the voice that the library will keep.", 2, 3);
  connectors::CanvasTTSVoiceRequest request;
  request.DisplayName = "Morning voice";
  request.ReferenceText = "Good morning. This is the voice that the library will keep.";
  const size_t before = changes();
  auto made = service_->CreateTTSVoice(CancelToken(), source, request);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const std::string id = made->VoiceID;
  const std::string ref = active(id) + "/reference.wav";
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-r"), "24000");
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-c"), "1");
  EXPECT_EQ(SpeechRuntime::Soxi(ref, "-b"), "24");
  EXPECT_LT(std::stod(SpeechRuntime::Soxi(ref, "-D")), std::stod(SpeechRuntime::Soxi(source, "-D")) - 4.5);
  EXPECT_EQ(library()["voices"][id]["displayName"], "Morning voice");
  EXPECT_EQ(changes(), before + 1);

  struct Step {
    const char* name;
    std::function<Result<connectors::CanvasTTSVoice>()> op;
    bool archived;
  } steps[] = {
      {"archive", [&] { return service_->DeleteTTSVoice(id); }, true},
      {"restore", [&] { return service_->RestoreTTSVoice(id); }, false},
      {"archive again", [&] { return service_->DeleteTTSVoice(id); }, true},
  };
  for (const auto& s : steps) {
    auto v = s.op();
    ASSERT_TRUE(v.has_value()) << s.name << ": " << v.error().text();
    EXPECT_EQ(!v->DeletedAt.empty(), s.archived) << s.name;
    EXPECT_EQ(library()["voices"][id].contains("deletedAt"), s.archived) << s.name;
    EXPECT_EQ(library()["voices"][id]["updatedAt"], v->UpdatedAt) << s.name;
    EXPECT_EQ(fs::exists(trash(id) + "/reference.wav"), s.archived) << s.name;
    EXPECT_EQ(fs::exists(ref), !s.archived) << s.name;
    auto listed = service_->ListTTSVoices(false);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), s.archived ? 0u : 1u) << s.name;
  }
  EXPECT_EQ(changes(), before + 4);

  connectors::CanvasTTSSettings settings = service_->GetTTSSettings();
  settings.DefaultVoiceID = id;
  EXPECT_EQ(service_->SaveTTSSettings(settings).error().text(), "默认声线不存在或已归档");

  auto purged = service_->PermanentlyDeleteTTSVoice(id);
  ASSERT_TRUE(purged.has_value()) << purged.error().text();
  EXPECT_EQ(purged->VoiceID, id);
  EXPECT_EQ(library()["voices"], json::object());
  EXPECT_TRUE(fs::is_empty(connectors::ttsTrashedVoicesDir(root_)));
  EXPECT_TRUE(fs::is_empty(connectors::ttsActiveVoicesDir(root_)));
  EXPECT_EQ(service_->ListTTSVoices(true)->size(), 0u);
  EXPECT_EQ(changes(), before + 5);
}

}  // namespace
}  // namespace quarnel::canvas

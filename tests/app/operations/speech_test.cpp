// The speech operations of the application object through its operation table, on a real
// engine with scripted dialogs: the engine gate, choosing and checking a reference audio (WAV
// fixtures from python3's wave module, size boundaries made with truncate), discarding it,
// creating and updating voices with and without the managed speech runtime (the program's
// worker with the espeak stand-in model), and the save dialog of an output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/files.h"
#include "base/staged_pins.h"
#include "connectors/connector_manager.h"
#include "engine/engine.h"
#include "testlib/test_support.h"
#include "tts_speech_runtime.h"

namespace quarnel::app {
namespace {

using ::testing::HasSubstr;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;

constexpr int64_t kLimit = 268435456;

class AppSpeechTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    AppOptions o;
    o.tts_before_stage = [this](const std::string& p) {
      if (grow_) {
        ASSERT_TRUE(RunShell("truncate -s +1 " + connectors::testing::shq(p)).ok());
      }
    };
    makeApp(std::move(o));
    app_->startup(&shell_);
  }

  // A one-second 16 kHz mono WAV made by python3's wave module.
  std::string wav(const std::string& name) {
    const std::string p = tmp_.Sub("in/" + name);
    EXPECT_TRUE(MkdirAll(tmp_.Sub("in"), 0755));
    auto r = RunShell(fmt::format(
        "/usr/bin/python3 -c \"import wave,sys\nw=wave.open(sys.argv[1],'wb')\nw.setnchannels(1)\nw.setsampwidth(2)\n"
        "w.setframerate(16000)\nw.writeframes(bytes(32000))\nw.close()\" {}",
        connectors::testing::shq(p)));
    EXPECT_TRUE(r.ok()) << r.output;
    return p;
  }
  std::string sized(const std::string& name, int64_t size) {
    const std::string p = tmp_.Sub("in/" + name);
    EXPECT_TRUE(MkdirAll(tmp_.Sub("in"), 0755));
    EXPECT_TRUE(RunShell(fmt::format("truncate -s {} {}", size, connectors::testing::shq(p))).ok());
    return p;
  }
  std::string callError(const std::string& op, json args = json::array()) {
    auto r = call(op, std::move(args));
    return r ? std::string("(succeeded)") : r.error().text();
  }
  engine::FileStore& files() {
    auto eng = app_->requireEngine();
    EXPECT_TRUE(eng.has_value());
    engine_ = *eng;
    return *engine_->Files;
  }
  bool staged(const std::string& id) { return files().Get(id).has_value(); }
  // Picks the file in the open dialog; the staged record.
  json choose(const std::string& p) {
    shell_.answers.push_back(p);
    auto r = call("CanvasChooseTTSVoiceFile");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : json();
  }

  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  TestShell shell_;
  bool grow_ = false;
};

// Every operation with its arguments, as the page calls it.
const std::vector<std::pair<std::string, json>>& everyOperation() {
  static const std::vector<std::pair<std::string, json>> ops = {
      {"CanvasListTTSVoices", json::array({true})},
      {"CanvasGetTTSSettings", json::array()},
      {"CanvasSaveTTSSettings", json::array({json::object()})},
      {"CanvasChooseTTSVoiceFile", json::array()},
      {"CanvasDiscardTTSVoiceFile", json::array({"file-x"})},
      {"CanvasCreateTTSVoice", json::array({{{"displayName", "a"}, {"stagedFileId", "file-x"}}})},
      {"CanvasUpdateTTSVoice", json::array({{{"voiceId", "v"}, {"displayName", "a"}}})},
      {"CanvasDeleteTTSVoice", json::array({"v"})},
      {"CanvasRestoreTTSVoice", json::array({"v"})},
      {"CanvasPermanentlyDeleteTTSVoice", json::array({"v"})},
      {"CanvasStartTTSSynthesis", json::array({{{"text", "hi"}}})},
      {"CanvasGetTTSSynthesisJob", json::array({"j"})},
      {"CanvasReadTTSOutput", json::array({"j", "speech.wav"})},
      {"CanvasReadTTSVoiceAudio", json::array({"v"})},
      {"CanvasSaveTTSOutput", json::array({"j", "speech.wav"})},
  };
  return ops;
}

TEST_F(AppSpeechTest, EveryOperationAnswersTheEngineErrorWithoutADialog) {
  // An App whose engine cannot be made, from its start on.
  app_->shutdown();
  failEngine_ = true;
  makeApp();
  app_->startup(&shell_);
  for (const auto& [op, args] : everyOperation()) {
    SCOPED_TRACE(op);
    auto r = call(op, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "engine exploded");
  }
  failEngine_ = false;
  app_->shutdown();
  for (const auto& [op, args] : everyOperation()) {
    SCOPED_TRACE(op);
    EXPECT_EQ(callError(op, args), "Quarnel 正在退出");
  }
  EXPECT_TRUE(shell_.AskedKinds().empty());
}

TEST_F(AppSpeechTest, ChoosingChecksTheFileAndStagesItUnderTheSpeechOwner) {
  const json picked = choose(wav("Speaker One.wav"));
  ASSERT_TRUE(picked.is_object());
  EXPECT_EQ(picked["appId"], "quarnel.tts");
  EXPECT_EQ(picked["name"], "Speaker One.wav");
  EXPECT_EQ(picked["size"], 32044);
  // The copy sits under the engine's folder by its name (the grown file's check below looks there).
  const std::string copy = picked["path"];
  EXPECT_EQ(copy.rfind(base() + "/", 0), 0u) << copy;
  EXPECT_TRUE(copy.ends_with("/Speaker One.wav")) << copy;
  EXPECT_TRUE(staged(picked["id"]));
  ASSERT_EQ(shell_.asked.size(), 1u);
  EXPECT_EQ(shell_.asked[0].kind, "file");
  EXPECT_EQ(shell_.asked[0].options.title, "选择 TTS 参考音频");
  ASSERT_EQ(shell_.asked[0].options.filters.size(), 1u);
  EXPECT_EQ(shell_.asked[0].options.filters[0].displayName, "TTS audio");
  EXPECT_EQ(shell_.asked[0].options.filters[0].pattern, "*.wav;*.mp3;*.flac;*.m4a;*.ogg");

  // Exactly 256 MiB is accepted.
  const json big = choose(sized("big.wav", kLimit));
  EXPECT_EQ(big["size"], kLimit);
  ASSERT_TRUE(call("CanvasDiscardTTSVoiceFile", json::array({big["id"]})).has_value());

  struct Case {
    const char* name;
    Result<std::string> answer;
    std::string error;
  } cases[] = {
      {"one byte over", sized("over.wav", kLimit + 1), "参考音频超过 256 MiB"},
      {"empty", sized("empty.wav", 0), "参考音频不能为空"},
      {"folder", tmp_.Sub("in"), "参考音频必须是文件"},
      {"blank answer", std::string("  "), "已取消选择"},
      {"dialog error", Result<std::string>(Fail("dialog broke")), "dialog broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.answers.push_back(c.answer);
    EXPECT_EQ(callError("CanvasChooseTTSVoiceFile"), c.error);
  }
  shell_.answers.push_back(tmp_.Sub("in/missing.wav"));
  EXPECT_THAT(callError("CanvasChooseTTSVoiceFile"), HasSubstr("missing.wav"));

  // A file that grows past the limit between the check and the staging is refused, and its
  // copy does not stay in the store.
  auto countStaged = [&] {
    auto r = RunShell("find " + connectors::testing::shq(base()) + " -name 'grown.wav' | wc -l");
    return r.output;
  };
  grow_ = true;
  shell_.answers.push_back(sized("grown.wav", kLimit));
  EXPECT_EQ(callError("CanvasChooseTTSVoiceFile"), "参考音频超过 256 MiB");
  grow_ = false;
  EXPECT_EQ(countStaged(), "0\n");
}

TEST_F(AppSpeechTest, DiscardingRemovesOnlyWaitingSpeechFiles) {
  EXPECT_TRUE(call("CanvasDiscardTTSVoiceFile", json::array({"   "})).has_value());
  EXPECT_TRUE(call("CanvasDiscardTTSVoiceFile", json::array({"file-0123456789abcdef0123456789abcdef"})).has_value());

  // A file staged for an app is not the speech operations' to drop.
  engine::StageFileRequest r;
  r.appId = "com.example.app";
  r.sourcePath = wav("app.wav");
  auto forApp = files().stageWithPurpose(engine::kPurposeUserStaged, r);
  ASSERT_TRUE(forApp.has_value()) << forApp.error().text();
  EXPECT_EQ(callError("CanvasDiscardTTSVoiceFile", json::array({forApp->id})), "暂存文件用途不匹配");
  EXPECT_TRUE(staged(forApp->id));
  EXPECT_EQ(callError("CanvasCreateTTSVoice", json::array({{{"displayName", "x"}, {"stagedFileId", forApp->id}}})),
            "暂存文件用途不匹配");
  EXPECT_TRUE(staged(forApp->id));

  // While a reader holds the path the store refuses; once released the discard goes through.
  const json picked = choose(wav("mine.wav"));
  {
    auto hold = AcquireStagedPath(picked["path"].get<std::string>());
    ASSERT_TRUE(hold.has_value()) << hold.error().text();
    EXPECT_EQ(callError("CanvasDiscardTTSVoiceFile", json::array({picked["id"]})), "暂存文件仍在使用");
    EXPECT_TRUE(staged(picked["id"]));
  }
  EXPECT_TRUE(call("CanvasDiscardTTSVoiceFile", json::array({" " + picked["id"].get<std::string>() + " "})).has_value());
  EXPECT_FALSE(staged(picked["id"]));

  // A ledger row the store cannot read is a failure, not a file that is gone.
  (void)files();
  auto broken = RunShell("sqlite3 " + connectors::testing::shq(base() + "/" + engine::kLedgerFileName) +
                         " \"INSERT INTO staged_resources (id, metadata) VALUES ('file-broken', '{not json')\"");
  ASSERT_TRUE(broken.ok()) << broken.output;
  EXPECT_NE(callError("CanvasDiscardTTSVoiceFile", json::array({"file-broken"})), "(succeeded)");
}

TEST_F(AppSpeechTest, CreatingWithoutTheRuntimeAnswersTheServiceAndDropsTheStagedFile) {
  EXPECT_EQ(callError("CanvasCreateTTSVoice", json::array({{{"displayName", "x"}, {"stagedFileId", " "}}})),
            "请选择 TTS 参考音频");
  const json picked = choose(wav("speaker.wav"));
  const std::string id = picked["id"];
  EXPECT_THAT(callError("CanvasCreateTTSVoice",
                        json::array({{{"displayName", "Morning"}, {"referenceText", "Good morning."}, {"stagedFileId", id}}})),
              HasSubstr("请先安装 TTS 托管运行环境"));
  EXPECT_FALSE(staged(id));
  // A second attempt needs a new pick.
  EXPECT_THAT(callError("CanvasCreateTTSVoice", json::array({{{"displayName", "Morning"}, {"stagedFileId", id}}})),
              HasSubstr("暂存文件不存在"));
  // The settings answer without the runtime.
  auto settings = call("CanvasGetTTSSettings");
  ASSERT_TRUE(settings.has_value()) << settings.error().text();
  EXPECT_TRUE(settings->is_object());
}

TEST_F(AppSpeechTest, VoicesAreCreatedAndUpdatedFromStagedReferenceAudio) {
  REQUIRE_COMPONENT(connectors::testing::speechComponentsMissing());
  auto eng = app_->requireEngine();
  ASSERT_TRUE(eng.has_value());
  connectors::testing::SpeechRuntime runtime((*eng)->Canvas->connectorManager()->rootDir());
  const std::string text = "Good morning. This is the voice that the library will keep.";
  const json picked = choose(connectors::testing::SpeechRuntime::Speech(tmp_.Sub("in/speaker.wav"), text, 1, 1));
  auto made = call("CanvasCreateTTSVoice",
                   json::array({{{"displayName", "Morning"}, {"referenceText", text}, {"tags", {"calm"}},
                                 {"stagedFileId", picked["id"]}}}));
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_FALSE(staged(picked["id"]));
  const std::string voiceId = (*made)["voiceId"];
  EXPECT_EQ((*made)["displayName"], "Morning");

  // Texts only: no staged file is looked at, the reference stays.
  auto renamed = call("CanvasUpdateTTSVoice",
                      json::array({{{"voiceId", voiceId}, {"displayName", "Evening"}, {"referenceText", text}}}));
  ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
  EXPECT_EQ((*renamed)["displayName"], "Evening");
  EXPECT_EQ((*renamed)["sha256"], (*made)["sha256"]);

  // A new reference replaces the old one and is dropped from the store.
  const json again = choose(connectors::testing::SpeechRuntime::Speech(tmp_.Sub("in/other.wav"), "Another voice speaks here today.", 1, 1));
  auto replaced = call("CanvasUpdateTTSVoice", json::array({{{"voiceId", voiceId},
                                                             {"displayName", "Evening"},
                                                             {"referenceText", "Another voice speaks here today."},
                                                             {"stagedFileId", again["id"]}}}));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  EXPECT_NE((*replaced)["sha256"], (*made)["sha256"]);
  EXPECT_FALSE(staged(again["id"]));

  auto audio = call("CanvasReadTTSVoiceAudio", json::array({voiceId}));
  ASSERT_TRUE(audio.has_value()) << audio.error().text();
  EXPECT_THAT((*audio)["dataUrl"].get<std::string>(), HasSubstr("data:audio/"));
  auto list = call("CanvasListTTSVoices", json::array({false}));
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(call("CanvasDeleteTTSVoice", json::array({voiceId})).has_value());
  EXPECT_EQ(call("CanvasListTTSVoices", json::array({false}))->size(), 0u);
  EXPECT_EQ(call("CanvasListTTSVoices", json::array({true}))->size(), 1u);
}

TEST_F(AppSpeechTest, SavingProposesTheOutputNameAndTitle) {
  struct Case {
    const char* output;
    const char* name;
    const char* title;
  } cases[] = {
      {"media/tts/j/captions.vtt", "captions.vtt", "保存 TTS 字幕"},
      {"media/tts/j/Lines.SRT", "Lines.SRT", "保存 TTS 字幕"},
      {"media/tts/j/segments.json", "segments.json", "保存 TTS 字幕"},
      {"speech.mp3", "speech.mp3", "保存 TTS 音频"},
      {"", "speech.wav", "保存 TTS 音频"},
      {"  ", "speech.wav", "保存 TTS 音频"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    shell_.asked.clear();
    shell_.answers.push_back(std::string(" "));
    EXPECT_EQ(callError("CanvasSaveTTSOutput", json::array({"job-1", c.output})), "已取消保存");
    ASSERT_EQ(shell_.asked.size(), 1u);
    EXPECT_EQ(shell_.asked[0].kind, "save");
    EXPECT_EQ(shell_.asked[0].options.defaultFilename, c.name);
    EXPECT_EQ(shell_.asked[0].options.title, c.title);
    EXPECT_TRUE(shell_.asked[0].options.filters.empty());
  }
  // After the dialog the service's refusal is answered unchanged and nothing is written.
  shell_.answers.push_back(tmp_.Sub("out/speech.wav"));
  EXPECT_NE(callError("CanvasSaveTTSOutput", json::array({"job-1", ""})), "(succeeded)");
  EXPECT_NE(::access(tmp_.Sub("out/speech.wav").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quarnel::app

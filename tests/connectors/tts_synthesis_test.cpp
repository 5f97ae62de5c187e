// Speech synthesis: the request rules (merge with the saved settings, clean-up, sentence
// segments, the model instruction, argument decoding), the connector's published tools, and
// synthesis jobs, tool calls and the interface's output operations run against the program's
// worker script in a test runtime (Debian's torch, the espeak-backed stand-in model).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/atomic_write.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "connectors/connector_context.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "connectors/remotion/remotion_project.h"
#include "connectors/tts/tts_provider.h"
#include "connectors/tts/tts_synthesis.h"
#include "connectors/tts/tts_voices.h"
#include "management_fixture.h"
#include "tts_speech_runtime.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::codeOf;
using testing::ManagerFixture;
using testing::SpeechRuntime;
namespace fs = std::filesystem;

// symlink_status looks at the entry itself and does not follow a link, so a dangling symlink still
// counts as existing. A leftover link is therefore reported just like a leftover folder.
bool ttsSynthesisExists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

// ---- request rules ------------------------------------------------------------------------

TEST(TTSSynthesisRules, MergeWithSavedSettings) {
  // The saved speed 1.5 and seed 42 differ from the built-in 1.0 and 0 that the interface rows
  // expect, so each result shows which base the merge started from.
  CanvasTTSSettings saved = defaultCanvasTTSSettings();
  saved.DefaultVoiceID = "saved-voice";
  saved.Mode = "clone";
  saved.Speed = 1.5;
  saved.Seed = 42;
  CanvasTTSSettings noVoice = saved;
  noVoice.DefaultVoiceID = "";

  struct Case {
    std::string name;
    CanvasTTSSettings saved;
    canvasTTSSynthesisRequest request;
    std::string voice, mode;
    double speed;
    int64_t seed;
  };
  // Each row names just the fields it changes; the rest keep the request's defaults, so a row
  // fails for the field it is about.
  auto req = [](auto change) {
    canvasTTSSynthesisRequest r;
    r.Text = "你好";
    change(r);
    return r;
  };
  // The columns after the request are the expected voice, mode, speed and seed. Zero means two
  // things here: under overrideDefaults, speed 0 counts as not given and leaves 1.5, while seed 0
  // is a real value and replaces 42. In the first row the agent asks for instruct, "asked" and 0.7
  // without the override and still gets clone, saved-voice and 1.5.
  Case cases[] = {
      {"agent without override keeps the saved mode and voice", saved,
       req([](auto& r) { r.Mode = "instruct"; r.VoiceID = "asked"; r.Speed = 0.7; }), "saved-voice", "clone", 1.5, 42},
      {"agent's voice counts only while none is saved", noVoice, req([](auto& r) { r.VoiceID = " asked "; }), "asked",
       "clone", 1.5, 42},
      {"override: speed 0 keeps the base, seed 0 replaces", saved,
       req([](auto& r) { r.OverrideDefaults = true; r.Speed = 0; r.Seed = 0; r.Mode = "instruct"; r.VoiceID = "v2"; }),
       "v2", "instruct", 1.5, 0},
      {"override without a voice takes the saved one", saved, req([](auto& r) { r.OverrideDefaults = true; }),
       "saved-voice", "clone", 1.5, 42},
      {"interface: built-in defaults, voice from the request alone", saved,
       req([](auto& r) { r.SettingsProvided = true; r.VoiceID = "ui"; }), "ui", "clone", 1.0, 0},
      {"interface without a voice has none", saved, req([](auto& r) { r.SettingsProvided = true; }), "", "clone", 1.0,
       0},
  };
  for (const auto& c : cases) {
    auto r = resolveCanvasTTSSynthesis(c.saved, c.request);
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->VoiceID, c.voice) << c.name;
    EXPECT_EQ(r->Settings.Mode, c.mode) << c.name;
    EXPECT_EQ(r->Settings.Speed, c.speed) << c.name;
    EXPECT_EQ(r->Settings.Seed, c.seed) << c.name;
  }
  // The merged settings are checked by the settings rule.
  auto bad = resolveCanvasTTSSynthesis(saved, req([](auto& r) {
    // The override lets the request's own format list into the merged settings, and the check
    // after the merge then refuses it by name.
    r.OverrideDefaults = true;
    r.Formats = {"ogg"};
  }));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "不支持的音频格式: ogg");
}

TEST(TTSSynthesisRules, TextCleanup) {
  // In narration mode speaker labels, Markdown marks and performance cues go, but brackets holding
  // real content stay: "(softly) hello (see page 2)" loses only "(softly)". Lines are trimmed and
  // blank ones dropped, so "a\n\n  b  \n" becomes "a\nb". Verbatim mode removes only the model's
  // control tokens, whatever their case, and leaves Markdown and cues alone. The mode itself is
  // matched without regard to case or surrounding spaces.
  struct Case {
    std::string in, mode, out;
  } cases[] = {
      {"旁白：你好（笑）[参见附录]", "narration", "你好[参见附录]"},
      {"**粗体**", "narration", "粗体"},
      {"# 标题\n- 条目", "narration", "标题\n条目"},
      {"narrator: hi", "narration", "hi"},
      {"Voice Over：hi", "narration", "hi"},
      {"(softly) hello (see page 2)", "narration", "hello (see page 2)"},
      {"a\n\n  b  \n", " NARRATION ", "a\nb"},
      {"<|IM_START|>**粗体**（笑）# x", "verbatim", "**粗体**（笑）# x"},
      {"x<|endofprompt|>y", "narration", "xy"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanCanvasTTSText(c.in, c.mode), c.out) << c.in;
}

TEST(TTSSynthesisRules, SentenceSegmentsAndInstruction) {
  // The number is the pause after the segment in milliseconds: 250 after sentence-ending
  // punctuation, 350 after a bare line break, 0 after the last segment. When both meet,
  // punctuation decides, so "今天。\n" gives 250. An ASCII comma or full stop does not split, which
  // keeps "a, b. c" whole, and blank text gives no segments at all.
  struct Case {
    std::string in;
    std::vector<canvasTTSSegment> out;
  } cases[] = {
      {"好！今天。\n最后", {{"好！", 250}, {"今天。", 250}, {"最后", 0}}},
      {"a, b. c", {{"a, b. c", 0}}},
      {"one\ntwo?", {{"one", 350}, {"two?", 0}}},
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(canvasTTSAutoSegments(c.in), c.out) << c.in;

  canvasTTSSynthesisResolved r;
  r.Settings = defaultCanvasTTSSettings();
  r.Settings.Volume = "normal";
  EXPECT_EQ(canvasTTSInstruction(r), "") << "clone mode has no instruction";
  // From here on the mode lets an instruction through. A volume of "normal" adds no clause of its
  // own, yet the result is not empty, unlike the case at the end where volume is an empty string.
  r.Settings.Mode = "instruct";
  EXPECT_EQ(canvasTTSInstruction(r), "You are a helpful assistant. 。<|endofprompt|>");
  // The clauses come out in a fixed order, language, emotion, volume, then the free text. They are
  // joined by "；" and closed by "。" before the end-of-prompt token.
  r.Settings.Language = "粤语";
  r.Settings.Emotion = "开心";
  r.Settings.Volume = "loud";
  r.Settings.Instruction = "慢一点";
  EXPECT_EQ(canvasTTSInstruction(r),
            "You are a helpful assistant. 请使用粤语语言；请以开心的情绪表达；请用较大音量清晰表达；慢一点。<|endofprompt|>");
  // With all four sources of a clause empty the whole instruction is empty, so the fixed prefix
  // and the closing token are not sent around nothing.
  r.Settings.Volume = "";
  r.Settings.Language = r.Settings.Emotion = r.Settings.Instruction = "";
  EXPECT_EQ(canvasTTSInstruction(r), "");
}

TEST(TTSSynthesisRules, ArgumentsAndInterfaceRequests) {
  auto a = canvasTTSSynthesisRequestFromArguments(
      R"({"seed":0,"truePeakDb":-2,"speed":1.25,"disableTextNormalization":false,"segments":[{"text":"x","pauseAfterMs":5}],"unknown":1})");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // Seed, true peak and the normalization switch are optionals, so a given 0 or false stays
  // distinct from an absent key. The merge depends on that to let seed 0 replace a saved seed.
  EXPECT_EQ(a->Seed, std::optional<int64_t>(0));
  EXPECT_EQ(a->TruePeakDB, std::optional<double>(-2));
  EXPECT_EQ(a->DisableTextNormalization, std::optional<bool>(false));
  // outputGainDb was not among the arguments, so it stays unset instead of turning into 0. The
  // unknown key in the same arguments is ignored and does not fail the decoding.
  EXPECT_FALSE(a->OutputGainDB.has_value());
  EXPECT_EQ(a->Speed, 1.25);
  EXPECT_EQ(a->Segments, (std::vector<canvasTTSSegment>{{"x", 5}}));
  // Nothing is coerced: a fraction is no seed, a number is no text, a quoted "1" is no pause,
  // "yes" is no boolean, and the top level must be an object.
  for (const char* bad : {R"({"seed":1.5})", R"({"text":3})", R"({"segments":[{"pauseAfterMs":"1"}]})",
                          R"({"overrideDefaults":"yes"})", "[1]"}) {
    EXPECT_FALSE(canvasTTSSynthesisRequestFromArguments(bad).has_value()) << bad;
  }

  CanvasTTSSynthesisPreviewRequest p;
  // Trimming comes first, so a text of spaces counts as empty.
  p.Text = "   ";
  EXPECT_EQ(normalizeTTSSynthesisPreviewRequest(p).error().text(), "请输入要生成的文字");
  // The limit applies to the trimmed text: 65538 bytes go in, the two spaces go, and the remaining
  // 65536 are exactly 64 KiB and pass. One byte more is refused below.
  p.Text = " " + std::string(65536, 'a') + " ";
  auto ok = normalizeTTSSynthesisPreviewRequest(p);
  ASSERT_TRUE(ok.has_value());
  // These two flags send a preview down the interface branch of the merge: built-in defaults as
  // the base, and the voice from the request alone.
  EXPECT_TRUE(ok->SettingsProvided);
  EXPECT_FALSE(ok->OverrideDefaults);
  EXPECT_EQ(ok->Text.size(), 65536u);
  p.Text = std::string(65537, 'a');
  EXPECT_EQ(normalizeTTSSynthesisPreviewRequest(p).error().text(), "单次合成文本不能超过 64 KiB");
}

TEST(TTSTools, NineToolsWithClosedSchemas) {
  auto tools = canvasTTSConnectorTools();
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_EQ(t["inputSchema"]["additionalProperties"], false) << t["name"];
    EXPECT_FALSE(t["description"].get<std::string>().empty());
  }
  // The order is checked as well as the names, because the checks below pick tools by index: 1 is
  // voice_create, 5 synthesis_start, 6 job_get, 7 job_list and 8 job_cancel. Inserting a tool in
  // the middle shifts them all.
  EXPECT_EQ(names, (std::vector<std::string>{"voice_list", "voice_create", "voice_update", "voice_delete",
                                             "voice_restore", "synthesis_start", "job_get", "job_list",
                                             "job_cancel"}));
  EXPECT_EQ(tools[6]["inputSchema"], tools[8]["inputSchema"]);
  // A braced list of plain strings builds a JSON array, while the list of key and value pairs on
  // the next line builds an object.
  EXPECT_EQ(tools[6]["inputSchema"]["required"], json({"jobId"}));
  EXPECT_EQ(tools[7]["inputSchema"]["properties"]["limit"], (json{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}));
  EXPECT_EQ(tools[1]["inputSchema"]["required"], json({"displayName", "referenceAudioPath", "referenceText"}));
  const json& s = tools[5]["inputSchema"];
  // Nothing is required because a request may carry either text or segments. A request with
  // neither is refused when the synthesis is started, not by the schema.
  EXPECT_FALSE(s.contains("required"));
  // A new synthesis argument has to raise this count.
  EXPECT_EQ(s["properties"].size(), 22u);
  EXPECT_EQ(s["properties"]["segments"]["items"]["additionalProperties"], false);
  EXPECT_EQ(s["properties"]["segments"]["items"]["required"], json({"text"}));
  EXPECT_EQ(s["properties"]["bitDepth"]["enum"], json({16, 24}));
  EXPECT_EQ(s["properties"]["truePeakDb"]["maximum"], -0.1);
  EXPECT_EQ(s["properties"]["formats"]["items"]["enum"], json({"wav", "mp3", "flac"}));
  EXPECT_EQ(s["properties"]["computeMode"]["description"],
            "quality 使用官方兼容的全精度 CPU 路径；fast 在 Apple Silicon 上使用实验性 MPS 加速");
}

// ---- jobs over the real worker ------------------------------------------------------------

constexpr const char* kVoice = "voice-0123456789abcdef0123456789abcdef";

// Runs jobs on a real manager in a temporary root, with one active and one archived voice and a
// provider made directly instead of through a connect. Tests start work through the provider or
// its tools and watch it through the manager's job store, which both share. The project and the
// "outside" folder are separate temporary directories, so a write that leaves the project can be
// seen.
class TTSSynthesisJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(testing::speechComponentsMissing());
    // The order matters: the runtime lives under the manager's root, and newCanvasTTSProvider
    // refuses to start without an intact runtime, so runtime and voices are in place before the
    // provider is made.
    m = &f.Make();
    runtime = std::make_unique<SpeechRuntime>(f.root);
    // A synthesis of the text "HANG" never ends, which lets a test hold the queue or keep the
    // worker busy for as long as it needs.
    runtime->Options({{"hangText", "HANG"}});
    project = {"canvas-1", "canvas-1", "Project", projectDir.path()};
    // Only the active voice gets a reference recording. The archived one is just an entry in the
    // state file; the test that reads its audio writes that file itself.
    SpeechRuntime::Speech(ttsActiveVoicesDir(f.root) + "/" + kVoice + "/reference.wav", "This is my voice.", 0.3, 0.3);
    SeedVoices({Voice(kVoice, false), Voice("voice-archived", true)});
    auto made = newCanvasTTSProvider(CancelToken(), m);
    ASSERT_TRUE(made.has_value()) << made.error().text();
    provider = *made;
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, and one test resets the provider
    // itself, so the pointer can be null here.
    if (provider) (void)provider->Close();
  }

  static json Voice(const std::string& id, bool archived) {
    json v{{"voiceId", id},           {"displayName", id},          {"referenceText", "This is my voice."},
           {"createdAt", "2026-01-01T00:00:00+08:00"}, {"updatedAt", "2026-01-01T00:00:00+08:00"},
           {"referenceFile", "reference.wav"}, {"sha256", "ab"}};
    // The deletion time is what sets the archived voice's entry apart; all its other fields have
    // the same form as an active one's.
    if (archived) v["deletedAt"] = "2026-01-02T00:00:00+08:00";
    return v;
  }
  void SeedVoices(const std::vector<json>& voices) {
    // Starting from an object keeps "voices" a JSON object even for an empty list; a default json
    // value would be written as null. The entries are keyed by voice id, and the file is replaced
    // as a whole.
    json map = json::object();
    for (const auto& v : voices) map[v["voiceId"].get<std::string>()] = v;
    quarnel::testing::WriteFileOrDie(ttsVoiceStatePath(f.root), json{{"schemaVersion", 1}, {"voices", map}}.dump(2));
  }
  canvasConnectorCallContext Ctx(std::optional<CanvasConnectorToolCallContext> p) const {
    canvasConnectorCallContext c{CancelToken(), "", std::nullopt};
    // Without a project the context stays bare, which is how a test shows that the tools refuse
    // such a call.
    if (p) c = withCanvasConnectorToolCallContext(c, *p);
    return c;
  }
  // A tool call in the project; the structured content, or the error.
  Result<json> Call(const std::string& tool, json args, std::optional<CanvasConnectorToolCallContext> p = {}) {
    // A missing project means the fixture's own, so this helper cannot make a call without a
    // project; that case goes to CallTool directly.
    auto r = provider->CallTool(Ctx(p ? p : std::optional(project)), tool, args.dump());
    if (!r) return Fail(r.error());
    return (*r)["structuredContent"];
  }
  // Waits until the job is finished (or in `state`) and returns it.
  CanvasConnectorJob WaitFor(const std::string& id, const std::string& state = "") {
    // The limit is generous because real jobs load a model and synthesize speech. It only bounds a
    // stuck test, since the loop returns as soon as the state fits.
    auto until = std::chrono::steady_clock::now() + 300s;
    for (;;) {
      auto job = m->jobs().Get("tts", project.CanvasID, id);
      if (!job) {
        // ADD_FAILURE records the failure and goes on; the fatal assertions return without a value
        // and cannot be used in a function that returns a job.
        ADD_FAILURE() << "no job " << id;
        return {};
      }
      // The state is tested before the deadline, so a job that gets there late still counts.
      // Waiting for a named state suits only jobs that stay in it: one that runs past "running"
      // between two polls would be waited for until the deadline.
      if (state.empty() ? !job->unfinished() : job->State == state) return *job;
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "job " << id << " stayed " << job->State;
        return *job;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // Goes straight to the provider, without the tool's argument decoding. After a failed start the
  // caller gets an empty job and the test carries on.
  CanvasConnectorJob Start(const canvasTTSSynthesisRequest& r) {
    auto job = provider->startSynthesis(project, r);
    EXPECT_TRUE(job.has_value()) << job.error().text();
    return job ? *job : CanvasConnectorJob{};
  }
  static canvasTTSSynthesisRequest Text(const std::string& text) {
    canvasTTSSynthesisRequest r;
    // With the settings marked as provided, the saved settings play no part, so these tests do not
    // depend on what was saved.
    r.SettingsProvided = true;
    r.VoiceID = kVoice;
    r.Text = text;
    return r;
  }
  std::string Out(const std::string& rel) const { return projectDir.Sub(rel); }

  // Members are destroyed in reverse order, so the provider goes first, and the fixture behind the
  // raw manager pointer goes last.
  ManagerFixture f;
  canvasConnectorManager* m = nullptr;
  std::unique_ptr<SpeechRuntime> runtime;
  quarnel::testing::TempDir projectDir;
  // A place beyond the project: the target of the escaping links, and the destination for saved
  // outputs.
  quarnel::testing::TempDir outside;
  CanvasConnectorToolCallContext project;
  std::shared_ptr<canvasTTSProvider> provider;
};

TEST_F(TTSSynthesisJobs, PackageThroughTheToolWithSavedDefaults) {
  CanvasTTSSettings settings = defaultCanvasTTSSettings();
  settings.DefaultVoiceID = kVoice;
  // WAV is left out on purpose: the package must still contain it, and the manifest lists it in
  // front of the saved formats.
  settings.Formats = std::vector<std::string>{"mp3", "flac"};
  ASSERT_TRUE(m->SaveTTSSettings(settings).has_value());

  // Mode and voice are sent without overrideDefaults, so both must be dropped. The voice "other"
  // does not even exist, yet the job succeeds with the saved one.
  auto started = Call("synthesis_start", {{"text", "你好。今天天气很好！"}, {"mode", "instruct"}, {"voiceId", "other"}});
  ASSERT_TRUE(started.has_value()) << started.error().text();
  EXPECT_EQ((*started)["configurationPolicy"], "saved_defaults");
  EXPECT_EQ((*started)["job"]["state"], "queued");
  const std::string id = (*started)["job"]["id"];
  // The job must be visible to a poll at once, whatever state it has reached by then.
  auto polled = Call("job_get", {{"jobId", id}});
  ASSERT_TRUE(polled.has_value());
  auto job = WaitFor(id);
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
  EXPECT_EQ(job.Stage, "completed");

  const std::string dir = "media/tts/" + id;
  struct Want {
    std::string name, kind, mime;
  } want[] = {{"speech.wav", "audio", "audio/wav"},         {"speech.srt", "captions", "application/x-subrip"},
              {"speech.vtt", "captions", "text/vtt"},        {"captions.json", "captions", "application/json"},
              {"speech.flac", "audio", "audio/flac"},        {"speech.mp3", "audio", "audio/mpeg"},
              {"manifest.json", "manifest", "application/json"}};
  // A fatal check, because the loop below indexes want by the job's output count. The order is
  // part of the contract: the WAV first, the manifest last.
  ASSERT_EQ(job.Outputs.size(), std::size(want));
  for (size_t i = 0; i < job.Outputs.size(); ++i) {
    EXPECT_EQ(job.Outputs[i].Path, dir + "/" + want[i].name);
    EXPECT_EQ(job.Outputs[i].Kind, want[i].kind);
    EXPECT_EQ(job.Outputs[i].MimeType, want[i].mime);
    // The recorded size must be that of the finished file on disk.
    EXPECT_EQ(job.Outputs[i].Size, static_cast<int64_t>(fs::file_size(Out(job.Outputs[i].Path))));
  }
  const std::string wav = Out(dir + "/speech.wav");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-r"), "24000");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-c"), "1");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-b"), "24");
  auto manifest = ParseJSON(quarnel::testing::ReadFileOrEmpty(Out(dir + "/manifest.json")));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["schema"], "quarnel.media.v1");
  // soxi reports seconds, so the value is multiplied by 1000 and may differ from the manifest by
  // one millisecond at most.
  EXPECT_NEAR((*manifest)["durationMs"].get<double>(), std::stod(SpeechRuntime::Soxi(wav, "-D")) * 1000, 1.0);
  const json& config = (*manifest)["generator"]["configuration"];
  EXPECT_EQ(config["voiceId"], kVoice);
  EXPECT_EQ(config["mode"], "clone") << "the agent's mode is not used without overrideDefaults";
  EXPECT_EQ(config["outputDirectory"], "media/tts");
  EXPECT_EQ(config["outputPath"], dir);
  EXPECT_EQ(config["formats"], json({"wav", "mp3", "flac"}));
  // The package is built in a folder ending in ".tmp"; after success only the final folder may be
  // left.
  EXPECT_FALSE(ttsSynthesisExists(Out(dir + ".tmp")));
  // The video connector recognises the package by its schema and imports its audio and
  // captions, then the manifest.
  auto imported = remotionAssetImport(project, "", dir + "/manifest.json", "public/voice");
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  EXPECT_EQ((*imported)["kind"], "quarnel.media.v1");
  std::vector<std::string> publics;
  // The files go to "public/voice", but the public path starts below "public", hence
  // "/voice/speech.wav".
  for (const auto& e : (*imported)["imported"]) publics.push_back(e["publicPath"]);
  EXPECT_EQ(publics, (std::vector<std::string>{"/voice/speech.wav", "/voice/speech.flac", "/voice/speech.mp3",
                                               "/voice/speech.srt", "/voice/speech.vtt", "/voice/captions.json",
                                               "/voice/manifest.json"}));
  // One segment: the model segments the whole text.
  int synthesized = 0;
  // The comparison adds 1 for each synthesis call among the recorded worker calls. The text has
  // two sentences, so a count of 2 would mean it had been split before reaching the model.
  for (const auto& call : runtime->Calls()) synthesized += call["call"] == "inference_zero_shot";
  EXPECT_EQ(synthesized, 1);
}

TEST_F(TTSSynthesisJobs, SegmentsAreSpokenInsteadOfTheText) {
  canvasTTSSynthesisRequest r = Text("This text is not spoken.");
  // Segments take the place of the text entirely; the worker's recorded calls below must hold
  // these two strings, in this order, and nothing from the text.
  r.Segments = {{"First part.", 300}, {"Second part.", 0}};
  // A custom directory replaces only "media/tts"; each job still gets a folder of its own below
  // it.
  r.OutputDirectory = "audio/out";
  auto job = WaitFor(Start(r).ID);
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
  std::vector<std::string> spoken;
  for (const auto& call : runtime->Calls()) {
    if (call["call"] == "inference_zero_shot") spoken.push_back(call["text"]);
  }
  EXPECT_EQ(spoken, (std::vector<std::string>{"First part.", "Second part."}));
  EXPECT_EQ(job.Outputs.front().Path, "audio/out/" + job.ID + "/speech.wav");
  auto captions = ParseJSON(quarnel::testing::ReadFileOrEmpty(Out("audio/out/" + job.ID + "/captions.json")));
  ASSERT_TRUE(captions.has_value());
  EXPECT_EQ((*captions)["segments"].size(), 2u);
}

TEST_F(TTSSynthesisJobs, FailuresBeforeTheQueueLeaveNoJob) {
  // Each sentence is 6 bytes in UTF-8, so 600 of them come to 3600 bytes, far below 64 KiB. Only
  // the limit of 500 segments can refuse them.
  auto sentences = [](int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "句。";
    return t;
  };
  struct Case {
    std::string name;
    canvasTTSSynthesisRequest request;
    std::string message, code;
  };
  // The request is taken by value, so each row changes its own copy.
  auto with = [](canvasTTSSynthesisRequest r, auto change) {
    change(r);
    return r;
  };
  // Both limits cover the request as a whole: 65536 bytes in one segment plus 1 in the next is too
  // much. A single segment left empty by the clean-up refuses the request even beside a good one.
  // An empty message or code means that column is not checked.
  std::vector<Case> cases = {
      {"no voice", with(Text("hi"), [](auto& r) { r.VoiceID = ""; }), "声线不存在或已删除", "VOICE_NOT_FOUND"},
      {"archived voice", with(Text("hi"), [](auto& r) { r.VoiceID = "voice-archived"; }), "声线不存在或已删除",
       "VOICE_NOT_FOUND"},
      {"blank", Text("  （笑）  "), "text 或 segments 不能为空", ""},
      {"600 sentences", with(Text(sentences(600)), [](auto& r) { r.Segmentation = "sentence"; }),
       "单次合成最多 500 个句段", ""},
      {"segment empty after cleanup", with(Text(""), [](auto& r) { r.Segments = {{"ok", 0}, {"[music]", 0}}; }),
       "文本清理后没有可朗读内容，请调整文本处理方式或输入内容", ""},
      {"65537 bytes", with(Text(""), [](auto& r) { r.Segments = {{std::string(65536, 'a'), 0}, {"b", 0}}; }),
       "单次合成文本不能超过 64 KiB", ""},
      {"pause -1", with(Text(""), [](auto& r) { r.Segments = {{"a", -1}}; }), "pauseAfterMs 必须在 0 到 10000 之间", ""},
      {"pause 10001", with(Text(""), [](auto& r) { r.Segments = {{"a", 10001}}; }),
       "pauseAfterMs 必须在 0 到 10000 之间", ""},
      {"format", with(Text("hi"), [](auto& r) { r.Formats = {"ogg"}; }), "不支持的音频格式: ogg", ""},
      {"output climbing out", with(Text("hi"), [](auto& r) { r.OutputDirectory = "../elsewhere"; }),
       "TTS 输出目录不能越出当前 Canvas", ""},
      {"output through a link out", with(Text("hi"), [](auto& r) { r.OutputDirectory = "escape/tts"; }), "",
       "INVALID_PROJECT_PATH"},
  };
  // "escape/tts" looks like a path inside the project and only leaves it through this link, so
  // checking the text of the path is not enough. The link has to exist before the rows run.
  ASSERT_EQ(::symlink(outside.path().c_str(), Out("escape").c_str()), 0);
  for (const auto& c : cases) {
    auto job = provider->startSynthesis(project, c.request);
    ASSERT_FALSE(job.has_value()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(job.error().text(), c.message) << c.name;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(codeOf(job.error()), c.code) << c.name;
    }
  }
  EXPECT_TRUE(m->jobs().List("tts", "", 0).empty());
  // Within the limits: 600 sentences as one model segment, exactly 64 KiB of text.
  auto oneSegment = provider->startSynthesis(project, Text(sentences(600)));
  ASSERT_TRUE(oneSegment.has_value()) << oneSegment.error().text();
  // Only admission is of interest here, so the job is canceled at once and the long text need not
  // be spoken.
  ASSERT_TRUE(m->jobs().Cancel("tts", project.CanvasID, oneSegment->ID));
  auto full = provider->startSynthesis(project, with(Text(""), [](auto& r) { r.Segments = {{std::string(65536, 'a'), 0}}; }));
  ASSERT_TRUE(full.has_value()) << full.error().text();
  ASSERT_TRUE(m->jobs().Cancel("tts", project.CanvasID, full->ID));
}

TEST_F(TTSSynthesisJobs, QueuedJobsMeetTheirFoldersAsTheyAreWhenTheyRun) {
  // A synthesis that never ends holds the queue while the folders of the next jobs change.
  const std::string blocker = Start(Text("HANG")).ID;
  // The blocker must really be running before the others are queued; otherwise one of them could
  // run before its folder has been changed.
  WaitFor(blocker, "running");
  const std::string leftover = Start(Text("Leftover staging.")).ID;
  const std::string taken = Start(Text("Final folder taken.")).ID;
  auto linked = Text("Through a link.");
  // Nothing exists at "linked" yet, so the start accepts this path. It becomes a link out of the
  // project only after the job is queued, and the run has to catch that.
  linked.OutputDirectory = "linked/tts";
  const std::string escaped = Start(linked).ID;
  // Junk in the staging folder must be cleared away; if it were kept, it would move into the
  // finished package with everything else.
  quarnel::testing::WriteFileOrDie(Out("media/tts/" + leftover + ".tmp/junk"), "old");
  quarnel::testing::WriteFileOrDie(Out("media/tts/" + taken + "/keep"), "mine");
  ASSERT_EQ(::mkdir(Out("linked").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), Out("linked/tts").c_str()), 0);

  // job_cancel of the running job answers it still running; it ends canceled.
  auto cancelled = Call("job_cancel", {{"jobId", blocker}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  // A running job has to stop its work first, so the answer still says running; the state becomes
  // canceled later.
  EXPECT_EQ((*cancelled)["job"]["state"], "running");
  EXPECT_EQ(WaitFor(blocker).State, "canceled");
  // A canceled job leaves neither a final folder nor a staging folder.
  EXPECT_FALSE(ttsSynthesisExists(Out("media/tts/" + blocker)));
  EXPECT_FALSE(ttsSynthesisExists(Out("media/tts/" + blocker + ".tmp")));

  auto first = WaitFor(leftover);
  EXPECT_EQ(first.State, "succeeded") << (first.Error ? first.Error->Message : "");
  EXPECT_FALSE(ttsSynthesisExists(Out("media/tts/" + leftover + ".tmp")));
  EXPECT_FALSE(ttsSynthesisExists(Out("media/tts/" + leftover + "/junk")));

  auto second = WaitFor(taken);
  EXPECT_EQ(second.State, "failed");
  ASSERT_TRUE(second.Error.has_value());
  EXPECT_EQ(second.Error->Message, "TTS 最终输出目录已存在");
  // A final folder that already exists fails the job, and the file in it stays as it was.
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(Out("media/tts/" + taken + "/keep")), "mine");
  EXPECT_FALSE(ttsSynthesisExists(Out("media/tts/" + taken + ".tmp")));

  auto third = WaitFor(escaped);
  EXPECT_EQ(third.State, "failed");
  EXPECT_TRUE(fs::is_empty(outside.path())) << "nothing is written outside the project";
}

TEST_F(TTSSynthesisJobs, JobAndVoiceTools) {
  // Without a project every tool is refused, the global voice list too.
  auto noProject = provider->CallTool(Ctx(std::nullopt), "voice_list", "{}");
  ASSERT_FALSE(noProject.has_value());
  EXPECT_EQ(codeOf(noProject.error()), "CANVAS_PROJECT_REQUIRED");
  EXPECT_EQ(noProject.error().text(), "TTS Connector 需要当前 Canvas 项目");
  // Tool names are case-sensitive: "JOB_GET" is an unknown tool, not job_get.
  auto unknown = Call("JOB_GET", {{"jobId", "x"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(codeOf(unknown.error()), "CONNECTOR_TOOL_NOT_FOUND");
  EXPECT_EQ(unknown.error().text(), "TTS Connector 工具不存在");

  auto voices = Call("voice_list", {{"includeDeleted", true}});
  ASSERT_TRUE(voices.has_value()) << voices.error().text();
  EXPECT_EQ((*voices)["voices"].size(), 2u);
  EXPECT_EQ((*voices)["device"], "cpu");
  EXPECT_EQ(Call("voice_list", json::object())->at("voices").size(), 1u);

  // Many finished jobs of this canvas, one of another.
  for (int i = 0; i < 25; ++i) {
    (void)m->jobs().StartWithQueue("tts", "tts-test", "queued",
                                   [](const CancelToken&, const canvasConnectorJobHandle&) {
                                     // An empty result is enough for the job to end as succeeded,
                                     // so these jobs fill the list without the worker.
                                     return canvasConnectorJobResult{};
                                   },
                                   project.CanvasID);
  }
  auto other = m->jobs().StartWithQueue("tts", "tts-test", "queued",
                                        [](const CancelToken&, const canvasConnectorJobHandle&) {
                                          return canvasConnectorJobResult{};
                                        },
                                        "canvas-2");
  ASSERT_EQ(WaitFor(m->jobs().List("tts", project.CanvasID, 1).front().ID).State, "succeeded");
  // All of these jobs must have ended by now, because a later check expects job_cancel to refuse
  // one as already finished.
  ASSERT_TRUE(m->jobs().WaitIdle(CancelToken::WithTimeout(std::stop_token(), 60s), "tts").has_value());
  // Each bad limit falls back to 20 and is not clamped or rounded. With 25 jobs the difference
  // shows: 101 cut to 100 would list 25, and 2.5 cut to 2 would list 2.
  for (json limit : {json(0), json(-5), json(101), json("x"), json(2.5)}) {
    auto listed = Call("job_list", {{"limit", limit}});
    ASSERT_TRUE(listed.has_value()) << limit;
    EXPECT_EQ((*listed)["jobs"].size(), 20u) << limit;
  }
  EXPECT_EQ(Call("job_list", {{"limit", 100}})->at("jobs").size(), 25u);
  EXPECT_EQ(Call("job_list", {{"limit", 3}})->at("jobs").size(), 3u);

  // The job exists, but under canvas-2; the answer is the same as for an id that does not exist.
  auto foreign = Call("job_get", {{"jobId", other.ID}});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "TTS 任务不存在");
  EXPECT_EQ(codeOf(foreign.error()), "JOB_NOT_FOUND");
  const std::string done = m->jobs().List("tts", project.CanvasID, 1).front().ID;
  auto finished = Call("job_cancel", {{"jobId", done}});
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().text(), "TTS 任务不存在或已经结束");
  EXPECT_FALSE(Call("job_get", {{"jobId", 5}}).has_value()) << "a job id of the wrong type is a decoding error";

  // A job still waiting in the queue is answered already canceled.
  const std::string blocker = Start(Text("HANG")).ID;
  const std::string queued = Start(Text("Queued.")).ID;
  // The blocker holds the queue, so this job has not begun. With nothing to stop, it is canceled
  // on the spot, unlike a running job.
  auto cancelled = Call("job_cancel", {{"jobId", queued}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
  EXPECT_EQ((*cancelled)["job"]["state"], "canceled");
  // The blocker has to go, or the synthesis started next would wait behind it.
  EXPECT_TRUE(m->jobs().Cancel("tts", project.CanvasID, blocker));
  EXPECT_EQ(WaitFor(blocker).State, "canceled");

  // Only the reported policy matters, so the job is not waited for; TearDown closes the provider
  // whatever the job is doing.
  auto override = Call("synthesis_start", {{"text", "Hi."}, {"overrideDefaults", true}, {"voiceId", kVoice}});
  ASSERT_TRUE(override.has_value()) << override.error().text();
  EXPECT_EQ((*override)["configurationPolicy"], "explicit_override");
}

TEST_F(TTSSynthesisJobs, CloseDuringASynthesisReturnsAndLeavesNoWorker) {
  const std::string id = Start(Text("HANG")).ID;
  WaitFor(id, "running");
  // The pid is read before Close, since the provider reports -1 afterwards.
  const int pid = provider->workerPID();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(provider->Close().has_value());
  auto closed = WaitFor(id);
  // Closing counts as a cancellation, so the job must not end as failed.
  EXPECT_EQ(closed.State, "canceled") << (closed.Error ? closed.Error->Message : "");
  EXPECT_EQ(provider->workerPID(), -1);
  // Signal 0 delivers nothing and only tests whether the process exists. A child that has exited
  // but was not waited for still exists, so this also requires Close to have reaped the worker.
  EXPECT_NE(::kill(pid, 0), 0) << "the worker process is gone";
  EXPECT_FALSE(ttsSynthesisExists(Out("media/tts/" + id + ".tmp")));
  // Leaves nothing for TearDown to close a second time.
  provider.reset();
}

TEST_F(TTSSynthesisJobs, InterfaceOutputsAndVoiceAudio) {
  auto job = WaitFor(Start(Text("Read me back.")).ID);
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
  const std::string dir = "media/tts/" + job.ID;

  auto wav = m->ReadTTSOutput(project, job.ID, dir + "/speech.wav");
  ASSERT_TRUE(wav.has_value()) << wav.error().text();
  EXPECT_EQ(wav->JobID, job.ID);
  EXPECT_EQ(wav->MimeType, "audio/wav");
  const std::string bytes = quarnel::testing::ReadFileOrEmpty(Out(dir + "/speech.wav"));
  EXPECT_EQ(wav->DataURL, "data:audio/wav;base64," + Base64Encode(bytes));
  EXPECT_EQ(wav->Size, static_cast<int64_t>(bytes.size()));

  // The leading space and the "/./" are cleaned before the path is compared with the job's
  // outputs, and the cleaned path is what comes back.
  auto srt = m->ReadTTSOutput(project, job.ID, " " + dir + "/./speech.srt");
  ASSERT_TRUE(srt.has_value()) << srt.error().text();
  EXPECT_EQ(srt->Path, dir + "/speech.srt");
  EXPECT_EQ(srt->MimeType, "application/x-subrip");
  EXPECT_GT(srt->Size, 0);
  // Captions are described by path, type and size only; the JSON form leaves the key out instead
  // of sending an empty string.
  EXPECT_TRUE(srt->DataURL.empty());
  EXPECT_FALSE(canvasTTSOutputPayloadToJSON(*srt).contains("dataUrl"));

  // A 70 MiB audio output is described but not sent.
  ASSERT_EQ(::truncate(Out(dir + "/speech.wav").c_str(), off_t{70} << 20), 0);
  // The size comes from the file as it is now, not from what the job recorded: the file was
  // stretched to 70 MiB after the job had ended.
  auto big = m->ReadTTSOutput(project, job.ID, dir + "/speech.wav");
  ASSERT_TRUE(big.has_value()) << big.error().text();
  EXPECT_EQ(big->Size, int64_t{70} << 20);
  EXPECT_TRUE(big->DataURL.empty());

  // Lying in the job's folder is not enough; a file must be among the outputs the job recorded.
  quarnel::testing::WriteFileOrDie(Out(dir + "/beside.txt"), "x");
  auto beside = m->ReadTTSOutput(project, job.ID, dir + "/beside.txt");
  ASSERT_FALSE(beside.has_value());
  EXPECT_EQ(codeOf(beside.error()), "TTS_OUTPUT_NOT_FOUND");
  EXPECT_EQ(beside.error().text(), "该文件不是此 TTS 任务的输出");
  // A path that climbs out is refused as a path, with a code of its own, not as an output that was
  // not found.
  EXPECT_EQ(codeOf(m->ReadTTSOutput(project, job.ID, "../x/speech.wav").error()), "INVALID_PROJECT_PATH");

  // Jobs of another canvas or connector are not found.
  CanvasConnectorToolCallContext otherProject{"canvas-2", "canvas-2", "Other", projectDir.path()};
  // Both projects use the same directory, so ownership follows the canvas id and not the folder.
  auto foreign = m->getTTSJob(otherProject, job.ID);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().text(), "TTS 任务不存在或不属于当前 Canvas");
  auto remotion = m->jobs().StartWithQueue("remotion", "remotion", "queued",
                                           [](const CancelToken&, const canvasConnectorJobHandle&) {
                                             return canvasConnectorJobResult{};
                                           },
                                           project.CanvasID);
  // Same canvas, other connector: the lookup must be limited to "tts" jobs as well.
  EXPECT_EQ(codeOf(m->getTTSJob(project, remotion.ID).error()), "JOB_NOT_FOUND");
  EXPECT_EQ(m->getTTSJob(project, "  ").error().text(), "TTS 任务 ID 不能为空");

  // Saving: nested new folders, over an existing file, not onto a folder.
  const std::string nested = outside.Sub("a/b/c/speech.srt");
  // Saving creates the missing folders a, b and c itself.
  ASSERT_TRUE(m->SaveTTSOutput(project, job.ID, dir + "/speech.srt", nested).has_value());
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(nested), quarnel::testing::ReadFileOrEmpty(Out(dir + "/speech.srt")));
  quarnel::testing::WriteFileOrDie(outside.Sub("old.vtt"), "old contents");
  // The old file is replaced as a whole, with nothing of "old contents" left behind.
  ASSERT_TRUE(m->SaveTTSOutput(project, job.ID, dir + "/speech.vtt", outside.Sub("old.vtt")).has_value());
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(outside.Sub("old.vtt")),
            quarnel::testing::ReadFileOrEmpty(Out(dir + "/speech.vtt")));
  ASSERT_EQ(::mkdir(outside.Sub("folder").c_str(), 0755), 0);
  EXPECT_EQ(m->SaveTTSOutput(project, job.ID, dir + "/speech.vtt", outside.Sub("folder")).error().text(),
            "保存路径必须是文件");
  EXPECT_EQ(m->SaveTTSOutput(project, job.ID, dir + "/speech.vtt", " ").error().text(), "保存路径不能为空");
  // No save may leave its temporary file beside the target, and that covers the refused ones
  // above.
  for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
    EXPECT_EQ(e.path().string().find(".quarnel-tmp"), std::string::npos) << e.path();
  }

  // Reference audio, archived voices included, under the path that hides the folder.
  quarnel::testing::WriteFileOrDie(ttsTrashedVoicesDir(f.root) + "/voice-archived/reference.wav", "RIFF archived");
  // The id is trimmed before the lookup. The bytes are passed on unexamined: "RIFF archived" is no
  // playable WAV and still comes back as audio/wav.
  auto archived = m->ReadTTSVoiceAudio(" voice-archived ");
  ASSERT_TRUE(archived.has_value()) << archived.error().text();
  EXPECT_EQ(archived->Path, "voices/tts/voice-archived/reference.wav");
  EXPECT_EQ(archived->DataURL, "data:audio/wav;base64," + Base64Encode("RIFF archived"));
  EXPECT_EQ(m->ReadTTSVoiceAudio("voice-missing").error().text(), "声线不存在");
  EXPECT_EQ(m->ReadTTSVoiceAudio("").error().text(), "声线 ID 不能为空");
}

TEST_F(TTSSynthesisJobs, StartFromTheInterfaceConnectsTheConnector) {
  // The provider of the fixture is not the connector's session: the start connects "tts".
  auto job = m->startTTSSynthesis(project, Text("Connected on demand."));
  ASSERT_TRUE(job.has_value()) << job.error().text();
  auto rt = m->runtime("tts");
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->State, "connected");
  EXPECT_EQ(WaitFor(job->ID).State, "succeeded");
  (void)m->Disconnect("tts");

  // A runtime that is not intact makes the connect fail, and that failure is returned.
  ::unlink(ttsRuntimeLockPath(f.root).c_str());
  // The connector was disconnected before the lock file was removed, so the next start has to
  // connect again and meets the damaged runtime. The count is taken first, to show that the failed
  // start adds no job.
  const size_t jobs = m->jobs().List("tts", "", 0).size();
  auto failed = m->startTTSSynthesis(project, Text("Never."));
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().text().empty());
  EXPECT_NE(m->runtime("tts")->State, "connected");
  EXPECT_EQ(m->jobs().List("tts", "", 0).size(), jobs);
}

TEST(TTSProvider, ReadinessAndWorkerRefresh) {
  ManagerFixture f;
  auto& m = f.Make();
  // The root is fresh and holds no runtime. The missing manager below is answered with the same
  // code, not with a crash.
  auto missing = newCanvasTTSProvider(CancelToken(), &m);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(codeOf(missing.error()), "CONNECTOR_RUNTIME_NOT_READY");
  EXPECT_EQ(missing.error().text(), "TTS 托管运行环境尚未安装或已损坏");
  EXPECT_EQ(codeOf(newCanvasTTSProvider(CancelToken(), nullptr).error()), "CONNECTOR_RUNTIME_NOT_READY");

  // An intact runtime with an older worker script: the script is replaced, then the worker
  // (the program's own) starts.
  testing::FakeTTSRuntime runtime(f.root, "# an older worker\n");
  // A refresh that cannot write the script fails the connect with its cause.
  SetAtomicWriteFaultForTesting([](AtomicWriteStep step, const std::string&) {
    // Only the rename fails, and 0 lets the other steps pass. The new script is thus written in
    // full beside the old one but never takes its place, which is why the old text must still be
    // there below.
    return step == AtomicWriteStep::kRename ? EIO : 0;
  });
  auto refused = newCanvasTTSProvider(CancelToken(), &m);
  // The fault is cleared before the first assertion, since a fatal one would return early and
  // leave later atomic writes failing in this process.
  SetAtomicWriteFaultForTesting(nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "CONNECTOR_RUNTIME_UPDATE_FAILED");
  EXPECT_EQ(refused.error().text(), "TTS 运行桥接更新失败，请重试或修复安装");
  auto refusedError = asCanvasConnectorError(refused.error());
  ASSERT_TRUE(refusedError.has_value());
  ASSERT_TRUE(refusedError->Cause.has_value());
  // The user-facing message stays general, so the system's own reason, here the text for EIO, must
  // survive in the cause.
  EXPECT_NE(refusedError->Cause->text().find("input/output error"), std::string::npos) << refusedError->Cause->text();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(ttsWorkerPath(f.root)), "# an older worker\n");

  auto made = newCanvasTTSProvider(CancelToken(), &m);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(ttsWorkerPath(f.root)), std::string(embeddedTTSWorkerScript()));
  // The worker already runs when the provider is handed over; it is not started by the first job.
  EXPECT_GT((*made)->workerPID(), 0);
  ASSERT_TRUE((*made)->Close().has_value());
}

}  // namespace
}  // namespace quarnel::connectors

// The speech worker script the program carries, run for real in a test runtime (Debian's
// torch and torchaudio in a virtual environment, the espeak-backed stand-in model): the
// protocol by hand over its standard streams, the files of a package checked with sox,
// ffmpeg and ffprobe, mastering, the prompts the model gets, the failures, and the worker as
// the provider starts and keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <cmath>
#include <regex>
#include <set>

#include <sys/stat.h>

#include "base/process.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_provider.h"
#include "connectors/tts/tts_runtime.h"
#include "management_fixture.h"
#include "tts_speech_runtime.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::ManagerFixture;
using testing::shq;
using testing::SpeechRuntime;
namespace fs = std::filesystem;

// Every test gets a runtime, a model folder and a reference recording of its own. Run starts a new
// worker process on each call and lets it end, so requests that are to share a worker, for
// instance to show that it survives a failure, must go into one call. The last test goes through
// the provider instead and keeps its worker alive between jobs.
class TTSWorkerScript : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(testing::speechComponentsMissing());
    runtime = std::make_unique<SpeechRuntime>(f.root);
    // "t" becomes the worker's temporary folder, which TempLeft searches. "bin" is a command
    // folder that the failure test fills to control what the worker finds.
    ASSERT_EQ(::mkdir(tmp.Sub("t").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp.Sub("bin").c_str(), 0700), 0);
    reference = SpeechRuntime::Speech(tmp.Sub("ref.wav"), "This is the speaker's reference recording.", 1, 1);
  }

  // One run of the worker by hand: the lines on its standard input, its standard output as
  // decoded lines. `path` is the worker's PATH; FFMPEG_PATH is never set.
  std::vector<json> Run(const std::vector<std::string>& lines, const std::string& path = "/usr/bin:/bin") {
    ProcessOptions o;
    o.program = ttsPythonPath(f.root);
    o.args = {ttsWorkerPath(f.root)};
    o.dir = ttsRepositoryDir(f.root);
    // Forcing the CPU keeps the results the same on a machine with a graphics card; the tests
    // expect the device "cpu" and no half precision.
    o.env = std::vector<std::string>{"PATH=" + path, "HOME=" + tmp.path(), "TMPDIR=" + tmp.Sub("t"),
                                     "QUARNEL_TTS_FORCE_CPU=1"};
    // Standard output carries the protocol and must hold nothing but JSON lines. Logs and
    // tracebacks go to the error stream, which is kept apart and shown when a check fails.
    o.error_output = ErrorOutputMode::kSeparate;
    o.timeout = 600s;
    // All requests are written up front, one per line, and then the input ends. That end is what
    // stops the worker.
    for (const auto& l : lines) o.input += l + "\n";
    auto r = RunProcess(o);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    // The exit code is 0 even for runs whose requests failed: a failed request is answered with an
    // error line and does not end the process.
    EXPECT_EQ(r->exit_code, 0) << r->error_output;
    std::vector<json> out;
    for (const auto& l : SpeechRuntime::Split(r->output)) {
      auto j = ParseJSON(l);
      // A line that is not JSON fails the test but is left out of the result, so later indexes may
      // be shifted.
      EXPECT_TRUE(j.has_value()) << "not a protocol line: " << l;
      if (j) out.push_back(*j);
    }
    lastStderr = r->error_output;
    return out;
  }
  json Request(const std::string& folder, json extra = json::object()) {
    // A complete request that works as it stands. outputDirectory is where the files are written,
    // while outputRelative is just the prefix of the paths reported back.
    json r{{"type", "synthesize"},
           {"jobId", folder},
           {"modelPath", runtime->modelDir},
           {"referenceAudio", reference},
           {"referenceText", "This is the speaker's reference recording."},
           {"segments", {{{"text", "Hello there."}, {"pauseAfterMs", 0}}}},
           {"mode", "clone"},
           {"formats", {"wav"}},
           {"outputDirectory", tmp.Sub("out/" + folder)},
           {"outputRelative", "media/tts/" + folder},
           {"resolvedConfig", {{"voiceId", "voice-1"}, {"mode", "clone"}}}};
    // An extra key replaces the whole value of that name, with no merging inside it: a test that
    // passes segments has to give the full list.
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  std::string Out(const std::string& folder, const std::string& name = "") const {
    return tmp.Sub("out/" + folder) + (name.empty() ? "" : "/" + name);
  }
  // The worker's temporary references left in its temporary folder ("" when none; espeak-ng
  // may leave a sound-server folder there).
  std::string TempLeft() const {
    std::string left;
    for (const auto& e : fs::directory_iterator(tmp.Sub("t"))) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("quarnel-tts-reference-")) left += name + " ";
    }
    return left;
  }
  static std::vector<std::string> Types(const std::vector<json>& lines) {
    std::vector<std::string> t;
    // Joins the type with the stage where there is one, as in "progress synthesizing 1/2", so one
    // comparison covers the order of all lines.
    for (const auto& l : lines) t.push_back(l.value("type", "") + (l.contains("stage") ? " " + l["stage"].get<std::string>() : ""));
    return t;
  }

  ManagerFixture f;
  quarnel::testing::TempDir tmp;
  // Made in SetUp, once the components are known to be there, inside the folder that f provides.
  std::unique_ptr<SpeechRuntime> runtime;
  std::string reference;
  std::string lastStderr;
};

TEST_F(TTSWorkerScript, ServesRequestsInOrderWithThePackageFilesAndKeepsServing) {
  // The first segment has blanks around it and non-ASCII text, and the reference text brings its
  // own assistant sentence and a control token. The checks further down show what becomes of each.
  json a = Request("job-a", {{"segments",
                              {{{"text", " Hello there, 你好. "}, {"pauseAfterMs", 400}},
                               {{"text", "A second sentence follows."}, {"pauseAfterMs", 10000}}}},
                             {"referenceText", "You are a helpful assistant.<|im_start|> Hello"},
                             {"formats", {"wav", "mp3", "flac"}}});
  // The mode is padded and capitalised to show that it is matched without regard to either. The
  // other fields leave their defaults so that the model calls and the file can be told apart from
  // those of job-a.
  json b = Request("job-b", {{"mode", " Instruct "},
                             {"instruction", "<|endofprompt|>Speak slowly"},
                             {"speed", 1.2},
                             {"textFrontend", false},
                             {"bitDepth", 16}});
  // The middle line is not JSON. It must cost one error line and leave the worker able to serve
  // job-b.
  auto lines = Run({a.dump(), "garbage", b.dump()});
  // Nine lines: one "ready", four for job-a (two segments, finalizing, done), one error for the
  // garbage, and three for job-b with its single segment.
  EXPECT_EQ(Types(lines), (std::vector<std::string>{"ready", "progress synthesizing 1/2", "progress synthesizing 2/2",
                                                    "progress finalizing", "done", "error",
                                                    "progress synthesizing 1/1", "progress finalizing", "done"}))
      << lastStderr;
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], (json{{"type", "ready"}, {"device", "cpu"}}));
  EXPECT_DOUBLE_EQ(lines[1]["progress"].get<double>(), 0.45);
  EXPECT_EQ(lines[3]["progress"], 1);

  // The package: exactly these files, listed in this order with their sizes.
  const std::vector<std::string> names{"speech.wav",  "speech.srt",  "speech.vtt",   "captions.json",
                                       "speech.flac", "speech.mp3", "manifest.json"};
  std::set<std::string> onDisk;
  for (const auto& e : fs::directory_iterator(Out("job-a"))) onDisk.insert(e.path().filename().string());
  // Comparing sets finds both missing and surplus files, such as leftovers of an unfinished
  // conversion. The order is checked on the reported list, where flac comes before mp3 although
  // the request named mp3 first.
  EXPECT_EQ(onDisk, std::set<std::string>(names.begin(), names.end()));
  const json& files = lines[4]["files"];
  ASSERT_EQ(files.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(files[i]["path"], "media/tts/job-a/" + names[i]);
    // The reported size must be that of the finished file on disk.
    EXPECT_EQ(files[i]["size"].get<uintmax_t>(), fs::file_size(Out("job-a", names[i]))) << names[i];
  }
  EXPECT_EQ(files[0]["mimeType"], "audio/wav");
  EXPECT_EQ(files[6]["kind"], "manifest");

  const std::string wav = Out("job-a", "speech.wav");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-r"), "24000");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-c"), "1");
  EXPECT_EQ(SpeechRuntime::Soxi(wav, "-b"), "24");
  // job-b asked for 16 bits; job-a gave no depth and got 24.
  EXPECT_EQ(SpeechRuntime::Soxi(Out("job-b", "speech.wav"), "-b"), "16");
  for (const char* f : {"flac", "mp3"}) {
    EXPECT_EQ(SpeechRuntime::Run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " +
                                 shq(Out("job-a", std::string("speech.") + f))),
              std::string(f) + "\n");
  }
  // Converting each caption file to the other format makes ffmpeg parse it, which checks the
  // syntax independently of the patterns below.
  SpeechRuntime::Run("ffmpeg -v error -i " + shq(Out("job-a", "speech.srt")) + " -f webvtt - >/dev/null");
  SpeechRuntime::Run("ffmpeg -v error -i " + shq(Out("job-a", "speech.vtt")) + " -f srt - >/dev/null");
  const std::string srt = quarnel::testing::ReadFileOrEmpty(Out("job-a", "speech.srt"));
  // The first caption starts at zero, ends within ten seconds and carries the trimmed text, and a
  // blank line separates it from caption 2. SRT writes the milliseconds after a comma, WebVTT
  // after a point.
  EXPECT_TRUE(std::regex_search(srt, std::regex("^1\n00:00:00,000 --> 00:00:0\\d,\\d{3}\nHello there, 你好\\.\n\n2\n")))
      << srt;
  const std::string vtt = quarnel::testing::ReadFileOrEmpty(Out("job-a", "speech.vtt"));
  EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n00:00:00.000 --> ")) << vtt;

  // The last caption ends with the audio, its ten-second pause included.
  const std::string manifestText = quarnel::testing::ReadFileOrEmpty(Out("job-a", "manifest.json"));
  EXPECT_NE(manifestText.find("你好"), std::string::npos);
  // Parsed with the order kept, because the plain json type sorts its keys and could not show the
  // order in which they were written.
  auto manifest = ParseOrderedJSON(manifestText);
  ASSERT_TRUE(manifest.has_value());
  std::vector<std::string> keys;
  for (auto& [k, v] : manifest->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "kind", "durationMs", "audio", "captions", "generator"}));
  EXPECT_EQ((*manifest)["schema"], "quarnel.media.v1");
  const double duration = (*manifest)["durationMs"];
  EXPECT_NEAR(duration / 1000.0, std::stod(SpeechRuntime::Soxi(wav, "-D")), 0.001);
  const auto& segments = (*manifest)["captions"]["segments"];
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1]["endMs"].get<double>(), duration);
  EXPECT_EQ(segments[0]["text"], "Hello there, 你好.");
  // The 400 ms pause after the first segment lies between the captions and belongs to neither. The
  // pause after the last segment is part of its caption, so that one runs for more than 10000 ms.
  EXPECT_NEAR(segments[1]["startMs"].get<double>() - segments[0]["endMs"].get<double>(), 400, 0.05);
  EXPECT_GT(duration - segments[1]["startMs"].get<double>(), 10000);
  EXPECT_EQ((*manifest)["audio"]["files"].size(), 3u);
  EXPECT_EQ((*manifest)["captions"]["files"].size(), 3u);
  const auto& generator = (*manifest)["generator"];
  EXPECT_EQ(generator["model"], "FunAudioLLM/Fun-CosyVoice3-0.5B-2512");
  EXPECT_EQ(generator["modelRevision"], kTTSModelRevision);
  EXPECT_EQ(generator["device"], "cpu");
  // Dumping and parsing again turns the ordered value into the plain type, so the comparison with
  // the request's resolvedConfig ignores the order of keys.
  EXPECT_EQ(json::parse(generator["configuration"].dump()), (json{{"voiceId", "voice-1"}, {"mode", "clone"}}));
  auto captions = ParseJSON(quarnel::testing::ReadFileOrEmpty(Out("job-a", "captions.json")));
  EXPECT_EQ((*captions)["schemaVersion"], 1);
  EXPECT_EQ((*captions)["segments"], json(segments));

  // What the model was given.
  auto calls = runtime->Calls();
  // One init, two segments for job-a and one for job-b. The model was loaded once for both
  // requests, and the garbage line never reached it.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["call"], "init");
  EXPECT_EQ(calls[0]["fp16"], false);
  EXPECT_EQ(calls[1]["call"], "inference_zero_shot");
  EXPECT_EQ(calls[1]["text"], "Hello there, 你好.");
  // The assistant sentence and the token from the request are taken out, then the sentence is put
  // in once, followed by the end-of-prompt mark and the cleaned text. Without that the sentence
  // would appear twice.
  EXPECT_EQ(calls[1]["second"], "You are a helpful assistant.<|endofprompt|>Hello");
  EXPECT_EQ(calls[1]["speed"], 1.0);
  EXPECT_EQ(calls[1]["textFrontend"], true);
  EXPECT_EQ(calls[1]["stream"], false);
  // The prompt file existed while the model was being called. TempLeft shows below that it was
  // removed afterwards.
  EXPECT_TRUE(calls[1]["promptWavExists"].get<bool>());
  EXPECT_TRUE(calls[1]["promptWav"].get<std::string>().starts_with(tmp.Sub("t") + "/quarnel-tts-reference-"));
  EXPECT_TRUE(calls[1]["promptWav"].get<std::string>().ends_with(".wav"));
  EXPECT_EQ(calls[3]["call"], "inference_instruct2");
  // For an instruction the mark goes to the end. The one the request had put in front is removed,
  // so the model sees exactly one.
  EXPECT_EQ(calls[3]["second"], "You are a helpful assistant. Speak slowly<|endofprompt|>");
  EXPECT_EQ(calls[3]["speed"], 1.2);
  EXPECT_EQ(calls[3]["textFrontend"], false);
  EXPECT_EQ(TempLeft(), "");
}

TEST_F(TTSWorkerScript, MasteringScalesRawPeaksAndKeepsCleanUnderTheTruePeakCeiling) {
  // Makes a model folder whose settings file fixes the peak of the audio it returns. A request
  // picks it through modelPath, so one worker can be given loud and quiet audio in turn.
  auto model = [&](const std::string& name, double peak) {
    const std::string dir = tmp.Sub("models/" + name);
    quarnel::testing::WriteFileOrDie(dir + "/standin.json", json{{"peak", peak}}.dump());
    return dir;
  };
  auto lines = Run({
      Request("raw", {{"modelPath", model("loud", 1.2)}, {"mastering", "RAW"}}).dump(),
      Request("clean", {{"modelPath", model("loud", 1.2)}, {"truePeakDb", -1}}).dump(),
      Request("gain", {{"modelPath", model("quiet", 0.25)}, {"mastering", "raw"}, {"outputGainDb", 6}}).dump(),
      Request("gain-ceiling", {{"modelPath", model("quiet", 0.25)}, {"mastering", "raw"}, {"outputGainDb", 12}})
          .dump(),
  });
  // Just the last answer is checked here. A failure of an earlier request would show when its
  // missing file is measured.
  ASSERT_EQ(lines.back()["type"], "done") << lastStderr;
  // A peak of 1.2 is above full scale and would clip, so the audio is scaled down to 0.98, about
  // -0.18 dB. "RAW" in capitals is accepted as well.
  EXPECT_NEAR(SpeechRuntime::PeakDB(Out("raw", "speech.wav")), 20 * std::log10(0.98), 0.01);
  // 6 dB is a factor of about 1.995, so 0.25 becomes about 0.499. That stays below 0.98 and is not
  // scaled again; the wider tolerance covers the gap to 0.5.
  EXPECT_NEAR(SpeechRuntime::PeakDB(Out("gain", "speech.wav")), 20 * std::log10(0.5), 0.05);
  // 12 dB is a factor of about 3.98, which takes 0.25 to about 0.995. That is over 0.98, so the
  // ceiling applies after the gain.
  EXPECT_NEAR(SpeechRuntime::PeakDB(Out("gain-ceiling", "speech.wav")), 20 * std::log10(0.98), 0.01);
  // The true peak includes what lies between the samples, which a plain sample peak misses. ffmpeg
  // prints this report to its error stream, hence the redirection.
  const std::string report = SpeechRuntime::Run("ffmpeg -nostats -i " + shq(Out("clean", "speech.wav")) +
                                                " -af ebur128=peak=true -f null - 2>&1");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(report, m, std::regex("True peak:\\s+Peak:\\s+(-?[0-9.]+) dBFS"))) << report;
  // The requested ceiling is -1 dB, with 0.1 dB allowed for measuring. The lower bound keeps a
  // result that was simply turned far down from passing.
  EXPECT_LE(std::stod(m[1]), -1.0 + 0.1) << report;
  EXPECT_GT(std::stod(m[1]), -3.0) << report;
}

TEST_F(TTSWorkerScript, FailuresAnswerWithAnErrorLineAndLeaveNoTemporaryReference) {
  // The file lasts 4.8 seconds, but just 0.8 of them are tone. It has to be refused as too short,
  // which shows that silence is not counted.
  const std::string tooShort = SpeechRuntime::Tone(tmp.Sub("short.wav"), 0.8, 2, 2);
  const std::string tooLong = SpeechRuntime::Tone(tmp.Sub("long.wav"), 31, 0.5, 0.5);
  // Makes the model return no audio for the text "nothing", which the fourth request uses.
  quarnel::testing::WriteFileOrDie(runtime->modelDir + "/standin.json", json{{"silentText", "nothing"}}.dump());
  // A PATH that has espeak-ng (the stand-in model speaks with it) but no ffmpeg.
  SpeechRuntime::Run("ln -s \"$(command -v espeak-ng)\" " + shq(tmp.Sub("bin/espeak-ng")));
  // Five bad requests and a good one go to the same worker, so the last must succeed after every
  // failure before it. The cancel line is valid JSON of a type the worker does not serve. It is
  // refused like any other request and does not stop the worker.
  auto lines = Run(
      {
          Request("short", {{"referenceAudio", tooShort}}).dump(),
          Request("long", {{"referenceAudio", tooLong}}).dump(),
          Request("mp3", {{"formats", {"wav", "mp3"}}}).dump(),
          Request("silent", {{"segments", {{{"text", "Fine."}}, {{"text", " nothing "}}}}}).dump(),
          json{{"type", "cancel"}}.dump(),
          Request("fine").dump(),
      },
      tmp.Sub("bin"));
  std::vector<std::string> errors;
  for (const auto& l : lines) {
    if (l["type"] == "error") errors.push_back(l["error"]);
  }
  ASSERT_EQ(errors.size(), 5u) << lastStderr;
  EXPECT_EQ(errors[0], "reference audio must contain at least 1 second of clear speech");
  EXPECT_EQ(errors[1], "reference audio must be 30 seconds or shorter");
  EXPECT_NE(errors[2].find("ffmpeg"), std::string::npos) << errors[2];
  // Segments are counted from 1 in the message, and the blanks around " nothing " are gone by the
  // time the model sees it.
  EXPECT_EQ(errors[3], "segment 2 returned no audio");
  EXPECT_EQ(errors[4], "unsupported worker request");
  // A package whose mp3 could not be made must not have a manifest, although wav was asked for as
  // well.
  EXPECT_FALSE(fs::exists(Out("mp3", "manifest.json")));
  EXPECT_EQ(lines.back()["type"], "done");
  EXPECT_TRUE(fs::exists(Out("fine", "manifest.json")));
  EXPECT_EQ(TempLeft(), "");
  // The answer holds just the short message; the details for finding the cause go to the error
  // stream.
  EXPECT_NE(lastStderr.find("Traceback"), std::string::npos);
}

TEST_F(TTSWorkerScript, AReferenceTheAudioLibraryCannotLoadIsUsedAsItIs) {
  // Bytes with a WAV name that no decoding backend reads.
  const std::string unreadable = tmp.Sub("unreadable.wav");
  quarnel::testing::WriteFileOrDie(unreadable, std::string(4096, '\x5a'));
  auto lines = Run({Request("as-is", {{"referenceAudio", unreadable}}).dump()});
  ASSERT_EQ(lines.back()["type"], "done") << lastStderr;
  EXPECT_TRUE(fs::exists(Out("as-is", "manifest.json"))) << lastStderr;
  auto calls = runtime->Calls();
  // Entry 0 is the loading of the model, so the first synthesis is entry 1. The size has to be
  // checked before it is read.
  ASSERT_GE(calls.size(), 2u);
  // The model gets the caller's own path and not a prepared copy in the temporary folder.
  EXPECT_EQ(calls[1]["promptWav"], unreadable);
  EXPECT_EQ(TempLeft(), "");
}

// Older runtimes lack the legacy setuptools resource module; the worker's replacement must
// answer the lookups the model package makes.
TEST_F(TTSWorkerScript, TheResourceModuleReplacementAnswersLookups) {
  // The probe loads the worker by its path as a module named "worker", not as the main program,
  // and calls just the one function. The import of pkg_resources has to come after that call,
  // since before it the blocked entry would make the import fail.
  quarnel::testing::WriteFileOrDie(tmp.Sub("probe.py"), R"(import sys, importlib.util
sys.modules["pkg_resources"] = None  # importing it now fails, as where it is missing
spec = importlib.util.spec_from_file_location("worker", sys.argv[1])
worker = importlib.util.module_from_spec(spec)
spec.loader.exec_module(worker)
worker.ensure_pkg_resources_compat()
import pkg_resources as p
print(p.get_distribution("Typing_Extensions").key)
print(p.Requirement.parse("numpy>=1.2; python_version>'3'").name, [r.name for r in p.parse_requirements("a==1\n# c\nb[x]>2")])
print(p.parse_version("1.10") > p.parse_version("1.9"), p.resource_exists("json", "decoder.py"))
print(len(p.working_set) > 0, isinstance(list(p.iter_entry_points("console_scripts")), list))
try:
    p.get_distribution("no-such-distribution")
except p.DistributionNotFound:
    print("not found")
)");
  // The name is brought to lower case with a hyphen. The requirement loses its version and its
  // marker, the comment line is skipped, and "b[x]>2" gives plain b. Versions compare by number,
  // so 1.10 is above 1.9, which a comparison of text would get wrong.
  EXPECT_EQ(SpeechRuntime::Run(shq(ttsPythonPath(f.root)) + " " + shq(tmp.Sub("probe.py")) + " " +
                               shq(ttsWorkerPath(f.root))),
            "typing-extensions\nnumpy ['a', 'b']\nTrue True\nTrue True\nnot found\n");
}

// The worker as the provider starts it, serving jobs of the "tts" queue.
TEST_F(TTSWorkerScript, TheProviderStartsTheRealWorkerAndKeepsItForTheNextRequest) {
  canvasConnectorManager& m = f.Make();
  canvasTTSProvider p(m, true);
  ASSERT_TRUE(p.startWorker(CancelToken())) << "the worker did not start";
  EXPECT_EQ(p.device(), "cpu");
  // Remembered so that the loop can show, after each job, that the same process is still serving.
  const int pid = p.workerPID();
  for (const std::string job : {"job-1", "job-2"}) {
    // Shared with the job, which fills it in when the queue runs it. It starts as a failure, so a
    // job that ended without calling the worker cannot pass for a success.
    auto result = std::make_shared<Result<json>>(Fail("not run"));
    json request = Request(job, {{"formats", {"wav", "mp3", "flac"}}});
    auto started = m.jobs().StartWithQueue(
        "tts", "tts", "queued for worker",
        [&p, result, request](const CancelToken& ctx, const canvasConnectorJobHandle& h) -> canvasConnectorJobResult {
          *result = p.executeWorker(ctx, request, h);
          canvasConnectorJobResult r;
          // Passes the worker's error on to the job, so that the job itself ends as failed.
          if (!*result) r.status = Fail(result->error());
          return r;
        },
        "canvas-1");
    ASSERT_TRUE(mcp::testing::WaitUntil(
        [&] {
          // A job that cannot be found counts as not finished, so the wait goes on until the time
          // limit instead of passing early.
          auto j = m.jobs().Get("tts", "", started.ID);
          return j && !j->unfinished();
        },
        300s));
    ASSERT_TRUE(result->has_value()) << result->error().text();
    // The same seven files as in the run by hand, with the manifest last at index 6.
    ASSERT_EQ((*result)->size(), 7u) << (*result)->dump();
    EXPECT_EQ((**result)[6]["path"], "media/tts/" + job + "/manifest.json");
    EXPECT_TRUE(fs::exists(Out(job, "speech.mp3")));
    EXPECT_EQ(p.workerPID(), pid);
  }
  // Closing has to succeed too, after both jobs have gone through the one process.
  ASSERT_TRUE(p.closeWorker());
}

}  // namespace
}  // namespace quarnel::connectors

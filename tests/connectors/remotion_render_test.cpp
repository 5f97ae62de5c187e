// Compositions lists and render jobs of the video connector: the request checks, the output
// types and entry files, and the bridge protocol, with stub bridge scripts run by the tests'
// Node in place of the carried bridge (which needs the Remotion packages).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "base/spawn.h"
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/remotion/remotion_render.h"
#include "remotion_fixture.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::DepsFixture;
using testing::finishedJob;
using testing::waitUntil;
namespace fs = std::filesystem;

// Each row gives codec, image format, still flag, then the expected extension and MIME type. For a
// still the codec is ignored, so av1 passes there and is refused for video below. An image format
// such as webp falls back to png at this level, while renderStart rejects unsupported formats with
// its own check.
TEST(RemotionRender, OutputTypes) {
  const std::vector<std::tuple<std::string, std::string, bool, std::string, std::string>> cases = {
      {"h264", "", false, "mp4", "video/mp4"},    {"h265", "", false, "mp4", "video/mp4"},
      {"vp8", "", false, "webm", "video/webm"},   {"vp9", "", false, "webm", "video/webm"},
      {"gif", "", false, "gif", "image/gif"},     {"prores", "", false, "mov", "video/quicktime"},
      {"mp3", "", false, "mp3", "audio/mpeg"},    {"wav", "", false, "wav", "audio/wav"},
      {"aac", "", false, "aac", "audio/aac"},     {"av1", "jpeg", true, "jpg", "image/jpeg"},
      {"", "png", true, "png", "image/png"},      {"", "webp", true, "png", "image/png"},
  };
  for (const auto& [codec, format, still, ext, mime] : cases) {
    auto t = canvasRemotionOutputType(codec, format, still);
    ASSERT_TRUE(t) << codec;
    EXPECT_EQ(t->first, ext) << codec;
    EXPECT_EQ(t->second, mime) << codec;
  }
  auto bad = canvasRemotionOutputType("av1", "", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "不支持的 codec: av1");
}

// The entry is resolved against the project folder and must be an existing regular file inside it.
// Empty and blank values choose src/index.ts, and a folder gives the same error as a missing file.
TEST(RemotionRender, EntryFiles) {
  TempDir d;
  const std::string project = d.Sub("p");
  WriteFileOrDie(project + "/src/index.ts", "x");
  WriteFileOrDie(project + "/src/Other.tsx", "x");
  WriteFileOrDie(d.Sub("outside.ts"), "x");
  // The target exists and is a file, so the refusal can only come from where the link leads, not
  // from a failed lookup.
  fs::create_symlink(d.Sub("outside.ts"), project + "/src/link.ts");
  EXPECT_EQ(*remotionEntry(project, ""), project + "/src/index.ts");
  EXPECT_EQ(*remotionEntry(project, "  "), project + "/src/index.ts");
  EXPECT_EQ(*remotionEntry(project, "src/Other.tsx"), project + "/src/Other.tsx");
  for (const std::string bad : {"src", "src/missing.ts"}) {
    auto r = remotionEntry(project, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "Remotion entryPoint 不存在");
  }
  EXPECT_FALSE(remotionEntry(project, "../x"));
  auto link = remotionEntry(project, "src/link.ts");
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().HasCode("SYMLINK_OUTSIDE_PROJECT")) << link.error().text();
}

// A Remotion project with a stub bridge over the active bridge path, the tests' Node and a
// browser file in the runtime.
struct RenderFixture : DepsFixture {
  // Keeps what WithNode() returned. Tests that launch a bridge pass it to REQUIRE_COMPONENT first;
  // the one that only checks requests does not need Node.
  std::string why;
  // The grace period is the time a cancelled bridge has between SIGTERM and the forced kill. The
  // cancel test shortens it to keep its run brief.
  explicit RenderFixture(std::chrono::milliseconds grace = std::chrono::milliseconds(2000))
      : DepsFixture(canvasRemotionProviderOptions{grace}) {
    why = WithNode();
    WriteFileOrDie(project + "/src/index.ts", "export {};\n");
    WriteFileOrDie(project + "/package.json", "{}");
    const std::string npm = remotionNPMPrefixDir(mf.root);
    WriteFileOrDie(npm + "/browser/chrome", "elf");
    // The path is relative to the npm prefix and ends in a newline. The environment check below
    // expects it joined and trimmed, ending in /browser/chrome. The stubs never start this file,
    // so its content does not matter.
    WriteFileOrDie(npm + "/browser-path.txt", "browser/chrome\n");
  }
  // Replaces the script in place, so a test can call it again between launches, as the protocol
  // test does for each case.
  void Bridge(const std::string& script) { WriteFileOrDie(remotionActiveBridgePath(mf.root), script); }
};

// Records its input and environment beside the project, reports progress among noise, and
// writes the output file.
constexpr const char* kRenderingBridge = R"JS(
import {readFileSync, writeFileSync} from 'node:fs';
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
writeFileSync('seen-input.json', JSON.stringify(input));
writeFileSync('seen-env.json', JSON.stringify(process.env));
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
say({type: 'progress', progress: 0.1, stage: 'bundling'});
process.stdout.write('not json at all\n[1,2]\n');
if (input.action === 'compositions') {
  say({type: 'result', compositions: [{id: 'First'}]});
  say({type: 'result', compositions: [{id: 'Main', width: 320}]});
} else {
  writeFileSync(input.output, 'media:' + input.codec);
  say({type: 'progress', progress: 1, stage: 'completed'});
  say({type: 'result', output: input.output});
}
)JS";

// Runs the same stub for a listing and for renders, and reads back from seen-input.json and
// seen-env.json what the provider sent. The stub writes those names without a folder, so finding
// them in the project also proves that the bridge runs with the project as its working directory.
TEST(RemotionRender, RenderJobsWriteTheirOutputAndCompositionsTakeTheLastResult) {
  RenderFixture f;
  REQUIRE_COMPONENT(f.why);
  f.Bridge(kRenderingBridge);
  // Both variables have to be set before the first launch. The lower-case one checks that the
  // prefix is filtered in any letter case, which is why the loop below upper-cases each key.
  ScopedEnv secret("QUARNEL_TEST_SECRET", "x");
  ScopedEnv lower("quarnel_test_lower", "x");

  auto list = f.provider->compositionsList({}, f.ctx, "", "", json{{"title", "hi"}});
  ASSERT_TRUE(list) << list.error().text();
  // The stub sends two results and the second one wins. Lines that are not JSON, or are JSON but
  // not an object, are passed over. An ordered_json comparison also looks at key order, so id must
  // stay ahead of width.
  EXPECT_EQ((*list)["compositions"], ordered_json::parse(R"([{"id": "Main", "width": 320}])"));
  EXPECT_EQ((*list)["ok"], true);
  EXPECT_EQ((*list)["projectDirectory"], "video/remotion");
  auto seen = json::parse(ReadFileOrEmpty(f.project + "/seen-input.json"));
  // The whole object is compared, so an extra field in a compositions request would fail the test.
  // The empty entry argument arrives as an absolute path to the default file.
  EXPECT_EQ(seen, (json{{"action", "compositions"}, {"entryPoint", f.project + "/src/index.ts"}, {"inputProps", {{"title", "hi"}}}}));
  auto env = json::parse(ReadFileOrEmpty(f.project + "/seen-env.json"));
  for (const auto& [key, value] : env.items()) EXPECT_FALSE(ToUpper(key).starts_with("QUARNEL_")) << key;
  // Indexing a missing key would give null, which does not equal "". The variable must therefore
  // be set, but empty.
  EXPECT_EQ(env["REMOTION_EXTRA_NODE_MODULES"], "");
  EXPECT_EQ(env["BROWSER"], "none");
  EXPECT_EQ(env["REMOTION_BROWSER_EXECUTABLE"], remotionNPMPrefixDir(f.mf.root) + "/browser/chrome");
  EXPECT_EQ(env["NODE_PATH"], remotionNodeModulesDir(f.mf.root));
  // The request reaches the bridge through a file in the project folder, and it must be deleted
  // once the run is over.
  for (const auto& e : fs::directory_iterator(f.project)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".remotion-input-")) << e.path();
  }

  // A project prefix joins the module path.
  fs::create_directories(remotionProjectNodeModulesDir(f.mf.root, f.project));
  ASSERT_TRUE(f.provider->compositionsList({}, f.ctx, "", "", json()));
  env = json::parse(ReadFileOrEmpty(f.project + "/seen-env.json"));
  EXPECT_EQ(env["REMOTION_EXTRA_NODE_MODULES"], remotionProjectNodeModulesDir(f.mf.root, f.project));
  // The shared modules come first in the search path, ahead of those of the project.
  EXPECT_EQ(env["NODE_PATH"],
            remotionNodeModulesDir(f.mf.root) + ":" + remotionProjectNodeModulesDir(f.mf.root, f.project));

  struct Case {
    std::string codec, imageFormat;
    bool still;
    std::string file, kind, mime;
  };
  // An empty codec renders mp4, and " H264 " is trimmed and lower-cased to the same result. A
  // still defaults to png, JPEG becomes the extension jpg, and av1 does no harm because a still
  // ignores the codec.
  const std::vector<Case> cases = {
      {"", "", false, "render.mp4", "video", "video/mp4"},
      {" H264 ", "", false, "render.mp4", "video", "video/mp4"},
      {"gif", "", false, "render.gif", "image", "image/gif"},
      {"mp3", "", false, "render.mp3", "audio", "audio/mpeg"},
      {"", "JPEG", true, "render.jpg", "image", "image/jpeg"},
      {"av1", "", true, "render.png", "image", "image/png"},
  };
  for (const auto& c : cases) {
    canvasRemotionRenderRequest request;
    request.CompositionID = "Main";
    request.Codec = c.codec;
    request.ImageFormat = c.imageFormat;
    auto job = f.provider->renderStart(f.ctx, request, c.still);
    ASSERT_TRUE(job) << job.error().text();
    // Waiting for the end here matters twice: the output can then be inspected, and the next job
    // cannot overwrite seen-input.json before it is read.
    auto done = finishedJob(*f.provider, job->ID);
    ASSERT_EQ(done.State, "succeeded") << c.file << (done.Error ? done.Error->Message : "");
    const std::string rel = "video/remotion/output/" + job->ID + "/" + c.file;
    ASSERT_EQ(done.Outputs.size(), 1u);
    EXPECT_EQ(done.Outputs[0].Path, rel);
    EXPECT_EQ(done.Outputs[0].Kind, c.kind) << c.file;
    EXPECT_EQ(done.Outputs[0].MimeType, c.mime) << c.file;
    // The stub writes "media:" and the codec, so the length differs between codecs and the
    // recorded size must come from the actual file.
    EXPECT_EQ(done.Outputs[0].Size, static_cast<int64_t>(ReadFileOrEmpty(f.canvas + "/" + rel).size()));
    // The temporary file keeps the output's extension, which the real renderer insists on.
    const std::string temp = f.canvas + "/video/remotion/output/" + job->ID + "/render.tmp" +
                             fs::path(c.file).extension().string();
    // The bridge was told to write render.tmp.mp4 or the like, and the listed output is
    // render.mp4. A temporary file still present would mean it was copied, not moved, into place.
    EXPECT_FALSE(fs::exists(temp));
    seen = json::parse(ReadFileOrEmpty(f.project + "/seen-input.json"));
    EXPECT_EQ(seen["still"], c.still);
    EXPECT_EQ(seen["compositionId"], "Main");
    // The two unset options travel differently: concurrency is sent as null, while frame is left
    // out altogether.
    EXPECT_TRUE(seen["concurrency"].is_null());
    EXPECT_FALSE(seen.contains("frame"));
    EXPECT_EQ(seen["output"], temp);
  }
  canvasRemotionRenderRequest framed;
  framed.CompositionID = "Main";
  // Frame 0 is a real request for the first frame. Treating zero as unset would drop the field, as
  // in the loop above.
  framed.Frame = 0;
  framed.Concurrency = "50%";
  auto job = f.provider->renderStart(f.ctx, framed, true);
  ASSERT_TRUE(job);
  EXPECT_EQ(finishedJob(*f.provider, job->ID).State, "succeeded");
  seen = json::parse(ReadFileOrEmpty(f.project + "/seen-input.json"));
  EXPECT_EQ(seen["frame"], 0);
  EXPECT_EQ(seen["concurrency"], "50%");
}

TEST(RemotionRender, RequestsAreCheckedBeforeAnyJob) {
  RenderFixture f;
  struct Case {
    std::string composition, codec, imageFormat, entry;
    bool still;
    std::string message;
  };
  // All four rows must fail inside renderStart itself. A blank composition counts as empty, and
  // "jpg" is no valid format name even though a jpeg still gets the extension jpg.
  const std::vector<Case> cases = {
      {" ", "", "", "", false, "compositionId 不能为空"},
      {"Main", "av1", "", "", false, "不支持的 codec: av1"},
      {"Main", "", "jpg", "", true, "imageFormat 仅支持 png 或 jpeg"},
      {"Main", "", "", "src/missing.ts", false, "Remotion entryPoint 不存在"},
  };
  for (const auto& c : cases) {
    canvasRemotionRenderRequest request;
    request.CompositionID = c.composition;
    request.Codec = c.codec;
    request.ImageFormat = c.imageFormat;
    request.EntryPoint = c.entry;
    auto r = f.provider->renderStart(f.ctx, request, c.still);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().text(), c.message);
  }
  // A refused request leaves no record at all, not even a failed job.
  EXPECT_TRUE(f.provider->jobs().List("remotion", "c1", 0).empty());
}

TEST(RemotionRender, BridgeProtocolFaults) {
  RenderFixture f;
  REQUIRE_COMPONENT(f.why);
  struct Case {
    std::string name, script, message;  // an empty message: success with `result`
    std::string result;
  };
  // The first script prints an escaped newline, which decodes to a real one, and then stays alive
  // for 60 seconds, so waiting for its exit would stall the test. Error output is trimmed, and a
  // silent bridge is reported by exit status. After a line of 5,242,880 characters later results
  // are ignored, so n stays 1. Both streams exceed what a pipe holds, so each must be drained or
  // the bridge would block.
  const std::vector<Case> cases = {
      {"error line", "console.log('{\"type\":\"error\",\"error\":\"boom\\\\n  at x\"}'); setTimeout(() => {}, 60000);",
       "boom\n  at x", ""},
      {"stderr only", "console.error('  broken stuff  '); process.exit(1);", "broken stuff", ""},
      {"silent failure", "process.exit(3);", "exit status 3", ""},
      {"over-long line",
       "process.stdout.write('{\"type\":\"result\",\"result\":{\"n\":1}}\\n' + 'x'.repeat(5 << 20) + '\\n'"
       " + '{\"type\":\"result\",\"result\":{\"n\":2}}\\n'); console.error('e'.repeat(5 << 20));",
       "", R"({"n":1})"},
      {"nested result", "console.log(JSON.stringify({type: 'result', result: {a: [1]}}));", "", R"({"a":[1]})"},
  };
  for (const auto& c : cases) {
    f.Bridge(c.script);
    auto r = f.provider->compositionsList({}, f.ctx, "", "", json());
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      json want = json::parse(c.result);
      // Only the expected keys are compared, because the response also carries fields of its own
      // such as ok. A nested result is looked up at the top level, so its fields have been lifted
      // there.
      for (const auto& [k, v] : want.items()) EXPECT_EQ(json::parse((*r)[k].dump()), v) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.message) << c.name;
    auto ce = asCanvasConnectorError(r.error());
    ASSERT_TRUE(ce) << c.name;
    EXPECT_EQ(ce->Code, "RENDER_FAILED");
    // All three kinds of failure, whether reported, printed or silent, share one code and are
    // marked recoverable.
    EXPECT_TRUE(ce->Recoverable);
  }
}

// The stub handles SIGTERM by writing a file and then carries on, since a Node process with its
// own handler no longer exits on that signal. Only the kill after the grace period can end it.
TEST(RemotionRender, CancelledRenderIsTerminatedThenKilled) {
  RenderFixture f(std::chrono::milliseconds(300));
  REQUIRE_COMPONENT(f.why);
  f.Bridge(R"JS(
import {readFileSync, writeFileSync} from 'node:fs';
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
process.on('SIGTERM', () => writeFileSync('got-term', 'x'));
writeFileSync(input.output, 'partial');
writeFileSync('bridge.pid', String(process.pid));
setInterval(() => {}, 1000);
)JS");
  canvasRemotionRenderRequest request;
  request.CompositionID = "Main";
  auto job = f.provider->renderStart(f.ctx, request, false);
  ASSERT_TRUE(job);
  // The pid file is written last, after the handler is installed and the partial output exists, so
  // its arrival means the stub is ready to be cancelled. Waiting for content, not just for the
  // file, keeps stoi from throwing on an empty string.
  ASSERT_TRUE(waitUntil([&] { return !ReadFileOrEmpty(f.project + "/bridge.pid").empty(); }, std::chrono::seconds(60)));
  const int pid = std::stoi(ReadFileOrEmpty(f.project + "/bridge.pid"));
  EXPECT_TRUE(f.provider->jobs().Cancel("remotion", "c1", job->ID));
  auto done = finishedJob(*f.provider, job->ID);
  EXPECT_EQ(done.State, "canceled");
  EXPECT_TRUE(fs::exists(f.project + "/got-term"));
  // Signal 0 only asks whether the process exists. An unreaped child would still answer, so a
  // failure here means the bridge was both killed and waited for.
  EXPECT_NE(::kill(pid, 0), 0);
  // Neither the partial file nor a finished output may remain, so a cancelled job cannot be
  // mistaken for a rendered one.
  EXPECT_FALSE(fs::exists(f.project + "/output/" + job->ID + "/render.tmp.mp4"));
  EXPECT_FALSE(fs::exists(f.project + "/output/" + job->ID + "/render.mp4"));
}

TEST(RemotionRender, CloseCancelsJobsAndKillsPreviews) {
  RenderFixture f;
  REQUIRE_COMPONENT(f.why);
  // This bridge never reports or exits, so a started job stays running until Close ends it.
  f.Bridge("setInterval(() => {}, 1000);");
  std::vector<proc::Child> studios;
  for (const char* canvas : {"c1", "c2"}) {
    proc::SpawnOptions o;
    o.path = "/bin/sleep";
    o.argv = {"/bin/sleep", "600"};
    o.stdout_mode = o.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(o);
    ASSERT_TRUE(child);
    // The provider receives just the pid. The Child object stays in studios, so the test remains
    // the parent that reaps the process and can read how it died.
    f.provider->trackPreview(canvas, {child->pid()});
    studios.push_back(std::move(*child));
  }
  canvasRemotionRenderRequest request;
  request.CompositionID = "Main";
  auto running = f.provider->renderStart(f.ctx, request, false);
  auto queued = f.provider->renderStart(f.ctx, request, false);
  ASSERT_TRUE(running && queued);
  // Without this wait Close might find two jobs that have not started, and the path that stops a
  // live bridge would go untested.
  ASSERT_TRUE(waitUntil([&] { return f.provider->jobs().Get("remotion", "c1", running->ID)->State == "running"; },
                        std::chrono::seconds(60)));
  EXPECT_TRUE(f.provider->Close());
  for (auto& studio : studios) {
    // Wait blocks until the process ends, so a preview that Close overlooked would hold the test
    // for up to 600 seconds.
    auto ended = studio.Wait();
    ASSERT_TRUE(ended);
    // sleep would die of a SIGTERM, so seeing SIGKILL shows that previews get no grace period,
    // unlike renders.
    EXPECT_EQ(ended->signal, SIGKILL);
  }
  EXPECT_FALSE(f.provider->previewRunning("c1"));
  // Job records can still be read after Close, and the job submitted second must end as canceled
  // too, not stay waiting.
  EXPECT_EQ(finishedJob(*f.provider, running->ID).State, "canceled");
  EXPECT_EQ(finishedJob(*f.provider, queued->ID).State, "canceled");
}

}  // namespace
}  // namespace quarnel::connectors

// 3D-model and video tasks: the readers of provider replies, and create, poll and cancel
// against the fake provider with real result files.
#include <filesystem>

#include "base/encoding.h"
#include "base/process.h"
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

// Checks 3D-model and video generation tasks at two levels. The first test hands JSON text
// straight to the reply readers; the others make whole create, poll and cancel calls through the
// bridge. The fixture gives each feature its own provider entry, key and permission and opens the
// session those calls pass in. A test scripts the fake provider's replies before the calls that
// use them, then compares the recorded requests, the stored result files, the provider's saved
// status and the usage log.
TEST(TaskReplies, ParsingTable) {
  // Passed in as the creation time for replies that carry none. A created_at in the reply wins and
  // is kept as plain text, so "yesterday" comes back unparsed.
  const std::string now = "2026-03-01T09:00:00Z";
  struct Case {
    std::string reply;
    std::string id, status;
    int64_t progress;
    std::string createdAt;
  };
  // The id may sit at the top, inside "data", or in the first element of a "data" list, and the
  // top level wins: "top" beats "inner". A missing or blank status reads as "submitted". Progress
  // is cut to a whole number, so "37" and 37.9 both give 37 and "x" gives 0. A numeric id turns
  // into text.
  const std::vector<Case> cases = {
      {R"({"data":{"id":42,"state":"queued"}})", "42", "queued", 0, now},
      {R"({"data":[{"task_id":"t-1"}]})", "t-1", "submitted", 0, now},
      {R"({"taskId":"top","status":"running","data":{"id":"inner"}})", "top", "running", 0, now},
      {R"({"id":"a","progress":"37","created_at":"yesterday"})", "a", "submitted", 37, "yesterday"},
      {R"({"id":"a","progress":37.9})", "a", "submitted", 37, now},
      {R"({"id":"a","progress":"x","status":"  "})", "a", "submitted", 0, now},
      {R"({"id":1.5})", "1.5", "submitted", 0, now},
      {R"([1,2])", "", "submitted", 0, now},
  };
  for (const auto& tc : cases) {
    // The reader returns a plain task, not a result that could hold an error. Even `[1,2]` yields
    // a task with an empty id, so a caller has to look at the id itself.
    auto t = parseModel3DTask(json::parse(tc.reply), now);
    EXPECT_EQ(t.taskId, tc.id) << tc.reply;
    EXPECT_EQ(t.status, tc.status) << tc.reply;
    EXPECT_EQ(t.progress, tc.progress) << tc.reply;
    EXPECT_EQ(t.createdAt, tc.createdAt) << tc.reply;
  }

  struct Word {
    std::string status;
    bool succeeded, failed;
  };
  // Both checks trim and ignore case. A word for which both are false, such as "processing" or
  // "queued", means the task is still under way, so a poller must not read "not succeeded" as
  // "failed".
  for (const auto& w : std::vector<Word>{{" Completed ", true, false},
                                         {"processing", false, false},
                                         {"queued", false, false},
                                         {"CANCELLED", false, true},
                                         {"rejected", false, true},
                                         {"DONE", true, false}}) {
    EXPECT_EQ(aiTaskSucceeded(w.status), w.succeeded) << w.status;
    EXPECT_EQ(aiTaskFailed(w.status), w.failed) << w.status;
  }

  // "state" is accepted where "status" is missing, and its letter case is kept. An error with both
  // parts is shown as code, colon, message: "E1: stopped".
  auto s = parseVideoTaskStatus(json::parse(R"({"state":"CANCELLED","error":{"code":"E1","message":"stopped"}})"));
  EXPECT_EQ(s.status, "CANCELLED");
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "E1");
  EXPECT_EQ(aiErrorMessage(aiTaskStatusError(s.error)), "E1: stopped");
  // A plain-text "error" does not make an error by itself, as the check on `{"error":"plain"}`
  // below shows. Here error_message and error_code do: the number 7 becomes "7", and "m" is the
  // message rather than "plain".
  s = parseVideoTaskStatus(json::parse(R"({"error":"plain","error_message":"m","error_code":7})"));
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "7");
  EXPECT_EQ(s.error->message, "m");
  EXPECT_FALSE(parseVideoTaskStatus(json::parse(R"({"error":"plain"})")).error);
  // A failed task that gives no details still gets a fixed message, so the error text is not
  // blank.
  EXPECT_EQ(aiErrorMessage(aiTaskStatusError(std::nullopt)), "媒体生成任务失败");
  // A result object is read even when empty; "output" stands in for "result".
  auto m = parseModel3DTaskStatus(json::parse(R"({"data":{"id":"x","output":{"model_url":"u","size":"12"}}})"));
  // "model_url" fills the same field as "url", and the size is read from the text "12" as the
  // number 12.
  ASSERT_TRUE(m.result);
  EXPECT_EQ(m.result->url, "u");
  EXPECT_EQ(m.result->fileSizeBytes, 12);
  EXPECT_TRUE(parseModel3DTaskStatus(json::parse(R"({"result":{}})")).result);
  // What counts is the type of "result": an object sets the field, even an empty one, while a
  // string leaves it unset.
  EXPECT_FALSE(parseModel3DTaskStatus(json::parse(R"({"result":"x"})")).result);

  // The stated format is tried first, trimmed, lower-cased and given a dot if it has none, so "
  // GLB " beats the .obj in the URL. Without a format the extension comes from the URL's path,
  // with the query ignored. If neither has one the answer is "", and the caller must find the type
  // another way.
  EXPECT_EQ(model3DExtension(" GLB ", "http://h/a.obj"), ".glb");
  EXPECT_EQ(model3DExtension(".Obj", ""), ".obj");
  EXPECT_EQ(model3DExtension("", "http://h/dir/a.OBJ?x=1"), ".obj");
  EXPECT_EQ(model3DExtension("", "http://h/a"), "");
}

// Runs a program to its end; its output, or "" with a test failure.
std::string run(const std::string& program, std::vector<std::string> args) {
  ProcessOptions o;
  o.program = program;
  o.args = std::move(args);
  auto out = RunProcessOutput(o);
  // EXPECT is used because a gtest ASSERT needs a function that returns void. The streamed text,
  // including `error()`, is evaluated only when the check fails.
  EXPECT_TRUE(out.status) << program << ": " << out.status.error().text() << out.output;
  return out.output;
}

// A minimal binary glTF: header and an empty JSON chunk.
std::string minimalGLB() {
  // This text is 27 bytes long. Binary glTF wants chunks aligned to 4 bytes and JSON chunks padded
  // with spaces, so the loop below adds one and makes it 28.
  std::string jsonChunk = R"({"asset":{"version":"2.0"}})";
  while (jsonChunk.size() % 4 != 0) jsonChunk.push_back(' ');
  // Copies the integer's bytes in host order. The format stores little-endian integers, so the
  // result matches it on a little-endian machine.
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // The third field is the length of the whole file: 12 bytes of file header, 8 of chunk header
  // and 28 of JSON make 48.
  std::string out = "glTF" + u32(2) + u32(static_cast<uint32_t>(12 + 8 + jsonChunk.size()));
  out += u32(static_cast<uint32_t>(jsonChunk.size())) + "JSON" + jsonChunk;
  return out;
}

// Holds what the task tests share: two providers, "fake-3d" and "fake-video", and a session of
// demo.app that is allowed to use both features.
class TaskTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the lines below would go on with a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    EditConfig([&](AIBridgeConfig& c) {
      for (const char* f : {"ai.model3d.generate", "ai.video.generate"}) {
        // Taken by value, so the new id is set on a copy and the "fake" entry stays as it was.
        // Separate entries also keep the recorded status of 3D calls apart from that of video
        // calls.
        AIBridgeProvider p = *c.provider("fake");
        // Index 3 is the first letter after "ai.": 'm' in "ai.model3d.generate" gives "fake-3d",
        // and 'v' in "ai.video.generate" gives "fake-video".
        p.id = std::string("fake-") + (f[3] == 'm' ? "3d" : "video");
        c.providers.push_back(p);
        auto& m = c.featureMapping[f];
        m.enabled = true;
        m.providerId = p.id;
        m.model = "gen-1";
      }
    });
    ASSERT_TRUE(bridge->SetProviderKey("fake-3d", "k"));
    ASSERT_TRUE(bridge->SetProviderKey("fake-video", "k"));
    InstallApp("demo.app", "Demo", {"ai.model3d.generate", "ai.video.generate"});
    ASSERT_TRUE(bridge->SetAppPermission("demo.app", "ai.model3d.generate", "allow"));
    ASSERT_TRUE(bridge->SetAppPermission("demo.app", "ai.video.generate", "allow"));
    session = bridge->StartSession("demo.app");
  }

  // Result URLs must be absolute and name the port the fake server is listening on, so they are
  // put together at run time.
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(fake.port()) + path; }
  // Reads the configuration again, so a test sees what the last call wrote to it. The provider is
  // copied out because `cfg` ends with this function. The id must exist, since the lookup is
  // dereferenced unchecked.
  AIBridgeProvider stored(const std::string& id) {
    auto cfg = bridge->readConfig();
    return *cfg->provider(id);
  }

  std::string session;
};

// Follows one task through its life: create, a poll while it runs, the poll that downloads the
// result, and a repeated poll that finds the file already stored.
TEST_F(TaskTest, ModelTaskFromCreateToStoredFile) {
  fake.Script(json::array({{{"json", {{"data", {{"id", 42}, {"state", "queued"}}}}}}}));
  Model3DGenerateRequest req;
  req.prompt = " a teapot ";
  // The spaces around the format and prompt are trimmed and the blank mode is left out of the
  // request. The exact body compared below shows both.
  req.outputFormat = " glb ";
  req.mode = "  ";
  auto task = bridge->Model3DGenerate(CancelToken(), session, req);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->taskId, "42");
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->createdAt, "2026-03-01T09:00:00Z");
  // The comparison is on exact text, so it fixes the key order too. A progress of 0 and the absent
  // result and error are not written.
  EXPECT_EQ(toJSON(*task).dump(), R"({"taskId":"42","status":"queued","createdAt":"2026-03-01T09:00:00Z"})");
  EXPECT_EQ(fake.Requests().back()["body"].get<std::string>(),
            R"({"model":"gen-1","prompt":"a teapot","output_format":"glb"})");

  // Running, then completed with a result URL.
  const std::string glb = minimalGLB();
  // The first poll takes the first reply. The second takes the next one plus the file served at
  // /files/model. The third takes the last reply and needs no file.
  fake.Script(json::array({
      {{"json", {{"status", "processing"}, {"progress", "37"}}}},
      {{"json", {{"data", {{"status", " Completed "}, {"result", {{"url", url("/files/model")}, {"format", "GLB"}}}}}}}},
      {{"forPath", "/files/model"}, {"bodyBase64", Base64Encode(glb)}},
      {{"json", {{"data", {{"status", "completed"}, {"result", {{"url", url("/files/model")}, {"format", "GLB"}}}}}}}},
  }));
  auto running = bridge->Model3DGetTask(CancelToken(), session, "42");
  ASSERT_TRUE(running) << running.error().text();
  EXPECT_EQ(running->status, "processing");
  EXPECT_EQ(running->progress, 37);
  // The reply had no id, so the task carries the one the caller asked for.
  EXPECT_EQ(running->taskId, "42");
  EXPECT_EQ(fake.Requests().back()["path"], "/v1/model3d/generations/42");

  auto done = bridge->Model3DGetTask(CancelToken(), session, "42");
  ASSERT_TRUE(done) << done.error().text();
  // The status is trimmed but its letter case is kept, so code that compares it must ignore case,
  // as aiTaskSucceeded does.
  EXPECT_EQ(done->status, "Completed");
  ASSERT_TRUE(done->result);
  const std::string path = done->result->localPath;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), base.Sub("ai_bridge/generated/demo.app/models3d"));
  // The name is worked out from the task id and the result URL alone. The same pair gives the same
  // name, which is how a later poll can find the stored file.
  EXPECT_EQ(std::filesystem::path(path).filename().string(),
            deterministicGeneratedName({"42", url("/files/model")}) + ".glb");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(path).substr(0, 4), "glTF");
  // The reply states no size, so the 48 bytes come from the file itself. The format "GLB", in
  // contrast, is passed on as the provider wrote it.
  EXPECT_EQ(done->result->fileSizeBytes, static_cast<int64_t>(glb.size()));
  EXPECT_EQ(done->result->format, "GLB");
  EXPECT_EQ(stored("fake-3d").lastStatus, "success");
  EXPECT_EQ(stored("fake-3d").lastVerificationMode, "invocation");

  // A second poll answers the same file without fetching the body again.
  const size_t before = fake.Requests().size();
  auto again = bridge->Model3DGetTask(CancelToken(), session, "42");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->result->localPath, path);
  // One more request is the poll itself; a second download would have made it two.
  EXPECT_EQ(fake.Requests().size(), before + 1);

  // Polls write no usage line; the create wrote one.
  auto logs = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logs);
  EXPECT_EQ(logs->size(), 1u);
}

// Covers how a finished task gets its file type and its file, what happens when there is no usable
// file, and how failed and cancelled tasks are answered.
TEST_F(TaskTest, FinishingResults) {
  const std::string glb = minimalGLB();
  // No format, ".obj" in the URL; no format and no extension: sniffed, ".glb" last.
  fake.Script(json::array({
      {{"json", {{"id", "t1"}, {"status", "done"}, {"result", {{"url", url("/m/a.obj")}}}}}},
      {{"forPath", "/m/a.obj"}, {"body", "v 0 0 0\n"}, {"headers", {{"Content-Type", "text/plain"}}}},
      {{"json", {{"id", "t2"}, {"status", "done"}, {"result", {{"url", url("/m/blob")}}}}}},
      {{"forPath", "/m/blob"}, {"bodyBase64", Base64Encode(glb)}},
  }));
  auto obj = bridge->Model3DGetTask(CancelToken(), session, "t1");
  ASSERT_TRUE(obj) << obj.error().text();
  // The URL's extension decides here, although the file is served as text/plain. The missing
  // format is then filled in from it, without the dot.
  EXPECT_TRUE(obj->result->localPath.ends_with(".obj"));
  EXPECT_EQ(obj->result->format, "obj");
  auto blob = bridge->Model3DGetTask(CancelToken(), session, "t2");
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_TRUE(blob->result->localPath.ends_with(".glb"));

  // A local path inside another app's generated folder is taken as it is; an empty file or a
  // path elsewhere is ignored and the URL is required.
  auto other = writeGeneratedFile(bridge->generatedStore(), "other.app", "models3d", ".glb", glb);
  ASSERT_TRUE(other);
  auto empty = writeGeneratedFile(bridge->generatedStore(), "other.app", "models3d", ".glb", "");
  ASSERT_TRUE(empty);
  fake.Script(json::array({
      {{"json", {{"id", "t3"}, {"status", "success"}, {"result", {{"localPath", *other}}}}}},
      {{"json", {{"id", "t4"}, {"status", "success"}, {"result", {{"localPath", *empty}}}}}},
      {{"json", {{"id", "t5"}, {"status", "success"}}}},
  }));
  const size_t before = fake.Requests().size();
  auto local = bridge->Model3DGetTask(CancelToken(), session, "t3");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->result->localPath, *other);
  // Only the poll was sent: a usable local file means nothing is downloaded.
  EXPECT_EQ(fake.Requests().size(), before + 1);
  auto ignored = bridge->Model3DGetTask(CancelToken(), session, "t4");
  // The zero-byte file is dropped and the reply has no URL, so a task reported as successful still
  // ends in an error. The next poll has no result object at all and gets a different message.
  ASSERT_FALSE(ignored);
  EXPECT_EQ(aiErrorMessage(ignored.error()), "3D生成 查询任务失败：3D 任务已完成，但服务未返回可下载地址");
  auto noResult = bridge->Model3DGetTask(CancelToken(), session, "t5");
  ASSERT_FALSE(noResult);
  EXPECT_EQ(aiErrorMessage(noResult.error()), "3D生成 查询任务失败：3D 任务已完成，但服务未返回结果");

  // A failed task is the poll's answer, and the provider's failure is recorded.
  fake.Script(json::array({{{"json", {{"status", "failed"}, {"error", {{"code", "E9"}, {"message", "no gpu"}}}}}}}));
  auto failed = bridge->Model3DGetTask(CancelToken(), session, "t6");
  // The call succeeds although the task failed: the failure is data in `error`, not an error of
  // the poll. Callers must look at both.
  ASSERT_TRUE(failed) << failed.error().text();
  EXPECT_EQ(failed->taskId, "t6");
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->message, "no gpu");
  EXPECT_EQ(stored("fake-3d").lastStatus, "failed");
  EXPECT_EQ(stored("fake-3d").lastError, "E9: no gpu");

  // Cancel answered 204; a blank id refused.
  fake.Script(json::array({{{"status", 204}}}));
  // 204 has no body, so cancelling must not depend on a JSON reply.
  EXPECT_TRUE(bridge->Model3DCancelTask(CancelToken(), session, "t6"));
  EXPECT_EQ(fake.Requests().back()["method"], "DELETE");
  EXPECT_EQ(fake.Requests().back()["path"], "/v1/model3d/generations/t6");
  auto blank = bridge->Model3DCancelTask(CancelToken(), session, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(aiErrorMessage(blank.error()), "3D生成 取消任务失败：taskId 不能为空");
}

// Takes a real clip through create, poll and download, because the stored file is checked by its
// content and not just by its name.
TEST_F(TaskTest, VideoTaskStoresAnMP4) {
  auto ffmpeg = LookPath("ffmpeg");
  auto ffprobe = LookPath("ffprobe");
  // The text is empty when both tools were found; otherwise it gives the reason for not running
  // the test.
  REQUIRE_COMPONENT(std::string(ffmpeg && ffprobe ? "" : "ffmpeg is not installed"));
  const std::string mp4 = base.Sub("fixture.mp4");
  // A generated test pattern of one second, 64x48 at 5 frames a second: small, but a genuine MP4.
  run(*ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
                "-pix_fmt", "yuv420p", "-y", mp4});
  ASSERT_TRUE(std::filesystem::exists(mp4));

  // Sets a status path of its own for the video feature. `{taskId}` is replaced by the id, so the
  // poll goes to /v1/videos/v-1/status.
  EditConfig([](AIBridgeConfig& c) { c.featureMapping["ai.video.generate"].statusEndpoint = "/videos/{taskId}/status"; });
  ASSERT_TRUE(bridge->SetProviderKey("fake-video", "k"));
  fake.Script(json::array({
      {{"json", {{"task_id", "v-1"}, {"status", "submitted"}}}},
      {{"json", {{"status", "succeeded"}, {"output", {{"video_url", url("/v/result")}}}}}},
      {{"forPath", "/v/result"}, {"bodyFile", mp4}, {"headers", {{"Content-Type", "application/octet-stream"}}}},
  }));
  VideoCreateRequest req;
  req.prompt = "waves";
  req.durationSeconds = 4;
  req.ratio = " 16:9 ";
  auto task = bridge->VideoCreate(CancelToken(), session, req);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->taskId, "v-1");
  EXPECT_EQ(fake.Requests().back()["body"].get<std::string>(),
            R"({"model":"gen-1","prompt":"waves","duration_seconds":4,"ratio":"16:9"})");
  auto done = bridge->VideoGetTask(CancelToken(), session, "v-1");
  ASSERT_TRUE(done) << done.error().text();
  // The download is the last request recorded, so the poll is the one before it.
  EXPECT_EQ(fake.Requests()[fake.Requests().size() - 2]["path"], "/v1/videos/v-1/status");
  ASSERT_TRUE(done->result);
  EXPECT_TRUE(done->result->localPath.ends_with(".mp4")) << done->result->localPath;
  EXPECT_EQ(done->result->mimeType, "video/mp4");
  // ffprobe prints the type of each stream. Finding "video" shows that the stored file can still
  // be read as a video after the download.
  EXPECT_NE(run(*ffprobe, {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                           done->result->localPath})
                .find("video"),
            std::string::npos);
}

// The create uses up the single call allowed that day. The poll is then refused by the same limit,
// even though polls add no usage line of their own.
TEST_F(TaskTest, PollsAfterTheDailyLimit) {
  EditConfig([](AIBridgeConfig& c) { c.limits.perAppDailyCalls = 1; });
  ASSERT_TRUE(bridge->SetProviderKey("fake-3d", "k"));
  fake.Script(json::array({{{"json", {{"id", "t"}}}}}));
  ASSERT_TRUE(bridge->Model3DGenerate(CancelToken(), session, {.prompt = "p"}));
  auto poll = bridge->Model3DGetTask(CancelToken(), session, "t");
  ASSERT_FALSE(poll);
  EXPECT_EQ(poll.error().code(), "AI_LIMIT_EXCEEDED");
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

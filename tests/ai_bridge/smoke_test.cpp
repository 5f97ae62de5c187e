// Trial generations against the fake provider, their timing driven by the fake clock.
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "base/process.h"
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

class SmokeTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    EditConfig([&](AIBridgeConfig& c) {
      for (const char* f : {"ai.image.generate", "ai.model3d.generate", "ai.video.generate"}) {
        AIBridgeProvider p = *c.provider("fake");
        p.id = std::string("fake-") + f;
        c.providers.push_back(p);
        auto& m = c.featureMapping[f];
        m.enabled = true;
        m.providerId = p.id;
        m.model = "gen-1";
      }
    });
    for (const char* f : {"ai.image.generate", "ai.model3d.generate", "ai.video.generate"}) {
      ASSERT_TRUE(bridge->SetProviderKey(std::string("fake-") + f, "k"));
    }
  }

  // Waits (real time, generous) until the trial's view satisfies the predicate; while
  // waiting, each new poll sleep of the trial is let go by moving the clock 2 s.
  template <class Pred>
  AIBridgeSmokeTest WaitFor(const std::string& id, Pred pred, bool advance = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int64_t seen = clock.SleepsStarted();
    for (;;) {
      auto v = bridge->GetFeatureSmokeTest(id);
      EXPECT_TRUE(v);
      if (!v || pred(*v)) return v ? *v : AIBridgeSmokeTest{};
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "trial stuck at " << toJSON(*v).dump();
        return *v;
      }
      if (advance && clock.SleepsStarted() > seen) {
        seen = clock.SleepsStarted();
        clock.Advance(std::chrono::seconds(2));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Waits until the trial has begun a poll sleep beyond the deadline timer's.
  void WaitForPollSleep(int64_t atLeast) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (clock.SleepsStarted() < atLeast && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(clock.SleepsStarted(), atLeast);
  }

  AIBridgeProvider stored(const std::string& id) { return *bridge->readConfig()->provider(id); }

  CancelToken app;
};

TEST_F(SmokeTest, StartsThatCreateNoTrial) {
  auto text = bridge->StartFeatureSmokeTest(app, " ai.text.generate ");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), "AI_BRIDGE_NOT_CONFIGURED");
  EXPECT_EQ(aiErrorMessage(text.error()), "该能力不支持媒体试生成");
  ASSERT_TRUE(bridge->ClearProviderKey("fake-ai.image.generate"));
  auto noKey = bridge->StartFeatureSmokeTest(app, "ai.image.generate");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(aiErrorMessage(noKey.error()), "API Key 未配置");
  EXPECT_TRUE(fake.Requests().empty());
  auto missing = bridge->GetFeatureSmokeTest("ai-smoke-none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(aiErrorMessage(missing.error()), "试生成任务不存在或已过期");
}

TEST_F(SmokeTest, ImageTrialSucceedsAndIsPrunedLater) {
  fake.Script(json::array({{{"json", {{"data", {{{"b64_json", Base64Encode(tinyPNG())}}}}}}}}));
  auto started = bridge->StartFeatureSmokeTest(app, "ai.image.generate");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE(started->id.starts_with("ai-smoke-"));
  json view = json::parse(toJSON(*started).dump());
  EXPECT_FALSE(view.contains("progress"));
  EXPECT_EQ(view["billable"], true);
  EXPECT_EQ(view["status"], "queued");
  EXPECT_EQ(view["messageKey"], "ai.smoke.message.queued");

  auto done = WaitFor(started->id, [](const auto& v) { return aiBridgeSmokeTerminal(v.status); }, false);
  EXPECT_EQ(done.status, "succeeded") << toJSON(done).dump();
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.messageKey, "ai.smoke.message.succeeded");
  EXPECT_EQ(std::filesystem::path(done.resultPath).parent_path(),
            base.Sub("ai_bridge/generated/quarnel-smoke-test/images"));
  EXPECT_EQ(stored("fake-ai.image.generate").lastStatus, "success");
  EXPECT_EQ(stored("fake-ai.image.generate").lastVerificationMode, "smoke");
  json body = json::parse(fake.Requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["size"], "512x512");
  EXPECT_EQ(body["prompt"], "A simple blue circle centered on a clean white background.");
  // The trial is in the usage log under the trials' own app id, before it reads as finished.
  auto logged = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_EQ((*logged)[0].appId, "quarnel-smoke-test");
  EXPECT_EQ((*logged)[0].feature, "ai.image.generate");
  EXPECT_EQ((*logged)[0].provider, "fake-ai.image.generate");
  EXPECT_TRUE((*logged)[0].success);

  // A finished trial is not cancelled; 30 minutes on, the next start prunes it.
  auto cancel = bridge->CancelFeatureSmokeTest(started->id);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, "succeeded");
  clock.Advance(std::chrono::minutes(31));
  fake.Script(json::array({{{"json", {{"data", {{{"b64_json", Base64Encode(tinyPNG())}}}}}}}}));
  auto next = bridge->StartFeatureSmokeTest(app, "ai.image.generate");
  ASSERT_TRUE(next);
  EXPECT_NE(next->id, started->id);
  auto gone = bridge->GetFeatureSmokeTest(started->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(aiErrorMessage(gone.error()), "试生成任务不存在或已过期");
  WaitFor(next->id, [](const auto& v) { return aiBridgeSmokeTerminal(v.status); }, false);
}

TEST_F(SmokeTest, CancellingARunningModelTrial) {
  // The task stays "running" at progress 0 (shown as 5), then 100 (shown as 99).
  fake.Script(json::array({
      {{"json", {{"id", "m-1"}, {"status", "submitted"}}}},
      {{"json", {{"status", "running"}, {"progress", 0}}}},
  }));
  const int64_t sleeps = clock.SleepsStarted();
  auto started = bridge->StartFeatureSmokeTest(app, "ai.model3d.generate");
  ASSERT_TRUE(started) << started.error().text();
  auto again = bridge->StartFeatureSmokeTest(app, "ai.model3d.generate");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, started->id);
  WaitForPollSleep(sleeps + 2);  // the deadline timer and the first poll wait
  auto v = bridge->GetFeatureSmokeTest(started->id);
  EXPECT_EQ(v->status, "running");
  EXPECT_EQ(v->progress, 5);
  EXPECT_EQ(v->messageKey, "ai.smoke.message.model3dRunning");
  fake.Script(json::array({{{"json", {{"status", "running"}, {"progress", 100}}}}}));
  clock.Advance(std::chrono::seconds(2));
  WaitForPollSleep(sleeps + 3);
  EXPECT_EQ(bridge->GetFeatureSmokeTest(started->id)->progress, 99);

  auto canceling = bridge->CancelFeatureSmokeTest(started->id);
  ASSERT_TRUE(canceling);
  EXPECT_EQ(canceling->status, "canceling");
  EXPECT_EQ(canceling->messageKey, "ai.smoke.message.canceling");
  auto done = WaitFor(started->id, [](const auto& t) { return aiBridgeSmokeTerminal(t.status); }, false);
  EXPECT_EQ(done.status, "canceled");
  EXPECT_EQ(done.progress, 0);
  EXPECT_EQ(done.messageKey, "ai.smoke.message.canceled");
  auto reqs = fake.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["method"], "DELETE");
  EXPECT_EQ(reqs.back()["path"], "/v1/model3d/generations/m-1");
  EXPECT_EQ(stored("fake-ai.model3d.generate").lastStatus, "configured");  // the offline check's, no more
}

TEST_F(SmokeTest, CancellingATrialWhoseProviderCallIsInFlight) {
  // The provider holds the image call: the cancel ends the call itself, and the trial reads
  // as canceled (not as a failed provider), leaving the provider's test state alone.
  fake.Script(json::array({{{"forPath", "/v1/images/generations"}, {"delayMs", 600000}}}));
  const size_t before = fake.Requests().size();
  auto started = bridge->StartFeatureSmokeTest(app, "ai.image.generate");
  ASSERT_TRUE(started) << started.error().text();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fake.Requests().size() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(fake.Requests().size(), before);
  const std::string statusBefore = stored("fake-ai.image.generate").lastStatus;
  ASSERT_TRUE(bridge->CancelFeatureSmokeTest(started->id));
  auto done = WaitFor(started->id, [](const auto& t) { return aiBridgeSmokeTerminal(t.status); }, false);
  EXPECT_EQ(done.status, "canceled") << toJSON(done).dump();
  EXPECT_EQ(done.messageKey, "ai.smoke.message.canceled");
  EXPECT_EQ(stored("fake-ai.image.generate").lastStatus, statusBefore);
}

TEST_F(SmokeTest, ATaskThatNeverFinishesTimesOut) {
  fake.Script(json::array({{{"json", {{"id", "m-2"}, {"status", "queued"}}}}}));
  const int64_t sleeps = clock.SleepsStarted();
  auto started = bridge->StartFeatureSmokeTest(app, "ai.model3d.generate");
  ASSERT_TRUE(started);
  WaitForPollSleep(sleeps + 2);
  clock.Advance(std::chrono::minutes(10));
  auto done = WaitFor(started->id, [](const auto& t) { return aiBridgeSmokeTerminal(t.status); }, false);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.errorCode, "AI_TIMEOUT");
  EXPECT_EQ(done.message, "试生成超过 10 分钟，已停止等待");
  EXPECT_EQ(done.messageKey, "ai.smoke.message.timeout");
  EXPECT_EQ(stored("fake-ai.model3d.generate").lastStatus, "failed");
  EXPECT_EQ(stored("fake-ai.model3d.generate").lastError, "试生成超过 10 分钟，已停止等待");
  auto logged = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logged);
  ASSERT_EQ(logged->size(), 1u);
  EXPECT_FALSE((*logged)[0].success);
  EXPECT_EQ((*logged)[0].errorCode, "AI_TIMEOUT");
}

TEST_F(SmokeTest, VideoTrialRunsToAStoredVideo) {
  auto ffmpeg = LookPath("ffmpeg");
  auto ffprobe = LookPath("ffprobe");
  REQUIRE_COMPONENT(std::string(ffmpeg && ffprobe ? "" : "ffmpeg is not installed"));
  const std::string mp4 = base.Sub("fixture.mp4");
  ProcessOptions make;
  make.program = *ffmpeg;
  make.args = {"-hide_banner", "-loglevel", "error", "-f",      "lavfi", "-i", "testsrc=duration=1:size=64x48:rate=5",
               "-pix_fmt",     "yuv420p",  "-y",     mp4};
  ASSERT_TRUE(RunProcessOutput(make).status);
  const std::string resultURL = "http://127.0.0.1:" + std::to_string(fake.port()) + "/v/out";
  fake.Script(json::array({
      {{"json", {{"data", {{"task_id", "v-9"}}}}}},
      {{"json", {{"status", "processing"}, {"progress", 40}}}},
      {{"json", {{"status", "succeeded"}, {"result", {{"url", resultURL}}}}}},
      {{"forPath", "/v/out"}, {"bodyFile", mp4}},
  }));
  auto started = bridge->StartFeatureSmokeTest(app, "ai.video.generate");
  ASSERT_TRUE(started);
  auto done = WaitFor(started->id, [](const auto& t) { return aiBridgeSmokeTerminal(t.status); });
  ASSERT_EQ(done.status, "succeeded") << toJSON(done).dump();
  EXPECT_TRUE(done.resultPath.ends_with(".mp4"));
  ProcessOptions probe;
  probe.program = *ffprobe;
  probe.args = {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", done.resultPath};
  auto out = RunProcessOutput(probe);
  ASSERT_TRUE(out.status) << out.output;
  EXPECT_NE(out.output.find("video"), std::string::npos);
  auto p = stored("fake-ai.video.generate");
  EXPECT_EQ(p.lastStatus, "success");
  EXPECT_EQ(p.lastVerificationMode, "smoke");
}

// A field of /proc/self/status ("Threads", "VmSize" in kB) as a number; -1 when absent.
int64_t statusField(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      std::istringstream value(line.substr(name.size() + 1));
      int64_t n = -1;
      value >> n;
      return n;
    }
  }
  return -1;
}

// Finished trials keep no thread: a hundred trials in a row leave the process's thread count
// and address space where the first left them (each trial ran two threads of 8 MB stacks).
TEST_F(SmokeTest, FinishedTrialsKeepNoThreads) {
  // One allocator arena from here on: a new thread would otherwise be given an arena of its
  // own (64 MB of address space) whenever it meets another in malloc, which says nothing of
  // threads kept.
  ASSERT_EQ(::mallopt(M_ARENA_MAX, 1), 1);
  ASSERT_GT(statusField("Threads"), 0);
  const int64_t threadsBefore = statusField("Threads");
  auto runOne = [&] {
    fake.Script(json::array({{{"json", {{"data", {{{"b64_json", Base64Encode(tinyPNG())}}}}}}}}));
    auto started = bridge->StartFeatureSmokeTest(app, "ai.image.generate");
    ASSERT_TRUE(started) << started.error().text();
    auto done = WaitFor(started->id, [](const auto& v) { return aiBridgeSmokeTerminal(v.status); }, false);
    ASSERT_EQ(done.status, "succeeded") << toJSON(done).dump();
    // The trial's threads end a little after its status does: wait (real time, generous)
    // until the process is back to its threads of before, each status read joining what ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (statusField("Threads") > threadsBefore && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)bridge->GetFeatureSmokeTest(started->id);
    }
    ASSERT_LE(statusField("Threads"), threadsBefore);
    (void)bridge->GetFeatureSmokeTest(started->id);
  };
  runOne();
  if (HasFatalFailure()) return;
  const int64_t vmAfterFirst = statusField("VmSize");
  ASSERT_GT(vmAfterFirst, 0);
  for (int i = 1; i < 100; ++i) {
    runOne();
    if (HasFatalFailure()) return;
  }
  EXPECT_LE(statusField("Threads"), threadsBefore);
  // Unjoined, the 99 later trials would hold about 1.6 GB of stacks; a few MB of slack is
  // left for the allocator's own growth.
  EXPECT_LT(statusField("VmSize") - vmAfterFirst, 32 * 1024) << "kB of address space grew";
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

// The speech worker process as the provider keeps it, against the scripted fake worker (a real
// python3 child speaking the worker protocol): the ready handshake and its failures, one
// exchange with progress, errors, crashes and cancellation, the compute-mode restart, the CPU
// fallback, the device record, and closing the manager during an exchange.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/tts/tts_provider.h"
#include "management_fixture.h"
#include "tts_fixture.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::codeOf;
using testing::FakeTTSRuntime;
using testing::logHas;
using testing::ManagerFixture;

bool ttsWorkerProcessGone(pid_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0) return true;
  std::string stat = quarnel::testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

struct WorkerFixture {
  ManagerFixture f;
  canvasConnectorManager& m = f.Make();
  FakeTTSRuntime runtime{f.root};

  std::unique_ptr<canvasTTSProvider> Provider(bool quality = true, std::chrono::milliseconds ready = 20s) {
    canvasTTSProviderOptions o;
    o.readyTimeout = ready;
    return std::make_unique<canvasTTSProvider>(m, quality, o);
  }

  struct JobRun {
    CanvasConnectorJob job;
    Result<json> result = Fail("not run");
    std::string stageAfter;  // the job's stage right after the exchange
    double progressAfter = -1;
  };
  // Runs one exchange as the body of a real "tts" job and waits for the job to end.
  JobRun Run(canvasTTSProvider& p, json request, std::function<void(const CanvasConnectorJob&)> whileRunning = {}) {
    auto out = std::make_shared<JobRun>();
    request["type"] = "synthesize";
    auto started = m.jobs().StartWithQueue(
        "tts", "tts", "queued for worker",
        [&p, out, request, this](const CancelToken& ctx, const canvasConnectorJobHandle& h) -> canvasConnectorJobResult {
          out->result = p.executeWorker(ctx, request, h);
          if (auto j = m.jobs().Get("tts", "", h.id)) {
            out->stageAfter = j->Stage;
            out->progressAfter = j->Progress;
          }
          canvasConnectorJobResult r;
          if (!out->result) r.status = Fail(out->result.error());
          return r;
        },
        "canvas-1");
    if (whileRunning) whileRunning(started);
    EXPECT_TRUE(mcp::testing::WaitUntil(
        [&] {
          auto j = m.jobs().Get("tts", "", started.ID);
          return j && !j->unfinished();
        },
        60s));
    out->job = *m.jobs().Get("tts", "", started.ID);
    return std::move(*out);
  }
  static int pidOf(const Result<json>& r) { return r ? (*r)[0].value("pid", -1) : -1; }
};

TEST(TTSWorker, StartFailuresEndTheProcess) {
  struct Case {
    const char* name;
    json mode;
    std::string error;
    // Only the silent worker has to run out of time, and its budget still has to let a busy
    // machine start it and record the start; the others answer at once and get a budget that an
    // interpreter start cannot use up.
    std::chrono::milliseconds startBudget;
  };
  const Case cases[] = {
      {"progress first", {{"start", "progress"}}, "TTS worker 启动协议无效", 30s},
      {"silence", {{"start", "silent"}}, "TTS worker 启动超时", 6s},
      {"end of output", {{"start", "eof"}}, "TTS worker 未返回就绪状态", 30s},
      {"not json", {{"start", "garbage"}}, "", 30s},
  };
  for (const auto& c : cases) {
    WorkerFixture w;
    w.runtime.Mode(c.mode);
    auto p = w.Provider(true, c.startBudget);
    auto st = p->startWorker(CancelToken());
    ASSERT_FALSE(st) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    } else {
      EXPECT_NE(st.error().text().find("parse"), std::string::npos) << c.name << ": " << st.error().text();
    }
    EXPECT_EQ(p->workerPID(), -1) << c.name;
    auto starts = w.runtime.Starts();
    ASSERT_EQ(starts.size(), 1u) << c.name;
    const int pid = starts[0]["pid"];
    EXPECT_TRUE(mcp::testing::WaitUntil([&] { return ttsWorkerProcessGone(pid); }, 20s)) << c.name;
  }

  // A context that ends during the wait ends the start with its error.
  WorkerFixture w;
  w.runtime.Mode({{"start", "silent"}});
  auto p = w.Provider(true, 60s);
  std::stop_source stop;
  std::jthread canceller([&] {
    mcp::testing::WaitUntil([&] { return !w.runtime.Starts().empty(); }, 30s);
    stop.request_stop();
  });
  auto st = p->startWorker(CancelToken(stop.get_token()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kContextCanceled);
  const int pid = w.runtime.Starts().at(0)["pid"];
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return ttsWorkerProcessGone(pid); }, 20s));

  // A closed provider never starts one.
  ASSERT_TRUE(p->closeWorker());
  auto closed = p->startWorker(CancelToken());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "TTS Connector 已关闭");
}

TEST(TTSWorker, ReadyRecordsTheDeviceAndTheEnvironment) {
  WorkerFixture w;
  w.runtime.Mode({{"start", "nodevice"}});
  auto p = w.Provider(true);
  ASSERT_TRUE(p->startWorker(CancelToken()));
  EXPECT_EQ(p->device(), "cpu");
  EXPECT_GT(p->workerPID(), 0);
  EXPECT_EQ(w.m.instances().at("tts").RuntimeDevice, "cpu");
  EXPECT_TRUE(logHas(*w.m.Snapshot().find("tts"), "TTS worker 设备: cpu"));
  // A second start leaves the running worker alone.
  ASSERT_TRUE(p->startWorker(CancelToken()));
  auto starts = w.runtime.Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["cuda"], "");
  EXPECT_EQ(starts[0]["forceCPU"], true);
  EXPECT_EQ(starts[0]["cwd"], ttsRepositoryDir(w.f.root));
  EXPECT_EQ(starts[0]["pythonpath"],
            ttsRepositoryDir(w.f.root) + ":" + ttsRepositoryDir(w.f.root) + "/third_party/Matcha-TTS");

  // The user's own flag never reaches the worker; only the provider sets it.
  quarnel::testing::ScopedEnv user("QUARNEL_TTS_FORCE_CPU", "1");
  auto fast = w.Provider(false);
  auto env = fast->ttsEnvironment();
  ASSERT_TRUE(env);
  for (const auto& kv : *env) {
    EXPECT_FALSE(HasPrefix(kv, "QUARNEL_")) << kv;
    EXPECT_FALSE(HasPrefix(kv, "CUDA_VISIBLE_DEVICES=")) << kv;
  }
  auto quality = p->ttsEnvironment();
  ASSERT_TRUE(quality);
  EXPECT_EQ(quality->back(), "QUARNEL_TTS_FORCE_CPU=1");
}

TEST(TTSWorker, TheEmbeddedWorkerSpeaksTheProtocol) {
  ManagerFixture f;
  auto& m = f.Make();
  FakeTTSRuntime runtime(f.root, std::string(embeddedTTSWorkerScript()));
  ASSERT_TRUE(nativeRuntimeReady(f.root, "tts"));
  canvasTTSProvider p(m, true);
  ASSERT_TRUE(p.startWorker(CancelToken()));
  EXPECT_EQ(p.device(), "cpu");
  canvasConnectorJobHandle none;
  auto answer = p.executeWorker(CancelToken(), {{"type", "synthesize"}, {"computeMode", "quality"}}, none);
  ASSERT_FALSE(answer);
  EXPECT_EQ(codeOf(answer.error()), "TTS_FAILED");
  const int pid = p.workerPID();
  auto other = p.executeWorker(CancelToken(), {{"type", "other"}}, none);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "unsupported worker request");
  EXPECT_EQ(p.workerPID(), pid);
  ASSERT_TRUE(p.closeWorker());
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return ttsWorkerProcessGone(pid); }, 20s));
}

TEST(TTSWorker, ExchangesOnOneProcessAndItsFailures) {
  WorkerFixture w;
  auto p = w.Provider(true);
  ASSERT_TRUE(p->startWorker(CancelToken()));
  const int first = p->workerPID();

  auto a = w.Run(*p, {{"behave", "done"}});
  ASSERT_TRUE(a.result) << a.result.error().text();
  EXPECT_EQ(a.job.State, "succeeded");
  EXPECT_EQ(a.stageAfter, "synthesizing 1/2");
  EXPECT_DOUBLE_EQ(a.progressAfter, 0.5);
  EXPECT_EQ(WorkerFixture::pidOf(a.result), first);

  // A stray line among the answers is skipped.
  auto b = w.Run(*p, {{"behave", "stray"}});
  ASSERT_TRUE(b.result) << b.result.error().text();
  EXPECT_EQ(WorkerFixture::pidOf(b.result), first);

  // An error answer keeps the worker.
  auto c = w.Run(*p, {{"behave", "error"}, {"errorText", "reference audio must be 30 seconds or shorter"}});
  ASSERT_FALSE(c.result);
  EXPECT_EQ(codeOf(c.result.error()), "TTS_FAILED");
  EXPECT_EQ(c.result.error().message(), "reference audio must be 30 seconds or shorter");
  EXPECT_EQ(c.job.Error->Code, "TTS_FAILED");
  auto d = w.Run(*p, {{"behave", "error"}});
  ASSERT_FALSE(d.result);
  EXPECT_EQ(d.result.error().message(), "语音生成失败");
  EXPECT_EQ(p->workerPID(), first);

  // A crash mid-request ends the worker; the next request starts a fresh one.
  auto e = w.Run(*p, {{"behave", "crash"}});
  ASSERT_FALSE(e.result);
  EXPECT_EQ(e.result.error().message(), "TTS worker 意外退出");
  EXPECT_EQ(p->workerPID(), -1);
  EXPECT_TRUE(ttsWorkerProcessGone(first));
  auto f = w.Run(*p, {{"behave", "done"}});
  ASSERT_TRUE(f.result) << f.result.error().text();
  EXPECT_NE(WorkerFixture::pidOf(f.result), first);

  // A line over 2 MiB ends the output like an exit.
  auto g = w.Run(*p, {{"behave", "long"}});
  ASSERT_FALSE(g.result);
  EXPECT_EQ(g.result.error().message(), "TTS worker 意外退出");

  // A worker that died while idle fails the next request once, then a fresh one serves.
  auto h = w.Run(*p, {{"behave", "done"}});
  ASSERT_TRUE(h.result);
  const int idle = WorkerFixture::pidOf(h.result);
  ::kill(idle, SIGKILL);
  ASSERT_TRUE(mcp::testing::WaitUntil([&] { return ttsWorkerProcessGone(idle); }, 20s));
  auto i = w.Run(*p, {{"behave", "done"}});
  ASSERT_FALSE(i.result);
  const std::string text = i.result.error().text();
  EXPECT_TRUE(text == "TTS worker 意外退出" || text.find("write") != std::string::npos) << text;
  auto j = w.Run(*p, {{"behave", "done"}});
  ASSERT_TRUE(j.result) << j.result.error().text();
  EXPECT_NE(WorkerFixture::pidOf(j.result), idle);
}

TEST(TTSWorker, TwoRequestsThenACancelledThirdLeavesNoProcess) {
  WorkerFixture w;
  auto p = w.Provider(true);
  ASSERT_TRUE(p->startWorker(CancelToken()));
  auto a = w.Run(*p, {{"behave", "done"}});
  auto b = w.Run(*p, {{"behave", "done"}});
  ASSERT_TRUE(a.result && b.result);
  EXPECT_EQ(WorkerFixture::pidOf(a.result), WorkerFixture::pidOf(b.result));

  const std::string pids = w.runtime.dir + "/hang.pids";
  auto c = w.Run(*p, {{"behave", "hang"}}, [&](const CanvasConnectorJob& job) {
    ASSERT_TRUE(mcp::testing::WaitUntil([&] { return !quarnel::testing::ReadFileOrEmpty(pids).empty(); }, 30s));
    EXPECT_TRUE(w.m.jobs().Cancel("tts", "canvas-1", job.ID));
  });
  ASSERT_FALSE(c.result);
  EXPECT_EQ(c.result.error().message(), kContextCanceled);
  EXPECT_EQ(c.job.State, "canceled");
  EXPECT_EQ(c.job.Error->Code, "JOB_CANCELED");
  std::istringstream in(quarnel::testing::ReadFileOrEmpty(pids));
  int worker = 0, grandchild = 0;
  in >> worker >> grandchild;
  EXPECT_EQ(worker, WorkerFixture::pidOf(a.result));
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return ttsWorkerProcessGone(worker) && ttsWorkerProcessGone(grandchild); }, 20s));
  EXPECT_EQ(p->workerPID(), -1);
}

TEST(TTSWorker, ComputeModeRestartAndCPUFallback) {
  EXPECT_TRUE(canvasTTSShouldFallbackToCPU(" MPS ", Error("anything")));
  EXPECT_TRUE(canvasTTSShouldFallbackToCPU("cuda", Error("CUDA error: device-side assert")));
  EXPECT_TRUE(canvasTTSShouldFallbackToCPU("cuda", Error("torch.OutOfMemoryError: out of memory")));
  EXPECT_TRUE(canvasTTSShouldFallbackToCPU("cuda", Error("CUBLAS_STATUS_ALLOC_FAILED")));
  EXPECT_TRUE(canvasTTSShouldFallbackToCPU("cuda", Error("cuDNN error")));
  EXPECT_FALSE(canvasTTSShouldFallbackToCPU("cuda", Error("reference audio too short")));
  EXPECT_FALSE(canvasTTSShouldFallbackToCPU("cpu", Error("cuda")));

  // "mps" failing once: the job is retried on the CPU, and the next job goes there directly.
  {
    WorkerFixture w;
    w.runtime.Mode({{"device", "mps"}});
    auto p = w.Provider(false);
    ASSERT_TRUE(p->startWorker(CancelToken()));
    EXPECT_EQ(p->device(), "mps");
    auto a = w.Run(*p, {{"behave", "accel"}, {"computeMode", "fast"}});
    ASSERT_TRUE(a.result) << a.result.error().text();
    EXPECT_EQ((*a.result)[0]["device"], "cpu");
    EXPECT_EQ(a.stageAfter, kTTSCPUFallbackStage);
    EXPECT_DOUBLE_EQ(a.progressAfter, 0);
    EXPECT_TRUE(p->forceCPU());
    auto b = w.Run(*p, {{"behave", "accel"}, {"computeMode", "fast"}});
    ASSERT_TRUE(b.result);
    EXPECT_EQ(WorkerFixture::pidOf(b.result), WorkerFixture::pidOf(a.result));
    auto starts = w.runtime.Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_TRUE(starts[0]["cuda"].is_null());
    EXPECT_EQ(starts[1]["cuda"], "");
    EXPECT_EQ(starts[1]["forceCPU"], true);
    // A new provider (a reconnect) tries the accelerator again.
    p.reset();
    auto again = w.Provider(false);
    ASSERT_TRUE(again->startWorker(CancelToken()));
    EXPECT_EQ(again->device(), "mps");
    EXPECT_FALSE(again->forceCPU());
  }

  // "cuda" with an error naming none of the four words: no retry.
  {
    WorkerFixture w;
    w.runtime.Mode({{"device", "cuda"}});
    auto p = w.Provider(false);
    ASSERT_TRUE(p->startWorker(CancelToken()));
    auto a = w.Run(*p, {{"behave", "accel"}, {"computeMode", "fast"}, {"errorText", "segment 1 returned no audio"}});
    ASSERT_FALSE(a.result);
    EXPECT_EQ(a.result.error().message(), "segment 1 returned no audio");
    EXPECT_FALSE(p->forceCPU());
    EXPECT_EQ(w.runtime.Starts().size(), 1u);

    // "quality" after "fast": a restart on the CPU-only environment, recorded once.
    auto b = w.Run(*p, {{"behave", "done"}, {"computeMode", "quality"}});
    ASSERT_TRUE(b.result) << b.result.error().text();
    auto starts = w.runtime.Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["cuda"], "");
    EXPECT_EQ(starts[1]["forceCPU"], true);
    EXPECT_TRUE(p->qualityCPU());
    EXPECT_EQ(w.m.instances().at("tts").RuntimeDevice, "cpu");
    int lines = 0;
    const auto snapshot = w.m.Snapshot();
    for (const auto& line : snapshot.find("tts")->Logs) lines += line.find("TTS worker 设备: cpu") != std::string::npos;
    EXPECT_EQ(lines, 1);
    // The same mode again keeps the worker.
    auto c = w.Run(*p, {{"behave", "done"}, {"computeMode", " QUALITY "}});
    ASSERT_TRUE(c.result);
    EXPECT_EQ(WorkerFixture::pidOf(c.result), WorkerFixture::pidOf(b.result));
  }
}

TEST(TTSWorker, ClosingTheManagerDuringAnExchangeDoesNotDeadlock) {
  WorkerFixture w;
  auto p = w.Provider(true);
  ASSERT_TRUE(p->startWorker(CancelToken()));
  const std::string pids = w.runtime.dir + "/hang.pids";
  json request{{"type", "synthesize"}, {"behave", "hang"}};
  auto job = w.m.jobs().StartWithQueue(
      "tts", "tts", "queued",
      [&](const CancelToken& ctx, const canvasConnectorJobHandle& h) -> canvasConnectorJobResult {
        canvasConnectorJobResult r;
        if (auto res = p->executeWorker(ctx, request, h); !res) r.status = Fail(res.error());
        return r;
      },
      "canvas-1");
  ASSERT_TRUE(mcp::testing::WaitUntil([&] { return !quarnel::testing::ReadFileOrEmpty(pids).empty(); }, 30s));
  auto closing = std::async(std::launch::async, [&] { return w.m.Close(); });
  // Meanwhile the provider records a device through the manager's lock.
  auto recording = std::async(std::launch::async, [&] { p->recordRuntimeDevice("cpu"); });
  ASSERT_EQ(closing.wait_for(60s), std::future_status::ready) << "the manager's Close hung";
  ASSERT_EQ(recording.wait_for(60s), std::future_status::ready);
  auto closeWorker = std::async(std::launch::async, [&] { return p->closeWorker(); });
  ASSERT_EQ(closeWorker.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(p->workerPID(), -1);
  (void)job;
}

}  // namespace
}  // namespace quarnel::connectors

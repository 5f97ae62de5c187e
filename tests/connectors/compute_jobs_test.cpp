// Compute workflow runs and uploads as jobs against the stand-in server
// (fixtures/fake_comfyui.mjs): submission once, the history wait, downloads into the project
// with result.json last, uploads, idempotency, the queue and recovery after a crash.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/json_exact.h"
#include "base/time.h"
#include "connectors/compute/compute_jobs.h"
#include "connectors/compute/compute_rules.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_transfers.h"
#include "connectors/connector_manager.h"
#include "fake_comfyui.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// The images input is a link in ComfyUI's API form, a pair of node id and output index, so ["2",
// 0] takes the first output of node "2" in kWorkflow.
const json kNode = {{"class_type", "SaveImage"}, {"inputs", {{"images", json::array({"2", 0})}}}};
// A graph keyed by node id. Start stores it as the workflow of both templates, historyEntry echoes
// it, and the run test expects it unchanged in the submitted prompt, so an edit here reaches all
// of them.
const json kWorkflow = {{"1", kNode}, {"2", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 8}}}}}};

// Advances a fake clock by one tick whenever someone sleeps on it, until stopped. After a
// step it lets the sleeper wake before the next one (a poll takes real time), so the clock
// never races ahead of the code that waits on it.
class ClockPump {
 public:
  // The thread starts in the initializer and holds a reference to the clock, so the clock must
  // outlive the pump. Tests declare the pump after the Fixture, which makes the pump stop and join
  // first.
  explicit ClockPump(FakeClock& clock, Duration step = std::chrono::seconds(1))
      : thread_([&clock, step](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // Time moves only while somebody sleeps. Without this check the clock would run on
            // through a job's network calls and could pass its time limits before it had polled at
            // all.
            if (clock.Sleepers() == 0) {
              std::this_thread::yield();
              continue;
            }
            clock.Advance(step);
            // The real-time limit covers a sleeper that needs more than one step. With a step of 1
            // s and a sleep of 2 s, the first Advance wakes nobody; after 200 ms the loop gives up
            // waiting and advances again, where an unlimited wait would hang.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            // The stop token is checked here as well, so destroying the pump does not have to sit
            // out the rest of the 200 ms.
            while (clock.Sleepers() > 0 && std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
              std::this_thread::yield();
            }
          }
        }) {}

 private:
  // Being a jthread, it requests stop and joins in its destructor, so no explicit shutdown is
  // needed.
  std::jthread thread_;
};

// One test's world: a temporary folder, the fake server, a fake clock and the manager under test.
// The usual order is Start, Make, UseFakeClock, Run, Finish. Member order matters: root and
// project are built from dir, so dir has to come first.
struct Fixture {
  TempDir dir;
  std::string root = dir.Sub("connectors");
  std::string project = dir.Sub("project");
  FakeComfyUI fake;
  // Starts at the real time and from then on moves only through Advance. The jobs do not use it
  // until UseFakeClock installs it.
  FakeClock clock{SystemClock().Now()};
  // Null until Make has run; Run and Finish dereference it without a check.
  std::unique_ptr<canvasConnectorManager> m;
  CanvasConnectorToolCallContext ctx{"canvas-1", "project-1", "Project", ""};
  // The stages and progress figures a watched job showed while it ran, in order.
  std::atomic<canvasConnectorManager*> live{nullptr};
  // Guards seen, which Observe fills from the manager's callback while the test body reads it.
  std::mutex watchMu;
  std::map<std::string, std::vector<std::pair<std::string, double>>> seen;  // by job id

  // The project folder has to exist before a job publishes into it, and ctx carries its path into
  // each start call.
  Fixture() {
    std::filesystem::create_directories(project);
    ctx.ProjectRoot = project;
  }
  // The order counts. Clearing live makes later Observe calls return at once, Close ends the jobs
  // while the members they use still exist, and the environment is reset last because it points at
  // clock. The members declared after m are destroyed before it, so leaving the close to m's own
  // destructor would be too late.
  ~Fixture() {
    live = nullptr;
    if (m) (void)m->Close();
    setCanvasComputeEnvironmentForTest({});
  }

  // The script's server, then the state with the server instance.
  std::string Start(const json& script, bool token = false) {
    // The server comes first because its port goes into serverUrl below. A failure comes back as
    // text and success as "", the form REQUIRE_COMPONENT is given.
    if (auto why = fake.Start(dir, script); !why.empty()) return why;
    // Template t1 is the one runs use; t2 differs in being disabled, so that StartRefusals can ask
    // for a template that exists but may not run.
    json binding = {{"id", "t1"}, {"name", "T"}, {"enabled", true}, {"workflow", kWorkflow}};
    json off = {{"id", "t2"}, {"name", "Off"}, {"enabled", false}, {"workflow", kWorkflow}};
    // With token set, the instance only declares that it has a credential. The test must still
    // store the token itself through secureCredentials after Make.
    json instance = {{"connectorId", "compute"},
                     {"enabled", true},
                     {"serverUrl", "http://127.0.0.1:" + std::to_string(fake.port()) + "/"},
                     {"credentialConfigured", token},
                     {"computeConfig", {{"bindings", {{"t1", binding}, {"t2", off}}}}}};
    // Written before Make, which opens the folder this state lies in.
    WriteFileOrDie(root + "/state.json",
                   json{{"schemaVersion", 5}, {"instances", {{"compute-gpu1", instance}}}, {"manifests", json::object()}}.dump());
    return "";
  }
  // Opens a manager on the folder given, which need not be root: the crash test passes a copy. The
  // new manager replaces m, so an earlier one should be closed first, as that test does.
  canvasConnectorManager& Make(const std::string& at, bool connect = true) {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir.Sub("secrets");
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    // The callback may fire while the manager is still being built. live is null until the
    // assignment below, so Observe ignores those calls.
    auto made = newCanvasConnectorManager(at, [this] { Observe(); }, o);
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
    live = m.get();
    if (connect) {
      // Marks the server as connected without a real runtime client. Starting a job requires a
      // connected server, so callers that pass connect = false can only work with jobs already
      // stored.
      EXPECT_TRUE(m->attachRuntimeClientForTest("compute-gpu1", nullptr));
    }
    return *m;
  }
  // Turns change notifications into a history per job. Since a notification says nothing about
  // what changed, the jobs are listed again each time and compared with the last entry recorded.
  void Observe() {
    canvasConnectorManager* mgr = live;
    if (mgr == nullptr) return;
    // The list is fetched before watchMu is taken, so the lock is not held during a call into the
    // manager.
    const auto jobs = mgr->jobs().List("compute", "", 0);
    std::lock_guard lock(watchMu);
    for (const auto& job : jobs) {
      if (job.State != "running") continue;
      auto& list = seen[job.ID];
      // Skips a repeat of the last pair. Notifications at (running, 0.1), (running, 0.1) and
      // (running, 0.45) leave two entries, which lets a test compare the whole sequence exactly.
      if (list.empty() || list.back() != std::pair{job.Stage, job.Progress}) list.emplace_back(job.Stage, job.Progress);
    }
  }
  // Installs the clock for the process, not just for this manager; the destructor takes it out
  // again. From here on a sleeping job stays asleep until a ClockPump or the test advances the
  // clock, or the job is cancelled.
  void UseFakeClock() {
    canvasComputeEnvironment env;
    env.clock = &clock;
    setCanvasComputeEnvironmentForTest(env);
  }
  // Waits until the whole compute connector is idle, not just the job named. With two jobs queued,
  // the first Finish therefore returns after both have ended.
  CanvasConnectorJob Finish(const std::string& id) {
    EXPECT_TRUE(m->jobs().WaitIdle(CancelToken::WithTimeout({}, 180s), "compute"));
    auto job = m->jobs().Get("compute", ctx.CanvasID, id);
    EXPECT_TRUE(job);
    // An absent job becomes an empty one, so the caller's check of State fails with a message
    // instead of dereferencing nothing.
    return job.value_or(CanvasConnectorJob{});
  }
  // Returns as soon as the job is queued; Finish gives the outcome. With no workflow passed, the
  // one stored in the template runs.
  Result<CanvasConnectorJob> Run(const std::string& key, const std::optional<json>& workflow = std::nullopt,
                                 const std::string& templateID = "t1", const std::string& out = "") {
    return startComputeWorkflow(*m, ctx, "compute-gpu1", templateID, workflow, out, key);
  }
};

// Builds the body of GET /history/p1, an object keyed by prompt id. "completed" is true for the
// exact text "success" alone, so " Error " and "running" both give false.
json historyEntry(const std::string& status, const json& outputs) {
  return {{"p1",
           {{"prompt", json::array({1, "p1", kWorkflow})},
            {"outputs", outputs},
            {"status", {{"status_str", status}, {"completed", status == "success"}, {"messages", json::array()}}}}}};
}

// A PNG, a WAV and an MP4 made by ffmpeg; "" when ffmpeg is missing.
std::string computeJobsMakeMedia(const TempDir& dir) {
  const std::string ffmpeg = quarnel::testing::FindOnPath("ffmpeg");
  if (ffmpeg.empty()) return "ffmpeg is not installed";
  const std::string d = dir.Sub("media");
  std::filesystem::create_directories(d);
  // The frame is 8x6 so that width and height differ and a swap would show in the output checks.
  // The commands are chained with &&, so one failure fails the whole line.
  const std::string line = "cd '" + d + "' && " + ffmpeg + " -v error -y -f lavfi -i color=c=red:s=8x6 -frames:v 1 a.png && " +
                           ffmpeg + " -v error -y -f lavfi -i sine=d=0.1 b.wav && " + ffmpeg +
                           " -v error -y -f lavfi -i color=c=blue:s=16x16:d=0.2 -c:v mpeg4 c.mp4";
  if (!RunShell(line).ok()) return "ffmpeg could not make the fixtures";
  return "";
}

// Names three files to fetch and one to pass over: the item of node 11 has type "input", so it is
// the run's own source and not a result. One item has a subfolder, which must reappear in the
// published path.
json mediaOutputs() {
  return {{"9", {{"images", json::array({{{"filename", "a.png"}, {"subfolder", "s"}, {"type", "output"}}})},
                 {"audio", json::array({{{"filename", "b.wav"}, {"subfolder", ""}, {"type", "output"}}})}}},
          {"10", {{"video", json::array({{{"filename", "c.mp4"}, {"subfolder", ""}, {"type", "output"}}})}}},
          {"11", {{"images", json::array({{{"filename", "in.png"}, {"type", "input"}}})}}}};
}

// The WAV is served as audio/x-wav while the run test expects audio/wav in the job's outputs, so
// the header must not be copied through as it stands.
json mediaRoutes(const TempDir& dir) {
  const std::string d = dir.Sub("media");
  return {{"GET /view/s/a.png", {{"file", d + "/a.png"}, {"headers", {{"Content-Type", "image/png"}}}}},
          {"GET /view/b.wav", {{"file", d + "/b.wav"}, {"headers", {{"Content-Type", "audio/x-wav"}}}}},
          {"GET /view/c.mp4", {{"file", d + "/c.mp4"}, {"headers", {{"Content-Type", "video/mp4"}}}}}};
}

// Follows one run from start to published files, then uses its key again. The later checks build
// on the finished job, so their order matters.
TEST(ComputeJobs, WorkflowRunsOnceFollowsProgressAndPublishesOutputs) {
  Fixture f;
  REQUIRE_COMPONENT(computeJobsMakeMedia(f.dir));
  json routes = mediaRoutes(f.dir);
  routes["POST /prompt"] = {{"json", {{"prompt_id", "p1"}, {"number", 3}}}};
  // The history answers in turn with an empty object, meaning the prompt is not there yet, then
  // "running", then "success". The socket reports 5 of 10, which the job should show as 0.1 + 0.7
  // * 5 / 10 = 0.45.
  json script = {{"routes", routes},
                 {"sequences",
                  {{"GET /history/p1",
                    json::array({{{"json", json::object()}},
                                 {{"json", historyEntry("running", json::object())}},
                                 {{"json", historyEntry("success", mediaOutputs())}}})}}},
                 {"ws",
                  {{"messages",
                    json::array({{{"type", "progress"}, {"data", {{"prompt_id", "p1"}, {"value", 5}, {"max", 10}}}}})}}}};
  REQUIRE_COMPONENT(f.Start(script));
  ASSERT_TRUE(f.m == nullptr);
  f.Make(f.root);
  std::ignore = f.m->secureCredentials();
  f.UseFakeClock();
  // Declared after f, so it is gone before the fixture closes the manager and destroys the clock.
  ClockPump pump(f.clock);

  auto started = f.Run("run-1");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->State, "queued");
  const CanvasConnectorJob job = f.Finish(started->ID);
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Code + " " + job.Error->Message : "");
  EXPECT_EQ(job.Stage, "completed");
  EXPECT_EQ(job.Progress, 1);

  {
    std::lock_guard lock(f.watchMu);
    // Progress has three bands: up to 0.1 before the run, 0.7 for the remote run, and 0.13 from
    // 0.85 shared by the downloads. Three files give 0.85, about 0.893 and about 0.937. The
    // products are evaluated left to right in floating point, so 1 / 3 is never an integer
    // division.
    const std::vector<std::pair<std::string, double>> want = {
        {"submitting", 0.05}, {"running", 0.1}, {"running", 0.1 + 0.7 * 5 / 10}, {"downloading", 0.85},
        {"downloading", 0.85 + 0.13 * 1 / 3}, {"downloading", 0.85 + 0.13 * 2 / 3}};
    std::vector<std::pair<std::string, double>> got;
    for (const auto& s : f.seen[job.ID]) {
      // A job can be seen in state "running" while its stage still reads "queued". Whether Observe
      // catches that moment depends on timing, so it is left out of the comparison.
      if (s.first != "queued") got.push_back(s);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first) << i;
      // The figures are compared with a tolerance because the job may round differently from the
      // expressions above.
      EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << i;
    }
  }
  // The folder used when the caller gives no output path; the job id keeps runs apart.
  const std::string dirRel = "media/comfyui/" + job.ID;
  ASSERT_EQ(job.Outputs.size(), 4u);
  // The order follows node ids and output names compared as text: "10" sorts before "9", so the
  // video comes first, and within node 9 "audio" comes before "images". result.json is last.
  EXPECT_EQ(job.Outputs[0].Path, dirRel + "/output/c.mp4");
  EXPECT_EQ(job.Outputs[0].MimeType, "video/mp4");
  EXPECT_EQ(job.Outputs[1].Path, dirRel + "/output/b.wav");
  EXPECT_EQ(job.Outputs[1].MimeType, "audio/wav");
  EXPECT_EQ(job.Outputs[2].Path, dirRel + "/output/s/a.png");
  EXPECT_EQ(job.Outputs[2].Width, 8);
  EXPECT_EQ(job.Outputs[2].Height, 6);
  EXPECT_EQ(job.Outputs[3].Path, dirRel + "/result.json");
  EXPECT_EQ(job.Outputs[3].MimeType, "application/json");
  for (const auto& o : job.Outputs) {
    const std::string abs = f.project + "/" + o.Path;
    // Hashes the published file again, so the recorded digest is tied to the bytes on disk and not
    // just to what was downloaded.
    EXPECT_EQ(SHA256Hex(ReadFileOrEmpty(abs)), o.SHA256) << o.Path;
    struct stat st {};
    ASSERT_EQ(::stat(abs.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions, which must be
    // readable by group and others whatever way the file was created.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << o.Path;
  }
  struct stat dst {};
  ASSERT_EQ(::stat((f.project + "/" + dirRel + "/output/s").c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0755u);

  // result.json: exactly outputs and status, sorted, two-space indented, no final newline.
  const std::string result = ReadFileOrEmpty(f.project + "/" + dirRel + "/result.json");
  // Only outputs and status are kept. The history entry also holds the submitted prompt, which
  // must not appear in result.json.
  json expect = {{"outputs", mediaOutputs()}, {"status", historyEntry("success", {})["p1"]["status"]}};
  EXPECT_EQ(result, EncodeJSON(expect, 2));
  EXPECT_NE(result.back(), '\n');
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(result.rfind("{\n  \"outputs\": {", 0), 0u);

  // One submission, the client id on the socket and in the prompt, no temporary files left.
  auto posts = f.fake.Matching("POST", "/prompt");
  ASSERT_EQ(posts.size(), 1u);
  auto body = ParseJSON(posts[0]["body"].get<std::string>());
  ASSERT_TRUE(body);
  const std::string clientID = (*body)["client_id"];
  // The prefix has 16 characters and 32 more follow, 48 in all.
  EXPECT_EQ(clientID.size(), std::string("quarnel-compute-").size() + 32);
  EXPECT_EQ((*body)["prompt"], kWorkflow);
  auto sockets = f.fake.Matching("WS", "/ws");
  ASSERT_EQ(sockets.size(), 1u);
  // ComfyUI sends a prompt's progress to the socket opened with the same client id. If the two ids
  // differed, the run would still finish but the 0.45 step would not be seen.
  EXPECT_EQ(sockets[0]["query"], "clientId=" + clientID);
  // Three requests for four listed items: the input item is not fetched.
  EXPECT_EQ(f.fake.Matching("GET", "/view").size(), 3u);
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.project)) {
    EXPECT_EQ(e.path().filename().string().rfind(".quarnel-compute-", 0), std::string::npos) << e.path();
  }
  ASSERT_TRUE(job.Response && job.Response->Body);
  EXPECT_TRUE(job.Response->Body->contains("outputs"));

  // The files read back with the real tools.
  const std::string ffprobe = quarnel::testing::FindOnPath("ffprobe");
  REQUIRE_COMPONENT(std::string(ffprobe.empty() ? "ffprobe is not installed" : ""));
  for (const char* name : {"output/b.wav", "output/c.mp4", "output/s/a.png"}) {
    EXPECT_TRUE(RunShell(ffprobe + " -v error '" + f.project + "/" + dirRel + "/" + name + "'").ok()) << name;
  }
  // Debian's interpreter, which carries python3-pil (a user's own python3 may come first on the path).
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const bool pil = RunShell(python + " -c 'import PIL'", quarnel::testing::ShellErrors::kCombine).ok();
  REQUIRE_COMPONENT(std::string(pil ? "" : "python3-pil is not installed"));
  auto size = RunShell(python + " -c 'import sys; from PIL import Image; print(Image.open(sys.argv[1]).size)' '" + f.project +
                       "/" + dirRel + "/output/s/a.png'");
  // Pillow prints width before height, which matches the 8x6 frame made by ffmpeg and the Width
  // and Height recorded in the job.
  EXPECT_EQ(size.output, "(8, 6)\n");

  // The same key and arguments give the same job; anything else under it is refused.
  auto again = f.Run("run-1");
  // The first job has already finished, and the key still returns it instead of starting another.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, job.ID);
  // The same graph as kWorkflow with its members in another order, passed explicitly where the
  // first run passed none. It must match, so requests are compared by the resolved workflow and
  // not by its text or by how it was supplied.
  json reordered = json::parse(R"({"2":{"inputs":{"width":8},"class_type":"EmptyLatentImage"},"1":{"inputs":{"images":["2",0]},"class_type":"SaveImage"}})");
  auto same = f.Run("run-1", reordered);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ID, job.ID);
  json other = kWorkflow;
  other["2"]["inputs"]["width"] = 9;
  // One case changes a single input value, the other just the output folder; either is enough to
  // make it a different request.
  for (auto conflict : {f.Run("run-1", other), f.Run("run-1", std::nullopt, "t1", "media/other")}) {
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "idempotencyKey 已用于不同请求");
  }
  // Neither the replays nor the refusals reached the server.
  EXPECT_EQ(f.fake.Matching("POST", "/prompt").size(), 1u);
}

// Starts that must be turned away before a job exists, followed by the lookups that decide whether
// a server may be used.
TEST(ComputeJobs, StartRefusals) {
  Fixture f;
  REQUIRE_COMPONENT(f.Start(json({{"routes", json::object()}})));
  f.Make(f.root);
  // An empty code or message means that part is not checked. "compute" is the connector's id and
  // not a server's, "T1" shows that template ids are case sensitive, and a "nodes" array marks the
  // format ComfyUI's editor saves, which cannot be submitted as a prompt.
  const struct {
    std::string key;
    std::string server;
    std::string templateID;
    std::optional<json> workflow;
    std::string code;
    std::string message;
  } cases[] = {
      {"", "compute-gpu1", "t1", std::nullopt, "", "idempotencyKey 必填且不能超过 128 个字符"},
      {"   ", "compute-gpu1", "t1", std::nullopt, "", "idempotencyKey 必填且不能超过 128 个字符"},
      {std::string(129, 'k'), "compute-gpu1", "t1", std::nullopt, "", "idempotencyKey 必填且不能超过 128 个字符"},
      {[] {
         std::string s;
         // The character takes three bytes in UTF-8, so 43 of them make 129 bytes, one over the
         // limit. The length is counted in bytes.
         for (int i = 0; i < 43; ++i) s += "键";
         return s;
       }(),
       "compute-gpu1", "t1", std::nullopt, "", "idempotencyKey 必填且不能超过 128 个字符"},
      {"k", "compute", "t1", std::nullopt, "COMPUTE_SERVER_UNAVAILABLE", ""},
      {"k", "  ", "t1", std::nullopt, "COMPUTE_SERVER_UNAVAILABLE", ""},
      {"k", "compute-none", "t1", std::nullopt, "COMPUTE_SERVER_UNAVAILABLE", ""},
      {"k", "compute-gpu1", "t2", kWorkflow, "COMPUTE_TEMPLATE_DISABLED", ""},
      {"k", "compute-gpu1", "T1", std::nullopt, "COMPUTE_TEMPLATE_DISABLED", ""},
      {"k", "compute-gpu1", "t1", json{{"nodes", json::array()}}, "COMPUTE_UI_WORKFLOW", ""},
  };
  for (const auto& c : cases) {
    // The key "k" comes back with different arguments and still gets each case's own error, so a
    // refused start does not claim its key.
    auto r = startComputeWorkflow(*f.m, f.ctx, c.server, c.templateID, c.workflow, "", c.key);
    ASSERT_FALSE(r) << c.key << " " << c.server;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(r.error().code(), c.code) << r.error().text();
    }
  }
  // The output folder is relative to the project, and a path that climbs out of it is refused.
  auto outside = startComputeWorkflow(*f.m, f.ctx, "compute-gpu1", "t1", std::nullopt, "../x", "k");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), "INVALID_PROJECT_PATH");
  // 128 bytes pass the key rule; the server is found by a trimmed, lower-cased id.
  auto ok = startComputeWorkflow(*f.m, f.ctx, " Compute-GPU1 ", "t1", json(), "", std::string(128, 'k'));
  // The workflow passed here is a null json value, which is accepted and stands for "none given",
  // as nullopt does.
  ASSERT_TRUE(ok) << ok.error().text();
  // The cancel races the run, which may have ended already, so its result is not judged. For the
  // same reason the count below allows either no submission or one.
  EXPECT_TRUE(f.m->jobs().Cancel("compute", f.ctx.CanvasID, ok->ID) || true);
  f.Finish(ok->ID);
  EXPECT_TRUE(f.fake.Matching("POST", "/prompt").size() <= 1u);

  // A disabled or disconnected server fails the check; the client lookup still works.
  auto client = computeClientForInstance(*f.m, CancelToken(), "compute-gpu1");
  EXPECT_TRUE(client) << client.error().text();
  // "compute" asks for the connector's default server, and this state defines none.
  auto logical = computeClientForInstance(*f.m, CancelToken(), "compute");
  ASSERT_FALSE(logical);
  EXPECT_EQ(logical.error().text(), "默认算力服务器不存在");
  // Disconnecting takes away the permission to start jobs but not the stored settings, so
  // computeConnectedInstance refuses while a client can still be built.
  f.m->Disconnect("compute-gpu1");
  auto gone = computeConnectedInstance(*f.m, "compute-gpu1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "COMPUTE_SERVER_UNAVAILABLE");
  EXPECT_TRUE(computeClientForInstance(*f.m, CancelToken(), "compute-gpu1"));
}

// After a failed submission it is unclear whether the server queued the prompt, and a second try
// could run it twice. Each kind of bad answer must therefore end the job after one request.
TEST(ComputeJobs, SubmissionIsNeverRepeated) {
  Fixture f;
  // One answer for each job, in order: an error status, a dropped connection, a reply without a
  // prompt id, and an id with a path in it. The id becomes part of URLs such as /history/p1, so
  // "../p" must not be accepted.
  json script = {{"sequences",
                  {{"POST /prompt",
                    json::array({{{"status", 500}, {"json", {{"error", "boom"}}}},
                                 {{"reset", true}},
                                 {{"json", {{"number", 4}}}},
                                 {{"json", {{"prompt_id", "../p"}}}}})}}}};
  REQUIRE_COMPONENT(f.Start(script));
  f.Make(f.root);
  const struct {
    std::string code;
    std::string message;
  } want[] = {{"COMPUTE_SUBMIT_FAILED", "提交失败或结果不明确，未自动重复提交"},
              {"COMPUTE_SERVER_OFFLINE", ""},
              {"CONNECTOR_JOB_FAILED", "ComfyUI 未返回有效的 prompt_id，详见 response；未自动重试"},
              {"CONNECTOR_JOB_FAILED", "ComfyUI 未返回有效的 prompt_id，详见 response；未自动重试"}};
  for (size_t i = 0; i < std::size(want); ++i) {
    auto started = f.Run("submit-" + std::to_string(i));
    ASSERT_TRUE(started) << started.error().text();
    const CanvasConnectorJob job = f.Finish(started->ID);
    ASSERT_EQ(job.State, "failed");
    ASSERT_TRUE(job.Error);
    EXPECT_EQ(job.Error->Code, want[i].code) << i << " " << job.Error->Message;
    if (!want[i].message.empty()) {
      EXPECT_EQ(job.Error->Message, want[i].message);
    }
    // The count grows by exactly one per job: after the third job it is 3, so none of the failures
    // led to another attempt.
    EXPECT_EQ(f.fake.Matching("POST", "/prompt").size(), i + 1) << i;
    if (i == 0) {
      ASSERT_TRUE(job.Response);
      // The server's answer is kept with the failed job, so a user can see what came back.
      EXPECT_EQ(job.Response->StatusCode, 500);
    }
    if (i == 2) {
      ASSERT_TRUE(job.Response && job.Response->Body);
      EXPECT_EQ((*job.Response->Body)["number"], 4);
    }
  }
  // Nothing of these runs can be recovered: none stored a prompt id.
  EXPECT_TRUE(f.m->jobs().RecoverableComputeJobs().empty());
}

// Shows which history answers end the wait and which let it go on: 404 is final, while 429, 503
// and an empty object mean ask again later.
TEST(ComputeJobs, HistoryWaitOutcomes) {
  const json ok = {{"json", historyEntry("success", json::object())}};
  // The status text is trimmed and compared without regard to case, so " Error " counts as
  // "error".
  const struct {
    std::string name;
    json sequence;
    std::string state;
    std::string code;
    bool cancelSent;
  } cases[] = {
      {"404", json::array({{{"status", 404}, {"json", {{"error", "gone"}}}}}), "failed", "COMPUTE_HISTORY_FAILED", false},
      {"429 503", json::array({{{"status", 429}}, {{"status", 503}}, {{"json", json::object()}}, ok}), "succeeded", "", false},
      {"error", json::array({{{"json", historyEntry("error", {{"9", {{"images", json::array()}}}})}}}), "failed",
       "COMPUTE_REMOTE_FAILED", false},
      {"Error", json::array({{{"json", historyEntry(" Error ", json::object())}}}), "failed", "COMPUTE_REMOTE_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, because the server's sequence is used up by the run and the key
    // "k" would otherwise return the previous case's job.
    Fixture f;
    json script = {{"routes", {{"POST /prompt", {{"json", {{"prompt_id", "p1"}}}}}}},
                   {"sequences", {{"GET /history/p1", c.sequence}}}};
    REQUIRE_COMPONENT(f.Start(script));
    f.Make(f.root);
    f.UseFakeClock();
    ClockPump pump(f.clock);
    auto started = f.Run("k");
    ASSERT_TRUE(started);
    const CanvasConnectorJob job = f.Finish(started->ID);
    EXPECT_EQ(job.State, c.state);
    if (!c.code.empty()) {
      ASSERT_TRUE(job.Error);
      EXPECT_EQ(job.Error->Code, c.code);
    }
    if (c.code == "COMPUTE_REMOTE_FAILED") {
      ASSERT_TRUE(job.Response && job.Response->Body);
      // This body is put together by the job and not copied from the server: the history entry
      // itself has no promptId member.
      EXPECT_EQ((*job.Response->Body)["promptId"], "p1");
      EXPECT_TRUE(job.Response->Body->contains("status"));
      EXPECT_TRUE(job.Response->Body->contains("outputs"));
    }
    if (c.code == "COMPUTE_HISTORY_FAILED") {
      ASSERT_TRUE(job.Response);
      EXPECT_EQ(job.Response->StatusCode, 404);
      // One request in total, so the 404 was not retried.
      EXPECT_EQ(f.fake.Matching("GET", "/history/p1").size(), 1u);
    }
  }
}

// Both ways of giving up must also tell the server, or the prompt would go on using it with nobody
// waiting for the result.
TEST(ComputeJobs, CancelAndTheSixHourBoundAskTheServerToDropThePrompt) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "bound");
    Fixture f;
    json script = {{"routes",
                    {{"POST /prompt", {{"json", {{"prompt_id", "p1"}}}}},
                     {"GET /history/p1", {{"json", json::object()}}},
                     {"POST /api/jobs/p1/cancel", {{"json", json::object()}}}}}};
    REQUIRE_COMPONENT(f.Start(script));
    f.Make(f.root);
    f.UseFakeClock();
    // No ClockPump runs here. The clock stands still, so the run stays in its first wait until the
    // test cancels it or moves the time.
    auto started = f.Run("k");
    ASSERT_TRUE(started);
    // Wait until the run stored its prompt id and sleeps on the clock.
    const auto until = std::chrono::steady_clock::now() + 120s;
    // This loop ends at either sign; the next one insists on a sleeper, so that the cancel or the
    // jump below meets a run that is really waiting.
    while (f.m->jobs().RecoverableComputeJobs().empty() && f.clock.Sleepers() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    while (f.clock.Sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (cancel) {
      // The clock is not advanced on this path, so the cancel itself has to wake the sleeper;
      // otherwise Finish would run into its time limit.
      EXPECT_TRUE(f.m->jobs().Cancel("compute", f.ctx.CanvasID, started->ID));
    } else {
      // A single jump to the bound, in place of thousands of polls.
      f.clock.Advance(6h);
    }
    const CanvasConnectorJob job = f.Finish(started->ID);
    EXPECT_EQ(job.State, cancel ? "canceled" : "failed");
    if (!cancel) {
      ASSERT_TRUE(job.Error);
      EXPECT_EQ(job.Error->Code, "COMPUTE_TIMEOUT");
    }
    // Exactly one request, whichever way the wait ended.
    EXPECT_EQ(f.fake.Matching("POST", "/api/jobs/p1/cancel").size(), 1u);
  }
}

TEST(ComputeJobs, RunWithoutOutputsHasOnlyTheResultFileWithTheTokenMasked) {
  Fixture f;
  // The server echoes the token in a text output, as a workflow might. Text is no file to
  // download, so the job publishes result.json alone.
  json entry = historyEntry("success", {{"9", {{"text", json::array({"made with tok-secret-123"})}}}});
  json script = {{"routes", {{"POST /prompt", {{"json", {{"prompt_id", "p1"}}}}}, {"GET /history/p1", {{"json", entry}}}}}};
  REQUIRE_COMPONENT(f.Start(script, true));
  f.Make(f.root);
  // The instance keeps a credential: the token goes into the header and out of everything kept.
  ASSERT_TRUE(f.m->secureCredentials().SetToken("compute-gpu1", "tok-secret-123"));
  f.UseFakeClock();
  ClockPump pump(f.clock);
  // The spaces around the folder are trimmed, and the job id is still added below it:
  // media/runs/<id>/result.json.
  auto started = f.Run("k", std::nullopt, "t1", " media/runs ");
  ASSERT_TRUE(started) << started.error().text();
  const CanvasConnectorJob job = f.Finish(started->ID);
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Message : "");
  ASSERT_EQ(job.Outputs.size(), 1u);
  EXPECT_EQ(job.Outputs[0].Path, "media/runs/" + job.ID + "/result.json");
  const std::string result = ReadFileOrEmpty(f.project + "/" + job.Outputs[0].Path);
  // Masking replaces the token in place and keeps the text around it.
  EXPECT_NE(result.find("made with {{token}}"), std::string::npos) << result;
  EXPECT_EQ(result.find("tok-secret-123"), std::string::npos);
  auto posts = f.fake.Matching("POST", "/prompt");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer tok-secret-123");
}

TEST(ComputeJobs, UploadsAndTheirQueue) {
  Fixture f;
  REQUIRE_COMPONENT(computeJobsMakeMedia(f.dir));
  // The stored name and subfolder differ from the ones sent, so the filename expected later can
  // only come from the server's answer.
  json script = {{"routes",
                  {{"POST /upload/image", {{"json", {{"name", "stored.PNG"}, {"subfolder", "quarnel/x"}, {"type", "input"}}}}},
                   {"POST /prompt", {{"json", {{"prompt_id", "p1"}}}}},
                   {"GET /history/p1", {{"json", historyEntry("success", json::object())}}}}}};
  REQUIRE_COMPONENT(f.Start(script));
  f.Make(f.root);
  f.UseFakeClock();
  ClockPump pump(f.clock);
  std::filesystem::create_directories(f.project + "/in");
  // The upper-case extension is deliberate: it has to survive into the name sent to the server.
  std::filesystem::copy_file(f.dir.Sub("media/a.png"), f.project + "/in/photo.PNG");

  // An upload started before a run on the same server is done before the run submits.
  auto up = startComputeUpload(*f.m, f.ctx, "compute-gpu1", "in/./photo.PNG", "up-1");
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->Stage, "uploading");
  auto run = f.Run("run-after");
  ASSERT_TRUE(run);
  // This waits for the run as well, so both requests are in the server's log before their order is
  // compared.
  const CanvasConnectorJob upload = f.Finish(up->ID);
  ASSERT_EQ(upload.State, "succeeded") << (upload.Error ? upload.Error->Message : "");
  EXPECT_TRUE(upload.Outputs.empty());
  ASSERT_TRUE(upload.Response && upload.Response->Body);
  // sourcePath shows the normalised form: the upload was started with "in/./photo.PNG".
  EXPECT_EQ(*upload.Response->Body, json({{"filename", "quarnel/x/stored.PNG"},
                                          {"serverId", "compute-gpu1"},
                                          {"sourcePath", "in/photo.PNG"},
                                          {"type", "input"}}));
  auto requests = f.fake.Requests();
  std::vector<std::string> order;
  for (const auto& r : requests) order.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  // Gives the first position, or the length of the list when the request is absent, so a missing
  // upload cannot pass the comparison below.
  auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("POST /upload/image"), pos("POST /prompt"));
  auto uploads = f.fake.Matching("POST", "/upload/image");
  ASSERT_EQ(uploads.size(), 1u);
  const std::string form = uploads[0]["body"];
  // The remote name and subfolder are built from the job id, so two uploads of files with the same
  // name do not collide on the server.
  EXPECT_NE(form.find("name=\"image\"; filename=\"quarnel-" + up->ID + ".PNG\""), std::string::npos);
  EXPECT_NE(form.find("Content-Type: application/octet-stream"), std::string::npos);
  // In a multipart form an empty line separates a part's headers from its value, hence the doubled
  // line break.
  EXPECT_NE(form.find("name=\"type\"\r\n\r\ninput\r\n"), std::string::npos);
  EXPECT_NE(form.find("name=\"subfolder\"\r\n\r\nquarnel/" + up->ID + "\r\n"), std::string::npos);
  // The body carries the part headers and boundaries besides the file, so it must be larger than
  // the file alone.
  EXPECT_EQ(uploads[0]["bodyLength"].get<size_t>() > std::filesystem::file_size(f.project + "/in/photo.PNG"), true);

  // The same key: the same content replays, other content conflicts, a run under it too.
  auto replay = startComputeUpload(*f.m, f.ctx, "compute-gpu1", "in/photo.PNG", "up-1");
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->ID, up->ID);
  // Uploads and runs share one set of keys, so a run cannot take a key an upload has used.
  auto runConflict = f.Run("up-1");
  ASSERT_FALSE(runConflict);
  EXPECT_EQ(runConflict.error().text(), "idempotencyKey 已用于不同请求");
  // The path stays the same and only the bytes change. The key is tied to the content, which is
  // why this conflicts where the replay above did not.
  WriteFileOrDie(f.project + "/in/photo.PNG", ReadFileOrEmpty(f.dir.Sub("media/c.mp4")));
  auto changed = startComputeUpload(*f.m, f.ctx, "compute-gpu1", "in/photo.PNG", "up-1");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(), "idempotencyKey 已用于不同上传内容");
  f.Finish(run->ID);
}

// A job checked at its start can wait a long time, so the conditions are checked again when its
// turn comes. Here the server and the file both change during the wait.
TEST(ComputeJobs, QueuedJobsRecheckTheServerAndTheFile) {
  Fixture f;
  json script = {{"routes",
                  {{"POST /prompt", {{"json", {{"prompt_id", "p1"}}}}},
                   {"GET /history/p1", {{"json", json::object()}}},
                   {"POST /api/jobs/p1/cancel", {{"json", json::object()}}},
                   {"POST /upload/image", {{"json", {{"name", "x.bin"}}}}}}}};
  REQUIRE_COMPONENT(f.Start(script));
  f.Make(f.root);
  f.UseFakeClock();  // the first run waits on the clock until it is cancelled
  WriteFileOrDie(f.project + "/data.bin", "first");
  auto blocker = f.Run("block");
  ASSERT_TRUE(blocker);
  // The first run holds the queue once it waits on the history.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (f.clock.Sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // If the blocker were not waiting yet, the jobs below might not queue behind it and the test
  // would show nothing.
  ASSERT_GT(f.clock.Sleepers(), 0);
  auto up = startComputeUpload(*f.m, f.ctx, "compute-gpu1", "data.bin", "u");
  ASSERT_TRUE(up);
  auto run = f.Run("queued-run");
  ASSERT_TRUE(run);
  // The file differs from what it was at the start, yet the expected message is about the
  // connection, so the server is checked before the file.
  WriteFileOrDie(f.project + "/data.bin", "second");
  // The server goes away while the two wait.
  f.m->Disconnect("compute-gpu1");
  // Cancelled last, because this frees the queue. Had it come before the disconnect, the waiting
  // jobs could have started on a server that was still connected.
  EXPECT_TRUE(f.m->jobs().Cancel("compute", f.ctx.CanvasID, blocker->ID));
  const CanvasConnectorJob upload = f.Finish(up->ID);
  const CanvasConnectorJob queued = f.Finish(run->ID);
  ASSERT_TRUE(upload.Error && queued.Error);
  EXPECT_EQ(upload.Error->Message, "上传前服务器连接发生变化");
  EXPECT_EQ(queued.Error->Message, "排队期间算力服务器连接发生变化，请重新确认");
  // The one submission is the blocker's own.
  EXPECT_EQ(f.fake.Matching("POST", "/prompt").size(), 1u);
  EXPECT_TRUE(f.fake.Matching("POST", "/upload/image").empty());
}

TEST(ComputeJobs, CrashAfterSubmissionIsRecoveredWithoutResubmitting) {
  Fixture f;
  REQUIRE_COMPONENT(computeJobsMakeMedia(f.dir));
  json routes = mediaRoutes(f.dir);
  routes["POST /prompt"] = {{"json", {{"prompt_id", "p1"}}}};
  // An empty history keeps the first run waiting, so its state can be copied after the submission
  // and before any result.
  routes["GET /history/p1"] = {{"json", json::object()}};
  routes["POST /api/jobs/p1/cancel"] = {{"json", json::object()}};
  REQUIRE_COMPONENT(f.Start(json({{"routes", routes}})));
  f.Make(f.root);
  f.UseFakeClock();
  auto started = f.Run("crash");
  ASSERT_TRUE(started);
  // Once the prompt id is stored and the run waits on the history, the folder is copied as a
  // crash would leave it.
  const auto until = std::chrono::steady_clock::now() + 120s;
  // The prompt id can be seen through the manager or in the stored jobs file; either ends this
  // loop, and the next one waits for the sleeper.
  while ((f.m->jobs().RecoverableComputeJobs().empty() && ReadFileOrEmpty(f.root + "/jobs/state.json").find("\"remotePromptId\"") == std::string::npos) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  while (f.clock.Sleepers() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const std::string copy = f.dir.Sub("connectors-copy");
  // Copied while the manager is still open, so nothing that Close writes about the unfinished job
  // gets into the copy.
  ASSERT_TRUE(RunShell("cp -a '" + f.root + "' '" + copy + "'").ok());
  (void)f.m->Close();
  f.m.reset();

  // One output already stands at its target with the same bytes, as an earlier attempt left it.
  const std::string outDir = f.project + "/media/comfyui/" + started->ID + "/output";
  // Publishing must accept a target that already holds the same bytes; treating it as a conflict
  // would make the recovery fail.
  std::filesystem::create_directories(outDir);
  std::filesystem::copy_file(f.dir.Sub("media/b.wav"), outDir + "/b.wav");
  // The server reports success only after the first manager has gone, so the first run cannot
  // publish the files itself.
  ASSERT_TRUE(f.fake.SetRoutes({{"GET /history/p1", {{"json", historyEntry("success", mediaOutputs())}}}}));

  // Started only now: during the first run a moving clock would have kept the poll going while the
  // folder was copied.
  ClockPump pump(f.clock);
  // Opened without attaching a client, as after a restart. The job is loaded as "recovering" and
  // stays queued until recoverComputeJobs is called.
  canvasConnectorManager& second = f.Make(copy, false);
  auto waiting = second.jobs().Get("compute", f.ctx.CanvasID, started->ID);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->State, "queued");
  EXPECT_EQ(waiting->Stage, "recovering");
  // Two callers at once resume it once.
  auto a = std::async(std::launch::async, [&] { second.recoverComputeJobs(); });
  auto b = std::async(std::launch::async, [&] { second.recoverComputeJobs(); });
  a.get();
  b.get();
  const CanvasConnectorJob job = f.Finish(started->ID);
  ASSERT_EQ(job.State, "succeeded") << (job.Error ? job.Error->Code + " " + job.Error->Message : "");
  ASSERT_EQ(job.Outputs.size(), 4u);
  EXPECT_EQ(job.Outputs[3].Path, "media/comfyui/" + started->ID + "/result.json");
  // Counted over both managers, so this is the first run's submission and the recovery added none.
  EXPECT_EQ(f.fake.Matching("POST", "/prompt").size(), 1u);
  // Three and not six, so the two callers resumed the job once. The file already in place was
  // still fetched.
  EXPECT_EQ(f.fake.Matching("GET", "/view").size(), 3u);
}

// Without a stored prompt id nobody can tell whether the server received the prompt, so the job
// has to fail instead of being sent again.
TEST(ComputeJobs, CrashBeforeSubmissionFailsAsInterrupted) {
  TempDir dir;
  const std::string root = dir.Sub("connectors");
  json jobRecord = {{"id", "connector-job-1"},
                    {"connectorId", "compute"},
                    {"canvasId", "canvas-1"},
                    {"state", "running"},
                    {"progress", 0.05},
                    {"stage", "submitting"},
                    {"createdAt", "2026-01-01T00:00:00Z"}};
  // There is no remotePromptId here, the member a recoverable job would have. Adding one would
  // turn this into the case of the test above.
  json meta = {{"providerInstanceId", "compute-gpu1"}, {"projectRoot", dir.path()}, {"idempotencyKey", "k"}};
  // Written by hand, because a crash between "submitting" and the answer is hard to time. The jobs
  // file has its own schema version, separate from that of the connectors' state.
  WriteFileOrDie(root + "/jobs/state.json",
                 json{{"schemaVersion", 2}, {"jobs", {{"connector-job-1", jobRecord}}}, {"metadata", {{"connector-job-1", meta}}}}.dump());
  canvasConnectorManagerOptions o;
  o.secretStoreDir = dir.Sub("secrets");
  o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
  auto m = newCanvasConnectorManager(root, nullptr, o);
  ASSERT_TRUE(m) << m.error().text();
  (*m)->recoverComputeJobs();
  auto job = (*m)->jobs().Get("compute", "canvas-1", "connector-job-1");
  ASSERT_TRUE(job);
  // The record said "running" at 0.05, and no live run can stand behind it after a restart, so it
  // must end in a final state.
  EXPECT_EQ(job->State, "failed");
  EXPECT_EQ(job->Stage, "interrupted");
  ASSERT_TRUE(job->Error);
  EXPECT_EQ(job->Error->Code, "JOB_INTERRUPTED");
  (void)(*m)->Close();
}

}  // namespace
}  // namespace quarnel::connectors

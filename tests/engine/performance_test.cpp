// The performance sampler: the sample line, the counters of a real engine, the process
// listing with real ps and lsof, rotation, profiles read back by google-pprof and a small
// profile.proto reader, and write failures reported through the job runner.
#include "engine/performance.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/staged_pins.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::RecordingSink;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Falls back to the working directory, so without the variable the test must be run from the
// source root to find pprof_decode.py.
std::string sourceDir() {
  const char* s = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return s ? s : ".";
}

// Permission bits only. A file that cannot be read by stat gives 0, which fails a comparison with
// 0600.
unsigned performanceModeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits (generously) until the condition holds.
template <class F>
bool performanceEventually(F f) {
  // The limit is real time; the fake clock has no part in it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An empty answer means the tool was found; otherwise the text is the reason given to
// REQUIRE_COMPONENT.
std::string missingTool(const char* name) { return LookPath(name) ? "" : std::string(name) + " is not installed"; }

// Gives each test its own HOME and keeps three engine settings from the caller's environment out
// of the way. The folder home must stay declared above home_, because members are initialized in
// that order and home_ takes its path.
class PerformanceTest : public ::testing::Test {
 protected:
  PerformanceTest()
      : home_("HOME", home.path()),
        perf_("QUARNEL_PERF_DIAGNOSTICS", std::nullopt),
        apiBase_("QUARNEL_API_BASE_URL", std::nullopt),
        registry_("QUARNEL_CONNECTOR_REGISTRY_URL", std::nullopt) {}

  // The sampler keeps a pointer to the fixture's clock, so its waits end only when a test advances
  // it or closes the sampler.
  performanceSamplerOptions fakeOptions() {
    performanceSamplerOptions o;
    o.clock = &clock;
    o.listingBudget = std::chrono::seconds(60);
    return o;
  }

  TempDir home;
  FakeClock clock{std::chrono::system_clock::now()};

 private:
  ScopedEnv home_, perf_, apiBase_, registry_;
};

TEST_F(PerformanceTest, SampleLineKeysAndTime) {
  performanceSample s;
  // 1765000000 seconds is 2025-12-06T05:46:40Z. The 120 ms are written as ".12" without the
  // trailing zero, and a whole second, as in the later sample, has no fraction.
  s.at = SystemTime(std::chrono::seconds(1765000000)) + std::chrono::milliseconds(120);
  s.heapAllocBytes = 10;
  s.heapInUseBytes = 20;
  s.threads = 3;
  // Given out of order; the line has them sorted by name.
  s.counters = {{"zeta", 1}, {"activeJobs", 2}};
  // An absent process list is written as null, whereas the two error fields are left out while
  // they are empty.
  EXPECT_EQ(EncodeJSON(ToJSON(s), -1),
            R"({"at":"2025-12-06T05:46:40.12Z","platform":"linux","heapAllocBytes":10,"heapInUseBytes":20,)"
            R"("threads":3,"counters":{"activeJobs":2,"zeta":1},"processes":null})");

  performanceProcess p;
  p.pid = 7;
  p.parentPid = 1;
  p.name = "a b";
  p.kind = "child";
  p.rssBytes = 2048;
  p.cpuPercent = 1.5;
  p.handles = 4;
  s.processes = std::vector<performanceProcess>{p};
  s.processError = "ps failed";
  s.profileError = "cpu profile: x";
  s.at = SystemTime(std::chrono::seconds(1765000000));
  EXPECT_EQ(EncodeJSON(ToJSON(s), -1),
            R"({"at":"2025-12-06T05:46:40Z","platform":"linux","heapAllocBytes":10,"heapInUseBytes":20,)"
            R"("threads":3,"counters":{"activeJobs":2,"zeta":1},"processes":[{"pid":7,"parentPid":1,"name":"a b",)"
            R"("kind":"child","rssBytes":2048,"cpuPercent":1.5,"handles":4}],"processError":"ps failed",)"
            R"("profileError":"cpu profile: x"})");
}

TEST_F(PerformanceTest, ProcessRowsAndSelection) {
  struct Row {
    std::string line;
    bool kept;
    std::string name;
    uint64_t rss;
  };
  // Columns are pid, parent pid, resident size in KiB, CPU percent and name, so 300 becomes 307200
  // bytes. The name is the rest of the line with its runs of spaces reduced to one. A row is
  // dropped for a bad number, a negative size or a missing name.
  const std::vector<Row> rows = {
      {"  12     1  300  1.5 quarnel", true, "quarnel", 300 * 1024},
      {"13 12 10 0.0 Web   Content  Proc", true, "Web Content Proc", 10 * 1024},
      {"14 12 10 x.y name", false, "", 0},
      {"15 12 -10 0.0 name", false, "", 0},
      {"16 12 10 0.0", false, "", 0},
      {"a 12 10 0.0 name", false, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    auto p = parsePerformanceProcessRow(r.line);
    ASSERT_EQ(p.has_value(), r.kept);
    if (!p) continue;
    EXPECT_EQ(p->name, r.name);
    EXPECT_EQ(p->rssBytes, r.rss);
  }

  auto proc = [](int64_t pid, int64_t ppid, std::string name) {
    performanceProcess p;
    p.pid = pid;
    p.parentPid = ppid;
    p.name = std::move(name);
    return p;
  };
  // Listing order is kept; a grandchild listed before its parent still belongs.
  std::vector<performanceProcess> list = {
      proc(1, 0, "init"),          proc(30, 20, "grandchild"), proc(10, 1, "quarnel"),
      proc(20, 10, "sh"),          proc(21, 10, "WebKitWebProcess"), proc(40, 1, "webkitnetworkpr"),
      proc(50, 1, "other"),
  };
  // With 10 as the host, 20 and 21 are its children and 30 belongs through 20. Process 40 has
  // another parent but a web view's name, so it is kept as unattributed; 1 and 50 are left out.
  auto kept = selectPerformanceProcesses(list, 10);
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& p : kept) got.emplace_back(p.pid, p.kind);
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, std::string>>{
                     {30, "child"}, {10, "host"}, {20, "child"}, {21, "webview"}, {40, "webview-unattributed"}}));

  std::vector<performanceProcess> many;
  // No process here descends from 99999, so all 3000 are unattributed web views and only the cap
  // limits the result.
  for (int i = 0; i < 3000; ++i) many.push_back(proc(100 + i, 1, "webview"));
  EXPECT_EQ(selectPerformanceProcesses(many, 99999).size(), kPerformanceMaxProcesses);
}

TEST_F(PerformanceTest, DescriptorCounts) {
  // Only numbered descriptors count: f0 to f5 give 6, while cwd, txt and mem are no open handles.
  EXPECT_EQ(countDescriptorLines("p123\nfcwd\nftxt\nf0\nf1\nf2\nf3\nf4\nf5\nfmem\n"), 6u);

  REQUIRE_COMPONENT(missingTool("lsof"));
  auto own = sampleProcessDescriptors(CancelToken(), ::getpid(), "lsof");
  ASSERT_TRUE(own) << own.error().text();
  // Standard input, output and error make at least three.
  EXPECT_GE(*own, 3u);

  // A failing lsof: the error names the process.
  TempDir dir;
  const std::string fake = dir.Sub("lsof");
  // Prints a well-formed line and then fails, so the exit status must decide and not the output.
  WriteFileOrDie(fake, "#!/bin/sh\necho fcwd\nexit 1\n");
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  auto failed = sampleProcessDescriptors(CancelToken(), 4242, fake);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "descriptor sample pid 4242: exit status 1");
}

TEST_F(PerformanceTest, CapturedCountersAndProcessesOfARealEngine) {
  REQUIRE_COMPONENT(missingTool("ps"));
  REQUIRE_COMPONENT(missingTool("lsof"));
  RecordingSink sink;
  auto made = New(home.Sub("base"), &sink);
  ASSERT_TRUE(made) << made.error().text();
  Engine& e = **made;
  performanceSampler sampler(&e, home.Sub("perf"), fakeOptions());

  // Calls capture directly without starting the sampler, so no background round interferes.
  performanceSample s = sampler.capture(CancelToken());
  for (const char* key : {"activeJobs", "cachedJobs", "cachedJobBytes", "cachedStagedMetadata",
                          "stagedReaderDirectories", "loadedProjects", "previews", "activeMCPCalls",
                          "projectSnapshots", "canvasWriterQueue", "connectorAdmitted", "connectorCachedJobs",
                          "managedProcesses", "foregroundCommands"}) {
    // Tests that the keys are present, not their values, because an idle engine may well report 0.
    EXPECT_TRUE(s.counters.contains(key)) << key;
  }
  EXPECT_FALSE(s.counters.contains("stagedReaders"));
  EXPECT_FALSE(s.counters.contains("connectorQueued"));
  EXPECT_EQ(s.platform, "linux");
  EXPECT_GE(s.threads, 2);
  EXPECT_GT(s.heapAllocBytes, 0u);
  ASSERT_TRUE(s.processes) << s.processError;
  const performanceProcess* host = nullptr;
  // The engine lives in the test process, so that process is the host in the listing.
  for (const auto& p : *s.processes) {
    if (p.pid == ::getpid()) host = &p;
  }
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(host->kind, "host");
  EXPECT_GT(host->rssBytes, 0u);
  // The handle count is optional for each process; when it is missing, the row's own error says
  // why.
  ASSERT_TRUE(host->handles) << host->error;
  EXPECT_GE(*host->handles, 3u);

  // A staged directory in use adds its readers.
  const std::string staged = home.Sub("base/staging/file-1");
  fs::create_directories(staged);
  auto pin = AcquireStagedPath(staged);
  ASSERT_TRUE(pin) << pin.error().text();
  s = sampler.capture(CancelToken());
  // The counter appears only while a staged path is pinned, which is why it was absent in the
  // first sample.
  EXPECT_GE(s.counters["stagedReaders"], 1);
  pin->Release();

  // Without an engine nothing is counted.
  performanceSampler bare(nullptr, home.Sub("perf2"), fakeOptions());
  EXPECT_TRUE(bare.capture(CancelToken()).counters.empty());
  EXPECT_TRUE(e.Close());
}

TEST_F(PerformanceTest, SampleFileRotatesAtEightMiB) {
  const std::string root = home.Sub("perf");
  fs::create_directories(root);
  performanceSampler sampler(nullptr, root, fakeOptions());
  WriteFileOrDie(root + "/samples.jsonl.1", "old\n");
  // Exactly at the limit, which is already enough to rotate.
  WriteFileOrDie(root + "/samples.jsonl", std::string(kPerformanceSampleRotateBytes, 'x'));
  performanceSample s;
  ASSERT_TRUE(sampler.append(s));
  // The old "old\n" file is replaced, so one earlier file is kept and no chain builds up.
  EXPECT_EQ(fs::file_size(root + "/samples.jsonl.1"), static_cast<uintmax_t>(kPerformanceSampleRotateBytes));
  std::string line = quarnel::testing::ReadFileOrEmpty(root + "/samples.jsonl");
  EXPECT_TRUE(HasPrefix(line, R"({"at":")")) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(performanceModeOf(root + "/samples.jsonl"), 0600u);

  // One byte less stays in place.
  WriteFileOrDie(root + "/samples.jsonl", std::string(kPerformanceSampleRotateBytes - 1, 'x'));
  ASSERT_TRUE(sampler.append(s));
  // The size is checked before writing and takes no account of the new line, so a file one byte
  // short of the limit may grow past it.
  EXPECT_GT(fs::file_size(root + "/samples.jsonl"), static_cast<uintmax_t>(kPerformanceSampleRotateBytes));
}

TEST_F(PerformanceTest, ProfilesAreReadableAndPrivate) {
  REQUIRE_COMPONENT(missingTool("google-pprof"));
  REQUIRE_COMPONENT(missingTool("python3"));
  const std::string root = home.Sub("perf");
  fs::create_directories(root);
  auto options = fakeOptions();
  performanceSampler sampler(nullptr, root, options);
  sampler.start();
  // The first round waits in the processor profile on the fake clock: let it run a while.
  ASSERT_TRUE(performanceEventually([&] { return clock.Sleepers() == 1 && fs::exists(root + "/cpu.pprof"); }));
  // Some processor time for the profile to sample (its timer counts CPU time, not wall time).
  timespec start{}, now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Volatile keeps the compiler from dropping a loop whose sum nobody reads.
  volatile uint64_t spin = 0;
  do {
    // Works in blocks of 100000 additions and checks the CPU clock after each, until 300 ms of
    // processor time are used.
    for (int i = 0; i < 100000; ++i) spin = spin + static_cast<uint64_t>(i);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 < 300);
  // Ends the wait inside the processor profile; the round then goes on to write its sample line.
  clock.Advance(options.cpuProfile);
  ASSERT_TRUE(performanceEventually([&] { return fs::exists(root + "/samples.jsonl"); }));
  // Close comes before the files are read, so the round has finished writing them.
  EXPECT_TRUE(sampler.Close());

  for (const char* name : {"cpu.pprof", "heap.pprof", "mutex.pprof", "block.pprof"}) {
    EXPECT_EQ(performanceModeOf(root + "/" + name), 0600u) << name;
  }
  std::string line = quarnel::testing::ReadFileOrEmpty(root + "/samples.jsonl");
  EXPECT_EQ(line.find("profileError"), std::string::npos) << line;

  // The profile holds addresses only, and /proc/<pid>/exe hands pprof the binary they belong to.
  auto cpu = RunShell("google-pprof --text /proc/" + std::to_string(::getpid()) + "/exe " + root + "/cpu.pprof",
                      quarnel::testing::ShellErrors::kCombine);
  EXPECT_TRUE(cpu.ok()) << cpu.output;
  EXPECT_NE(cpu.output.find("Total:"), std::string::npos) << cpu.output;

  auto decode = [&](const char* name) {
    auto r = RunShell("python3 " + sourceDir() + "/tests/engine/pprof_decode.py " + root + "/" + name);
    EXPECT_TRUE(r.ok()) << name;
    // After a failed decode an empty object is returned, so the checks below fail instead of the
    // parser throwing.
    return r.ok() ? json::parse(r.output) : json::object();
  };
  json heap = decode("heap.pprof");
  EXPECT_EQ(heap["sampleTypes"], json::parse(R"([["inuse_space","bytes"],["heap_space","bytes"]])"));
  // The heap profile is one total and not a sample for each call site.
  ASSERT_EQ(heap["samples"].size(), 1u);
  EXPECT_GT(heap["samples"][0][0].get<int64_t>(), 0);
  for (const char* name : {"mutex.pprof", "block.pprof"}) {
    json lock = decode(name);
    EXPECT_EQ(lock["sampleTypes"], json::parse(R"([["contentions","count"],["delay","nanoseconds"]])")) << name;
    // The lock profiles are valid but empty, and their comment tells a reader why.
    EXPECT_TRUE(lock["samples"].empty()) << name;
    ASSERT_EQ(lock["comments"].size(), 1u);
    EXPECT_NE(lock["comments"][0].get<std::string>().find("no lock instrumentation"), std::string::npos);
  }
}

TEST_F(PerformanceTest, CloseDuringTheProcessorProfileWritesEverything) {
  const std::string root = home.Sub("perf");
  fs::create_directories(root);
  auto options = fakeOptions();
  // A library that cannot be loaded, so the round has no profile to wait for.
  options.profilerLibrary = "libquarnel-no-such-profiler.so";
  performanceSampler sampler(nullptr, root, options);
  sampler.start();
  // Without the profiler the first round goes straight on and records why.
  // A whole line: the file exists a moment before its first line is written.
  ASSERT_TRUE(performanceEventually([&] {
    return quarnel::testing::ReadFileOrEmpty(root + "/samples.jsonl").find('\n') != std::string::npos;
  }));
  std::string line = quarnel::testing::ReadFileOrEmpty(root + "/samples.jsonl");
  // Compares just the start of the message, since the rest comes from the system's loader.
  EXPECT_NE(line.find(R"("profileError":"cpu profile: load libquarnel-no-such-profiler.so)"), std::string::npos)
      << line;
  EXPECT_TRUE(fs::exists(root + "/heap.pprof"));
  EXPECT_TRUE(sampler.Close());

  // With the profiler: Close while it waits in the profile ends the round and the task.
  const std::string root2 = home.Sub("perf2");
  fs::create_directories(root2);
  performanceSampler second(nullptr, root2, fakeOptions());
  second.start();
  ASSERT_TRUE(performanceEventually([&] { return clock.Sleepers() == 1; }));
  // The clock is not advanced here, so only Close can end the wait. The round must still write its
  // sample and all four profiles.
  EXPECT_TRUE(second.Close());
  EXPECT_TRUE(fs::exists(root2 + "/samples.jsonl"));
  for (const char* name : {"cpu.pprof", "heap.pprof", "mutex.pprof", "block.pprof"}) {
    EXPECT_TRUE(fs::exists(root2 + "/" + name)) << name;
  }
}

TEST_F(PerformanceTest, WriteFailuresAreReportedAndSamplingGoesOn) {
  RecordingSink sink;
  auto made = New(home.Sub("base"), &sink);
  ASSERT_TRUE(made) << made.error().text();
  Engine& e = **made;
  const std::string root = home.Sub("perf");
  // Opening a folder for writing fails even for root, which a permission bit would not ensure.
  fs::create_directories(root + "/samples.jsonl");  // a folder where the file belongs
  auto options = fakeOptions();
  options.profilerLibrary = "";
  options.ps = "/nonexistent/ps";
  performanceSampler sampler(&e, root, options);
  sampler.start();

  auto reports = [&] {
    std::vector<json> out;
    // Other log lines may reach the same sink, so reports are picked by their prefix.
    for (const auto& p : sink.payloads("runtime:log")) {
      if (HasPrefix(p.value("message", ""), "Job metadata/index: ")) out.push_back(p);
    }
    return out;
  };
  // Waits for the sleeper as well, so the sampler is back in its wait before the clock moves.
  ASSERT_TRUE(performanceEventually([&] { return reports().size() == 1 && clock.Sleepers() == 1; }));
  EXPECT_EQ(reports()[0]["level"], "error");
  EXPECT_NE(reports()[0]["message"].get<std::string>().find("samples.jsonl"), std::string::npos);
  // One more tick brings one more report: a failed write does not stop the sampling.
  clock.Advance(options.tick);
  ASSERT_TRUE(performanceEventually([&] { return reports().size() == 2; }));
  // The sampler goes first because it reports through the engine. Failed writes do not make its
  // Close fail.
  EXPECT_TRUE(sampler.Close());
  EXPECT_TRUE(e.Close());
}

}  // namespace
}  // namespace quarnel::engine

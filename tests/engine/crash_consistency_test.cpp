// Crash consistency of the state files: a program that keeps writing them through the
// services' own writers (probe/state_writer_probe.cpp: the Canvas state and a project state,
// the phone bridge settings, a staged file with its SQLite ledger row) is killed with SIGKILL
// at seeded random points, a few hundred times, and started again each time. Every start must
// load every file, and each must hold the generation it held before the kill or the one being
// written when the kill came: never a cut file, a mix, or a lost generation.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <random>
#include <regex>
#include <string>

#include "base/json.h"
#include "base/spawn.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Reads lines from the child's standard output until `want` says stop or the deadline passes.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next whole line; nullopt at the end of the stream or past the deadline.
  std::optional<std::string> Next(SteadyClock::time_point deadline) {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

constexpr const char* kGenerationFiles[] = {"canvas", "project", "bridge"};

// What each file may hold after a kill: what it held when the probe last reported a whole
// generation (or, before any report, what the probe loaded), or the generation being written.
struct Expected {
  std::map<std::string, int64_t> held = {{"canvas", 0}, {"project", 0}, {"bridge", 0}};
  int64_t next = 1;
  int64_t staged = 0;  // staged files in the ledger; the next write adds one

  void Reported(int64_t gen, int64_t stagedNow) {
    for (auto& [key, v] : held) v = gen;
    next = gen + 1;
    staged = stagedNow;
  }
};

// The temporary files that writes cut short left; each must be the atomic writer's, named
// "<target>.<digits>.tmp" beside a target the loaders read, so no start takes it for state.
int checkedLeftovers(const std::string& root) {
  static const std::regex kTemp(R"((.+)\.[0-9]+\.tmp)");
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".tmp")) continue;
    ++count;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(name, m, kTemp)) << "temporary file of another writer: " << it->path();
    if (!m.empty()) {
      EXPECT_TRUE(std::filesystem::exists(it->path().parent_path() / m[1].str()))
          << "temporary file without its target: " << it->path();
    }
  }
  return count;
}

TEST(CrashConsistency, KilledAtRandomPointsEveryStateFileLoadsWithTheOldOrTheNewContent) {
  testing::TempDir dir;
  const char* seedText = std::getenv("QUARNEL_KILL_SEED");
  const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 20261217u;
  std::mt19937 rng(seed);
  // A kill lands anywhere from before the first write to well into a generation (one takes a
  // few milliseconds: several fsyncs and a SQLite commit).
  std::uniform_int_distribution<int> delayMicros(0, 40000);
  constexpr int kKills = 300;
  const auto budgetEnd = SteadyClock::now() + std::chrono::seconds(150);

  Expected expected;
  int kills = 0;
  for (; kills < kKills && SteadyClock::now() < budgetEnd; ++kills) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", start " + std::to_string(kills + 1));
    proc::SpawnOptions o;
    o.path = QUARNEL_STATE_WRITER_PROBE;
    o.argv = {o.path, dir.path()};
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    LineReader lines(child->stdout_fd());

    // The start: every file loads and holds the old or the new generation.
    auto first = lines.Next(SteadyClock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(first.has_value()) << "no start line";
    const json loaded = json::parse(*first, nullptr, false);
    ASSERT_TRUE(loaded.contains("loaded")) << *first;
    for (const char* key : kGenerationFiles) {
      const int64_t v = loaded["loaded"][key].get<int64_t>();
      EXPECT_TRUE(v == expected.held[key] || v == expected.next)
          << key << " holds generation " << v << ", expected " << expected.held[key] << " or " << expected.next;
    }
    const int64_t staged = loaded["loaded"]["staged"].get<int64_t>();
    EXPECT_TRUE(staged == expected.staged || staged == expected.staged + 1)
        << "ledger holds " << staged << " staged files, expected " << expected.staged << " or " << expected.staged + 1;
    if (::testing::Test::HasFailure()) {
      (void)proc::SignalGroup(child->pid(), SIGKILL);
      (void)child->Wait();
      FAIL() << "state after the kill: " << *first;
    }
    // The probe goes on from the newest generation it found.
    int64_t newest = 0;
    for (const char* key : kGenerationFiles) {
      expected.held[key] = loaded["loaded"][key].get<int64_t>();
      newest = std::max(newest, expected.held[key]);
    }
    expected.next = newest + 1;
    expected.staged = staged;

    // Let it write for a while, then kill it wherever it is.
    const auto killAt = SteadyClock::now() + std::chrono::microseconds(delayMicros(rng));
    std::this_thread::sleep_until(killAt);
    ASSERT_TRUE(proc::SignalGroup(child->pid(), SIGKILL).has_value());
    auto ended = child->Wait();
    ASSERT_TRUE(ended.has_value());
    // Every generation it reported finished before the kill.
    while (auto line = lines.Next(SteadyClock::now() + std::chrono::seconds(10))) {
      const json j = json::parse(*line, nullptr, false);
      ASSERT_TRUE(j.contains("gen")) << *line;
      expected.Reported(j["gen"].get<int64_t>(), j["staged"].get<int64_t>());
    }
    if (ended->exited) FAIL() << "the probe ended by itself: " << ended->String();
  }
  EXPECT_GE(kills, 30) << "too few kills within the time budget";
  const int leftovers = checkedLeftovers(dir.path());
  RecordProperty("kills", kills);
  std::printf("%d kills (seed %u), generation %lld reached, %d temporary files of cut writes left\n", kills, seed,
              static_cast<long long>(expected.next - 1), leftovers);
}

}  // namespace
}  // namespace quarnel::engine

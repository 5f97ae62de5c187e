// Crash consistency of the state stores: a program that keeps writing them through the
// services' own writers (probe/state_writer_probe.cpp: the Canvas state and a project state,
// the phone bridge settings, a notification channel with its sealed webhook, the AI bridge
// settings, the data bridge settings with their sealed password, an SSH connection of the
// connector manager with its sealed password, a phone bridge message, a file a phone sends
// through the bridge's resumable transfer routes (its batch, its chunk and its completion,
// each with its transfer record), a staged file with its
// row in the SQLite ledger, a job's row in the SQLite job index) is killed with SIGKILL a few
// hundred times, each kill aimed in turn at one store's write (or at the start, while the
// services open) with a seeded random delay after the write began, and started again each
// time. Every start must open every store (sealed credentials still open, every SQLite store
// passes its integrity check), and each must hold the generation it held before the kill or
// the one being written when the kill came: never a cut file, a mix, or a lost generation.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <string_view>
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

constexpr const char* kGenerationFiles[] = {"canvas",    "project",    "bridge", "notify", "ai",      "data",
                                            "messages",  "connector",  "credential", "local", "transfer"};
// The stores that grow by a row each generation: the staged-file ledger, the job index, the
// skill registry and the phone bridge's transfer records (one transfer per generation; one
// whose batch was cut before its batch file was written is never loaded), and how many rows
// a cut generation may have added: one, but two for the
// skills, whose import also registers a folder that an earlier cut import left unregistered
// (and one more for each further import cut since an import was last seen complete: an
// import registers every such folder at once).
struct RowStore {
  const char* name;
  int64_t mostAdded;
};
constexpr RowStore kRowStores[] = {{"staged", 1}, {"jobs", 1}, {"skills", 2}, {"transfers", 1}};

// Where kills are aimed, in turn: the start (the services open and some write their
// defaults) and each store's write, as the probe names them.
constexpr const char* kKillTargets[] = {"start",          "canvas",         "bridge",
                                       "notify",         "ai",             "data",
                                       "connector",      "messages",       "transfer-batch",
                                       "transfer-chunk", "transfer-complete", "local",
                                       "skills",         "staged",         "jobs"};

// What each file may hold after a kill: what it held when the probe last reported a whole
// generation (or, before any report, what the probe loaded), or the generation being written.
struct Expected {
  std::map<std::string, int64_t> held = {{"canvas", 0}, {"project", 0}, {"bridge", 0},  {"notify", 0},
                                        {"ai", 0},     {"data", 0},    {"messages", 0}, {"connector", 0},
                                        {"credential", 0}, {"local", 0}, {"transfer", 0}};
  int64_t next = 1;
  // Rows of each row store; the next write adds one.
  std::map<std::string, int64_t> rows = {{"staged", 0}, {"jobs", 0}, {"skills", 0}, {"transfers", 0}};
  // Kills that came during a skill import since the probe last reported a whole generation
  // (whose import registered every folder a cut one had left).
  int64_t cutImports = 0;

  void Reported(const json& line) {
    const int64_t gen = line["gen"].get<int64_t>();
    for (auto& [key, v] : held) v = gen;
    next = gen + 1;
    for (auto& [key, v] : rows) v = line[key].get<int64_t>();
    cutImports = 0;
  }
  int64_t MostAdded(const RowStore& store) const {
    return store.mostAdded + (std::string_view(store.name) == "skills" ? std::max<int64_t>(cutImports - 1, 0) : 0);
  }
};

// The temporary files that writes cut short left; each must be the atomic writer's, named
// "<target>.<digits>.tmp" beside a target the loaders read, so no start takes it for state
// (a new transfer batch's file is written once, so its temporary file may be alone).
int checkedLeftovers(const std::string& root, std::map<std::string, int>& byFolder) {
  static const std::regex kTemp(R"((.+)\.[0-9]+\.tmp)");
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The sealed credentials' writer names its temporary files otherwise.
    if (name.starts_with(".ssh-credential-")) {
      ++count;
      ++byFolder[std::filesystem::relative(it->path().parent_path(), root, ec).string()];
      continue;
    }
    if (!name.ends_with(".tmp")) continue;
    ++count;
    ++byFolder[std::filesystem::relative(it->path().parent_path(), root, ec).string()];
    std::smatch m;
    EXPECT_TRUE(std::regex_match(name, m, kTemp)) << "temporary file of another writer: " << it->path();
    const bool newBatch = !m.empty() && m[1].str().ends_with(".batch.json") &&
                          it->path().parent_path().filename() == "transfers";
    if (!m.empty() && !newBatch) {
      EXPECT_TRUE(std::filesystem::exists(it->path().parent_path() / m[1].str()))
          << "temporary file without its target: " << it->path();
    }
  }
  return count;
}

// Checks a start line of the probe: every store opened and holds the old or the new
// generation; then makes what it holds the old generation of the next write.
bool CheckStart(const std::string& line, Expected& expected) {
  const json loaded = json::parse(line, nullptr, false);
  if (!loaded.contains("loaded")) {
    ADD_FAILURE() << line;
    return false;
  }
  bool ok = true;
  for (const char* key : kGenerationFiles) {
    const int64_t v = loaded["loaded"][key].get<int64_t>();
    if (v != expected.held[key] && v != expected.next) {
      ADD_FAILURE() << key << " holds generation " << v << ", expected " << expected.held[key] << " or "
                    << expected.next;
      ok = false;
    }
  }
  for (const RowStore& store : kRowStores) {
    const char* key = store.name;
    const int64_t mostAdded = expected.MostAdded(store);
    const int64_t n = loaded["loaded"][key].get<int64_t>();
    if (n < expected.rows[key] || n > expected.rows[key] + mostAdded) {
      ADD_FAILURE() << key << " holds " << n << " rows, expected " << expected.rows[key] << " to "
                    << expected.rows[key] + mostAdded;
      ok = false;
    }
    expected.rows[key] = n;
  }
  // The probe goes on from the newest generation it found.
  int64_t newest = 0;
  for (const char* key : kGenerationFiles) {
    expected.held[key] = loaded["loaded"][key].get<int64_t>();
    newest = std::max(newest, expected.held[key]);
  }
  expected.next = newest + 1;
  return ok;
}

// Folds the probe's progress lines into `expected`; the last store it began to write is kept
// in `writing`.
void Follow(const json& j, Expected& expected, std::string& writing) {
  if (j.contains("writing")) {
    writing = j["writing"].get<std::string>();
  } else {
    ASSERT_TRUE(j.contains("gen")) << j.dump();
    expected.Reported(j);
  }
}

TEST(CrashConsistency, KilledAtRandomPointsEveryStateFileLoadsWithTheOldOrTheNewContent) {
  testing::TempDir dir;
  const char* seedText = std::getenv("QUARNEL_KILL_SEED");
  const uint32_t seed = seedText != nullptr ? static_cast<uint32_t>(std::strtoul(seedText, nullptr, 10)) : 20261217u;
  std::mt19937 rng(seed);
  // After the aimed write began, a kill lands anywhere from at once to past its end: half of
  // them within a few hundred microseconds (a SQLite commit in WAL mode is that short), the
  // others within a few milliseconds (fsyncs of a file and its folder).
  std::uniform_int_distribution<int> shortDelay(0, 300), longDelay(0, 4000);
  std::bernoulli_distribution shortOne(0.5);
  auto delayMicros = [&](std::mt19937& r) { return shortOne(r) ? shortDelay(r) : longDelay(r); };
  constexpr int kKills = 300;
  constexpr size_t kTargets = std::size(kKillTargets);
  // Generous: a probe that stopped writing shows up as a missing line, never as a slow one.
  constexpr auto kLineDeadline = std::chrono::seconds(120);

  Expected expected;
  // Where the kills came: the last store the probe began to write (which of them depends on
  // the machine's speed, so it is only reported).
  std::map<std::string, int> landed;
  int kills = 0;
  for (; kills < kKills; ++kills) {
    const std::string target = kKillTargets[static_cast<size_t>(kills) % kTargets];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", start " + std::to_string(kills + 1) + ", kill aimed at " + target);
    proc::SpawnOptions o;
    o.path = QUARNEL_STATE_WRITER_PROBE;
    o.argv = {o.path, dir.path()};
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    LineReader lines(child->stdout_fd());
    auto stop = [&] {
      (void)proc::SignalGroup(child->pid(), SIGKILL);
      (void)child->Wait();
    };
    std::string writing = "start";
    if (target == "start") {
      // Aimed at the opening: the kill comes after a random delay from the spawn.
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    } else {
      // The start: every store opens and holds the old or the new generation.
      auto first = lines.Next(SteadyClock::now() + kLineDeadline);
      ASSERT_TRUE(first.has_value()) << "no start line";
      if (!CheckStart(*first, expected)) {
        stop();
        FAIL() << "state after the kill: " << *first;
      }

      // Follow it until it begins the aimed write, then kill it a random moment later.
      while (writing != target) {
        auto line = lines.Next(SteadyClock::now() + kLineDeadline);
        if (!line) {
          stop();
          FAIL() << "the probe stopped before writing " << target;
        }
        const json j = json::parse(*line, nullptr, false);
        if (j.contains("error")) {
          stop();
          FAIL() << *line;
        }
        Follow(j, expected, writing);
        if (::testing::Test::HasFatalFailure()) return stop();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    }
    ASSERT_TRUE(proc::SignalGroup(child->pid(), SIGKILL).has_value());
    auto ended = child->Wait();
    ASSERT_TRUE(ended.has_value());
    // Every generation it reported finished before the kill.
    while (auto line = lines.Next(SteadyClock::now() + std::chrono::seconds(10))) {
      const json j = json::parse(*line, nullptr, false);
      if (j.contains("loaded")) {
        // A kill aimed at the start that came after the stores opened.
        ASSERT_TRUE(CheckStart(*line, expected)) << "state after the kill: " << *line;
        continue;
      }
      ASSERT_FALSE(j.contains("error")) << *line;
      Follow(j, expected, writing);
    }
    if (ended->exited) FAIL() << "the probe ended by itself: " << ended->String();
    if (writing == "skills") ++expected.cutImports;
    ++landed[writing];
  }
  std::map<std::string, int> leftoverFolders;
  const int leftovers = checkedLeftovers(dir.path(), leftoverFolders);
  RecordProperty("kills", kills);
  std::string spread;
  for (const auto& [store, n] : landed) spread += " " + store + "=" + std::to_string(n);
  spread += "; temporary files left in:";
  for (const auto& [folder, n] : leftoverFolders) spread += " " + folder + "=" + std::to_string(n);
  std::printf("%d kills (seed %u), generation %lld reached, %d temporary files of cut writes left; "
              "kills during the write of:%s\n",
              kills, seed, static_cast<long long>(expected.next - 1), leftovers, spread.c_str());
  // The stores that sweep their own leftovers when they open keep at most the one of the
  // last kill, which no start followed.
  for (const char* folder :
       {"bridge/phone_bridge", "bridge/phone_bridge/transfers", "notification_bridge", "ai_bridge", "data_bridge",
        "canvas/connectors", "canvas",
        "canvas/project_state", "canvas/connectors/secure"}) {
    EXPECT_LE(leftoverFolders[folder], 1) << "temporary files left in " << folder;
  }
}

// Each store removes, when it opens, what its own atomic writes left when cut short, and
// nothing else: not another writer's file, not a name of its own in another folder.
TEST(CrashConsistency, EachStoreRemovesOnlyItsOwnTemporaryFilesWhenItOpens) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path root = dir.path();
  struct Case {
    std::string file;  // beneath the root
    bool removed;
  };
  const std::vector<Case> cases = {
      {"bridge/phone_bridge/config.json.123.tmp", true},
      {"bridge/phone_bridge/files.json.4.tmp", true},
      {"bridge/phone_bridge/known_devices.json.99.tmp", true},
      {"bridge/phone_bridge/messages.json.3579.tmp", true},
      {"bridge/phone_bridge/transfers/pb_transfer-0a1b.transfer.json.41.tmp", true},
      {"bridge/phone_bridge/transfers/pb_batch-9f8e.batch.json.42.tmp", true},
      {"bridge/phone_bridge/transfers/history.json.43.tmp", true},
      {"notification_bridge/settings.json.1.tmp", true},
      {"notification_bridge/permissions.json.22.tmp", true},
      {"ai_bridge/config.json.333.tmp", true},
      {"ai_bridge/secrets.json.4444.tmp", true},
      {"ai_bridge/permissions.json.5.tmp", true},
      {"data_bridge/settings.json.66.tmp", true},
      {"canvas/connectors/state.json.77.tmp", true},
      {"canvas/connectors/secure/.ssh-credential-0123456789abcdef", true},
      {"canvas/state.json.88.tmp", true},
      {"canvas/skill_registry.json.5.tmp", true},
      {"canvas/project_state/canvas-p1.json.123.tmp", true},
      {"canvas/project_state/canvas-other.json.4.tmp", true},
      {std::string("secrets/") + std::string(64, 'a') + ".9.tmp", true},  // changed two minutes ago (below)
      // Strangers: another name, no digits, other characters, another folder, a folder.
      {"bridge/phone_bridge/notes.json.123.tmp", false},
      {"bridge/phone_bridge/config.json.tmp", false},
      {"bridge/phone_bridge/transfers/notes.json.44.tmp", false},
      {"bridge/phone_bridge/transfers/bad.id.transfer.json.45.tmp", false},
      {"bridge/phone_bridge/transfers/config.json.46.tmp", false},
      {"bridge/phone_bridge/history.json.47.tmp", false},
      {"bridge/phone_bridge/pb_transfer-0a1b.transfer.json.48.tmp", false},
      {"notification_bridge/settings.json.12a.tmp", false},
      {"ai_bridge/config.json.7.tmp.bak", false},
      {"settings.json.8.tmp", false},
      {"data_bridge/local_apps.json.9.tmp", false},
      {"canvas/connectors/secure/.ssh-credential-notes", false},
      {"canvas/connectors/secure/state.json.3.tmp", false},
      {"canvas/project_state/readme.txt.1.tmp", false},
      {"canvas/notes.json.2.tmp", false},
      {std::string("secrets/") + std::string(64, 'b') + ".9.tmp", false},  // maybe a write in progress
      {"secrets/" + std::string(63, 'c') + ".9.tmp", false},
  };
  for (const auto& c : cases) {
    fs::create_directories((root / c.file).parent_path());
    ASSERT_TRUE(WriteFileAtomic((root / c.file).string(), "leftover").has_value()) << c.file;
  }
  {
    // A leftover of the shared secret store is taken only once it is older than a write lasts.
    const std::string old = (root / "secrets" / (std::string(64, 'a') + ".9.tmp")).string();
    struct timespec times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  }
  fs::create_directories(root / "data_bridge" / "settings.json.10.tmp");
  // A link of a leftover's name stays, and so does what it points to.
  ASSERT_TRUE(WriteFileAtomic((root / "outside.txt").string(), "kept").has_value());
  fs::create_symlink(root / "outside.txt", root / "bridge" / "phone_bridge" / "files.json.11.tmp");

  proc::SpawnOptions o;
  o.path = QUARNEL_STATE_WRITER_PROBE;
  o.argv = {o.path, dir.path()};
  o.stdout_mode = proc::Stdio::kPipe;
  o.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  LineReader lines(child->stdout_fd());
  auto first = lines.Next(SteadyClock::now() + std::chrono::seconds(120));
  (void)proc::SignalGroup(child->pid(), SIGKILL);
  (void)child->Wait();
  ASSERT_TRUE(first.has_value()) << "no start line";
  ASSERT_TRUE(json::parse(*first, nullptr, false).contains("loaded")) << *first;
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(root / c.file), !c.removed) << c.file;
  }
  EXPECT_TRUE(fs::is_directory(root / "data_bridge" / "settings.json.10.tmp"));
  EXPECT_TRUE(fs::is_symlink(root / "bridge" / "phone_bridge" / "files.json.11.tmp"));
  EXPECT_TRUE(fs::exists(root / "outside.txt"));
}

}  // namespace
}  // namespace quarnel::engine

/*
 * Checks where managed runtimes live on disk, how the health of their components is recorded, and
 * how installs and running tasks keep out of each other's way. Most tests point the runtime root
 * variable at a fresh TempDir, and since the paths derive from that variable, it has to be set
 * before any path is asked for. Health records hold a stamp of the component's files, and a
 * recorded result counts only while the stamp still matches. The lock tests use a second process
 * and extra threads, with timeouts that turn a lock that is never granted into a failure instead
 * of a hang.
 */
#include "runtimes/component_store.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Uses lstat, so a link would be reported as itself, and keeps only the permission bits, without
// the file type.
unsigned ComponentStoreModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ManagedRuntimeRootTest, FromVariableTrimmedAndCleanedElseHome) {
  {
    // The blanks around the value, the doubled slash and the trailing slash must all go, because
    // other paths are built by appending to this root.
    ScopedEnv root(kRuntimeRootEnv, " /tmp/x//rt/ ");
    EXPECT_EQ(ManagedRuntimeRoot(), "/tmp/x/rt");
    EXPECT_EQ(ManagedNodeCurrentDir(), "/tmp/x/rt/node/current");
    EXPECT_EQ(ManagedVideoMetadataPath(), "/tmp/x/rt/video/metadata.json");
    EXPECT_EQ(ManagedVideoNodeModulesDir(), "/tmp/x/rt/video/npm/node_modules");
    EXPECT_EQ(ManagedVideoBrowsersDir(), "/tmp/x/rt/video/playwright");
    EXPECT_EQ(healthPath("npm"), "/tmp/x/rt/health/npm.json");
    EXPECT_EQ(ManagedNPMCLIPath(), "/tmp/x/rt/node/current/lib/node_modules/npm/bin/npm-cli.js");
  }
  {
    // A value of blanks only counts as unset, so the root falls back to a folder under HOME.
    ScopedEnv blank(kRuntimeRootEnv, "  \t");
    ScopedEnv home("HOME", "/home/a");
    EXPECT_EQ(ManagedRuntimeRoot(), "/home/a/.quar-nel/runtimes");
    EXPECT_EQ(ManagedNodeDir(), "/home/a/.quar-nel/runtimes/node");
  }
  {
    // The engine's setter: blank changes nothing, anything else is stored cleaned.
    ScopedEnv root(kRuntimeRootEnv, "/kept");
    SetManagedRuntimeRoot("   ");
    EXPECT_EQ(ManagedRuntimeRoot(), "/kept");
    // The setter writes to the environment variable itself, which is why the check reads it with
    // getenv. " /base/./runtimes/ " is trimmed and loses its "." part and the trailing slash.
    SetManagedRuntimeRoot(" /base/./runtimes/ ");
    EXPECT_STREQ(std::getenv(kRuntimeRootEnv), "/base/runtimes");
  }
}

TEST(ComponentStateTest, JSONOmitsEmptyFields) {
  ComponentState s{.id = "node", .status = kComponentMissing};
  EXPECT_EQ(EncodeJSON(ordered_json(s), -1), R"({"id":"node","status":"missing"})");
  ComponentState full{"npm", "10.9.3", kComponentRepairRequired, "why", "2026-01-02T03:04:05Z"};
  const std::string text = EncodeJSON(ordered_json(full), -1);
  EXPECT_EQ(text,
            R"({"id":"npm","version":"10.9.3","status":"repair_required","message":"why","checkedAt":"2026-01-02T03:04:05Z"})");
  // Reading the text back must give an equal state, so the field names used for writing and
  // reading have to stay the same.
  EXPECT_EQ(ParseOrderedJSON(text)->get<ComponentState>(), full);
}

// The four files of an installed Node distribution.
void InstallNodeFiles() {
  // These are the files the stamp covers for both "node" and "npm". Their contents are short and
  // fixed so that tests can predict the sizes in it.
  WriteFileOrDie(ManagedNodeExecutablePath(), "#!/bin/sh\n");
  WriteFileOrDie(ManagedNPMCLIPath(), "npm");
  WriteFileOrDie(ManagedNPXCLIPath(), "npx");
  WriteFileOrDie(ManagedNodeReceiptPath(), "{}");
}

TEST(ComponentHealthTest, StampRecordAndOverlay) {
  TempDir dir;
  ScopedEnv root(kRuntimeRootEnv, dir.Sub("rt"));

  // Nothing installed: four pieces, each "<path>:missing;".
  EXPECT_EQ(componentStamp("node"), ManagedNodeExecutablePath() + ":missing;" + ManagedNPMCLIPath() +
                                        ":missing;" + ManagedNPXCLIPath() + ":missing;" +
                                        ManagedNodeReceiptPath() + ":missing;");
  EXPECT_EQ(componentStamp("node"), componentStamp("npm"));

  InstallNodeFiles();
  const std::string stamp = componentStamp("node");
  // An installed file shows its size in place of "missing"; npm-cli.js holds "npm", hence 3.
  EXPECT_NE(stamp.find(ManagedNPMCLIPath() + ":3:"), std::string::npos) << stamp;

  recordComponentHealth("node", Ok(), "22.19.0");
  const std::string file = healthPath("node");
  const auto record = ParseOrderedJSON(ReadFileOrEmpty(file));
  ASSERT_TRUE(record.has_value());
  std::vector<std::string> keys;
  for (auto& [k, v] : record->items()) keys.push_back(k);
  // A passing check leaves out the "error" key altogether. The order is checked too, as the record
  // is written with ordered keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"stamp", "checkedAt", "version"}));
  EXPECT_EQ((*record)["stamp"], stamp);
  EXPECT_EQ(ReadFileOrEmpty(file).find('\n'), std::string::npos);  // compact
  EXPECT_EQ(ComponentStoreModeOf(file), 0600u);
  EXPECT_EQ(ComponentStoreModeOf(dir.Sub("rt/health")), 0700u);
  // The temporary name next to the record must be gone once the record is in place.
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  ComponentState installed{.id = "node", .status = kComponentInstalled};
  // The state passed in has no version or check time; both are filled in from the record, because
  // its stamp still matches the files.
  ComponentState shown = withComponentHealth(installed);
  EXPECT_EQ(shown.status, kComponentInstalled);
  EXPECT_EQ(shown.version, "22.19.0");
  EXPECT_EQ(shown.checkedAt, (*record)["checkedAt"].get<std::string>());

  // Touching npm-cli.js after the passing check makes the state ask for a repair.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
  // UTIME_OMIT leaves the access time alone, so only the modification time changes. The size is
  // still 3, so this passes only if the stamp covers the time as well as the size.
  ASSERT_EQ(::utimensat(AT_FDCWD, ManagedNPMCLIPath().c_str(), times, 0), 0);
  shown = withComponentHealth(installed);
  EXPECT_EQ(shown.status, kComponentRepairRequired);
  EXPECT_EQ(shown.message, "Component files changed; run a health check or repair");
  // Other states are left alone when the files changed.
  ComponentState missing{.id = "npm", .status = kComponentMissing};
  EXPECT_EQ(withComponentHealth(missing), missing);
}

TEST(ComponentHealthTest, RecordedFailureWhileNothingIsInstalled) {
  TempDir dir;
  ScopedEnv root(kRuntimeRootEnv, dir.Sub("rt"));
  recordComponentHealth("npm", Fail("npm is not installed"));
  EXPECT_EQ(ParseOrderedJSON(ReadFileOrEmpty(healthPath("npm")))->value("error", ""), "npm is not installed");
  // The stamp of absent files is a valid stamp too. It was the same when the failure was recorded,
  // so the record applies and turns "missing" into "repair required" with the recorded message.
  ComponentState shown = withComponentHealth({.id = "npm", .version = "10.9.3", .status = kComponentMissing});
  EXPECT_EQ(shown.status, kComponentRepairRequired);
  EXPECT_EQ(shown.message, "npm is not installed");
  EXPECT_EQ(shown.version, "10.9.3");  // a version already known stays
  EXPECT_FALSE(shown.checkedAt.empty());

  // The record this process wrote is kept in memory: a vanished file changes nothing.
  std::filesystem::remove(healthPath("npm"));
  EXPECT_EQ(withComponentHealth({.id = "npm", .status = kComponentMissing}).status, kComponentRepairRequired);
}

TEST(ComponentHealthTest, FilesWrittenElsewhereAreReadUnlessOversizedOrInvalid) {
  struct Case {
    const char* label;
    // The content is a function because the stamp depends on the root and on the installed files,
    // and is known only once both are set up for the case.
    std::function<std::string(const std::string& stamp)> content;
    const char* wantStatus;
  };
  // The oversized record carries a matching stamp and an error, so if it were read, the state
  // would become "repair required". Staying "installed" shows that it was ignored: 70,000 bytes of
  // message alone exceed the limit of 65,536.
  const std::vector<Case> cases = {
      {"valid record", [](const std::string& s) { return ordered_json{{"stamp", s}, {"error", "broken"}, {"checkedAt", "t"}}.dump(); },
       kComponentRepairRequired},
      {"over 64 KiB", [](const std::string& s) {
         return ordered_json{{"stamp", s}, {"error", std::string(70000, 'x')}, {"checkedAt", "t"}}.dump();
       }, kComponentInstalled},
      {"not JSON", [](const std::string&) { return std::string("{stamp"); }, kComponentInstalled},
      {"wrong types", [](const std::string&) { return std::string(R"({"stamp":1})"); }, kComponentInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;  // a fresh root: nothing of it is cached
    ScopedEnv root(kRuntimeRootEnv, dir.Sub("rt"));
    InstallNodeFiles();
    // Written straight to the path, without recordComponentHealth, so that this process has no
    // copy in memory and must read the file.
    WriteFileOrDie(healthPath("node"), c.content(componentStamp("node")));
    ComponentState shown = withComponentHealth({.id = "node", .status = kComponentInstalled});
    EXPECT_EQ(shown.status, c.wantStatus);
  }
}

TEST(ManagedVideoMetadataTest, SaveAndLoad) {
  TempDir dir;
  ScopedEnv root(kRuntimeRootEnv, dir.Sub("rt"));
  auto missing = LoadManagedVideoMetadata();
  ASSERT_FALSE(missing.has_value());
  // Callers can tell "never saved" from a damaged file by this kind of error.
  EXPECT_TRUE(missing.error().IsNotExist());

  // The second argument is empty, so its key must be absent from the file and come back as an
  // empty string when loaded.
  ASSERT_TRUE(SaveManagedVideoMetadata("/v/ffmpeg", "", "/v/pkg", ManagedVideoNodeModulesDir(),
                                       ManagedVideoBrowsersDir(), "2026-01-02T03:04:05+08:00"));
  const std::string file = ManagedVideoMetadataPath();
  EXPECT_EQ(ReadFileOrEmpty(file), "{\n  \"ffmpegPath\": \"/v/ffmpeg\",\n  \"packageDir\": \"/v/pkg\",\n"
                                   "  \"nodeModulesDir\": \"" + ManagedVideoNodeModulesDir() +
                                       "\",\n  \"browsersPath\": \"" + ManagedVideoBrowsersDir() +
                                       "\",\n  \"updatedAt\": \"2026-01-02T03:04:05+08:00\"\n}");
  // The umask can be read only by setting it, so the lambda sets it to 0 and puts it back at once.
  // With the common 022, the expected mode is 0644.
  EXPECT_EQ(ComponentStoreModeOf(file), 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  auto loaded = LoadManagedVideoMetadata();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, (ManagedVideoMetadata{"/v/ffmpeg", "", "/v/pkg", ManagedVideoNodeModulesDir(),
                                           ManagedVideoBrowsersDir(), "2026-01-02T03:04:05+08:00"}));

  // Valid JSON, but an array where an object is needed, so loading must fail and not return empty
  // fields.
  WriteFileOrDie(file, "[1]");
  EXPECT_FALSE(LoadManagedVideoMetadata().has_value());
}

// ---- Locks ----

// Holds <root>/.components.lock with the flock command in another process until stopped.
class OtherProcessLock {
 public:
  explicit OtherProcessLock(const std::string& file) {
    proc::SpawnOptions o;
    o.path = "flock";
    // The flock command runs the shell only after it holds the lock, so the printed line proves
    // that the lock is taken. The exec replaces the shell with sleep, which keeps the inherited
    // lock descriptor open.
    o.argv = {"flock", file, "sh", "-c", "echo locked; exec sleep 600"};
    o.stdout_mode = proc::Stdio::kPipe;
    auto child = proc::Spawn(o);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
    if (!child) return;
    pid_ = child->pid();
    // Takes the descriptor over from the child object, so it has to be closed here after reading.
    const int fd = child->ReleaseStdout();
    std::string out;
    char buf[64];
    pollfd p{fd, POLLIN, 0};
    // Each wait for output is limited to 20 seconds, so a lock that cannot be taken fails the
    // check below and does not block the test.
    while (out.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(out, "locked\n");
  }
  ~OtherProcessLock() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    // The whole group has to die. The sleep process holds a copy of the lock descriptor, and the
    // lock lasts until the last copy is closed, so killing flock alone would leave it held.
    proc::SignalGroup(pid_, SIGKILL);
    int st = 0;
    // Reaps the child so that no zombie stays behind, and tries again when a signal interrupts the
    // wait.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    // Makes a second call harmless, such as the one from the destructor after an explicit Stop.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(ComponentInstallLockTest, WaitsForAnotherProcessThenEndsWithTheTokensError) {
  QUARNEL_REQUIRE_PROGRAM("flock");
  TempDir dir;
  ScopedEnv root(kRuntimeRootEnv, dir.Sub("rt"));
  {
    // The inner scope ends this hold before the other process starts; otherwise that process would
    // wait for the lock and never print its line.
    auto mine = lockComponentInstall(CancelToken());  // makes the lock file
    ASSERT_TRUE(mine.has_value()) << mine.error().message();
  }
  OtherProcessLock other(componentInstallLockPath());

  auto timedOut = lockComponentInstall(CancelToken::WithTimeout({}, std::chrono::milliseconds(250)));
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().message(), "context deadline exceeded");

  std::stop_source stop;
  // Cancels from another thread while the call below is already waiting, so the wait itself must
  // notice the request.
  std::jthread canceler([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  auto canceled = lockComponentInstall(CancelToken(stop.get_token()));
  ASSERT_FALSE(canceled.has_value());
  EXPECT_EQ(canceled.error().message(), "context canceled");

  // Once the other process lets go, a waiting install gets the lock.
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto l = lockComponentInstall(CancelToken::WithTimeout({}, std::chrono::seconds(30)));
    got = l.has_value();
  });
  // Gives the waiter time to reach the lock, so that the check below finds it still waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(got.load());
  other.Stop();
  // Joining first makes sure that the waiter has stored its result; its 30-second limit also
  // bounds this wait.
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(ComponentStoreModeOf(componentInstallLockPath()), 0600u);
}

TEST(ComponentInstallLockTest, TwoAttemptsInOneProcessExcludeEachOther) {
  TempDir dir;
  ScopedEnv root(kRuntimeRootEnv, dir.Sub("rt"));
  auto first = lockComponentInstall(CancelToken());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Taking the lock also creates the runtime root, which did not exist before, with access for its
  // owner only.
  EXPECT_EQ(ComponentStoreModeOf(dir.Sub("rt")), 0700u);
  EXPECT_FALSE(lockComponentInstall(CancelToken::WithTimeout({}, std::chrono::milliseconds(150))).has_value());
  first->Release();
  // After the second release, the lock must still be free for the next attempt.
  first->Release();  // a second release does nothing
  auto second = lockComponentInstall(CancelToken::WithTimeout({}, std::chrono::seconds(5)));
  EXPECT_TRUE(second.has_value());
  EXPECT_TRUE(std::filesystem::exists(componentInstallLockPath()));  // the file stays
}

TEST(ExecutionComponentsTest, SharedHoldsBlockTheSwapAndReleaseOnce) {
  auto a = AcquireExecutionComponents();
  auto b = AcquireExecutionComponents();
  auto swap = TryExclusiveExecutionComponents();
  ASSERT_FALSE(swap.has_value());
  EXPECT_EQ(swap.error().message(), "execution components are in use; close the running tasks and retry");

  a.Release();
  // If this call counted again, it would use up b's hold, and the exclusive attempt on the next
  // line would succeed while b is still in use.
  a.Release();  // released once only: b still holds
  EXPECT_FALSE(TryExclusiveExecutionComponents().has_value());
  b.Release();

  auto exclusive = TryExclusiveExecutionComponents();
  ASSERT_TRUE(exclusive.has_value());
  // The exclusive hold also shuts out a second exclusive attempt, so two swaps cannot run at once.
  EXPECT_FALSE(TryExclusiveExecutionComponents().has_value());

  // A task that starts during the swap waits for it.
  std::atomic<bool> acquired{false};
  std::jthread task([&] {
    auto hold = AcquireExecutionComponents();
    acquired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired.load());
  // Must come before the join: the task waits for this hold to end, so joining first would never
  // return.
  exclusive->Release();
  task.join();
  EXPECT_TRUE(acquired.load());
  // The task's shared hold ended with its scope, and so did the exclusive hold, which makes the
  // components free again.
  EXPECT_TRUE(TryExclusiveExecutionComponents().has_value());
}

// ---- Directory swap ----

TEST(ReplaceComponentDirectoryTest, SwapsRestoresAndRefusesLinks) {
  TempDir dir;
  const std::string target = dir.Sub("node/current");
  WriteFileOrDie(target + "/old.txt", "old");
  WriteFileOrDie(dir.Sub("node/new/new.txt"), "new");
  // The new folder is renamed into place, so its old path disappears, and the previous contents
  // are replaced as a whole and not merged.
  ASSERT_TRUE(replaceComponentDirectory(dir.Sub("node/new"), target));
  EXPECT_EQ(ReadFileOrEmpty(target + "/new.txt"), "new");
  EXPECT_FALSE(std::filesystem::exists(target + "/old.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("node/new")));
  for (auto& e : std::filesystem::directory_iterator(dir.Sub("node"))) {
    EXPECT_EQ(e.path().filename(), "current");  // no backup left behind
  }

  // No target yet: the new folder is simply moved in.
  WriteFileOrDie(dir.Sub("fresh/a"), "a");
  ASSERT_TRUE(replaceComponentDirectory(dir.Sub("fresh"), dir.Sub("other")));
  EXPECT_EQ(ReadFileOrEmpty(dir.Sub("other/a")), "a");

  // The second rename fails: the old folder is put back.
  auto failed = replaceComponentDirectory(dir.Sub("node/absent"), target);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().IsNotExist());
  // The old folder had to be moved aside before the new one could take its name. Finding new.txt
  // here, as the only entry's content, shows that it came back under its own name.
  EXPECT_EQ(ReadFileOrEmpty(target + "/new.txt"), "new");
  size_t entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Sub("node"))) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  std::filesystem::create_directory_symlink(target, dir.Sub("link"));
  WriteFileOrDie(dir.Sub("n2/x"), "x");
  // The target is refused even though the link leads to a real folder. The replacement must stay
  // where it was, so the caller loses nothing by the refusal.
  auto link = replaceComponentDirectory(dir.Sub("n2"), dir.Sub("link"));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message(), "component target must not be a symlink");
  EXPECT_TRUE(std::filesystem::exists(dir.Sub("n2/x")));
}

}  // namespace
}  // namespace quarnel::runtimes

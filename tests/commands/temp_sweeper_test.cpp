#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "commands/execution_service.h"
#include "commands/temp_cleanup.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool tempSweeperEventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// A runtime folder laid out as the service has it, with a sweeper driven by hand.
class SweeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = base_.Sub("runtimes/command/tmp");
    cleanup_ = base_.Sub("runtimes/command/cleanup");
    fs::create_directories(tmp_);
    fs::create_directories(cleanup_);
    sweeper_ = std::make_unique<commandTempSweeper>(tmp_, cleanup_, closed_.get_token());
  }

  void writeRecord(const std::string& name, const commandTempCleanupRecord& rec) {
    testing::WriteFileOrDie(cleanup_ + "/" + name, encodeCommandTempCleanupRecord(rec));
  }

  // Sweeps until a sweep reports nothing more to do; the number of sweeps.
  int sweepAll() {
    int n = 0;
    for (; n < 1000; ++n) {
      if (!sweeper_->sweep()) return n + 1;
    }
    return n;
  }

  testing::TempDir base_;
  std::string tmp_;
  std::string cleanup_;
  std::stop_source closed_;
  std::unique_ptr<commandTempSweeper> sweeper_;
};

TEST_F(SweeperTest, LargeFolderGoesOverSeveralSweepsAndItsRecordLast) {
  const std::string scratch = tmp_ + "/canvas-1/cmd-0001";
  for (int i = 0; i < 1000; ++i) testing::WriteFileOrDie(scratch + "/cache/f" + std::to_string(i), "x");
  writeRecord("cmd-0001.json", {scratch, "/usr/bin/true", false});

  int sweeps = 0;
  bool sawPartial = false;
  while (sweeper_->sweep()) {
    ++sweeps;
    ASSERT_LT(sweeps, 100);
    if (fs::exists(scratch)) {
      // While the folder is only partly gone its record stays, marked as taken up.
      sawPartial = true;
      auto rec = decodeCommandTempCleanupRecord(testing::ReadFileOrEmpty(cleanup_ + "/cmd-0001.json"));
      ASSERT_TRUE(rec);
      EXPECT_TRUE(rec->recoveryVerified);
      EXPECT_EQ(rec->executable, "/usr/bin/true");
    }
  }
  EXPECT_GE(sweeps, 5);  // 1,002 removals at 200 a sweep
  EXPECT_TRUE(sawPartial);
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(tmp_ + "/canvas-1"));  // the emptied bucket goes too
  EXPECT_FALSE(fs::exists(cleanup_ + "/cmd-0001.json"));
}

// The sweeper removes the bucket with its last folder, which may fall between the making of
// the bucket and of a new command's folder in it: the new folder is made all the same.
TEST_F(SweeperTest, NewFoldersAreMadeWhileSweepsRemoveTheirBucket) {
  std::atomic<bool> done = false;
  std::thread sweeps([&] {
    while (!done) sweeper_->sweep();
  });
  std::string failure;
  for (int i = 0; i < 2000 && failure.empty(); ++i) {
    const std::string name = "cmd-" + std::to_string(i);
    const std::string scratch = tmp_ + "/canvas-1/" + name;
    if (auto st = makeCommandScratchFolder(scratch); !st) {
      failure = st.error().text();
    } else {
      // The next folder is made as soon as this one is gone, when the sweep is about to
      // remove the bucket.
      writeRecord(name + ".json", {scratch, "", false});
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (fs::exists(scratch) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      ASSERT_FALSE(fs::exists(scratch));
    }
  }
  done = true;
  sweeps.join();
  EXPECT_EQ(failure, "");
}

TEST_F(SweeperTest, LinksInsideAreRemovedAsLinks) {
  const std::string outside = base_.Sub("precious");
  testing::WriteFileOrDie(outside + "/keep.txt", "keep");
  const std::string scratch = tmp_ + "/c/process-9";
  fs::create_directories(scratch + "/sub");
  fs::create_directory_symlink(outside, scratch + "/dirlink");
  fs::create_symlink(outside + "/keep.txt", scratch + "/sub/filelink");
  writeRecord("process-9.json", {scratch, "", false});
  sweepAll();
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(testing::ReadFileOrEmpty(outside + "/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(cleanup_ + "/process-9.json"));
}

TEST_F(SweeperTest, InvalidRecordsAreSkippedAndKept) {
  const std::string outside = base_.Sub("outside/cmd-1");
  fs::create_directories(outside);
  fs::create_directories(tmp_ + "/c/deep/cmd-2");
  fs::create_directories(tmp_ + "/c/other-3");
  fs::create_directories(tmp_ + "/c/cmd-4");
  fs::create_directories(tmp_ + "/real/cmd-6");
  fs::create_directory_symlink(tmp_ + "/real", tmp_ + "/linked");
  struct Case {
    std::string record;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"cmd-1.json", outside},                    // outside the tmp folder
      {"cmd-2.json", tmp_ + "/c/deep/cmd-2"},     // three elements below tmp
      {"other-3.json", tmp_ + "/c/other-3"},      // neither cmd- nor process-
      {"cmd-5.json", tmp_ + "/c/cmd-4"},          // does not match the record's name
      {"cmd-7.json", tmp_ + "/c/cmd-7"},          // no longer exists
      {"cmd-6.json", tmp_ + "/linked/cmd-6"},     // through a linked bucket
  };
  for (const auto& c : cases) writeRecord(c.record, {c.path, "", false});
  // A record larger than 16 KiB, one that is a link, and one that is not JSON.
  fs::create_directories(tmp_ + "/c/cmd-8");
  testing::WriteFileOrDie(cleanup_ + "/cmd-8.json",
                          encodeCommandTempCleanupRecord({tmp_ + "/c/cmd-8", std::string(17000, 'x'), false}));
  fs::create_directories(tmp_ + "/c/cmd-9");
  testing::WriteFileOrDie(base_.Sub("elsewhere.json"), encodeCommandTempCleanupRecord({tmp_ + "/c/cmd-9", "", false}));
  fs::create_symlink(base_.Sub("elsewhere.json"), cleanup_ + "/cmd-9.json");
  fs::create_directories(tmp_ + "/c/cmd-10");
  testing::WriteFileOrDie(cleanup_ + "/cmd-10.json", "{not json");

  for (int pass = 0; pass < 3; ++pass) sweepAll();
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(cleanup_ + "/" + c.record)) << c.record;
    EXPECT_EQ(decodeCommandTempCleanupRecord(testing::ReadFileOrEmpty(cleanup_ + "/" + c.record))->recoveryVerified,
              false)
        << c.record;
  }
  for (const char* dir : {"outside/cmd-1", "runtimes/command/tmp/c/deep/cmd-2", "runtimes/command/tmp/c/other-3",
                          "runtimes/command/tmp/c/cmd-4", "runtimes/command/tmp/real/cmd-6",
                          "runtimes/command/tmp/c/cmd-8", "runtimes/command/tmp/c/cmd-9",
                          "runtimes/command/tmp/c/cmd-10"}) {
    EXPECT_TRUE(fs::exists(base_.Sub(dir))) << dir;
  }
  EXPECT_TRUE(fs::is_symlink(cleanup_ + "/cmd-9.json"));
  EXPECT_TRUE(fs::exists(cleanup_ + "/cmd-8.json"));
}

TEST_F(SweeperTest, ClosedSignalStopsAtOnce) {
  const std::string scratch = tmp_ + "/c/cmd-1";
  testing::WriteFileOrDie(scratch + "/a", "x");
  writeRecord("cmd-1.json", {scratch, "", false});
  closed_.request_stop();
  EXPECT_FALSE(sweeper_->sweep());
  EXPECT_TRUE(fs::exists(scratch + "/a"));
}

TEST(SweeperRecords, JSONFormAndValidPaths) {
  EXPECT_EQ(encodeCommandTempCleanupRecord({"/t/c/cmd-1", "", false}), R"({"path":"/t/c/cmd-1"})");
  EXPECT_EQ(encodeCommandTempCleanupRecord({"/t/c/cmd-1", "/bin/sh", true}),
            R"({"path":"/t/c/cmd-1","executable":"/bin/sh","recoveryVerified":true})");
  EXPECT_FALSE(decodeCommandTempCleanupRecord(R"({"path":3})"));
  EXPECT_FALSE(decodeCommandTempCleanupRecord("[]"));
}

// ---- Through the service ----

class ServiceSweepTest : public ::testing::Test {
 protected:
  std::unique_ptr<commandRuntimeExecutionService> open() {
    auto svc = newCommandRuntimeExecutionService(base_.path());
    if (!svc) ADD_FAILURE() << svc.error().text();
    return svc ? std::move(*svc) : nullptr;
  }
  testing::TempDir base_;
};

TEST_F(ServiceSweepTest, QueueingWritesOneRecordAndTheSweeperRemovesTheFolder) {
  auto svc = open();
  ASSERT_TRUE(svc);
  const std::string scratch = svc->tmpDir() + "/canvas_1/cmd-abc";
  testing::WriteFileOrDie(scratch + "/task/file", "x");
  // Outside the tmp folder, or blank: nothing is queued.
  svc->queueCommandTempCleanup(base_.Sub("elsewhere/cmd-x"), "");
  svc->queueCommandTempCleanup("  ", "");
  svc->queueCommandTempCleanup(scratch, "/bin/echo");
  svc->queueCommandTempCleanup(scratch, "/bin/echo");
  EXPECT_TRUE(tempSweeperEventually([&] { return !fs::exists(scratch); }));
  // The record goes with the folder; a duplicate queued while the sweeper was between
  // reading and removing may need one more pass, driven here rather than waiting a tick.
  EXPECT_TRUE(tempSweeperEventually([&] {
    if (fs::is_empty(svc->cleanupDir())) return true;
    svc->sweepCommandTempCleanup();
    return fs::is_empty(svc->cleanupDir());
  }));
  struct stat st;
  ASSERT_EQ(::stat(svc->cleanupDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ServiceSweepTest, AfterCloseNothingIsRemovedAndTheNextRunFinishes) {
  auto svc = open();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(svc->Close());
  const std::string scratch = svc->tmpDir() + "/c/process-1";
  testing::WriteFileOrDie(scratch + "/f", "x");
  svc->queueCommandTempCleanup(scratch, "");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(svc->cleanupDir() + "/process-1.json"));
  svc.reset();

  // The next run's first sweep takes the record up.
  auto next = open();
  ASSERT_TRUE(next);
  EXPECT_TRUE(tempSweeperEventually([&] { return !fs::exists(scratch); }));
  EXPECT_TRUE(tempSweeperEventually([&] { return !fs::exists(next->cleanupDir() + "/process-1.json"); }));
}

}  // namespace
}  // namespace quarnel::commands

/*
 * Exercises the service that owns the command runtime's folders and guards access to the user's
 * home. Work on home or host takes a lease that holds the one token, so such callers run in turn,
 * while canvas leases hold no token and do not wait. A wait ends when the token is released, when
 * the caller's CancelToken is cancelled or runs out of time, or when the service is closed.
 * Closing is final: later leases and foreground runs are refused with RUNTIME_CLOSED.
 */
#include "commands/execution_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/runtime_error.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

using namespace std::chrono_literals;

// ADD_FAILURE is used because the ASSERT macros need a function that returns void. The null result
// lets each test stop at its own ASSERT_TRUE.
std::unique_ptr<commandRuntimeExecutionService> newService(const std::string& base) {
  auto svc = newCommandRuntimeExecutionService(base);
  if (!svc) ADD_FAILURE() << svc.error().text();
  return svc ? std::move(*svc) : nullptr;
}

// An error without a runtime record becomes a default record, so the comparison fails cleanly
// instead of reading an empty optional.
commandRuntimeError recordOf(const Error& e) {
  auto rec = commandRuntimeErrorFrom(e);
  return rec ? *rec : commandRuntimeError{};
}

TEST(ExecutionService, ConstructionMakesPrivateFoldersAndRefusesAnEmptyBase) {
  testing::TempDir tmp;
  // The spaces and the trailing slash must both be gone from baseDir.
  auto svc = newService(" " + tmp.path() + "/base/ ");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->baseDir(), tmp.path() + "/base");
  for (const auto& dir : {svc->processDir(), svc->tmpDir()}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_EQ(svc->tmpDir(), tmp.path() + "/base/runtimes/command/tmp");
  EXPECT_EQ(svc->processDir(), tmp.path() + "/base/runtimes/command/processes");

  // A dot is refused just like an empty base, so the data cannot end up in whatever directory the
  // process runs in.
  for (const char* bad : {"", "  ", "."}) {
    auto r = newCommandRuntimeExecutionService(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Quarnel BaseDir 不能为空");
  }
  testing::WriteFileOrDie(tmp.Sub("file"), "x");
  EXPECT_FALSE(newCommandRuntimeExecutionService(tmp.Sub("file")));
}

TEST(ExecutionService, CloseIsOnceAndRefusesLaterWork) {
  testing::TempDir tmp;
  auto svc = newService(tmp.path());
  ASSERT_TRUE(svc);
  EXPECT_FALSE(svc->isClosed());
  EXPECT_TRUE(svc->Close());
  EXPECT_TRUE(svc->Close());
  EXPECT_TRUE(svc->isClosed());

  // Canvas would need no token, so this shows that the closed state is checked for every kind of
  // lease.
  auto lease = svc->acquireCommandRootLease(CancelToken(), "canvas");
  ASSERT_FALSE(lease);
  EXPECT_EQ(recordOf(lease.error()), (commandRuntimeError{"RUNTIME_CLOSED", "命令运行时已关闭", true}));

  commandRuntimeRequest req;
  req.Command = "echo";
  req.RootPath = tmp.path();
  auto run = svc->foreground(CancelToken(), req);
  // The failure shows in two places, the status and the result's own error record, and the
  // duration stays 0 because no command ran.
  EXPECT_FALSE(run.status);
  EXPECT_EQ(run.result.Status, "error");
  EXPECT_EQ(run.result.Error->Code, "RUNTIME_CLOSED");
  EXPECT_EQ(run.result.DurationMs, 0);
}

TEST(ExecutionService, RegistryRefusals) {
  testing::TempDir tmp;
  auto svc = newService(tmp.path());
  ASSERT_TRUE(svc);
  // A null entry gets the same code as a closed service, and the message alone tells the two
  // apart.
  auto none = svc->registerForeground("cmd-1", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(recordOf(none.error()), (commandRuntimeError{"RUNTIME_CLOSED", "命令运行时不可用", true}));
  svc->unregisterForeground("missing");  // harmless
  EXPECT_EQ(svc->foregroundCount(), 0u);
}

TEST(ExecutionService, LeaseAliases) {
  // At level 6 a canvas command is treated as home and must take its turn for the token; at level
  // 5 it stays canvas.
  EXPECT_EQ(commandRuntimeLeaseAlias("canvas", 6), "home");
  EXPECT_EQ(commandRuntimeLeaseAlias(" Canvas ", 5), "canvas");
  EXPECT_EQ(commandRuntimeLeaseAlias("HOST", 1), "host");
  EXPECT_EQ(commandRuntimeLeaseAlias("", 0), "canvas");
}

TEST(ExecutionService, HomeLeaseIsHeldInTurn) {
  testing::TempDir tmp;
  auto svc = newService(tmp.path());
  ASSERT_TRUE(svc);

  auto first = svc->acquireCommandRootLease(CancelToken(), "HOME");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->holdsToken());
  // Canvas callers never wait, even while the token is out.
  auto canvas = svc->acquireCommandRootLease(CancelToken(), "canvas");
  ASSERT_TRUE(canvas);
  EXPECT_FALSE(canvas->holdsToken());

  std::atomic<bool> secondHeld{false};
  // The async policy forces a real thread. A deferred task would make wait_for report deferred,
  // not timeout, and would prove nothing about blocking.
  auto second = std::async(std::launch::async, [&] {
    auto l = svc->acquireCommandRootLease(CancelToken(), "host");
    secondHeld = l.has_value();
    return l;
  });
  // A timeout is the wanted outcome here: host shares the token with home, so this caller is still
  // blocked by the first lease.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(secondHeld);
  first->Release();
  first->Release();  // a second release is harmless and gives back nothing more
  auto l2 = second.get();
  ASSERT_TRUE(l2);
  EXPECT_TRUE(l2->holdsToken());

  // A third caller still waits: the double release did not make a second token.
  auto third = std::async(std::launch::async, [&] { return svc->acquireCommandRootLease(CancelToken(), "home"); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  *l2 = commandRootLease();  // releasing by replacement
  // This get returns only because the replacement above freed the token; otherwise it would block
  // for good.
  ASSERT_TRUE(third.get());
}

TEST(ExecutionService, LeaseWaitEndsWithCancellationDeadlineOrClose) {
  testing::TempDir tmp;
  auto svc = newService(tmp.path());
  ASSERT_TRUE(svc);
  auto holder = svc->acquireCommandRootLease(CancelToken(), "home");
  ASSERT_TRUE(holder);

  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] {
    return svc->acquireCommandRootLease(CancelToken(stop.get_token()), "home");
  });
  // Gives the other thread time to reach its wait, so that the stop request interrupts a caller
  // that is already waiting.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  auto c = cancelled.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(recordOf(c.error()), (commandRuntimeError{"COMMAND_CANCELLED", "等待 Home 命令锁时已取消", true}));

  // The message matches the cancelled case, so a caller has to read the code to tell a deadline
  // from a cancellation.
  auto timedOut = svc->acquireCommandRootLease(CancelToken::WithTimeout({}, 50ms), "home");
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(recordOf(timedOut.error()), (commandRuntimeError{"COMMAND_TIMEOUT", "等待 Home 命令锁时已取消", true}));

  // Neither took the token: it is still with the holder, and comes back to the next caller.
  holder->Release();
  auto next = svc->acquireCommandRootLease(CancelToken(), "home");
  ASSERT_TRUE(next);

  auto waiting = std::async(std::launch::async, [&] { return svc->acquireCommandRootLease(CancelToken(), "home"); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // The token is still held by next at this point, so it is Close itself that wakes the waiter,
  // with a refusal and not a lease.
  EXPECT_TRUE(svc->Close());
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(recordOf(closed.error()).Code, "RUNTIME_CLOSED");
}

}  // namespace
}  // namespace quarnel::commands

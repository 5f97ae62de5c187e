/*
 * Checks how copies of the program that share a run folder settle on one holder, and how later
 * ones hand over their arguments and working directory. Acquiring gives a lock object to the
 * holder, a null pointer to a copy whose message was forwarded, and an error when neither is
 * possible. The copies here all live in one process: the holder's callback fills an inbox, which
 * the tests wait on. Other cases skip the second copy and prepare the folder, the lock file or raw
 * socket bytes by hand.
 */
#include "app/shell/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// Records what later copies handed over.
class SingleInstanceInbox {
 public:
  // The callback keeps a pointer to this inbox, so the inbox must outlive the lock; the tests
  // declare it first for that reason.
  SecondInstanceFn Fn() {
    return [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lk(mu_);
      got_.emplace_back(std::move(args), std::move(cwd));
      cv_.notify_all();
    };
  }
  // Returns a copy of what has arrived after at most 10 seconds, possibly fewer than n entries, so
  // callers assert the size before indexing.
  std::vector<std::pair<std::vector<std::string>, std::string>> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return got_.size() >= n; });
    return got_;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

 private:
  // Guards got_, which the callback fills while the test thread waits or counts.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::vector<std::string>, std::string>> got_;
};

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
// 0700 also proves those are unset.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A raw client of the lock's socket, for messages no real copy would send.
int ConnectRaw(const std::string& sock) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field into a zeroed address keeps the terminating NUL; a longer
  // path would be cut short.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

void SendRaw(const std::string& sock, const std::string& data) {
  int fd = ConnectRaw(sock);
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a hang-up by the listener into an error return; otherwise SIGPIPE would
    // end the whole test program.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the listener may hang up on an oversized message
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

TEST(SingleInstanceLock, SecondCopyForwardsArgumentsAndWorkingDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Sub("base/run");  // neither folder exists yet
  SingleInstanceInbox inbox;
  auto first = SingleInstanceLock::AcquireOrForward(dir, {"--first"}, inbox.Fn());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(ModeOf(dir), 0700u);

  // The last argument has a space and non-ASCII characters, so it must survive the trip as one
  // unchanged string.
  const std::vector<std::string> args = {"--launch-app", "notes-app", "--import-wechat", "聊天 记录.zip"};
  auto second = SingleInstanceLock::AcquireOrForward(dir, args, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, nullptr);  // forwarded
  auto third = SingleInstanceLock::AcquireOrForward(dir, {}, nullptr);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_EQ(*third, nullptr);

  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, args);
  // Sender and holder share this process, so the forwarded directory is the test's own.
  EXPECT_EQ(got[0].second, std::filesystem::current_path().string());
  EXPECT_TRUE(got[1].first.empty());

  // Once the first copy is gone the next start takes the lock itself.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir + "/instance.sock"));
  auto next = SingleInstanceLock::AcquireOrForward(dir, {}, inbox.Fn());
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(*next, nullptr);
}

TEST(SingleInstanceLock, StaleSocketWithoutHolderIsReplaced) {
  TempDir tmp;
  const std::string dir = tmp.Sub("run");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // A socket left by a copy that died: bound once, nobody listening, no lock held.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir + "/instance.sock").c_str(), sizeof addr.sun_path - 1);
    // bind creates the socket file, and closing the descriptor does not remove it, so the path
    // stays occupied.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  SingleInstanceInbox inbox;
  auto first = SingleInstanceLock::AcquireOrForward(dir, {}, inbox.Fn());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  // A forward that arrives proves the new holder listens on the replaced socket, not just that it
  // took the lock.
  auto second = SingleInstanceLock::AcquireOrForward(dir, {"--launch-app=notes-app"}, nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, std::vector<std::string>{"--launch-app=notes-app"});
}

TEST(SingleInstanceLock, RefusesFolderOthersCanReach) {
  struct Case {
    std::string what;
    unsigned mode;
  };
  // Each mode grants something to group or others: 0750 leaves 050 and 0701 leaves 01 under the
  // mask 077, so even search permission alone is refused.
  for (const Case& c : {Case{"world-writable", 0777}, Case{"group-readable", 0750},
                        Case{"world-searchable", 0701}}) {
    TempDir tmp;
    const std::string dir = tmp.Sub("run");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is filtered by the umask, chmod's is not, so the exact mode is set in this
    // second step.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto got = SingleInstanceLock::AcquireOrForward(dir, {}, nullptr);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(got.error().message().find("mode 0700"), std::string::npos) << got.error().message();
    // The refusal comes before a lock file is created in the folder.
    EXPECT_FALSE(std::filesystem::exists(dir + "/instance.lock")) << c.what;
  }

  // A link to a private folder is not the folder itself.
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.Sub("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(tmp.Sub("real").c_str(), tmp.Sub("run").c_str()), 0);
  EXPECT_FALSE(SingleInstanceLock::AcquireOrForward(tmp.Sub("run"), {}, nullptr).has_value());
}

TEST(SingleInstanceLock, ErrorsWhenHolderCannotBeReached) {
  TempDir tmp;
  const std::string dir = tmp.Sub("run");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Another holder of the lock that never listens.
  int fd = ::open((dir + "/instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this descriptor conflicts with one opened later
  // even in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The lock is taken but there is no socket to send to: the caller gets an error rather than a
  // null that would claim its arguments were delivered.
  auto got = SingleInstanceLock::AcquireOrForward(dir, {"--x"}, nullptr);
  ::close(fd);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("cannot be reached"), std::string::npos) << got.error().message();
}

TEST(SingleInstanceLock, BadMessagesAreIgnoredAndListenerGoesOn) {
  TempDir tmp;
  const std::string dir = tmp.Sub("run");
  SingleInstanceInbox inbox;
  auto first = SingleInstanceLock::AcquireOrForward(dir, {}, inbox.Fn());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const std::string sock = dir + "/instance.sock";
  // In order: no JSON, no args, an argument that is not a string, a cwd that is not a string, an
  // empty message, and one with 2 MiB of text. The last lacks only cwd, which the good message
  // below lacks too, so its size is what rules it out.
  for (const std::string& bad : {std::string("not json"), std::string(R"({"cwd":"/"})"),
                                 std::string(R"({"args":[1],"cwd":"/"})"),
                                 std::string(R"({"args":["a"],"cwd":5})"), std::string(),
                                 R"({"args":[")" + std::string(2 << 20, 'x') + R"("]})"}) {
    SendRaw(sock, bad);
  }
  // A good message after the bad ones still arrives, and is the only one that does.
  SendRaw(sock, R"({"args":["--launch-app","notes-app"]})");
  auto got = inbox.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, (std::vector<std::string>{"--launch-app", "notes-app"}));
  EXPECT_EQ(got[0].second, "");
  // WaitFor returns at the first entry, so this pause leaves time for a wrongly accepted message
  // to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inbox.Count(), 1u);
}

TEST(SingleInstanceLock, DestructorInterruptsAPendingRead) {
  TempDir tmp;
  const std::string dir = tmp.Sub("run");
  SingleInstanceInbox inbox;
  auto first = SingleInstanceLock::AcquireOrForward(dir, {}, inbox.Fn());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // A sender that starts a message and then stalls keeps the listener reading.
  int stalled = ConnectRaw(dir + "/instance.sock");
  // The 9 bytes are the whole literal, an unfinished array, and the connection stays open so the
  // listener sees no end of message.
  ASSERT_GT(::send(stalled, R"({"args":[)", 9, MSG_NOSIGNAL), 0);
  // Gives the listener time to accept and block in its read; a reset before that would not
  // exercise the interruption.
  std::this_thread::sleep_for(20ms);

  const auto start = std::chrono::steady_clock::now();
  first->reset();
  // The listener gives up a stalled sender after two seconds; stopping must not wait
  // for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ::close(stalled);
  EXPECT_EQ(inbox.Count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/instance.sock"));
  // The lock file stays behind on purpose: if it were unlinked, two copies could each lock a
  // different file under the same name.
  EXPECT_TRUE(std::filesystem::exists(dir + "/instance.lock"));
}

TEST(SingleInstanceLock, DefaultDir) {
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(SingleInstanceLock::DefaultDir("/home/u/.quarnel"), "/run/user/1000/quarnel");
  }
  // An absent value and an empty one both fall back to the run folder under the given base.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(SingleInstanceLock::DefaultDir("/home/u/.quarnel"), "/home/u/.quarnel/run");
  }
}

}  // namespace
}  // namespace quarnel::app

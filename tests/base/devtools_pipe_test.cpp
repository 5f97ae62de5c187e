// The DevTools pipe client against a scripted peer on a pipe pair: framing, replies by id,
// protocol errors, events with their sessions, and the end of the pipe.
#include "base/devtools_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quarnel {
namespace {

using namespace std::chrono_literals;

// The browser's side: reads NUL-framed commands, writes what the test says.
class Peer {
 public:
  // Makes one pipe for each direction. O_CLOEXEC keeps the descriptors out of child programs,
  // where an open write end would hold back the end of the pipe.
  Peer() {
    EXPECT_EQ(::pipe2(to_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_, O_CLOEXEC), 0);
  }
  ~Peer() {
    CloseWrite();
    if (to_[0] >= 0) ::close(to_[0]);
  }
  // Hands the descriptor over and leaves -1, so the client becomes its owner and the peer will not
  // close it. The same goes for the read end below.
  int clientWrite() { return std::exchange(to_[1], -1); }
  int clientRead() { return std::exchange(from_[0], -1); }
  // Returns the next command, or a null json when the pipe has ended or failed. It blocks until a
  // whole message is there.
  json ReadCommand() {
    for (;;) {
      if (size_t end = buf_.find('\0'); end != std::string::npos) {
        auto msg = json::parse(buf_.substr(0, end));
        // Removes the message with its NUL. Bytes behind it stay, since one read may bring several
        // commands and the next call must find them.
        buf_.erase(0, end + 1);
        return msg;
      }
      char chunk[4096];
      ssize_t n = ::read(to_[0], chunk, sizeof chunk);
      if (n <= 0) return json();
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Writes raw bytes (messages framed by the caller), possibly in pieces.
  void Write(const std::string& bytes) { ASSERT_EQ(::write(from_[1], bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  void CloseWrite() {
    if (from_[1] >= 0) ::close(from_[1]);
    // The -1 lets the destructor call this again after a test has already closed the pipe.
    from_[1] = -1;
  }

 private:
  // to_ carries commands from the client, from_ carries replies and events to it. Index 0 is the
  // read end and index 1 the write end, as pipe2 fills them.
  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  // Bytes read from the client but not yet returned by ReadCommand.
  std::string buf_;
};

TEST(DevToolsPipe, RepliesEventsAndTheEnd) {
  Peer peer;
  // Guards events, which the event callback fills and the test body reads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::promise<std::string> closed;
  // The callbacks hold references to mu, events and closed. Those are declared before the pipe, so
  // they are destroyed after it.
  auto pipe = DevToolsPipe::Open(
      peer.clientWrite(), peer.clientRead(),
      [&](const std::string& method, const json& params, const std::string& session) {
        std::lock_guard lock(mu);
        events.emplace_back(method + ":" + params.value("x", ""), session);
      },
      [&](const std::string& reason) { closed.set_value(reason); });
  ASSERT_TRUE(pipe.has_value());

  std::promise<Result<json>> first, second;
  ASSERT_TRUE((*pipe)->Send("A.one", {{"k", 1}}, "", [&](Result<json> r) { first.set_value(std::move(r)); }));
  // The null parameters must still go out as an empty object, which is checked below. An empty
  // session, as in the command before, leaves "sessionId" out altogether.
  ASSERT_TRUE((*pipe)->Send("B.two", json(), "S1", [&](Result<json> r) { second.set_value(std::move(r)); }));
  json c1 = peer.ReadCommand();
  json c2 = peer.ReadCommand();
  EXPECT_EQ(c1["method"], "A.one");
  EXPECT_EQ(c1["params"]["k"], 1);
  EXPECT_FALSE(c1.contains("sessionId"));
  EXPECT_EQ(c2["sessionId"], "S1");
  EXPECT_TRUE(c2["params"].is_object());
  // Answers out of order, an event between them, a malformed message, and a message split
  // across writes.
  const std::string reply2 = json{{"id", c2["id"]}, {"error", {{"code", -32000}, {"message", "No target"}}}}.dump();
  const std::string event = json{{"method", "E.vent"}, {"params", {{"x", "y"}}}, {"sessionId", "S1"}}.dump();
  // The replies carry the ids read from the commands, so the test does not depend on how the
  // client numbers them.
  const std::string reply1 = json{{"id", c1["id"]}, {"result", {{"ok", true}}}}.dump();
  peer.Write(reply2 + std::string(1, '\0') + event + std::string(1, '\0') + "not json" + std::string(1, '\0') +
             reply1.substr(0, 5));
  peer.Write(reply1.substr(5) + std::string(1, '\0'));
  // The end of reply1 is the last thing written. Waiting for it first therefore also waits for the
  // messages ahead of it, as long as they are handled in order, and the checks on events and
  // malformed() need no wait of their own.
  auto r1 = first.get_future().get();
  auto r2 = second.get_future().get();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ((*r1)["ok"], true);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "No target");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "E.vent:y");
    EXPECT_EQ(events[0].second, "S1");
  }
  // The text that is not JSON is counted and skipped; reply1, which came after it, still arrived.
  EXPECT_EQ((*pipe)->malformed(), 1u);

  // Call waits for its own answer; a command left waiting learns of the end.
  auto call = std::async(std::launch::async, [&] { return (*pipe)->Call("C.three", json::object(), "", 30s); });
  // Call blocks until its answer comes, so it runs on another thread while this one plays the
  // browser.
  json c3 = peer.ReadCommand();
  peer.Write(json{{"id", c3["id"]}, {"result", {{"n", 3}}}}.dump() + std::string(1, '\0'));
  auto r3 = call.get();
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ((*r3)["n"], 3);
  auto late = std::async(std::launch::async, [&] { return (*pipe)->Call("D.four", json::object(), "", 30s); });
  (void)peer.ReadCommand();
  // Closed only after the command was read, so D.four has certainly been sent and is waiting when
  // the end comes.
  peer.CloseWrite();
  auto r4 = late.get();
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(r4.error().message(), std::string("D.four: ") + kDevToolsPipeEnded);
  auto reason = closed.get_future();
  // The wait has a limit, so a close callback that never runs fails the test and does not hang it.
  ASSERT_EQ(reason.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE((*pipe)->ended());
  // After the end a new command is refused by Send itself, without waiting for a reply.
  EXPECT_FALSE((*pipe)->Send("E.five", json::object()).has_value());
}

TEST(DevToolsPipe, CallGivesUpAfterItsTime) {
  Peer peer;
  // Both callbacks may be left empty.
  auto pipe = DevToolsPipe::Open(peer.clientWrite(), peer.clientRead(), {}, {});
  ASSERT_TRUE(pipe.has_value());
  auto r = (*pipe)->Call("Slow.call", json::object(), "", 100ms);
  ASSERT_FALSE(r.has_value());
  // The error names the method and the limit, so a log line is enough to tell which call was slow.
  EXPECT_EQ(r.error().message(), "Slow.call: no answer in 100 ms");
  // A late answer is dropped quietly.
  json c = peer.ReadCommand();
  peer.Write(json{{"id", c["id"]}, {"result", json::object()}}.dump() + std::string(1, '\0'));
  EXPECT_EQ((*pipe)->malformed(), 0u);
}

}  // namespace
}  // namespace quarnel

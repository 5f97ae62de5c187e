// The relay runtime: the execution table with its workers and answer cache, the pending
// store and the delivery against the fake hosted relay (Node, a real child process), the
// connect URL, and the WebSocket client against the fake relay's WebSocket endpoint and
// CONNECT proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "base/net/url.h"
#include "base/net/websocket_client.h"
#include "base/strings.h"
#include "base/time.h"
#include "cloud/cloud_api.h"
#include "cloud/official_mcp_wire.h"
#include "engine/engine.h"
#include "relay/agent.h"
#include "relay/relay.h"
#include "relay/relay_fixtures.h"
#include "relay/websocket.h"
#include "testlib/test_support.h"

namespace quarnel::relay {
namespace {

using namespace std::chrono_literals;
using cloud::OfficialMCPBridgeRequest;
using cloud::OfficialMCPRespondRequest;
using relaytest::eventually;

// Engine lookups fail or come back empty here, so the answers in these tests have to come from the
// replay that the fixture installs. The callbacks keep the two raw pointers, so the vector and the
// mutex must outlive every use of the host.
OfficialMCPHost hostWithoutEngine(std::vector<std::string>* logs, std::mutex* logMu) {
  OfficialMCPHost host;
  host.requireEngine = []() -> Result<std::shared_ptr<engine::Engine>> { return Fail("no engine in this test"); };
  host.currentEngine = [] { return std::shared_ptr<engine::Engine>(); };
  // Warnings may come from a worker while a test reads the list, hence the lock. A string_view
  // owns nothing, so the line is copied into the vector.
  host.logWarning = [logs, logMu](std::string_view line) {
    std::lock_guard lock(*logMu);
    logs->emplace_back(line);
  };
  return host;
}

// A replay that holds each call until released (or until its context ends) and counts.
struct GatedReplay {
  // Guards the flag and the counters, which several workers change at once.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // A call held at the gate counts in running, and peak keeps the highest value running ever had.
  // calls only grows, so an answer served from the cache shows as a count that stays put.
  int running = 0, peak = 0, calls = 0;

  // The returned callable keeps a pointer to this object, which must therefore outlive the last
  // replay. Its wait wakes every 5 ms because an ended context does not notify cv; without the
  // timeout a canceled call would stay until release().
  OfficialMCPAgent::Replay fn() {
    return [this](const CancelToken& ctx, const canvas::CanvasBootstrap&, const OfficialMCPBridgeRequest& r) {
      {
        std::unique_lock lock(mu);
        ++calls;
        peak = std::max(peak, ++running);
        cv.notify_all();
        while (!open && !ctx.Done()) cv.wait_for(lock, 5ms);
        // wait_for has taken the lock again by the time it returns, so the count changes under mu.
        --running;
      }
      OfficialMCPRespondRequest out;
      out.requestID = r.id;
      // 599 marks a replay whose context ended. It differs from the agent's own 504, so a test can
      // tell a running call that was cut short from a queued one that never ran.
      out.statusCode = ctx.Done() ? 599 : 200;
      out.body = "answer of " + r.id;
      return out;
    };
  }
  // Nothing sets open back to false, so replays that start later pass straight through the gate.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Queueing returns before a worker picks the task up, so tests poll this to learn that a replay
  // has really begun.
  int now() {
    std::lock_guard lock(mu);
    return running;
  }
};

// Leaves the id untrimmed and the deadline at its default; tests that need a deadline set it
// afterwards.
OfficialMCPBridgeRequest request(std::string id, std::string body = "{}") {
  OfficialMCPBridgeRequest r;
  r.id = std::move(id);
  r.method = "POST";
  r.path = "/mcp";
  r.body = std::move(body);
  return r;
}

// Builds a relay and an agent with the gated replay for each test. The workers are not started
// here: tests of the execution table call Start() themselves, while the pending store and the
// outbox are tested without it.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<OfficialMCPRelay>(hostWithoutEngine(&logs_, &logMu_));
    relay_->setClockForTest(&clock_);
    agent_ = std::make_shared<OfficialMCPAgent>(*relay_);
    agent_->setReplayForTest(replay_.fn());
  }
  void TearDown() override {
    // The gate opens first so that held replays return at once instead of at their next look at
    // the context. JoinAll comes last: no worker may still be inside the callable when replay_ is
    // destroyed.
    replay_.release();
    agent_->Stop();
    agent_->JoinAll();
  }

  // Answer ages and deadlines follow this clock, so a test crosses two minutes with Advance and no
  // sleep.
  FakeClock clock_{SystemTime(std::chrono::seconds(1'800'000'000))};
  std::mutex logMu_;
  std::vector<std::string> logs_;
  // Members are destroyed in reverse order, so the relay, the gate and the log outlive the agent
  // that is declared after them.
  std::unique_ptr<OfficialMCPRelay> relay_;
  GatedReplay replay_;
  std::shared_ptr<OfficialMCPAgent> agent_;
  CancelToken background_;
};

TEST_F(RuntimeTest, OneReplayPerIdAndTheTwoMinuteCache) {
  agent_->Start();
  // The spaces are deliberate: the next call uses "a" and must land on the same task, and the
  // replay answers "answer of a", so the id is trimmed before both the lookup and the replay.
  auto first = agent_->queueExecution(background_, {}, request(" a "));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->newlyQueued);
  // Waits until the replay is inside the gate, so the second call meets a running task and not one
  // still in the queue.
  ASSERT_TRUE(eventually([&] { return replay_.now() == 1; }));
  auto second = agent_->queueExecution(background_, {}, request("a"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->newlyQueued);
  EXPECT_EQ(second->task, first->task);

  // Both start as failures, so a wait that stored nothing would be caught by the assertion after
  // the joins.
  Result<OfficialMCPRespondRequest> got1 = Fail("unset"), got2 = Fail("unset");
  // Two waiters share one task, so a single completion has to serve both, whether a waiter arrives
  // before or after it.
  std::thread w1([&] { got1 = agent_->waitExecution(background_, first->task); });
  std::thread w2([&] { got2 = agent_->waitExecution(background_, second->task); });
  replay_.release();
  w1.join();
  w2.join();
  ASSERT_TRUE(got1 && got2);
  EXPECT_EQ(got1->body, "answer of a");
  EXPECT_EQ(got2->body, "answer of a");
  EXPECT_EQ(replay_.count(), 1);

  // Within two minutes: the stored answer, no replay.
  clock_.Advance(119s);
  auto again = agent_->queueExecution(background_, {}, request("a"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->newlyQueued);
  auto cached = agent_->waitExecution(background_, again->task);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->body, "answer of a");
  EXPECT_EQ(replay_.count(), 1);

  // Cancels of finished, missing and empty ids change nothing.
  agent_->cancelExecution("a");
  agent_->cancelExecution("missing");
  agent_->cancelExecution(" ");
  // The finished task stays in the table with its answer, and the cancels neither remove it nor
  // add entries.
  EXPECT_EQ(agent_->executionTaskCount(), 1u);

  // Two minutes after completion: replayed again.
  clock_.Advance(1s);
  // 119 s + 1 s is exactly 120 s after completion, so the limit itself already counts as expired.
  auto later = agent_->queueExecution(background_, {}, request("a"));
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->newlyQueued);
  ASSERT_TRUE(agent_->waitExecution(background_, later->task));
  EXPECT_EQ(replay_.count(), 2);
}

TEST_F(RuntimeTest, DeadlinesIdsAndErrorResponses) {
  agent_->Start();
  // Taken from the fake clock, because deadlines are judged against it and not against the system
  // time.
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  auto soon = request("soon");
  soon.deadlineUnixMs = nowMs + 5000;  // minus the 10 s margin: already past
  auto refused = agent_->queueExecution(background_, {}, soon);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "context deadline exceeded");
  // A passed deadline becomes 504, while the missing id below and the full queue in the next test
  // become 503. The id is trimmed here as well.
  auto r = agent_->executionErrorResponse(" soon ", refused.error());
  EXPECT_EQ(r.requestID, "soon");
  EXPECT_EQ(r.statusCode, 504);
  EXPECT_EQ(r.errorCode, "GATEWAY_TIMEOUT");
  ASSERT_TRUE(r.trace);
  EXPECT_FALSE(r.trace->localFinishedAt.empty());
  EXPECT_TRUE(r.promptVersion.empty());

  auto far = request("far");
  // 300 s less the 10 s margin leaves 290 s, so the shorter 90 s limit wins.
  far.deadlineUnixMs = nowMs + 300000;  // the 90 s default applies
  // The gate is still shut, so this task stays unfinished until TearDown.
  ASSERT_TRUE(agent_->queueExecution(background_, {}, far));

  // Two spaces trim to an empty id, which is refused before any task exists.
  auto noID = agent_->queueExecution(background_, {}, request("  "));
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().text(), "official MCP request id is required");
  auto empty = agent_->executionErrorResponse("", noID.error());
  EXPECT_EQ(empty.statusCode, 503);
  EXPECT_EQ(empty.errorCode, "LOCAL_EXECUTION_OVERLOADED");
  EXPECT_EQ(empty.errorMessage, "official MCP request id is required");
  EXPECT_FALSE(agent_->storePending(empty));  // never stored

  // A null task gives an error at once, not a wait without end.
  EXPECT_FALSE(agent_->waitExecution(background_, nullptr));
}

TEST_F(RuntimeTest, SixtyFourUnfinishedFourAtOnceAndTearDown) {
  agent_->Start();
  std::vector<std::shared_ptr<OfficialMCPAgent::ExecutionTask>> tasks;
  // The gate stays shut, so none of the 64 can finish and free a place. The limit covers running
  // and queued tasks together: 4 running and 60 waiting are 64, and the next request is refused.
  for (int i = 0; i < 64; ++i) {
    auto q = agent_->queueExecution(background_, {}, request("r" + std::to_string(i)));
    ASSERT_TRUE(q) << i << ": " << q.error().text();
    tasks.push_back(q->task);
  }
  auto full = agent_->queueExecution(background_, {}, request("r64"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "official MCP local execution queue is full");
  EXPECT_EQ(agent_->executionErrorResponse("r64", full.error()).statusCode, 503);

  // Polled, because the workers take up their tasks some time after queueExecution returns.
  ASSERT_TRUE(eventually([&] { return replay_.now() == 4; }));
  EXPECT_EQ(agent_->unfinishedExecutionCount(), 64u);

  // Tear-down: the queued tasks complete with 504 "context canceled", the running ones end
  // with their context.
  agent_->Stop();
  int canceled = 0;
  // Waiting still works after Stop: each task ends with an answer of its own, so no waiter is left
  // hanging.
  for (auto& t : tasks) {
    auto got = agent_->waitExecution(background_, t);
    ASSERT_TRUE(got);
    if (got->statusCode == 504) {
      EXPECT_EQ(got->errorCode, "GATEWAY_TIMEOUT");
      EXPECT_EQ(got->errorMessage, "context canceled");
      ++canceled;
    }
  }
  // 64 tasks less the 4 inside the gate. Those four answer 599 through the replay and so are not
  // counted here.
  EXPECT_EQ(canceled, 60);
  // The peak covers the whole test, so even a brief fifth replay would show.
  EXPECT_EQ(replay_.peak, 4);
  EXPECT_EQ(agent_->unfinishedExecutionCount(), 0u);
}

// A client calling steadily: stored answers make room for new requests (oldest first), so
// the 257th call within two minutes is run, not refused; a recent id still gets its stored
// answer; answers too large for the byte budget give way to a request the same way.
TEST_F(RuntimeTest, StoredAnswersMakeRoomForNewRequests) {
  agent_->Start();
  // With the gate open each replay ends at once, and the loop waits for each answer before it
  // queues the next. The limit of 64 unfinished tasks therefore plays no part here.
  replay_.release();
  for (int i = 0; i < 300; ++i) {
    auto q = agent_->queueExecution(background_, {}, request("s" + std::to_string(i)));
    ASSERT_TRUE(q) << i << ": " << q.error().text();
    auto got = agent_->waitExecution(background_, q->task);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->statusCode, 200);
    // Gives each answer its own completion time, so that "oldest" is well defined. 300 steps of 10
    // ms are 3 s, far below two minutes, so entries leave to make room and not by age.
    clock_.Advance(10ms);
    // At most 256 of the 300 answers can remain, so at least 44 of the first ones must have been
    // dropped by the end.
    ASSERT_LE(agent_->executionTaskCount(), 256u);
  }
  EXPECT_EQ(replay_.count(), 300);
  auto recent = agent_->queueExecution(background_, {}, request("s299"));
  ASSERT_TRUE(recent);
  EXPECT_FALSE(recent->newlyQueued);
  auto oldest = agent_->queueExecution(background_, {}, request("s0"));  // dropped: run again
  ASSERT_TRUE(oldest);
  EXPECT_TRUE(oldest->newlyQueued);
  ASSERT_TRUE(agent_->waitExecution(background_, oldest->task));

  // 60 MiB of stored answers; a 5 MiB request drops the oldest of them, not itself.
  agent_->setReplayForTest([](const CancelToken&, const canvas::CanvasBootstrap&, const OfficialMCPBridgeRequest& r) {
    OfficialMCPRespondRequest out;
    out.requestID = r.id;
    out.statusCode = 200;
    // 6 MiB per answer: ten of them make 60 MiB, which still fits in the 64 MiB budget.
    out.body.assign(6u << 20, 'a');
    return out;
  });
  for (int i = 0; i < 10; ++i) {
    auto q = agent_->queueExecution(background_, {}, request("big" + std::to_string(i)));
    ASSERT_TRUE(q) << i << ": " << q.error().text();
    ASSERT_TRUE(agent_->waitExecution(background_, q->task));
    clock_.Advance(10ms);
  }
  // A lower bound only, since the ten bodies alone already come to 60 MiB.
  ASSERT_GE(agent_->executionBytes(), int64_t{60} << 20);
  // 60 MiB + 5 MiB is 65 MiB, one over the budget, so at least one stored 6 MiB answer has to go
  // before this request fits.
  auto large = agent_->queueExecution(background_, {}, request("large", std::string(5u << 20, '{')));
  ASSERT_TRUE(large) << large.error().text();
  EXPECT_TRUE(large->newlyQueued);
  ASSERT_TRUE(agent_->waitExecution(background_, large->task));
  EXPECT_LE(agent_->executionBytes(), int64_t{64} << 20);
  // The newest large answer is still served from the cache, which shows that room is made from the
  // old end.
  auto newest = agent_->queueExecution(background_, {}, request("big9"));
  ASSERT_TRUE(newest);
  EXPECT_FALSE(newest->newlyQueued);
}

// Had the second run inherited the canceled state of the first, this request would be refused or
// answered with 504. A 200 shows that the new run has a working queue and workers of its own.
TEST_F(RuntimeTest, RestartKeepsTheNewRunsQueue) {
  agent_->Start();
  agent_->Stop();
  agent_->Start();
  auto q = agent_->queueExecution(background_, {}, request("after-restart"));
  ASSERT_TRUE(q) << q.error().text();
  replay_.release();
  auto got = agent_->waitExecution(background_, q->task);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->statusCode, 200);
}

TEST_F(RuntimeTest, PendingStoreLimits) {
  OfficialMCPRespondRequest r;
  r.statusCode = 200;
  r.body.assign(512 * 1024, 'x');  // 64 of them fill 32 MiB exactly
  for (int i = 0; i < 64; ++i) {
    r.requestID = "p" + std::to_string(i);
    ASSERT_TRUE(agent_->storePending(r)) << i;
  }
  r.requestID = "p64";
  // Both limits are reached at this point: 64 entries, and 64 times 512 KiB is 32 MiB.
  r.body = "small";
  EXPECT_FALSE(agent_->storePending(r));  // the 65th
  r.requestID = "p3";
  r.body.assign(512 * 1024, 'y');
  // The new body takes the place of the old one of the same size, so neither the count nor the
  // total grows.
  EXPECT_TRUE(agent_->storePending(r));  // replacement within the budget
  r.body.assign(512 * 1024 + 1, 'y');
  // One byte more than the body it would replace, which brings the total to 32 MiB + 1.
  EXPECT_FALSE(agent_->storePending(r));  // past 32 MiB
  r.requestID = " ";
  r.body = "x";
  EXPECT_FALSE(agent_->storePending(r));
  // The refused calls left the earlier entries in place.
  EXPECT_EQ(agent_->pendingCount(), 64u);

  // An empty store takes the count out of the question: a single body over 32 MiB is refused by
  // its size alone.
  auto fresh = std::make_shared<OfficialMCPAgent>(*relay_);
  r.requestID = "big";
  r.body.assign((32u << 20) + 1, 'z');
  EXPECT_FALSE(fresh->storePending(r));
}

TEST_F(RuntimeTest, OutboxWithoutAHealthyChannel) {
  auto manager = OfficialMCPWebSocketManager::Create(agent_, background_);
  ASSERT_TRUE(manager) << manager.error().text();
  OfficialMCPRespondRequest r;
  r.requestID = " o1 ";
  r.statusCode = 200;
  r.body = "first";
  auto first = (*manager)->submitResponse(r);
  EXPECT_FALSE(first.sent);  // no channel: the caller uploads over REST at once
  // An open signal means that the manager still holds the response and waits for its
  // acknowledgement.
  EXPECT_FALSE(first.acked->Closed());
  // Five is the length of "first"; the id, spaces included, is not counted.
  EXPECT_EQ((*manager)->pendingBytes(), 5);
  r.body = "second, longer";
  auto again = (*manager)->submitResponse(r);  // the first entry stays; no bytes added
  // The repeated submit returns the same signal, so one acknowledgement reaches every caller that
  // submitted this id.
  EXPECT_EQ(again.acked, first.acked);
  EXPECT_EQ((*manager)->pendingBytes(), 5);
  (*manager)->ackResponse("unknown");
  // An acknowledgement for an id that is not stored removes nothing.
  EXPECT_EQ((*manager)->pendingCount(), 1u);
  (*manager)->ackResponse("o1");
  EXPECT_TRUE(first.acked->Closed());
  EXPECT_EQ((*manager)->pendingCount(), 0u);

  r.requestID = "";
  // The signal comes back already closed when nothing was stored, so a caller that waits on it is
  // not held up for an acknowledgement that cannot come.
  EXPECT_TRUE((*manager)->submitResponse(r).acked->Closed());  // nothing stored
  r.body.assign((32u << 20) + 1, 'x');
  r.requestID = "huge";
  EXPECT_TRUE((*manager)->submitResponse(r).acked->Closed());
  // One-byte bodies, so that the limit of 64 entries is met long before the 32 MiB limit.
  r.body = "x";
  for (int i = 0; i < 64; ++i) {
    r.requestID = "e" + std::to_string(i);
    EXPECT_FALSE((*manager)->submitResponse(r).acked->Closed()) << i;
  }
  r.requestID = "e64";
  EXPECT_TRUE((*manager)->submitResponse(r).acked->Closed());  // the 65th
  EXPECT_EQ((*manager)->pendingCount(), 64u);
}

// Adds the fake relay as a child process and a client whose two base URLs both point at it.
class RuntimeRelayTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // The base part runs first because gtest calls TearDown even after a skip or a failure here,
    // and TearDown uses agent_.
    RuntimeTest::SetUp();
    if (auto why = fake_.Start(); !why.empty()) {
      // On CI a relay that cannot start is a failure, so these tests cannot drop out unnoticed;
      // elsewhere they are skipped.
      if (quarnel::testing::UnderCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    client_ = std::make_shared<cloud::CloudAPIClient>(fake_.base(), fake_.base(), "1.8.2");
  }
  // Returns the ids in the order the fake recorded the uploads, which is what the tests of
  // turn-taking compare. A body that is not JSON is left out.
  std::vector<std::string> respondedIDs() {
    std::vector<std::string> ids;
    for (const json& r : fake_.RequestsTo("respond")) {
      auto body = ParseJSON(r.value("body", ""));
      if (body) ids.push_back(body->value("request_id", ""));
    }
    return ids;
  }
  relaytest::FakeRelay fake_;
  std::shared_ptr<cloud::CloudAPIClient> client_;
};

TEST_F(RuntimeRelayTest, RetriesInTurnAndDropsGoneResponses) {
  for (const char* id : {"A", "B", "C"}) {
    OfficialMCPRespondRequest r;
    r.requestID = id;
    r.statusCode = 200;
    ASSERT_TRUE(agent_->storePending(r));
  }
  fake_.SetState({{"failures", {{"respond", {{"status", 500}, {"code", 1}, {"message", "boom"}}}}}});
  for (int i = 0; i < 4; ++i) {
    // Each call tries one stored response. The first value says whether there was anything to try,
    // the second whether that try succeeded.
    auto [attempted, st] = agent_->retryPending(background_, client_.get(), "token");
    EXPECT_TRUE(attempted);
    EXPECT_FALSE(st);
  }
  // A failed response stays stored and the turn passes on, so four calls over three entries give
  // A, B, C and then A again. One failing response cannot hold up the others.
  EXPECT_EQ(respondedIDs(), (std::vector<std::string>{"A", "B", "C", "A"}));

  // Set by hand, so that the check further down can show that a successful retry clears it.
  relay_->setLastErrorCode("RESPONSE_UPLOAD_FAILED");
  // A was tried last, so B is next. The relay reports it as gone, which counts as settled: B is
  // dropped and three entries become two.
  fake_.SetState({{"failures", json::object()}, {"goneIds", json::array({"B"})}});
  auto [attempted, st] = agent_->retryPending(background_, client_.get(), "token");  // B: gone
  EXPECT_TRUE(attempted);
  EXPECT_TRUE(st);
  EXPECT_EQ(agent_->pendingCount(), 2u);
  EXPECT_EQ(relay_->lastErrorCode(), "");
  while (agent_->hasPending()) ASSERT_TRUE(agent_->retryPending(background_, client_.get(), "token").second);
  // With an empty store nothing is attempted.
  EXPECT_FALSE(agent_->retryPending(background_, client_.get(), "token").first);
}

TEST_F(RuntimeRelayTest, DeliveryOverRESTThenPendingStoreThenCacheFull) {
  OfficialMCPRespondRequest r;
  r.requestID = "d1";
  r.deviceID = "dev";
  r.statusCode = 200;
  r.body = "{\"ok\":true}";
  // The null argument stands in the place of the WebSocket manager, so delivery goes over REST.
  agent_->deliver(background_, client_.get(), "token", nullptr, r);
  EXPECT_EQ(respondedIDs(), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(agent_->pendingCount(), 0u);

  fake_.SetState({{"failures", {{"respond", {{"status", 500}, {"code", 1}, {"message", "boom"}}}}}});
  r.requestID = "d2";
  agent_->deliver(background_, client_.get(), "token", nullptr, r);
  // The failed upload is kept for a later retry, and the error code records the failure.
  EXPECT_EQ(agent_->pendingCount(), 1u);
  EXPECT_EQ(relay_->lastErrorCode(), "RESPONSE_UPLOAD_FAILED");

  r.requestID = "d3";
  // 32 MiB would just fit in an empty store, but d2 already holds the 11 bytes of its body.
  r.body.assign((32u << 20), 'x');  // does not fit beside d2
  agent_->deliver(background_, client_.get(), "token", nullptr, r);
  EXPECT_EQ(relay_->lastErrorCode(), "RESPONSE_CACHE_FULL");
  // The log can be written from other threads. The lock ends with the test body, before TearDown
  // stops the agent.
  std::lock_guard lock(logMu_);
  EXPECT_NE(std::find(logs_.begin(), logs_.end(), "[official-mcp-agent] official MCP response cache is full"),
            logs_.end());
}

TEST(OfficialMCPWebSocketRules, ConnectURLAndSwitches) {
  // The base URL gives only the host and port: its path is replaced, https turns into wss, and the
  // query keys come out in alphabetical order. Base URL and device id are trimmed.
  auto u = buildOfficialMCPWebSocketURL(" https://relay.example.test:8443/some/path/ ", " dev ", "session-x", 42,
                                        "primary");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(*u,
            "wss://relay.example.test:8443/api/v1/quarnel/mcp/official/connect?channel_id=primary&client_kind=chatgpt&"
            "device_id=dev&epoch=42&session_id=session-x");
  // A query already in the base survives, except where a key is set again: device_id=old gives way
  // to d, while z=1+2 is kept as written.
  auto kept = buildOfficialMCPWebSocketURL("http://127.0.0.1:9/?z=1+2&device_id=old", "d", "s", 1, "secondary");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept,
            "ws://127.0.0.1:9/api/v1/quarnel/mcp/official/connect?channel_id=secondary&client_kind=chatgpt&"
            "device_id=d&epoch=1&session_id=s&z=1+2");
  EXPECT_EQ(buildOfficialMCPWebSocketURL("ftp://host", "d", "s", 1, "primary").error().text(),
            "unsupported official MCP websocket scheme");
  EXPECT_EQ(buildOfficialMCPWebSocketURL("https://", "d", "s", 1, "primary").error().text(),
            "invalid official MCP websocket base URL");

  // The value is trimmed and compared without regard to case; "no" and an empty value leave the
  // socket enabled.
  for (auto [value, off] : std::vector<std::pair<const char*, bool>>{
           {" YES ", true}, {"on", true}, {"1", true}, {"True", true}, {"no", false}, {"", false}}) {
    testing::ScopedEnv env("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED", std::string(value));
    EXPECT_EQ(officialMCPWebSocketDisabled(), off) << value;
  }
  Error notFound("websocket v2 unavailable: 404 Not Found");
  Error unauthorized("websocket handshake 401 Unauthorized: websocket: bad handshake (HTTP 401 Unauthorized)");
  EXPECT_TRUE(isExpectedOfficialMCPWSConnectError(nullptr));
  // A 404 is an expected outcome, but a 401 is not. A null pointer, meaning no error, counts as
  // expected too.
  EXPECT_TRUE(isExpectedOfficialMCPWSConnectError(&notFound));
  EXPECT_FALSE(isExpectedOfficialMCPWSConnectError(&unauthorized));

  auto session = randomOfficialMCPWSSessionID();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->size(), std::string("session-").size() + 32);
  EXPECT_EQ(session->find_first_of("+/="), std::string::npos);

  // 250 ms is the floor, so a bound at or below it leaves no room for chance: 100 ms is raised to
  // 250 ms.
  EXPECT_EQ(officialMCPFullJitterDelay(100ms), 250ms);
  EXPECT_EQ(officialMCPFullJitterDelay(250ms), 250ms);
  // The delay is random, so only its range can be checked: 250 ms up to the given 1 s.
  for (int i = 0; i < 50; ++i) {
    Duration d = officialMCPFullJitterDelay(1s);
    EXPECT_GE(d, 250ms);
    EXPECT_LE(d, 1s);
  }
}

class WebSocketClientTest : public RuntimeRelayTest {
 protected:
  std::string wsURL() const {
    return "ws://127.0.0.1:" + std::to_string(fake_.port()) +
           "/api/v1/quarnel/mcp/official/connect?channel_id=primary";
  }
  net::WebSocketDialOptions options() const {
    net::WebSocketDialOptions o;
    o.subprotocol = kOfficialMCPSubprotocol;
    o.permessage_deflate = true;
    o.handshake_timeout = 30s;
    o.max_message_size = kOfficialMCPWSMaxMessage;
    o.headers.Set("Authorization", "Bearer t0k");
    return o;
  }
  // A failed call or an unreadable answer gives an empty array, so a polling caller simply tries
  // again.
  json events() const {
    auto res = fake_.Call("GET", "/__fake/ws/events");
    return res ? ParseJSON(res->body).value_or(json::array()) : json::array();
  }
  // The fake is another process and may record an event after the client's call has returned, so
  // the match is polled for.
  bool sawEvent(const std::function<bool(const json&)>& match) const {
    return eventually([&] {
      for (const json& e : events()) {
        if (match(e)) return true;
      }
      return false;
    });
  }
};

TEST_F(WebSocketClientTest, RefusedHandshakesAndSubprotocol) {
  for (auto [mode, status, reason] : std::vector<std::tuple<const char*, int, const char*>>{
           {"404", 404, "Not Found"}, {"401", 401, "Unauthorized"}}) {
    fake_.SetState({{"ws", {{"mode", mode}, {"autoAck", true}}}});
    net::WebSocketHandshakeAnswer answer;
    auto conn = net::DialWebSocket(background_, wsURL(), options(), &answer);
    ASSERT_FALSE(conn) << mode;
    // The dial fails, yet the answer still carries the status and reason, which let a caller tell
    // a 404 from a 401.
    EXPECT_EQ(answer.status, status);
    EXPECT_EQ(answer.reason, reason);
  }
  fake_.SetState({{"ws", {{"mode", "noproto"}, {"autoAck", true}}}});
  auto plain = net::DialWebSocket(background_, wsURL(), options());
  ASSERT_TRUE(plain) << plain.error().text();
  // A server that picks no subprotocol does not fail the dial; the caller has to look at
  // Subprotocol() itself.
  EXPECT_EQ((*plain)->Subprotocol(), "");
  (*plain)->Close();
}

TEST_F(WebSocketClientTest, FullDuplexFramesPongsAndClose) {
  auto conn = net::DialWebSocket(background_, wsURL(), options());
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->Subprotocol(), kOfficialMCPSubprotocol);
  ASSERT_TRUE(sawEvent([](const json& e) {
    // The type is tested first: reading a key from a const JSON object with [] requires that the
    // key exists.
    return e.value("type", "") == "open" && e.value("extensions", "").find("permessage-deflate") != std::string::npos &&
           e["query"].value("channel_id", "") == "primary";
  }));

  std::mutex mu;
  std::vector<net::WebSocketMessage> got;
  std::atomic<int> pongs{0};
  Status served = Ok();
  // Serve blocks until the connection ends, so it gets its own thread while this one sends and
  // pings. served may be read only after the join.
  std::thread reader([&] {
    net::WebSocketServeHandlers h;
    h.on_message = [&](net::WebSocketMessage m) {
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
    };
    h.on_pong = [&] { ++pongs; };
    served = (*conn)->Serve(h, 60s);
  });

  cloud::OfficialMCPWireMetadata hello;
  hello.Type = "hello";
  hello.SessionID = "session-t";
  // The 10000 equal bytes compress well; the fake must see the full length again after decoding.
  auto frame = cloud::EncodeOfficialMCPWireFrame(hello, std::string(10000, 'b'));
  ASSERT_TRUE(frame);
  ASSERT_TRUE((*conn)->Send(*frame, true, 10s));
  ASSERT_TRUE((*conn)->Ping(10s));
  ASSERT_TRUE(sawEvent([](const json& e) {
    return e.value("type", "") == "frame" && e["header"].value("type", "") == "hello" &&
           e.value("body", "").size() == 10000;
  }));
  // Pongs are reported from inside Serve, so this also shows that reading goes on while the other
  // thread writes.
  ASSERT_TRUE(eventually([&] { return pongs.load() >= 1; }));

  (void)fake_.Call("POST", "/__fake/ws/send", R"({"channel":"primary","text":"plain text"})");
  (void)fake_.Call("POST", "/__fake/ws/send", R"({"channel":"primary","header":{"type":"ready"}})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return got.size() == 2;
  }));
  {
    // The block gives mu back before the close, because on_message takes the same lock on the
    // reader thread.
    std::lock_guard lock(mu);
    EXPECT_FALSE(got[0].binary);
    EXPECT_EQ(got[0].data, "plain text");
    EXPECT_TRUE(got[1].binary);
    auto decoded = cloud::DecodeOfficialMCPWireFrame(got[1].data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header.Type, "ready");
  }

  (*conn)->CloseWith(1012, "replacement connection ready", 1s);
  reader.join();
  // Serve ends with an error even when this side closed the connection.
  EXPECT_FALSE(served);
  EXPECT_FALSE((*conn)->Send("late", true, 1s));  // after the end: fails at once
  ASSERT_TRUE(sawEvent([](const json& e) {
    return e.value("type", "") == "close" && e.value("code", 0) == 1012 &&
           e.value("reason", "") == "replacement connection ready";
  }));
}

TEST_F(WebSocketClientTest, ReadDeadlineEndsASilentConnection) {
  auto conn = net::DialWebSocket(background_, wsURL(), options());
  ASSERT_TRUE(conn) << conn.error().text();
  net::WebSocketServeHandlers h;
  // No message is requested from the fake, so 200 ms pass without a read and Serve gives up with
  // its own error text.
  auto served = (*conn)->Serve(h, 200ms);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().text(), "websocket: read deadline exceeded");
}

TEST_F(WebSocketClientTest, EnvironmentProxyAndItsExceptions) {
  // The same fake process serves as both relay and proxy, on one port.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(fake_.port());
  testing::ScopedEnv http("http_proxy", proxy);
  // The other variables are cleared so that the settings of the machine running the test cannot
  // change the result.
  testing::ScopedEnv upper("HTTP_PROXY", std::nullopt);
  testing::ScopedEnv none("no_proxy", std::nullopt);
  testing::ScopedEnv noneUpper("NO_PROXY", std::nullopt);
  // Lists the CONNECT targets the fake has seen so far; an empty list means that no dial went
  // through the proxy.
  auto targets = [&] {
    auto res = fake_.Call("GET", "/__fake/proxy");
    return res ? ParseJSON(res->body).value_or(json::array()) : json::array();
  };

  // Loopback never goes through the proxy.
  auto direct = net::DialWebSocket(background_, wsURL(), options());
  ASSERT_TRUE(direct) << direct.error().text();
  (*direct)->Close();
  EXPECT_TRUE(targets().empty());

  // A placeholder host goes nowhere, the proxy included: it is not configured.
  auto o = options();
  o.handshake_timeout = 20s;
  auto placeholder = net::DialWebSocket(background_, "ws://relay.invalid:8080/api/v1/quarnel/mcp/official/connect", o);
  ASSERT_FALSE(placeholder);
  EXPECT_TRUE(placeholder.error().HasCode(net::kNotConfiguredCode));
  EXPECT_TRUE(targets().empty());

  // Another host goes through CONNECT (the stand-in cannot reach it, but it saw the target).
  // Its first label is longer than DNS allows, so that no resolver is ever asked for it.
  const std::string host = std::string(64, 'r') + ".test";
  (void)net::DialWebSocket(background_, "ws://" + host + ":8080/api/v1/quarnel/mcp/official/connect", o);
  // Exactly one entry, which also confirms that the two dials before it left no trace.
  EXPECT_EQ(targets(), json::array({host + ":8080"}));

  // no_proxy names the host: no proxy.
  testing::ScopedEnv skip("no_proxy", "example.org, .test");
  (void)net::DialWebSocket(background_, "ws://" + host + ":8080/api/v1/quarnel/mcp/official/connect", o);
  // Still the one target from before: the ".test" entry matches the host by its suffix, even after
  // a comma and a space.
  EXPECT_EQ(targets().size(), 1u);
}

}  // namespace
}  // namespace quarnel::relay

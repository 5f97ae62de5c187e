// The hosted relay's runtime: the agent task that heartbeats and long-polls the relay for
// requests, the bounded store of responses whose upload failed, the execution table with its
// four workers and two-minute answer cache, and the delivery of each response over a
// WebSocket channel first and the REST respond call as fallback. The WebSocket channels
// themselves live in websocket.h.
//
// Every task of a run holds the agent by shared ownership; Stop cancels a run and waits for it
// (bounded); JoinAll, called by the application object's destructor, joins whatever still runs.
//
// Locks: pendingMu_ and execMu_ are held only for field reads and writes, never across a wait,
// a replay or a network call; the relay's heartbeat lock is taken before pendingMu_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/time.h"
#include "canvas/service/bootstrap.h"
#include "cloud/cloud_api.h"
#include "cloud/cloud_api_records.h"
#include "relay/relay.h"

namespace quarnel::relay {

class OfficialMCPWebSocketManager;

inline constexpr const char* kOfficialMCPRequestIDRequired = "official MCP request id is required";
inline constexpr const char* kOfficialMCPQueueFull = "official MCP local execution queue is full";
inline constexpr const char* kOfficialMCPTaskUnavailable = "official MCP execution task unavailable";

// The periods of the runtime; tests shorten them.
struct OfficialMCPAgentTimings {
  Duration firstWait = std::chrono::seconds(1);
  Duration statusWait = std::chrono::seconds(45);
  Duration retryWait = std::chrono::seconds(3);
  // After a pull that brought nothing new; a pull that brought a new request is followed at once.
  Duration pullPause = std::chrono::milliseconds(10);
  Duration backoffMin = std::chrono::milliseconds(250);
  Duration backoffMax = std::chrono::seconds(5);
  Duration pullTimeout = std::chrono::seconds(70);
  int pullWaitSeconds = 25;
  Duration uploadTimeout = std::chrono::seconds(20);
  Duration stopWait = std::chrono::seconds(5);
  Duration executionDefault = std::chrono::seconds(90);
  Duration deadlineMargin = std::chrono::seconds(10);
  Duration cacheTTL = std::chrono::minutes(2);
  Duration cleanerPeriod = std::chrono::seconds(60);
  Duration ackWait = std::chrono::seconds(2);
  // WebSocket channels
  Duration handshakeTimeout = std::chrono::seconds(10);
  Duration readDeadline = std::chrono::seconds(45);
  Duration pingInterval = std::chrono::seconds(15);
  Duration writeDeadline = std::chrono::seconds(10);
  Duration closeDeadline = std::chrono::seconds(1);
  Duration healthyAfter = std::chrono::seconds(30);
  Duration disabledWait = std::chrono::seconds(5);
  Duration notReadyWait = std::chrono::seconds(2);
  Duration resendInterval = std::chrono::seconds(1);
  Duration outboxExpiry = std::chrono::seconds(120);
};

// A one-shot signal several threads can wait for, each together with cancellation tokens.
class OfficialMCPSignal {
 public:
  void Close();
  bool Closed();
  // Until closed (true) or until one of the tokens ends (false).
  bool Wait(std::initializer_list<const CancelToken*> tokens);
  // Until closed (true) or `d` of real time has passed (false).
  bool WaitFor(Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Threads of the runtime that are joined before the relay goes away.
class OfficialMCPTaskGroup {
 public:
  ~OfficialMCPTaskGroup() { JoinAll(); }
  void Spawn(std::function<void()> fn);
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::list<Entry> threads_;
};

// 250 ms at a back-off of at most 250 ms, else 250 ms plus a uniformly random part up to and
// including the rest of the back-off.
Duration officialMCPFullJitterDelay(Duration backoff, Duration floor = std::chrono::milliseconds(250));

class OfficialMCPAgent : public std::enable_shared_from_this<OfficialMCPAgent> {
 public:
  using Replay = std::function<cloud::OfficialMCPRespondRequest(
      const CancelToken&, const canvas::CanvasBootstrap&, const cloud::OfficialMCPBridgeRequest&)>;

  explicit OfficialMCPAgent(OfficialMCPRelay& relay);
  ~OfficialMCPAgent();

  OfficialMCPRelay& relay() { return relay_; }
  Clock& clock() { return relay_.clock(); }
  // Set before Start.
  OfficialMCPAgentTimings timings;
  // Replaces the replay of a request (tests); proxy() otherwise.
  void setReplayForTest(Replay replay) { replay_ = std::move(replay); }

  // ---- lifecycle ----
  // Starts a run unless one runs.
  void Start();
  // Cancels the run and waits up to timings.stopWait for it ("official MCP worker shutdown
  // timed out" when that runs out).
  void Stop();
  // Joins every thread still running (the owner's destructor).
  void JoinAll();
  bool Running();
  std::shared_ptr<OfficialMCPWebSocketManager> currentWebSocketManager();

  // ---- replay and response record ----
  cloud::OfficialMCPRespondRequest proxy(const CancelToken& ctx, const canvas::CanvasBootstrap& bootstrap,
                                         const cloud::OfficialMCPBridgeRequest& request);

  // ---- pending store of responses whose upload failed ----
  bool storePending(const cloud::OfficialMCPRespondRequest& response);
  bool hasPending();
  size_t pendingCount();
  // Uploads one stored response: attempted (false when the store is empty) and the error.
  std::pair<bool, Status> retryPending(const CancelToken& ctx, const cloud::CloudAPIClient* client,
                                       const std::string& token);

  // ---- execution table ----
  struct ExecutionTask;
  struct Queued {
    std::shared_ptr<ExecutionTask> task;
    bool newlyQueued = false;
  };
  // Needs a running run (its job queue); fails as the table's rules say.
  Result<Queued> queueExecution(const CancelToken& ctx, const canvas::CanvasBootstrap& bootstrap,
                                cloud::OfficialMCPBridgeRequest request);
  Result<cloud::OfficialMCPRespondRequest> waitExecution(const CancelToken& ctx,
                                                         const std::shared_ptr<ExecutionTask>& task);
  void cancelExecution(std::string_view requestID);
  cloud::OfficialMCPRespondRequest executionErrorResponse(std::string_view requestID, const Error& err);
  // Channel first (ack within timings.ackWait), REST respond next, the pending store last.
  void deliver(const CancelToken& ctx, const cloud::CloudAPIClient* client, const std::string& token,
               const std::shared_ptr<OfficialMCPWebSocketManager>& manager, const cloud::OfficialMCPRespondRequest& response);
  // Counts for tests: tasks in the table, unfinished ones, replays so far.
  size_t executionTaskCount();
  size_t unfinishedExecutionCount();
  int64_t executionBytes();

  // Starts a thread of this runtime (joined by JoinAll).
  void spawn(std::function<void()> fn) { tasks_.Spawn(std::move(fn)); }

  // ---- used by the agent run (public for tests of one cycle) ----
  struct CycleAnswer {
    bool backOff = false;
    Duration wait{0};
    // The next cycle starts at once: the pull brought a new request, so the next one may
    // already be queued, and the long poll holds the following pull while none is.
    bool again = false;
  };
  CycleAnswer runCycle(const CancelToken& ctx);

 private:
  struct Run;
  void runAgent(std::shared_ptr<Run> run);
  void startWorkers(const std::shared_ptr<Run>& run);
  void runWorker(std::shared_ptr<Run> run);
  void runTask(const std::shared_ptr<ExecutionTask>& task);
  void stopExecutionTasks(uint64_t runID);
  void completeLocked(const std::shared_ptr<ExecutionTask>& task, cloud::OfficialMCPRespondRequest response);
  void cleanupLocked(SystemTime now);
  // Drops the oldest completed answers until a request of that many bytes is admissible.
  void makeRoomLocked(int64_t incomingBytes);
  // Drops completed answers, oldest first, until enough() holds or none is left.
  void dropOldestCompletedLocked(const std::function<bool()>& enough);
  void removeLocked(const std::string& id);
  void teardown(const std::shared_ptr<Run>& run);
  // Sleeps d on the relay's clock; false when the token ends first; a wake ends it early.
  // A wait of zero or less only takes a waiting wake (the cycle that follows serves it).
  bool waitOrWake(const CancelToken& ctx, Duration d);
  // True when the pull brought a request that is now newly queued for execution.
  bool handlePulled(const CancelToken& ctx, const OfficialMCPClientContext& context,
                    const cloud::OfficialMCPPullData& data, const std::string& deviceID);

  OfficialMCPRelay& relay_;
  Replay replay_;
  OfficialMCPTaskGroup tasks_;

  std::mutex agentMu_;
  std::shared_ptr<Run> run_;                                // the running run
  std::vector<std::shared_ptr<Run>> stopped_;               // runs still to join
  std::shared_ptr<OfficialMCPWebSocketManager> wsManager_;  // the running run's manager
  uint64_t nextRunID_ = 1;

  std::mutex pendingMu_;
  std::map<std::string, cloud::OfficialMCPRespondRequest> pending_;
  std::deque<std::string> pendingOrder_;
  int64_t pendingBytes_ = 0;

  std::mutex execMu_;
  std::condition_variable_any jobsCv_;
  std::map<std::string, std::shared_ptr<ExecutionTask>> execTasks_;
  struct JobQueue {
    uint64_t runID = 0;
    std::deque<std::shared_ptr<ExecutionTask>> jobs;
  };
  std::shared_ptr<JobQueue> jobs_;  // none while no run
  int64_t execBytes_ = 0;
};

}  // namespace quarnel::relay

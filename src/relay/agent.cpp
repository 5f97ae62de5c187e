/*
 * Pulls bridged MCP requests from the cloud, replays them against the local server and returns the
 * answers. Start creates a Run with four workers, a cleaner and a cycle thread. Each cycle retries
 * a stored answer, checks that the bridge is on and pulls; a pulled request enters the execution
 * table and job queue, a worker completes it, and a separate thread waits for the result and
 * delivers it by websocket or HTTP. Undelivered answers go to a pending store. agentMu_ guards the
 * current run and websocket manager, execMu_ the table and queue, pendingMu_ the store.
 */
#include "relay/agent.h"

#include <algorithm>
#include <random>

#include "base/strings.h"
#include "relay/websocket.h"

namespace quarnel::relay {

using canvas::CanvasBootstrap;
using cloud::OfficialMCPBridgeRequest;
using cloud::OfficialMCPRespondRequest;
using Steady = std::chrono::steady_clock;

namespace {

// Limits the bodies in the pending store taken together, and so also a single one.
constexpr int64_t kPendingBodyLimit = 32ll << 20;  // 33,554,432 bytes
constexpr size_t kPendingEntries = 64;
// Applies to the tasks in the table without an answer and to the length of the job queue.
constexpr size_t kMaxUnfinished = 64;
// Counts finished and unfinished tasks together, so finished answers can fill the table and must
// be able to make room.
constexpr size_t kMaxTableEntries = 256;
// Shared by the request bodies of unfinished tasks and the response bodies of finished ones.
constexpr int64_t kExecutionBytes = 64ll << 20;  // 67,108,864 bytes
constexpr int kWorkers = 4;

// Turns a wall-clock deadline into a steady one by its remaining distance: 30 s ahead stays 30 s
// ahead, even if the wall clock is set afterwards.
Steady::time_point steadyDeadline(Clock& clock, SystemTime deadline) {
  return Steady::now() + std::chrono::duration_cast<Steady::duration>(deadline - clock.Now());
}

}  // namespace

// ---- Signal and task group ----

void OfficialMCPSignal::Close() {
  // The signal latches: it never reopens, so a waiter that arrives later returns at once.
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool OfficialMCPSignal::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns true once the signal is closed and false when one of the tokens is done first. With no
// tokens it waits for the close alone, however long that takes.
bool OfficialMCPSignal::Wait(std::initializer_list<const CancelToken*> tokens) {
  using Callback = std::stop_callback<std::function<void()>>;
  std::vector<std::unique_ptr<Callback>> callbacks;  // destroyed after the lock is released
  std::optional<Steady::time_point> until;
  for (const CancelToken* t : tokens) {
    if (t->stop_token().stop_possible()) {
      // Taking mu_ before notifying keeps a stop from slipping between a waiter's check and its
      // sleep. The callbacks are registered before this method locks mu_ itself, because a token
      // that is already stopped runs its callback inside the constructor, which would deadlock.
      callbacks.push_back(std::make_unique<Callback>(t->stop_token(), std::function<void()>([this] {
                                                       std::lock_guard lock(mu_);
                                                       cv_.notify_all();
                                                     })));
    }
    // The earliest deadline of the tokens sets how long one sleep may last.
    if (t->deadline() && (!until || *t->deadline() < *until)) until = *t->deadline();
  }
  std::unique_lock lock(mu_);
  // Rechecks after each wake-up, spurious ones included. The closed flag is looked at first, so a
  // finished result wins over a token that ended at the same moment.
  while (!closed_) {
    for (const CancelToken* t : tokens) {
      if (t->Done()) return false;
    }
    if (until) {
      cv_.wait_until(lock, *until);
    } else {
      cv_.wait(lock);
    }
  }
  return true;
}

bool OfficialMCPSignal::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return closed_; });
}

// Starts a thread and first joins those that have finished, so a long-running agent does not
// collect dead thread handles.
void OfficialMCPTaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    // The flag is set as the thread's last act, so this join is brief even though mu_ is held.
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Entry{std::thread([fn = std::move(fn), finished] {
                             fn();
                             finished->store(true);
                           }),
                           finished});
}

void OfficialMCPTaskGroup::JoinAll() {
  // Repeats because a task being joined may spawn another. The list is swapped out and joined
  // without mu_, so that such a Spawn does not block.
  for (;;) {
    std::list<Entry> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(threads_);
    }
    if (taken.empty()) return;
    for (Entry& e : taken) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();  // the last owner let go on one of our own threads
      } else if (e.thread.joinable()) {
        e.thread.join();
      }
    }
  }
}

// Picks a random delay from floor to backoff inclusive, so that clients which failed together do
// not retry together. With a floor of 1 s and a backoff of 4 s the result lies between 1 and 4 s;
// a backoff at or below the floor gives exactly the floor.
Duration officialMCPFullJitterDelay(Duration backoff, Duration floor) {
  if (backoff <= floor) return floor;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, (backoff - floor).count());
  return floor + Duration(dist(rng));
}

// ---- Records of a run and of a task ----

struct OfficialMCPAgent::Run {
  // Tells this run's tasks and queue from those of a later run, which may start before this one
  // has finished.
  uint64_t id = 0;
  std::stop_source stop;
  CancelToken ctx;
  // Closed as the last step of runAgent; Stop waits on it.
  std::shared_ptr<OfficialMCPSignal> done = std::make_shared<OfficialMCPSignal>();
  // The same object as jobs_ while this run is current. Workers use this pointer, so they never
  // take jobs from a later run.
  std::shared_ptr<JobQueue> jobs;
  // Counts the workers and the cleaner; whichever brings it to zero closes workersDone.
  std::atomic<int> liveWorkers{0};
  std::shared_ptr<OfficialMCPSignal> workersDone = std::make_shared<OfficialMCPSignal>();
  std::shared_ptr<OfficialMCPWebSocketManager> manager;
};

// One request from queueing to expiry, guarded by execMu_. It starts with a request and no answer;
// completeLocked swaps these, sets completedAt and closes done. The entry then stays in the table
// as a cached answer.
struct OfficialMCPAgent::ExecutionTask {
  uint64_t runID = 0;
  OfficialMCPBridgeRequest request;
  CanvasBootstrap bootstrap;
  std::shared_ptr<std::stop_source> cancel;  // none after completion
  // Passes a stop of the queueing context on to cancel.
  std::unique_ptr<std::stop_callback<std::function<void()>>> link;
  CancelToken ctx;
  std::shared_ptr<OfficialMCPSignal> done = std::make_shared<OfficialMCPSignal>();
  OfficialMCPRespondRequest response;
  std::optional<SystemTime> completedAt;
  // At most one of the two sizes is nonzero: requestSize counts until completion and responseSize
  // after it.
  int64_t responseSize = 0;
  int64_t requestSize = 0;
};

OfficialMCPAgent::OfficialMCPAgent(OfficialMCPRelay& relay) : relay_(relay) {}

// The threads hold shared pointers to the agent, so this can run on one of them; JoinAll detaches
// that thread, since a thread cannot join itself.
OfficialMCPAgent::~OfficialMCPAgent() { tasks_.JoinAll(); }

// ---- Lifecycle ----

void OfficialMCPAgent::Start() {
  // agentMu_ stays held while startWorkers takes execMu_. No code may therefore take agentMu_
  // while holding execMu_, or the two could deadlock.
  std::lock_guard lock(agentMu_);
  if (run_) return;
  auto run = std::make_shared<Run>();
  run->id = nextRunID_++;
  run->ctx = CancelToken(run->stop.get_token());
  run_ = run;
  // The workers and their queue exist before Start returns, so a request handed in right
  // after the start finds them.
  startWorkers(run);
  auto self = shared_from_this();
  tasks_.Spawn([self, run] { self->runAgent(run); });
}

void OfficialMCPAgent::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(agentMu_);
    // run_ is cleared first, so a second Stop does nothing and a new Start need not wait for the
    // old run to wind down.
    run = std::exchange(run_, nullptr);
  }
  if (!run) return;
  run->stop.request_stop();
  // The wait is bounded. After a timeout the old run goes on tearing down on its own threads.
  if (!run->done->WaitFor(timings.stopWait)) relay_.logAgent("official MCP worker shutdown timed out");
}

void OfficialMCPAgent::JoinAll() { tasks_.JoinAll(); }

bool OfficialMCPAgent::Running() {
  std::lock_guard lock(agentMu_);
  return run_ != nullptr;
}

std::shared_ptr<OfficialMCPWebSocketManager> OfficialMCPAgent::currentWebSocketManager() {
  std::lock_guard lock(agentMu_);
  return wsManager_;
}

// Sleeps until the time is up, the relay wakes it or the context ends, and returns false only for
// the last. A delay of zero just uses up a waiting wake-up and goes on.
bool OfficialMCPAgent::waitOrWake(const CancelToken& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration(0)) {
    (void)relay_.takeWake();
    return true;
  }
  // One stop source stands for both reasons to end the sleep early: a stop of the context and a
  // wake-up from the relay.
  auto listener = std::make_shared<std::stop_source>();
  std::stop_callback link(ctx.stop_token(), [listener] { listener->request_stop(); });
  if (relay_.armWake(listener)) return !ctx.Done();
  clock().SleepFor(d, listener->get_token());
  // Disarmed and then consumed, so that a wake-up which ended this sleep does not cut the next one
  // short as well.
  relay_.disarmWake();
  (void)relay_.takeWake();
  return !ctx.Done();
}

void OfficialMCPAgent::runAgent(std::shared_ptr<Run> run) {
  std::shared_ptr<OfficialMCPSignal> managerDone;
  // Without a manager the run still works, with pulling and HTTP upload alone.
  auto manager = OfficialMCPWebSocketManager::Create(shared_from_this(), run->ctx);
  if (manager) {
    {
      std::lock_guard lock(agentMu_);
      wsManager_ = *manager;
      run->manager = *manager;
    }
    managerDone = (*manager)->start();
  } else {
    relay_.logAgent("websocket channels off for this run: " + manager.error().text());
  }

  Duration wait = timings.firstWait;
  Duration backoff = timings.backoffMin;
  while (waitOrWake(run->ctx, wait)) {
    CycleAnswer answer = runCycle(run->ctx);
    // A newly queued request leads straight to the next pull, because more may be waiting.
    if (answer.again) {
      wait = Duration(0);
      backoff = timings.backoffMin;
    } else if (answer.backOff) {
      // The first failure waits exactly the minimum, since backoff equals the floor then. With a
      // minimum of 1 s the next waits fall within 1 to 2 s and 1 to 4 s, up to the maximum. Any
      // other outcome resets the backoff.
      wait = officialMCPFullJitterDelay(backoff, timings.backoffMin);
      backoff = std::min<Duration>(backoff * 2, timings.backoffMax);
    } else {
      wait = answer.wait > Duration(0) ? answer.wait : timings.retryWait;
      backoff = timings.backoffMin;
    }
  }

  // Tear-down: the execution tasks, the workers and cleaner, the channels, then the table.
  stopExecutionTasks(run->id);
  // Waits without a token, since the run is already stopped; the table is cleared only after the
  // workers have left it.
  run->workersDone->Wait({});
  if (managerDone) managerDone->Wait({});
  teardown(run);
  run->done->Close();
}

void OfficialMCPAgent::teardown(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(execMu_);
    // A newer run may have installed its own queue already, so only this run's is cleared; the
    // manager below gets the same test.
    if (jobs_ == run->jobs) jobs_.reset();
    std::vector<std::string> drop;
    for (const auto& [id, task] : execTasks_) {
      // Finished tasks stay, so a request repeated after a restart still finds its answer until it
      // expires.
      if (!task || (!task->completedAt && task->runID == run->id)) drop.push_back(id);
    }
    for (const std::string& id : drop) removeLocked(id);
  }
  std::lock_guard lock(agentMu_);
  if (run->manager && wsManager_ == run->manager) wsManager_.reset();
}

// ---- One cycle ----

OfficialMCPAgent::CycleAnswer OfficialMCPAgent::runCycle(const CancelToken& ctx) {
  // The answers name how the next wait is chosen: a fixed delay for ordinary outcomes, or backOff
  // for failures that should slow down step by step.
  auto waitFor = [](Duration d) { return CycleAnswer{false, d}; };
  const CycleAnswer backOff{true, Duration(0)};

  auto context = relay_.runtimeClientContext();
  if (!context) return waitFor(timings.retryWait);
  CanvasBootstrap bootstrap = context->bootstrap;

  // A heartbeat goes out ahead of the stored answer. If it fails, the cycle carries on with the
  // bootstrap it had.
  if (bootstrap.mcpConfig.OfficialEnabled && hasPending()) {
    auto beat = relay_.heartbeat(ctx, *context, true);
    if (!beat) {
      relay_.logAgent("retry heartbeat official MCP failed: " + beat.error().text());
    } else {
      bootstrap = std::move(*beat);
    }
  }
  // At most one stored answer is tried per cycle, so a long backlog does not hold up pulling.
  if (auto [attempted, st] = retryPending(ctx, context->client.get(), context->token); attempted && !st) {
    relay_.logAgent("retry official MCP response failed: " + st.error().text());
  }

  // When the local settings say the bridge is off, the cloud's status is asked and reconciled; the
  // cycle goes on only if that turns out active.
  if (!bootstrap.mcpConfig.OfficialEnabled) {
    auto status = context->client->GetOfficialMCPStatus(context->token, context->deviceID, "chatgpt");
    if (!status) return waitFor(timings.statusWait);
    auto reconciled = relay_.reconcile(bootstrap, *status);
    if (!reconciled) {
      relay_.logAgent("reconcile official MCP status failed: " + reconciled.error().text());
      return waitFor(timings.statusWait);
    }
    if (!reconciled->active) return waitFor(timings.statusWait);
    bootstrap = std::move(reconciled->bootstrap);
  }

  // An id of blanks counts as no canvas. Without one the heartbeat is required and its failure
  // ends the cycle; with one it is sent only when due, and a failure is just logged.
  const bool noCanvas = !bootstrap.currentProject || TrimSpace(bootstrap.currentProject->id).empty();
  if (bootstrap.mcpConfig.OfficialEnabled &&
      (noCanvas || officialMCPHeartbeatDue(clock().Now(), bootstrap.mcpConfig))) {
    OfficialMCPClientContext beatContext = *context;
    beatContext.bootstrap = bootstrap;
    auto beat = relay_.heartbeat(ctx, beatContext, false);
    if (!beat) {
      relay_.logAgent("heartbeat official MCP failed: " + beat.error().text());
      if (noCanvas) return backOff;
    } else {
      bootstrap = std::move(*beat);
    }
  }
  // Tested again because the heartbeat may have returned a bootstrap with the bridge switched off.
  if (!bootstrap.mcpConfig.OfficialEnabled) return waitFor(timings.statusWait);

  // The local server must be up before the pull, or a request could be taken that nothing here can
  // run.
  if (!bootstrap.mcpConfig.Enabled || !bootstrap.mcpStatus.LocalRunning) {
    if (auto ensured = relay_.ensureProxyServer(); !ensured) {
      relay_.logAgent("ensure local MCP server failed: " + ensured.error().text());
      return backOff;
    }
  }

  cloud::OfficialMCPPullRequest body;
  body.heartbeat = buildOfficialMCPHeartbeatRequest(context->deviceID, context->device, bootstrap,
                                                    relay_.activeRequests(), relay_.lastErrorCode(), clock().Now());
  body.waitSeconds = timings.pullWaitSeconds;
  body.cloudOAuthCapable = true;
  // The timeout sits on a token of its own, so the test of ctx after a failed pull tells a
  // stopping run from a pull that merely took too long.
  const CancelToken pullCtx = ctx.WithTimeout(timings.pullTimeout);
  auto pulled = context->client->PullOfficialMCPRequestContext(&pullCtx, context->token, body);
  if (pulled) {
    OfficialMCPClientContext cycleContext = *context;
    cycleContext.bootstrap = bootstrap;
    if (handlePulled(ctx, cycleContext, *pulled, body.heartbeat.deviceID)) {
      CycleAnswer again = waitFor(timings.pullPause);
      again.again = true;
      return again;
    }
    return waitFor(timings.pullPause);
  }
  if (ctx.Done()) return waitFor(timings.retryWait);
  // A disabled bridge is a settled state and not a failure, so it brings the ordinary wait and no
  // growing backoff.
  if (isOfficialMCPDisabledError(pulled.error())) {
    (void)relay_.syncGuardrails(false);
    return waitFor(timings.retryWait);
  }
  relay_.logAgent("pull official MCP request failed: " + pulled.error().text());
  return backOff;
}

// Handles cancellations first and then the request, if any. Returns true only when a new task was
// queued; a repeated id gives false, so the same request arriving over and over does not make the
// cycle run without pause.
bool OfficialMCPAgent::handlePulled(const CancelToken& ctx, const OfficialMCPClientContext& context,
                                    const cloud::OfficialMCPPullData& data, const std::string& deviceID) {
  for (const std::string& id : data.cancelRequestIDs) cancelExecution(id);
  if (!data.request) return false;
  auto self = shared_from_this();
  auto client = context.client;
  const std::string token = context.token;
  auto queued = queueExecution(ctx, context.bootstrap, *data.request);
  if (!queued) {
    OfficialMCPRespondRequest response = executionErrorResponse(data.request->id, queued.error());
    response.deviceID = deviceID;
    // Delivery may wait for an acknowledgement or an upload, so it gets its own thread and the
    // cycle can pull again.
    spawn([self, ctx, client, token, response] {
      self->deliver(ctx, client.get(), token, self->currentWebSocketManager(), response);
    });
    return false;
  }
  auto task = queued->task;
  const bool newlyQueued = queued->newlyQueued;
  const std::string id = data.request->id;
  // A repeated request gets a waiter too, and so receives the answer of the first execution
  // without running twice.
  spawn([self, ctx, client, token, task, id, deviceID] {
    auto result = self->waitExecution(ctx, task);
    OfficialMCPRespondRequest response = result ? *result : self->executionErrorResponse(id, result.error());
    response.deviceID = deviceID;
    // The manager is looked up when the answer is ready, since it may have changed while the task
    // ran.
    self->deliver(ctx, client.get(), token, self->currentWebSocketManager(), response);
  });
  return newlyQueued;
}

// ---- Replay and response record ----

OfficialMCPRespondRequest OfficialMCPAgent::proxy(const CancelToken& ctx, const CanvasBootstrap& bootstrap,
                                                  const OfficialMCPBridgeRequest& request) {
  const SystemTime started = clock().Now();
  // The duration comes from the steady clock and the trace times from the wall clock, so a clock
  // adjustment cannot distort durationMs.
  const Steady::time_point steadyStart = Steady::now();
  const OfficialMCPRequestInspection inspection = inspectOfficialMCPBridgeRequest(request.body);
  OfficialMCPRespondRequest r;
  r.promptVersion = kOfficialMCPPromptVersion;
  r.requestID = TrimSpace(request.id);
  r.implicitCanvasID = inspection.implicitCanvas;
  // A tool named propose_x needs approval when AutoApprove is off; with it on, or with another
  // prefix, it does not.
  r.approvalRequired = HasPrefix(TrimSpace(inspection.toolName), "propose_") && !bootstrap.mcpConfig.AutoApprove;
  r.canvasKind = officialMCPCanvasKind(bootstrap);
  r.trace = cloud::OfficialMCPRespondTrace{};
  r.trace->localStartedAt = officialMCPTimeText(started);
  auto local = forwardOfficialMCPToLocal(ctx, bootstrap, request);
  r.durationMs = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - steadyStart).count();
  r.trace->localFinishedAt = officialMCPTimeText(clock().Now());
  if (!local) {
    // Only a failure to reach or use the local server gives 502; an error status sent by the
    // server itself is passed through.
    r.statusCode = 502;
    r.errorMessage = local.error().text();
    r.errorCode = officialMCPLocalProxyErrorCode(&local.error());
  } else {
    r.statusCode = local->status;
    r.headers = std::move(local->headers);
    r.body = std::move(local->body);
  }
  return r;
}

// ---- Pending store ----

bool OfficialMCPAgent::storePending(const OfficialMCPRespondRequest& response) {
  // Keeps an answer for a later upload, one per request id, and returns false when it does not
  // fit; the caller then reports the loss. An empty id is refused, as it could not be matched
  // again.
  const std::string key = TrimSpace(response.requestID);
  const int64_t size = static_cast<int64_t>(response.body.size());
  if (key.empty() || size > kPendingBodyLimit) return false;
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(key);
  const int64_t previous = it == pending_.end() ? 0 : static_cast<int64_t>(it->second.body.size());
  if (it == pending_.end() && pending_.size() >= kPendingEntries) return false;
  // A replacement frees the old body first. With 20 MiB stored under one key, 25 MiB for the same
  // key fits, while 15 MiB under a new key would make 35 MiB and is refused.
  if (pendingBytes_ + size - previous > kPendingBodyLimit) return false;
  if (it == pending_.end()) pendingOrder_.push_back(key);
  pending_[key] = response;
  pendingBytes_ = std::max<int64_t>(0, pendingBytes_ + size - previous);
  return true;
}

bool OfficialMCPAgent::hasPending() {
  std::lock_guard lock(pendingMu_);
  return !pending_.empty();
}

size_t OfficialMCPAgent::pendingCount() {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

// Uploads the answer at the front of the order. The pair says whether anything was tried and how
// it went: false when the store is empty, true with an error when the answer stays stored.
std::pair<bool, Status> OfficialMCPAgent::retryPending(const CancelToken& ctx, const cloud::CloudAPIClient* client,
                                                       const std::string& token) {
  std::string id;
  OfficialMCPRespondRequest response;
  {
    std::lock_guard lock(pendingMu_);
    if (pending_.empty()) return {false, Ok()};
    while (!pendingOrder_.empty() && !pending_.count(pendingOrder_.front())) pendingOrder_.pop_front();
    // Every stored answer needs a place in the order; if the order has run out, the first key of
    // the map restarts it.
    if (pendingOrder_.empty()) pendingOrder_.push_back(pending_.begin()->first);
    id = pendingOrder_.front();
    response = pending_.at(id);
  }
  Status st = Fail("official MCP cloud client unavailable");
  // The upload runs on a copy without the lock, so answers can be stored meanwhile. A null client
  // counts as a failed attempt.
  if (client != nullptr) {
    const CancelToken upload = ctx.WithTimeout(timings.uploadTimeout);
    st = client->RespondOfficialMCPRequestContext(&upload, token, response);
  }
  // A request the cloud no longer knows counts as done, since repeating the upload could never
  // succeed.
  if (!st && !isOfficialMCPRequestGoneError(st.error())) {
    std::lock_guard lock(pendingMu_);
    // The failed answer moves to the back, so A, B becomes B, A and one stubborn answer does not
    // block the others.
    if (pendingOrder_.size() > 1 && pendingOrder_.front() == id) {
      pendingOrder_.pop_front();
      pendingOrder_.push_back(id);
    }
    return {true, st};
  }
  {
    std::lock_guard lock(pendingMu_);
    // Looked up afresh, because the map may have changed while the lock was released.
    if (auto it = pending_.find(id); it != pending_.end()) {
      pendingBytes_ = std::max<int64_t>(0, pendingBytes_ - static_cast<int64_t>(it->second.body.size()));
      pending_.erase(it);
    }
    if (auto it = std::find(pendingOrder_.begin(), pendingOrder_.end(), id); it != pendingOrder_.end()) {
      pendingOrder_.erase(it);
    }
  }
  relay_.setLastErrorCode("");
  return {true, Ok()};
}

// ---- Execution table ----

void OfficialMCPAgent::startWorkers(const std::shared_ptr<Run>& run) {
  {
    std::lock_guard lock(execMu_);
    run->jobs = std::make_shared<JobQueue>();
    run->jobs->runID = run->id;
    jobs_ = run->jobs;
  }
  auto self = shared_from_this();
  // Set before the first thread starts: four workers and the cleaner make 5. Counting up during
  // the spawns could reach zero early and close workersDone too soon.
  run->liveWorkers = kWorkers + 1;
  auto finished = [run] {
    if (--run->liveWorkers == 0) run->workersDone->Close();
  };
  for (int i = 0; i < kWorkers; ++i) {
    spawn([self, run, finished] {
      self->runWorker(run);
      finished();
    });
  }
  spawn([self, run, finished] {
    // SleepFor returns false once the run is stopped, which ends the cleaner.
    while (self->clock().SleepFor(self->timings.cleanerPeriod, run->stop.get_token())) {
      std::lock_guard lock(self->execMu_);
      self->cleanupLocked(self->clock().Now());
    }
    finished();
  });
}

void OfficialMCPAgent::runWorker(std::shared_ptr<Run> run) {
  const std::stop_token stop = run->stop.get_token();
  for (;;) {
    std::shared_ptr<ExecutionTask> task;
    {
      std::unique_lock lock(execMu_);
      // The wait ends for a job or a stop. It returns false only with an empty queue, so after a
      // stop a worker still takes the jobs it finds; stopExecutionTasks empties the queue to
      // prevent that.
      if (!jobsCv_.wait(lock, stop, [&] { return !run->jobs->jobs.empty(); })) return;
      task = run->jobs->jobs.front();
      run->jobs->jobs.pop_front();
    }
    runTask(task);
  }
}

void OfficialMCPAgent::runTask(const std::shared_ptr<ExecutionTask>& task) {
  CancelToken ctx;
  CanvasBootstrap bootstrap;
  OfficialMCPBridgeRequest request;
  {
    // Everything needed is copied under the lock, because completing a task clears its request,
    // bootstrap and context. The replay then runs unlocked, so other workers and new requests go
    // on.
    std::lock_guard lock(execMu_);
    if (task->completedAt) return;
    ctx = task->ctx;
    bootstrap = task->bootstrap;
    request = task->request;
  }
  relay_.adjustActiveRequests(1);
  // A replay_ function, when set, takes the place of the local proxy.
  OfficialMCPRespondRequest response = replay_ ? replay_(ctx, bootstrap, request) : proxy(ctx, bootstrap, request);
  relay_.adjustActiveRequests(-1);
  std::lock_guard lock(execMu_);
  // The first answer stands; one recorded in the meantime is not replaced.
  if (!task->completedAt) completeLocked(task, std::move(response));
  cleanupLocked(clock().Now());
}

Result<OfficialMCPAgent::Queued> OfficialMCPAgent::queueExecution(const CancelToken& ctx,
                                                                  const CanvasBootstrap& bootstrap,
                                                                  OfficialMCPBridgeRequest request) {
  request.id = TrimSpace(request.id);
  if (request.id.empty()) return Fail(kOfficialMCPRequestIDRequired);
  const SystemTime now = clock().Now();
  // The earlier deadline wins. If the default were 60 s and the margin 5 s, a request due in 40 s
  // would get 35 s, which leaves the margin for sending the answer. A deadline of 0 means none was
  // sent.
  SystemTime deadline = now + timings.executionDefault;
  if (request.deadlineUnixMs > 0) {
    const SystemTime relayed =
        SystemTime(std::chrono::milliseconds(request.deadlineUnixMs)) - timings.deadlineMargin;
    if (relayed < deadline) deadline = relayed;
  }
  if (deadline <= now) return Fail(Error(kContextDeadlineExceeded));

  std::lock_guard lock(execMu_);
  // Expired answers go first, so that the lookup below cannot return one.
  cleanupLocked(now);
  // A known id returns its task, running or finished, and nothing is queued.
  if (auto it = execTasks_.find(request.id); it != execTasks_.end() && it->second) {
    return Queued{it->second, false};
  }
  const int64_t size = static_cast<int64_t>(request.body.size());
  // Completed answers are kept only so that a retried request is not run twice: the oldest
  // make room for a new request, so that a client calling steadily is not refused for two
  // minutes once 256 answers are stored. Unfinished tasks are never dropped.
  makeRoomLocked(size);
  size_t unfinished = 0;
  for (const auto& [id, task] : execTasks_) {
    if (task && !task->completedAt) ++unfinished;
  }
  // Making room removed only finished tasks, so these limits can still be exceeded. For example,
  // 64 unfinished tasks refuse the next one even with most of the table free. Without a queue
  // there is no run to serve the request.
  if (!jobs_ || unfinished >= kMaxUnfinished || execTasks_.size() >= kMaxTableEntries ||
      size + execBytes_ > kExecutionBytes || jobs_->jobs.size() >= kMaxUnfinished) {
    return Fail(kOfficialMCPQueueFull);
  }
  auto task = std::make_shared<ExecutionTask>();
  task->runID = jobs_->runID;
  task->cancel = std::make_shared<std::stop_source>();
  if (ctx.stop_token().stop_possible()) {
    // The callback holds the stop source and not the task, because a task owning a callback that
    // owns the task would never be freed.
    task->link = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx.stop_token(), std::function<void()>([cancel = task->cancel] { cancel->request_stop(); }));
  }
  Steady::time_point until = steadyDeadline(clock(), deadline);
  // A deadline on the caller's context also counts when it is earlier.
  if (ctx.deadline() && *ctx.deadline() < until) until = *ctx.deadline();
  task->ctx = CancelToken(task->cancel->get_token(), until);
  task->requestSize = size;
  task->bootstrap = bootstrap;
  task->request = std::move(request);
  execTasks_[task->request.id] = task;
  jobs_->jobs.push_back(task);
  execBytes_ += size;
  jobsCv_.notify_one();
  return Queued{task, true};
}

Result<OfficialMCPRespondRequest> OfficialMCPAgent::waitExecution(const CancelToken& ctx,
                                                                  const std::shared_ptr<ExecutionTask>& task) {
  if (!task) return Fail(kOfficialMCPTaskUnavailable);
  CancelToken taskCtx;
  {
    // Copied under the lock because completeLocked replaces the task's context with an empty one.
    std::lock_guard lock(execMu_);
    taskCtx = task->ctx;
  }
  const bool closed = task->done->Wait({&taskCtx, &ctx});
  // Asked a second time, since the task may finish just after the wait gave up; a finished answer
  // is better than a timeout.
  if (closed || task->done->Closed()) {
    std::lock_guard lock(execMu_);
    return task->response;
  }
  // The task's own end is reported ahead of the caller's when both are done.
  if (taskCtx.Done()) return Fail(taskCtx.Err());
  return Fail(ctx.Err());
}

// Only asks the task to stop. The entry stays until a worker completes it, so waiters still see a
// result; unknown and finished ids are ignored.
void OfficialMCPAgent::cancelExecution(std::string_view requestID) {
  const std::string id = TrimSpace(requestID);
  std::lock_guard lock(execMu_);
  auto it = execTasks_.find(id);
  if (it == execTasks_.end() || !it->second || it->second->completedAt || !it->second->cancel) return;
  it->second->cancel->request_stop();
}

// Running tasks are asked to stop and completed by their workers. Queued ones are completed here
// with a cancelled answer, as no worker may come for them.
void OfficialMCPAgent::stopExecutionTasks(uint64_t runID) {
  std::lock_guard lock(execMu_);
  for (const auto& [id, task] : execTasks_) {
    if (task && task->runID == runID && task->cancel) task->cancel->request_stop();
  }
  if (!jobs_ || jobs_->runID != runID) return;
  while (!jobs_->jobs.empty()) {
    auto task = jobs_->jobs.front();
    jobs_->jobs.pop_front();
    if (!task->completedAt) {
      completeLocked(task, executionErrorResponse(task->request.id, Error(kContextCanceled)));
    }
  }
}

// Moves a task to its finished form; the caller holds execMu_. The byte count trades the request
// for the answer: a request of 1000 bytes with an answer of 300 lowers execBytes_ by 700.
void OfficialMCPAgent::completeLocked(const std::shared_ptr<ExecutionTask>& task, OfficialMCPRespondRequest response) {
  execBytes_ = std::max<int64_t>(0, execBytes_ - task->requestSize);
  task->requestSize = 0;
  // The id is kept and the rest of the request is freed, so a cached answer does not hold its
  // request body.
  OfficialMCPBridgeRequest idOnly;
  idOnly.id = task->request.id;
  task->request = std::move(idOnly);
  task->bootstrap = CanvasBootstrap{};
  task->response = std::move(response);
  task->completedAt = clock().Now();
  task->responseSize = static_cast<int64_t>(task->response.body.size());
  execBytes_ += task->responseSize;
  // Closed after the answer is in place; waiters read it under execMu_ and so see it whole.
  task->done->Close();
  task->link.reset();
  task->cancel.reset();
  task->ctx = CancelToken();
}

// Removes finished tasks from the oldest on and tests enough after each removal, so no more go
// than needed. It may stop short when only unfinished tasks are left.
void OfficialMCPAgent::dropOldestCompletedLocked(const std::function<bool()>& enough) {
  if (enough()) return;
  std::vector<std::pair<SystemTime, std::string>> completed;
  for (const auto& [id, task] : execTasks_) {
    if (task && task->completedAt) completed.emplace_back(*task->completedAt, id);
  }
  std::sort(completed.begin(), completed.end());
  for (const auto& [at, id] : completed) {
    if (enough()) break;
    removeLocked(id);
  }
}

void OfficialMCPAgent::makeRoomLocked(int64_t incomingBytes) {
  // The strict comparison leaves a slot for the newcomer: a table of 256 must drop to 255.
  // cleanupLocked allows exactly 256, as it adds nothing.
  dropOldestCompletedLocked(
      [&] { return execTasks_.size() < kMaxTableEntries && incomingBytes + execBytes_ <= kExecutionBytes; });
}

void OfficialMCPAgent::cleanupLocked(SystemTime now) {
  // The ids are gathered first, because erasing while walking the map would invalidate the
  // iterator.
  std::vector<std::string> expired;
  for (const auto& [id, task] : execTasks_) {
    if (!task || (task->completedAt && now - *task->completedAt >= timings.cacheTTL)) expired.push_back(id);
  }
  for (const std::string& id : expired) removeLocked(id);
  dropOldestCompletedLocked([&] { return execTasks_.size() <= kMaxTableEntries && execBytes_ <= kExecutionBytes; });
}

void OfficialMCPAgent::removeLocked(const std::string& id) {
  auto it = execTasks_.find(id);
  if (it == execTasks_.end()) return;
  auto task = it->second;
  execTasks_.erase(it);
  if (!task) return;
  // Takes back whichever size the task still has counted.
  execBytes_ = std::max<int64_t>(0, execBytes_ - task->responseSize - task->requestSize);
  // Only an unfinished task still has a stop source; its worker is told that the work is no longer
  // wanted.
  if (task->cancel) task->cancel->request_stop();
}

size_t OfficialMCPAgent::executionTaskCount() {
  std::lock_guard lock(execMu_);
  return execTasks_.size();
}

size_t OfficialMCPAgent::unfinishedExecutionCount() {
  std::lock_guard lock(execMu_);
  size_t n = 0;
  for (const auto& [id, task] : execTasks_) {
    if (task && !task->completedAt) ++n;
  }
  return n;
}

int64_t OfficialMCPAgent::executionBytes() {
  std::lock_guard lock(execMu_);
  return execBytes_;
}

OfficialMCPRespondRequest OfficialMCPAgent::executionErrorResponse(std::string_view requestID, const Error& err) {
  OfficialMCPRespondRequest r;
  r.requestID = TrimSpace(requestID);
  // A deadline or a cancellation becomes 504; anything else, such as a full queue, becomes 503.
  if (isDeadlineExceeded(err) || isCancelled(err)) {
    r.statusCode = 504;
    r.errorCode = "GATEWAY_TIMEOUT";
  } else {
    r.statusCode = 503;
    r.errorCode = "LOCAL_EXECUTION_OVERLOADED";
  }
  r.errorMessage = err.text();
  r.trace = cloud::OfficialMCPRespondTrace{};
  r.trace->localFinishedAt = officialMCPTimeText(clock().Now());
  return r;
}

// ---- Delivery ----

void OfficialMCPAgent::deliver(const CancelToken& ctx, const cloud::CloudAPIClient* client, const std::string& token,
                               const std::shared_ptr<OfficialMCPWebSocketManager>& manager,
                               const OfficialMCPRespondRequest& response) {
  // The channel is tried first. If no acknowledgement comes in time, the same answer also goes by
  // HTTP.
  if (manager) {
    auto submitted = manager->submitResponse(response);
    if (submitted.sent) {
      // This token has no stop source behind it and ends by time alone; the run's own context is
      // passed beside it.
      const CancelToken ackWait = CancelToken::WithTimeout(std::stop_token(), timings.ackWait);
      // A stopping run returns here as well, without an upload and without storing the answer.
      if (submitted.acked->Wait({&ctx, &ackWait}) || ctx.Done()) return;
    }
  }
  auto cacheFull = [this] {
    relay_.setLastErrorCode("RESPONSE_CACHE_FULL");
    relay_.logAgent("official MCP response cache is full");
  };
  if (client != nullptr) {
    const CancelToken upload = ctx.WithTimeout(timings.uploadTimeout);
    Status st = client->RespondOfficialMCPRequestContext(&upload, token, response);
    // A request that is gone counts as delivered, and the manager is told so through the same call
    // as a real acknowledgement.
    if (st || isOfficialMCPRequestGoneError(st.error())) {
      if (manager) manager->ackResponse(response.requestID);
      return;
    }
    if (storePending(response)) {
      relay_.setLastErrorCode("RESPONSE_UPLOAD_FAILED");
      return;
    }
    cacheFull();
    return;
  }
  // With no client there is nothing to upload to, so the answer is stored for a later cycle and no
  // upload error is recorded.
  if (!storePending(response)) cacheFull();
}

}  // namespace quarnel::relay

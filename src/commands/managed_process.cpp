// The managed process record, its snapshot and state-file form, and the pure rules of a
// start: validation, the reuse fingerprint and the loopback port checks.
#include "commands/managed_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/strings.h"
#include "commands/environment.h"
#include "commands/foreground.h"
#include "commands/runtime_result.h"

namespace quarnel::commands {

namespace {

using SteadyClock = std::chrono::steady_clock;

// ---- Snapshot decoding ----

// Reads one member: absent or null leaves the value; a wrong type fails.
template <class T>
Status readMember(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // get<T> throws on a kind it cannot convert, for example a number inside a string list; the
  // catch turns that into a failure naming the key, so no exception leaves the decoder.
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return Fail(fmt::format("json: cannot decode {}: {}", key, e.what()));
  }
  return Ok();
}

// Tests the JSON kind before readMember converts it, because get<T> alone is lenient between
// numeric kinds: an exitCode of 1.5 would silently become 1. Absent and null pass, as they do in
// readMember.
Status checkType(const json& obj, const char* key, bool (json::*is)() const noexcept) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null() || ((*it).*is)()) return Ok();
  return Fail(fmt::format("json: cannot decode {}: wrong type", key));
}

// ---- Sockets ----

struct Socket {
  // Owns one descriptor and closes it on each return path of the functions below. -1, which is
  // also what a failed ::socket returns, means nothing to close.
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, and the second close could hit a
  // descriptor opened in between.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// kNoFamily is kept apart from kTaken so that a machine without IPv6 can still pass the port
// check.
enum class listenOutcome { kFree, kTaken, kNoFamily };

// Tests a port by really binding and listening on loopback, then closing the socket on return, so
// nothing stays reserved. The port must already be in 1..65535: the cast to uint16_t would turn
// 65536 into 0, which asks the system for an arbitrary free port.
listenOutcome tryListen(bool v6, int port) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Without an IPv4 socket the port cannot be shown to be free, so that counts as taken; a missing
  // IPv6 socket counts as a missing family.
  if (s.fd < 0) return v6 ? listenOutcome::kNoFamily : listenOutcome::kTaken;
  // With SO_REUSEADDR, old connections in TIME_WAIT do not make a port look taken, so a server
  // that just stopped can be started again; an active listener still makes bind fail.
  int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    // A machine without IPv6 loopback has nothing that could take the port there.
    if (v6 && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) return listenOutcome::kNoFamily;
    return listenOutcome::kTaken;
  }
  // bind alone is not proof: under SO_REUSEADDR two sockets may both be bound while neither
  // listens. Listening settles who has the port.
  if (::listen(s.fd, 1) != 0) return listenOutcome::kTaken;
  return listenOutcome::kFree;
}

// Reports whether something accepts a TCP connection on the loopback port. The socket is
// non-blocking, so the wait is bounded by the poll below and not by the system's own connect
// time-out.
bool probeConnect(bool v6, int port) {
  Socket s(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd < 0) return false;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc == 0) return true;
  // EINPROGRESS means the connect is still under way; any other error is a final refusal.
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd, POLLOUT, 0};
  // The deadline is fixed once, outside the loop, so repeated signal interruptions cannot stretch
  // the probe.
  const auto deadline = SteadyClock::now() + kManagedPortProbeTimeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    // A negative time-out would make poll wait without limit; zero makes it look once and return.
    if (left < 0) left = 0;
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    break;
  }
  // poll also wakes for a connect that failed, so waking proves nothing. SO_ERROR holds the
  // outcome: 0 when connected, or an error such as ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

}  // namespace

// ---- Snapshot ----

ordered_json managedProcessSnapshotJSON(const managedProcessSnapshot& s) {
  ordered_json out;
  out["processId"] = s.ProcessID;
  out["canvasId"] = s.CanvasID;
  // Optional members are written only when they hold something. The decoder leaves absent keys at
  // their defaults, so an omitted empty value reads back as empty.
  if (!s.TaskID.empty()) out["taskId"] = s.TaskID;
  out["rootAlias"] = s.RootAlias;
  out["cwd"] = s.Cwd;
  out["command"] = s.Command;
  if (!s.Args.empty()) out["args"] = s.Args;
  if (!s.ProcessKey.empty()) out["processKey"] = s.ProcessKey;
  if (!s.ExpectedPorts.empty()) out["expectedPorts"] = s.ExpectedPorts;
  out["status"] = s.Status;
  // Tests whether a code is present, not its value, so a successful exit is still written as 0.
  if (s.ExitCode) out["exitCode"] = *s.ExitCode;
  if (!s.StartedAt.empty()) out["startedAt"] = s.StartedAt;
  // snapshot() fills this with the zero time for a process that has not ended, so its JSON carries
  // the key too.
  if (!s.FinishedAt.empty()) out["finishedAt"] = s.FinishedAt;
  if (s.Error) out["error"] = commandRuntimeErrorJSON(*s.Error);
  out["commandFilesystemScope"] = s.CommandFilesystemScope;
  return out;
}

std::string encodeManagedProcessSnapshot(const managedProcessSnapshot& snap) {
  return EncodeJSON(managedProcessSnapshotJSON(snap), 2);
}

Result<managedProcessSnapshot> decodeManagedProcessSnapshot(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return Fail("json: cannot decode a managed process state that is not an object");
  managedProcessSnapshot s;
  // Each key is paired with the field it fills. A new string member must be added here as well as
  // in managedProcessSnapshotJSON, or it is lost when a state file is read back.
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"processId", &s.ProcessID},
           {"canvasId", &s.CanvasID},
           {"taskId", &s.TaskID},
           {"rootAlias", &s.RootAlias},
           {"cwd", &s.Cwd},
           {"command", &s.Command},
           {"processKey", &s.ProcessKey},
           {"status", &s.Status},
           {"startedAt", &s.StartedAt},
           {"finishedAt", &s.FinishedAt},
           {"commandFilesystemScope", &s.CommandFilesystemScope}}) {
    if (auto st = checkType(v, key, &json::is_string); !st) return Fail(st.error());
    if (auto st = readMember(v, key, *field); !st) return Fail(st.error());
  }
  if (auto st = checkType(v, "args", &json::is_array); !st) return Fail(st.error());
  if (auto st = readMember(v, "args", s.Args); !st) return Fail(st.error());
  if (auto st = checkType(v, "expectedPorts", &json::is_array); !st) return Fail(st.error());
  if (auto st = readMember(v, "expectedPorts", s.ExpectedPorts); !st) return Fail(st.error());
  // Booleans and fractions are rejected here, which is why the direct get<int> below needs no try
  // block.
  if (auto st = checkType(v, "exitCode", &json::is_number_integer); !st) return Fail(st.error());
  if (auto it = v.find("exitCode"); it != v.end() && !it->is_null()) s.ExitCode = it->get<int>();
  // Error stays unset when the key is absent or null. For an object, members it lacks keep the
  // defaults of commandRuntimeError.
  if (auto it = v.find("error"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("json: cannot decode error: wrong type");
    commandRuntimeError e;
    if (auto st = checkType(*it, "code", &json::is_string); !st) return Fail(st.error());
    if (auto st = checkType(*it, "message", &json::is_string); !st) return Fail(st.error());
    if (auto st = checkType(*it, "retryable", &json::is_boolean); !st) return Fail(st.error());
    if (auto st = readMember(*it, "code", e.Code); !st) return Fail(st.error());
    if (auto st = readMember(*it, "message", e.Message); !st) return Fail(st.error());
    if (auto st = readMember(*it, "retryable", e.Retryable); !st) return Fail(st.error());
    s.Error = e;
  }
  return s;
}

// ---- Start rules ----

Error commandRuntimeContextError(const CancelToken& ctx, std::string_view message) {
  // An explicit stop wins: a token both stopped and past its deadline reports COMMAND_CANCELLED.
  const bool deadline = ctx.Expired() && !ctx.Stopped();
  return commandRuntimeFailure(deadline ? "COMMAND_TIMEOUT" : "COMMAND_CANCELLED", message, true);
}

Status validateManagedStartRequest(const managedStartRequest& req) {
  // The level is normalized before the comparisons, as in managedProcessFingerprint, so both judge
  // Full Access alike.
  const int level = normalizeCommandPermissionLevel(req.PermissionLevel);
  if (TrimSpace(req.CanvasID).empty()) return FailRuntime("CANVAS_NOT_FOUND", "canvasId 不能为空", false);
  if (TrimSpace(req.RootPath).empty()) return FailRuntime("PATH_NOT_FOUND", "命令根目录不能为空", false);
  if (TrimSpace(req.Command).empty()) return FailRuntime("COMMAND_NOT_FOUND", "command 不能为空", false);
  if (req.AllowNetwork && level != kPermissionFullAccess) {
    return FailRuntime("NETWORK_NOT_ALLOWED", "当前权限不允许联网", false);
  }
  if (req.LegacyHost && level != kPermissionFullAccess) {
    return FailRuntime("COMMAND_NOT_ALLOWED", "只有 Full Access 可使用旧版 Windows 主机命令范围", false);
  }
  // An absent argument list is examined as an empty one; the difference matters only to the
  // fingerprint.
  if (commandLooksDetached(req.Command, req.Args.value_or(std::vector<std::string>{}))) {
    return FailRuntime("BACKGROUND_PROCESS_REQUIRES_MANAGED_API", "受管进程不能再次 daemon 化", false);
  }
  return Ok();
}

// Encoding as JSON keeps the boundaries between values: arguments ["a b"] and ["a","b"] give
// different text where plain joining would not. TaskID, ExpectedPorts and StartupTimeout take no
// part, so starts that differ only in those share a fingerprint.
std::string managedProcessFingerprint(const managedStartRequest& req) {
  ordered_json v;
  v["RootAlias"] = normalizeCommandRootAlias(req.RootAlias);
  v["RootPath"] = path::Clean(req.RootPath);
  v["Command"] = TrimSpace(req.Command);
  // An absent list becomes null and an empty one [], which keeps the two starts distinct.
  v["Args"] = req.Args ? ordered_json(*req.Args) : ordered_json(nullptr);
  v["Cwd"] = normalizeCommandCwdForResult(req.Cwd);
  v["ProcessKey"] = TrimSpace(req.ProcessKey);
  ordered_json sandbox;
  // Only Full Access or not is recorded, so two lower levels give the same value here.
  sandbox["fullAccess"] = normalizeCommandPermissionLevel(req.PermissionLevel) == kPermissionFullAccess;
  sandbox["strictSandbox"] = req.StrictSandbox;
  sandbox["legacyHost"] = req.LegacyHost;
  sandbox["allowNetwork"] = req.AllowNetwork;
  v["Sandbox"] = std::move(sandbox);
  return EncodeJSON(v, -1);
}

// Stops at the first bad port; an empty list passes. A port listed twice also passes, since each
// trial closes its socket before the next. An invalid number is not retryable, a taken port is.
Status ensureManagedPortsAvailable(const std::vector<int>& ports) {
  for (int port : ports) {
    if (port < 1 || port > 65535) return FailRuntime("PORT_IN_USE", "expectedPorts 包含无效端口", false);
    // IPv4 must be free, while IPv6 only has to be not taken: kFree with kNoFamily passes, kFree
    // with kTaken fails. The range check above must come first, as tryListen narrows the number to
    // 16 bits.
    if (tryListen(false, port) != listenOutcome::kFree || tryListen(true, port) == listenOutcome::kTaken) {
      return FailRuntime("PORT_IN_USE", fmt::format("本地端口 {} 已被占用", port), true);
    }
  }
  return Ok();
}

// True for an empty list. IPv6 is probed only when IPv4 fails, so one port costs at most about two
// probe time-outs, 200 ms, and the first port that answers on neither ends the check.
bool managedPortsReady(const std::vector<int>& ports) {
  for (int port : ports) {
    if (!probeConnect(false, port) && !probeConnect(true, port)) return false;
  }
  return true;
}

// ---- The record ----

bool managedCommandProcess::isActive() const {
  std::shared_lock lock(mu);
  return status == "running" || status == "stopping";
}

bool managedCommandProcess::isRunning() const {
  std::shared_lock lock(mu);
  return status == "running";
}

// Repeatable: a second stop on a "stopping" process also returns true. Once the status is anything
// else, nothing changes and the result is false. The flag and the status change under one lock, so
// no reader holding mu sees one without the other.
bool managedCommandProcess::beginStopping() {
  std::unique_lock lock(mu);
  if (status != "running" && status != "stopping") return false;
  stopRequested = true;
  status = "stopping";
  return true;
}

// Ownership moves out under the lock and Close runs outside it, so a slow close does not block
// snapshot() or isActive(). A later caller finds a null pointer and gets Ok at once, possibly
// while the first Close is still running.
Status managedCommandProcess::closeContainer() {
  std::unique_ptr<commandRuntimeProcessContainer> taken;
  {
    std::unique_lock lock(mu);
    taken = std::move(container);
  }
  if (!taken) return Ok();
  return taken->Close();
}

// Same take-then-close pattern as closeContainer.
Status managedCommandProcess::closeSupervisor() {
  std::unique_ptr<commandRuntimeSupervisor> taken;
  {
    std::unique_lock lock(mu);
    taken = std::move(supervisor);
  }
  if (!taken) return Ok();
  return taken->Close();
}

managedProcessSnapshot managedCommandProcess::snapshot() const {
  managedProcessSnapshot s;
  // Held to the end of the copy, so status, exit code, finish time and error belong to the same
  // moment.
  std::shared_lock lock(mu);
  s.ProcessID = ID;
  s.CanvasID = CanvasID;
  s.TaskID = TaskID;
  s.RootAlias = RootAlias;
  s.Cwd = Cwd;
  s.Command = Command;
  s.Args = Args;
  s.ProcessKey = ProcessKey;
  s.ExpectedPorts = ExpectedPorts;
  s.Status = status;
  s.ExitCode = exitCode;
  if (startedAt != SystemTime{}) s.StartedAt = FormatRFC3339NanoUTC(startedAt);
  s.FinishedAt = finishedAt ? FormatRFC3339NanoUTC(*finishedAt) : kManagedZeroTime;
  s.Error = lastError;
  // The process's own error comes first; a log write failure is shown only when there is none,
  // standard output before standard error.
  if (!s.Error && stdoutLog) s.Error = stdoutLog->writeError();
  if (!s.Error && stderrLog) s.Error = stderrLog->writeError();
  s.CommandFilesystemScope = fullAccess ? "host" : "canvas";
  return s;
}

// An estimate: a flat 512 for the record, the string lengths, and 16 extra per argument and
// environment entry. Args "run" and "dev" add 3+16+3+16 = 38, giving 550 when the other strings,
// the environment and the logs are empty.
int64_t managedCommandProcess::retainedBytes() const {
  std::shared_lock lock(mu);
  int64_t n = 512;
  for (const std::string* s : {&ID, &CanvasID, &RootPath, &Cwd, &Command, &ProcessKey, &TaskID}) {
    n += static_cast<int64_t>(s->size());
  }
  for (const auto& a : Args) n += static_cast<int64_t>(a.size()) + 16;
  for (const auto& e : env) n += static_cast<int64_t>(e.size()) + 16;
  if (stdoutLog) n += static_cast<int64_t>(stdoutLog->retainedBytes());
  if (stderrLog) n += static_cast<int64_t>(stderrLog->retainedBytes());
  return n;
}

// Has no time limit. The flag is never reset, so a call made after the signal returns at once; the
// other signals work the same way.
void managedCommandProcess::waitDone() const {
  std::unique_lock lock(sigMu_);
  sigCv_.wait(lock, [&] { return done_; });
}

// Returns the flag's value when the time runs out. A time already past still tests the flag once,
// so it serves as a plain query.
bool managedCommandProcess::waitEndedUntil(SteadyClock::time_point until) const {
  std::unique_lock lock(sigMu_);
  return sigCv_.wait_until(lock, until, [&] { return ended_; });
}

// Sets ended_ too, so waitEndedUntil is released even when fireEnded was never called.
void managedCommandProcess::fireDone() {
  {
    std::lock_guard lock(sigMu_);
    ended_ = true;
    done_ = true;
  }
  sigCv_.notify_all();
}

void managedCommandProcess::fireEnded() {
  {
    std::lock_guard lock(sigMu_);
    ended_ = true;
  }
  // One condition variable serves the done, ended, disposition and clean-up waits. Waking a single
  // waiter could pick one whose condition is still false and leave the right one asleep.
  sigCv_.notify_all();
}

void managedCommandProcess::setDisposition(Disposition d, runtimes::ExecutionComponentsHold hold) {
  {
    std::lock_guard lock(sigMu_);
    // The hold is stored under the same lock as the disposition, so whoever sees the decision also
    // finds the hold in place.
    disposition_ = d;
    hold_ = std::move(hold);
  }
  sigCv_.notify_all();
}

// Blocks until setDisposition passes something other than kPending, so each launched process needs
// that call or this waiter never returns.
managedCommandProcess::Disposition managedCommandProcess::waitDisposition() {
  std::unique_lock lock(sigMu_);
  sigCv_.wait(lock, [&] { return disposition_ != Disposition::kPending; });
  return disposition_;
}

void managedCommandProcess::fireCleanupFinished() {
  {
    std::lock_guard lock(sigMu_);
    cleanupFinished_ = true;
  }
  sigCv_.notify_all();
}

bool managedCommandProcess::waitCleanupFinishedUntil(SteadyClock::time_point until) {
  std::unique_lock lock(sigMu_);
  return sigCv_.wait_until(lock, until, [&] { return cleanupFinished_; });
}

// ---- Waiting for the end ----

Status waitCommandRuntimeTreeForManaged(const managedCommandProcess& proc, std::chrono::milliseconds grace,
                                        std::chrono::milliseconds killWindow) {
  // The windows bound the process only: the record's write that follows its end runs at
  // the speed of the disk (a synced file and a database row), which on a busy machine can
  // take longer than both windows together, and is waited for in full.
  auto ended = [&] {
    proc.waitDone();
    return Ok();
  };
  // Example: with a grace of 5 s and a kill window of 3 s, failure comes after about 8 s plus the
  // time the kill takes. A process that ends at 2 s leaves here without a kill.
  if (proc.waitEndedUntil(SteadyClock::now() + grace)) return ended();
  // A record that is no longer active is not killed; only its end signal is awaited.
  if (proc.isActive()) {
    // A failed kill is reported only if the tree is still alive. If it exited in the meantime, the
    // wait below goes on as usual.
    if (auto st = TerminateProcessTree(proc.pid, true); !st && ProcessTreeAlive(proc.pid)) {
      return FailRuntime("PROCESS_CLEANUP_FAILED", st.error().text(), true);
    }
  }
  // The second window starts after the kill, so time spent terminating does not shorten it.
  if (proc.waitEndedUntil(SteadyClock::now() + killWindow)) return ended();
  return FailRuntime("PROCESS_CLEANUP_FAILED", "受管进程未能退出", true);
}

}  // namespace quarnel::commands

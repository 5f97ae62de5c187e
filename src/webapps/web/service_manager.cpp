/*
 * Runs the web apps' backends from start to stop. Start registers an instance, launches its
 * sandboxed process and origin server, and probes until the backend answers; a reaper task waits
 * for the process and reports its end. Stops from the caller, the owner's token, a server error or
 * the backend's exit all meet in stopService, whose work runs once. One-way signals give the
 * order: a stop waits for the launch to finish, and a port retry waits for the old exit to be
 * reported. The manager's mutex guards the maps and the task count, each instance's own mutex its
 * status.
 */
#include "webapps/web/service_manager.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "base/net/socket_owner.h"
#include "base/net/stream_server.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "commands/foreground.h"
#include "packages/manifest/validate.h"
#include "packages/manifest/web.h"
#include "runtimes/component_store.h"
#include "webapps/web/loopback_listener.h"
#include "webapps/web/proxy.h"
#include "webapps/web/sandbox.h"

namespace quarnel::webapps::web {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kProbeInterval = 50ms;
constexpr auto kProbeTimeout = 1s;
constexpr auto kDefaultStartup = 20000ms;
// Starts of one launch when its backend finds its port taken.
constexpr int kPortAttempts = 3;
constexpr auto kTermGrace = 1500ms;
constexpr auto kKillWait = 2000ms;
constexpr auto kDrainWait = 1s;

// A one-way signal: closed once, waited on by many.
class Signal {
 public:
  void Close() {
    {
      // The flag changes under the mutex, so a waiter cannot test it, miss the notification and
      // then sleep on.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }
  bool Done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A new directory "<parent>/instance-XXXXXX", mode 0700.
Result<std::string> MakeInstanceDir(const std::string& parent) {
  std::string tmpl = path::Join({parent, "instance-XXXXXX"});
  // mkdtemp replaces the X's in place, so `tmpl` holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::System("mkdir", tmpl, errno));
  return tmpl;
}

Status RemoveTree(const std::string& dir) {
  // Empty means the launch failed before the folder was chosen. A folder that no longer exists is
  // no error either.
  if (dir.empty()) return Ok();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return Fail(Error::System("remove", dir, ec.value()));
  return Ok();
}

using StopCallback = std::stop_callback<std::function<void()>>;

}  // namespace

void webServiceLog::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  // A write as large as the limit replaces the tail by its own last 65,536 bytes.
  if (p.size() >= kLimit) {
    tail_.assign(p.substr(p.size() - kLimit));
    return;
  }
  // Drops just enough from the front: 65,000 bytes held and 1,000 new ones erase 464, leaving
  // exactly 65,536.
  if (tail_.size() + p.size() > kLimit) tail_.erase(0, tail_.size() + p.size() - kLimit);
  tail_.append(p);
}

std::string webServiceLog::contents() const {
  std::lock_guard lock(mu_);
  return tail_;
}

ordered_json WebServiceStatus::ToJSON() const {
  ordered_json j;
  j["appId"] = appId;
  j["instanceId"] = instanceId;
  j["status"] = status;
  if (!startedAt.empty()) j["startedAt"] = startedAt;
  j["startupMs"] = startupMs;
  if (!error.empty()) j["error"] = error;
  if (!logTail.empty()) j["logTail"] = logTail;
  j["cache"] = cache.ToJSON();
  return j;
}

ordered_json WebLaunchInfo::ToJSON() const {
  ordered_json j;
  j["url"] = url;
  j["origin"] = origin;
  j["bridgeToken"] = bridgeToken;
  return j;
}

struct WebServiceManager::Instance {
  // Explicit because members are destroyed in reverse order: `connMu`, `connections` and `mu` are
  // declared after the server and would go before it, while its connection callback still uses
  // them.
  ~Instance() {
    // The server's connection threads read `view` and `transport`: they end first.
    server.reset();
    watcher.reset();
    ownerLink.reset();
  }

  webServiceView view;
  std::stop_source stop;  // the instance context
  std::unique_ptr<StopCallback> ownerLink;
  std::unique_ptr<StopCallback> watcher;
  std::string dataDir, tempDir, supervisorDir;
  std::string entryPath;  // the launch address's path and query, before the ticket
  webServiceLog log;
  net::BackendTransport transport;
  webResponseCache cache;
  std::unique_ptr<webCachedTransport> cachedTransport;  // the proxy's transport
  std::optional<webLoopbackListener> listener;
  std::unique_ptr<net::StreamServer> server;
  commands::Command cmd;
  std::unique_ptr<commands::commandRuntimeSupervisor> supervisor;
  // Its pid also names the backend's process group, as the child is started in a new session.
  proc::Child child;
  // Set once the process exists. From then on the reaper gives back `hold` and closes the
  // supervisor; before that the failing launch does.
  bool started = false;
  runtimes::ExecutionComponentsHold hold;
  Signal drained;

  std::mutex connMu;
  std::set<uint64_t> connections;  // guarded by connMu

  std::mutex mu;
  WebServiceStatus status;  // guarded by mu
  webSharedState shared;    // its service set before the origin serves

  // Closed in turn by startInstance, reap and stopService. stopService waits on the first two, so
  // neither may be skipped on a path that leads to it.
  Signal launchDone, exitDone, stopDone;
  Signal reapDone;          // the backend's exit fully handled, its status told
  bool portTaken = false;   // the backend ended early while another program held its port
  std::once_flag stopOnce;
  ::quarnel::Status stopErr;

  void setError(const std::string& text) {
    std::lock_guard lock(mu);
    status.error = text;
  }
};

WebServiceManager::WebServiceManager(std::string baseDir, EventSink* sink, std::function<std::string()> sandboxBinDir,
                                     bool relayNetwork, BuildCommand buildCommand)
    : baseDir_(std::move(baseDir)),
      sink_(sink),
      sandboxBinDir_(std::move(sandboxBinDir)),
      relayNetwork_(relayNetwork),
      buildCommand_(std::move(buildCommand)) {
  // The default leaves the launchers empty, which picks their default places.
  if (!buildCommand_) {
    buildCommand_ = [](const webSandboxPolicy& policy, const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) { return buildWebSandboxCommand(policy, exe, args, env); };
  }
}

WebServiceManager::~WebServiceManager() {
  (void)Close();
  // Tasks use this manager, so it may not go before the last one has counted itself out.
  std::unique_lock lock(mu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

void WebServiceManager::spawnTask(std::function<void()> fn) {
  {
    // Counted before the thread exists, so the destructor cannot see zero while a task is about to
    // start.
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // The notification is sent with the lock held: the waiting destructor cannot return and
    // destroy the condition variable in the middle of it.
    std::lock_guard lock(mu_);
    --tasks_;
    tasksCv_.notify_all();
  }).detach();
}

Result<std::shared_ptr<webCookieJar>> WebServiceManager::cookieJar(const std::string& appID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = cookieJars_.find(appID); it != cookieJars_.end()) return it->second;
  }
  // The file is read without the manager's lock; of two starts loading at once the first
  // jar inserted wins.
  auto loaded = webCookieJar::load(path::Join({baseDir_, "web_runtime", "cookies", appID + ".json"}), clock_);
  if (!loaded) return Fail(loaded.error());
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone, so the loser of a race gets the winner's jar and
  // both share one set of cookies.
  return cookieJars_.try_emplace(appID, std::move(*loaded)).first->second;
}

bool WebServiceManager::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<WebLaunchInfo> WebServiceManager::Start(const CancelToken& owner, const std::string& appDir,
                                               const std::string& instanceID, const std::string& locale,
                                               const packages::Manifest& manifest,
                                               const WebPermissionProfile& profile) {
  // 1. The managed runtimes stay in place while this instance may use them.
  runtimes::ExecutionComponentsHold hold = runtimes::AcquireExecutionComponents();
  // 2-4.
  if (auto st = packages::ValidateManifest(manifest); !st) return Fail(st.error());
  // The grants are checked before any folder, port or process is made, so a refusal here leaves
  // nothing to undo.
  if (auto st = validateGrants(profile.fingerprint, profile.directories, profile.unconfigured, manifest, baseDir_); !st) {
    return Fail(st.error());
  }
  if (instanceID.empty()) return Fail("Web 应用缺少 instanceId");
  auto spec = packages::webRuntimeSpec(manifest);
  if (!spec) return Fail("应用未配置 Web 后端");

  // The backend's port is picked free and bound by the backend a moment later; another
  // program may bind it between. A backend that then ends early, its port held by someone
  // else, is started again as a new instance on another port.
  for (int attempt = 1;; ++attempt) {
    bool portTaken = false;
    auto launched = startInstance(owner, appDir, instanceID, locale, manifest, *spec, profile, std::move(hold),
                                  &portTaken);
    // Only a port taken by another program leads to a new attempt; the third such failure is
    // returned as it is.
    if (launched || !portTaken || attempt == kPortAttempts) return launched;
    // The previous hold was moved into the failed instance, so each attempt needs its own.
    hold = runtimes::AcquireExecutionComponents();
  }
}

Result<WebLaunchInfo> WebServiceManager::startInstance(const CancelToken& owner, const std::string& appDir,
                                                       const std::string& instanceID, const std::string& locale,
                                                       const packages::Manifest& manifest,
                                                       const packages::WebRuntimeSpec& spec,
                                                       const WebPermissionProfile& profile,
                                                       runtimes::ExecutionComponentsHold hold, bool* portTaken) {
  // 5-6. The record.
  auto svc = std::make_shared<Instance>();
  auto bridgeToken = randomID("bridge");
  if (!bridgeToken) return Fail(bridgeToken.error());
  if (spec.requireHostSession) {
    auto backendToken = randomID("backend");
    if (!backendToken) return Fail(backendToken.error());
    svc->view.backendToken = *backendToken;
  }
  svc->view.appID = manifest.appId;
  svc->shared.spec = spec.sharedService;
  svc->view.instanceID = instanceID;
  svc->view.bridgeToken = *bridgeToken;
  // Anything but "en-US" falls back to "zh-CN".
  svc->view.locale = locale == "en-US" ? "en-US" : "zh-CN";
  // Carries the owner's deadline but not its stop, which arrives through `ownerLink` below and
  // ends this same context.
  svc->view.context = owner.deadline() ? CancelToken(svc->stop.get_token(), *owner.deadline())
                                       : CancelToken(svc->stop.get_token());
  // The response cache in front of the backend transport.
  svc->cache.setClock(clock_);
  // Holds pointers into the instance, so the record must stay at one address; the shared_ptr sees
  // to that.
  svc->cachedTransport = std::make_unique<webCachedTransport>(&svc->transport, &svc->cache, svc->view.context);
  svc->view.transport = svc->cachedTransport.get();
  svc->view.cache = &svc->cache;
  svc->view.sink = sink_;
  svc->status = {manifest.appId, instanceID, "starting", "", 0, "", ""};
  svc->hold = std::move(hold);
  if (owner.stop_token().stop_possible()) {
    // Weak, because the instance owns this callback: a strong pointer in it would keep the record
    // alive through itself.
    std::weak_ptr<Instance> weak = svc;
    // If the owner has already stopped, the callback runs right here, and launch then fails at its
    // first look at the context.
    svc->ownerLink = std::make_unique<StopCallback>(owner.stop_token(), std::function<void()>([weak] {
      if (auto s = weak.lock()) s->stop.request_stop();
    }));
  }

  // 7. Register.
  {
    // The checks and the insertion share one lock, so two starts at once cannot both pass them.
    std::lock_guard lock(mu_);
    Error refused;
    if (closed_) {
      refused = Error("Web Runtime 已关闭");
    } else if (services_.count(instanceID)) {
      refused = Error("Web 实例 ID 已被使用");
    } else {
      for (const auto& [id, other] : services_) {
        // One instance per app: the data folder is named by the app, so two would work in the same
        // one.
        if (other->view.appID == manifest.appId) {
          refused = Error("该 Web 应用已在运行，请先关闭已有实例");
          break;
        }
      }
    }
    if (!refused.empty()) {
      svc->stop.request_stop();
      return Fail(refused);
    }
    services_[instanceID] = svc;
  }

  // 8. From here every path closes launchDone; a failure then stops the instance. An exception
  // out of the launch is its failure too: a launch left open would hold every later stop of
  // the instance (and the program's exit) waiting for it.
  auto launched = [&]() -> Result<WebLaunchInfo> {
    try {
      return launch(svc, appDir, manifest, spec, profile);
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  // Has to come before stopService, which waits for this signal and would otherwise block this
  // thread for ever.
  svc->launchDone.Close();
  if (!launched) {
    (void)stopService(svc);
    // Until the backend ran, the hold is this call's to give back.
    if (!svc->started) svc->hold.Release();
    // Set while probing, when the backend ended early and its port proved to be taken.
    if (svc->portTaken) {
      // The old instance's exit is told before a new instance of the same id starts.
      svc->reapDone.Wait();
      *portTaken = true;
    }
    return Fail(launched.error());
  }
  return launched;
}

Result<WebLaunchInfo> WebServiceManager::launch(const std::shared_ptr<Instance>& svc, const std::string& appDir,
                                                const packages::Manifest& manifest,
                                                const packages::WebRuntimeSpec& spec,
                                                const WebPermissionProfile& profile) {
  // The steady clock measures the startup time, unaffected by changes to the system time; the wall
  // clock supplies only the displayed start.
  const auto startSteady = SteadyClock::now();
  const SystemTime startWall = clock_ ? clock_->Now() : std::chrono::system_clock::now();
  // 9.
  if (auto err = svc->view.context.Err(); !err.empty()) return Fail(err);
  // 10.
  auto bundle = webBundlePath(appDir, "");
  if (!bundle) return Fail(bundle.error());
  // 11.
  svc->dataDir = path::Join({baseDir_, "app_data", manifest.appId});
  const std::string tmpWeb = path::Join({baseDir_, "tmp", "web"});
  for (const auto& d : {path::Join({svc->dataDir, "home"}), path::Join({svc->dataDir, "cache"}), tmpWeb}) {
    if (auto st = MkdirAll(d, 0700); !st) return Fail(st.error());
  }
  // A fresh folder for each launch, removed by stopService; home and cache above belong to the app
  // and stay.
  auto temp = MakeInstanceDir(tmpWeb);
  if (!temp) return Fail(temp.error());
  svc->tempDir = *temp;
  // 12.
  auto origin = listenOrigin(baseDir_, manifest.appId);
  if (!origin) return Fail(origin.error());
  svc->listener = std::move(origin->first);
  svc->view.origin = origin->second;
  {
    auto session = webOriginSession::Make(std::stoi(svc->view.origin.substr(svc->view.origin.rfind(':') + 1)));
    if (!session) return Fail(session.error());
    svc->view.session = std::move(*session);
  }
  // 13. The app's cookie jar.
  {
    auto jar = cookieJar(manifest.appId);
    if (!jar) return Fail(jar.error());
    svc->view.cookies = std::move(*jar);
  }
  // 14. The backend's port.
  {
    auto port = portPicker_ ? portPicker_() : net::PickChildPort();
    if (!port) return Fail(port.error());
    svc->view.backendPort = *port;
  }
  // 15-16.
  auto prepared = prepareWebCommand(*bundle, svc->dataDir, svc->tempDir, svc->view.backendPort, svc->view.origin,
                                    manifest, profile);
  if (!prepared) return Fail(prepared.error());
  auto cmd = buildCommand_(prepared->policy, prepared->executable, prepared->args, prepared->env);
  // A sandbox that cannot be built ends the launch; there is no path on which the plain executable
  // is started.
  if (!cmd) return Fail(Error::Wrap("Web 后端沙箱不可用（不会降级为无隔离运行）: ", cmd.error()));
  svc->cmd = std::move(*cmd);
  // 17.
  if (svc->cmd.dir.empty()) svc->cmd.dir = prepared->policy.cwd;
  if (!svc->cmd.env) svc->cmd.env = prepared->env;
  // 18.
  svc->supervisorDir = webSupervisorDir(baseDir_, svc->view.instanceID);
  auto supervisor = superviseWebCommand(&svc->cmd, baseDir_, svc->view.instanceID);
  if (!supervisor) {
    // Cleared so that the stop of this failed launch does not try to remove it.
    svc->supervisorDir.clear();
    return Fail(supervisor.error());
  }
  svc->supervisor = std::move(*supervisor);
  // 19.
  if (auto err = svc->view.context.Err(); !err.empty()) return Fail(err);
  proc::SpawnOptions so;
  so.path = svc->cmd.path;
  so.argv = svc->cmd.args;
  so.env = svc->cmd.env;
  so.cwd = svc->cmd.dir;
  // The backend leads a session and process group of its own, which lets probeOnce match sockets
  // by group.
  so.new_session = true;
  // Standard input is a pipe just when there is a token line to send; otherwise the backend reads
  // from the null device.
  so.stdin_mode = svc->view.backendToken.empty() ? proc::Stdio::kNull : proc::Stdio::kPipe;
  so.stdout_mode = proc::Stdio::kPipe;
  // Both outputs share one pipe, so the log keeps them in the order written.
  so.stderr_mode = proc::Stdio::kStdout;
  so.extra_fds = svc->cmd.extra_fds;
  auto child = proc::Spawn(so);
  if (!child) return Fail(child.error());
  svc->child = std::move(*child);
  svc->cmd.pid = svc->child.pid();
  svc->started = true;
  svc->supervisor->Started();
  if (!svc->view.backendToken.empty()) {
    // The token goes over standard input as one JSON line, and the close after it gives the
    // backend an end of input.
    ordered_json line;
    line["appId"] = svc->view.appID;
    line["instanceId"] = svc->view.instanceID;
    line["protocol"] = "quarnel.host-session.v1";
    line["token"] = svc->view.backendToken;
    std::string text = line.dump() + "\n";
    int in = svc->child.ReleaseStdin();
    // A line this short fits the pipe at once; a backend that never reads it cannot block us.
    (void)!::write(in, text.data(), text.size());
    ::close(in);
  }
  {
    int out = svc->child.ReleaseStdout();
    // The drain ends when every holder of the pipe has gone; it touches the record only
    // while the record lives.
    auto logSink = std::shared_ptr<Instance>(svc);
    // Descendants of the backend may hold the pipe open for long, so this thread is not counted as
    // a task and the destructor does not wait for it.
    std::thread([out, logSink]() mutable {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(out, buf, sizeof buf);
        // A read broken off by a signal is tried again; zero is the end of the pipe, and other
        // errors end the loop too.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        logSink->log.Write(std::string_view(buf, static_cast<size_t>(n)));
      }
      ::close(out);
      logSink->drained.Close();
      logSink.reset();
    }).detach();
  }
  // 20.
  spawnTask([this, svc] { reap(svc); });
  // 21-23. The origin's server.
  net::StreamServerOptions so2;
  so2.max_head_bytes = 65536;
  so2.read_head_timeout = 5s;
  so2.idle_timeout = 60s;
  std::weak_ptr<Instance> weak = svc;
  // A raw pointer will do for the connection callback: the instance's destructor ends the server
  // before it drops anything else.
  Instance* raw = svc.get();
  so2.on_conn_state = [raw](const net::StreamConnInfo& c, net::StreamConnState state) {
    std::lock_guard lock(raw->connMu);
    if (state == net::StreamConnState::kNew) raw->connections.insert(c.id);
    if (state == net::StreamConnState::kClosed) raw->connections.erase(c.id);
  };
  // Only the current user's programs reach the app: any local process could write the
  // headers that admission trusts.
  so2.admit = [](const net::StreamConnInfo& c) { return net::PeerIsCurrentUser(c.fd); };
  so2.on_serve_error = [this, weak](const Error& err) {
    if (auto s = weak.lock()) {
      s->setError(err.text());
      // Stopping is left to a task, because stopService closes the very server that is calling
      // here and also waits for the launch to finish.
      spawnTask([this, s] { (void)stopService(s); });
    }
  };
  // Take hands the socket to the server. The handler keeps the address of `view`, which stays put
  // for as long as the record lives.
  auto server = net::StreamServer::Serve(svc->listener->Take(), std::move(so2), proxyHandler(&svc->view, spec));
  svc->listener.reset();
  if (!server) return Fail(server.error());
  svc->server = std::move(*server);
  // 24.
  if (auto st = probeReady(svc, spec); !st) return Fail(st.error());
  {
    std::lock_guard lock(svc->mu);
    // The backend may have ended after the last probe. Reap writes "exited" under the same mutex,
    // so this test and the change to "ready" cannot overwrite it.
    if (svc->status.status != "starting") return Fail("Web 后端在启动期间退出");
    svc->status.status = "ready";
    svc->status.startedAt = FormatRFC3339Nano(startWall);
    svc->status.startupMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - startSteady).count();
  }
  // The owner watcher: the end of the instance context stops the instance.
  svc->watcher = std::make_unique<StopCallback>(svc->stop.get_token(), std::function<void()>([this, weak] {
    if (auto s = weak.lock()) spawnTask([this, s] { (void)stopService(s); });
  }));
  emit(svc);
  svc->entryPath = spec.entryPath.empty() ? "/" : spec.entryPath;
  return launchInfo(*svc);
}

Result<WebLaunchInfo> WebServiceManager::launchInfo(Instance& svc) {
  // Each call issues a new ticket, since a ticket admits one load.
  auto ticket = svc.view.session->IssueTicket();
  if (!ticket) return Fail(ticket.error());
  WebLaunchInfo info;
  // An entry path "/app?x=1" gets "&__quarnel_launch=...", a plain "/app" gets
  // "?__quarnel_launch=...".
  info.url = svc.view.origin + svc.entryPath + (svc.entryPath.find('?') != std::string::npos ? "&" : "?") +
             "__quarnel_launch=" + *ticket;
  info.origin = svc.view.origin;
  info.bridgeToken = svc.view.bridgeToken;
  return info;
}

std::shared_ptr<WebServiceManager::Instance> WebServiceManager::findInstance(const std::string& instanceID) {
  std::lock_guard lock(mu_);
  auto it = services_.find(instanceID);
  // The shared_ptr keeps the instance alive for the caller even if a stop takes it off the map
  // right after the lock is released.
  return it == services_.end() ? nullptr : it->second;
}

Result<WebLaunchInfo> WebServiceManager::NewLaunchInfo(const std::string& instanceID) {
  std::shared_ptr<Instance> svc = findInstance(instanceID);
  if (!svc) return Fail("Web 应用实例已关闭");
  {
    std::lock_guard lock(svc->mu);
    if (svc->status.status != "ready") return Fail("Web 应用实例已关闭");
  }
  return launchInfo(*svc);
}

// After the backend's process tree has ended: whether a listener still holds its port (then
// another program took the port before the backend could bind it), or the backend said so.
bool WebServiceManager::portHeldByAnother(Instance& svc) {
  auto inode = net::ListeningInodeIPv4Loopback(svc.view.backendPort);
  // The backend's own tree has ended by now, so a listener found here belongs to some other
  // program.
  if (inode && *inode != 0) return true;
  // Covers the case where the other program has let the port go again: the backend's log may still
  // show the failed bind, as the error's name or as the system's text for it.
  const std::string log = svc.log.contents();
  return log.find("EADDRINUSE") != std::string::npos || log.find("Address already in use") != std::string::npos;
}

bool WebServiceManager::probeOnce(const std::shared_ptr<Instance>& svc, const std::string& readyPath,
                                  const CancelToken& ctx) {
  // Only a socket of the backend's own process group hears the probe (and its token): the
  // port was free for a moment, and any local program could have taken it.
  auto inode = net::ListeningInodeIPv4Loopback(svc->view.backendPort);
  // No listener yet, or one outside the backend's group, counts as not ready and is asked again at
  // the next tick.
  if (!inode || *inode == 0 || !net::ProcessGroupHoldsSocket(svc->cmd.pid, *inode)) return false;
  net::OutRequest req;
  req.method = "GET";
  req.address = "127.0.0.1:" + std::to_string(svc->view.backendPort);
  req.host = req.address;
  req.target = readyPath;
  if (!svc->view.backendToken.empty()) req.headers.Set("X-Quarnel-Backend-Session", svc->view.backendToken);
  // Each probe has its own second, so a backend that accepts the connection but stays silent does
  // not use up the whole startup time on one request.
  req.cancel = ctx.WithTimeout(kProbeTimeout);
  auto res = svc->transport.RoundTrip(req);
  if (!res) return false;
  res->body->Close();
  // A redirect counts as ready, a 404 or 500 does not; the body is closed unread.
  return res->status >= 200 && res->status <= 399;
}

::quarnel::Status WebServiceManager::probeReady(const std::shared_ptr<Instance>& svc,
                                                const packages::WebRuntimeSpec& spec) {
  // The manifest's timeout when positive, else 20 seconds; the override on the next line beats
  // both.
  std::chrono::milliseconds deadline =
      spec.startupTimeoutMs > 0 ? std::chrono::milliseconds(spec.startupTimeoutMs) : kDefaultStartup;
  if (readinessOverride_) deadline = *readinessOverride_;
  // Derived from the instance context, so a stop ends the probing as well as the timeout does.
  const CancelToken ctx = svc->view.context.WithTimeout(deadline);
  const std::string readyPath = spec.readyPath.empty() ? "/" : spec.readyPath;
  auto notReady = [&] { return Fail("Web 后端未就绪: " + ctx.Err().text() + "\n" + svc->log.contents()); };
  auto exited = [&] {
    svc->portTaken = portHeldByAnother(*svc);
    return Fail("Web 后端提前退出: " + svc->log.contents());
  };
  for (;;) {
    if (probeOnce(svc, readyPath, ctx)) {
      // An answer that arrives after the deadline or a stop does not count as success.
      if (ctx.Done()) return Fail(ctx.Err());
      if (svc->exitDone.Done()) return exited();
      return Ok();
    }
    // The 50 ms pause is counted from the end of a probe, so slow probes do not pile up.
    const auto tick = SteadyClock::now() + kProbeInterval;
    for (;;) {
      if (ctx.Done()) {
        // An exit is preferred to the timeout as the reason, because only that path checks whether
        // the port was taken.
        if (svc->exitDone.Done()) return exited();
        return notReady();
      }
      auto left = tick - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) break;
      // An exit wakes this wait at once; the 10 ms slices are for the context, which is polled at
      // the top of the loop.
      if (svc->exitDone.WaitFor(std::min<SteadyClock::duration>(left, 10ms))) return exited();
    }
  }
}

// The order carries the guarantees: the process tree is ended, the output drained and the status
// written before `exitDone` closes. Whoever waits for that signal can read a final status and, as
// a rule, the backend's last output.
void WebServiceManager::reap(std::shared_ptr<Instance> svc) {
  auto exit = svc->child.Wait();
  if (svc->supervisor) (void)svc->supervisor->Close();
  const int pid = svc->cmd.pid;
  // The backend may leave children behind when it ends; they are killed here, so they cannot hold
  // its port or folders.
  if (commands::ProcessTreeAlive(pid)) {
    (void)commands::TerminateProcessTree(pid, true);
    (void)commands::cleanupDetachedCommandRuntimeTree(pid, 0ms, 1000ms);
  }
  (void)svc->drained.WaitFor(kDrainWait);
  {
    std::lock_guard lock(svc->mu);
    svc->status.status = "exited";
    // An error recorded earlier, such as one from the server, is kept as the cause; a clean exit
    // adds none.
    if (svc->status.error.empty()) {
      if (!exit) {
        svc->status.error = exit.error().text();
      } else if (!exit->Success()) {
        svc->status.error = exit->String();
      }
    }
  }
  svc->exitDone.Close();
  // In a task, because stopService waits for the launch: done inline, an exit during startup would
  // hold back the event and the hold's release below.
  spawnTask([this, svc] {
    svc->launchDone.Wait();
    (void)stopService(svc);
  });
  emit(svc);
  svc->hold.Release();
  // Last, after the event: the retry in startInstance waits for this, so "exited" is told before
  // the new instance's "ready".
  svc->reapDone.Close();
}

void WebServiceManager::emit(const std::shared_ptr<Instance>& svc) {
  if (!sink_) return;
  WebServiceStatus st;
  {
    // Copied under the lock and sent without it, so a sink that asks for the status in turn does
    // not block on this mutex.
    std::lock_guard lock(svc->mu);
    st = svc->status;
  }
  st.cache = svc->cache.snapshot();
  sink_->Emit("web:status", st.ToJSON());
}

::quarnel::Status WebServiceManager::stopService(const std::shared_ptr<Instance>& svc) {
  // Must precede the wait below: it cancels the context the launch is probing with, and the launch
  // then fails soon rather than running out its whole startup time.
  svc->stop.request_stop();
  svc->launchDone.Wait();
  // Concurrent callers block here until the first has finished, and later ones skip the body; each
  // of them returns the same stored result.
  std::call_once(svc->stopOnce, [&] {
    ::quarnel::Status result;
    // Server, its connections (taken-over ones included), then the idle backend connections.
    if (svc->server) svc->server->Close();
    svc->listener.reset();
    // Comes after the server's close, so no new request of the page can fill the cache again.
    svc->cache.invalidate(true);
    svc->transport.CloseIdleConnections();
    // A running backend is first asked to end and has 1.5 s, then is killed and has 2 s more;
    // `exitDone` comes from reap. When no process was started there is no reaper, so the
    // supervisor is closed here.
    if (svc->started) {
      const int pid = svc->cmd.pid;
      (void)commands::TerminateProcessTree(pid, false);
      if (!svc->exitDone.WaitFor(kTermGrace)) {
        (void)commands::TerminateProcessTree(pid, true);
        if (!svc->exitDone.WaitFor(kKillWait)) result = Fail("Web 后端进程回收超时");
      }
    } else if (svc->supervisor) {
      (void)svc->supervisor->Close();
    }
    // The folders go only after the process has ended; after a timeout they stay, since the
    // backend may still be using them.
    if (result) result = RemoveTree(svc->tempDir);
    if (result) result = RemoveTree(svc->supervisorDir);
    {
      std::lock_guard lock(mu_);
      auto it = services_.find(svc->view.instanceID);
      // Leaves the map only after a full success. After a failure the entry remains, and further
      // starts of this ID or app are refused.
      if (result && it != services_.end() && it->second == svc) services_.erase(it);
    }
    svc->stopErr = result;
    // Nothing is left for the owner or the watcher to stop.
    svc->ownerLink.reset();
    svc->watcher.reset();
    svc->stopDone.Close();
  });
  svc->stopDone.Wait();
  return svc->stopErr;
}

Result<WebDownload> WebServiceManager::Download(const std::string& instanceID, const std::string& path,
                                               const std::string& name) {
  return download(instanceID, path, name, downloadLimitOverride_.value_or(kWebExportLimit), 10min);
}

Result<WebDownload> WebServiceManager::DownloadWeChatArchive(const std::string& instanceID, const std::string& path,
                                                             const std::string& name) {
  // Same size limit as Download, but 30 minutes in place of 10.
  return download(instanceID, path, name, downloadLimitOverride_.value_or(kWebExportLimit), 30min);
}

Result<WebDownload> WebServiceManager::download(const std::string& instanceID, const std::string& path,
                                                const std::string& name, uint64_t limit,
                                                std::chrono::nanoseconds timeout) {
  std::shared_ptr<Instance> svc = findInstance(instanceID);
  if (!svc) return Fail("Web 应用实例已关闭");
  {
    std::lock_guard lock(svc->mu);
    if (svc->status.status != "ready") return Fail("Web 后端不可用");
  }
  webDownloadSource src;
  src.origin = svc->view.origin;
  src.backendPort = svc->view.backendPort;
  src.backendToken = svc->view.backendToken;
  // The app's own jar, so a download uses the same cookies as the page's requests.
  src.cookies = svc->view.cookies;
  src.context = svc->view.context;
  // The plain transport, not the cached one, so a download bypasses the response cache. `svc`
  // keeps it alive until the call returns.
  src.transport = &svc->transport;
  return fetchWebDownload(src, baseDir_, path, name, limit, timeout);
}

Result<json> WebServiceManager::SharedRequest(const std::string& instanceID, const std::string& action,
                                             const std::string& payload, const SharedTicketFunc& ticket) {
  std::shared_ptr<Instance> svc = findInstance(instanceID);
  if (!svc) return Fail(kSharedUnavailable);
  // Runs under the instance context, so stopping the app also cancels the request.
  return sharedServiceRequest(svc->shared, svc->view.context, action, payload, ticket, clock_);
}

int WebServiceManager::CacheWaitersForTest(const std::string& instanceID) {
  std::shared_ptr<Instance> svc = findInstance(instanceID);
  if (!svc) return 0;
  return svc->cache.waitersForTest();
}

Result<WebServiceStatus> WebServiceManager::Status(const std::string& instanceID) {
  std::shared_ptr<Instance> svc = findInstance(instanceID);
  if (!svc) return Fail("Web 应用实例已关闭");
  WebServiceStatus st;
  {
    std::lock_guard lock(svc->mu);
    st = svc->status;
  }
  // The log tail is added for this answer only; the "web:status" event goes out without it.
  st.logTail = svc->log.contents();
  st.cache = svc->cache.snapshot();
  return st;
}

::quarnel::Status WebServiceManager::Stop(const std::string& instanceID) {
  std::shared_ptr<Instance> svc = findInstance(instanceID);
  // An unknown or already stopped instance counts as stopped, so a repeated stop is no error.
  if (!svc) return Ok();
  return stopService(svc);
}

::quarnel::Status WebServiceManager::StopApp(const std::string& appID) {
  std::vector<std::string> ids;
  {
    // The IDs are only collected under the lock: stopService takes the same mutex to remove the
    // instance, so stopping inside this block would deadlock.
    std::lock_guard lock(mu_);
    for (const auto& [id, svc] : services_) {
      if (svc->view.appID == appID) ids.push_back(id);
    }
  }
  ::quarnel::Status first;
  for (const auto& id : ids) {
    auto st = Stop(id);
    // A failure does not end the loop; the remaining instances are stopped too, and the first
    // error is returned.
    if (!st && first) first = st;
  }
  return first;
}

::quarnel::Status WebServiceManager::Close() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that reads the list, so a start has either registered and is stopped
    // below, or finds the manager closed.
    closed_ = true;
    for (const auto& [id, svc] : services_) ids.push_back(id);
  }
  ::quarnel::Status first;
  for (const auto& id : ids) {
    auto st = Stop(id);
    if (!st && first) first = st;
  }
  // The cookies the jars gathered behind the answers reach their files before the program
  // goes on to exit.
  std::vector<std::shared_ptr<webCookieJar>> jars;
  {
    // Collected after the stops, because answers still under way until then could put cookies into
    // the jars.
    std::lock_guard lock(mu_);
    for (const auto& [app, jar] : cookieJars_) jars.push_back(jar);
  }
  for (const auto& jar : jars) {
    auto st = jar->close();
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace quarnel::webapps::web

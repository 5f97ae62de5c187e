// Connecting, refreshing and disconnecting connector instances.
#include <chrono>

#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/version.h"
#include "commands/environment.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "mcp/client.h"
#include "mcp/command_transport.h"
#include "mcp/http_client_transport.h"

namespace quarnel::connectors {

namespace {

using namespace std::chrono_literals;

// Passed to the HTTP transport as its limit for an exchange. Opening a session and listing its
// tools is bounded separately by connectTimeout_, which Connect puts on the token it passes down.
constexpr auto kHTTPExchangeTimeout = 120s;
constexpr int kHTTPStreamRetries = 3;
constexpr auto kMCPKeepAlive = 30s;
constexpr auto kChildCloseStage = 5s;

// Brings an id to the form the instance, runtime and credential maps are looked up by, so " SSH "
// and "ssh" reach the same record. A lookup that skips this step can miss an existing instance.
std::string connectLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

std::string connectUnixNanos() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SystemClock().Now().time_since_epoch()).count());
}

// Replaces every occurrence of `from` in `text`.
std::string connectReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // is not expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Decides which way Connect opens a session. Anything else takes the native path, which in turn
// rejects a Transport other than "native".
bool isMCPTransport(const CanvasConnectorManifest& entry) {
  return entry.Transport == "stdio" || entry.Transport == "streamable-http";
}

}  // namespace

// The token is a copy made when the transport was built, so a credential changed later takes
// effect with the next connection and not within a running session.
void canvasConnectorBearerTransport::operator()(net::Headers& headers) const {
  headers.Set("Authorization", "Bearer " + TrimSpace(token));
  headers.Set("User-Agent", "Quarnel/" + EngineVersion() + " Connector");
}

// ---- Transports ----

Result<std::unique_ptr<mcp::ClientTransport>> canvasConnectorManager::transport(
    std::string_view bearerToken, const CanvasConnectorManifest& entry,
    const canvasConnectorPersistedInstance& instance) const {
  if (entry.Transport == "stdio") {
    // Resolved first, because the PATH default below is derived from the resolved executable and
    // not from the manifest's command text.
    auto executable = resolveExecutable(entry.Command);
    if (!executable) return Fail(executable.error());
    std::string workingDir = TrimSpace(entry.WorkingDirectory);
    // A blank directory falls back to the user's home. If that is unknown too, the empty string is
    // passed on as it is.
    if (workingDir.empty()) {
      if (auto home = UserHomeDir(); home && !TrimSpace(*home).empty()) workingDir = *home;
    }
    std::string host = TrimSpace(instance.Host);
    if (host.empty()) host = TrimSpace(entry.DefaultHost);
    // A positive instance port wins, then a positive manifest default, else 0. An instance port of
    // 0 with a default of 8080 gives 8080, and a negative value counts as unset.
    const int64_t port = instance.Port > 0 ? instance.Port : (entry.DefaultPort > 0 ? entry.DefaultPort : 0);
    std::map<std::string, std::string> extra;
    if (entry.Environment) {
      for (const auto& [key, value] : *entry.Environment) {
        // The host is filled in first and the port second. With host "localhost" and port 8080,
        // "${host}:${port}" becomes "localhost:8080". Because of this order, a "${port}" inside
        // the host value would be expanded as well.
        extra[key] = connectReplaceAll(connectReplaceAll(value, "${host}", host), "${port}", std::to_string(port));
      }
    }
    // Values from the manifest take precedence: this default and the one below are added only when
    // the key is absent, so they must come after the loop over entry.Environment.
    if (!extra.contains("PATH")) extra["PATH"] = canvasConnectorCommandPath(*executable);
    if (canvasConnectorExecutableBaseName(entry.Command) == "uvx" && !extra.contains("UV_PYTHON_PREFERENCE")) {
      extra["UV_PYTHON_PREFERENCE"] = "only-managed";
    }
    auto env = commands::commandRuntimeHostEnvironment(workingDir, extra);
    if (!env) return Fail(env.error());
    mcp::CommandTransportOptions options;
    options.executable = *executable;
    options.args = entry.Args;
    options.env = std::move(*env);
    options.working_dir = workingDir;
    options.close_stage = kChildCloseStage;
    return mcp::NewCommandTransport(std::move(options));
  }
  if (entry.Transport == "streamable-http") {
    // The endpoint comes from the instance and not from the manifest, so it is validated at each
    // connection attempt.
    auto url = validCanvasConnectorURL(instance.ServerURL);
    if (!url) return Fail(url.error());
    mcp::HttpClientTransportOptions options;
    options.endpoint = *url;
    options.exchange_timeout = kHTTPExchangeTimeout;
    options.max_stream_retries = kHTTPStreamRetries;
    options.ca_file = httpCAFile_;
    // Copies the token into the hook, since bearerToken is a view whose text may be gone by the
    // time a request is sent.
    if (entry.AuthType == "bearer") options.header_hook = canvasConnectorBearerTransport{std::string(bearerToken)};
    return mcp::NewHttpClientTransport(std::move(options));
  }
  return Fail("不支持的 Connector transport");
}

// ---- Connect ----

CanvasConnectorOperationResult canvasConnectorManager::Connect(const canvasConnectorCallContext& ctx,
                                                               std::string_view instanceID) {
  const std::string key = connectLowerID(instanceID);
  // An early exit that saves the lookups. It decides nothing for later, so the closing flag is
  // tested again each time mu_ is taken below.
  if (closed()) return {Snapshot(), Fail("Connector Manager 已关闭")};
  auto found = instanceEntry(key);
  if (!found) return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", key, false))};
  if (!found->entry.Enabled) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kDisabled, "该 Connector 当前不可用", key, true))};
  }
  // Disconnect takes the same lock for this key, and it is held until the attempt ends. A
  // disconnect therefore waits for a running connect and never sees it half finished. It is taken
  // before mu_, and that order must stay the same everywhere.
  std::lock_guard operation(operationLock(key));
  // The attempt ends when the caller's context ends or the manager closes.
  LinkedCancel link(ctx.cancel, stop_.get_token());

  // Enable the instance first: a failed attempt stays enabled, as the user asked for it.
  {
    std::unique_lock lock(mu_);
    // With mu_ held the snapshot is built by snapshotLocked(). The other exits release the lock
    // before they call Snapshot().
    if (closing_) return {snapshotLocked(), Fail("Connector Manager 已关闭")};
    auto inst = instances_.find(key);
    if (inst == instances_.end()) {
      lock.unlock();
      return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", key, false))};
    }
    if (!inst->second.Enabled) {
      inst->second.Enabled = true;
      // A server listed under its own key contributes to the shared "compute" or "cloudmodels"
      // manifest, so enabling it rebuilds that manifest. The shared instance itself is excluded by
      // the key comparison.
      const std::string cid = connectLowerID(inst->second.ConnectorID);
      if (cid == "compute" && key != "compute") refreshComputeManifestLocked();
      if (cid == "cloudmodels" && key != "cloudmodels") refreshCloudManifestLocked();
      (void)saveLocked();
    }
  }

  // A connector started through uvx gets the managed uv when none is found.
  const CanvasConnectorManifest& first = found->entry;
  // Installs on demand just for a stdio command whose base name is uvx. Another missing executable
  // is left to the preflight further down.
  if (first.Transport == "stdio" && !resolveExecutable(first.Command) &&
      canvasConnectorExecutableBaseName(first.Command) == "uvx") {
    {
      std::unique_lock lock(mu_);
      appendLogLocked(key, fmt::format("未从应用 PATH 找到 uvx，开始安装 Quarnel 托管 uv {}", kCanvasConnectorUVVersion));
      (void)saveLocked();
    }
    notifyChanged();
    // Runs without mu_, so other callers can read state during the installation. The linked token
    // lets the caller or a closing manager end it early.
    auto installed = ensureUVExecutable(link.token(), "uvx");
    {
      std::unique_lock lock(mu_);
      if (!installed) {
        // The code and time of the last recorded failure stay as they were.
        if (auto rt = runtimes_.find(key); rt != runtimes_.end()) {
          rt->second.State = state::kBlocked;
          rt->second.Blocker = blocker::kDependencyMissing;
          rt->second.Detail = "uvx 自动安装失败";
          rt->second.LastError = TrimSpace(installed.error().text());
        }
        appendLogLocked(key, "uvx 自动安装失败: " + installed.error().text());
      } else {
        appendLogLocked(key, "Quarnel 托管 uvx 已就绪");
      }
      (void)saveLocked();
    }
    notifyChanged();
    // The failure is already recorded in the runtime, so the attempt stops here without going
    // through finishConnectFailure.
    if (!installed) return {Snapshot(), Fail(installed.error())};
  }

  // mu_ was free during a possible installation, so the instance and its runtime are looked up
  // afresh. The entry found at the start is not used beyond this point.
  std::unique_lock lock(mu_);
  if (closing_) return {snapshotLocked(), Fail("Connector Manager 已关闭")};
  auto current = instanceEntryLocked(key);
  auto rtIt = runtimes_.find(key);
  if (!current || rtIt == runtimes_.end()) {
    lock.unlock();
    return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", key, false))};
  }
  // These are copies because the session is opened without mu_. A configuration change made
  // meanwhile does not alter the values this attempt works with.
  const CanvasConnectorManifest entry = current->entry;
  const canvasConnectorPersistedInstance instance = current->instance;

  // A live session only re-reads its tools.
  if (rtIt->second.Client && (rtIt->second.State == state::kConnected || rtIt->second.State == state::kDegraded)) {
    // The shared pointer keeps the client alive while the lock is released for the listing, even
    // if the runtime drops it in the meantime.
    auto client = rtIt->second.Client;
    lock.unlock();
    canvasConnectorCallContext listCtx = ctx;
    listCtx.cancel = link.token().WithTimeout(connectTimeout_);
    auto tools = client->ListTools(listCtx);
    lock.lock();
    auto rt = runtimes_.find(key);
    // The result is stored only if the runtime still holds the client that produced it. Otherwise
    // the list belongs to a replaced session and is dropped, though the caller still gets the
    // outcome of the call.
    if (rt != runtimes_.end() && rt->second.Client == client) {
      if (!tools) {
        // The client and the last stored tool list stay in place, so the connector remains usable
        // with what it knew before.
        setCanvasConnectorRuntimeState(&rt->second, state::kDegraded, blocker::kToolRefreshFailed,
                                       "工具目录刷新失败，继续使用最近一次有效工具清单", tools.error().text(),
                                       code::kManifestRefreshFailed);
        appendLogLocked(key, "工具目录刷新失败: " + tools.error().text());
      } else {
        replaceToolManifestLocked(key, entry.Version, *tools);
        setCanvasConnectorRuntimeState(&rt->second, state::kConnected, "", "Connector 会话已就绪", "", "");
        appendLogLocked(key, fmt::format("工具目录已确认，共 {} 个工具", tools->size()));
      }
      (void)saveLocked();
    }
    lock.unlock();
    notifyChanged();
    if (!tools) {
      return {Snapshot(), Fail(newCanvasConnectorError(code::kManifestRefreshFailed, "工具目录刷新失败", key, true,
                                                       tools.error()))};
    }
    return {Snapshot(), Ok()};
  }

  const bool ssh = entry.ID == "ssh";
  auto blocked = preflightLocked(entry, instance);
  // An empty blocker means the attempt may go ahead. Otherwise it ends before any session is
  // opened and before an operation token is set.
  if (!blocked.blocker.empty()) {
    // SSH gets finer codes. Missing credentials give kSSHCredentialMissing and a bad configuration
    // kSSHInvalidConfig, while other blockers, and all blockers of other connectors, keep
    // kConnectFailed.
    std::string errCode = code::kConnectFailed;
    if (ssh && blocked.blocker == blocker::kAuthRequired) errCode = code::kSSHCredentialMissing;
    if (ssh && blocked.blocker == blocker::kInvalidConfig) errCode = code::kSSHInvalidConfig;
    setCanvasConnectorRuntimeState(&rtIt->second, state::kBlocked, blocked.blocker, blocked.message, blocked.message,
                                   errCode);
    appendLogLocked(key, blocked.message);
    (void)saveLocked();
    lock.unlock();
    notifyChanged();
    return {Snapshot(), Fail(newCanvasConnectorError(errCode, blocked.message, key, true))};
  }

  // Start the attempt.
  const std::string token = connectUnixNanos();
  const bool mcpServer = isMCPTransport(entry);
  const std::string& curState = rtIt->second.State;
  // An instance that was reconnecting or being reconfigured shows kReconnecting, any other
  // kConnecting. curState refers into the runtime record, so this choice must be made before the
  // state is set below.
  const char* nextState =
      curState == state::kReconnecting || curState == state::kReconfiguring ? state::kReconnecting : state::kConnecting;
  std::string detail = "正在初始化 MCP 会话";
  std::string logLine = "开始连接并协商 MCP 协议";
  if (ssh) {
    detail = "正在建立 SSH 与 SFTP 会话";
    logLine = "开始建立 SSH 安全连接";
  } else if (!mcpServer) {
    detail = "正在初始化 " + entry.Name + " 本机运行时";
    logLine = "开始初始化 " + entry.Name + " Native Connector";
  }
  setCanvasConnectorRuntimeState(&rtIt->second, nextState, "", detail, "", "");
  // Written under the same lock as the new state, so no other thread sees the connecting state
  // paired with the token of an earlier attempt.
  rtIt->second.Operation = token;
  appendLogLocked(key, logLine);
  (void)saveLocked();
  std::string bearer;
  // The instance's own credential is tried before the one stored for its connector. With key
  // "gpu1" and ID "compute", "gpu1" is looked up first and "compute" only if that entry is absent
  // or blank. If neither has text, bearer stays empty.
  for (const std::string& k : {key, entry.ID}) {
    if (auto it = credentials_.find(k); it != credentials_.end() && !TrimSpace(it->second).empty()) {
      bearer = TrimSpace(it->second);
      break;
    }
  }
  // Opening may take as long as connectTimeout_, so it runs without mu_. The operation lock is
  // still held and keeps a second connect of this key out.
  lock.unlock();
  notifyChanged();

  // Open the session and list its tools within one deadline.
  canvasConnectorCallContext openCtx = ctx;
  openCtx.cancel = link.token().WithTimeout(connectTimeout_);
  // Declared outside the lambda so that the failure path can tell an attempt that never opened a
  // session from one that opened it and then failed to list its tools.
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  auto open = [&]() -> Result<CanvasConnectorToolList> {
    if (!mcpServer) {
      if (entry.Transport != "native") return Fail("不支持的 Connector transport");
      auto factory = nativeRuntimeFactories_.find(entry.Driver);
      if (factory == nativeRuntimeFactories_.end()) return Fail(fmt::format("未注册 Native Connector driver: {}", entry.Driver));
      auto made = factory->second(openCtx, instance);
      if (!made) return Fail(made.error());
      // A factory can succeed and still hand back a null pointer. This turns it into an error
      // before the pointer is used.
      if (!*made) return Fail("Native Connector Provider 初始化返回空通道");
      client = *made;
      return client->ListTools(openCtx);
    }
    mcp::ClientOptions options;
    options.implementation.name = "quarnel-connector-" + entry.ID;
    options.implementation.version = EngineVersion();
    options.keep_alive = kMCPKeepAlive;
    // Hands the work to a separate thread, so the session's callback does not wait for a listing.
    // The key is captured by value because the callback outlives this call.
    options.on_tools_list_changed = [this, key](mcp::ClientSession&) { startRefreshTask(key); };
    auto t = transport(bearer, entry, instance);
    if (!t) return Fail(t.error());
    mcp::Client mcpClient(std::move(options));
    auto session = mcpClient.Connect(openCtx.cancel, std::move(*t));
    if (!session) return Fail(session.error());
    client = std::make_shared<canvasMCPConnectorRuntime>(*session);
    return client->ListTools(openCtx);
  };
  auto tools = open();
  // Runs after the session is open but before its result is stored, the window in which an attempt
  // can be superseded.
  if (tools && onSessionOpenedForTest) onSessionOpenedForTest(key);

  if (!tools) {
    // A set client means the session opened and the listing failed. It was never stored in the
    // runtime, so it has to be closed here.
    if (client) (void)client->Close();
    // An attempt ended by Close records nothing: the shutdown is no failure of the instance.
    if (closed()) return {Snapshot(), Fail("Connector 连接已取消")};
    finishConnectFailure(key, token, tools.error());
    return {Snapshot(), Fail(tools.error())};
  }

  lock.lock();
  auto rt = runtimes_.find(key);
  auto inst = instances_.find(key);
  // Nothing seen before the unlocked stretch is taken for granted: the manager may have closed,
  // the records may be gone, or another operation may have replaced the token. In each case the
  // new session is closed and the runtime stays untouched.
  if (closed_ || rt == runtimes_.end() || inst == instances_.end() || rt->second.Operation != token) {
    // Released first, so that closing the session does not hold up everyone waiting for mu_.
    lock.unlock();
    (void)client->Close();
    return {Snapshot(), Fail("Connector 连接已取消")};
  }
  // From here the runtime shares ownership of the session. Client, tool list and state change
  // under one lock, so readers see them together.
  rt->second.Client = client;
  replaceToolManifestLocked(key, entry.Version, *tools);
  // A compute server that connects republishes the logical compute instance.
  if (connectLowerID(inst->second.ConnectorID) == "compute" && key != "compute") refreshComputeManifestLocked();
  std::string ready = "MCP 会话已就绪";
  std::string done = fmt::format("tools/list 完成，已注册 {} 个工具", tools->size());
  if (ssh) {
    ready = "SSH 与 SFTP 会话已就绪";
    done = fmt::format("SSH 认证与 SFTP 检查完成，已注册 {} 个工具", tools->size());
  } else if (!mcpServer) {
    ready = entry.Name + " 本机运行时已就绪";
    done = fmt::format("Native Runtime 已就绪，已注册 {} 个工具", tools->size());
  }
  setCanvasConnectorRuntimeState(&rt->second, state::kConnected, "", ready, "", "");
  // A successful connection settles an earlier host key question, so the fingerprint left by
  // finishConnectFailure is dropped.
  rt->second.PendingFingerprint.clear();
  inst->second.Enabled = true;
  inst->second.ConnectedAt = FormatRFC3339(SystemClock().Now());
  appendLogLocked(key, done);
  (void)saveLocked();
  lock.unlock();
  notifyChanged();
  return {Snapshot(), Ok()};
}

// Records why an attempt failed, provided it is still the current one. Takes mu_ itself, so the
// caller must not hold it. Listeners are notified even when nothing was written.
void canvasConnectorManager::finishConnectFailure(std::string_view instanceID, std::string_view operation,
                                                  const Error& err) {
  const std::string key = connectLowerID(instanceID);
  {
    std::unique_lock lock(mu_);
    auto rt = runtimes_.find(key);
    // A token that no longer matches belongs to a superseded attempt, whose error must not replace
    // the newer state.
    if (rt != runtimes_.end() && rt->second.Operation == operation) {
      const std::string text = TrimSpace(err.text());
      const std::string errCode = classifyCanvasConnectorError(err, code::kConnectFailed).code;
      std::string connectorID;
      if (auto inst = instances_.find(key); inst != instances_.end()) connectorID = connectLowerID(inst->second.ConnectorID);
      // A host key not yet trusted blocks the instance instead of failing it, because confirming
      // the fingerprint can resolve it. The offered fingerprint is kept in PendingFingerprint.
      if (auto fingerprint = asCanvasSSHHostKeyTrustError(err)) {
        setCanvasConnectorRuntimeState(&rt->second, state::kBlocked, blocker::kHostKeyUntrusted,
                                       "首次连接需要确认 SSH 主机指纹: " + *fingerprint, text, errCode);
        rt->second.PendingFingerprint = *fingerprint;
      } else if (auto mismatch = asCanvasSSHHostKeyMismatchError(err)) {
        setCanvasConnectorRuntimeState(
            &rt->second, state::kFailed, blocker::kHostKeyChanged,
            fmt::format("SSH 主机指纹已变化；已保存 {}，当前 {}。为防止中间人攻击，连接已拒绝", mismatch->Expected,
                        mismatch->Actual),
            text, errCode);
        // Stores the fingerprint the host presents now, not the saved one. Unlike an unknown key,
        // a changed key leaves the instance in kFailed.
        rt->second.PendingFingerprint = mismatch->Actual;
      } else {
        // An SSH instance under its own key is recognised by its connector id. If the instance is
        // gone, connectorID is empty and the key alone decides.
        const bool ssh = key == "ssh" || connectorID == "ssh";
        setCanvasConnectorRuntimeState(&rt->second, state::kFailed, blocker::kConnectionFailed,
                                       ssh ? "SSH 连接建立失败" : "MCP 会话建立失败", text, errCode);
      }
      appendLogLocked(key, "连接失败: " + text);
      (void)saveLocked();
    }
  }
  notifyChanged();
}

// ---- Refresh ----

void canvasConnectorManager::refreshTools(std::string_view instanceID) {
  const std::string key = connectLowerID(instanceID);
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  std::string version;
  {
    std::shared_lock lock(mu_);
    auto rt = runtimes_.find(key);
    if (rt == runtimes_.end() || !rt->second.Client) return;
    client = rt->second.Client;
    if (auto found = instanceEntryLocked(key)) version = found->entry.Version;
  }
  canvasConnectorCallContext ctx;
  // A default stop_token never signals a stop, so the timeout is the only limit given to this
  // listing. joinRefreshTasks may have to wait that long.
  ctx.cancel = CancelToken::WithTimeout(std::stop_token(), connectTimeout_);
  auto tools = client->ListTools(ctx);
  {
    std::unique_lock lock(mu_);
    auto rt = runtimes_.find(key);
    // Disconnect empties Client and a new connection replaces it. In both cases this result is out
    // of date and is dropped.
    if (rt != runtimes_.end() && rt->second.Client == client) {
      if (!tools) {
        setCanvasConnectorRuntimeState(&rt->second, state::kDegraded, blocker::kToolRefreshFailed,
                                       "工具目录刷新失败，继续使用最近一次有效工具清单", tools.error().text(),
                                       code::kManifestRefreshFailed);
        appendLogLocked(key, "工具目录刷新失败: " + tools.error().text());
      } else {
        replaceToolManifestLocked(key, version, *tools);
        setCanvasConnectorRuntimeState(&rt->second, state::kConnected, "", "MCP 会话已就绪", "", "");
        appendLogLocked(key, fmt::format("工具目录已刷新，共 {} 个工具", tools->size()));
      }
      (void)saveLocked();
    }
  }
  notifyChanged();
}

void canvasConnectorManager::startRefreshTask(const std::string& instanceID) {
  std::lock_guard guard(refreshMu_);
  // Set once by joinRefreshTasks. After that a late notification from a session starts no thread
  // that nobody would join.
  if (refreshClosed_) return;
  // Finished tasks are joined here, so the list holds only the ones still running.
  for (auto it = refreshTasks_.begin(); it != refreshTasks_.end();) {
    if (it->first->load()) {
      // Joined before the erase because destroying a joinable std::thread terminates the program.
      // The flag is the last thing the thread sets, so this wait is short.
      it->second.join();
      it = refreshTasks_.erase(it);
    } else {
      ++it;
    }
  }
  // The thread and the list each hold the flag, so it stays valid whichever of them lets go first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  refreshTasks_.emplace_back(done, std::thread([this, instanceID, done] {
                               refreshTools(instanceID);
                               done->store(true);
                             }));
}

// Refuses new refreshes, then waits for the running ones. It must not be called from a refresh
// thread, which would then join itself.
void canvasConnectorManager::joinRefreshTasks() {
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> tasks;
  {
    std::lock_guard guard(refreshMu_);
    refreshClosed_ = true;
    // The threads are moved out and joined without refreshMu_, so a concurrent startRefreshTask
    // can return at once instead of waiting for all of them.
    tasks.swap(refreshTasks_);
  }
  for (auto& [done, t] : tasks) {
    if (t.joinable()) t.join();
  }
}

// ---- Disconnect ----

CanvasConnectorOperationResult canvasConnectorManager::Disconnect(std::string_view instanceID) {
  const std::string key = connectLowerID(instanceID);
  if (!instanceEntry(key)) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", key, false))};
  }
  // Waits for a connect of the same key to finish, so the session it opened is already stored and
  // can be closed below.
  std::lock_guard operation(operationLock(key));
  std::shared_ptr<canvasConnectorRuntimeClient> client;
  std::optional<Error> saveErr;
  {
    std::unique_lock lock(mu_);
    auto inst = instances_.find(key);
    if (inst == instances_.end()) {
      lock.unlock();
      return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", key, false))};
    }
    auto rt = runtimes_.find(key);
    // Makes a repeated disconnect succeed at once, without a save, a log entry or a notification.
    if (rt != runtimes_.end() && !rt->second.Client && rt->second.State == state::kDisabled) {
      return {snapshotLocked(), Ok()};
    }
    if (rt != runtimes_.end()) {
      // Taken out before the close, so a refresh still running finds a different client and drops
      // its result.
      client = std::move(rt->second.Client);
      rt->second.Client.reset();
      setCanvasConnectorRuntimeState(&rt->second, state::kDisconnecting, "", "正在安全关闭 Connector 通道", "", "");
      // Replaces the token of the last attempt. Attempt tokens consist of digits alone, so the
      // prefixed text can never equal one.
      rt->second.Operation = "disconnect-" + connectUnixNanos();
    }
    inst->second.Enabled = false;
    const std::string cid = connectLowerID(inst->second.ConnectorID);
    if (cid == "compute" && key != "compute") refreshComputeManifestLocked();
    if (cid == "cloudmodels" && key != "cloudmodels") refreshCloudManifestLocked();
    appendLogLocked(key, "开始断开 Connector");
    // A failed save does not stop the disconnect. The error is kept and reported at the end if the
    // channel closes properly.
    if (auto st = saveLocked(); !st) saveErr = st.error();
  }
  notifyChanged();

  // Closed without mu_, since it may take time. With no client there is nothing to close, which
  // counts as success.
  Status closed = client ? client->Close() : Ok();

  {
    std::unique_lock lock(mu_);
    if (auto rt = runtimes_.find(key); rt != runtimes_.end()) {
      if (!closed) {
        // The client has already been given up and Enabled is false, so a failed close leaves the
        // instance in kFailed without a session.
        setCanvasConnectorRuntimeState(&rt->second, state::kFailed, blocker::kDisconnectFailed, "Connector 通道关闭失败",
                                       closed.error().text(), code::kDisconnectFailed);
        appendLogLocked(key, "Connector 断开失败: " + closed.error().text());
      } else {
        setCanvasConnectorRuntimeState(&rt->second, state::kDisabled, "", "Connector 已断开；配置与凭据仍保留", "", "");
        appendLogLocked(key, "已由用户断开");
      }
      // Keeps the first save error and does not overwrite it with this one.
      if (auto st = saveLocked(); !st && !saveErr) saveErr = st.error();
    }
  }
  notifyChanged();
  // A failed close outranks a failed save when both happened, so the save error is not returned
  // here.
  if (!closed) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kDisconnectFailed, "Connector 通道关闭失败", key, true,
                                                     closed.error()))};
  }
  if (saveErr) return {Snapshot(), Fail(*saveErr)};
  return {Snapshot(), Ok()};
}

// ---- Test seams ----

void canvasConnectorManager::setRuntimeFactoryForTest(const std::string& driver, RuntimeFactory factory) {
  // Replaces a factory already registered for the driver. Neither this write nor the lookup in
  // Connect takes a lock, so call it before connections start.
  nativeRuntimeFactories_[driver] = std::move(factory);
}

// Called while an attempt is open, for instance from onSessionOpenedForTest, it makes Connect find
// a foreign token, close its new session and report a cancelled connection.
void canvasConnectorManager::supersedeOperationForTest(std::string_view instanceID) {
  std::unique_lock lock(mu_);
  if (auto rt = runtimes_.find(connectLowerID(instanceID)); rt != runtimes_.end()) rt->second.Operation = "test-" + connectUnixNanos();
}

}  // namespace quarnel::connectors

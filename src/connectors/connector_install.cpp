// Installing what a connector needs on this machine (a native media runtime through its
// registered installer, or an add-on through the catalog entry's install command) and
// removing a native connector's managed runtime.
#include <climits>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time.h"
#include "commands/environment.h"
#include "commands/temp_cleanup.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"

namespace quarnel::connectors {

namespace {

// The normalised id is the key for catalogue, instances, runtime records, logs and operation
// locks, so " Remotion " and "remotion" mean the same connector.
std::string installLowerID(std::string_view id) { return ToLower(TrimSpace(id)); }

// The managed runtime folder of a driver, relative to the connectors folder; "" for others.
std::string managedRuntimeRelativeDir(std::string_view driver) {
  if (driver == "cosyvoice3") return "runtime/tts/cosyvoice3-2512-r1";
  if (driver == "remotion") return "runtime/remotion/4.0.523";
  return "";
}

}  // namespace

// Takes one of two routes: a registered native installer, or the entry's install command. A native
// entry whose driver has no registered installer falls through to the command route. Both routes
// record progress under mu_ in short steps and do the slow work outside it, and every result pairs
// a fresh snapshot with the status.
CanvasConnectorOperationResult canvasConnectorManager::Install(const CancelToken& cancel,
                                                               std::string_view connectorID) {
  const std::string id = installLowerID(connectorID);
  auto entry = catalogByID(id);
  if (!entry) return {Snapshot(), Fail("未找到 Connector")};
  if (!entry->Enabled) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kDisabled, "该 Connector 尚未对当前版本或 rollout 开放", id, true))};
  }
  const std::string name = entry->Name;
  // The install ends with the caller's context or when the manager closes.
  LinkedCancel link(cancel, stop_.get_token());

  if (entry->Transport == "native" && nativeInstallers_.contains(entry->Driver)) {
    const Installer installer = nativeInstallers_.at(entry->Driver);
    // Uninstall takes this lock for its id too, so removal and a native install of the same
    // connector take turns. It is acquired before mu_; keep that order everywhere.
    std::lock_guard operation(operationLock(id));
    {
      std::unique_lock lock(mu_);
      if (auto* rt = runtimeLocked(id)) {
        setCanvasConnectorRuntimeState(rt, state::kInstalling, "", "正在安装 " + name + " 托管运行环境", "", "");
      }
      appendLogLocked(id, "开始安装 " + name + " 托管运行环境");
      saveUnlockAndNotify(lock);
    }
    // mu_ must not be held across this call, because the progress callback locks it for each
    // reported line. A line replaces the runtime's detail and goes to the log, while the state
    // stays at installing.
    Status installed = installer(link.token(), [&](std::string line) {
      std::unique_lock lock(mu_);
      if (auto* rt = runtimeLocked(id)) {
        rt->Detail = TrimSpace(line);
        rt->UpdatedAt = FormatRFC3339NanoUTC(SystemClock().Now());
      }
      appendLogLocked(id, line);
      saveUnlockAndNotify(lock);
    });
    {
      std::unique_lock lock(mu_);
      if (!installed) {
        const std::string text = installed.error().text();
        if (auto* rt = runtimeLocked(id)) {
          setCanvasConnectorRuntimeState(rt, state::kFailed, blocker::kInstallFailed, "托管运行环境安装失败", text,
                                         code::kInstallFailed);
        }
        appendLogLocked(id, "托管运行环境安装失败: " + text);
      } else {
        // An install updates an existing instance but does not create one; without an instance
        // only the runtime record and the log change.
        if (auto inst = instances_.find(id); inst != instances_.end()) {
          inst->second.InstallCompleted = true;
          inst->second.DiskUsageBytes = canvasConnectorDirectorySize(nativeRuntimeDirectory(rootDir_, id));
        }
        if (auto* rt = runtimeLocked(id)) {
          setCanvasConnectorRuntimeState(rt, state::kDisconnected, "", "托管运行环境安装完成", "", "");
        }
        appendLogLocked(id, name + " 托管运行环境安装完成");
      }
      saveUnlockAndNotify(lock);
    }
    // Checked again after the block so that the snapshot is taken once mu_ is released and shows
    // the final state.
    if (!installed) {
      return {Snapshot(),
              Fail(newCanvasConnectorError(code::kInstallFailed, "安装 " + name + " 失败", id, true, installed.error()))};
    }
    return {Snapshot(), Ok()};
  }

  // The empty-command test also protects front() below, which is undefined on an empty list.
  if (entry->InstallCommand.empty() || entry->InstallStrategy == "none" || entry->InstallStrategy == "manual") {
    return {Snapshot(), Fail("该 Connector 没有可用的自动安装流程")};
  }

  const std::string program = entry->InstallCommand.front();
  auto executable = resolveExecutable(program);
  // Only uvx has a managed download to fall back on; any other missing program goes straight to
  // the blocked state. If the download fails, its error replaces the lookup error.
  if (!executable && canvasConnectorExecutableBaseName(program) == "uvx") {
    {
      std::unique_lock lock(mu_);
      appendLogLocked(id, fmt::format("未找到 uvx，开始下载并校验 Quarnel 托管 uv {}", kCanvasConnectorUVVersion));
      saveUnlockAndNotify(lock);
    }
    executable = ensureUVExecutable(link.token(), "uvx");
  }
  if (!executable) {
    Error err = Error(fmt::format("安装运行依赖 {} 失败: {}", program, executable.error().text()))
                    .WithCause(executable.error());
    std::unique_lock lock(mu_);
    if (auto* rt = runtimeLocked(id)) {
      // The last error code and the time stay as they were.
      rt->State = state::kBlocked;
      rt->Blocker = blocker::kDependencyMissing;
      rt->Detail = "运行依赖安装失败";
      rt->LastError = err.text();
    }
    appendLogLocked(id, err.text());
    saveUnlockAndNotify(lock);
    return {Snapshot(), Fail(std::move(err))};
  }

  std::string home;
  // An unknown or blank home folder does not stop the install; home then stays empty for both the
  // environment and the working directory.
  if (auto h = UserHomeDir(); h && !TrimSpace(*h).empty()) home = *h;
  Status ran = Ok();
  std::string output;
  // The PATH is derived from the resolved program. The uv setting "only-managed" makes uv use
  // Python versions it manages itself and ignore those of the system.
  auto env = commands::commandRuntimeHostEnvironment(
      home, {{"PATH", canvasConnectorCommandPath(*executable)}, {"UV_PYTHON_PREFERENCE", "only-managed"}});
  if (!env) {
    ran = Fail(env.error());
  } else {
    ProcessOptions options;
    options.program = *executable;
    // The first element is the program name, already replaced by its resolved path: {"uvx", "pkg",
    // "-v"} runs that path with "pkg" and "-v".
    options.args.assign(entry->InstallCommand.begin() + 1, entry->InstallCommand.end());
    options.env = std::move(*env);
    options.dir = home;
    // Error output is merged into the output, since the failure record below quotes that text.
    options.error_output = ErrorOutputMode::kCombined;
    options.timeout = installTimeout_;
    auto result = RunProcess(options, link.token());
    if (!result) {
      ran = Fail(result.error());
    } else {
      // The output is kept before the status is judged, so a command that ran and failed can still
      // be quoted.
      output = result->output;
      ran = result->status();
    }
  }

  std::unique_lock lock(mu_);
  if (!ran) {
    // The command's own output explains a failure best and goes to the record and log; if it is
    // blank, the status text takes its place. The returned error carries the status text in both
    // cases.
    std::string text = TrimSpace(output);
    if (text.empty()) text = ran.error().text();
    // The output may be long: the record, every snapshot and event carry it.
    text = clipConnectorOutput(text);
    if (auto* rt = runtimeLocked(id)) {
      rt->State = state::kFailed;
      rt->Blocker = blocker::kInstallFailed;
      rt->Detail = "Add-on 安装失败";
      rt->LastError = text;
    }
    appendLogLocked(id, "Add-on 安装失败: " + text);
    saveUnlockAndNotify(lock);
    return {Snapshot(), Fail(Error(fmt::format("安装 {} 失败: {}", name, ran.error().text())).WithCause(ran.error()))};
  }
  if (auto inst = instances_.find(id); inst != instances_.end()) inst->second.InstallCompleted = true;
  // Clearing blocker, detail and error removes the traces of an earlier failed attempt. The state
  // is disconnected because installing does not connect.
  if (auto* rt = runtimeLocked(id)) {
    rt->State = state::kDisconnected;
    rt->Blocker.clear();
    rt->Detail.clear();
    rt->LastError.clear();
  }
  appendLogLocked(id, name + " 安装流程已完成");
  saveUnlockAndNotify(lock);
  return {Snapshot(), Ok()};
}

// The order matters: cancel the jobs, detach and close the client, wait until the jobs are idle,
// and only then delete the folder. Deleting earlier could pull files away from work still in
// progress.
CanvasConnectorOperationResult canvasConnectorManager::Uninstall(std::string_view connectorID) {
  const std::string id = installLowerID(connectorID);
  auto entry = catalogByID(id);
  if (!entry) return {Snapshot(), Fail(newCanvasConnectorError(code::kNotFound, "未找到 Connector", id, false))};
  if (entry->Transport != "native" || entry->InstallStrategy != "managed-runtime") {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kUninstallUnsupported, "该 Connector 不支持卸载托管运行环境",
                                                     id, false))};
  }
  const std::string relative = managedRuntimeRelativeDir(entry->Driver);
  if (relative.empty()) {
    return {Snapshot(),
            Fail(newCanvasConnectorError(code::kUninstallUnsupported, "该 Connector driver 不允许卸载", id, false))};
  }
  const std::string runtimeRoot = path::Clean(path::Join({rootDir_, "runtime"}));
  const std::string dir = path::Clean(path::Join({rootDir_, relative}));
  auto rel = path::Rel(runtimeRoot, dir);
  // The folder must lie strictly below runtime. With root "/c", "runtime/remotion/4.0.523" gives
  // "remotion/4.0.523" and passes; "runtime" itself gives "." and is refused, since removing it
  // would take every runtime along. A leading slash is tested on the raw value because joining
  // would hide it.
  if (HasPrefix(relative, "/") || !rel || *rel == "." || *rel == ".." || HasPrefix(*rel, "../")) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kUninstallUnsafePath, "拒绝卸载越界的 Connector 运行时目录",
                                                     id, false))};
  }
  const std::string name = entry->Name;

  std::lock_guard operation(operationLock(id));
  jobs_->CancelConnector(id);
  std::shared_ptr<canvasConnectorRuntimeClient> session;
  {
    std::unique_lock lock(mu_);
    if (auto* rt = runtimeLocked(id)) {
      // The client is moved out under mu_ so that the runtime record no longer offers it and Close
      // can run without the lock.
      session = std::move(rt->Client);
      rt->Client.reset();
      setCanvasConnectorRuntimeState(rt, state::kUninstalling, "", "正在卸载 " + name + " 托管运行环境", "", "");
    }
    // Neither the abort nor the failure path below sets this back, so the instance stays disabled
    // even if its runtime was not removed.
    if (auto inst = instances_.find(id); inst != instances_.end()) inst->second.Enabled = false;
    appendLogLocked(id, "开始卸载 " + name + " 托管运行环境");
    saveUnlockAndNotify(lock);
  }
  Status closed = Ok();
  // A close error does not stop the removal; it is held back and reported at the end.
  if (session) closed = session->Close();

  // The empty stop token means that only the timeout ends this wait. On timeout nothing has been
  // deleted yet, but the client is already closed.
  if (auto idle = jobs_->WaitIdle(CancelToken::WithTimeout(std::stop_token(), uninstallJobWait_), id); !idle) {
    std::unique_lock lock(mu_);
    if (auto* rt = runtimeLocked(id)) {
      setCanvasConnectorRuntimeState(rt, state::kFailed, blocker::kUninstallFailed,
                                     "Connector 任务未能及时停止，运行时未卸载", idle.error().text(),
                                     code::kUninstallBusy);
    }
    appendLogLocked(id, "卸载已中止：Connector 任务未能及时停止");
    saveUnlockAndNotify(lock);
    return {Snapshot(), Fail(newCanvasConnectorError(code::kUninstallBusy, "Connector 任务未能及时停止，运行时未卸载",
                                                     id, true, idle.error()))};
  }

  // Links inside the runtime folder are removed as links, never followed.
  commands::commandTempCleanupBudget unlimited(INT_MAX, std::chrono::steady_clock::time_point::max(), {});
  auto removal = commands::removeCommandTempBatch(dir, unlimited);
  Status removed = removal.status;
  // A removal that reports success while the folder still exists is turned into an error, so a
  // partly removed runtime is not recorded as uninstalled.
  if (removed && !removal.gone) removed = Fail(Error::System("remove", dir, EAGAIN));

  {
    std::unique_lock lock(mu_);
    if (!removed) {
      if (auto* rt = runtimeLocked(id)) {
        const std::string text = removed.error().text();
        setCanvasConnectorRuntimeState(rt, state::kFailed, blocker::kUninstallFailed, "托管运行环境卸载失败", text,
                                       code::kUninstallFailed);
        appendLogLocked(id, "托管运行环境卸载失败: " + text);
      }
    } else {
      // The instance itself is kept, with its install facts reset. The runtime becomes blocked on
      // a missing dependency, as when a program needed for an install cannot be found.
      if (auto inst = instances_.find(id); inst != instances_.end()) {
        inst->second.InstallCompleted = false;
        inst->second.RuntimeDevice.clear();
        inst->second.DiskUsageBytes = 0;
      }
      if (auto* rt = runtimeLocked(id)) {
        setCanvasConnectorRuntimeState(rt, state::kBlocked, blocker::kDependencyMissing,
                                       "托管运行环境已卸载；本机声库和项目文件已保留", "", "");
      }
      appendLogLocked(id, name + " 托管运行环境已卸载");
    }
    saveUnlockAndNotify(lock);
  }
  // A removal failure takes precedence: if closing failed as well, only the removal error is
  // returned.
  if (!removed) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kUninstallFailed, "卸载 " + name + " 失败", id, true,
                                                     removed.error()))};
  }
  // At this point the folder is gone and the records say so; the error concerns the closing of the
  // client alone.
  if (!closed) {
    return {Snapshot(), Fail(newCanvasConnectorError(code::kCloseFailed, "运行时已卸载，但 Connector 进程关闭时返回错误", id,
                                                     true, closed.error()))};
  }
  return {Snapshot(), Ok()};
}

}  // namespace quarnel::connectors

// The command execution service: the one object through which AI agents run shell commands
// in Canvas projects. The Canvas workspace builds it from the engine's base directory, keeps
// it for its whole life and closes it when it closes.
//
// It holds the registry of running foreground commands, the one-token home lease that
// serialises home-wide commands, and the scratch folders of commands. Background processes,
// their history index and the scratch sweeper join it later; their places are marked below.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "commands/foreground.h"
#include "commands/runtime_result.h"

namespace quarnel::commands {

class commandRuntimeExecutionService;

// The home lease as held by one caller. Release gives the token back on its first call and
// does nothing later; destruction releases. A lease that was never needed releases nothing.
class commandRootLease {
 public:
  commandRootLease() = default;
  ~commandRootLease() { Release(); }
  commandRootLease(commandRootLease&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
  commandRootLease& operator=(commandRootLease&& o) noexcept;
  commandRootLease(const commandRootLease&) = delete;
  commandRootLease& operator=(const commandRootLease&) = delete;

  void Release();
  bool holdsToken() const { return owner_ != nullptr; }

 private:
  friend class commandRuntimeExecutionService;
  explicit commandRootLease(commandRuntimeExecutionService* owner) : owner_(owner) {}
  commandRuntimeExecutionService* owner_ = nullptr;
};

// The alias under which a command asks for the lease: "home" at level 6, else the
// normalised alias.
std::string commandRuntimeLeaseAlias(std::string_view rootAlias, int level);

// What a foreground run gives back: the complete result, and the failure, absent exactly when
// the result's "ok" is true.
struct commandRuntimeRun {
  commandRuntimeResult result;
  Status status;
};

class commandRuntimeExecutionService {
 public:
  ~commandRuntimeExecutionService();
  commandRuntimeExecutionService(const commandRuntimeExecutionService&) = delete;
  commandRuntimeExecutionService& operator=(const commandRuntimeExecutionService&) = delete;

  // Stops every running command; the first failure met is returned. Later calls do nothing.
  Status Close();
  bool isClosed() const;

  const std::string& baseDir() const { return baseDir_; }
  const std::string& processDir() const { return processDir_; }
  const std::string& tmpDir() const { return tmpDir_; }

  // Registry of running foreground commands.
  Status registerForeground(std::string_view commandID, std::shared_ptr<commandRuntimeForeground> fg);
  void unregisterForeground(std::string_view commandID);
  size_t foregroundCount() const;
  // The running foreground commands (for stopping those started at Full Access).
  std::vector<std::shared_ptr<commandRuntimeForeground>> foregroundSnapshot() const;

  // The home lease: callers under "home" or "host" take the one token in turn; other aliases
  // never wait. Waiting ends with the token, with Close ("RUNTIME_CLOSED") or with the caller's
  // token ("COMMAND_TIMEOUT" / "COMMAND_CANCELLED" "等待 Home 命令锁时已取消").
  Result<commandRootLease> acquireCommandRootLease(const CancelToken& ctx, std::string_view rootAlias);

  // Runs one foreground command and waits for it.
  commandRuntimeRun foreground(const CancelToken& ctx, commandRuntimeRequest req);

  // Hands a finished command's scratch folder over for removal. The folder must lie inside
  // tmpDir with no linked component; anything else is left alone. `executable` is the program
  // the command started, kept for diagnosis.
  void queueCommandTempCleanup(const std::string& scratchPath, const std::string& executable);

 private:
  friend class commandRootLease;
  friend Result<std::unique_ptr<commandRuntimeExecutionService>> newCommandRuntimeExecutionService(
      const std::string& baseDir);
  commandRuntimeExecutionService(std::string baseDir, std::string processDir, std::string tmpDir);
  void releaseLease();

  // Constant after construction.
  const std::string baseDir_;     // the engine's base directory, trimmed and cleaned
  const std::string processDir_;  // runtimes/command/processes (managed-process state)
  const std::string tmpDir_;      // runtimes/command/tmp (per-command scratch folders)

  // Guards the tables and closed_. No process is signalled, waited for or closed under it.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<commandRuntimeForeground>> foregrounds_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_

  // The one-shot closed signal and the lease token, both under leaseMu_ so that a waiter for
  // the lease wakes on either. Lock order: mu_ before leaseMu_.
  mutable std::mutex leaseMu_;
  std::condition_variable_any leaseCv_;
  bool closedSignal_ = false;   // guarded by leaseMu_
  bool leaseAvailable_ = true;  // guarded by leaseMu_: the token is in the queue
};

// Builds the service: trims and cleans the base directory ("Quarnel BaseDir 不能为空" when
// empty), creates the processes and tmp folders (0700), puts the lease token in place.
Result<std::unique_ptr<commandRuntimeExecutionService>> newCommandRuntimeExecutionService(
    const std::string& baseDir);

}  // namespace quarnel::commands

// How an agent command is launched: plain or inside the sandbox (bubblewrap; with network
// access not allowed, under the network guard "quarnel-netguard", which keeps every socket
// of the sandbox on the local machine), the supervisor that ties the command's whole process
// group to a pipe held by the program, the per-command process container, and the two
// process-tree primitives that stop and test a command's group.
//
// Calling order for one command:
//   1. build it (buildCommandRuntimeCommand), then set its working folder and environment;
//   2. prepareCommandRuntimeSupervisor (rewrites it to run under the supervisor script);
//   3. launch it with quarnel::proc::Spawn in a new session (and so a new process group) of
//      its own, without a controlling terminal, the extra descriptors mapped to 3, 4, ... in
//      order (on a failed launch: supervisor Close);
//   4. record the pid in the command (command.pid) and call the supervisor's Started;
//   5. when the command ends or must be stopped: supervisor Close, container Close, then
//      TerminateProcessTree / ProcessTreeAlive on the group.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::commands {

// A command ready to launch: what quarnel::proc::Spawn is given.
struct Command {
  // The program to execute (an absolute path).
  std::string path;
  // The full argument vector, argv[0] included (usually the program path).
  std::vector<std::string> args;
  // Working folder of the child; empty keeps the program's.
  std::string dir;
  // KEY=value entries; nullopt passes the program's own environment on unchanged. Not set by
  // the builders: the caller fills it in.
  std::optional<std::vector<std::string>> env;
  // Descriptors handed to the child as 3, 4, ... in this order. Not owned by the record: the
  // supervisor owns the ones it adds and closes them.
  std::vector<int> extra_fds;
  // Number of leading words of the command line (path, then args[1..]) that form the
  // sandbox launcher; 0 for an unsandboxed command. The supervisor's check runs exactly
  // these words with a no-op command to prove the sandbox can start.
  size_t sandbox_launcher_words = 0;
  // The launched process's id (and, with its own group, the group's id); 0 until the
  // launcher records it after a successful start.
  int pid = 0;
  // The process container's part in the launch (set from the container before the
  // supervisor is prepared): the descendant launcher the supervisor puts in front of the
  // command ("" for none), and the cgroup folder the launched process joins (-1 for none;
  // not owned by the record).
  std::string descendant_launcher;
  int cgroup_fd = -1;
};

// What buildCommandRuntimeCommand and buildCommandSandboxWithRuntimeOptions are given (the
// request's fields after the lookups of the command environment).
struct CommandSandboxOptions {
  std::string root_path;
  std::string work_dir;
  std::string temp_dir;
  bool allow_network = false;
  std::string executable;
  // The command's own arguments, without the program name.
  std::vector<std::string> args;
  std::vector<std::string> deny_write_paths;
  bool strict_sandbox = false;
  bool legacy_host = false;
  // The sandbox launcher and the network guard; empty picks "/usr/bin/bwrap" and the
  // "quarnel-netguard" next to the program (or the one of the build tree). Tests point them
  // at stand-ins.
  std::string bwrap_path;
  std::string netguard_path;
};

// When strict sandbox is on and legacy host scope is off, the sandboxed command; otherwise
// the executable itself with the arguments (plain failure "可执行文件为空" when blank).
Result<Command> buildCommandRuntimeCommand(const CommandSandboxOptions& options);

// The sandboxed command. Failures (not built): bubblewrap is missing ("Linux bubblewrap 沙箱不可用:
// ..."), the network guard is missing when network is not allowed ("Linux 命令网络隔离组件不可用:
// ..."), the user's home cannot be resolved when network is allowed ("Full Access 无法解析当前
// 用户 Home 目录: ...").
Result<Command> buildCommandSandboxWithRuntimeOptions(const CommandSandboxOptions& options);

// For each path in order: the path itself, then its symlink-resolved form when it can be
// resolved; each trimmed, skipped when empty, made absolute (skipped when that fails),
// cleaned, and kept only the first time it is seen.
std::vector<std::string> sandboxPathVariants(const std::vector<std::string>& paths);

// The tool roots that hold the executable or one of its path variants: "/usr/local", "/opt"
// and "/home/linuxbrew/.linuxbrew" in this order (the Linux counterparts of the
// package-manager and developer-tool trees). Such an executable gets its whole root readable.
// The managed runtime root is not one of them (it also holds the command runtime's logs and
// history); an executable under it gets its folder and the folder above it.
std::vector<std::string> sandboxPlatformToolRoots(const std::string& executable);

// The file-system and network rules of a sandbox, from which the bubblewrap arguments are
// made. Also used by other sandboxes of the program (app backends).
struct SandboxRules {
  // Folders readable (with everything below them).
  std::vector<std::string> read_paths;
  // Single files readable (an executable in the user's home, for instance).
  std::vector<std::string> read_files;
  // Folders readable and writable.
  std::vector<std::string> write_paths;
  // Paths that stay read-only even inside a writable folder.
  std::vector<std::string> deny_write_paths;
  // Working folder inside the sandbox (the same path as outside).
  std::string work_dir;
  // Full network. Without it the caller runs bubblewrap under the network guard (which keeps
  // the sandbox's sockets on this machine); the sandbox always shares the host's network
  // namespace, so that loopback servers on both sides stay reachable.
  bool allow_network = false;
};

// The read grants for an executable outside the system folders: its folder and the folder
// above it (package managers and language runtimes need their neighbouring files); but for
// a folder in the user's home (outside the managed runtime root), or one that holds the
// home folder, only the executable file itself, so that the home stays closed. Appended to
// the rules' read_paths and read_files, each once.
void sandboxExecutableGrants(const std::string& executable, SandboxRules& rules);

// The launchers of a sandbox, checked before anything is built: bubblewrap ("Linux
// bubblewrap 沙箱不可用: 找不到 %q") and the network guard ("Linux 命令网络隔离组件不可用: 找不到
// %q"); an empty override picks the default place.
Result<std::string> sandboxBubblewrapPath(const std::string& override_path);
Result<std::string> sandboxNetguardProgram(const std::string& override_path);

// The sandboxed command for checked launchers: the network guard with its options (when
// `netguard` is not empty), bubblewrap with the rules' arguments and "--json-status-fd 4"
// (together the launcher words), then the executable with the arguments, run by bubblewrap
// directly. Descriptor 4 of the launch receives bubblewrap's status lines (the supervisor
// gives it). Working folder: the rules' work_dir.
Command sandboxLaunchCommand(const std::string& netguard, const std::vector<std::string>& guard_options,
                             const std::string& bwrap, const SandboxRules& rules, const std::string& executable,
                             const std::vector<std::string>& args);

// The network guard program: "quarnel-netguard" next to the running program, else the one
// of the build tree; empty when neither exists.
std::string commandNetguardPath();
// The build tree's network guard (set at build time; empty when unknown).
std::string commandNetguardBuildPath();
// The descendant launcher "quarnel-launcher", found the same way; empty when neither exists.
std::string commandLauncherPath();
std::string commandLauncherBuildPath();

// The folders to bind onto themselves so that no deny-write path can be undone by renaming
// a folder above it (a mount point cannot be renamed: EBUSY): for each deny-write path
// inside a writable folder, every existing folder strictly between the two, outermost first,
// up to the first that is missing, a symbolic link or inside a deny-write path (writable
// folders themselves are bound already). They stay writable. Both lists are taken as given
// (cleaned, absolute variants).
std::vector<std::string> sandboxDenyWriteHolders(const std::vector<std::string>& writable,
                                                 const std::vector<std::string>& denied);

// The bubblewrap options (without the program name and without the final "--") for the
// rules: system folders read-only, granted paths and their variants, writable folders, the
// folders between them and deny-write paths bound onto themselves (sandboxDenyWriteHolders),
// deny-write paths re-bound read-only over themselves, and nothing else of the machine (the
// home folder is not even listable); for a program running as root, every entry of the system
// folders and of the tool roots among the read grants that others may not read is covered by
// a stand-in of mode 0000 (commands/sandbox_masks.h), unless it holds a path the sandbox is given; a private /tmp, a fresh /proc (with the kernel's settings,
// /proc/sys, sysrq-trigger, irq and bus, bound read-only over themselves) and /dev, new PID and IPC
// namespaces, all capabilities dropped, and no new session of bubblewrap's own (the
// supervisor stops the command by its process group; the launch already put the command in
// a session without a terminal). Not "--die-with-parent": the supervisor ends the sandbox's
// PID namespace itself, through its init, once it has looked for leftovers.
std::vector<std::string> sandboxBubblewrapArguments(const SandboxRules& rules);

// Ties a command's process group to a pipe held by the program.
class commandRuntimeSupervisor {
 public:
  virtual ~commandRuntimeSupervisor() = default;
  // Ends the watch: the command's process group gets the terminate signal. Harmless twice.
  virtual Status Close() = 0;
  // Called once right after the process was launched.
  virtual void Started() = 0;
};

class unixCommandRuntimeSupervisor final : public commandRuntimeSupervisor {
 public:
  // Takes ownership of the pipe ends (and of the sandbox status pipe ends, -1 when none).
  unixCommandRuntimeSupervisor(int reader, int writer, int status_reader, int status_writer);
  ~unixCommandRuntimeSupervisor() override;
  unixCommandRuntimeSupervisor(const unixCommandRuntimeSupervisor&) = delete;
  unixCommandRuntimeSupervisor& operator=(const unixCommandRuntimeSupervisor&) = delete;

  // Closes the ends the child inherited (the read end, the status pipe) in the program.
  void Started() override;
  // Closes whatever is still held; the first failure is returned.
  Status Close() override;

 private:
  std::mutex mu_;
  int reader_ = -1;
  int writer_ = -1;
  int status_reader_ = -1;
  int status_writer_ = -1;
};

// The configuration of a sandboxed command's launcher, as far as the sandbox check goes: the
// network guard with its options and bubblewrap (each program also by its file's identity,
// so that a program replaced in place is checked again) and the kinds of bubblewrap options
// used; not the paths a command binds or its working folder. "" for an unsandboxed command.
std::string sandboxLauncherConfiguration(const Command& command);

// Proves the command's sandbox launcher once per configuration and run of the program: the
// supervisor script `script` runs the launcher words with a no-op command, as the
// supervisor's own check does. True when the check ran now and passed, false when the
// configuration was proven before (or the command is not sandboxed); the check's failure
// otherwise (not remembered: the next command checks again). Concurrent callers of one
// configuration wait for a single check.
Result<bool> checkSandboxLauncher(const Command& command, const std::string& script);

// Writes "command-supervisor.sh" (0700) into `dir` (made 0700 with parents) and rewrites the
// command to run "/bin/sh" with the script, the number of sandbox launcher words (0 for an
// unsandboxed command; prefixed "!" when the sandbox check (checkSandboxLauncher, run here
// for a configuration not yet proven) failed, so that the script checks again before the
// command starts and refuses it with status 125 and the marker line when that fails too),
// the command's descendant launcher ("" for none; the script runs the command under it) and
// the old command line, with the supervisor pipe's read end as descriptor 3 and, for a
// sandboxed command or one under the descendant launcher, the two ends of its status pipe
// (bubblewrap's status lines, from which the script learns the sandbox's init and the
// command's end; or the launcher's report of a command that ended but left processes
// behind) as descriptors 4 and 5. `dir` must be a
// folder the command cannot write (never its root or temporary folder): the script runs
// outside the sandbox. Failures: "命令尚未准备完成" for a missing command or program path;
// folder, file or pipe errors.
Result<std::unique_ptr<commandRuntimeSupervisor>> prepareCommandRuntimeSupervisor(
    Command* command, const std::string& dir);

// The per-command process container: everything the command starts stays in it, also a
// process that leaves the command's process group and session. Made before the launch
// (commands/process_container.h); closed once the command's process group has ended or has
// been stopped, which ends every process still in it.
class commandRuntimeProcessContainer {
 public:
  virtual ~commandRuntimeProcessContainer() = default;
  // Ends every process still in the container and releases it. Harmless twice.
  virtual Status Close() = 0;
  // Ends, at once, the process tree led by `pid` (a group of its own) with everything in the
  // container: what a job's cancel does.
  virtual Status Kill(int pid);
  // The cgroup folder the launched process joins (proc::SpawnOptions::cgroup_fd), or -1.
  virtual int cgroupFd() const { return -1; }
  // The launcher program put in front of the command (quarnel-launcher), or "".
  virtual std::string launcher() const { return ""; }
};

class noOpCommandRuntimeProcessContainer final : public commandRuntimeProcessContainer {
 public:
  Status Close() override { return Ok(); }
};

// Sends SIGKILL (force) or SIGTERM to the process group whose id is `pid`. A pid of 0 or
// less (never launched) and a group that no longer exists are successes.
Status TerminateProcessTree(int pid, bool force);
Status TerminateProcessTree(const Command* command, bool force);

// True exactly when signal 0 can be sent to the process group whose id is `pid`; false for
// a pid of 0 or less.
bool ProcessTreeAlive(int pid);
bool ProcessTreeAlive(const Command* command);

}  // namespace quarnel::commands

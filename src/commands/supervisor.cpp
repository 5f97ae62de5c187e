// The command supervisor: a small POSIX shell script that runs beside the command (outside
// any sandbox), keeps the command's whole process group tied to a pipe held by the program,
// and never lets a command start in a sandbox that cannot start: each sandbox configuration
// is proven once per run of the program, and again after a launch that ended before the
// command ran. Also the process-tree primitives every starter of child processes uses.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "base/paths.h"
#include "base/strings.h"
#include "base/spawn.h"
#include "commands/sandbox.h"

namespace quarnel::commands {

namespace {

constexpr const char* kSupervisorScriptName = "command-supervisor.sh";
// How long the sandbox check of a configuration may take.
constexpr std::chrono::seconds kSandboxCheckLimit{60};

// Arguments: the number of leading words of the command line that form the sandbox launcher
// (0 for none; prefixed "!" to check the sandbox before the command starts, "?" to check it
// and do nothing else, in which case only the launcher words follow), the descendant
// launcher ("" for none), then the command line. Descriptors: 3 the watch pipe; for a
// sandboxed command or one under the descendant launcher, 4 and 5 the write and read ends of
// the status pipe (bubblewrap's status lines for a sandboxed command, the launcher's report
// of leftovers otherwise).
//
// 1. The check runs the launcher words with a no-op command; a launcher that cannot start
//    it ends the script with status 125 and the marker line.
// 2. A watcher reads descriptor 3 until end of file (the program closed its end, or died)
//    and then sends the terminate signal to the process group, which is the command's.
// 3. The command starts in the background with the script's own standard input (a
//    non-interactive shell would give a background job /dev/null); with a descendant
//    launcher, under it (reporting left processes on descriptor 4 when unsandboxed). The
//    launcher leaves the group, so the script then outlives a stop of the group, passes the
//    terminate signal on to the launcher and waits for it: the group stays visible until the
//    launcher has ended every descendant. A stopped sandbox loses its PID namespace at once:
//    the script kills the namespace's init, which ignores the group's terminate signal.
// 4. A sandboxed command: bubblewrap names the namespace's init and, once the command has
//    ended, its exit code. Processes still under that init then are what the command left
//    behind: the script notes the command's status and kills the init, which ends them all.
//    No exit code means that the sandbox ended before the command ran: the check runs again
//    and decides between the marker with 125 (the sandbox cannot start) and 127 (the command
//    could not be started in it).
// 5. The script waits for the command and exits with its status. A command that left
//    processes behind reports its status on the status pipe (or, sandboxed, the script noted
//    it); the sandbox or the launcher has ended them, and the watcher is left running (it
//    holds none of the command's output streams) so that the group stays visible to the
//    runtime, which stops it.
constexpr const char* kSupervisorScript = R"SH(#!/bin/sh
n=$1
launcher=$2
shift 2
check=
case $n in
  '!'*) check=first; n=${n#?} ;;
  '?'*) check=only; n=${n#?} ;;
esac
case $n in
  ''|*[!0-9]*) n=x ;;
esac
if [ "$n" != x ]; then
  need=$((n + 1))
  [ "$check" = only ] && need=$n
  { [ "$n" -eq 0 ] && [ -n "$check" ]; } || { [ "$n" -gt 0 ] && [ "$#" -lt "$need" ]; } && n=x
fi
if [ "$n" = x ]; then
  echo "QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: invalid sandbox launcher" >&2
  exit 125
fi
preflight() {
  (
    i=0
    for a in "$@"; do
      shift
      if [ "$i" -lt "$n" ]; then set -- "$@" "$a"; fi
      i=$((i + 1))
    done
    exec "$@" -- /bin/sh -c 'exit 0'
  ) </dev/null >/dev/null 3<&- 4>/dev/null 5<&-
  pst=$?
  [ "$pst" -eq 0 ] && return 0
  echo "QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: sandbox preflight exit $pst" >&2
  return 1
}
if [ -n "$check" ]; then
  preflight "$@" || exit 125
  [ "$check" = only ] && exit 0
fi
leftovers() {
  [ -n "$init" ] || return 1
  read -r kids < "/proc/$init/task/$init/children" || [ -n "$kids" ] || return 1
  for k in $kids; do
    while IFS= read -r l; do
      case $l in
        State:*Z*|State:*X*) break ;;
        State:*) return 0 ;;
      esac
    done < "/proc/$k/status"
  done
  return 1
} 2>/dev/null
(
  while read -r _; do :; done
  kill -TERM 0
) <&3 >/dev/null 2>&1 4>&- 5<&- &
watcher=$!
if [ -n "$launcher" ]; then
  if [ "$n" -gt 0 ]; then
    set -- "$launcher" -- "$@"
  else
    set -- "$launcher" --status-fd 4 -- "$@"
  fi
fi
init=
stopped=
if [ "$n" -gt 0 ]; then
  trap 'stopped=1
[ -z "$init" ] || kill -KILL "$init" 2>/dev/null
if [ -n "$launcher" ]; then kill -TERM "$cmd" 2>/dev/null; else trap - TERM; kill -TERM $$; fi' TERM
elif [ -n "$launcher" ]; then
  trap 'kill -TERM "$cmd" 2>/dev/null' TERM
fi
exec 6<&0
"$@" <&6 6<&- 3<&- 5<&- &
cmd=$!
exec 6<&- 4>&- 3<&-
left=
ran=
if [ "$n" -gt 0 ]; then
  while IFS= read -r l; do
    case $l in
      *'"child-pid"'*)
        init=${l#*'"child-pid"'}
        init=${init#*:}
        init=${init#"${init%%[0-9]*}"}
        init=${init%%[!0-9]*}
        ;;
      *'"exit-code"'*)
        ran=1
        code=${l#*'"exit-code"'}
        code=${code#*:}
        code=${code#"${code%%[0-9]*}"}
        code=${code%%[!0-9]*}
        if leftovers; then
          left=$code
          kill -KILL "$init" 2>/dev/null
        fi
        ;;
    esac
  done <&5
  exec 5<&-
elif [ -n "$launcher" ]; then
  read -r left <&5 || left=
  exec 5<&-
fi
while :; do
  wait "$cmd"
  st=$?
  [ "$st" -gt 128 ] && kill -0 "$cmd" 2>/dev/null || break
done
if [ "$n" -gt 0 ] && [ -z "$ran" ] && [ -z "$stopped" ]; then
  [ -z "$launcher" ] || shift 2
  if ! preflight "$@"; then
    kill -TERM "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    exit 125
  fi
  st=127
fi
case $left in
  ''|*[!0-9]*)
    kill -TERM "$watcher" 2>/dev/null
    wait "$watcher" 2>/dev/null
    ;;
  *)
    st=$left
    ;;
esac
exit "$st"
)SH";

void supervisorCloseFd(int& fd, Status* first) {
  if (fd < 0) return;
  if (::close(fd) != 0 && first != nullptr && *first) *first = Fail(Error::System("close", errno));
  fd = -1;
}

Status writeScript(const std::string& file) {
  // Replace, never write through: an earlier file or a link planted in its place goes first.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", file, errno));
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Fail(Error::System("open", file, errno));
  std::string_view text = kSupervisorScript;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(Error::System("write", file, err));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Error::System("chmod", file, err));
  }
  if (::close(fd) != 0) return Fail(Error::System("close", file, errno));
  return Ok();
}

// The identity of a program file: a program replaced in place is a new configuration.
std::string fileIdentity(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "?";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// The sandbox configurations proven in this run of the program, and the lock that makes
// concurrent commands of one configuration wait for a single check.
std::mutex& checkMu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& provenConfigurations() {
  static std::set<std::string> proven;
  return proven;
}

}  // namespace

std::string sandboxLauncherConfiguration(const Command& command) {
  const size_t n = std::min(command.sandbox_launcher_words, command.args.size());
  if (n == 0) return "";
  const auto words = command.args.begin();
  const auto dash = std::find(words, words + static_cast<long>(n), "--");
  // The network guard's words, "--" and bubblewrap; or bubblewrap alone.
  const size_t programs = dash == words + static_cast<long>(n) ? 1 : std::min(n, static_cast<size_t>(dash - words) + 2);
  std::string key;
  auto add = [&](std::string_view word) {
    key.append(word);
    key.push_back('\0');
  };
  for (size_t i = 0; i < programs; ++i) add(command.args[i]);
  add(fileIdentity(command.args[0]));
  add(fileIdentity(command.args[programs - 1]));
  std::set<std::string_view> kinds;
  for (size_t i = programs; i < n; ++i) {
    if (HasPrefix(command.args[i], "--")) kinds.insert(command.args[i]);
  }
  for (auto kind : kinds) add(kind);
  return key;
}

Result<bool> checkSandboxLauncher(const Command& command, const std::string& script) {
  const std::string key = sandboxLauncherConfiguration(command);
  if (key.empty()) return false;
  std::lock_guard lock(checkMu());
  if (provenConfigurations().count(key) != 0) return false;
  proc::SpawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", script, "?" + std::to_string(command.sandbox_launcher_words), ""};
  o.argv.insert(o.argv.end(), command.args.begin(),
                command.args.begin() + static_cast<long>(command.sandbox_launcher_words));
  o.env = command.env;
  o.cwd = command.dir;
  o.new_session = true;
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kNull;
  auto child = proc::Spawn(o);
  if (!child) return Fail(child.error());
  // A check that hangs must not hold every sandboxed command of the program back.
  auto waited = child->WaitFor(kSandboxCheckLimit);
  if (!waited) return Fail(waited.error());
  if (!*waited) {
    (void)proc::SignalGroup(child->pid(), SIGKILL);
    (void)child->Wait();
    return Fail("sandbox check did not end within " + std::to_string(kSandboxCheckLimit.count()) + " s");
  }
  const proc::ExitStatus& st = **waited;
  if (!st.Success()) return Fail("sandbox check " + st.String());
  provenConfigurations().insert(key);
  return true;
}

unixCommandRuntimeSupervisor::unixCommandRuntimeSupervisor(int reader, int writer, int status_reader,
                                                           int status_writer)
    : reader_(reader), writer_(writer), status_reader_(status_reader), status_writer_(status_writer) {}

unixCommandRuntimeSupervisor::~unixCommandRuntimeSupervisor() {
  supervisorCloseFd(reader_, nullptr);
  supervisorCloseFd(writer_, nullptr);
  supervisorCloseFd(status_reader_, nullptr);
  supervisorCloseFd(status_writer_, nullptr);
}

void unixCommandRuntimeSupervisor::Started() {
  std::lock_guard lock(mu_);
  // The child holds its own copies; the program keeps only the write end of the watch pipe.
  supervisorCloseFd(reader_, nullptr);
  supervisorCloseFd(status_reader_, nullptr);
  supervisorCloseFd(status_writer_, nullptr);
}

Status unixCommandRuntimeSupervisor::Close() {
  std::lock_guard lock(mu_);
  Status first = Ok();
  supervisorCloseFd(reader_, &first);
  supervisorCloseFd(writer_, &first);
  supervisorCloseFd(status_reader_, &first);
  supervisorCloseFd(status_writer_, &first);
  return first;
}

Result<std::unique_ptr<commandRuntimeSupervisor>> prepareCommandRuntimeSupervisor(Command* command,
                                                                                  const std::string& dir) {
  if (command == nullptr || command->path.empty()) return Fail("命令尚未准备完成");
  if (auto st = MkdirAll(dir, 0700); !st) return Fail(st.error());
  const std::string script = path::Join({dir, kSupervisorScriptName});
  if (auto st = writeScript(script); !st) return Fail(st.error());

  int watch[2];
  if (::pipe2(watch, O_CLOEXEC) != 0) return Fail(Error::System("pipe", errno));
  int status[2] = {-1, -1};
  const bool reports = command->sandbox_launcher_words > 0 || !command->descendant_launcher.empty();
  if (reports && ::pipe2(status, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(watch[0]);
    ::close(watch[1]);
    return Fail(Error::System("pipe", err));
  }

  // A sandbox whose configuration was proven in this run starts without a check; one whose
  // check fails (or cannot run) is checked again by the script before the command starts,
  // which then refuses it with the marker.
  std::string words = std::to_string(command->sandbox_launcher_words);
  if (command->sandbox_launcher_words > 0 && command->args.size() > command->sandbox_launcher_words) {
    auto checked = checkSandboxLauncher(*command, script);
    if (!checked) words = "!" + words;
  }
  std::vector<std::string> args = {"sh", script, std::move(words), command->descendant_launcher, command->path};
  if (command->args.size() > 1) args.insert(args.end(), command->args.begin() + 1, command->args.end());
  std::vector<int> fds = {watch[0]};
  if (reports) fds.insert(fds.end(), {status[1], status[0]});
  fds.insert(fds.end(), command->extra_fds.begin(), command->extra_fds.end());

  command->path = "/bin/sh";
  command->args = std::move(args);
  command->extra_fds = std::move(fds);
  return std::unique_ptr<commandRuntimeSupervisor>(
      std::make_unique<unixCommandRuntimeSupervisor>(watch[0], watch[1], status[0], status[1]));
}

Status TerminateProcessTree(int pid, bool force) {
  if (pid <= 0) return Ok();
  return proc::SignalGroup(pid, force ? SIGKILL : SIGTERM);
}

Status TerminateProcessTree(const Command* command, bool force) {
  return TerminateProcessTree(command == nullptr ? 0 : command->pid, force);
}

bool ProcessTreeAlive(int pid) { return proc::GroupAlive(pid); }

bool ProcessTreeAlive(const Command* command) { return ProcessTreeAlive(command == nullptr ? 0 : command->pid); }

}  // namespace quarnel::commands

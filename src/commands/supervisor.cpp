// The command supervisor: a small POSIX shell script that runs beside the command (outside
// any sandbox), keeps the command's whole process group tied to a pipe held by the program,
// and proves a sandbox usable before the real command starts. Also the process-tree
// primitives every starter of child processes uses.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/paths.h"
#include "base/spawn.h"
#include "commands/sandbox.h"

namespace quarnel::commands {

namespace {

constexpr const char* kSupervisorScriptName = "command-supervisor.sh";

// Arguments: the number of leading words of the command line that form the sandbox launcher
// (0 for none), the descendant launcher ("" for none), then the command line. Descriptors: 3
// the watch pipe; for a sandboxed command or one under the descendant launcher, 4 and 5 the
// write and read ends of the status pipe.
//
// 1. With a sandbox launcher, the preflight runs the launcher with a no-op command; a
//    launcher that cannot start ends the script with status 125 and the marker line.
// 2. A watcher reads descriptor 3 until end of file (the program closed its end, or died)
//    and then sends the terminate signal to the process group, which is the command's.
// 3. The command starts in the background with the script's own standard input (a
//    non-interactive shell would give a background job /dev/null); with a descendant
//    launcher, under it (reporting left processes on descriptor 4 when unsandboxed; inside
//    the sandbox its own shell does). The launcher leaves the group, so the script then
//    outlives a stop of the group, passes the terminate signal on to the launcher and waits
//    for it: the group stays visible until the launcher has ended every descendant.
// 4. The script waits for the command and exits with its status. A command that left
//    processes behind reports its status on the status pipe; the sandbox or the launcher
//    has ended them, and the watcher is left running (it holds none of the command's output
//    streams) so that the group stays visible to the runtime, which stops it.
constexpr const char* kSupervisorScript = R"SH(#!/bin/sh
n=$1
launcher=$2
shift 2
case $n in
  ''|*[!0-9]*) n=x ;;
esac
if [ "$n" = x ] || { [ "$n" -gt 0 ] && [ "$#" -le "$n" ]; }; then
  echo "QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: invalid sandbox launcher" >&2
  exit 125
fi
if [ "$n" -gt 0 ]; then
  (
    i=0
    for a in "$@"; do
      shift
      if [ "$i" -lt "$n" ]; then set -- "$@" "$a"; fi
      i=$((i + 1))
    done
    exec "$@" -- /bin/sh -c 'exit 0'
  ) </dev/null >/dev/null 3<&- 4>&- 5<&-
  st=$?
  if [ "$st" -ne 0 ]; then
    echo "QUARNEL_SANDBOX_LAUNCHER_UNAVAILABLE: sandbox preflight exit $st" >&2
    exit 125
  fi
fi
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
  trap 'kill -TERM "$cmd" 2>/dev/null' TERM
fi
exec 6<&0
"$@" <&6 6<&- 3<&- 5<&- &
cmd=$!
exec 6<&- 4>&- 3<&-
left=
if [ "$n" -gt 0 ] || [ -n "$launcher" ]; then
  read -r left <&5 || left=
  exec 5<&-
fi
while :; do
  wait "$cmd"
  st=$?
  [ "$st" -gt 128 ] && kill -0 "$cmd" 2>/dev/null || break
done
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

void closeFd(int& fd, Status* first) {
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

}  // namespace

unixCommandRuntimeSupervisor::unixCommandRuntimeSupervisor(int reader, int writer, int status_reader,
                                                           int status_writer)
    : reader_(reader), writer_(writer), status_reader_(status_reader), status_writer_(status_writer) {}

unixCommandRuntimeSupervisor::~unixCommandRuntimeSupervisor() {
  closeFd(reader_, nullptr);
  closeFd(writer_, nullptr);
  closeFd(status_reader_, nullptr);
  closeFd(status_writer_, nullptr);
}

void unixCommandRuntimeSupervisor::Started() {
  std::lock_guard lock(mu_);
  // The child holds its own copies; the program keeps only the write end of the watch pipe.
  closeFd(reader_, nullptr);
  closeFd(status_reader_, nullptr);
  closeFd(status_writer_, nullptr);
}

Status unixCommandRuntimeSupervisor::Close() {
  std::lock_guard lock(mu_);
  Status first = Ok();
  closeFd(reader_, &first);
  closeFd(writer_, &first);
  closeFd(status_reader_, &first);
  closeFd(status_writer_, &first);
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

  std::vector<std::string> args = {"sh", script, std::to_string(command->sandbox_launcher_words),
                                   command->descendant_launcher, command->path};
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

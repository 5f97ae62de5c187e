// The process container every command, managed process and job runs in, so that nothing it
// starts outlives it: not a process that double-forks into a session of its own, at any
// permission level (below Full Access the sandbox's PID namespace already does this for
// what runs inside it). Two kinds, chosen once per program run:
// - a cgroup v2 leaf under the program's own cgroup ("quarnel-<program pid>-<n>"), joined by
//   the launched process before it executes anything; closing it kills the leaf
//   (cgroup.kill) and removes it. Used when such a leaf can be made and joined here (many
//   containers mount the cgroup tree read-only; an unprivileged user needs a delegated one).
//   Leaves left by an earlier run that died are killed and removed at the probe.
// - else the descendant launcher "quarnel-launcher", a child subreaper between the
//   supervisor (or the job runner) and the command, which kills every descendant it holds
//   when the command ends or is stopped (see its source for the rules).
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "commands/sandbox.h"

namespace quarnel::commands {

enum class commandContainment { kCgroup, kLauncher };

// "cgroup" or "launcher".
std::string_view commandContainmentName(commandContainment kind);

// The kind this program uses: probed once (a leaf made, a short process started in it, the
// leaf removed). In a build made for tests (base/test_switches.h),
// QUARNEL_PROCESS_CONTAINMENT=launcher picks the launcher whatever the probe says (to run the
// fallback where cgroups work); =cgroup insists on the cgroup.
commandContainment commandRuntimeContainment();

// A new, empty container of the program's kind. Failures: the leaf cannot be made, or the
// launcher program is missing ("找不到 quarnel-launcher").
Result<std::unique_ptr<commandRuntimeProcessContainer>> newCommandRuntimeProcessContainer();

// Puts the container's part into a command before its supervisor is prepared: the cgroup to
// join and the launcher to run the command under.
void applyCommandRuntimeProcessContainer(const commandRuntimeProcessContainer& container, Command* command);

}  // namespace quarnel::commands

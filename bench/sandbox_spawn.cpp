// Spawn-to-exit time of an agent command that does nothing ("true"): started inside the
// sandbox as the program starts it below Full Access (process container, supervisor, network
// guard, bubblewrap), against bubblewrap alone with the same bubblewrap arguments (and the
// network guard in front of it) running `true` directly; then started bare and under the
// supervisor as at Full Access. Prints the median and mean of each, the ratios and the load
// average; the variants run in interleaved rounds. Then the cost of the
// process container of each command (a cgroup leaf made, joined and removed, or the
// descendant launcher in front of the command), and of the read-only binds over the
// kernel's settings in /proc (the sandboxed run without them). (The cost of a send under the
// network guard is netguard_sends'.)
//
//   sandbox_spawn [--runs N] [--netguard PATH]
//
// --netguard runs with another build of the network guard (to compare builds).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/spawn.h"
#include "commands/process_container.h"
#include "commands/sandbox.h"
#include "load_average.h"

namespace {

using namespace quarnel;
using Steady = std::chrono::steady_clock;

struct Stats {
  double median_ms = 0;
  double mean_ms = 0;
};

Stats summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Stats s;
  s.median_ms = ms[ms.size() / 2];
  s.mean_ms = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  return s;
}

// Starts the command (under a supervisor when asked) and waits for its end; milliseconds,
// or a negative number on failure.
// kProgram: the kind the program itself picks (commands/process_container.h).
enum class Container { kNone, kCgroup, kLauncher, kProgram };

double once(commands::Command cmd, const std::string& supervisorDir, bool supervised, Container kind) {
  std::unique_ptr<commands::commandRuntimeSupervisor> sup;
  std::unique_ptr<commands::commandRuntimeProcessContainer> container;
  const auto start = Steady::now();
  if (kind != Container::kNone) {
    if (kind == Container::kProgram) {
      ::unsetenv("QUARNEL_PROCESS_CONTAINMENT");
    } else {
      ::setenv("QUARNEL_PROCESS_CONTAINMENT", kind == Container::kCgroup ? "cgroup" : "launcher", 1);
    }
    auto made = commands::newCommandRuntimeProcessContainer();
    if (!made) {
      fmt::print(stderr, "container: {}\n", made.error().text());
      return -1;
    }
    container = std::move(*made);
    commands::applyCommandRuntimeProcessContainer(*container, &cmd);
  }
  if (supervised) {
    auto prepared = commands::prepareCommandRuntimeSupervisor(&cmd, supervisorDir);
    if (!prepared) {
      fmt::print(stderr, "supervisor: {}\n", prepared.error().text());
      return -1;
    }
    sup = std::move(*prepared);
  }
  proc::SpawnOptions o;
  o.path = cmd.path;
  o.argv = cmd.args;
  o.env = cmd.env;
  o.cwd = cmd.dir;
  o.stdout_mode = proc::Stdio::kNull;
  o.stderr_mode = proc::Stdio::kInherit;
  o.extra_fds = cmd.extra_fds;
  o.cgroup_fd = cmd.cgroup_fd;
  auto child = proc::Spawn(o);
  if (!child) {
    fmt::print(stderr, "spawn: {}\n", child.error().text());
    return -1;
  }
  if (sup) sup->Started();
  auto st = child->Wait();
  if (container && !container->Close()) return -1;
  const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
  if (sup) (void)sup->Close();
  if (!st || !st->Success()) {
    fmt::print(stderr, "run failed: {}\n", st ? st->String() : st.error().text());
    return -1;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  std::string guard = commands::commandNetguardPath();
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--netguard") == 0) guard = std::filesystem::absolute(argv[i + 1]).string();
  }
  char tmpl[] = "/tmp/quarnel-sandbox-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  const std::string root = base + "/root", temp = base + "/tmp", supervisorDir = base + "/supervisor";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(temp);

  commands::CommandSandboxOptions options;
  options.root_path = root;
  options.work_dir = root;
  options.temp_dir = temp;
  options.executable = "/usr/bin/true";
  options.netguard_path = guard;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + temp, "LANG=C"};

  auto plain = commands::buildCommandRuntimeCommand(options);
  options.strict_sandbox = true;
  auto sandboxed = commands::buildCommandRuntimeCommand(options);
  if (!plain || !sandboxed) {
    fmt::print(stderr, "build: {}\n", (!plain ? plain : sandboxed).error().text());
    return 1;
  }
  plain->env = env;
  sandboxed->env = env;
  // The sandbox as it was before /proc/sys, /proc/sysrq-trigger, /proc/irq and /proc/bus
  // were bound read-only over themselves.
  commands::Command withoutKnobs = *sandboxed;
  for (size_t i = 0; i + 2 < withoutKnobs.sandbox_launcher_words;) {
    const auto& a = withoutKnobs.args;
    if ((a[i] == "--ro-bind" || a[i] == "--ro-bind-try") && a[i + 1] == a[i + 2] &&
        (a[i + 1] == "/proc/sys" || a[i + 1] == "/proc/sysrq-trigger" || a[i + 1] == "/proc/irq" ||
         a[i + 1] == "/proc/bus")) {
      withoutKnobs.args.erase(withoutKnobs.args.begin() + static_cast<long>(i),
                              withoutKnobs.args.begin() + static_cast<long>(i) + 3);
      withoutKnobs.sandbox_launcher_words -= 3;
    } else {
      ++i;
    }
  }

  // The peers: bubblewrap alone with the sandbox's own bubblewrap arguments, and the network
  // guard in front of it as the sandbox runs it, each running /usr/bin/true directly (no
  // supervisor, no wrapper inside).
  auto launcherOnly = [&](bool withGuard) {
    commands::Command c = *sandboxed;
    const auto& a = sandboxed->args;
    size_t from = 0;
    if (!withGuard) {
      auto dash = std::find(a.begin(), a.begin() + static_cast<long>(sandboxed->sandbox_launcher_words), "--");
      from = static_cast<size_t>(dash - a.begin()) + 1;
    }
    c.args.assign(a.begin() + static_cast<long>(from), a.begin() + static_cast<long>(sandboxed->sandbox_launcher_words));
    c.args.insert(c.args.end(), {"--", "/usr/bin/true"});
    c.path = c.args[0];
    c.sandbox_launcher_words = 0;
    // Bubblewrap's status lines (descriptor 4, as the supervisor gives it) go nowhere.
    static const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    c.extra_fds = {devNull, devNull};
    return c;
  };
  struct Variant {
    const char* name;
    commands::Command cmd;
    bool supervised;
    Container container;
  } variants[] = {
      // What the program runs for a sandboxed `true`: the process container of its kind,
      // the supervisor, the network guard, bubblewrap.
      {"sandboxed true (as the program)", *sandboxed, true, Container::kProgram},
      {"bubblewrap, same arguments", launcherOnly(false), false, Container::kNone},
      {"network guard + bubblewrap", launcherOnly(true), false, Container::kNone},
      {"bare true", *plain, false, Container::kNone},
      {"supervised true (level 6)", *plain, true, Container::kNone},
      {"sandboxed, no container", *sandboxed, true, Container::kNone},
      {"sandboxed, no /proc binds", withoutKnobs, true, Container::kNone},
      {"supervised + cgroup leaf", *plain, true, Container::kCgroup},
      {"supervised + launcher", *plain, true, Container::kLauncher},
      {"sandboxed + cgroup leaf", *sandboxed, true, Container::kCgroup},
      {"sandboxed + launcher", *sandboxed, true, Container::kLauncher},
  };
  const bool cgroups = commands::commandRuntimeContainment() == commands::commandContainment::kCgroup;
  fmt::print("process containers here: {}\n", commands::commandContainmentName(commands::commandRuntimeContainment()));
  auto loadavg = [] { return quarnel::bench::LoadAverage(); };
  fmt::print("load average before: {}\n", loadavg());
  // Rounds of one run of every variant, so that a change of the machine's load meets all
  // of them alike; the first round warms up and is not counted.
  const size_t count = std::size(variants);
  std::vector<std::vector<double>> ms(count);
  for (int round = 0; round <= runs; ++round) {
    for (size_t i = 0; i < count; ++i) {
      const auto& v = variants[i];
      if (v.container == Container::kCgroup && !cgroups) continue;
      double t = once(v.cmd, supervisorDir, v.supervised, v.container);
      ::unsetenv("QUARNEL_PROCESS_CONTAINMENT");
      if (t < 0) {
        fmt::print(stderr, "{} failed\n", v.name);
        return 1;
      }
      if (round > 0) ms[i].push_back(t);
    }
  }
  std::vector<Stats> results;
  for (size_t i = 0; i < count; ++i) {
    if (ms[i].empty()) {
      fmt::print("{:<34} (no cgroup leaves on this machine)\n", variants[i].name);
      results.push_back({});
      continue;
    }
    results.push_back(summarize(ms[i]));
    fmt::print("{:<34} median {:7.2f} ms   mean {:7.2f} ms   ({} runs)\n", variants[i].name, results.back().median_ms,
               results.back().mean_ms, runs);
  }
  fmt::print("load average after: {}\n", loadavg());
  fmt::print("sandboxed / bubblewrap, same arguments: {:.2f}x (median; goal <= 2)\n",
             results[0].median_ms / results[1].median_ms);
  fmt::print("sandboxed / guard + bubblewrap:         {:.2f}x (median)\n", results[0].median_ms / results[2].median_ms);
  fmt::print("sandboxed / supervised plain:           {:.2f}x (median)\n", results[0].median_ms / results[4].median_ms);
  fmt::print("/proc binds:   {:+.2f} ms per sandboxed spawn (median)\n", results[5].median_ms - results[6].median_ms);
  if (cgroups) {
    fmt::print("cgroup leaf:   {:+.2f} ms plain, {:+.2f} ms sandboxed (median)\n",
               results[7].median_ms - results[4].median_ms, results[9].median_ms - results[5].median_ms);
  }
  fmt::print("launcher:      {:+.2f} ms plain, {:+.2f} ms sandboxed (median)\n",
             results[8].median_ms - results[4].median_ms, results[10].median_ms - results[5].median_ms);
  std::filesystem::remove_all(base);
  return 0;
}

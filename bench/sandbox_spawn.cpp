// Spawn-to-exit time of an agent command that does nothing ("true"): started bare, started
// under the supervisor as at Full Access, and started under the supervisor inside the
// sandbox (preflight, network guard, bubblewrap) as below Full Access. Prints the median and
// mean of each and the ratio of the sandboxed run to the plain one.
//
//   sandbox_spawn [--runs N]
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
#include "commands/sandbox.h"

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
double once(commands::Command cmd, const std::string& supervisorDir, bool supervised) {
  std::unique_ptr<commands::commandRuntimeSupervisor> sup;
  const auto start = Steady::now();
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
  auto child = proc::Spawn(o);
  if (!child) {
    fmt::print(stderr, "spawn: {}\n", child.error().text());
    return -1;
  }
  if (sup) sup->Started();
  auto st = child->Wait();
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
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

  struct Variant {
    const char* name;
    commands::Command cmd;
    bool supervised;
  } variants[] = {
      {"bare true", *plain, false},
      {"supervised true (level 6)", *plain, true},
      {"sandboxed true (below level 6)", *sandboxed, true},
  };
  std::vector<Stats> results;
  for (auto& v : variants) {
    (void)once(v.cmd, supervisorDir, v.supervised);  // warm-up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      double t = once(v.cmd, supervisorDir, v.supervised);
      if (t < 0) return 1;
      ms.push_back(t);
    }
    results.push_back(summarize(ms));
    fmt::print("{:<32} median {:7.2f} ms   mean {:7.2f} ms   ({} runs)\n", v.name, results.back().median_ms,
               results.back().mean_ms, runs);
  }
  fmt::print("sandboxed / supervised plain: {:.1f}x (median)\n", results[2].median_ms / results[1].median_ms);
  fmt::print("sandboxed / bare:             {:.1f}x (median)\n", results[2].median_ms / results[0].median_ms);
  std::filesystem::remove_all(base);
  return 0;
}

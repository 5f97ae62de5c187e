// A program that returns from main while the orphan reaper scans its children:
//   subreaper_exit_probe
// It starts the reaper, leaves a child of its own unwaited for (so it is still tracked as
// owned at exit), has the reaper look at it several times, then kills that child and
// returns at once: the child's end wakes the reaper while the process exits. Exits 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/spawn.h"

using namespace quarnel::proc;

int main() {
  EnableSubreaper();
  SpawnOptions kept;
  kept.path = "/bin/sleep";
  kept.argv = {"sleep", "30"};
  kept.stdout_mode = Stdio::kNull;
  kept.stderr_mode = Stdio::kNull;
  auto child = Spawn(kept);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return 2;
  }
  // Each short child's end wakes the reaper, which finds the kept child among ours and
  // leaves it to its owner.
  SpawnOptions brief;
  brief.path = "/bin/true";
  brief.argv = {"true"};
  brief.stdout_mode = Stdio::kNull;
  brief.stderr_mode = Stdio::kNull;
  for (int i = 0; i < 5; ++i) {
    auto c = Spawn(brief);
    if (!c || !c->Wait()) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child->pid(), SIGKILL);
  return 0;
}

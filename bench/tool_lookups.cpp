// The lookups every job start makes (npm's global root and ffmpeg), probed each time against
// the cached answers: prints the mean time per job start of each.
#include <chrono>
#include <cstdio>

#include "runtimes/tool_lookup.h"
#include "runtimes/managed_node.h"

using namespace quarnel::runtimes;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  auto measure = [&](const char* name, auto&& lookup) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) lookup();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%-28s %10.1f ms per job start\n", name, us.count() / 1000.0 / rounds);
  };
  measure("probed every time", [] {
    (void)NPMGlobalRoot();
    (void)FindFFmpeg();
  });
  InvalidateToolLookupCache();
  measure("cached for 30 s", [] {
    (void)CachedNPMGlobalRoot();
    (void)CachedFindFFmpeg();
  });
  return 0;
}

// Runs every fuzz target compiled into this program once over each input of its corpus:
//   fuzz_replay <corpus folder>... [--only <target>]
// Each corpus folder holds one folder per target (<folder>/<target>/<input>). A target with no
// input in any folder fails the run, so a harness never goes untested; an input that breaks an
// invariant aborts with its name.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::vector<fs::path> roots;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else {
      roots.emplace_back(argv[i]);
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: %s <corpus folder>... [--only <target>]\n", argv[0]);
    return 2;
  }
  int failures = 0;
  size_t ran = 0;
  for (const auto& target : quarnel::fuzz::Targets()) {
    if (!only.empty() && only != target.name) continue;
    std::vector<fs::path> inputs;
    for (const auto& root : roots) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(root / target.name, ec)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
      std::fprintf(stderr, "%s: no corpus input\n", target.name);
      ++failures;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : inputs) {
      std::ifstream in(p, std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      quarnel::fuzz::SetCurrentInput(p.string());
      target.run(bytes);
      quarnel::fuzz::ResetBetweenInputs();
    }
    quarnel::fuzz::SetCurrentInput("");
    ran += inputs.size();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu inputs, %lld ms\n", target.name, inputs.size(), static_cast<long long>(ms));
  }
  if (!only.empty() && ran == 0 && failures == 0) {
    std::fprintf(stderr, "no target named %s\n", only.c_str());
    return 2;
  }
  return failures == 0 ? 0 : 1;
}

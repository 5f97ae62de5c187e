// The first page of get_canvas_file_tree under the home alias over a folder of 100,000 files,
// against `find <folder> -maxdepth 1 | head -n 201` over the same folder. The page must not
// read the whole folder, so its time should stay near the shell pipeline's. Prints the median
// of each and the ratio.
//
//   file_tree_page [--runs N] [--files N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/process.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/tool_operations.h"

namespace quarnel::canvas {

// Confirmed Full Access without the settings dialog.
struct canvasToolOperations::testAccess {
  static void fullAccess(CanvasService& s) {
    std::unique_lock lock(s.mu_);
    s.config_.PermissionLevel = 6;
    s.config_.FullAccessConfirmed = true;
    s.config_.FullAccessConsentVersion = 2;
    s.config_.FullAccessConfirmedAt = "2026-01-02T03:04:05Z";
  }
};

}  // namespace quarnel::canvas

namespace {

using namespace quarnel;
using Steady = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  int files = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--files") == 0) files = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/file-tree-page-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const std::string home = templ;
  ::setenv("HOME", home.c_str(), 1);
  const std::string big = path::Join({home, "big"});
  std::filesystem::create_directories(big);
  for (int i = 0; i < files; ++i) {
    FILE* f = std::fopen(fmt::format("{}/f{:06}.txt", big, i).c_str(), "wb");
    if (f == nullptr) return 1;
    std::fclose(f);
  }
  auto made = canvas::NewCanvasService(path::Join({home, "base"}), nullptr);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().text().c_str());
    return 1;
  }
  auto service = std::move(*made);
  auto project = service->creation().CreateBlankProject({});
  if (!project) return 1;
  canvas::canvasToolOperations::testAccess::fullAccess(*service);

  std::vector<double> page, find;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Steady::now();
    auto out = canvas::canvasToolOperations::getCanvasFileTreeWithRootToolOutput(*service, project->id, "home", "big",
                                                                                   0, 200);
    page.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (!out || (*out)["tree"].size() != 200) {
      std::fprintf(stderr, "page failed\n");
      return 1;
    }
    ProcessOptions shell;
    shell.program = "/bin/sh";
    shell.args = {"-c", fmt::format("find '{}' -maxdepth 1 | head -n 201", big)};
    t0 = Steady::now();
    auto run = RunProcess(shell);
    find.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (!run) return 1;
  }
  const double p = median(page), f = median(find);
  std::printf("files=%d runs=%d page_ms=%.3f find_head_ms=%.3f ratio=%.2f\n", files, runs, p, f, f > 0 ? p / f : 0);
  (void)service->Close();
  std::filesystem::remove_all(home);
  return 0;
}

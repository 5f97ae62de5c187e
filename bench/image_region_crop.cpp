// The crop behind get_selected_region_asset on a 4000x3000 JPEG: decode, copy of the
// 1000x800 region at (100, 100) and PNG encoding, against Debian's Pillow doing
// `Image.open(in).crop((100, 100, 1100, 900)).save(out, "PNG")` (process start included, which
// the median of a no-op python3 run is printed beside). Prints the medians and the ratio.
//
//   image_region_crop [--runs N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/files.h"
#include "base/process.h"
#include "canvas/mcp/image_values.h"

namespace {

using Steady = std::chrono::steady_clock;

// Takes a copy, so sorting leaves the caller's samples in the order they were measured. With an
// even count the upper middle value is returned: four samples give index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The time covers the shell that std::system starts as well as the command. A non-zero status ends
// the whole benchmark, so a failed command can't leave a short time among the samples.
double runShell(const std::string& line) {
  const auto start = Steady::now();
  if (std::system(line.c_str()) != 0) {
    fmt::print(stderr, "failed: {}\n", line);
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    // atoi gives 0 for text that is no number, and max raises that to one run, so the medians have
    // at least one sample.
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/image-region-crop-XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real folder name only after this call.
  if (mkdtemp(templ.data()) == nullptr) return 1;
  const std::string dir = templ;
  const std::string in = dir + "/in.jpg";
  runShell(fmt::format("/usr/bin/python3 -c \"import PIL.Image as I; im = I.effect_mandelbrot((4000, 3000), "
                       "(-2, -1.2, 1, 1.2), 64).convert('RGB'); im.save('{}', quality=90)\"",
                       in));
  // Read once before the timing, so the in-process figure covers work on bytes already in memory.
  auto bytes = quarnel::ReadFile(in);
  if (!bytes) return 1;
  // The fractions of the 1000x800 region at (100, 100).
  const double x = 100.0 / 4000, y = 100.0 / 3000, w = 1000.0 / 4000, h = 800.0 / 3000;

  std::vector<double> ours, pillow, python;
  size_t pngSize = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = Steady::now();
    auto crop = quarnel::canvas::canvasCropImageRegion(*bytes, x, y, w, h);
    // The clock is read before the result is checked, which keeps the error handling out of the
    // figure.
    ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    if (!crop) {
      fmt::print(stderr, "crop failed: {}\n", crop.error().text());
      return 1;
    }
    pngSize = crop->png.size();
    pillow.push_back(runShell(fmt::format(
        "/usr/bin/python3 -c \"import PIL.Image as I; I.open('{0}').crop((100, 100, 1100, 900)).save('{1}', 'PNG')\"",
        in, dir + "/out.png")));
    // Measured in the same round as the other two, so a change in the machine's load reaches all
    // three figures.
    python.push_back(runShell("/usr/bin/python3 -c \"import PIL.Image\""));
  }
  fmt::print("crop+png of 1000x800 from a 4000x3000 JPEG ({} bytes PNG), median of {}:\n", pngSize, runs);
  fmt::print("  ours   {:.1f} ms\n  pillow {:.1f} ms (python3 start with PIL import alone {:.1f} ms)\n", median(ours),
             median(pillow), median(python));
  // The floor of 0.1 ms keeps the divisor positive when noise puts the bare start level with or
  // above the full Pillow run: medians of 80 and 81 divide by 0.1, not by -1.
  fmt::print("  ratio ours/pillow {:.2f}, ours/(pillow - start) {:.2f}\n", median(ours) / median(pillow),
             median(ours) / std::max(0.1, median(pillow) - median(python)));
  (void)std::system(fmt::format("rm -rf '{}'", dir).c_str());
  return 0;
}

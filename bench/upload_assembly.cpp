// The assembly of a completed 200 MiB upload from its 50 chunk files of 4 MiB: the copy into
// the staged file with its SHA-256 (flushed to disk, as the completion does) against a peer
// doing the same work with the plain tools: the chunks copied into one file, that file flushed
// to disk and hashed (`cat chunks/* | tee FILE | sha256sum && sync FILE`). Prints the median of
// each and the ratio.
//
//   upload_assembly [--runs N] [--dir DIR]
//
// DIR (default: a fresh folder under $TMPDIR or /tmp) holds the chunks and the output.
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
#include "canvas_tools/external_ingress.h"

namespace {

using namespace quarnel;
using Steady = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    std::string templ = base + "/upload-assembly-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    dir = templ;
  }
  const int64_t chunkSize = canvas_tools::kCanvasUploadDefaultChunkSize;
  const int64_t chunks = canvas_tools::kCanvasExternalMaxBytes / chunkSize;
  std::filesystem::create_directories(path::Join({dir, "chunks"}));
  std::string piece(static_cast<size_t>(chunkSize), '\0');
  for (int64_t i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>((j * 7 + i * 13) % 251);
    FILE* f = std::fopen(path::Join({dir, "chunks", canvas_tools::canvasUploadChunkName(i)}).c_str(), "wb");
    if (f == nullptr || std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) return 1;
    std::fclose(f);
  }
  std::vector<double> assembly;
  std::vector<double> shell;
  std::string digest;
  for (int r = 0; r < runs; ++r) {
    // Each side writes a new file, as an upload's completion does.
    std::filesystem::remove(path::Join({dir, "assembled.bin"}));
    std::filesystem::remove(path::Join({dir, "peer.bin"}));
    auto t0 = Steady::now();
    auto done = canvas_tools::canvasAssembleUploadChunks(dir, chunks, path::Join({dir, "assembled.bin"}));
    auto t1 = Steady::now();
    if (!done) {
      fmt::print(stderr, "assembly failed: {}\n", done.error().text());
      return 1;
    }
    digest = done->sha256;
    assembly.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    const std::string line =
        fmt::format("cat '{0}'/chunks/* | tee '{0}/peer.bin' | sha256sum > '{0}/peer.sha256' && sync '{0}/peer.bin'", dir);
    t0 = Steady::now();
    if (std::system(line.c_str()) != 0) return 1;
    t1 = Steady::now();
    shell.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double a = median(assembly);
  const double s = median(shell);
  fmt::print("chunks: {} x {} bytes, sha256 {}\n", chunks, chunkSize, digest);
  fmt::print("assembly (copy, hash, fsync): median {:.1f} ms over {} runs\n", a, runs);
  fmt::print("cat | tee | sha256sum, sync:  median {:.1f} ms over {} runs\n", s, runs);
  fmt::print("ratio: {:.2f}\n", s > 0 ? a / s : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}

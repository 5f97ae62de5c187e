// One large ComfyUI output downloaded through the compute download (free-space check,
// streamed write with SHA-256 in the same pass, type checks, publish by hard link) beside
// `curl -o` of the same URL from the same stand-in server on loopback: wall time of each and
// the peak resident size of each process, which shows that the body is streamed, never held.
//
//   compute_download [bytes]   (default 2 GiB)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/spawn.h"
#include "connectors/compute/comfyui_network.h"
#include "connectors/compute/compute_settings.h"
#include "connectors/compute/compute_transfers.h"

using namespace quarnel;
using namespace quarnel::connectors;

namespace {

// The value is a high-water mark in KiB on Linux. It does not fall when memory is freed, so a
// later reading is at least as large as an earlier one.
long peakKiB(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_maxrss;
}

// Starts the stand-in server serving `file` at /view?filename=big.bin; answers its port.
int startServer(const std::string& dir, const std::string& file, pid_t& pid) {
  const std::string script = dir + "/script.json";
  // Each inner pair of braces with a string first becomes a key and its value, so the script is an
  // object of routes, each with a file and its headers.
  json s = {{"routes", {{"GET /view/big.bin", {{"file", file}, {"headers", {{"Content-Type", "application/octet-stream"}}}}}}}};
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs(s.dump().c_str(), f);
  // The script must be closed, and so flushed, before the fork, because the server gets only its
  // path and reads it on its own.
  std::fclose(f);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const std::string fake = std::string(QUARNEL_SOURCE_DIR) + "/tests/connectors/fixtures/fake_comfyui.mjs";
    const std::string modules = std::string(QUARNEL_SOURCE_DIR) + "/third_party/npm";
    ::execlp("node", "node", fake.c_str(), script.c_str(), modules.c_str(), nullptr);
    // Reached only when node could not be executed. Using _exit ends the child without flushing
    // the buffers and running the exit handlers it copied from the parent.
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[64];
  // The parent has closed its copy of the write end, so a server that dies before printing its
  // port gives end of file here instead of leaving the read blocked.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The greeting must begin with PORT and a space. From "PORT 41234" the conversion starts at the
  // sixth character and gives 41234; text that is no number gives 0, which the caller rejects
  // along with -1.
  if (out.rfind("PORT ", 0) != 0) return -1;
  return std::atoi(out.c_str() + 5);
}

}  // namespace

int main(int argc, char** argv) {
  // The long long literal matters: 2 << 30 is 2147483648, one more than a 32-bit int can hold.
  const long long bytes = argc > 1 ? std::atoll(argv[1]) : (2LL << 30);
  const std::string dir = std::filesystem::temp_directory_path() / ("compute-download-" + std::to_string(::getpid()));
  // Creating the inner folder also creates its parent, where the source file, the server's script
  // and curl's copy go. During the run the source and both copies exist together, about 6 GiB for
  // the default size.
  std::filesystem::create_directories(dir + "/out");
  const std::string src = dir + "/big.bin";
  // A file of random-looking blocks (not sparse zeros) so the disk really works.
  {
    FILE* f = std::fopen(src.c_str(), "w");
    std::string block(1 << 20, '\0');
    // The seed of this xorshift generator must not be zero, since shifts and exclusive ors of zero
    // stay zero and the block would be all zeros.
    unsigned x = 2463534242u;
    for (char& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    // The same 1 MiB block is written again and again, and the last write is cut to what remains:
    // for 1572864 bytes the writes are 1048576 and 524288.
    for (long long done = 0; done < bytes; done += static_cast<long long>(block.size())) {
      std::fwrite(block.data(), 1, static_cast<size_t>(std::min<long long>(block.size(), bytes - done)), f);
    }
    std::fclose(f);
  }
  pid_t server = -1;
  const int port = startServer(dir, src, server);
  if (port <= 0) {
    std::fprintf(stderr, "the stand-in server did not start\n");
    return 1;
  }
  // The query carries the same file name, empty subfolder and type that downloadOutput is given
  // below, so both sides fetch the same file.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/view?filename=big.bin&subfolder=&type=output";

  // Taken after the source file was generated, so the memory used for that is already in this
  // first figure.
  const long before = peakKiB(RUSAGE_SELF);
  auto base = validCanvasComputeBaseURL("http://127.0.0.1:" + std::to_string(port) + "/");
  canvasComfyUIClientOptions options;
  options.exchangeTimeout = std::chrono::minutes(10);
  canvasComfyUIClient client(*base, "", options);
  auto t0 = std::chrono::steady_clock::now();
  // The output folder is passed both as a path and as an open descriptor. The descriptor stays
  // owned here and is closed after the call, so it must remain open until downloadOutput returns.
  const int outFD = ::open((dir + "/out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (outFD < 0) {
    std::fprintf(stderr, "cannot open the output folder\n");
    return 1;
  }
  auto out = downloadOutput(client, CancelToken(), "media/x", dir + "/out", outFD, "big.bin", "", "output", "file");
  ::close(outFD);
  // Time and peak are both read before the result is checked, so that composing an error message
  // cannot affect them.
  const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long after = peakKiB(RUSAGE_SELF);
  if (!out) {
    std::fprintf(stderr, "download failed: %s\n", out.error().text().c_str());
    return 1;
  }

  // Curl's time includes the fork, the start of the program and its exit, whereas the download
  // above ran inside this process. The difference matters for small sizes and fades for large
  // ones.
  t0 = std::chrono::steady_clock::now();
  pid_t curl = ::fork();
  if (curl == 0) {
    const std::string target = dir + "/curl.bin";
    ::execlp("curl", "curl", "-s", "-o", target.c_str(), url.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  // Filled by wait4 for this one child. The server is a child too but is still running, so its
  // usage does not enter here.
  rusage ru{};
  ::wait4(curl, &status, 0, &ru);
  const double theirs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf("bytes %lld\n", bytes);
  std::printf("compute download: %.2f s (%.0f MiB/s), process peak RSS %ld KiB (before %ld KiB)\n", ours,
              static_cast<double>(bytes) / ours / (1 << 20), after, before);
  // An exit of 127 means that curl could not be executed, and the time and ratio then say nothing
  // about a download.
  std::printf("curl -o:          %.2f s (%.0f MiB/s), peak RSS %ld KiB, exit %d\n", theirs,
              static_cast<double>(bytes) / theirs / (1 << 20), ru.ru_maxrss, WEXITSTATUS(status));
  std::printf("time ratio (ours / curl): %.2f\n", ours / theirs);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // The server has been killed and waited for by now, so nothing still reads the source file when
  // the folder goes.
  std::filesystem::remove_all(dir);
  return 0;
}

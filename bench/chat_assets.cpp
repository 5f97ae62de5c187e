// The chat attachment server against nginx serving the same file on loopback: one whole
// fetch of a large attachment by curl, and 32 concurrent 1 MiB range requests.
//
//   chat_assets [--mib N]     (default 1024)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/files.h"
#include "base/net/http_server.h"
#include "base/time.h"
#include "chat_import/chat_asset_server.h"

namespace {

using namespace quarnel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sets up one generated file in a temporary folder, has both servers serve it from there, and
// times shell command lines that fetch it. Control runs straight through main: the file and both
// servers must be up before anything is timed, and the two servers take turns within each round.
// Failures gather in one counter, partly through an errors file that the background fetches append
// to, and a nonzero count makes the exit status 1. The helper here asks for port 0 so that the
// system picks a port, and gives 0 if listening fails.
int freePort() {
  auto l = net::TcpListener::Listen("127.0.0.1", 0);
  return l ? l->port() : 0;
}

int failures = 0;

// Wall time of the whole shell line, process startup included. A failed line still returns its
// time, so the figures mean something only when the error count is 0.
double run(const std::string& line) {
  const auto start = Clock::now();
  if (std::system(line.c_str()) != 0) {
    ++failures;
    std::fprintf(stderr, "failed: %s\n", line.substr(0, 300).c_str());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 32 curl processes at once, each fetching 1 MiB at its own offset.
std::string rangesLine(const std::string& url, const std::string& host, int64_t size, const std::string& errorsFile) {
  // The subshell ends in a bare wait, which returns 0 whatever the background jobs did, so each
  // failed curl leaves a line in the errors file instead.
  std::string line = "(";
  for (int i = 0; i < 32; ++i) {
    // Offsets are spread evenly: at 1024 MiB the step is 33554432, so i = 1 asks for bytes
    // 33554432-34603007, both ends included. Below 32 MiB the ranges overlap.
    const int64_t start = (size / 32) * i;
    line += fmt::format("(curl -sf -o /dev/null -H 'Host: {}' -r {}-{} '{}' || echo x >> '{}') & ", host, start,
                        start + (1 << 20) - 1, url, errorsFile);
  }
  return line + "wait)";
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::atoll(argv[i + 1]);
  }
  const std::string dir = fs::temp_directory_path() / fmt::format("chat_assets_bench_{}", ::getpid());
  fs::create_directories(dir + "/extracted");
  fs::create_directories(dir + "/nginx/logs");
  const std::string file = dir + "/extracted/big.bin";
  {
    // Real bytes, so that both servers read the page cache rather than a sparse hole.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (int64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const int64_t size = mib << 20;

  // The callback captures dir by reference, so dir has to outlive the server. It ignores its first
  // argument and resolves the path under the same folder nginx has as its root.
  auto server = chat_import::canvasChatAssetServer::Start(
      [&](const std::string&, const std::string& path) {
        chat_import::chatAssetOpened opened;
        UniqueFD root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        opened.fd = UniqueFD(openBeneath(root.get(), path));
        opened.outcome = opened.fd.ok() ? chat_import::chatAssetOpened::Outcome::kOpened
                                        : chat_import::chatAssetOpened::Outcome::kNotFound;
        return opened;
      },
      &SystemClock());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  // Seconds since the epoch, one hour ahead on the same clock the server was given; the fetches
  // have to fit in that hour.
  const int64_t expires =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock().Now().time_since_epoch()).count() + 3600;
  const std::string url = *(*server)->signedURL("canvas-bench", "extracted/big.bin", expires);
  const std::string host = (*server)->address();

  const int nginxPort = freePort();
  // The temporary stream closes at the end of this statement, so the file is complete before nginx
  // reads it. Without daemon and master process, the forked pid is the serving process itself.
  std::ofstream(dir + "/nginx/nginx.conf") << fmt::format(
      "daemon off; master_process off; worker_processes 1; error_log {0}/logs/error.log; pid {0}/nginx.pid;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; sendfile on; server {{ listen 127.0.0.1:{1}; root {2}; }} }}\n",
      dir + "/nginx", nginxPort, dir);
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::setpgid(0, 0);
    ::execl("/usr/sbin/nginx", "nginx", "-p", (dir + "/nginx").c_str(), "-c", (dir + "/nginx/nginx.conf").c_str(),
            nullptr);
    ::_exit(127);
  }
  const std::string nginxURL = fmt::format("http://127.0.0.1:{}/extracted/big.bin", nginxPort);
  // Without -f any HTTP answer ends the wait. After 500 tries the run goes on, and the fetches
  // from nginx then count as failures.
  for (int i = 0; i < 500 && std::system(("curl -s -o /dev/null -I " + nginxURL).c_str()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Warm the page cache once, then measure each twice and keep the better run.
  run(fmt::format("cat '{}' > /dev/null", file));
  double ours = 1e9, theirs = 1e9, oursRanges = 1e9, theirsRanges = 1e9;
  for (int round = 0; round < 2; ++round) {
    ours = std::min(ours, run(fmt::format("curl -sf -o /dev/null '{}'", url)));
    theirs = std::min(theirs, run(fmt::format("curl -sf -o /dev/null '{}'", nginxURL)));
    oursRanges = std::min(oursRanges, run(rangesLine(url, host, size, dir + "/errors")));
    theirsRanges = std::min(theirsRanges, run(rangesLine(nginxURL, fmt::format("127.0.0.1:{}", nginxPort), size, dir + "/errors")));
  }
  {
    // If no range request failed, the file doesn't exist and the loop reads nothing.
    std::ifstream errors(dir + "/errors");
    std::string line;
    while (std::getline(errors, line)) ++failures;
  }
  double load[1] = {0};
  if (::getloadavg(load, 1) != 1) load[0] = -1;
  // A ratio above 1 means the attachment server took longer than nginx.
  std::printf("whole %lld MiB: attachment server %.3f s (%.0f MiB/s), nginx %.3f s (%.0f MiB/s), ratio %.2f\n",
              static_cast<long long>(mib), ours, mib / ours, theirs, mib / theirs, ours / theirs);
  std::printf("32 concurrent 1 MiB ranges: attachment server %.3f s, nginx %.3f s, ratio %.2f\n", oursRanges,
              theirsRanges, oursRanges / theirsRanges);
  std::printf("errors: %d; load average (1 min): %.2f\n", failures, load[0]);

  ::kill(-nginx, SIGKILL);
  ::kill(nginx, SIGKILL);
  ::waitpid(nginx, nullptr, 0);
  (*server)->close();
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

// A 1 GiB video result downloaded into the AI bridge's result store, beside `curl -o` of the
// same answer from the same python3 fake provider: throughput of each and the bridge's peak
// resident size (the download streams through a fixed 256 KiB receive buffer, so it should
// stay flat).
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ai_bridge/ai_bridge_service.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "base/spawn.h"
#include "packages/package_manager.h"

using namespace quarnel;
using namespace quarnel::ai_bridge;
using Steady = std::chrono::steady_clock;

namespace {

// 1,073,741,824 bytes, which the report shows as about 1074 MB because it divides by 1e6.
constexpr int64_t kSize = int64_t{1} << 30;

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// ru_maxrss is a high-water mark in KiB on Linux and does not fall when memory is freed. Two
// readings differ only if the work between them pushed the peak higher, and the second round
// starts from the peak the first one left.
long peakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Hands the provider the answers it is to give next. Only status 204 counts as accepted; a failed
// request or another status gives false.
bool script(int port, const json& answers) {
  net::ClientRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/__script";
  r.body = answers.dump();
  auto resp = net::DoRequest(r);
  return resp && resp->status == 204;
}

}  // namespace

int main() {
  const std::string tmp = std::filesystem::temp_directory_path() / ("ai-download-bench-" + std::to_string(::getpid()));
  const std::string base = tmp + "/base";
  std::filesystem::create_directories(base);
  proc::SpawnOptions o;
  o.path = "/usr/bin/python3";
  o.argv = {"python3", std::string(QUARNEL_SOURCE_DIR) + "/tests/ai_bridge/fake_provider.py", tmp + "/requests.jsonl"};
  o.stdin_mode = proc::Stdio::kPipe;
  auto child = proc::Spawn(o);
  if (!child) {
    std::fprintf(stderr, "cannot start the fake provider\n");
    return 1;
  }
  std::string line;
  while (line.find('\n') == std::string::npos) {
    char buf[128];
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return 1;
    line.append(buf, static_cast<size_t>(n));
  }
  int port = 0, second = 0;
  std::sscanf(line.c_str(), "READY %d %d", &port, &second);
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // The body is described by a count and a byte, so the script request stays tiny although the
  // answer is 1 GiB.
  const json answer = {{"repeatCount", kSize}, {"repeatByte", "\u0001"}, {"headers", {{"Content-Type", "video/mp4"}}}};

  packages::PackageManager pm(base);
  AIBridgeOptions opts;
  opts.sealing = std::make_shared<BridgeSealingSecret>(SecretStore(tmp + "/store"));
  AIBridgeService bridge(base, &pm, opts);
  // Filled in by hand, so this run needs no app manifest, session or saved provider settings,
  // unlike a call that goes through the preflight.
  AIInvocation inv;
  inv.AppID = "bench.app";
  inv.Provider.id = "fake";
  inv.Provider.baseUrl = origin + "/v1";
  inv.Provider.timeoutMs = 600000;
  inv.APIKey = "k";

  for (int round = 0; round < 2; ++round) {
    // Two answers are queued per round, the first for the bridge and the second for curl, so the
    // two downloads must stay in this order and run one after the other.
    if (!script(port, json::array({answer, answer}))) return 1;
    const long rssBefore = peakRSSKiB();
    auto t0 = Steady::now();
    // The round number makes the output id and the URL differ between rounds. The request holds a
    // pointer to inv, which therefore has to outlive the call.
    auto got = downloadGeneratedOutput(bridge.generatedStore(), CancelToken(), "videos", "bench-" + std::to_string(round),
                                       origin + "/video-" + std::to_string(round) + ".mp4",
                                       DownloadRequest{&inv, "", kVideoByteLimit, "video"});
    const double bridgeSeconds = secondsSince(t0);
    if (!got) {
      std::fprintf(stderr, "download failed: %s\n", got.error().text().c_str());
      return 1;
    }
    const long rssAfter = peakRSSKiB();
    ProcessOptions curl;
    curl.program = "curl";
    // Writing to a file with -o makes curl pay for disk writes as the bridge does. Its time also
    // includes starting the process.
    curl.args = {"-s", "-o", tmp + "/curl.out", origin + "/curl.mp4"};
    t0 = Steady::now();
    auto out = RunProcessOutput(curl);
    const double curlSeconds = secondsSince(t0);
    if (!out.status) {
      std::fprintf(stderr, "curl failed: %s\n", out.status.error().text().c_str());
      return 1;
    }
    // Starts at zero, so a failed load query prints 0.00.
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    // Both sides move the same number of bytes, so curl's seconds over the bridge's equal the
    // bridge's throughput over curl's. With 2.0 s for the bridge and 1.5 s for curl the ratio is
    // 0.75.
    std::printf("1 GiB result: bridge %.2f s (%.0f MB/s), curl -o %.2f s (%.0f MB/s), throughput ratio %.2f; "
                "peak RSS %ld KiB before, %ld KiB after; 1-minute load %.2f\n",
                bridgeSeconds, kSize / 1e6 / bridgeSeconds, curlSeconds, kSize / 1e6 / curlSeconds,
                curlSeconds / bridgeSeconds, rssBefore, rssAfter, load[0]);
    // Each round leaves two files of 1 GiB, so both are deleted before the next one starts.
    std::filesystem::remove(got->path);
    std::filesystem::remove(tmp + "/curl.out");
  }

  child->CloseStdin();
  (void)child->Wait();
  std::filesystem::remove_all(tmp);
  return 0;
}

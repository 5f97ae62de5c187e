// The AI bridge's own costs: the text preflight alone, 32 concurrent text calls through the
// bridge beside 32 concurrent plain libcurl POSTs to the same python3 fake provider, and the
// rebuild of the usage index over a log of a million lines.
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "ai_bridge/ai_bridge_service.h"
#include "base/json.h"
#include "base/process.h"
#include "base/spawn.h"
#include "packages/package_manager.h"

using namespace quarnel;
using namespace quarnel::ai_bridge;
using Steady = std::chrono::steady_clock;

namespace {

// Keeps the fraction, so 1500 microseconds come out as 1.5.
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Missing parent folders are created first, because fopen does not make them. Mode "wb" replaces
// whatever the file held before.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// libcurl takes a return value other than size * n as a write error and aborts the transfer.
// Without a callback it would print each answer to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One plain POST of the same body the bridge sends.
void plainPost(const std::string& url, const std::string& body) {
  // The handle is new for each call and libcurl keeps its connections per handle, so each POST
  // pays for its own connect.
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  h = curl_slist_append(h, "Authorization: Bearer k");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // This option also makes the request a POST. libcurl keeps only the pointer and measures the
  // text with strlen, so body must outlive the transfer and hold no zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  // This runs on many threads at once, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_perform(c);
  // The header list is not copied by libcurl, so it may be freed only after the transfer has
  // ended.
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
}

// Gives the wall time from before the first thread starts until the last one is joined, so thread
// creation counts and the slowest call sets the figure. The join also lets fn capture the caller's
// locals by reference.
template <class Fn>
double concurrent(int n, Fn fn) {
  auto t0 = Steady::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back(fn);
  for (auto& t : ts) t.join();
  return ms(Steady::now() - t0);
}

}  // namespace

int main() {
  // Done while the process still has one thread, since the global set-up is not thread-safe in
  // every libcurl build.
  curl_global_init(CURL_GLOBAL_ALL);
  const std::string tmp = std::filesystem::temp_directory_path() / ("ai-bridge-bench-" + std::to_string(::getpid()));
  const std::string base = tmp + "/base";
  writeFile(base + "/apps/demo.app/app.json",
            R"({"schemaVersion":1,"appId":"demo.app","name":"Demo","version":"1.0.0","entry":"index.html",)"
            R"("commands":{"run":{"executable":"python3","baseArgs":["main.py"]}},)"
            R"("capabilities":{"ai":{"features":["ai.text.generate"]}},"permissions":["ai.text.generate"]})");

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
  // A pipe may deliver the line in pieces: "READY 40" and then "01 4002\n" must be joined before
  // the ports are parsed. End of file or a read error before the line break ends the run.
  while (line.find('\n') == std::string::npos) {
    char buf[128];
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return 1;
    line.append(buf, static_cast<size_t>(n));
  }
  int port = 0, second = 0;
  std::sscanf(line.c_str(), "READY %d %d", &port, &second);
  const std::string baseURL = "http://127.0.0.1:" + std::to_string(port) + "/v1";

  packages::PackageManager pm(base);
  AIBridgeOptions opts;
  opts.sealing = std::make_shared<BridgeSealingSecret>(SecretStore(tmp + "/store"));
  AIBridgeService bridge(base, &pm, opts);
  auto cfg = *bridge.readConfig();
  cfg.providers.push_back({.id = "fake", .type = "openai-compatible", .baseUrl = baseURL});
  cfg.featureMapping["ai.text.generate"].providerId = "fake";
  // Three rounds of 32 make 96 bridge calls for one app, so the daily limit is put far above that.
  cfg.limits.perAppDailyCalls = 1000000;
  (void)bridge.SaveConfig(cfg);
  (void)bridge.SetProviderKey("fake", "k");
  (void)bridge.SetAppPermission("demo.app", "ai.text.generate", "allow");
  const std::string session = bridge.StartSession("demo.app");
  TextGenerateRequest req;
  req.messages = {{"user", "hello"}};

  // 1. The preflight alone.
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Steady::now();
    auto inv = bridge.preflightTextGenerate(session, req);
    // The sample is taken before the result is checked, so the check is not timed. Milliseconds
    // times 1000 give microseconds.
    samples.push_back(ms(Steady::now() - t0) * 1000);
    if (!inv) {
      std::fprintf(stderr, "preflight failed: %s\n", inv.error().text().c_str());
      return 1;
    }
  }
  std::sort(samples.begin(), samples.end());
  // Both indexes rely on exactly 2000 sorted samples: 1000 is the upper of the two middle ones,
  // and 1900 has 95% of the samples before it.
  std::printf("preflight: median %.1f us, p95 %.1f us (2000 runs)\n", samples[1000], samples[1900]);

  // 2. 32 concurrent text calls, beside 32 concurrent plain POSTs.
  const std::string body = R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hello"}],"temperature":0.7})";
  for (int round = 0; round < 3; ++round) {
    double plain = concurrent(32, [&] { plainPost(baseURL + "/chat/completions", body); });
    double viaBridge = concurrent(32, [&] { (void)bridge.TextGenerate(CancelToken(), session, req); });
    // With 60 ms through the bridge and 40 ms for plain libcurl the ratio is 1.50, so a value
    // above 1 means the bridge took longer.
    std::printf("32 concurrent: bridge %.1f ms, plain libcurl %.1f ms, ratio %.2f\n", viaBridge, plain,
                viaBridge / plain);
  }

  // 3. Index rebuild over a million lines.
  {
    std::string lines;
    const std::string one =
        R"({"time":"2026-03-01T09:00:00Z","appId":"demo.app","feature":"ai.text.generate","provider":"fake",)"
        R"("model":"m","success":true,"durationMs":12,"inputChars":5,"outputChars":2})"
        "\n";
    lines.reserve(one.size() * 1000000);
    for (int i = 0; i < 1000000; ++i) lines += one;
    // Overwrites the entries the log holds at this point, so that the synthetic lines take their
    // place.
    writeFile(bridge.usageLogPath(), lines);
    // A second service on the same base is used because the first has already served calls. It is
    // built before the clock starts, so its construction is not timed.
    AIBridgeService fresh(base, &pm, opts);
    auto t0 = Steady::now();
    auto count = fresh.CountUsageLogs();
    std::printf("index rebuild: %zu lines (%.0f MB) in %.0f ms\n", count ? static_cast<size_t>(*count) : 0,
                lines.size() / 1e6, ms(Steady::now() - t0));
  }

  // The child's stdin pipe has stayed open for the whole run. It is closed before the wait, and
  // the folder goes last because the child was given a file path inside it.
  child->CloseStdin();
  (void)child->Wait();
  std::filesystem::remove_all(tmp);
  return 0;
}

// Connector figures: calls per second through one stdio instance against the reference MCP
// server's echo (each call saves the connector state once), the time to build and encode a
// snapshot of 20 instances with 500 tools and 200 jobs while one host plug-in port does not
// listen, and the writes and change events per second of a job updating its progress at
// 10 Hz.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "connectors/connector_manager.h"

using namespace quarnel;
using namespace quarnel::connectors;
using Steady = std::chrono::steady_clock;

namespace {

// Creates the missing parent folders first, as opening a stream does not. The temporary stream
// closes at the end of its statement, so a manager made afterwards reads the complete file.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A loopback port nothing listens on (bound, then released).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, which makes the kernel choose a free one at bind. That is why the
  // number has to be read back with getsockname before the socket is closed.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Opens a manager over whatever the caller has already written under root, so seed files come
// before this call. A failure ends the whole program, and the callers use the pointer without a
// check.
std::unique_ptr<canvasConnectorManager> make(const std::string& root, std::function<void()> onChanged = nullptr) {
  canvasConnectorManagerOptions o;
  // The secrets go into a sibling of root and not inside it. For base/calls that is
  // base/calls-secrets, which is still under the folder main removes.
  o.secretStoreDir = root + "-secrets";
  // Fixed facts replace those of the machine, so the manager is told the same platform wherever
  // the benchmark runs.
  o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
  auto m = newCanvasConnectorManager(root, std::move(onChanged), o);
  if (!m) {
    fmt::print(stderr, "manager: {}\n", m.error().text());
    std::exit(1);
  }
  return std::move(*m);
}

// Starts the reference server as a stdio connector and times echo calls made one after another.
// Without node or the installed server it prints a note and returns, so the other two measurements
// still run.
void callsPerSecond(const std::string& base) {
  const std::string everything =
      std::string(QUARNEL_SOURCE_DIR) + "/third_party/npm/node_modules/@modelcontextprotocol/server-everything";
  auto node = LookPath("node");
  if (!node || !std::filesystem::exists(everything + "/dist/index.js")) {
    fmt::print("calls: skipped (node or server-everything missing)\n");
    return;
  }
  const std::string root = base + "/calls";
  // The command is the resolved path of node, and the script is its first argument. The id is the
  // name that Connect and Call use below.
  json entry = {{"id", "everything"}, {"name", "Everything"}, {"enabled", true}, {"transport", "stdio"},
                {"version", "1.0.0"}, {"command", *node}, {"args", {everything + "/dist/index.js", "stdio"}},
                {"rolloutPercentage", 100}};
  writeFile(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", json::array({entry})}}.dump());
  auto m = make(root);
  canvasConnectorCallContext ctx{CancelToken(), "", std::nullopt};
  if (auto r = m->Connect(ctx, "everything"); !r.status) {
    fmt::print(stderr, "connect: {}\n", r.status.error().text());
    return;
  }
  // Twenty calls outside the clock let the first-call costs pass. Their results are ignored,
  // because a real fault shows up again in the timed loop.
  for (int i = 0; i < 20; ++i) (void)m->Call(ctx, "everything", "echo", R"({"message":"warm"})");
  const int n = 1000;
  auto start = Steady::now();
  for (int i = 0; i < n; ++i) {
    auto r = m->Call(ctx, "everything", "echo", R"({"message":"hello"})");
    // One failed call abandons the measurement without printing a figure, so a printed rate stands
    // for 1000 successful calls.
    if (!r) {
      fmt::print(stderr, "call: {}\n", r.error().text());
      return;
    }
  }
  // As the calls do not overlap, the rate and the time per call are two views of one number: 0.5 s
  // gives 2000 calls/s and 0.500 ms per call.
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  fmt::print("calls: {} echo calls through one stdio instance in {:.2f} s: {:.0f} calls/s ({:.3f} ms/call)\n", n, secs,
             n / secs, secs * 1000 / n);
}

void snapshotCost(const std::string& base) {
  const std::string root = base + "/snapshot";
  // 20 instances (the blender item with a closed plug-in port among them), 500 tools, 200 jobs.
  json instances = json::object();
  json manifests = json::object();
  // Counts across both loops: 19 instances with 25 tools make 475, and the blender loop goes on
  // from there to 500, adding b_475 to b_499.
  int tools = 0;
  for (int i = 0; i < 19; ++i) {
    std::string id = fmt::format("ssh-{:02d}", i);
    instances[id] = {{"connectorId", "ssh"}, {"enabled", true}, {"host", "127.0.0.1"}, {"port", 22},
                     {"username", "u"}, {"credentialConfigured", true}};
    json list = json::array();
    for (int t = 0; t < 25; ++t, ++tools) {
      list.push_back({{"name", fmt::format("tool_{}", t)}, {"description", "a tool of the benchmark"},
                      {"inputSchema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}});
    }
    manifests[id] = {{"connectorVersion", "1"}, {"manifestVersion", 1}, {"tools", list}};
  }
  json blenderTools = json::array();
  for (; tools < 500; ++tools) blenderTools.push_back({{"name", fmt::format("b_{}", tools)}});
  manifests["blender"] = {{"connectorVersion", "1"}, {"manifestVersion", 1}, {"tools", blenderTools}};
  // The port comes from freePort, so a probe of it on loopback meets no listener. This is the
  // closed plug-in port named in the printed line.
  instances["blender"] = {{"enabled", true}, {"port", freePort()}, {"installCompleted", true}};
  // Both state files are written before make, so that the manager starts with this content. They
  // are composed by hand, so their versions and field names have to follow the format the manager
  // reads.
  writeFile(root + "/state.json", json{{"schemaVersion", 5}, {"instances", instances}, {"manifests", manifests}}.dump());
  json jobs = json::object();
  for (int j = 0; j < 200; ++j) {
    std::string id = fmt::format("connector-job-{:032d}", j);
    // The jobs are spread over the 19 ssh instances by remainder, so job 199 belongs to ssh-09.
    // Its time reads 00:03:19.199, and the minutes and seconds make each job's time different.
    jobs[id] = {{"id", id}, {"connectorId", fmt::format("ssh-{:02d}", j % 19)}, {"canvasId", "c"},
                {"state", "succeeded"}, {"progress", 1}, {"stage", "completed"},
                {"createdAt", fmt::format("2026-01-01T00:{:02d}:{:02d}.{}Z", j / 60, j % 60, j)},
                {"outputs", json::array({{{"path", "media/out.wav"}, {"kind", "audio"}, {"size", 100}}})}};
  }
  writeFile(root + "/jobs/state.json", json{{"schemaVersion", 2}, {"jobs", jobs}}.dump());
  auto m = make(root);
  // A stub managed uvx so that the blender item reaches its plug-in port probe.
  const std::string uvx = m->managedUVExecutable("uvx");
  // The stub does nothing but succeed. A file written through a stream is not executable, so the
  // mode change after it is needed, and both must be done before the first snapshot.
  writeFile(uvx, "#!/bin/sh\nexit 0\n");
  ::chmod(uvx.c_str(), 0755);

  const int n = 20;
  double build = 0, encode = 0;
  size_t bytes = 0, items = 0;
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    auto snap = m->Snapshot();
    auto t1 = Steady::now();
    // The encoding time covers two steps, turning the snapshot into a JSON value and turning that
    // into text.
    std::string text = EncodeJSON(canvasConnectorSnapshotToJSON(snap), -1);
    auto t2 = Steady::now();
    build += std::chrono::duration<double, std::milli>(t1 - t0).count();
    encode += std::chrono::duration<double, std::milli>(t2 - t1).count();
    // The size and the item count are kept from the last round, while the two times are summed
    // over all 20 rounds and divided when printed.
    bytes = text.size();
    items = snap.Items.size();
  }
  // The item count is measured, but the 20, 500 and 200 in the message are fixed text and must be
  // changed along with the loops above.
  fmt::print("snapshot: {} items (20 configured instances, 500 tools, 200 jobs, one closed plug-in port): "
             "build {:.1f} ms, encode {:.1f} ms, {} bytes\n",
             items, build / n, encode / n, bytes);
}

// Runs one simulated job that reports progress ten times a second, and sets the change
// notifications counted by the callback beside the number of writes expected from the updates.
void jobUpdates(const std::string& base) {
  const std::string root = base + "/jobs";
  // Atomic because notifications may come from a thread other than this one. It is declared before
  // the manager and so outlives it, which the callback needs as it holds a reference.
  std::atomic<int> events{0};
  auto m = make(root, [&] { ++events; });
  const int updates = 50;  // 5 s at 10 Hz
  std::atomic<double> updateMs{0};
  // Notifications sent while the manager was being made are subtracted, so only those from the
  // job's own span count.
  const int before = events.load();
  auto start = Steady::now();
  auto job = m->jobs().Start("tts", "", [&](const CancelToken& t, const canvasConnectorJobHandle& h) {
    auto next = Steady::now();
    double spent = 0;
    for (int i = 0; i < updates; ++i) {
      // The deadline moves by a fixed 100 ms and not from the current time, so the cost of an
      // update does not slow the pace: after an update of 3 ms the sleep lasts about 97 ms.
      next += std::chrono::milliseconds(100);
      auto u0 = Steady::now();
      // The cast keeps the division from being one of integers, which would give 0 each time. The
      // progress runs from 0 to 49/50 = 0.98, and the finish is left to the returned result.
      h.Update("synthesis", double(i) / updates);
      spent += std::chrono::duration<double, std::milli>(Steady::now() - u0).count();
      std::this_thread::sleep_until(next);  // the 10 Hz pace of the simulated body
      if (t.Done()) break;
    }
    updateMs = spent / updates;
    return canvasConnectorJobResult{};
  }, "");
  (void)m->jobs().WaitIdle(CancelToken::WithTimeout(std::stop_token(), std::chrono::seconds(60)), "");
  // The span reaches from before the start until the jobs are idle, so the first and last writes
  // fall inside it. The wait allows 60 s for a body of about 5 s.
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  const int ev = events.load() - before;
  // start, running mark, each update and the finish write the file and notify once each.
  const int writes = updates + 3;
  fmt::print("job updates: {} progress updates at 10 Hz over {:.1f} s: {:.1f} writes/s, {:.1f} events/s, "
             "{:.3f} ms per update (job {})\n",
             updates, secs, writes / secs, ev / secs, updateMs.load(), job.ID);
}

}  // namespace

int main() {
  // A writable array is needed because mkdtemp replaces the X characters in place. The pointer it
  // returns refers to this same array.
  char tmpl[] = "/tmp/quarnel-connector-bench-XXXXXX";
  const char* base = ::mkdtemp(tmpl);
  if (!base) return 1;
  callsPerSecond(base);
  snapshotCost(base);
  jobUpdates(base);
  // Each measurement owns its manager and has destroyed it on return, so the folders are removed
  // only after the managers that used them are gone.
  std::filesystem::remove_all(base);
  return 0;
}

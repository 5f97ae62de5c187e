// Tool calls per second and latency on the program's real Canvas MCP endpoint: the Canvas
// service with a seeded web project serves "/mcp" behind its bearer gate, activity tracking
// and tool-call log, and raw HTTP/1.1 keep-alive clients (one thread and one connection per
// session) call a read tool back to back with 1, 8 and 32 sessions. The TypeScript SDK's own
// server with an echo tool runs the same load in the same run, for comparison.
//
// With --large-call-mb N it instead measures memory: the resident size before, at the peak of
// and after one authenticated N MB tool call sent by a separate client process.
//
// With --program [PATH] it drives the real program as users start it: `quarnel --headless`
// (the build's own by default) in a fresh home whose Canvas holds one seeded HTML project and
// an enabled MCP server, no interface page attached. The clients call get_work_context,
// read_canvas_file on a real file and get_canvas_file_tree through loopback; any failed call
// fails the run (--tool NAME runs that one of the three only); each line also gives the server's CPU time (user and system, from its
// /proc/<pid>/stat) per call, a figure that other load on the machine hardly moves. The
// TypeScript SDK's echo server then runs the same session counts in the same run, and each
// tool's figure at the largest session count is given beside its figure at 8 sessions and
// beside the echo server's at the largest count. --write-mb 5,50 adds, for each size, one write_canvas_file of that many MB
// from a separate client process and then an overwrite of it (the server's resident size and
// the call's time), each beside `dd conv=fsync` of the same bytes and of the project state
// file the call left, timed in the same run; then read_canvas_file again with the big file in
// the project.
//
// In-process runs call the tool on the seeded project (read_canvas_file on its index.html); any
// failed call fails the run.
//
//   canvas_endpoint [--seconds N] [--sessions 1,8,32] [--tool get_work_context] [--no-sdk]
//                   [--no-interface-preview] [--large-call-mb N]
//                   [--program [PATH]] [--write-mb 5,50]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "mcp/server.h"
#include "sdk_server.h"
#include "load_average.h"

extern char** environ;

namespace {

using namespace quarnel;
using Steady = std::chrono::steady_clock;

// One keep-alive HTTP/1.1 connection written and read by hand, so that the client costs as
// little as possible beside the server it measures.
class RawSession {
 public:
  RawSession(int port, std::string path, std::string token)
      : port_(port), path_(std::move(path)), token_(std::move(token)) {}
  ~RawSession() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                             R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    if (Post(init) != 200 || session_.empty()) return false;
    return Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") == 202;
  }

  // One tools/call; true when answered 200 with a result that is not an error.
  bool Call(int64_t id, const std::string& tool, const std::string& argsJSON) {
    const std::string body = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"{}","arguments":{}}}}})", id, tool,
        argsJSON);
    if (Post(body) != 200) return false;
    return body_.find("\"result\"") != std::string::npos && body_.find("\"isError\":true") == std::string::npos;
  }

 private:
  int Post(const std::string& body) {
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Accept: application/json, text/event-stream\r\nContent-Length: {}\r\n",
        path_, port_, body.size());
    if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
    if (!session_.empty()) req += "Mcp-Session-Id: " + session_ + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
    req += "\r\n";
    req += body;
    for (size_t sent = 0; sent < req.size();) {
      ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return ReadResponse();
  }

  bool Fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int ReadResponse() {
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return -1;
    }
    const std::string head = in_.substr(0, end);
    in_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t length = 0;
    bool chunked = false;
    for (const auto& line : Split(head, "\r\n")) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string name = ToLower(line.substr(0, colon));
      const std::string value = TrimSpace(line.substr(colon + 1));
      if (name == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
      if (name == "transfer-encoding" && ToLower(value).find("chunked") != std::string::npos) chunked = true;
      if (name == "mcp-session-id") session_ = value;
    }
    body_.clear();
    if (!chunked) {
      while (in_.size() < length) {
        if (!Fill()) return -1;
      }
      body_ = in_.substr(0, length);
      in_.erase(0, length);
      return status;
    }
    for (;;) {
      size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return -1;
      }
      const size_t size = std::strtoull(in_.c_str(), nullptr, 16);
      in_.erase(0, eol + 2);
      while (in_.size() < size + 2) {
        if (!Fill()) return -1;
      }
      body_.append(in_, 0, size);
      in_.erase(0, size + 2);
      if (size == 0) return status;
    }
  }

  const int port_;
  const std::string path_;
  const std::string token_;
  int fd_ = -1;
  std::string session_;
  std::string in_;
  std::string body_;
};

struct Figure {
  double calls_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  int64_t calls = 0;
  int64_t failures = 0;
  int64_t all_calls = 0;  // with the warm-up's
};

struct Target {
  int port = 0;
  std::string path = "/mcp";
  std::string token;
  std::string tool;
  std::string args;
};

// Runs `sessions` sessions for the given time after a short warm-up.
Figure Drive(const Target& target, int sessions, std::chrono::milliseconds duration) {
  constexpr auto kWarmUp = std::chrono::milliseconds(500);
  std::atomic<int64_t> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Steady::time_point measure_from, measure_to;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(sessions));
  std::atomic<int64_t> all_calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&, i] {
      RawSession s(target.port, target.path, target.token);
      const bool opened = s.Open();
      if (!opened) failures++;
      ready++;
      while (!go) std::this_thread::yield();
      if (!opened) return;
      auto& mine = latencies[static_cast<size_t>(i)];
      mine.reserve(1 << 16);
      for (int64_t id = 1;; ++id) {
        const auto start = Steady::now();
        if (start >= measure_to) break;
        const bool ok = s.Call(id, target.tool, target.args);
        const auto end = Steady::now();
        all_calls.fetch_add(1, std::memory_order_relaxed);
        if (start < measure_from) continue;  // warm-up
        if (!ok) {
          failures++;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(end - start).count());
      }
    });
  }
  while (ready < sessions) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  measure_from = Steady::now() + kWarmUp;
  measure_to = measure_from + duration;
  go = true;
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figure f;
  f.calls = static_cast<int64_t>(all.size());
  f.failures = failures;
  f.all_calls = all_calls;
  f.calls_per_second = static_cast<double>(all.size()) / std::chrono::duration<double>(duration).count();
  if (!all.empty()) {
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return f;
}

void Print(const std::string& name, int sessions, const Figure& f, double cpu_us_per_call = -1) {
  fmt::print("{:<34} {:>8} {:>10.0f} {:>9.3f} {:>9.3f} {:>9}", name, sessions, f.calls_per_second, f.p50_ms,
             f.p99_ms, f.failures);
  if (cpu_us_per_call >= 0) fmt::print(" {:>11.1f}", cpu_us_per_call);
  fmt::print("\n");
  std::fflush(stdout);
}

// The CPU time (user and system) a process has used so far, in microseconds.
double CpuMicrosOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) from its closing parenthesis:
  // utime and stime are the 14th and 15th fields of the whole line.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const auto fields = Split(TrimSpace(stat.substr(close + 1)), " ");
  if (fields.size() < 13) return 0;
  const double ticks = std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr);
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using quarnel::bench::LoadAverage;

// The resident size of a process (its /proc/<pid>/status) now and at its peak since the last
// reset, in MB.
std::pair<double, double> ResidentMBFrom(const std::string& statusFile) {
  std::ifstream in(statusFile);
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("VmHWM:")) hwm = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, hwm};
}

std::pair<double, double> ResidentMB() { return ResidentMBFrom("/proc/self/status"); }

void ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// The Canvas service in a fresh folder, its MCP server on a free port, one seeded web project.
struct CanvasUnderTest {
  std::unique_ptr<canvas::CanvasService> service;
  std::string projectID;
  int port = 0;
  std::string token;
};

Result<CanvasUnderTest> StartCanvas(const std::string& base, bool interfacePreview, bool benchWriteTool) {
  CanvasUnderTest out;
  auto made = canvas::NewCanvasService(base, nullptr);
  if (!made) return Fail(made.error());
  out.service = std::move(*made);
  if (benchWriteTool) {
    // A write-shaped tool (a canvas id, a path and the content) for the large-call figure: it
    // answers with the size it received.
    out.service->mcpServer().SetMCPToolRegistrar([](mcp::Server& server) {
      mcp::Tool tool;
      tool.name = "bench_write";
      tool.description = "Receives a file's content and answers with its size";
      tool.input_schema = json::parse(
          R"({"type":"object","properties":{"canvasId":{"type":"string"},"path":{"type":"string"},)"
          R"("content":{"type":"string"}},"required":["path","content"],"additionalProperties":false})");
      tool.handler = [](mcp::ToolCallContext&, const json& args) -> Result<mcp::ToolResult> {
        return mcp::ToolResult::Text(std::to_string(args.at("content").get_ref<const std::string&>().size()));
      };
      (void)server.AddTool(std::move(tool));
    });
  }
  auto project = out.service->creation().CreateWebProject("html", {});
  if (!project) return Fail(project.error());
  out.projectID = project->id;
  if (interfacePreview) {
    // The interface shows the project's preview, as when a user works beside an AI client.
    if (auto st = out.service->previews().PreviewStatus(); !st) return Fail(st.error());
  }
  auto free = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(free, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(free, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(free);
  auto config = out.service->mcpServer().GetMCPConfig();
  if (!config) return Fail(config.error());
  config->Enabled = true;
  config->PreferredPort = port;
  if (auto saved = out.service->mcpServer().SaveMCPConfig(*config); !saved) return Fail(saved.error());
  auto running = out.service->mcpServer().GetMCPConfig();
  if (!running || running->CurrentPort != port) return Fail("the Canvas MCP server did not start");
  out.port = port;
  out.token = running->Token;
  return out;
}

// One N MB call from a separate process (so its own buffers are not counted here).
int SendLargeCall(int port, const std::string& token, const std::string& canvasID, int megabytes) {
  const char* script = R"PY(
import http.client, json, sys
port, token, canvas, mb = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
     "Authorization": "Bearer " + token}
c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "big", "version": "1"}}}), h)
r = c.getresponse(); r.read()
h["Mcp-Session-Id"] = r.getheader("Mcp-Session-Id")
c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}), h)
c.getresponse().read()
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "bench_write",
    "arguments": {"canvasId": canvas, "path": "big.txt", "content": "x" * (mb << 20)}}})
c.request("POST", "/mcp", body, h)
r = c.getresponse(); answer = json.loads(r.read())
print(answer["result"]["content"][0]["text"])
)PY";
  proc::SpawnOptions opts;
  opts.path = "python3";
  opts.argv = {"python3", "-c", script, std::to_string(port), token, canvasID, std::to_string(megabytes)};
  opts.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(opts);
  if (!child) {
    fmt::print(stderr, "cannot start python3: {}\n", child.error().text());
    return 1;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  auto ended = child->Wait();
  const std::string want = std::to_string(static_cast<size_t>(megabytes) << 20);
  if (TrimSpace(out) != want) {
    fmt::print(stderr, "the large call was not answered with its size: {}\n", TrimSpace(out));
    return 1;
  }
  return 0;
}

int MeasureLargeCall(const std::string& base, int megabytes) {
  auto canvas = StartCanvas(base, true, true);
  if (!canvas) {
    fmt::print(stderr, "cannot start the Canvas: {}\n", canvas.error().text());
    return 1;
  }
  // Idle: the server has answered small calls (its threads and caches exist).
  Target warm{canvas->port, "/mcp", canvas->token, "get_work_context",
              fmt::format(R"({{"canvasId":"{}"}})", canvas->projectID)};
  (void)Drive(warm, 1, std::chrono::milliseconds(300));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto [idle, idlePeak] = ResidentMB();
  ResetPeakResident();
  if (SendLargeCall(canvas->port, canvas->token, canvas->projectID, megabytes) != 0) return 1;
  const double peak = ResidentMB().second;
  // The trim runs once the answer is written: wait for the size to settle.
  double after = ResidentMB().first;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double now = ResidentMB().first;
    if (now >= after - 0.5 && i >= 4) break;
    after = now;
  }
  after = ResidentMB().first;
  fmt::print("large call: {} MB body (plus JSON framing), load average {}\n", megabytes, LoadAverage());
  fmt::print("resident MB: idle {:.1f}, peak {:.1f} (+{:.1f}, {:.2f}x the body), after {:.1f} (+{:.1f})\n", idle, peak,
             peak - idle, (peak - idle) / megabytes, after, after - idle);
  (void)canvas->service->Close();
  return 0;
}

// The SDK's echo server at each session count, in this run; empty when it cannot start.
std::vector<std::pair<int, Figure>> MeasureSdkEcho(const std::vector<int>& sessionCounts,
                                                   std::chrono::milliseconds duration) {
  std::vector<std::pair<int, Figure>> out;
  proc::Child child;
  const int port = bench::StartSdkServer(child);
  if (port > 0) {
    Target echo{port, "/mcp", "", "echo", R"({"text":"hello"})"};
    for (int n : sessionCounts) {
      out.emplace_back(n, Drive(echo, n, duration));
      Print("TypeScript SDK (node) echo", n, out.back().second);
    }
  }
  bench::StopSdkServer(child);
  return out;
}

// The arguments of a tool on the seeded project: a read names a file the project holds.
std::string ToolArguments(const std::string& tool, const std::string& projectID) {
  if (tool == "read_canvas_file") return fmt::format(R"({{"canvasId":"{}","path":"index.html"}})", projectID);
  return fmt::format(R"({{"canvasId":"{}"}})", projectID);
}

// ---- The real program ----

std::pair<double, double> ResidentMBOf(pid_t pid) { return ResidentMBFrom(fmt::format("/proc/{}/status", pid)); }

void ResetPeakResidentOf(pid_t pid) {
  std::ofstream out(fmt::format("/proc/{}/clear_refs", pid));
  out << "5";
}

// A free loopback port as the kernel hands it out (the program binds it itself later).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

constexpr const char* kSeedMarker = "canvas-endpoint-seed-marker";

// The program's home: one HTML project with a few real files and the MCP server switched on,
// made by the Canvas service the program itself runs, then closed.
struct SeededHome {
  std::string projectID;
  std::string token;
  int port = 0;
};

Result<SeededHome> SeedHome(const std::string& home) {
  auto made = canvas::NewCanvasService(home + "/.quar-nel", nullptr);
  if (!made) return Fail(made.error());
  std::unique_ptr<canvas::CanvasService> service = std::move(*made);
  SeededHome out;
  auto project = service->creation().CreateWebProject("html", {});
  if (!project) return Fail(project.error());
  out.projectID = project->id;
  std::string root = !project->rootPath.empty() ? project->rootPath : project->managedRootPath;
  if (root.empty()) return Fail("the seeded project has no folder");
  // A page, a style sheet, a script and a folder of notes: what a small site holds.
  std::string page = "<!doctype html><html><head><title>seed</title><link rel=\"stylesheet\" href=\"style.css\">"
                     "</head><body><main id=\"app\"><!-- " + std::string(kSeedMarker) + " --></main>";
  for (int i = 0; i < 200; ++i) page += fmt::format("<section><h2>Part {}</h2><p>Text of part {}.</p></section>", i, i);
  page += "<script src=\"app.js\"></script></body></html>\n";
  if (auto st = WriteFileAtomic(root + "/index.html", page, 0644); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(root + "/style.css", "body{font-family:sans-serif}\n", 0644); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(root + "/app.js", "document.title='seed';\n", 0644); !st) return Fail(st.error());
  ::mkdir((root + "/notes").c_str(), 0755);
  for (int i = 0; i < 20; ++i) {
    if (auto st = WriteFileAtomic(fmt::format("{}/notes/note-{}.md", root, i), fmt::format("# Note {}\n", i), 0644); !st) {
      return Fail(st.error());
    }
  }
  out.port = FreePort();
  auto config = service->mcpServer().GetMCPConfig();
  if (!config) return Fail(config.error());
  config->Enabled = true;
  config->PreferredPort = out.port;
  if (auto saved = service->mcpServer().SaveMCPConfig(*config); !saved) return Fail(saved.error());
  auto running = service->mcpServer().GetMCPConfig();
  if (!running) return Fail(running.error());
  out.token = running->Token;
  if (auto st = service->Close(); !st) return Fail(st.error());
  return out;
}

// The program started with --headless in the seeded home; stopped with SIGTERM on destruction.
class RunningProgram {
 public:
  ~RunningProgram() { Stop(); }

  Status Start(const std::string& program, const std::string& home, int port) {
    proc::SpawnOptions opts;
    opts.path = program;
    opts.argv = {program, "--headless"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (kv.starts_with("HOME=") || kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
          kv.starts_with("XDG_")) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + home);
    opts.env = env;
    opts.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(opts);
    if (!child) return Fail(child.error());
    child_ = std::move(*child);
    // The interface address, then the Canvas MCP line.
    const std::string want = fmt::format("Canvas MCP server: http://127.0.0.1:{}/mcp", port);
    std::string buffered;
    const auto deadline = Steady::now() + std::chrono::seconds(120);
    for (;;) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        const std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (line == want) return Ok();
        if (line.starts_with("Canvas MCP server:")) return Fail("the program's MCP server: " + line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
      if (left <= 0) return Fail("the program printed no Canvas MCP line");
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return Fail("the program ended before its Canvas MCP server ran");
      buffered.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid() const { return child_.pid(); }

  void Stop() {
    if (child_.pid() <= 0 || child_.waited()) return;
    ::kill(child_.pid(), SIGTERM);
    auto ended = child_.WaitFor(std::chrono::seconds(30));
    if (!ended || !*ended) {
      ::kill(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }

 private:
  proc::Child child_;
};

// One write_canvas_file of `megabytes` MB from a separate client process; its time in seconds,
// or a negative number when it failed.
double SendWrite(int port, const std::string& token, const std::string& canvasID, const std::string& path,
                 int megabytes) {
  const char* script = R"PY(
import http.client, json, sys, time
port, token, canvas, path, mb = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
h = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream",
     "Authorization": "Bearer " + token}
c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {
    "protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "big", "version": "1"}}}), h)
r = c.getresponse(); r.read()
h["Mcp-Session-Id"] = r.getheader("Mcp-Session-Id")
h["MCP-Protocol-Version"] = "2025-06-18"
c.request("POST", "/mcp", json.dumps({"jsonrpc": "2.0", "method": "notifications/initialized"}), h)
c.getresponse().read()
line = ("x" * 127) + "\n"
text = line * ((mb << 20) // len(line))
body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "write_canvas_file",
    "arguments": {"canvasId": canvas, "path": path, "content": text}}})
start = time.monotonic()
c.request("POST", "/mcp", body, h)
r = c.getresponse(); raw = r.read()
took = time.monotonic() - start
answer = json.loads(raw)
if r.status != 200 or "result" not in answer or answer["result"].get("isError"):
    print("failed", raw[:400].decode("utf-8", "replace"), file=sys.stderr)
    sys.exit(1)
print(took)
)PY";
  proc::SpawnOptions opts;
  opts.path = "python3";
  opts.argv = {"python3", "-c", script, std::to_string(port), token, canvasID, path, std::to_string(megabytes)};
  opts.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(opts);
  if (!child) {
    fmt::print(stderr, "cannot start python3: {}\n", child.error().text());
    return -1;
  }
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  auto ended = child->Wait();
  if (!ended || !ended->Success()) return -1;
  return std::atof(TrimSpace(out).c_str());
}

// The bytes the write client sends as the file's text: 127 "x" and a line break, repeated.
std::string WriteText(int megabytes) {
  const std::string line = std::string(127, 'x') + "\n";
  const size_t lines = (static_cast<size_t>(megabytes) << 20) / line.size();
  std::string text;
  text.reserve(lines * line.size());
  for (size_t i = 0; i < lines; ++i) text += line;
  return text;
}

// The time `dd conv=fsync` takes to copy `from` to `to` (1 MiB blocks), in seconds, or a
// negative number when it failed; `to` is removed afterwards.
double DdSeconds(const std::string& from, const std::string& to) {
  proc::SpawnOptions opts;
  opts.path = "dd";
  opts.argv = {"dd", "if=" + from, "of=" + to, "bs=1M", "conv=fsync", "status=none"};
  opts.stderr_mode = proc::Stdio::kInherit;
  const auto start = Steady::now();
  auto child = proc::Spawn(opts);
  if (!child) {
    fmt::print(stderr, "cannot start dd: {}\n", child.error().text());
    return -1;
  }
  auto ended = child->Wait();
  const double took = std::chrono::duration<double>(Steady::now() - start).count();
  ::unlink(to.c_str());
  return ended && ended->Success() ? took : -1;
}

// The project's state file below the program's home ("project_state/<id>.json"), or "".
std::string ProjectStateFile(const std::string& home, const std::string& projectID) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& p = it->path();
    if (p.filename() == projectID + ".json" && p.parent_path().filename() == "project_state") return p.string();
  }
  return "";
}

int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int MeasureProgram(const std::string& home, const std::string& program, const std::vector<int>& sessionCounts,
                   std::chrono::milliseconds duration, const std::vector<int>& writeSizes, const std::string& onlyTool,
                   bool sdk) {
  auto seeded = SeedHome(home);
  if (!seeded) {
    fmt::print(stderr, "cannot seed the program's home: {}\n", seeded.error().text());
    return 1;
  }
  RunningProgram running;
  if (auto st = running.Start(program, home, seeded->port); !st) {
    fmt::print(stderr, "cannot start {}: {}\n", program, st.error().text());
    return 1;
  }
  fmt::print("real program: {} --headless (pid {}), MCP on 127.0.0.1:{}, no interface page\n", program,
             running.pid(), seeded->port);
  fmt::print("load average at start: {} ({} processors)\n", LoadAverage(), std::thread::hardware_concurrency());
  fmt::print("{:<34} {:>8} {:>10} {:>9} {:>9} {:>9} {:>11}\n", "tool", "sessions", "calls/s", "p50 ms", "p99 ms",
             "failures", "server µs/call");
  std::fflush(stdout);  // the program's pid and port, for a profiler started beside the run
  const std::string id = seeded->projectID;
  struct ToolCase {
    std::string name;
    std::string args;
  };
  std::vector<ToolCase> cases;
  for (const char* name : {"get_work_context", "read_canvas_file", "get_canvas_file_tree"}) {
    cases.push_back({name, ToolArguments(name, id)});
  }
  int64_t failures = 0;
  // Each tool's figures by session count, for the comparison after the SDK's run.
  std::vector<std::pair<std::string, std::vector<std::pair<int, Figure>>>> measured;
  auto run = [&](const ToolCase& c, const std::string& label) {
    Target target{seeded->port, "/mcp", seeded->token, c.name, c.args};
    std::vector<std::pair<int, Figure>> figures;
    for (int n : sessionCounts) {
      // The server's CPU time over every call of the run (warm-up included), per call.
      const double cpuBefore = CpuMicrosOf(running.pid());
      const Figure f = Drive(target, n, duration);
      const double cpu = CpuMicrosOf(running.pid()) - cpuBefore;
      failures += f.failures + (f.calls == 0 ? 1 : 0);
      Print(label, n, f, f.all_calls > 0 ? cpu / static_cast<double>(f.all_calls) : 0);
      figures.emplace_back(n, f);
    }
    return figures;
  };
  for (const auto& c : cases) {
    if (onlyTool.empty() || c.name == onlyTool) measured.emplace_back(c.name, run(c, c.name));
  }
  if (sdk) {
    // The peer: the SDK's own server with an echo tool, the same clients and session counts.
    const auto echo = MeasureSdkEcho(sessionCounts, duration);
    if (echo.empty()) {
      fmt::print(stderr, "the SDK's echo server did not run: no peer figure\n");
      ++failures;
    }
    for (const auto& [n, f] : echo) failures += f.failures + (f.calls == 0 ? 1 : 0);
    const int most = *std::max_element(sessionCounts.begin(), sessionCounts.end());
    auto at = [](const std::vector<std::pair<int, Figure>>& figures, int n) -> const Figure* {
      for (const auto& [count, f] : figures) {
        if (count == n) return &f;
      }
      return nullptr;
    };
    const Figure* echoMost = at(echo, most);
    for (const auto& [tool, figures] : measured) {
      const Figure* top = at(figures, most);
      const Figure* eight = at(figures, 8);
      if (top == nullptr) continue;
      fmt::print("{} at {} sessions: {:.0f} calls/s", tool, most, top->calls_per_second);
      if (eight != nullptr && most != 8) {
        fmt::print(", {:.2f}x its 8-session figure (p99 at 8 sessions {:.3f} ms)",
                   top->calls_per_second / std::max(eight->calls_per_second, 1e-9), eight->p99_ms);
      }
      if (echoMost != nullptr) {
        fmt::print(", {:.2f}x the SDK echo server's {:.0f}", top->calls_per_second /
                   std::max(echoMost->calls_per_second, 1e-9), echoMost->calls_per_second);
      }
      fmt::print("\n");
    }
  }

  for (int mb : writeSizes) {
    // The peer copies the same bytes with dd conv=fsync, in the same run; the text is put in
    // a file first (not timed).
    const std::string source = fmt::format("{}/dd-source-{}mb.txt", home, mb);
    if (auto st = WriteFileAtomic(source, WriteText(mb), 0600); !st) {
      fmt::print(stderr, "cannot write the dd source: {}\n", st.error().text());
      ++failures;
      continue;
    }
    const std::string statePath = ProjectStateFile(home, id);
    const std::string path = fmt::format("big-{}mb.txt", mb);
    for (const char* label : {"write_canvas_file", "overwrite"}) {
      const auto [idle, idlePeak] = ResidentMBOf(running.pid());
      ResetPeakResidentOf(running.pid());
      const double took = SendWrite(seeded->port, seeded->token, id, path, mb);
      const double peak = ResidentMBOf(running.pid()).second;
      if (took < 0) {
        fmt::print("{} {} MB: FAILED\n", label, mb);
        ++failures;
        continue;
      }
      const double ddFile = DdSeconds(source, home + "/dd-target.txt");
      const int64_t stateBytes = statePath.empty() ? -1 : FileSize(statePath);
      const double ddState = stateBytes < 0 ? -1 : DdSeconds(statePath, home + "/dd-state.json");
      if (ddFile < 0 || ddState < 0) {
        fmt::print("{} {} MB: dd FAILED (state file {})\n", label, mb, statePath.empty() ? "not found" : statePath);
        ++failures;
        continue;
      }
      fmt::print("{} {} MB: {:.3f} s; dd conv=fsync of the same bytes {:.3f} s ({:.1f}x), + dd of the {:.1f} MB "
                 "project state file {:.3f} s ({:.2f}x the two); server resident MB before {:.1f}, peak {:.1f} "
                 "(+{:.1f}, {:.2f}x the payload); load average {}\n",
                 label, mb, took, ddFile, took / std::max(ddFile, 1e-6), static_cast<double>(stateBytes) / (1 << 20),
                 ddState, took / std::max(ddFile + ddState, 1e-6), idle, peak, peak - idle, (peak - idle) / mb,
                 LoadAverage());
    }
    ::unlink(source.c_str());
    run(cases[1], fmt::format("read_canvas_file (+{} MB file)", mb));
  }
  fmt::print("load average at end: {}\n", LoadAverage());
  running.Stop();
  if (failures > 0) {
    fmt::print(stderr, "{} failed calls: the run does not count\n", failures);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::vector<int> session_counts = {1, 8, 32};
  std::string tool = "get_work_context";
  bool toolGiven = false;
  bool sdk = true;
  bool interfacePreview = true;
  int largeCallMB = 0;
  std::string program;
  std::vector<int> writeSizes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sessions" && i + 1 < argc) {
      session_counts.clear();
      for (const auto& s : Split(argv[++i], ",")) session_counts.push_back(std::max(1, std::atoi(s.c_str())));
    } else if (a == "--tool" && i + 1 < argc) {
      tool = argv[++i];
      toolGiven = true;
    } else if (a == "--no-sdk") {
      sdk = false;
    } else if (a == "--no-interface-preview") {
      interfacePreview = false;
    } else if (a == "--program") {
      program = QUARNEL_BINARY_DIR "/src/app/quarnel";
      if (i + 1 < argc && argv[i + 1][0] != '-') program = argv[++i];
    } else if (a == "--write-mb" && i + 1 < argc) {
      for (const auto& s : Split(argv[++i], ",")) writeSizes.push_back(std::max(1, std::atoi(s.c_str())));
    } else if (a == "--large-call-mb" && i + 1 < argc) {
      largeCallMB = std::max(1, std::atoi(argv[++i]));
    } else {
      fmt::print(stderr,
                 "usage: canvas_endpoint [--seconds N] [--sessions 1,8,32] [--tool NAME] [--no-sdk] "
                 "[--no-interface-preview] [--large-call-mb N] [--program [PATH]] [--write-mb 5,50]\n");
      return 2;
    }
  }
  // Everything the Canvas keeps goes into a folder of its own.
  char tmpl[] = "/tmp/canvas-endpoint-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) return 1;
  ::setenv("HOME", dir, 1);
  const std::string base = std::string(dir) + "/base";
  int rc = 0;
  if (!program.empty()) {
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(var);
    rc = MeasureProgram(dir, program, session_counts, std::chrono::seconds(seconds), writeSizes,
                        toolGiven ? tool : std::string(), sdk);
  } else if (largeCallMB > 0) {
    rc = MeasureLargeCall(base, largeCallMB);
  } else {
    const auto duration = std::chrono::seconds(seconds);
    fmt::print("load average at start: {} ({} processors)\n", LoadAverage(), std::thread::hardware_concurrency());
    fmt::print("{:<34} {:>8} {:>10} {:>9} {:>9} {:>9}\n", "server", "sessions", "calls/s", "p50 ms", "p99 ms",
               "failures");
    auto canvas = StartCanvas(base, interfacePreview, false);
    if (!canvas) {
      fmt::print(stderr, "cannot start the Canvas: {}\n", canvas.error().text());
      return 1;
    }
    Target target{canvas->port, "/mcp", canvas->token, tool, ToolArguments(tool, canvas->projectID)};
    int64_t failures = 0;
    for (int n : session_counts) {
      const Figure f = Drive(target, n, duration);
      failures += f.failures + (f.calls == 0 ? 1 : 0);
      Print("Canvas /mcp " + tool, n, f);
    }
    (void)canvas->service->Close();

    if (sdk) {
      for (const auto& [n, f] : MeasureSdkEcho(session_counts, duration)) failures += f.failures;
    }
    fmt::print("load average at end: {}\n", LoadAverage());
    if (failures > 0) {
      fmt::print(stderr, "{} failed calls: the run does not count\n", failures);
      rc = 1;
    }
  }
  std::string cleanup = std::string("rm -rf ") + dir;
  (void)std::system(cleanup.c_str());
  return rc;
}

// Tool-call round trips per second over loopback: this project's MCP server and the
// TypeScript SDK's own streamable HTTP server (stateful, JSON responses), each with an echo
// tool of the same shape, driven by 1 and by 32 concurrent sessions. Each session is one
// thread with one kept-alive connection that calls tools/call back to back.
//
//   mcp_roundtrip [--seconds N] [--sessions 1,32] [--no-sdk]
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

#include "base/json.h"
#include "base/net/http_server.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "mcp/server.h"
#include "mcp/streamable_http.h"
#include "sdk_server.h"

namespace {

using namespace quarnel;
using Steady = std::chrono::steady_clock;

// One session's connection: a reused curl handle (so the connection is kept alive).
class Session {
 public:
  // The handle keeps this object's address for both callbacks, so a Session must stay where it was
  // built; Drive makes it a local of its thread. NOSIGNAL matters because many threads use libcurl
  // at once, and the 20 s limit turns a hung server into a failed call.
  explicit Session(std::string url) : url_(std::move(url)), curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Session::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Session::OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  }
  // libcurl doesn't take ownership of a header list, so it is freed here, separately from the
  // handle.
  ~Session() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }

  // Initialize and the initialized notification; false on failure.
  bool Open() {
    // The headers are set twice: here without a session id, and again once the initialize response
    // has delivered one through OnHeader. Without the second call the notification and later tool
    // calls would carry no id.
    SetHeaders();
    const std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                             R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    // A 200 without a session id also counts as failure, since the session is meant to be
    // stateful.
    if (Post(init) != 200 || session_id_.empty()) return false;
    SetHeaders();
    return Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") == 202;
  }

  // One echo call; true when answered with the echoed text.
  bool Call(int64_t id) {
    // Doubled braces are fmt's escape for literal ones. The id goes into the text too, so
    // consecutive calls expect different answers.
    const std::string body = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"hello {}"}}}}}})",
        id, id);
    if (Post(body) != 200) return false;
    // The second search turns down a JSON-RPC error that arrives with status 200 and happens to
    // quote the text.
    return body_.find(fmt::format("hello {}", id)) != std::string::npos && body_.find("\"result\"") != std::string::npos;
  }

 private:
  // libcurl may deliver one body in several pieces, hence the append; Post clears the buffer
  // before each request. Returning any other count than the one received would abort the transfer.
  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    static_cast<Session*>(self)->body_.append(data, size * n);
    return size * n;
  }
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    std::string_view line(data, size * n);
    // Called once per header line. The name with its colon is 15 characters long, and it is
    // compared without regard to case because HTTP header names are case-insensitive.
    if (line.size() > 15 && EqualFold(line.substr(0, 15), "mcp-session-id:")) {
      static_cast<Session*>(self)->session_id_ = TrimSpace(line.substr(15));
    }
    return size * n;
  }
  // Rebuilds the whole list. The handle still points at the freed list until the setopt at the
  // end, so no request may run in between.
  void SetHeaders() {
    if (headers_ != nullptr) curl_slist_free_all(headers_);
    headers_ = nullptr;
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept: application/json, text/event-stream");
    // A name with nothing after the colon makes libcurl drop that header, so it won't announce a
    // larger body and wait for a 100 Continue.
    headers_ = curl_slist_append(headers_, "Expect:");
    if (!session_id_.empty()) {
      headers_ = curl_slist_append(headers_, ("Mcp-Session-Id: " + session_id_).c_str());
      headers_ = curl_slist_append(headers_, "MCP-Protocol-Version: 2025-06-18");
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
  }
  // Returns the HTTP status, or -1 when the transfer itself failed, which matches no status the
  // callers compare with. POSTFIELDS isn't copied, so body has to live until curl_easy_perform
  // returns, as it does here.
  long Post(const std::string& body) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(curl_) != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  std::string url_;
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
  std::string session_id_;
};

// Calls holds successes within the measured window only; failures also includes sessions that
// could not be opened.
struct Figure {
  double calls_per_second = 0;
  double mean_ms = 0;
  int64_t calls = 0;
  int64_t failures = 0;
};

// Runs `sessions` sessions against the URL for the given time (after a short warm-up).
Figure Drive(const std::string& url, int sessions, std::chrono::milliseconds duration) {
  constexpr auto kWarmUp = std::chrono::milliseconds(500);
  constexpr int64_t kMaxCallsPerSession = 5'000'000;  // a bound besides the time
  std::atomic<int64_t> calls{0}, failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Plain variables shared with the threads: they are written before go is set and read only after
  // a thread has seen go, and that atomic makes the values visible.
  Steady::time_point measure_from, measure_to;
  std::vector<std::thread> threads;
  for (int i = 0; i < sessions; ++i) {
    threads.emplace_back([&] {
      Session s(url);
      const bool opened = s.Open();
      if (!opened) failures++;
      // Raised even when opening failed; otherwise the main thread would wait for this session
      // forever.
      ready++;
      while (!go) std::this_thread::yield();
      if (!opened) return;
      int64_t id = 1;
      for (; id <= kMaxCallsPerSession; ++id) {
        const auto now = Steady::now();
        if (now >= measure_to) break;
        const bool ok = s.Call(id);
        // A call is judged by when it ends: one begun in the warm-up but finished after it counts,
        // while a failure inside the warm-up doesn't.
        if (Steady::now() < measure_from) continue;  // warm-up
        if (ok) {
          calls++;
        } else {
          failures++;
        }
      }
    });
  }
  while (ready < sessions) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set only once every session is open, so connecting and initializing stay out of the figure.
  // With 3 seconds, the window runs from 0.5 s to 3.5 s from now.
  measure_from = Steady::now() + kWarmUp;
  measure_to = measure_from + duration;
  go = true;
  for (auto& t : threads) t.join();
  Figure f;
  const double secs = std::chrono::duration<double>(duration).count();
  f.calls = calls;
  f.failures = failures;
  f.calls_per_second = calls / secs;
  // Each session calls back to back, so sessions times seconds is the total time spent in calls.
  // With 32 sessions, 3 s and 48,000 calls that is 96,000 ms / 48,000 = 2 ms a call, at 16,000
  // calls per second.
  f.mean_ms = calls > 0 ? 1000.0 * secs * sessions / calls : 0;
  return f;
}

std::shared_ptr<mcp::Server> EchoServer() {
  mcp::ServerOptions opts;
  opts.info = {"quarnel-bench", "", "1.0.0"};
  auto server = std::make_shared<mcp::Server>(opts);
  mcp::Tool echo;
  echo.name = "echo";
  echo.description = "Answers with its text";
  echo.input_schema = json::parse(R"({"type":"object","properties":{"text":{"type":"string","description":"what to echo"}},
                                      "required":["text"],"additionalProperties":false})");
  // The at() lookup throws when the key is absent; the schema above declares text as required.
  echo.handler = [](mcp::ToolCallContext&, const json& args) -> Result<mcp::ToolResult> {
    return mcp::ToolResult::Text(args.at("text").get<std::string>());
  };
  if (!server->AddTool(std::move(echo))) std::abort();
  return server;
}

// The column widths repeat those of the heading printed in main and must change together with
// them. The flush shows each row as soon as its run ends, even through a pipe.
void Print(const std::string& name, int sessions, const Figure& f) {
  fmt::print("{:<28} {:>8} {:>12.0f} {:>10.3f} {:>10}\n", name, sessions, f.calls_per_second, f.mean_ms, f.failures);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  std::vector<int> session_counts = {1, 32};
  bool sdk = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sessions" && i + 1 < argc) {
      // A given list replaces the default 1 and 32. Entries that are no number or below 1 become
      // 1.
      session_counts.clear();
      for (const auto& s : Split(argv[++i], ",")) session_counts.push_back(std::max(1, std::atoi(s.c_str())));
    } else if (a == "--no-sdk") {
      sdk = false;
    } else {
      // Also reached when --seconds or --sessions comes last without a value.
      fmt::print(stderr, "usage: mcp_roundtrip [--seconds N] [--sessions 1,32] [--no-sdk]\n");
      return 2;
    }
  }
  // Done before any session thread exists, as libcurl's global setup should not race with other
  // use of it; the matching cleanup comes after all threads are joined.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto duration = std::chrono::seconds(seconds);
  fmt::print("{:<28} {:>8} {:>12} {:>10} {:>10}\n", "server", "sessions", "calls/s", "mean ms", "failures");

  {
    // This block closes its server before the SDK's one starts, so the two don't compete for the
    // processor while measured.
    auto server = EchoServer();
    mcp::StreamableHttpHandler handler(server);
    net::Router router;
    router.Handle("/mcp", handler.AsHandler());
    auto http = net::HttpServer::Listen(net::HttpServerOptions{}, router.AsHandler());
    if (!http) {
      fmt::print(stderr, "cannot listen: {}\n", http.error().text());
      return 1;
    }
    (*http)->Start();
    for (int n : session_counts) Print("quarnel C++ (this library)", n, Drive((*http)->BaseURL() + "/mcp", n, duration));
    (*http)->Close();
    // Closed after the HTTP listener that feeds it requests.
    server->Close();
  }

  if (sdk) {
    proc::Child child;
    const int port = bench::StartSdkServer(child);
    // Without a usable port the SDK rows are left out and the benchmark still ends normally; the
    // stop call below runs in either case.
    if (port > 0) {
      const std::string url = fmt::format("http://127.0.0.1:{}/mcp", port);
      for (int n : session_counts) Print("TypeScript SDK (node)", n, Drive(url, n, duration));
    }
    bench::StopSdkServer(child);
  }
  curl_global_cleanup();
  return 0;
}

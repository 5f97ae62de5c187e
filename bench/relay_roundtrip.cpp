// One tools/call through the hosted relay's two routes against the same call made directly on
// the local Canvas MCP server: the program's real relay runtime (an App over a real engine, a
// Canvas project, the local MCP server, the agent with its WebSocket channels and its REST
// pull) against the relay stand-in of the relay tests (Node, a real child process on
// loopback). The stand-in times each relayed round trip from the moment it hands the request
// over (a frame on the primary channel, or the answer to a held pull) to the moment the
// response comes back (a response frame, or the respond call); the direct call is timed here
// around one HTTP request with the same client the replay uses. Calls run one after another;
// a call that does not answer 200 with a result fails the run.
//
//   relay_roundtrip [calls per route, default 300]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "engine/engine.h"
#include "relay/agent.h"
#include "relay/relay.h"

using namespace quarnel;
using Steady = std::chrono::steady_clock;

namespace {

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"relay-bench","version":"1"}}})";

// The id is spliced in as a bare JSON number. Each route counts from its own base, so with 300
// calls the ids are 100 to 399 direct, 1000 to 1299 over WebSocket and 5000 to 5299 over the pull.
std::string toolCall(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_work_context","arguments":{}}})";
}

// The zeroed address asks for port 0, so the kernel picks an unused loopback port and getsockname
// reads it back. The socket is closed again so that the server can bind that number. Returns 0
// when bind or getsockname fails.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The relay stand-in: started as a child, stopped with its process group.
struct Stand {
  // Stays -1 until startStand has a child. The destructor must skip that value, because waitpid
  // with -1 would wait for any child of this process.
  pid_t pid = -1;
  int port = 0;
  ~Stand() {
    if (pid <= 0) return;
    proc::SignalGroup(pid, SIGKILL);
    int st = 0;
    // Reaps the killed child. Only an interrupted wait is tried again; any other error ends the
    // loop.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  Result<net::ClientResponse> call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.body = body;
    req.no_proxy = true;
    req.timeout = std::chrono::milliseconds(120000);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    return net::DoRequest(req);
  }
};

// Returns an empty string on success, otherwise the reason as text for the caller to print.
std::string startStand(Stand& stand) {
  auto node = LookPath("node");
  if (!node) return "node is not installed";
  proc::SpawnOptions so;
  so.path = *node;
  so.argv = {"node", std::string(QUARNEL_SOURCE_DIR) + "/tests/relay/fake_relay.mjs"};
  so.stdout_mode = proc::Stdio::kPipe;
  so.stderr_mode = proc::Stdio::kInherit;
  auto child = proc::Spawn(so);
  if (!child) return child.error().text();
  // Stored before the port is read, so that the destructor also stops a child that started but
  // never printed its port.
  stand.pid = child->pid();
  const int fd = child->ReleaseStdout();
  std::string out;
  // The line may arrive in pieces, so reading goes on until a newline. The 60 seconds apply to
  // each poll, not to the whole wait; a timeout or the end of the output leaves the loop with what
  // has arrived.
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // rfind from position 0 is a prefix test. For "PORT 43211" and a newline, atoi starts after the
  // five prefix characters, stops at the newline and gives 43211.
  if (out.rfind("PORT ", 0) != 0) return "the relay stand-in did not start: " + out;
  stand.port = std::atoi(out.c_str() + 5);
  return "";
}

// Each value is a one-element list, the name → [values] shape that sessionOf also reads. The
// session header is left out while there is no session, as on initialize.
json relayHeaders(const std::string& session) {
  json h = {{"Content-Type", {"application/json"}},
            {"Accept", {"application/json, text/event-stream"}},
            {relay::kOfficialMCPValidatedHeader, {"1"}}};
  if (!session.empty()) h["Mcp-Session-Id"] = {session};
  return h;
}

// The session id among headers given as name → [values] or name → value.
std::string sessionOf(const json& headers) {
  if (!headers.is_object()) return "";
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    // Header names are compared in lower case because HTTP does not distinguish case in them.
    if (ToLower(it.key()) != "mcp-session-id") continue;
    if (it->is_array() && !it->empty() && (*it)[0].is_string()) return (*it)[0];
    if (it->is_string()) return *it;
  }
  return "";
}

// A JSON-RPC error carries "error" instead of "result", while a tool that failed still has a
// result, marked isError, so both are tested. Searching the text rather than parsing it also works
// when the answer comes as an event stream, which the Accept header allows.
bool answered(int status, const std::string& body) {
  return status == 200 && body.find("\"result\"") != std::string::npos && body.find("\"isError\":true") == std::string::npos;
}

// Times and errors are counted apart: a call that came back with a bad answer adds to both, while
// a relayed call without a round trip adds only an error.
struct Figures {
  std::vector<double> ms;
  int errors = 0;
  std::string firstError;  // the first failed answer, shown under the figures
  void fail(std::string what) {
    if (errors++ == 0) firstError = std::move(what);
  }
  void print(const char* name) const {
    // Sorts a copy, so the samples keep the order of the calls.
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    // Takes the sample at index q * n, rounded down and capped at the last one. With 10 samples
    // the median is index 5, and p90 and p99 are both index 9.
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
    std::printf("%-34s %4zu calls, %d errors: median %.2f ms, p90 %.2f ms, p99 %.2f ms\n", name, v.size(), errors, at(0.5),
                at(0.9), at(0.99));
    if (!firstError.empty()) std::printf("  first failure: %s\n", firstError.substr(0, 600).c_str());
  }
  // Picks the same element as at(0.5) in print: index 150 of 300. Zero stands for no samples,
  // which the ratio at the end of main relies on.
  double median() const {
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  }
};

// The condition is tested at least once and then about every 20 ms. The deadline is checked only
// between tests, so a slow test can run past it.
bool waitFor(const std::function<bool()>& done) {
  const auto until = Steady::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 1, so each route makes at least one
  // call.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  // A writable array, because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/relay-roundtrip-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return 1;
  const std::string work = templ;
  Stand stand;
  if (auto why = startStand(stand); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(stand.port);
  // HOME and the data folder move into the scratch folder, so the run does not use the user's own.
  setenv("HOME", (work + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (work + "/data").c_str(), 1);
  setenv("QUARNEL_OFFICIAL_MCP_API_BASE_URL", base.c_str(), 1);
  setenv("QUARNEL_OFFICIAL_MCP_WS_PRIMARY_BASE_URL", base.c_str(), 1);
  setenv("QUARNEL_OFFICIAL_MCP_WS_SECONDARY_BASE_URL", base.c_str(), 1);
  setenv("QUARNEL_ACCOUNT_TOKEN", "acct", 1);
  // An inherited value would switch off the channels that the WebSocket section waits for.
  unsetenv("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED");
  std::filesystem::create_directories(work + "/base/canvas");
  // The Canvas MCP server stays off until the relay is switched on (never on the default port).
  if (FILE* f = std::fopen((work + "/base/canvas/state.json").c_str(), "w")) {
    std::fputs(R"({"schemaVersion":2,"config":{"enabled":false}})", f);
    std::fclose(f);
  }

  // The block below ends the app's life before its scratch folder is removed.
  int rc = 0;
  {
    const std::string engineBase = work + "/base";
    auto app = app::NewApp("", {}, app::AppOptions{[engineBase](std::string, EventSink* sink) {
                             return engine::New(engineBase, sink);
                           }});
    auto ops = app->Bindings();
    // Calls a bound operation by name with a JSON array of positional arguments. An unknown name
    // becomes an error result instead of a dereference of end().
    auto op = [&](const std::string& name, json args = json::array()) -> Result<json> {
      auto it = ops.find(name);
      if (it == ops.end()) return Fail("no operation " + name);
      return it->second(args);
    };
    auto fail = [&](const std::string& what, const Error& e) {
      std::fprintf(stderr, "%s: %s\n", what.c_str(), e.text().c_str());
      app->shutdown();
      return 1;
    };
    if (auto r = op("CanvasCreateQNAppProject"); !r) return fail("project", r.error());
    auto config = op("CanvasGetMCPConfig");
    if (!config) return fail("config", config.error());
    json c = *config;
    // Only the port changes in the copy, so the other settings are saved back as they were read.
    c["preferredPort"] = freePort();
    if (auto r = op("CanvasSaveMCPConfig", json::array({c})); !r) return fail("save config", r.error());
    if (auto r = op("CanvasEnableOfficialMCP", json::array({"chatgpt"})); !r) return fail("enable", r.error());

    // Read after saving and enabling, so that the port and token belong to the server now in use.
    const canvas::CanvasBootstrap bootstrap = app->officialMCP().currentBootstrap();
    const int port = relay::officialMCPLocalPort(bootstrap.mcpConfig);
    const std::string token = TrimSpace(bootstrap.mcpConfig.Token);

    // The direct call: the local server on loopback with its bearer token.
    Figures direct;
    {
      std::string session;
      // Holds session by reference: the initialize goes out without the header, and every later
      // call carries the id assigned below.
      auto post = [&](const std::string& body) {
        net::ClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
        req.no_proxy = true;
        req.body = body;
        req.headers.Set("Content-Type", "application/json");
        req.headers.Set("Accept", "application/json, text/event-stream");
        req.headers.Set("Authorization", "Bearer " + token);
        if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
        return net::DoRequest(req);
      };
      auto init = post(kInitialize);
      if (!init || init->status != 200) {
        std::fprintf(stderr, "direct initialize failed: %s\n",
                     init ? (std::to_string(init->status) + " " + init->body).c_str() : init.error().text().c_str());
        app->shutdown();
        return 1;
      }
      session = init->headers.Get("Mcp-Session-Id");
      for (int i = 0; i < calls; ++i) {
        const auto t = Steady::now();
        auto r = post(toolCall(100 + i));
        // Taken before the answer is checked, so a failed call's time is in the figures too.
        direct.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
        if (!r) {
          direct.fail(r.error().text());
        } else if (!answered(r->status, r->body)) {
          direct.fail(std::to_string(r->status) + " " + r->body);
        }
      }
    }

    auto agent = app->officialMCPAgent();
    // Over the primary WebSocket channel.
    Figures ws;
    {
      agent->Start();
      const bool up = waitFor([&] {
        auto r = stand.call("GET", "/__fake/ws/events");
        int hellos = 0;
        if (r) {
          for (const json& e : ParseJSON(r->body).value_or(json::array())) {
            if (e.value("type", "") == "frame" && e["header"].value("type", "") == "hello") ++hellos;
          }
        }
        // The hellos are counted afresh from the whole event list at each try. A failed or
        // unreadable answer counts as none and is simply tried again.
        return hellos >= 2;
      });
      if (!up) {
        std::fprintf(stderr, "the relay channels did not open\n");
        agent->Stop();
        app->shutdown();
        return 1;
      }
      // Any failure gives an empty object, so a missing elapsedMs is how the loop below recognizes
      // a call that never came back.
      auto roundTrip = [&](const std::string& id, const std::string& body, const std::string& session) {
        json cmd = {{"channel", "primary"},
                    {"header", {{"type", "request"}, {"requestId", id}, {"method", "POST"}, {"path", "/mcp"},
                                {"headers", relayHeaders(session)}}},
                    {"body", body}};
        auto r = stand.call("POST", "/__fake/ws/roundtrip", EncodeJSON(cmd));
        return r && r->status == 200 ? ParseJSON(r->body).value_or(json::object()) : json::object();
      };
      const json init = roundTrip("ws-init", kInitialize, "");
      const std::string session = sessionOf(init.value("header", json::object()).value("headers", json::object()));
      for (int i = 0; i < calls; ++i) {
        const json r = roundTrip("ws-" + std::to_string(i), toolCall(1000 + i), session);
        if (!r.contains("elapsedMs")) {
          ws.fail("no round trip: " + EncodeJSON(r));
          continue;
        }
        ws.ms.push_back(r.value("elapsedMs", 0.0));
        if (!answered(r["header"].value("statusCode", 0), r.value("body", ""))) ws.fail(EncodeJSON(r));
      }
      agent->Stop();
    }

    // Through the REST pull, the channels off.
    Figures pull;
    {
      // Set between Stop and Start, so that the restarted agent finds the channels disabled and
      // falls to the pull.
      setenv("QUARNEL_OFFICIAL_MCP_WS_V2_DISABLED", "1", 1);
      agent->Start();
      // Keeps the contract of the WebSocket round trip, an empty object on failure, but the body
      // travels as Base64 inside the request record.
      auto roundTrip = [&](const std::string& id, const std::string& body, const std::string& session) {
        json q = {{"request",
                   {{"id", id}, {"method", "POST"}, {"path", "/mcp"}, {"headers", relayHeaders(session)},
                    {"body", Base64Encode(body)}}}};
        auto r = stand.call("POST", "/__fake/pull/roundtrip", EncodeJSON(q));
        return r && r->status == 200 ? ParseJSON(r->body).value_or(json::object()) : json::object();
      };
      const json init = roundTrip("pull-init", kInitialize, "");
      const json record = init.value("record", json::object());
      std::string session = sessionOf(record.value("headers", json::object()));
      for (int i = 0; i < calls; ++i) {
        const json r = roundTrip("pull-" + std::to_string(i), toolCall(5000 + i), session);
        if (!r.contains("elapsedMs")) {
          pull.fail("no round trip: " + EncodeJSON(r));
          continue;
        }
        pull.ms.push_back(r.value("elapsedMs", 0.0));
        const json rec = r.value("record", json::object());
        std::string body = rec.value("body", "");
        // The recorded body is decoded when it is Base64; otherwise the text is checked as it
        // stands.
        if (auto decoded = Base64Decode(body)) body = *decoded;
        if (!answered(rec.value("status_code", 0), body)) pull.fail(EncodeJSON(rec).substr(0, 300) + " body: " + body);
      }
      agent->Stop();
    }

    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("relayed tools/call (get_work_context), %d calls per route, one after another, 1-minute load %.2f\n",
                calls, load[0]);
    direct.print("direct loopback call:");
    ws.print("relayed over the WebSocket channel:");
    pull.print("relayed through the REST pull:");
    // Guards the divisions. Medians of 2 ms direct and 5 ms over WebSocket print a ratio of 2.50.
    if (direct.median() > 0) {
      std::printf("median ratio: WebSocket/direct %.2f, pull/direct %.2f\n", ws.median() / direct.median(),
                  pull.median() / direct.median());
    }
    if (direct.errors + ws.errors + pull.errors > 0) rc = 1;
    app->shutdown();
  }
  std::filesystem::remove_all(work);
  return rc;
}

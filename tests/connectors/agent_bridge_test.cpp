// The agent endpoint seen from local clients: curl for the request gate, body decoding,
// replies and routes; a raw loopback socket for a chunked body the endpoint stops reading.
// The host behind it is a stand-in that records the calls reaching the gate, over a real
// connector manager that knows the instances the routes canonicalise.
#include "connectors/agent_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// An empty result means curl was found; any other text is the reason it was not. The tests that go
// through Curl pass this to REQUIRE_COMPONENT before their first request.
std::string CurlUnavailable() { return LookPath("curl") ? "" : "curl is not installed"; }

// Records what reaches the gate and answers with a fixed result or error.
class FakeHost final : public canvasAgentHost {
 public:
  // The host receives its arguments as string views, so a record owns copies that a test can still
  // read after the request has ended.
  struct Call {
    std::string instanceID, toolName, arguments, workspaceRoot, receipt;
  };

  bool agentHostRunning() const override { return true; }
  // Runs on the endpoint's side while the test thread waits for curl, which is why the switch and
  // the counter are atomics.
  bool connectorFullAccess() override {
    ++fullAccessTests;
    return fullAccess.load();
  }
  // Without a manager the host reports an empty snapshot instead of dereferencing null.
  CanvasConnectorSnapshot ListConnectors() const override { return manager ? manager->Snapshot() : CanvasConnectorSnapshot{}; }
  canvasConnectorManager* agentConnectorManager() const override { return manager; }
  Result<json> callConnectorToolWithRequest(const canvasConnectorCallContext& ctx, const mcp::ToolCallContext*,
                                            std::string_view instanceID, std::string_view toolName,
                                            std::string_view arguments, std::string_view workspaceRoot) override {
    std::optional<Error> failure;
    {
      // The call is recorded before its outcome is decided, so callCount also counts calls that
      // end in the configured error. The error is copied out under the same lock, and the reply is
      // built after the lock is released.
      std::lock_guard lock(mu);
      calls.push_back({std::string(instanceID), std::string(toolName), std::string(arguments),
                       std::string(workspaceRoot), ctx.contextReceipt});
      failure = fail;
    }
    if (failure) return Fail(*failure);
    // The text holds <, > and & so that StatusAndOneLineReplies can check how the reply escapes
    // them.
    return json{{"content", json::array({{{"type", "text"}, {"text", "<b>echo</b> & more"}}})}};
  }
  // The error the following calls fail with; none: they succeed.
  void failWith(std::optional<Error> err) {
    // The error stays in force for later calls until it is replaced or cleared with nullopt.
    std::lock_guard lock(mu);
    fail = std::move(err);
  }
  // Returns a copy made under the lock, so a later call cannot change it in the test's hands. With
  // no calls recorded the fields are empty strings.
  Call last() {
    std::lock_guard lock(mu);
    return calls.empty() ? Call{} : calls.back();
  }
  size_t callCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  std::atomic<bool> fullAccess{true};
  std::atomic<int> fullAccessTests{0};
  // Not owned. It points into the fixture's manager_, which has to outlive the use of this host by
  // the bridge.
  canvasConnectorManager* manager = nullptr;
  std::mutex mu;
  std::vector<Call> calls;    // guarded by mu
  std::optional<Error> fail;  // guarded by mu
};

struct Reply {
  // Stays 0 when curl's output does not start with a number, so a request that got no answer
  // cannot pass for a real status.
  int status = 0;
  std::string body;
  json envelope;  // null when the body is not one JSON line
};

class AgentBridgeTest : public ::testing::Test {
 protected:
  // Builds the state from the bottom up: catalog and state files first, then the manager that is
  // opened on that directory, then the bridge over the host. Each creation is asserted, because
  // the next step dereferences its result.
  void SetUp() override {
    const std::string root = dir_.Sub("connectors");
    WriteFileOrDie(root + "/registry/catalog.json",
                   json{{"schemaVersion", 2},
                        {"items", json::array({{{"id", "shell"},
                                                {"name", "Shell"},
                                                {"enabled", true},
                                                {"transport", "stdio"},
                                                {"command", "sh"},
                                                {"rolloutPercentage", 100}}})}}
                       .dump());
    // One tool with one string parameter, x; DiscoverAndContext looks for both in the item it gets
    // back.
    const json tools = json::array({{{"name", "echo"}, {"description", "Echo"},
                                     {"inputSchema", {{"type", "object"}, {"properties", {{"x", {{"type", "string"}}}}}}}}});
    // The shell, compute and cloudmodels instances carry no connectorId. The other two are servers
    // of another connector: compute-gpu belongs to compute and cloud-img to cloudmodels, and the
    // tests address them by their own ids to see them mapped to the logical instance.
    WriteFileOrDie(root + "/state.json",
                   json{{"schemaVersion", 5},
                        {"instances",
                         {{"shell", {{"enabled", true}, {"aiContext", "be careful"}}},
                          {"compute", {{"enabled", true}}},
                          {"cloudmodels", {{"enabled", true}}},
                          {"compute-gpu", {{"connectorId", "compute"}, {"enabled", true}}},
                          {"cloud-img", {{"connectorId", "cloudmodels"}, {"enabled", true}}}}},
                        {"manifests", {{"shell", {{"connectorVersion", "1"}, {"manifestVersion", 1}, {"tools", tools}}}}}}
                       .dump());
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir_.Sub("secrets");
    // Fixed facts keep the tests independent of the machine they run on. The version 1.8.2 comes
    // back in the status reply.
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    auto m = newCanvasConnectorManager(root, nullptr, o);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    manager_ = std::move(*m);
    // Set before the bridge is created, so no request can reach a host that has no manager yet.
    host_.manager = manager_.get();
    auto made = newCanvasAgentBridge(&host_, dir_.Sub("base"));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    bridge_ = std::move(*made);
    // The token and port are known once the bridge exists; Curl and the raw socket test build
    // their requests from these copies.
    token_ = bridge_->endpoint().token;
    port_ = bridge_->endpoint().port;
  }

  // One request through curl; `body` goes from a file, so any size and any bytes pass.
  Reply Curl(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::string> headers = {}, bool withToken = true) {
    // The body goes to a file and the status code alone to standard output, which keeps the two
    // apart. The doubled braces are fmt's escape for curl's own %{http_code}.
    std::string line = fmt::format("curl -sS -o {} -w '%{{http_code}}' -X {} ", dir_.Sub("out"), method);
    if (withToken) headers.push_back("Authorization: Bearer " + token_);
    // Header text is placed between single quotes for the shell, so a header passed here must not
    // contain a single quote itself.
    for (const auto& h : headers) line += "-H '" + h + "' ";
    // A POST gets a body argument even when the body is empty, so the request still goes out as
    // one with a zero-length body.
    if (!body.empty() || method == "POST") {
      WriteFileOrDie(dir_.Sub("body"), body);
      // With --data-binary curl sends the file as it is; plain -d would strip the line breaks that
      // the trailing blanks case depends on.
      line += "--data-binary @" + dir_.Sub("body") + " ";
    }
    line += fmt::format("http://127.0.0.1:{}{}", port_, path);
    auto r = RunShell(line);
    Reply reply;
    reply.status = std::atoi(r.output.c_str());
    reply.body = ReadFileOrEmpty(dir_.Sub("out"));
    if (auto j = ParseJSON(reply.body); j) reply.envelope = *j;
    return reply;
  }
  Reply Post(const std::string& path, const std::string& body) {
    return Curl("POST", path, body, {"Content-Type: application/json"});
  }
  // Returns an empty string both for a success and for a body that is no error envelope, so tables
  // write "" for the rows that should pass. The status check beside it tells the two apart.
  static std::string Code(const Reply& r) {
    if (!r.envelope.is_object() || !r.envelope.contains("error")) return "";
    return r.envelope["error"].value("code", "");
  }
  static std::string Message(const Reply& r) {
    if (!r.envelope.is_object() || !r.envelope.contains("error")) return "";
    return r.envelope["error"].value("message", "");
  }

  // Members are destroyed in reverse order: the bridge goes first, then the manager, then the host
  // that both are reached through, and last the directory holding their files. Moving bridge_ up
  // would leave it with dangling pointers during teardown.
  TempDir dir_;
  FakeHost host_;
  std::unique_ptr<canvasConnectorManager> manager_;
  std::unique_ptr<canvasAgentBridge> bridge_;
  std::string token_;
  int port_ = 0;
};

TEST_F(AgentBridgeTest, EndpointFileAnnouncesTheListenerPrivately) {
  const std::string path = dir_.Sub("base") + "/agent/endpoint.json";
  EXPECT_EQ(bridge_->endpointPath(), path);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits: read and write
  // for the owner on the file, and owner access alone on its directory below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_.Sub("base") + "/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = ReadFileOrEmpty(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto j = ParseJSON(text);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["protocolVersion"], 1);
  EXPECT_EQ((*j)["port"], port_);
  // The bridge runs inside the test process, so the announced pid is our own.
  EXPECT_EQ((*j)["pid"], static_cast<int>(::getpid()));
  EXPECT_EQ((*j)["startId"].get<std::string>().size(), 32u);
  EXPECT_EQ((*j)["token"].get<std::string>().size(), 64u);

  // Closing removes our own file only: a newer instance's file stays.
  auto replaced = *j;
  // Port, pid and startId keep their values, so the different token alone has to mark the file as
  // belonging to someone else.
  replaced["token"] = std::string(64, 'b');
  WriteFileOrDie(path, replaced.dump());
  (void)bridge_->close();
  // Close must have left the replaced file in place; a removed file would read as empty.
  EXPECT_FALSE(ReadFileOrEmpty(path).empty());
}

TEST_F(AgentBridgeTest, CloseRemovesItsOwnFile) {
  const std::string path = bridge_->endpointPath();
  (void)bridge_->close();
  struct stat st{};
  // A failing stat is the expected result here: the path no longer exists.
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST_F(AgentBridgeTest, RequestGateTable) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // The rows fix the order of the checks as well as their results. An Origin header is refused
  // even with a valid token, and an unknown path without a token gives 401 rather than 404. The
  // two wrong-method rows share a code but differ in status: 405 for status, 400 for call.
  struct Case {
    std::string name;
    std::string method, path;
    std::vector<std::string> headers;
    // Whether Curl adds the correct Authorization header. The lower-case scheme row turns it off
    // and sends its own header with the right token, so the spelling of the scheme is what gets
    // refused.
    bool token;
    int status;
    std::string code;
  } cases[] = {
      {"origin with token", "GET", "/v1/status", {"Origin: http://127.0.0.1"}, true, 403,
       "CONNECTOR_AGENT_ORIGIN_REJECTED"},
      {"upper-case localhost host", "GET", "/v1/status", {fmt::format("Host: LOCALHOST:{}", port_)}, true, 200, ""},
      {"LAN host", "GET", "/v1/status", {"Host: 192.168.1.5"}, true, 403, "CONNECTOR_AGENT_FORBIDDEN"},
      {"lower-case scheme", "GET", "/v1/status", {"Authorization: bearer " + token_}, false, 401,
       "CONNECTOR_AGENT_UNAUTHORIZED"},
      {"no token", "GET", "/v1/status", {}, false, 401, "CONNECTOR_AGENT_UNAUTHORIZED"},
      {"unknown path without token", "GET", "/v1/other", {}, false, 401, "CONNECTOR_AGENT_UNAUTHORIZED"},
      {"POST status", "POST", "/v1/status", {"Content-Type: application/json"}, true, 405,
       "CONNECTOR_AGENT_METHOD_NOT_ALLOWED"},
      {"GET call", "GET", "/v1/call", {}, true, 400, "CONNECTOR_AGENT_METHOD_NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    Reply r = Curl(c.method, c.path, "", c.headers, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // The passing row expects an empty code, which is what Code returns for an envelope without an
    // error.
    EXPECT_EQ(Code(r), c.code) << c.name;
    if (!c.code.empty()) {
      // Refusals carry only code and message in the envelope, on one line.
      EXPECT_EQ(r.envelope["schemaVersion"], 1) << c.name;
      EXPECT_EQ(r.envelope["ok"], false) << c.name;
      EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << c.name;
    }
  }
  // An unknown path with the token: the router's plain 404.
  Reply unknown = Curl("GET", "/v1/other");
  // The same path gave 401 in the table, so routing is reached after the token has been accepted.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.envelope.is_null()) << unknown.body;
}

TEST_F(AgentBridgeTest, HeadersOverTheLimitAreRefused) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // The two sizes bracket the limit: 15000 bytes of padding plus curl's other fields fit, 17000 do
  // not. The exact boundary is not pinned here.
  Reply small = Curl("GET", "/v1/status", "", {"X-Pad: " + std::string(15000, 'p')});
  EXPECT_EQ(small.status, 200);
  Reply big = Curl("GET", "/v1/status", "", {"X-Pad: " + std::string(17000, 'p')});
  EXPECT_EQ(big.status, 431);
}

TEST_F(AgentBridgeTest, BodyDecodingTable) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // Blanks after a complete value are accepted, so they can bring a valid request up to a chosen
  // size without changing its meaning.
  const std::string exact(kAgentEndpointMaxBodyBytes - 40, ' ');
  // The rows share one route, discover, because it accepts a body with nothing but the version.
  // That leaves the decoding as the thing that decides the result.
  struct Case {
    std::string name;
    std::string contentType;
    std::string body;
    int status;
    std::string code;
    // Several refusals share one code, so the message tells them apart. The oversized bodies are
    // nothing but blanks and would be invalid JSON too; the size message shows that the limit was
    // what stopped them.
    std::string message;
  } cases[] = {
      {"text/plain", "text/plain", R"({"schemaVersion":1})", 400, "CONNECTOR_AGENT_INVALID_JSON",
       "内部服务只接受 application/json"},
      {"charset passes", "application/json; charset=utf-8", R"({"schemaVersion":1})", 200, "", ""},
      {"two values", "application/json", R"({"schemaVersion":1}{"schemaVersion":1})", 400,
       "CONNECTOR_AGENT_INVALID_JSON", "请求只能包含一个 JSON 值"},
      {"trailing blanks", "application/json", "{\"schemaVersion\":1} \n\t ", 200, "", ""},
      {"invalid", "application/json", R"({"schemaVersion":)", 400, "CONNECTOR_AGENT_INVALID_JSON",
       "请求 JSON 无效"},
      {"text version", "application/json", R"({"schemaVersion":"1"})", 400, "CONNECTOR_AGENT_INVALID_JSON",
       "请求 JSON 无效"},
      {"version 2", "application/json", R"({"schemaVersion":2})", 400, "CONNECTOR_AGENT_BAD_VERSION",
       "请求协议版本不受支持"},
      {"unknown keys and null text", "application/json", R"({"schemaVersion":1,"what":[1],"connector":null})", 200,
       "", ""},
      {"exactly 2 MiB", "application/json", R"({"schemaVersion":1,"connector":"shell"})" + exact, 200, "", ""},
      {"one byte more", "application/json", std::string(kAgentEndpointMaxBodyBytes + 1, ' '), 400,
       "CONNECTOR_AGENT_INVALID_JSON", "请求体超过 2 MiB 限制"},
      {"5 MiB", "application/json", std::string(5u << 20, ' '), 400, "CONNECTOR_AGENT_INVALID_JSON",
       "请求体超过 2 MiB 限制"},
  };
  for (auto& c : cases) {
    // The JSON text is 39 bytes and the filler is 40 short of the limit, which leaves the body one
    // byte short. This resize adds the last blank, so the row tests the largest accepted size
    // exactly.
    if (c.name == "exactly 2 MiB") c.body.resize(kAgentEndpointMaxBodyBytes, ' ');
    // Goes through Curl rather than Post, because Post fixes the content type that this table
    // varies.
    Reply r = Curl("POST", "/v1/discover", c.body, {"Content-Type: " + c.contentType});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(Code(r), c.code) << c.name;
    EXPECT_EQ(Message(r), c.message) << c.name;
  }
}

TEST_F(AgentBridgeTest, ChunkedBodyIsNotReadPastTheLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Returns false once the connection no longer takes data. MSG_NOSIGNAL turns a write to a closed
  // peer into an error instead of a SIGPIPE that would end the test process; a send may take part
  // of the data, so the loop goes on with the rest.
  auto sendAll = [fd](std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  // Host, token and content type are all valid, so the body is the one thing left to refuse. A
  // chunked request has no Content-Length, so its size shows up only while the body is being read.
  ASSERT_TRUE(sendAll(fmt::format("POST /v1/call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                  "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  port_, token_)));
  // 48 MiB is 24 times the 2 MiB limit, or 768 chunks of 64 KiB. The offer has to be far larger
  // than what socket buffers can absorb, or the writer could finish even though the endpoint had
  // stopped reading.
  constexpr size_t kOffered = 48u << 20;
  constexpr size_t kChunk = 64u << 10;
  std::atomic<size_t> sent{0};
  std::atomic<bool> refused{false};
  // Writing needs its own thread: once the endpoint stops reading, send blocks on full buffers,
  // and a single thread would then not get to the reply.
  std::thread writer([&] {
    // A chunk is its size in hex, a line break, the data and another line break. For 65536 bytes
    // the size line reads 10000.
    const std::string chunk = fmt::format("{:x}\r\n", kChunk) + std::string(kChunk, ' ') + "\r\n";
    while (sent.load() < kOffered) {
      if (!sendAll(chunk)) {
        refused = true;
        return;
      }
      // Counted after the whole chunk was handed to the kernel, so the total includes bytes still
      // in socket buffers that the endpoint has not read.
      sent += kChunk;
    }
    if (!sendAll("0\r\n\r\n")) refused = true;
  });
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Reads until a line break follows the blank line that ends the headers, meaning the one-line
  // body is complete. While the headers are unfinished the search starts at the end of the text
  // and finds nothing, so reading goes on. The deadline keeps a silent endpoint from hanging the
  // test.
  while (got.find("\n", got.find("\r\n\r\n") == std::string::npos ? got.size() : got.find("\r\n\r\n") + 4) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The one-second timeout brings the loop back to its deadline check even when nothing arrives.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A closed or reset connection ends the reading; whatever arrived before that is judged below.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown above makes a send that is still blocked fail, so the join can finish. The
  // descriptor is closed after the join, because the writer uses it until then.
  writer.join();
  ::close(fd);
  // Finding the text at position 0 makes this a prefix test on the status line.
  EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find("请求体超过 2 MiB 限制"), std::string::npos);
  // Had the endpoint drained the whole body before answering, the total would have reached the
  // full 48 MiB.
  EXPECT_LT(sent.load(), kOffered);
}

TEST_F(AgentBridgeTest, StatusAndOneLineReplies) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // Status has to answer without Full Access as well, and report the switch as false.
  host_.fullAccess = false;
  Reply r = Curl("GET", "/v1/status");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compares the whole body, so key order, spacing and the final line break are part of the
  // contract. The envelope runs schemaVersion, ok, data, while the keys inside data are in
  // alphabetical order.
  EXPECT_EQ(r.body, fmt::format("{{\"schemaVersion\":1,\"ok\":true,\"data\":{{\"fullAccess\":false,\"pid\":{},"
                                "\"running\":true,\"startId\":\"{}\",\"version\":\"1.8.2\"}}}}\n",
                                ::getpid(), bridge_->endpoint().startId));
  // The reply of a call: one line, with <, > and & escaped inside texts.
  host_.fullAccess = true;
  Reply call = Post("/v1/call", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo"})");
  ASSERT_EQ(call.status, 200) << call.body;
  // The raw string keeps the backslashes, so the search is for the escape sequences as sent. The
  // parsed envelope would show the plain characters and hide the difference.
  EXPECT_NE(call.body.find(R"(\u003cb\u003eecho\u003c/b\u003e \u0026 more)"), std::string::npos) << call.body;
  EXPECT_EQ(std::count(call.body.begin(), call.body.end(), '\n'), 1);
  EXPECT_EQ(call.body.rfind(R"({"schemaVersion":1,"ok":true,"data":)", 0), 0u);
}

TEST_F(AgentBridgeTest, DiscoverAndContext) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // Discovery still lists the connectors without Full Access, but marks the items as blocked.
  host_.fullAccess = false;
  Reply all = Post("/v1/discover", R"({"schemaVersion":1})");
  ASSERT_EQ(all.status, 200) << all.body;
  std::set<std::string> ids;
  for (const auto& item : all.envelope["data"]["items"]) {
    ids.insert(item["instanceId"].get<std::string>());
    EXPECT_EQ(item["effectivePermission"], "blocked");
  }
  EXPECT_TRUE(ids.contains("shell"));
  EXPECT_FALSE(ids.contains("compute-gpu")) << "servers appear through the logical instance";
  EXPECT_FALSE(ids.contains("cloud-img"));

  // A compute server's id finds the single logical compute item.
  Reply gpu = Post("/v1/discover", R"({"schemaVersion":1,"instance":"Compute-GPU"})");
  ASSERT_EQ(gpu.status, 200) << gpu.body;
  ASSERT_EQ(gpu.envelope["data"]["items"].size(), 1u);
  // The filter ignores case and maps the server to its logical instance: Compute-GPU becomes
  // compute, and the item carries that id.
  EXPECT_EQ(gpu.envelope["data"]["items"][0]["instanceId"], "compute");
  EXPECT_FALSE(gpu.envelope["data"]["items"][0].contains("alias"));

  Reply shell = Post("/v1/discover", R"({"schemaVersion":1,"connector":"SHELL"})");
  ASSERT_EQ(shell.envelope["data"]["items"].size(), 1u);
  const json& item = shell.envelope["data"]["items"][0];
  EXPECT_EQ(item["permission"], "connector_default");
  EXPECT_EQ(item["summary"]["allowed_path_descriptions"], json::object());
  // The two summary fields differ when nothing is configured: the descriptions are an empty
  // object, the paths are null.
  EXPECT_TRUE(item["summary"]["allowed_paths"].is_null());
  ASSERT_EQ(item["tools"].size(), 1u);
  // The public name joins cx_, the instance and, after two underscores, the tool.
  // CallNamesAndInjectionTable sends such a name back and expects it to resolve to echo.
  EXPECT_EQ(item["tools"][0]["publicName"], "cx_shell__echo");
  EXPECT_EQ(item["tools"][0]["inputSchema"]["properties"]["x"]["type"], "string");

  Reply none = Post("/v1/discover", R"({"schemaVersion":1,"instance":"nothing"})");
  // A filter that matches nothing is a success with an empty list, not a 404 as in the context
  // route below.
  EXPECT_EQ(none.body, "{\"schemaVersion\":1,\"ok\":true,\"data\":{\"items\":[]}}\n");

  // The id is trimmed and lower-cased before the lookup, so " SHELL " finds shell. An id of blanks
  // alone is therefore empty and refused as such.
  Reply ctx = Post("/v1/context", R"({"schemaVersion":1,"instanceId":" SHELL "})");
  ASSERT_EQ(ctx.status, 200) << ctx.body;
  EXPECT_EQ(ctx.envelope["data"]["instanceId"], "shell");
  EXPECT_EQ(ctx.envelope["data"]["aiContext"], "be careful");
  EXPECT_TRUE(ctx.envelope["data"].contains("contextReceipt"));
  Reply blank = Post("/v1/context", R"({"schemaVersion":1,"instanceId":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(Message(blank), "instanceId 不能为空");
  Reply missing = Post("/v1/context", R"({"schemaVersion":1,"instanceId":"ghost"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Code(missing), "CONNECTOR_NOT_FOUND");
  Reply version = Post("/v1/context", R"({"schemaVersion":2,"instanceId":"Shell"})");
  EXPECT_EQ(Code(version), "CONNECTOR_AGENT_BAD_VERSION");
  // Even a refusal for the protocol version names the connector, with the id already in canonical
  // lower case.
  EXPECT_EQ(version.envelope["error"]["connectorId"], "shell");
}

TEST_F(AgentBridgeTest, CallRequestsTable) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // The rows separate missing from malformed. A missing tool name or null arguments give
  // INVALID_REQUEST; a value of the wrong type gives INVALID_JSON. The text "{}" is not unpacked
  // into an object, and null is not treated like absent arguments, which the next test shows
  // becoming {}.
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"no tool", R"({"schemaVersion":1,"instanceId":"shell"})", 400, "CONNECTOR_AGENT_INVALID_REQUEST",
       "instanceId 与 toolName 不能为空"},
      {"number as id", R"({"schemaVersion":1,"instanceId":5,"toolName":"echo"})", 400,
       "CONNECTOR_AGENT_INVALID_JSON", "请求 JSON 无效"},
      {"unknown instance", R"({"schemaVersion":1,"instanceId":"ghost","toolName":"echo"})", 404,
       "CONNECTOR_NOT_FOUND", "未找到 Connector 实例"},
      {"null arguments", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo","arguments":null})", 400,
       "CONNECTOR_AGENT_INVALID_REQUEST", "arguments 必须是 JSON 对象"},
      {"list arguments", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo","arguments":[]})", 400,
       "CONNECTOR_AGENT_INVALID_JSON", "arguments 必须是有效 JSON 对象"},
      {"text arguments", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo","arguments":"{}"})", 400,
       "CONNECTOR_AGENT_INVALID_JSON", "arguments 必须是有效 JSON 对象"},
  };
  for (const auto& c : cases) {
    Reply r = Post("/v1/call", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Code(r), c.code) << c.name;
    EXPECT_EQ(Message(r), c.message) << c.name;
  }
  // The refusals above were all decided before the host was called.
  EXPECT_EQ(host_.callCount(), 0u);

  // Without Full Access the call never reaches the gate.
  host_.fullAccess = false;
  Reply blocked = Post("/v1/call", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo"})");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(Code(blocked), "FULL_ACCESS_REQUIRED");
  // The refusal is marked recoverable, unlike a finished decision: the same request can succeed
  // once Full Access is on.
  EXPECT_EQ(blocked.envelope["error"]["recoverable"], true);
  EXPECT_EQ(host_.callCount(), 0u);
}

TEST_F(AgentBridgeTest, CallNamesAndInjectionTable) {
  REQUIRE_COMPONENT(CurlUnavailable());
  // The id of a server is moved into the arguments as serverId or serviceId, but only for tools
  // that act on a server. Job tools and server_list get the logical instance without it, and an id
  // the caller already named is kept.
  struct Case {
    std::string name;
    std::string instance, tool, arguments;
    // Compared as text. Arguments that need no addition arrive unchanged, including the spaces in
    // the first row. When an id is added the object is written anew with sorted keys:
    // {"b":1,"a":2} becomes {"a":2,"b":1,"serverId":"compute-gpu"}.
    std::string wantInstance, wantTool, wantArguments;
  } cases[] = {
      {"public name in any case", "shell", "CX_SHELL__ECHO", R"({ "x" : "1" })", "shell", "echo", R"({ "x" : "1" })"},
      {"absent arguments", "shell", "echo", "", "shell", "echo", "{}"},
      {"compute server", "compute-gpu", "workflow_run", R"({"b":1,"a":2})", "compute", "workflow_run",
       R"({"a":2,"b":1,"serverId":"compute-gpu"})"},
      {"compute server named", "compute-gpu", "workflow_run", R"({"serverId":"other"})", "compute", "workflow_run",
       R"({"serverId":"other"})"},
      {"compute job tool", "compute-gpu", "job_get", R"({"z":1})", "compute", "job_get", R"({"z":1})"},
      {"compute server list", "compute-gpu", "server_list", "{}", "compute", "server_list", "{}"},
      {"cloud request", "Cloud-Img", "request", R"({"q":1})", "cloudmodels", "request",
       R"({"q":1,"serviceId":"cloud-img"})"},
      {"cloud describe named", "cloud-img", "service_describe", R"({"serviceId":"x"})", "cloudmodels",
       "service_describe", R"({"serviceId":"x"})"},
      {"cloud job", "cloud-img", "job_get", R"({"q":1})", "cloudmodels", "job_get", R"({"q":1})"},
  };
  for (const auto& c : cases) {
    // The receipt is padded with blanks on purpose; the gate must see it trimmed, as r-1.
    json body = {{"schemaVersion", 1}, {"instanceId", c.instance}, {"toolName", c.tool},
                 {"contextReceipt", " r-1 "}};
    std::string text = body.dump();
    // Spliced in as raw text, since building it through json would already normalise spacing and
    // key order. The closing brace is cut off, the arguments are added and the brace is put back;
    // empty arguments leave the key out.
    if (!c.arguments.empty()) text = text.substr(0, text.size() - 1) + R"(,"arguments":)" + c.arguments + "}";
    Reply r = Post("/v1/call", text);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    const auto call = host_.last();
    EXPECT_EQ(call.instanceID, c.wantInstance) << c.name;
    EXPECT_EQ(call.toolName, c.wantTool) << c.name;
    EXPECT_EQ(call.arguments, c.wantArguments) << c.name;
    EXPECT_EQ(call.receipt, "r-1") << c.name;
    // The request names no workspace root, so the gate gets an empty one.
    EXPECT_EQ(call.workspaceRoot, "") << c.name;
  }
}

TEST_F(AgentBridgeTest, GateErrorsPassThroughWithTheirStatus) {
  REQUIRE_COMPONENT(CurlUnavailable());
  json details = {{"context", "ctx text"},
                  {"contextRevision", 3},
                  {"contextReceipt", "connector-context-abc"},
                  {"contextUpdatedAt", "2026-01-01T00:00:00Z"}};
  // The connector is spelled Shell here and expected as shell in the reply, so the endpoint has to
  // canonicalise the id in errors too.
  canvasConnectorError stale{"CONNECTOR_CONTEXT_STALE", "上下文已更新", "Shell", true, std::nullopt, details};
  // The status follows the error code. An unauthorized error from the gate gives 403, while the
  // endpoint's own token check answers 401; an error without a connector code falls to 502.
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {stale.toError(), 409},
      {newCanvasConnectorError("CONNECTOR_APPROVAL_REQUIRED", "Connector 调用已被用户拒绝", "shell", true), 409},
      {newCanvasConnectorError("CONNECTOR_TOOL_NOT_FOUND", "x", "shell", true), 404},
      {newCanvasConnectorError("CONNECTOR_NOT_CONNECTED", "x", "shell", true), 502},
      {newCanvasConnectorError("CONNECTOR_AGENT_UNAUTHORIZED", "x", "shell", false), 403},
      {newCanvasConnectorError("CANVAS_PROJECT_REQUIRED", "x", "shell", true), 400},
      {Error("plain failure"), 502},
  };
  for (const auto& c : cases) {
    host_.failWith(c.err);
    Reply r = Post("/v1/call", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo"})");
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // Set again because the table's last row left the plain failure in place.
  host_.failWith(stale.toError());
  Reply r = Post("/v1/call", R"({"schemaVersion":1,"instanceId":"shell","toolName":"echo"})");
  const json& e = r.envelope["error"];
  EXPECT_EQ(e["code"], "CONNECTOR_CONTEXT_STALE");
  EXPECT_EQ(e["connectorId"], "shell");
  EXPECT_EQ(e["recoverable"], true);
  EXPECT_EQ(e["context"], "ctx text");
  // The context text is sent under two keys, context and aiContext, with the same content.
  EXPECT_EQ(e["aiContext"], "ctx text");
  EXPECT_EQ(e["contextRevision"], 3);
  EXPECT_EQ(e["contextReceipt"], "connector-context-abc");
  EXPECT_EQ(e["contextUpdatedAt"], "2026-01-01T00:00:00Z");
  host_.failWith(std::nullopt);
}

TEST(AgentBridgeRules, LoopbackTable) {
  struct Case {
    std::string host, remote;
    bool pass;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:5000", true}, {"LOCALHOST:1", "127.0.0.1:5000", true},
      {"[::1]:80", "[::1]:5000", true},           {"localhost", "", true},
      {"192.168.1.5", "127.0.0.1:1", false},      {"example.com:80", "127.0.0.1:1", false},
      {"", "127.0.0.1:1", false},                 {"127.0.0.1", "192.168.1.7:4000", false},
      {"127.8.9.1", "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    net::HttpRequest r;
    r.host = c.host;
    r.remote_addr = c.remote;
    // Calls the rule directly on a hand-made request, so remote addresses can be tried that a
    // local connection could not produce.
    EXPECT_EQ(isLoopbackAgentRequest(r), c.pass) << c.host << " " << c.remote;
  }
}

}  // namespace
}  // namespace quarnel::connectors

// quarnel-cli run as a program with a private home folder: its arguments, the request it
// reads, the endpoint it finds, what it sends, and how it sorts replies, against a small
// endpoint of the test's own on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/net/http_server.h"
#include "base/paths.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "cli/agent_cli.h"
#include "cli/raw_json.h"
#include "testlib/loopback_port.h"
#include "testlib/test_support.h"

// POSIX leaves it to the program to declare this variable. It stands outside the namespaces so
// that it names the C library's own.
extern char** environ;

namespace quarnel::cli {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

struct Outcome {
  std::string out;
  std::string err;
  // Stays -1 when the program could not be started or did not exit by itself, for example when a
  // signal ended it, so it matches none of the expected exit codes.
  int code = -1;
};

// Reads until the other side is closed, so it returns only when no process holds the write end any
// more. An interrupted read is repeated; another error ends the loop with what has come so far.
std::string readAllFd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Runs a program with the environment changed as given (an empty value removes the
// variable), standard input from a file holding `input`, in the folder `cwd`.
Outcome runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& input, const std::string& inputFile, const std::string& cwd = "") {
  // A map holds each name once, so a changed variable replaces the inherited one instead of
  // standing beside it.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  // A file, unlike a pipe, needs nobody to feed it while the program runs, so an input of 2 MiB
  // cannot block either side, and the program may leave it unread.
  WriteFileOrDie(inputFile, input);
  // Close-on-exec keeps this descriptor itself out of the program, which gets the file as its
  // standard input.
  int in = ::open(inputFile.c_str(), O_RDONLY | O_CLOEXEC);
  Outcome o;
  if (in < 0) return o;
  proc::SpawnOptions so;
  so.path = argv.front();
  so.argv = argv;
  so.cwd = cwd;
  std::vector<std::string> envs;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  so.env = envs;
  so.stdin_mode = proc::Stdio::kFd;
  so.stdio_fd = in;
  auto child = proc::Spawn(so);
  ::close(in);
  if (!child) {
    // A failed start shows up in the error text, next to the code of -1.
    o.err = child.error().text();
    return o;
  }
  // Error output is small: read it after standard output has ended.
  o.out = readAllFd(child->stdout_fd());
  // A program that filled the error pipe before closing its standard output would wait for a
  // reader still busy above, so this order relies on short error output.
  o.err = readAllFd(child->stderr_fd());
  // Waiting comes after both reads, because a program blocked on a full pipe would not end.
  auto st = child->Wait();
  if (st && st->exited) o.code = st->code;
  return o;
}

std::string cliPath() { return QUARNEL_CLI_PROGRAM; }

std::string errorLine(const std::string& code, const std::string& message) {
  return "{\"cliVersion\":\"1.8.2\",\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message +
         "\"},\"ok\":false,\"schemaVersion\":1}\n";
}

// A stand-in for the agent endpoint: records each request and answers the set reply.
class FakeEndpoint {
 public:
  FakeEndpoint() {
    // The handler keeps a pointer to this object, which therefore has to stay in place; its mutex
    // already rules out copying and moving.
    auto server = net::HttpServer::Listen({}, [this](const net::HttpRequest& req, net::ResponseWriter& w) {
      // The handler and the test may run on different threads, so the list of requests and the
      // reply are touched under this lock on both sides.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      net::HttpResponse r;
      r.status = status_;
      r.body = reply_;
      r.headers.Set("Content-Type", "application/json");
      (void)w.Send(r);
    });
    if (server) {
      server_ = std::move(*server);
      server_->Start();
    }
  }
  // Gives 0 if listening failed, which a test can check before it writes the endpoint file.
  int port() const { return server_ ? server_->port() : 0; }
  // Applies to requests that arrive from now on, so call it before running the program.
  void answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    reply_ = std::move(body);
    status_ = status;
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<net::HttpRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::vector<net::HttpRequest> requests_;
  // The smallest successful reply, without a line feed at its end, so the one seen in the
  // program's output was added there.
  std::string reply_ = R"({"schemaVersion":1,"ok":true,"data":{}})";
  int status_ = 200;
};

class AgentCLITest : public ::testing::Test {
 protected:
  // The private home keeps the tests away from the user's own endpoint file. It holds no such file
  // at first, so a test that does not write one sees a Quarnel that is not running.
  void SetUp() override { ASSERT_TRUE(MkdirAll(tmp_.Sub("home"), 0700)); }

  // Port and token are what the tests vary and look for in requests; the pid and the start id are
  // fixed fillers.
  void writeEndpoint(int port, const std::string& token = "tok-123") {
    WriteFileOrDie(tmp_.Sub("home/.quar-nel/agent/endpoint.json"),
                   json{{"protocolVersion", 1}, {"port", port}, {"pid", 4242}, {"startId", "s1"}, {"token", token}}.dump());
  }

  Outcome run(const std::vector<std::string>& args, const std::string& input = "",
              std::map<std::string, std::string> env = {}, const std::string& cwd = "") {
    std::vector<std::string> argv = {cliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing entry alone, so a test that passes its own HOME keeps it.
    env.emplace("HOME", tmp_.Sub("home"));
    // The input file is written again for each run, so a run without input reads an empty file and
    // not the terminal of the test.
    return runProgram(argv, env, input, tmp_.Sub("stdin.txt"), cwd);
  }

  TempDir tmp_;
};

// Arguments are checked before the endpoint is looked up: there is none here, yet the exit code is
// 5 and not the 2 of a program that is not running. The error goes to standard output as JSON, and
// the error output stays empty. Names are case sensitive, and an option in the place of a value
// counts as a missing value, as in "--instance --json".
TEST_F(AgentCLITest, ArgumentErrors) {
  struct {
    std::vector<std::string> args;
    // Spelled as it appears inside the JSON, so "<cid>" is written with its angle brackets
    // escaped.
    std::string message;
  } rows[] = {
      {{}, "usage: quarnel agent status|discover|context|call"},
      {{"agent"}, "usage: quarnel agent status|discover|context|call"},
      {{"Agent", "status", "--json"}, "usage: quarnel agent status|discover|context|call"},
      {{"agent", "status", "--json", "--verbose"}, "status 需要 --json"},
      {{"agent", "status"}, "status 需要 --json"},
      {{"agent", "call", "--json"}, "call 需要 --request-stdin"},
      {{"agent", "context", "--instance", "x"}, "context 需要 --json"},
      {{"agent", "context", "--instance", "--json"}, "--instance 缺少值"},
      {{"agent", "context", "--json", "extra"}, "context 参数无效"},
      {{"agent", "context", "--json", "--instance", "  "}, "context 需要 --instance \\u003cid\\u003e"},
      {{"agent", "discover"}, "discover 需要 --json"},
      {{"agent", "discover", "--json", "--connector"}, "--connector 缺少值"},
      {{"agent", "discover", "--json", "--verbose"}, "discover 参数无效"},
      {{"agent", "frob", "--json"}, "未知 agent 子命令"},
  };
  for (const auto& r : rows) {
    Outcome o = run(r.args);
    EXPECT_EQ(o.code, 5) << r.message;
    EXPECT_EQ(o.out, errorLine("CONNECTOR_AGENT_INVALID_REQUEST", r.message)) << r.message;
    EXPECT_EQ(o.err, "") << r.message;
  }
  // The exact line of a context without an instance.
  Outcome o = run({"agent", "context", "--json"});
  // Written out in full without errorLine, so a mistake in that helper cannot hide one in the
  // program.
  EXPECT_EQ(o.out,
            "{\"cliVersion\":\"1.8.2\",\"error\":{\"code\":\"CONNECTOR_AGENT_INVALID_REQUEST\",\"message\":\"context "
            "需要 --instance \\u003cid\\u003e\"},\"ok\":false,\"schemaVersion\":1}\n");
}

// Exit code 5 with an error of its own marks input refused locally, while code 2 shows that the
// input passed. The word null is valid JSON of the wrong kind and gets a different error from an
// array or a string. A blank workspaceRoot passes, but one that is null or a number does not.
TEST_F(AgentCLITest, RequestInput) {
  // Without an endpoint, a request that passes its checks ends at the endpoint (exit 2).
  const std::string notRunning = errorLine("QUARNEL_NOT_RUNNING", "Quarnel 未运行，请先打开应用");
  // The opening {"a":" takes 6 bytes and the closing "} takes 2, so 8 fewer letters make the whole
  // exactly as long as the limit.
  std::string exact = "{\"a\":\"" + std::string(kCLIMaxBytes - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kCLIMaxBytes);
  struct {
    const char* what;
    std::string input;
    int code;
    std::string out;
  } rows[] = {
      {"exactly 2 MiB", exact, 2, notRunning},
      {"one byte more", exact + " ", 5, errorLine("CONNECTOR_AGENT_INVALID_JSON", "无法读取请求 JSON")},
      {"null", " null ", 5, errorLine("CONNECTOR_AGENT_INVALID_REQUEST", "请求必须是 JSON 对象")},
      {"an array", "[]", 5, errorLine("CONNECTOR_AGENT_INVALID_JSON", "请求 JSON 无效")},
      {"a string", "\"x\"", 5, errorLine("CONNECTOR_AGENT_INVALID_JSON", "请求 JSON 无效")},
      {"empty", "", 5, errorLine("CONNECTOR_AGENT_INVALID_JSON", "请求 JSON 无效")},
      {"broken", "{\"a\":1,}", 5, errorLine("CONNECTOR_AGENT_INVALID_JSON", "请求 JSON 无效")},
      {"trailing text", "{} {}", 5, errorLine("CONNECTOR_AGENT_INVALID_JSON", "请求 JSON 无效")},
      {"root null", "{\"workspaceRoot\": null}", 5, errorLine("CONNECTOR_AGENT_INVALID_REQUEST", "workspaceRoot 必须是字符串")},
      {"root a number", "{\"workspaceRoot\":5}", 5, errorLine("CONNECTOR_AGENT_INVALID_REQUEST", "workspaceRoot 必须是字符串")},
      {"root blank", "{\"workspaceRoot\":\"  \"}", 2, notRunning},
  };
  // The row with one byte more adds just a space, which leaves the JSON valid, so its size alone
  // is the cause of the refusal.
  for (const auto& r : rows) {
    Outcome o = run({"agent", "call", "--request-stdin"}, r.input);
    EXPECT_EQ(o.code, r.code) << r.what;
    EXPECT_EQ(o.out, r.out) << r.what;
  }
}

// Values go through as text and not as parsed numbers: 1.0 would otherwise become 1, and
// 12345678901234567890 is too large for a signed 64-bit integer and for the exact range of a
// double.
TEST_F(AgentCLITest, RawMembersKeepTheirText) {
  // The input has z twice, an escaped letter in the name "key" and a raw U+2028 as a value. The
  // expected output keeps the later z, sorts the top-level names once decoded, leaves the nested
  // members in their own order, drops spaces outside strings and escapes <, >, & and U+2028.
  rawJSONObject o = scanRawJSONObject(
      " {\"z\":1, \"arguments\" : {\"n\" : 1.0, \"b\":12345678901234567890, \"t\":\"<a&b>\\u00e9\"}, \"z\": [ 2 ,3 ] ,"
      "\"k\\u0065y\":\"\xe2\x80\xa8\"}");
  ASSERT_EQ(o.kind, rawJSONKind::kObject);
  EXPECT_EQ(encodeRawJSONObject(o.members),
            "{\"arguments\":{\"n\":1.0,\"b\":12345678901234567890,\"t\":\"\\u003ca\\u0026b\\u003e\\u00e9\"},"
            "\"key\":\"\\u2028\",\"z\":[2,3]}");
  // In turn: a leading zero, no digit after the point, an unknown escape, a misspelled word, a
  // name without quotes, a missing brace and a trailing comma. The last is invalid rather than
  // "not an object", so the syntax is checked for other kinds of roots as well.
  for (const char* bad : {"{\"a\":01}", "{\"a\":1.}", "{\"a\":\"\\x\"}", "{\"a\":tru}", "{a:1}", "{\"a\":1", "[1,]"}) {
    EXPECT_EQ(scanRawJSONObject(bad).kind, rawJSONKind::kInvalid) << bad;
  }
  EXPECT_EQ(scanRawJSONObject("null").kind, rawJSONKind::kNull);
  EXPECT_EQ(scanRawJSONObject("[{}]").kind, rawJSONKind::kNotObject);
  // The pair d83d and de00 joins to U+1F600, four bytes in UTF-8. The lone d800 has no partner and
  // becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(decodeJSONStringLiteral("\"\\ud83d\\ude00 \\ud800\""), "\xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST_F(AgentCLITest, WhatIsSent) {
  FakeEndpoint endpoint;
  ASSERT_GT(endpoint.port(), 0);
  writeEndpoint(endpoint.port());
  const std::string host = "127.0.0.1:" + std::to_string(endpoint.port());
  // The angle brackets in the folder name make the added workspaceRoot need escaping.
  ASSERT_TRUE(MkdirAll(tmp_.Sub("work <dir>"), 0755));

  // A dead proxy in the environment changes nothing.
  std::map<std::string, std::string> proxied = {{"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"},
                                                {"ALL_PROXY", "http://127.0.0.1:1"}};
  // The proxy variables point at port 1, where no proxy is expected to answer, so a request sent
  // through them would fail instead of reaching the endpoint.
  Outcome status = run({"agent", "status", "--json"}, "", proxied);
  EXPECT_EQ(status.code, 0) << status.out;
  EXPECT_EQ(status.out, "{\"schemaVersion\":1,\"ok\":true,\"data\":{}}\n");
  // The request names no workspaceRoot, so the program's working folder has to be filled in. The
  // arguments must arrive with their numbers as written.
  Outcome call = run({"agent", "call", "--request-stdin"},
                     "{\"z\":1,\"arguments\":{\"n\":1.0,\"b\":12345678901234567890,\"t\":\"<a&b>\"}}", proxied,
                     tmp_.Sub("work <dir>"));
  EXPECT_EQ(call.code, 0) << call.out;
  // A root made of spaces is treated like a missing one and is replaced by the working folder.
  Outcome blankRoot = run({"agent", "call", "--request-stdin"}, "{\"workspaceRoot\":\" \",\"toolName\":\"t\"}", {},
                          tmp_.Sub("work <dir>"));
  EXPECT_EQ(blankRoot.code, 0);
  // A root that was given is sent unchanged, wherever the program runs.
  Outcome keptRoot = run({"agent", "call", "--request-stdin"}, "{\"workspaceRoot\":\"/given\"}");
  EXPECT_EQ(keptRoot.code, 0);
  // The second --instance replaces the first, and the spaces around the connector's name are kept.
  Outcome discover = run({"agent", "discover", "--json", "--instance", "a", "--connector", " c ", "--instance", "b<"});
  EXPECT_EQ(discover.code, 0);
  Outcome context = run({"agent", "context", "--instance", "inst-1", "--json"});
  EXPECT_EQ(context.code, 0);

  auto reqs = endpoint.requests();
  // The loop below uses the same index for both lists, so the count has to match the six expected
  // rows first. Each run waits for its program to end, which makes the order of the requests
  // certain.
  ASSERT_EQ(reqs.size(), 6u);
  // Sub is given the name already escaped, which yields the path as it must stand inside the JSON
  // body.
  const std::string root = "\"workspaceRoot\":\"" + tmp_.Sub("work \\u003cdir\\u003e") + "\"";
  struct {
    const char* method;
    const char* path;
    std::string body;
  } want[] = {
      {"GET", "/v1/status", ""},
      {"POST", "/v1/call",
       "{\"arguments\":{\"n\":1.0,\"b\":12345678901234567890,\"t\":\"\\u003ca\\u0026b\\u003e\"}," + root + ",\"z\":1}"},
      {"POST", "/v1/call", "{\"toolName\":\"t\"," + root + "}"},
      {"POST", "/v1/call", "{\"workspaceRoot\":\"/given\"}"},
      {"POST", "/v1/discover", "{\"connector\":\" c \",\"instance\":\"b\\u003c\",\"schemaVersion\":1}"},
      {"POST", "/v1/context", "{\"instanceId\":\"inst-1\",\"schemaVersion\":1}"},
  };
  // The status request is a GET with an empty body, yet it carries the same token and content type
  // as the others.
  for (size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].path, want[i].path) << i;
    EXPECT_EQ(reqs[i].body, want[i].body) << i;
    EXPECT_EQ(reqs[i].headers.Get("Host"), host) << i;
    EXPECT_EQ(reqs[i].headers.Get("Authorization"), "Bearer tok-123") << i;
    EXPECT_EQ(reqs[i].headers.Get("Content-Type"), "application/json") << i;
  }
}

// There are two messages for exit code 2. One stands for an endpoint file that is absent or
// unusable, the other for a valid file whose port does not answer.
TEST_F(AgentCLITest, UnreachableEndpoints) {
  const std::string notRunning = errorLine("QUARNEL_NOT_RUNNING", "Quarnel 未运行，请先打开应用");
  // No file, then invalid ones: nothing is connected.
  Outcome none = run({"agent", "status", "--json"});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, notRunning);
  // In turn: port 0, another protocol version, a blank token, a port given as a string, and text
  // that is not JSON.
  for (const std::string& file :
       {std::string(R"({"protocolVersion":1,"port":0,"pid":1,"startId":"s","token":"t"})"),
        std::string(R"({"protocolVersion":2,"port":80,"pid":1,"startId":"s","token":"t"})"),
        std::string(R"({"protocolVersion":1,"port":80,"pid":1,"startId":"s","token":"  "})"),
        std::string(R"({"protocolVersion":1,"port":"80","pid":1,"startId":"s","token":"t"})"), std::string("not json")}) {
    WriteFileOrDie(tmp_.Sub("home/.quar-nel/agent/endpoint.json"), file);
    Outcome o = run({"agent", "status", "--json"});
    EXPECT_EQ(o.code, 2) << file;
    EXPECT_EQ(o.out, notRunning) << file;
  }
  // A stale port that no longer answers.
  const int port = quarnel::testing::FreeLoopbackPort();
  writeEndpoint(port);
  Outcome closed = run({"agent", "status", "--json"});
  EXPECT_EQ(closed.code, 2);
  EXPECT_EQ(closed.out, errorLine("QUARNEL_NOT_RUNNING", "Quarnel 未运行或内部服务不可用"));
}

TEST_F(AgentCLITest, AnotherUsersListenerReceivesNothing) {
  // Starting a process under another user id takes root, so the test is skipped without it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  REQUIRE_COMPONENT(std::string(quarnel::testing::RunShell("command -v setpriv && test -x /usr/bin/python3",
                                                           quarnel::testing::ShellErrors::kCombine)
                                        .ok()
                                    ? ""
                                    : "setpriv or python3 is missing"));
  // The listener, as nobody: prints its port, then the bytes each connection sent.
  const std::string script =
      "import socket,sys\n"
      "fam = socket.AF_INET6 if sys.argv[1] == '::' else socket.AF_INET\n"
      "s = socket.socket(fam, socket.SOCK_STREAM)\n"
      "if fam == socket.AF_INET6: s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
      "s.bind((sys.argv[1], 0)); s.listen(8)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "c, _ = s.accept(); n = 0\n"
      "while True:\n"
      "  b = c.recv(65536)\n"
      "  if not b: break\n"
      "  n += len(b)\n"
      "print(n, flush=True)\n";
  WriteFileOrDie(tmp_.Sub("listener.py"), script);
  // The listener runs under another user id, so that user must be able to enter the temporary
  // folder and read the script.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp_.Sub("listener.py").c_str(), 0644), 0);
  for (const char* bind : {"127.0.0.1", "::"}) {
    proc::SpawnOptions so;
    so.path = "setpriv";
    so.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", tmp_.Sub("listener.py"), bind};
    auto child = proc::Spawn(so);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    // Reading one byte at a time stops exactly after the port line and leaves the count that
    // follows in the pipe for the later read.
    std::string line;
    char c;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_FALSE(line.empty()) << bind << ": " << readAllFd(child->stderr_fd());
    writeEndpoint(std::stoi(line));
    // The listener accepts a single connection and prints its count when that one closes, so this
    // run is also what lets it finish.
    Outcome o = run({"agent", "status", "--json"});
    EXPECT_EQ(o.code, 2) << bind;
    EXPECT_EQ(o.out, errorLine("QUARNEL_NOT_RUNNING", "Quarnel 未运行或内部服务不可用")) << bind;
    // A count of 0 means that the connection was closed before a request, and with it the token,
    // was sent.
    EXPECT_EQ(TrimSpace(readAllFd(child->stdout_fd())), "0") << bind;
    (void)child->Wait();
  }
}

// The "ok" member decides and not the HTTP status: a reply with ok true under status 500 still
// exits with 0. A usable reply is printed as received, without the white space around it and with
// one line feed, and its error code is repeated on the error output. Replies that cannot be used
// are replaced by an error of the program's own.
TEST_F(AgentCLITest, RepliesAndExitCodes) {
  FakeEndpoint endpoint;
  writeEndpoint(endpoint.port());
  auto reply = [](const std::string& code) {
    return "{\"schemaVersion\":1,\"ok\":false,\"error\":{\"code\":\"" + code + "\",\"message\":\"m\"}}";
  };
  // The value alone is as long as the limit, so the whole reply exceeds it although it is valid
  // JSON.
  const std::string big = "{\"schemaVersion\":1,\"ok\":true,\"data\":\"" + std::string(kCLIMaxBytes, 'x') + "\"}";
  struct {
    const char* what;
    std::string body;
    int status;
    std::string out;
    // Empty for a blank reply and for one over the limit, even though standard output reports an
    // error code for them.
    std::string err;
    int code;
  } rows[] = {
      {"ok", "  {\"schemaVersion\":1,\"ok\":true,\"data\":{\"version\":\"1.8.2\"}}\n", 200,
       "{\"schemaVersion\":1,\"ok\":true,\"data\":{\"version\":\"1.8.2\"}}\n", "", 0},
      {"ok under a failing status", "{\"schemaVersion\":1,\"ok\":true}", 500, "{\"schemaVersion\":1,\"ok\":true}\n", "", 0},
      {"stale", reply("CONNECTOR_CONTEXT_STALE"), 409, reply("CONNECTOR_CONTEXT_STALE") + "\n", "CONNECTOR_CONTEXT_STALE\n", 4},
      {"full access", reply("FULL_ACCESS_REQUIRED"), 403, reply("FULL_ACCESS_REQUIRED") + "\n", "FULL_ACCESS_REQUIRED\n", 3},
      {"not found", reply("CONNECTOR_NOT_FOUND"), 404, reply("CONNECTOR_NOT_FOUND") + "\n", "CONNECTOR_NOT_FOUND\n", 5},
      {"forbidden", reply("CONNECTOR_AGENT_FORBIDDEN"), 403, reply("CONNECTOR_AGENT_FORBIDDEN") + "\n",
       "CONNECTOR_AGENT_FORBIDDEN\n", 6},
      {"not ok without error", "{\"schemaVersion\":1,\"ok\":false}", 200, "{\"schemaVersion\":1,\"ok\":false}\n", "", 6},
      {"version 2", "{\"schemaVersion\":2,\"ok\":true}", 200,
       errorLine("CONNECTOR_AGENT_BAD_VERSION", "Quarnel 返回了不受支持的协议版本"), "CONNECTOR_AGENT_BAD_VERSION\n", 6},
      {"not JSON", "<html>", 200, errorLine("CONNECTOR_AGENT_INVALID_RESPONSE", "Quarnel 返回了无效响应"),
       "CONNECTOR_AGENT_INVALID_RESPONSE\n", 6},
      {"wrong kinds", "{\"schemaVersion\":\"1\",\"ok\":true}", 200,
       errorLine("CONNECTOR_AGENT_INVALID_RESPONSE", "Quarnel 返回了无效响应"), "CONNECTOR_AGENT_INVALID_RESPONSE\n", 6},
      {"blank", " \n ", 200, errorLine("CONNECTOR_AGENT_INVALID_RESPONSE", "Quarnel 返回了空响应"), "", 6},
      {"over 2 MiB", big, 200, errorLine("CONNECTOR_AGENT_INVALID_RESPONSE", "Quarnel 返回了无效响应"), "", 6},
  };
  // The rows share one endpoint, so the reply is set before each run.
  for (const auto& r : rows) {
    endpoint.answer(r.body, r.status);
    Outcome o = run({"agent", "status", "--json"});
    EXPECT_EQ(o.code, r.code) << r.what;
    EXPECT_EQ(o.out, r.out) << r.what;
    EXPECT_EQ(o.err, r.err) << r.what;
  }
  // Exit code 3 groups errors about trust, approval and access, 4 those about the context and 5
  // those about the request. A code that is empty or in none of these groups gives 6.
  for (const char* code : {"SSH_HOST_KEY_MISMATCH", "SSH_HOST_TRUST_REQUIRED", "CONNECTOR_APPROVAL_REQUIRED",
                           "CONNECTOR_AGENT_UNAUTHORIZED", "CONNECTOR_ACCESS_LEVEL_INSUFFICIENT"}) {
    EXPECT_EQ(exitCodeOfErrorCode(code), 3) << code;
  }
  EXPECT_EQ(exitCodeOfErrorCode("CONNECTOR_CONTEXT_REQUIRED"), 4);
  // The version error maps to 5 here, but the row above in which the program itself finds version
  // 2 exits with 6, so that case does not take its exit code from this mapping.
  for (const char* code : {"CONNECTOR_AGENT_BAD_VERSION", "CONNECTOR_AGENT_INVALID_JSON",
                           "CONNECTOR_AGENT_INVALID_REQUEST", "CONNECTOR_AGENT_INVALID_WORKSPACE"}) {
    EXPECT_EQ(exitCodeOfErrorCode(code), 5) << code;
  }
  EXPECT_EQ(exitCodeOfErrorCode(""), 6);
}

TEST_F(AgentCLITest, StatusOfTheRunningProgram) {
  // Has to be in place before the program starts, since the new home holds no other settings.
  WriteFileOrDie(tmp_.Sub("home/.quar-nel/canvas/state.json"), R"({"schemaVersion":2,"config":{"enabled":false}})");
  proc::SpawnOptions so;
  so.path = QUARNEL_PROGRAM;
  so.argv = {QUARNEL_PROGRAM, "--headless"};
  // This list is the whole environment, so nothing from the user's own session reaches the
  // program.
  std::vector<std::string> env = {"HOME=" + tmp_.Sub("home"), "PATH=/usr/bin:/bin"};
  so.env = env;
  // Nobody reads the output of this long-running program, and a pipe left unread could fill up and
  // block it.
  so.stdout_mode = proc::Stdio::kNull;
  so.stderr_mode = proc::Stdio::kNull;
  auto program = proc::Spawn(so);
  ASSERT_TRUE(program.has_value()) << program.error().text();
  // A failed ASSERT further down returns from the test at once; this guard is tied to the scope so
  // that those ways out are covered too.
  quarnel::testing::EndsWithScope endProgram(*program);
  const std::string endpointFile = tmp_.Sub("home/.quar-nel/agent/endpoint.json");
  // The endpoint file is the sign that the program is ready. The wait checks for it every 20 ms
  // for up to 60 seconds; if time runs out, the status run below fails with its own output.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !fileExists(endpointFile) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  Outcome o = run({"agent", "status", "--json"});
  EXPECT_EQ(o.code, 0) << o.out;
  auto reply = ParseJSON(o.out);
  ASSERT_TRUE(reply.has_value()) << o.out;
  EXPECT_EQ((*reply)["data"]["version"], "1.8.2");

  ::kill(program->pid(), SIGTERM);
  (void)program->Wait();
  Outcome stopped = run({"agent", "status", "--json"});
  EXPECT_EQ(stopped.code, 2);
  // Only the code is looked for, because the message depends on whether an endpoint file is still
  // there after the program has ended.
  EXPECT_NE(stopped.out.find("QUARNEL_NOT_RUNNING"), std::string::npos) << stopped.out;
}

}  // namespace
}  // namespace quarnel::cli

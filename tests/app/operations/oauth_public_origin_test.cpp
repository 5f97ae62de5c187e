// An OAuth client reaching the program through a public HTTPS origin, end to end, in a network
// namespace of the test's own: Debian's nginx terminates TLS on https://203.0.113.10 in front
// of the Canvas MCP server, a python3 HTTPS server on 203.0.113.11 hosts client documents, and
// the application object runs in this process with its headless shell, inside the namespace
// (every thread it starts is made there). The official MCP SDK client registers, loads the
// consent page, sees the desktop's event, approves through the shell's binding, exchanges the
// code, lists and calls tools and refreshes; the certificates come from a test CA made with
// openssl at run time, which the program's document client and the SDK client trust.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "app/app.h"
#include "app/shell/headless_shell.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "base/net/http_client.h"
#include "base/net/http_server.h"
#include "base/net/url.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "engine/engine.h"
#include "testlib/loopback_port.h"
#include "testlib/https_fixture.h"
#include "testlib/netns_support.h"
#include "testlib/nginx_proxy.h"
#include "testlib/outside_host.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kOrigin = "203.0.113.10";
constexpr const char* kDocsHost = "203.0.113.11";
constexpr int kLocalDocsPort = 8443;
constexpr const char* kOauthPublicOriginRedirect = "http://127.0.0.1:9/cb";
constexpr const char* kOauthPublicOriginChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Runs a program to its end; its standard output, or the failure with what it printed.
Result<std::string> RunTool(const std::string& program, const std::vector<std::string>& args,
                        const std::string& input = "") {
  ProcessOptions o;
  o.program = program;
  o.args = args;
  o.input = input;
  o.error_output = ErrorOutputMode::kSeparate;
  o.timeout = 180s;
  auto r = RunProcess(o);
  if (!r) return Fail(r.error());
  if (auto st = r->status(); !st) return Fail(program + ": " + st.error().text() + "\n" + r->output + r->error_output);
  return r->output;
}

// Whether something accepts TCP connections at the address (from the calling thread's
// network namespace).
bool Accepts(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child started for the test and stopped with its process group when the object goes.
struct OwnedChild {
  proc::Child child;
  ~OwnedChild() {
    if (child.pid() <= 0 || child.waited()) return;
    (void)proc::SignalGroup(child.pid(), SIGKILL);
    (void)child.Wait();
  }
};

// The client-document host: /client.json is the document, /to-local redirects to the same
// document on a loopback port of the same host; every request is logged as "<address> <path>".
constexpr const char* kDocsScript = R"PY(
import http.server, ssl, sys, threading
cert, key, log, doc, local_port = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
lock = threading.Lock()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with lock, open(log, 'a') as f:
            f.write('%s %s\n' % (self.server.server_address[0], self.path))
        if self.path == '/to-local':
            self.send_response(302)
            self.send_header('Location', 'https://127.0.0.1:%d/client.json' % local_port)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path == '/client.json':
            body = open(doc, 'rb').read()
            self.send_response(200)
            self.send_header('Content-Type', 'application/json')
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(404)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
for address, port in (('203.0.113.11', 443), ('127.0.0.1', local_port)):
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
print('ready', flush=True)
threading.Event().wait()
)PY";

class OAuthPublicOriginTest : public ::testing::Test {
 protected:
  // A CA and one server certificate for both public addresses and loopback.
  void MakeCertificates() {
    const std::string dir = tmp_.Sub("tls");
    std::filesystem::create_directories(dir);
    ca_ = dir + "/ca.pem";
    cert_ = dir + "/server.pem";
    key_ = dir + "/server.key";
    const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
    WriteFileOrDie(ext, fmt::format("subjectAltName=IP:{},IP:{},IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n",
                                    kOrigin, kDocsHost));
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> mkCA = {"req", "-x509"};
    mkCA.insert(mkCA.end(), ec.begin(), ec.end());
    mkCA.insert(mkCA.end(), {"-keyout", caKey, "-out", ca_, "-days", "2", "-subj", "/CN=Quarnel Origin Test CA",
                             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"});
    std::vector<std::string> mkCSR = {"req"};
    mkCSR.insert(mkCSR.end(), ec.begin(), ec.end());
    mkCSR.insert(mkCSR.end(), {"-keyout", key_, "-out", csr, "-subj", std::string("/CN=") + kOrigin});
    const std::vector<std::string> sign = {"x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", caKey,
                                           "-CAcreateserial", "-out", cert_, "-days", "2", "-extfile", ext};
    for (const auto& args : {mkCA, mkCSR, sign}) {
      auto r = RunTool("openssl", args);
      ASSERT_TRUE(r.has_value()) << r.error().text();
    }
  }

  // The client-document host on 203.0.113.11:443 and 127.0.0.1:8443.
  void StartDocsHost() {
    WriteFileOrDie(tmp_.Sub("docs/client.json"),
                   json{{"client_name", "Public Docs Client"}, {"redirect_uris", {kOauthPublicOriginRedirect}}}.dump());
    WriteFileOrDie(tmp_.Sub("docs/host.py"), kDocsScript);
    docsLog_ = tmp_.Sub("docs/requests.log");
    WriteFileOrDie(docsLog_, "");
    proc::SpawnOptions o;
    // Debian's interpreter where it is, whatever else the search path offers first.
    o.path = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : quarnel::testing::FindOnPath("python3");
    o.argv = {o.path, tmp_.Sub("docs/host.py"), cert_, key_, docsLog_, tmp_.Sub("docs/client.json"),
              std::to_string(kLocalDocsPort)};
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    docs_.child = std::move(*child);
    ASSERT_EQ(quarnel::testing::readLineFrom(docs_.child.stdout_fd()), "ready");
  }

  // nginx terminating TLS on https://203.0.113.10 in front of the Canvas MCP server.
  void StartOrigin() {
    const std::string dir = tmp_.Sub("nginx");
    std::filesystem::create_directories(dir);
    WriteFileOrDie(dir + "/nginx.conf",
                   fmt::format("{user}worker_processes 1;\n"
                               "pid {dir}/nginx.pid;\n"
                               "error_log {dir}/error.log;\n"
                               "events {{ worker_connections 64; }}\n"
                               "http {{\n"
                               "  access_log off;\n"
                               "  client_body_temp_path {dir}/body;\n"
                               "  proxy_temp_path {dir}/proxy;\n"
                               "  fastcgi_temp_path {dir}/fastcgi;\n"
                               "  uwsgi_temp_path {dir}/uwsgi;\n"
                               "  scgi_temp_path {dir}/scgi;\n"
                               "  server {{\n"
                               "    listen {origin}:443 ssl;\n"
                               "    ssl_certificate {cert};\n"
                               "    ssl_certificate_key {key};\n"
                               "    location / {{\n"
                               "      proxy_pass http://127.0.0.1:{upstream};\n"
                               "      proxy_http_version 1.1;\n"
                               "      proxy_set_header Host $host;\n"
                               "      proxy_set_header Connection \"\";\n"
                               "      proxy_set_header X-Forwarded-Proto https;\n"
                               "      proxy_set_header X-Forwarded-Host $host;\n"
                               "      proxy_buffering off;\n"
                               "      proxy_request_buffering off;\n"
                               "      proxy_read_timeout 300s;\n"
                               "    }}\n"
                               "  }}\n"
                               "}}\n",
                               fmt::arg("user", ::geteuid() == 0 ? "user root;\n" : ""), fmt::arg("dir", dir),
                               fmt::arg("origin", kOrigin), fmt::arg("cert", cert_), fmt::arg("key", key_),
                               fmt::arg("upstream", mcpPort_)));
    proc::SpawnOptions o;
    o.path = ::access("/usr/sbin/nginx", X_OK) == 0 ? "/usr/sbin/nginx" : "nginx";
    o.argv = {o.path, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e", dir + "/error.log", "-g", "daemon off;"};
    o.stdout_mode = proc::Stdio::kNull;
    o.stderr_mode = proc::Stdio::kNull;
    auto child = proc::Spawn(o);
    ASSERT_TRUE(child.has_value()) << child.error().text();
    origin_.child = std::move(*child);
    bool up = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !up && std::chrono::steady_clock::now() < until;) {
      up = Accepts(kOrigin, 443);
      if (!up) {
        auto ended = origin_.child.WaitFor(20ms);
        ASSERT_FALSE(ended && ended->has_value()) << ReadFile(dir + "/error.log").value_or("");
      }
    }
    ASSERT_TRUE(up) << "nginx did not listen: " << ReadFile(dir + "/error.log").value_or("");
  }

  // The application object with its headless shell and the Canvas MCP server, configured with
  // the public origin as its own public address.
  void StartApp() {
    mcpPort_ = quarnel::testing::FreeLoopbackPort();
    WriteFileOrDie(tmp_.Sub("base/canvas/state.json"),
                   json{{"schemaVersion", 2},
                        {"config",
                         {{"enabled", true},
                          {"preferredPort", mcpPort_},
                          {"customEnabled", true},
                          {"publicUrl", fmt::format("https://{}/mcp", kOrigin)},
                          {"customGeminiPublicUrl", fmt::format("https://{}/mcp/gemini", kOrigin)}}}}
                       .dump());
    app_ = NewApp("", {}, AppOptions{realEngineAt(tmp_.Sub("base"))});
    HeadlessShellOptions options;
    options.frontend_dir = QUARNEL_TEST_FRONTEND_DIR;
    auto shell = HeadlessShell::Start(options, app_->Bindings());
    ASSERT_TRUE(shell.has_value()) << shell.error().text();
    shell_ = std::move(*shell);
    app_->startup(shell_.get());
    auto eng = app_->requireEngine();
    ASSERT_TRUE(eng.has_value()) << eng.error().text();
    engine_ = *eng;
    engine_->Canvas->oauth().SetOAuthDocumentCAFile(ca_);
    // A current canvas, so that the work-context tool has something to answer with.
    OperationTable ops = app_->Bindings();
    auto project = ops.at("CanvasCreateWebProject")(json::array({"html", "en-US"}));
    ASSERT_TRUE(project.has_value()) << project.error().text();
    bool healthy = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !healthy && std::chrono::steady_clock::now() < until;) {
      net::ClientRequest health;
      health.url = fmt::format("http://127.0.0.1:{}/health", mcpPort_);
      health.timeout = 5s;
      auto res = net::DoRequest(health);
      healthy = res && res->status == 200;
      if (!healthy) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(healthy) << "the Canvas MCP server did not come up";
  }

  void StopApp() {
    engine_.reset();
    if (app_) app_->shutdown();
    if (shell_) shell_->Close();
  }

  // The SDK driver with a scenario, trusting the test CA.
  json Drive(const json& steps) {
    const std::string source = quarnel::testing::TestSourceDir();
    auto out = RunTool("node", {source + "/tests/mcp/mcp_client.mjs"},
                   EncodeJSON(json{{"timeoutMs", 150000}, {"steps", steps}}, -1));
    if (!out) {
      ADD_FAILURE() << out.error().text();
      return json();
    }
    auto parsed = ParseJSON(*out);
    if (!parsed) ADD_FAILURE() << "driver output is not JSON: " << *out;
    return parsed.value_or(json());
  }

  // curl against the origin (or any URL), trusting the test CA: status line code and body.
  std::pair<int, std::string> Curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "--max-time", "120", "--cacert", ca_, "-o", "-", "-w", "\n%{http_code}"};
    all.insert(all.end(), args.begin(), args.end());
    auto out = RunTool("curl", all);
    if (!out) {
      ADD_FAILURE() << out.error().text();
      return {0, ""};
    }
    const size_t nl = out->rfind('\n');
    return {std::atoi(out->c_str() + nl + 1), out->substr(0, nl)};
  }

  std::string AuthorizeURL(const std::string& base, const std::string& clientID) const {
    return base + "/mcp/oauth/authorize?client_id=" + net::QueryEscape(clientID) +
           "&redirect_uri=" + net::QueryEscape(kOauthPublicOriginRedirect) + "&response_type=code&state=st-1&code_challenge=" +
           kOauthPublicOriginChallenge + "&code_challenge_method=S256";
  }

  // Everything above, run on a thread inside the namespace.
  void Scenario();

  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  std::string ca_, cert_, key_, docsLog_;
  int mcpPort_ = 0;
  OwnedChild docs_, origin_;
  std::unique_ptr<App> app_;
  std::unique_ptr<HeadlessShell> shell_;
  std::shared_ptr<engine::Engine> engine_;
};

void OAuthPublicOriginTest::Scenario() {
  ASSERT_NO_FATAL_FAILURE(MakeCertificates());
  ASSERT_NO_FATAL_FAILURE(StartDocsHost());
  ASSERT_NO_FATAL_FAILURE(StartApp());
  ASSERT_NO_FATAL_FAILURE(StartOrigin());
  const std::string origin = fmt::format("https://{}", kOrigin);
  const json approve = {{"shellUrl", fmt::format("http://127.0.0.1:{}/", shell_->port())}, {"token", shell_->token()}};
  const json tool = {{"op", "callTool"}, {"name", "get_work_context"}, {"arguments", json::object()}};

  // The Gemini path: dynamic registration through the public origin (the registered client id
  // is a document on that origin, which the program fetches through nginx), the desktop's
  // approval, the code exchange and a tool call with the token.
  {
    json connect = {{"op", "oauthConnect"}, {"client", "g"}, {"url", origin + "/mcp/gemini"},
                    {"redirectUrl", kOauthPublicOriginRedirect}, {"approve", approve}};
    json call = tool;
    call["client"] = "g";
    const json out = Drive(json::array({connect, {{"op", "listTools"}, {"client", "g"}}, call}));
    ASSERT_TRUE(out.value("ok", false)) << out.dump();
    const json& steps = out["results"];
    EXPECT_TRUE(HasPrefix(steps[0].value("clientId", ""), origin + "/mcp/gemini/oauth/clients/gemini?"))
        << steps[0].dump();
    EXPECT_FALSE(steps[0].value("pageHasTokenField", true));
    EXPECT_EQ(steps[0]["event"].value("code", ""), steps[0].value("pageCode", "-"));
    EXPECT_EQ(steps[0]["event"].value("resource", ""), origin + "/mcp/gemini");
    EXPECT_EQ(steps[0].value("desktopAnswer", 0), 200);
    EXPECT_TRUE(HasPrefix(steps[0]["tokens"].value("access_token", ""), "oauth-at-"));
    EXPECT_FALSE(steps[1]["tools"].empty());
    EXPECT_FALSE(steps[2]["result"].value("isError", false)) << steps[2].dump().substr(0, 500);
    EXPECT_TRUE(HasPrefix(steps[2]["result"]["content"][0].value("text", ""), "Quarnel work context"))
        << steps[2].dump().substr(0, 500);
  }

  // The same with the page posted before any desktop decision: denied, no token.
  {
    const json connect = {{"op", "oauthConnect"}, {"client", "d"}, {"url", origin + "/mcp/gemini"},
                          {"redirectUrl", kOauthPublicOriginRedirect}};
    const json out = Drive(json::array({connect}));
    ASSERT_TRUE(out["results"].is_array()) << out.dump();
    EXPECT_EQ(out["results"][0].value("denied", ""), "access_denied") << out.dump();
    EXPECT_FALSE(out["results"][0].contains("tokens"));
  }

  // The /mcp path with a client document on another public host, then a refresh that rotates
  // the refresh token; the old one is refused afterwards.
  const std::string docURL = fmt::format("https://{}/client.json", kDocsHost);
  {
    json connect = {{"op", "oauthConnect"}, {"client", "c"},          {"url", origin + "/mcp"},
                    {"redirectUrl", kOauthPublicOriginRedirect}, {"clientMetadataUrl", docURL}, {"approve", approve}};
    json call = tool;
    call["client"] = "c";
    const json out = Drive(json::array({connect, call, {{"op", "oauthRefresh"}, {"client", "c"}}}));
    ASSERT_TRUE(out.value("ok", false)) << out.dump();
    const json& steps = out["results"];
    EXPECT_EQ(steps[0].value("clientId", ""), docURL);
    EXPECT_EQ(steps[0]["event"].value("clientName", ""), "Public Docs Client");
    EXPECT_EQ(steps[0]["event"].value("resource", ""), origin + "/mcp");
    EXPECT_FALSE(steps[1]["result"].value("isError", false)) << steps[1].dump().substr(0, 500);
    EXPECT_TRUE(HasPrefix(steps[1]["result"]["content"][0].value("text", ""), "Quarnel work context"))
        << steps[1].dump().substr(0, 500);
    EXPECT_EQ(steps[2].value("result", ""), "AUTHORIZED");
    const std::string oldRefresh = steps[2]["before"].value("refresh_token", "");
    const std::string newRefresh = steps[2]["after"].value("refresh_token", "");
    ASSERT_FALSE(oldRefresh.empty());
    EXPECT_NE(oldRefresh, newRefresh);
    auto [status, body] = Curl({"--data", "grant_type=refresh_token&refresh_token=" + oldRefresh +
                                              "&client_id=" + net::QueryEscape(docURL),
                                origin + "/mcp/oauth/token"});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(ParseJSON(body).value_or(json()).value("error_description", ""), "refresh token is invalid or expired")
        << body;
  }
  EXPECT_NE(ReadFile(docsLog_).value_or("").find(std::string(kDocsHost) + " /client.json"), std::string::npos);

  // A client document on an allowed public host that redirects to loopback: refused for a
  // request through the public origin before anything connects to loopback...
  const std::string toLocal = fmt::format("https://{}/to-local", kDocsHost);
  auto [status, body] = Curl({AuthorizeURL(origin, toLocal)});
  EXPECT_EQ(status, 400) << body;
  EXPECT_TRUE(HasPrefix(body, "failed to fetch client metadata document: ")) << body;
  EXPECT_NE(body.find("local or private address"), std::string::npos) << body;
  std::string log = ReadFile(docsLog_).value_or("");
  EXPECT_NE(log.find(std::string(kDocsHost) + " /to-local"), std::string::npos) << log;
  EXPECT_EQ(log.find("127.0.0.1 "), std::string::npos) << log;
  // ...while a request made on this computer follows it.
  auto [localStatus, localBody] = Curl({AuthorizeURL(fmt::format("http://127.0.0.1:{}", mcpPort_), toLocal)});
  EXPECT_EQ(localStatus, 200) << localBody;
  log = ReadFile(docsLog_).value_or("");
  EXPECT_NE(log.find("127.0.0.1 /client.json"), std::string::npos) << log;
}

TEST_F(OAuthPublicOriginTest, ClientsAuthorizeThroughTheHTTPSOrigin) {
  REQUIRE_COMPONENT(quarnel::testing::NginxUnavailable());
  for (const char* program : {"openssl", "node", "python3", "curl"}) QUARNEL_REQUIRE_PROGRAM(program);
  const std::string sdk = quarnel::testing::TestSourceDir() +
                          "/third_party/npm/node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js";
  REQUIRE_COMPONENT(std::filesystem::exists(sdk) ? std::string() : std::string("the MCP TypeScript SDK is not installed under third_party/npm"));
  quarnel::testing::NetNamespace ns;
  REQUIRE_COMPONENT(ns.why());
  ASSERT_TRUE(ns.Ip({"addr", "add", std::string(kOrigin) + "/32", "dev", "lo"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", std::string(kDocsHost) + "/32", "dev", "lo"}));
  // The SDK client (node) trusts the test CA; the program's document client is handed it.
  ScopedEnv extraCA("NODE_EXTRA_CA_CERTS", tmp_.Sub("tls/ca.pem"));
  // Everything talks directly inside the namespace.
  ScopedEnv noProxy("NO_PROXY", "*");
  // Started, run and stopped on one thread inside the namespace: the threads and children
  // the program makes there stay in it.
  ASSERT_TRUE(ns.RunInside([&] {
    Scenario();
    StopApp();
  }));
}

}  // namespace
}  // namespace quarnel::app

// The relay's pure rules, its request bodies and the replay of relayed requests against a
// scripted local server (python3) on loopback.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"
#include "cloud/cloud_api_records.h"
#include "relay/relay.h"
#include "relay/relay_fixtures.h"
#include "testlib/test_support.h"

namespace quarnel::relay {
namespace {

using namespace std::chrono_literals;

// The name is padded on purpose, so a body that shows "Demo" proves the builder trimmed it.
// Callers pad the id or type themselves where blanks matter.
canvas::CanvasProject project(std::string id, std::string kind, std::string type) {
  canvas::CanvasProject p;
  p.id = std::move(id);
  p.name = " Demo ";
  p.kind = std::move(kind);
  p.projectType = std::move(type);
  return p;
}

// Checks the small pure rules on their own, with no server, because request building and replay
// give results that depend on them.
TEST(OfficialMCPRules, KindsDevicePortsAndErrors) {
  struct KindCase {
    std::string in, want, error;
  };
  // An empty error column means the call must succeed. Blank input falls back to "chatgpt", case
  // and outer blanks are ignored, and an unknown kind is refused with its trimmed name in the
  // message.
  for (const KindCase& c : std::vector<KindCase>{{"", "chatgpt", ""},
                                                 {"  ", "chatgpt", ""},
                                                 {" Gemini ", "gemini", ""},
                                                 {"CHATGPT", "chatgpt", ""},
                                                 {" claude ", "", "不支持的 MCP 客户端类型: claude"}}) {
    auto got = normalizeOfficialMCPClientKind(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      // ASSERT rather than EXPECT, so the test stops before it reads an error from a result that
      // holds a value.
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  EXPECT_EQ(officialMCPClientDisplayName("gemini"), "Gemini");
  EXPECT_EQ(officialMCPClientDisplayName("chatgpt"), "ChatGPT");

  const std::string upper(64, 'A');
  EXPECT_EQ(resolveOfficialMCPDeviceIDHint({upper}), std::string(64, 'a'));
  // The first usable hint wins. 63 characters are too few, and 64 with a "g" are not all hex
  // digits, so the third is taken, trimmed and lowercased.
  EXPECT_EQ(resolveOfficialMCPDeviceIDHint({std::string(63, 'a'), std::string(63, 'g') + "a", " " + upper + " "}),
            std::string(64, 'a'));
  // With no usable hint the answer is an empty string, not an error.
  EXPECT_EQ(resolveOfficialMCPDeviceIDHint({std::string(63, 'a'), std::string(64, 'z')}), "");

  mcp::CanvasMCPConfig cfg;
  // The fields are filled one after another to show the precedence: a current port beats a
  // preferred one, and 20777 is used when neither is set. At the last check 1234 is still set, yet
  // 4321 wins.
  EXPECT_EQ(officialMCPLocalPort(cfg), 20777);
  cfg.PreferredPort = 1234;
  EXPECT_EQ(officialMCPLocalPort(cfg), 1234);
  cfg.CurrentPort = 4321;
  EXPECT_EQ(officialMCPLocalPort(cfg), 4321);

  // The code is found inside a longer message. The next two lines show that the "not found" code
  // does not count as disabled, and that its own check ignores case.
  EXPECT_TRUE(isOfficialMCPDisabledError(Error("cloud refused: OFFICIAL_MCP_NOT_ENABLED")));
  EXPECT_FALSE(isOfficialMCPDisabledError(Error("official_mcp_request_not_found")));
  EXPECT_TRUE(isOfficialMCPRequestGoneError(Error("Official_MCP_Request_Not_Found")));

  struct CodeCase {
    std::string text, code;
  };
  // The code is derived from the error text alone, so rewording a message can change the code that
  // is reported. Text that matches no rule falls back to TOOL_EXECUTION_FAILED.
  for (const CodeCase& c : std::vector<CodeCase>{{"local MCP response too large", "RESPONSE_TOO_LARGE"},
                                                 {"Post \"x\": connection refused: no", "LOCAL_MCP_NOT_RUNNING"},
                                                 {"POST x: context deadline exceeded", "GATEWAY_TIMEOUT"},
                                                 {"POST x: context canceled", "GATEWAY_TIMEOUT"},
                                                 {"something else", "TOOL_EXECUTION_FAILED"}}) {
    Error e(c.text);
    EXPECT_EQ(officialMCPLocalProxyErrorCode(&e), c.code) << c.text;
  }
  // A null error means success and gives an empty code.
  EXPECT_EQ(officialMCPLocalProxyErrorCode(nullptr), "");
}

TEST(OfficialMCPRules, HeartbeatSpacingAndDue) {
  // A fixed time keeps the boundary checks exact and independent of the machine's clock.
  const SystemTime now = ParseRFC3339("2026-05-01T12:00:00Z").value();
  mcp::CanvasMCPConfig cfg;
  EXPECT_TRUE(officialMCPHeartbeatDue(now, cfg));  // blank stamp
  // A stamp that cannot be parsed counts as due, so a damaged config cannot hold heartbeats back.
  cfg.OfficialLastReachableAt = "yesterday";
  EXPECT_TRUE(officialMCPHeartbeatDue(now, cfg));
  cfg.OfficialLastReachableAt = "2026-05-01T11:00:00Z";
  EXPECT_TRUE(officialMCPHeartbeatDue(now, cfg));  // exactly one hour
  // Only 30 minutes old, so not due. This stamp stays in place for the spacing checks below.
  cfg.OfficialLastReachableAt = "2026-05-01T11:30:00Z";
  EXPECT_FALSE(officialMCPHeartbeatDue(now, cfg));

  // Spacing comes first: 29 seconds after the earlier time is refused even with the flag set,
  // while exactly 30 passes.
  EXPECT_FALSE(officialMCPHeartbeatRequestAllowed(now - 29s, now, true, cfg));
  EXPECT_TRUE(officialMCPHeartbeatRequestAllowed(now - 30s, now, true, cfg));
  // With no earlier time the spacing rule does not apply. Without the flag the hourly rule
  // decides, and the 11:30 stamp is not due; with the flag the same stamp no longer matters.
  EXPECT_FALSE(officialMCPHeartbeatRequestAllowed(std::nullopt, now, false, cfg));
  EXPECT_TRUE(officialMCPHeartbeatRequestAllowed(std::nullopt, now, true, cfg));
  // A blank stamp is due again, so the request passes even without the flag.
  cfg.OfficialLastReachableAt = "";
  EXPECT_TRUE(officialMCPHeartbeatRequestAllowed(std::nullopt, now, false, cfg));
}

TEST(OfficialMCPRules, StatusMergeKeepsHostedAnswerWhileOff) {
  mcp::CanvasMCPConfig cfg;
  cfg.OfficialServerURL = " https://stored.example/mcp ";
  cfg.OfficialTokenExpiresAt = "2031-01-01T00:00:00Z";
  cloud::OfficialMCPStatus s;
  s.serverURL = "https://hosted.example/mcp";
  // The status is not enabled yet, so the stored URL must not replace the hosted one.
  EXPECT_EQ(mergeLocalOfficialMCPStatus(s, cfg).serverURL, "https://hosted.example/mcp");
  s.enabled = true;
  // Once enabled, the locally stored URL (trimmed) and token expiry take over.
  auto merged = mergeLocalOfficialMCPStatus(s, cfg);
  EXPECT_EQ(merged.serverURL, "https://stored.example/mcp");
  EXPECT_EQ(merged.tokenExpiresAt, "2031-01-01T00:00:00Z");
}

TEST(OfficialMCPBodies, EnableAndHeartbeatKeys) {
  canvas::CanvasBootstrap b;
  // The padded host and system names must come out trimmed. The third field is blank, and the
  // heartbeat body below is expected to carry "amd64" for it.
  OfficialMCPDeviceInfo device{" host-1 ", " linux ", ""};
  auto none = buildOfficialMCPEnableRequest("dev", "chatgpt", device, b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "请先打开一个 Canvas 或项目，再开启官方 MCP");
  // A project whose id is only blanks is refused just like a missing project.
  b.currentProject = project("  ", "web", "html");
  EXPECT_FALSE(buildOfficialMCPEnableRequest("dev", "chatgpt", device, b));

  // The type is blank, so workspace_type falls back to the kind, "image".
  b.currentProject = project(" p1 ", "image", " ");
  auto enable = buildOfficialMCPEnableRequest("", "gemini", device, b);
  ASSERT_TRUE(enable);
  // The whole text is compared, so key order and the presence of each key count too. The blank
  // device id is still sent as an empty string. QUARNEL_VERSION is joined in as a literal, so the
  // test follows version changes.
  EXPECT_EQ(cloud::encodeOfficialMCPEnableRequest(*enable).dump(),
            R"({"device_id":"","client_kind":"gemini","platform":"linux","client_version":")" QUARNEL_VERSION
            R"(","local_mcp_port":20777,"workspace_id":"p1","workspace_type":"image","workspace_name":"Demo",)"
            R"("workspace_scope":"current_canvas_only"})");

  // Without a Canvas, relay off and server stopped.
  canvas::CanvasBootstrap empty;
  // The fraction .250 is written as .25 in the body, without its trailing zero.
  const SystemTime at = ParseRFC3339("2026-05-01T12:00:00.250Z").value();
  auto beat = cloud::encodeOfficialMCPHeartbeatRequest(
      buildOfficialMCPHeartbeatRequest("d", device, empty, 0, "", at));
  // Workspace keys, the zero request count, the empty error code and the flags that are off are
  // left out entirely rather than sent as empty values.
  EXPECT_EQ(beat.dump(),
            R"({"device_id":"d","client_kind":"chatgpt","platform":"linux","client_version":")" QUARNEL_VERSION
            R"(","local_mcp_port":20777,"device_name":"host-1","os":"linux","arch":"amd64",)"
            R"("pull_worker_running":true,"heartbeat_complete":true,"heartbeat_at":"2026-05-01T12:00:00.25Z"})");

  // With a Canvas and pending proposals ("Pending " counts, decided ones do not).
  canvas::CanvasBootstrap withCanvas;
  withCanvas.currentProject = project("p2", "web", "html");
  withCanvas.currentProject->pendingPatchProposals.resize(2);
  withCanvas.currentProject->pendingPatchProposals[0].status = "Pending ";
  withCanvas.currentProject->pendingPatchProposals[1].status = "approved";
  withCanvas.currentProject->pendingResultProposals.resize(1);
  withCanvas.currentProject->pendingResultProposals[0].status = "pending";
  withCanvas.mcpConfig.OfficialEnabled = true;
  withCanvas.mcpStatus.LocalRunning = true;
  // The pending count adds both lists: "Pending " gives 1, "approved" gives 0 and the result
  // proposal gives 1, so 2.
  auto full = buildOfficialMCPHeartbeatRequest("d", device, withCanvas, 3, "RESPONSE_UPLOAD_FAILED", at);
  EXPECT_EQ(full.workspaceID, "p2");
  EXPECT_EQ(full.workspaceScope, "current_canvas_only");
  EXPECT_TRUE(full.currentCanvasAvailable);
  // The project type wins over the kind "web" when it is not blank.
  EXPECT_EQ(full.currentCanvasKind, "html");
  EXPECT_EQ(full.pendingApprovalCount, 2);
  EXPECT_TRUE(full.officialMCPEnabled);
  EXPECT_TRUE(full.localMCPRunning);
  EXPECT_EQ(full.activeRequestCount, 3);
  // The project does have a name, but the heartbeat leaves it out; the enable request above sends
  // it.
  EXPECT_EQ(full.workspaceName, "");
}

TEST(OfficialMCPReplay, PathsHeadersAndInspection) {
  struct PathCase {
    std::string in, want;
  };
  // Every result lies under /mcp. The prefix counts only as a whole segment, so "/mcpx" is treated
  // as a name below it and becomes /mcp/mcpx.
  for (const PathCase& c : std::vector<PathCase>{{"", "/mcp"},
                                                 {"/", "/mcp"},
                                                 {"mcp", "/mcp"},
                                                 {" /mcp/gemini ", "/mcp/gemini"},
                                                 {"gemini", "/mcp/gemini"},
                                                 {"/mcpx", "/mcp/mcpx"}}) {
    EXPECT_EQ(normalizeOfficialMCPLocalPath(c.in), c.want) << c.in;
  }
  // Names are compared trimmed and without regard to case, and a blank name is skipped as well.
  for (const char* skipped : {"", " TE ", "Host", "trailer", "Upgrade", "CONNECTION", "content-length",
                              "Proxy-Connection", "transfer-encoding", " X-Quarnel-Cloud-OAuth-Validated"}) {
    EXPECT_TRUE(shouldSkipForwardedOfficialMCPHeader(skipped)) << skipped;
  }
  // Keep-Alive is passed on although the other connection headers are not. Authorization passes
  // this filter; the replay itself decides whether to replace it.
  for (const char* kept : {"Keep-Alive", "Authorization", "Mcp-Session-Id", "Accept"}) {
    EXPECT_FALSE(shouldSkipForwardedOfficialMCPHeader(kept)) << kept;
  }
  // Both the stored name and the value are padded to show that lookup trims them. A header with an
  // empty value list must give "" instead of reading a first element.
  cloud::HeaderMap h{{" x-quarnel-cloud-oauth-validated ", {" 1 "}}, {"Empty", {}}};
  EXPECT_EQ(officialMCPHeaderValue(h, "X-Quarnel-Cloud-OAuth-Validated"), "1");
  EXPECT_EQ(officialMCPHeaderValue(h, "Empty"), "");

  struct InspectCase {
    std::string body, tool;
    bool implicit;
  };
  // A call is implicit when a canvas tool comes without a canvasId key. A null canvasId still
  // counts as given, and get_current_canvas is not implicit even without arguments. Batches, empty
  // bodies and params that are not an object give no tool name.
  for (const InspectCase& c : std::vector<InspectCase>{
           {R"({"method":"tools/call","params":{"name":" read_canvas_file ","arguments":{}}})", "read_canvas_file", true},
           {R"({"params":{"name":"read_canvas_file","arguments":{"canvasId":null}}})", "read_canvas_file", false},
           {R"({"params":{"name":"get_current_canvas"}})", "get_current_canvas", false},
           {R"({"params":{"name":"propose_canvas_patch","arguments":[]}})", "propose_canvas_patch", true},
           {R"([{"params":{"name":"read_x"}}])", "", false},
           {"", "", false},
           {R"({"params":"x"})", "", false}}) {
    auto got = inspectOfficialMCPBridgeRequest(c.body);
    EXPECT_EQ(got.toolName, c.tool) << c.body;
    EXPECT_EQ(got.implicitCanvas, c.implicit) << c.body;
  }
}

// Googletest builds a new fixture for each test, so each one gets its own server process and can
// change bootstrap_ freely.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = server_.Start(); !why.empty()) {
      // A server that does not start fails the run under CI, where a skip could go unnoticed, and
      // only skips the test elsewhere. Both macros return from SetUp, and the test body is then
      // not run.
      if (quarnel::testing::UnderCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    // The port is known only after Start has read it from the child's output.
    bootstrap_.mcpConfig.CurrentPort = server_.port();
    bootstrap_.mcpConfig.Token = "local-token";
  }

  // The id is padded so that the echoed request id shows the trimming.
  cloud::OfficialMCPBridgeRequest request(std::string path) {
    cloud::OfficialMCPBridgeRequest r;
    r.id = " req-1 ";
    r.path = std::move(path);
    r.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    return r;
  }

  // Its destructor kills the child's process group and waits for the child, so no server outlives
  // its test.
  relaytest::ReplayServer server_;
  canvas::CanvasBootstrap bootstrap_;
};

TEST_F(ReplayTest, SendsWhatTheRelayedClientSentWithTheRequestIDAndRelayMark) {
  auto r = request("echo");
  // An empty method must reach the local server as POST, and the bare path "echo" as /mcp/echo.
  r.method = "";
  r.query = "  a=1&b=2 ";
  // Mixes headers to keep, to drop and to override, with odd case and padding in the names.
  r.headers = {{"Accept", {"application/json", "text/event-stream"}},
               {" keep-alive ", {"timeout=5"}},
               {"authorization", {"Bearer client-token"}},
               {"HOST", {"evil.example"}},
               {"X-Quarnel-Relayed", {"0"}},
               {"X-Injected", {"a\r\nX-Evil: 1", "fine"}},
               {"x-quarnel-cloud-oauth-validated", {"yes"}}};
  auto got = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  // Connection headers and the length of the local answer are not handed back to the relay.
  EXPECT_EQ(got->headers.count("Connection"), 0u);
  EXPECT_EQ(got->headers.count("Content-Length"), 0u);
  EXPECT_EQ(got->headers.at("X-Echo"), std::vector<std::string>{"1"});
  json echo = ParseJSON(got->body).value();
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["path"], "/mcp/echo");
  EXPECT_EQ(echo["query"], "a=1&b=2");
  EXPECT_EQ(echo["body"], r.body);
  const json& h = echo["headers"];
  EXPECT_EQ(h["Accept"], json::array({"application/json", "text/event-stream"}));
  EXPECT_EQ(h["Keep-Alive"], json::array({"timeout=5"}));
  // "yes" is not the validation flag: the client's own token passes through.
  EXPECT_EQ(h["Authorization"], json::array({"Bearer client-token"}));
  EXPECT_EQ(h["X-Quarnel-Request-ID"], json::array({"req-1"}));
  // The client's own "0" is replaced, not joined: the list holds a single "1".
  EXPECT_EQ(h["X-Quarnel-Relayed"], json::array({"1"}));
  // The client's Host is dropped, and the local server sees its own address.
  EXPECT_EQ(h["Host"], json::array({"127.0.0.1:" + std::to_string(server_.port())}));
  EXPECT_FALSE(h.contains("X-Quarnel-Cloud-Oauth-Validated"));
  // A value with a line break is dropped, not sent as a second header line.
  EXPECT_EQ(h["X-Injected"], json::array({"fine"}));
  EXPECT_FALSE(h.contains("X-Evil"));

  // " 1 " is the flag: the local token replaces the client's.
  r.headers["x-quarnel-cloud-oauth-validated"] = {" 1 "};
  got = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(ParseJSON(got->body).value()["headers"]["Authorization"], json::array({"Bearer local-token"}));

  // Flag without a local token: nothing is sent.
  bootstrap_.mcpConfig.Token = " ";
  got = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "local MCP authentication token unavailable");
}

TEST_F(ReplayTest, AnswersAndFailures) {
  // The redirect is returned as it came, with status, Location and body, instead of being
  // followed.
  auto redirect = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, request("/mcp/redirect"));
  ASSERT_TRUE(redirect) << redirect.error().text();
  EXPECT_EQ(redirect->status, 307);
  EXPECT_EQ(redirect->headers.at("Location"), std::vector<std::string>{"/mcp/elsewhere"});
  EXPECT_EQ(redirect->body, "moved");

  // A body of exactly the limit is accepted. A larger one, requested next, is an error rather than
  // a shortened answer.
  auto exact = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, request("/mcp/exact"));
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), kOfficialMCPMaxLocalBody);

  auto over = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, request("/mcp/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "local MCP response too large");
  EXPECT_EQ(officialMCPLocalProxyErrorCode(&over.error()), "RESPONSE_TOO_LARGE");

  // The event stream is refused here, without a local request, whatever the method's case
  // (the HTTP client would send any of them as GET).
  struct StreamCase {
    std::string method, path;
  };
  for (const StreamCase& c : std::vector<StreamCase>{{"GET", "/mcp"}, {"get", "/mcp"}, {" Get ", "gemini"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto get = request(c.path);
    get.method = c.method;
    auto stream = forwardOfficialMCPToLocal(CancelToken(), bootstrap_, get);
    // The refusal is a normal answer with status 405, not an error result.
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(stream->status, 405);
    EXPECT_EQ(stream->headers["Allow"], std::vector<std::string>{"POST, DELETE"});
  }

  // A context that ends while the local server says nothing.
  std::stop_source stop;
  // Nothing requests a stop, so it is the 300 ms deadline that ends the call.
  auto slow = forwardOfficialMCPToLocal(CancelToken(stop.get_token(), CancelToken::Clock::now() + 300ms),
                                        bootstrap_, request("/mcp/slow"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(officialMCPLocalProxyErrorCode(&slow.error()), "GATEWAY_TIMEOUT") << slow.error().text();
}

TEST(OfficialMCPReplayClosed, NothingListeningIsLocalServerNotRunning) {
  // A port that was free a moment ago.
  relaytest::ReplayServer gone;
  canvas::CanvasBootstrap b;
  {
    // The inner scope matters: leaving it kills the server and waits for it, so the port is closed
    // before the replay starts. The config lives outside and keeps the number.
    relaytest::ReplayServer once;
    if (auto why = once.Start(); !why.empty()) {
      if (quarnel::testing::UnderCI()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    b.mcpConfig.CurrentPort = once.port();
  }
  cloud::OfficialMCPBridgeRequest r;
  r.id = "x";
  auto got = forwardOfficialMCPToLocal(CancelToken(), b, r);
  ASSERT_FALSE(got);
  // The refused connection is recognised by its error text, through the same mapping the rules
  // test checks.
  EXPECT_EQ(officialMCPLocalProxyErrorCode(&got.error()), "LOCAL_MCP_NOT_RUNNING") << got.error().text();
}

}  // namespace
}  // namespace quarnel::relay

// The compute client against a stand-in server run by Node on loopback
// (fixtures/fake_comfyui.mjs): discovery, exchanges, the address rule at every connection,
// WebSocket progress and cancelling a prompt.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/json_exact.h"
#include "base/spawn.h"
#include "base/version.h"
#include "connectors/compute/comfyui_client.h"
#include "connectors/connector_error.h"
#include "fake_comfyui.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::TempDir;

// In-memory credential store that really keeps tokens and nothing else. Set and Delete report
// success without storing or removing anything, so a token put in by SetToken stays until the
// object goes, and Get fails for every id because no test here needs SSH credentials.
class MemoryCredentials final : public canvasConnectorSecureCredentialStore {
 public:
  std::map<std::string, std::string> tokens;
  Status Delete(std::string_view) override { return Ok(); }
  Result<canvasSSHCredential> Get(std::string_view) override { return Fail("none"); }
  // An unknown id is a failure, not an empty string. The discovery test relies on this: it builds
  // a client for an instance with CredentialConfigured set from an empty store and expects
  // COMPUTE_CREDENTIAL_UNAVAILABLE.
  Result<std::string> GetToken(std::string_view id) override {
    auto it = tokens.find(std::string(id));
    if (it == tokens.end()) return Fail("open credential: no such file or directory");
    return it->second;
  }
  Status Set(std::string_view, const canvasSSHCredential&) override { return Ok(); }
  Status SetToken(std::string_view id, std::string_view token) override {
    tokens[std::string(id)] = std::string(token);
    return Ok();
  }
};

// A resolver answering "comfy.test" with what the test sets, counting lookups.
struct TestResolver {
  std::mutex mu;
  std::vector<std::string> answer{"127.0.0.1"};
  int lookups = 0;
  // The returned function holds a pointer to this object and not a copy, so a later Set changes
  // what an existing client sees at its next lookup. The resolver must therefore outlive every
  // client built with it, which is why the tests declare it before the client.
  canvasComputeResolver fn() {
    return [this](const CancelToken&, const std::string& host) -> Result<std::vector<std::string>> {
      // Lookups can come from another thread than the test's, as when a job opens the WebSocket,
      // so the answer and the counter are touched under the same lock that Set takes.
      std::lock_guard lock(mu);
      // Counted before the host is checked, so a failed lookup counts as well.
      ++lookups;
      if (host != "comfy.test") return Fail(Error("lookup " + host + ": no such host").MarkNetwork());
      return answer;
    };
  }
  void Set(std::vector<std::string> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
};

// The id must equal the one the tests pass to SetToken, or the client finds no token when
// credential is true.
canvasConnectorPersistedInstance instanceFor(int port, bool credential) {
  canvasConnectorPersistedInstance inst;
  inst.InstanceID = "compute-lab";
  inst.ConnectorID = "compute";
  // Plain http with a host name, not a literal address: this is the combination that sends each
  // connection through the resolver and the private-address rule. The trailing slash also makes
  // the client join paths to a base that already ends in one.
  inst.ServerURL = "http://comfy.test:" + std::to_string(port) + "/";
  inst.CredentialConfigured = credential;
  return inst;
}

// A server with untidy answers. Of the three devices one has a blank name and one is padded. Of
// the four model folders " loras " must be trimmed before it is asked for as /models/loras,
// "broken" answers 500, and the blank one must not be asked for at all.
json discoveryRoutes() {
  return json{
      {"GET /system_stats",
       {{"json",
         {{"system", {{"comfyui_version", "0.3.40"}, {"python_version", "3.12"}}},
          {"devices", json::array({{{"name", "  cuda:0 NVIDIA RTX  "}, {"vram_total", 1}}, {{"name", "   "}}, {{"name", "cpu"}}})}}}}},
      {"GET /models", {{"json", json::array({"checkpoints", " loras ", "broken", "  "})}}},
      {"GET /models/checkpoints", {{"json", json::array({"b.safetensors", "B.safetensors", "a.safetensors"})}}},
      {"GET /models/loras", {{"json", json::array({"z.pt", "y.pt"})}}},
      {"GET /models/broken", {{"status", 500}, {"json", {{"error", "disk"}}}}},
      {"GET /object_info", {{"json", {{"KSampler", {{"input", {}}}}, {"CLIPTextEncode", {}}, {"LoadImage", {}}}}}},
  };
}

TEST(ComfyUIClient, DiscoveryReturnsTrimmedDevicesAndSortedModelsWithTheClientsHeaders) {
  TempDir dir;
  FakeComfyUI fake;
  START_FAKE(fake, dir, json({{"routes", discoveryRoutes()}}));
  TestResolver resolver;
  MemoryCredentials creds;
  ASSERT_TRUE(creds.SetToken("compute-lab", "tok-123"));
  // A fixed clock makes DiscoveredAt an exact value that can be compared below, fraction included.
  FakeClock clock(*ParseRFC3339("2026-01-02T03:04:05.5Z"));
  canvasComfyUIClientOptions opts;
  opts.resolver = resolver.fn();
  opts.clock = &clock;
  auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), true), opts);
  ASSERT_TRUE(client) << client.error().text();
  auto d = (*client)->Discover(CancelToken());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->ComfyUIVersion, "0.3.40");
  // Three devices went in; the blank one is dropped and the server's order is kept, as devices are
  // not sorted.
  EXPECT_EQ(d->Devices, (std::vector<std::string>{"cuda:0 NVIDIA RTX", "cpu"}));
  // The folder that answered 500 is left out and does not fail the discovery as a whole.
  ASSERT_EQ(d->Models.size(), 2u);
  // The order is by byte value, not by alphabet: "B" (0x42) sorts before "a" (0x61), which sorts
  // before "b" (0x62).
  EXPECT_EQ(d->Models["checkpoints"], (std::vector<std::string>{"B.safetensors", "a.safetensors", "b.safetensors"}));
  EXPECT_EQ(d->Models["loras"], (std::vector<std::string>{"y.pt", "z.pt"}));
  EXPECT_EQ(d->NodeTypes, (std::vector<std::string>{"CLIPTextEncode", "KSampler", "LoadImage"}));
  EXPECT_EQ(d->DiscoveredAt, "2026-01-02T03:04:05.5Z");
  // Position 1 is right after the opening brace, so this checks that the version is the first key
  // of the encoded object as well as its value.
  EXPECT_EQ(EncodeJSON(canvasComputeDiscoveryToJSON(*d), -1).find("\"comfyuiVersion\":\"0.3.40\""), 1u);

  auto reqs = fake.Requests();
  // The blank folder name adds no request; with it there would be seven.
  ASSERT_EQ(reqs.size(), 6u);  // stats, folders, three listings, catalogue
  // A set, so that a reused connection would show up as fewer entries than requests.
  std::set<int> connections;
  for (const auto& r : reqs) {
    connections.insert(r["connection"].get<int>());
    EXPECT_EQ(r["headers"]["content-type"], "application/json") << r["path"];
    EXPECT_EQ(r["headers"]["user-agent"], "Quarnel/" + EngineVersion() + " Compute-Connector");
    EXPECT_EQ(r["headers"]["accept"], "application/json");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-123");
    EXPECT_EQ(r["headers"]["host"], "comfy.test:" + std::to_string(fake.port()));
  }
  // Every request came on a connection of its own, after its own lookup.
  EXPECT_EQ(connections.size(), reqs.size());
  // A lower bound and not an exact count, because creating a client for an http base looks the
  // host up too, before the first request.
  EXPECT_GE(resolver.lookups, 6);

  // A missing credential is reported, not sent empty.
  MemoryCredentials none;
  // Same instance and options as before, only the store is empty. The failure comes at creation,
  // so no request can go out without its token.
  auto noToken = newComfyUIClient(CancelToken(), none, instanceFor(fake.port(), true), opts);
  ASSERT_FALSE(noToken);
  EXPECT_EQ(asCanvasConnectorError(noToken.error())->Code, "COMPUTE_CREDENTIAL_UNAVAILABLE");
  EXPECT_EQ(asCanvasConnectorError(noToken.error())->Message, "无法读取算力服务器 Token");
}

TEST(ComfyUIClient, ExchangesBoundRedactAndRefuseRedirects) {
  TempDir dir;
  FakeComfyUI fake;
  // The two sizes sit on either side of the limit of 33554432 bytes, which is 32 * 1024 * 1024:
  // the first body is exactly that long and must pass, the second is one byte longer and must not.
  json routes = {
      {"GET /exact", {{"jsonStringOfSize", 33554432}}},
      {"GET /over", {{"jsonStringOfSize", 33554433}}},
      {"POST /empty", {{"status", 204}}},
      {"GET /boom", {{"status", 500}, {"echoAuthorization", true}}},
      {"GET /system_stats", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}}},
      {"GET /elsewhere", {{"json", {{"system", {}}}}}},
      {"GET /numbers", {{"text", R"({"seed":123456789012345678901234,"cfg":7.50})"}}},
  };
  START_FAKE(fake, dir, json({{"routes", routes}}));
  TestResolver resolver;
  MemoryCredentials creds;
  ASSERT_TRUE(creds.SetToken("compute-lab", "tok-SECRET-1"));
  canvasComfyUIClientOptions opts;
  opts.resolver = resolver.fn();
  auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), true), opts);
  ASSERT_TRUE(client) << client.error().text();
  auto& c = **client;

  json out;
  ASSERT_TRUE(c.readJSON(CancelToken(), "GET", "/exact", nullptr, &out));
  // The limit counts the body as sent. The two quotes around the JSON string take two bytes of it,
  // so 33554432 - 2 = 33554430 characters remain.
  EXPECT_EQ(out.get<std::string>().size(), 33554430u);
  out = nullptr;
  auto over = c.readJSON(CancelToken(), "GET", "/over", nullptr, &out);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "ComfyUI JSON 响应过大");
  // The server did answer, so an oversized body is not a request-level failure and would not be
  // turned into "server offline" by canvasComputeRemoteError.
  EXPECT_FALSE(canvasComputeRequestLevelFailure(over.error()));

  json untouched = {{"keep", 1}};
  const json payload = {{"a", 1}};
  // A 204 has no body to parse. The call still succeeds and must leave the caller's value as it
  // was, so callers can't take the output for something the server sent.
  ASSERT_TRUE(c.readJSON(CancelToken(), "POST", "/empty", &payload, &untouched));
  EXPECT_EQ(untouched, json({{"keep", 1}}));
  EXPECT_EQ(fake.Matching("POST", "/empty").at(0)["body"], R"({"a":1})");

  auto boom = c.readJSON(CancelToken(), "GET", "/boom", nullptr, &out);
  ASSERT_FALSE(boom);
  auto httpErr = asCanvasComputeHTTPError(boom.error());
  ASSERT_TRUE(httpErr);
  EXPECT_EQ(httpErr->Status, 500);
  // The route echoes the Authorization header it received. The token inside the body is replaced
  // by {{token}} before the body is stored in the error, so neither Body nor the text built from
  // it carries the secret.
  EXPECT_EQ(httpErr->Body, R"({"error":"rejected Bearer {{token}}"})");
  EXPECT_EQ(httpErr->ContentType, "application/json");
  EXPECT_EQ(boom.error().text().find("tok-SECRET-1"), std::string::npos);
  // An HTTP status is an answer, so the caller's own code is kept. A failure to reach the server
  // is mapped to COMPUTE_SERVER_OFFLINE instead, as the address test shows.
  EXPECT_EQ(asCanvasConnectorError(canvasComputeRemoteError("COMPUTE_HISTORY_FAILED", "x", boom.error()))->Code,
            "COMPUTE_HISTORY_FAILED");

  // Numbers keep their digits on the way in.
  ASSERT_TRUE(c.readJSON(CancelToken(), "GET", "/numbers", nullptr, &out));
  // The seed has 24 digits, more than a 64-bit integer or a double can hold, and 7.50 would lose
  // its zero as a double. The order differs from the input because the object keeps its keys
  // sorted.
  EXPECT_EQ(EncodeJSON(out, -1), R"({"cfg":7.50,"seed":123456789012345678901234})");

  // A redirect ends discovery; its target is never asked for.
  auto d = c.Discover(CancelToken());
  ASSERT_FALSE(d);
  auto rec = asCanvasConnectorError(d.error());
  EXPECT_EQ(rec->Code, "COMPUTE_SERVER_UNREACHABLE");
  EXPECT_EQ(rec->Message, "无法读取 ComfyUI 系统状态");
  ASSERT_TRUE(rec->Cause);
  EXPECT_EQ(rec->Cause->text(), "ComfyUI 请求不自动跟随重定向");
  // A refused redirect counts as a request-level failure, unlike a 500 or an oversized body.
  EXPECT_TRUE(canvasComputeRequestLevelFailure(*rec->Cause));
  EXPECT_TRUE(fake.Matching("GET", "/elsewhere").empty());
}

TEST(ComfyUIClient, HostTurningPublicIsRefusedBeforeAnyConnection) {
  TempDir dir;
  FakeComfyUI fake;
  START_FAKE(fake, dir, json({{"routes", discoveryRoutes()}, {"ws", {{"messages", json::array()}}}}));
  TestResolver resolver;
  MemoryCredentials creds;
  canvasComfyUIClientOptions opts;
  opts.resolver = resolver.fn();

  // Public among private at creation: refused.
  resolver.Set({"192.168.1.5", "8.8.8.8"});
  // One public address is enough to refuse the host, even with a private one listed first;
  // otherwise a connection could end up at either.
  auto refused = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), false), opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(asCanvasConnectorError(refused.error())->Code, "COMPUTE_INSECURE_PUBLIC_HTTP");
  EXPECT_EQ(asCanvasConnectorError(refused.error())->Message, "公网算力服务器必须使用 HTTPS");
  // Not recoverable, whereas a malformed base URL is reported as recoverable.
  EXPECT_FALSE(asCanvasConnectorError(refused.error())->Recoverable);

  // Private at creation, public afterwards: the next connection is refused.
  resolver.Set({"127.0.0.1"});
  auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), false), opts);
  ASSERT_TRUE(client) << client.error().text();
  // The client is the same; only the answer changes. An address approved at creation must not be
  // relied on for later connections.
  resolver.Set({"8.8.8.8"});
  json out;
  auto st = (*client)->readJSON(CancelToken(), "GET", "/system_stats", nullptr, &out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), "COMPUTE_INSECURE_PUBLIC_HTTP");
  EXPECT_EQ(st.error().text(), "HTTP 算力服务器只能使用回环或私有局域网地址");
  // The refusal counts as request-level, so the mapping drops both the code passed in and the
  // refusal's own code and reports the server as offline.
  auto mapped = canvasComputeRemoteError("COMPUTE_HISTORY_FAILED", "读取失败", st.error());
  EXPECT_EQ(asCanvasConnectorError(mapped)->Code, "COMPUTE_SERVER_OFFLINE");
  // The WebSocket goes through the same address check, but reports a refusal as an empty result
  // instead of an error.
  EXPECT_FALSE((*client)->openWebSocket(CancelToken(), "client-1"));
  EXPECT_TRUE(fake.Requests().empty());

  // An https base is never looked up.
  const int before = resolver.lookups;
  auto inst = instanceFor(fake.port(), false);
  inst.ServerURL = "https://comfy.test:1/";
  EXPECT_TRUE(newComfyUIClient(CancelToken(), creds, inst, opts));
  EXPECT_EQ(resolver.lookups, before);
}

// Waits for a condition with a generous guard; true when it held.
bool eventually(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(ComfyUIClient, WebSocketProgressMovesTheJob) {
  TempDir dir;
  FakeComfyUI fake;
  // Only the first entry should set the progress. The others are an entry that is no message
  // object, an "executing" message, progress for another prompt, and progress with a max of 0,
  // which gives no usable ratio.
  json messages = json::array({
      {{"type", "progress"}, {"data", {{"prompt_id", "p1"}, {"value", 5}, {"max", 10}}}},
      "not json",
      {{"type", "executing"}, {"data", {{"prompt_id", "p1"}, {"node", "3"}}}},
      {{"type", "progress"}, {"data", {{"prompt_id", "other"}, {"value", 9}, {"max", 10}}}},
      {{"type", "progress"}, {"data", {{"prompt_id", "p1"}, {"value", 9}, {"max", 0}}}},
  });
  // Closing after the last message ends the reading loop in the job; without it the job would sit
  // in Pop until the 60 s ran out.
  START_FAKE(fake, dir, json({{"routes", json::object()}, {"ws", {{"messages", messages}, {"close", true}}}}));
  TestResolver resolver;
  MemoryCredentials creds;
  ASSERT_TRUE(creds.SetToken("compute-lab", "ws-token"));
  canvasComfyUIClientOptions opts;
  opts.resolver = resolver.fn();
  auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), true), opts);
  ASSERT_TRUE(client) << client.error().text();

  auto jobs = newCanvasConnectorJobManager(dir.Sub("jobs"), nullptr);
  ASSERT_TRUE(jobs);
  // A handshake in two steps: the job sets updated once it has handled the messages, then waits on
  // checked while the test reads its state. Without the second step the job could finish first and
  // no longer be "running".
  std::promise<void> updated, checked;
  // Taken before the job starts, because the job's thread uses it through a reference.
  auto checkedFuture = checked.get_future();
  auto job = (*jobs)->StartWithQueue("compute", "compute-lab", "queued",
                                     [&](const CancelToken& cancel, const canvasConnectorJobHandle& handle) {
                                       canvasConnectorJobResult r;
                                       auto ws = (*client)->openWebSocket(cancel, "client/1 x");
                                       if (!ws) {
                                         r.status = Fail("no websocket");
                                         // This path must signal too, or the test would wait
                                         // forever instead of failing on the state it reads.
                                         updated.set_value();
                                         return r;
                                       }
                                       // Pop gives back nothing once the queue is closed and
                                       // empty, which is how the loop ends here.
                                       while (auto m = ws->messages().Pop(cancel, 60s)) {
                                         updateCanvasComputeProgress(*m, "p1", handle);
                                       }
                                       updated.set_value();
                                       checkedFuture.wait();
                                       return r;
                                     },
                                     "canvas-1");
  updated.get_future().wait();
  auto running = (*jobs)->Get("compute", "canvas-1", job.ID);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->State, "running");
  // 5 of 10 reaches the job as 0.45 and not 0.5. The later 9 of 10 belongs to the prompt "other"
  // and 9 of 0 has no ratio, so neither shows.
  EXPECT_DOUBLE_EQ(running->Progress, 0.45);
  EXPECT_EQ(running->Stage, "running");
  checked.set_value();
  // The job still reads the promises and the future until it returns: it ends before they go.
  ASSERT_TRUE((*jobs)->WaitIdle(CancelToken::WithTimeout({}, 60s), "compute"));

  auto upgrades = fake.Matching("WS", "/ws");
  ASSERT_EQ(upgrades.size(), 1u);
  // The client id is escaped as a query value: the slash becomes %2F and the space a plus sign.
  EXPECT_EQ(upgrades[0]["query"], "clientId=client%2F1+x");
  EXPECT_EQ(upgrades[0]["headers"]["authorization"], "Bearer ws-token");
}

TEST(ComfyUIClient, WebSocketQueueDropsBeyondSixteenAndClosing) {
  TempDir dir;
  FakeComfyUI fake;
  json burst = json::array();
  // The messages are numbered so that the checks can tell which one was dropped, not just how
  // many.
  for (int i = 1; i <= 17; ++i) burst.push_back({{"type", "progress"}, {"n", i}});
  START_FAKE(fake, dir, json({{"routes", json::object()}, {"ws", {{"messages", burst}, {"close", true}}}}));
  TestResolver resolver;
  MemoryCredentials creds;
  canvasComfyUIClientOptions opts;
  opts.resolver = resolver.fn();
  auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), false), opts);
  ASSERT_TRUE(client);

  // Nobody reads while the burst arrives: the reader keeps going, drops the 17th, and
  // closes the queue when the server closes.
  auto ws = (*client)->openWebSocket(CancelToken(), "burst");
  ASSERT_TRUE(ws);
  // Waits for the close, not for a size of 16: the queue is already full before the 17th message
  // arrives, so the size alone can't show that the extra one was dropped.
  ASSERT_TRUE(eventually([&] { return ws->messages().Closed(); }));
  EXPECT_EQ(ws->messages().Size(), 16u);
  // Messages 1 to 16 come out in order, so a full queue refuses the newest and keeps the oldest.
  // They can still be read although the queue is closed.
  for (int i = 1; i <= 16; ++i) EXPECT_EQ((*ws->messages().Pop(CancelToken(), 1s))["n"], i);
  EXPECT_FALSE(ws->messages().Pop(CancelToken(), 10ms));
  ws->Close();

  // A socket the server keeps open: closing it ends the reader and closes the queue.
  FakeComfyUI quiet;
  TempDir dir2;
  START_FAKE(quiet, dir2, json({{"routes", json::object()}, {"ws", {{"messages", json::array()}}}}));
  auto client2 = newComfyUIClient(CancelToken(), creds, instanceFor(quiet.port(), false), opts);
  ASSERT_TRUE(client2);
  auto open = (*client2)->openWebSocket(CancelToken(), "quiet");
  ASSERT_TRUE(open);
  // A shared hold on the queue, so that it can be looked at apart from the socket that fills it.
  auto queue = open->sharedMessages();
  EXPECT_FALSE(queue->Closed());
  open->Close();
  // Checked without waiting: the queue must already be closed when Close returns.
  EXPECT_TRUE(queue->Closed());
  open.reset();

  // A server without the socket route: nothing, and no error.
  FakeComfyUI none;
  TempDir dir3;
  START_FAKE(none, dir3, json({{"routes", json::object()}}));
  auto client3 = newComfyUIClient(CancelToken(), creds, instanceFor(none.port(), false), opts);
  ASSERT_TRUE(client3);
  EXPECT_FALSE((*client3)->openWebSocket(CancelToken(), "x"));
}

TEST(ComfyUIClient, CancelPromptFollowsTheServersRoutes) {
  // One state of the server: the routes it offers, the requests that one cancel should cause
  // there, and the body of the last of them. An empty lastBody means that the body is not
  // compared.
  struct Variant {
    const char* name;
    json routes;
    std::vector<std::string> expected;  // method and path in order
    const char* lastBody;
  };
  // A queue entry is a list with the prompt id in second place. The entry holding just 3 has no id
  // and must be passed over without failing the cancel.
  const json queue = {{"queue_running", json::array({json::array({1, "p-run", json::object()})})},
                      {"queue_pending", json::array({json::array({2, "p-wait"}), json::array({3})})}};
  // The fallback steps in order. The job route is tried first, and when it exists the queue is not
  // read, though the first variant offers it. Without it the queue decides: a pending prompt is
  // deleted through /queue, a running one is interrupted by id, and one in neither list needs no
  // further request. The interrupt route answers with an empty text, which must count as success.
  const std::vector<Variant> variants = {
      {"job route",
       {{"POST /api/jobs/p-wait/cancel", {{"json", json::object()}}}, {"GET /queue", {{"json", queue}}}},
       {"POST /api/jobs/p-wait/cancel"},
       "{}"},
      {"pending",
       {{"GET /queue", {{"json", queue}}}, {"POST /queue", {{"json", json::object()}}}},
       {"POST /api/jobs/p-wait/cancel", "GET /queue", "POST /queue"},
       R"({"delete":["p-wait"]})"},
      {"running",
       {{"GET /queue", {{"json", queue}}}, {"POST /interrupt", {{"status", 200}, {"text", ""}}}},
       {"POST /api/jobs/p-run/cancel", "GET /queue", "POST /interrupt"},
       R"({"prompt_id":"p-run"})"},
      {"finished",
       {{"GET /queue", {{"json", queue}}}},
       {"POST /api/jobs/p-gone/cancel", "GET /queue"},
       ""},
  };
  // Matched to the variants by position, so both lists must change together.
  const char* ids[] = {"p-wait", "p-wait", "p-run", "p-gone"};
  for (size_t i = 0; i < variants.size(); ++i) {
    const auto& v = variants[i];
    TempDir dir;
    FakeComfyUI fake;
    START_FAKE(fake, dir, json({{"routes", v.routes}}));
    TestResolver resolver;
    MemoryCredentials creds;
    canvasComfyUIClientOptions opts;
    opts.resolver = resolver.fn();
    auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), false), opts);
    ASSERT_TRUE(client);
    auto st = (*client)->cancelPrompt(CancelToken(), ids[i]);
    // Succeeds in all four variants, also for p-gone: a prompt that is no longer queued leaves
    // nothing to cancel.
    EXPECT_TRUE(st) << v.name << ": " << (st ? "" : st.error().text());
    std::vector<std::string> seen;
    json last;
    for (const auto& r : fake.Requests()) {
      seen.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      last = r;
    }
    EXPECT_EQ(seen, v.expected) << v.name;
    if (std::string(v.lastBody).size() > 0) {
      EXPECT_EQ(last["body"], v.lastBody) << v.name;
    }
    // Whatever follows, the first request is the one to the job route, and it carries an empty
    // object instead of no body.
    EXPECT_EQ(fake.Requests().at(0)["body"], "{}") << v.name;
  }
}

TEST(ComfyUIClient, BestEffortCancelRunsOnItsOwnTokenAndGivesUp) {
  TempDir dir;
  FakeComfyUI fake;
  // The route takes the request and doesn't answer, so only a time-out on the client's side can
  // end the wait.
  START_FAKE(fake, dir, json({{"routes", {{"POST /api/jobs/p1/cancel", {{"hang", true}}}}}}));
  TestResolver resolver;
  MemoryCredentials creds;
  canvasComfyUIClientOptions opts;
  opts.resolver = resolver.fn();
  // Shortened so that the test waits 300 ms.
  opts.bestEffortCancelTimeout = 300ms;
  auto client = newComfyUIClient(CancelToken(), creds, instanceFor(fake.port(), false), opts);
  ASSERT_TRUE(client);
  // The caller's own token is long cancelled; the best-effort form does not take it.
  std::stop_source callerStop;
  callerStop.request_stop();
  // With a token that is already cancelled the call fails before anything is sent. A cancel made
  // with the stopped caller's token would thus never reach the server, hence the form with a token
  // of its own.
  EXPECT_FALSE((*client)->cancelPrompt(CancelToken(callerStop.get_token()), "p1"));
  EXPECT_TRUE(fake.Requests().empty());
  (*client)->cancelPromptBestEffort("p1");  // returns once its own time-out passes
  // The request did arrive, and just once: running out of time does not lead to a second try on
  // this route.
  EXPECT_EQ(fake.Matching("POST", "/api/jobs/p1/cancel").size(), 1u);
}

}  // namespace
}  // namespace quarnel::connectors

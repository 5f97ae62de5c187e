// The connector snapshot: item order, derived states, credentials, jobs, speech settings,
// configuration copies and compatibility; and the speech settings rule itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>

#include "base/json.h"
#include "client_test_support.h"
#include "connectors/connector_manager.h"
#include "connectors/tts/tts_settings.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using mcp::testing::WaitUntil;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Builds a connector folder on disk and opens a real manager over it. Registry, State and Tokens
// write JSON files below root, and the tests call them before Make so that the manager opens on
// prepared data. What a snapshot then shows comes from these files together with live events such
// as connects and jobs. Member order matters: root is initialised from dir, and m is declared last
// so that the manager is destroyed before the temporary folder goes away.
struct ConnectorSnapshotFixture {
  TempDir dir;
  std::string root = dir.Sub("connectors");
  std::unique_ptr<canvasConnectorManager> m;

  void Registry(const json& items) {
    WriteFileOrDie(root + "/registry/catalog.json", json{{"schemaVersion", 2}, {"items", items}}.dump());
  }
  // Manifests are keyed by connector id and hold saved tool lists, which lets a test give tools to
  // a connector that never connects.
  void State(const json& instances, const json& manifests = json::object()) {
    WriteFileOrDie(root + "/state.json",
                   json{{"schemaVersion", 5}, {"instances", instances}, {"manifests", manifests}}.dump());
  }
  void Tokens(const json& tokens) { WriteFileOrDie(root + "/credentials.json", json{{"tokens", tokens}}.dump()); }
  // The platform facts are fixed rather than read from the host, so compatibility results are the
  // same on whatever machine runs the test.
  canvasConnectorManager& Make() {
    canvasConnectorManagerOptions o;
    o.secretStoreDir = dir.Sub("secrets");
    o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
    auto made = newCanvasConnectorManager(root, nullptr, o);
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
    return *m;
  }
  canvasConnectorCallContext Ctx() const { return {CancelToken(), "", std::nullopt}; }
};

// Catalog ids sort by order, then by id; each further id goes right after the last listed id that
// is not greater. Traced for the second case: the catalog gives ssh, compute, tts. For ssh-b the
// last smaller id is compute, so it lands before tts; compute-x goes right after compute; ssh-a
// then follows compute-x, because ssh-b is greater. So ssh-a does not end up beside ssh.
TEST(ConnectorSnapshotOrder, CatalogThenFurtherInstancesByInsertion) {
  struct Case {
    std::string name;
    std::vector<canvasConnectorSnapshotCatalogKey> catalog;
    std::vector<std::string> further;
    std::vector<std::string> want;
  } cases[] = {
      {"catalog by sort order then id", {{"b", 2}, {"a", 2}, {"z", 1}}, {}, {"z", "a", "b"}},
      {"further after the last smaller-or-equal id",
       {{"ssh", 1}, {"compute", 2}, {"tts", 3}},
       {"ssh-b", "compute-x", "ssh-a"},
       {"ssh", "compute", "compute-x", "ssh-a", "ssh-b", "tts"}},
      {"a further id smaller than all goes first", {{"m", 1}}, {"a-1"}, {"a-1", "m"}},
      {"between catalog ids", {{"a", 1}, {"c", 2}}, {"b-1"}, {"a", "b-1", "c"}},
  };
  for (auto& c : cases) EXPECT_EQ(canvasConnectorSnapshotOrder(c.catalog, c.further), c.want) << c.name;
}

TEST(TTSSettings, NormalisationTable) {
  auto d = defaultCanvasTTSSettings();
  EXPECT_EQ(d.Mode, "clone");
  EXPECT_EQ(d.ComputeMode, "quality");
  EXPECT_EQ(d.Mastering, "clean");
  EXPECT_EQ(d.TruePeakDb, -1.0);
  EXPECT_EQ(d.BitDepth, 24);
  EXPECT_EQ(d.Speed, 1.0);
  EXPECT_EQ(d.Segmentation, "model");
  EXPECT_EQ(d.TextCleanup, "narration");
  EXPECT_EQ(*d.Formats, (std::vector<std::string>{"wav"}));
  EXPECT_EQ(d.OutputDirectory, "media/tts");
  // Empty settings normalise to the defaults.
  EXPECT_EQ(*normalizeCanvasTTSSettings({}), d);

  // Each case spoils one field of otherwise empty settings. Several values sit just past their
  // limit: 8193 bytes against 8 KiB (8192), seed 2147483648 against 2147483647, gain 13 against
  // 12. In "a/../../b" the first ".." cancels a and the second climbs out of the Canvas, while
  // "./" names no folder below it.
  struct Case {
    std::string name;
    std::function<void(CanvasTTSSettings&)> set;
    std::string error;  // "" when it passes
  } cases[] = {
      {"mode", [](auto& s) { s.Mode = "shout"; }, "TTS 合成模式必须是 clone 或 instruct"},
      {"compute", [](auto& s) { s.ComputeMode = "turbo"; }, "TTS 推理引擎必须是 quality 或 fast"},
      {"mastering", [](auto& s) { s.Mastering = "x"; }, "TTS 音频处理必须是 clean 或 raw"},
      {"peak", [](auto& s) { s.TruePeakDb = -7; }, "TTS 真实峰值上限必须在 -6 到 -0.1 dBTP 之间"},
      {"depth", [](auto& s) { s.BitDepth = 32; }, "TTS WAV 位深必须是 16 或 24"},
      {"volume", [](auto& s) { s.Volume = "LOUDER"; }, "TTS 音量表达必须是 soft、normal 或 loud"},
      {"instruction", [](auto& s) { s.Instruction = std::string(8193, 'x'); }, "TTS 补充指令不能超过 8 KiB"},
      {"speed", [](auto& s) { s.Speed = 2.5; }, "TTS 默认语速必须在 0.5 到 2.0 之间"},
      {"seed", [](auto& s) { s.Seed = 2147483648LL; }, "TTS 随机种子必须在 0 到 2147483647 之间"},
      {"segmentation", [](auto& s) { s.Segmentation = "word"; }, "TTS 分段方式必须是 model 或 sentence"},
      {"cleanup", [](auto& s) { s.TextCleanup = "x"; }, "TTS 文本处理必须是 narration 或 verbatim"},
      {"gain", [](auto& s) { s.OutputGainDb = 13; }, "TTS 输出增益必须在 -12 dB 到 12 dB 之间"},
      {"format", [](auto& s) { s.Formats = std::vector<std::string>{"ogg"}; }, "不支持的音频格式: ogg"},
      {"absolute", [](auto& s) { s.OutputDirectory = "/abs"; }, "TTS 输出目录必须是当前 Canvas 内的相对路径"},
      {"escape", [](auto& s) { s.OutputDirectory = "a/../../b"; }, "TTS 输出目录不能越出当前 Canvas"},
      {"dot", [](auto& s) { s.OutputDirectory = "./"; }, "TTS 输出目录不能越出当前 Canvas"},
      {"fine", [](auto& s) { s.Volume = " Soft "; s.OutputDirectory = " a//b/./c/ "; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh object for each case: the untouched fields are filled with defaults, so an error can
    // come only from the field the case set.
    CanvasTTSSettings s;
    c.set(s);
    auto r = normalizeCanvasTTSSettings(s);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // These two values belong to the "fine" case, the only one without an error; another passing
      // case would have to yield the same ones. " Soft " is trimmed and lowercased, and "
      // a//b/./c/ " loses its outer spaces, empty segment, dot segment and trailing slash.
      EXPECT_EQ(r->Volume, "soft");
      EXPECT_EQ(r->OutputDirectory, "a/b/c");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // Names are trimmed, lowercased and deduplicated, so " FLAC " and "flac" count once. The result
  // follows a fixed order, not the order of the request.
  EXPECT_EQ(*normalizeCanvasTTSFormats({" FLAC ", "mp3", "wav", "flac"}), (std::vector<std::string>{"wav", "flac", "mp3"}));
  EXPECT_EQ(*normalizeCanvasTTSFormats({}), (std::vector<std::string>{"wav"}));
}

// One prepared folder yields an item for each way a connector can be held back, and all checks but
// the first connect read a single snapshot. Later blocks therefore depend on the registry, state
// and tokens written at the top.
TEST(ConnectorSnapshot, ItemsStatesAndTotals) {
  ConnectorSnapshotFixture f;
  // The script starts and exits at once, so the command is found but no MCP session comes up. That
  // gives "failed", which differs from the missing command of the "missing" item.
  const std::string script = f.dir.Sub("bin") + "/quits";
  WriteFileOrDie(script, "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  // Saved for macnotes, which never connects; its tool count and names below can therefore come
  // only from the stored manifest.
  const json tools = json::array({{{"name", "t1"}, {"description", "first"}}, {{"name", "t2"}}});
  const json manifest = {{"connectorVersion", "1"}, {"manifestVersion", 3}, {"tools", tools}};
  // macnotes runs "sh" and supports darwin only, so its operating system is what holds it back,
  // not a missing command. "offline" is switched off in the catalog itself, and svc is the one
  // entry here that declares several instances.
  f.Registry(json::array({
      {{"id", "missing"}, {"name", "Missing"}, {"enabled", true}, {"transport", "stdio"},
       {"command", "quarnel-missing-command"}, {"rolloutPercentage", 100}},
      {{"id", "quits"}, {"name", "Quits"}, {"enabled", true}, {"transport", "stdio"}, {"command", script},
       {"rolloutPercentage", 100}, {"minimumOSVersions", {{"glibc", "2.30"}, {"darwin", "13"}}}},
      {{"id", "macnotes"}, {"name", "Mac Notes"}, {"enabled", true}, {"transport", "stdio"}, {"command", "sh"},
       {"supportedOS", {"darwin"}}, {"rolloutPercentage", 100}},
      {{"id", "offline"}, {"name", "Offline"}, {"enabled", false}, {"transport", "stdio"}, {"command", "sh"},
       {"rolloutPercentage", 100}},
      {{"id", "svc"}, {"name", "Service"}, {"enabled", true}, {"transport", "streamable-http"}, {"authType", "bearer"},
       {"serverUrl", "http://127.0.0.1:9/mcp"}, {"instanceMode", "multiple"}, {"rolloutPercentage", 100}},
  }));
  // Stored under the catalog id svc only; svc-2 has no token entry of its own.
  f.Tokens({{"svc", "tok-SECRET-123"}});
  // An entry with a connectorId is a further instance of that connector. github-2 is there to be
  // left out of the snapshot, and the tts entry carries a mode that normalisation rejects.
  f.State(
      {{"missing", {{"enabled", true}}},
       {"quits", {{"enabled", true}}},
       {"macnotes", {{"enabled", true}}},
       {"svc-2", {{"connectorId", "svc"}, {"enabled", true}, {"serverUrl", "http://127.0.0.1:9/mcp"}}},
       {"ssh-b", {{"connectorId", "ssh"}, {"host", "h"}, {"port", 22}, {"username", "u"}}},
       {"compute-x", {{"connectorId", "compute"}, {"serverUrl", "http://127.0.0.1:8188"},
                      {"computeConfig", {{"bindings", {{"t", {{"enabled", true}}}}}}}}},
       {"github-2", {{"connectorId", "github"}}},
       {"tts", {{"ttsSettings", {{"mode", "shout"}}}}}},
      {{"macnotes", manifest}});
  auto& m = f.Make();
  // The store is reached through the manager, so this has to follow Make. Each secret has its own
  // recognisable text, which the search in the encoded snapshot relies on.
  ASSERT_TRUE(m.secureCredentials().Set("ssh-b", canvasSSHCredential{"password", "pw-SECRET", "KEY-SECRET", "pp-SECRET"}));

  // The connect of "quits" fails: "failed" although readiness would block it afterwards.
  ASSERT_FALSE(m.Connect(f.Ctx(), "quits").status);
  ::unlink(script.c_str());

  auto snap = m.Snapshot();
  // Returns a copy, and an empty connector for an unknown id: the failure is recorded, and the
  // checks that follow never dereference null.
  auto item = [&](const std::string& id) {
    const auto* it = snap.find(id);
    EXPECT_TRUE(it) << id;
    return it ? *it : CanvasConnector{};
  };
  EXPECT_EQ(item("missing").State, "blocked");
  EXPECT_EQ(item("missing").Blocker, "dependency_missing");
  EXPECT_EQ(item("missing").StatusDetail, "未找到运行依赖: quarnel-missing-command");
  EXPECT_EQ(item("quits").State, "failed");
  EXPECT_EQ(item("quits").StatusDetail, "MCP 会话建立失败");
  // Of the two minimum versions the glibc one is picked, as the platform facts name glibc. The
  // facts say 2.36, which meets 2.30, so the item counts as supported.
  EXPECT_EQ(item("quits").Compatibility.MinimumOSVersion, "2.30");
  EXPECT_EQ(item("quits").Compatibility.OS, "linux");
  EXPECT_EQ(item("quits").Compatibility.Arch, "amd64");
  EXPECT_TRUE(item("quits").Compatibility.Supported);

  auto notes = item("macnotes");
  EXPECT_EQ(notes.State, "unavailable");
  EXPECT_EQ(notes.Blocker, "not_supported");
  EXPECT_EQ(notes.StatusDetail, "当前操作系统不受此 Connector 支持");  // the eligibility reason
  EXPECT_EQ(notes.Compatibility.Reason, notes.StatusDetail);
  EXPECT_FALSE(notes.Compatibility.Supported);
  EXPECT_EQ(item("offline").State, "unavailable");
  EXPECT_EQ(item("offline").StatusDetail, "尚未进入受支持目录");  // no reason given
  EXPECT_FALSE(notes.Available);
  // An unavailable item still lists its tools, though the totals further down leave them out.
  EXPECT_EQ(notes.ToolsCount, 2);
  ASSERT_EQ(notes.Tools.size(), 2u);
  EXPECT_EQ(notes.Tools[0].PublicName, "cx_macnotes__t1");
  EXPECT_EQ(notes.Tools[0].Description, "first");
  EXPECT_EQ(notes.ManifestVersion, 3u);

  // Further instances of multiple-instance connectors and SSH, not of single ones; the
  // built-in catalog's items come first.
  std::vector<std::string> ids;
  for (const auto& it : snap.Items) ids.push_back(it.ID);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "github-2"), 0);
  // Gives ids.size() for an absent id. The chain compute-x < ssh-b < svc-2 < size therefore also
  // proves that all three are present.
  auto at = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  ASSERT_LT(at("svc-2"), static_cast<std::ptrdiff_t>(ids.size()));
  EXPECT_LT(at("compute-x"), at("ssh-b"));
  EXPECT_LT(at("ssh-b"), at("svc-2"));
  // Each further instance sits right after an item whose id is not greater.
  for (const std::string id : {"compute-x", "ssh-b", "svc-2"}) {
    // Guards the index below: position 0 would make at(id) - 1 negative.
    ASSERT_GT(at(id), 0);
    EXPECT_LE(ids[static_cast<size_t>(at(id) - 1)], id);
  }
  EXPECT_EQ(item("compute-x").ComputeConfig["bindings"]["t"]["enabled"], true);

  // A token under the catalog id marks every instance of the connector.
  EXPECT_TRUE(item("svc").CredentialConfigured);
  EXPECT_TRUE(item("svc-2").CredentialConfigured);
  // Expected false although a credential was put in the secret store: that alone does not turn the
  // flag on, and this instance's saved state does not carry it.
  EXPECT_FALSE(item("ssh-b").CredentialConfigured);

  // Speech settings that do not normalise show the defaults.
  ASSERT_TRUE(item("tts").TTSSettings);
  EXPECT_EQ(*item("tts").TTSSettings, defaultCanvasTTSSettings());
  EXPECT_FALSE(item("missing").TTSSettings);

  // Totals: only available and enabled items count their tools.
  int64_t toolTotal = 0;
  int64_t connected = 0;
  for (const auto& it : snap.Items) {
    // Recomputes the total from the items. The two tools of macnotes, for example, must not be
    // counted, because that item is not available.
    if (it.Available && it.Enabled) toolTotal += it.ToolsCount;
    if (it.State == "connected") ++connected;
  }
  EXPECT_EQ(snap.ToolsCount, toolTotal);
  EXPECT_EQ(snap.ConnectedCount, connected);
  EXPECT_EQ(snap.RegistrySource, "cache");

  // No secret in the encoded form.
  const std::string encoded = EncodeJSON(canvasConnectorSnapshotToJSON(snap), -1);
  // The token from credentials.json and the three secret texts of the SSH credential; finding one
  // of them anywhere in the output fails the test.
  for (const char* secret : {"tok-SECRET-123", "pw-SECRET", "KEY-SECRET", "pp-SECRET"}) {
    EXPECT_EQ(encoded.find(secret), std::string::npos) << secret;
  }
  auto parsed = ParseJSON(encoded);
  ASSERT_TRUE(parsed);
  const json& first = (*parsed)["items"][0];
  // These keys must be present whatever their value, so a reader of the JSON need not handle their
  // absence.
  for (const char* key : {"id", "name", "description", "category", "transport", "version", "upstream", "license",
                          "available", "enabled", "state", "autoStart", "installCompleted", "credentialConfigured",
                          "toolsCount", "compatibility"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
  // A zero version is still written out, whereas an empty pendingApprovals is omitted altogether.
  EXPECT_EQ((*parsed)["connectorToolManifestVersion"], 0);
  EXPECT_FALSE(parsed->contains("pendingApprovals"));
}

// A session that lists its tools once and fails every later listing.
class FlakyList final : public canvasConnectorRuntimeClient {
 public:
  Result<json> CallTool(const canvasConnectorCallContext&, std::string_view, std::string_view) override { return json(); }
  Status Close() override { return Ok(); }
  Result<CanvasConnectorToolList> ListTools(const canvasConnectorCallContext&) override {
    // The counter is tested before it is raised: call one sees 0 and returns a single tool, later
    // calls see 1 or more and fail. The count belongs to the session object, so a new session gets
    // one good listing again.
    if (listed_++ == 0) return CanvasConnectorToolList{json{{"name", "a"}}};
    return Fail("listing refused");
  }

 private:
  int listed_ = 0;
};

TEST(ConnectorSnapshot, DisabledDegradedAndJobs) {
  // The bodies' door outlives the manager.
  std::mutex mu;
  // The _any variant is needed because plain std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv;
  bool open = false;
  ConnectorSnapshotFixture f;
  f.State({{"ssh", {{"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"credentialConfigured", true}}},
           {"ssh-b", {{"connectorId", "ssh"}, {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"},
                      {"credentialConfigured", true}}}});
  auto& m = f.Make();
  // Registered under the connector id "ssh", it serves ssh-b as well. Each call builds a new
  // FlakyList, so both instances connect once successfully and no real SSH server is needed.
  m.setRuntimeFactoryForTest("ssh", [](const canvasConnectorCallContext&, const canvasConnectorPersistedInstance&)
                                        -> Result<std::shared_ptr<canvasConnectorRuntimeClient>> {
    return std::static_pointer_cast<canvasConnectorRuntimeClient>(std::make_shared<FlakyList>());
  });
  ASSERT_TRUE(m.Connect(f.Ctx(), "ssh").status);
  ASSERT_TRUE(m.Connect(f.Ctx(), "ssh-b").status);
  // A connect on a live instance lists again over the session it has. A new session would start a
  // new count and succeed, so this failure also shows that the session was reused.
  ASSERT_FALSE(m.Connect(f.Ctx(), "ssh-b").status);  // the re-listing fails: degraded
  auto snap = m.Snapshot();
  EXPECT_EQ(snap.find("ssh")->State, "connected");
  EXPECT_EQ(snap.find("ssh-b")->State, "degraded");
  // ssh and the logical compute instance, which is connected whenever the manager runs.
  EXPECT_EQ(snap.ConnectedCount, 2);

  // The result carries a snapshot taken after the change. Switching off on purpose is not an
  // error, hence the empty blocker and detail.
  auto off = m.Disconnect("ssh");
  ASSERT_TRUE(off.status);
  EXPECT_EQ(off.snapshot.find("ssh")->State, "disabled");
  EXPECT_EQ(off.snapshot.find("ssh")->Blocker, "");
  EXPECT_EQ(off.snapshot.find("ssh")->StatusDetail, "");

  // 13 jobs: the 12 newest listed; the oldest (holding the queue) not among them.
  std::vector<std::string> ids;
  for (int i = 0; i < 13; ++i) {
    // Ids are kept in start order: ids[0] is the oldest job and ids[12] the newest.
    ids.push_back(m.jobs()
                      .Start("ssh-b", "", [&](const CancelToken& t, const canvasConnectorJobHandle&) {
                        std::unique_lock l(mu);
                        std::stop_token stop = t.stop_token();
                        // Wakes when the door opens or when the job is cancelled, so a cancelled
                        // body does not hang on a door that stays shut.
                        cv.wait(l, stop, [&] { return open; });
                        return canvasConnectorJobResult{};
                      }, "")
                      .ID);
  }
  auto item = *m.Snapshot().find("ssh-b");
  ASSERT_EQ(item.Jobs.size(), 12u);
  // None of the 13 jobs has finished, yet 12 is expected: the count covers the listed jobs only.
  EXPECT_EQ(item.ActiveJobs, 12);
  for (const auto& job : item.Jobs) EXPECT_NE(job.ID, ids[0]);
  // The list runs from newest to oldest.
  EXPECT_EQ(item.Jobs[0].ID, ids[12]);
  {
    // The flag changes under the mutex; otherwise a body that had just seen open as false, but was
    // not yet asleep, could miss the notification.
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  // Waits for the whole queue to drain, at most 60 seconds, so the zero checked next does not race
  // with bodies still ending.
  ASSERT_TRUE(m.jobs().WaitIdle(CancelToken::WithTimeout(std::stop_token(), 60s), "ssh-b"));
  EXPECT_EQ(m.Snapshot().find("ssh-b")->ActiveJobs, 0);
}

}  // namespace
}  // namespace quarnel::connectors

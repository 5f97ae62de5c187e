// Installing the speech runtime from a recipe: the recipe's checks, the refusal without one,
// and whole installs through the connector manager against loopback fixture servers (an
// HTTPS file server for the source archive and the model files, a python3 http.server
// package index with one test-made wheel) into a real virtual environment.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "base/host_platform.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/spawn.h"
#include "base/strings.h"
#include "client_test_support.h"
#include "connectors/tts/tts_installer.h"
#include "connectors/tts/tts_runtime.h"
#include "management_fixture.h"
#include "testlib/https_fixture.h"
#include "testlib/loopback_port.h"

namespace quarnel::connectors {
namespace {

using namespace std::chrono_literals;
using testing::codeOf;
using testing::logHas;
using testing::ManagerFixture;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Tests the recipe parser on JSON built in memory, then whole installs at two levels: through the
// connector manager, and by calling the installer directly where a test must cancel it partway.
// InstallFixture makes the files, starts both servers and writes a recipe whose sizes and digests
// match what they serve, so a test breaks one thing by changing a served file or a recipe field
// afterwards. The recipe's location is state held outside the fixtures, set by RecipeScope or an
// environment variable and undone at scope end. After a refusal or failure the tests look at the
// disk as well as the error.
const std::string kHash(64, 'a');

// A recipe that passes every check, built afresh on each call so that changes never carry over.
// Nothing is downloaded from it: the digest only has the right form, 64 hex digits. Its lock text
// has a continued line and a comment line, so the accepted case covers both.
json goodRecipe() {
  return {{"runtimeVersion", kTTSRuntimeVersion},
          {"repositoryCommit", kTTSRepositoryCommit},
          {"modelRevision", kTTSModelRevision},
          {"source", {{"url", "https://example.test/src.tgz"}, {"size", 10}, {"sha256", kHash}}},
          {"model",
           {{"files", json::array({{{"path", "cosyvoice3.yaml"}, {"url", "https://example.test/y"}, {"size", 3},
                                    {"sha256", kHash}}})}}},
          {"requirementsLock", "torch==2.3.1 \\\n    --hash=sha256:" + kHash + "\n# a comment\n"},
          {"indexUrl", "https://pypi.example.test/simple"}};
}

TEST(TTSInstaller, RecipeChecks) {
  auto ok = parseCanvasTTSRuntimeRecipe(goodRecipe());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->ModelFiles.at(0).Path, "cosyvoice3.yaml");
  EXPECT_EQ(ok->Source.Size, 10);

  struct Case {
    const char* name;
    // Takes the recipe by reference so that a case can replace the root itself, as "not an object"
    // does by assigning an array.
    std::function<void(json&)> change;
    std::string error;  // the whole message, or a part after "TTS 运行环境配方无效: "
  };
  // Returns a closure that keeps only the pointer, so the argument must outlive the table; the
  // string literals used here do.
  auto modelPath = [](const char* p) {
    return [p](json& r) { r["model"]["files"][0]["path"] = p; };
  };
  // Each case breaks one rule and leaves the rest valid, so the expected text shows which check
  // refused it. "config.yaml", for instance, is an acceptable path and fails only because no entry
  // is named cosyvoice3.yaml. The upper-cased revision shows that the pins are compared exactly,
  // without folding case.
  const Case cases[] = {
      {"another commit", [](json& r) { r["repositoryCommit"] = std::string(40, '0'); }, "TTS 运行环境配方与内置版本不一致"},
      {"another revision", [](json& r) { r["modelRevision"] = ToUpper(kTTSModelRevision); },
       "TTS 运行环境配方与内置版本不一致"},
      {"another runtime", [](json& r) { r["runtimeVersion"] = "cosyvoice3-2512-r2"; }, "TTS 运行环境配方与内置版本不一致"},
      {"climbing model path", modelPath("../cosyvoice3.yaml"), "model.files[0].path"},
      {"absolute model path", modelPath("/etc/cosyvoice3.yaml"), "model.files[0].path"},
      {"unclean model path", modelPath("a/../cosyvoice3.yaml"), "model.files[0].path"},
      {"dot model path", modelPath("."), "model.files[0].path"},
      {"no model config", modelPath("config.yaml"), "缺少 cosyvoice3.yaml"},
      {"duplicate file",
       [](json& r) { r["model"]["files"].push_back(r["model"]["files"][0]); }, "重复"},
      {"plain http source", [](json& r) { r["source"]["url"] = "http://example.test/src.tgz"; }, "source.url"},
      {"no size", [](json& r) { r["source"].erase("size"); }, "source.size"},
      {"short digest", [](json& r) { r["source"]["sha256"] = "abc"; }, "source.sha256"},
      {"unpinned requirement", [](json& r) { r["requirementsLock"] = "torch==2.3.1\n"; }, "--hash=sha256"},
      {"option line", [](json& r) { r["requirementsLock"] = "--extra-index-url https://x\n"; }, "选项行"},
      {"empty lock", [](json& r) { r["requirementsLock"] = "# nothing\n"; }, "没有依赖"},
      {"index over plain http", [](json& r) { r["indexUrl"] = "http://pypi.example.test/simple"; }, "indexUrl"},
      {"not an object", [](json& r) { r = json::array(); }, "JSON 对象"},
  };
  for (const auto& c : cases) {
    json r = goodRecipe();
    c.change(r);
    auto got = parseCanvasTTSRuntimeRecipe(r);
    ASSERT_FALSE(got) << c.name;
    // A substring search serves both kinds of expected text: a whole message, or just the field or
    // phrase that follows the common prefix.
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << c.name << ": " << got.error().message();
  }
  json loopback = goodRecipe();
  loopback["indexUrl"] = "http://127.0.0.1:8080/simple";
  EXPECT_TRUE(parseCanvasTTSRuntimeRecipe(loopback));
}

// The servers and files a whole install uses.
struct InstallFixture {
  // Declared first and so destroyed last: the folder outlives the HTTPS server that serves files
  // from it.
  TempDir dir;
  std::unique_ptr<quarnel::testing::HttpsFixtureServer> https;
  proc::Child index;
  int indexPort = 0;
  // The maker's JSON answer: path, size and digest of each model file, size and digest of the
  // source archive, and digest of the wheel. Recipe() copies its values from here.
  json made;
  // Set when the HTTPS server could not start. The constructor then returns early with https null
  // and no package index running, so a test must look at this before it calls Recipe().
  std::string skip;

  // The order matters: the maker fills the folders first, then each server is started on its own
  // folder. A failed HTTPS start is recorded in skip; the other failures throw.
  InstallFixture() {
    const std::string python = quarnel::testing::FindOnPath("python3");
    const std::string maker =
        quarnel::testing::TestSourceDir() + "/tests/connectors/fixtures/tts/make_install_fixtures.py";
    ProcessOptions o;
    o.program = python;
    o.args = {maker, dir.Sub("files"), dir.Sub("index")};
    // The output is parsed as JSON below, so a warning on stderr must not be mixed into it.
    o.error_output = ErrorOutputMode::kSeparate;
    auto ran = RunProcess(o);
    // Two failures are covered: the maker could not be run at all, or it ran and ended with a bad
    // status.
    if (!ran || !ran->status()) throw std::runtime_error("the fixture maker failed");
    made = json::parse(ran->output);
    std::string error;
    https = quarnel::testing::HttpsFixtureServer::Start(dir.Sub("tls"), dir.Sub("files"), error);
    if (!https) {
      skip = "the HTTPS fixture server did not start: " + error;
      return;
    }
    indexPort = quarnel::testing::FreeLoopbackPort();
    proc::SpawnOptions s;
    s.path = python;
    s.argv = {python, "-m", "http.server", std::to_string(indexPort), "--bind", "127.0.0.1", "--directory",
              dir.Sub("index")};
    s.stdout_mode = proc::Stdio::kNull;
    s.stderr_mode = proc::Stdio::kNull;
    auto started = proc::Spawn(s);
    if (!started) throw std::runtime_error("the package index did not start");
    index = std::move(*started);
    // A spawned server is not yet a listening one. Without this wait pip could be refused a
    // connection while Python is still starting.
    if (!mcp::testing::WaitUntil([&] { return connectable(indexPort); }, 30s)) {
      throw std::runtime_error("the package index did not listen");
    }
  }
  ~InstallFixture() {
    // No index was spawned on the skip path, hence the pid test. The kill has to come before
    // Wait(), since http.server runs until it is stopped and waiting first would block.
    if (index.pid() > 0) {
      (void)proc::SignalGroup(index.pid(), SIGKILL);
      (void)index.Wait();
    }
  }
  // One attempt on a new socket, closed whatever the result, so repeated polling does not pile up
  // descriptors. If socket() fails, connect() fails on -1 too and the answer is simply "not yet".
  static bool connectable(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Joins the program's pinned versions with the maker's sizes and digests, so the result passes
  // both the parser and the download checks. The model path is used twice: "llm.pt" is the place
  // in the model folder and also the end of the URL, /files/model/llm.pt. Needs both servers up.
  json Recipe() const {
    json files = json::array();
    for (const auto& m : made["model"]) {
      files.push_back({{"path", m["path"]},
                       {"url", https->URL("/files/model/" + m["path"].get<std::string>())},
                       {"size", m["size"]},
                       {"sha256", m["sha256"]}});
    }
    return {{"runtimeVersion", kTTSRuntimeVersion},
            {"repositoryCommit", kTTSRepositoryCommit},
            {"modelRevision", kTTSModelRevision},
            {"source",
             {{"url", https->URL("/files/source.tar.gz")}, {"size", made["source"]["size"]},
              {"sha256", made["source"]["sha256"]}}},
            {"model", {{"files", files}}},
            {"requirementsLock", "quarnel-tts-probe==1.0 \\\n    --hash=sha256:" + made["wheel"]["sha256"].get<std::string>() + "\n"},
            {"indexUrl", "http://127.0.0.1:" + std::to_string(indexPort) + "/simple"}};
  }
};

// Overrides the recipe path for one scope. The destructor clears the override and does not bring
// back an earlier one, so when scopes overlap the newest path counts, and none is left once they
// end.
struct RecipeScope {
  explicit RecipeScope(std::optional<std::string> p) { setTTSRuntimeRecipePathForTest(std::move(p)); }
  ~RecipeScope() { setTTSRuntimeRecipePathForTest(std::nullopt); }
};

// Looks for both kinds of temporary folder: names that start with ".installing-" and names with
// ".previous-" anywhere in them. A folder that cannot be listed, as when nothing was ever
// installed, counts as having none.
bool noStagingLeft(const std::string& connectors) {
  auto names = readDirNames(connectors + "/runtime/tts");
  if (!names) return true;
  for (const auto& n : *names) {
    if (HasPrefix(n, ".installing-") || n.find(".previous-") != std::string::npos) return false;
  }
  return true;
}

TEST(TTSInstaller, WithoutARecipeNothingIsWritten) {
  ManagerFixture f;
  auto& m = f.Make();
  RecipeScope scope{std::string()};
  auto r = m.Install(CancelToken(), "tts");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(codeOf(r.status.error()), "CONNECTOR_INSTALL_FAILED");
  // Ends in the host's own architecture, so the test holds on other machines too. The error code
  // is a general one; the reason is found only in the connector's log.
  const std::string refusal = "TTS Connector 暂不支持 linux/" + HostArch();
  EXPECT_TRUE(logHas(*r.snapshot.find("tts"), "托管运行环境安装失败: " + refusal));
  EXPECT_FALSE(std::filesystem::exists(f.root + "/runtime/tts"));

  // A recipe pinned to other versions is refused before anything is fetched or written.
  json other = goodRecipe();
  // Forty hex digits keep the form of a commit hash, so the refusal comes from the comparison with
  // the pin.
  other["repositoryCommit"] = std::string(40, 'f');
  WriteFileOrDie(f.dir.Sub("recipe.json"), other.dump());
  RecipeScope mismatch(f.dir.Sub("recipe.json"));
  auto r2 = m.Install(CancelToken(), "tts");
  ASSERT_FALSE(r2.status);
  EXPECT_TRUE(logHas(*r2.snapshot.find("tts"), "托管运行环境安装失败: TTS 运行环境配方与内置版本不一致"));
  EXPECT_FALSE(std::filesystem::exists(f.root + "/runtime/tts"));
}

TEST(TTSInstaller, InstallsFromTheRecipeAndKeepsTheRuntimeOnATamperedModel) {
  QUARNEL_REQUIRE_PROGRAM("node");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  QUARNEL_REQUIRE_PROGRAM("python3");
  InstallFixture fx;
  if (!fx.skip.empty()) {
    // Under CI a server that does not start is a failure, because a skip there would hide that the
    // install is no longer tested.
    if (quarnel::testing::UnderCI()) FAIL() << fx.skip;
    GTEST_SKIP() << fx.skip;
  }
  ManagerFixture f;
  canvasConnectorManagerOptions o;
  o.secretStoreDir = f.dir.Sub("secrets");
  o.platform = canvasConnectorPlatformFacts{"1.8.2", "linux", "amd64", "12", "glibc", "2.36"};
  // The fixture's certificate is not one the system trusts, so the manager needs this CA file to
  // accept the downloads.
  o.httpCAFile = fx.https->caFile();
  auto made = newCanvasConnectorManager(f.root, [] {}, o);
  ASSERT_TRUE(made) << made.error().text();
  auto& m = **made;

  const std::string recipe = f.dir.Sub("recipe.json");
  WriteFileOrDie(recipe, fx.Recipe().dump(2));
  // The recipe is chosen through the environment here, where the other tests use RecipeScope. The
  // assertion below stops the test if an override left in place would hide the variable.
  quarnel::testing::ScopedEnv variable(kTTSRuntimeRecipeEnv, recipe);
  ASSERT_EQ(ttsRuntimeRecipePath(), recipe);

  auto r = m.Install(CancelToken(), "tts");
  ASSERT_TRUE(r.status) << r.status.error().text();
  const auto* item = r.snapshot.find("tts");
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->InstallCompleted);
  // A lower bound, since the size of a virtual environment varies with the Python that made it.
  EXPECT_GT(m.instances().at("tts").DiskUsageBytes, 200000);
  EXPECT_TRUE(logHas(*item, "下载 CosyVoice 源码"));
  EXPECT_TRUE(logHas(*item, "解压 CosyVoice 源码"));
  // Pins the count and the order as well as the name: llm.pt is the second of three files.
  EXPECT_TRUE(logHas(*item, "下载模型文件 (2/3): llm.pt"));
  EXPECT_TRUE(logHas(*item, "> python -m pip install --isolated"));
  // This is pip's own line, so it shows that the child's output reaches the connector log and that
  // the wheel was really installed.
  EXPECT_TRUE(logHas(*item, "Successfully installed quarnel-tts-probe-1.0"));
  EXPECT_TRUE(nativeRuntimeReady(f.root, "tts"));
  EXPECT_TRUE(noStagingLeft(f.root));

  auto lock = readCanvasTTSRuntimeLock(ttsRuntimeLockPath(f.root));
  ASSERT_TRUE(lock);
  // The worker's digest is checked against the script built into the program, the other two
  // against the files now on disk.
  EXPECT_EQ(lock->WorkerSha256, embeddedTTSWorkerScriptSha256());
  EXPECT_EQ(lock->DependencyLockSha256, *fileSHA256(ttsRequirementsLockPath(f.root)));
  EXPECT_EQ(lock->ModelConfigSha256, *fileSHA256(ttsModelDir(f.root) + "/cosyvoice3.yaml"));
  EXPECT_EQ(lock->Repository, kTTSRepository);
  EXPECT_EQ(lock->ModelID, kTTSModelID);
  EXPECT_EQ(ReadFileOrEmpty(ttsModelDir(f.root) + "/CosyVoice-BlankEN/config.json"), "{}\n");
  EXPECT_TRUE(std::filesystem::is_directory(ttsRepositoryDir(f.root) + "/third_party/Matcha-TTS"));
  struct stat st {};
  ASSERT_EQ(::stat(ttsWorkerPath(f.root).c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
  // writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ProcessOptions probe;
  probe.program = ttsPythonPath(f.root);
  // With -c Python searches the working folder first, so cosyvoice is found in the unpacked source
  // while the probe module comes from the virtual environment. One command proves both halves of
  // the install.
  probe.args = {"-c", "import quarnel_tts_probe, cosyvoice; print(quarnel_tts_probe.VALUE)"};
  probe.dir = ttsRepositoryDir(f.root);
  auto imported = RunProcess(probe);
  ASSERT_TRUE(imported && imported->status()) << (imported ? imported->output : imported.error().text());
  EXPECT_EQ(TrimSpace(imported->output), "42");

  // A model file one byte longer than declared, then one with another digest: the install
  // fails and the earlier runtime stays.
  const std::string before = ReadFileOrEmpty(ttsRuntimeLockPath(f.root));
  // This is the file the HTTPS server hands out. The recipe keeps the original size and digest, so
  // rewriting it makes the two disagree.
  const std::string llm = fx.dir.Sub("files/model/llm.pt");
  const std::string original = ReadFileOrEmpty(llm);
  struct Tamper {
    const char* name;
    std::string content;
  };
  std::string flipped = original;
  // XOR with a nonzero value always changes the byte, 0x41 to 0x1b for example, and leaves the
  // length alone. The size still matches, so only the digest can give this file away.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x5a);
  const Tamper tampers[] = {{"one byte longer", original + "x"}, {"another digest", flipped}};
  for (const auto& t : tampers) {
    WriteFileOrDie(llm, t.content);
    auto bad = m.Install(CancelToken(), "tts");
    ASSERT_FALSE(bad.status) << t.name;
    EXPECT_TRUE(logHas(*bad.snapshot.find("tts"), "下载模型文件 llm.pt 失败")) << t.name;
    EXPECT_TRUE(nativeRuntimeReady(f.root, "tts")) << t.name;
    // Comparing the whole lock text, install time included, shows that the old runtime was kept
    // and not replaced by an equal one.
    EXPECT_EQ(ReadFileOrEmpty(ttsRuntimeLockPath(f.root)), before) << t.name;
    EXPECT_TRUE(noStagingLeft(f.root)) << t.name;
  }
  ASSERT_TRUE(m.Close());
}

// Processes whose command line names the text.
std::vector<int> processesNaming(const std::string& text) {
  std::vector<int> out;
  auto names = readDirNames("/proc");
  if (!names) return out;
  for (const auto& n : *names) {
    // Process folders are named by number alone: "1234" goes on, "self" is passed over. This also
    // means std::stoi below gets digits only.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; its text is then empty and does not
    // match.
    std::string cmd = ReadFileOrEmpty("/proc/" + n + "/cmdline");
    // The kernel separates arguments with NUL bytes. As spaces they let a search text run across
    // two arguments.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(text) != std::string::npos) out.push_back(std::stoi(n));
  }
  return out;
}

TEST(TTSInstaller, CancellingDuringPipKillsItsGroupAndLeavesNothing) {
  QUARNEL_REQUIRE_PROGRAM("node");
  QUARNEL_REQUIRE_PROGRAM("openssl");
  QUARNEL_REQUIRE_PROGRAM("python3");
  InstallFixture fx;
  if (!fx.skip.empty()) {
    if (quarnel::testing::UnderCI()) FAIL() << fx.skip;
    GTEST_SKIP() << fx.skip;
  }
  // A package index that accepts connections and never answers: pip waits on it.
  quarnel::testing::SilentListener silent;
  // Source and model still come from the working server, so the install gets as far as pip before
  // it stalls on the index.
  json recipe = fx.Recipe();
  recipe["indexUrl"] = "http://127.0.0.1:" + std::to_string(silent.port()) + "/simple";
  TempDir dir;
  WriteFileOrDie(dir.Sub("recipe.json"), recipe.dump());
  RecipeScope scope(dir.Sub("recipe.json"));
  const std::string connectors = dir.Sub("connectors");
  std::stop_source stop;
  std::atomic<bool> pipStarted{false};
  // Declared after the stop source, the flag and the listener it uses, so its joining destructor
  // runs while they still exist.
  std::jthread canceller([&] {
    // The log line alone may come before pip has connected, so an accepted connection is required
    // too. If neither happens within 120 seconds the stop is requested anyway; the test then ends
    // and the pipStarted check reports it.
    mcp::testing::WaitUntil([&] { return pipStarted.load() && silent.accepted() > 0; }, 120s);
    stop.request_stop();
  });
  std::vector<std::string> lines;
  std::mutex mu;
  ttsRuntimeInstallOptions options{connectors, fx.https->caFile()};
  auto st = installTTSRuntime(
      CancelToken(stop.get_token()),
      [&](std::string line) {
        std::lock_guard lock(mu);
        // Tested before the push, which moves the text out of the line.
        if (HasPrefix(line, "> python -m pip install")) pipStarted = true;
        lines.push_back(std::move(line));
      },
      options);
  ASSERT_FALSE(st);
  // The message must be that of a cancellation; a killed pip reported as an ordinary command
  // failure would not pass.
  EXPECT_EQ(st.error().message(), kContextCanceled);
  EXPECT_TRUE(pipStarted.load());
  EXPECT_TRUE(noStagingLeft(connectors));
  EXPECT_FALSE(std::filesystem::exists(ttsRuntimeDir(connectors)));
  // Programs run from the staging folder carry its path in their command line. Killed processes
  // may take a moment to disappear, so this polls, and it catches any that outlived the folder.
  EXPECT_TRUE(mcp::testing::WaitUntil([&] { return processesNaming(connectors + "/runtime/tts/.installing-").empty(); }, 20s));
}

}  // namespace
}  // namespace quarnel::connectors

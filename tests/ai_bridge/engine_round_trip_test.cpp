// One fixture app calls text and vision through an engine on a temporary base directory,
// against the fake provider; afterwards the files tell exactly what the documents promise,
// and the plain key is nowhere on disk.
#include <filesystem>

#include "base/encoding.h"
#include "base/process.h"
#include "base/version.h"
#include "bridge_fixture.h"
#include "engine/engine.h"
#include "testlib/recording_sink.h"

namespace quarnel::ai_bridge::testing {
namespace {

using ::quarnel::testing::ReadFileOrEmpty;
using ::quarnel::testing::RecordingSink;
using ::quarnel::testing::ScopedEnv;
using ::quarnel::testing::TempDir;
using ::quarnel::testing::WriteFileOrDie;

// Runs python3 and returns its standard output. *err receives the start failure or the script's
// error output, so err must not be null. The exit status is not handed back: callers judge by the
// output and by err.
std::string python(const std::vector<std::string>& args, std::string* err) {
  ProcessOptions o;
  o.program = "python3";
  o.args = args;
  // Error output is kept apart because callers compare the returned text exactly; a warning mixed
  // into it would break the comparison.
  o.error_output = ErrorOutputMode::kSeparate;
  auto r = RunProcess(o);
  if (!r) {
    *err = r.error().text();
    return "";
  }
  *err = r->error_output;
  return r->output;
}

TEST(AIBridgeEngine, TextAndVisionThroughAnEngine) {
  TempDir tmp;
  // Both variables are redirected before the engine is made, so whatever it stores under the home
  // or the data home lands in tmp, where the last loop can search it.
  ScopedEnv home("HOME", tmp.Sub("home"));
  ScopedEnv xdg("XDG_DATA_HOME", tmp.Sub("xdg"));
  std::string err;
  // A working import prints nothing on either stream, so both must be empty. The && also makes
  // python run before err is read.
  REQUIRE_COMPONENT(python({"-c", "import cryptography"}, &err).empty() && err.empty() ? std::string()
                                                                                      : "python3-cryptography missing");
  FakeProvider fake;
  REQUIRE_COMPONENT(fake.Start(tmp.Sub("requests.jsonl")));

  // The engine is given a pointer to the sink. Declared before eng, the sink is destroyed after
  // it.
  RecordingSink sink;
  auto made = engine::New(tmp.Sub("base"), &sink);
  ASSERT_TRUE(made) << made.error().text();
  std::unique_ptr<engine::Engine> eng = std::move(*made);
  // This refers to an object reached through the engine, so it may be used only while eng is
  // alive.
  AIBridgeService& bridge = *eng->AIBridge;

  // The fixture app with a PNG in its package.
  const std::string appDir = eng->Packages->appsDir() + "/demo.app";
  WriteFileOrDie(appDir + "/app.json", appManifest("demo.app", "Demo", {"ai.text.generate", "ai.vision.analyze"}).dump());
  WriteFileOrDie(appDir + "/icons/a.png", tinyPNG());

  const std::string plainKey = "sk-round-trip-0123456789";
  auto cfg = bridge.readConfig();
  ASSERT_TRUE(cfg);
  cfg->providers.push_back({.id = "fake", .type = "openai-compatible", .name = "Fake", .baseUrl = fake.baseURL()});
  // Vision gets its own id for the same server, because a save sends text and vision back to their
  // defaults when both name one added provider.
  cfg->providers.push_back({.id = "fake-v", .type = "openai-compatible", .baseUrl = fake.baseURL()});
  cfg->featureMapping["ai.text.generate"].providerId = "fake";
  cfg->featureMapping["ai.vision.analyze"].providerId = "fake-v";
  ASSERT_TRUE(bridge.SaveConfig(*cfg));
  ASSERT_TRUE(bridge.SetProviderKey("fake", plainKey));
  // Both providers hold the same key, so one expected header fits both requests and one search at
  // the end covers both secrets.
  ASSERT_TRUE(bridge.SetProviderKey("fake-v", plainKey));
  ASSERT_TRUE(bridge.SetAppPermission("demo.app", "ai.text.generate", "allow"));
  ASSERT_TRUE(bridge.SetAppPermission("demo.app", "ai.vision.analyze", "allow"));
  const std::string session = bridge.StartSession("demo.app");

  auto text = bridge.TextGenerate(CancelToken(), session, {.messages = {{"user", "hello"}}, .maxTokens = 5});
  ASSERT_TRUE(text) << text.error().text();
  VisionAnalyzeRequest vr;
  vr.prompt = "describe";
  // The path is relative to the app's package folder; the bytes of that file must come out as the
  // data URL checked below.
  vr.images = {{"", "icons/a.png"}};
  auto vision = bridge.VisionAnalyze(CancelToken(), session, vr);
  ASSERT_TRUE(vision) << vision.error().text();

  // The recorder: the bearer key, the User-Agent and the documented bodies.
  auto reqs = fake.Requests();
  // Fatal, because the lines below index both requests.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["Authorization"], "Bearer " + plainKey);
    EXPECT_EQ(r["headers"]["User-Agent"], "Quarnel/" + EngineVersion() + " AIBridge");
  }
  // The body is compared as raw text, which fixes the key order and the number format. The
  // temperature was not set in the request, so 0.7 is the default being sent.
  EXPECT_EQ(reqs[0]["body"].get<std::string>(),
            R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hello"}],"temperature":0.7,"max_tokens":5})");
  json vb = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(vb["messages"][0]["content"][1]["image_url"]["url"], "data:image/png;base64," + Base64Encode(tinyPNG()));

  // The usage log: two lines python reads, keys in the documented order.
  const std::string logPath = bridge.usageLogPath();
  // Each line is parsed on its own, so a broken line raises an error that shows up in err. Python
  // keeps the keys in file order, which makes the joined names a check of that order.
  std::string keys = python({"-c",
                             "import json,sys\n"
                             "for line in open(sys.argv[1]):\n"
                             "    print(','.join(json.loads(line).keys()))\n",
                             logPath},
                            &err);
  EXPECT_EQ(keys,
            "time,appId,feature,provider,model,success,durationMs,inputChars,outputChars\n"
            "time,appId,feature,provider,model,success,durationMs,inputChars,outputChars\n")
      << err;
  auto logs = bridge.ListUsageLogs(10);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_TRUE((*logs)[0].time.ends_with("Z"));

  // secrets.json opens with the label and the store's secret.
  SecretStore store(tmp.Sub("xdg/quarnel/secret-store"));
  // The store is opened separately from the engine, in the folder under the redirected data home,
  // to fetch the secret that sealed the keys.
  auto secret = store.Get(kBridgeSealService, kBridgeSealAccount);
  ASSERT_TRUE(secret) << secret.error().text();
  // Decrypting with another implementation checks the format on disk, not just that the bridge can
  // read its own output. The AES key is the SHA-256 of the label followed by the secret; the first
  // 12 bytes are the nonce and the rest is ciphertext with its tag. A wrong key or altered data
  // raises an error, leaving the output empty.
  std::string opened = python({"-c",
                               "import sys,json,base64,hashlib\n"
                               "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
                               "raw=base64.b64decode(json.load(open(sys.argv[1]))['providers']['fake'])\n"
                               "key=hashlib.sha256(sys.argv[2].encode()+sys.argv[3].encode()).digest()\n"
                               "sys.stdout.write(AESGCM(key).decrypt(raw[:12],raw[12:],None).decode())\n",
                               bridge.secretsPath(), std::string(kAIBridgeSealLabel), *secret},
                              &err);
  EXPECT_EQ(opened, plainKey) << err;

  // The engine is closed before the search, so files written while closing are searched as well.
  ASSERT_TRUE(engine::CloseEngine(eng.get()));
  // No file under the base directory, the data home or the home holds the plain key.
  for (const auto& root : {tmp.Sub("base"), tmp.Sub("xdg"), tmp.Sub("home")}) {
    // Iterating over a folder that does not exist would throw, and not every root is certain to
    // have been created.
    if (!std::filesystem::exists(root)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(ReadFileOrEmpty(e.path().string()).find(plainKey), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

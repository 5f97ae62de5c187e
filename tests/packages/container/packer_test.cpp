// The packer on real project folders: its refusals, the progress order, stable payloads
// without a password and fresh ones with it, a key that does not verify, cancellation during
// the walk, and the import limits checked before anything is signed. The written containers
// are read back with our package reader.
#include "packages/container/packer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto_ed25519.h"
#include "packages/container/package.h"
#include "packages/installed_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Holds a real project folder, a signing key and a TMPDIR of its own. stages_ is not cleared
// between packs, so a test that packs twice sees both runs in one list.
class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR already points here, since the member initialisers run before SetUp(), but the folder
    // itself must exist before the first pack.
    fs::create_directories(d_.Sub("tmp"));
    testing::AppSpec spec;
    spec.files = {{"static/app.js", "console.log(1)"}, {"static/.DS_Store", "junk"}};
    for (const auto& [name, data] : testing::AppFiles(spec)) WriteFileOrDie(project_ + "/" + name, data);
    key_ = GenerateEd25519PrivateKey().value();
  }

  // Returns a request that packs successfully, so a test changes just the field it is about. The
  // blanks around the publisher are there to be trimmed: the meta is later expected to say
  // "Tester".
  QNAppPackRequest request(const std::string& out, const std::string& password = "") {
    QNAppPackRequest r;
    r.sourceDir = project_;
    r.outputPath = out;
    // PackQNApp takes the request over, key included. Cloning leaves key_ usable for further
    // requests and for checking the signature afterwards.
    r.privateKey = key_.Clone();
    r.signingKeyId = "self-test";
    r.publisher = "  Tester  ";
    r.importPassword = password;
    r.buildOptions.Progress = [this](const QNAppBuildProgress& p) { stages_.push_back(p.stage); };
    return r;
  }

  // Leftovers of a pack: temporary containers beside the outputs and payload folders.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& dir : {d_.Sub("tmp"), d_.Sub("out")}) {
      // A request refused early may never create the out folder, and iterating over a missing
      // folder would throw.
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // A finished "app.qnapp" is passed over, while ".app.qnapp" or "payload.zip" is reported.
        // Hidden names count as leftovers even with the right ending.
        if (!name.ends_with(".qnapp") || name.starts_with(".")) out.push_back(name);
      }
    }
    return out;
  }

  // d_ must stay the first member: tmp_ and project_ are initialised from it in declaration order,
  // and TMPDIR is restored before the folder is destroyed.
  TestDir d_;
  ScopedEnv tmp_{"TMPDIR", d_.Sub("tmp")};
  std::string project_ = d_.Sub("project");
  SecretBytes key_;
  std::vector<std::string> stages_;
};

TEST_F(PackerTest, Refusals) {
  struct Case {
    const char* what;
    std::function<void(QNAppPackRequest&)> edit;
    std::string message;
  };
  // A valid private key has 64 bytes, so 63 is one short. The five Chinese characters take 15
  // bytes in UTF-8 and are still refused, so the minimum of six counts characters and not bytes.
  const std::vector<Case> cases = {
      {"unknown mode", [](auto& r) { r.buildOptions.Mode = "Python"; }, "不支持的 QNAPP 打包方式: Python"},
      {"targets in normal mode", [](auto& r) { r.buildOptions.Targets = {PlatformSpec{"linux", "amd64"}}; },
       "平台产物只适用于源码保护打包"},
      {"artifacts in normal mode", [](auto& r) { r.buildOptions.ArtifactPaths = {"x.qnbuild"}; },
       "平台产物只适用于源码保护打包"},
      {"blank source", [](auto& r) { r.sourceDir = "  "; }, "sourceDir 不能为空"},
      {"blank output", [](auto& r) { r.outputPath = "\t"; }, "outputPath 不能为空"},
      {"63-byte key", [](auto& r) { r.privateKey = SecretBytes(std::string(63, 'k')); }, "签名私钥无效"},
      {"blank key id", [](auto& r) { r.signingKeyId = " "; }, "signingKeyId 不能为空"},
      {"five characters", [](auto& r) { r.importPassword = "五个汉字啊"; }, "导入密码至少需要 6 个字符"},
      {"five letters", [](auto& r) { r.importPassword = "abcde"; }, "导入密码至少需要 6 个字符"},
  };
  const std::string out = d_.Sub("out/app.qnapp");
  for (const auto& c : cases) {
    auto r = request(out);
    c.edit(r);
    auto packed = PackQNApp(std::move(r));
    ASSERT_FALSE(packed) << c.what;
    EXPECT_EQ(packed.error().text(), c.message) << c.what;
  }
  // No stage was reported and no file was created, so the refusals come before any packing work
  // starts.
  EXPECT_TRUE(stages_.empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PackerTest, SixChineseCharactersEncryptInStageOrder) {
  const std::string out = d_.Sub("out/app.qnapp");
  // Six characters is the shortest password accepted, the other side of the limit tested in
  // Refusals.
  auto packed = PackQNApp(request(out, "六个汉字密码"));
  ASSERT_TRUE(packed) << packed.error().text();
  // The meta carries the digest of the ciphertext, so encryption has to finish before signing.
  EXPECT_EQ(stages_, (std::vector<std::string>{"package", "encrypt", "sign", "write", "verify"}));
  EXPECT_TRUE(packed->encrypted);
  EXPECT_EQ(packed->mode, "normal");
  EXPECT_FALSE(packed->build);
  EXPECT_EQ(packed->appId, "demo");
  EXPECT_EQ(packed->packageBytes, static_cast<int64_t>(fs::file_size(out)));
  // The durations use names of their own, which differ from the stage names reported through
  // Progress.
  for (const char* key : {"createPayloadZip", "encryptPayload", "writeContainer", "verifyPackage"}) {
    EXPECT_TRUE(packed->stageDurations.contains(key)) << key;
  }
  EXPECT_FALSE(packed->stageDurations.contains("compilePython"));
  auto package = OpenQNAppPackage(out);
  ASSERT_TRUE(package);
  const QNAppPackage& p = **package;
  EXPECT_EQ(p.header().payloadMode, kPayloadModeEncrypted);
  ASSERT_TRUE(p.header().encryption);
  // The meta holds the ciphertext's digest, the header the archive's.
  EXPECT_NE(p.meta().payload.sha256, packed->payloadSha256);
  EXPECT_EQ(p.header().encryption->plaintextSha256, packed->payloadSha256);
  EXPECT_EQ(p.meta().publisher, "Tester");
  EXPECT_EQ(p.meta().signature.signingKeyId, "self-test");
  EXPECT_EQ((*package)->PackageSHA256().value(), packed->packageSha256);
  // Checks the signature against the given public key directly. The key was generated for this
  // test, so the build's active keys cannot know it.
  EXPECT_TRUE(verifyPackageWithPublicKey(**package, Ed25519PublicKeyOf(key_)));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PackerTest, PayloadsAreStableWithoutAPasswordAndFreshWithOne) {
  auto first = PackQNApp(request(d_.Sub("out/a.qnapp")));
  auto second = PackQNApp(request(d_.Sub("out/b.qnapp")));
  ASSERT_TRUE(first && second);
  // One list holds the stages of both packs, and "encrypt" is absent because no password was set.
  EXPECT_EQ(stages_, (std::vector<std::string>{"package", "sign", "write", "verify", "package", "sign", "write", "verify"}));
  EXPECT_EQ(first->payloadSha256, second->payloadSha256);
  auto package = OpenQNAppPackage(d_.Sub("out/a.qnapp"));
  ASSERT_TRUE(package);
  EXPECT_EQ((*package)->header().payloadMode, kPayloadModeScrambled);
  // Without encryption the meta's digest is the archive's own, unlike in the encrypted case above.
  EXPECT_EQ((*package)->meta().payload.sha256, first->payloadSha256);
  EXPECT_FALSE((*package)->header().encryption);

  auto third = PackQNApp(request(d_.Sub("out/c.qnapp"), "secret1"));
  auto fourth = PackQNApp(request(d_.Sub("out/d.qnapp"), "secret1"));
  ASSERT_TRUE(third && fourth);
  EXPECT_NE(third->packageSha256, fourth->packageSha256);
  auto c = OpenQNAppPackage(d_.Sub("out/c.qnapp"));
  auto dd = OpenQNAppPackage(d_.Sub("out/d.qnapp"));
  ASSERT_TRUE(c && dd);
  // Source and password are the same, yet the ciphertext digests differ, so encryption brings in
  // fresh random values for each pack. Differing package digests alone would not show where the
  // change lies.
  EXPECT_NE((*c)->meta().payload.sha256, (*dd)->meta().payload.sha256);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PackerTest, VersionOverride) {
  const std::string original = ReadFileOrEmpty(project_ + "/app.json");
  // 1.2.0 is the version the project already has, so that override must leave the manifest's bytes
  // alone. 2.0.0 forces app.json to be written anew in the archive.
  for (const std::string version : {"1.2.0", "2.0.0"}) {
    SCOPED_TRACE(version);
    const std::string out = d_.Sub("out/" + version + ".qnapp");
    auto r = request(out);
    r.versionOverride = version;
    auto packed = PackQNApp(std::move(r));
    ASSERT_TRUE(packed) << packed.error().text();
    EXPECT_EQ(packed->version, version);
    auto package = OpenQNAppPackage(out);
    ASSERT_TRUE(package);
    EXPECT_EQ((*package)->meta().version, version);
    const std::string tree = d_.Sub("extracted-" + version);
    // The manifest is read back out of the package, since the result and the meta could carry the
    // new version while the archived app.json did not.
    ASSERT_TRUE((*package)->ExtractTo(tree));
    const std::string archived = ReadFileOrEmpty(tree + "/app.json");
    if (version == "1.2.0") {
      EXPECT_EQ(archived, original);  // byte for byte
    } else {
      EXPECT_NE(archived.find("\"version\": \"2.0.0\""), std::string::npos) << archived;
    }
  }
}

TEST_F(PackerTest, AKeyThatDoesNotVerifyLeavesTheOutputAsItWas) {
  const std::string out = d_.Sub("out/app.qnapp");
  WriteFileOrDie(out, "earlier package");
  auto r = request(out);
  const std::string other = Ed25519PublicKeyOf(GenerateEd25519PrivateKey().value());
  // The first 32 bytes of key_ are joined to another key's public half. The result has the full 64
  // bytes and passes the length check, so the mismatch first shows when the finished package is
  // verified.
  r.privateKey = SecretBytes(std::string(key_.view().substr(0, 32)) + other);
  auto packed = PackQNApp(std::move(r));
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), "应用包完整性与签名校验失败: 应用包签名无效");
  // Verification has to come before the output is replaced; otherwise a failed pack would destroy
  // the earlier package.
  EXPECT_EQ(ReadFileOrEmpty(out), "earlier package");
  EXPECT_TRUE(leftovers().empty());

  // A good pack replaces it.
  ASSERT_TRUE(PackQNApp(request(out)));
  EXPECT_NE(ReadFileOrEmpty(out), "earlier package");
}

TEST_F(PackerTest, CancellingDuringTheWalkLeavesNothing) {
  // The extra files give the walk enough entries to notice the cancellation before it is done.
  for (int i = 0; i < 50; ++i) WriteFileOrDie(project_ + "/many/f" + std::to_string(i) + ".txt", "x");
  std::stop_source stop;
  auto r = request(d_.Sub("out/app.qnapp"));
  r.buildOptions.Context = CancelToken(stop.get_token());
  // Replaces the fixture's callback, so it has to record the stages itself. Asking for the stop
  // from inside the "package" report places it after packing has begun and before signing.
  r.buildOptions.Progress = [&](const QNAppBuildProgress& p) {
    stages_.push_back(p.stage);
    if (p.stage == "package") stop.request_stop();
  };
  auto packed = PackQNApp(std::move(r));
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), "context canceled");
  EXPECT_EQ(stages_, (std::vector<std::string>{"package"}));
  EXPECT_FALSE(fs::exists(d_.Sub("out/app.qnapp")));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(PackerTest, AnArchiveNoImportWouldAcceptIsNotSigned) {
  // 20 MiB of one byte compresses far past the import's ratio limit.
  WriteFileOrDie(project_ + "/zeros.bin", std::string(20 << 20, '\0'));
  const std::string out = d_.Sub("out/app.qnapp");
  WriteFileOrDie(out, "earlier package");
  auto packed = PackQNApp(request(out));
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().text(), "应用包压缩比异常: zeros.bin");
  // The list ends at "package", so the import limits are applied to the archive before the key is
  // used.
  EXPECT_EQ(stages_, (std::vector<std::string>{"package"}));
  EXPECT_EQ(ReadFileOrEmpty(out), "earlier package");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace quarnel::packages

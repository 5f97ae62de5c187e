// Pack, sign and save end to end: a project packed with this machine's identity, read back
// by the python3 reference reader with the public key openssl derives from private_key.pem,
// and installed by the package manager on a fresh base folder that trusts the key; the
// refusals, a manifest.json project, a shared publisher identity and a source-protection
// pack with a merged Windows backend.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto_ed25519.h"
#include "base/encoding.h"
#include "packages/archive/native_executable.h"
#include "packages/build/native_artifact.h"
#include "packages/build/native_build_fixture.h"
#include "packages/container/package.h"
#include "packages/container/payload.h"
#include "packages/installed_fixture.h"
#include "packages/keys/key_files.h"
#include "packages/package_manager.h"
#include "packages/package_test_support.h"
#include "packages/signer.h"
#include "testlib/https_fixture.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::RunCommand;
using testing::ShellQuote;

// The names in the package's payload archive (unscrambled; packages without a password).
std::vector<std::string> payloadNames(const std::string& packagePath) {
  // A failed open or a missing zip reader is recorded by EXPECT and gives an empty list. ASSERT
  // can't be used here because the function returns a value.
  std::vector<std::string> out;
  auto package = OpenQNAppPackage(packagePath);
  EXPECT_TRUE(package);
  if (!package) return out;
  auto zip = (*package)->newPayloadZipReader();
  EXPECT_TRUE(zip);
  if (!zip) return out;
  for (const auto& e : (*zip)->entries()) out.push_back(e.name);
  return out;
}

// Whole names are compared, so "main.py" does not match an entry such as "src/main.py".
bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The identity's key trusted under its key id.
TrustedKeyMap trust(const QNAppSignerSaveResult& saved, const std::string& privateKeyPath) {
  // The public half is derived from the private key file, while the key id comes from the save
  // result. The map therefore trusts the id the package was really signed under.
  auto key = LoadPrivateKeyFromFile(privateKeyPath);
  EXPECT_TRUE(key);
  TrustedSigningKey k;
  k.keyId = saved.signingKeyId;
  k.algorithm = "Ed25519";
  k.publicKeyBase64 = Base64Encode(Ed25519PublicKeyOf(*key));
  k.status = "active";
  // The map's key and the record's keyId are the same string.
  return TrustedKeyMap{{k.keyId, k}};
}

// Gives each test its own base folder, home folder and sample project, so identities, keys and
// temporary files of one test are not seen by the next.
class SignerPackTest : public ::testing::Test {
 protected:
  // TMPDIR already names the tmp folder when this runs, so the folder has to be made here. The
  // junk .DS_Store file lets the tests check that it stays out of packages.
  void SetUp() override {
    fs::create_directories(d_.Sub("tmp"));
    testing::AppSpec spec;
    spec.files = {{"static/app.js", "console.log(1)"}, {"static/.DS_Store", "junk"}};
    for (const auto& [name, data] : testing::AppFiles(spec)) WriteFileOrDie(project_ + "/" + name, data);
  }
  // Names what is left in the base folder's tmp, where a pack may put a copy of the project. An
  // empty result means that the pack cleaned up.
  std::vector<std::string> projectCopies() const {
    std::vector<std::string> out;
    // A directory_iterator on a missing folder throws, so a base folder without tmp counts as
    // having no copies.
    if (!fs::exists(base_ + "/tmp")) return out;
    for (const auto& e : fs::directory_iterator(base_ + "/tmp")) out.push_back(e.path().filename().string());
    return out;
  }

  // Order matters: the members below take their paths from these two folders, and members are
  // built in order of declaration. They are destroyed in reverse, so the environment variables are
  // let go before the folders.
  TestDir d_;
  TestDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  ScopedEnv keyFileEnv_{"QUARNEL_QNAPP_SIGNING_PRIVATE_KEY_FILE", std::nullopt};
  ScopedEnv tmp_{"TMPDIR", d_.Sub("tmp")};
  std::string base_ = d_.Sub("base");
  std::string project_ = d_.Sub("project");
};

// Runs the whole path once without and once with a password: pack and sign, read with an
// independent reader, then install under a second base folder. The project stays the same, so both
// passes are held to one analysis.
TEST_F(SignerPackTest, SignedPackagesVerifyWithOpensslsKeyAndInstallElsewhere) {
  REQUIRE_COMPONENT(testing::PythonModulesMissing("cryptography, argon2"));
  REQUIRE_COMPONENT(testing::ToolMissing("openssl"));
  REQUIRE_COMPONENT(testing::ToolMissing("unzip"));
  QNAppSignerService signer(base_);
  ASSERT_TRUE(signer.CreateIdentity(false));
  auto analysis = signer.AnalyzePackage(project_);
  ASSERT_TRUE(analysis);
  // openssl derives the public key instead of asking the signer for it. A wrong derivation in the
  // signer then shows up as a failed signature in the reference reader.
  auto pub = RunCommand("openssl pkey -in " + ShellQuote(signer.privateKeyPath()) + " -pubout -out " +
                        ShellQuote(d_.Sub("pub.pem")));
  ASSERT_EQ(pub.status, 0) << pub.output;
  const std::string tool = ShellQuote(testing::TestSourceDir() + "/tests/packages/probe/qnapp_reference.py");

  // The empty password asks for a plain package and "secret1", with 7 characters, for an encrypted
  // one. The password is also part of the file names, giving demo.qnapp and demosecret1.qnapp, so
  // the passes don't overwrite each other.
  for (const std::string password : {"", "secret1"}) {
    SCOPED_TRACE("password '" + password + "'");
    const std::string out = d_.Sub("out/demo" + password + ".qnapp");
    std::vector<std::string> stages;
    QNAppBuildOptions options;
    // The callback holds a reference to stages, so the vector has to outlive the signing call.
    options.Progress = [&](const QNAppBuildProgress& p) { stages.push_back(p.stage); };
    // The project path with blanks around it is the trimmed folder.
    auto saved = signer.SignPackageWithBuild("  " + project_ + " ", out, password, options);
    ASSERT_TRUE(saved) << saved.error().text();
    std::vector<std::string> want = {"analyze", "prepareSource", "package", "sign", "write", "verify"};
    // Index 3 is "sign", so the insert gives analyze, prepareSource, package, encrypt, sign,
    // write, verify. Encryption has to come before signing.
    if (!password.empty()) want.insert(want.begin() + 3, "encrypt");
    EXPECT_EQ(stages, want);
    EXPECT_EQ(saved->outputPath, out);
    EXPECT_EQ(saved->appId, "demo");
    EXPECT_EQ(saved->version, "1.2.0");
    EXPECT_EQ(saved->sourceStatus, "project_dir");
    EXPECT_EQ(saved->sourceLabel, "项目目录");
    // The analysis and the pack have to agree on which files count, in number and in bytes.
    EXPECT_EQ(saved->packagedFiles, analysis->estimatedFiles);
    EXPECT_EQ(saved->packagedBytes, analysis->estimatedBytes);
    // This is the size of the finished container on disk, unlike packagedBytes, which is compared
    // with the analysis of the project files.
    EXPECT_EQ(saved->packageBytes, static_cast<int64_t>(fs::file_size(out)));
    EXPECT_EQ(saved->encrypted, !password.empty());
    EXPECT_EQ(saved->requiresPassword, !password.empty());
    // An identity made on this machine is not ready for shared installs; the shared publisher test
    // below expects true.
    EXPECT_FALSE(saved->sharedInstallReady);
    EXPECT_EQ(saved->mode, "normal");
    EXPECT_FALSE(saved->build);
    auto identity = signer.GetIdentity();
    ASSERT_TRUE(identity);
    EXPECT_EQ(saved->signingKeyId, identity->keyId);
    EXPECT_EQ(saved->publicKeyFingerprint, identity->publicKeyFingerprint);
    EXPECT_EQ(saved->displayName, identity->displayName);
    // The keys of the durations are not the stage names reported to Progress: there the steps are
    // called "package", "write" and "verify", and "total" has no stage at all.
    for (const char* key : {"analyze", "prepareSource", "createPayloadZip", "writeContainer", "verifyPackage", "total"}) {
      EXPECT_TRUE(saved->stageDurationsMs.contains(key)) << key;
    }
    EXPECT_EQ(saved->stageDurationsMs.contains("encryptPayload"), !password.empty());
    const std::string json = EncodeRecordJSON(*saved, -1);
    // The prefix {"outputPath": is 14 characters long, so this checks that outputPath is the first
    // key and that no blanks are written.
    EXPECT_EQ(json.substr(0, 14), R"({"outputPath":)");
    // An unset build is left out of the JSON altogether, not written as null.
    EXPECT_EQ(json.find("\"build\""), std::string::npos);

    // The reference reader verifies it with openssl's public key; the archive tests clean.
    const std::string zip = d_.Sub("ref" + password + ".zip");
    // The reader takes the package, the public key and the zip path to write to. The result is an
    // ordinary zip archive, which is why unzip and python's zipfile can open it below.
    auto r = RunCommand(std::string(testing::kPython) + " " + tool + " read " + ShellQuote(out) + " " +
                        ShellQuote(d_.Sub("pub.pem")) + " " + ShellQuote(zip) + " --scramble-byte " +
                        std::to_string(kQNAppScrambleByte) + " --password " + ShellQuote(password));
    ASSERT_EQ(r.status, 0) << r.output;
    // With -t, unzip checks the CRC of each entry and prints its name, so the same output also
    // serves for the two name checks.
    auto t = RunCommand("unzip -t " + ShellQuote(zip));
    EXPECT_EQ(t.status, 0) << t.output;
    EXPECT_NE(t.output.find("static/app.js"), std::string::npos) << t.output;
    EXPECT_EQ(t.output.find(".DS_Store"), std::string::npos) << t.output;
    // Entries carry no extra fields (so unchanged projects give identical archives).
    auto extras = RunCommand(std::string(testing::kPython) + " -c \"import zipfile,sys; print(sum(1 for i in "
                             "zipfile.ZipFile(sys.argv[1]).infolist() if i.extra))\" " + ShellQuote(zip));
    EXPECT_EQ(extras.output, "0\n");

    // A second machine that trusts the key installs it with its files intact.
    ScopedTrustedSigningKeysOverride trusted(trust(*saved, signer.privateKeyPath()));
    // A new base folder for each pass keeps the installed list at exactly one app.
    const std::string other = d_.Sub("machine" + password);
    PackageManager pm(other);
    auto app = pm.Import(out, password);
    ASSERT_TRUE(app) << app.error().text();
    auto listed = pm.List();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].appId, "demo");
    EXPECT_EQ(ReadFileOrEmpty(app->path + "/static/app.js"), "console.log(1)");
    EXPECT_EQ(ReadFileOrEmpty(app->path + "/index.html"), ReadFileOrEmpty(project_ + "/index.html"));
    EXPECT_EQ(ReadFileOrEmpty(app->path + "/app.json"), ReadFileOrEmpty(project_ + "/app.json"));
  }
  // Neither pass may leave a copy of the project behind.
  EXPECT_TRUE(projectCopies().empty());
}

// The first call and the one with the broken project and blank path carry two faults each, so
// their error text shows which check runs first: identity before analysis, analysis before output
// path. The later calls carry one fault each.
TEST_F(SignerPackTest, RefusalsComeInOrder) {
  QNAppSignerService signer(base_);
  const std::string broken = d_.Sub("broken");
  fs::create_directories(broken);
  // No identity: nothing is analysed (the broken project would fail the analysis).
  auto none = signer.SignPackage(broken, d_.Sub("out/x.qnapp"), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "请先创建本机签名身份");

  ASSERT_TRUE(signer.CreateIdentity(false));
  auto analysis = signer.AnalyzePackage(broken);
  ASSERT_FALSE(analysis);
  // Comparing with the error of AnalyzePackage itself keeps the test free of that error's wording.
  auto blankBroken = signer.SignPackage(broken, "  ", "");
  ASSERT_FALSE(blankBroken);
  EXPECT_EQ(blankBroken.error().text(), analysis.error().text());
  // The same blank path with a sound project now reaches the path check, and blanks alone count as
  // empty.
  auto blank = signer.SignPackage(project_, "  ", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "保存路径不能为空");
  QNAppBuildOptions badMode;
  badMode.Mode = "fast";
  auto mode = signer.SignPackageWithBuild(project_, d_.Sub("out/x.qnapp"), "", badMode);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().text(), "不支持的 QNAPP 打包方式: fast");
  // These are 5 characters but 15 bytes in UTF-8. A limit of 6 counted in bytes would let the
  // password through, so the refusal shows that characters are counted.
  auto shortPassword = signer.SignPackage(project_, d_.Sub("out/x.qnapp"), "五个汉字啊");
  ASSERT_FALSE(shortPassword);
  EXPECT_EQ(shortPassword.error().text(), "导入密码至少需要 6 个字符");
  // Three of the refused calls named this path, and none of them may have created the file.
  EXPECT_FALSE(fs::exists(d_.Sub("out/x.qnapp")));
}

TEST_F(SignerPackTest, AManifestJsonProjectCarriesAGeneratedAppJson) {
  QNAppSignerService signer(base_);
  ASSERT_TRUE(signer.CreateIdentity(false));
  // After the rename the project has no app.json, so the one found in the payload must have been
  // generated while packing.
  fs::rename(project_ + "/app.json", project_ + "/manifest.json");
  const std::string out = d_.Sub("out/demo.qnapp");
  auto saved = signer.SignPackage(project_, out, "");
  ASSERT_TRUE(saved) << saved.error().text();
  const auto names = payloadNames(out);
  EXPECT_TRUE(contains(names, "app.json"));
  EXPECT_TRUE(contains(names, "manifest.json"));
  EXPECT_TRUE(contains(names, "static/app.js"));
  EXPECT_FALSE(contains(names, "static/.DS_Store"));
  // The [0] is evaluated only when the check fails, because gtest streams the message only then;
  // on an empty list it is not reached.
  EXPECT_TRUE(projectCopies().empty()) << projectCopies()[0];
  // The generated file belongs to the package only; the developer's own folder must not gain it.
  EXPECT_FALSE(fs::exists(project_ + "/app.json"));

  // A pack that fails after the copy was made removes it too.
  WriteFileOrDie(d_.Sub("blocker"), "a file where a folder should be");
  // The output's parent is a regular file, so the package can't be written there whatever rights
  // the test runs with.
  auto failed = signer.SignPackage(project_, d_.Sub("blocker/demo.qnapp"), "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(projectCopies().empty());
  // A link in the project is refused.
  fs::create_symlink("/etc/hostname", project_ + "/link");
  auto linked = signer.SignPackage(project_, out, "");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "QNAPP项目目录包含符号链接，暂不支持打包。");
  EXPECT_TRUE(projectCopies().empty());
}

// No identity is created here. The signer has to find the key by matching three things: a trusted
// key with a publisher role and id, a private key file named after the key id, and an account with
// the same role and id.
TEST_F(SignerPackTest, ASharedPublisherIdentitySignsWithItsTrustedKey) {
  auto privateKey = GenerateEd25519PrivateKey().value();
  TrustedSigningKey k;
  k.keyId = "kol-key";
  k.algorithm = "Ed25519";
  k.publicKeyBase64 = Base64Encode(Ed25519PublicKeyOf(privateKey));
  k.status = "active";
  k.publisherRole = "kol";
  k.publisherId = "pub-1";
  ScopedTrustedSigningKeysOverride keys({{k.keyId, k}});
  auto pem = EncodeEd25519PrivateKeyPEM(privateKey);
  ASSERT_TRUE(pem);
  // The file lies under the HOME folder that the fixture replaced, and its name is the key id
  // followed by .private.pem.
  WriteFileOrDie(home_.Sub(".quar-nel/signing/kol-key.private.pem"), *pem);
  SignerAccount account;
  account.publisherRole = "kol";
  account.publisherId = "pub-1";
  account.publisherDisplayName = "Pub One";
  account.kolDisplayName = "Star";
  QNAppSignerService signer(base_, account);
  const std::string out = d_.Sub("out/demo.qnapp");
  auto saved = signer.SignPackage(project_, out, "");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->signingKeyId, "kol-key");
  EXPECT_TRUE(saved->sharedInstallReady);
  EXPECT_EQ(saved->publisherId, "pub-1");
  auto package = OpenQNAppPackage(out);
  ASSERT_TRUE(package);
  // The account has both names set, and for this role "Star" is used rather than "Pub One".
  EXPECT_EQ((*package)->meta().publisher, "Star");
  // The override that trusts kol-key is still in scope, so the package is checked while its key is
  // trusted.
  EXPECT_TRUE((*package)->Verify());
}

// Combines a backend built during the pack with one built earlier, then checks that the package
// holds both while the installed app keeps one.
TEST_F(SignerPackTest, ASourceProtectedPackInstallsOnlyThisPlatformsBackend) {
  QUARNEL_REQUIRE_PROGRAM("python3");
  testing::NativeBuildFixture f;
  REQUIRE_COMPONENT(f.why);
  const std::string base = f.d.Sub("base");
  QNAppSignerService signer(base);
  ASSERT_TRUE(signer.CreateIdentity(false));
  // The Windows build, exported as an artifact.
  f.os = "windows";
  // The options are taken from the fixture after os is set, here for Windows and again below once
  // it is back to Linux.
  auto exported = ExportQNAppNativeArtifact(f.project, f.d.Sub("win.qnbuild"), f.Options());
  ASSERT_TRUE(exported) << exported.error().text();
  f.os = "linux";

  auto options = f.Options();
  options.Mode = "python";
  // With no runtime root given, the signer has to choose one itself; the environment check below
  // expects it under the base folder.
  options.RuntimeRoot.clear();
  // Both targets are requested, but only the Windows one has an artifact, so the Linux backend has
  // to be compiled in this pack.
  options.Targets = {PlatformSpec{"linux", "amd64"}, PlatformSpec{"windows", "amd64"}};
  options.ArtifactPaths = {f.d.Sub("win.qnbuild")};
  const std::string out = f.d.Sub("out/demo.qnapp");
  auto saved = signer.SignPackageWithBuild(f.project, out, "", options);
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_TRUE(saved->build);
  EXPECT_EQ(saved->build->compiler, "nuitka");
  EXPECT_EQ(saved->build->targets.size(), 2u);
  EXPECT_EQ(saved->mode, "python");
  EXPECT_TRUE(saved->stageDurationsMs.contains("compilePython"));
  // The build ran under the base folder's build runtime.
  bool rootSeen = false;
  for (const auto& e : f.env) rootSeen = rootSeen || e.find(base + "/runtimes/qnapp-build") != std::string::npos;
  EXPECT_TRUE(rootSeen);
  const auto names = payloadNames(out);
  EXPECT_TRUE(contains(names, "backend/linux-amd64/server"));
  EXPECT_TRUE(contains(names, "backend/windows-amd64/server.exe"));
  // The Python source and the build settings must not reach the package, since keeping the source
  // out is the purpose of this mode.
  EXPECT_FALSE(contains(names, "main.py"));
  EXPECT_FALSE(contains(names, "qnapp.build.json"));
  // Folder entries end in "/" and are not counted: "static/" adds nothing, "static/app.js" adds
  // one.
  EXPECT_EQ(saved->packagedFiles, static_cast<int64_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
              return !n.ends_with("/");
            })));
  EXPECT_TRUE(f.TempLeftovers().empty());

  ScopedTrustedSigningKeysOverride trusted(trust(*saved, signer.privateKeyPath()));
  PackageManager pm(f.d.Sub("machine"));
  auto app = pm.Import(out, "");
  ASSERT_TRUE(app) << app.error().text();
  // The installed server has to be a real Linux amd64 executable, not just a file with the right
  // name.
  EXPECT_TRUE(verifyQNAppNativeExecutable(app->path + "/backend/linux-amd64/server", "linux", "amd64"));
  // The package does contain this folder's backend, as checked above, so its absence shows that
  // the import dropped it.
  EXPECT_FALSE(fs::exists(app->path + "/backend/windows-amd64"));
  EXPECT_EQ(ReadFileOrEmpty(app->path + "/static/app.js"), "console.log(1)");
}

}  // namespace
}  // namespace quarnel::packages

// Preview and import of real packages: containers written by our writer and signed with this
// machine's identity or test keys, ZIP packages (hostile ones included) made by Python's
// zipfile, the version rule, replacement of an installed app, the staging folder, and the
// user messages of every failure.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto_ed25519.h"
#include "base/json.h"
#include "packages/installed_fixture.h"
#include "packages/package_manager.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::AppSpec;
using testing::ErrorOf;
using testing::MakeSignedPackage;
using testing::OwnIdentity;
using testing::StagingEntries;
namespace fs = std::filesystem;

// User messages that several tests expect: this one for a manifest that disagrees with the
// container's meta, the next for an entry with a refused path or file type.
constexpr const char* kRow8 = "这个应用包的签名信息和应用配置对不上，Quarnel 已停止安装。请重新获取应用包。";
constexpr const char* kRow17 = "这个应用包包含异常文件结构，Quarnel 为了安全已阻止安装。请联系提供方重新导出。";

// Every regular file below a folder with its bytes, for comparing trees.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  // Keys are paths relative to dir. Directories are not recorded, so an empty folder makes no
  // difference to a comparison. A folder that cannot be opened yields the end iterator and so an
  // empty map.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = ReadFileOrEmpty(it->path().string());
  }
  return out;
}

// A ZIP package made by Python from (name, bytes, unix mode) entries.
void makeRawZip(const TestDir& tmp, const std::string& out, const std::vector<std::tuple<std::string, std::string, int>>& entries) {
  // Entries travel to Python through a JSON file, so their bytes have to be valid UTF-8; dump
  // throws on anything else. The script puts the mode into the upper 16 bits of the external
  // attributes, where Unix archives keep the file type, so a link or FIFO can be described without
  // creating one.
  json spec = json::array();
  for (const auto& [name, data, mode] : entries) spec.push_back({name, data, mode});
  WriteFileOrDie(tmp.Sub("raw-spec.json"), spec.dump());
  auto r = testing::RunPython(tmp.path(), R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data, mode in json.load(open(sys.argv[2])):
        zi = zipfile.ZipInfo(name)
        zi.create_system = 3
        zi.external_attr = mode << 16
        z.writestr(zi, data)
)PY", testing::ShellQuote(out) + " " + testing::ShellQuote(tmp.Sub("raw-spec.json")));
  ASSERT_EQ(r.status, 0) << r.output;
}

std::vector<std::tuple<std::string, std::string, int>> appEntries(const AppSpec& s) {
  std::vector<std::tuple<std::string, std::string, int>> out;
  for (const auto& [name, data] : testing::AppFiles(s)) out.emplace_back(name, data, 0100644);
  return out;
}

// Gives each test its own data, scratch and home folders. Members are built in the order written,
// so base_ has to stay ahead of pm_, and home_ ahead of homeEnv_, which take their paths.
class PackageImportTest : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_COMPONENT(testing::PythonModulesMissing("zipfile")); }

  // Writes a package signed with this machine's identity and returns its path, for example
  // demo-1.2.0.qnapp, with -enc added for a password. Building the same spec again targets the
  // same file. metaEdit can make the container's meta disagree with app.json.
  std::string ownPackage(const AppSpec& s, const std::string& password = "",
                         std::function<void(QNAppMeta&)> metaEdit = nullptr) {
    // The identity is made on first use and kept in own_, so packages within one test share a key.
    // It lives under the folder pm_ also works on, which lets the manager recognise it as its own.
    if (own_.identity.keyId.empty()) own_ = OwnIdentity(base_.path());
    const std::string out = tmp_.Sub(s.appId + "-" + s.version + (password.empty() ? "" : "-enc") + ".qnapp");
    MakeSignedPackage(tmp_, out, own_.privateKey, own_.identity.keyId, s, password, std::move(metaEdit));
    return out;
  }

  TestDir base_;
  TestDir tmp_;
  TestDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  // Both compatibility variables start out with no value, so legacy ZIP imports depend on what a
  // test sets itself.
  ScopedEnv compat_{"QUARNEL_QNAPP_COMPAT_MODE", std::nullopt};
  ScopedEnv migration_{"QUARNEL_QNAPP_MIGRATION_APPIDS", std::nullopt};
  ResolvedSigningIdentity own_;
  PackageManager pm_{base_.path()};
};

// Follows one package through preview, import, install record and listing. The preview comes first
// and must not create the apps folder; after the import, the installed tree has to equal the
// packed files, with none added.
TEST_F(PackageImportTest, OwnIdentityPackagePreviewsImportsAndLists) {
  AppSpec s;
  const std::string pkg = ownPackage(s);
  auto preview = pm_.PreviewImport(pkg);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->sourcePath, pkg);
  EXPECT_EQ(preview->sourceName, "demo-1.2.0.qnapp");
  EXPECT_EQ(preview->appId, "demo");
  EXPECT_EQ(preview->version, "1.2.0");
  EXPECT_EQ(preview->publisher, "Test Publisher");
  EXPECT_EQ(preview->signingKeyId, own_.identity.keyId);
  EXPECT_EQ(preview->sourceStatus, "self_signed");
  EXPECT_EQ(preview->sourceLabel, "Quarnel 用户");
  EXPECT_FALSE(preview->encrypted);
  EXPECT_FALSE(preview->requiresPassword);
  EXPECT_TRUE(preview->signatureVerified);
  EXPECT_FALSE(fs::exists(base_.Sub("apps")));

  auto app = pm_.Import(pkg, "");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->path, base_.Sub("apps/demo"));
  EXPECT_EQ(app->sourceStatus, "self_signed");
  EXPECT_TRUE(app->signatureVerified);
  EXPECT_EQ(treeOf(base_.Sub("apps/demo")), testing::AppFiles(s));

  auto record = ReadJSONFile(base_.Sub("installed/demo.install.json"));
  ASSERT_TRUE(record);
  // The package is opened again so the record is compared with the container itself. The record
  // keeps two hashes, the payload hash stated in the meta and the one PackageSHA256 reports.
  auto opened = OpenQNAppPackage(pkg).value();
  EXPECT_EQ((*record)["qnappFormatVersion"], 2);
  EXPECT_EQ((*record)["payloadSha256"], opened->meta().payload.sha256);
  EXPECT_EQ((*record)["sourcePackageSha256"], opened->PackageSHA256().value());
  EXPECT_EQ((*record)["signingKeyId"], own_.identity.keyId);
  EXPECT_EQ((*record)["signatureVerified"], true);
  EXPECT_EQ((*record)["installPath"], base_.Sub("apps/demo"));

  auto list = pm_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].installedAt, (*record)["installedAt"].get<std::string>());
  EXPECT_EQ((*list)[0].sourceStatus, "self_signed");
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
}

// The signature can be checked without the password, so a preview already reports it as verified.
// A wrong password must leave neither an app folder nor staging entries, and the right one has to
// work afterwards.
TEST_F(PackageImportTest, EncryptedPackageNeedsItsPassword) {
  AppSpec s;
  const std::string pkg = ownPackage(s, "open sesame");
  auto preview = pm_.PreviewImport(pkg);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->encrypted);
  EXPECT_TRUE(preview->requiresPassword);
  EXPECT_TRUE(preview->signatureVerified);
  EXPECT_FALSE(fs::exists(base_.Sub("apps")));
  EXPECT_TRUE(StagingEntries(base_.path()).empty());

  EXPECT_EQ(ErrorOf(pm_.Import(pkg, "wrong")), "导入密码错误，无法解密该 QNAPP。");
  EXPECT_FALSE(fs::exists(base_.Sub("apps/demo")));
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
  auto app = pm_.Import(pkg, "open sesame");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(treeOf(base_.Sub("apps/demo")), testing::AppFiles(s));
}

// Each step builds on the version the one before left installed. The default spec is 1.2.0, which
// is refused below 1.3.0, and 1.3.0 is refused over itself. 1.0.0-dev then replaces 1.3.0 in spite
// of its lower number.
TEST_F(PackageImportTest, VersionRule) {
  AppSpec v13;
  v13.version = "1.3.0";
  ASSERT_TRUE(pm_.Import(ownPackage(v13), ""));
  AppSpec v12;
  EXPECT_EQ(ErrorOf(pm_.Import(ownPackage(v12), "")), "已安装 demo 1.3.0，当前设备已有更新版本，导入包版本 1.2.0");
  EXPECT_EQ(ErrorOf(pm_.Import(ownPackage(v13), "")), "已安装 demo 1.3.0，无需重复安装");

  // A development version replaces a release once, but not another development version.
  AppSpec dev;
  dev.version = "1.0.0-dev";
  ASSERT_TRUE(pm_.Import(ownPackage(dev), ""));
  EXPECT_EQ(pm_.Load("demo")->version, "1.0.0-dev");
  AppSpec dev2;
  // The upper-case suffix still counts as a development version, so the higher number 2.0.0 does
  // not help.
  dev2.version = "2.0.0-DEV";
  EXPECT_EQ(ErrorOf(pm_.Import(ownPackage(dev2), "")), "已安装 demo 1.0.0-dev，无需重复安装");
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
}

TEST_F(PackageImportTest, NewVersionReplacesTheOldFolderWhole) {
  AppSpec v1;
  v1.version = "1.0.0";
  // A file that version 2.0.0 lacks. The tree comparison below fails if the import merges into the
  // old folder instead of replacing it.
  v1.files = {{"old-only.txt", "old"}};
  ASSERT_TRUE(pm_.Import(ownPackage(v1), ""));
  AppSpec v2;
  v2.version = "2.0.0";
  auto app = pm_.Import(ownPackage(v2), "");
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(treeOf(base_.Sub("apps/demo")), testing::AppFiles(v2));
  EXPECT_EQ(pm_.readInstallRecord("demo")->version, "2.0.0");
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
}

TEST_F(PackageImportTest, MetaAndManifestMismatchLeavesTheInstalledCopy) {
  AppSpec v1;
  v1.version = "1.0.0";
  ASSERT_TRUE(pm_.Import(ownPackage(v1), ""));
  const auto before = treeOf(base_.Sub("apps/demo"));
  AppSpec v2;
  v2.version = "2.0.0";
  // The edit renames the app in the meta while app.json keeps its name. The expected message is
  // about the mismatch and not about the signature, so the signature still verifies with the
  // edited meta.
  const std::string pkg = ownPackage(v2, "", [](QNAppMeta& meta) { meta.name = "Demo Renamed"; });
  EXPECT_EQ(ErrorOf(pm_.Import(pkg, "")), kRow8);
  EXPECT_EQ(treeOf(base_.Sub("apps/demo")), before);
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
}

// The old copy is moved aside before the new folder is renamed into place. A failed rename
// therefore finds no apps/demo, and the import has to move the old copy back before it returns.
TEST_F(PackageImportTest, FailedRenamePutsTheOldAppBack) {
  AppSpec v1;
  v1.version = "1.0.0";
  ASSERT_TRUE(pm_.Import(ownPackage(v1), ""));
  const auto before = treeOf(base_.Sub("apps/demo"));
  const auto recordBefore = ReadFileOrEmpty(base_.Sub("installed/demo.install.json"));
  std::string seenFrom;
  // Takes the place of the rename: it notes the source, checks that the target is free and fails
  // with EXDEV, the error for a rename across file systems. It captures a local by reference, and
  // pm_ outlives that local, so the hook is cleared further down.
  pm_.SetTestHooks({[&](const std::string& from, const std::string& to) -> Status {
    seenFrom = from;
    EXPECT_FALSE(fs::exists(to));  // the old copy is aside
    return Fail(Error::System("rename", from + " " + to, EXDEV));
  }});
  AppSpec v2;
  v2.version = "2.0.0";
  auto failed = pm_.Import(ownPackage(v2), "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("rename"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(seenFrom.starts_with(base_.Sub("staging/import-"))) << seenFrom;
  EXPECT_EQ(treeOf(base_.Sub("apps/demo")), before);
  EXPECT_EQ(ReadFileOrEmpty(base_.Sub("installed/demo.install.json")), recordBefore);
  EXPECT_TRUE(StagingEntries(base_.path()).empty());

  pm_.SetTestHooks({});
  ASSERT_TRUE(pm_.Import(ownPackage(v2), ""));
  EXPECT_EQ(pm_.Load("demo")->version, "2.0.0");
}

// The local database is handled at two points. With no preparer set, the import stops while the
// old folder is untouched; with one set, the preparer is called after the folders have been
// swapped.
TEST_F(PackageImportTest, LocalDatabaseWithoutPreparerFailsBeforeAnythingMoves) {
  AppSpec v1;
  v1.version = "1.0.0";
  ASSERT_TRUE(pm_.Import(ownPackage(v1), ""));
  const auto before = treeOf(base_.Sub("apps/demo"));
  AppSpec v2;
  v2.version = "2.0.0";
  v2.extra = {{"capabilities", {{"dataBridge", {{"local", {{"enabled", true}}}}}}}, {"permissions", {"data.read"}}};
  EXPECT_EQ(ErrorOf(pm_.Import(ownPackage(v2), "")), "本地数据库服务不可用");
  EXPECT_EQ(treeOf(base_.Sub("apps/demo")), before);
  EXPECT_TRUE(StagingEntries(base_.path()).empty());

  // With a preparer it runs once the new folder is in place; its failure keeps the new
  // folder and the old record.
  std::string preparedDir;
  pm_.SetLocalDatabasePreparer([&](const std::string& dir, const Manifest& m) -> Status {
    preparedDir = dir;
    EXPECT_EQ(m.version, "2.0.0");
    EXPECT_TRUE(fs::exists(dir + "/app.json"));
    return Fail("数据库坏了");
  });
  // The same spec can be imported again because the first attempt left 1.0.0 installed.
  EXPECT_EQ(ErrorOf(pm_.Import(ownPackage(v2), "")), "数据库坏了");
  EXPECT_EQ(preparedDir, base_.Sub("apps/demo"));
  EXPECT_EQ(pm_.LoadManifest("demo")->version, "2.0.0");
  EXPECT_EQ(pm_.readInstallRecord("demo")->version, "1.0.0");
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
}

// Separates three outcomes: a known key id with its own key is accepted, a known id with another
// key fails verification, and an unknown id is reported as a publisher that is not trusted.
TEST_F(PackageImportTest, TrustedKeysAndStrangers) {
  auto trustedKey = GenerateEd25519PrivateKey().value();
  TrustedKeyMap keys = testing::KeysFor("maker-1", Ed25519PublicKeyOf(trustedKey));
  keys["maker-1"].publisherRole = "official";
  keys["maker-1"].displayName = "The Maker";
  ScopedTrustedSigningKeysOverride scoped(keys);
  AppSpec s;
  const std::string trusted = tmp_.Sub("trusted.qnapp");
  MakeSignedPackage(tmp_, trusted, trustedKey, "maker-1", s);
  auto preview = pm_.PreviewImport(trusted);
  ASSERT_TRUE(preview) << preview.error().message();
  // For a trusted key the status comes from publisherRole and the label from displayName, where
  // this machine's own key gives self_signed.
  EXPECT_EQ(preview->sourceStatus, "official");
  EXPECT_EQ(preview->sourceLabel, "The Maker");
  EXPECT_EQ(preview->sourceDisplayName, "The Maker");

  // A trusted key id over a package signed by another key.
  auto stranger = GenerateEd25519PrivateKey().value();
  const std::string forged = tmp_.Sub("forged.qnapp");
  MakeSignedPackage(tmp_, forged, stranger, "maker-1", s);
  EXPECT_EQ(ErrorOf(pm_.Import(forged, "")),
            "这个应用包的签名校验没有通过，可能已经损坏或被修改。请重新获取应用包后再试。");
  const std::string unknown = tmp_.Sub("unknown.qnapp");
  MakeSignedPackage(tmp_, unknown, stranger, "someone", s);
  EXPECT_EQ(ErrorOf(pm_.PreviewImport(unknown)),
            "这个应用包不是由当前设备或受信发布者签名，Quarnel 暂时不能安装。请确认来源后重新获取应用包。");
  // A blank signing key id: the container reader already refuses the meta as incomplete.
  const std::string blank = tmp_.Sub("blank.qnapp");
  // Signed with the trusted key, so the refusal is due to the key id of two spaces.
  MakeSignedPackage(tmp_, blank, trustedKey, "  ", s);
  EXPECT_EQ(ErrorOf(pm_.PreviewImport(blank)), "这个应用包缺少必要信息，暂时不能安装。请让应用作者重新导出后再试。");
  EXPECT_EQ(ErrorOf(pm_.Import(blank, "")), "这个应用包缺少必要信息，暂时不能安装。请让应用作者重新导出后再试。");
  EXPECT_FALSE(fs::exists(base_.Sub("apps/demo")));
}

// An unsigned ZIP can be previewed, but importing it needs the compatibility mode. The first half
// runs without that mode, the second with the app's id on the migration list.
TEST_F(PackageImportTest, LegacyZipPackages) {
  AppSpec s;
  s.appId = "demo-app";
  const std::string zip = tmp_.Sub("legacy.qnapp");
  makeRawZip(tmp_, zip, appEntries(s));

  auto preview = pm_.PreviewImport(zip);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_EQ(preview->sourceStatus, "unsigned");
  EXPECT_EQ(preview->sourceLabel, "未签名");
  EXPECT_FALSE(preview->signatureVerified);
  EXPECT_EQ(ErrorOf(pm_.Import(zip, "")),
            "这个应用包仍是旧版未签名格式。当前 Quarnel 只允许导入新版签名 `.qnapp`，请让提供方重新导出并签名。");

  // Asked for here and not at the start, so the checks above run even where the test switches are
  // absent.
  REQUIRE_COMPONENT(quarnel::testing::TestSwitchesMissing());
  {
    // Spaces around the mode and its capital letter are tolerated. Listed ids are trimmed as well,
    // but have to match whole and in the same case: a is a mere prefix of a.one and is not
    // allowed.
    ScopedEnv mode("QUARNEL_QNAPP_COMPAT_MODE", " Migration ");
    ScopedEnv ids("QUARNEL_QNAPP_MIGRATION_APPIDS", "a.one, demo-app");
    EXPECT_TRUE(legacyZipAllowed("demo-app"));
    EXPECT_FALSE(legacyZipAllowed("Demo-App"));
    EXPECT_FALSE(legacyZipAllowed("a"));
    auto app = pm_.Import(zip, "");
    ASSERT_TRUE(app) << app.error().message();
    EXPECT_EQ(app->sourceStatus, "unsigned");
    EXPECT_EQ(app->sourceLabel, "未签名");
  }
  // The record is read outside the block that set the variables. A legacy import is marked by
  // format version 1, an empty payload hash and no signing key id.
  auto record = ReadJSONFile(base_.Sub("installed/demo-app.install.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["qnappFormatVersion"], 1);
  EXPECT_EQ((*record)["payloadSha256"], "");
  EXPECT_FALSE(record->contains("signingKeyId"));
  EXPECT_EQ((*record)["signatureVerified"], false);
  EXPECT_EQ(pm_.Load("demo-app")->sourceLabel, "未签名");
  EXPECT_TRUE(StagingEntries(base_.path()).empty());
}

// Adds one bad entry at a time to an otherwise complete app, so the refusal is due to that entry.
// The dev mode needs no list of ids to let the ZIP reach the content checks.
TEST_F(PackageImportTest, HostileLegacyZipIsRefusedAndLeavesNothing) {
  REQUIRE_COMPONENT(quarnel::testing::TestSwitchesMissing());
  ScopedEnv mode("QUARNEL_QNAPP_COMPAT_MODE", "dev");
  AppSpec s;
  // The file type sits in the top bits of the mode: 0010644 is a FIFO and 0120777 a symbolic link,
  // whose data is its target.
  struct Case {
    std::string name;
    std::tuple<std::string, std::string, int> entry;
    std::string want;
  } cases[] = {
      {"climbing name", {"a/../../evil", "x", 0100644}, kRow17},
      {"FIFO", {"pipe", "", 0010644}, kRow17},
      {"link", {"link", "/etc/passwd", 0120777}, kRow17},
  };
  for (const auto& c : cases) {
    auto entries = appEntries(s);
    entries.push_back(c.entry);
    const std::string zip = tmp_.Sub("hostile.qnapp");
    makeRawZip(tmp_, zip, entries);
    EXPECT_EQ(ErrorOf(pm_.Import(zip, "")), c.want) << c.name;
    EXPECT_FALSE(fs::exists(base_.Sub("apps/demo"))) << c.name;
    // From a folder directly below staging, a/../../evil climbs one level and would land at
    // staging/evil. This line checks one level higher still.
    EXPECT_FALSE(fs::exists(base_.Sub("evil"))) << c.name;
    EXPECT_FALSE(fs::exists(base_.Sub("staging/evil"))) << c.name;
    EXPECT_TRUE(StagingEntries(base_.path()).empty()) << c.name;
  }

  // An app.json over 1 MiB does not parse (row 16).
  AppSpec big;
  // 1100000 characters of description exceed 1 MiB, which is 1048576 bytes, before the rest of
  // app.json is counted.
  big.extra = {{"description", std::string(1100000, 'x')}};
  const std::string zip = tmp_.Sub("big.qnapp");
  makeRawZip(tmp_, zip, appEntries(big));
  EXPECT_EQ(ErrorOf(pm_.Import(zip, "")),
            "这个应用包的配置文件无法识别，暂时不能安装。请确认导出的应用包是否完整。");
  // A text file with the package extension: not a ZIP archive, passed through unchanged.
  WriteFileOrDie(tmp_.Sub("text.qnapp"), "hello");
  auto text = pm_.Import(tmp_.Sub("text.qnapp"), "");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("打开 .qnapp 失败: ")) << text.error().message();
  EXPECT_EQ(ErrorOf(pm_.Import("", "")), "请选择 .qnapp 文件");
  EXPECT_EQ(ErrorOf(pm_.PreviewImport("")), "请选择 .qnapp 文件");
}

// Maps internal errors to texts for the user. Rows ending in a sample detail, such as x or a path,
// show that a message is recognised whatever its tail. Others, such as the version refusals, pass
// through, and blank text becomes a general message.
TEST(NormalizeImportError, Rows) {
  struct Case {
    std::string in;
    std::string out;  // "=": unchanged
  } cases[] = {
      {"  ", "安装没有完成，请稍后重试"},
      {"当前版本仅允许导入官方签名应用包，请获取新版 .qnapp 文件后重试",
       "这个应用包仍是旧版未签名格式。当前 Quarnel 只允许导入新版签名 `.qnapp`，请让提供方重新导出并签名。"},
      {"当前 Quarnel 不信任该应用包签名密钥",
       "这个应用包不是由当前设备或受信发布者签名，Quarnel 暂时不能安装。请确认来源后重新获取应用包。"},
      {"应用包签名无效，Quarnel 已拒绝安装", "这个应用包的签名校验没有通过，可能已经损坏或被修改。请重新获取应用包后再试。"},
      {"应用包可能已损坏或被篡改", "这个应用包看起来已经损坏，Quarnel 为了安全没有继续安装。请重新获取应用包后再试。"},
      {"应用包格式不正确: x", "这个文件不是可安装的 Quarnel 应用包。请确认你选择的是正确的 `.qnapp` 文件。"},
      {"应用包元信息不完整", "这个应用包缺少必要信息，暂时不能安装。请让应用作者重新导出后再试。"},
      {"应用包元信息与 app.json 不一致", kRow8},
      {"此 QNAPP 已启用密码保护", "此 QNAPP 已启用密码保护，请输入导入密码后继续安装。"},
      {"导入密码错误", "导入密码错误，无法解密该 QNAPP。"},
      {"应用包解密后的内容校验失败", "这个应用包解密后的内容校验失败，可能已经损坏。请重新获取应用包后再试。"},
      {".qnapp 根目录缺少 app.json", "这个应用包缺少应用配置文件，暂时不能安装。请让应用作者重新导出。"},
      {"不支持的 schemaVersion: 3", "="},
      {"当前 Quarnel 1.8.2 低于应用要求 9.0.0", "="},
      {"应用不支持当前平台 linux/amd64", "="},
      {"entry 文件不存在: index.html", "这个应用包缺少启动文件，暂时不能安装。请让应用作者重新导出。"},
      {"app.json 至少需要声明一个 command", "这个应用包缺少可执行入口，暂时不能安装。请让应用作者重新导出。"},
      {"解析 app.json 失败: x", "这个应用包的配置文件无法识别，暂时不能安装。请确认导出的应用包是否完整。"},
      {"拒绝路径穿越条目: a/../../evil", kRow17},
      {"拒绝符号链接条目: l", kRow17},
      {"拒绝路径越界条目 x: 路径越界", kRow17},
      {"应用包包含非法路径: x", kRow17},
      {"应用包包含不允许的符号链接: x", kRow17},
      {"应用包包含不支持的文件类型: pipe", kRow17},
      {"拒绝特殊文件条目: pipe", kRow17},
      {"应用包包含过多文件，已拒绝安装", "这个应用包体积或结构异常，Quarnel 为了安全没有继续安装。请联系提供方重新导出。"},
      {"应用包文件过大: x", "这个应用包体积或结构异常，Quarnel 为了安全没有继续安装。请联系提供方重新导出。"},
      {"应用包解压后体积过大，已拒绝安装", "这个应用包体积或结构异常，Quarnel 为了安全没有继续安装。请联系提供方重新导出。"},
      {"应用包压缩比异常: x", "这个应用包体积或结构异常，Quarnel 为了安全没有继续安装。请联系提供方重新导出。"},
      {"已安装 demo 1.2.0，无需重复安装", "="},
      {"open /x: no such file or directory", "="},
  };
  for (const auto& c : cases) {
    Error in(c.in);
    EXPECT_EQ(normalizeImportError(in).message(), c.out == "=" ? c.in : c.out) << c.in;
  }
  // The version rule's refusal of a newer version names both versions and is unchanged too.
  EXPECT_EQ(normalizeImportError(Error("已安装 demo 1.3.0，当前设备已有更新版本，导入包版本 1.2.0")).message(),
            "已安装 demo 1.3.0，当前设备已有更新版本，导入包版本 1.2.0");
}

}  // namespace
}  // namespace quarnel::packages

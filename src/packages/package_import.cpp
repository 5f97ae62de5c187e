// Preview and import of package files: signed containers and, under the compatibility mode,
// older unsigned ZIP packages.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/test_switches.h"
#include "base/strings.h"
#include "packages/archive/manifest_files.h"
#include "packages/archive/package_files.h"
#include "packages/archive/zip_archive.h"
#include "packages/archive/zip_rules.h"
#include "packages/container/package.h"
#include "packages/package_manager.h"

namespace quarnel::packages {

namespace {

constexpr const char* kChoosePackage = "请选择 .qnapp 文件";
constexpr const char* kLocalDatabaseUnavailable = "本地数据库服务不可用";

// Importing unsigned legacy packages ("dev", or "migration" for the apps listed in
// QUARNEL_QNAPP_MIGRATION_APPIDS) is a test switch: a build not made for tests ignores it.
std::string compatMode() {
  const char* v = TestSwitch("QUARNEL_QNAPP_COMPAT_MODE");
  // Trimmed and lower-cased, so " Dev " counts as "dev"; an unset switch gives an empty mode,
  // which matches neither accepted value.
  return v == nullptr ? std::string() : ToLower(TrimSpace(v));
}

void removeAllQuietly(const std::string& p) {
  // The error_code overload reports a failure without throwing a filesystem error, which matters
  // because the ImportStaging destructor calls this. A path that does not exist is no error.
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

bool pathPresent(const std::string& p) {
  struct stat st {};
  // lstat looks at the name itself, so a dangling symbolic link still counts as present and gets
  // moved aside before an install.
  return ::lstat(p.c_str(), &st) == 0;
}

// The import's own folder below <base>/staging, removed with its ".previous" sibling (the
// replaced app kept aside) whatever way the import ends.
class ImportStaging {
 public:
  ImportStaging() = default;
  // Copying is barred because two owners of one path would both delete the folder, the first while
  // the second still uses it.
  ImportStaging(const ImportStaging&) = delete;
  ImportStaging& operator=(const ImportStaging&) = delete;
  ~ImportStaging() {
    // An empty path_ means Make created nothing. Without this return, previous() would yield the
    // relative name ".previous" and the removal would hit the working directory.
    if (path_.empty()) return;
    // After a successful install the folder has been renamed away, so this finds nothing and only
    // the replaced copy is left to delete.
    removeAllQuietly(path_);
    removeAllQuietly(previous());
  }
  Status Make(const std::string& baseDir) {
    const std::string root = path::Join({baseDir, "staging"});
    if (auto st = MkdirAll(root, 0755); !st) return st;
    auto id = randomID("import");
    if (!id) return Fail(id.error());
    const std::string p = path::Join({root, *id});
    // Plain mkdir fails when the name exists, so path_ is set only to a folder this call created,
    // and the destructor never deletes somebody else's.
    if (::mkdir(p.c_str(), 0755) != 0) return Fail(Error::System("mkdir", p, errno));
    path_ = p;
    return Ok();
  }
  const std::string& path() const { return path_; }
  // installStaged builds the same name itself from the staging path; the suffix must stay equal in
  // both places or the replaced app is left behind in the staging root.
  std::string previous() const { return path_ + ".previous"; }

 private:
  std::string path_;
};

Status renameStatus(const std::string& from, const std::string& to) {
  // rename cannot cross file systems, which is why staging lives under the same base folder as the
  // apps.
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::System("rename", from + " " + to, errno));
  return Ok();
}

// The entry named by the manifest exists in the unpacked app.
Status checkEntryFile(const std::string& dir, const Manifest& m) {
  struct stat st {};
  // An app whose entry ParseManifest filled in as "app.json" passes here because its manifest is
  // part of the unpacked folder.
  if (::stat(path::Join({dir, m.entry}).c_str(), &st) != 0) return Fail(fmt::format("entry 文件不存在: {}", m.entry));
  return Ok();
}

}  // namespace

bool declaresLocalDatabase(const Manifest& m) {
  // Each optional level is tested before it is followed, so a manifest lacking any of them simply
  // declares no local database.
  return m.capabilities && m.capabilities->dataBridge && m.capabilities->dataBridge->local &&
         m.capabilities->dataBridge->local->enabled;
}

// Mode "dev" admits any app id, "migration" just the listed ones. A list of "a, b" admits "a" and
// "b", since items are trimmed, but the comparison is case-sensitive; without a list nothing is
// admitted.
bool legacyZipAllowed(std::string_view appId) {
  const std::string mode = compatMode();
  if (mode == "dev") return true;
  if (mode != "migration") return false;
  const char* list = TestSwitch("QUARNEL_QNAPP_MIGRATION_APPIDS");
  if (list == nullptr) return false;
  for (const auto& item : Split(list, ",")) {
    if (TrimSpace(item) == appId) return true;
  }
  return false;
}

// Turns internal messages into texts for the user by searching for known fragments, so a message
// wrapped in a prefix is still recognised. The first match wins. The fragments act as keys:
// rewording a failure text elsewhere without changing it here lets the raw text reach the user.
Error normalizeImportError(const Error& err) {
  const std::string text = TrimSpace(err.message());
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  auto hasAny = [&](std::initializer_list<std::string_view> list) {
    for (auto s : list) {
      if (has(s)) return true;
    }
    return false;
  };
  if (text.empty()) return Error("安装没有完成，请稍后重试");
  if (has("当前版本仅允许导入官方签名应用包")) {
    return Error("这个应用包仍是旧版未签名格式。当前 Quarnel 只允许导入新版签名 `.qnapp`，请让提供方重新导出并签名。");
  }
  if (has("当前 Quarnel 不信任该应用包签名密钥")) {
    return Error("这个应用包不是由当前设备或受信发布者签名，Quarnel 暂时不能安装。请确认来源后重新获取应用包。");
  }
  if (has("应用包签名无效")) {
    return Error("这个应用包的签名校验没有通过，可能已经损坏或被修改。请重新获取应用包后再试。");
  }
  if (has("应用包可能已损坏或被篡改")) {
    return Error("这个应用包看起来已经损坏，Quarnel 为了安全没有继续安装。请重新获取应用包后再试。");
  }
  if (has("应用包格式不正确")) return Error("这个文件不是可安装的 Quarnel 应用包。请确认你选择的是正确的 `.qnapp` 文件。");
  if (has("应用包元信息不完整")) return Error("这个应用包缺少必要信息，暂时不能安装。请让应用作者重新导出后再试。");
  if (has("应用包元信息与 app.json 不一致")) {
    return Error("这个应用包的签名信息和应用配置对不上，Quarnel 已停止安装。请重新获取应用包。");
  }
  if (has("此 QNAPP 已启用密码保护")) return Error("此 QNAPP 已启用密码保护，请输入导入密码后继续安装。");
  if (has("导入密码错误")) return Error("导入密码错误，无法解密该 QNAPP。");
  if (has("应用包解密后的内容校验失败")) {
    return Error("这个应用包解密后的内容校验失败，可能已经损坏。请重新获取应用包后再试。");
  }
  if (has(".qnapp 根目录缺少 app.json")) return Error("这个应用包缺少应用配置文件，暂时不能安装。请让应用作者重新导出。");
  // These texts go through unchanged. The second case needs both fragments, because the first
  // alone also begins the untrusted-key message handled above.
  if (has("不支持的 schemaVersion") || (has("当前 Quarnel ") && has("低于应用要求")) || has("应用不支持当前平台")) {
    return err;
  }
  if (has("entry 文件不存在")) return Error("这个应用包缺少启动文件，暂时不能安装。请让应用作者重新导出。");
  if (has("至少需要声明一个 command")) return Error("这个应用包缺少可执行入口，暂时不能安装。请让应用作者重新导出。");
  if (has("解析 app.json 失败")) return Error("这个应用包的配置文件无法识别，暂时不能安装。请确认导出的应用包是否完整。");
  if (hasAny({"拒绝路径穿越条目", "拒绝符号链接条目", "拒绝路径越界条目", "应用包包含非法路径", "应用包包含不允许的符号链接",
              "应用包包含不支持的文件类型", "拒绝特殊文件条目"})) {
    return Error("这个应用包包含异常文件结构，Quarnel 为了安全已阻止安装。请联系提供方重新导出。");
  }
  if (hasAny({"应用包包含过多文件", "应用包文件过大", "应用包解压后体积过大", "应用包压缩比异常"})) {
    return Error("这个应用包体积或结构异常，Quarnel 为了安全没有继续安装。请联系提供方重新导出。");
  }
  // Anything unrecognised, such as a system error or the version messages of
  // ensureIncomingVersionAllowed, is passed on as it is.
  return err;
}

Result<QNAppImportPreview> PackageManager::PreviewImport(const std::string& packagePath) const {
  if (packagePath.empty()) return Fail(kChoosePackage);
  // The helpers return raw errors and the rewriting happens once, below. A successful preview does
  // not promise an import: the installed version, the compatibility mode, the password and the
  // unpacking are left to Import.
  auto preview = detectQNAppV2(packagePath) ? previewSignedPackage(packagePath) : previewLegacyPackage(packagePath);
  if (!preview) return Fail(normalizeImportError(preview.error()));
  return preview;
}

Result<InstalledApp> PackageManager::Import(const std::string& packagePath, const std::string& password) const {
  if (packagePath.empty()) return Fail(kChoosePackage);
  // The password matters to signed packages alone; the ZIP path has no use for it.
  auto app = detectQNAppV2(packagePath) ? importSignedPackage(packagePath, password) : importLegacyPackage(packagePath);
  if (!app) return Fail(normalizeImportError(app.error()));
  return app;
}

// Looks for the package's key first among the active trusted keys, then in this machine's own
// identity. A key found in the first place settles the matter there, even if verification fails.
Status PackageManager::verifySignedPackageTrust(QNAppPackage& package) const {
  const std::string keyId = TrimSpace(package.meta().signature.signingKeyId);
  if (keyId.empty()) return Fail("应用包签名无效，Quarnel 已拒绝安装");
  auto active = activeTrustedSigningKeys();
  if (auto it = active.find(keyId); it != active.end()) {
    // Verification is given a map holding just the key the package names, not the whole trusted
    // set.
    TrustedKeyMap one{{it->first, it->second}};
    return package.Verify(&one);
  }
  // This machine's own identity, as the signer loads it without an account.
  QNAppSignerService local(baseDir_);
  // A local identity that fails to load is not reported; the package then ends up as signed by an
  // untrusted key.
  if (auto identity = local.loadIdentity(); identity && TrimSpace(identity->keyId) == keyId) {
    return verifyPackageWithPublicKey(package, identityPublicKey(*identity).value_or(""));
  }
  return Fail("当前 Quarnel 不信任该应用包签名密钥");
}

Status PackageManager::ensureIncomingVersionAllowed(const std::string& appId, const std::string& incoming) const {
  auto installed = Load(appId);
  // Any Load failure counts as not installed, so a copy whose app.json cannot be read does not
  // block a fresh import.
  if (!installed) return Ok();
  // With 1.2.0 installed, 1.3.0 passes, 1.2.0 is refused as already installed and 1.1.0 as older
  // than the present version.
  const int c = CompareVersions(incoming, installed->version);
  if (c > 0) return Ok();
  if (c == 0) return Fail(fmt::format("已安装 {} {}，无需重复安装", appId, installed->version));
  return Fail(fmt::format("已安装 {} {}，当前设备已有更新版本，导入包版本 {}", appId, installed->version, incoming));
}

Result<QNAppImportPreview> PackageManager::previewSignedPackage(const std::string& packagePath) const {
  auto opened = OpenQNAppPackage(packagePath);
  if (!opened) return Fail(opened.error());
  QNAppPackage& package = **opened;
  // Comes before any metadata is copied out, so a preview shows a name and publisher only after
  // the signature check has succeeded.
  if (auto st = verifySignedPackageTrust(package); !st) return Fail(st.error());
  const QNAppMeta& meta = package.meta();
  // A temporary record that is never written; it carries just the signing facts
  // describeInstallSource needs to word the source.
  InstallRecord facts;
  facts.signingKeyId = meta.signature.signingKeyId;
  facts.signatureVerified = true;
  InstallSource source = describeInstallSource(facts, signer());
  QNAppImportPreview p;
  p.sourcePath = packagePath;
  p.sourceName = path::Base(packagePath);
  p.appId = meta.appId;
  p.name = meta.name;
  p.version = meta.version;
  p.publisher = TrimSpace(meta.publisher);
  p.signingKeyId = TrimSpace(meta.signature.signingKeyId);
  p.sourceStatus = std::move(source.status);
  p.sourceLabel = std::move(source.label);
  p.sourceDisplayName = std::move(source.displayName);
  p.sourceSummary = std::move(source.summary);
  p.sourceWarning = std::move(source.warning);
  const auto& enc = package.header().encryption;
  // Header and metadata must agree that the payload is encrypted before the user is asked for a
  // password.
  p.encrypted = enc && enc->enabled && meta.payload.mode == kPayloadModeEncrypted;
  p.requiresPassword = p.encrypted;
  p.signatureVerified = true;
  return p;
}

Result<QNAppImportPreview> PackageManager::previewLegacyPackage(const std::string& packagePath) const {
  auto archive = ZipArchive::OpenFile(packagePath);
  if (!archive) return Fail(Error::Wrap("打开 .qnapp 失败: ", archive.error()));
  // The manifest is read straight from the archive, so a preview unpacks nothing to disk.
  auto manifest = manifestFromZip(**archive, (*archive)->entries());
  if (!manifest) return Fail(manifest.error());
  QNAppImportPreview p;
  p.sourcePath = packagePath;
  p.sourceName = path::Base(packagePath);
  p.appId = manifest->appId;
  p.name = manifest->name;
  p.version = manifest->version;
  p.sourceStatus = "unsigned";
  p.sourceLabel = "未签名";
  p.sourceSummary = "该应用来自旧格式或未签名包，Quarnel 没有可验证的发布者信息。";
  p.sourceWarning = "未签名应用只建议在你确认来源可靠时使用。";
  return p;
}

// Moves the checked app from its staging folder into <apps>/<appId>. An installed copy is
// first renamed aside (a sibling of the staging folder, so the same volume) and renamed back
// when the move fails; it goes with the staging folder when the import returns. Then the
// local database and the install record, whose failures leave the new folder in place.
Result<InstalledApp> PackageManager::installStaged(
    const std::string& stagingDir, const Manifest& manifest,
    const std::function<Result<InstallRecord>(const InstalledApp&)>& makeRecord) const {
  LocalDatabasePreparer preparer;
  PackageManagerTestHooks hooks;
  {
    // The hooks are copied out under the lock and used after it is released, so a slow database
    // preparation does not block the setters.
    std::lock_guard lock(hooksMu_);
    preparer = preparer_;
    hooks = testHooks_;
  }
  const bool wantsDatabase = declaresLocalDatabase(manifest);
  // Checked before any folder is touched, so a missing database service leaves the installed app
  // as it was.
  if (wantsDatabase && !preparer) return Fail(kLocalDatabaseUnavailable);

  if (auto st = MkdirAll(appsDir_, 0755); !st) return Fail(st.error());
  auto appDir = AppDir(manifest.appId);
  if (!appDir) return Fail(appDir.error());
  const std::string aside = stagingDir + ".previous";
  const bool replacing = pathPresent(*appDir);
  // A directory cannot be renamed over one that has content, so the installed copy has to give way
  // first.
  if (replacing) {
    if (auto st = renameStatus(*appDir, aside); !st) return Fail(st.error());
  }
  // The test hook stands in for this one move; the renames that put the old copy aside and back do
  // not go through it.
  Status moved = hooks.renameIntoPlace ? hooks.renameIntoPlace(stagingDir, *appDir) : renameStatus(stagingDir, *appDir);
  if (!moved) {
    if (replacing) {
      if (auto back = renameStatus(aside, *appDir); !back) {
        log::Error(fmt::format("putting back the installed app {} failed: {}", manifest.appId, back.error().message()));
      }
    }
    return Fail(moved.error());
  }

  if (wantsDatabase) {
    if (auto st = preparer(*appDir, manifest); !st) return Fail(st.error());
  }
  // Built after the move because the icon, the folder time and the path are all taken from the
  // final location.
  InstalledApp app = manifestToInstalledApp(*appDir, false, manifest);
  auto record = makeRecord(app);
  if (!record) return Fail(record.error());
  // Load takes the install date and source from this record; until it is written the app would be
  // listed as having an unknown source.
  if (auto st = writeInstallRecord(*record); !st) return Fail(st.error());
  applyInstallSource(app, *record, signer());
  return app;
}

Result<InstalledApp> PackageManager::importSignedPackage(const std::string& packagePath,
                                                         const std::string& password) const {
  auto opened = OpenQNAppPackage(packagePath);
  if (!opened) return Fail(opened.error());
  QNAppPackage& package = **opened;
  if (auto st = verifySignedPackageTrust(package); !st) return Fail(st.error());
  const QNAppMeta& meta = package.meta();
  // The version is compared from signed metadata, so a package that would be refused is turned
  // away before anything is unpacked.
  if (auto st = ensureIncomingVersionAllowed(meta.appId, meta.version); !st) return Fail(st.error());

  ImportStaging staging;
  if (auto st = staging.Make(baseDir_); !st) return Fail(st.error());
  if (auto st = package.ExtractForCurrentPlatform(staging.path(), password); !st) return Fail(st.error());
  auto manifest = loadManifestFromDirectory(staging.path());
  if (!manifest) return Fail(manifest.error());
  // Trust, version check and preview all used the metadata, so app.json must say the same:
  // metadata 1.2.0 with an app.json of 1.3.0 is refused.
  if (manifest->appId != meta.appId || manifest->version != meta.version || manifest->name != meta.name ||
      manifest->entry != meta.entry) {
    return Fail("应用包元信息与 app.json 不一致");
  }
  if (auto st = checkEntryFile(staging.path(), *manifest); !st) return Fail(st.error());

  // Capturing by reference works because installStaged calls the function before it returns, while
  // the package and its metadata are still alive.
  return installStaged(staging.path(), *manifest, [&](const InstalledApp& app) -> Result<InstallRecord> {
    auto digest = package.PackageSHA256();
    if (!digest) return Fail(digest.error());
    return newInstallRecord(*digest, 2, meta.payload.sha256, meta.signature.signingKeyId, true, app);
  });
}

Result<InstalledApp> PackageManager::importLegacyPackage(const std::string& packagePath) const {
  auto archive = ZipArchive::OpenFile(packagePath);
  if (!archive) return Fail(Error::Wrap("打开 .qnapp 失败: ", archive.error()));
  const auto& entries = (*archive)->entries();
  auto manifest = manifestFromZip(**archive, entries);
  if (!manifest) return Fail(manifest.error());
  // Permission depends on the app id, so the manifest has to be read before the package can be
  // refused.
  if (!legacyZipAllowed(manifest->appId)) {
    return Fail("当前版本仅允许导入官方签名应用包，请获取新版 .qnapp 文件后重试");
  }
  if (compatMode() == "dev") {
    log::Warn(fmt::format("importing the unsigned ZIP package {} of app {} under the development compatibility mode",
                          packagePath, manifest->appId));
  }
  if (auto st = ensureIncomingVersionAllowed(manifest->appId, manifest->version); !st) return Fail(st.error());

  ImportStaging staging;
  if (auto st = staging.Make(baseDir_); !st) return Fail(st.error());
  // The whole entry list is checked before the first file is written, and extraction then works
  // from that same list.
  if (auto st = validateZipEntries(entries); !st) return Fail(st.error());
  if (auto st = extractZip(**archive, entries, staging.path()); !st) return Fail(st.error());
  if (auto st = checkEntryFile(staging.path(), *manifest); !st) return Fail(st.error());

  return installStaged(staging.path(), *manifest, [&](const InstalledApp& app) -> Result<InstallRecord> {
    // A ZIP package brings no payload digest or signing key, so the record holds the digest of the
    // file itself and is marked unverified.
    auto digest = fileSHA256Hex(packagePath);
    if (!digest) return Fail(digest.error());
    return newInstallRecord(digest->hex, 1, "", "", false, app);
  });
}

}  // namespace quarnel::packages

// The developer signing identity for app packages: the local Ed25519 identity kept in
// <base>/qnapp_signer, the shared publisher identity found through the signed-in account,
// and the check of a container against one public key.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_bytes.h"
#include "packages/archive/temp_dir.h"
#include "packages/build/build_records.h"
#include "packages/json_record.h"
#include "packages/keys/trusted_keys.h"
#include "packages/signer_analysis.h"

namespace quarnel::packages {

// The refusal of signing while this machine has no signing identity.
inline constexpr const char* kQNAppNoSigningIdentity = "请先创建本机签名身份";

class QNAppPackage;

// What the signer reads of the signed-in account: its publisher profile and its user names.
// Every attribute may be empty.
struct SignerAccount {
  std::string publisherRole;  // "official", "kol" or anything else
  std::string publisherStatus;
  std::string publisherId;
  std::string publisherName;
  std::string publisherDisplayName;
  std::string publisherLabelText;
  std::string kolDisplayName;
  std::string currentKeyId;
  std::string publicKeyFingerprint;
  std::string userName;
  std::string userDisplayName;
};

// identity.json.
struct QNAppSignerIdentity {
  std::string displayName;
  std::string publisherId;
  std::string publisherRole;
  std::string publisherStatus;
  std::string labelText;
  std::string keyId;
  std::string algorithm;
  std::string publicKeyBase64;
  std::string createdAt;
  std::string ownName;  // the name the user gave the identity when making it (empty: none)
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("displayName", s.displayName, kAlways);
    v("publisherId", s.publisherId, kAlways);
    v("publisherRole", s.publisherRole, kIfSet);
    v("publisherStatus", s.publisherStatus, kIfSet);
    v("labelText", s.labelText, kIfSet);
    v("keyId", s.keyId, kAlways);
    v("algorithm", s.algorithm, kAlways);
    v("publicKeyBase64", s.publicKeyBase64, kAlways);
    v("createdAt", s.createdAt, kAlways);
    v("ownName", s.ownName, kIfSet);
  }
  bool operator==(const QNAppSignerIdentity&) const = default;
};

// The identity as the interface sees it. The private key is never part of it.
struct QNAppSignerIdentityView {
  bool exists = false;
  std::string displayName;
  std::string publisherId;
  std::string publisherRole;
  std::string publisherStatus;
  std::string labelText;
  std::string keyId;
  std::string algorithm;
  std::string publicKeyFingerprint;
  std::string createdAt;
  bool sharedInstallReady = false;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("exists", s.exists, kAlways);
    v("displayName", s.displayName, kIfSet);
    v("publisherId", s.publisherId, kIfSet);
    v("publisherRole", s.publisherRole, kIfSet);
    v("publisherStatus", s.publisherStatus, kIfSet);
    v("labelText", s.labelText, kIfSet);
    v("keyId", s.keyId, kIfSet);
    v("algorithm", s.algorithm, kIfSet);
    v("publicKeyFingerprint", s.publicKeyFingerprint, kIfSet);
    v("createdAt", s.createdAt, kIfSet);
    v("sharedInstallReady", s.sharedInstallReady, kAlways);
  }
};

// password.json: the developer password as a bcrypt hash, and when it was set.
struct QNAppSignerPasswordConfig {
  std::string hash;
  std::string updatedAt;  // RFC 3339 in UTC, whole seconds
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("hash", s.hash, kAlways);
    v("updatedAt", s.updatedAt, kAlways);
  }
};

// Whether a developer password is set, as the interface sees it; never the hash.
struct QNAppSignerPasswordStateView {
  bool enabled = false;
  std::string updatedAt;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("enabled", s.enabled, kAlways);
    v("updatedAt", s.updatedAt, kIfSet);
  }
};

// What a pack-sign-save reports to the interface.
struct QNAppSignerSaveResult {
  std::string outputPath;
  std::string appId;
  std::string name;
  std::string version;
  std::string displayName;
  std::string publisherId;
  std::string signingKeyId;
  std::string publicKeyFingerprint;
  std::string sourceStatus;
  std::string sourceLabel;
  int64_t packageBytes = 0;
  int64_t packagedFiles = 0;
  int64_t packagedBytes = 0;
  std::map<std::string, int64_t> stageDurationsMs;
  bool encrypted = false;
  bool requiresPassword = false;
  bool sharedInstallReady = false;
  QNAppPackMode mode;
  std::optional<QNAppBuildInfo> build;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("outputPath", s.outputPath, kAlways);
    v("appId", s.appId, kAlways);
    v("name", s.name, kAlways);
    v("version", s.version, kAlways);
    v("displayName", s.displayName, kIfSet);
    v("publisherId", s.publisherId, kIfSet);
    v("signingKeyId", s.signingKeyId, kIfSet);
    v("publicKeyFingerprint", s.publicKeyFingerprint, kIfSet);
    v("sourceStatus", s.sourceStatus, kAlways);
    v("sourceLabel", s.sourceLabel, kAlways);
    v("packageBytes", s.packageBytes, kAlways);
    v("packagedFiles", s.packagedFiles, kAlways);
    v("packagedBytes", s.packagedBytes, kAlways);
    v("stageDurationsMs", s.stageDurationsMs, kIfSet);
    v("encrypted", s.encrypted, kAlways);
    v("requiresPassword", s.requiresPassword, kAlways);
    v("sharedInstallReady", s.sharedInstallReady, kAlways);
    v("mode", s.mode, kAlways);
    v("build", s.build, kIfSet);
  }
};

// A folder handed to the packer, removed by Cleanup() (or when the object goes) when it is a
// temporary copy.
struct QNAppSourceDir {
  std::string dir;
  TempDir copy;  // empty when `dir` is the project folder itself
  void Cleanup() { copy.Remove(); }
};

// The identity that signs: its record, its 64-byte private key (wiped when it goes) and
// whether other machines accept it as trusted.
struct ResolvedSigningIdentity {
  QNAppSignerIdentity identity;
  SecretBytes privateKey;
  bool sharedInstallReady = false;
};

// The 32-byte public key of the identity's publicKeyBase64, or nothing.
std::optional<std::string> identityPublicKey(const QNAppSignerIdentity& identity);
// "SHA256:" and the hex digest of the raw key; "" without a key.
std::string publicKeyFingerprintForPublicKey(const std::optional<std::string>& publicKey);
// "self-" and 16 hex digits of the key's digest; without a key a random "self-" id.
Result<std::string> localPublisherIDForPublicKey(const std::optional<std::string>& publicKey);
// The publisher name written into a package.
std::string packagePublisherName(const QNAppSignerIdentity& identity);
// A trusted key's label.
std::string trustedSigningLabel(const TrustedSigningKey& key);
// True when an active trusted key has the identity's key id and exactly its public key.
bool sharedInstallReady(const QNAppSignerIdentity& identity);
QNAppSignerIdentityView view(const QNAppSignerIdentity& identity, bool sharedInstallReady);

// Checks an opened container against one Ed25519 public key: "签名公钥无效" for a key that is
// not 32 bytes, "应用包可能已损坏或被篡改" when the payload digest differs from the meta's,
// "应用包签名无效" when the signature does not verify.
Status verifyPackageWithPublicKey(QNAppPackage& package, std::string_view publicKey);

class QNAppSignerService {
 public:
  // Works under <base>/qnapp_signer. Without an account there is never a shared identity and
  // every display name is "Quarnel 用户". It keeps nothing in memory and has no Close.
  explicit QNAppSignerService(const std::string& baseDir, std::optional<SignerAccount> account = std::nullopt);

  const std::string& dir() const { return dir_; }
  std::string identityPath() const;
  std::string privateKeyPath() const;
  std::string publicKeyPath() const;

  // The shared identity when there is one, else the stored local identity; the empty view
  // (no error) when the local identity's files are missing.
  Result<QNAppSignerIdentityView> GetIdentity() const;
  // Makes a local identity unless one exists (regenerate false) or a shared identity is
  // available (then nothing is written). A name (trimmed; at most 64 characters, no control
  // characters) is the identity's own and its display name from then on; without one the
  // account's name or the default stands, and a regenerated key keeps the name given before.
  Result<QNAppSignerIdentityView> CreateIdentity(bool regenerate, std::string_view name = {}) const;

  // The optional developer password in password.json. A file whose hash is blank blocks all
  // four operations ("开发者密码配置不完整，请重新设置") until it is repaired or removed by hand.
  // Passwords are taken byte for byte, untrimmed; neither they nor the hash reach an error.
  std::string passwordConfigPath() const;
  // No file: not enabled.
  Result<QNAppSignerPasswordStateView> GetPasswordState() const;
  // Replaces the password; `current` must be right when one is set. The new one needs 6
  // characters after trimming and at most 72 bytes.
  Result<QNAppSignerPasswordStateView> SetPassword(std::string_view current, std::string_view password) const;
  // Removes the password; `current` must be right when one is set.
  Result<QNAppSignerPasswordStateView> ClearPassword(std::string_view current) const;
  // Ok when no password is set or `password` is it: "需要开发者密码" for an empty one,
  // "开发者密码不正确" for a wrong one.
  Status VerifyPassword(std::string_view password) const;

  // Analyses a project folder for packing (the path trimmed and made absolute): "请选择 QNAPP
  // 项目文件夹" for an empty path or one that is no folder, the re-sign refusal for a ".qnapp"
  // file. A build-configuration problem is reported in buildError, never as a failure.
  Result<QNAppSignerPackageAnalysis> AnalyzePackage(std::string_view path) const;
  // The same for a pack mode; the mode "python" fails on a build problem ("无法使用源码保护打包:
  // …") or without qnapp.build.json, and names the platform in the suggested file name.
  Result<QNAppSignerPackageAnalysis> AnalyzePackageForMode(std::string_view path, std::string_view mode) const;
  // The analysis of an absolute project folder.
  Result<QNAppSignerPackageAnalysis> analyzeProjectDirectory(const std::string& dir) const;
  // Counts what the package will carry, never reading file contents: files and their bytes
  // (with the generated app.json when the manifest came from another file), and the paths
  // packing leaves out (left-out folders not entered). A link that is not left out fails
  // with "QNAPP项目目录包含符号链接，暂不支持打包。".
  Result<ProjectAudit> auditProjectDirectory(const std::string& dir, const std::string& manifestPath,
                                             const Manifest& manifest) const;
  // app.json, else manifest.json: "未找到QNAPP配置文件，请确认拖入的是QNAPP项目根目录。" without
  // either, "读取QNAPP配置文件失败: …" when one cannot be read; parse failures unchanged.
  Result<ProjectManifest> readProjectManifest(const std::string& dir) const;

  // Packs and signs the project folder (trimmed) into `targetPath` with the signing identity:
  // "请先创建本机签名身份" without one (nothing analysed), the analysis's failure for the
  // options' mode, "保存路径不能为空" for a blank target, then the packer's failures. Reports
  // "analyze" and "prepareSource" before the packer's stages. A build in the mode "python"
  // without a runtime root uses <base>/runtimes/qnapp-build. The import password, when not
  // empty, encrypts the payload.
  Result<QNAppSignerSaveResult> SignPackageWithBuild(std::string_view projectDir, std::string_view targetPath,
                                                     std::string_view importPassword,
                                                     QNAppBuildOptions options) const;
  // The same in the mode "normal" without a context or progress.
  Result<QNAppSignerSaveResult> SignPackage(std::string_view projectDir, std::string_view targetPath,
                                            std::string_view importPassword) const;
  // The folder to pack for a project: the folder itself for an app.json project; for a
  // manifest.json project a copy in <base>/tmp/qnapp-project-* (left-out paths skipped,
  // links refused) with the manifest written as app.json beside it.
  Result<QNAppSourceDir> extractSourceDir(const std::string& projectDir) const;
  Result<QNAppSourceDir> prepareProjectDirectory(const std::string& projectDir) const;

  // The stored local identity, filled and corrected (and written back when it changed). A
  // missing identity.json or private_key.pem gives a not-exist error.
  Result<QNAppSignerIdentity> loadIdentity() const;
  // The identity that signs packages, with its private key.
  Result<ResolvedSigningIdentity> resolveSigningIdentity() const;
  // The shared publisher identity, or nothing.
  Result<std::optional<ResolvedSigningIdentity>> resolveAuthorizedSharedIdentity() const;

 private:
  // The identity's own name when it has one, else the account's name or the default.
  std::string localSignerDisplayName(std::string_view ownName = {}) const;
  Result<QNAppSignerIdentity> normalizeStoredIdentity(QNAppSignerIdentity identity) const;
  Result<QNAppSignerIdentity> localizeIdentity(QNAppSignerIdentity identity) const;
  Status ensureDir() const;
  Status writeIdentityMetadata(const QNAppSignerIdentity& identity) const;
  Status writeIdentityFiles(const SecretBytes& privateKey, const QNAppSignerIdentity& identity) const;
  // password.json read and decoded; a missing file gives a not-exist error.
  Result<QNAppSignerPasswordConfig> loadPasswordConfig() const;
  Status writePasswordConfig(const QNAppSignerPasswordConfig& config) const;

  // Constant after construction.
  const std::string baseDir_;
  const std::string dir_;
  const std::optional<SignerAccount> account_;
};

}  // namespace quarnel::packages

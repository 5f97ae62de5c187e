// The installed-app package manager: where unpacked apps and their install records live,
// and the import of packages into it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "packages/install_record.h"
#include "packages/installed_app.h"
#include "packages/manifest/record.h"
#include "packages/manifest/rules.h"
#include "packages/manifest/validate.h"
#include "packages/signer.h"

namespace quarnel::packages {

class QNAppPackage;

// What a preview tells about a package before it is installed.
struct QNAppImportPreview {
  std::string sourcePath;
  std::string sourceName;
  std::string appId;
  std::string name;
  std::string version;
  std::string publisher;
  std::string signingKeyId;
  std::string sourceStatus;
  std::string sourceLabel;
  std::string sourceDisplayName;
  std::string sourceSummary;
  std::string sourceWarning;
  bool encrypted = false;
  bool requiresPassword = false;
  bool signatureVerified = false;
  template <class V, class Self>
  static void fields(V& v, Self& s) {
    v("sourcePath", s.sourcePath, kIfSet);
    v("sourceName", s.sourceName, kIfSet);
    v("appId", s.appId, kAlways);
    v("name", s.name, kAlways);
    v("version", s.version, kAlways);
    v("publisher", s.publisher, kIfSet);
    v("signingKeyId", s.signingKeyId, kIfSet);
    v("sourceStatus", s.sourceStatus, kAlways);
    v("sourceLabel", s.sourceLabel, kAlways);
    v("sourceDisplayName", s.sourceDisplayName, kIfSet);
    v("sourceSummary", s.sourceSummary, kAlways);
    v("sourceWarning", s.sourceWarning, kIfSet);
    v("encrypted", s.encrypted, kAlways);
    v("requiresPassword", s.requiresPassword, kAlways);
    v("signatureVerified", s.signatureVerified, kAlways);
  }
};

// Prepares the local database of an app that declares one, after its new folder is in place:
// (app folder, manifest) → error. The engine sets it to the data bridge's operation.
using LocalDatabasePreparer = std::function<Status(const std::string& appDir, const Manifest& manifest)>;

// Replaceable steps for tests: the rename that moves a finished import into the apps folder.
struct PackageManagerTestHooks {
  std::function<Status(const std::string& from, const std::string& to)> renameIntoPlace;
};

class PackageManager {
 public:
  // Keeps <base>/apps and <base>/installed; touches no file. The account (none until a
  // sign-in exists) is the one the install-source description loads the identity with.
  explicit PackageManager(const std::string& baseDir, std::optional<SignerAccount> account = std::nullopt);

  const std::string& baseDir() const { return baseDir_; }
  // The apps directory: one folder per installed app, named by its app id.
  const std::string& appsDir() const { return appsDir_; }
  // The directory of the install records.
  const std::string& installedDir() const { return installedDir_; }

  // Reads, parses and validates app.json in the app's folder. The id must be one plain path
  // element ("路径越界" otherwise); read, parse and validation errors are returned unchanged.
  Result<Manifest> LoadManifest(const std::string& appId) const;
  // The installed app of that id: manifest, folder, icon, install time and install source.
  Result<InstalledApp> Load(const std::string& appId) const;
  // Every installed app that loads (the apps folder made when missing), the latest install
  // first, then by lower-cased name.
  Result<std::vector<InstalledApp>> List() const;
  // The app's folder (not tested for existence).
  Result<std::string> AppDir(const std::string& appId) const;
  // Removes the app's folder and its install record; a missing one of either is no error.
  Status Remove(const std::string& appId) const;

  // Describes a package file without installing anything.
  Result<QNAppImportPreview> PreviewImport(const std::string& packagePath) const;
  // Installs a package file (the password only opens an encrypted container).
  Result<InstalledApp> Import(const std::string& packagePath, const std::string& password) const;

  // The app's install record.
  Result<InstallRecord> readInstallRecord(const std::string& appId) const;
  Status writeInstallRecord(const InstallRecord& record) const;

  // Set once by the engine before the manager is used for imports.
  void SetLocalDatabasePreparer(LocalDatabasePreparer preparer);
  void SetTestHooks(PackageManagerTestHooks hooks);

 private:
  QNAppSignerService signer() const;
  Result<QNAppImportPreview> previewSignedPackage(const std::string& packagePath) const;
  Result<QNAppImportPreview> previewLegacyPackage(const std::string& packagePath) const;
  Result<InstalledApp> importSignedPackage(const std::string& packagePath, const std::string& password) const;
  Result<InstalledApp> importLegacyPackage(const std::string& packagePath) const;
  Status verifySignedPackageTrust(QNAppPackage& package) const;
  Status ensureIncomingVersionAllowed(const std::string& appId, const std::string& incomingVersion) const;
  // Steps after the unpacked app has passed its checks: into place, local database, record.
  Result<InstalledApp> installStaged(const std::string& stagingDir, const Manifest& manifest,
                                     const std::function<Result<InstallRecord>(const InstalledApp&)>& makeRecord) const;

  // Constant after construction.
  const std::string baseDir_;
  const std::string appsDir_;
  const std::string installedDir_;
  const std::optional<SignerAccount> account_;

  mutable std::mutex hooksMu_;
  LocalDatabasePreparer preparer_;   // guarded by hooksMu_
  PackageManagerTestHooks testHooks_;  // guarded by hooksMu_
};

// Makes the package manager for the engine's base directory. Cannot fail.
std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir,
                                                  std::optional<SignerAccount> account = std::nullopt);

// The app folder's view without install-source fields.
InstalledApp manifestToInstalledApp(const std::string& appDir, bool dev, const Manifest& manifest);
// The icon as a data URL; empty when the manifest names none, it leaves the folder, it is
// larger than kMaxIconBytes, or it cannot be read.
inline constexpr int64_t kMaxIconBytes = 16 * 1024 * 1024;
std::string resolveAppIconDataURL(const std::string& appDir, const Manifest& manifest);
// The folder's modification time in RFC 3339 with the local offset; empty when unknown.
std::string installedAt(const std::string& appDir);
// Whether the manifest enables capabilities.dataBridge.local.
bool declaresLocalDatabase(const Manifest& manifest);
// Whether ZIP packages of this app may be imported under the compatibility mode.
bool legacyZipAllowed(std::string_view appId);
// The user's message for an import failure.
Error normalizeImportError(const Error& err);

}  // namespace quarnel::packages

/*
 * Keeps installed apps as folders below one directory and their origin as one record file per app
 * below another, and answers loads, lists and removals from the two. Loading reads both from disk
 * again each time: an unreadable manifest makes the app fail to load, while a missing record just
 * leaves its source unknown. App ids become path parts, so they are checked before being joined.
 * The database preparer and the test hooks are shared between threads under one mutex.
 */
#include "packages/package_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/mime.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/time.h"
#include "packages/manifest/web.h"

namespace quarnel::packages {

namespace {

// An app id names exactly one folder below the apps folder: one plain path element. The
// safe join alone would take "." (the apps folder itself) or "x/..".
Status checkAppIDElement(std::string_view appId) {
  // A NUL is refused as well because system calls would end the path there and reach a different
  // folder.
  if (appId.empty() || appId == "." || appId == ".." || appId.find('/') != std::string_view::npos ||
      appId.find('\0') != std::string_view::npos) {
    return Fail("路径越界");
  }
  return Ok();
}

SystemTime parseInstalledAt(std::string_view text) {
  auto t = ParseRFC3339(TrimSpace(text));
  // An unreadable date becomes the epoch, which puts the app at the end of the newest-first list.
  return t ? *t : SystemTime{};
}

Status removeAll(const std::string& p) {
  std::error_code ec;
  // Removing a path that does not exist reports no error, so Remove succeeds for an app that is
  // not installed.
  std::filesystem::remove_all(p, ec);
  if (ec) return Fail(Error::System("remove", p, ec.value()));
  return Ok();
}

}  // namespace

// Only works out paths; the folders are created when List, an install or a record write first
// needs them.
PackageManager::PackageManager(const std::string& baseDir, std::optional<SignerAccount> account)
    : baseDir_(baseDir),
      appsDir_(path::Join({baseDir, "apps"})),
      installedDir_(path::Join({baseDir, "installed"})),
      account_(std::move(account)) {}

QNAppSignerService PackageManager::signer() const { return QNAppSignerService(baseDir_, account_); }

void PackageManager::SetLocalDatabasePreparer(LocalDatabasePreparer preparer) {
  // An install already running keeps the copy it took, so a new preparer takes effect from the
  // next install.
  std::lock_guard lock(hooksMu_);
  preparer_ = std::move(preparer);
}

void PackageManager::SetTestHooks(PackageManagerTestHooks hooks) {
  std::lock_guard lock(hooksMu_);
  testHooks_ = std::move(hooks);
}

Result<std::string> PackageManager::AppDir(const std::string& appId) const {
  // This checks the form of the id alone; the folder need not exist, which lets an import ask for
  // its target.
  if (auto st = checkAppIDElement(appId); !st) return Fail(st.error());
  return safeJoin(appsDir_, {appId});
}

Result<Manifest> PackageManager::LoadManifest(const std::string& appId) const {
  auto dir = AppDir(appId);
  if (!dir) return Fail(dir.error());
  auto text = ReadFile(path::Join({*dir, "app.json"}));
  if (!text) return Fail(text.error());
  return ParseManifest(*text);
}

std::string installedAt(const std::string& appDir) {
  struct stat st {};
  // The folder's modification time in whole seconds stands in as a date until Load finds one in
  // the install record.
  if (::stat(appDir.c_str(), &st) != 0) return "";
  return FormatRFC3339(SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)));
}

std::string resolveAppIconDataURL(const std::string& appDir, const Manifest& manifest) {
  const std::string icon = TrimSpace(manifest.icon);
  if (icon.empty()) return "";
  auto p = safeJoin(appDir, {icon});
  // A bad icon path, a missing file or an oversized one all give an empty result, so an icon
  // problem never keeps an app from loading.
  if (!p) return "";
  // An installed app could ship an enormous icon that every List would read and encode.
  struct stat st {};
  if (::stat(p->c_str(), &st) != 0 || st.st_size > kMaxIconBytes) return "";
  auto url = ResultDataURL(*p);
  return url ? std::move(*url) : std::string();
}

InstalledApp manifestToInstalledApp(const std::string& appDir, bool dev, const Manifest& m) {
  InstalledApp app;
  app.appId = m.appId;
  app.name = m.name;
  app.nameI18n = m.nameI18n;
  app.version = m.version;
  app.description = m.description;
  app.descriptionI18n = m.descriptionI18n;
  app.entry = m.entry;
  app.icon = m.icon;
  app.capabilities = m.capabilities;
  app.permissions = m.permissions;
  app.iconDataURL = resolveAppIconDataURL(appDir, m);
  app.installedAt = installedAt(appDir);
  for (const auto& [id, command] : m.commands) app.commands.push_back(id);
  if (m.fileDialog && !m.fileDialog->filters.empty()) app.fileDialog = m.fileDialog;
  // remote-web takes precedence if both are present. An app with neither keeps the default
  // runtimeMode.
  if (m.remoteWeb() != nullptr) {
    app.runtimeMode = "remote-web";
  } else if (auto web = webRuntimeSpec(m)) {
    app.runtimeMode = "web";
    app.webSetup = web->setup.has_value();
  }
  app.path = appDir;
  app.dev = dev;
  return app;
}

Result<InstallRecord> PackageManager::readInstallRecord(const std::string& appId) const {
  if (auto st = checkAppIDElement(appId); !st) return Fail(st.error());
  auto p = safeJoin(installedDir_, {appId + ".install.json"});
  if (!p) return Fail(p.error());
  auto text = ReadFile(*p);
  if (!text) return Fail(text.error());
  return DecodeRecordJSON<InstallRecord>(*text);
}

// Through a fresh temporary file renamed over the record: a crash leaves the old record or
// the new one, never half of one.
Status PackageManager::writeInstallRecord(const InstallRecord& record) const {
  if (auto st = checkAppIDElement(record.appId); !st) return st;
  if (auto st = MkdirAll(installedDir_, 0755); !st) return st;
  auto p = safeJoin(installedDir_, {record.appId + ".install.json"});
  if (!p) return Fail(p.error());
  return WriteFileAtomic(*p, EncodeRecordJSON(record, 2), 0644);
}

Result<InstalledApp> PackageManager::Load(const std::string& appId) const {
  auto dir = AppDir(appId);
  if (!dir) return Fail(dir.error());
  auto m = LoadManifest(appId);
  if (!m) return Fail(m.error());
  InstalledApp app = manifestToInstalledApp(*dir, false, *m);
  auto record = readInstallRecord(appId);
  // A missing record, one that cannot be decoded and one with a blank date are treated alike: the
  // app loads, dated by its folder, with an unknown source.
  if (!record || TrimSpace(record->installedAt).empty()) {
    app.sourceStatus = "unsigned";
    app.sourceLabel = "未知";
    app.sourceSummary = "该应用缺少安装记录，Quarnel 暂时无法判断它的签名来源。";
    app.sourceWarning = "如果这是较早导入的应用，建议重新安装一次，以便生成完整的来源记录。";
    return app;
  }
  app.installedAt = record->installedAt;
  applyInstallSource(app, *record, signer());
  return app;
}

Result<std::vector<InstalledApp>> PackageManager::List() const {
  if (auto st = MkdirAll(appsDir_, 0755); !st) return Fail(st.error());
  auto names = readDirNames(appsDir_);
  if (!names) return Fail(names.error());
  std::vector<InstalledApp> out;
  for (const auto& name : *names) {
    if (!checkAppIDElement(name)) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is skipped along with plain
    // files.
    if (::lstat(path::Join({appsDir_, name}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto app = Load(name);
    // An app that fails to load is left out instead of failing the whole list.
    if (app) out.push_back(std::move(*app));
  }
  std::stable_sort(out.begin(), out.end(), [](const InstalledApp& a, const InstalledApp& b) {
    const SystemTime ta = parseInstalledAt(a.installedAt);
    const SystemTime tb = parseInstalledAt(b.installedAt);
    // Newest first; equal times fall back to the name without regard to case, and the stable sort
    // keeps directory order for what is still equal.
    if (ta != tb) return ta > tb;
    return ToLower(a.name) < ToLower(b.name);
  });
  return out;
}

Status PackageManager::Remove(const std::string& appId) const {
  if (appId.empty()) return Fail("appId 不能为空");
  auto dir = AppDir(appId);
  if (!dir) return Fail(dir.error());
  // The folder goes before the record, so a failed deletion leaves the record in place. AppDir has
  // already checked the id, which the plain join below relies on.
  if (auto st = removeAll(*dir); !st) return st;
  const std::string record = path::Join({installedDir_, appId + ".install.json"});
  // An app can lack a record, so a file that is already gone counts as success.
  if (::unlink(record.c_str()) != 0 && errno != ENOENT) return Fail(Error::System("remove", record, errno));
  return Ok();
}

std::unique_ptr<PackageManager> NewPackageManager(const std::string& baseDir, std::optional<SignerAccount> account) {
  return std::make_unique<PackageManager>(baseDir, std::move(account));
}

}  // namespace quarnel::packages

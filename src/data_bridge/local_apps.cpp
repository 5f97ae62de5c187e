#include "data_bridge/local_apps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/strings.h"
#include "base/time.h"
#include "data_bridge/settings.h"

namespace quarnel::data_bridge {

namespace {

std::string registryPath(const std::string& baseDir) {
  return path::Join({baseDir, "data_bridge", "local_apps.json"});
}

std::string stringAt(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ordered_json entryJSON(const LocalAppEntry& e) {
  ordered_json out = ordered_json::object();
  out["appId"] = e.appId;
  if (!e.localDbPath.empty()) out["localDbPath"] = e.localDbPath;
  out["sync"] = ordered_json::parse(e.sync.is_object() ? e.sync.dump() : "{}");
  out["syncStatus"] = ordered_json::parse(e.syncStatus.is_object() ? e.syncStatus.dump() : "{}");
  if (!e.updatedAt.empty()) out["updatedAt"] = e.updatedAt;
  return out;
}

}  // namespace

Result<LocalAppsRegistry> loadDataBridgeLocalAppsPersisted(const std::string& baseDir) {
  LocalAppsRegistry registry;
  auto doc = ReadJSONFile(registryPath(baseDir));
  if (!doc) {
    if (doc.error().IsNotExist()) return registry;
    return Fail(doc.error());
  }
  if (!doc->is_object()) return Fail("local_apps.json: 顶层的值必须是对象");
  registry.updatedAt = stringAt(*doc, "updatedAt");
  if (auto apps = doc->find("apps"); apps != doc->end() && apps->is_array()) {
    for (const auto& item : *apps) {
      if (!item.is_object()) continue;
      LocalAppEntry e;
      e.appId = stringAt(item, "appId");
      e.localDbPath = stringAt(item, "localDbPath");
      if (auto s = item.find("sync"); s != item.end() && s->is_object()) e.sync = *s;
      if (auto s = item.find("syncStatus"); s != item.end() && s->is_object()) e.syncStatus = *s;
      e.updatedAt = stringAt(item, "updatedAt");
      registry.apps.push_back(std::move(e));
    }
  }
  return registry;
}

Status saveDataBridgeLocalAppsPersisted(const std::string& baseDir, LocalAppsRegistry registry) {
  ordered_json out = ordered_json::object();
  if (!registry.apps.empty()) {
    ordered_json apps = ordered_json::array();
    for (const auto& e : registry.apps) apps.push_back(entryJSON(e));
    out["apps"] = std::move(apps);
  }
  out["updatedAt"] = nowRFC3339();
  return writeJSONFileAtomic(registryPath(baseDir), out);
}

FoundLocalApp findPersistedLocalApp(const std::vector<LocalAppEntry>& entries, const std::string& appId) {
  const std::string want = TrimSpace(appId);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (TrimSpace(entries[i].appId) == want) return {entries[i], static_cast<int>(i)};
  }
  return {};
}

Result<std::string> resolveDataBridgeLocalDBPath(const std::string& storedPath, const packages::Manifest& manifest) {
  if (!TrimSpace(storedPath).empty()) return ExpandHomePath(TrimSpace(storedPath));
  if (!packages::declaresLocalDatabase(manifest)) return Fail("应用未声明本地数据库能力");
  std::string file = TrimSpace(manifest.capabilities->dataBridge->local->dbFile);
  if (file.empty()) file = manifest.appId + ".sqlite";
  const std::string root = path::Join({userHomeDirOrTemp(), "Documents", "QuarnelData", manifest.appId});
  return safeJoin(root, {file});
}

Result<std::string> ensureDataBridgeAppLocalDB(const std::string& /*baseDir*/, const std::string& appDir,
                                               const std::string& storedPath, const packages::Manifest& manifest) {
  if (!packages::declaresLocalDatabase(manifest)) return Fail("应用未声明本地数据库能力");
  auto dbPath = resolveDataBridgeLocalDBPath(storedPath, manifest);
  if (!dbPath) return Fail(dbPath.error());
  if (auto st = ensureDataBridgeLocalDB(*dbPath, LocalDBVersion::kAlwaysSet); !st) return Fail(st.error());
  const std::string schemaEntry = TrimSpace(manifest.capabilities->dataBridge->local->schemaEntry);
  if (!schemaEntry.empty()) {
    auto schemaPath = safeJoin(appDir, {schemaEntry});
    if (!schemaPath) return Fail(schemaPath.error());
    auto text = ReadFile(*schemaPath);
    if (!text) return Fail(Error::Wrap("读取本地数据库 schema 失败：", text.error()));
    if (auto parsed = ParseJSON(*text); !parsed) {
      return Fail(Error::Wrap("解析本地数据库 schema 失败：", parsed.error()));
    }
  }
  return dbPath;
}

Status ensureDataBridgeLocalAppPersisted(const std::string& baseDir, const std::string& dbPath,
                                         const packages::Manifest& manifest) {
  auto registry = loadDataBridgeLocalAppsPersisted(baseDir);
  if (!registry) return Fail(registry.error());
  FoundLocalApp found = findPersistedLocalApp(registry->apps, manifest.appId);
  if (found.index >= 0 && !TrimSpace(found.entry.localDbPath).empty()) return Ok();
  LocalAppEntry entry = found.entry;
  entry.appId = TrimSpace(manifest.appId);
  entry.localDbPath = dbPath;
  if (TrimSpace(entry.updatedAt).empty()) entry.updatedAt = nowRFC3339();
  if (found.index >= 0) {
    registry->apps[static_cast<size_t>(found.index)] = std::move(entry);
  } else {
    registry->apps.push_back(std::move(entry));
  }
  return saveDataBridgeLocalAppsPersisted(baseDir, std::move(*registry));
}

Status prepareInstalledAppLocalDatabase(const std::string& baseDir, const std::string& appDir,
                                        const packages::Manifest& manifest) {
  auto registry = loadDataBridgeLocalAppsPersisted(baseDir);
  if (!registry) return Fail(registry.error());
  FoundLocalApp found = findPersistedLocalApp(registry->apps, manifest.appId);
  auto dbPath = ensureDataBridgeAppLocalDB(baseDir, appDir, found.entry.localDbPath, manifest);
  if (!dbPath) return Fail(dbPath.error());
  return ensureDataBridgeLocalAppPersisted(baseDir, *dbPath, manifest);
}

}  // namespace quarnel::data_bridge

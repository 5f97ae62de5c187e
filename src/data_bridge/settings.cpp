/*
 * Reads and writes the bridge settings as JSON, replaces unusable values with defaults, and checks
 * or creates the local SQLite file. FieldReader does the reading: it remembers the first type
 * mismatch, and its callers ask for status() after a group of reads. The two JSON forms share
 * readSync and syncJSON, where a pointer argument chooses between the view form with its plain
 * password keys and the stored form with passwordEncrypted. normalizeDataBridgeSettings starts
 * from the defaults, overwrites them with cleaned input and returns the password apart from the
 * settings.
 */
#include "data_bridge/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/json_fields.h"
#include "base/paths.h"
#include "base/sqlite.h"
#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

// Readers of one JSON object that leave a missing or null key alone and refuse a value of
// the wrong type, naming the key.
class FieldReader {
 public:
  // Keeps a reference to `obj`, which must outlive the reader. `where` goes before the key in
  // messages: "sync." and "port" give "sync.port".
  FieldReader(const json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  // On a mismatch `out` keeps its value and later reads still run, so the fields may be partly
  // filled when status() reports the failure.
  void text(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        mismatch(key, "string", *v);
      }
    }
  }
  void boolean(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        mismatch(key, "bool", *v);
      }
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const json* v = find(key)) {
      // A number written with a fraction is refused even when it is whole: 30 is read, 30.0 is a
      // mismatch.
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else {
        mismatch(key, "int64", *v);
      }
    }
  }
  // Null comes back for a missing key, a JSON null and a wrong type alike. Only status() tells the
  // last one apart, so check it before taking null as absent.
  const json* object(const char* key) {
    const json* v = find(key);
    if (v != nullptr && !v->is_object()) {
      mismatch(key, "object", *v);
      return nullptr;
    }
    return v;
  }

  Status status() const { return error_.empty() ? Ok() : Status(Fail(error_)); }

 private:
  const json* find(const char* key) const {
    // A reader over a JSON null finds no keys, so a null document reads as one with nothing set.
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void mismatch(const char* key, const char* want, const json& got) {
    // The first mismatch wins, so the message depends on the order of the reads. A port given as
    // the text "3306" yields "json: cannot unmarshal string into field sync.port of type int64".
    if (!error_.empty()) return;
    error_ = "json: cannot unmarshal " + std::string(got.type_name()) + " into field " + where_ + key +
             " of type " + want;
  }

  const json& obj_;
  std::string where_;
  std::string error_;
};

// "HH:MM" digits read the way a signed decimal parser reads them: an optional sign, then
// digits only.
bool parseTwoDigits(std::string_view s, int* out) {
  bool negative = false;
  // std::from_chars does not take a plus sign, so the sign is removed first. The result can be
  // negative; checking the range is left to the caller.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  *out = negative ? -v : v;
  return true;
}

// A non-null `passwordEncrypted` selects the stored form, and the keys password and
// passwordConfigured are then not looked at. Mismatches stay in `r`, so the caller must ask
// r.status() afterwards.
void readSync(FieldReader& r, DataBridgeCloudSyncConfig& c, std::string* passwordEncrypted) {
  r.boolean("enabled", c.enabled);
  r.text("provider", c.provider);
  r.text("host", c.host);
  r.integer("port", c.port);
  r.text("database", c.database);
  r.text("username", c.username);
  if (passwordEncrypted != nullptr) {
    r.text("passwordEncrypted", *passwordEncrypted);
  } else {
    r.text("password", c.password);
    r.boolean("passwordConfigured", c.passwordConfigured);
  }
  r.text("sslMode", c.sslMode);
  r.text("mode", c.mode);
  r.integer("intervalMinutes", c.intervalMinutes);
  r.text("dailyTime", c.dailyTime);
  r.text("timezone", c.timezone);
}

// A null `obj` stands for an absent key: `s` stays as it is and the call succeeds.
Status readStatus(const json* obj, DataBridgeSyncStatus& s, const std::string& where = "syncStatus.") {
  if (obj == nullptr) return Ok();
  FieldReader r(*obj, where);
  r.text("status", s.status);
  r.text("lastSyncAt", s.lastSyncAt);
  r.text("message", s.message);
  return r.status();
}

// The common part of the view and the stored form; `sealed` is set for the stored form.
ordered_json syncJSON(const DataBridgeCloudSyncConfig& c, const std::string* sealed) {
  ordered_json o = ordered_json::object();
  // The switch is written even when false. A zero port or interval is left out, and the readers
  // leave the field of a missing key alone.
  o["enabled"] = c.enabled;
  PutIfSet(o, "provider", c.provider);
  PutIfSet(o, "host", c.host);
  if (c.port != 0) o["port"] = c.port;
  PutIfSet(o, "database", c.database);
  PutIfSet(o, "username", c.username);
  if (sealed != nullptr) {
    PutIfSet(o, "passwordEncrypted", *sealed);
  } else {
    PutIfSet(o, "password", c.password);
    if (c.passwordConfigured) o["passwordConfigured"] = true;
  }
  PutIfSet(o, "sslMode", c.sslMode);
  PutIfSet(o, "mode", c.mode);
  if (c.intervalMinutes != 0) o["intervalMinutes"] = c.intervalMinutes;
  PutIfSet(o, "dailyTime", c.dailyTime);
  PutIfSet(o, "timezone", c.timezone);
  return o;
}

}  // namespace

// ---- JSON forms ----

ordered_json syncPersistedJSON(const DataBridgeCloudSyncConfig& c, const std::string& passwordEncrypted) {
  return syncJSON(c, &passwordEncrypted);
}

// On failure `c` and `passwordEncrypted` may already hold some of the new values, since reading
// does not stop at the first mismatch.
Status syncPersistedFromJSON(const json& obj, const std::string& where, DataBridgeCloudSyncConfig& c,
                             std::string& passwordEncrypted) {
  FieldReader r(obj, where);
  readSync(r, c, &passwordEncrypted);
  return r.status();
}

Status syncStatusFromJSON(const json& obj, const std::string& where, DataBridgeSyncStatus& s) {
  return readStatus(&obj, s, where);
}

// The view form. Settings from normalizeDataBridgeSettings arrive with the plain password cleared,
// so passwordConfigured is what tells that one exists.
ordered_json toJSON(const DataBridgeCloudSyncConfig& c) { return syncJSON(c, nullptr); }

ordered_json toJSON(const DataBridgeSyncStatus& s) {
  ordered_json o = ordered_json::object();
  if (!s.status.empty()) o["status"] = s.status;
  if (!s.lastSyncAt.empty()) o["lastSyncAt"] = s.lastSyncAt;
  if (!s.message.empty()) o["message"] = s.message;
  return o;
}

ordered_json toJSON(const DataBridgeSettings& s) {
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  if (!s.localDbPath.empty()) o["localDbPath"] = s.localDbPath;
  if (!s.localDbStatus.empty()) o["localDbStatus"] = s.localDbStatus;
  if (!s.localDbMessage.empty()) o["localDbMessage"] = s.localDbMessage;
  o["sync"] = toJSON(s.sync);
  o["syncStatus"] = toJSON(s.syncStatus);
  if (!s.updatedAt.empty()) o["updatedAt"] = s.updatedAt;
  return o;
}

Result<DataBridgeSettings> dataBridgeSettingsFromJSON(const json& j) {
  // A JSON null is accepted and reads no field. Other non-objects must be refused here, because
  // FieldReader would find no keys in them and report nothing.
  if (!j.is_object() && !j.is_null()) {
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into the settings");
  }
  DataBridgeSettings s;
  FieldReader r(j, "");
  r.boolean("enabled", s.enabled);
  r.text("localDbPath", s.localDbPath);
  r.text("localDbStatus", s.localDbStatus);
  r.text("localDbMessage", s.localDbMessage);
  r.text("updatedAt", s.updatedAt);
  const json* sync = r.object("sync");
  const json* status = r.object("syncStatus");
  // This check must come before the nested objects are used: object() gave null for a wrong type,
  // which would otherwise pass for a missing key.
  if (auto st = r.status(); !st) return Fail(st.error());
  if (sync != nullptr) {
    FieldReader sr(*sync, "sync.");
    readSync(sr, s.sync, nullptr);
    if (auto st = sr.status(); !st) return Fail(st.error());
  }
  if (auto st = readStatus(status, s.syncStatus); !st) return Fail(st.error());
  return s;
}

// The stored form leaves out localDbStatus, localDbMessage, the plain password and
// passwordConfigured; the password goes in only as the sealed text.
ordered_json toJSON(const dataBridgeSettingsPersisted& p) {
  const DataBridgeSettings& s = p.settings;
  ordered_json o = ordered_json::object();
  o["enabled"] = s.enabled;
  if (!s.localDbPath.empty()) o["localDbPath"] = s.localDbPath;
  o["sync"] = syncJSON(s.sync, &p.passwordEncrypted);
  o["syncStatus"] = toJSON(s.syncStatus);
  if (!s.updatedAt.empty()) o["updatedAt"] = s.updatedAt;
  return o;
}

// Reads back the keys that the stored form writes. The sealed password is placed beside the
// settings as it is, without being decrypted here.
Result<dataBridgeSettingsPersisted> dataBridgeSettingsPersistedFromJSON(const json& j) {
  if (!j.is_object() && !j.is_null()) {
    return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into the stored settings");
  }
  dataBridgeSettingsPersisted p;
  FieldReader r(j, "");
  r.boolean("enabled", p.settings.enabled);
  r.text("localDbPath", p.settings.localDbPath);
  r.text("updatedAt", p.settings.updatedAt);
  const json* sync = r.object("sync");
  const json* status = r.object("syncStatus");
  if (auto st = r.status(); !st) return Fail(st.error());
  if (sync != nullptr) {
    FieldReader sr(*sync, "sync.");
    readSync(sr, p.settings.sync, &p.passwordEncrypted);
    if (auto st = sr.status(); !st) return Fail(st.error());
  }
  if (auto st = readStatus(status, p.settings.syncStatus); !st) return Fail(st.error());
  return p;
}

// ---- defaults and normalisation ----

std::string defaultDataBridgeLocalDBPath() {
  return path::Join({userHomeDirOrTemp(), "Documents", "QuarnelData", "bridge.sqlite"});
}

// Blankness is judged on the trimmed text, but the path is built from `rootDir` as given.
std::string fallbackDataBridgeLocalDBPath(const std::string& rootDir) {
  if (TrimSpace(rootDir).empty()) return defaultDataBridgeLocalDBPath();
  return path::Join({rootDir, "bridge.sqlite"});
}

// Also the base that normalizeDataBridgeSettings overwrites, so a field not set there keeps its
// value from here. The bridge starts on and the cloud copy off, which matches the "disabled" sync
// status.
DataBridgeSettings defaultDataBridgeSettings() {
  DataBridgeSettings s;
  s.enabled = true;
  s.localDbPath = defaultDataBridgeLocalDBPath();
  s.sync.enabled = false;
  s.sync.provider = "mysql";
  s.sync.port = 3306;
  s.sync.sslMode = "preferred";
  s.sync.mode = "manual";
  s.sync.intervalMinutes = 30;
  s.sync.dailyTime = "02:00";
  s.sync.timezone = normalizeDataBridgeTimezone("");
  s.syncStatus.status = "disabled";
  return s;
}

// One provider is supported, so the argument is not looked at.
std::string normalizeDataBridgeProvider(std::string_view) { return "mysql"; }

// Case and outer spaces do not matter: " Required " gives "required". Other text, blank included,
// gives "preferred".
std::string normalizeDataBridgeSSLMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "disabled" || m == "required") return m;
  return "preferred";
}

// Matched like the SSL mode, with "manual" as the fallback.
std::string normalizeDataBridgeSyncMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "interval" || m == "daily") return m;
  return "manual";
}

std::string normalizeDataBridgeDailyTime(std::string_view value) {
  const std::string t = TrimSpace(value);
  int hour = 0, minute = 0;
  // The length is tested first because t[2] and both substr calls count on five characters.
  // "23:59" is kept; "7:30" has four characters and "24:00" fails the hour limit, so both give
  // "02:00".
  if (t.size() == 5 && t[2] == ':' && parseTwoDigits(std::string_view(t).substr(0, 2), &hour) &&
      parseTwoDigits(std::string_view(t).substr(3, 2), &minute) && hour >= 0 && hour <= 23 && minute >= 0 &&
      minute <= 59) {
    char buf[16];
    // The text is rebuilt from the numbers because parseTwoDigits lets a sign through: "+7:05"
    // becomes "07:05".
    std::snprintf(buf, sizeof buf, "%02d:%02d", hour, minute);
    return buf;
  }
  return "02:00";
}

// The name is only trimmed, not looked up, so an unknown zone passes through.
std::string normalizeDataBridgeTimezone(std::string_view zone) {
  std::string z = TrimSpace(zone);
  if (!z.empty()) return z;
  return "Local";
}

// A home path that cannot be expanded is the one cause of failure; other unusable values are
// replaced. `given` stays unchanged, and the password to use comes back in out.password.
Result<NormalizedSettings> normalizeDataBridgeSettings(const std::string& storedPassword,
                                                       const DataBridgeSettings& given) {
  NormalizedSettings out;
  DataBridgeSettings& n = out.settings;
  n = defaultDataBridgeSettings();
  n.enabled = given.enabled;
  std::string localPath = TrimSpace(given.localDbPath);
  if (localPath.empty()) localPath = defaultDataBridgeLocalDBPath();
  auto expanded = ExpandHomePath(localPath);
  if (!expanded) return Fail(expanded.error());
  n.localDbPath = *expanded;

  const DataBridgeCloudSyncConfig& g = given.sync;
  n.sync.enabled = g.enabled;
  n.sync.provider = normalizeDataBridgeProvider(g.provider);
  n.sync.host = TrimSpace(g.host);
  n.sync.database = TrimSpace(g.database);
  n.sync.username = TrimSpace(g.username);
  // A port below 1 becomes 3306, the usual MySQL port.
  n.sync.port = g.port >= 1 ? g.port : 3306;
  n.sync.sslMode = normalizeDataBridgeSSLMode(g.sslMode);
  n.sync.mode = normalizeDataBridgeSyncMode(g.mode);
  // Too small gives the default rather than the minimum, while too large is cut to one day in
  // minutes: 4 gives 30, 5 stays 5, 2000 gives 1440.
  if (g.intervalMinutes < 5) {
    n.sync.intervalMinutes = 30;
  } else if (g.intervalMinutes > 1440) {
    n.sync.intervalMinutes = 1440;
  } else {
    n.sync.intervalMinutes = g.intervalMinutes;
  }
  n.sync.dailyTime = normalizeDataBridgeDailyTime(g.dailyTime);
  n.sync.timezone = normalizeDataBridgeTimezone(g.timezone);

  const std::string typed = TrimSpace(g.password);
  // A blank password means "keep the stored one", so settings shown without it can be saved again
  // without losing it. A typed password is used trimmed.
  out.password = typed.empty() ? storedPassword : typed;
  n.sync.passwordConfigured = !TrimSpace(out.password).empty();
  // The plain password must not travel on inside the settings; passwordConfigured carries what a
  // reader needs to know.
  n.sync.password.clear();

  n.syncStatus = given.syncStatus;
  n.updatedAt = given.updatedAt;
  // The local file's status texts are emptied, so a caller that wants them has to fill them in
  // again.
  n.localDbStatus.clear();
  n.localDbMessage.clear();
  return out;
}

SyncStatusParts normalizeDataBridgeSyncStatus(std::string_view status, std::string_view lastSyncAt,
                                              std::string_view message, bool bridgeOn, bool copyOn) {
  // With either switch off the old status and message are dropped, but the time of the last sync
  // survives.
  if (!bridgeOn || !copyOn) return {"disabled", std::string(lastSyncAt), ""};
  const std::string trimmed = TrimSpace(status);
  // "disabled" cannot stand once both switches are on, so it turns into "waiting". A status such
  // as "error" goes through with its message.
  if (trimmed.empty() || status == "disabled") {
    return {"waiting", std::string(lastSyncAt), std::string(message)};
  }
  return {std::string(status), std::string(lastSyncAt), std::string(message)};
}

// The first gap is reported, in the order host, database, user name, password. The password is a
// separate argument because normalizeDataBridgeSettings clears the one in the config. No
// connection is tried.
Status validateDataBridgeCloudSync(std::string_view password, const DataBridgeCloudSyncConfig& config) {
  if (TrimSpace(config.host).empty()) return Fail("云端主机不能为空");
  if (TrimSpace(config.database).empty()) return Fail("云端数据库名不能为空");
  if (TrimSpace(config.username).empty()) return Fail("用户名不能为空");
  if (TrimSpace(password).empty()) return Fail("云端数据库密码不能为空");
  return Ok();
}

// ---- local SQLite files ----

LocalDBInspection inspectDataBridgeLocalDB(std::string_view rawPath) {
  auto expanded = ExpandHomePath(rawPath);
  if (!expanded) return {"error", "本地数据库路径无效：" + expanded.error().text()};
  struct stat st {};
  if (::stat(expanded->c_str(), &st) != 0) {
    // Only a file that does not exist counts as "missing". Other failures, such as no permission
    // on a parent directory, give "error" with the system's text.
    if (errno == ENOENT) {
      return {"missing", "本地数据库文件不存在。请重新选择路径并保存，或使用当前路径保存后重新创建数据库。"};
    }
    return {"error", "检查本地数据库文件失败：" + Error::System("stat", *expanded, errno).text()};
  }
  if (S_ISDIR(st.st_mode)) return {"error", "当前本地数据库路径指向的是目录，请改为具体的 SQLite 文件路径。"};
  // Opened as it stands: no journal mode is changed and nothing is created.
  auto db = sqlite::Database::Open(*expanded, {.wal = false, .busy_timeout_ms = 5000, .create = false});
  if (!db) return {"error", "本地 SQLite 文件打开失败：" + db.error().text()};
  // SQLite reads a file lazily, so it takes a first query to find out that it is not a database.
  // Reading schema_version changes nothing. A file of zero bytes counts as an empty database and
  // gives "ready".
  auto stmt = db->Prepare("PRAGMA schema_version");
  // Failures to prepare and to step end up in one Result, so a single check reports both.
  Result<bool> row = stmt ? stmt->Step() : Result<bool>(Fail(stmt.error()));
  if (!row) return {"error", "本地 SQLite 文件校验失败：" + row.error().text()};
  if (!*row) return {"error", "本地 SQLite 文件校验失败：no schema version"};
  return {"ready", "本地数据库文件可正常连接，可供 SQLite 工具访问。"};
}

Status ensureDataBridgeLocalDB(std::string_view rawPath, LocalDBVersion version) {
  auto expanded = ExpandHomePath(rawPath);
  if (!expanded) return Fail(expanded.error());
  const std::string name = TrimSpace(path::Base(*expanded));
  // A path without a file part, such as "/", is refused before a directory or file is created.
  if (name.empty() || name == "." || name == "/") return Fail("请提供具体的 SQLite 文件路径");
  struct stat st {};
  // A failed stat is no error here: the file may not exist yet, and other problems surface when it
  // is opened below.
  if (::stat(expanded->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail("当前路径指向目录，请改为具体的 SQLite 文件路径");
  }
  if (auto mk = MkdirAll(path::Dir(*expanded), 0700); !mk) return mk;
  // Creating the file before SQLite does gives it owner-only rights from the start. Without
  // O_TRUNC or O_EXCL an existing file keeps its contents, and O_RDWR makes one that cannot be
  // written fail here.
  const int fd = ::open(expanded->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::System("open", *expanded, errno));
  ::close(fd);
  auto db = sqlite::Database::Open(*expanded, {.wal = false, .private_file = true});
  if (!db) return Fail(db.error());
  // kAlwaysSet replaces whatever version the file had; otherwise the version is written only while
  // it is 0.
  if (version == LocalDBVersion::kAlwaysSet) return db->Exec("PRAGMA user_version = 1");
  int64_t current = 0;
  {
    // The inner block ends the reading statement before the write that may follow.
    auto stmt = db->Prepare("PRAGMA user_version");
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (*row) current = stmt->ColumnInt64(0);
  }
  // SQLite starts user_version at 0, so another number means a version was set before, and it is
  // kept: 3 stays 3.
  if (current != 0) return Ok();
  return db->Exec("PRAGMA user_version = 1");
}

}  // namespace quarnel::data_bridge

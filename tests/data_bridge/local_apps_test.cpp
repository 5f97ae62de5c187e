// The local databases of installed apps as the package import provisions them: the file in
// the user's Documents data folder, the registry local_apps.json, a stored path that stays
// in use, and the refusals of paths that name no file.
#include "data_bridge/local_apps.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "packages/installed_fixture.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::data_bridge {
namespace {

using packages::testing::AppSpec;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// The manifest additions for an app with a local database: the enabled capability and the
// data.read permission. An empty entry or a version of 0 leaves its key out altogether, so the
// default call tests a manifest that does not mention a schema.
json localDB(const std::string& schemaEntry = "", int64_t schemaVersion = 0) {
  json local{{"enabled", true}};
  if (!schemaEntry.empty()) local["schemaEntry"] = schemaEntry;
  if (schemaVersion > 0) local["schemaVersion"] = schemaVersion;
  return {{"capabilities", {{"dataBridge", {{"local", local}}}}}, {"permissions", {"data.read"}}};
}

// Goes through the JSON text and the real parser, so the tests work on a manifest in the form an
// import would see.
packages::Manifest manifestOf(const AppSpec& s) {
  return packages::ParseManifest(packages::testing::AppManifest(s).dump()).value();
}

// Each test gets its own base folder, work folder and HOME, so databases and registries never meet
// between tests. Member order matters: homeEnv_ needs home_ and pm_ needs base_, so each must be
// declared after the folder it uses.
class LocalAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_COMPONENT(packages::testing::PythonModulesMissing("zipfile"));
    // Connects the package manager to the function under test, so Import provisions the database
    // as one of its own steps. Tests that do not import call the data bridge functions directly.
    pm_.SetLocalDatabasePreparer([this](const std::string& dir, const packages::Manifest& m) {
      return prepareInstalledAppLocalDatabase(base_.path(), dir, m);
    });
  }
  std::string package(const AppSpec& s) {
    // The signing identity is made on first use and kept for the test, so that two versions of one
    // app are signed with the same key.
    if (own_.identity.keyId.empty()) own_ = packages::testing::OwnIdentity(base_.path());
    const std::string out = tmp_.Sub(s.appId + "-" + s.version + ".qnapp");
    packages::testing::MakeSignedPackage(tmp_, out, own_.privateKey, own_.identity.keyId, s);
    return out;
  }
  std::string registry() const { return base_.Sub("data_bridge/local_apps.json"); }

  TempDir base_;
  TempDir tmp_;
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  packages::ResolvedSigningIdentity own_;
  packages::PackageManager pm_{base_.path()};
};

// Follows one app through two imports: the first creates the database and its registry entry, the
// second must find that entry and leave both the path and the file's bytes as they are.
TEST_F(LocalAppsTest, ImportMakesTheDatabaseAndRegistersItOnce) {
  AppSpec v1;
  v1.version = "1.0.0";
  v1.extra = localDB("schema.json");
  v1.files = {{"schema.json", R"({"collections": ["notes"]})"}};
  auto app = pm_.Import(package(v1), "");
  ASSERT_TRUE(app) << app.error().message();
  // Without a stored path the file goes to Documents/QuarnelData under HOME, in a folder named
  // after the app id and with the id as its file name.
  const std::string db = home_.Sub("Documents/QuarnelData/demo/demo.sqlite");
  ASSERT_TRUE(fs::is_regular_file(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  // The mask keeps the permission bits alone: the owner may read and write, group and others get
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Opened read-only, without WAL and without creating, so that the check cannot change the file
    // or bring a missing one into being. The block closes the handle before the second import.
    auto opened = sqlite::Database::Open(db, {.wal = false, .read_only = true, .create = false});
    ASSERT_TRUE(opened) << opened.error().message();
    auto stmt = opened->Prepare("PRAGMA user_version");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->Step().value());
    // The manifest names no schemaVersion, and the version is then 1, not SQLite's initial 0.
    EXPECT_EQ(stmt->ColumnInt64(0), 1);
  }
  auto stored = ReadJSONFile(registry());
  ASSERT_TRUE(stored);
  ASSERT_EQ((*stored)["apps"].size(), 1u);
  EXPECT_EQ((*stored)["apps"][0]["appId"], "demo");
  EXPECT_EQ((*stored)["apps"][0]["localDbPath"], db);
  EXPECT_TRUE((*stored)["apps"][0]["sync"].is_object());
  const std::string before = ReadFileOrEmpty(registry());

  // The next version, with another home: the stored path stays in use and the registry is
  // not rewritten.
  TempDir otherHome;
  // A default path worked out anew would now point into otherHome. The missing Documents folder
  // there shows that the second import took the stored path instead.
  ScopedEnv moved("HOME", otherHome.path());
  AppSpec v2 = v1;
  v2.version = "2.0.0";
  ASSERT_TRUE(pm_.Import(package(v2), ""));
  EXPECT_FALSE(fs::exists(otherHome.Sub("Documents")));
  EXPECT_EQ(ReadFileOrEmpty(registry()), before);
}

TEST_F(LocalAppsTest, BrokenSchemaFailsAfterTheFolderIsInPlace) {
  AppSpec s;
  s.extra = localDB("schema.json");
  s.files = {{"schema.json", "{broken"}};
  auto app = pm_.Import(package(s), "");
  ASSERT_FALSE(app);
  EXPECT_TRUE(app.error().message().starts_with("解析本地数据库 schema 失败：")) << app.error().message();
  EXPECT_TRUE(fs::exists(base_.Sub("apps/demo/app.json")));
  EXPECT_FALSE(fs::exists(base_.Sub("installed/demo.install.json")));
  EXPECT_FALSE(fs::exists(registry()));
}

// Walks through the path rules first and the registry rules second, on one manifest with the
// capability and one without it.
TEST_F(LocalAppsTest, PathsAndRegistryRules) {
  AppSpec s;
  s.extra = localDB();
  const packages::Manifest m = manifestOf(s);
  // An empty stored path selects the default location.
  EXPECT_EQ(resolveDataBridgeLocalDBPath("", m).value(), home_.Sub("Documents/QuarnelData/demo/demo.sqlite"));
  // Trimmed, then ~ replaced by HOME, then x/.. folded away. The folding works on the text alone,
  // since no folder x exists here.
  EXPECT_EQ(resolveDataBridgeLocalDBPath(" ~/x/../db.sqlite ", m).value(), home_.Sub("db.sqlite"));
  AppSpec plain;
  // An app that does not declare the capability is refused, whether a path is resolved or the file
  // is to be made.
  EXPECT_EQ(resolveDataBridgeLocalDBPath("", manifestOf(plain)).error().message(), "应用未声明本地数据库能力");
  EXPECT_EQ(ensureDataBridgeAppLocalDB(base_.path(), "", "", manifestOf(plain)).error().message(),
            "应用未声明本地数据库能力");

  fs::create_directories(home_.Sub("folder"));
  EXPECT_EQ(ensureDataBridgeAppLocalDB(base_.path(), "", home_.Sub("folder"), m).error().message(),
            "当前路径指向目录，请改为具体的 SQLite 文件路径");
  // A dot is a directory too, yet it gets the message about a missing file name, so that check
  // comes ahead of the one for directories.
  auto noName = ensureDataBridgeAppLocalDB(base_.path(), "", ".", m);
  ASSERT_FALSE(noName);
  EXPECT_EQ(noName.error().message(), "请提供具体的 SQLite 文件路径");
  // An existing file is kept as it is.
  WriteFileOrDie(home_.Sub("kept.sqlite"), "");
  auto kept = ensureDataBridgeAppLocalDB(base_.path(), "", "~/kept.sqlite", m);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, home_.Sub("kept.sqlite"));

  // The registry: a missing file is empty; an entry with a path is left alone; entries match
  // by trimmed id, letter case kept.
  EXPECT_TRUE(loadDataBridgeLocalAppsPersisted(base_.path())->apps.empty());
  WriteFileOrDie(registry(), R"({"apps":[{"appId":" demo ","sync":{"enabled":true,"host":"h"},"syncStatus":{}}],"updatedAt":"t"})");
  // The index is a position in apps, and -1 means no match. The stored " demo " is trimmed before
  // comparing, while Demo differs in case and is not found.
  EXPECT_EQ(findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "demo").index, 0);
  EXPECT_EQ(findPersistedLocalApp(loadDataBridgeLocalAppsPersisted(base_.path())->apps, "Demo").index, -1);
  // The entry exists but has no path, so it is completed instead of a second one being added: the
  // id is stored trimmed, the path is filled in, the sync settings survive and updatedAt is
  // renewed.
  ASSERT_TRUE(ensureDataBridgeLocalAppPersisted(base_.path(), "/p/db.sqlite", m));
  auto stored = ReadJSONFile(registry()).value();
  ASSERT_EQ(stored["apps"].size(), 1u);
  EXPECT_EQ(stored["apps"][0]["appId"], "demo");
  EXPECT_EQ(stored["apps"][0]["localDbPath"], "/p/db.sqlite");
  EXPECT_EQ(stored["apps"][0]["sync"]["host"], "h");
  EXPECT_NE(stored["updatedAt"], "t");
  const std::string written = ReadFileOrEmpty(registry());
  // Now the entry has a path, so the call succeeds without using the new one, and the file stays
  // the same byte for byte.
  ASSERT_TRUE(ensureDataBridgeLocalAppPersisted(base_.path(), "/other.sqlite", m));
  EXPECT_EQ(ReadFileOrEmpty(registry()), written);
  // Valid JSON of the wrong shape is an error. Treating it like a missing file would let the next
  // save overwrite it.
  WriteFileOrDie(registry(), "[1]");
  EXPECT_FALSE(loadDataBridgeLocalAppsPersisted(base_.path()));
}


// Quotes a text for the shell. Inside single quotes nothing is special except the quote itself, so
// each one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string localAppsShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The sqlite3 tool's answer to a dot-command or a query on the file.
std::string localAppsSqlite3(const std::string& db, const std::string& command) {
  // A failing command is recorded and its output still returned, so the caller's comparison shows
  // it as well. The tool ends each row with a new line, which is why the expected answers do too.
  auto r = RunShell("sqlite3 " + localAppsShellQuote(db) + " " + localAppsShellQuote(command));
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

// Gives the form REQUIRE_COMPONENT takes: an empty text when the tool is there, otherwise the
// reason.
std::string localAppsMissingSqliteCLI() {
  return RunShell("command -v sqlite3 >/dev/null").ok() ? "" : "sqlite3 is not installed";
}

// The padded " TEXT " is deliberate input: the stored CREATE TABLE must show it trimmed, as TEXT
// NOT NULL UNIQUE.
const char* kNotesSchema = R"({
  "collections": ["notes"],
  "tables": [{"name": "t", "columns": [{"name": "id", "type": "INTEGER", "primaryKey": true},
                                        {"name": "title", "type": " TEXT ", "notNull": true, "unique": true}],
              "indexes": [{"name": "t_title", "columns": ["title"]}]}]
})";

// The collection table as SQLite keeps its text: from CREATE on, "IF NOT EXISTS" dropped,
// the inner new lines and tabs kept, nothing after the closing parenthesis.
const char* kNotesTableSQL =
    "CREATE TABLE \"collection_notes\" (\n"
    "\t\t\tid TEXT PRIMARY KEY,\n"
    "\t\t\tdata_json TEXT NOT NULL,\n"
    "\t\t\tcreated_at TEXT NOT NULL,\n"
    "\t\t\tupdated_at TEXT NOT NULL\n"
    "\t\t)";

// Imports an app with a full schema and reads the result back with the separate sqlite3 tool, so
// the check does not lean on the project's own SQLite wrapper.
TEST_F(LocalAppsTest, ImportAppliesTheSchemaFile) {
  REQUIRE_COMPONENT(localAppsMissingSqliteCLI());
  AppSpec s;
  s.extra = localDB("db/schema.json", 3);
  s.files = {{"db/schema.json", kNotesSchema}};
  auto app = pm_.Import(package(s), "");
  ASSERT_TRUE(app) << app.error().message();
  const std::string db = home_.Sub("Documents/QuarnelData/demo/demo.sqlite");
  // Ordering by rowid gives the order of creation: collection tables, then declared tables, then
  // indexes. The indexes SQLite makes by itself for a text primary key or a UNIQUE column have no
  // SQL text, and the condition drops them.
  EXPECT_EQ(localAppsSqlite3(db, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid"),
            std::string(kNotesTableSQL) + "\n" +
                "CREATE TABLE \"t\" (\"id\" INTEGER PRIMARY KEY, \"title\" TEXT NOT NULL UNIQUE)\n"
                "CREATE INDEX \"t_title\" ON \"t\" (\"title\")\n");
  // The tool's own listing (which writes "IF NOT EXISTS" back for quoted names).
  EXPECT_NE(localAppsSqlite3(db, ".schema").find("CREATE INDEX \"t_title\" ON \"t\" (\"title\");"), std::string::npos);
  EXPECT_EQ(localAppsSqlite3(db, "PRAGMA user_version"), "3\n");
  // WAL mode would be recorded in the file and come back here; delete shows that the provisioning
  // leaves the database in the ordinary rollback journal mode.
  EXPECT_EQ(localAppsSqlite3(db, "PRAGMA journal_mode"), "delete\n");
  auto stored = loadDataBridgeLocalAppsPersisted(base_.path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->apps.size(), 1u);
  EXPECT_EQ(stored->apps[0].localDbPath, db);
  // A final Z marks the time as UTC.
  EXPECT_TRUE(stored->apps[0].updatedAt.ends_with("Z")) << stored->apps[0].updatedAt;
}

TEST_F(LocalAppsTest, DefaultFilesAndPaths) {
  // dbFile is the manifest's own choice of file below the app's data folder. want has two
  // meanings: the resulting path relative to that folder, or the error message when fails is set.
  struct Case {
    std::string dbFile;
    std::string want;  // under the app's folder, or the failure
    bool fails = false;
  } cases[] = {
      {"", "demo.sqlite"},
      {"data/app.sqlite", "data/app.sqlite"},
      {" x.sqlite ", "x.sqlite"},
      {"../x", "路径越界", true},
  };
  for (const auto& c : cases) {
    AppSpec s;
    s.extra = localDB();
    packages::Manifest m = manifestOf(s);
    // Set on the parsed manifest, so the value reaches the database code exactly as written here,
    // spaces included. The empty text falls back to the app id, and data/app.sqlite also needs its
    // subfolder made.
    m.capabilities->dataBridge->local->dbFile = c.dbFile;
    auto made = ensureDataBridgeAppLocalDB(base_.path(), base_.Sub("apps/demo"), "", m);
    if (c.fails) {
      ASSERT_FALSE(made) << c.dbFile;
      EXPECT_EQ(made.error().message(), c.want);
      // A refused case has no path to look at, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(made) << c.dbFile << ": " << made.error().message();
    EXPECT_EQ(*made, home_.Sub("Documents/QuarnelData/demo/" + c.want));
    EXPECT_TRUE(fs::is_regular_file(*made)) << *made;
  }
  AppSpec s;
  s.extra = localDB();
  EXPECT_EQ(defaultDataBridgeLocalAppsRootDir(), home_.Sub("Documents/QuarnelData"));
  // A stored relative path is only cleaned: it stays relative to the working folder.
  EXPECT_EQ(resolveDataBridgeLocalDBPath("a/./b.sqlite", manifestOf(s)).value(), "a/b.sqlite");
}

// Each case breaks a rule and pins the whole message, including the zero-based position or the
// name it reports. A further case has two empty names, one in collections and one in tables, and
// must report the collection: collections are checked before tables.
TEST_F(LocalAppsTest, SchemaRulesInOrder) {
  // Names are compared after trimming, so "t" and " t" are duplicates and the message shows the
  // trimmed form. The undeclared index column is the exception: " Missing " is repeated with its
  // spaces, hence the double space in that message. JSON of the wrong type is reported with the
  // dotted path of the field, such as tables.columns.type.
  struct Case {
    const char* schema;
    const char* message;
  } cases[] = {
      {R"({"collections": [" "]})", "local schema collections[0] 不能为空"},
      {R"({"collections": ["ok", "!!"]})", "local schema collections[1] 名称无效: !!"},
      {R"({"collections": ["a", " a "]})", "local schema collections 包含重复项: a"},
      {R"({"collections": [""], "tables": [{"name": ""}]})", "local schema collections[0] 不能为空"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "c", "type": "TEXT"}]}, {"name": " "}]})",
       "local schema tables[1].name 不能为空"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "c", "type": "TEXT"}]}, {"name": " t"}]})",
       "local schema tables 包含重复表: t"},
      {R"({"tables": [{"name": "t", "columns": []}]})", "local schema tables[0].columns 不能为空"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": "T"}, {"name": "", "type": "T"}]}]})",
       "local schema tables[0].columns[1].name 不能为空"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": " "}]}]})",
       "local schema tables[0].columns[0].type 不能为空"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": "T"}, {"name": "a ", "type": "T"}]}]})",
       "local schema table t 包含重复列: a"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": "T", "primaryKey": true},
                                                 {"name": "b", "type": "T", "primaryKey": true}]}]})",
       "local schema table t 暂不支持多个 primary key 列"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": "T"}], "indexes": [{"name": " "}]}]})",
       "local schema table t 包含空 index 名称"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": "T"}], "indexes": [{"name": "i"}]}]})",
       "local schema table t index i 缺少 columns"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": "T"}],
                       "indexes": [{"name": "i", "columns": ["a", " Missing "]}]}]})",
       "local schema table t index i 引用了未声明列  Missing "},
      {R"({"collections": "notes"})",
       "解析本地数据库 schema 失败：json: cannot unmarshal string into field collections of type []string"},
      {R"({"tables": [{"name": "t", "columns": [{"name": "a", "type": 1}]}]})",
       "解析本地数据库 schema 失败：json: cannot unmarshal number into field tables.columns.type of type string"},
  };
  AppSpec s;
  s.extra = localDB("schema.json");
  const packages::Manifest m = manifestOf(s);
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so every load has to read it from disk again.
    WriteFileOrDie(base_.Sub("apps/demo/schema.json"), c.schema);
    auto loaded = loadDataBridgeLocalSchema(base_.Sub("apps/demo"), m);
    ASSERT_FALSE(loaded) << c.schema;
    EXPECT_EQ(loaded.error().message(), c.message) << c.schema;
  }
  // Names are free: any characters, shared index names, two collections sharing one table.
  WriteFileOrDie(base_.Sub("apps/demo/schema.json"),
                 R"({"collections": ["My Notes!", "My_Notes"], "tables": [{"name": "a b\"c", "columns":
                     [{"name": "x y", "type": "TEXT"}], "indexes": [{"name": "i", "columns": ["x y"]},
                     {"name": "i", "columns": [" x y "]}]}]})");
  // The list of tables holds the declared ones; the tables behind the two collections are not in
  // it. A quote inside a name is accepted, as is an index name used twice.
  auto summary = dataBridgeLocalSchemaSummary(base_.Sub("apps/demo"), m);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->tables, std::vector<std::string>{"a b\"c"});
  // A run of other characters becomes one underscore and the underscores at both ends go, so " My
  // Notes! " gives collection_My_Notes. That is also the name My_Notes yields, which is how two
  // collections come to share a table.
  EXPECT_EQ(sanitizeCollectionName(" My Notes! "), "collection_My_Notes");
  EXPECT_EQ(sanitizeCollectionName("__a--b__"), "collection_a_b");
  // Nothing is left of this name, so the result is empty, without even the prefix. The loader
  // reports such a name as invalid, as with "!!" above.
  EXPECT_EQ(sanitizeCollectionName("_!_"), "");
  // No key is required: an empty object is a valid schema.
  WriteFileOrDie(base_.Sub("apps/demo/schema.json"), "{}");
  EXPECT_TRUE(loadDataBridgeLocalSchema(base_.Sub("apps/demo"), m));
  fs::remove(base_.Sub("apps/demo/schema.json"));
  auto missing = loadDataBridgeLocalSchema(base_.Sub("apps/demo"), m);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("读取本地数据库 schema 失败：")) << missing.error().message();
  packages::Manifest escaping = m;
  // An entry that leads out of the app's folder is refused by its path, with a different message
  // from that of a file which cannot be read.
  escaping.capabilities->dataBridge->local->schemaEntry = "../x.json";
  EXPECT_EQ(loadDataBridgeLocalSchema(base_.Sub("apps/demo"), escaping).error().message(), "路径越界");
}

// Column types go into the CREATE TABLE text as written, so this test checks what a type may do to
// the statement. It then checks that a schema is applied as a whole or not at all, and what a
// later schema changes in a database that already holds data.
TEST_F(LocalAppsTest, SchemaStatementsStayOneStatementAndRollBackTogether) {
  REQUIRE_COMPONENT(localAppsMissingSqliteCLI());
  AppSpec s;
  s.extra = localDB("schema.json", 4);
  const packages::Manifest m = manifestOf(s);
  const std::string dir = base_.Sub("apps/demo");
  WriteFileOrDie(dir + "/schema.json", R"({"collections": ["notes"], "tables": [{"name": "t", "columns":
      [{"name": "c", "type": "TEXT); DROP TABLE \"collection_notes\"; --"}]}]})");
  // The type would close the column list, drop the collection table and turn the rest into a
  // comment. The statement is refused, and the message names the table it belongs to.
  auto bad = ensureDataBridgeAppLocalDB(base_.path(), dir, "", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "local schema 语句无效: t");
  const std::string db = home_.Sub("Documents/QuarnelData/demo/demo.sqlite");
  // The file of the first step stays, without any table of the run and at user version 1.
  EXPECT_EQ(localAppsSqlite3(db, ".tables"), "");
  // The 1 comes from the step that creates the file. The declared 4 is not there because the
  // version is part of the run that was undone.
  EXPECT_EQ(localAppsSqlite3(db, "PRAGMA user_version"), "1\n");

  // A type that ends the definition early fails with SQLite's own message.
  WriteFileOrDie(dir + "/schema.json", R"js({"collections": ["notes"], "tables": [{"name": "t", "columns":
      [{"name": "c", "type": "TEXT)"}]}]})js");
  // This time there is no second statement, just one closing parenthesis too many, so the text
  // reaches SQLite and its parser refuses it. The notes table, which comes before t, must again be
  // gone afterwards.
  auto syntax = ensureDataBridgeAppLocalDB(base_.path(), dir, "", m);
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().message().find("syntax error"), std::string::npos) << syntax.error().message();
  EXPECT_EQ(localAppsSqlite3(db, ".tables"), "");

  // A good schema, some data, then a later schema with a new table and a new column of t:
  // the data stays, the new table comes, the column does not; no schemaVersion leaves 1.
  WriteFileOrDie(dir + "/schema.json", R"({"collections": ["notes"], "tables": [{"name": "t", "columns":
      [{"name": "c", "type": "TEXT"}]}]})");
  // The earlier failures left a usable file: the corrected schema is applied to the same database
  // and the version moves from 1 to 4.
  ASSERT_TRUE(ensureDataBridgeAppLocalDB(base_.path(), dir, "", m));
  EXPECT_EQ(localAppsSqlite3(db, "PRAGMA user_version"), "4\n");
  localAppsSqlite3(db, "INSERT INTO t (c) VALUES ('kept')");
  WriteFileOrDie(dir + "/schema.json", R"({"collections": ["notes", "more"], "tables": [{"name": "t", "columns":
      [{"name": "c", "type": "TEXT"}, {"name": "d", "type": "TEXT"}]}, {"name": "u", "columns":
      [{"name": "x", "type": "INT"}]}]})");
  packages::Manifest noVersion = m;
  // Stands for a manifest without schemaVersion. The version is written on each successful run,
  // even downwards: this one takes it from 4 back to 1.
  noVersion.capabilities->dataBridge->local->schemaVersion = 0;
  ASSERT_TRUE(ensureDataBridgeAppLocalDB(base_.path(), dir, "", noVersion));
  EXPECT_EQ(localAppsSqlite3(db, "SELECT * FROM t"), "kept\n");
  // A table that already exists is skipped as a whole, so column d never reaches t. A change to an
  // existing table needs more than a new schema file.
  EXPECT_EQ(localAppsSqlite3(db, "SELECT name FROM pragma_table_info('t')"), "c\n");
  // The tool lists the names sorted and pads them to equal columns, which explains the spaces in
  // the expected text.
  EXPECT_EQ(localAppsSqlite3(db, ".tables"), "collection_more   collection_notes  t                 u               \n");
  EXPECT_EQ(localAppsSqlite3(db, "PRAGMA user_version"), "1\n");
  // A null database handle gives an error value, and does so before the empty schema could count
  // as nothing to do.
  EXPECT_EQ(ensureDataBridgeLocalSchema(nullptr, {}, 0).error().message(), "sqlite db 不能为空");
}

// Covers the registry file itself: the exact JSON that is written, how an update merges into an
// existing entry, several apps registering at once, and a field of the wrong type.
TEST_F(LocalAppsTest, RegistryKeysUpsertAndConcurrentInstalls) {
  LocalAppsRegistry r;
  LocalAppEntry full;
  full.appId = "a";
  full.localDbPath = "/a.sqlite";
  full.sync.enabled = true;
  full.sync.host = "db.example";
  full.sync.port = 3306;
  // The sealed password is a member of the entry and not of sync, yet in the file it is written
  // inside the sync object. Code that moves either side must keep the two in step.
  full.passwordEncrypted = "sealed";
  full.sync.mode = "daily";
  full.syncStatus = {"success", "2026-01-01T00:00:00Z", ""};
  full.updatedAt = "2026-01-02T00:00:00Z";
  // An entry with nothing but an id, to show which keys are written when all else is empty.
  LocalAppEntry bare;
  bare.appId = "b";
  r.apps = {full, bare};
  // 1772600767 seconds is 2026-03-04T05:06:07Z. The clock supplies the updatedAt of the whole
  // file, while the entry's own updatedAt is written as it was given.
  FakeClock clock{SystemTime(std::chrono::seconds(1772600767))};
  ASSERT_TRUE(saveDataBridgeLocalAppsPersisted(base_.path(), r, clock));
  // The text is pinned byte for byte: key order, two-space indent and no new line at the end.
  // Empty texts and a zero port are left out, but sync with its enabled flag and an empty
  // syncStatus are always written, as entry b shows.
  EXPECT_EQ(ReadFileOrEmpty(registry()), R"({
  "apps": [
    {
      "appId": "a",
      "localDbPath": "/a.sqlite",
      "sync": {
        "enabled": true,
        "host": "db.example",
        "port": 3306,
        "passwordEncrypted": "sealed",
        "mode": "daily"
      },
      "syncStatus": {
        "status": "success",
        "lastSyncAt": "2026-01-01T00:00:00Z"
      },
      "updatedAt": "2026-01-02T00:00:00Z"
    },
    {
      "appId": "b",
      "sync": {
        "enabled": false
      },
      "syncStatus": {}
    }
  ],
  "updatedAt": "2026-03-04T05:06:07Z"
})");
  auto back = loadDataBridgeLocalAppsPersisted(base_.path());
  ASSERT_TRUE(back);
  // Loading reverses the move and puts the password back on the entry.
  EXPECT_EQ(back->apps[0].passwordEncrypted, "sealed");
  EXPECT_EQ(back->apps[0].sync.mode, "daily");

  // A blank path keeps the old one; everything else is replaced; a blank id changes nothing.
  LocalAppEntry update;
  update.appId = " a ";
  update.sync.host = "other";
  // " a " matches a once trimmed, so the entry is updated in place and the list stays at two.
  upsertPersistedLocalApp(*back, update);
  ASSERT_EQ(back->apps.size(), 2u);
  EXPECT_EQ(back->apps[0].appId, "a");
  EXPECT_EQ(back->apps[0].localDbPath, "/a.sqlite");
  EXPECT_EQ(back->apps[0].sync.host, "other");
  // The update carried no password, and unlike the path it is not kept. A caller that wants to
  // keep it has to copy it into the update first.
  EXPECT_EQ(back->apps[0].passwordEncrypted, "");
  // Without an id there is nothing to match or to add, so the call is ignored.
  upsertPersistedLocalApp(*back, LocalAppEntry{});
  EXPECT_EQ(back->apps.size(), 2u);

  // Eight apps provisioned at once all end in the file.
  fs::remove(registry());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<Status> results(8, Ok());
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      AppSpec s;
      s.appId = "app" + std::to_string(i);
      s.extra = localDB();
      // Each call reads the shared registry, adds its app and writes it back. Unless these steps
      // are serialised between threads, two calls could start from the same content and the later
      // save would drop the other's entry.
      results[i] = prepareInstalledAppLocalDatabase(base_.path(), base_.Sub("apps/" + s.appId), manifestOf(s));
    });
  }
  // All threads are joined before the results are read, which also makes their writes visible
  // here.
  for (auto& t : threads) t.join();
  for (const auto& st : results) EXPECT_TRUE(st) << st.error().message();
  auto all = loadDataBridgeLocalAppsPersisted(base_.path());
  ASSERT_TRUE(all);
  // A lost update would show as a count below eight.
  EXPECT_EQ(all->apps.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string id = "app" + std::to_string(i);
    // Looked up by id, because the order of the entries depends on which thread came first.
    EXPECT_EQ(findPersistedLocalApp(all->apps, id).entry.localDbPath,
              home_.Sub("Documents/QuarnelData/" + id + "/" + id + ".sqlite"));
  }
  // A number is not converted to a text id: the whole load fails and the message names the field.
  WriteFileOrDie(registry(), R"({"apps": [{"appId": 1}]})");
  auto wrong = loadDataBridgeLocalAppsPersisted(base_.path());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "json: cannot unmarshal number into field apps.appId of type string");
}

}  // namespace
}  // namespace quarnel::data_bridge

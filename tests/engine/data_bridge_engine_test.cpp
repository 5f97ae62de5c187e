// The data bridge as the engine builds it on a fresh machine: the system database and the
// local bridge database read back with the sqlite3 tool, and the MySQL password sealed under
// the installation's sealing secret, opened by python3-cryptography, and kept when another
// secret can no longer open it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/sealed_secret.h"
#include "base/secret_store.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

std::string missingComponents() {
  if (!RunShell("command -v sqlite3 >/dev/null").ok()) return "sqlite3 is not installed";
  if (!RunShell("python3 -c 'import cryptography' 2>/dev/null").ok()) return "python3-cryptography is not installed";
  return "";
}

std::string sh(const std::string& line) { return RunShell(line).output; }

TEST(DataBridgeEngine, FreshStartSealedPasswordAndAnotherSecret) {
  REQUIRE_COMPONENT(missingComponents());
  TempDir home;
  ScopedEnv homeEnv("HOME", home.path());
  ScopedEnv xdg("XDG_DATA_HOME", home.Sub("xdg-a"));
  ScopedEnv perf("QUARNEL_PERF_DIAGNOSTICS", std::nullopt);
  const std::string base = home.Sub("base");
  const std::string systemDB = base + "/data_bridge/system.db";
  const std::string settings = base + "/data_bridge/settings.json";
  std::string sealed;
  {
    auto made = New(base, nullptr);
    ASSERT_TRUE(made) << made.error().text();
    Engine& e = **made;
    EXPECT_EQ(sh("sqlite3 '" + systemDB + "' \"SELECT count(*) FROM sqlite_master WHERE type='table'\""), "7\n");
    EXPECT_EQ(sh("sqlite3 '" + systemDB + "' \"SELECT count(*) FROM sqlite_master WHERE sql LIKE 'CREATE INDEX%'\""),
              "5\n");
    EXPECT_EQ(sh("sqlite3 '" + systemDB + "' 'PRAGMA journal_mode'"), "wal\n");
    struct stat st {};
    ASSERT_EQ(::stat(systemDB.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sh("sqlite3 '" + home.Sub("Documents/QuarnelData/bridge.sqlite") + "' 'PRAGMA user_version'"), "1\n");

    data_bridge::DataBridgeSettings s = e.DataBridge->GetSettings();
    s.sync.password = "mysql pw";
    ASSERT_TRUE(e.DataBridge->SaveSettings(s));
    sealed = json::parse(ReadFileOrEmpty(settings)).at("sync").at("passwordEncrypted").get<std::string>();
    ASSERT_TRUE(e.Close());
  }
  auto secret = SecretStore(home.Sub("xdg-a/quarnel/secret-store")).Get(kBridgeSealService, kBridgeSealAccount);
  ASSERT_TRUE(secret) << secret.error().text();
  auto opened = RunShell(
      "python3 -c 'import base64,hashlib,sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "k=hashlib.sha256(sys.argv[1].encode()+sys.argv[2].strip().encode()).digest()\n"
      "d=base64.b64decode(sys.argv[3],validate=True)\n"
      "sys.stdout.write(AESGCM(k).decrypt(d[:12],d[12:],None).decode())' "
      "quarnel-data-bridge-secret-1 '" + *secret + "' '" + sealed + "'");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.output, "mysql pw");

  // The same base with another sealing secret still starts and keeps the sealed text.
  ScopedEnv other("XDG_DATA_HOME", home.Sub("xdg-b"));
  const std::string before = json::parse(ReadFileOrEmpty(settings)).at("sync").at("passwordEncrypted");
  auto made = New(base, nullptr);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_FALSE((*made)->DataBridge->GetSettings().sync.passwordConfigured);
  EXPECT_EQ(json::parse(ReadFileOrEmpty(settings)).at("sync").at("passwordEncrypted"), before);
  EXPECT_EQ(before, sealed);
  EXPECT_TRUE((*made)->Close());
}

}  // namespace
}  // namespace quarnel::engine

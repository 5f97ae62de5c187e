// The desktop entries of the build: the Exec quoting, and the registration at start with
// temporary home, data and configuration folders, checked by desktop-file-validate and
// xdg-mime themselves.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/system/desktop_entries.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

TEST(DesktopEntries, ExecArguments) {
  struct {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/opt/quarnel/bin/quarnel", "/opt/quarnel/bin/quarnel"},
      {"/home/a b/quarnel", "\"/home/a b/quarnel\""},
      {"/x/100%/q", "/x/100%%/q"},
      {"/x/$HOME/q", "\"/x/\\\\$HOME/q\""},
      {"/x/a\"b", "\"/x/a\\\\\"b\""},
      {"/x/back\\slash", "\"/x/back\\\\\\\\slash\""},
      {"/x/`id`", "\"/x/\\\\`id\\\\`\""},
  };
  for (const auto& c : cases) {
    auto r = desktopExecArgument(c.arg);
    ASSERT_TRUE(r.has_value()) << c.arg;
    EXPECT_EQ(*r, c.want) << c.arg;
  }
  EXPECT_FALSE(desktopExecArgument("/x/new\nline").has_value());
}

class DesktopRegistrationTest : public ::testing::Test {
 protected:
  std::string apps() const { return tmp_.Sub("data/applications"); }
  std::string env() const {
    return "HOME='" + tmp_.Sub("home") + "' XDG_DATA_HOME='" + tmp_.Sub("data") + "' XDG_CONFIG_HOME='" +
           tmp_.Sub("config") + "' XDG_DATA_DIRS='" + tmp_.Sub("system") + "' ";
  }
  std::string handler() {
    return TrimSpace(RunShell(env() + "xdg-mime query default x-scheme-handler/quarnel").output);
  }

  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv data_{"XDG_DATA_HOME", tmp_.Sub("data")};
  ScopedEnv config_{"XDG_CONFIG_HOME", tmp_.Sub("config")};
  ScopedEnv dirs_{"XDG_DATA_DIRS", tmp_.Sub("system")};
  ScopedEnv skip_{kSkipDesktopRegistration, std::nullopt};
  const DesktopRegistration programs_{"/opt/Quarnel Build/quarnel", "/opt/Quarnel Build/quarnel-share"};
};

TEST_F(DesktopRegistrationTest, WritesValidEntriesAndBecomesTheLinkHandler) {
  auto r = registerDesktopEntries(programs_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->written, (std::vector<std::string>{apps() + "/quarnel.desktop", apps() + "/quarnel-share.desktop"}));
  for (const char* id : {"quarnel.desktop", "quarnel-share.desktop"}) {
    auto v = RunShell("desktop-file-validate '" + apps() + "/" + id + "' 2>&1");
    EXPECT_TRUE(v.ok() && v.output.empty()) << id << ": " << v.output;
  }
  EXPECT_NE(ReadFileOrEmpty(apps() + "/quarnel.desktop").find("Exec=\"/opt/Quarnel Build/quarnel\" %u\n"), std::string::npos);
  const std::string share = ReadFileOrEmpty(apps() + "/quarnel-share.desktop");
  EXPECT_NE(share.find("Exec=\"/opt/Quarnel Build/quarnel-share\" %F\n"), std::string::npos);
  EXPECT_NE(share.find("NoDisplay=true\n"), std::string::npos);
  EXPECT_NE(share.find("MimeType=application/zip;application/x-zip-compressed;\n"), std::string::npos);
  // The link handler is the program (through the entry's MimeType, or set as the default);
  // ZIP files never get it as their default.
  EXPECT_EQ(handler(), "quarnel.desktop");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("config/mimeapps.list")).find("application/zip"), std::string::npos);

  // A second start changes nothing.
  auto again = registerDesktopEntries(programs_);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->written.empty());
  EXPECT_FALSE(again->handlerSet);

  // Another build's paths replace this one's entries (they carry the marker).
  auto moved = registerDesktopEntries({"/usr/local/lib/quarnel/quarnel", ""});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->written, std::vector<std::string>{apps() + "/quarnel.desktop"});
}

TEST_F(DesktopRegistrationTest, TheUsersChoicesAndSystemEntriesAreLeftAlone) {
  // A handler the user chose, and an entry of the user's own without the marker.
  WriteFileOrDie(apps() + "/other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/quarnel;\n");
  ASSERT_TRUE(RunShell(env() + "xdg-mime default other.desktop x-scheme-handler/quarnel").ok());
  const std::string own = "[Desktop Entry]\nType=Application\nName=My Quarnel\nExec=/mine/quarnel %u\n";
  WriteFileOrDie(apps() + "/quarnel.desktop", own);
  // The share entry installed for the system.
  WriteFileOrDie(tmp_.Sub("system/applications/quarnel-share.desktop"), "[Desktop Entry]\nType=Application\nName=S\nExec=s\n");

  auto r = registerDesktopEntries(programs_);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->written.empty());
  EXPECT_FALSE(r->handlerSet);
  EXPECT_EQ(ReadFileOrEmpty(apps() + "/quarnel.desktop"), own);
  EXPECT_FALSE(fs::exists(apps() + "/quarnel-share.desktop"));
  EXPECT_EQ(handler(), "other.desktop");

  // A handler whose entry vanished gives way to the program.
  ASSERT_EQ(::unlink((apps() + "/other.desktop").c_str()), 0);
  ASSERT_EQ(::unlink((apps() + "/quarnel.desktop").c_str()), 0);
  auto fixed = registerDesktopEntries(programs_);
  ASSERT_TRUE(fixed.has_value()) << fixed.error().text();
  EXPECT_EQ(fixed->written, std::vector<std::string>{apps() + "/quarnel.desktop"});
  EXPECT_EQ(handler(), "quarnel.desktop");

  // Switched off, nothing is touched.
  ScopedEnv off(kSkipDesktopRegistration, "1");
  ASSERT_EQ(::unlink((apps() + "/quarnel.desktop").c_str()), 0);
  auto skipped = registerDesktopEntries(programs_);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->written.empty());
  EXPECT_FALSE(fs::exists(apps() + "/quarnel.desktop"));
}

}  // namespace
}  // namespace quarnel::app

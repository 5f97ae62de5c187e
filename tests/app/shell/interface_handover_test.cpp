// The interface's handover across an update and the address file, on a real runtime folder: the
// handover is read once and never left behind, only a private file of this user is believed,
// and the address file is private and removed only by the program that wrote it.
#include "app/shell/interface_handover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

unsigned modeOf(const std::string& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(InterfaceHandover, ReadOnceFromAPrivateFile) {
  TempDir tmp;
  const std::string dir = tmp.Sub("run");
  const std::string file = dir + "/update-handover.json";
  const std::string secret(64, 'c');
  ASSERT_TRUE(writeInterfaceHandover(dir, {41234, secret, true}));
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  auto taken = takeInterfaceHandover(dir);
  ASSERT_TRUE(taken) << taken.error().text();
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ((*taken)->port, 41234);
  EXPECT_EQ((*taken)->token, secret);
  EXPECT_TRUE((*taken)->headless);
  EXPECT_FALSE(fs::exists(file));
  auto again = takeInterfaceHandover(dir);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // Anything else at the name is refused, and removed all the same.
  struct Case {
    std::string name, content;
    unsigned mode;
  };
  const std::vector<Case> cases = {
      {"readable by others", R"({"port":41234,"token":")" + secret + R"("})", 0644},
      {"not JSON", "port=1", 0600},
      {"port 0", R"({"port":0,"token":")" + secret + R"("})", 0600},
      {"port beyond 65535", R"({"port":70000,"token":")" + secret + R"("})", 0600},
      {"a short secret", R"({"port":41234,"token":"abc"})", 0600},
      {"a secret in capitals", R"({"port":41234,"token":")" + std::string(64, 'C') + R"("})", 0600},
      {"no secret", R"({"port":41234})", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileOrDie(file, c.content);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto bad = takeInterfaceHandover(dir);
    EXPECT_FALSE(bad);
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  }
  // A link at the name is not followed.
  WriteFileOrDie(tmp.Sub("elsewhere.json"), R"({"port":41234,"token":")" + secret + R"("})");
  ASSERT_EQ(::chmod(tmp.Sub("elsewhere.json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.Sub("elsewhere.json").c_str(), file.c_str()), 0);
  EXPECT_FALSE(takeInterfaceHandover(dir));
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::exists(tmp.Sub("elsewhere.json")));

  // A runtime folder others may enter holds nothing of the secret.
  const std::string open = tmp.Sub("open");
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  EXPECT_FALSE(writeInterfaceHandover(open, {41234, secret, false}));
  EXPECT_FALSE(fs::exists(open + "/update-handover.json"));
}

TEST(InterfaceHandover, AddressFileIsPrivateAndRemovedByItsWriter) {
  TempDir tmp;
  const std::string dir = tmp.Sub("run");
  const std::string file = dir + "/interface-address";
  const std::string url = "http://127.0.0.1:41234/?token=" + std::string(64, 'd');
  ASSERT_TRUE(writeInterfaceAddress(dir, url));
  EXPECT_EQ(ReadFileOrEmpty(file), url + "\n");
  EXPECT_EQ(modeOf(file), 0600u);
  // Another program's address stays.
  removeInterfaceAddress(dir, "http://127.0.0.1:1/?token=x");
  EXPECT_TRUE(fs::exists(file));
  removeInterfaceAddress(dir, url);
  EXPECT_FALSE(fs::exists(file));
  // Nothing but the file itself is left in the folder.
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace quarnel::app

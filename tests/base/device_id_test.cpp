// The installation's device identifier: made once, kept private, the same for racing first
// callers, and "" for a damaged file (which is left as it is).
#include "base/device_id.h"

#include <sys/stat.h>

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "testlib/test_support.h"

namespace quarnel {
namespace {

using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// The mask keeps the set-id and sticky bits beside the permissions, so a stray one of them fails
// the comparison too. A failed stat leaves the zeroed struct, and the mode reads as 0.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DeviceID, MadeOncePrivateAndSharedByRacingCallers) {
  TempDir tmp;
  // Set before the threads start, so that they all look in the fresh folder, where no identifier
  // exists yet.
  ScopedEnv xdg("XDG_DATA_HOME", tmp.Sub("data"));
  std::vector<std::future<std::string>> calls;
  // launch::async forces real threads; with the default policy the calls might run one after
  // another inside get() and never race.
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [] { return installationDeviceID(); }));
  std::set<std::string> ids;
  for (auto& c : calls) ids.insert(c.get());
  // Equal identifiers collapse in the set, so one element means that the eight callers agreed.
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = *ids.begin();
  EXPECT_EQ(id.size(), 64u);
  // The identifier passes the hint check unchanged, so it is already 64 lowercase hex digits.
  EXPECT_EQ(resolveDeviceIDHint({id}), id);
  EXPECT_EQ(installationDeviceID(), id);
  EXPECT_EQ(modeOf(tmp.Sub("data/quarnel")), 0700u);
  EXPECT_EQ(modeOf(tmp.Sub("data/quarnel/device-id")), 0600u);

  quarnel::testing::WriteFileOrDie(tmp.Sub("data/quarnel/device-id"), "not an id");
  EXPECT_EQ(installationDeviceID(), "");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(tmp.Sub("data/quarnel/device-id")), "not an id");
}

TEST(DeviceID, HintTable) {
  const std::string upper(64, 'F');
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // The first candidate with exactly 64 hex digits wins, after trimming and lowering. Lengths 63
  // and 65 are passed over, and so is a 64-character text ending in "g", which lets the next
  // candidate win. With no usable candidate the result is "".
  for (const Case& c : std::vector<Case>{{{upper}, std::string(64, 'f')},
                                         {{" " + upper + "\n"}, std::string(64, 'f')},
                                         {{std::string(63, 'a'), std::string(65, 'a')}, ""},
                                         {{std::string(63, 'a') + "g", std::string(64, '0')}, std::string(64, '0')},
                                         {{}, ""}}) {
    EXPECT_EQ(resolveDeviceIDHint(c.in), c.want);
  }
}

}  // namespace
}  // namespace quarnel

// Instance records: normalisation rules, the AI context limit, SSH access levels, and the
// managed runtime folders and their sizes.
#include "connectors/connector_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "connectors/connector_manager.h"
#include "connectors/ssh_connector.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// An alias from the record or the argument comes before one derived from the id. Deriving drops
// the connector's prefix, so "ssh-prod" gives "prod", while a bare "ssh" gives "default" and a
// bare "notes" stays "notes". The display name falls back to the connection name or the alias; a
// stored one keeps even its spaces.
TEST(ConnectorInstance, NormalisationRules) {
  struct Case {
    const char* id;
    const char* connector;
    const char* alias;
    canvasConnectorPersistedInstance record;
    const char* wantAlias;
    const char* wantDisplay;
  } cases[] = {
      {" SSH ", "ssh", "", {}, "default", "default"},
      {"ssh-prod", "ssh", "", {}, "prod", "prod"},
      {"compute-gpu1", "compute", "", {}, "gpu1", "gpu1"},
      {"github", "github", "gh", {}, "gh", "gh"},
      {"notes", "", "", {.InstanceID = "Notes", .ConnectorID = " NOTES "}, "notes", "notes"},
      {"ssh-x", "ssh", "", {.Alias = " Mine ", .ConnectionName = "Box"}, "mine", "Box"},
      {"blender", "blender", "", {.DisplayName = " Keep "}, "blender", " Keep "},
  };
  for (const auto& c : cases) {
    auto r = normalizeCanvasConnectorInstance(c.id, c.connector, c.alias, c.record);
    EXPECT_EQ(r.Alias, c.wantAlias) << c.id;
    EXPECT_EQ(r.DisplayName, c.wantDisplay) << c.id;
  }
  auto r = normalizeCanvasConnectorInstance("a", "a", "", {.AIContext = "x"});
  // A record that has context but no revision yet starts at 1; a revision already counted, such as
  // 7, is left as it is.
  EXPECT_EQ(r.ContextRevision, 1u);
  EXPECT_EQ(normalizeCanvasConnectorInstance("a", "a", "", {.AIContext = "x", .ContextRevision = 7}).ContextRevision, 7u);

  // 16 KiB is 16 * 1024 = 16384 bytes, and the limit itself is still accepted. One byte more is
  // refused, not cut.
  EXPECT_TRUE(normalizeCanvasConnectorAIContext(std::string(16384, 'x')));
  EXPECT_EQ(normalizeCanvasConnectorAIContext(std::string(16385, 'x')).error().text(), "给 AI 的话不能超过 16 KiB");
}

TEST(ConnectorInstance, SSHAccessLevels) {
  EXPECT_EQ(normalizeCanvasSSHAccessLevel(" Full_Server_Access "), "full_server_access");
  EXPECT_EQ(normalizeCanvasSSHAccessLevel("file_management"), "file_management");
  EXPECT_EQ(normalizeCanvasSSHAccessLevel("application_management"), "application_management");
  EXPECT_EQ(normalizeCanvasSSHAccessLevel(""), "read_only");
  // Blank and unknown names both fall to the lowest level, so a misspelt setting cannot widen
  // access.
  EXPECT_EQ(normalizeCanvasSSHAccessLevel("root"), "read_only");
}

TEST(ConnectorInstance, RuntimeFoldersAndSizes) {
  TempDir dir;
  EXPECT_EQ(nativeRuntimeDirectory(dir.path(), " TTS "), dir.path() + "/runtime/tts/cosyvoice3-2512-r1");
  EXPECT_EQ(nativeRuntimeDirectory(dir.path(), "remotion"), dir.path() + "/runtime/remotion/4.0.523");
  // An empty path means that the connector has no managed runtime. That is also why "ssh" counts
  // as ready below while "tts", whose folder is absent, does not.
  EXPECT_EQ(nativeRuntimeDirectory(dir.path(), "ssh"), "");
  EXPECT_FALSE(nativeRuntimeReady(dir.path(), "tts"));
  EXPECT_FALSE(nativeRuntimeReady(dir.path(), "Remotion"));
  EXPECT_TRUE(nativeRuntimeReady(dir.path(), "ssh"));

  WriteFileOrDie(dir.Sub("r/a.bin"), std::string(1000, 'a'));
  WriteFileOrDie(dir.Sub("r/sub/b.bin"), std::string(24, 'b'));
  WriteFileOrDie(dir.Sub("outside.bin"), std::string(5000, 'c'));
  ASSERT_EQ(::symlink(dir.Sub("outside.bin").c_str(), dir.Sub("r/link").c_str()), 0);
  // 1000 + 24 = 1024: subfolders count, but the link adds neither its own size nor the 5000 bytes
  // it points to.
  EXPECT_EQ(canvasConnectorDirectorySize(dir.Sub("r")), 1024);
  // Blank and missing folders have size 0 and raise no error, so callers need no check beforehand.
  EXPECT_EQ(canvasConnectorDirectorySize("  "), 0);
  EXPECT_EQ(canvasConnectorDirectorySize(dir.Sub("missing")), 0);
}

}  // namespace
}  // namespace quarnel::connectors

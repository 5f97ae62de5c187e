// Creating and deleting instances through the one pair of operations that hands each request
// to the family owning the connector: compute servers, cloud model services and SSH hosts.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "management_fixture.h"

namespace quarnel::connectors {
namespace {

using testing::codeOf;
using testing::ManagerFixture;

// Stores the connector id exactly as given, so that the cases can pass spaces and capitals through
// to the code under test.
CanvasConnectorConfigRequest request(const std::string& alias, const std::string& connector = "") {
  CanvasConnectorConfigRequest r;
  r.Alias = alias;
  r.ConnectorID = connector;
  return r;
}

// The family is chosen from the connector argument, or from the request when the argument is
// blank. "COMPUTE " with alias "gpu1" is trimmed and folded to "compute" and becomes
// "compute-gpu1". All cases share one manager, because the refusals further down rely on the
// instances made first.
TEST(ConnectorInstances, CreateGoesToTheOwningFamily) {
  ManagerFixture f;
  auto& m = f.Make();
  struct Case {
    std::string connector;
    CanvasConnectorConfigRequest req;
    std::string wantInstance;  // "" when refused
  };
  const std::vector<Case> cases = {
      {"COMPUTE ", request("gpu1"), "compute-gpu1"},
      {"", request("main", " CloudModels"), "cloudmodels-main"},
      {"ssh", request("web", "compute"), "ssh-web"},  // the argument comes first
      {" ", request("box", "ssh"), "ssh-box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connector + "/" + c.req.ConnectorID);
    auto made = m.CreateConnectorInstance(c.connector, c.req);
    ASSERT_TRUE(made.status) << made.status.error().text();
    // The new instance has to appear in the returned snapshot and in the manager's own records,
    // which are separate views.
    EXPECT_NE(made.snapshot.find(c.wantInstance), nullptr);
    EXPECT_TRUE(m.instances().contains(c.wantInstance));
  }
  // A family's own refusal comes back unchanged, with the snapshot.
  auto again = m.CreateConnectorInstance("cloudmodels", request("main"));
  ASSERT_FALSE(again.status);
  EXPECT_EQ(again.status.error().text(), "云端服务别名已存在");
  EXPECT_NE(again.snapshot.find("cloudmodels-main"), nullptr);

  // Covers an unsupported connector named by the argument, one named by the request, and none
  // named at all. Each gets the same refusal.
  for (const auto& [connector, req] : std::vector<std::pair<std::string, CanvasConnectorConfigRequest>>{
           {"github", request("x")}, {"", request("x", "Remotion")}, {"", request("x")}}) {
    auto refused = m.CreateConnectorInstance(connector, req);
    ASSERT_FALSE(refused.status) << connector;
    EXPECT_EQ(refused.status.error().message(), "该 Connector 不支持多实例");
    EXPECT_EQ(codeOf(refused.status.error()), "CONNECTOR_INSTANCE_UNSUPPORTED");
    auto record = asCanvasConnectorError(refused.status.error());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->Recoverable);
    // The record names the connector that was looked up: "github" from the argument, "remotion"
    // folded from the request, and an empty id when both are blank.
    EXPECT_EQ(record->ConnectorID, connector.empty() ? ToLower(TrimSpace(req.ConnectorID)) : connector);
    // The snapshot that comes with a refusal still lists the instances created earlier in this
    // test.
    EXPECT_NE(refused.snapshot.find("compute-gpu1"), nullptr);
  }
}

TEST(ConnectorInstances, DeleteGoesToTheInstancesFamily) {
  ManagerFixture f;
  auto& m = f.Make();
  // Set up through each family's own create call, so a fault in the shared create operation cannot
  // show up here as a failed delete.
  ASSERT_TRUE(m.CreateComputeInstance(request("gpu1")).status);
  ASSERT_TRUE(m.CreateCloudInstance(request("main")).status);
  ASSERT_TRUE(m.CreateSSHInstance(request("web")).status);

  // The id reaches the family as passed: each family trims and folds it itself.
  for (const std::string id : {" Compute-GPU1", "cloudmodels-main", "SSH-WEB "}) {
    auto gone = m.DeleteConnectorInstance(id);
    ASSERT_TRUE(gone.status) << id << ": " << gone.status.error().text();
    // Snapshot and records are keyed by the folded id, so the test folds its own spelling before
    // looking. Searching for " Compute-GPU1" as written would find nothing and prove nothing.
    EXPECT_EQ(gone.snapshot.find(ToLower(TrimSpace(id))), nullptr);
    EXPECT_FALSE(m.instances().contains(ToLower(TrimSpace(id))));
  }
  // The families' own refusals: the logical and default instances stay.
  auto logical = m.DeleteConnectorInstance("cloudmodels");
  ASSERT_FALSE(logical.status);
  // The refusal alone is not enough; the logical instance must also still be in the records.
  EXPECT_TRUE(m.instances().contains("cloudmodels"));
  auto ssh = m.DeleteConnectorInstance("ssh");
  ASSERT_FALSE(ssh.status);
  EXPECT_EQ(ssh.status.error().message(), "SSH 默认实例不能删除");

  // The prefix of a known family does not help when no such instance is recorded: the answer is
  // not-found, and the snapshot still comes back filled.
  auto missing = m.DeleteConnectorInstance("compute-none");
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().message(), "未找到 Connector 实例");
  EXPECT_EQ(codeOf(missing.status.error()), "CONNECTOR_NOT_FOUND");
  EXPECT_FALSE(missing.snapshot.Items.empty());

  // An instance of a connector without several instances.
  std::string other;
  // Picks an id from the manager's own records instead of a fixed name. A record without a
  // ConnectorID is taken to be its own connector, and if several qualify the last one is used.
  for (const auto& [id, rec] : m.instances()) {
    const std::string connector = rec.ConnectorID.empty() ? id : rec.ConnectorID;
    if (connector != "compute" && connector != "cloudmodels" && connector != "ssh") other = id;
  }
  // Without a candidate, the call below would pass an empty id and test a different refusal.
  ASSERT_FALSE(other.empty());
  auto unsupported = m.DeleteConnectorInstance(other);
  ASSERT_FALSE(unsupported.status);
  EXPECT_EQ(unsupported.status.error().message(), "该 Connector 不支持删除实例");
  EXPECT_EQ(codeOf(unsupported.status.error()), "CONNECTOR_INSTANCE_UNSUPPORTED");
  auto record = asCanvasConnectorError(unsupported.status.error());
  ASSERT_TRUE(record);
  // The error carries the instance id that was passed in, and the instance is still recorded
  // afterwards.
  EXPECT_EQ(record->ConnectorID, other);
  EXPECT_TRUE(m.instances().contains(other));
}

}  // namespace
}  // namespace quarnel::connectors

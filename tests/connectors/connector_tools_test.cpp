// Connector tool lists: public names, normalisation and hash, and the paged listing of an
// MCP session.
#include "connectors/connector_tools.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/crypto.h"
#include "mcp/client.h"

namespace quarnel::connectors {
namespace {

// A public name is "cx_", the instance id, "__" and the tool name, where both parts are
// lowercased, other characters become "_" and underscores at the edges are trimmed. So "ssh-"
// gives "cx_ssh__x", and a tool name with no usable character leaves nothing after the "__". The
// alias makes no difference in these cases: "default" and "other" give the same name for ssh.
TEST(ConnectorTools, PublicNames) {
  struct Case {
    const char* id;
    const char* alias;
    const char* tool;
    const char* want;
  } cases[] = {
      {"github", "", "Search Repos", "cx_github__search_repos"},
      {"ssh", "default", "server.exec", "cx_ssh__server_exec"},
      {"ssh", "other", "server.exec", "cx_ssh__server_exec"},
      {"ssh-prod", "prod", "file.read", "cx_ssh_prod__file_read"},
      {"SSH-Build", "", "x", "cx_ssh_build__x"},
      {"ssh-", "", "x", "cx_ssh__x"},
      {"blender", "", "读取场景", "cx_blender__"},
      {"blender", "", "-_a_-", "cx_blender__a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasConnectorPublicToolNameForInstance(c.id, c.alias, c.tool), c.want) << c.tool;
  }
  // "cx_github__" is 11 characters: 85 more make 96 (kept), 86 more make 97 (cut).
  std::string t85(85, 'a'), t86(86, 'a');
  EXPECT_EQ(canvasConnectorPublicToolNameForInstance("github", "", t85), "cx_github__" + t85);
  std::string full = "cx_github__" + t86;
  std::string cut = canvasConnectorPublicToolNameForInstance("github", "", t86);
  EXPECT_EQ(cut.size(), 96u);
  // 79 characters, "_" and 16 hash digits make exactly 96. The hash is taken over the uncut name,
  // so long names that share their first 79 characters still come out different.
  EXPECT_EQ(cut, full.substr(0, 79) + "_" + SHA256Hex(full).substr(0, 16));

  auto map = canvasConnectorPublicToolMapForInstance("ssh-prod", "prod",
                                                     {json{{"name", "a.b"}}, json{{"name", "a_b"}}});
  // "a.b" and "a_b" both map to cx_ssh_prod__a_b, so the map has one entry and the later tool
  // wins.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map["cx_ssh_prod__a_b"], "a_b");
}

TEST(ConnectorTools, NormalisationAndHash) {
  json a = {{"name", " b "}, {"description", "B"}, {"inputSchema", "nope"}};
  json b = {{"name", "a"}, {"inputSchema", {{"type", "object"}, {"properties", json::object()}}},
            {"outputSchema", {{"type", "array"}}}};
  json dupe = {{"name", "a"}, {"description", "second"}};
  json blank = {{"name", "  "}};
  // Five entries go in and two come out, sorted by name: the blank name and the null are dropped,
  // and the second "a" loses to the first.
  auto list = normalizeCanvasConnectorTools({a, b, dupe, blank, json()});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "a");
  EXPECT_FALSE(list[0].contains("outputSchema"));
  // The duplicate had a description, so its absence proves that the first "a" was kept unmerged.
  EXPECT_FALSE(list[0].contains("description"));
  EXPECT_EQ(list[1]["name"], "b");
  // An inputSchema that is not an object is replaced by one that accepts arbitrary properties.
  EXPECT_EQ(list[1]["inputSchema"], json({{"type", "object"}, {"additionalProperties", true}}));

  std::string h1 = canvasConnectorToolManifestHash({a, b});
  EXPECT_EQ(h1.size(), 64u);
  // The order in which a server lists its tools must not change the hash, or an unchanged tool set
  // would look new.
  EXPECT_EQ(canvasConnectorToolManifestHash({b, a}), h1);
  json changed = a;
  changed["description"] = "B2";
  EXPECT_NE(canvasConnectorToolManifestHash({changed, b}), h1);
}

// A session that answers tools/list from a fixed list, `per_page` at a time, with optional
// failure on one page.
class PagedSession final : public mcp::ClientSession {
 public:
  // failPage counts from 0, so the default of -1 matches no page.
  PagedSession(int total, int perPage, int failPage = -1) : total_(total), perPage_(perPage), failPage_(failPage) {}
  const std::string& protocol_version() const override { return s_; }
  const json& server_info() const override { return j_; }
  const json& capabilities() const override { return j_; }
  const std::string& instructions() const override { return s_; }
  Result<mcp::ToolsPage> ListTools(const CancelToken&, const std::string& cursor) override {
    // Counted before the failure check, so a failing request is included in requests().
    int page = requests_++;
    if (page == failPage_) return Fail("page failed");
    int start = cursor.empty() ? 0 : std::stoi(cursor);
    mcp::ToolsPage out;
    for (int i = start; i < std::min(total_, start + perPage_); ++i) {
      // Names run backwards: with 250 tools the first is t0250, the next t0249. Sorted output
      // therefore proves that the lister sorts, and the zero padding makes text order match number
      // order.
      out.tools.push_back(json{{"name", fmt::format("t{:04d}", total_ - i)}});
    }
    // The cursor is the next start index as text. On the last page it stays empty, which ends the
    // listing.
    if (start + perPage_ < total_) out.next_cursor = std::to_string(start + perPage_);
    return out;
  }
  Result<json> CallTool(const CancelToken&, std::string_view, std::string_view) override { return json(); }
  Status Ping(const CancelToken&) override { return Ok(); }
  Status Close() override { return Ok(); }
  bool closed() const override { return false; }
  int requests() const { return requests_; }

 private:
  int total_, perPage_, failPage_;
  std::atomic<int> requests_{0};
  std::string s_;
  json j_;
};

TEST(ConnectorTools, ListingPagesStopsAtTheLimitAndFailsWhole) {
  EXPECT_EQ(listAllCanvasConnectorTools(CancelToken(), nullptr).error().text(), "MCP session 不可用");

  // 250 tools at two a page would take 125 requests. The listing stops after 100 and returns the
  // 200 tools it has as a success, not an error.
  PagedSession many(250, 2);
  auto got = listAllCanvasConnectorTools(CancelToken(), &many);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(many.requests(), 100);
  EXPECT_EQ(got->size(), 200u);
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const json& x, const json& y) { return x["name"] < y["name"]; }));

  // The third page fails after four tools have arrived; the caller gets the error and no partial
  // list.
  PagedSession failing(10, 2, 2);
  auto failed = listAllCanvasConnectorTools(CancelToken(), &failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "page failed");

  PagedSession few(5, 2);
  auto all = listAllCanvasConnectorTools(CancelToken(), &few);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  // Pages of 2, 2 and 1 tools.
  EXPECT_EQ(few.requests(), 3);
}

}  // namespace
}  // namespace quarnel::connectors

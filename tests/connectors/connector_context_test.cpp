// Context receipts: an instance with an AI context accepts only calls that present its
// current receipt, and the receipt of a call is found in the request's metadata. Project
// paths of connector calls stay inside the project with links resolved.
#include "connectors/connector_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "connectors/connector_error.h"
#include "connectors/connector_manager.h"
#include "mcp/tool.h"
#include "testlib/test_support.h"

namespace quarnel::connectors {
namespace {

using quarnel::testing::TempDir;

struct Manager {
  // Declared before the manager, so the folder is removed only after the manager has been
  // destroyed.
  TempDir dir;
  std::unique_ptr<canvasConnectorManager> m;
  Manager() {
    // No change callback is given, which the manager has to accept. The options are filled by
    // position, secrets folder first and platform facts second; the remaining ones keep their
    // defaults.
    auto made = newCanvasConnectorManager(dir.Sub("connectors"), nullptr,
                                          canvasConnectorManagerOptions{dir.Sub("secrets"),
                                                                        canvasConnectorPlatformFacts{
                                                                            "1.8.2", "linux", "amd64", "12", "glibc", "2.36"}});
    EXPECT_TRUE(made) << made.error().text();
    m = std::move(*made);
  }
};

TEST(ConnectorContext, ReceiptsFollowTheTextsRevisions) {
  Manager f;
  auto& m = *f.m;
  // Without AI context any receipt passes.
  for (const char* r : {"", "  ", "anything"}) EXPECT_TRUE(m.CheckContextReceipt("github", r)) << r;

  // The result tells a changed text (true) from an unchanged one (false), and an error equals
  // neither. The id is trimmed and lowered, so the text lands on "github".
  ASSERT_EQ(m.UpdateAIContext(" GitHub ", "只读仓库 acme/*"), true);
  auto first = m.contextDetails("github");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ContextRevision, 1u);
  EXPECT_TRUE(HasPrefix(first->ContextReceipt, "connector-context-"));
  // The prefix has 18 characters, so a receipt is 50 characters long.
  EXPECT_EQ(first->ContextReceipt.size(), std::string("connector-context-").size() + 32);
  // Blanks around a presented receipt are ignored.
  EXPECT_TRUE(m.CheckContextReceipt("github", " " + first->ContextReceipt + " "));

  // The same text keeps revision and receipt.
  ASSERT_EQ(m.UpdateAIContext("github", "只读仓库 acme/*"), false);
  EXPECT_EQ(m.contextDetails("github")->ContextReceipt, first->ContextReceipt);

  // A new text voids the old receipt; the failure tells the current one.
  ASSERT_EQ(m.UpdateAIContext("github", "可写 acme/site"), true);
  auto second = m.contextDetails("github");
  EXPECT_EQ(second->ContextRevision, 2u);
  EXPECT_NE(second->ContextReceipt, first->ContextReceipt);
  struct Case {
    std::string receipt;
    std::string code;
    std::string message;
  };
  // A blank receipt means the context was never read, an outdated one that it has changed since;
  // the two get different codes so a caller can tell them apart.
  for (const auto& c : std::vector<Case>{
           {"", "CONNECTOR_CONTEXT_REQUIRED", "调用 Connector 前必须先读取最新的“给 AI 的话”"},
           {"  ", "CONNECTOR_CONTEXT_REQUIRED", "调用 Connector 前必须先读取最新的“给 AI 的话”"},
           {first->ContextReceipt, "CONNECTOR_CONTEXT_STALE", "Connector 上下文已更新，请先重新读取上下文"}}) {
    auto st = m.CheckContextReceipt("github", c.receipt);
    ASSERT_FALSE(st);
    // Recovers the structured record from the general error, which is where the details are found.
    auto rec = asCanvasConnectorError(st.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, c.code);
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_TRUE(rec->Recoverable);
    EXPECT_EQ(rec->ConnectorID, "github");
    EXPECT_EQ(rec->Details["context"], "可写 acme/site");
    EXPECT_EQ(rec->Details["aiContext"], "可写 acme/site");
    EXPECT_EQ(rec->Details["contextRevision"], 2);
    // The failure hands over the current text and receipt together, so the caller can retry
    // without a separate lookup.
    EXPECT_EQ(rec->Details["contextReceipt"], second->ContextReceipt);
    EXPECT_EQ(rec->Details["contextUpdatedAt"], second->ContextUpdatedAt);
    // Tells the caller how to present the receipt. The metaKey is the one that wins in the
    // metadata search tested below.
    EXPECT_EQ(rec->Details["contextReceiptTransport"],
              (json{{"sameSession", true}, {"metaKey", "quarnel.contextReceipt"}, {"confirmTool", "confirm_connector_context"}}));
  }

  // Clearing is a change too; then every receipt passes again.
  ASSERT_EQ(m.UpdateAIContext("github", ""), true);
  EXPECT_EQ(m.contextDetails("github")->ContextRevision, 3u);
  // This receipt belongs to an older revision, yet it passes, because without a text there is
  // nothing to have read.
  EXPECT_TRUE(m.CheckContextReceipt("github", second->ContextReceipt));

  // The limit counts bytes; the state file keeps the text.
  EXPECT_TRUE(m.UpdateAIContext("github", std::string(16384, 'a')));
  // The last letter takes two bytes in UTF-8, so the text has 16384 characters but 16385 bytes,
  // one more than the limit of 16 * 1024.
  auto over = m.UpdateAIContext("github", std::string(16383, 'a') + "é");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "给 AI 的话不能超过 16 KiB");
  auto unknown = m.UpdateAIContext("nope", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), "CONNECTOR_NOT_FOUND");
  EXPECT_EQ(m.CheckContextReceipt("nope", "").error().code(), "CONNECTOR_NOT_FOUND");
  auto state = ParseJSON(quarnel::testing::ReadFileOrEmpty(f.dir.Sub("connectors/state.json")));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["instances"]["github"]["aiContext"], std::string(16384, 'a'));
  // Revisions count accepted changes: first text, second text, clearing and the long text make 4.
  // The repeated text and the refused one add nothing.
  EXPECT_EQ((*state)["instances"]["github"]["contextRevision"], 4);

  EXPECT_FALSE(m.RequiresProject("github"));
  // An unknown id is answered with false and not with an error.
  EXPECT_FALSE(m.RequiresProject("nope"));
}

TEST(ConnectorContext, MetadataSearchOrder) {
  struct Case {
    json meta;
    std::string want;
  };
  // Each row removes or spoils the previous winner to reveal the next place searched. Single
  // receipts at the top level come first, then the nested objects, where a single receipt wins
  // over a map keyed by connector, and last the top-level maps. The letters a to n follow that
  // order.
  const std::vector<Case> cases = {
      {nullptr, ""},
      {json::object(), ""},
      {{{"contextReceipt", "d"}, {"connectorContextReceipt", "c"}, {"quarnelContextReceipt", "b"}, {"quarnel.contextReceipt", " a "}}, "a"},
      {{{"contextReceipt", "d"}, {"connectorContextReceipt", "c"}, {"quarnelContextReceipt", "b"}}, "b"},
      {{{"contextReceipt", "d"}, {"connectorContextReceipt", "c"}}, "c"},
      {{{"contextReceipt", "d"}, {"quarnel", {{"contextReceipt", "g"}}}}, "d"},
      // Non-texts and blank texts are passed over.
      {{{"quarnel.contextReceipt", 7}, {"contextReceipt", "  "}, {"quarnel", {{"contextReceipt", "g"}}}}, "g"},
      {{{"quarnel", {{"connectorContextReceipt", "h"}, {"contextReceipts", {{"github", "i"}}}}}}, "h"},
      {{{"quarnel", {{"contextReceipts", {{"github", "i"}}}, {"connectorContextReceipts", {{"github", "j"}}}}}}, "i"},
      {{{"quarnel", {{"contextReceipts", {{"other", "x"}}}, {"connectorContextReceipts", {{"github", "j"}}}}}}, "j"},
      {{{"quarnel", "text"}, {"quarNel", {{"contextReceipt", "k"}}}}, "k"},
      {{{"quarNel", json::array({"x"})}, {"connectorContext", {{"contextReceipts", {{"github", "l"}}}}}}, "l"},
      {{{"quarnel", {{"contextReceipts", {{"github", 5}}}}}, {"contextReceipts", {{"github", "m"}}}}, "m"},
      {{{"contextReceipts", "x"}, {"connectorContextReceipts", {{"github", "n"}}}}, "n"},
      {{{"contextReceipts", {{"GitHub", "upper"}}}}, ""},
  };
  for (const auto& c : cases) {
    mcp::ToolCallContext req;
    req.meta = c.meta;
    // The connector id is normalised before the lookup, but the keys in the metadata are not: "
    // GITHUB " finds "github", while the last row's "GitHub" key is not matched.
    EXPECT_EQ(canvasConnectorContextReceiptFromMCPMeta(&req, " GITHUB "), c.want) << c.meta.dump();
  }
  EXPECT_EQ(canvasConnectorContextReceiptFromMCPMeta(nullptr, "github"), "");

  mcp::ToolCallContext req;
  EXPECT_EQ(canvasMCPConnectorSessionKey(&req), "");
  req.session_id = " abc ";
  // The session id is trimmed; a missing request or an unset id gives an empty key.
  EXPECT_EQ(canvasMCPConnectorSessionKey(&req), "abc");
  EXPECT_EQ(canvasMCPConnectorSessionKey(nullptr), "");
}

TEST(ConnectorContext, CarriedValues) {
  canvasConnectorCallContext ctx;
  auto with = withCanvasConnectorContextReceipt(ctx, "  r1 ");
  EXPECT_EQ(canvasConnectorContextReceiptFrom(with), "r1");
  EXPECT_EQ(canvasConnectorContextReceiptFrom(ctx), "");  // a copy was changed

  auto none = canvasConnectorToolCallContextFrom(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "CANVAS_PROJECT_REQUIRED");
  EXPECT_EQ(none.error().message(), "当前没有打开的 Canvas 项目");
  // A root made only of blanks counts as no open project, even though the canvas and project ids
  // are present.
  auto blankRoot = withCanvasConnectorToolCallContext(ctx, {"c1", "p1", "", "  "});
  EXPECT_FALSE(canvasConnectorToolCallContextFrom(blankRoot));
  auto project = withCanvasConnectorToolCallContext(ctx, {"c1", "p1", "", "/srv/p"});
  auto got = canvasConnectorToolCallContextFrom(project);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ProjectRoot, "/srv/p");
  // The project's folder is left out of the JSON, so the local path does not travel with it.
  EXPECT_EQ(canvasConnectorToolCallContextToJSON(*got).dump(), R"({"canvasId":"c1","projectId":"p1"})");
}

TEST(ConnectorContext, ProjectPaths) {
  TempDir dir;
  const std::string root = dir.Sub("project");
  const std::string outside = dir.Sub("outside");
  ASSERT_TRUE(MkdirAll(root + "/sub", 0755));
  ASSERT_TRUE(MkdirAll(outside, 0755));
  // A link that lies inside the project but leads out of it; a check on the path's text alone
  // would accept it.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
  // The blanks and the trailing slash must be removed, since the expected absolute paths are built
  // from the plain root.
  CanvasConnectorToolCallContext project{"c1", "p1", "P", " " + root + "/ "};

  struct Case {
    std::string path;
    // Whether the path may name the project folder itself, as an empty path or a dot does.
    bool allowDot;
    std::string wantRel;  // "" when it fails
    std::string wantMessage;
  };
  const std::string relative = "必须使用当前 Canvas 内的相对路径";
  // Paths are cleaned before they are judged: "sub/../x" becomes "x" and passes, while "../x"
  // still climbs out. Permitting the dot does not permit "..". For "out/file" the link is caught
  // although the file does not exist.
  for (const auto& c : std::vector<Case>{
           {"sub/../x", false, "x", ""},
           {"./sub/file.txt", false, "sub/file.txt", ""},
           {"../x", false, "", relative},
           {"/x", false, "", relative},
           {"", false, "", relative},
           {".", false, "", relative},
           {"..", true, "", relative},
           {"", true, ".", ""},
           {" . ", true, ".", ""},
           {"out/file", false, "", "项目路径包含越界符号链接"},
           {"out", true, "", "项目路径包含越界符号链接"},
       }) {
    auto r = canvasConnectorProjectPath(project, c.allowDot, c.path);
    if (!c.wantRel.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(r->relativePath, c.wantRel);
      // The folder itself is returned as the plain root, without "/." at its end.
      EXPECT_EQ(r->absolutePath, c.wantRel == "." ? root : root + "/" + c.wantRel);
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    auto rec = asCanvasConnectorError(r.error());
    ASSERT_TRUE(rec) << c.path;
    EXPECT_EQ(rec->Code, "INVALID_PROJECT_PATH") << c.path;
    EXPECT_EQ(rec->Message, c.wantMessage) << c.path;
    EXPECT_FALSE(rec->Recoverable);
    EXPECT_EQ(rec->ConnectorID, "");
    EXPECT_TRUE(rec->Cause) << c.path;
  }
  // The file system root is no more acceptable as a project than a blank one, and a doubled slash
  // does not get around that. The valid path "x" makes sure that the root is what fails.
  for (const char* badRoot : {"", "  ", "/", "//"}) {
    auto r = canvasConnectorProjectPath({"c1", "p1", "", badRoot}, true, "x");
    ASSERT_FALSE(r) << badRoot;
    EXPECT_EQ(r.error().code(), "CANVAS_PROJECT_REQUIRED");
    EXPECT_EQ(r.error().message(), "当前 Canvas 没有可写的项目工作区");
    EXPECT_TRUE(r.error().retryable());
  }
}

TEST(ConnectorContext, WorkspaceRootsOfLocalAgents) {
  TempDir dir;
  const std::string folder = dir.Sub("work");
  ASSERT_TRUE(MkdirAll(folder, 0755));
  quarnel::testing::WriteFileOrDie(dir.Sub("file"), "x");
  ASSERT_EQ(::symlink(folder.c_str(), dir.Sub("link").c_str()), 0);
  // The path looks like an ordinary folder, so it is refused only if links are resolved before the
  // comparison with the root.
  ASSERT_EQ(::symlink("/", dir.Sub("rootlink").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;       // the result, or the start of the message
    bool ok;
  };
  // The last case passes with blanks, a trailing slash and a link, and must return the real
  // folder. The expected value is resolved too, because the temporary folder may itself lie behind
  // a link.
  for (const auto& c : std::vector<Case>{
           {"", "workspaceRoot 不能为空", false},
           {"rel/dir", "workspaceRoot 必须是绝对路径", false},
           {dir.Sub("missing"), "workspaceRoot 不存在: stat ", false},
           {dir.Sub("file"), "workspaceRoot 必须是目录", false},
           {"/", "拒绝使用文件系统根目录作为 workspaceRoot", false},
           {dir.Sub("rootlink"), "拒绝使用文件系统根目录作为 workspaceRoot", false},
           {" " + dir.Sub("link") + "/ ", *path::EvalSymlinks(folder), true},
       }) {
    auto r = validateExternalConnectorWorkspaceRoot(c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    // Only the start is compared, as the message for a missing folder continues with details after
    // "stat ".
    EXPECT_TRUE(HasPrefix(r.error().message(), c.want)) << c.path << ": " << r.error().message();
  }
  auto missing = validateExternalConnectorWorkspaceRoot(dir.Sub("missing"));
  // The system error is kept as the cause, so callers can recognise a missing folder without
  // reading the message.
  ASSERT_TRUE(missing.error().cause());
  EXPECT_TRUE(missing.error().cause()->IsNotExist());
}

}  // namespace
}  // namespace quarnel::connectors

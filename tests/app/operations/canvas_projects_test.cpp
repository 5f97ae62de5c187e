// The interface's Canvas operations for proposals, annotations, Markdown images, the QNAPP
// starter and directory migration, through the operation table on a real engine.
#include <gtest/gtest.h>

#include <atomic>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "base/encoding.h"
#include "base/paths.h"
#include "engine/engine.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;

// One engine serves the whole test, and `made` counts how often the factory builds it. Refused
// calls come first while the count must still be 0, then the successful ones, which all share the
// engine made once.
TEST(AppCanvasProjects, OperationsForwardToTheCanvas) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.Sub("home"));
  std::atomic<int> made{0};
  auto app = NewApp("", {}, AppOptions{realEngineAt(tmp.Sub("base"), &made)});
  OperationTable ops = app->Bindings();

  // Argument checks come before the engine is made.
  struct Bad {
    const char* op;
    json args;
    const char* want;
  } bad[] = {
      {"CanvasDecideProposal", json::array({"canvas-patch-1"}), "CanvasDecideProposal: argument 1 must be an object, got string"},
      {"CanvasUpsertAnnotation", json::array(), "CanvasUpsertAnnotation: expected 1 argument, got 0"},
      {"CanvasSaveMarkdownAsset", json::array({nullptr}), "CanvasSaveMarkdownAsset: argument 1 must be an object, got null"},
      {"CanvasCreateQNAppProject", json::array({"en"}), "CanvasCreateQNAppProject: expected 0 arguments, got 1"},
      {"CanvasMigrateProjectDirectory", json::array({"a", "/b", 3}),
       "CanvasMigrateProjectDirectory: argument 3 must be a string, got number"},
  };
  for (const auto& b : bad) {
    auto r = ops[b.op](b.args);
    ASSERT_FALSE(r) << b.op;
    EXPECT_EQ(r.error().text(), b.want);
  }
  // The five refused calls above must not have built an engine, so shape errors cost nothing and
  // need no working engine.
  EXPECT_EQ(made.load(), 0);

  ASSERT_TRUE(ops["SyncLocale"](json::array({"en-GB"})));
  auto created = ops["CanvasCreateQNAppProject"](json::array());
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ((*created)["projectType"], "qnapp");
  EXPECT_EQ((*created)["name"], "New QNAPP Canvas");
  const std::string id = (*created)["id"];

  // The 8 bytes of the PNG signature and 16 zero bytes, 24 in all. It is no complete image, yet
  // the operation accepts it and picks the .png name.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  auto asset = ops["CanvasSaveMarkdownAsset"](
      json::array({json{{"canvasId", id}, {"documentPath", "notes/a.md"}, {"base64", Base64Encode(png)}}}));
  ASSERT_TRUE(asset) << asset.error().text();
  EXPECT_EQ((*asset)["path"], "files/img-00001.png");
  // The link is relative to the document's own folder: from notes/a.md it climbs one level to
  // reach files/.
  EXPECT_EQ((*asset)["markdownPath"], "../files/img-00001.png");

  // These two requests have the right shape, so they reach the engine, and its refusal must come
  // back word for word.
  auto decided = ops["CanvasDecideProposal"](json::array({json{{"proposalId", "canvas-patch-x"}, {"decision", "approve"}}}));
  ASSERT_FALSE(decided);
  EXPECT_EQ(decided.error().text(), "未找到对应的待处理提案");
  auto annotated = ops["CanvasUpsertAnnotation"](json::array({json{{"item", json{{"id", 1}, {"type", "rect"}}}}}));
  ASSERT_FALSE(annotated);
  EXPECT_EQ(annotated.error().text(), "当前画布不是图片画布");

  ASSERT_TRUE(MkdirAll(tmp.Sub("chosen"), 0755));
  auto moved = ops["CanvasMigrateProjectDirectory"](json::array({id, tmp.Sub("chosen"), "My App"}));
  ASSERT_TRUE(moved) << moved.error().text();
  // The third argument becomes a new folder below the chosen one; the project does not take over
  // the chosen folder itself.
  EXPECT_EQ((*moved)["project"]["rootPath"], tmp.Sub("chosen") + "/My App");
  EXPECT_FALSE(moved->contains("warning"));
  EXPECT_EQ(made.load(), 1);
  app->shutdown();
}

}  // namespace
}  // namespace quarnel::app

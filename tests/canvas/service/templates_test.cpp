/*
 * Pins down the defaults a new canvas starts from: the locale chosen from a list of candidates,
 * the project name, the starter page and the workspace state. The first two are checked through
 * tables of inputs. The workspace check builds on the starter page, since the state's index.html
 * must equal the page of the same locale.
 */
#include "canvas/service/templates.h"

#include <gtest/gtest.h>

namespace quarnel::canvas {
namespace {

TEST(CanvasTemplates, LocaleFromCandidates) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // The first candidate that is English or Chinese decides, whatever its region: fr-FR is skipped
  // and en-GB gives en-US, but zh-TW wins over a later en-US. With no match the result is zh-CN.
  const Case cases[] = {
      {{"fr-FR", "en-GB"}, "en-US"},
      {{"zh-TW", "en-US"}, "zh-CN"},
      {{}, "zh-CN"},
      {{" EN "}, "en-US"},
      {{"de", "ja"}, "zh-CN"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCanvasTemplateLocale(c.in), c.want);
}

TEST(CanvasTemplates, DefaultProjectNames) {
  struct Case {
    std::string type, locale, want;
  };
  // Blanks and letter case in the type are ignored, react shares the HTML name, and a locale that
  // is not English gets the Chinese name.
  const Case cases[] = {
      {" QNAPP ", "en", "New QNAPP Canvas"},
      {"react", "", "新建HTML画布"},
      {"blank", "en-US", "New Blank Project"},
      {"Image", "zh-CN", "新建图片画布"},
      {"markdown", "en", "New Markdown Canvas"},
      {"markdown", "fr", "新建Markdown画布"},
      {"html", "en", "New HTML Canvas"},
      {"qnapp", "", "新建QNAPP画布"},
      {"blank", "", "新建空白项目"},
  };
  for (const Case& c : cases) EXPECT_EQ(canvasDefaultProjectName(c.type, c.locale), c.want) << c.type;
}

TEST(CanvasTemplates, StarterPagesAndWorkspace) {
  const std::string en = canvasStarterPageHTML("en-US");
  const std::string zh = canvasStarterPageHTML("zh-CN");
  // Sizes count bytes, so a change to the page text usually needs new numbers here.
  EXPECT_EQ(en.size(), 406u);
  EXPECT_EQ(zh.size(), 401u);
  EXPECT_EQ(en.back(), '\n');
  EXPECT_NE(en.find("My HTML Canvas"), std::string::npos);
  EXPECT_NE(en.find("Preview, edit, and ask AI to improve this canvas."), std::string::npos);
  EXPECT_NE(zh.find("我的HTML画布"), std::string::npos);
  EXPECT_NE(zh.find("这里可以预览、修改，也可以让 AI 帮你优化。"), std::string::npos);
  EXPECT_EQ(en.find("<head"), std::string::npos);

  CanvasWorkspaceState a = defaultCanvasWorkspaceStateForLocale("en");
  CanvasWorkspaceState b = defaultCanvasWorkspaceStateForLocale("en");
  EXPECT_EQ(a.tab, "image");
  EXPECT_EQ(a.htmlFile, "index.html");
  EXPECT_EQ(a.html.at("index.html"), en);
  EXPECT_TRUE(a.react.empty());
  EXPECT_EQ(a.pm.resultMode, "image");
  EXPECT_EQ(a.pm.tool, "rect");
  EXPECT_EQ(a.pm.z, 1);
  EXPECT_EQ(a.pm.w, 900);
  EXPECT_EQ(a.pm.h, 520);
  EXPECT_EQ(a.pm.next, 1);
  EXPECT_TRUE(a.pm.imageSettings.removeBg);
  EXPECT_EQ(a.pm.imageSettings.depth, "standard");
  EXPECT_EQ(a.pm.imageSettings.smooth, 5);
  EXPECT_EQ(a.markdownSplitRatio, 0);

  // Changes to one state must not show in another built from the same defaults.
  a.html["other.html"] = "x";
  a.dirty.html["index.html"] = true;
  EXPECT_EQ(b.html.size(), 1u);
  EXPECT_TRUE(b.dirty.html.empty());
  EXPECT_EQ(defaultCanvasWorkspaceStateForLocale("").html.at("index.html"), zh);
}

}  // namespace
}  // namespace quarnel::canvas

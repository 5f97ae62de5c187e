// The interface's public-URL check operations through the operation table on a real engine:
// argument shapes, the refusal of another client kind, and a failed check that is saved.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/support/app_fixture.h"
#include "base/json.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using quarnel::testing::ScopedEnv;

class AppCanvasVerifyTest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    // The local MCP server stays off, so that no check starts it on the fixed default port.
    writeCanvasStateMCPOff(base());
    makeApp();
  }

  ScopedEnv home_{"HOME", tmp_.Sub("home")};
};

TEST_F(AppCanvasVerifyTest, ChecksAreForwardedAndTheirFailuresSaved) {
  auto shape = call("CanvasVerifyMCPConfig", json::array({"x"}));
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().text(), "CanvasVerifyMCPConfig: argument 1 must be an object, got string");

  auto chatgpt = call("CanvasVerifyCustomMCPClient",
                      json::array({json{{"clientKind", "chatgpt"}, {"publicUrl", "https://h.example/mcp"}}}));
  ASSERT_FALSE(chatgpt);
  EXPECT_EQ(chatgpt.error().text(), "自定义 MCP ChatGPT 请继续使用现有验证方式");

  auto blank = call("CanvasVerifyCustomMCPClient", json::array({json{{"clientKind", "Gemini"}}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "Gemini Server URL 不能为空");

  // Refused before any request; the outcome is in the settings the interface reads next.
  auto http = call("CanvasVerifyMCPConfig", json::array({json{{"publicUrl", "http://203.0.113.10"}}}));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().text(), "公网 URL 必须使用 HTTPS");
  auto config = call("CanvasGetMCPConfig", json::array());
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ((*config)["publicUrl"], "http://203.0.113.10/mcp");
  EXPECT_EQ((*config)["publicLastError"], "公网 URL 必须使用 HTTPS");
  EXPECT_EQ((*config)["publicVerified"], false);
  EXPECT_EQ((*config)["customGeminiPublicLastError"], "Gemini Server URL 不能为空");
}

}  // namespace
}  // namespace quarnel::app

// Vision calls and media inputs: app resources, files of the base directory, data URLs, and
// what is refused before any request leaves.
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "bridge_fixture.h"

namespace quarnel::ai_bridge::testing {
namespace {

using ::quarnel::testing::WriteFileOrDie;

// Checks how the images of a vision request are resolved and sent. App resources, files under the
// base directory and data URLs end up as data URLs in the request body, in the caller's order.
// Inputs outside those places, of the wrong kind or too large must fail before the provider is
// contacted, yet still leave a usage line. The size limit is tested directly on
// resolveAIMediaInputs, at its exact edge.
AIMediaInput in(const std::string& type, const std::string& path) { return {type, path}; }

TEST_F(ProviderTest, VisionSendsTextThenImagesAndJoinsListReplies) {
  const std::string id = AllowedSession();
  WriteFileOrDie(base.Sub("apps/demo.app/icons/a.png"), tinyPNG());
  WriteFileOrDie(base.Sub("staging/shot.png"), tinyPNG());
  // The reply's content is a list: "a" and "b" are joined, even though the second has no type, and
  // the part without text adds nothing. The result is "ab".
  fake.Script(json::parse(
      R"([{"json": {"choices": [{"message": {"content": [{"type": "text", "text": "a"}, {"type": "x"}, {"text": "b"}]}}]}}])"));
  VisionAnalyzeRequest r;
  r.prompt = " what ";
  // The first two entries name the same app file, as a bare path and as an asset with a leading
  // slash; the third is an absolute path under the base directory. The blank entry is skipped.
  r.images = {in("", "icons/a.png"), in("qnapp-asset", "/icons/a.png"), in("", base.Sub("staging/shot.png")),
              in("", " "), in("", "data:text/plain;base64,aGk=")};
  r.maxTokens = 10;
  auto got = bridge->VisionAnalyze(CancelToken(), id, r);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->text, "ab");

  json body = json::parse(fake.Requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["model"], "v1");
  EXPECT_EQ(body["max_tokens"], 10);
  // A field the caller did not set is left out rather than sent as a default.
  EXPECT_FALSE(body.contains("temperature"));
  const json& parts = body["messages"][0]["content"];
  // One text part and four images: five inputs went in and the blank one was dropped.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], (json{{"type", "text"}, {"text", "what"}}));
  const std::string png = "data:image/png;base64," + Base64Encode(tinyPNG());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(parts[i]["image_url"]["url"], png) << i;
  // A data URL is passed on as it came; here it is not even an image.
  EXPECT_EQ(parts[4]["image_url"]["url"], "data:text/plain;base64,aGk=");

  auto logs = bridge->ListUsageLogs(1);
  ASSERT_TRUE(logs);
  EXPECT_EQ((*logs)[0].feature, "ai.vision.analyze");
  EXPECT_EQ((*logs)[0].provider, "fake-vision");
  // The count is of the prompt as given, " what " with its spaces, although the four letters
  // "what" are sent. The output "ab" counts 2.
  EXPECT_EQ((*logs)[0].inputChars, 6);
  EXPECT_EQ((*logs)[0].outputChars, 2);

  // A blank reply is a failure; a request without images sends the text part alone.
  fake.Script(json::parse(R"([{"json": {"choices": [{"message": {"content": " "}}]}}])"));
  // An empty request is still sent, with a default prompt in place of the missing one. It fails
  // only because the reply is blank.
  auto blank = bridge->VisionAnalyze(CancelToken(), id, VisionAnalyzeRequest{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "AI 服务未返回文本");
  body = json::parse(fake.Requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], json::parse(R"([{"type":"text","text":"请分析这些图片。"}])"));
}

// Each case must fail while the input is being resolved. The provider's request list stays empty
// throughout the loop, which is checked once after it.
TEST_F(ProviderTest, MediaInputsRefusedBeforeAnyRequest) {
  const std::string id = AllowedSession();
  // Lies in the `store` directory rather than `base`. It is a valid PNG, so only its location can
  // be the reason for a refusal.
  const std::string outside = store.Sub("outside.png");
  WriteFileOrDie(outside, tinyPNG());
  WriteFileOrDie(base.Sub("apps/demo.app/x.png"), "just text, not an image");
  // mkdir makes one level at a time, so the parent has to come first.
  ASSERT_EQ(::mkdir(base.Sub("app_data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(base.Sub("app_data/demo.app").c_str(), 0755), 0);
  // Both links lie inside permitted folders but lead to the outside file. Their refusal shows that
  // the target's real location counts, not the path as written.
  ASSERT_EQ(::symlink(outside.c_str(), base.Sub("app_data/demo.app/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), base.Sub("apps/demo.app/link.png").c_str()), 0);
  WriteFileOrDie(base.Sub("apps/other.app/shared.png"), tinyPNG());

  struct Case {
    AIMediaInput input;
    std::string code, message;
  };
  // The type "file" is refused even with a relative path that would suit an app resource. A
  // directory is refused as not being an image. The data URL's 28 MiB of base64 decode to 28 * 3/4
  // = 21 MiB, above the default limit of 20 MiB. The path that climbs out with ".." is the one
  // case with an empty code.
  const std::vector<Case> cases = {
      {in("", "../x.png"), "", "路径越界"},
      {in("file", "icons/a.png"), "AI_PERMISSION_DENIED", "媒体路径必须来自应用资源或 Quarnel 暂存文件"},
      {in("", outside), "AI_PERMISSION_DENIED", "媒体路径不在 Quarnel 管理目录内"},
      {in("", base.Sub("app_data/demo.app/link.png")), "AI_PERMISSION_DENIED", "媒体路径不在 Quarnel 管理目录内"},
      {in("", "link.png"), "AI_PERMISSION_DENIED", "媒体路径不在 Quarnel 管理目录内"},
      {in("", "x.png"), "AI_PAYLOAD_TOO_LARGE", "当前仅支持图片输入"},
      {in("", base.Sub("apps/demo.app")), "AI_PAYLOAD_TOO_LARGE", "当前仅支持图片输入"},
      {in("", "data:image/png;base64," + std::string(28 * 1024 * 1024, 'A')), "AI_PAYLOAD_TOO_LARGE",
       "媒体文件超过大小限制"},
  };
  for (const auto& tc : cases) {
    VisionAnalyzeRequest r;
    r.images = {tc.input};
    auto got = bridge->VisionAnalyze(CancelToken(), id, r);
    ASSERT_FALSE(got) << tc.message;
    EXPECT_EQ(got.error().code(), tc.code) << tc.message;
    EXPECT_EQ(got.error().message(), tc.message);
  }
  EXPECT_TRUE(fake.Requests().empty());
  auto logs = bridge->ListUsageLogs(100);
  ASSERT_TRUE(logs);
  // One line per refused call. The newest comes first, so entry 0 belongs to the oversized data
  // URL, and its provider is empty.
  EXPECT_EQ(logs->size(), cases.size());
  EXPECT_EQ((*logs)[0].errorCode, "AI_PAYLOAD_TOO_LARGE");
  EXPECT_EQ((*logs)[0].provider, "");

  // Another app's image inside the base directory is allowed.
  VisionAnalyzeRequest r;
  r.images = {in("", base.Sub("apps/other.app/shared.png"))};
  EXPECT_TRUE(bridge->VisionAnalyze(CancelToken(), id, r));
}

// The limit is inclusive: a file of exactly 1 MiB passes and one byte more fails.
TEST_F(BridgeTest, TheMediaSizeLimit) {
  InstallApp("demo.app", "Demo", {"ai.vision.analyze"});
  EditConfig([](AIBridgeConfig& c) { c.limits.mediaMaxFileSizeMB = 1; });
  std::string exact = tinyPNG();
  // The PNG bytes stay at the front and zeros fill the rest, so the file still counts as an image
  // and only its size is being tested.
  exact.resize(1 << 20, '\0');
  WriteFileOrDie(base.Sub("apps/demo.app/exact.png"), exact);
  std::string over = exact + "x";
  WriteFileOrDie(base.Sub("apps/demo.app/over.png"), over);
  auto ok = bridge->resolveAIMediaInputs("demo.app", {in("", "exact.png")});
  ASSERT_TRUE(ok) << ok.error().text();
  auto big = bridge->resolveAIMediaInputs("demo.app", {in("", "over.png")});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "媒体文件超过大小限制");
  // Spaces around the payload do not count: four base64 characters give three bytes. Without a
  // comma there is no payload, and the size is 0.
  EXPECT_EQ(dataURLDecodedSize("data:x;base64, AAAA "), 3);
  EXPECT_EQ(dataURLDecodedSize("data:x"), 0);

  // 0 reads back as the default of 20 MiB: exactly 20 MiB passes.
  EditConfig([](AIBridgeConfig& c) { c.limits.mediaMaxFileSizeMB = 0; });
  std::string twenty = tinyPNG();
  twenty.resize(20 << 20, '\0');
  WriteFileOrDie(base.Sub("apps/demo.app/twenty.png"), twenty);
  EXPECT_TRUE(bridge->resolveAIMediaInputs("demo.app", {in("", "twenty.png")}));
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

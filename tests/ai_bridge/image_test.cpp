// Image generation and the store of generated files against the fake provider.
#include <sys/stat.h>

#include <filesystem>

#include "ai_bridge/provider_client.h"
#include "base/encoding.h"
#include "bridge_fixture.h"
#include "testlib/netns_support.h"

namespace quarnel::ai_bridge::testing {
namespace {

std::string b64(std::string_view bytes) { return Base64Encode(bytes); }

// Prepares all that an image call needs: a mapped provider with a key, an installed app that
// declares the feature, the permission and an open session. Tests then only script the fake's
// replies.
class ImageTest : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check the setup would carry on without a usable fake provider.
    if (IsSkipped() || HasFatalFailure()) return;
    EditConfig([&](AIBridgeConfig& c) {
      // A copy is taken so that the new id does not rename the original "fake" entry.
      AIBridgeProvider p = *c.provider("fake");
      p.id = "fake-image";
      c.providers.push_back(p);
      auto& m = c.featureMapping["ai.image.generate"];
      m.enabled = true;
      m.providerId = "fake-image";
      m.model = "img-1";
    });
    ASSERT_TRUE(bridge->SetProviderKey("fake-image", "k"));
    InstallApp("demo.app", "Demo", {"ai.image.generate"});
    ASSERT_TRUE(bridge->SetAppPermission("demo.app", "ai.image.generate", "allow"));
    session = bridge->StartSession("demo.app");
  }

  std::string imagesDir() const { return base.Sub("ai_bridge/generated/demo.app/images"); }
  // The second port gives another origin on the same host, which the key forwarding checks rely
  // on.
  std::string fileURL(const std::string& path, bool second = false) const {
    return "http://127.0.0.1:" + std::to_string(second ? fake.secondPort() : fake.port()) + path;
  }
  // Builds by hand what a download needs, so that tests can call downloadGeneratedOutput directly.
  // The key is the one stored in SetUp and shows up as "Bearer k" in the recorded requests.
  AIInvocation invocation() {
    AIInvocation inv;
    inv.AppID = "demo.app";
    auto cfg = bridge->readConfig();
    inv.Provider = *cfg->provider("fake-image");
    inv.APIKey = "k";
    return inv;
  }

  std::string session;
};

TEST_F(ImageTest, InlineImagesAreStoredForTheApp) {
  const std::string png = tinyPNG();
  fake.Script(json::array({{{"json", {{"data", {{{"b64_json", b64(png)}}}}}}}}));
  ImageGenerateRequest r;
  // The three odd inputs are cleaned before sending: the prompt is trimmed, a blank size is left
  // out of the body and a count of 0 becomes 1. The expected body further down shows all three.
  r.prompt = "  a cat ";
  r.size = "   ";
  r.count = 0;
  auto got = bridge->ImageGenerate(CancelToken(), session, r);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->images.size(), 1u);
  const auto& img = got->images[0];
  EXPECT_TRUE(img.id.starts_with("image-")) << img.id;
  EXPECT_EQ(img.mimeType, "image/png");
  EXPECT_EQ(img.url, "");
  const std::string name = std::filesystem::path(img.localPath).filename();
  EXPECT_EQ(std::filesystem::path(img.localPath).parent_path(), imagesDir());
  // The length is 7 for "images-", 32 for the generated part and 4 for ".png", 43 in all.
  EXPECT_TRUE(name.starts_with("images-") && name.ends_with(".png") && name.size() == 7 + 32 + 4) << name;
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(img.localPath), png);
  struct stat st {};
  ASSERT_EQ(::stat(img.localPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(imagesDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An unknown width is left out of the JSON altogether, not written as zero or null.
  EXPECT_EQ(toJSON(got->images[0]).dump().find("width"), std::string::npos);

  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/images/generations");
  EXPECT_EQ(reqs[0]["body"].get<std::string>(),
            R"({"model":"img-1","prompt":"a cat","n":1,"response_format":"b64_json"})");

  auto cfg = bridge->readConfig();
  EXPECT_EQ(cfg->provider("fake-image")->lastStatus, "success");
  // The mode records that a real call succeeded. Without a mode, normalising the config would turn
  // a media provider's "success" back into "configured".
  EXPECT_EQ(cfg->provider("fake-image")->lastVerificationMode, "invocation");
  auto logs = bridge->ListUsageLogs(10);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].feature, "ai.image.generate");
  // One stored image is logged as 1; the length of the base64 text plays no part.
  EXPECT_EQ((*logs)[0].outputChars, 1);
}

TEST_F(ImageTest, ItemsOfTheReply) {
  const std::string png = tinyPNG();
  struct Case {
    std::string name;
    json item;
    std::string wantType, wantExt, wantError;
  };
  // An empty wantError marks a case that succeeds. A type declared in the data URL wins, and a
  // missing one is found from the bytes. SVG keeps its type but gets the fallback extension
  // ".png". A blank b64_json with an empty url counts as no image at all.
  const std::vector<Case> cases = {
      {"webp data URL", {{"b64_json", "data:image/webp;base64," + b64("RIFF\x10\x00\x00\x00WEBPVP8 ")}}, "image/webp",
       ".webp", ""},
      {"untyped data URL sniffed", {{"b64_json", "data:;base64," + b64(png)}}, "image/png", ".png", ""},
      {"svg kept with the fallback", {{"b64_json", "data:image/svg+xml;base64," + b64("<svg/>")}}, "image/svg+xml",
       ".png", ""},
      {"undecodable", {{"b64_json", "!!!"}}, "", "", "图像生成 生成失败：AI 服务返回的图片数据无效"},
      {"neither", {{"b64_json", " "}, {"url", ""}}, "", "", "图像生成 生成失败：AI 服务未返回图片数据"},
  };
  for (const auto& tc : cases) {
    fake.Script(json::array({{{"json", {{"data", {tc.item}}}}}}));
    auto got = bridge->ImageGenerate(CancelToken(), session, ImageGenerateRequest{.prompt = "p"});
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(aiErrorMessage(got.error()), tc.wantError) << tc.name;
      // The failed call also leaves its mark on the stored provider, with the same text that the
      // caller receives.
      auto cfg = bridge->readConfig();
      EXPECT_EQ(cfg->provider("fake-image")->lastStatus, "failed");
      EXPECT_EQ(cfg->provider("fake-image")->lastError, tc.wantError);
      continue;
    }
    ASSERT_TRUE(got) << tc.name << ": " << got.error().text();
    EXPECT_EQ(got->images[0].mimeType, tc.wantType) << tc.name;
    EXPECT_TRUE(got->images[0].localPath.ends_with(tc.wantExt)) << tc.name << got->images[0].localPath;
  }
  // An empty "data" list.
  fake.Script(json::array({{{"json", {{"data", json::array()}}}}}));
  // An empty list is a failure of its own, with a message different from that of an item without
  // data.
  auto none = bridge->ImageGenerate(CancelToken(), session, ImageGenerateRequest{.prompt = "p"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "AI_PROVIDER_ERROR");
  EXPECT_EQ(aiErrorMessage(none.error()), "图像生成 生成失败：AI 服务未返回图片");
}

TEST_F(ImageTest, RequestChecksBeforeAnyRequest) {
  struct Case {
    ImageGenerateRequest req;
    std::string code, message;
  };
  // Both refusals carry the same code, so only the message tells too many images from a blank
  // prompt. Five is the first count above the limit of 4.
  const std::vector<Case> cases = {
      {{.prompt = "p", .count = 5}, "AI_PAYLOAD_TOO_LARGE", "图像生成 生成失败：单次最多生成 4 张图片"},
      {{.prompt = "   "}, "AI_PAYLOAD_TOO_LARGE", "图像生成 生成失败：prompt 不能为空"},
  };
  for (const auto& tc : cases) {
    auto got = bridge->ImageGenerate(CancelToken(), session, tc.req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), tc.code);
    EXPECT_EQ(aiErrorMessage(got.error()), tc.message);
  }
  // The fake recorded nothing, so the checks ran before the provider was contacted.
  EXPECT_TRUE(fake.Requests().empty());
  // Count 4 is sent as it is, with the size.
  fake.Script(json::array({{{"json", {{"data", {{{"b64_json", b64(tinyPNG())}}}}}}}}));
  ASSERT_TRUE(bridge->ImageGenerate(CancelToken(), session, {.prompt = "p", .size = " 512x512 ", .count = 4}));
  json body = json::parse(fake.Requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["n"], 4);
  EXPECT_EQ(body["size"], "512x512");
}

TEST_F(ImageTest, InlineImageAboveTheLimit) {
  // The inline limit drops to 16 bytes so that a 17-byte image is one too many without building a
  // huge reply. The limit for the whole reply stays at its full size, so that it cannot trip
  // first.
  bridge->setImageLimitsForTesting({.inlineBytes = 16, .replyBytes = kImageByteLimit});
  fake.Script(json::array({{{"json", {{"data", {{{"b64_json", b64(std::string(17, 'x'))}}}}}}}}));
  auto got = bridge->ImageGenerate(CancelToken(), session, {.prompt = "p"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "AI_PAYLOAD_TOO_LARGE");
  // The message names 64 MB even under the lowered test limit, so its text does not follow the
  // limit in force.
  EXPECT_EQ(aiErrorMessage(got.error()), "图像生成 生成失败：生成图片超过 64 MB 限制");
}

// When the reply holds an address instead of data, the bridge makes a second request for the file,
// stores it and keeps the address. Blanks around the address are trimmed first, so both the stored
// url and the file name use the clean form.
TEST_F(ImageTest, ImagesByURLAreDownloaded) {
  const std::string png = tinyPNG();
  fake.Script(json::array({
      {{"json", {{"data", {{{"url", " " + fileURL("/files/cat.png") + " "}}}}}}},
      {{"forPath", "/files/cat.png"}, {"bodyBase64", b64(png)}, {"headers", {{"Content-Type", "image/png"}}}},
  }));
  auto got = bridge->ImageGenerate(CancelToken(), session, {.prompt = "p"});
  ASSERT_TRUE(got) << got.error().text();
  const auto& img = got->images[0];
  EXPECT_EQ(img.url, fileURL("/files/cat.png"));
  EXPECT_EQ(img.mimeType, "image/png");
  EXPECT_EQ(quarnel::testing::ReadFileOrEmpty(img.localPath), png);
  // The name is derived from the image id and the URL, so the test can work it out again, unlike
  // the name of an inline image.
  EXPECT_EQ(std::filesystem::path(img.localPath).filename().string(),
            deterministicGeneratedName({img.id, fileURL("/files/cat.png")}) + ".png");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["headers"]["Authorization"], "Bearer k");  // the provider's own origin

  // A server-script name with PNG bytes is refused by its extension.
  fake.Script(json::array({
      {{"json", {{"data", {{{"url", fileURL("/files/get.php")}}}}}}},
      {{"forPath", "/files/get.php"}, {"bodyBase64", b64(png)}},
  }));
  // The bytes alone do not make a file acceptable: the extension from the URL is checked together
  // with the type, and the message names both.
  got = bridge->ImageGenerate(CancelToken(), session, {.prompt = "p"});
  ASSERT_FALSE(got);
  EXPECT_EQ(aiErrorMessage(got.error()), "图像生成 生成失败：生成文件格式不受支持：.php (image/png)");
}

TEST_F(ImageTest, Downloads) {
  // The requests below hold a pointer to inv, so it must outlive every call of the lambda.
  const AIInvocation inv = invocation();
  const GeneratedStore store = bridge->generatedStore();
  // The task id is fixed, so the URL alone decides which stored file a call refers to. Later steps
  // therefore use a new path each time, unless they want the stored file back.
  auto download = [&](const std::string& url, int64_t limit, const std::string& label = "video",
                      const std::string& expected = "") {
    return downloadGeneratedOutput(store, CancelToken(), "videos", "task-1", url,
                                   DownloadRequest{&inv, expected, limit, label});
  };
  const std::string dir = base.Sub("ai_bridge/generated/demo.app/videos");
  // Counts unfinished downloads by their name prefix. With the error code passed in, a folder that
  // does not exist yet counts as zero instead of throwing.
  auto leftovers = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      n += e.path().filename().string().starts_with(".download-");
    }
    return n;
  };

  // Addresses the store refuses outright.
  for (std::string url : {"ftp://127.0.0.1/x.mp4", "http:///x.mp4", "not a url"}) {
    auto got = download(url, 100);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(aiErrorMessage(got.error()), "AI 服务返回的下载地址无效") << url;
  }
  // A limit of 0 is refused as invalid; it does not mean unlimited.
  EXPECT_EQ(aiErrorMessage(download(fileURL("/a.mp4"), 0).error()), "生成文件大小限制无效");

  // Size limits: declared, exact, one above.
  fake.Script(json::array({{{"repeatCount", 101}, {"headers", {{"Content-Type", "video/mp4"}}}}}));
  // The body has 101 bytes against a limit of 100. Besides the error, the partial file has to be
  // gone afterwards.
  auto over = download(fileURL("/big.mp4"), 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), "AI_PAYLOAD_TOO_LARGE");
  EXPECT_EQ(aiErrorMessage(over.error()), "生成文件超过大小限制");
  EXPECT_EQ(leftovers(), 0);
  // Exactly 100 bytes pass, so the limit is inclusive. The bytes match no known format and the
  // path has no extension, so both the type and ".mp4" come from the header, whose codecs
  // parameter is dropped.
  fake.Script(json::array({{{"repeatCount", 100}, {"repeatByte", "\u0001"}, {"headers", {{"Content-Type", "video/mp4; codecs=\"avc1\""}}}}}));
  auto exact = download(fileURL("/exact"), 100);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size, 100);
  EXPECT_EQ(exact->mediaType, "video/mp4");  // octet-stream bytes typed by the header
  EXPECT_TRUE(exact->path.ends_with(".mp4"));
  EXPECT_EQ(leftovers(), 0);

  // The same task and URL again: the stored file, without fetching it again.
  const size_t before = fake.Requests().size();
  // The name depends only on the task and the URL, so the finished file is found again; the
  // unchanged request count shows that the network was not used.
  auto again = download(fileURL("/exact"), 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, exact->path);
  EXPECT_EQ(again->size, 100);
  EXPECT_EQ(fake.Requests().size(), before);

  // Status failures and the redirect cap.
  fake.Script(json::array({{{"status", 404}, {"body", "gone"}}}));
  auto missing = download(fileURL("/missing.mp4"), 100);
  ASSERT_FALSE(missing);
  // The message names the host, port and path, which tells a user which download failed.
  EXPECT_EQ(aiErrorMessage(missing.error()),
            "下载生成文件失败：127.0.0.1:" + std::to_string(fake.port()) + "/missing.mp4 返回 HTTP 404");
  json loop = json::array();
  // Eleven redirects are one more than allowed. The first request and ten followed hops use them
  // all up, and the eleventh redirect is not followed.
  for (int i = 0; i < 11; ++i) loop.push_back({{"status", 302}, {"location", "http://127.0.0.1:{main}/hop"}});
  fake.Script(loop);
  auto looping = download(fileURL("/start.mp4"), 100);
  ASSERT_FALSE(looping);
  // The failure names the address that was asked for, not the hop where following stopped.
  EXPECT_EQ(aiErrorMessage(looping.error()), "下载生成文件失败：127.0.0.1:" + std::to_string(fake.port()) + "/start.mp4");
  // The count is one request for the 404 plus the eleven of the loop.
  EXPECT_EQ(fake.Requests().size(), before + 1 + 11);
  // Ten redirects are followed.
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back({{"status", 302}, {"location", "http://127.0.0.1:{main}/hop"}});
  // The eleventh answer is the file itself, so this makes as many requests as the loop above but
  // ends in success.
  ten.push_back({{"repeatCount", 10}, {"repeatByte", "\u0001"}, {"headers", {{"Content-Type", "video/mp4"}}}});
  fake.Script(ten);
  EXPECT_TRUE(download(fileURL("/ten.mp4"), 100));

  // The key goes to the provider's origin only: dropped on a redirect elsewhere, never sent
  // to another origin.
  fake.Script(json::array({
      {{"status", 302}, {"redirectToSecond", "/moved.mp4"}},
      {{"repeatCount", 10}, {"repeatByte", "\u0001"}, {"headers", {{"Content-Type", "video/mp4"}}}},
      {{"repeatCount", 10}, {"repeatByte", "\u0001"}, {"headers", {{"Content-Type", "video/mp4"}}}},
  }));
  // The first request goes to the provider's port and carries the key. The redirect leads to the
  // second port, and since the port is part of the origin, the key is left behind although the
  // host is the same.
  ASSERT_TRUE(download(fileURL("/redirected.mp4"), 100));
  ASSERT_TRUE(download(fileURL("/direct.mp4", true), 100));
  auto reqs = fake.Requests();
  // Guards the subtractions below, which count from the end because the list still holds the
  // requests of earlier steps.
  ASSERT_GE(reqs.size(), 3u);
  const auto& first = reqs[reqs.size() - 3];
  const auto& moved = reqs[reqs.size() - 2];
  const auto& direct = reqs[reqs.size() - 1];
  EXPECT_EQ(first["headers"].value("Authorization", ""), "Bearer k");
  EXPECT_FALSE(moved["headers"].contains("Authorization"));
  // Shows that the redirect really reached the second port, so the missing header is not due to
  // the request going elsewhere.
  EXPECT_EQ(moved["port"], fake.secondPort());
  EXPECT_FALSE(direct["headers"].contains("Authorization"));
}

TEST_F(ImageTest, ResultURLsOnLocalAddressesNeedALocalProvider) {
  // A provider on a public address whose result points at this machine: refused before any
  // connection.
  AIInvocation inv = invocation();
  // This address is reserved for documentation. It serves only to make the provider non-local; the
  // other tests fetch from this same machine because their provider is local too.
  inv.Provider.baseUrl = "http://203.0.113.10/v1";
  const GeneratedStore store = bridge->generatedStore();
  auto got = downloadGeneratedOutput(store, CancelToken(), "videos", "t", fileURL("/x.mp4"),
                                     DownloadRequest{&inv, "", 100, "video"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), "AI_PROVIDER_ERROR");
  EXPECT_EQ(aiErrorMessage(got.error()), "AI 服务返回的下载地址无效");
  // An empty list shows that the refusal came before any request, not after a failed download.
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(GeneratedStoreHelpers, NamesTypesAndExtensions) {
  EXPECT_EQ(deterministicGeneratedName({"a", "b"}), deterministicGeneratedName({"a", "b"}));
  // The boundary between the parts counts, so "a" and "b" must not produce the same name as "ab".
  EXPECT_NE(deterministicGeneratedName({"a", "b"}), deterministicGeneratedName({"ab"}));
  EXPECT_EQ(deterministicGeneratedName({"a", "b"}).size(), 32u);
  // Scheme and host are compared without regard to case and the path is ignored. A relative
  // address has no origin and gives an empty string.
  EXPECT_EQ(normalizedOrigin("HTTP://Host.Example:8080/x"), normalizedOrigin("http://host.example:8080/y"));
  EXPECT_EQ(normalizedOrigin("/relative"), "");

  struct Ext {
    std::string expected, type, path, label, want;
  };
  // The order of choice is the expected extension, then a type that fits, then the path, then the
  // default for the label. So "image/gif" beats "/a.png", while "text/plain" says nothing about a
  // model and leaves the choice to "/a.OBJ". The result is trimmed, in lower case and starts with
  // a dot.
  for (const auto& tc : std::vector<Ext>{
           {" .GLB ", "model/gltf-binary", "/a.obj", "model3d", ".glb"},
           {"", "text/plain", "/a.OBJ", "model3d", ".obj"},
           {"", "application/octet-stream", "/a", "model3d", ".glb"},
           {"", "application/octet-stream", "", "video", ".mp4"},
           {"", "image/gif", "/a.png", "image", ".gif"},
           {"webp", "", "", "image", ".webp"},
       }) {
    EXPECT_EQ(normalizedGeneratedExtension(tc.expected, tc.type, tc.path, tc.label), tc.want) << tc.path;
  }
  struct Valid {
    std::string label, ext, type;
    bool ok;
  };
  // Extension and type must both suit the label, after blanks, case and parameters are removed.
  // Vague types pass where the extension is right, such as "text/plain" for ".stl", but a type
  // from another family does not. An unknown label such as "audio" is refused whatever the rest
  // says.
  for (const auto& tc : std::vector<Valid>{
           {"image", ".PNG", " Image/Svg+xml ", true},
           {"image", ".php", "image/png", false},
           {"video", ".webm", "application/octet-stream", true},
           {"video", ".mp4", "image/png", false},
           {"model3d", ".stl", "text/plain; charset=utf-8", true},
           {"model3d", ".glb", "application/json", true},
           {"audio", ".mp3", "audio/mpeg", false},
       }) {
    EXPECT_EQ(static_cast<bool>(validateGeneratedOutput(tc.label, tc.ext, tc.type)), tc.ok) << tc.label << tc.ext;
  }
  // The message shows the cleaned forms, ".php" and "image/png", not the input as it was given.
  EXPECT_EQ(aiErrorMessage(validateGeneratedOutput("image", " .PHP ", "Image/PNG").error()),
            "生成文件格式不受支持：.php (image/png)");

  // The first two lack the comma before the data, the third has data that is not base64, and the
  // last lacks the "data:" prefix.
  for (std::string bad : {"data:", "data:image/png;base64", "data:image/png;base64,!!", "image/png,AAAA"}) {
    auto d = decodeDataURL(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(aiErrorMessage(d.error()), "媒体数据格式无效");
  }
}

TEST_F(BridgeTest, ManagedPathsAndWrittenFiles) {
  const GeneratedStore store = bridge->generatedStore();
  // A blank kind becomes "outputs", used for both the folder and the name prefix, and an empty
  // extension becomes ".bin".
  auto written = writeGeneratedFile(store, "other.app", " ", "", "bytes");
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_TRUE(written->find("/generated/other.app/outputs/outputs-") != std::string::npos) << *written;
  EXPECT_TRUE(written->ends_with(".bin"));
  EXPECT_EQ(acceptManagedGeneratedPath(store, " " + *written + " "), *written);
  // An empty file can be written, yet it is refused below when its path is offered as a finished
  // result.
  auto empty = writeGeneratedFile(store, "other.app", "models3d", ".glb", "");
  ASSERT_TRUE(empty);
  quarnel::testing::WriteFileOrDie(base.Sub("elsewhere.glb"), "glTF");
  // Refused in turn: an empty file, a real file outside the store, a folder, a relative path and a
  // path that leaves the store through "..". Each gives an empty string, not an error.
  for (std::string p : {*empty, base.Sub("elsewhere.glb"), base.Sub("ai_bridge/generated/other.app"),
                        std::string("relative/x.glb"), base.Sub("ai_bridge/generated/../elsewhere.glb")}) {
    EXPECT_EQ(acceptManagedGeneratedPath(store, p), "") << p;
  }
  // The app id becomes a folder name, so one that climbs out of the store must be refused before
  // anything is written.
  EXPECT_FALSE(writeGeneratedFile(store, "../../escape", "images", ".png", "x"));
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

namespace quarnel::ai_bridge::testing {
namespace {

// A provider on a public address (a documentation address inside a namespace made by the
// test) whose result URL leads to this machine, directly or by a redirect: refused at every
// hop on the address actually connected to. Its own public results are fetched.
TEST_F(BridgeTest, RemoteProviderResultsNeverReachLocalAddresses) {
  quarnel::testing::NetNamespace ns;
  REQUIRE_COMPONENT(ns.ok() ? std::string() : "cannot create a network namespace: " + ns.why());
  // The dummy interface gives the namespace a non-local address to serve from, so the test needs
  // no outside network.
  ASSERT_TRUE(ns.AddDummy("pub0", "198.51.100.2/24"));
  // Set before the fake starts, so that it listens on the loopback address as well as on pub0. A
  // request to the loopback address would then succeed and be recorded, so a refusal cannot be
  // mistaken for a failed connection.
  quarnel::testing::ScopedEnv host("FAKE_PROVIDER_HOST", "0.0.0.0");
  const bool entered = ns.RunInside([&] {
    // The fake is started inside the namespace, since a server outside it could not be reached
    // through pub0.
    FakeProvider remote;
    ASSERT_EQ(remote.Start(base.Sub("remote.jsonl")), "");
    const std::string pub = "http://198.51.100.2:" + std::to_string(remote.port());
    AIInvocation inv;
    inv.AppID = "demo.app";
    inv.Provider.id = "remote";
    inv.Provider.baseUrl = pub + "/v1";
    inv.APIKey = "k";
    const GeneratedStore store = bridge->generatedStore();
    auto fetch = [&](const std::string& url) {
      return downloadGeneratedOutput(store, CancelToken(), "videos", "t", url, DownloadRequest{&inv, "", 100, "video"});
    };
    remote.Script(json::array({
        {{"forPath", "/redirect"}, {"status", 302}, {"location", "http://127.0.0.1:{main}/local.mp4"}},
        {{"forPath", "/ok.mp4"}, {"repeatCount", 10}, {"repeatByte", "\u0001"}},
    }));
    // The first address is local from the start and can be refused at once. The second is public
    // and turns local only after the redirect, so the check has to be repeated for each hop.
    for (std::string url : {"http://127.0.0.1:" + std::to_string(remote.port()) + "/local.mp4", pub + "/redirect"}) {
      auto got = fetch(url);
      ASSERT_FALSE(got) << url;
      EXPECT_EQ(aiErrorMessage(got.error()), "AI 服务返回的下载地址无效") << url << ": " << got.error().text();
    }
    // The control case: the same provider's public file is fetched, so the refusals above are not
    // caused by a broken setup.
    auto ok = fetch(pub + "/ok.mp4");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->size, 10);
    // The local path never appears among the requests, so the redirect was stopped before anything
    // was sent to it.
    for (const auto& r : remote.Requests()) EXPECT_NE(r["path"], "/local.mp4");
  });
  // A fatal check inside the lambda leaves only the lambda and is recorded as a failure there.
  // This line checks separately that the namespace was entered at all.
  ASSERT_TRUE(entered);
}

}  // namespace
}  // namespace quarnel::ai_bridge::testing

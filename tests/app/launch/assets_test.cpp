// The pure helpers of app assets and the preparation of launch and remote pages.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app/launch/assets.h"
#include "app/launch/launch_html.h"
#include "testlib/test_support.h"
#include "webapps/web/proxy.h"

namespace quarnel::app {
namespace {

using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
namespace fs = std::filesystem;

// Cleaning works in steps, and the rows pin their order. The query and fragment go first, so
// "?only-query" counts as empty. Escapes are decoded before dot segments are judged, so "%2E%2E/x"
// is refused just like "../x". Inside the path, ".." is resolved: "/x//y/../z.png" drops y and the
// leading slash and gives "x/z.png", while "a/../.." climbs out and fails.
TEST(AppAssetHelpers, CleanAndResolve) {
  struct Case {
    const char* in;
    const char* want;  // cleaned path, or the error text
    bool ok;
  } cases[] = {
      {"./a.js?v=1#x", "a.js", true},
      {"a.js", "a.js", true},
      {"a\\b", "a/b", true},
      {"/x//y/../z.png", "x/z.png", true},
      {"%2E%2E/x", "资源路径非法", false},
      {"  ", "资源路径不能为空", false},
      {"?only-query", "资源路径不能为空", false},
      {".", "资源路径非法", false},
      {"../x", "资源路径非法", false},
      {"a/../..", "资源路径非法", false},
      {"a%zz", "invalid URL escape \"%zz\"", false},
  };
  // The ASSERT on has_value must come first: the next line reads either the value or the error,
  // and only one of them exists.
  for (const auto& c : cases) {
    auto got = cleanAppAssetPath(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.in;
  }

  // The id is trimmed before it is joined to the root, and the asset path is cleaned by the same
  // rules as above.
  auto r = resolveAppAssetIn("/apps", " notes ", "./index.html?x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->appDir, "/apps/notes");
  EXPECT_EQ(r->assetPath, "index.html");
  // Joined to the root, ".." would name the parent of "/apps", so it gets the out-of-bounds error.
  // A blank id has a message of its own.
  EXPECT_EQ(resolveAppAssetIn("/apps", "..", "a.js").error().text(), "路径越界");
  EXPECT_EQ(resolveAppAssetIn("/apps", " ", "a.js").error().text(), "appId 不能为空");
  // The asset path is checked before the id.
  EXPECT_EQ(resolveAppAssetIn("/apps", "", "../a.js").error().text(), "资源路径非法");
}

// Containment has to hold for the file finally reached, not just for the path as written, so
// links, a pipe and a folder stand beside the ordinary script.
TEST(AppAssetHelpers, ReadStaysInTheAppFolder) {
  TempDir tmp;
  const std::string app = tmp.Sub("apps/notes");
  WriteFileOrDie(app + "/js/a.js", "console.log(1)");
  // This file lies two levels above the app folder, exactly where "../../secret.txt" points. It
  // really exists, so the refusals below can't come from a missing file.
  WriteFileOrDie(tmp.Sub("secret.txt"), "secret");
  fs::create_symlink(tmp.Sub("secret.txt"), app + "/leak.txt");
  // A relative link target is resolved from the folder holding the link, so this one ends at
  // js/a.js inside the app and must stay readable.
  fs::create_symlink("js/a.js", app + "/alias.js");
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo((app + "/pipe").c_str(), 0600), 0);

  EXPECT_EQ(readAppAsset(app, " ./js/a.js?v=2 ").value(), "console.log(1)");
  // "%2F" is decoded to a separator before the lookup, so the request reaches the js folder rather
  // than a file with a slash in its name.
  EXPECT_EQ(readAppAsset(app, "/js%2Fa.js").value(), "console.log(1)");
  EXPECT_EQ(readAppAsset(app, "alias.js").value(), "console.log(1)");
  // Climbing out by dots and leaving through a link give the same error text, although only the
  // second depends on what is on disk.
  EXPECT_EQ(readAppAsset(app, "../../secret.txt").error().text(), kAssetEscapesAppDir);
  EXPECT_EQ(readAppAsset(app, "leak.txt").error().text(), kAssetEscapesAppDir);
  EXPECT_FALSE(readAppAsset(app, "pipe").has_value());  // returns at once: no writer is waited for
  EXPECT_FALSE(readAppAsset(app, "js").has_value());
  EXPECT_FALSE(readAppAsset(app, "missing.js").has_value());
  EXPECT_FALSE(readAppAsset(app, "%zz").has_value());
}

// Building an address and splitting it again must be inverse operations, so the table below feeds
// one built address back into the parser.
TEST(AppAssetHelpers, RoutesTypesAndURLs) {
  // The capability is a path segment of its own, so relative references keep it.
  EXPECT_EQ(appAssetLaunchPath("a b", "x//y z.png", "cap"), "/__quarnel_app_asset/a%20b/cap/x/y%20z.png");
  EXPECT_EQ(appAssetLaunchPath("notes", "v.mp4", "app-instance-0a"), "/__quarnel_app_asset/notes/app-instance-0a/v.mp4");
  // A slash inside the id becomes "%2F", so an id can't add a segment and shift the capability.
  // The closing slash lets relative names resolve inside this folder.
  EXPECT_EQ(appAssetLaunchBase("a/b", "c d"), "/__quarnel_app_asset/a%2Fb/c%20d/");

  // Addresses split back into their parts; a part missing or badly escaped is refused.
  struct AddressCase {
    std::string path;
    std::string error;  // "" when it parses
    appAssetAddress want;
  } addresses[] = {
      {"/__quarnel_app_asset/a%20b/cap/x/y%20z.png", "", {"a b", "cap", "x/y z.png"}},
      {appAssetLaunchPath("a/b", "index.html", "c d"), "", {"a/b", "c d", "index.html"}},
      {"/__quarnel_app_asset/notes/cap/", "404 page not found", {}},
      {"/__quarnel_app_asset/notes/cap", "404 page not found", {}},
      {"/__quarnel_app_asset/notes//x.png", "404 page not found", {}},
      {"/__quarnel_app_asset//cap/x.png", "404 page not found", {}},
      {"/other/notes/cap/x.png", "404 page not found", {}},
      {"/__quarnel_app_asset/%zz/cap/x", "bad app id", {}},
      {"/__quarnel_app_asset/notes/%zz/x", "bad capability", {}},
      {"/__quarnel_app_asset/notes/cap/%zz", "bad asset path", {}},
  };
  for (const auto& c : addresses) {
    // The parser splits on the raw slashes and decodes each part afterwards: "a%2Fb" comes back as
    // the single id "a/b". Decoding first would turn it into two segments.
    auto got = parseAppAssetAddress(c.path);
    // Failing rows stop here, so their empty want is never compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().text(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->appId, c.want.appId) << c.path;
    EXPECT_EQ(got->capability, c.want.capability) << c.path;
    EXPECT_EQ(got->assetPath, c.want.assetPath) << c.path;
  }

  // The length is given because the data contains zero bytes. Built from the bare literal, the
  // string would end at the first of them, after 8 of the 16 bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct Case {
    const char* name;
    std::string content;
    const char* want;
  } types[] = {
      {"picture", png, "image/png"},
      {"clip.mp4", "", "video/mp4"},
      {"CLIP.M4V", "", "video/mp4"},
      {"song.mp3", "", "audio/mpeg"},
      {"movie.mov", "", "video/quicktime"},
      {"a/b.webm", "", "video/webm"},
      {"icon.svg", "", "image/svg+xml"},
      {"page.html", "", "text/html; charset=utf-8"},
      {"data.unknownext", "plain words", "text/plain; charset=utf-8"},
  };
  // The empty contents show that a known extension decides alone and in either case. "picture" has
  // no extension and "data.unknownext" an unknown one, so for these two the type comes from the
  // bytes.
  for (const auto& t : types) EXPECT_EQ(mimeTypeForAsset(t.name, t.content), t.want) << t.name;
  EXPECT_EQ(dataURLForAsset("x.png", "abc"), "data:image/png;base64,YWJj");

  auto id = newLaunchInstanceID("notes");
  ASSERT_TRUE(id.has_value());
  // The 32 hex digits stand for 16 bytes. Two calls for the same app must differ, so the id can't
  // be derived from the app id alone.
  EXPECT_TRUE(RE2::FullMatch(*id, "app-instance-[0-9a-f]{32}")) << *id;
  EXPECT_NE(*id, newLaunchInstanceID("notes").value());

  EXPECT_EQ(fileURL("/a b/c"), "file:///a%20b/c");
  // Quotes and angle brackets are percent-encoded while the slashes between folders stay, so the
  // address can be placed in a double-quoted attribute without ending it.
  EXPECT_EQ(fileURL("/q\"<x>/d"), "file:///q%22%3Cx%3E/d");
}

TEST(AppAssetHelpers, CopyAndImageData) {
  TempDir tmp;
  // The umask belongs to the whole process and affects the modes of new files. It is fixed at 022
  // so the checks below don't depend on the caller's environment: 0777 becomes 0755 and 0666
  // becomes 0644.
  const mode_t old = ::umask(022);
  WriteFileOrDie(tmp.Sub("src.bin"), "bytes");
  // Neither "new" nor "deep" exists yet, so the copy has to create the missing parents itself.
  ASSERT_TRUE(copyFileLocal(tmp.Sub("src.bin"), tmp.Sub("new/deep/dst.bin")).has_value());
  ::umask(old);
  EXPECT_EQ(ReadFileOrEmpty(tmp.Sub("new/deep/dst.bin")), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.Sub("new/deep").c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(tmp.Sub("new/deep/dst.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(copyFileLocal(tmp.Sub("missing"), tmp.Sub("x")).has_value());

  struct Case {
    const char* in;
    const char* want;  // bytes, or the error
    bool ok;
  } cases[] = {
      {"", "图片数据不能为空", false},
      {"  ", "图片数据不能为空", false},
      {"image/png;base64,x", "无效的图片数据格式", false},
      {"data:image/png;base64", "无效的图片数据格式", false},
      {"data:image/png,abc", "暂不支持非 base64 图片数据", false},
      {"data:text/plain;base64,YQ==", "仅支持图片数据保存", false},
      {"data:image/png;base64,%%", "图片数据解码失败", false},
      {" data: Image/PNG;base64,YWJj ", "abc", true},
  };
  // Each row fails at a different stage: empty input, a missing "data:" or comma, no base64
  // marker, a type that isn't an image, then the decoding itself. The last row shows that outer
  // blanks, a blank after the colon and the case of the type are tolerated.
  for (const auto& c : cases) {
    auto got = decodeImageDataURL(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.want) << c.in;
  }
}

TEST(LaunchHTML, TagAttributes) {
  EXPECT_EQ(tagAttrValue(R"(<script SRC = "a.js">)", "src"), "a.js");
  EXPECT_EQ(tagAttrValue("<script src='b.js'>", "src"), "b.js");
  EXPECT_EQ(tagAttrValue("<script src=c.js defer>", "src"), "c.js");
  // An empty attribute and an absent one both give "", so a caller can't tell them apart by the
  // result.
  EXPECT_EQ(tagAttrValue("<script src=\"\">", "src"), "");
  EXPECT_EQ(tagAttrValue("<script>", "src"), "");
  // Every copy of the attribute goes, whatever its case or quoting, together with the blank before
  // it.
  EXPECT_EQ(removeTagAttr(R"(<script type="module" src="a.js" SRC='b.js'>)", "src"), R"(<script type="module">)");
  for (const char* ref : {"", "  ", "https://x/a.js", "HTTP://x", "//cdn/a.js", "data:text/js,1", "JavaScript:1", "#x"}) {
    EXPECT_FALSE(isInlineableAssetRef(ref)) << ref;
  }
  // "ftp.js" and "https.js" begin like schemes but have no colon, so they are ordinary file names.
  for (const char* ref : {"a.js", "./a.js", "/a.js", "ftp.js", "https.js"}) EXPECT_TRUE(isInlineableAssetRef(ref)) << ref;
  // The single quote is left as it is, so the result fits only inside a double-quoted attribute.
  EXPECT_EQ(htmlEscapeAttr(R"(a&"<>'b)"), "a&amp;&quot;&lt;&gt;'b");
}

// A tag is replaced only when its file can be read; otherwise the text comes back unchanged, as
// for the missing file and the folder named like a script. A script with a body of its own is also
// kept. Other attributes survive: type stays on the script and media moves to the style element.
TEST(LaunchHTML, InlinesLocalScriptsAndStylesheets) {
  TempDir tmp;
  const std::string app = tmp.Sub("app");
  WriteFileOrDie(app + "/a.js", "run();");
  WriteFileOrDie(app + "/a.css", "body{}");
  // The name holds characters that are special in HTML, since the reference is copied into
  // data-inline-href and must be escaped there.
  WriteFileOrDie(app + "/x&\"<.css", "p{}");
  fs::create_directories(app + "/folder.js");

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"(<script src="a.js"></script>)", "<script>\nrun();\n</script>"},
      {"<SCRIPT type=\"module\" src='./a.js?v=1'>\n  </SCRIPT>", "<SCRIPT type=\"module\">\nrun();\n</script>"},
      {R"(<script src="a.js">keep();</script>)", R"(<script src="a.js">keep();</script>)"},
      {R"(<script src="missing.js"></script>)", R"(<script src="missing.js"></script>)"},
      {R"(<script src="folder.js"></script>)", R"(<script src="folder.js"></script>)"},
      {R"(<script src="https://cdn/a.js"></script>)", R"(<script src="https://cdn/a.js"></script>)"},
      {R"(<script src="//cdn/a.js"></script>)", R"(<script src="//cdn/a.js"></script>)"},
      {R"(<script src="data:text/javascript,1"></script>)", R"(<script src="data:text/javascript,1"></script>)"},
      {R"(<script src="javascript:1"></script>)", R"(<script src="javascript:1"></script>)"},
      {R"(<link rel=" StyleSheet " media="print" href="a.css">)",
       "<style media=\"print\" data-inline-href=\"a.css\">\nbody{}\n</style>"},
      {R"(<link rel="stylesheet" href='x&"<.css'>)",
       "<style data-inline-href=\"x&amp;&quot;&lt;.css\">\np{}\n</style>"},
      {R"(<link rel="icon" href="a.css">)", R"(<link rel="icon" href="a.css">)"},
      {R"(<link rel="stylesheet" href="https://cdn/a.css">)", R"(<link rel="stylesheet" href="https://cdn/a.css">)"},
  };
  for (const auto& c : cases) EXPECT_EQ(inlineLocalAppAssets(c.in, app), c.want) << c.in;
}

TEST(LaunchHTML, InjectionPlaces) {
  const launchPageBridge bridge{"id", "bridge-tok", "en-US"};
  const std::string launch = injectAppBase("<html><head><title>t</title></head><head></head></html>",
                                           "/__quarnel_app_asset/x/id/", "i", bridge);
  const size_t first = launch.find("<head>");
  // "<head>" is 6 characters long, so first + 6 is the position right behind it, ahead of the
  // page's own content.
  EXPECT_EQ(launch.find("<base href=\"/__quarnel_app_asset/x/id/\">"), first + 6);
  EXPECT_EQ(launch.find("<base"), launch.rfind("<base"));  // the first "<head>" only
  // The bridge's tag carries an attribute and so doesn't match the bare "<script>". Just the
  // element that sets the id and icon is found.
  EXPECT_EQ(launch.find("<script>"), launch.rfind("<script>"));
  // The bridge script follows inline in page mode with its configuration.
  const std::string config =
      R"(<script data-quarnel="{&quot;instanceId&quot;:&quot;id&quot;,&quot;locale&quot;:&quot;en-US&quot;,)"
      R"(&quot;mode&quot;:&quot;page&quot;,&quot;token&quot;:&quot;bridge-tok&quot;}">)";
  // The configuration is matched as one string, so the order of its keys matters as well as their
  // values.
  const size_t bridgeAt = launch.find(config);
  ASSERT_NE(bridgeAt, std::string::npos) << launch.substr(0, 400);
  EXPECT_GT(bridgeAt, launch.find("<script>"));
  EXPECT_NE(launch.find(std::string(webapps::embeddedWebBridgeScript()), bridgeAt), std::string::npos);
  // The script is embedded as it stands, and a closing tag anywhere in it, even in a string or
  // comment, would end the element early.
  EXPECT_EQ(std::string(webapps::embeddedWebBridgeScript()).find("</script"), std::string::npos);
  EXPECT_LT(bridgeAt, launch.find("<title>"));

  const std::string upper = injectAppBase("<HEAD></HEAD>body", "/b/", "i", bridge);
  EXPECT_EQ(upper.find("<base"), 0u);  // "<HEAD>" does not count
  EXPECT_TRUE(upper.ends_with("<HEAD></HEAD>body"));
  EXPECT_EQ(injectAppBase("plain", "/b/", "i", bridge).find("<base"), 0u);

  // The id and icon are script string literals: quotes and backslashes escaped, and nothing
  // can end the script element; the base address and the configuration are attribute-escaped.
  const std::string quoted = injectAppBase("<head>", "/a\"b/", "ic\"on\\</script>", {"i\"d</script>", "t", "zh-CN"});
  EXPECT_NE(quoted.find(R"("ic\"on\\\u003c/script\u003e")"), std::string::npos) << quoted;
  EXPECT_NE(quoted.find("<base href=\"/a&quot;b/\">"), std::string::npos);
  EXPECT_NE(quoted.find(R"(&quot;instanceId&quot;:&quot;i\&quot;d\u003c/script\u003e&quot;)"), std::string::npos) << quoted;

  const std::string remote = prepareRemoteHTML("<HTML><Head>a</Head><head>b</head></HTML>", "https://x.test/p?a=1&b=\"");
  // Unlike the launch page, the remote page matches the head tag in any case and writes it back in
  // lower case.
  EXPECT_EQ(remote.find("<Head>"), std::string::npos);
  size_t bases = 0;
  // The first search checks the whole escaped address, the later ones just the start of the
  // element. Both heads must receive a base, hence the count of 2.
  for (size_t at = remote.find("<head><base href=\"https://x.test/p?a=1&amp;b=&quot;\"><script>"); at != std::string::npos;
       at = remote.find("<head><base href=", at + 1)) {
    ++bases;
  }
  EXPECT_EQ(bases, 2u);
  EXPECT_TRUE(remote.starts_with("<HTML><head><base"));
  EXPECT_EQ(prepareRemoteHTML("<body>x</body>", "https://x.test/").find("<base href=\"https://x.test/\">"), 0u);

  // The launch page: inlining first, then the injection.
  TempDir tmp;
  WriteFileOrDie(tmp.Sub("app/main.js"), "go();");
  const std::string page =
      prepareLaunchHTML(R"(<head><script src="main.js"></script></head>)", tmp.Sub("app"), "/b/", "", {"id", "t", "zh-CN"});
  EXPECT_NE(page.find("<script>\ngo();\n</script>"), std::string::npos);
  // The base must precede the inlined code, so that it already applies when that code runs.
  EXPECT_LT(page.find("<base"), page.find("go();"));
}

}  // namespace
}  // namespace quarnel::app

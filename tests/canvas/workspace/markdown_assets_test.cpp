// Images pasted into Markdown documents: the numbering, type and link rules, and the stored
// files on real project folders.
#include <fmt/format.h>

#include "base/encoding.h"
#include "canvas/workspace/markdown_assets.h"
#include "disk_test_support.h"
#include "testlib/headless_chromium.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// The explicit length 16 keeps the NUL bytes inside the literal; built from the plain literal, the
// string would stop after the 8 signature bytes. With the 20 padding bytes the sample is 36 bytes
// long, enough for type detection but not a decodable picture.
const std::string kMarkdownAssetsPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, '\0');
const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + std::string(20, 'j');
const std::string kGIF = "GIF89a" + std::string(10, 'g');
// The WEBP marker sits at offset 8, behind RIFF and a four-byte size field that is left at zero
// here, so detection has to look past the first four bytes.
const std::string kWEBP = "RIFF" + std::string(4, '\0') + "WEBPVP8 ";

TEST(CanvasMarkdownAssetRules, NumberedNames) {
  struct Case {
    std::string name;
    int number;
    bool numbered;
  };
  // A counted name has exactly five digits above zero and one known extension; case and
  // surrounding blanks do not matter. So img-7.png, img-00000.png and img-100000.png all fail, and
  // a failed name reports number 0.
  for (const Case& c : std::vector<Case>{
           {"img-00007.jpg", 7, true},
           {"img-00003.png", 3, true},
           {"IMG-00009.PNG", 9, true},
           {" img-00010.webp ", 10, true},
           {"img-00011.jpeg", 11, true},
           {"img-00012.gif", 12, true},
           {"img-7.png", 0, false},
           {"img-00007.tiff", 0, false},
           {"img-00000.png", 0, false},
           {"img-100000.png", 0, false},
           {"img-0000a.png", 0, false},
           {"img-00001.jpeg.png", 0, false},
           {"pic-00001.png", 0, false},
       }) {
    auto [number, numbered] = canvasMarkdownAssetNumber(c.name);
    EXPECT_EQ(numbered, c.numbered) << c.name;
    EXPECT_EQ(number, c.number) << c.name;
  }
  // The extension comes from the second argument, not from the previous name. Five digits are a
  // minimum width, so 99999 still advances to the six-digit 100000.
  EXPECT_EQ(*nextCanvasMarkdownAssetName("img-00001.png", ".png"), "img-00002.png");
  EXPECT_EQ(*nextCanvasMarkdownAssetName("img-99999.png", ".jpg"), "img-100000.jpg");
  // img-100000.png is not itself a counted name, so there is nothing to add one to and the
  // sequence ends with an error instead of growing further.
  auto exhausted = nextCanvasMarkdownAssetName("img-100000.png", ".png");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "图片文件名序号无效");
}

TEST(CanvasMarkdownAssetRules, TypesLinksAndPreviewURLs) {
  // Normalising trims blanks, lowers the case, drops the parameters after the semicolon and turns
  // the jpg alias into jpeg. A type outside the supported ones gives an empty string.
  EXPECT_EQ(canvasMarkdownImageMIME(" Image/JPG ; q=1"), "image/jpeg");
  EXPECT_EQ(canvasMarkdownImageMIME("image/webp"), "image/webp");
  EXPECT_EQ(canvasMarkdownImageMIME("image/svg+xml"), "");
  EXPECT_EQ(detectCanvasMarkdownImageMIME(kMarkdownAssetsPNG), "image/png");
  EXPECT_EQ(detectCanvasMarkdownImageMIME(kJPEG), "image/jpeg");
  EXPECT_EQ(detectCanvasMarkdownImageMIME(kGIF), "image/gif");
  EXPECT_EQ(detectCanvasMarkdownImageMIME(kWEBP), "image/webp");
  // These 11 bytes end one short of a full WEBP marker at offset 8, so the check must cope with
  // input shorter than the header it looks for.
  EXPECT_EQ(detectCanvasMarkdownImageMIME("RIFF1234WEB"), "");
  EXPECT_EQ(detectCanvasMarkdownImageMIME("<svg/>"), "");

  EXPECT_TRUE(canvasMarkdownDocumentPath("notes/A.MD"));
  EXPECT_TRUE(canvasMarkdownDocumentPath("a.markdown"));
  EXPECT_FALSE(canvasMarkdownDocumentPath("notes.txt"));
  // The link is relative to the document's folder: a document at the root gets a leading ./, one
  // in notes climbs once, and one already in files gets the bare name.
  EXPECT_EQ(canvasMarkdownRelativeAssetPath("a.md", "files/img-00001.png"), "./files/img-00001.png");
  EXPECT_EQ(canvasMarkdownRelativeAssetPath("notes/a.md", "files/img-00001.png"), "../files/img-00001.png");
  EXPECT_EQ(canvasMarkdownRelativeAssetPath("files/a.md", "files/img-00001.png"), "img-00001.png");

  EXPECT_EQ(canvasProjectPreviewFileURL("", "files/a.png"), "");
  EXPECT_EQ(canvasProjectPreviewFileURL("not a url", "files/a.png"), "");
  EXPECT_EQ(canvasProjectPreviewFileURL("http://127.0.0.1:20807/", "files/img-00001.png"),
            "http://127.0.0.1:20807/files/img-00001.png");
  // Trailing slashes of the base path collapse before the file is joined on, and each segment is
  // escaped. An unescaped # would begin a fragment and cut the file name short.
  EXPECT_EQ(canvasProjectPreviewFileURL("http://127.0.0.1:20807/p//", "files/my pic#1.png"),
            "http://127.0.0.1:20807/p/files/my%20pic%231.png");
  EXPECT_EQ(canvasProjectPreviewFileURL("http://127.0.0.1:20807", "files//a.png"),
            "http://127.0.0.1:20807/files/a.png");
  // The preview's own address carries its capability in the query: it stays whole, after the
  // file's path.
  struct Case {
    std::string base, image, want;
  };
  // Escapes already in the base stay as written, since decoding a%2Fb would turn one segment into
  // two. A question mark in the file name is escaped so that it cannot open a second query. An
  // empty image path returns the base itself, while a base without a host or with a broken bracket
  // gives an empty string.
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:20807/?quarnelPreview=0a1b", "files/img-00001.png",
            "http://127.0.0.1:20807/files/img-00001.png?quarnelPreview=0a1b"},
           {"http://127.0.0.1:20807?quarnelPreview=0a1b&x=1%2F2", "files/a.png",
            "http://127.0.0.1:20807/files/a.png?quarnelPreview=0a1b&x=1%2F2"},
           {" http://127.0.0.1:20807/p%20q/?k=v#top ", "files/my pic?.png",
            "http://127.0.0.1:20807/p%20q/files/my%20pic%3F.png?k=v#top"},
           {"http://127.0.0.1:20807/a%2Fb/", "files/x.png", "http://127.0.0.1:20807/a%2Fb/files/x.png"},
           {"http://127.0.0.1:20807/?quarnelPreview=0a1b", "", "http://127.0.0.1:20807/?quarnelPreview=0a1b"},
           {"mailto:someone@example.com", "files/a.png", ""},
           {"/relative/only?quarnelPreview=0a1b", "files/a.png", ""},
           {"http://[::1/", "files/a.png", ""},
       }) {
    EXPECT_EQ(canvasProjectPreviewFileURL(c.base, c.image), c.want) << c.base << " + " << c.image;
  }
  EXPECT_EQ(normalizeCanvasRelativePathMust("./files/x.png"), "files/x.png");
}

class MarkdownAssetTest : public DiskTest {
 protected:
  // Leaves canvasId unset, which the service accepts as the open project. With the default empty
  // mime nothing is declared, so the type comes from the bytes alone. The blanks around the file
  // name are there to be trimmed.
  CanvasMarkdownAssetSaveRequest paste(const std::string& bytes, const std::string& mime = "",
                                       const std::string& doc = "doc.md") {
    CanvasMarkdownAssetSaveRequest r;
    r.documentPath = doc;
    r.fileName = "  clip.png ";
    r.mimeType = mime;
    r.base64 = Base64Encode(bytes);
    return r;
  }
};

TEST_F(MarkdownAssetTest, NumbersFollowTheHighestNameOfAnyExtension) {
  const std::string root = dir.Sub("md");
  addWebProject("canvas-md", "markdown", root);
  // Counted after the project is added, so the comparison at the end covers just the four saves.
  const size_t logsBefore = service->callRecord().ListLogs(0)->size();

  auto first = service->projectFiles().SaveMarkdownAsset(paste(kMarkdownAssetsPNG));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->canvasId, "canvas-md");
  EXPECT_EQ(first->path, "files/img-00001.png");
  EXPECT_EQ(first->generatedName, "img-00001.png");
  EXPECT_EQ(first->markdownPath, "./files/img-00001.png");
  EXPECT_EQ(first->mimeType, "image/png");
  EXPECT_EQ(first->size, static_cast<int64_t>(kMarkdownAssetsPNG.size()));
  // The pasted name is trimmed and handed back, but it has no part in the stored name, which is
  // generated from the number and the detected type.
  EXPECT_EQ(first->originalName, "clip.png");
  EXPECT_EQ(ReadFileOrEmpty(root + "/files/img-00001.png"), kMarkdownAssetsPNG);
  EXPECT_EQ(modeOf(root + "/files/img-00001.png"), 0644u);
  // Converting the answer to JSON shows that the field is left out altogether, not sent as an
  // empty string.
  ordered_json answer = *first;
  EXPECT_FALSE(answer.contains("previewUrl")) << "no preview URL without a running preview";

  // The declared image/jpg normalises to image/jpeg and so agrees with the bytes. The number runs
  // on from the PNG before it, because extensions share one sequence.
  auto second = service->projectFiles().SaveMarkdownAsset(paste(kJPEG, "image/jpg", "notes/n.md"));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->path, "files/img-00002.jpg");
  EXPECT_EQ(second->markdownPath, "../files/img-00002.jpg");

  // Other numbered names count, whatever their case; near misses and folders do not.
  for (const char* name : {"img-00007.jpg", "img-00003.png", "img-7.png", "img-00040.tiff", "img-00000.png"}) {
    // With 1 and 2 already saved, these add 7 and 3 as counted names. The highest is 7, so the
    // next paste becomes 8; the gaps at 4, 5 and 6 are not filled.
    WriteFileOrDie(root + "/files/" + name, "x");
  }
  // A folder with a well-formed name must be skipped when the highest number is sought, otherwise
  // the next image would be 51.
  ASSERT_TRUE(MkdirAll(root + "/files/img-00050.png", 0755));
  auto third = service->projectFiles().SaveMarkdownAsset(paste(kGIF));
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(third->path, "files/img-00008.gif");
  // The upper-case name counts as 9, so the WEBP paste lands on 10.
  WriteFileOrDie(root + "/files/IMG-00009.PNG", "x");
  auto fourth = service->projectFiles().SaveMarkdownAsset(paste(kWEBP, "", "doc.markdown"));
  ASSERT_TRUE(fourth) << fourth.error().text();
  EXPECT_EQ(fourth->path, "files/img-00010.webp");

  // The commit announces the change; no log entry is written.
  auto events = sink.payloads("canvas:workspace-updated");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "CanvasSaveMarkdownAsset");
  EXPECT_EQ(service->callRecord().ListLogs(0)->size(), logsBefore);
}

TEST_F(MarkdownAssetTest, TakenNamesMoveOnAndNumberingEnds) {
  const std::string root = dir.Sub("md");
  addWebProject("canvas-md", "markdown", root);
  // A folder named like the first image is not counted but still takes the name.
  ASSERT_TRUE(MkdirAll(root + "/files/img-00001.png", 0755));
  // No file is counted, so the first candidate is img-00001.png. The folder occupies that name,
  // and the save steps on to 2 rather than failing or replacing it.
  auto moved = service->projectFiles().SaveMarkdownAsset(paste(kMarkdownAssetsPNG));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->path, "files/img-00002.png");

  WriteFileOrDie(root + "/files/img-99999.png", "x");
  auto big = service->projectFiles().SaveMarkdownAsset(paste(kMarkdownAssetsPNG));
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->path, "files/img-100000.png");
  // The highest counted number is still 99999, because img-100000.png is not a counted name. The
  // candidate is again img-100000.png, now taken, and stepping on from it fails.
  auto exhausted = service->projectFiles().SaveMarkdownAsset(paste(kMarkdownAssetsPNG));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().text(), "图片文件名序号无效");
  // The same candidate number with .jpg is a free name, so a different type can still be saved
  // once PNG has run out.
  auto otherExt = service->projectFiles().SaveMarkdownAsset(paste(kJPEG));
  ASSERT_TRUE(otherExt) << otherExt.error().text();
  EXPECT_EQ(otherExt->path, "files/img-100000.jpg");
}

TEST_F(MarkdownAssetTest, RefusalsLeaveTheDiskAlone) {
  const std::string root = dir.Sub("md");
  addWebProject("canvas-md", "markdown", root);
  // Padded with zeros to exactly the maximum size. It still passes as a PNG because detection
  // looks at the leading bytes, so this case and the one with an extra byte test the size limit
  // alone.
  std::string limit = kMarkdownAssetsPNG + std::string(kCanvasMarkdownAssetMaxBytes - kMarkdownAssetsPNG.size(), '\0');

  CanvasMarkdownAssetSaveRequest stale = paste(kMarkdownAssetsPNG);
  stale.canvasId = "canvas-before";
  CanvasMarkdownAssetSaveRequest dataURL = paste(kMarkdownAssetsPNG);
  dataURL.base64 = "data:image/png;base64," + Base64Encode(kMarkdownAssetsPNG);
  CanvasMarkdownAssetSaveRequest dataURLMismatch = paste(kMarkdownAssetsPNG);
  dataURLMismatch.base64 = "data:image/gif;base64," + Base64Encode(kMarkdownAssetsPNG);

  struct Case {
    std::string what;
    CanvasMarkdownAssetSaveRequest request;
    std::string error;  // "" when accepted
  };
  // The refusals stand before the accepted cases, so the first accepted paste must still get
  // number 1. A declared SVG over PNG bytes is accepted, since an unsupported declared type
  // normalises to an empty string and leaves nothing to compare; a declared JPEG is a real
  // mismatch.
  const std::vector<Case> cases = {
      {"stale canvas", stale, "当前画布已切换，请重新粘贴图片"},
      {"not markdown", paste(kMarkdownAssetsPNG, "", "notes.txt"), "只能在 Markdown 文件中插入图片"},
      {"climbing path", paste(kMarkdownAssetsPNG, "", "../x.md"), "__any__"},
      {"empty", paste("", ""), "base64 不能为空"},
      {"too large", paste(limit + "x"), "图片不能超过 15MB"},
      {"not an image", paste("<svg xmlns='http://www.w3.org/2000/svg'/>", "image/svg+xml"),
       "仅支持 PNG、JPG、JPEG、WEBP、GIF 图片"},
      {"declared jpeg", paste(kMarkdownAssetsPNG, "image/jpeg"), "图片内容与声明的 MIME 类型不匹配"},
      {"data URL says gif", dataURLMismatch, "图片内容与声明的 MIME 类型不匹配"},
      {"declared svg", paste(kMarkdownAssetsPNG, "image/svg+xml"), ""},
      {"data URL", dataURL, ""},
      {"exactly the limit", paste(limit), ""},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    auto out = service->projectFiles().SaveMarkdownAsset(c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(out) << c.what << ": " << out.error().text();
      ++accepted;
      // The counter goes up before the name is built, so the third accepted case must be
      // files/img-00003.png. A refusal that used up a number would shift every later name.
      EXPECT_EQ(out->path, fmt::format("files/img-{:05d}.png", accepted)) << c.what;
      continue;
    }
    ASSERT_FALSE(out) << c.what;
    if (c.error != "__any__") {
      EXPECT_EQ(out.error().text(), c.error) << c.what;
    }
    // Looks for the name the next save would take, which shows that a refusal left no file behind
    // under it.
    EXPECT_FALSE(pathExists(root + "/files/img-" + fmt::format("{:05d}", accepted + 1) + ".png")) << c.what;
  }

  // Managed projects keep their system folders; other kinds refuse.
  addManagedProject("canvas-blank", "blank");
  // In a managed project a document under canvas is refused while one under files is accepted, so
  // the document's path decides even though the image would go to files either way.
  auto system = service->projectFiles().SaveMarkdownAsset(paste(kMarkdownAssetsPNG, "", "canvas/a.md"));
  ASSERT_FALSE(system);
  EXPECT_EQ(system.error().text(), "当前 Markdown 路径由系统管理");
  auto files = service->projectFiles().SaveMarkdownAsset(paste(kMarkdownAssetsPNG, "", "files/a.md"));
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(files->markdownPath, "img-00001.png");
}

// The address handed back for a pasted image opens it in a browser that holds nothing but
// that address: the preview's capability travels in its query.
TEST_F(MarkdownAssetTest, PreviewURLLoadsInChromium) {
  // Checked before any project or preview is set up, because the closing steps need a working
  // Chromium.
  REQUIRE_COMPONENT(quarnel::testing::ChromiumUnavailable());
  const std::string root = dir.Sub("site");
  WriteFileOrDie(root + "/index.html", "<!doctype html><title>site</title><p>site</p>\n");
  WriteFileOrDie(root + "/notes/doc.md", "# notes\n");
  CanvasProject p = addWebProject("canvas-site", "html", root);
  p.entryFile = "index.html";
  // The entry file was changed on the returned copy, so the project is added again to bring that
  // change into the service.
  ASSERT_TRUE(DiskTestPeer::add(*service, p));
  // The preview has to be up before the paste, since the answer carries a preview URL just when
  // one is running.
  auto shown = service->previews().PreviewStatus();
  ASSERT_TRUE(shown.has_value()) << shown.error().text();
  ASSERT_FALSE(shown->url.empty()) << shown->message;

  // A complete image is needed here because the browser must decode it; the short samples above
  // carry little more than a signature.
  static const char kRealPNG[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x01\x08\x02"
      "\x00\x00\x00\x7b\x40\xe8\xdd\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x00\x08\xfe"
      "\x01\xff\xc6\x9e\x79\xf7\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  // The size less one drops the literal's closing NUL, and passing a length keeps the NUL bytes
  // inside the image.
  auto saved = service->projectFiles().SaveMarkdownAsset(paste(std::string(kRealPNG, sizeof kRealPNG - 1), "", "notes/doc.md"));
  ASSERT_TRUE(saved) << saved.error().text();
  ASSERT_FALSE(saved->previewUrl.empty());
  EXPECT_NE(saved->previewUrl.find("/files/img-00001.png?"), std::string::npos) << saved->previewUrl;

  auto browser = quarnel::testing::HeadlessChromium::Start();
  ASSERT_TRUE(browser.has_value()) << browser.error().text();
  auto tab = (*browser)->OpenTab(saved->previewUrl);
  ASSERT_TRUE(tab.has_value()) << tab.error().text();
  // A fresh tab can report about:blank as complete before the navigation begins, so the address is
  // tested along with the ready state.
  ASSERT_TRUE((*browser)->WaitUntil(*tab, "location.href !== 'about:blank' && document.readyState === 'complete'"));
  // Chromium wraps a directly opened image in a document with one img element. The content type
  // tells the image from an HTML error page, and a natural width of 2 shows that it was decoded.
  auto seen = (*browser)->Evaluate(
      *tab, "({type: document.contentType, width: document.images.length ? document.images[0].naturalWidth : 0})");
  ASSERT_TRUE(seen.has_value()) << seen.error().text();
  EXPECT_EQ((*seen)["type"], "image/png") << seen->dump() << " at " << saved->previewUrl;
  EXPECT_EQ((*seen)["width"], 2) << seen->dump();
}

}  // namespace
}  // namespace quarnel::canvas

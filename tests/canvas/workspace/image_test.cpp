// Image canvases on disk: payload decoding, extensions, the creation of a canvas from a
// picture, writing workspace pictures and reading them back, and the bootstrap's re-reading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "base/mime.h"
#include "base/process.h"
#include "canvas/workspace/image.h"
#include "canvas/workspace/import.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// A real 1x1 PNG.
const std::string kImagePNG = [] {
  // This runs before main, where no gtest check can stop a test. A failed decode therefore gives
  // an empty string instead of reading a result that holds no value.
  auto b = Base64Decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  return b ? *b : std::string();
}();
// This must stay below kImagePNG: within one source file, such constants are initialised from top
// to bottom, and the URL is built from the finished bytes.
const std::string kPNGDataURL = "data:image/png;base64," + Base64Encode(kImagePNG);

// Decodes base64 with the system's own decoder, as a cross-check of our encoder.
std::string systemBase64Decode(const std::string& text) {
  ProcessOptions o;
  o.program = "base64";
  o.args = {"-d"};
  o.input = text;
  o.error_output = ErrorOutputMode::kDiscard;
  auto run = RunProcess(o);
  // Two separate failures are covered: the program could not be run at all, or it ran and reported
  // an error. ADD_FAILURE marks the test as failed without leaving a function that must return a
  // string.
  if (!run || !run->status()) {
    ADD_FAILURE() << "base64 -d could not run";
    return "";
  }
  return run->output;
}

TEST(CanvasImagePayload, DecodesDataURLsAndBase64) {
  struct Case {
    std::string payload, hint;
    std::string bytes, mime, error;
  };
  // The length is 10 + 1 + 1989 = 2000, with the "*" at offset 10. Both numbers come back in the
  // expected error text, so they have to change together.
  const std::string bad = std::string(10, 'A') + "*" + std::string(1989, 'A');
  // The hint matters only in some forms. A base64 URL without a type becomes image/png even with a
  // webp hint, while a URL without the base64 marker takes the trimmed hint and drops its own
  // text/plain. Its "%20" stays as it is. "YWJj" split by a line break after two characters still
  // decodes to "abc". For "AA*A" the offset 2 and the length 4 count from after the comma.
  const std::vector<Case> cases = {
      {"  " + kPNGDataURL + "\n", "", kImagePNG, "image/png", ""},
      {"data:;base64," + Base64Encode("xy"), "image/webp", "xy", "image/png", ""},
      {"data:image/gif;base64," + Base64Encode("abc").insert(2, "\r\n"), "", "abc", "image/gif", ""},
      {"data:text/plain,hello%20x", " image/svg+xml ", "hello%20x", "image/svg+xml", ""},
      {"data:text/plain,raw", "", "raw", "image/png", ""},
      {Base64Encode("bare"), "image/jpeg", "bare", "image/jpeg", ""},
      {Base64Encode("bare"), "", "bare", "image/png", ""},
      {"data:image/png;base64", "", "", "", "无效的 data URL"},
      {bad, "",  "", "",
       "decode_base64 failed: illegal base64 data at input byte 10 (receivedLength=2000, hint=Use "
       "add_generated_image_layer_from_canvas_file for large images.)"},
      {"data:image/png;base64,AA*A", "", "", "",
       "decode_base64 failed: illegal base64 data at input byte 2 (receivedLength=4, hint=Use "
       "add_generated_image_layer_from_canvas_file for large images.)"},
  };
  for (const auto& c : cases) {
    auto r = decodeCanvasImagePayload(c.payload, c.hint);
    if (!c.error.empty()) {
      // Cutting the payload to 40 characters keeps a failure readable, as one of the payloads is
      // 2000 characters long.
      ASSERT_FALSE(r.has_value()) << c.payload.substr(0, 40);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.payload.substr(0, 40) << ": " << r.error().text();
    EXPECT_EQ(r->bytes, c.bytes);
    EXPECT_EQ(r->mimeType, c.mime);
  }
  // An error that does not speak of illegal base64 data gets the prefix alone: neither the length
  // 7 nor the hint appears in the text.
  EXPECT_EQ(canvasWrapImageDecodeError(Error("short read"), 7).text(), "decode_base64 failed: short read");
}

TEST(CanvasImagePayload, ExtensionsForTypes) {
  // The second value is the fallback. It is used for image/x-unknown, which then gives ".bin";
  // when type and fallback are both blank the answer is ".png". Blanks, upper case and a ";
  // charset" part do not disturb the lookup.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"image/jpeg", "", ".jpg"},  {" image/png ", "", ".png"},   {"image/webp", "", ".webp"},
      {"image/gif", "", ".gif"},   {"image/bmp", "", ".bmp"},     {"image/svg+xml", "", ".svg"},
      {"IMAGE/JPEG", "", ".jpg"},  {"image/x-unknown", ".bin", ".bin"}, {"", " ", ".png"},
      {"text/html; charset=utf-8", "", ".html"},
  };
  for (const auto& [mime, fallback, want] : cases) EXPECT_EQ(canvasFirstExtensionForMIME(mime, fallback), want) << mime;
  // Every type the image dialog offers is known by its extension.
  for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".svg"}) {
    EXPECT_TRUE(HasPrefix(MimeTypeByExtension(ext), "image/")) << ext;
  }
  EXPECT_EQ(MimeTypeByExtension(".bmp"), "image/bmp");
}

TEST(CanvasImagePayload, DataURLOfAFile) {
  TempDir tmp;
  struct Case {
    std::string name, content, mime;
  };
  // The extension is consulted before the content: "jpeg-bytes" is no JPEG, yet photo.jpeg gives
  // image/jpeg. Only a missing or unknown extension leads to a look at the bytes, and there
  // "GIF89a" is enough.
  const std::vector<Case> cases = {
      {"a.PNG", kImagePNG, "image/png"},
      {"photo.jpeg", "jpeg-bytes", "image/jpeg"},
      {"no-extension", kImagePNG, "image/png"},          // sniffed
      {"odd.qqq", "GIF89a....", "image/gif"},       // sniffed
  };
  for (const auto& c : cases) {
    WriteFileOrDie(tmp.Sub(c.name), c.content);
    auto r = canvasImageDataURLFromFile(tmp.Sub(c.name));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->mimeType, c.mime) << c.name;
    const std::string prefix = "data:" + c.mime + ";base64,";
    ASSERT_TRUE(HasPrefix(r->dataUrl, prefix)) << c.name;
    // The bytes go through a decoder that shares no code with our encoder, so a mistake made alike
    // in both of our directions would still show up.
    EXPECT_EQ(systemBase64Decode(r->dataUrl.substr(prefix.size())), c.content) << c.name;
  }
  auto missing = canvasImageDataURLFromFile(tmp.Sub("gone.png"));
  ASSERT_FALSE(missing.has_value());
  // The error has to keep its "does not exist" nature, so that callers can tell a missing picture
  // from other read failures.
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST_F(DiskTest, ImportsAPictureAsAnImageCanvas) {
  WriteFileOrDie(dir.Sub("in/photo.JPG"), kImagePNG);
  // Blank entries are skipped and the first real path is used. in/other.png is not created by this
  // test, so the import could not succeed if it tried to read the second picture.
  auto made = service->projectFiles().ImportImageFiles({"", "  ", dir.Sub("in/photo.JPG"), dir.Sub("in/other.png")});
  ASSERT_TRUE(made.has_value()) << made.error().text();
  const CanvasProject& p = *made;
  EXPECT_EQ(p.kind, "image");
  EXPECT_EQ(p.projectType, "image");
  EXPECT_EQ(p.name, "photo.JPG");
  EXPECT_EQ(p.entryFile, "photo.JPG");
  EXPECT_EQ(p.rootPath, *service->directories().projectDir(p.id));
  EXPECT_EQ(p.workspace.tab, "image");
  const CanvasImageWorkspace& pm = p.workspace.pm;
  EXPECT_TRUE(HasPrefix(pm.imageId, "img-"));
  EXPECT_EQ(pm.imageName, "photo.JPG");
  EXPECT_EQ(pm.imagePath, "generated/photo.JPG");
  // The bytes are a PNG, but the type follows the ".JPG" name, whose upper case does not matter.
  EXPECT_EQ(pm.img, "data:image/jpeg;base64," + Base64Encode(kImagePNG));
  EXPECT_EQ(pm.processedImg, "");
  ASSERT_EQ(pm.versions.size(), 1u);
  const CanvasVersionEntry& v = pm.versions[0];
  EXPECT_TRUE(HasPrefix(v.id, "version-"));
  EXPECT_EQ(pm.currentVersionId, v.id);
  EXPECT_EQ(v.kind, "image");
  EXPECT_EQ(v.label, "原图");
  EXPECT_EQ(v.filePath, "generated/photo.JPG");
  // The first version and img hold the same data URL, and the version's path equals imagePath, so
  // the original picture is one file on disk shown in two places.
  EXPECT_EQ(v.dataUrl, pm.img);
  EXPECT_EQ(v.mimeType, "image/jpeg");
  EXPECT_TRUE(v.applied);
  const std::string written = path::Join({p.rootPath, "generated/photo.JPG"});
  EXPECT_EQ(ReadFileOrEmpty(written), kImagePNG);
  EXPECT_EQ(modeOf(written), 0644u);
  EXPECT_EQ(modeOf(path::Join({p.rootPath, "generated"})), 0755u);
  EXPECT_FALSE(pathExists(path::Join({p.rootPath, "generated/other.png"})));
  EXPECT_EQ(DiskTestPeer::currentID(*service), p.id);

  // The state file leaves the pictures out; the file on disk is the lasting copy.
  const std::string state = ReadFileOrEmpty(dir.Sub("base/canvas/project_state/" + p.id + ".json"));
  // The search is for the marker that each base64 data URL contains, so it catches a picture left
  // in img as well as one left in a version.
  EXPECT_EQ(state.find("base64,"), std::string::npos);

  // A limit of 0 does not mean an empty answer: the one log entry is expected back.
  auto logs = service->callRecord().ListLogs(0);
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].toolName, "CanvasImportImageProject");
  EXPECT_EQ((*logs)[0].callType, "workspace");
  EXPECT_EQ((*logs)[0].result, "imported");
  EXPECT_EQ((*logs)[0].filePath, dir.Sub("in/photo.JPG"));
  EXPECT_FALSE((*logs)[0].userConfirmed);
  EXPECT_TRUE(sink.payloads("canvas:workspace-updated").empty());

  // Neither the extension nor the content says what this is, which leads to the last resort,
  // image/png.
  WriteFileOrDie(dir.Sub("in/pic.xyz"), "whatever");
  auto unknown = service->projectFiles().ImportImageFiles({dir.Sub("in/pic.xyz")});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->workspace.pm.versions[0].mimeType, "image/png");
  EXPECT_TRUE(HasPrefix(unknown->workspace.pm.img, "data:image/png;base64,"));
}

TEST_F(DiskTest, ImageImportRefusals) {
  auto none = service->projectFiles().ImportImageFiles({" ", ""});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "至少需要选择一张图片");
  auto missing = service->projectFiles().ImportImageFiles({dir.Sub("gone.png")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());

  const std::string big = dir.Sub("huge.png");
  {
    // The stream's scope ends at once, so an empty file exists and is closed before truncate works
    // on it by name.
    std::ofstream f(big);
  }
  // truncate extends the empty file to one byte over the limit without writing data, so the test
  // needs no 50 MiB buffer.
  ASSERT_EQ(::truncate(big.c_str(), kCanvasFileReadLimit + 1), 0);
  auto tooLarge = service->projectFiles().ImportImageFiles({big});
  ASSERT_FALSE(tooLarge.has_value());
  EXPECT_EQ(tooLarge.error().text(), "图片文件超过大小限制 52428800 bytes: " + big);
  // Checked after all three refusals: none of them may have made a canvas current or left a log
  // entry.
  EXPECT_EQ(DiskTestPeer::currentID(*service), "");
  EXPECT_TRUE(service->callRecord().ListLogs(0)->empty());
}

// An image canvas record in the service's project directory, not yet written.
CanvasProject imageRecord(CanvasService& s, const std::string& id) {
  CanvasProject p;
  p.id = id;
  p.name = "pic";
  p.kind = "image";
  p.projectType = "image";
  p.rootPath = *s.directories().projectDir(id);
  p.workspace.tab = "image";
  p.workspace.pm.imagePath = "generated/pic.png";
  p.workspace.pm.img = kPNGDataURL;
  // The values are given by position, so they depend on the order of the members in
  // CanvasVersionEntry. Most are strings, and two swapped members would still compile.
  CanvasVersionEntry original{"version-o", "image", "原图", "generated/pic.png", "", "", "", "t0", true};
  CanvasVersionEntry edit{"version-e", "image", "编辑", "", kPNGDataURL, "", "", "t1", true};
  p.workspace.pm.versions = {edit, original};
  p.workspace.pm.currentVersionId = "version-e";
  p.workspace.pm.processedImg = kPNGDataURL;  // the current version is an edit
  return p;
}

TEST_F(DiskTest, WorkspacePicturesAreWrittenOnlyWhenTheyChange) {
  CanvasProject next = imageRecord(*service, "canvas-i1");
  // The second argument is the previous state; nullptr means there is none to compare with, so the
  // pictures are written. The call also changes `next` in place, and the checks below read the
  // paths and types it filled in.
  ASSERT_TRUE(service->projectFiles().persistImageWorkspaceAssetsLocked(next, nullptr));
  const std::string root = next.rootPath;
  const auto& pm = next.workspace.pm;
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "generated/pic.png"})), kImagePNG);
  EXPECT_EQ(pm.versions[1].dataUrl, kPNGDataURL);  // the original version takes `img`
  EXPECT_EQ(pm.versions[1].mimeType, "image/png");
  // The edit came without a path, so its file is named after the version id, with the extension
  // taken from its type.
  EXPECT_EQ(pm.versions[0].filePath, "versions/version-e.png");
  EXPECT_EQ(pm.versions[0].mimeType, "image/png");
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "versions/version-e.png"})), kImagePNG);
  EXPECT_EQ(modeOf(path::Join({root, "versions"})), 0755u);

  // A push that changes only annotations rewrites nothing: files changed behind our back stay.
  WriteFileOrDie(path::Join({root, "generated/pic.png"}), "sentinel-1");
  WriteFileOrDie(path::Join({root, "versions/version-e.png"}), "sentinel-2");
  // Copied after the first write, so it carries the filled-in paths and data URLs. Compared with
  // `next`, only the annotation and z differ.
  CanvasProject annotated = next;
  annotated.workspace.pm.items.push_back(CanvasImageAnnotation{.id = 1, .type = "rect", .w = 0.5, .h = 0.5});
  annotated.workspace.pm.z = 2;
  ASSERT_TRUE(service->projectFiles().persistImageWorkspaceAssetsLocked(annotated, &next));
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "generated/pic.png"})), "sentinel-1");
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "versions/version-e.png"})), "sentinel-2");

  // A missing file is written again; a new payload replaces the file.
  ASSERT_EQ(::unlink(path::Join({root, "versions/version-e.png"}).c_str()), 0);
  // Only img changes here. The data URL of version-e is the same as before, so its file comes back
  // because it is missing and not because its picture changed.
  CanvasProject changed = annotated;
  changed.workspace.pm.img = "data:image/png;base64," + Base64Encode("new original");
  ASSERT_TRUE(service->projectFiles().persistImageWorkspaceAssetsLocked(changed, &annotated));
  // The original version in the record still carries the old data URL for this same path. The file
  // must follow img, or the old picture would overwrite the new one.
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "generated/pic.png"})), "new original");
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "versions/version-e.png"})), kImagePNG);

  // A JPEG version without path or type gets ".jpg"; a bad payload stops the push.
  CanvasProject jpeg = changed;
  jpeg.workspace.pm.versions.insert(jpeg.workspace.pm.versions.begin(),
                                    CanvasVersionEntry{"version-j", "image", "j", "", "data:image/jpeg;base64," +
                                                       Base64Encode("jpg"), "", "", "t2", true});
  ASSERT_TRUE(service->projectFiles().persistImageWorkspaceAssetsLocked(jpeg, &changed));
  EXPECT_EQ(jpeg.workspace.pm.versions[0].filePath, "versions/version-j.jpg");
  EXPECT_EQ(ReadFileOrEmpty(path::Join({root, "versions/version-j.jpg"})), "jpg");
  CanvasProject broken = jpeg;
  // "data:image/png" has no comma, so there is no payload to decode. The error text reaches the
  // caller unchanged.
  broken.workspace.pm.versions.push_back(CanvasVersionEntry{"version-x", "image", "x", "", "data:image/png", "", "", "", true});
  auto st = service->projectFiles().persistImageWorkspaceAssetsLocked(broken, &jpeg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "无效的 data URL");

  // A path that leaves the project is refused before any write.
  CanvasProject escaping = jpeg;
  // versions[0] is the JPEG version put in front above. A valid picture goes with the bad path, so
  // the path is the only reason left for the refusal.
  escaping.workspace.pm.versions[0].filePath = "../../escape.png";
  escaping.workspace.pm.versions[0].dataUrl = kPNGDataURL;
  auto refused = service->projectFiles().persistImageWorkspaceAssetsLocked(escaping, &jpeg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "路径越界");

  CanvasProject web;
  web.kind = "web";
  // This record has neither a root path nor pictures. A canvas that is not of the image kind has
  // to succeed without anything being touched.
  EXPECT_TRUE(service->projectFiles().persistImageWorkspaceAssetsLocked(web, nullptr));
}

TEST_F(DiskTest, RereadingPicturesFromDisk) {
  CanvasProject p = imageRecord(*service, "canvas-i2");
  // The files have to be on disk before the record is registered and read again, otherwise the
  // comparison with the disk below would have nothing to match.
  ASSERT_TRUE(service->projectFiles().persistImageWorkspaceAssetsLocked(p, nullptr));
  const std::string root = p.rootPath;
  ASSERT_TRUE(DiskTestPeer::add(*service, p));

  // Nothing differs: no change.
  auto same = syncImageProjectWorkspaceFromDisk(p);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_FALSE(same->first);
  EXPECT_EQ(same->second.workspace.pm.processedImg, kPNGDataURL);  // the current version is an edit

  // A deleted version file keeps its data URL; a replaced original updates `img` and its version.
  ASSERT_EQ(::unlink(path::Join({root, "versions/version-e.png"}).c_str()), 0);
  WriteFileOrDie(path::Join({root, "generated/pic.png"}), "GIF89a-replaced");
  // The clock moves only when told to, so without these 5 seconds the updatedAt check below could
  // not tell a new time stamp from one set earlier.
  clock.Advance(std::chrono::seconds(5));
  auto refreshed = DiskTestPeer::refresh(*service, p);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
  EXPECT_TRUE(refreshed->first);
  const auto& pm = refreshed->second.workspace.pm;
  // The new content begins like a GIF, but the file is still called pic.png, so the data URL keeps
  // image/png.
  const std::string replaced = "data:image/png;base64," + Base64Encode("GIF89a-replaced");
  EXPECT_EQ(pm.img, replaced);
  EXPECT_EQ(pm.versions[1].dataUrl, replaced);
  EXPECT_EQ(pm.versions[0].dataUrl, kPNGDataURL);
  // The current version is the edit, so replacing the original on disk must not reach the
  // processed picture.
  EXPECT_EQ(pm.processedImg, kPNGDataURL);
  EXPECT_EQ(refreshed->second.updatedAt, FormatRFC3339(clock.Now()));
  // The refresh must also store its result in the service. The plain sync function used elsewhere
  // in this test takes only a project and has no service to update.
  EXPECT_EQ(DiskTestPeer::cached(*service, p.id).workspace.pm.img, replaced);

  // Without a current version the newest becomes current; the original as current empties
  // processedImg.
  CanvasProject noCurrent = refreshed->second;
  // An empty id counts as no current version. versions[0] is version-e, the newest, so that is the
  // id expected below.
  noCurrent.workspace.pm.currentVersionId = "";
  auto first = syncImageProjectWorkspaceFromDisk(noCurrent);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->first);
  EXPECT_EQ(first->second.workspace.pm.currentVersionId, "version-e");
  CanvasProject originalCurrent = refreshed->second;
  // The refreshed record still holds the edit in processedImg. With the original current there is
  // no processed picture, so emptying it counts as a change.
  originalCurrent.workspace.pm.currentVersionId = "version-o";
  auto orig = syncImageProjectWorkspaceFromDisk(originalCurrent);
  ASSERT_TRUE(orig.has_value());
  EXPECT_TRUE(orig->first);
  EXPECT_EQ(orig->second.workspace.pm.processedImg, "");

  // Other kinds and a blank root are left alone.
  CanvasProject web;
  web.kind = "web";
  EXPECT_FALSE(syncImageProjectWorkspaceFromDisk(web)->first);
}

TEST(CanvasImageDisk, RoundTripThroughAFreshService) {
  TempDir home;
  TempDir dir;
  // HOME points to a temporary folder before any service is made, so that nothing depends on the
  // user's own home.
  ScopedEnv homeEnv("HOME", home.path());
  WriteFileOrDie(dir.Sub("pick/shot.png"), kImagePNG);
  std::string id;
  {
    auto s = NewCanvasService(dir.Sub("base"), nullptr);
    ASSERT_TRUE(s.has_value()) << s.error().text();
    auto made = (*s)->projectFiles().ImportImageFiles({dir.Sub("pick/shot.png")});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    id = made->id;
    // The first service is closed and then destroyed at the end of this block, before a second one
    // opens the same folder. Only what reached the disk can pass between them; the id is kept
    // outside the block for the comparison.
    ASSERT_TRUE((*s)->Close());
  }
  // The new service loads the record without its pictures; the bootstrap reads them back.
  auto s = NewCanvasService(dir.Sub("base"), nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  auto boot = (*s)->GetBootstrap();
  ASSERT_TRUE(boot.has_value()) << boot.error().text();
  ASSERT_TRUE(boot->currentProject.has_value());
  EXPECT_EQ(boot->currentProject->id, id);
  const auto& pm = boot->currentProject->workspace.pm;
  EXPECT_EQ(pm.img, kPNGDataURL);
  ASSERT_EQ(pm.versions.size(), 1u);
  // The record was saved without pictures, so this value can only come from reading the generated
  // file again.
  EXPECT_EQ(pm.versions[0].dataUrl, kPNGDataURL);
  EXPECT_EQ(systemBase64Decode(pm.img.substr(std::string("data:image/png;base64,").size())), kImagePNG);
  ASSERT_TRUE((*s)->Close());
}

}  // namespace
}  // namespace quarnel::canvas

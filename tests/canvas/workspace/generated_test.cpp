// Generated image results as versions of an image canvas: the three sources, the target
// check, the version cap, and the link and temporary-folder rules for files, on real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/encoding.h"
#include "canvas/workspace/saves.h"
#include "canvas_tools/imported_payload.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// The length 16 has to be passed because the text holds zero bytes: built from a plain C string it
// would stop after the 8 signature bytes. Signature (8), chunk length (4) and "IHDR" (4) make 16,
// and the 20 zeros bring the total to 36 bytes. That is enough to be recognised as a PNG by
// content, but it is not a picture that could be drawn.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, '\0');

// Each test gets a fresh service from the base fixture and calls addImageCanvas before importing,
// since the import requests name no canvas and rely on a current one.
class GeneratedTest : public DiskTest {
 protected:
  // An image canvas whose main image is img-main, cached and current.
  CanvasProject addImageCanvas(std::vector<CanvasVersionEntry> versions = {}) {
    CanvasProject p;
    p.id = "canvas-img";
    p.name = "img";
    p.kind = "image";
    p.projectType = "image";
    // The root comes from the service, so root() below resolves to the same folder, provided both
    // use the id "canvas-img".
    p.rootPath = *service->directories().projectDir(p.id);
    p.createdAt = p.updatedAt = p.lastOpenedAt = "2026-01-01T00:00:00+00:00";
    p.workspace.tab = "image";
    p.workspace.pm.imageId = "img-main";
    p.workspace.pm.imagePath = "generated/original.png";
    p.workspace.pm.img = "data:image/png;base64,AAAA";
    p.workspace.pm.versions = std::move(versions);
    p.preview.mode = "none";
    EXPECT_TRUE(MkdirAll(p.rootPath + "/generated", 0755));
    // EXPECT is used instead of ASSERT because this helper returns a value, and a gtest ASSERT may
    // only leave a void function.
    auto st = DiskTestPeer::add(*service, p);
    EXPECT_TRUE(st) << st.error().text();
    return p;
  }
  std::string root() { return *service->directories().projectDir("canvas-img"); }
};

TEST_F(GeneratedTest, Base64ResultBecomesTheCurrentVersion) {
  addImageCanvas();
  CanvasGeneratedResultRequest req;
  req.imageBase64 = "data:image/png;base64," + Base64Encode(kPNG);
  req.sourceClient = "claude";
  // A note of blanks only: the label expected below is the fixed text, not these three spaces.
  req.note = "   ";
  auto out = service->saves().ImportGeneratedResult(req);
  ASSERT_TRUE(out) << out.error().text();
  const auto& pm = out->workspace.pm;
  ASSERT_EQ(pm.versions.size(), 1u);
  const auto& v = pm.versions[0];
  EXPECT_EQ(v.label, "AI 生成结果");
  EXPECT_EQ(v.kind, "image");
  EXPECT_EQ(v.mimeType, "image/png");
  EXPECT_EQ(v.sourceClient, "claude");
  EXPECT_TRUE(v.applied);
  // Checking the length pins the generated name to 32 characters between the prefix and the 4 of
  // ".png", without knowing the characters themselves, which the test cannot predict.
  ASSERT_EQ(v.filePath.size(), std::string("generated/image-result-").size() + 32 + 4) << v.filePath;
  EXPECT_TRUE(HasPrefix(v.filePath, "generated/image-result-") && HasSuffix(v.filePath, ".png")) << v.filePath;
  EXPECT_EQ(ReadFileOrEmpty(root() + "/" + v.filePath), kPNG);
  EXPECT_EQ(modeOf(root() + "/" + v.filePath), 0644u);
  EXPECT_EQ(pm.currentVersionId, v.id);
  // The import replaces the processed picture only. The next check holds img to the original data
  // URL, so the source picture survives a generated result.
  EXPECT_EQ(pm.processedImg, "data:image/png;base64," + Base64Encode(kPNG));
  EXPECT_EQ(pm.img, "data:image/png;base64,AAAA");
  ASSERT_FALSE(out->versionHistory.empty());
  EXPECT_EQ(out->versionHistory[0].id, v.id);

  auto logs = service->callRecord().ListLogs(1);
  // The pointer-like result and the size are tested together, because the lines below read element
  // 0 without a further check.
  ASSERT_TRUE(logs && logs->size() == 1);
  EXPECT_EQ((*logs)[0].toolName, "CanvasImportGeneratedResult");
  EXPECT_EQ((*logs)[0].callType, "image_result");
  EXPECT_EQ((*logs)[0].result, "imported");
  EXPECT_EQ((*logs)[0].sourceClient, "claude");
  EXPECT_FALSE((*logs)[0].userConfirmed);
  auto events = sink.payloads("canvas:workspace-updated");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "generated_result_imported");
}

TEST_F(GeneratedTest, SourcesTargetsAndRefusals) {
  addImageCanvas();
  WriteFileOrDie(root() + "/generated/mine.png", kPNG);
  const std::string outside = dir.Sub("secret.png");
  WriteFileOrDie(outside, "secret");
  // An absolute link whose own place is inside the project but whose target is not. A check on the
  // path text alone would accept it.
  ASSERT_EQ(::symlink(outside.c_str(), (root() + "/generated/link.png").c_str()), 0);
  // A relative target is resolved from the link's own folder, so this names generated/mine.png.
  ASSERT_EQ(::symlink("mine.png", (root() + "/generated/inner.png").c_str()), 0);
  ASSERT_TRUE(MkdirAll(dir.Sub("elsewhere"), 0755));
  WriteFileOrDie(dir.Sub("elsewhere/pic.png"), kPNG);
  // Here the folder is the link and pic.png itself is a regular file, so looking only at the last
  // part of the path would miss that it lies outside.
  ASSERT_EQ(::symlink(dir.Sub("elsewhere").c_str(), (root() + "/outdir").c_str()), 0);

  // Exactly one of wantFile and wantError is filled in per case. The first case also puts blanks
  // around the path and gives base64 of "other", so success with generated/mine.png shows both the
  // trimming and the order of the sources.
  struct Case {
    std::string name;
    CanvasGeneratedResultRequest req;
    std::string wantFile;   // the version's file, when it succeeds
    std::string wantError;  // a prefix of the error text, when it fails
  } cases[] = {
      {"canvas file wins over base64", {.imageBase64 = Base64Encode("other"), .canvasPath = " generated/mine.png "},
       "generated/mine.png", ""},
      {"other image id", {.targetImageId = "img-other", .imageBase64 = Base64Encode(kPNG)}, "",
       "target image not found"},
      {"no source", {.targetImageId = "img-main"}, "", "缺少图片结果数据"},
      {"climbing path", {.canvasPath = "../x.png"}, "", "invalid canvas path: "},
      {"link to a file outside", {.canvasPath = "generated/link.png"}, "", "invalid canvas path: "},
      // A link that stays inside the project reads like the file it names.
      {"link to a file inside", {.canvasPath = "generated/inner.png"}, "generated/inner.png", ""},
      {"folder link leading outside", {.canvasPath = "outdir/pic.png"}, "", "invalid canvas path: "},
      {"missing file", {.canvasPath = "generated/none.png"}, "", "读取画布图片失败: "},
  };
  // All cases share one canvas and run in order. A successful import puts its version in front, so
  // versions[0] belongs to the case at hand even though earlier versions are still there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = service->saves().ImportGeneratedResult(c.req);
    if (c.wantError.empty()) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->workspace.pm.versions[0].filePath, c.wantFile);
      EXPECT_EQ(out->workspace.pm.versions[0].mimeType, "image/png");
    } else {
      ASSERT_FALSE(out);
      // Only the start of the message is compared, since some messages go on with details such as
      // the path or the system's error.
      EXPECT_TRUE(HasPrefix(out.error().text(), c.wantError)) << out.error().text();
    }
  }
}

// The list starts with 100 generated versions and 2 originals. The import makes 101 generated
// ones, one is dropped to get back to 100, and 100 + 2 gives the 102 expected below.
TEST_F(GeneratedTest, VersionCapKeepsOriginals) {
  std::vector<CanvasVersionEntry> versions;
  CanvasVersionEntry original{.id = "v-original", .kind = "image", .label = "原图", .filePath = "generated/original.png"};
  // Versions are stored newest first, so v-000 is the newest here and v-099 the oldest. The two
  // originals sit in the middle, after v-050 and v-070.
  for (int i = 0; i < 100; ++i) {
    versions.push_back({.id = fmt::format("v-{:03}", i), .kind = "image", .label = "gen", .filePath = "generated/g.png"});
    if (i == 50) versions.push_back(original);
    // This entry has no file path, and only the upper-case word in its label marks it as an
    // original, so keeping it needs a comparison that ignores case.
    if (i == 70) versions.push_back({.id = "v-upper", .kind = "image", .label = "An ORIGINAL shot"});
  }
  addImageCanvas(versions);
  CanvasGeneratedResultRequest req;
  req.imageBase64 = Base64Encode(kPNG);
  auto out = service->saves().ImportGeneratedResult(req);
  ASSERT_TRUE(out) << out.error().text();
  const auto& kept = out->workspace.pm.versions;
  ASSERT_EQ(kept.size(), 102u);
  EXPECT_EQ(kept.front().id, out->workspace.pm.currentVersionId);
  EXPECT_EQ(kept.back().id, "v-098");  // v-099, the oldest generated one, was dropped
  auto has = [&](const std::string& id) {
    return std::any_of(kept.begin(), kept.end(), [&](const auto& v) { return v.id == id; });
  };
  EXPECT_TRUE(has("v-original"));
  EXPECT_TRUE(has("v-upper"));
  EXPECT_FALSE(has("v-099"));
}

TEST_F(GeneratedTest, FileReferencesRespectLimitsAndTheSharedTempRule) {
  addImageCanvas();
  const std::string canvasTmp = service->rootDir() + "/tmp";
  ASSERT_TRUE(MkdirAll(canvasTmp, 0755));

  // One byte over the limit: 50 × 1024 × 1024 = 52428800. The file lies in the canvas's own
  // temporary folder, so the refusal is about size and not about place.
  WriteFileOrDie(canvasTmp + "/big.png", std::string(52428801, 'x'));
  CanvasGeneratedResultRequest big{.sourceFileRef = canvasTmp + "/big.png"};
  auto tooBig = service->saves().ImportGeneratedResult(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().code(), "FILE_TOO_LARGE");

  WriteFileOrDie(canvasTmp + "/ok.bin", kPNG);
  auto ok = service->saves().ImportGeneratedResult({.sourceFileRef = "file://" + canvasTmp + "/ok.bin"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(HasSuffix(ok->workspace.pm.versions[0].filePath, ".png"));
  EXPECT_EQ(ok->workspace.pm.versions[0].mimeType, "image/png");

  // In the shared temporary folder: the user's own regular file passes, a link does not.
  TempDir shared;
  ScopedEnv tmpdir("TMPDIR", shared.path());
  WriteFileOrDie(shared.Sub("mine.png"), kPNG);
  // The link names the very file that is accepted just below, so its refusal can only come from
  // being a link, not from its target.
  ASSERT_EQ(::symlink(shared.Sub("mine.png").c_str(), shared.Sub("link.png").c_str()), 0);
  auto mine = service->saves().ImportGeneratedResult({.sourceFileRef = shared.Sub("mine.png")});
  ASSERT_TRUE(mine) << mine.error().text();
  auto linked = service->saves().ImportGeneratedResult({.sourceFileRef = shared.Sub("link.png")});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code(), "FILE_REF_NOT_ACCESSIBLE");

  auto outside = service->saves().ImportGeneratedResult({.sourceFileRef = "/etc/hostname"});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code(), "FILE_REF_NOT_ACCESSIBLE");
  // "@" is outside the base64 alphabet, so decoding fails. A data URL is no path, hence a
  // different code from the two refusals above.
  auto blankData = service->saves().ImportGeneratedResult({.sourceFileRef = "data:image/png;base64,@@@"});
  ASSERT_FALSE(blankData);
  EXPECT_EQ(blankData.error().code(), "INVALID_FILE_REF");
}

}  // namespace
}  // namespace quarnel::canvas

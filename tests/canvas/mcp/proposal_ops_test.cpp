// Patch proposals, image-canvas readers, write-back targets and proposals, direct write-back
// and the AI-code preview, on a real Canvas service with real project folders and picture
// files made by Pillow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/image_values.h"
#include "canvas/mcp/proposal_ops.h"
#include "canvas/mcp/server_test_peer.h"
#include "canvas/workspace/proposal_decisions.h"
#include "canvas_tools/mcp_error.h"
#include "image_fixtures.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using ops = canvasToolOperations::proposalOps;
using Peer = MCPServerTestPeer;
using quarnel::testing::RecordingSink;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;
using testing::makePicture;
using testing::pillowIdentify;
using testing::pillowUnavailable;

std::string codeOf(const Error& err) { return canvas_tools::canvasMCPErrorCode(err); }

// Runs a real service in a temporary HOME with recorded events. Operations whose names end in
// Locked expect the caller to hold lock(), while the image readers without that ending take it
// themselves. The mutex is not recursive, so a test must release its lock before it calls such a
// reader, and the tests do the same before level() or an import.
class ProposalOpsTest : public ::testing::Test {
 protected:
  // HOME is set in the initialiser list, so it already points at the temporary folder when the
  // body creates the service.
  ProposalOpsTest() : homeEnv_("HOME", home_.path()) {
    CanvasServiceOptions options;
    // Stands between the service and its state files, so that a test can make saves fail by
    // setting failWrites_ without touching the disk.
    options.writeStateFile = [this](const std::string& p, const ordered_json& payload, const JSONTexts& texts) -> Status {
      if (failWrites_) return Fail("disk full");
      return writeJSONFileAtomic(p, payload, texts);
    };
    auto made = NewCanvasService(home_.Sub("base"), &sink_, options);
    if (!made) ADD_FAILURE() << made.error().text();
    service_ = std::move(*made);
    // The usual starting point is workspace write without auto-approval, so proposals wait unless
    // a test asks for something else.
    level(5, false);
  }
  ~ProposalOpsTest() override {
    // The result of closing is dropped on purpose, as a destructor has no way to pass it on.
    if (service_) (void)service_->Close();
  }
  void level(int permission, bool autoApprove) {
    Peer::configure(*service_, [&](mcp::CanvasMCPConfig& c) {
      c.PermissionLevel = permission;
      c.AutoApprove = autoApprove;
    });
  }
  CanvasService& s() { return *service_; }
  // The lock is returned as a movable object, so a test can release and retake it around calls
  // that need it free.
  std::unique_lock<std::shared_mutex> lock() { return Peer::lock(*service_); }

  CanvasProject webProject() {
    auto created = s().creation().CreateBlankProject({});
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return *created;
  }
  std::string webRoot(const CanvasProject& p) {
    // A project without a root path of its own lives in the service's managed workspace folder for
    // its id.
    return p.rootPath.empty() ? *s().directories().projectWorkspaceDir(p.id) : p.rootPath;
  }
  // A new image canvas (now the current one) from a Pillow picture.
  CanvasProject imageProject(const std::string& name = "pic.png", const std::string& format = "png") {
    // The picture is written outside the project and then imported, so the original stays in
    // home_/in and tests can compare it with what the service returns.
    const std::string file = home_.Sub("in/" + name);
    EXPECT_TRUE(MkdirAll(path::Dir(file), 0755));
    // The crop checks rely on the default size of 100 x 80 pixels: a region starting at 0.9 begins
    // at pixel 90 across and 72 down.
    EXPECT_TRUE(makePicture(file, format)) << format;
    auto created = s().projectFiles().ImportImageFiles({file});
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return *created;
  }
  CanvasProject cached(const std::string& id) {
    auto l = lock();
    return *s().projectByIDLocked(id);
  }
  // Selects a new annotation with these fractions on the current image canvas.
  void select(int64_t id, const std::string& type, double x, double y, double w, double h) {
    CanvasAnnotationUpsertRequest request;
    request.item.id = id;
    // The annotation itself is a rect whatever was asked for. The type argument goes only into the
    // selection, so tests can let the two disagree.
    request.item.type = "rect";
    request.item.x = x;
    request.item.y = y;
    request.item.w = w;
    request.item.h = h;
    // Contains the characters <, > and &, which the annotation export must write in escaped form.
    request.item.desc = "<b>sky</b> & sea";
    ASSERT_TRUE(s().proposals().UpsertAnnotation(request));
    // The lambda limits the lock to the copying, so it is free again when SyncWorkspace runs on
    // the changed copy.
    auto current = [&] {
      auto l = lock();
      return *s().currentProjectLocked();
    }();
    current.workspace.pm.selection = CanvasSelection{type, id};
    auto synced = s().saves().SyncWorkspace(current.workspace);
    ASSERT_TRUE(synced.has_value()) << synced.error().text();
  }
  // Counts everything recorded since the fixture started, so tests take a value beforehand and
  // compare the difference.
  size_t eventCount(std::string_view name) { return sink_.payloads(name).size(); }

  // Declaration order matters. homeEnv_ needs the path of home_, and service_ comes last so that
  // it is destroyed before the sink and the flag it uses.
  TempDir home_;
  ScopedEnv homeEnv_;
  RecordingSink sink_;
  std::atomic<bool> failWrites_{false};
  std::unique_ptr<CanvasService> service_;
};

// ---- Patch proposals ----

TEST_F(ProposalOpsTest, PatchProposalNormalisesFilesAndKeepsNewestFirst) {
  // The project is created before the lock is taken. From then on the lock is held to the end,
  // because every operation called in this test is a Locked one.
  const CanvasProject web = webProject();
  auto l = lock();
  // An empty queue and a preview without errors answer null lists.
  auto empty = ops::getPendingPatchesToolOutputLocked(s(), web.id);
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE((*empty)["items"].is_null());
  auto errors = ops::getBuildErrorsToolOutputLocked(s(), web.id);
  ASSERT_TRUE(errors.has_value()) << errors.error().text();
  EXPECT_TRUE((*errors)["buildErrors"].is_null()) << errors->dump();
  EXPECT_TRUE((*errors)["mode"].is_string());

  // A patch of nothing but white space counts as no patch, and without updated files there is
  // nothing to propose.
  auto none = ops::proposeCanvasPatchLocked(s(), "c", web.id, "s", "  \n ", {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "至少需要提供 patch 或 updatedFiles");

  // A key that can never be written is refused before anything is stored.
  auto refused = ops::proposeCanvasPatchLocked(s(), "c", web.id, "", "", {}, {{"../x", "X"}, {"ok.html", "O"}});
  // One bad key refuses the whole proposal, the valid ok.html included, so no half of a change
  // gets queued.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "PATH_TRAVERSAL_BLOCKED") << refused.error().text();
  EXPECT_EQ(canvas_tools::asCanvasMCPError(refused.error())->FailedPath, "../x");
  EXPECT_TRUE(s().projectByIDLocked(web.id)->pendingPatchProposals.empty());

  // Creating the project may already have raised events, so the later check counts from here.
  const size_t createdBefore = eventCount("canvas:proposal-created");
  auto first = ops::proposeCanvasPatchLocked(s(), "client-a", web.id, "  tidy  ", "",
                                             {" a.html", "a.html", "", "  "},
                                             {{" c.html ", "C"}, {"b.html", "B"}, {"a.html", "A"}});
  // Affected files are trimmed, blanks dropped, and the names from updatedFiles merged in. The
  // four entries given shrink to a.html, b.html and c.html join them, and the list comes out
  // sorted without duplicates.
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->patch, "");
  EXPECT_EQ(first->summary, "tidy");
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(first->kind, "patch");
  EXPECT_EQ(first->canvasId, web.id);
  EXPECT_EQ(first->sourceClient, "client-a");
  EXPECT_TRUE(first->decidedAt.empty());
  // rfind with position 0 looks only at the start of the string, so this is a prefix test. The
  // rest of the id is 32 characters long.
  EXPECT_EQ(first->id.rfind("canvas-patch-", 0), 0u) << first->id;
  EXPECT_EQ(first->id.size(), std::string("canvas-patch-").size() + 32);
  EXPECT_EQ(first->affectedFiles, (std::vector<std::string>{"a.html", "b.html", "c.html"}));
  // The keys are trimmed as well, so " c.html " is stored as c.html and matches its entry in
  // affectedFiles.
  EXPECT_EQ(first->updatedFiles, (std::map<std::string, std::string>{{"a.html", "A"}, {"b.html", "B"}, {"c.html", "C"}}));

  auto second = ops::proposeCanvasPatchLocked(s(), "client-a", web.id, "", "  --- a\n+++ b\n  ", {}, {});
  ASSERT_TRUE(second.has_value()) << second.error().text();
  // Trimming serves only to decide whether a patch was given. The stored text keeps its outer
  // spaces, since white space carries meaning in a diff.
  EXPECT_EQ(second->patch, "  --- a\n+++ b\n  ");
  // Each of the two stored proposals adds one event, while the refused ones before them were not
  // counted because the baseline was taken later.
  EXPECT_EQ(eventCount("canvas:proposal-created"), createdBefore + 2);
  EXPECT_GE(eventCount("notification-bridge:toast"), 2u);

  auto listed = ops::getPendingPatchesToolOutputLocked(s(), web.id);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)["items"].size(), 2u);
  // New proposals go to the front of the queue, so the second one is listed first.
  EXPECT_EQ((*listed)["items"][0]["id"], second->id);
  EXPECT_EQ((*listed)["items"][1]["id"], first->id);
}

TEST_F(ProposalOpsTest, PatchToolsRefuseImageCanvases) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject image = imageProject();
  auto l = lock();
  auto proposed = ops::proposeCanvasPatchLocked(s(), "c", image.id, "", "diff", {}, {});
  auto pending = ops::getPendingPatchesToolOutputLocked(s(), image.id);
  auto errors = ops::getBuildErrorsToolOutputLocked(s(), image.id);
  // Proposing, listing and reading build errors all share the same refusal for an image canvas.
  for (const Error* err : {&proposed.error(), &pending.error(), &errors.error()}) {
    EXPECT_EQ(err->text(), "当前画布不是可编辑项目");
  }
  // An id that matches no canvas is a separate case with its own code, not the wrong-kind message.
  auto unknown = ops::getPendingPatchesToolOutputLocked(s(), "canvas-nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(codeOf(unknown.error()), "CANVAS_NOT_FOUND");
}

TEST_F(ProposalOpsTest, AutoApprovalWritesAtWorkspaceWriteAndWaitsAtReadOnly) {
  const CanvasProject web = webProject();
  const std::string root = webRoot(web);
  struct Case {
    int level;
    const char* file;
    bool applied;
  };
  // Auto-approval is switched on in both cases, so the level alone decides: at 5 the file is
  // written, at 1 the proposal stays pending.
  for (const Case& c : {Case{5, "auto.html", true}, Case{1, "wait.html", false}}) {
    SCOPED_TRACE(c.level);
    level(c.level, true);
    const size_t created = eventCount("canvas:proposal-created");
    auto l = lock();
    auto proposal = ops::proposeCanvasPatchLocked(s(), "c", web.id, "", "", {}, {{c.file, "<p>hi</p>"}});
    l.unlock();
    ASSERT_TRUE(proposal.has_value()) << proposal.error().text();
    EXPECT_EQ(proposal->status, c.applied ? "approved" : "pending");
    EXPECT_EQ(proposal->decidedAt.empty(), !c.applied);
    // The disk has to agree with the status; an approved proposal without its file would have been
    // recorded but not applied.
    EXPECT_EQ(fileExists(path::Join({root, c.file})), c.applied);
    // The created event announces a proposal that waits for a decision, so one that is approved at
    // once raises none.
    EXPECT_EQ(eventCount("canvas:proposal-created"), created + (c.applied ? 0 : 1));
  }
}

TEST_F(ProposalOpsTest, FailedSaveStillAnswersTheStoredProposal) {
  const CanvasProject web = webProject();
  // Set only after the project exists, so the proposal's own save is the one that fails.
  failWrites_ = true;
  auto l = lock();
  auto proposal = ops::proposeCanvasPatchLocked(s(), "c", web.id, "", "diff", {}, {});
  // A failed save does not reach the caller. The proposal is kept in memory and can be listed, as
  // the next check shows.
  ASSERT_TRUE(proposal.has_value()) << proposal.error().text();
  auto listed = ops::getPendingPatchesToolOutputLocked(s(), web.id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)["items"][0]["id"], proposal->id);
  // Lets writes succeed again before the fixture closes the service.
  failWrites_ = false;
}

// ---- Crop ----

TEST(CanvasCropTest, BoundsStayInsideThePicture) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Input is in fractions of a picture of 100 x 80 pixels. Output is in pixels, with right and
  // bottom just past the last pixel inside.
  struct Case {
    double x, y, w, h;
    int left, top, right, bottom;
  };
  // Edges are computed first and clamped after: 0.9 + 0.5 is 1.4, or pixel 140, which is cut to
  // 100. The result keeps at least one pixel, so a start at 1.2 becomes 99 to 100, and a width of
  // -0.2 gives 25 to 26. Fractions of a pixel are dropped: 0.333 gives 33, and 0.666 gives 66
  // across and 53 down.
  const Case cases[] = {
      {0.9, 0.9, 0.5, 0.5, 90, 72, 100, 80},  // runs over the edge
      {1.2, 0, 0.1, 0.1, 99, 0, 100, 8},      // starts beyond the edge
      {0.5, 0.5, 0, 0, 50, 40, 51, 41},       // no width or height
      {1e300, 1e300, 1e300, 1e300, 99, 79, 100, 80},
      {-0.5, -1, 0.75, 1.5, 0, 0, 25, 40},
      {0.25, 0.5, -0.2, 0.25, 25, 40, 26, 60},
      {nan, 0, inf, -inf, 0, 0, 1, 1},  // NaN counts as 0; NaN + inf is NaN again
      {0, 0, inf, inf, 0, 0, 100, 80},
      {0.333, 0.333, 0.333, 0.333, 33, 26, 66, 53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << "," << c.w << "," << c.h);
    // Works on plain numbers without a picture, which is why values like 1e300, infinity and NaN
    // can be tried directly. They have to be limited before they become integers, since converting
    // an out-of-range double to int is undefined in C++.
    canvasCroppedRegion r = canvasCropBounds(c.x, c.y, c.w, c.h, 100, 80);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.top, c.top);
    EXPECT_EQ(r.right, c.right);
    EXPECT_EQ(r.bottom, c.bottom);
  }
}

TEST(CanvasCropTest, CropsRealPicturesAndRefusesBombsAndSVG) {
  REQUIRE_COMPONENT(pillowUnavailable());
  TempDir dir;
  const std::string in = dir.Sub("in.png");
  ASSERT_TRUE(makePicture(in, "png"));
  auto crop = canvasCropImageRegion(*ReadFile(in), 0.9, 0.9, 0.5, 0.5);
  ASSERT_TRUE(crop.has_value()) << crop.error().text();
  WriteFileOrDie(dir.Sub("out.png"), crop->png);
  // Pillow reads the result back, so the PNG is judged by a decoder other than the code that wrote
  // it. From pixel 90, 72 to the corner at 100, 80 leaves 10 x 8.
  EXPECT_EQ(pillowIdentify(dir.Sub("out.png")), "PNG 10x8");

  // SVG is text without the header of a raster format, so it is turned down as an unknown format
  // before any cropping starts.
  auto svg = canvasCropImageRegion("<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", 0, 0, 1, 1);
  ASSERT_FALSE(svg.has_value());
  EXPECT_NE(svg.error().text().find("unknown format"), std::string::npos) << svg.error().text();

  // Refused from the header alone: nothing of the declared 10 GB is allocated.
  auto bomb = canvasCropImageRegion(testing::pngHeaderOnly(50000, 50000), 0, 0, 1, 1);
  // The 10 GB come from 50000 x 50000 pixels at four bytes each. The size is read from the header
  // and refused before a pixel buffer is needed.
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error().text(), "图片尺寸过大，无法裁切: 50000x50000");
}

// ---- Readers ----

TEST_F(ProposalOpsTest, SixFormatsComeBackByteForByteAndCrop) {
  REQUIRE_COMPONENT(pillowUnavailable());
  struct Case {
    const char* format;
    const char* name;
    const char* mime;
  };
  // The extension and the MIME type differ from the format name for JPEG only, where a.jpg belongs
  // to image/jpeg.
  const Case cases[] = {{"png", "a.png", "image/png"},    {"jpeg", "a.jpg", "image/jpeg"},
                        {"gif", "a.gif", "image/gif"},    {"webp", "a.webp", "image/webp"},
                        {"bmp", "a.bmp", "image/bmp"},    {"tiff", "a.tiff", "image/tiff"}};
  // Each round imports a new canvas, which becomes the current one, and select() then puts its
  // annotation on that canvas.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const CanvasProject image = imageProject(c.name, c.format);
    select(7, "whatever", 0.9, 0.9, 0.5, 0.5);
    canvasFullToolOutput asset = ops::getCurrentImageAssetToolOutput(s(), image.id);
    ASSERT_TRUE(asset.error.empty()) << asset.error.text();
    ASSERT_TRUE(asset.result.has_value());
    // The result has two parts in a fixed order: the text first, then the image as Base64 with its
    // MIME type.
    ASSERT_EQ(asset.result->content.size(), 2u);
    EXPECT_EQ(asset.result->content[1]["type"], "image");
    EXPECT_EQ(asset.result->content[1]["mimeType"], c.mime);
    // Compared with the file that was imported, so any new encoding on the way in or out would
    // show up here.
    EXPECT_EQ(*Base64Decode(asset.result->content[1]["data"].get<std::string>()), *ReadFile(home_.Sub(std::string("in/") + c.name)));
    EXPECT_EQ(asset.output["mimeType"], c.mime);
    EXPECT_EQ(asset.output["currentVersionPath"], std::string("generated/") + c.name);
    EXPECT_EQ(asset.output["delivery"], "tool_result_image");

    // The selection is found by its id whatever its type says; the crop decodes the format.
    canvasFullToolOutput region = ops::getSelectedRegionAssetToolOutput(s(), image.id);
    ASSERT_TRUE(region.error.empty()) << region.error.text();
    // The bounds are clamped to the picture, 0.9 + 0.5 ending at 100 and 80, while region below
    // still reports the fractions as they were selected.
    EXPECT_EQ(region.output["cropPixelBounds"],
              (json{{"left", 90}, {"top", 72}, {"right", 100}, {"bottom", 80}, {"width", 10}, {"height", 8}}));
    EXPECT_EQ(region.output["region"], (json{{"x", 0.9}, {"y", 0.9}, {"width", 0.5}, {"height", 0.5}}));
    // The crop is delivered as PNG whatever the source format was, so this type does not follow
    // the case's own MIME type.
    EXPECT_EQ(region.result->content[1]["mimeType"], "image/png");
    const std::string out = home_.Sub(std::string("crop-") + c.format + ".png");
    WriteFileOrDie(out, *Base64Decode(region.result->content[1]["data"].get<std::string>()));
    EXPECT_EQ(pillowIdentify(out), "PNG 10x8");
  }
}

TEST(CanvasImageAssetTest, CurrentVersionAndFallbacks) {
  TempDir root;
  // A bare header is enough, because this test only needs bytes whose type can be recognised;
  // nothing decodes the picture.
  const std::string png = testing::pngHeaderOnly(3, 2);
  WriteFileOrDie(root.Sub("generated/a.png"), "AAAA");
  WriteFileOrDie(root.Sub("generated/b.png"), "BBBB");
  WriteFileOrDie(root.Sub("versions/c.bin"), png);
  // Lies beside the root folder, not in it. The link made next climbs from generated/ to the root
  // and once more to reach it.
  WriteFileOrDie(root.Sub("../outside-secret.txt"), "secret");
  ASSERT_EQ(::symlink("../../outside-secret.txt", root.Sub("generated/link.png").c_str()), 0);
  // Carries no media type, so image/png in the expected result cannot have been copied from this
  // URL.
  const std::string pngURL = "data:;base64," + Base64Encode(png);

  auto version = [](std::string id, std::string file, std::string dataUrl = "", std::string mime = "") {
    CanvasVersionEntry v;
    v.id = std::move(id);
    v.filePath = std::move(file);
    v.dataUrl = std::move(dataUrl);
    v.mimeType = std::move(mime);
    return v;
  };
  // The last three fields are the expected bytes, type and path; the fields before them are the
  // places the picture may come from.
  struct Case {
    const char* name;
    std::vector<CanvasVersionEntry> versions;
    std::string currentID;
    std::string processed;
    std::string img;
    std::string imagePath;
    std::string wantBytes;
    std::string wantMime;
    std::string wantPath;
  };
  // The version named by the current id is tried first, with spaces trimmed, and the first version
  // stands in for a blank or unknown id. If its file cannot be read inside the root, the version's
  // own data URL follows, then processedImg or img. The type comes from the version, the file
  // name, the data URL or the bytes themselves.
  const std::vector<Case> cases = {
      {"blank current id: the first", {version("v1", "generated/a.png"), version("v2", "generated/b.png")}, "", "", "",
       "", "AAAA", "image/png", "generated/a.png"},
      {"unknown current id: the first", {version("v1", "generated/a.png"), version("v2", "generated/b.png")}, "v9",
       "", "", "", "AAAA", "image/png", "generated/a.png"},
      {"named current id", {version("v1", "generated/a.png"), version("v2", " generated/b.png ")}, " v2 ", "", "",
       "", "BBBB", "image/png", "generated/b.png"},
      {"version type wins", {version("v1", "generated/a.png", "", "image/x-mine")}, "v1", "", "", "", "AAAA",
       "image/x-mine", "generated/a.png"},
      {"no extension type: sniffed", {version("v1", "versions/c.bin")}, "", "", "", "", png, "image/png",
       "versions/c.bin"},
      {"no versions: the image path", {}, "", "", "", "generated/b.png", "BBBB", "image/png", "generated/b.png"},
      {"missing file: the version's data URL",
       {version("v1", "generated/gone.png", "data:image/gif;base64," + Base64Encode("GIF89a"))}, "", "", "", "",
       "GIF89a", "image/gif", "generated/gone.png"},
      {"missing file, blank data: processedImg", {version("v1", "generated/gone.png")}, "", pngURL, "", "", png,
       "image/png", "generated/gone.png"},
      {"a link out of the root reads the stored picture",
       {version("v1", "generated/link.png", "data:image/png;base64," + Base64Encode("PIC"), "image/png")}, "", "", "",
       "", "PIC", "image/png", "generated/link.png"},
      {"only the original's data URL", {}, "", "", "data:image/webp;base64," + Base64Encode("WEBP"), " o.webp ",
       "WEBP", "image/webp", "o.webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The project is put together by hand and no service is involved, since the function works
    // from the project value and the files under its root.
    CanvasProject p;
    p.kind = "image";
    p.rootPath = root.path();
    p.workspace.pm.versions = c.versions;
    p.workspace.pm.currentVersionId = c.currentID;
    p.workspace.pm.processedImg = c.processed;
    p.workspace.pm.img = c.img;
    p.workspace.pm.imagePath = c.imagePath;
    auto asset = canvasReadCurrentImageAsset(p);
    ASSERT_TRUE(asset.has_value()) << asset.error().text();
    EXPECT_EQ(asset->bytes, c.wantBytes);
    EXPECT_EQ(asset->mimeType, c.wantMime);
    // The path names the chosen version even when the bytes came from a data URL, as with
    // generated/gone.png, which does not exist.
    EXPECT_EQ(asset->path, c.wantPath);
  }

  CanvasProject nothing;
  nothing.kind = "image";
  nothing.rootPath = root.path();
  EXPECT_EQ(canvasReadCurrentImageAsset(nothing).error().text(), "当前图片画布没有可读取的图片内容");
  nothing.workspace.pm.imagePath = "../outside-secret.txt";
  // There is no data URL to fall back on here, so the complaint about the path leaving the root
  // reaches the caller.
  auto escaped = canvasReadCurrentImageAsset(nothing);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_NE(escaped.error().text().find("越界"), std::string::npos) << escaped.error().text();
  // Without a version the summary is empty, so callers need no check of their own beforehand.
  EXPECT_TRUE(canvasVersionSummary(std::nullopt).empty());
}

TEST(CanvasImageAssetTest, ImageToolResultContent) {
  // The text is trimmed, and a blank MIME type becomes image/png.
  mcp::ToolResult both = canvasBuildImageToolResult("  hello ", " ", "xyz");
  ASSERT_EQ(both.content.size(), 2u);
  EXPECT_EQ(both.content[0]["text"], "hello");
  EXPECT_EQ(both.content[1], mcp::ImageContent(Base64Encode("xyz"), "image/png"));
  // Blank text and empty bytes each leave out their part, so the content can be empty altogether.
  EXPECT_EQ(canvasBuildImageToolResult(" ", "image/gif", "").content.size(), 0u);
}

TEST_F(ProposalOpsTest, ReadersOnWebEmptyAndAnnotatedCanvases) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject web = webProject();
  {
    // The two readers treat a web canvas differently: the image list answers normally with
    // canvasActive false, while the canvas summary returns an error.
    auto images = ops::getCanvasImagesToolOutput(s(), web.id);
    ASSERT_TRUE(images.has_value());
    EXPECT_EQ(*images, (json{{"canvasActive", false}, {"error", "No active image canvas selected"}}));
    EXPECT_EQ(ops::getCurrentImageCanvasToolOutput(s(), web.id).error().text(), "当前画布不是图片画布");
  }
  // An image canvas that has no picture yet. It counts as inactive, but its lists are empty
  // arrays, not null.
  auto empty = s().creation().CreateImageProject({});
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  {
    auto images = ops::getCanvasImagesToolOutput(s(), empty->id);
    ASSERT_TRUE(images.has_value());
    EXPECT_EQ((*images)["canvasActive"], false);
    EXPECT_EQ((*images)["versions"], json::array());
    EXPECT_EQ((*images)["pendingResultQueue"], json::array());
    // Nothing is selected, so the plain reader answers with a single field, while the asset reader
    // has nothing to crop and must fail.
    auto region = ops::getSelectedRegionToolOutput(s(), empty->id);
    ASSERT_TRUE(region.has_value());
    EXPECT_EQ(region->size(), 1u) << region->dump();
    EXPECT_EQ(ops::getSelectedRegionAssetToolOutput(s(), empty->id).error.text(), "当前没有选中的标注区域");
  }

  const CanvasProject image = imageProject();
  // The selection says ellipse while the annotation is a rect, which the export check below uses
  // to see where the type comes from.
  select(3, "ellipse", 0.1, 0.2, 0.3, 0.4);
  auto region = ops::getSelectedRegionToolOutput(s(), image.id);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ((*region)["annotation"]["id"], 3);
  EXPECT_EQ((*region)["region"]["height"], 0.4);
  auto exported = ops::exportImageAnnotationsToolOutput(s(), image.id);
  ASSERT_TRUE(exported.has_value());
  // The annotations arrive as JSON text inside a string, so the escapes and the order of the keys
  // can be checked in the text as written.
  const std::string text = (*exported)["json"];
  EXPECT_NE(text.find("\\u003cb\\u003esky\\u003c/b\\u003e \\u0026 sea"), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos);
  // The exported type is that of the annotation, rect, and not the ellipse of the selection. The
  // text also has to start with id and then type, an order that a comparison of parsed objects
  // would not check.
  EXPECT_EQ(text.rfind("[{\"id\":3,\"type\":\"rect\"", 0), 0u) << text;

  auto summary = ops::getCurrentImageCanvasToolOutput(s(), image.id);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ((*summary)["annotationsCount"], 1);
  EXPECT_EQ((*summary)["currentVersionPath"], "generated/pic.png");
  EXPECT_EQ((*summary)["workspace"]["resultMode"], "image");
  EXPECT_EQ((*summary)["workspace"]["versions"][0]["hasData"], true);
  // The summary only says that a version has data; the data URL itself is left out, which keeps
  // the answer small.
  EXPECT_FALSE((*summary)["workspace"]["versions"][0].contains("dataUrl"));
  EXPECT_EQ((*summary)["pendingResultCount"], 0);
  auto images = ops::getCanvasImagesToolOutput(s(), image.id);
  ASSERT_TRUE(images.has_value());
  EXPECT_EQ((*images)["canvasActive"], true);
  // The example names the current version's path, so a client can hand it on to the binary reader
  // as it stands.
  EXPECT_EQ((*images)["readBinaryExample"]["input"]["path"], "generated/pic.png");
}

TEST_F(ProposalOpsTest, RefreshIgnoresAPictureTurnedIntoALinkOutOfTheProject) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject image = imageProject();
  // Taken from the file that was imported, because the copy inside the project is about to be
  // replaced.
  const std::string original = *ReadFile(home_.Sub("in/pic.png"));
  const std::string picture = path::Join({image.rootPath, "generated/pic.png"});
  WriteFileOrDie(home_.Sub("private.key"), "PRIVATE KEY");
  // The project's picture has to be removed first, as symlink() fails if the name is already in
  // use.
  ASSERT_EQ(::unlink(picture.c_str()), 0);
  ASSERT_EQ(::symlink(home_.Sub("private.key").c_str(), picture.c_str()), 0);
  canvasFullToolOutput asset = ops::getCurrentImageAssetToolOutput(s(), image.id);
  ASSERT_TRUE(asset.error.empty()) << asset.error.text();
  // The link is not followed and the read still succeeds, so these bytes come from the picture
  // kept in the project's state.
  EXPECT_EQ(*Base64Decode(asset.result->content[1]["data"].get<std::string>()), original);
  auto l = lock();
  // Looks at the stored state too. A refresh that followed the link would have put the Base64 form
  // of the key file into pm.img, even if this one answer was right.
  EXPECT_EQ(s().projectByIDLocked(image.id)->workspace.pm.img.find(Base64Encode("PRIVATE KEY")), std::string::npos);
}

// ---- Write-back targets and proposals ----

TEST_F(ProposalOpsTest, WritebackTargetsAcrossCanvasesAndLevels) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject a = imageProject("a.png");
  const CanvasProject b = imageProject("b.png");  // now the current canvas
  // Image ids are separate from canvas ids; the calls below give an image id with an empty canvas
  // id, which stands for the current canvas b.
  const std::string idA = a.workspace.pm.imageId;
  const std::string idB = b.workspace.pm.imageId;
  auto l = lock();

  // A blank image id means the current canvas's own picture. The errorCode key is missing when
  // writing is possible, not present with an empty value.
  auto own = ops::validateImageWritebackTargetLocked(s(), "", " ");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ((*own)["imageId"], idB);
  EXPECT_EQ((*own)["canWrite"], true);
  EXPECT_FALSE(own->contains("errorCode")) << own->dump();
  EXPECT_EQ((*own)["currentVersionPath"], "generated/b.png");

  // The validator reports a wrong target as data: the call succeeds, and the answer names the
  // canvas that owns the image along with the error code.
  auto other = ops::validateImageWritebackTargetLocked(s(), "", idA);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)["exists"], true);
  EXPECT_EQ((*other)["isCurrent"], false);
  EXPECT_EQ((*other)["targetCanvasId"], a.id);
  EXPECT_EQ((*other)["errorCode"], "TARGET_IMAGE_CANVAS_MISMATCH");

  auto unknown = ops::validateImageWritebackTargetLocked(s(), "", "img-nope");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ((*unknown)["exists"], false);
  EXPECT_EQ((*unknown)["errorCode"], "PATH_NOT_FOUND");

  // For an actual proposal the same two conditions are real errors, with the same codes that the
  // validator put into its answer.
  auto mismatch = ops::proposeImageEditLocked(s(), "c", "", idA, "", {}, "fix", true);
  EXPECT_EQ(codeOf(mismatch.error()), "TARGET_IMAGE_CANVAS_MISMATCH");
  auto lost = ops::proposeImageEditLocked(s(), "c", "", "img-nope", "", {}, "fix", true);
  EXPECT_EQ(codeOf(lost.error()), "PATH_NOT_FOUND");
  EXPECT_EQ(ops::proposeImageEditLocked(s(), "c", "", "", "", {}, "  ", true).error().text(), "缺少图片编辑说明");

  // A region outside 0..1 is the client's business: stored as received.
  auto edit = ops::proposeImageEditLocked(s(), "c", "", "", " qr ", CanvasPercentRegion{-0.5, 2, 3, -1}, " do it ",
                                          false);
  ASSERT_TRUE(edit.has_value()) << edit.error().text();
  // The target was left blank and is filled in from the current canvas, so the stored proposal
  // names its picture explicitly.
  EXPECT_EQ(edit->targetImageId, idB);
  EXPECT_EQ(edit->editType, "qr");
  EXPECT_EQ(edit->instruction, "do it");
  EXPECT_EQ(edit->region.x, -0.5);
  EXPECT_EQ(edit->region.height, -1);
  EXPECT_EQ(edit->status, "pending");

  // The lock is given up while the level changes and then taken again for the Locked calls that
  // follow.
  l.unlock();
  level(1, true);
  l = lock();
  auto readOnly = ops::validateImageWritebackTargetLocked(s(), "", idB);
  ASSERT_TRUE(readOnly.has_value());
  EXPECT_EQ((*readOnly)["canWrite"], false);
  EXPECT_EQ((*readOnly)["errorCode"], "WRITE_NOT_ALLOWED");
  // The image id is the current one and data was supplied, so the level is what stands in the way.
  auto refused = ops::addGeneratedImageLayerLocked(s(), "c", "", idB, "", "data:image/png;base64,AAAA", "");
  EXPECT_EQ(codeOf(refused.error()), "WRITE_NOT_ALLOWED");
  // Read Only never auto-approves: the edit request waits for the user.
  auto waiting = ops::proposeImageEditLocked(s(), "c", "", "", "", {}, "fix", true);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->status, "pending");
}

TEST_F(ProposalOpsTest, QueuedResultsTypesApprovalAndStaleIDs) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject a = imageProject("a.png");
  const std::string png = *ReadFile(home_.Sub("in/a.png"));
  const std::string pngURL = "data:image/png;base64," + Base64Encode(png);
  auto l = lock();
  // Blank data and data that cannot be decoded are two different errors, the second naming the
  // decoding step.
  EXPECT_EQ(ops::addGeneratedImageLayerLocked(s(), "c", "", "", "", " ", "").error().text(), "缺少生成结果图片");
  EXPECT_NE(ops::addGeneratedImageLayerLocked(s(), "c", "", "", "", "@@@", "").error().text().find("decode_base64"),
            std::string::npos);

  auto sniffless = ops::addGeneratedImageLayerLocked(s(), "c", "", "", "", pngURL, "  n  ");
  // No MIME type was passed, so image/png comes from the data. The note is trimmed, while the
  // image is kept as the full data URL that was received.
  ASSERT_TRUE(sniffless.has_value()) << sniffless.error().text();
  EXPECT_EQ(sniffless->mimeType, "image/png");
  EXPECT_EQ(sniffless->note, "n");
  EXPECT_EQ(sniffless->applyState, "pending");
  EXPECT_EQ(sniffless->imageBase64, pngURL);
  auto given = ops::addGeneratedImageLayerLocked(s(), "c", "", "", "image/jpeg", pngURL, "");
  ASSERT_TRUE(given.has_value());
  // A type given by the caller wins, even though the bytes are PNG.
  EXPECT_EQ(given->mimeType, "image/jpeg");

  // Applying a result before it is approved is answered with ok false and its present state, not
  // with an error, so a client can ask again later.
  auto pending = ops::applyPendingImageResultLocked(s(), "", sniffless->id);
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, (json{{"ok", false},
                            {"canvasId", a.id},
                            {"resultId", sniffless->id},
                            {"applied", false},
                            {"applyState", "pending"},
                            {"error", "result is still pending approval"}}));

  // Approval goes through the same decision path as a user's choice, and takes place under the
  // lock already held here.
  auto decided = s().proposals().decideProposalLocked(sniffless->id, "approve", true);
  ASSERT_TRUE(decided.has_value()) << decided.error().text();
  auto first = ops::applyPendingImageResultLocked(s(), "", sniffless->id);
  auto second = ops::applyPendingImageResultLocked(s(), a.id, sniffless->id);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ((*first)["applied"], true);
  EXPECT_FALSE((*first)["versionId"].get<std::string>().empty());
  // Applying twice must not create a second version: both calls return the same id, whether the
  // canvas was named or left blank.
  EXPECT_EQ((*first)["versionId"], (*second)["versionId"]);
  EXPECT_EQ(ops::applyPendingImageResultLocked(s(), "", "canvas-image-result-nope").error().text(),
            "未找到对应的待处理提案");
  EXPECT_EQ(ops::applyPendingImageResultLocked(s(), "", " ").error().text(), "缺少 proposalId");

  // Auto-approval imports at once.
  l.unlock();
  level(5, true);
  l = lock();
  // With auto-approval this one call approves the result, imports it and makes it the current
  // version, so no separate apply step is needed.
  auto automatic = ops::addGeneratedImageLayerLocked(s(), "c", "", "", "", pngURL, "");
  ASSERT_TRUE(automatic.has_value()) << automatic.error().text();
  EXPECT_EQ(automatic->status, "approved");
  EXPECT_EQ(automatic->applyState, "applied");
  EXPECT_FALSE(automatic->versionId.empty());
  EXPECT_EQ(s().projectByIDLocked(a.id)->workspace.pm.currentVersionId, automatic->versionId);

  // Once another canvas is focused, the result belongs to a stale canvas.
  l.unlock();
  const CanvasProject b = imageProject("b.png");
  l = lock();
  // The result is still pending, yet the answer is not the pending one from above. The canvas is
  // therefore checked before the state of the proposal.
  auto stale = ops::applyPendingImageResultLocked(s(), "", given->id);
  ASSERT_FALSE(stale.has_value());
  // Unpacks the error into its structured record, as the retry flag cannot be read from the text
  // alone.
  auto record = canvas_tools::asCanvasMCPError(stale.error());
  ASSERT_TRUE(record.has_value()) << stale.error().text();
  EXPECT_EQ(record->ErrorCode, "STALE_CANVAS_ID");
  EXPECT_TRUE(record->Retryable);
  EXPECT_NE(b.id, a.id);
}

// ---- Direct write-back and the AI-code preview ----

TEST_F(ProposalOpsTest, DirectWriteBackFromFilesAndReferences) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject image = imageProject();
  // Written straight into the project folder without an import, in a size of its own, as a tool
  // that produces pictures might leave it.
  ASSERT_TRUE(makePicture(path::Join({image.rootPath, "generated/r.png"}), "png", 20, 10));
  const auto countGenerated = [&] {
    auto entries = readDirNames(path::Join({image.rootPath, "generated"}));
    return entries ? entries->size() : 0u;
  };
  // Counted after r.png was written, so that any rise would mean the write-back had made another
  // copy.
  const size_t before = countGenerated();
  auto l = lock();

  auto written = ops::addGeneratedImageLayerFromCanvasFileLocked(s(), "painter", "", "", "./generated/r.png", "", " n ");
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ((*written)["ok"], true) << written->dump();
  EXPECT_EQ((*written)["versionPath"], "generated/r.png");
  EXPECT_EQ((*written)["applied"], true);
  EXPECT_EQ(countGenerated(), before);  // the project file itself is the version's file

  // Failures of this operation come back as a value with ok false and the stage that failed.
  // Callers must look at ok, because has_value() is true here as well.
  for (const char* bad : {"/x", "../x"}) {
    auto refused = ops::addGeneratedImageLayerFromCanvasFileLocked(s(), "painter", "", "", bad, "", "");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["ok"], false);
    EXPECT_EQ((*refused)["stage"], "resolve_canvas_path");
    EXPECT_NE((*refused)["error"].get<std::string>().find("PATH_TRAVERSAL_BLOCKED"), std::string::npos);
  }
  // The reference leads to no file, so resolvedSource stays empty while sourceFileRef repeats what
  // was asked for.
  auto missing = ops::addGeneratedImageLayerFromFileRefLocked(s(), "painter", "", "", "staged://missing-file", "", "");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)["ok"], false);
  EXPECT_EQ((*missing)["stage"], "create_version");
  EXPECT_EQ((*missing)["resolvedSource"], "");
  EXPECT_EQ((*missing)["sourceFileRef"], "staged://missing-file");

  l.unlock();  // the reader takes the lock itself
  auto images = ops::getCanvasImagesToolOutput(s(), image.id);
  l.lock();
  ASSERT_TRUE(images.has_value());
  // The written result is still first in the queue after the three failed calls that followed it.
  const json record = (*images)["pendingResultQueue"][0];
  EXPECT_EQ(record["id"], (*written)["resultId"]);
  EXPECT_EQ(record["status"], "approved");
  EXPECT_EQ(record["applyState"], "applied");
  // The record points to the picture by its canvas path and holds no image data of its own.
  EXPECT_EQ(record["hasImageData"], false);
  EXPECT_EQ(record["canvasPath"], "generated/r.png");
  EXPECT_EQ(record["note"], "n");
  // The result was applied on write-back, so applying it again returns the existing version.
  auto again = ops::applyPendingImageResultLocked(s(), "", (*written)["resultId"].get<std::string>());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["applied"], true);
  EXPECT_EQ((*again)["versionId"], (*written)["versionId"]);
  EXPECT_EQ(s().projectByIDLocked(image.id)->versionHistory.front().id, (*written)["versionId"]);

  bool logged = false;
  // Searches the log for one matching entry, since other steps may have written entries as well.
  // The userConfirmed flag has to be false, because the write-back went through without a user's
  // decision.
  for (const auto& entry : Peer::logs(s())) {
    if (entry.toolName == "CanvasImportGeneratedResult" && entry.callType == "image_result" &&
        entry.result == "imported" && entry.sourceClient == "painter" && !entry.userConfirmed) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  bool announced = false;
  // Several actions share this event name, so the reason field is what identifies the import.
  for (const auto& p : sink_.payloads("canvas:workspace-updated")) {
    if (p.value("reason", "") == "generated_result_imported") announced = true;
  }
  EXPECT_TRUE(announced);
}

TEST_F(ProposalOpsTest, AICodePreviewIsSetReplacedAndGuarded) {
  REQUIRE_COMPONENT(pillowUnavailable());
  const CanvasProject web = webProject();
  // Created after the web project, so this is the current canvas that the calls with an empty id
  // refer to.
  const CanvasProject image = imageProject();
  auto l = lock();
  // The web canvas is named by its id, as an empty one would pick the image canvas and succeed.
  EXPECT_EQ(ops::setImageCanvasAICodePreviewLocked(s(), "c", web.id, "", "<p>x</p>").error().text(),
            "当前画布不是图片画布");
  EXPECT_EQ(ops::setImageCanvasAICodePreviewLocked(s(), "c", "", "", " \n").error().text(), "HTML 内容不能为空");
  // A title of blanks is replaced by the default one, while blank HTML, as just checked, is
  // refused.
  auto first = ops::setImageCanvasAICodePreviewLocked(s(), "c", "", "  ", "<p>one</p>");
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ((*first)["title"], "AI代码预览");
  EXPECT_EQ((*first)["mode"], "code");
  // The second preview replaces the first completely, client name included. The title is trimmed,
  // but the HTML is stored exactly as given with its outer spaces.
  auto second = ops::setImageCanvasAICodePreviewLocked(s(), "d", image.id, " Chart ", " <p>two</p> ");
  ASSERT_TRUE(second.has_value());
  const CanvasImageWorkspace pm = s().projectByIDLocked(image.id)->workspace.pm;
  EXPECT_EQ(pm.aiCodeHtml, " <p>two</p> ");
  EXPECT_EQ(pm.aiCodeTitle, "Chart");
  EXPECT_EQ(pm.resultMode, "code");
  EXPECT_EQ(pm.aiCodeSourceClient, "d");
  // The most recent event is the one that belongs to the second preview.
  EXPECT_EQ(sink_.payloads("canvas:workspace-updated").back().value("reason", ""), "ai_code_preview");

  l.unlock();
  level(1, false);
  l = lock();
  // The HTML and the canvas are valid, so level 1 is the cause. The message names both the action
  // and the permission it needs.
  auto refused = ops::setImageCanvasAICodePreviewLocked(s(), "c", "", "", "<p>x</p>");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(codeOf(refused.error()), "WRITE_NOT_ALLOWED");
  EXPECT_NE(refused.error().text().find("apply_ai_code_preview 需要 Workspace Write 权限"), std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace quarnel::canvas

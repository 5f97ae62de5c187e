// The image-canvas, AI-code preview and patch tools through the official TypeScript SDK client
// on a real Canvas MCP server, with the settings token: an image canvas holding a Pillow PNG
// with a selected annotation, and a web project under auto-approval at two levels.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/files.h"
#include "base/paths.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "canvas/workspace/proposal_decisions.h"
#include "image_fixtures.h"
#include "mcp_test_server.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using Peer = MCPServerTestPeer;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;

// Drives the Canvas MCP server through an SDK client and checks its answers together with what
// ends up in the service's state and on disk. A test builds its project directly on service_,
// brings the server up with Peer::ensure, then passes a batch of steps to run(). The returned
// array holds one leading record and then one per step, so the answer to step n is at index n, and
// the size is asserted before anything is indexed. ok() and imageBytes() take the structured
// record and the picture out of an answer. The user's approval and the restart happen between
// batches, in the test's own process.
class ImageToolsMCPTest : public CanvasSDKClientTest {
 protected:
  // The service runs with TMPDIR inside the home folder, and closes before TMPDIR is restored.
  ImageToolsMCPTest() : CanvasSDKClientTest({.openLater = true}), tmpEnv_("TMPDIR", home_.Sub("tmp")) {
    // The base class is constructed before tmpEnv_, hence openLater: had the base opened the
    // service itself, it would have started under the old TMPDIR.
    openService();
  }
  // This body runs before tmpEnv_ is destroyed. Left to the base destructor, the close would come
  // after TMPDIR had its old value back.
  ~ImageToolsMCPTest() override { closeService(); }
  // Closes the service and starts it again over the same folder: everything comes back from
  // the state files.
  void reopen() {
    ASSERT_TRUE(service_->Close());
    service_.reset();
    // A fatal failure inside openService() returns only from that function. The wrapper stops here
    // too, so level() does not go on with a service that failed to open.
    ASSERT_NO_FATAL_FAILURE(openService());
    level(5, false);
  }
  // Changes these four settings in place and leaves the rest of the configuration as it was. It
  // also works on a running server: the patch test switches from level 5 to level 1 between two
  // batches without another Peer::ensure.
  void level(int permission, bool autoApprove) {
    Peer::configure(*service_, [&](mcp::CanvasMCPConfig& c) {
      c.Enabled = true;
      c.PreferredPort = 0;
      c.PermissionLevel = permission;
      c.AutoApprove = autoApprove;
    });
  }
  // The answers carry images: a failed run shows the start of the driver's output.
  json run(json steps) { return CanvasSDKClientTest::run(std::move(steps), {.shownChars = 4000}); }
  // The structured record of a successful call.
  static json ok(const json& r) {
    // A missing isError counts as success. The check is not fatal: after a failed call the caller
    // gets whatever record there is, or null, and its own comparisons fail as well. The dump is
    // cut because an answer can hold a whole picture in base64.
    EXPECT_FALSE(r["result"].value("isError", false)) << r.dump().substr(0, 2000);
    return r["result"].value("structuredContent", json());
  }
  // The image block's bytes.
  static std::string imageBytes(const json& r, std::string* mime = nullptr) {
    // The first image block wins. With no such block the result is "" and mime stays untouched;
    // data that does not decode also gives "", so a comparison with a real file fails in both
    // cases.
    for (const auto& c : r["result"]["content"]) {
      if (c.value("type", "") == "image") {
        if (mime) *mime = c.value("mimeType", "");
        return Base64Decode(c.value("data", "")).value_or("");
      }
    }
    return "";
  }

  // Being a member of the derived class, it is created after home_, whose path it needs, and
  // destroyed before it.
  ScopedEnv tmpEnv_;
};

TEST_F(ImageToolsMCPTest, SDKClientWorksOnAnImageCanvas) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  REQUIRE_COMPONENT(testing::pillowUnavailable());
  const std::string source = home_.Sub("in/photo.png");
  ASSERT_TRUE(MkdirAll(path::Dir(source), 0755));
  ASSERT_TRUE(testing::makePicture(source, "png"));
  auto image = service_->projectFiles().ImportImageFiles({source});
  ASSERT_TRUE(image.has_value()) << image.error().text();
  // The two ids are not interchangeable: id names the canvas and is sent as canvasId, while
  // imageID names the picture on it and is sent as imageId or targetImageId.
  const std::string id = image->id;
  const std::string imageID = image->workspace.pm.imageId;
  CanvasAnnotationUpsertRequest annotation;
  annotation.item.id = 4;
  annotation.item.type = "rect";
  // Position and size are fractions of the picture. On 100x80 this gives left 0.5 * 100 = 50, top
  // 0.25 * 80 = 20, width 20 and height 40, which the crop checks below rely on.
  annotation.item.x = 0.5;
  annotation.item.y = 0.25;
  annotation.item.w = 0.2;
  annotation.item.h = 0.5;
  ASSERT_TRUE(service_->proposals().UpsertAnnotation(annotation));
  // Read again after the upsert, so that the workspace saved below already holds the annotation;
  // the copy in image was taken before it existed.
  auto current = service_->creation().OpenProjectRef(id);
  ASSERT_TRUE(current.has_value());
  CanvasWorkspaceState workspace = current->workspace;
  // The id must be that of the annotation above, since the selected region's crop is taken from
  // its rectangle.
  workspace.pm.selection = CanvasSelection{"rect", 4};
  ASSERT_TRUE(service_->saves().SyncWorkspace(workspace));
  // Pictures the client made: one inside the project, one in the shared temporary folder.
  ASSERT_TRUE(testing::makePicture(path::Join({image->rootPath, "generated/result.png"}), "png", 30, 20));
  // makePicture writes its script beside the picture before Pillow starts, so the folder has to
  // exist first. The sizes 30x20 and 40x30 differ from the source's 100x80, so the three pictures
  // cannot be mistaken for one another.
  ASSERT_TRUE(MkdirAll(home_.Sub("tmp"), 0755));
  ASSERT_TRUE(testing::makePicture(home_.Sub("tmp/ref.png"), "png", 40, 30));
  const std::string pngURL = "data:image/png;base64," + Base64Encode(*ReadFile(source));
  ASSERT_TRUE(Peer::ensure(*service_));

  // The numbers at the line ends are indexes into r. Order matters: get_current_canvas comes last
  // so that it counts the proposals queued in steps 11 and 12. Calls without a canvasId are
  // expected to answer for the same canvas.
  json r = run(json::array({
      {{"op", "listTools"}, {"client", "a"}},
      call("get_current_image_canvas", {{"canvasId", id}}),                          // 2
      call("get_canvas_images", json::object()),                                     // 3
      call("validate_image_writeback_target", {{"imageId", imageID}}),               // 4
      call("get_selected_image", {{"canvasId", id}}),                                // 5
      call("get_current_image_asset", {{"canvasId", id}}),                           // 6
      call("get_selected_region_asset", {{"canvasId", id}}),                         // 7
      call("get_selected_region", json::object()),                                   // 8
      call("get_image_annotations", json::object()),                                 // 9
      call("export_image_annotations", json::object()),                              // 10
      call("propose_image_edit_request",                                             // 11
           {{"targetImageId", imageID},
            {"region", {{"x", 0.1}, {"y", 0.1}, {"width", 0.2}, {"height", 0.2}}},
            {"instruction", "make the sky blue"},
            {"preserveOutsideRegion", true},
            {"sourceClient", "sdk-painter"}}),
      call("add_generated_image_layer",                                              // 12
           {{"targetImageId", imageID}, {"mimeType", ""}, {"imageBase64", pngURL}, {"note", "queued"}}),
      call("set_image_canvas_ai_code_preview", {{"html", "<p>one</p>"}}),            // 13
      call("apply_ai_code_preview", {{"title", "Chart"}, {"html", "<p>two</p>"}}),   // 14
      call("get_current_canvas", json::object()),                                    // 15
  }));
  ASSERT_EQ(r.size(), 16u);

  std::set<std::string> names;
  for (const auto& t : r[1]["tools"]) {
    names.insert(t["name"]);
    if (t["name"] == "add_generated_image_layer") {
      EXPECT_TRUE(t["outputSchema"]["properties"].contains("applyState")) << t.dump();
    }
    // The region in the answer's schema must list its fields, as many as the x, y, width and
    // height sent in step 11, and not just be an open object.
    if (t["name"] == "propose_image_edit_request") {
      EXPECT_EQ(t["outputSchema"]["properties"]["region"]["properties"].size(), 4u) << t.dump();
    }
  }
  // Only presence is checked, so a newly added tool does not break the test, while a renamed or
  // dropped one does.
  for (const char* n :
       {"set_image_canvas_ai_code_preview", "apply_ai_code_preview", "get_build_errors", "propose_canvas_patch",
        "get_pending_patches", "get_current_image_canvas", "get_canvas_images", "validate_image_writeback_target",
        "get_selected_image", "get_current_image_asset", "get_selected_region_asset", "get_selected_region",
        "get_image_annotations", "export_image_annotations", "propose_image_edit_request",
        "add_generated_image_layer", "add_generated_image_layer_from_canvas_file",
        "add_generated_image_layer_from_file_ref", "apply_pending_image_result"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }

  EXPECT_EQ(ok(r[2])["imageId"], imageID);
  EXPECT_EQ(ok(r[2])["annotationsCount"], 1);
  EXPECT_EQ(ok(r[3])["canvasActive"], true);
  EXPECT_EQ(ok(r[4])["canWrite"], true);
  EXPECT_EQ(ok(r[5])["currentVersionPath"], "generated/photo.png");

  // The whole picture, byte for byte, and no JSON text beside it.
  std::string mime;
  EXPECT_EQ(imageBytes(r[6], &mime), *ReadFile(source));
  EXPECT_EQ(mime, "image/png");
  EXPECT_EQ(ok(r[6])["mimeType"], "image/png");
  // rfind with position 0 can match only at the start, so this is a prefix test. It also fixes the
  // order of the blocks: the text comes first, ahead of the picture.
  EXPECT_EQ(r[6]["result"]["content"][0]["text"].get<std::string>().rfind("当前图片画布整图。", 0), 0u);
  // The selected region: 20% of 100 by 50% of 80.
  const std::string cropFile = home_.Sub("crop.png");
  // The crop is a new picture with no file to compare it with, so it goes to disk and Pillow tells
  // its format and size.
  WriteFileOrDie(cropFile, imageBytes(r[7]));
  EXPECT_EQ(testing::pillowIdentify(cropFile), "PNG 20x40");
  EXPECT_EQ(ok(r[7])["cropPixelBounds"]["left"], 50);
  EXPECT_EQ(ok(r[8])["annotation"]["id"], 4);
  EXPECT_EQ(ok(r[9])["items"].size(), 1u);
  EXPECT_EQ(ok(r[10])["json"].get<std::string>().rfind("[{\"id\":4", 0), 0u);

  const json edit = ok(r[11]);
  EXPECT_EQ(edit["status"], "pending");
  EXPECT_EQ(edit["sourceClient"], "sdk-painter");
  const json queued = ok(r[12]);
  // The call sent an empty mimeType with a data URL, and the record must still name the type.
  EXPECT_EQ(queued["status"], "pending");
  EXPECT_EQ(queued["mimeType"], "image/png");
  // Step 13 gave no title and gets the default one; step 14 gave its own.
  EXPECT_EQ(ok(r[13])["title"], "AI代码预览");
  EXPECT_EQ(ok(r[14])["title"], "Chart");
  // An edit request and a picture are both waiting here, yet each count is 1: the two are not
  // added together.
  EXPECT_EQ(ok(r[15])["pendingResultCount"], 1);
  EXPECT_EQ(ok(r[15])["pendingImageCount"], 1);

  // The user approves the queued picture; the client then finishes it and writes back twice.
  auto decided = service_->proposals().DecideProposal(queued["id"].get<std::string>(), "approve");
  ASSERT_TRUE(decided.has_value()) << decided.error().text();
  // Each write-back makes its version the current one, so get_canvas_images sits between the two
  // to see the first before the second replaces it. The last call then reads the second.
  json r2 = run(json::array({
      call("apply_pending_image_result", {{"resultId", queued["id"]}}),
      call("add_generated_image_layer_from_canvas_file",
           {{"targetImageId", imageID}, {"path", "./generated/result.png"}, {"mimeType", "image/png"}}),
      call("get_canvas_images", json::object()),
      call("add_generated_image_layer_from_file_ref",
           {{"targetImageId", imageID}, {"sourceFileRef", "file://" + home_.Sub("tmp/ref.png")}, {"mimeType", ""}}),
      call("get_current_image_asset", json::object()),
  }));
  ASSERT_EQ(r2.size(), 6u);
  const json applied = ok(r2[1]);
  EXPECT_EQ(applied["applied"], true);
  EXPECT_FALSE(applied["versionId"].get<std::string>().empty());

  const json fromFile = ok(r2[2]);
  EXPECT_EQ(fromFile["ok"], true) << fromFile.dump();
  // The leading "./" of the argument is gone: the version keeps the plain path relative to the
  // project root.
  EXPECT_EQ(fromFile["versionPath"], "generated/result.png");
  EXPECT_EQ(ok(r2[3])["currentVersionId"], fromFile["versionId"]);
  const json fromRef = ok(r2[4]);
  EXPECT_EQ(fromRef["ok"], true) << fromRef.dump();
  EXPECT_EQ(ok(r2[5])["currentVersionId"], fromRef["versionId"]);
  EXPECT_EQ(imageBytes(r2[5]), *ReadFile(home_.Sub("tmp/ref.png")));

  // Each call is logged under its own name and kind.
  std::map<std::string, std::string> kinds;
  // The map keeps one kind per tool, that of its last entry in the log, and skips entries without
  // a tool name.
  for (const auto& entry : Peer::logs(*service_)) {
    if (!entry.toolName.empty()) kinds[entry.toolName] = entry.callType;
  }
  EXPECT_EQ(kinds["set_image_canvas_ai_code_preview"], "write");
  EXPECT_EQ(kinds["apply_ai_code_preview"], "write");
  // Queuing a picture is logged as a proposal, but finishing the same picture after approval is
  // logged as a write.
  EXPECT_EQ(kinds["add_generated_image_layer"], "proposal");
  EXPECT_EQ(kinds["get_current_image_asset"], "read");
  EXPECT_EQ(kinds["apply_pending_image_result"], "write");
}

// A picture at the project's top level written back as a version stays where it is: after a
// restart the version's path, as the image readers hand it out, still reads the picture.
TEST_F(ImageToolsMCPTest, WriteBackFromATopLevelFileSurvivesARestart) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  REQUIRE_COMPONENT(testing::pillowUnavailable());
  const std::string source = home_.Sub("in/photo.png");
  ASSERT_TRUE(MkdirAll(path::Dir(source), 0755));
  ASSERT_TRUE(testing::makePicture(source, "png"));
  auto image = service_->projectFiles().ImportImageFiles({source});
  ASSERT_TRUE(image.has_value()) << image.error().text();
  const std::string imageID = image->workspace.pm.imageId;
  const std::string topLevel = path::Join({image->rootPath, "pic2.png"});
  ASSERT_TRUE(testing::makePicture(topLevel, "png", 30, 20));
  // An old record's bare name whose file lies in generated/ alone.
  ASSERT_TRUE(testing::makePicture(path::Join({image->rootPath, "generated/old.png"}), "png", 10, 10));
  ASSERT_TRUE(Peer::ensure(*service_));

  json r = run(json::array({
      call("add_generated_image_layer_from_canvas_file",
           {{"targetImageId", imageID}, {"path", "pic2.png"}, {"mimeType", "image/png"}}),
  }));
  ASSERT_EQ(r.size(), 2u);
  const json written = ok(r[1]);
  ASSERT_EQ(written["ok"], true) << written.dump();
  EXPECT_EQ(written["versionPath"], "pic2.png");
  // Read after the write-back, so that the workspace saved below holds the pic2.png version as
  // well as the old record added to it.
  auto state = service_->creation().OpenProjectRef(image->id);
  ASSERT_TRUE(state.has_value()) << state.error().text();
  CanvasWorkspaceState workspace = state->workspace;
  workspace.pm.versions.push_back({"version-old", "image", "old", "old.png", "", "", "", "", false});
  ASSERT_TRUE(service_->saves().SyncWorkspace(workspace));

  reopen();
  // The server belonged to the closed service, so the new one has to be brought up before a client
  // can connect.
  ASSERT_TRUE(Peer::ensure(*service_));
  json before = run(json::array({call("get_current_image_canvas", {{"canvasId", image->id}}),
                                 call("get_canvas_images", json::object())}));
  ASSERT_EQ(before.size(), 3u);
  const std::string versionPath = ok(before[1]).value("currentVersionPath", "");
  EXPECT_EQ(versionPath, "pic2.png") << ok(before[1]).dump();
  const json images = ok(before[2]);
  EXPECT_EQ(images.value("currentVersionPath", ""), "pic2.png") << images.dump();
  std::map<std::string, std::string> pathByID;
  for (const auto& v : images["versions"]) pathByID[v.value("id", "")] = v.value("filePath", "");
  // Both records hold a bare name. pic2.png lies at the top level and keeps its path; old.png is
  // found only under generated/, so the readers hand out "generated/old.png".
  EXPECT_EQ(pathByID[written.value("versionId", "")], "pic2.png") << images["versions"].dump();
  EXPECT_EQ(pathByID["version-old"], "generated/old.png") << images["versions"].dump();

  // The path goes back exactly as the server handed it out, which proves that a client can use it.
  // Reading by path and reading the current version must give the same bytes.
  json read = run(json::array({
      call("read_canvas_binary_file", {{"path", versionPath}, {"includeBase64", true}}),
      call("get_current_image_asset", json::object()),
  }));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(Base64Decode(ok(read[1]).value("base64", "")).value_or(""), *ReadFile(topLevel));
  EXPECT_EQ(imageBytes(read[2]), *ReadFile(topLevel));
  // The write-back must not have left a second copy under generated/.
  EXPECT_FALSE(std::filesystem::exists(path::Join({image->rootPath, "generated/pic2.png"})));
}

TEST_F(ImageToolsMCPTest, SDKClientProposesPatchesUnderAutoApproval) {
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  auto web = service_->creation().CreateBlankProject({});
  ASSERT_TRUE(web.has_value()) << web.error().text();
  // A project without a root path of its own lives in the workspace folder derived from its id.
  const std::string root =
      web->rootPath.empty() ? *service_->directories().projectWorkspaceDir(web->id) : web->rootPath;
  level(5, true);
  ASSERT_TRUE(Peer::ensure(*service_));
  json r = run(json::array({
      call("propose_canvas_patch",
           {{"summary", "auto"}, {"updatedFiles", {{"auto.html", "<p>auto</p>"}}}, {"sourceClient", "sdk"}}),
  }));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(ok(r[1])["status"], "approved");
  EXPECT_EQ(*ReadFile(path::Join({root, "auto.html"})), "<p>auto</p>");

  // Auto-approval stays on and only the level drops. The same kind of proposal, approved and
  // written to disk at level 5, now waits and leaves the project folder untouched.
  level(1, true);
  json r2 = run(json::array({
      call("propose_canvas_patch", {{"patch", "--- a\n+++ b\n"}, {"updatedFiles", {{"wait.html", "<p>wait</p>"}}}}),
      call("get_pending_patches", json::object()),
      call("get_build_errors", {{"canvasId", web->id}}),
      call("propose_canvas_patch", {{"updatedFiles", {{"../escape.html", "x"}}}}),
  }));
  ASSERT_EQ(r2.size(), 5u);
  const json waiting = ok(r2[1]);
  EXPECT_EQ(waiting["status"], "pending");
  // No sourceClient argument: the request's User-Agent names the client.
  EXPECT_FALSE(waiting["sourceClient"].get<std::string>().empty()) << waiting.dump();
  EXPECT_FALSE(fileExists(path::Join({root, "wait.html"})));
  const json listed = ok(r2[2]);
  // The list is not limited to waiting patches: the newer one comes first, followed by the one
  // approved in the earlier batch.
  ASSERT_EQ(listed["items"].size(), 2u);
  EXPECT_EQ(listed["items"][0]["id"], waiting["id"]);
  EXPECT_EQ(listed["items"][1]["status"], "approved");
  EXPECT_TRUE(ok(r2[3]).contains("buildErrors"));
  // A path leading out of the project root comes back as a tool result marked as an error, with
  // the code in its text.
  EXPECT_TRUE(r2[4]["result"].value("isError", false));
  EXPECT_NE(r2[4].dump().find("PATH_TRAVERSAL_BLOCKED"), std::string::npos);
}

}  // namespace
}  // namespace quarnel::canvas

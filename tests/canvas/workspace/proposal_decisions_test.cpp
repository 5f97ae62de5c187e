// Proposal decisions and annotations on real project folders: patch approval beneath the
// project root (links inside followed, links out refused), rejections, image results and
// edits, the decision words and the annotation list.
#include <unistd.h>

#include "base/encoding.h"
#include "canvas/workspace/proposal_decisions.h"
#include "disk_test_support.h"
#include "project_flows_test_peer.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

const std::string kProposalDecisionsPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(20, '\0');

// Builds proposals by hand and puts them straight into the cached project, so each test starts at
// the decision itself. Decisions then go through decideAutomatically, which leaves the user flag
// unset, or through the public DecideProposal, which sets it.
class DecisionTest : public DiskTest {
 protected:
  // The map holds each path with its whole new content, and that is what approval writes; the
  // patch text is a fixed word that never reaches a file. An empty summary makes the version fall
  // back to its default label.
  CanvasPatchProposal patch(const std::string& id, std::map<std::string, std::string> files,
                            const std::string& summary = "") {
    CanvasPatchProposal p;
    p.id = id;
    p.kind = "patch";
    p.status = "pending";
    p.sourceClient = "claude";
    p.summary = summary;
    p.patch = "diff";
    p.updatedFiles = std::move(files);
    p.createdAt = "2026-01-01T00:00:00+00:00";
    return p;
  }
  // Inserts at the front, so the proposal stored last is at index 0, where the tests look for it.
  // A failed ASSERT here leaves just this helper, not the calling test.
  void store(const std::string& canvasID, const CanvasPatchProposal& p) {
    ASSERT_TRUE(ProjectFlowsTestPeer::editCached(*service, canvasID, [&](CanvasProject& c) {
      c.pendingPatchProposals.insert(c.pendingPatchProposals.begin(), p);
    }));
  }
  // The image id img-main is the target that a result proposal must name to be applied. The
  // returned copy keeps the state before any decision, for later comparison.
  CanvasProject addImageCanvas() {
    CanvasProject p;
    p.id = "canvas-img";
    p.name = "img";
    p.kind = "image";
    p.projectType = "image";
    p.rootPath = *service->directories().projectDir(p.id);
    p.createdAt = p.updatedAt = p.lastOpenedAt = "2026-01-01T00:00:00+00:00";
    p.workspace.tab = "image";
    p.workspace.pm.imageId = "img-main";
    p.workspace.pm.imagePath = "generated/original.png";
    p.workspace.pm.img = "data:image/png;base64,AAAA";
    p.preview.mode = "none";
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(MkdirAll(p.rootPath + "/generated", 0755));
    EXPECT_TRUE(DiskTestPeer::add(*service, p));
    return p;
  }
  // The base64 text is stored unchecked, so a test can hand in text that does not decode and see
  // the failure at approval time.
  CanvasImageResultProposal result(const std::string& id, const std::string& target, const std::string& base64) {
    CanvasImageResultProposal r;
    r.id = id;
    r.kind = "image_result";
    r.status = "pending";
    r.sourceClient = "codex";
    r.targetImageId = target;
    r.mimeType = "image/png";
    r.imageBase64 = base64;
    r.applyState = "pending";
    r.createdAt = "2026-01-01T00:00:00+00:00";
    return r;
  }
  // Falls back to an empty entry when the log cannot be read or is empty, so callers compare
  // against blanks instead of indexing an empty list.
  CanvasLogEntry lastLog() {
    auto logs = service->callRecord().ListLogs(1);
    EXPECT_TRUE(logs && logs->size() == 1);
    return logs && !logs->empty() ? (*logs)[0] : CanvasLogEntry{};
  }
};

TEST_F(DecisionTest, ApprovedPatchWritesFilesRecordsVersionLogsAndAnnounces) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-web", "html", root);
  // Two files are marked dirty but the patch touches one, so the test can tell clearing that one
  // flag from clearing the whole map.
  ASSERT_TRUE(ProjectFlowsTestPeer::editCached(*service, "canvas-web", [](CanvasProject& c) {
    c.workspace.dirty.html["a.html"] = true;
    c.workspace.dirty.html["other.html"] = true;
  }));
  store("canvas-web", patch("canvas-patch-1", {{"a.html", "<p>A</p>"}, {"sub/deep/b.html", "B"}}));
  // One patched file already exists and the other lies in folders not made here, so a single
  // approval covers both overwriting and creating the missing parents.
  WriteFileOrDie(root + "/a.html", "old");

  // The upper case and the trailing blank show that the decision word is normalised before it is
  // compared.
  auto decided = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-patch-1", "APPROVE ");
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/a.html"), "<p>A</p>");
  EXPECT_EQ(ReadFileOrEmpty(root + "/sub/deep/b.html"), "B");
  EXPECT_EQ(modeOf(root + "/sub/deep/b.html"), 0644u);
  EXPECT_EQ(decided->workspace.html.at("a.html"), "<p>A</p>");
  EXPECT_EQ(decided->workspace.html.at("sub/deep/b.html"), "B");
  EXPECT_FALSE(decided->workspace.dirty.html.contains("a.html"));
  EXPECT_TRUE(decided->workspace.dirty.html.contains("other.html"));
  // A decided proposal stays in the list with its new status and time; it is not removed.
  ASSERT_EQ(decided->pendingPatchProposals.size(), 1u);
  EXPECT_EQ(decided->pendingPatchProposals[0].status, "approved");
  EXPECT_FALSE(decided->pendingPatchProposals[0].decidedAt.empty());
  ASSERT_EQ(decided->versionHistory.size(), 1u);
  const auto& v = decided->versionHistory[0];
  EXPECT_TRUE(HasPrefix(v.id, "version-"));
  EXPECT_EQ(v.kind, "patch");
  EXPECT_EQ(v.label, "MCP Patch");
  EXPECT_EQ(v.sourceClient, "claude");
  EXPECT_TRUE(v.applied);
  EXPECT_TRUE(v.filePath.empty());

  const CanvasLogEntry log = lastLog();
  EXPECT_EQ(log.toolName, "CanvasDecideProposal");
  EXPECT_EQ(log.callType, "proposal");
  EXPECT_EQ(log.result, "approved");
  EXPECT_EQ(log.canvasId, "canvas-web");
  EXPECT_EQ(log.sourceClient, "claude");
  // The automatic route passes false for the user flag, and the log entry must show it. The public
  // call further down gives true.
  EXPECT_FALSE(log.userConfirmed);

  // proposal-updated first, then the workspace event with the decision's reason.
  std::vector<std::string> order;
  // Other events may be recorded too, so just these two names are kept and their relative order is
  // compared.
  for (const auto& [name, payload] : sink.events()) {
    if (name == "canvas:proposal-updated" || name == "canvas:workspace-updated") order.push_back(name);
  }
  ASSERT_EQ(order, (std::vector<std::string>{"canvas:proposal-updated", "canvas:workspace-updated"}));
  auto updated = sink.payloads("canvas:proposal-updated")[0];
  EXPECT_EQ(updated["proposalId"], "canvas-patch-1");
  EXPECT_EQ(updated["proposalKind"], "patch");
  EXPECT_EQ(updated["status"], "approved");
  EXPECT_EQ(sink.payloads("canvas:workspace-updated")[0]["reason"], "proposal_result_decided");

  // The decision reached the project's state file; a summary labels the version.
  auto state = ReadJSONFile(*service->directories().projectStatePath("canvas-web"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["project"]["pendingPatchProposals"][0]["status"], "approved");
  // A patch without files can still be approved and still records a version, here labelled with
  // its summary.
  store("canvas-web", patch("canvas-patch-2", {}, "Tidy the header"));
  auto second = service->proposals().DecideProposal("canvas-patch-2", "approve");
  ASSERT_TRUE(second) << second.error().text();
  // The newest version comes first, so the second approval is at index 0 and pushes the first one
  // to index 1.
  EXPECT_EQ(second->versionHistory[0].label, "Tidy the header");
  EXPECT_EQ(second->versionHistory.size(), 2u);
  EXPECT_TRUE(lastLog().userConfirmed);
}

TEST_F(DecisionTest, PatchWritesStayBeneathTheProjectRoot) {
  const std::string root = dir.Sub("site");
  const std::string outside = dir.Sub("private");
  addWebProject("canvas-web", "html", root);
  WriteFileOrDie(outside + "/secret.txt", "keep");
  // Two links lead out, one at a folder and one at a file; two relative ones stay inside. Together
  // they cover a link in the middle of a path and a link as its last part, in both directions.
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (root + "/leak.html").c_str()), 0);
  ASSERT_TRUE(MkdirAll(root + "/real", 0755));
  WriteFileOrDie(root + "/real/target.html", "target");
  ASSERT_EQ(::symlink("real/target.html", (root + "/final.html").c_str()), 0);
  ASSERT_EQ(::symlink("real", (root + "/alias").c_str()), 0);

  // A folder link out of the project: refused, nothing outside written.
  store("canvas-web", patch("canvas-patch-out", {{"out/secret.txt", "stolen"}}));
  auto out = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-patch-out", "approve");
  ASSERT_FALSE(out);
  EXPECT_EQ(codeOf(out.error()), "SYMLINK_OUTSIDE_PROJECT");
  EXPECT_EQ(messageOf(out.error()), "符号链接指向当前 Canvas 项目之外");
  EXPECT_EQ(ReadFileOrEmpty(outside + "/secret.txt"), "keep");
  EXPECT_TRUE(sink.payloads("canvas:proposal-updated").empty()) << "a failed decision is not announced";
  // The refusal must leave the proposal undecided, so the status in the cache is checked as well
  // as the files. The newest proposal is at index 0.
  EXPECT_EQ(DiskTestPeer::cached(*service, "canvas-web").pendingPatchProposals[0].status, "pending");

  // A link at the file itself that points out is refused as well.
  store("canvas-web", patch("canvas-patch-leak", {{"leak.html", "stolen"}}));
  auto leak = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-patch-leak", "approve");
  ASSERT_FALSE(leak);
  EXPECT_EQ(codeOf(leak.error()), "SYMLINK_OUTSIDE_PROJECT");
  EXPECT_EQ(ReadFileOrEmpty(outside + "/secret.txt"), "keep");

  // A folder link staying inside is followed; a link at the file itself (pointing inside) is
  // replaced by the file, never written through.
  store("canvas-web", patch("canvas-patch-in", {{"alias/page.html", "inside"}, {"final.html", "replaced"}}));
  auto in = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-patch-in", "approve");
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(ReadFileOrEmpty(root + "/real/page.html"), "inside");
  EXPECT_EQ(ReadFileOrEmpty(root + "/final.html"), "replaced");
  struct stat st {};
  // lstat does not follow links, so a regular file here means the link itself is gone. With stat
  // the check would also pass on an untouched link to a regular file.
  ASSERT_EQ(::lstat((root + "/final.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(root + "/real/target.html"), "target");
  EXPECT_EQ(ReadFileOrEmpty(outside + "/secret.txt"), "keep");

  // A path climbing out is refused before anything is written.
  store("canvas-web", patch("canvas-patch-up", {{"../escape.html", "x"}}));
  auto up = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-patch-up", "approve");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text(), "路径越界");
  // The project root is dir's site folder, so ../escape.html would land beside it, directly under
  // dir.
  EXPECT_FALSE(pathExists(dir.Sub("escape.html")));
}

// The path index.html is harmless in itself and stays beneath the root; it is the project's kind
// that forbids the write, which gives a different error code from the link cases.
TEST_F(DecisionTest, ChatCanvasRefusesPagesOtherThanItsAnalysis) {
  CanvasProject chat = addManagedProject("canvas-chat", "wechat");
  store("canvas-chat", patch("canvas-patch-chat", {{"index.html", "x"}}));
  auto decided = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-patch-chat", "approve");
  ASSERT_FALSE(decided);
  EXPECT_EQ(codeOf(decided.error()), "WRITE_NOT_ALLOWED");
  EXPECT_FALSE(pathExists(chat.rootPath + "/index.html"));
}

TEST_F(DecisionTest, RejectedPatchChangesNoFilesButIsAnnounced) {
  const std::string root = dir.Sub("site");
  addWebProject("canvas-web", "html", root);
  store("canvas-web", patch("canvas-patch-no", {{"a.html", "A"}}));
  // A rejection runs through the same steps as an approval, with status, log and both events, but
  // writes no file and adds no version.
  auto decided = service->proposals().DecideProposal("canvas-patch-no", "reject");
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_FALSE(pathExists(root + "/a.html"));
  EXPECT_TRUE(decided->versionHistory.empty());
  EXPECT_EQ(decided->pendingPatchProposals[0].status, "rejected");
  EXPECT_EQ(sink.payloads("canvas:proposal-updated").size(), 1u);
  ASSERT_EQ(sink.payloads("canvas:workspace-updated").size(), 1u);
  EXPECT_EQ(sink.payloads("canvas:workspace-updated")[0]["reason"], "proposal_result_decided");
  EXPECT_EQ(lastLog().result, "rejected");
  EXPECT_TRUE(lastLog().userConfirmed);
}

TEST_F(DecisionTest, DecisionWordsAndLookup) {
  addWebProject("canvas-web", "html", dir.Sub("site"));
  store("canvas-web", patch("canvas-patch-1", {}));
  struct Case {
    std::string id, decision, error;
  };
  // The order of the checks shows in the errors: a blank id is reported first, then an unknown id
  // even when the word is wrong too, and the word is judged once the proposal is found.
  for (const Case& c : std::vector<Case>{
           {"canvas-patch-1", "maybe", "仅支持 approve 或 reject"},
           {"canvas-patch-1", "", "仅支持 approve 或 reject"},
           {"canvas-patch-unknown", "maybe", "未找到对应的待处理提案"},
           {"  ", "approve", "缺少 proposalId"},
       }) {
    auto decided = service->proposals().DecideProposal(c.id, c.decision);
    ASSERT_FALSE(decided) << c.id << " " << c.decision;
    EXPECT_EQ(decided.error().text(), c.error) << c.id << " " << c.decision;
  }
  // None of the four refused calls may announce anything.
  EXPECT_TRUE(sink.payloads("canvas:proposal-updated").empty());

  // A project that is not cached is not searched.
  ProjectFlowsTestPeer::evict(*service, "canvas-web");
  auto uncached = service->proposals().DecideProposal("canvas-patch-1", "approve");
  ASSERT_FALSE(uncached);
  EXPECT_EQ(uncached.error().text(), "未找到对应的待处理提案");
}

TEST_F(DecisionTest, ImageResultsAreAppliedOrRecordedAsFailed) {
  addImageCanvas();
  // All three results are set at once in a fixed order, so the checks below can rely on indexes 0,
  // 1 and 2.
  ASSERT_TRUE(ProjectFlowsTestPeer::editCached(*service, "canvas-img", [&](CanvasProject& c) {
    c.pendingResultProposals = {result("canvas-image-result-bad", "img-main", "@@@not base64@@@"),
                                result("canvas-image-result-gone", "img-old", Base64Encode(kProposalDecisionsPNG)),
                                result("canvas-image-result-ok", "img-main", Base64Encode(kProposalDecisionsPNG))};
  }));

  auto bad = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-image-result-bad", "approve");
  // The call succeeds although the image cannot be decoded: the approval stands as the status,
  // while the failure is kept apart in applyState and applyError.
  ASSERT_TRUE(bad) << bad.error().text();
  const auto& badProposal = bad->pendingResultProposals[0];
  EXPECT_EQ(badProposal.status, "approved");
  EXPECT_EQ(badProposal.applyState, "failed");
  EXPECT_FALSE(badProposal.applyError.empty());
  EXPECT_TRUE(badProposal.versionId.empty());
  EXPECT_EQ(lastLog().result, "apply_failed");
  EXPECT_EQ(lastLog().callType, "image_result");
  EXPECT_EQ(lastLog().errorMessage, badProposal.applyError);
  // The workspace did not change, so there is no workspace event, but the decision itself is still
  // announced.
  EXPECT_TRUE(sink.payloads("canvas:workspace-updated").empty());
  EXPECT_EQ(sink.payloads("canvas:proposal-updated").size(), 1u);

  // This image decodes, but its target img-old is not the canvas's img-main, so it fails at the
  // lookup of the target instead.
  auto gone = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-image-result-gone", "approve");
  ASSERT_TRUE(gone) << gone.error().text();
  EXPECT_EQ(gone->pendingResultProposals[1].applyState, "failed");
  EXPECT_EQ(gone->pendingResultProposals[1].applyError, "target image not found");

  auto ok = ProjectFlowsTestPeer::decideAutomatically(*service, "canvas-image-result-ok", "approve");
  ASSERT_TRUE(ok) << ok.error().text();
  const auto& applied = ok->pendingResultProposals[2];
  EXPECT_EQ(applied.applyState, "applied");
  EXPECT_TRUE(applied.applyError.empty());
  EXPECT_TRUE(HasPrefix(applied.versionId, "version-"));
  EXPECT_TRUE(HasPrefix(applied.versionPath, "generated/image-result-"));
  // The version path is relative to the project, so it is joined to the project folder before the
  // stored bytes are compared with the decoded ones.
  EXPECT_EQ(ReadFileOrEmpty(*service->directories().projectDir("canvas-img") + "/" + applied.versionPath),
            kProposalDecisionsPNG);
  ASSERT_FALSE(ok->versionHistory.empty());
  // One version id must tie together the proposal, the newest history entry and the workspace's
  // current version.
  EXPECT_EQ(ok->versionHistory[0].id, applied.versionId);
  EXPECT_EQ(ok->workspace.pm.currentVersionId, applied.versionId);
  // One event after three approvals: the two failed ones added none, and the applied one gives a
  // different reason from a patch decision.
  ASSERT_EQ(sink.payloads("canvas:workspace-updated").size(), 1u);
  EXPECT_EQ(sink.payloads("canvas:workspace-updated")[0]["reason"], "generated_result_imported");
  EXPECT_EQ(lastLog().result, "approved");

  // A rejection clears an earlier application state and records "rejected".
  auto rejected = service->proposals().DecideProposal("canvas-image-result-bad", "Reject");
  ASSERT_TRUE(rejected) << rejected.error().text();
  EXPECT_EQ(rejected->pendingResultProposals[0].applyState, "rejected");
  EXPECT_TRUE(rejected->pendingResultProposals[0].applyError.empty());
}

TEST_F(DecisionTest, ImageEditDecisionChangesOnlyItsStatus) {
  CanvasProject before = addImageCanvas();
  CanvasImageEditProposal edit;
  edit.id = "canvas-image-edit-1";
  edit.kind = "image_edit";
  edit.status = "pending";
  edit.targetImageId = "img-main";
  edit.instruction = "remove the cup";
  edit.createdAt = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(ProjectFlowsTestPeer::editCached(*service, "canvas-img",
                                               [&](CanvasProject& c) { c.pendingImageProposals = {edit}; }));
  // Approving an edit request marks it as approved and produces no image, so the versions, the
  // history and the workspace events must stay as they were.
  auto decided = service->proposals().DecideProposal("canvas-image-edit-1", "approve");
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ(decided->pendingImageProposals[0].status, "approved");
  EXPECT_FALSE(decided->pendingImageProposals[0].decidedAt.empty());
  EXPECT_EQ(decided->pendingImageProposals[0].instruction, "remove the cup");
  EXPECT_EQ(decided->workspace.pm.versions.size(), before.workspace.pm.versions.size());
  EXPECT_TRUE(decided->versionHistory.empty());
  EXPECT_EQ(lastLog().callType, "image_edit");
  EXPECT_EQ(sink.payloads("canvas:proposal-updated").size(), 1u);
  EXPECT_TRUE(sink.payloads("canvas:workspace-updated").empty());
}

TEST_F(DecisionTest, AnnotationsAreReplacedByIdOrAppended) {
  addImageCanvas();
  // The request names no canvas and so applies to the current project, which matters again at the
  // end of the test.
  CanvasAnnotationUpsertRequest req;
  req.item.id = 1;
  req.item.type = "rect";
  req.item.desc = "first";
  ASSERT_TRUE(service->proposals().UpsertAnnotation(req));
  req.item.id = 2;
  req.item.desc = "second";
  ASSERT_TRUE(service->proposals().UpsertAnnotation(req));
  req.item.id = 1;
  req.item.desc = "first, edited";
  // Id 1 already exists, so its item is replaced where it stands: the list keeps two entries and
  // the edited one stays in front of the second.
  auto out = service->proposals().UpsertAnnotation(req);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->workspace.pm.items.size(), 2u);
  EXPECT_EQ(out->workspace.pm.items[0].desc, "first, edited");
  EXPECT_EQ(out->workspace.pm.items[1].desc, "second");
  auto state = ReadJSONFile(*service->directories().projectStatePath("canvas-img"));
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["project"]["workspace"]["pm"]["items"].size(), 2u);
  // Annotation changes are saved to the state file, as read above, without a workspace event.
  EXPECT_TRUE(sink.payloads("canvas:workspace-updated").empty());

  addWebProject("canvas-web", "html", dir.Sub("site"));
  // Adding the web project makes it the current one, so the same request now meets a canvas that
  // is not an image canvas and is refused.
  auto web = service->proposals().UpsertAnnotation(req);
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().text(), "当前画布不是图片画布");
}

}  // namespace
}  // namespace quarnel::canvas

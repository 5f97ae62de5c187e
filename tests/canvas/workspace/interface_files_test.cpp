// The interface's file operations on the current web project, on real project folders: the
// managed-layout and chat-canvas rules, the workspace updaters, commits, events and log
// entries, binary reads, path resolution and opening with the desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "canvas/workspace/chat_write_guard.h"
#include "canvas/workspace/interface_files.h"
#include "disk_test_support.h"

namespace quarnel::canvas {
namespace {

using namespace disk_testing;

// CreateProjectFile does three things in one call: it makes the file with its missing parent
// folders, commits the project and turns the new file into the open document. The path is trimmed
// first, so the padded argument and the later plain one name the same file.
TEST_F(DiskTest, CreatingAFileOpensIt) {
  CanvasProject p = addManagedProject("canvas-b1", "blank");
  auto made = service->projectFiles().CreateProjectFile(" files/notes/a.md ");
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->entryFile, "files/notes/a.md");
  EXPECT_EQ(made->workspace.htmlFile, "files/notes/a.md");
  ASSERT_TRUE(made->workspace.html.contains("files/notes/a.md"));
  EXPECT_EQ(made->workspace.html.at("files/notes/a.md"), "");
  EXPECT_EQ(made->lastOpenedAt, FormatRFC3339(clock.Now()));
  const std::string file = path::Join({p.rootPath, "files/notes/a.md"});
  EXPECT_EQ(modeOf(file), 0644u);
  EXPECT_EQ(modeOf(path::Join({p.rootPath, "files/notes"})), 0755u);
  EXPECT_EQ(ReadFileOrEmpty(file), "");
  // The commit reached the cache and the state file.
  EXPECT_EQ(DiskTestPeer::cached(*service, p.id).entryFile, "files/notes/a.md");

  auto again = service->projectFiles().CreateProjectFile("files/notes/a.md");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "文件已存在: files/notes/a.md");

  // A folder in the way gives an error that carries EISDIR rather than the message for an existing
  // file, so callers can tell the two apart.
  ASSERT_TRUE(MkdirAll(path::Join({p.rootPath, "files/dir.md"}), 0755));
  auto overFolder = service->projectFiles().CreateProjectFile("files/dir.md");
  ASSERT_FALSE(overFolder.has_value());
  EXPECT_TRUE(overFolder.error().HasErrno(EISDIR)) << overFolder.error().text();
}

TEST_F(DiskTest, SystemPathsOfManagedProjectsOnly) {
  struct Op {
    std::string name;
    std::function<Result<CanvasProject>()> run;
    std::string refusal;
  };
  // The closures act on whichever project is current when they run, not when the table is built.
  // That lets the same list be refused for the managed project and then succeed once addWebProject
  // has brought in the HTML one.
  const std::vector<Op> ops = {
      {"folder skills", [&] { return service->projectFiles().CreateProjectFolder("skills"); },
       "当前路径由系统管理，请改到 files/、assets/、outputs/ 或其他业务目录"},
      {"file canvas/x.txt", [&] { return service->projectFiles().CreateProjectFile("canvas/x.txt"); },
       "当前路径由系统管理，请改到 files/、assets/、outputs/ 或其他业务目录"},
      {"rename into .quarnel", [&] { return service->projectFiles().RenameProjectPath("a.txt", ".quarnel/a.txt"); },
       "当前路径由系统管理，不能直接重命名"},
      {"delete skills/x", [&] { return service->projectFiles().DeleteProjectPath("./skills/x"); }, "当前路径由系统管理，不能直接删除"},
  };
  CanvasProject managed = addManagedProject("canvas-q1", "qnapp");
  WriteFileOrDie(path::Join({managed.rootPath, "a.txt"}), "a");
  WriteFileOrDie(path::Join({managed.rootPath, "skills/x"}), "x");
  for (const auto& op : ops) {
    auto r = op.run();
    ASSERT_FALSE(r.has_value()) << op.name;
    EXPECT_EQ(r.error().text(), op.refusal) << op.name;
  }
  // A refusal has to come before the disk is touched: the file is still there and no log entry was
  // written.
  EXPECT_TRUE(pathExists(path::Join({managed.rootPath, "skills/x"})));
  EXPECT_TRUE(service->callRecord().ListLogs(0)->empty());

  // The same paths are ordinary in an HTML project.
  CanvasProject html = addWebProject("canvas-h1", "html", dir.Sub("site"));
  WriteFileOrDie(path::Join({html.rootPath, "a.txt"}), "a");
  WriteFileOrDie(path::Join({html.rootPath, "skills/x"}), "x");
  // The folder skills already exists here through skills/x, so the first operation also shows that
  // creating an existing folder succeeds.
  for (const auto& op : ops) {
    auto r = op.run();
    EXPECT_TRUE(r.has_value()) << op.name << ": " << r.error().text();
  }
  EXPECT_TRUE(pathExists(path::Join({html.rootPath, "canvas/x.txt"})));
  EXPECT_TRUE(pathExists(path::Join({html.rootPath, ".quarnel/a.txt"})));
  EXPECT_FALSE(pathExists(path::Join({html.rootPath, "skills/x"})));
}

TEST_F(DiskTest, ChatCanvasAllowsOnlyTheAnalysisPage) {
  CanvasProject chat = addManagedProject("canvas-w1", "wechat");
  WriteFileOrDie(path::Join({chat.rootPath, "analysis.html"}), "<p>");
  struct Case {
    std::string name;
    std::function<Result<CanvasProject>()> run;
    std::string code;
    std::string message;
  };
  // Paths are cleaned before the chat rule looks at them, so "./analysis.html" gets past it and
  // fails as an existing file, and "x/../analysis.html" equals "analysis.html" in the rename. The
  // target of a rename is checked too, which is why "report.html" is refused. An empty code marks
  // a plain error without a tool record. A blank path gets PATH_NOT_FOUND instead of the chat
  // refusal.
  const std::vector<Case> cases = {
      {"create notes.txt", [&] { return service->projectFiles().CreateProjectFile("notes.txt"); }, "WRITE_NOT_ALLOWED",
       "微信画布只允许 AI 修改 analysis.html"},
      {"create existing page", [&] { return service->projectFiles().CreateProjectFile("./analysis.html"); }, "",
       "文件已存在: analysis.html"},
      {"create folder", [&] { return service->projectFiles().CreateProjectFolder("files/new"); }, "WRITE_NOT_ALLOWED",
       "微信画布不允许创建目录，只能更新 analysis.html"},
      {"rename away", [&] { return service->projectFiles().RenameProjectPath("analysis.html", "report.html"); }, "WRITE_NOT_ALLOWED",
       "微信画布只允许 AI 修改 analysis.html"},
      {"rename to itself", [&] { return service->projectFiles().RenameProjectPath("analysis.html", "x/../analysis.html"); }, "",
       "新旧路径不能相同"},
      {"empty path", [&] { return service->projectFiles().DeleteProjectPath(" "); }, "PATH_NOT_FOUND", "路径不能为空"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.name;
    EXPECT_EQ(messageOf(r.error()), c.message) << c.name;
  }
  auto deleted = service->projectFiles().DeleteProjectPath("analysis.html");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
  EXPECT_FALSE(pathExists(path::Join({chat.rootPath, "analysis.html"})));
}

TEST(CanvasChatWriteGuard, RulesOfChatCanvases) {
  CanvasProject whatsapp;
  whatsapp.projectType = "whatsapp";
  CanvasProject html;
  html.projectType = "html";
  struct Case {
    const CanvasProject* project;
    std::string alias;
    std::vector<std::string> paths;
    std::string code;
    std::string message;
    std::string failedPath;
  };
  // The alias is trimmed and compared without regard to case: "", "." and "Canvas" are accepted,
  // while "home" is refused even with a valid page and is itself reported as the failed path.
  // Paths are cleaned but keep their case, so "Analysis.html" fails. The offending path is the one
  // reported, as with "chat.json" ahead of a valid page. An HTML project is not restricted by this
  // guard, not even for "/abs".
  const std::vector<Case> cases = {
      {&whatsapp, "", {"analysis.html", "./analysis.html", "x/../analysis.html"}, "", "", ""},
      {&whatsapp, " Canvas ", {"analysis.html"}, "", "", ""},
      {&whatsapp, ".", {"Analysis.html"}, "WRITE_NOT_ALLOWED", "WhatsApp画布只允许 AI 修改 analysis.html", "Analysis.html"},
      {&whatsapp, "", {"files/../files/analysis.html"}, "WRITE_NOT_ALLOWED", "WhatsApp画布只允许 AI 修改 analysis.html",
       "files/analysis.html"},
      {&whatsapp, " home ", {"analysis.html"}, "WRITE_NOT_ALLOWED", "WhatsApp画布不允许 AI 修改 Canvas 目录以外的文件",
       "home"},
      {&whatsapp, "", {"chat.json", "analysis.html"}, "WRITE_NOT_ALLOWED", "WhatsApp画布只允许 AI 修改 analysis.html",
       "chat.json"},
      {&whatsapp, "", {""}, "PATH_NOT_FOUND", "路径不能为空", ""},
      {&html, "host", {"anything", "/abs"}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto st = ensureWeChatCanvasMutationAllowed(c.alias, c.paths, *c.project);
    if (c.code.empty()) {
      EXPECT_TRUE(st.has_value()) << c.alias << " " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    auto rec = canvas_tools::asCanvasMCPError(st.error());
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->ErrorCode, c.code);
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_EQ(rec->FailedPath, c.failedPath);
    // Retryable stays false because repeating the same call would meet the same rule.
    EXPECT_FALSE(rec->Retryable);
  }
}

TEST(CanvasWorkspaceUpdaters, RenameAndDeleteMapTheWorkspace) {
  CanvasProject p;
  p.kind = "web";
  p.entryFile = "docs/a.md";
  p.workspace.htmlFile = " docs/a.md ";
  p.workspace.reactFile = "docsx/b.md";
  // The keys cover the boundary of a path match: "docs/a.md" lies under "docs", "docs" is the path
  // itself, and "docsx/b.md" shares the letters but is in another folder and must stay as it is.
  p.workspace.html = {{"docs/a.md", "A"}, {"docsx/b.md", "B"}, {"docs", "D"}, {"z.md", "Z"}};
  p.workspace.react = {{"docs/c.js", "C"}};
  p.workspace.dirty.html = {{"docs/a.md", true}};
  // This entry serves as a marker below: a rename or delete that takes effect empties the list,
  // while a rename from an empty path leaves it in place.
  p.workspace.entries = {CanvasWorkspaceEntry{"docs", "docs", "dir"}};

  CanvasProject moved = renameCanvasWorkspacePath(" docs ", "archive/docs", p);
  EXPECT_EQ(moved.workspace.html, (canvasTextMap{
                                      {"archive/docs/a.md", "A"}, {"docsx/b.md", "B"}, {"archive/docs", "D"}, {"z.md", "Z"}}));
  EXPECT_EQ(moved.workspace.react, (canvasTextMap{{"archive/docs/c.js", "C"}}));
  EXPECT_EQ(moved.workspace.dirty.html, (std::map<std::string, bool>{{"archive/docs/a.md", true}}));
  EXPECT_EQ(moved.entryFile, "archive/docs/a.md");
  // The stored value had outer spaces; it is matched trimmed and written back without them, so
  // entryFile and htmlFile agree again.
  EXPECT_EQ(moved.workspace.htmlFile, "archive/docs/a.md");
  EXPECT_EQ(moved.workspace.reactFile, "docsx/b.md");
  EXPECT_TRUE(moved.workspace.entries.empty());
  EXPECT_EQ(renameCanvasWorkspacePath("a", " a ", p).workspace.html, p.workspace.html);
  EXPECT_EQ(renameCanvasWorkspacePath("", "b", p).workspace.entries.size(), 1u);

  // "doc" is a prefix of "docs" as text but not a parent folder, so the four documents and the
  // entry remain.
  CanvasProject doc = deleteCanvasWorkspacePath("doc", p);
  EXPECT_EQ(doc.workspace.html.size(), 4u);
  EXPECT_EQ(doc.entryFile, "docs/a.md");

  // Once the open document is gone, the first remaining name takes over: of "docsx/b.md" and
  // "z.md" that is "docsx/b.md". It becomes both entryFile and htmlFile.
  CanvasProject gone = deleteCanvasWorkspacePath("docs", p);
  EXPECT_EQ(gone.workspace.html, (canvasTextMap{{"docsx/b.md", "B"}, {"z.md", "Z"}}));
  EXPECT_TRUE(gone.workspace.react.empty());
  EXPECT_TRUE(gone.workspace.dirty.html.empty());
  EXPECT_EQ(gone.entryFile, "docsx/b.md");
  EXPECT_EQ(gone.workspace.htmlFile, "docsx/b.md");
  EXPECT_EQ(gone.workspace.reactFile, "docsx/b.md");  // not affected
  EXPECT_TRUE(gone.workspace.entries.empty());

  CanvasProject single;
  single.entryFile = "only.md";
  single.workspace.htmlFile = "only.md";
  single.workspace.html = {{"only.md", ""}};
  // With no document left to fall back to, the entry and the open file become empty rather than
  // keep a deleted name.
  CanvasProject empty = deleteCanvasWorkspacePath("only.md", single);
  EXPECT_EQ(empty.entryFile, "");
  EXPECT_EQ(empty.workspace.htmlFile, "");
}

TEST_F(DiskTest, RenameMovesFoldersAndMapsTheWorkspace) {
  CanvasProject html = addWebProject("canvas-h2", "html", dir.Sub("site"));
  WriteFileOrDie(path::Join({html.rootPath, "docs/a.md"}), "A");
  WriteFileOrDie(path::Join({html.rootPath, "docsx/b.md"}), "B");
  WriteFileOrDie(path::Join({html.rootPath, "keep.md"}), "K");
  // Files written straight to disk are not yet in the workspace; this call is what puts one there,
  // so the rename below has a document to map.
  ASSERT_TRUE(service->projectFiles().CreateProjectFile("docs/new.md"));  // opens docs/new.md

  auto moved = service->projectFiles().RenameProjectPath("docs", "archive/docs");
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(ReadFileOrEmpty(path::Join({html.rootPath, "archive/docs/a.md"})), "A");
  EXPECT_FALSE(pathExists(path::Join({html.rootPath, "docs"})));
  EXPECT_EQ(moved->entryFile, "archive/docs/new.md");
  EXPECT_TRUE(moved->workspace.html.contains("archive/docs/new.md"));
  EXPECT_TRUE(pathExists(path::Join({html.rootPath, "docsx/b.md"})));

  struct Refusal {
    std::string from, to, message;
  };
  // "./keep.md" equals "keep.md" once cleaned. An existing target refuses the rename, because the
  // system's own rename would replace that file; the content check on keep.md below confirms that
  // it survived.
  const std::vector<Refusal> refusals = {
      {"./keep.md", "keep.md", "新旧路径不能相同"},
      {"archive/docs/a.md", "keep.md", "文件已存在: keep.md"},  // never replaces silently
  };
  for (const auto& r : refusals) {
    auto res = service->projectFiles().RenameProjectPath(r.from, r.to);
    ASSERT_FALSE(res.has_value()) << r.from;
    EXPECT_EQ(res.error().text(), r.message);
  }
  EXPECT_EQ(ReadFileOrEmpty(path::Join({html.rootPath, "keep.md"})), "K");
  auto missing = service->projectFiles().RenameProjectPath("nope.md", "other.md");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());

  auto logs = service->callRecord().ListLogs(0);
  // One entry is for the create and one for the successful rename; the failed renames add none.
  // The newest entry comes first.
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].filePath, "docs -> archive/docs");
  EXPECT_EQ((*logs)[0].result, "renamed");
  EXPECT_EQ((*logs)[0].toolName, "CanvasRenameProjectPath");
}

TEST_F(DiskTest, EachChangeIsCommittedThenLoggedOnce) {
  CanvasProject html = addWebProject("canvas-h3", "html", dir.Sub("site"));
  WriteFileOrDie(path::Join({html.rootPath, "doc/x.md"}), "x");
  struct Step {
    std::function<Result<CanvasProject>()> run;
    std::string tool, result, filePath;
  };
  // The steps build on each other: b.md is opened by its creation, renamed to c.md, and then
  // deleted with its folder. Deleting "doc" in between must not touch "docs", or the last step
  // would have nothing to delete.
  const std::vector<Step> steps = {
      {[&] { return service->projectFiles().CreateProjectFolder("docs/inner"); }, "CanvasCreateProjectFolder", "created", "docs/inner"},
      {[&] { return service->projectFiles().CreateProjectFile("docs/a.md"); }, "CanvasCreateProjectFile", "created", "docs/a.md"},
      {[&] { return service->projectFiles().CreateProjectFile("docs/b.md"); }, "CanvasCreateProjectFile", "created", "docs/b.md"},
      {[&] { return service->projectFiles().RenameProjectPath("docs/b.md", "docs/c.md"); }, "CanvasRenameProjectPath", "renamed",
       "docs/b.md -> docs/c.md"},
      {[&] { return service->projectFiles().DeleteProjectPath("doc"); }, "CanvasDeleteProjectPath", "deleted", "doc"},
      {[&] { return service->projectFiles().DeleteProjectPath("docs"); }, "CanvasDeleteProjectPath", "deleted", "docs"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const size_t before = sink.events().size();
    // Each step gets its own second, so an updatedAt left over from the step before can't match.
    clock.Advance(std::chrono::seconds(1));
    auto r = steps[i].run();
    ASSERT_TRUE(r.has_value()) << steps[i].tool << ": " << r.error().text();
    EXPECT_EQ(r->updatedAt, FormatRFC3339(clock.Now()));
    const auto events = sink.events();
    std::vector<std::string> names;
    // The slice holds just the events added by this step. The comparison is exact, with one
    // workspace event and then one log event, so the change is announced before its log entry is.
    for (size_t k = before; k < events.size(); ++k) names.push_back(events[k].first);
    EXPECT_EQ(names, (std::vector<std::string>{"canvas:workspace-updated", "canvas:log-appended"})) << i;
    const json& updated = events[before].second;
    EXPECT_EQ(updated, (json{{"canvasId", html.id}, {"canvasName", html.name}, {"canvasKind", "web"},
                             {"reason", steps[i].tool}, {"updatedAt", r->updatedAt}, {"projectType", "html"}}));
    auto logs = service->callRecord().ListLogs(0);
    ASSERT_EQ(logs->size(), i + 1);
    const CanvasLogEntry& e = logs->front();
    EXPECT_EQ(e.toolName, steps[i].tool);
    EXPECT_EQ(e.result, steps[i].result);
    EXPECT_EQ(e.filePath, steps[i].filePath);
    EXPECT_EQ(e.callType, "write");
    EXPECT_TRUE(e.userConfirmed);
    EXPECT_EQ(e.canvasId, html.id);
  }
  // The open document was in the deleted folder: nothing text is left in the workspace.
  CanvasProject last = DiskTestPeer::cached(*service, html.id);
  EXPECT_EQ(last.entryFile, "");
  EXPECT_EQ(last.workspace.htmlFile, "");
  EXPECT_FALSE(pathExists(path::Join({html.rootPath, "docs"})));
  EXPECT_FALSE(pathExists(path::Join({html.rootPath, "doc"})));
}

TEST_F(DiskTest, PathsStayInsideTheProject) {
  CanvasProject html = addWebProject("canvas-h4", "html", dir.Sub("site"));
  const std::string outside = dir.Sub("outside");
  WriteFileOrDie(path::Join({outside, "secret.txt"}), "s");
  // This link leads to a real folder outside, the next one to a target that doesn't exist. The
  // second matters for writing, since creating a file through such a link could make the target
  // wherever it points.
  ASSERT_EQ(::symlink(outside.c_str(), path::Join({html.rootPath, "out"}).c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent-target", path::Join({html.rootPath, "dangling"}).c_str()), 0);

  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string code, message;
  };
  // The methods return different result types; this reduces each to a Status, so one table can
  // hold them together.
  const auto st = [](auto r) -> Status { return r ? Ok() : Status(Fail(r.error())); };
  // Climbing and absolute paths are blocked under one code, and "." counts as an empty path for a
  // delete. The link cases are judged by where the path leads on disk, so even deleting the link
  // itself is refused.
  const std::vector<Case> cases = {
      {"create under link", [&] { return st(service->projectFiles().CreateProjectFile("out/new.txt")); }, "SYMLINK_OUTSIDE_PROJECT",
       "符号链接指向当前 Canvas 项目之外"},
      {"delete through link", [&] { return st(service->projectFiles().DeleteProjectPath("out/secret.txt")); },
       "SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外"},
      {"delete the link", [&] { return st(service->projectFiles().DeleteProjectPath("out")); }, "SYMLINK_OUTSIDE_PROJECT",
       "符号链接指向当前 Canvas 项目之外"},
      {"write through dangling", [&] { return st(service->projectFiles().CreateProjectFile("dangling")); }, "SYMLINK_OUTSIDE_PROJECT",
       "符号链接指向当前 Canvas 项目之外"},
      {"climb", [&] { return st(service->projectFiles().ResolveCurrentProjectPath("../x")); }, "PATH_TRAVERSAL_BLOCKED", "路径越界"},
      {"absolute", [&] { return st(service->projectFiles().CreateProjectFolder("/x")); }, "PATH_TRAVERSAL_BLOCKED",
       "path 必须是项目内相对路径"},
      {"dot", [&] { return st(service->projectFiles().DeleteProjectPath(".")); }, "PATH_NOT_FOUND", "路径不能为空"},
      {"read through link", [&] { return st(service->projectFiles().ReadProjectBinaryFile("out/secret.txt")); },
       "SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外"},
  };
  for (const auto& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(codeOf(r.error()), c.code) << c.name;
    EXPECT_EQ(messageOf(r.error()), c.message) << c.name;
  }
  EXPECT_EQ(ReadFileOrEmpty(path::Join({outside, "secret.txt"})), "s");
  EXPECT_FALSE(pathExists(path::Join({outside, "new.txt"})));
}

// A link below the deleted folder is a different case from a link named in the path: the delete
// goes ahead, removes the links themselves and leaves their targets. Following link-dir on the way
// down would empty the outside folder.
TEST_F(DiskTest, DeletingAFolderNeverFollowsLinksOut) {
  CanvasProject html = addWebProject("canvas-h5", "html", dir.Sub("site"));
  const std::string outside = dir.Sub("outside");
  WriteFileOrDie(path::Join({outside, "keep/me.txt"}), "keep");
  WriteFileOrDie(path::Join({html.rootPath, "tree/a/b.txt"}), "b");
  ASSERT_EQ(::symlink(outside.c_str(), path::Join({html.rootPath, "tree/a/link-dir"}).c_str()), 0);
  ASSERT_EQ(::symlink(path::Join({outside, "keep/me.txt"}).c_str(), path::Join({html.rootPath, "tree/link-file"}).c_str()),
            0);
  auto r = service->projectFiles().DeleteProjectPath("tree");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(pathExists(path::Join({html.rootPath, "tree"})));
  EXPECT_EQ(ReadFileOrEmpty(path::Join({outside, "keep/me.txt"})), "keep");
}

TEST_F(DiskTest, BinaryReadsAndResolution) {
  CanvasProject html = addWebProject("canvas-h6", "html", dir.Sub("site"));
  // The length is given because the bytes contain zeros; built from the literal alone, the string
  // would end after the first eight.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  WriteFileOrDie(path::Join({html.rootPath, "img/logo.png"}), png);
  WriteFileOrDie(path::Join({html.rootPath, "img/noext"}), png);
  WriteFileOrDie(path::Join({html.rootPath, "empty.txt"}), "");
  const std::string big = path::Join({html.rootPath, "big.bin"});
  {
    std::ofstream f(big);
  }
  ASSERT_EQ(::truncate(big.c_str(), 25 * 1024 * 1024), 0);

  struct Case {
    std::string path;
    std::string mime;
    int64_t size;
    std::string content;  // "" means no base64 at all
  };
  // The type follows the extension where there is one, and the content for "noext". The 25 MiB
  // file still reads successfully, with its size but no base64. An empty file also comes without
  // base64, so callers need the size to tell the two apart.
  const std::vector<Case> cases = {
      {"img/logo.png", "image/png", 16, png},
      {"./img/noext", "image/png", 16, png},  // sniffed from the content
      {"empty.txt", "text/plain", 0, ""},
      {"big.bin", "application/octet-stream", 25 * 1024 * 1024, ""},
  };
  for (const auto& c : cases) {
    auto r = service->projectFiles().ReadProjectBinaryFile(c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text();
    EXPECT_EQ(r->path, path::Clean(c.path));
    EXPECT_EQ(r->mimeType, c.mime) << c.path;
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(r->base64, c.content.empty() ? "" : Base64Encode(c.content)) << c.path;
    ordered_json j = *r;
    EXPECT_EQ(j.contains("base64"), !c.content.empty());
  }
  auto folder = service->projectFiles().ReadProjectBinaryFile("img");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "当前路径是文件夹");
  auto missing = service->projectFiles().ReadProjectBinaryFile("none.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());

  // The project root is a valid answer here, whereas a delete of "." is refused as an empty path.
  for (const char* rootForm : {"", " . ", "./"}) {
    auto root = service->projectFiles().ResolveCurrentProjectPath(rootForm);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, html.rootPath);
  }
  auto logo = service->projectFiles().ResolveCurrentProjectPath("img/../img/logo.png");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(*logo, path::Join({html.rootPath, "img/logo.png"}));
  // Resolution checks that the target exists, so a well-formed path to a missing file is still an
  // error.
  auto none = service->projectFiles().ResolveCurrentProjectPath("img/none.png");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().IsNotExist());
}

TEST_F(DiskTest, OpensPathsWithTheDesktop) {
  CanvasProject html = addWebProject("canvas-h7", "html", dir.Sub("site"));
  WriteFileOrDie(path::Join({html.rootPath, "page.html"}), "<p>");
  const std::string record = dir.Sub("opened.txt");
  // The desktop's opener is "gio open <path>" when gio is on the search path.
  ASSERT_TRUE(MkdirAll(dir.Sub("bin"), 0755));
  const std::string opener = dir.Sub("bin/gio");
  // The script drops the "open" argument and records the count of what remains with the path, so
  // "1:" shows that the path arrived as a single argument. For a path containing "fail" it prints
  // a message with outer spaces and exits with 3.
  WriteFileOrDie(opener, "#!/bin/sh\nshift\nprintf '%s\\n' \"$#:$1\" >> '" + record +
                             "'\ncase \"$1\" in *fail*) echo ' no handler '; exit 3;; esac\n");
  ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  // The test's folder leads the search path, so its gio wins over an installed one.
  quarnel::testing::ScopedEnv path_env("PATH", dir.Sub("bin") + ":/usr/bin:/bin");

  ASSERT_TRUE(service->projectFiles().OpenProjectPathExternally("page.html"));
  ASSERT_TRUE(service->projectFiles().OpenProjectPathExternally(""));
  EXPECT_EQ(ReadFileOrEmpty(record), "1:" + path::Join({html.rootPath, "page.html"}) + "\n1:" + html.rootPath + "\n");

  WriteFileOrDie(path::Join({html.rootPath, "fail.txt"}), "");
  auto failed = service->projectFiles().OpenProjectPathExternally("fail.txt");
  ASSERT_FALSE(failed.has_value());
  // The opener's exit status and its trimmed output both go into the message. Knowing the status
  // means that the call waits for the opener to finish, so the record can be read straight after
  // it.
  EXPECT_EQ(failed.error().text(), "打开文件失败: exit status 3: no handler");
  auto missing = service->projectFiles().OpenProjectPathExternally("gone.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotExist());
  const std::string calls = ReadFileOrEmpty(record);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 3);  // the missing path started nothing
}

TEST_F(DiskTest, OperationsNeedACurrentWebProject) {
  auto none = service->projectFiles().CreateProjectFile("a.md");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(codeOf(none.error()), "CANVAS_NOT_ACTIVE");
  // Retryable is true here, unlike for the chat refusals, as the same call can succeed once a web
  // project is open.
  EXPECT_TRUE(canvas_tools::asCanvasMCPError(none.error())->Retryable);

  CanvasProject image;
  image.id = "canvas-img1";
  image.name = "pic";
  image.kind = "image";
  image.projectType = "image";
  image.workspace.tab = "image";
  ASSERT_TRUE(DiskTestPeer::add(*service, image));
  // Both calls run while the list is built, before the first check in the loop.
  for (auto r : {service->projectFiles().CreateProjectFile("a.md"), service->projectFiles().DeleteProjectPath("a.md")}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "当前画布不是网页项目");
  }
  auto read = service->projectFiles().ReadProjectBinaryFile("a.png");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "当前画布不是网页项目");
}

TEST(CanvasBinaryFilePayloadJSON, KeysInOrderAndLeftOutWhenEmpty) {
  CanvasBinaryFilePayload full{"a.png", "image/png", 3, "AAAA"};
  EXPECT_EQ(EncodeJSON(ordered_json(full), -1), R"({"path":"a.png","mimeType":"image/png","size":3,"base64":"AAAA"})");
  // The empty type and content drop out of the JSON, but a size of 0 stays, since it is a real
  // answer for an empty file.
  CanvasBinaryFilePayload bare{"a", "", 0, ""};
  EXPECT_EQ(EncodeJSON(ordered_json(bare), -1), R"({"path":"a","size":0})");
}

}  // namespace
}  // namespace quarnel::canvas

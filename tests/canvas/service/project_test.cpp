/*
 * Checks the plain functions that work on a CanvasProject value, without a service or any files.
 * Normalising turns loaded data into its current form, with old React projects converted, blanks
 * filled and paths and ids derived. For storage, sanitising strips the bulky image data, merging
 * puts it back from the copy in memory, and refreshing recomputes the image fields that follow
 * from the versions. The remaining tests cover deep copies, the test for temporary directories and
 * the JSON form. Most tests start from one of three small builders and change just the fields they
 * are about.
 */
#include "canvas/service/project.h"

#include <gtest/gtest.h>

#include "canvas/service/templates.h"

namespace quarnel::canvas {
namespace {

// The smallest web project that keeps its workspace through normalising. The tab must not be
// empty, because an empty one replaces the whole workspace with the starter.
CanvasProject webProject() {
  CanvasProject p;
  p.id = "canvas-1";
  p.kind = "web";
  p.projectType = "html";
  p.workspace.tab = "html";
  return p;
}

// An old project as it may be stored: kind "web" with type "react". The blanks around the file
// name show that it is trimmed when it moves to htmlFile.
CanvasProject legacyReactProject() {
  CanvasProject p = webProject();
  p.projectType = "react";
  p.workspace.tab = "react";
  p.workspace.reactFile = " src/App.jsx ";
  p.workspace.react = {{"src/App.jsx", "export default 1"}};
  p.entryFile = "src/App.jsx";
  return p;
}

TEST(CanvasProjectNormalize, LegacyReactProjectBecomesHTML) {
  CanvasProject p = normalizeCanvasProject(legacyReactProject());
  EXPECT_EQ(p.projectType, "html");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(p.workspace.html, (canvasTextMap{{"src/App.jsx", "export default 1"}}));
  EXPECT_EQ(p.workspace.react.size(), 1u) << "the React sources stay";
  EXPECT_EQ(p.workspace.htmlFile, "src/App.jsx");
  EXPECT_EQ(p.entryFile, "src/App.jsx") << "entry equal to the React file becomes htmlFile";
  EXPECT_EQ(p.workspace.tab, "html");
  EXPECT_EQ(p.workspace.reactFile, "");

  // An existing html map and htmlFile win; a blank entry file becomes htmlFile.
  CanvasProject q = legacyReactProject();
  // Conversion fills html from the React sources just when html is empty, so files that are
  // already there are not overwritten.
  q.workspace.html = {{"index.html", "<p>kept</p>"}};
  q.workspace.htmlFile = "index.html";
  q.entryFile = "  ";
  q.workspace.tab = "preview";
  q = normalizeCanvasProject(q);
  EXPECT_EQ(q.workspace.html, (canvasTextMap{{"index.html", "<p>kept</p>"}}));
  EXPECT_EQ(q.entryFile, "index.html");
  EXPECT_EQ(q.workspace.tab, "preview") << "only an empty or \"react\" tab changes";

  // Another entry file stays; without any file name the entry becomes index.html.
  CanvasProject r = legacyReactProject();
  r.entryFile = "main.html";
  EXPECT_EQ(normalizeCanvasProject(r).entryFile, "main.html");
  CanvasProject s = legacyReactProject();
  // The React map still holds src/App.jsx here, yet the entry becomes index.html: the name comes
  // from the file fields and not from the map's keys.
  s.workspace.reactFile = "";
  s.entryFile = "";
  EXPECT_EQ(normalizeCanvasProject(s).entryFile, "index.html");
}

// The match is exact on both kind and type. "React" with a capital, or kind "image", leaves the
// React fields as they came, including the blanks in reactFile.
TEST(CanvasProjectNormalize, OnlyExactWebReactIsLegacy) {
  CanvasProject capital = legacyReactProject();
  capital.projectType = "React";
  CanvasProject image = legacyReactProject();
  image.kind = "image";
  for (const CanvasProject& in : {capital, image}) {
    CanvasProject out = normalizeCanvasProject(in);
    EXPECT_EQ(out.projectType, in.projectType);
    EXPECT_EQ(out.workspace.reactFile, in.workspace.reactFile);
    EXPECT_TRUE(out.workspace.html.empty());
    EXPECT_EQ(out.workspace.tab, "react");
  }
}

// An empty tab counts as a workspace that was never set up. Nothing in it survives, neither the
// project's own app.html nor its logs, so code that builds a project must set the tab before
// normalising.
TEST(CanvasProjectNormalize, EmptyTabReplacesTheWholeWorkspaceWithTheStarter) {
  CanvasProject p = webProject();
  p.workspace.tab = "";
  p.workspace.html = {{"app.html", "mine"}};
  p.workspace.htmlFile = "app.html";
  p.workspace.logs = {"old"};
  p = normalizeCanvasProject(p);
  // The starter's tab is "image" even for a web project, because the starter does not look at the
  // kind.
  EXPECT_EQ(p.workspace.tab, "image");
  EXPECT_EQ(p.workspace.htmlFile, "index.html");
  EXPECT_EQ(p.workspace.html, (canvasTextMap{{"index.html", canvasStarterPageHTML("zh-CN")}}));
  EXPECT_TRUE(p.workspace.logs.empty());
  EXPECT_EQ(p.workspace.pm.tool, "rect");
  EXPECT_TRUE(p.workspace.pm.imageSettings.removeBg);
  EXPECT_EQ(p.kind, "web") << "kind is never set";
}

TEST(CanvasProjectNormalize, RatiosAndImageDefaults) {
  struct Case {
    double in, want;
  };
  // Positive ratios are clamped to 0.25 to 0.75, so 0.1 becomes 0.25 and 0.9 becomes 0.75. Zero
  // stays zero and negative values become zero; neither is raised to the lower bound.
  for (const Case& c : {Case{0.1, 0.25}, Case{0.9, 0.75}, Case{-1, 0}, Case{0, 0}, Case{0.5, 0.5}, Case{0.25, 0.25}}) {
    CanvasProject p = webProject();
    p.workspace.markdownSplitRatio = c.in;
    EXPECT_EQ(normalizeCanvasProject(p).workspace.markdownSplitRatio, c.want) << c.in;
  }

  CanvasProject p = webProject();
  p = normalizeCanvasProject(p);
  const CanvasImageWorkspace& pm = p.workspace.pm;
  // Zero numbers and empty strings count as unset and receive these defaults.
  EXPECT_EQ(pm.z, 1);
  EXPECT_EQ(pm.w, 900);
  EXPECT_EQ(pm.h, 520);
  EXPECT_EQ(pm.next, 1);
  EXPECT_EQ(pm.tool, "rect");
  EXPECT_EQ(pm.resultMode, "image");
  EXPECT_EQ(pm.imageSettings.depth, "standard");
  EXPECT_EQ(pm.imageSettings.smooth, 5);

  CanvasProject q = webProject();
  // Values that are set stay, even a zoom below the default of 1.
  q.workspace.pm.z = 0.5;
  q.workspace.pm.w = 640;
  q.workspace.pm.tool = "qr";
  q.workspace.pm.resultMode = " code ";
  q = normalizeCanvasProject(q);
  EXPECT_EQ(q.workspace.pm.z, 0.5);
  EXPECT_EQ(q.workspace.pm.w, 640);
  EXPECT_EQ(q.workspace.pm.tool, "qr");
  EXPECT_EQ(q.workspace.pm.resultMode, " code ") << "a trimmed \"code\" is kept as it was";

  CanvasProject e = webProject();
  // The path is trimmed first and the missing name is its last part, so " docs/a.md " gives
  // "a.md". A blank kind becomes "file".
  e.workspace.entries = {{" docs/a.md ", "", "", " text/markdown ", 3, "", true}};
  e = normalizeCanvasProject(e);
  ASSERT_EQ(e.workspace.entries.size(), 1u);
  EXPECT_EQ(e.workspace.entries[0].path, "docs/a.md");
  EXPECT_EQ(e.workspace.entries[0].name, "a.md");
  EXPECT_EQ(e.workspace.entries[0].kind, "file");
  EXPECT_EQ(e.workspace.entries[0].mimeType, "text/markdown");
}

// Covers two derived paths: the image path of the workspace, and the file paths of versions that
// are stored as a bare name without a folder.
TEST(CanvasProjectNormalize, ImagePathsAndVersionFiles) {
  CanvasProject p;
  p.id = "canvas-img";
  p.kind = "image";
  p.projectType = "image";
  p.workspace.tab = "image";
  p.workspace.pm.imageName = "photos/cat.png";
  p.workspace.pm.versions = {
      {"version-1", "image", "The ORIGINAL", "cat.png", "", "", "", "", false},
      {"version-2", "image", "edit", "versions/v2.png", "", "", "", "", false},
  };
  // Without a rule a bare name stays: it may be a project file the write-back left in place.
  CanvasProject kept = normalizeCanvasProject(p);
  EXPECT_EQ(kept.workspace.pm.imagePath, "generated/cat.png");
  EXPECT_EQ(kept.workspace.pm.versions[0].filePath, "cat.png");
  // The rule decides per name.
  CanvasProject asked = p;
  asked.workspace.pm.versions.push_back({"version-3", "image", "edit", "dog.png", "", "", "", "", false});
  std::vector<std::string> names;
  // The callback answers whether a bare name belongs in generated. It records its calls, so the
  // test also proves the order and that each bare name is asked about once.
  asked = normalizeCanvasProject(asked, [&](const std::string& name) {
    names.push_back(name);
    return name == "dog.png";
  });
  EXPECT_EQ(names, (std::vector<std::string>{"cat.png", "dog.png"})) << "paths with a folder are never asked about";
  // The rule said no for cat.png, which stays bare, and yes for dog.png, which gets the folder.
  EXPECT_EQ(asked.workspace.pm.versions[0].filePath, "cat.png");
  EXPECT_EQ(asked.workspace.pm.versions[2].filePath, "generated/dog.png");

  p = normalizeCanvasProject(p, canvasBareVersionAlwaysInGenerated);
  EXPECT_EQ(p.workspace.pm.imagePath, "generated/cat.png");
  EXPECT_EQ(p.workspace.pm.versions[0].filePath, "generated/cat.png") << "a bare name goes into generated";
  EXPECT_EQ(p.workspace.pm.versions[1].filePath, "versions/v2.png");

  // Without an original version and without img the image path stays empty.
  CanvasProject q = p;
  q.workspace.pm.imagePath = "";
  // This version has neither an original label nor a path, so nothing points to an original image
  // until img is set below.
  q.workspace.pm.versions = {{"version-2", "image", "edit", "", "", "", "", "", false}};
  EXPECT_EQ(normalizeCanvasProject(q).workspace.pm.imagePath, "");
  q.workspace.pm.img = "data:image/png;base64,AA==";
  // With img set, the path is built from the last part of the image name: photos/cat.png gives
  // generated/cat.png.
  EXPECT_EQ(normalizeCanvasProject(q).workspace.pm.imagePath, "generated/cat.png");
}

// An apply state that is already set wins. Otherwise a version id means "applied", whatever the
// status says, and without one the status decides, ignoring case and outer blanks. Approved
// without a version is "pending_apply", and unknown words fall back to "pending".
TEST(CanvasProjectNormalize, ResultProposalApplyStates) {
  struct Case {
    std::string status, versionId, applyState, want;
  };
  const Case cases[] = {
      {"Approved", "", "", "pending_apply"},
      {"approved", " version-9 ", "", "applied"},
      {"rejected", "version-9", "", "applied"},
      {" REJECTED ", "", "", "rejected"},
      {"pending", "", "", "pending"},
      {"whatever", "", "", "pending"},
      {"approved", "", "failed", "failed"},
  };
  for (const Case& c : cases) {
    CanvasProject p = webProject();
    CanvasImageResultProposal r;
    r.status = c.status;
    r.versionId = c.versionId;
    r.applyState = c.applyState;
    r.canvasPath = " generated/x.png ";
    r.versionPath = " generated/y.png ";
    p.pendingResultProposals = {r};
    p = normalizeCanvasProject(p);
    EXPECT_EQ(p.pendingResultProposals[0].applyState, c.want) << c.status << "/" << c.versionId;
    EXPECT_EQ(p.pendingResultProposals[0].canvasPath, "generated/x.png");
    EXPECT_EQ(p.pendingResultProposals[0].versionPath, "generated/y.png");
  }
}

// A missing id is the scope, a colon and the last part of the directory, with unsuitable
// characters replaced: "@global-skills/My Skill" gives global:My_Skill. When the directory is
// empty, "." or "/", the name is used instead. An id that is present is kept, a blank scope means
// "project", and a blank name takes the id.
TEST(CanvasProjectNormalize, SkillIdsComeFromTheDirectory) {
  struct Case {
    std::string scope, directory, name, id;
    std::string wantScope, wantID, wantName;
  };
  const Case cases[] = {
      {"GLOBAL", " @global-skills/My Skill ", "other", "", "global", "global:My_Skill", "other"},
      {"", "skills/pdf-tools", "", "", "project", "project:pdf-tools", "project:pdf-tools"},
      {"project", "", "Named Skill!", "", "project", "project:Named_Skill", "Named Skill!"},
      {"project", ".", "dot", "", "project", "project:dot", "dot"},
      {"global", "/", "root", "", "global", "global:root", "root"},
      {"global", "x", "", "kept:id", "global", "kept:id", "kept:id"},
  };
  for (const Case& c : cases) {
    CanvasProject p = webProject();
    CanvasProjectSkill s;
    s.scope = c.scope;
    s.directory = c.directory;
    s.name = c.name;
    s.id = c.id;
    p.skills = {s};
    p = normalizeCanvasProject(p);
    EXPECT_EQ(p.skills[0].scope, c.wantScope) << c.directory;
    EXPECT_EQ(p.skills[0].id, c.wantID) << c.directory;
    EXPECT_EQ(p.skills[0].name, c.wantName) << c.directory;
  }
}

TEST(CanvasProjectCopy, DeepCopySharesNothingAndDerivesMigration) {
  CanvasProject p = webProject();
  p.rootPath = "/data/projects/canvas-1/workspace";
  // Set to the opposite of the expected result, so the check on the copy fails if the flag is
  // merely copied.
  p.canMigrateDirectory = false;
  p.workspace.html = {{"index.html", "a"}};
  p.workspace.pm.versions = {{"v1", "image", "l", "", "", "", "", "", false}};
  CanvasPatchProposal patch;
  patch.affectedFiles = {"a"};
  patch.updatedFiles = {{"a", "1"}};
  p.pendingPatchProposals = {patch};

  CanvasProject copy = cloneCanvasProject(p);
  EXPECT_TRUE(copy.canMigrateDirectory) << "derived, not taken from input";
  // Changes a map, a vector element and containers nested inside a proposal, so a copy that shared
  // any of these levels would show up in p.
  copy.workspace.html["new.html"] = "b";
  copy.workspace.pm.versions[0].id = "changed";
  copy.pendingPatchProposals[0].updatedFiles["a"] = "2";
  copy.pendingPatchProposals[0].affectedFiles.push_back("b");
  EXPECT_EQ(p.workspace.html.size(), 1u);
  EXPECT_EQ(p.workspace.pm.versions[0].id, "v1");
  EXPECT_EQ(p.pendingPatchProposals[0].updatedFiles.at("a"), "1");
  EXPECT_EQ(p.pendingPatchProposals[0].affectedFiles.size(), 1u);

  // A project that has already moved cannot move again, even with the flag set to true on input.
  p.directoryMigrated = true;
  p.canMigrateDirectory = true;
  EXPECT_FALSE(cloneCanvasProject(p).canMigrateDirectory);
}

// A root is temporary when its last part is the project id, or is "workspace" directly below a
// folder with that id. Outer blanks and a trailing slash do not matter. Another folder below the
// id, such as canvas-1/site, does not count, and a blank id or root gives false.
TEST(CanvasProjectCopy, TemporaryDirectoryTest) {
  struct Case {
    std::string id, root;
    bool want;
  };
  const Case cases[] = {
      {"canvas-1", "/p/canvas-1", true},
      {"canvas-1", "/p/canvas-1/workspace", true},
      {"canvas-1", "/p/canvas-1/workspace/", true},
      {" canvas-1 ", " /p/canvas-1 ", true},
      {"canvas-1", "/p/my-site", false},
      {"canvas-1", "/p/canvas-1/site", false},
      {"canvas-1", "/p/other/workspace", false},
      {"", "/p/canvas-1", false},
      {"canvas-1", "  ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canvasPathIsTemporaryDirectory(c.id, c.root), c.want) << c.id << " " << c.root;
  }
}

// An image project whose fields agree with each other: img is the data of v1, whose path is the
// image path, and processedImg is the data of the current version v2. Tests break one field at a
// time and check how it is restored.
CanvasProject imageProject() {
  CanvasProject p;
  p.id = "canvas-img";
  p.kind = "image";
  p.projectType = "image";
  p.workspace.tab = "image";
  p.workspace.entries = {{"a", "a", "file", "", 0, "", false}};
  p.workspace.pm.imagePath = "generated/cat.png";
  p.workspace.pm.img = "data:orig";
  p.workspace.pm.processedImg = "data:v2";
  p.workspace.pm.currentVersionId = "v2";
  p.workspace.pm.versions = {
      {"v1", "image", "原图", "generated/cat.png", "data:orig", "image/png", "", "", true},
      {"v2", "image", "edit", "generated/v2.png", "data:v2", "image/png", "", "", true},
  };
  p.workspace.pm.additionalImages = {{"extra", "e", "data:extra", "image/png", 1, 1, {}, 0}};
  return p;
}

TEST(CanvasProjectState, SanitisedFormAndMergeRestoreImageData) {
  const CanvasProject memory = imageProject();
  // Sanitising returns a new value; the project in memory keeps its image data, which the merge
  // below relies on.
  CanvasProject stored = sanitizeCanvasProjectForState(memory);
  EXPECT_TRUE(stored.workspace.entries.empty());
  EXPECT_EQ(stored.workspace.pm.img, "");
  EXPECT_EQ(stored.workspace.pm.processedImg, "");
  for (const auto& v : stored.workspace.pm.versions) EXPECT_EQ(v.dataUrl, "");
  EXPECT_EQ(stored.workspace.pm.additionalImages[0].dataUrl, "data:extra") << "kept on disk";
  // Looks at the encoded text as well, because an emptied img must leave out its key and not be
  // written as an empty string.
  const std::string text = EncodeJSON(ordered_json(stored));
  EXPECT_EQ(text.find("\"img\""), std::string::npos);
  EXPECT_EQ(text.find("data:orig"), std::string::npos);
  EXPECT_EQ(text.find("entries"), std::string::npos);

  // The first argument is filled from the second, so the stored form goes first and the copy in
  // memory second.
  mergeCanvasImageWorkspaceBinaryFields(stored.workspace.pm, memory.workspace.pm);
  EXPECT_EQ(stored.workspace.pm.img, "data:orig");
  EXPECT_EQ(stored.workspace.pm.processedImg, "data:v2");
  EXPECT_EQ(stored.workspace.pm.versions[0].dataUrl, "data:orig");
  EXPECT_EQ(stored.workspace.pm.versions[1].dataUrl, "data:v2");

  // Without an image path the original image is not restored.
  CanvasProject noPath = sanitizeCanvasProjectForState(memory);
  // A path of blanks counts as no path. The processed image still comes back, as it does not
  // depend on the original's path.
  noPath.workspace.pm.imagePath = " ";
  mergeCanvasImageWorkspaceBinaryFields(noPath.workspace.pm, memory.workspace.pm);
  EXPECT_EQ(noPath.workspace.pm.img, "");
  EXPECT_EQ(noPath.workspace.pm.processedImg, "data:v2");

  // A web project keeps its image fields in the sanitised form.
  CanvasProject web = memory;
  // The kind alone decides here: the same data under "web" is not stripped.
  web.kind = "web";
  EXPECT_EQ(sanitizeCanvasProjectForState(web).workspace.pm.img, "data:orig");
}

// A target version takes its data from the source version with the same id, or else from the last
// one with the same trimmed path. Fields that already hold something are left alone.
TEST(CanvasProjectState, MergeMatchesVersionsByIdThenPath) {
  CanvasImageWorkspace source;
  source.versions = {
      {"a", "image", "", "generated/a.png", "data:a", "image/png", "", "", false},
      {"b", "image", "", "generated/b.png", "data:b-first", "", "", "", false},
      {"c", "image", "", "generated/b.png", "data:b-last", "image/webp", "", "", false},
      {"d", "image", "", " ", "data:d", "", "", "", false},
  };
  CanvasImageWorkspace target;
  // "x" has no matching id, but its trimmed path fits both "b" and "c", so it takes data:b-last
  // from "c". "y" has no path and must not pair up with the blank path of "d". The second "a"
  // matches by id but already has its own data.
  target.versions = {
      {"a", "image", "", "", "", "", "", "", false},
      {"x", "image", "", " generated/b.png ", "", "", "", "", false},
      {"y", "image", "", "", "", "", "", "", false},
      {"a", "image", "", "", "data:mine", "image/gif", "", "", false},
  };
  mergeCanvasImageWorkspaceBinaryFields(target, source);
  EXPECT_EQ(target.versions[0].filePath, "generated/a.png");
  EXPECT_EQ(target.versions[0].dataUrl, "data:a");
  EXPECT_EQ(target.versions[1].dataUrl, "data:b-last") << "the last path candidate counts";
  EXPECT_EQ(target.versions[1].mimeType, "image/webp");
  EXPECT_EQ(target.versions[2].dataUrl, "") << "a blank path never matches";
  EXPECT_EQ(target.versions[3].dataUrl, "data:mine") << "only blanks are filled";
  EXPECT_EQ(target.versions[3].mimeType, "image/gif");
}

TEST(CanvasProjectState, DerivedImageFields) {
  // Blank current version: the first version; current is the original, so no processed image.
  CanvasProject p = imageProject();
  // Clears or spoils each derived field, so the refresh has to rebuild them from the versions:
  // blank current id to v1, then img from v1, then processedImg emptied because v1 is the
  // original.
  p.workspace.pm.img = "";
  p.workspace.pm.currentVersionId = " ";
  p.workspace.pm.processedImg = "stale";
  p.workspace.pm.versions[0].filePath = " generated/cat.png ";
  // Works on the project in place, unlike normalising and sanitising, which return their result.
  refreshImageWorkspaceDerivedFields(p);
  EXPECT_EQ(p.workspace.pm.currentVersionId, "v1");
  EXPECT_EQ(p.workspace.pm.versions[0].filePath, "generated/cat.png");
  EXPECT_EQ(p.workspace.pm.img, "data:orig") << "taken from the original version";
  EXPECT_EQ(p.workspace.pm.processedImg, "");

  // A current version that is not the original shows its data.
  CanvasProject q = imageProject();
  q.workspace.pm.processedImg = "";
  refreshImageWorkspaceDerivedFields(q);
  EXPECT_EQ(q.workspace.pm.processedImg, "data:v2");

  // The original is recognised by path too, even under another id.
  CanvasProject r = imageProject();
  // v2 stays current and keeps its label "edit", but its path now equals the image path. That
  // makes it an original, so the stored processed image is cleared.
  r.workspace.pm.versions[1].filePath = "generated/cat.png";
  refreshImageWorkspaceDerivedFields(r);
  EXPECT_EQ(r.workspace.pm.processedImg, "");

  // Only image canvases are touched.
  CanvasProject web = imageProject();
  web.kind = "web";
  web.workspace.pm.currentVersionId = "";
  refreshImageWorkspaceDerivedFields(web);
  EXPECT_EQ(web.workspace.pm.currentVersionId, "");
}

// A version is the original when its path equals the image path after trimming both, or when its
// label contains "original" in any case. The second call passes by its label although x.png is
// another file.
TEST(CanvasProjectState, OriginalVersionTest) {
  EXPECT_TRUE(isOriginalCanvasImageVersion(" generated/a.png", {"v", "image", "edit", "generated/a.png ", "", "", "", "", false}));
  EXPECT_TRUE(isOriginalCanvasImageVersion("generated/a.png", {"v", "image", " Original copy", "x.png", "", "", "", "", false}));
  EXPECT_TRUE(isOriginalCanvasImageVersion("", {"v", "image", "原图", "", "", "", "", "", false}));
  EXPECT_FALSE(isOriginalCanvasImageVersion("generated/a.png", {"v", "image", "edit", "generated/b.png", "", "", "", "", false}));
}

// Fixes the stored format: some keys are written even when false or empty, others are left out
// when they have no value, and reading back accepts what was left out.
TEST(CanvasProjectJSON, KeysOmittedAndReadBack) {
  CanvasProject p = normalizeCanvasProject(webProject());
  ordered_json j = p;
  EXPECT_TRUE(j.contains("canMigrateDirectory"));
  EXPECT_TRUE(j.contains("preview"));
  EXPECT_FALSE(j.contains("rootPath"));
  EXPECT_FALSE(j.contains("skills"));
  // The JSON library prints a floating-point 900 as 900.0 by default, so this also checks that
  // EncodeJSON writes whole numbers without the fraction.
  EXPECT_EQ(EncodeJSON(j["workspace"]["pm"]["w"]), "900") << "numbers without a spurious .0";
  // Key order holds because ordered_json keeps insertion order; the plain json type would sort the
  // keys.
  EXPECT_EQ(j.begin().key(), "id");

  // Goes through text and the plain json type, so reading must not depend on the order of the
  // keys.
  auto back = json::parse(EncodeJSON(j)).get<CanvasProject>();
  EXPECT_EQ(back.workspace.pm.h, 520);
  EXPECT_EQ(back.workspace.tab, "html");

  // A value of the wrong shape throws, so callers that read state files must expect an exception.
  // A null id and unknown keys are accepted.
  EXPECT_THROW((void)json::parse(R"({"workspace": []})").get<CanvasProject>(), std::exception);
  EXPECT_NO_THROW((void)json::parse(R"({"id": null, "unknown": 1})").get<CanvasProject>());
}

}  // namespace
}  // namespace quarnel::canvas

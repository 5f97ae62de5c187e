// Plain-text renderings of the reading tools' records: whole texts for small records, and the
// shared value printer, line writer and list helpers.
#include "canvas_tools/tool_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace quarnel::canvas_tools {
namespace {

// These tests pin the exact text that the canvas tool renderers build from JSON records, down to
// spaces and final newlines. The first three cover the building blocks: printing one value,
// appending a "key: value" line, and turning arrays into string lists. The rest feed whole records
// to the renderers and compare the complete result, so a changed separator, line order or trim
// shows up as a failure. The tests share no state, and most walk a table of cases whose name or
// value is printed on a mismatch.
TEST(CanvasToolText, PrintsValuesInTheirDefaultForm) {
  struct Case {
    json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"  as is \n", "  as is \n"},
      {0, "0"},
      {-42, "-42"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {0.5, "0.5"},
      {3.0, "3"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.25e-7, "-2.25e-07"},
      {1.5e300, "1.5e+300"},
      {true, "true"},
      {false, "false"},
      {nullptr, "<nil>"},
      {json::array({1, "a"}), "[1,\"a\"]"},
      {json{{"b", 1}, {"a", "x<y"}}, "{\"a\":\"x\\u003cy\",\"b\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasPrintValue(&c.value), c.text) << c.value.dump();
  }
  // A null pointer stands for a key that is absent and prints the same as a JSON null.
  EXPECT_EQ(canvasPrintValue(nullptr), "<nil>");
}

TEST(CanvasToolText, WritesKeyLinesOnlyForPrintableValues) {
  struct Case {
    const char* name;
    std::optional<json> value;  // nullopt: the key is missing
    std::string line;
  };
  // The printed value is trimmed first, and the line is dropped if what remains is empty or
  // "<nil>". That is why false, 0 and an empty array still get a line, while the literal text "
  // <nil> " vanishes just like a real null. Trimming covers Unicode blanks too: the blank case
  // ends in the ideographic space U+3000.
  const std::vector<Case> cases = {
      {"false", json(false), "k: false\n"},
      {"zero", json(0), "k: 0\n"},
      {"string zero", json("0"), "k: 0\n"},
      {"trimmed", json("  v 1\t\n"), "k: v 1\n"},
      {"empty string", json(""), ""},
      {"blank string", json(" \t\n\u3000"), ""},
      {"null", json(nullptr), ""},
      {"missing", std::nullopt, ""},
      {"the text <nil>", json(" <nil> "), ""},
      {"empty array", json::array(), "k: []\n"},
  };
  for (const auto& c : cases) {
    // Starting from text that is already there shows that the writer appends, and that a skipped
    // key leaves the buffer exactly as it was.
    std::string out = "before\n";
    // The optional becomes the pointer the writer takes: the address of the held value, or null
    // for a missing key.
    writeCanvasTextLine(out, "k", c.value ? &*c.value : nullptr);
    EXPECT_EQ(out, "before\n" + c.line) << c.name;
  }
}

TEST(CanvasToolText, StringListHelpers) {
  struct Case {
    const char* name;
    json value;
    std::vector<std::string> list;
  };
  // An array made up of strings is only sorted, so "" and " c" survive. Once another type is mixed
  // in, each element is printed and trimmed, and blanks and "<nil>" are dropped. Sorting compares
  // bytes: "10" comes before "2", and "a/z.md" before "a/ü.md" because the first byte of "ü" in
  // UTF-8 is above "z". The braces in the fourth case build the object {"a":"b"}, not an array, so
  // the list is empty.
  const std::vector<Case> slices = {
      {"strings sorted by bytes, kept as they are",
       json::array({"b.txt", "B.txt", "a/ü.md", "a/z.md", " c", ""}),
       {"", " c", "B.txt", "a/z.md", "a/ü.md", "b.txt"}},
      {"mixed values printed, trimmed, blanks dropped",
       json::array({" z ", 10, nullptr, "", "  ", true, "<nil>", 2}),
       {"10", "2", "true", "z"}},
      {"empty array", json::array(), {}},
      {"not an array", json{{"a", "b"}}, {}},
      {"a string", json("a"), {}},
  };
  for (const auto& c : slices) {
    EXPECT_EQ(canvasStringSliceFromAny(c.value), c.list) << c.name;
  }

  // Unlike the slices above, the summaries keep their input order, so s2 stays ahead of s1, and an
  // element that is not an object is skipped. Each of id, name and scope is trimmed by itself and
  // then joined with single spaces. With id "s3", a blank name and no scope, that joins "s3", ""
  // and "<nil>" into "s3  <nil>", where the double space marks the empty name.
  const std::vector<Case> skills = {
      {"objects in order",
       json::array({json{{"id", " s2 "}, {"name", "Writer"}, {"scope", "global"}},
                    json{{"id", "s1"}, {"name", " Maps "}, {"scope", "project"}},
                    "not an object"}),
       {"s2 Writer global", "s1 Maps project"}},
      {"missing fields print <nil>, blank ones are trimmed away",
       json::array({json{{"id", "s3"}, {"name", "  "}}}),
       {"s3  <nil>"}},
      {"not an array", json{{"id", "s1"}}, {}},
  };
  for (const auto& c : skills) {
    EXPECT_EQ(canvasStringListFromSkillSummaries(c.value), c.list) << c.name;
  }
}

TEST(CanvasToolText, EveryRendererGivesEmptyTextForAMissingRecord) {
  // A default-constructed json is null. Null gives no text at all, not even a title, whereas an
  // empty object still gets its title in the connector confirmation test.
  const json missing;
  EXPECT_EQ(canvasWorkContextToolText(missing), "");
  EXPECT_EQ(canvasConnectorContextConfirmationText(missing), "");
  EXPECT_EQ(canvasFileTreeToolText(missing), "");
  EXPECT_EQ(canvasReadFileToolText(missing), "");
  EXPECT_EQ(canvasReadSelectedFilesToolText(missing, "canvas files"), "");
}

// Builds one record that reaches many branches of the work context renderer at once. Several
// entries are there to prove that they are left out: entryFile, root, implicitCanvasId, access,
// limits, mcp and canvasKind have no counterpart in the expected text. The three connectors differ
// on purpose: one whose connectorId is "compute", one with only the id "cloudmodels", and one
// whose receipt and instructions are blank.
json fullWorkContext() {
  return json{
      {"promptVersion", "canvas-prompt-v4"},
      {"canvas",
       {{"id", "cv-1"},
        {"name", " Demo site "},
        {"kind", "web"},
        {"projectType", "blank"},
        {"entryFile", ""},
        {"root", "./"},
        {"implicitCanvasId", true}}},
      {"selectedSkills",
       json::array({json{{"id", "sk-1"}, {"name", "Style guide"}, {"scope", "project"}},
                    json{{"id", "sk-2"}, {"name", "Charts"}, {"scope", "global"}}})},
      {"access", {{"permissionProfile", "workspace-write"}, {"projectWrite", true}}},
      {"limits", {{"batchFiles", 10}}},
      {"preview", {{"ready", false}, {"mode", "static"}, {"buildErrors", 2}}},
      {"connectorToolManifestVersion", 7},
      {"connectors",
       {{"available", true},
        {"toolManifestVersion", 7},
        {"connectorToolManifestVersion", 7},
        {"items",
         json::array(
             {json{{"id", "gpu-box"},
                   {"connectorId", "compute"},
                   {"state", "connected"},
                   {"effectivePermission", "full"},
                   {"toolCount", 12},
                   {"summary",
                    {{"capabilities", json::array({"gpu", "workflows"})},
                     {"actions", json::array({"server_list", "workflow_run", "job_get"})}}},
                   {"contextRevision", 3},
                   {"contextReceipt", " rcpt-abc"}},
              json{{"id", "cloudmodels"},
                   {"state", "ready"},
                   {"effectivePermission", "call"},
                   {"toolCount", 4},
                   {"summary",
                    {{"services",
                      json::array(
                          {json{{"name", "Video \"pro\""},
                                {"description", "Makes\tclips\\fast 视频"},
                                {"capability", "video"},
                                {"modelId", "vid-2"},
                                {"profileId", "p1"},
                                {"default", true},
                                {"tool", "cx_cloudmodels__generate_video"},
                                {"imageToVideoTool", "cx_cloudmodels__generate_video_from_images"}},
                           json{{"name", "Speech"},
                                {"description", "bell\a"},
                                {"capability", "speech"},
                                {"modelId", "tts-1"},
                                {"default", false},
                                {"tool", "cx_cloudmodels__generate_speech"},
                                {"imageToVideoTool", ""}}})}}},
                   {"aiContext", "\n  Use small images.\nNever upload secrets.  \n\n"}},
              json{{"id", "notes"},
                   {"connectorId", "notes"},
                   {"state", "disconnected"},
                   {"contextReceipt", "   "},
                   {"aiContext", " \n "}}})}}},
      {"mcp", {{"state", "healthy"}}},
      {"canvasKind", "blank"},
  };
}

TEST(CanvasToolText, WorkContext) {
  // The line order is fixed by the renderer, not by the record: promptVersion comes first in the
  // input but after the canvas fields here. The gpu-box item gets the compute lines through its
  // connectorId. Service strings are quoted with escapes for quotes, tabs, backslashes and the
  // bell character, while Chinese text stays readable. A missing profileId prints as "", and an
  // empty imageToVideoTool drops that part. The receipt keeps its leading space, yet a blank one
  // removes its line, as "notes" shows. Instructions are trimmed as a whole and then indented line
  // by line.
  const std::string expected =
      "Quarnel work context\n"
      "canvasId: cv-1\n"
      "name: Demo site\n"
      "kind: web\n"
      "projectType: blank\n"
      "promptVersion: canvas-prompt-v4\n"
      "preview: ready=false mode=static buildErrors=2\n"
      "selectedSkills:\n"
      "- sk-1 Style guide project\n"
      "- sk-2 Charts global\n"
      "connectorToolManifestVersion: 7\n"
      "connectors:\n"
      "- gpu-box state=connected access=full tools=12\n"
      "  invocation=stable-mcp canonicalPrefix=cx_compute__ fallbackTool=a_compute "
      "workspace=current-canvas cliRequired=false\n"
      "  capabilities=gpu,workflows\n"
      "  actions=server_list,workflow_run,job_get\n"
      "  contextRevision=3 contextReceipt= rcpt-abc\n"
      "- cloudmodels state=ready access=call tools=4\n"
      "  invocation=stable-mcp canonicalPrefix=cx_cloudmodels__ fallbackTool=a_cloudmodels "
      "workspace=current-canvas actions=generate_image,generate_video,generate_video_from_images,"
      "generate_3d,generate_speech,transcribe_audio,model_list,job_get,job_wait,job_cancel\n"
      "  discovery=a_connector(action=discover,pattern=\"cx_cloudmodels__*\") "
      "genericCall=a_connector(action=call)\n"
      "  cloudService=\"Video \\\"pro\\\"\" description=\"Makes\\tclips\\\\fast 视频\" "
      "capability=\"video\" model=\"vid-2\" profileId=\"p1\" default=true "
      "use=cx_cloudmodels__generate_video "
      "imageToVideo=cx_cloudmodels__generate_video_from_images(firstFramePath,lastFramePath) "
      "(not cx_compute__)\n"
      "  cloudService=\"Speech\" description=\"bell\\a\" capability=\"speech\" model=\"tts-1\" "
      "profileId=\"\" default=false use=cx_cloudmodels__generate_speech (not cx_compute__)\n"
      "  instructionsForAI:\n"
      "    Use small images.\n"
      "    Never upload secrets.\n"
      "- notes state=disconnected access=<nil> tools=<nil>\n";
  EXPECT_EQ(canvasWorkContextToolText(fullWorkContext()), expected);
}

TEST(CanvasToolText, WorkContextLeavesOutEmptyParts) {
  struct Case {
    const char* name;
    json record;
    std::string text;
  };
  // The first case holds the manifest version only inside connectors, and it is still written,
  // even as 0. In the second, a canvas that is a string yields no canvas lines, an empty preview
  // object still yields its line with "<nil>" three times, and items that are not objects leave no
  // "connectors:" heading. In the third, the id "compute" alone brings the compute lines although
  // connectorId differs, and neither the empty capabilities nor the actions list containing a
  // number produces a line.
  const std::vector<Case> cases = {
      {"no skills, connectors without items",
       json{{"promptVersion", "canvas-prompt-v4"},
            {"canvas", {{"id", "cv-2"}, {"name", "N"}, {"kind", "image"}, {"projectType", ""}}},
            {"selectedSkills", json::array()},
            {"connectors",
             {{"available", false}, {"items", json::array()}, {"connectorToolManifestVersion", 0}}}},
       "Quarnel work context\n"
       "canvasId: cv-2\n"
       "name: N\n"
       "kind: image\n"
       "promptVersion: canvas-prompt-v4\n"
       "connectorToolManifestVersion: 0\n"},
      {"no canvas object, preview values missing, items not objects",
       json{{"canvas", "cv-3"},
            {"preview", json::object()},
            {"connectors", {{"items", json::array({"x", 1})}}}},
       "Quarnel work context\n"
       "preview: ready=<nil> mode=<nil> buildErrors=<nil>\n"},
      {"an item named compute by id only, summary without lists",
       json{{"connectors",
             {{"items",
               json::array({json{{"id", "compute"},
                                 {"connectorId", "remote-gpu"},
                                 {"state", "blocked"},
                                 {"effectivePermission", "read"},
                                 {"toolCount", 0},
                                 {"summary",
                                  {{"capabilities", json::array()},
                                   {"actions", json::array({"a", 1})}}}}})}}}},
       "Quarnel work context\n"
       "connectors:\n"
       "- compute state=blocked access=read tools=0\n"
       "  invocation=stable-mcp canonicalPrefix=cx_compute__ fallbackTool=a_compute "
       "workspace=current-canvas cliRequired=false\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasWorkContextToolText(c.record), c.text) << c.name;
  }
}

TEST(CanvasToolText, ConnectorContextConfirmation) {
  // The ok flag and aiContext have no line in the result, so the confirmation does not echo the
  // instructions.
  const json record{{"ok", true},
                    {"instanceId", "gpu-box"},
                    {"contextRevision", 4},
                    {"contextReceipt", "rcpt-9"},
                    {"aiContext", "not rendered"}};
  EXPECT_EQ(canvasConnectorContextConfirmationText(record),
            "Connector context confirmed\n"
            "instanceId: gpu-box\n"
            "contextRevision: 4\n"
            "contextReceipt: rcpt-9\n");
  // An empty object counts as a record with nothing in it: the title remains and the key lines
  // fall away.
  EXPECT_EQ(canvasConnectorContextConfirmationText(json::object()),
            "Connector context confirmed\n");
}

TEST(CanvasToolText, FileTree) {
  struct Case {
    const char* name;
    json record;
    std::string text;
  };
  // The empty path and the null nextOffset are dropped by the rule for key lines, but offset 0 and
  // hasMore false stay. The tree entry "src" does not appear; the names come from files alone.
  // Byte order puts capitals first, hence README.md before index.html. The "files:" heading is
  // written even when the list is empty.
  const std::vector<Case> cases = {
      {"files sorted by bytes, not in tree order; false and zero written",
       json{{"canvasId", "cv-1"},
            {"path", ""},
            {"offset", 0},
            {"total", 3},
            {"hasMore", false},
            {"nextOffset", nullptr},
            {"tree", json::array({json{{"path", "src"}}})},
            {"files", json::array({"src/main.js", "index.html", "README.md"})}},
       "Quarnel canvas file tree\n"
       "canvasId: cv-1\n"
       "offset: 0\n"
       "total: 3\n"
       "hasMore: false\n"
       "files:\n"
       "- README.md\n"
       "- index.html\n"
       "- src/main.js\n"},
      {"no entries",
       json{{"canvasId", "cv-1"}, {"path", "docs"}, {"files", json::array()}},
       "Quarnel canvas file tree\n"
       "canvasId: cv-1\n"
       "path: docs\n"
       "files:\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasFileTreeToolText(c.record), c.text) << c.name;
  }
}

TEST(CanvasToolText, FileRead) {
  struct Case {
    const char* name;
    json record;
    std::string text;
  };
  // Content that already ends in a newline gets no second one; otherwise one is added, so empty
  // content shows as a blank line between the markers. No newline follows the END marker. In the
  // paged case the six bytes of content take offset 0 to nextOffset 6, well short of the 900 in
  // total, and the hint to continue stands before the content. Without a usable path, or with
  // content that is not a string, the whole text is empty rather than partly filled.
  const std::vector<Case> cases = {
      {"whole file",
       json{{"canvasId", "cv-1"}, {"path", " index.html "}, {"size", 14},
            {"content", "<p>hi</p>\n"}, {"mimeType", "text/html"}},
       "Quarnel file read\n"
       "canvasId: cv-1\n"
       "path: index.html\n"
       "size: 14\n"
       "----- BEGIN FILE CONTENT -----\n"
       "<p>hi</p>\n"
       "----- END FILE CONTENT -----"},
      {"empty content",
       json{{"canvasId", "cv-1"}, {"path", "empty.txt"}, {"size", 0}, {"content", ""}},
       "Quarnel file read\n"
       "canvasId: cv-1\n"
       "path: empty.txt\n"
       "size: 0\n"
       "----- BEGIN FILE CONTENT -----\n"
       "\n"
       "----- END FILE CONTENT -----"},
      {"a page of the paged reader",
       json{{"ok", true}, {"canvasId", "cv-1"}, {"rootAlias", "canvas"}, {"path", "chat.json"},
            {"content", "[{\"a\":"}, {"size", 6}, {"totalBytes", 900}, {"offset", 0},
            {"nextOffset", 6}, {"revision", "r-1"}, {"eof", false}, {"partial", true}},
       "Quarnel file read\n"
       "canvasId: cv-1\n"
       "path: chat.json\n"
       "size: 6\n"
       "rootAlias: canvas\n"
       "offset: 0\n"
       "nextOffset: 6\n"
       "totalBytes: 900\n"
       "revision: r-1\n"
       "eof: false\n"
       "partial: true\n"
       "This is a text fragment, not necessarily a complete JSON value or line. Continue with "
       "nextOffset and revision until eof=true.\n"
       "----- BEGIN FILE CONTENT -----\n"
       "[{\"a\":\n"
       "----- END FILE CONTENT -----"},
      {"no path", json{{"canvasId", "cv-1"}, {"content", "x"}}, ""},
      {"null path", json{{"path", nullptr}, {"content", "x"}}, ""},
      {"blank path", json{{"path", "  "}, {"content", "x"}}, ""},
      {"content not a string", json{{"path", "a.png"}, {"content", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canvasReadFileToolText(c.record), c.text) << c.name;
  }
}

TEST(CanvasToolText, BatchRead) {
  // The files object is keyed by path and rendered in key order, so a.txt precedes b.txt although
  // the record lists it second. Only the boolean true counts as success: e.txt has the string
  // "true" and is reported as failed, with no detail lines because it carries none. d.bin
  // succeeded without content and renders as empty. The entry that is not an object leaves no
  // trace, and neither does the summary.
  const json record{
      {"canvasId", "cv-1"},
      {"files",
       {{"b.txt", {{"ok", true}, {"content", "bee"}, {"size", 3}}},
        {"a.txt",
         {{"ok", false}, {"errorCode", "FILE_NOT_FOUND"}, {"message", " 文件不存在 "}}},
        {"c.md", {{"ok", true}, {"content", "# C\n"}}},
        {"d.bin", {{"ok", true}}},
        {"e.txt", {{"ok", "true"}}},
        {"skipped", "not an object"}}},
      {"summary", {{"requested", 6}, {"succeeded", 3}, {"failed", 2}, {"bytes", 7}}},
  };
  // Everything after the title line is the same for each title, so it is kept once and appended to
  // the header under test.
  const std::string body =
      "canvasId: cv-1\n"
      "----- READ FAILED: a.txt -----\n"
      "errorCode: FILE_NOT_FOUND\n"
      "message: 文件不存在\n"
      "----- BEGIN FILE: b.txt -----\n"
      "bee\n"
      "----- END FILE: b.txt -----\n"
      "----- BEGIN FILE: c.md -----\n"
      "# C\n"
      "----- END FILE: c.md -----\n"
      "----- BEGIN FILE: d.bin -----\n"
      "\n"
      "----- END FILE: d.bin -----\n"
      "----- READ FAILED: e.txt -----\n";

  struct Case {
    std::string_view title;
    std::string header;
  };
  // The title is trimmed before it is put into the heading, and a blank one falls back to "files".
  const std::vector<Case> titles = {
      {"canvas files", "Quarnel read canvas files\n"},
      {" selected Skill files ", "Quarnel read selected Skill files\n"},
      {"  ", "Quarnel read files\n"},
  };
  for (const auto& t : titles) {
    EXPECT_EQ(canvasReadSelectedFilesToolText(record, t.title), t.header + body) << t.title;
  }

  // With no files to show, the result is empty even though canvasId is present; a files value that
  // is an array, as in the check after this one, is treated the same way.
  EXPECT_EQ(canvasReadSelectedFilesToolText(json{{"canvasId", "cv-1"}, {"files", json::object()}},
                                            "canvas files"),
            "");
  EXPECT_EQ(canvasReadSelectedFilesToolText(
                json{{"files", json::array({json{{"ok", true}}})}}, "canvas files"),
            "");
}

}  // namespace
}  // namespace quarnel::canvas_tools

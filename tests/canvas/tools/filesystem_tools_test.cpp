// The file tools on the Canvas MCP server: the definitions of the whole group, the failure map
// and error result of the command and process tools, and the official TypeScript SDK client
// listing the file tools and driving them over a real server on a real web project.
#include "canvas/tools/filesystem_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/mcp/sdk_client_fixture.h"
#include "canvas/mcp/server_test_peer.h"
#include "canvas_tools/mcp_error.h"
#include "canvas_tools/tool_schema.h"
#include "commands/runtime_error.h"
#include "mcp_test_server.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

using ServerPeer = MCPServerTestPeer;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::WriteFileOrDie;

// Checks the tool table in two layers, first in-process and then over the wire. The in-process
// tests pin the order, metadata and schemas of the definitions, and the map and text built for a
// failed command. The last test sends one list of steps to the SDK client and reads the answers
// back by step number, so inserting a step shifts every later index. Its steps build on one
// another: each works on the files left by the steps before it. The files on disk, the events in
// the sink and the service's log are then compared with what the answers claim.
TEST(CanvasFilesystemToolDefinitions, NamesDescriptionsAnnotationsAndMeta) {
  const auto& defs = canvasFilesystemToolDefinitions();
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  // Comparing whole vectors pins the order as well as the set, so adding, dropping or moving a
  // definition fails here.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "write_canvas_file", "write_canvas_binary_file", "read_canvas_binary_file", "mkdir_canvas",
                       "delete_canvas_file", "copy_canvas_file", "move_canvas_file", "chmod_canvas_file",
                       "import_file_to_canvas", "stage_external_file", "create_file_upload", "upload_file_chunk",
                       "complete_file_upload", "batch_import_files_to_canvas", "import_url_to_canvas",
                       "download_file_to_canvas", "extract_archive_to_canvas", "run_canvas_command",
                       "start_runtime_process", "get_runtime_process", "list_runtime_processes",
                       "read_runtime_process_logs", "stop_runtime_process", "a_runtime_process"}));
  // A few descriptions in full, exactly as clients see them.
  EXPECT_EQ(findCanvasFilesystemTool("delete_canvas_file")->description,
            "Delete a file or directory from the active canvas project. Directories require recursive=true.");
  EXPECT_EQ(findCanvasFilesystemTool("read_canvas_binary_file")->description,
            "Read binary file metadata and optionally base64. Paths are relative by default; confirmed Full Access "
            "may pass an absolute Home path, which is returned only as home plus a relative path.");
  EXPECT_EQ(findCanvasFilesystemTool("a_runtime_process")->description,
            "Early-manifest compatibility bridge for the managed process lifecycle. "
            "operation=start|get|list|read_logs|stop maps exactly to start_runtime_process, get_runtime_process, "
            "list_runtime_processes, read_runtime_process_logs, and stop_runtime_process.");

  // Annotations and _meta on exactly the six tools of the table, never readOnlyHint or title.
  const std::map<std::string, std::pair<json, json>> annotated = {
      {"import_file_to_canvas",
       {json{{"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", true}},
        json{{"openai/fileParams", {"externalFile"}}}}},
      {"stage_external_file",
       {json{{"destructiveHint", false}, {"openWorldHint", true}}, json{{"openai/fileParams", {"externalFile"}}}}},
      {"create_file_upload", {json{{"destructiveHint", false}, {"openWorldHint", false}}, json()}},
      {"upload_file_chunk",
       {json{{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}, json()}},
      {"complete_file_upload",
       {json{{"destructiveHint", false}, {"idempotentHint", true}, {"openWorldHint", false}}, json()}},
      {"batch_import_files_to_canvas",
       {json{{"destructiveHint", true}, {"idempotentHint", true}, {"openWorldHint", true}},
        json{{"openai/fileParams", {"files"}}}}},
  };
  // Runs over the full table, so a new tool is held to the same rules without a test of its own.
  // SCOPED_TRACE puts the tool's name into each failure.
  for (const auto& d : defs) {
    SCOPED_TRACE(d.name);
    const mcp::Tool tool = canvasFilesystemMCPTool(d);
    const json described = tool.Describe();
    EXPECT_FALSE(described.contains("title"));
    // A tool missing from the map must leave both keys out of its description; an empty object or
    // a null under either key would fail too.
    auto it = annotated.find(d.name);
    if (it == annotated.end()) {
      EXPECT_FALSE(described.contains("annotations"));
      EXPECT_FALSE(described.contains("_meta"));
    } else {
      EXPECT_EQ(described["annotations"], it->second.first);
      EXPECT_FALSE(described["annotations"].contains("readOnlyHint"));
      // A null second value means annotations without _meta, as for the three upload tools
      // create_file_upload, upload_file_chunk and complete_file_upload.
      if (it->second.second.is_null()) {
        EXPECT_FALSE(described.contains("_meta"));
      } else {
        EXPECT_EQ(described["_meta"], it->second.second);
      }
    }
    // The input schema is the record's; the output a free-form object.
    const auto* record = canvas_tools::canvasToolInputRecord(d.inputRecord);
    // Has to be an ASSERT: the pointer is dereferenced on the next line.
    ASSERT_NE(record, nullptr) << d.inputRecord;
    EXPECT_EQ(described["inputSchema"], canvas_tools::canvasToolRecordSchema(*record));
    EXPECT_EQ(described["outputSchema"], canvas_tools::canvasFreeFormOutputSchema());
  }
  // Two tools may share one input record, so a change to that record alters the schema of both.
  EXPECT_EQ(findCanvasFilesystemTool("get_runtime_process")->inputRecord,
            findCanvasFilesystemTool("stop_runtime_process")->inputRecord);
  // An unknown name gives null, so a caller must check the result before it uses a name that may
  // not be in the table.
  EXPECT_EQ(findCanvasFilesystemTool("nope"), nullptr);
}

TEST(CanvasFilesystemToolDefinitions, CommandFailureMapAndErrorResult) {
  // The three arguments are the code, the message and the retryable flag; they come back unchanged
  // in the map's error object below.
  const Error refused = canvas_tools::newCanvasMCPError("COMMAND_NOT_ALLOWED", "run_canvas_command 需要权限", false);
  // Four spellings of the project root, among them the empty string and a padded dot, must all be
  // reported as a plain ".".
  for (const char* cwd : {"", ".", "./", " . "}) {
    const json map = canvasCommandFailureOutput(" c1 ", " Canvas ", cwd, refused);
    EXPECT_EQ(map["cwd"], ".") << cwd;
  }
  // Each text argument is padded or in the wrong case to show the clean-up: " c1 " becomes "c1",
  // "HOME" becomes "home" and " src " becomes "src".
  const json map = canvasCommandFailureOutput(" c1 ", "HOME", " src ", refused);
  EXPECT_EQ(map["ok"], false);
  EXPECT_EQ(map["status"], "error");
  EXPECT_EQ(map["schemaVersion"], 2);
  // The ID differs from call to call, so only its form is checked: "cmd-" and 32 lower-case hex
  // digits.
  EXPECT_TRUE(std::regex_match(map["commandId"].get<std::string>(), std::regex("cmd-[0-9a-f]{32}")))
      << map["commandId"];
  EXPECT_EQ(map["canvasId"], "c1");
  EXPECT_EQ(map["rootAlias"], "home");
  EXPECT_EQ(map["cwd"], "src");
  // Null rather than 0, so that a command which never ran cannot be taken for one that exited with
  // success.
  EXPECT_TRUE(map["exitCode"].is_null());
  EXPECT_EQ(map["stdout"], "");
  EXPECT_EQ(map["durationMs"], 0);
  EXPECT_EQ(map["error"],
            (json{{"code", "COMMAND_NOT_ALLOWED"}, {"message", "run_canvas_command 需要权限"}, {"retryable", false}}));
  // Empty input is handled in two ways: an empty canvas ID drops the key altogether, while an
  // empty alias falls back to "canvas".
  EXPECT_FALSE(canvasCommandFailureOutput("", "", "", refused).contains("canvasId"));
  EXPECT_EQ(canvasCommandFailureOutput("", "", "", refused)["rootAlias"], "canvas");

  // The text: the map's own error message, else the Canvas MCP message of the error.
  auto textOf = [](const mcp::ToolResult& r) {
    // EXPECT is used because the lambda returns a string, and a fatal ASSERT may only stand in a
    // function returning void. The empty check on return therefore still has to guard the index.
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content.size(), 1u);
    return r.content.empty() ? std::string() : r.content[0].value("text", "");
  };
  // The map has a message of its own, so the text "other" of the passed error must not appear.
  EXPECT_EQ(textOf(canvasCommandErrorToolResult(map, Error("other"))), "run_canvas_command 需要权限");
  // The message is trimmed before it is used: "  exit status 2 " is answered as "exit status 2".
  const json ran = {{"error", {{"code", "COMMAND_EXIT_NONZERO"}, {"message", "  exit status 2 "}}}};
  EXPECT_EQ(textOf(canvasCommandErrorToolResult(ran, Error("exit"))), "exit status 2");
  // A process snapshot holds its error as a record's text, not an object: the error decides.
  const json snapshot = {{"error", "COMMAND_NOT_FOUND: gone"}};
  EXPECT_EQ(textOf(canvasCommandErrorToolResult(snapshot, refused)), "run_canvas_command 需要权限");
  // A message that is blank after trimming counts as missing. The choice then falls to the error,
  // whose text is trimmed as well, giving "plain".
  EXPECT_EQ(textOf(canvasCommandErrorToolResult(json{{"error", {{"message", "  "}}}}, Error("  plain  "))), "plain");
  // The failure answer carries the map as structured content.
  const mcp::ToolResult answered = canvasCommandToolFailure(map, refused);
  EXPECT_TRUE(answered.is_error);
  EXPECT_EQ(answered.structured_content, map);
  // With no map the result still reports an error, but its structured content stays null instead
  // of becoming an empty object.
  EXPECT_TRUE(canvasCommandToolFailure(std::nullopt, refused).structured_content.is_null());
}

class FilesystemToolsMCPTest : public CanvasSDKClientTest {
 protected:
  FilesystemToolsMCPTest() : CanvasSDKClientTest({.permissionLevel = 0, .fakeClock = true}) {}
};

TEST_F(FilesystemToolsMCPTest, SDKClientDrivesTheFileTools) {
  // Checked before any project is created, since everything below depends on the external client
  // being able to run.
  REQUIRE_COMPONENT(mcp::testing::DriverUnavailable());
  auto created = service_->creation().CreateWebProject("html", {});
  ASSERT_TRUE(created.has_value()) << created.error().text();
  const CanvasProject project = *created;
  // An empty rootPath means the project lives in the workspace directory derived from its ID. The
  // disk checks below need the real directory in either case.
  const std::string root =
      project.rootPath.empty() ? *service_->directories().projectWorkspaceDir(project.id) : project.rootPath;
  // Written straight to disk and not through a tool, so the old text is known and the seeding adds
  // no log entry or event of its own to the counts.
  WriteFileOrDie(root + "/index.html", "<p>old</p>");
  ASSERT_TRUE(ServerPeer::ensure(*service_));
  // The baseline is taken after the project exists and the server is up, so the difference at the
  // end comes from the tool calls alone.
  const size_t updatesBefore = sink_.payloads("canvas:workspace-updated").size();
  // A step's place in this array is its index in the results: 0 connects, 1 lists the tools and
  // the calls start at 2. The header value "Files Client" is the name by which the log entries are
  // picked out at the end. The null overwrite in step 2 must act as if the flag were left out. The
  // mode 384 in step 6 is octal 0600 (6 * 64), given as a number because the text form in step 9
  // is refused.
  json scenario = {
      {"steps", json::array({
                    connectStep("a", {{"X-Quarnel-Client", "Files Client"}}),
                    {{"op", "listTools"}, {"client", "a"}},
                    // 2: overwrite with the default flags
                    call("write_canvas_file", {{"path", "index.html"}, {"content", "<p>new</p>"}, {"overwrite", nullptr}}),
                    // 3
                    call("read_canvas_binary_file", {{"path", "index.html"}, {"includeBase64", true}}),
                    // 4
                    call("copy_canvas_file", {{"from", "index.html"}, {"to", "copy/index.html"}}),
                    // 5
                    call("move_canvas_file", {{"from", "copy/index.html"}, {"to", "moved.html"}}),
                    // 6
                    call("chmod_canvas_file", {{"path", "moved.html"}, {"mode", 384}}),
                    // 7
                    call("delete_canvas_file", {{"path", "copy"}, {"recursive", true}}),
                    // 8: refused by the argument check, never reaching the tool
                    call("write_canvas_file", {{"path", "x.html"}}),
                    // 9
                    call("chmod_canvas_file", {{"path", "moved.html"}, {"mode", "0644"}}),
                    // 10: the tool's own failure
                    call("write_canvas_file", {{"path", "moved.html"}, {"content", "x"}, {"overwrite", false}}),
                    // 11
                    call("mkdir_canvas", {{"path", "assets/img"}}),
                    // 12: a write with the binary tool
                    call("write_canvas_binary_file", {{"path", "assets/img/a.bin"}, {"base64", "YWJj"}}),
                })}};
  auto out = mcp::testing::RunDriver(scenario);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  // The dump shows which step went wrong; without this check the lookups by index below would fail
  // with far less to go on.
  ASSERT_EQ((*out)["ok"], true) << out->dump(2);
  const json& results = (*out)["results"];

  // The eight file tools are listed with their schemas and free-form outputs.
  std::map<std::string, json> listed;
  // Keyed by name so the checks do not depend on the order in which the server lists its tools.
  for (const auto& t : results[1]["tools"]) listed[t["name"]] = t;
  for (const char* name : {"write_canvas_file", "write_canvas_binary_file", "read_canvas_binary_file", "mkdir_canvas",
                           "delete_canvas_file", "copy_canvas_file", "move_canvas_file", "chmod_canvas_file"}) {
    // Stops on a missing tool, because operator[] on the map would otherwise insert a null entry
    // and the failures after it would mislead.
    ASSERT_TRUE(listed.contains(name)) << name;
    const auto* def = findCanvasFilesystemTool(name);
    EXPECT_EQ(listed[name]["description"], def->description) << name;
    EXPECT_EQ(listed[name]["inputSchema"],
              canvas_tools::canvasToolRecordSchema(*canvas_tools::canvasToolInputRecord(def->inputRecord)))
        << name;
    EXPECT_EQ(listed[name]["outputSchema"]["type"], "object");
  }
  // The ingress, import, command and archive tools are registered beside them.
  EXPECT_TRUE(listed.contains("run_canvas_command"));
  EXPECT_TRUE(listed.contains("extract_archive_to_canvas"));
  for (const char* name : {"import_file_to_canvas", "stage_external_file", "create_file_upload", "upload_file_chunk",
                           "complete_file_upload", "batch_import_files_to_canvas", "import_url_to_canvas",
                           "download_file_to_canvas"}) {
    ASSERT_TRUE(listed.contains(name)) << name;
    EXPECT_EQ(listed[name]["description"], findCanvasFilesystemTool(name)->description) << name;
  }
  // Shows that _meta survives the trip through the client, as the definition test looks only at
  // the in-process description.
  EXPECT_EQ(listed["stage_external_file"]["_meta"], (json{{"openai/fileParams", {"externalFile"}}}));

  // Fetches the structured content of step i and checks the rule for a successful answer: its text
  // is the same JSON, for clients that read only text. Text that does not parse becomes null and
  // so fails the comparison. A missing isError counts as success.
  auto structured = [&](size_t i) -> json {
    const json& r = results[i]["result"];
    EXPECT_FALSE(r.value("isError", false)) << i << ": " << r.dump();
    EXPECT_EQ(ParseJSON(r["content"][0]["text"].get<std::string>()).value_or(json()), r["structuredContent"]) << i;
    return r.value("structuredContent", json());
  };
  const json written = structured(2);
  EXPECT_EQ(written["overwritten"], true);
  EXPECT_EQ(written["canvasId"], project.id);
  // The old content went to the versions folder.
  auto versions = service_->directories().projectVersionsDir(project.id);
  ASSERT_TRUE(versions.has_value());
  // Exactly one backup is expected, although several steps change files: only step 2 replaces
  // existing content. Step 10 also aims at an existing file but is refused, so it must leave none.
  // Entries without the "backup-" prefix are ignored.
  int backups = 0;
  for (const auto& e : std::filesystem::directory_iterator(*versions)) {
    if (HasPrefix(e.path().filename().string(), "backup-")) {
      ++backups;
      EXPECT_EQ(ReadFileOrEmpty(e.path().string()), "<p>old</p>");
    }
  }
  EXPECT_EQ(backups, 1);
  // The read comes after the overwrite, so it must see the new text and not the seeded one.
  EXPECT_EQ(structured(3)["base64"], Base64Encode("<p>new</p>"));
  EXPECT_EQ(structured(4)["sha256"], SHA256Hex("<p>new</p>"));
  EXPECT_EQ(structured(5)["moved"], true);
  EXPECT_EQ(structured(6)["mode"], 384);
  // The directory was already emptied by the move in step 5, yet it is still a directory and needs
  // recursive=true to be deleted.
  EXPECT_EQ(structured(7)["deleted"], true);
  // Also proves that step 10 wrote nothing, since its content "x" was meant for this same file.
  EXPECT_EQ(ReadFileOrEmpty(root + "/moved.html"), "<p>new</p>");
  EXPECT_FALSE(std::filesystem::exists(root + "/copy"));
  EXPECT_EQ(structured(11)["created"], true);
  // The base64 text "YWJj" decodes to the three bytes "abc"; the size counts decoded bytes, not
  // the four characters sent.
  EXPECT_EQ(structured(12)["size"], 3);
  EXPECT_EQ(ReadFileOrEmpty(root + "/assets/img/a.bin"), "abc");

  // Argument checks answer before the handler.
  for (size_t i : {8u, 9u}) {
    // Step 8 lacks the content argument and step 9 passes the mode as text. Both come back as tool
    // results with isError set, and the prefix tells them from a failure inside a tool.
    const json& r = results[i]["result"];
    EXPECT_EQ(r["isError"], true) << i;
    EXPECT_TRUE(HasPrefix(r["content"][0]["text"].get<std::string>(), "validating \"arguments\": ")) << r.dump();
  }
  // The tool's own failure: its text, no structured content.
  const json& failed = results[10]["result"];
  EXPECT_EQ(failed["isError"], true);
  EXPECT_EQ(failed["content"][0]["text"], "目标文件已存在");
  EXPECT_FALSE(failed.contains("structuredContent"));

  // One workspace event per committed change (write, copy, move, chmod, delete, mkdir, binary).
  EXPECT_EQ(sink_.payloads("canvas:workspace-updated").size(), updatesBefore + 7);

  // Each call that reached a tool is logged once under its call type; the refused ones are not.
  std::vector<std::string> logged;
  // The log holds the newest entry first, so it is walked backwards to give the order of the
  // calls.
  const std::vector<CanvasLogEntry> logs = ServerPeer::logs(*service_);
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    // Leaves out entries made under any other client name, so only this scenario's calls are
    // compared.
    if (it->sourceClient != "Files Client") continue;
    logged.push_back(it->toolName + ":" + it->callType + ":" + it->result);
  }
  // Eleven calls give nine entries: steps 8 and 9 are absent, while step 10 reached its tool and
  // is logged with "error".
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "write_canvas_file:write:ok", "read_canvas_binary_file:read:ok", "copy_canvas_file:write:ok",
                        "move_canvas_file:write:ok", "chmod_canvas_file:write:ok", "delete_canvas_file:write:ok",
                        "write_canvas_file:write:error", "mkdir_canvas:write:ok", "write_canvas_binary_file:write:ok"}));
}

}  // namespace
}  // namespace quarnel::canvas

// The Canvas operations behind the command, process, archive and text-range tools and the
// project and skill readers. They act on a CanvasService through its locks and state, so
// they are gathered in one friend of the service; each is one operation of that service.
#pragma once

#include <sys/stat.h>

#include <chrono>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "canvas/service/bootstrap.h"
#include "canvas_tools/agent_cli.h"
#include "canvas_tools/filesystem_root.h"
#include "canvas_model/types.h"
#include "commands/managed_process.h"
#include "mcp/tool.h"

namespace quarnel::mcp {
class Server;
}


namespace quarnel::canvas {

class CanvasService;
struct canvasToolRow;

// The input of start_runtime_process (and of the "start" operation of a_runtime_process).
struct canvasStartRuntimeProcessInput {
  std::string canvasId;
  std::string rootAlias;
  std::string command;
  std::optional<std::vector<std::string>> args;  // absent and empty are different starts
  std::string cwd;
  std::map<std::string, std::string> env;
  std::vector<int> expectedPorts;
  int64_t startupTimeoutMs = 0;
  std::string processKey;
};

// The input of run_canvas_command.
struct canvasRunCommandInput {
  std::string canvasId;
  std::string rootAlias;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  int64_t timeoutMs = 0;
  std::map<std::string, std::string> env;
  std::string stdinText;
};

// A tool operation's answer: the map (when one was made) and the failure (empty on success).
// The command and process tools may answer a map together with a failure.
struct canvasToolMapResult {
  std::optional<json> map;
  Error error;
  bool ok() const { return error.empty(); }
};

// What prepareCanvasCommandRoot hands on.
struct canvasCommandRoot {
  CanvasProject project;  // rootPath holds the chosen root folder
  std::string rootPath;
  std::string rootAlias;  // "canvas", "home" or "host"
  int level = 5;          // 1, 5 or 6
};

// The market install request of the interface (CanvasSkills::InstallMarketGlobalSkillFromArchive,
// canvas/service/skills.h); the archive path is set by the caller.
struct MarketSkillInstallRequest {
  std::string SkillID;
  std::string DisplayName;
  std::string Version;
  std::string PackageSHA256;
  std::string ArchivePath;
};

// The foreground time-out of a request: not positive gives 120 s, 900 s and above give 900 s.
std::chrono::milliseconds canvasCommandTimeout(int64_t timeoutMs);
// The start-up time-out of a managed process: not positive gives 10 s (the runtime caps it).
std::chrono::milliseconds canvasStartupTimeout(int64_t startupTimeoutMs);
// The 15-key map of a process snapshot; empty lists are null.
json runtimeProcessSnapshotMap(const commands::managedProcessSnapshot& snapshot);

// "stat-v1:" and the SHA-256 of the size, modification time, device, inode and status-change
// time of a file status.
std::string canvasTextRevision(const struct stat& st);

// Whether a project-relative path lies in a skill folder ("@global-skills", the "skills" folder
// of a managed workspace, or the folder of one of the project's own listed skills); such files
// are read only through the skill readers.
bool canvasProjectPathBelongsToSkill(std::string_view path, const CanvasProject& project);

struct canvasToolOperations {
  // The tests' own way in (defined by the tests).
  struct testAccess;

  // ---- Commands and managed processes (canvas/tools/command_tools.cpp) ----
  static Result<canvasCommandRoot> prepareCanvasCommandRoot(CanvasService& service, std::string_view canvasID,
                                                            std::string_view rootAlias);
  // Checks the root again right before the command starts and answers the counted
  // permission level it runs under.
  static Result<int> recheckCanvasCommandRoot(CanvasService& service, std::string_view toolName,
                                              const canvas_tools::canvasFilesystemRoot& root);
  static canvasToolMapResult runCanvasCommandTool(CanvasService& service, const CancelToken& ctx,
                                                  const canvasRunCommandInput& input);
  static canvasToolMapResult startRuntimeProcessTool(CanvasService& service, const CancelToken& ctx,
                                                     const canvasStartRuntimeProcessInput& input);
  static canvasToolMapResult getRuntimeProcessTool(CanvasService& service, std::string_view canvasID,
                                                   std::string_view processID);
  static canvasToolMapResult listRuntimeProcessesTool(CanvasService& service, std::string_view canvasID);
  static canvasToolMapResult readRuntimeProcessLogsTool(CanvasService& service, std::string_view canvasID,
                                                        std::string_view processID, int64_t stdoutCursor,
                                                        int64_t stderrCursor, int64_t maxBytes);
  static canvasToolMapResult stopRuntimeProcessTool(CanvasService& service, std::string_view canvasID,
                                                    std::string_view processID);
  // Tools 18 to 24 on the server: the five process tools, then a_runtime_process.
  static void registerCanvasManagedRuntimeProcessTools(CanvasService& service, mcp::Server& server);
  static void registerCanvasManagedRuntimeProcessToolBridge(CanvasService& service, mcp::Server& server);
  // run_canvas_command and extract_archive_to_canvas as MCP tools.
  static std::vector<mcp::Tool> canvasCommandAndArchiveTools(CanvasService& service);

  // ---- Archive extraction (canvas/tools/archive_tool.cpp) ----
  static Result<json> extractArchiveToCanvasTool(CanvasService& service, std::string_view canvasID,
                                                 std::string_view archivePath, std::string_view targetDir,
                                                 int64_t stripComponents, std::optional<bool> overwrite);

  // ---- Text ranges (canvas/tools/text_range.cpp) ----
  static Result<json> readCanvasTextRangeToolOutput(CanvasService& service, const CancelToken& ctx,
                                                    std::string_view canvasID, std::string_view rootAlias,
                                                    std::string_view path, int64_t offset, int64_t maxBytes,
                                                    std::string_view revision);
  // read_canvas_text_range as a tool row of the "unlocked read" pattern.
  static canvasToolRow canvasTextRangeToolRow(CanvasService& service);

  // ---- Tool rows, project and Skill readers (canvas/mcp/tool_rows.cpp,
  // canvas/mcp/project_readers.cpp, canvas/mcp/skill_readers.cpp) ----
  // One Canvas tool from its row (canvas/mcp/tool_rows.h): the handler of the row's pattern.
  static mcp::Tool canvasToolFromRow(CanvasService& service, canvasToolRow row);
  // The project and Skill readers (read_canvas_text_range among them), in their order.
  static void registerCanvasReaderTools(CanvasService& service, mcp::Server& server);
  // get_current_canvas: the focused project's summary with its freshly computed preview, which
  // is stored. Takes mu_ itself: for reading when the project is cached and its stored preview
  // is still current, else for writing (getCurrentCanvasToolOutputLocked).
  static Result<json> getCurrentCanvasToolOutput(CanvasService& service);
  // The same under mu_ held for writing (released while a preview server stops).
  static Result<json> getCurrentCanvasToolOutputLocked(CanvasService& service);
  // get_canvas_file_tree: one page of one folder under the alias root. Takes its locks itself.
  static Result<json> getCanvasFileTreeWithRootToolOutput(CanvasService& service, std::string_view canvasID,
                                                          std::string_view rootAlias, std::string_view path,
                                                          int64_t offset, int64_t limit);
  // The canvas-alias listing over ListProjectEntries, with the selected Skills.
  static Result<json> getCanvasFileTreeToolOutput(CanvasService& service, std::string_view canvasID,
                                                  std::string_view normalizedPath, int64_t offset, int64_t limit);
  // read_canvas_file as a whole-file read (at most 1 MiB). Takes its locks itself.
  static Result<json> readCanvasFileWithRootToolOutput(CanvasService& service, std::string_view path,
                                                       std::string_view canvasID, std::string_view rootAlias);
  // The canvas-alias read: the disk first, the in-memory workspace text when the file is missing.
  static Result<json> readCanvasFileToolOutput(CanvasService& service, std::string_view path,
                                               std::string_view canvasID);
  // read_selected_files: up to 10 distinct paths, 3 MiB in all; a failing path gets an entry.
  static Result<json> readSelectedFilesWithRootToolOutput(CanvasService& service,
                                                          const std::vector<std::string>& paths,
                                                          std::string_view canvasID, std::string_view rootAlias);
  static Result<json> readSelectedFilesToolOutput(CanvasService& service, const std::vector<std::string>& paths,
                                                  std::string_view canvasID);
  // The absolute folder of a Skill: global Skills under global_skills of the Canvas root,
  // project Skills under the project's skills folder. Reads only what is constant.
  static Result<std::string> selectedSkillRootLocked(const CanvasService& service, const CanvasProject& project,
                                                     const CanvasProjectSkill& skill);
  // read_skill_file and read_selected_skills. Take mu_ themselves: for reading when the target
  // is cached and the global Skills are in their cache, else for writing; the files are checked
  // and opened under it and read after it is released.
  static Result<json> readSkillFileToolOutput(CanvasService& service, std::string_view canvasID,
                                              std::string_view skillID, std::string_view path);
  static Result<json> readSelectedSkillsToolOutput(CanvasService& service, std::string_view canvasID);
  struct skillReads;  // their shared steps (canvas/mcp/skill_readers.cpp)

  // ---- The command-line tool link and the local-agent prompts (canvas/service/agent_cli.cpp,
  // canvas/service/agent_prompt.cpp, canvas/workspace/chat_forward_prompt.cpp) ----
  // The link's status and its installation with the program's link settings; no Canvas lock.
  static canvas_tools::CanvasAgentCLIStatus AgentCLIStatus(CanvasService& service);
  static canvas_tools::canvasAgentCLIInstallResult InstallAgentCLI(CanvasService& service);
  // The task prompt of a local agent program (blank id: the current project).
  static Result<std::string> BuildCanvasAgentPrompt(CanvasService& service, std::string_view canvasID,
                                                    std::string_view task,
                                                    const std::vector<std::string>& connectorIDs,
                                                    std::string_view locale);
  // A deep copy of the WeChat or WhatsApp canvas with its folder as root path. Takes mu_.
  static Result<CanvasProject> chatCanvasProject(CanvasService& service, std::string_view canvasID);
  // The analysis prompt of a chat canvas, English or Chinese; the second form is Chinese.
  static Result<std::string> buildWeChatForwardPrompt(CanvasService& service, std::string_view canvasID,
                                                      std::string_view instruction, bool english);
  static Result<std::string> BuildWeChatForwardPrompt(CanvasService& service, std::string_view canvasID,
                                                      std::string_view instruction);

  // ---- Patch proposals, image-canvas readers, image write-back and the AI-code preview
  // (canvas/mcp/proposal_ops.h) ----
  struct proposalOps;
};

}  // namespace quarnel::canvas

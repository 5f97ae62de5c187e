// The Canvas operations behind the command, process, archive and text-range tools and the
// skill changes of the interface. They act on a CanvasService through its locks and state, so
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
#include "canvas_model/types.h"
#include "commands/managed_process.h"
#include "mcp/tool.h"

namespace quarnel::mcp {
class Server;
}


namespace quarnel::canvas {

class CanvasService;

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

// The market install request of the interface; the archive path is set by the caller.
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
  // The steps the skill operations share (canvas/service/skill_registry_ops.cpp).
  struct skillOps;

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
  // read_canvas_text_range on the server, with the "unlocked read" handler shape.
  static void registerCanvasTextRangeTool(CanvasService& service, mcp::Server& server);

  // ---- Skill changes (canvas/service/skill_registry_ops.cpp) ----
  static Result<CanvasProject> SetProjectSkills(CanvasService& service, const std::vector<std::string>& ids);
  static Result<CanvasProject> DeleteProjectSkill(CanvasService& service, std::string_view id);
  static Result<CanvasProject> ImportProjectSkillFromDirectory(CanvasService& service, std::string_view folder);
  static Result<CanvasProject> ImportProjectSkillFromArchive(CanvasService& service, std::string_view archive);
  static Result<CanvasBootstrap> ImportGlobalSkillFromDirectory(CanvasService& service, std::string_view folder);
  static Result<CanvasBootstrap> ImportGlobalSkillFromArchive(CanvasService& service, std::string_view archive);
  static Result<CanvasBootstrap> DeleteGlobalSkill(CanvasService& service, std::string_view id);
  static Result<CanvasBootstrap> InstallMarketGlobalSkillFromArchive(CanvasService& service,
                                                                      const MarketSkillInstallRequest& request);
  static Result<CanvasBootstrap> UninstallMarketGlobalSkill(CanvasService& service, std::string_view marketID);
};

}  // namespace quarnel::canvas

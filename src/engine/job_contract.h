// The contract between the job runner and an app's declared command: which extra arguments
// an app's front end may pass, the argument list and environment of the child process, how
// result.json and the output directory become the job's result, the exit code and the merged
// log lines of a finished job. Apart from the tool lookups and reading the output directory
// these are pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/spawn.h"
#include "engine/job_types.h"
#include "packages/package_manager.h"

namespace quarnel::engine {

// Flags the runner passes itself; an app's front end may not.
inline constexpr const char* kReservedJobFlags[] = {
    "-i", "--input", "-o", "--output", "--sequence", "--frame", "--sequence-dir",
    "--sequence-output", "--result-json"};

// Checks the front end's extra arguments in order; the first failure wins: a NUL character
// ("非法参数: %q"), a reserved flag ("参数 %s 由 Quarnel Runner 管理，应用前端不能传入") or a flag
// the command does not list in allowedFlags ("参数未在 app.json 白名单中声明: %s"). Only flag
// names (the text before the first "=") are checked; words without a leading "-" pass.
Status validateRequestArgs(const std::vector<std::string>& args, const packages::CommandSpec& command);

// baseArgs; the inputs ("--sequence" before each, or "-i" with the first only, or nothing
// for inputMode "none"); "-o" and the output directory; the request's args; "--result-json"
// and the path of result.json. The executable is not part of the list.
std::vector<std::string> buildCommandArgs(const std::vector<std::string>& inputPaths,
                                          const std::string& outputDir,
                                          const std::string& resultJsonPath,
                                          const packages::CommandSpec& command,
                                          const JobRequest& request);

// The tools a job's environment names; each unset when its lookup failed.
struct JobTools {
  std::optional<std::string> python;
  std::optional<std::string> node;
  std::optional<std::string> npm;
  std::optional<std::string> npmGlobalRoot;
  std::optional<std::string> ffmpeg;
  std::optional<std::string> chromium;
  std::string videoNodeModulesDir;  // the managed video runtime's node_modules ("" for none)
  std::string videoBrowsersDir;     // the managed browsers folder ("" for none)
};
// Looks every tool up through the one tool lookup of the program.
JobTools lookupJobTools();

// The folders and names of one job that its environment carries.
struct JobEnvPaths {
  std::string jobId;
  std::string appId;
  std::string appDir;
  std::string jobDir;
  std::string inputDir;
  std::string outputDir;
  std::string workDir;
  std::string resultJson;
};

// The environment of a job: `base` (KEY=value entries; a later duplicate name wins), the
// tool variables and a PATH with the tools' folders in front, then the job's own QUARNEL_*
// variables over anything inherited; sorted by the NAME=value texts in byte order.
std::vector<std::string> buildJobEnvFrom(const std::vector<std::string>& base, const JobTools& tools,
                                         const JobEnvPaths& paths);
// The same starting from the program's own environment and the real tool lookups.
std::vector<std::string> buildJobEnv(const JobEnvPaths& paths);

// Reads and decodes result.json; the read or decode error unchanged.
Result<JobResult> readJobResult(const std::string& path);

// The job's result from result.json (or, when it is missing or invalid, from the exit
// alone) and the output directory: ok only when the process exited cleanly and the status
// is "success" in any case; the declared files normalised, or every file the command left.
JobResult finalizeResult(const std::string& resultJsonPath, const std::string& outputDir, bool exitedCleanly);

// Resolves declared result files by path or by fileRef (relative to the output directory),
// fills what the declaration leaves out from the file itself and sets fileRef relative to
// the output directory. Entries naming neither a path nor a fileRef are dropped.
std::vector<ResultFile> normalizeResultFiles(const std::string& outputDir,
                                             const std::vector<ResultFile>& declared);

// Every non-directory entry under the output directory except the job's logs, result.json
// and job.json (names compared ignoring case), with fileRef set, sorted by fileRef.
std::vector<ResultFile> enumerateResultFiles(const std::string& outputDir);

// 0 for a clean exit, the exit status for a non-zero exit, -1 for a signal or a failed wait.
int commandExitCode(const Result<proc::ExitStatus>& waited);

// Trims each entry, drops empty ones and repeats (the first wins) and joins the rest with ":".
std::string joinUniquePaths(const std::vector<std::string>& paths);

// The non-blank lines of both texts, "stdout: " or "stderr: " in front, standard output first.
std::vector<std::string> mergeLogLines(const std::string& stdoutText, const std::string& stderrText);

}  // namespace quarnel::engine

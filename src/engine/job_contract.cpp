/*
 * Turns an app's declared command and one job request into the argument list and environment of a
 * child process, and turns what that process leaves behind into a job result. validateRequestArgs
 * has to run first, because buildCommandArgs copies the request's arguments in without checking
 * them. After the run, finalizeResult combines the exit with result.json, and falls back to
 * walking the output directory when no files are declared. No state is kept between calls.
 */
#include "engine/job_contract.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/strings.h"
#include "runtimes/component_store.h"
#include "runtimes/managed_node.h"
#include "runtimes/python_env.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::engine {

namespace {

bool isReservedFlag(std::string_view name) {
  for (const char* r : kReservedJobFlags) {
    if (name == r) return true;
  }
  return false;
}

// Splits a list of folders at ":" and trims each entry; empty entries stay (joinUniquePaths
// drops them).
std::vector<std::string> splitPathList(std::string_view list) {
  std::vector<std::string> out;
  for (auto& part : Split(list, ":")) out.push_back(TrimSpace(part));
  return out;
}

// Folds a failed lookup and an empty path into one "unset", so buildJobEnvFrom needs only a
// presence test and sets no tool variable to an empty path.
std::optional<std::string> found(Result<std::string> r) {
  if (!r || r->empty()) return std::nullopt;
  return *r;
}

// The files a command leaves in its output directory that are the runner's own or the
// command's report, not results.
bool isJobBookkeepingName(std::string_view name) {
  for (const char* n : {"job.stdout.log", "job.stderr.log", "result.json", "job.json"}) {
    // Callers pass the bare entry name, so a nested "sub/result.json" is left out of the results
    // as well.
    if (EqualFold(name, n)) return true;
  }
  return false;
}

// Depth first; root stays fixed as the base for fileRef while dir descends. An unreadable folder,
// or an entry that is gone before lstat, is skipped and the rest of the walk goes on.
void walkOutput(const std::string& root, const std::string& dir, std::vector<ResultFile>& out) {
  auto names = readDirNames(dir);
  if (!names) return;
  for (const auto& name : *names) {
    std::string full = path::Join({dir, name});
    struct stat st {};
    // lstat does not follow links, so a symlink to a folder is listed as an entry of its own and a
    // link cycle cannot make the recursion endless.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkOutput(root, full, out);
      continue;
    }
    if (isJobBookkeepingName(name)) continue;
    ResultFile f = ResultFileFromPath(full);
    auto rel = path::Rel(root, full);
    if (rel) f.fileRef = *rel;
    out.push_back(std::move(f));
  }
}

}  // namespace

Status validateRequestArgs(const std::vector<std::string>& args, const packages::CommandSpec& command) {
  for (const auto& arg : args) {
    // Exec arguments are C strings, so text after a NUL would be lost. The test stands before the
    // dash check so that plain words are covered too.
    if (arg.find('\0') != std::string::npos) return Fail("非法参数: " + quote(arg));
    if (!HasPrefix(arg, "-")) continue;
    // Without "=" find gives npos and the whole argument is the name; "--size=10" gives "--size".
    std::string name = arg.substr(0, arg.find('='));
    // Tested before the allowlist, so an app that lists "-o" in allowedFlags still cannot open it
    // to its front end.
    if (isReservedFlag(name)) {
      return Fail(fmt::format("参数 {} 由 Quarnel Runner 管理，应用前端不能传入", name));
    }
    if (std::find(command.allowedFlags.begin(), command.allowedFlags.end(), name) ==
        command.allowedFlags.end()) {
      return Fail(fmt::format("参数未在 app.json 白名单中声明: {}", name));
    }
  }
  return Ok();
}

std::vector<std::string> buildCommandArgs(const std::vector<std::string>& inputPaths,
                                          const std::string& outputDir,
                                          const std::string& resultJsonPath,
                                          const packages::CommandSpec& command,
                                          const JobRequest& request) {
  std::vector<std::string> args = command.baseArgs;
  std::string inputMode = ToLower(TrimSpace(command.inputMode));
  // Either side can ask for a sequence, and a request for one wins even over inputMode "none".
  // Inputs a and b become "--sequence a --sequence b".
  if (request.mode == "sequence" || inputMode == "sequence") {
    for (const auto& p : inputPaths) {
      args.push_back("--sequence");
      args.push_back(p);
    }
  } else if (inputMode != "none" && !inputPaths.empty()) {
    args.push_back("-i");
    args.push_back(inputPaths.front());
  }
  args.push_back("-o");
  args.push_back(outputDir);
  args.insert(args.end(), request.args.begin(), request.args.end());
  args.push_back("--result-json");
  args.push_back(resultJsonPath);
  return args;
}

// The lookups are independent: one missing tool leaves its own field unset and does not fail the
// job. Whether the two video folders exist is tested later, in buildJobEnvFrom.
JobTools lookupJobTools() {
  JobTools t;
  t.python = found(runtimes::FindPython());
  t.node = found(runtimes::FindNode());
  t.npm = found(runtimes::FindNPM());
  t.npmGlobalRoot = found(runtimes::CachedNPMGlobalRoot());
  t.ffmpeg = found(runtimes::CachedFindFFmpeg());
  t.chromium = found(runtimes::FindChromium());
  t.videoNodeModulesDir = runtimes::ManagedVideoNodeModulesDir();
  t.videoBrowsersDir = runtimes::ManagedVideoBrowsersDir();
  return t;
}

std::vector<std::string> buildJobEnvFrom(const std::vector<std::string>& base, const JobTools& tools,
                                         const JobEnvPaths& paths) {
  std::map<std::string, std::string> env;
  for (const auto& entry : base) {
    // Splits at the first "=" only, so "A=b=c" keeps the value "b=c". An entry with no "=" comes
    // out as "NAME=".
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  auto inherited = [&](const std::string& name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };

  // The order of the pushes is the search order in PATH: python, node, npm, then ffmpeg, all
  // before inherited folders.
  std::vector<std::string> front;
  if (tools.python) {
    env["PYTHON_PATH"] = *tools.python;
    front.push_back(path::Dir(*tools.python));
  }
  if (tools.node) {
    env["NODE_EXECUTABLE"] = *tools.node;
    front.push_back(path::Dir(*tools.node));
  }
  if (tools.npm) {
    env["NPM_PATH"] = *tools.npm;
    front.push_back(path::Dir(*tools.npm));
  }

  // Managed modules come first, then the inherited NODE_PATH, then the global npm root, so the
  // managed ones win a name clash.
  std::vector<std::string> nodePath;
  std::string videoModules = TrimSpace(tools.videoNodeModulesDir);
  if (!videoModules.empty() && dirExists(videoModules)) nodePath.push_back(videoModules);
  for (auto& p : splitPathList(inherited("NODE_PATH"))) {
    if (!p.empty()) nodePath.push_back(std::move(p));
  }
  if (tools.npmGlobalRoot) nodePath.push_back(*tools.npmGlobalRoot);
  if (!nodePath.empty()) env["NODE_PATH"] = joinUniquePaths(nodePath);

  if (tools.ffmpeg) {
    env["FFMPEG_PATH"] = *tools.ffmpeg;
    front.push_back(path::Dir(*tools.ffmpeg));
  }
  // Chromium is announced by variables only; its folder is not put on PATH.
  if (tools.chromium) {
    env["CHROMIUM_PATH"] = *tools.chromium;
    env["REMOTION_BROWSER_EXECUTABLE"] = *tools.chromium;
  }
  std::string browsers = TrimSpace(tools.videoBrowsersDir);
  // When the folder does not exist, an inherited PLAYWRIGHT_BROWSERS_PATH stays as it was.
  if (!browsers.empty() && dirExists(browsers)) env["PLAYWRIGHT_BROWSERS_PATH"] = browsers;

  std::vector<std::string> pathList = front;
  for (auto& p : splitPathList(inherited("PATH"))) pathList.push_back(std::move(p));
  // With python in /opt/py/bin and an inherited "/usr/bin:/opt/py/bin" the result is
  // "/opt/py/bin:/usr/bin". Empty entries, which a PATH search reads as the current directory, are
  // dropped.
  env["PATH"] = joinUniquePaths(pathList);

  env["QUARNEL_JOB_ID"] = paths.jobId;
  env["QUARNEL_APP_ID"] = paths.appId;
  env["QUARNEL_APP_DIR"] = paths.appDir;
  env["QUARNEL_JOB_DIR"] = paths.jobDir;
  env["QUARNEL_INPUT_DIR"] = paths.inputDir;
  env["QUARNEL_OUTPUT_DIR"] = paths.outputDir;
  env["QUARNEL_WORK_DIR"] = paths.workDir;
  env["QUARNEL_RESULT_JSON"] = paths.resultJson;

  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  // The map's order by name is not the order of the full texts: "A" sorts before "A1", but "A1=x"
  // sorts before "A=x" because "1" is a lower byte than "=".
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> buildJobEnv(const JobEnvPaths& paths) {
  return buildJobEnvFrom(runtimes::ProcessEnvironment(), lookupJobTools(), paths);
}

Result<JobResult> readJobResult(const std::string& p) {
  auto v = ReadJSONFile(p);
  if (!v) return Fail(v.error());
  return JobResultFromJSON(*v);
}

JobResult finalizeResult(const std::string& resultJsonPath, const std::string& outputDir, bool exitedCleanly) {
  auto read = readJobResult(resultJsonPath);
  // A missing file and an undecodable one are treated alike; the read error is not passed on.
  if (!read) {
    JobResult r;
    r.ok = exitedCleanly;
    r.status = exitedCleanly ? "success" : "failed";
    r.files = enumerateResultFiles(outputDir);
    return r;
  }
  JobResult r = std::move(*read);
  if (TrimSpace(r.status).empty()) r.status = exitedCleanly ? "success" : "failed";
  // A non-empty declaration is taken as the full list: other files in the output directory are not
  // added to it.
  if (!r.files.empty()) {
    r.files = normalizeResultFiles(outputDir, r.files);
  } else {
    r.files = enumerateResultFiles(outputDir);
  }
  // Overrides whatever ok the file held. The status text is kept, so "success" after a failed exit
  // gives ok false with the status unchanged.
  r.ok = exitedCleanly && EqualFold(r.status, "success");
  return r;
}

std::vector<ResultFile> normalizeResultFiles(const std::string& outputDir,
                                             const std::vector<ResultFile>& declared) {
  std::vector<ResultFile> out;
  for (const auto& d : declared) {
    std::string p = TrimSpace(d.path);
    // fileRef is used only when path is blank; a declared path wins.
    if (p.empty() && !TrimSpace(d.fileRef).empty()) p = path::Join({outputDir, d.fileRef});
    if (p.empty()) continue;
    // Starts from what the file itself yields, then lets each non-blank declared field override
    // it. A size of 0 or less counts as not declared.
    ResultFile f = ResultFileFromPath(p);
    if (!TrimSpace(d.name).empty()) f.name = d.name;
    if (!TrimSpace(d.type).empty()) f.type = d.type;
    if (!TrimSpace(d.mime).empty()) f.mime = d.mime;
    if (d.size > 0) f.size = d.size;
    // The declared fileRef survives only when no path relative to the output directory can be
    // formed.
    if (auto rel = path::Rel(outputDir, p); rel) {
      f.fileRef = *rel;
    } else if (!TrimSpace(d.fileRef).empty()) {
      f.fileRef = d.fileRef;
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<ResultFile> enumerateResultFiles(const std::string& outputDir) {
  std::vector<ResultFile> out;
  walkOutput(outputDir, outputDir, out);
  // Sorting full references differs from walk order: "a.png" comes before "a/b.png", as "." is a
  // lower byte than "/".
  std::sort(out.begin(), out.end(),
            [](const ResultFile& a, const ResultFile& b) { return a.fileRef < b.fileRef; });
  return out;
}

int commandExitCode(const Result<proc::ExitStatus>& waited) {
  if (!waited) return -1;
  if (waited->Success()) return 0;
  if (waited->exited) return waited->code;
  return -1;
}

std::string joinUniquePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    std::string t = TrimSpace(p);
    // Repeats are found by comparing the trimmed text alone, so "/a" and "/a/" both stay.
    if (t.empty() || !seen.insert(t).second) continue;
    kept.push_back(std::move(t));
  }
  return JoinStrings(kept, ":");
}

std::vector<std::string> mergeLogLines(const std::string& stdoutText, const std::string& stderrText) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text, const char* prefix) {
    // Trimming the whole text also strips the first line's indentation, while later lines keep
    // theirs: "a\n\n  b\n" gives "stdout: a" and "stdout:   b".
    std::string trimmed = TrimSpace(text);
    if (trimmed.empty()) return;
    for (const auto& line : Split(trimmed, "\n")) {
      if (TrimSpace(line).empty()) continue;
      out.push_back(prefix + line);
    }
  };
  add(stdoutText, "stdout: ");
  add(stderrText, "stderr: ");
  return out;
}

}  // namespace quarnel::engine

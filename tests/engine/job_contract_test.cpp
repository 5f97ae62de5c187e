/*
 * Checks the rules between the runner and the command of an app, from manifest to stored job
 * record. Frontend arguments are checked against the flags the manifest declares, then a command
 * line and an environment are built from fixed paths, and afterwards the result file, output
 * folder, logs and exit status are reduced to one outcome. Most tests are tables of input and
 * exact expected output, so order and wording count as part of the contract. The argument and
 * environment tests largely use paths that need not exist, while results and manifests are read
 * from a temporary folder.
 */
#include "engine/job_contract.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/paths.h"
#include "testlib/test_support.h"

namespace quarnel::engine {
namespace {

using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// Builds the smallest command the tests need. Its base argument main.py comes first in every
// expected argument list, and an empty input mode leaves the choice to the request.
packages::CommandSpec commandWith(std::vector<std::string> allowed, std::string inputMode = "") {
  packages::CommandSpec c;
  c.executable = "/bin/true";
  c.baseArgs = {"main.py"};
  c.allowedFlags = std::move(allowed);
  c.inputMode = std::move(inputMode);
  return c;
}

TEST(JobContract, ValidateRequestArgs) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for accepted
  };
  // A flag is looked up by the part before "=", with case respected, and a word without a leading
  // dash passes as a value. Flags managed by the runner are refused with their own message,
  // although they are missing from the allowed list too. A NUL is refused even in the value of an
  // allowed flag. The explicit lengths keep it in the string: 12 is the eleven characters of
  // --quality=9 plus the NUL.
  const std::vector<Case> cases = {
      {{"--quality=90"}, ""},
      {{"--quality", "90", "plain-word"}, ""},
      {{"not-a-flag=--output"}, ""},
      {{"--output=x"}, "参数 --output 由 Quarnel Runner 管理，应用前端不能传入"},
      {{"-o"}, "参数 -o 由 Quarnel Runner 管理，应用前端不能传入"},
      {{"--frame"}, "参数 --frame 由 Quarnel Runner 管理，应用前端不能传入"},
      {{"--result-json=/tmp/x"}, "参数 --result-json 由 Quarnel Runner 管理，应用前端不能传入"},
      {{"--speed=2"}, "参数未在 app.json 白名单中声明: --speed"},
      {{"--Quality=1"}, "参数未在 app.json 白名单中声明: --Quality"},
      // The first failure wins.
      {{"--quality=1", "--speed", "--output"}, "参数未在 app.json 白名单中声明: --speed"},
      {{std::string("a\0b", 3), "--output"}, "非法参数: \"a\\x00b\""},
      {{std::string("--quality=9\0", 12)}, "非法参数: \"--quality=9\\x00\""},
  };
  auto command = commandWith({"--quality"});
  for (const auto& c : cases) {
    auto st = validateRequestArgs(c.args, command);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.args.front() << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.args.front();
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(JobContract, BuildCommandArgsInputModes) {
  const std::vector<std::string> inputs = {"/j/input/001_a.png", "/j/input/002_b.png", "/j/input/003_c.png"};
  const std::string out = "/j/output", result = "/j/output/result.json";
  struct Case {
    std::string inputMode;
    std::string requestMode;
    std::vector<std::string> inputArgs;
  };
  const std::vector<std::string> seq = {"--sequence", inputs[0], "--sequence", inputs[1], "--sequence", inputs[2]};
  // The manifest's mode is trimmed and compared without case, but the request's mode must be
  // exactly "sequence": "Sequence" falls back to the default. That default passes just the first
  // of the three inputs, and "none" passes no input even though there are some.
  const std::vector<Case> cases = {
      {"sequence", "", seq},
      {"  SEQUENCE ", "", seq},
      {"", "sequence", seq},
      {"", "Sequence", {"-i", inputs[0]}},
      {"", "", {"-i", inputs[0]}},
      {"none", "", {}},
      {" None", "", {}},
  };
  for (const auto& c : cases) {
    JobRequest req;
    req.mode = c.requestMode;
    req.args = {"--quality=90"};
    auto args = buildCommandArgs(inputs, out, result, commandWith({"--quality"}, c.inputMode), req);
    std::vector<std::string> want = {"main.py"};
    want.insert(want.end(), c.inputArgs.begin(), c.inputArgs.end());
    // The request's arguments stand between the two runner-managed paths, and the result path
    // closes the list.
    for (const char* a : {"-o", "/j/output", "--quality=90", "--result-json", "/j/output/result.json"}) {
      want.push_back(a);
    }
    EXPECT_EQ(args, want) << "inputMode=" << c.inputMode << " mode=" << c.requestMode;
  }
  // No inputs: no "-i" at all, and the list still ends with the result path.
  auto none = buildCommandArgs({}, out, result, commandWith({}), JobRequest{});
  EXPECT_EQ(none, (std::vector<std::string>{"main.py", "-o", out, "--result-json", result}));
}

TEST(JobContract, EnvironmentFromProgramEnvironmentAndTools) {
  TempDir tmp;
  std::string modules = tmp.Sub("video/npm/node_modules");
  // This folder has to exist, unlike the browsers folder named below, which is left out of the
  // environment because it is missing.
  std::filesystem::create_directories(modules);
  // Each entry covers one merge rule. PATH has blanks and a duplicate, HOME occurs twice and the
  // later one wins, WEIRD has no "=" and comes out with an empty value, and the inherited job id
  // must give way to the new one.
  const std::vector<std::string> base = {
      "PATH=/usr/bin: /bin :/usr/bin",
      "NODE_PATH=/lib/node:" + modules,
      "QUARNEL_JOB_ID=job-inherited",
      "HOME=/home/u",
      "WEIRD",
      "HOME=/home/later",
      "PLAYWRIGHT_BROWSERS_PATH=/kept/as/inherited",
  };
  JobTools tools;
  tools.python = "/opt/py/bin/python3";
  tools.npm = "/opt/node/bin/npm";
  tools.npmGlobalRoot = "/opt/node/lib/node_modules";
  tools.ffmpeg = "/opt/ff/ffmpeg";
  tools.chromium = "/opt/chrome/chrome";
  tools.videoNodeModulesDir = " " + modules + " ";
  tools.videoBrowsersDir = tmp.Sub("missing-browsers");
  // The values are matched to the fields by position: job id, app id, app folder, job folder,
  // input, output, work, result file. All but the ids are plain strings of the same kind, so a
  // swap would still compile.
  JobEnvPaths paths{"job-new", "demo.app", "/base/apps/demo.app", "/base/jobs/job-new",
                    "/base/jobs/job-new/input", "/base/jobs/job-new/output", "/base/jobs/job-new/work",
                    "/base/jobs/job-new/output/result.json"};
  auto env = buildJobEnvFrom(base, tools, paths);

  EXPECT_TRUE(std::is_sorted(env.begin(), env.end()));
  // Tool folders come before the inherited PATH, in the order python, npm, ffmpeg; the browser's
  // folder isn't added. In NODE_PATH the video modules move to the front and lose their second,
  // inherited mention, and the global npm root goes last. No node program is set, so
  // NODE_EXECUTABLE doesn't appear.
  const std::vector<std::string> want = {
      "CHROMIUM_PATH=/opt/chrome/chrome",
      "FFMPEG_PATH=/opt/ff/ffmpeg",
      "HOME=/home/later",
      "NODE_PATH=" + modules + ":/lib/node:/opt/node/lib/node_modules",
      "NPM_PATH=/opt/node/bin/npm",
      "PATH=/opt/py/bin:/opt/node/bin:/opt/ff:/usr/bin:/bin",
      "PLAYWRIGHT_BROWSERS_PATH=/kept/as/inherited",
      "PYTHON_PATH=/opt/py/bin/python3",
      "QUARNEL_APP_DIR=/base/apps/demo.app",
      "QUARNEL_APP_ID=demo.app",
      "QUARNEL_INPUT_DIR=/base/jobs/job-new/input",
      "QUARNEL_JOB_DIR=/base/jobs/job-new",
      "QUARNEL_JOB_ID=job-new",
      "QUARNEL_OUTPUT_DIR=/base/jobs/job-new/output",
      "QUARNEL_RESULT_JSON=/base/jobs/job-new/output/result.json",
      "QUARNEL_WORK_DIR=/base/jobs/job-new/work",
      "REMOTION_BROWSER_EXECUTABLE=/opt/chrome/chrome",
      "WEIRD=",
  };
  EXPECT_EQ(env, want);

  // No tool found: nothing is added, PATH keeps the inherited folders once each, and an
  // existing browsers folder is exported.
  JobTools none;
  std::filesystem::create_directories(tmp.Sub("browsers"));
  none.videoBrowsersDir = tmp.Sub("browsers");
  auto bare = buildJobEnvFrom({"PATH=/a:/b:/a"}, none, paths);
  EXPECT_NE(std::find(bare.begin(), bare.end(), "PATH=/a:/b"), bare.end());
  EXPECT_NE(std::find(bare.begin(), bare.end(), "PLAYWRIGHT_BROWSERS_PATH=" + tmp.Sub("browsers")), bare.end());
  for (const auto& e : bare) {
    // The "=" is part of each prefix, so the match covers the whole variable name and not a longer
    // one that starts alike.
    for (const char* name : {"PYTHON_PATH=", "NODE_EXECUTABLE=", "NPM_PATH=", "NODE_PATH=", "FFMPEG_PATH="}) {
      EXPECT_FALSE(e.starts_with(name)) << e;
    }
  }
}

TEST(JobContract, FinalizeResult) {
  struct Case {
    std::string name;
    std::string resultJson;  // "" for no file
    bool clean;
    bool ok;
    std::string status;
    std::string error;
  };
  // ok is worked out from the status and the exit, and the "ok" written in the file is ignored:
  // false with "success" still gives true. A bad exit makes ok false but leaves the declared
  // status as it is. Unreadable JSON counts as no file, and a blank status as a missing one.
  const std::vector<Case> cases = {
      {"no file, clean exit", "", true, true, "success", ""},
      {"no file, failed exit", "", false, false, "failed", ""},
      {"invalid json", "{not json", true, true, "success", ""},
      {"ok false but success", R"({"ok":false,"status":"success"})", true, true, "success", ""},
      {"upper case success", R"({"status":"SUCCESS"})", true, true, "SUCCESS", ""},
      {"success but bad exit", R"({"status":"success"})", false, false, "success", ""},
      {"failed with error", R"({"ok":true,"status":"failed","error":"boom"})", true, false, "failed", "boom"},
      {"blank status", R"({"status":"  ","warnings":["w1"],"durationMs":42})", true, true, "success", ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string out = tmp.Sub("output");
    // Two of these files are real output. The logs and job.json must be skipped at any depth and
    // in any letter case, as must result.json itself, which leaves a.png and b/z.txt in that
    // order.
    WriteFileOrDie(out + "/b/z.txt", "zz");
    WriteFileOrDie(out + "/a.png", "png");
    WriteFileOrDie(out + "/job.stdout.log", "x");
    WriteFileOrDie(out + "/sub/JOB.STDERR.LOG", "x");
    WriteFileOrDie(out + "/sub/job.json", "{}");
    if (!c.resultJson.empty()) WriteFileOrDie(out + "/result.json", c.resultJson);
    auto r = finalizeResult(out + "/result.json", out, c.clean);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    ASSERT_EQ(r.files.size(), 2u) << c.name;
    EXPECT_EQ(r.files[0].fileRef, "a.png");
    EXPECT_EQ(r.files[0].path, out + "/a.png");
    EXPECT_EQ(r.files[0].type, "png");
    EXPECT_EQ(r.files[0].mime, "image/png");
    EXPECT_EQ(r.files[0].size, 3);
    EXPECT_EQ(r.files[1].fileRef, "b/z.txt");
    EXPECT_EQ(r.files[1].name, "z.txt");
    if (c.name == "blank status") {
      EXPECT_EQ(r.warnings, std::vector<std::string>{"w1"});
      EXPECT_EQ(r.durationMs, 42);
    }
  }
}

TEST(JobContract, DeclaredResultFilesAreNormalised) {
  TempDir tmp;
  std::string out = tmp.Sub("output");
  WriteFileOrDie(out + "/out/a.png", "12345");
  WriteFileOrDie(tmp.Sub("elsewhere/c.MP4"), "1");
  WriteFileOrDie(out + "/left-alone.txt", "x");
  // The four entries take different paths. The first has just a reference, which is resolved
  // against the output folder and supplies the rest. The second lies outside that folder and keeps
  // its declared name, type and size. The third names no file and is dropped. The fourth has both
  // a path and a reference, and the path wins.
  json declared = {
      {"status", "success"},
      {"files",
       {{{"fileRef", "out/a.png"}},
        {{"path", "  " + tmp.Sub("elsewhere/c.MP4") + " "}, {"name", "clip"}, {"mime", "video/x-custom"}, {"size", 99}},
        {{"name", "nothing"}},
        {{"path", out + "/missing.bin"}, {"fileRef", "ignored"}}}}};
  WriteFileOrDie(out + "/result.json", declared.dump());
  auto r = finalizeResult(out + "/result.json", out, true);
  ASSERT_TRUE(r.ok);
  // Three of four entries remain, and left-alone.txt is not added: once files are declared, the
  // folder scan doesn't fill in others.
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(ToJSON(r.files[0]).dump(),
            ordered_json({{"fileRef", "out/a.png"}, {"name", "a.png"}, {"path", out + "/out/a.png"},
                          {"type", "png"}, {"mime", "image/png"}, {"size", 5}})
                .dump());
  EXPECT_EQ(r.files[1].fileRef, "../elsewhere/c.MP4");
  EXPECT_EQ(r.files[1].name, "clip");
  EXPECT_EQ(r.files[1].type, "mp4");
  EXPECT_EQ(r.files[1].mime, "video/x-custom");
  // The declared 99 stands although the file holds one byte; size is measured where none was
  // declared, as for the first entry.
  EXPECT_EQ(r.files[1].size, 99);
  EXPECT_EQ(r.files[2].fileRef, "missing.bin");
  // A declared file that doesn't exist stays in the list with size 0.
  EXPECT_EQ(r.files[2].size, 0);
}

TEST(JobContract, SmallRules) {
  // Blanks around an entry are cut before comparing, so " /a " and "/a" are one path, and the
  // first position is kept.
  EXPECT_EQ(joinUniquePaths({" /a ", "", "/b", "/a", "  ", "/c"}), "/a:/b:/c");
  EXPECT_EQ(joinUniquePaths({}), "");
  // Lines are trimmed, blank ones dropped and the rest labelled by stream, with all of stdout
  // before stderr; the order in which the two were really written is not kept.
  EXPECT_EQ(mergeLogLines("\n one\n\n  \ntwo \n", "err1\n"),
            (std::vector<std::string>{"stdout: one", "stdout: two", "stderr: err1"}));
  EXPECT_TRUE(mergeLogLines("  \n", "").empty());

  proc::ExitStatus clean{true, 0, 0};
  proc::ExitStatus three{true, 3, 0};
  proc::ExitStatus killed{false, -1, 9};
  EXPECT_EQ(commandExitCode(clean), 0);
  EXPECT_EQ(commandExitCode(three), 3);
  EXPECT_EQ(commandExitCode(killed), -1);
  // A process ended by a signal and a failed wait both give -1, so the code alone can't tell them
  // apart.
  EXPECT_EQ(commandExitCode(Result<proc::ExitStatus>(std::unexpected(Error("wait: no child")))), -1);
}

TEST(JobRecords, JobInfoJSONKeysAndRoundTrip) {
  JobInfo j;
  j.id = "job-1";
  j.appId = "demo";
  j.commandId = "process";
  j.status = kJobRunning;
  j.inputDir = "/i";
  j.outputDir = "/o";
  j.startedAt = "2026-01-02T03:04:05.5+08:00";
  // Empty members are left out; files is always written (null while none is known).
  EXPECT_EQ(EncodeJSON(ToJSON(j), -1),
            R"({"id":"job-1","appId":"demo","commandId":"process","ok":false,"status":"running",)"
            R"("inputDir":"/i","outputDir":"/o","startedAt":"2026-01-02T03:04:05.5+08:00","files":null})");

  j.status = kJobCompleted;
  j.ok = true;
  j.command = {"/bin/sh", "run.sh"};
  // Zero must be written out, as checked below, while the record above, where no exit code was
  // set, has no such key. Unset and 0 are different states.
  j.exitCode = 0;
  j.durationMs = 12;
  j.endedAt = "2026-01-02T03:04:06+08:00";
  j.logs = {"stdout: hi"};
  j.stdoutText = "hi\n";
  j.files = {ResultFile{"a.txt", "a.txt", "/o/a.txt", "txt", "text/plain; charset=utf-8", 3}};
  j.result = JobResult{true, "success", j.files, {}, 5, ""};
  auto text = EncodeJSON(ToJSON(j), 2);
  auto back = JobInfoFromJSON(json::parse(text));
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the encoded text covers the fields without naming them: one that is written but not
  // read back would be missing from the second text.
  EXPECT_EQ(EncodeJSON(ToJSON(*back), 2), text);
  EXPECT_NE(text.find("\"exitCode\": 0"), std::string::npos);
  EXPECT_NE(text.find("\"warnings\": null"), std::string::npos);

  // A wrong type must come back as an error value; an exception from the JSON library would end
  // the test here.
  auto bad = JobInfoFromJSON(json{{"id", 5}});
  EXPECT_FALSE(bad);
}

TEST(Manifest, LoadManifestReadsCommands) {
  TempDir tmp;
  packages::PackageManager pm(tmp.path());
  WriteFileOrDie(tmp.Sub("apps/demo/app.json"), R"({
    "schemaVersion": 1, "appId": "demo", "version": "1.0.0", "entry": "index.html",
    "name": "Demo", "nameI18n": {"en-US": "Demo EN"},
    "commands": {"process": {"executable": "python3", "baseArgs": ["main.py"], "workingDir": "src",
                             "allowedFlags": ["--quality"], "inputMode": "sequence"}},
    "runtime": {"requirements": [{"id": "python"}, {"id": "ffmpeg", "optional": true}]},
    "environment": {"dependencies": [{"id": "pillow", "name": "Pillow", "checkScript": "import PIL",
                                      "packages": ["pillow"]}]}
  })");
  auto m = pm.LoadManifest("demo");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, "Demo");
  EXPECT_EQ(m->nameI18n.at("en-US"), "Demo EN");
  const auto& c = m->commands.at("process");
  EXPECT_EQ(c.executable, "python3");
  EXPECT_EQ(c.baseArgs, std::vector<std::string>{"main.py"});
  EXPECT_EQ(c.workingDir, "src");
  EXPECT_EQ(c.inputMode, "sequence");
  ASSERT_EQ(m->runtimeRequirements().size(), 2u);
  EXPECT_TRUE(m->runtimeRequirements()[1].optional);
  ASSERT_TRUE(m->environment);
  EXPECT_EQ(m->environment->dependencies.at(0).packages, std::vector<std::string>{"pillow"});

  // An id that climbs out of the apps folder gets its own error, not the "not exist" of an absent
  // app below.
  EXPECT_EQ(pm.LoadManifest("../../etc").error().text(), "路径越界");
  EXPECT_TRUE(pm.LoadManifest("absent").error().IsNotExist());
  // A valid start of a manifest, left open after the comma. Each case below adds its commands and
  // the closing brace, so that the command is the part that fails.
  const std::string head = R"({"schemaVersion": 1, "appId": "demo", "name": "D", "version": "1", "entry": "i.html", )";
  WriteFileOrDie(tmp.Sub("apps/bad/app.json"), head + R"("commands": {"process": {"baseArgs": []}}})");
  EXPECT_EQ(pm.LoadManifest("bad").error().text(), "command process 缺少 executable");
  WriteFileOrDie(tmp.Sub("apps/nul/app.json"), head + R"("commands": {"p": {"executable": "x", "baseArgs": ["a\u0000b"]}}})");
  EXPECT_EQ(pm.LoadManifest("nul").error().text(), "command p 包含非法参数");
}

}  // namespace
}  // namespace quarnel::engine

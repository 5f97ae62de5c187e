// The host API that apps call, through the application object's operation table on a real
// engine: version and capability rows, runtime probes with stub tools on PATH (one shared run
// for concurrent callers), the open and folder dialogs answered by the scripted shell, jobs
// run for real, the managed-folder rule of source paths, and the diagnostics report (its JSON
// block equal to GetDiagnostics; rendered by pandoc where installed).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app/operations/host_api.h"
#include "app/support/app_fixture.h"
#include "app/support/test_shell.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::app {
namespace {

using namespace std::chrono_literals;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;

// Starts from a small valid manifest and assigns the top-level keys of `extra` over it. Nothing is
// merged below that level: an `extra` with "commands" replaces the whole default "process"
// command, so it has to bring the executable as well as its arguments.
std::string hostApiManifest(const std::string& id, const json& extra) {
  json m = {{"schemaVersion", 1}, {"appId", id},          {"name", id},
            {"version", "2.3.4"}, {"entry", "index.html"}, {"commands", {{"process", {{"executable", "/bin/true"}}}}}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m.dump();
}

// Fixture that starts the application on a real engine inside a temporary home, PATH and TMPDIR.
// SetUp does not start it: a test first writes its stub tools, installs apps or sets failEngine_,
// and then calls start(). Apps can still be installed afterwards, as runJob does.
class HostAPITest : public AppOverEngineTest {
 protected:
  void SetUp() override {
    writeCanvasStateMCPOff(base());
    ASSERT_TRUE(MkdirAll(tmp_.Sub("bin"), 0755));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("home"), 0755));
    ASSERT_TRUE(MkdirAll(tmp_.Sub("tmp"), 0700));
    record_ = tmp_.Sub("opened.txt");
    // The stub openers append their arguments to record_, one line per call, and exit with
    // success. A test can then read what was handed to the desktop, and an empty record proves
    // that nothing was. The gdbus lines carry a prefix that tells them from the other two.
    stub("gio", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");
    stub("xdg-open", "printf '%s\\n' \"$*\" >> '" + record_ + "'\n");
    stub("gdbus", "printf 'gdbus %s\\n' \"$*\" >> '" + record_ + "'\n");
  }
  void start() {
    makeApp();
    app_->startup(&shell_);
  }

  // Writes the package files straight into the apps folder, without an import, so an app needs no
  // signature or preview here.
  void installApp(const std::string& id, const json& extra = json::object()) {
    WriteFileOrDie(base() + "/apps/" + id + "/app.json", hostApiManifest(id, extra));
    WriteFileOrDie(base() + "/apps/" + id + "/index.html", "<p>app</p>");
  }

  // Returns the error text, or "(succeeded)" when there was no error. Comparing with an expected
  // message therefore fails readably on an unexpected success, and comparing for inequality with
  // "(succeeded)" accepts any error.
  std::string callError(const std::string& op, json args) {
    auto r = call(op, std::move(args));
    return r ? std::string("(succeeded)") : r.error().text();
  }

  // Reports a failed call as a non-fatal failure with the operation's name and returns null JSON,
  // so the test goes on. It judges the call alone: a job that ran and failed still comes back as a
  // record, and its status must be checked separately.
  json must(const std::string& op, json args = json::array()) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().text());
    return r ? *r : json();
  }

  // Runs a job of `app` whose script writes out.txt (and optionally fails); its record.
  json runJob(const std::string& app, const std::string& script) {
    // The manifest's command replaces the default one and runs job.sh by its relative name from
    // the package folder, so the script has to be written before JobsRun is called.
    installApp(app, {{"commands", {{"process", {{"executable", "/bin/sh"}, {"baseArgs", {"job.sh"}}}}}}});
    WriteFileOrDie(base() + "/apps/" + app + "/job.sh", script);
    return must("JobsRun", json::array({{{"appId", app}}}));
  }

  // These members take effect before SetUp runs, and tmp_ comes from the base class, so it already
  // exists when they use it. The stub folder stands first on PATH and shadows system tools of the
  // same name, while the system folders still provide what the job scripts and stubs call.
  ScopedEnv home_{"HOME", tmp_.Sub("home")};
  ScopedEnv path_{"PATH", tmp_.Sub("bin") + ":/usr/bin:/bin"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.Sub("tmp")};
  std::string record_;
  TestShell shell_;
};

TEST_F(HostAPITest, VersionAndCapabilityRows) {
  start();
  // The whole object is compared, so an added or missing field fails too. The same goes for the
  // other literal comparisons in these tests.
  EXPECT_EQ(must("GetHostVersion"), (json{{"hostVersion", "1.8.2"}, {"apiVersion", "2026-07"}, {"platform", "linux"}}))
      << "the host version is the program's";
  json caps = must("GetCapabilities");
  EXPECT_EQ(caps["platform"], "linux");
  const std::vector<std::string> ids = {
      "ai.bridge",         "browser.form.prefill", "browser.mdac",      "data.bridge", "diagnostics.export",
      "file.choose",       "file.chooseDirectory", "file.export",       "file.open",   "file.reveal",
      "file.staging",      "job.logs",             "job.run",           "locale.sync", "notification.bridge",
      "phone.bridge",      "runtime.discovery",    "runtime.require",   "runtime.web"};
  // A fatal check, since the loop below indexes the rows by position. The ids are in alphabetical
  // order, so a new capability belongs at its sorted place in this list.
  ASSERT_EQ(caps["capabilities"].size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const json& row = caps["capabilities"][i];
    EXPECT_EQ(row["id"], ids[i]);
    EXPECT_EQ(row["version"], "1.0");
    // An enabled row must leave "reason" out altogether. Disabled rows are not checked here, since
    // which ones are disabled can depend on the machine; the ones that matter are looked up by id
    // below.
    if (row["enabled"].get<bool>()) {
      EXPECT_FALSE(row.contains("reason")) << ids[i];
    }
  }
  // Finds a row by id and gives null JSON when there is none, so a missing row fails the check
  // that uses it.
  auto row = [&](const std::string& id) {
    for (const json& r : caps["capabilities"]) {
      if (r["id"] == id) return r;
    }
    return json();
  };
  // A fresh engine: the AI bridge is on without a key, the notification bridge on, the
  // phone bridge off.
  EXPECT_EQ(row("ai.bridge")["reason"], "AI Bridge not configured");
  EXPECT_TRUE(row("notification.bridge")["enabled"].get<bool>());
  EXPECT_EQ(row("phone.bridge")["reason"], "Phone Bridge disabled");
  EXPECT_TRUE(row("runtime.web")["enabled"].get<bool>());
  EXPECT_TRUE(row("job.run")["enabled"].get<bool>());

  // The id is trimmed before the lookup. A disabled capability and an unknown one both answer
  // false and not an error, so a caller needs no separate handling for a misspelt id.
  EXPECT_EQ(must("HasCapability", json::array({"  file.open "})), true);
  EXPECT_EQ(must("HasCapability", json::array({"ai.bridge"})), false);
  EXPECT_EQ(must("HasCapability", json::array({"no.such"})), false);
}

TEST_F(HostAPITest, OperationsWithoutAnEngineAnswerItsError) {
  // Has to be set before start(), which makes the app. Startup itself still goes through; the
  // engine's error appears when an operation needs the engine.
  failEngine_ = true;
  start();
  for (const char* op : {"GetHostVersion", "GetCapabilities", "GetRuntimeStatus"}) {
    EXPECT_EQ(callError(op, json::array()), "engine exploded") << op;
  }
  // Called with a non-empty id, because a blank one has an error of its own that could hide the
  // engine's.
  EXPECT_EQ(callError("GetDiagnostics", json::array({"x"})), "engine exploded");
}

TEST_F(HostAPITest, RuntimeRowsFollowTheToolsFound) {
  // Node prints its version with a "v"; npm is missing at first (only the test's tools on PATH).
  stub("node", "echo v22.19.0\n");
  // Replaces the fixture's PATH with the stub folder alone, so an npm installed on the machine
  // cannot make the runtime complete.
  ScopedEnv onlyStubs{"PATH", tmp_.Sub("bin")};
  start();
  json status = must("GetRuntimeStatus");
  // Rows are read by position below: 0 is the base runtime, 2 node and 3 video. The fatal size
  // check keeps those indexes in range.
  ASSERT_EQ(status["runtimes"].size(), 4u);
  EXPECT_EQ(status["runtimes"][0], (json{{"id", "base-runtime"}, {"ok", true}, {"version", "1.8.2"},
                                         {"env", {{"HOST_API_VERSION", "2026-07"}}}}));
  const json& node = status["runtimes"][2];
  EXPECT_EQ(node["id"], "node-runtime");
  // Finding node is not enough for this row to be ok, since npm is missing. The version and the
  // path of what was found are still reported, so a user can see which half is there.
  EXPECT_FALSE(node["ok"].get<bool>());
  // The stub printed "v22.19.0"; the leading "v" is dropped.
  EXPECT_EQ(node["version"], "22.19.0");
  EXPECT_EQ(node["paths"]["node"], tmp_.Sub("bin/node"));
  ASSERT_TRUE(node.contains("error"));
  // Takes the id with surrounding blanks and repeats the status row's error as its message, so
  // both operations explain the same gap in the same words.
  json required = must("RequireRuntime", json::array({" node-runtime "}));
  EXPECT_EQ(required["id"], "node-runtime");
  EXPECT_FALSE(required["ok"].get<bool>());
  EXPECT_EQ(required["message"], node["error"]);

  // The app is not restarted: the next status call must look at PATH again and notice the new
  // tool.
  stub("npm", "echo 10.0.0\n");
  json again = must("GetRuntimeStatus");
  EXPECT_TRUE(again["runtimes"][2]["ok"].get<bool>()) << again["runtimes"][2].dump();
  EXPECT_EQ(again["runtimes"][2]["paths"]["npm"], tmp_.Sub("bin/npm"));
  EXPECT_FALSE(again["runtimes"][2].contains("error"));

  // An unknown id is a successful call with ok false, not an operation error, and its runtime row
  // has an empty id.
  EXPECT_EQ(must("RequireRuntime", json::array({"ruby"})),
            (json{{"id", "ruby"}, {"ok", false}, {"runtime", {{"id", ""}, {"ok", false}}}, {"message", "未知运行时"}}));
  // The video runtime is not installed in a fresh home.
  EXPECT_FALSE(again["runtimes"][3]["ok"].get<bool>());
  EXPECT_FALSE(again["runtimes"][3]["error"].get<std::string>().empty());
}

TEST_F(HostAPITest, ConcurrentRuntimeStatusCallsShareOneRunOfTheProbes) {
  // node counts its runs and waits for the release file: the first caller's run is held while
  // the others arrive.
  const std::string runs = tmp_.Sub("node-runs"), release = tmp_.Sub("release");
  // The run is logged before the wait, so a held probe already counts. The loop polls for the
  // release file, which keeps the first run open for as long as the test needs.
  stub("node", fmt::format("echo run >> '{}'\nwhile [ ! -e '{}' ]; do sleep 0.05; done\necho v20.1.0\n", runs, release));
  stub("npm", "echo 10\n");
  start();
  // Each caller gets a thread of its own through std::launch::async; a deferred call would not
  // start until get() and could never join the run in progress.
  std::vector<std::future<Result<json>>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return call("GetRuntimeStatus"); }));
  // One caller starts the run and the other seven join it, hence the wait for 7 joins. Releasing
  // earlier could let the run end before the last callers arrive, and they would start a second
  // one. The deadline keeps a missing join from hanging the test; the check after the loop reports
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (app_->runtimeProbeJoins() < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app_->runtimeProbeJoins(), 7);
  // The file stays in place, so the later status call finds it at once and its probe does not
  // block.
  WriteFileOrDie(release, "go");
  for (auto& c : calls) {
    auto r = c.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["runtimes"][2]["version"], "20.1.0");
  }
  // Nothing is cached: the next call probes again, as often as one run does; the eight
  // callers together ran the probes just as often.
  const std::string together = ReadFileOrEmpty(runs);
  ASSERT_TRUE(call("GetRuntimeStatus"));
  const std::string after = ReadFileOrEmpty(runs);
  // Fails if the later call started no probe at all, which is what a cached answer would look
  // like.
  ASSERT_GT(after.size(), together.size());
  // Each start of node adds the 4 bytes "run" and a newline. If one run starts node once, the
  // eight callers leave 4 bytes and the next call makes it 8: the difference 4 equals the first 4.
  // Had each caller probed for itself, there would be 32 bytes and then 36, and 4 would not equal
  // 32.
  EXPECT_EQ(after.size() - together.size(), together.size()) << "one run of the probes for the eight callers";
}

TEST_F(HostAPITest, FileFiltersFromAcceptLists) {
  struct Case {
    std::vector<std::string> accept;
    std::string patterns;  // "" for no filter
  };
  const Case cases[] = {
      {{" .PDF ", "image/*", ".png"}, "*.pdf;*.png;*.jpg;*.jpeg;*.gif;*.webp;*.bmp;*.tif;*.tiff"},
      {{"application/json", "text/csv", "text/plain"}, "*.json;*.csv;*.txt;*.md"},
      {{"video/mp4", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto filters = fileFiltersFromAccept(c.accept);
    // No usable pattern must give an empty filter list and not a filter with an empty pattern.
    if (c.patterns.empty()) {
      EXPECT_TRUE(filters.empty());
      continue;
    }
    // All patterns are joined with semicolons into a single filter, so the dialog offers them
    // together and not as separate choices.
    ASSERT_EQ(filters.size(), 1u);
    EXPECT_EQ(filters[0].displayName, "Accepted Files");
    EXPECT_EQ(filters[0].pattern, c.patterns);
  }
}

TEST_F(HostAPITest, ChooseFileTitlesFiltersAndStaging) {
  // The manifest's title and filter are the app's defaults for its dialogs; the calls below
  // override one or the other.
  installApp("com.example.dialog", {{"fileDialog", {{"title", "挑一张"}, {"filters", {{{"displayName", "A"}, {"pattern", "*.a"}}}}}}});
  start();
  const std::string picked = tmp_.Sub("home/pick.txt");
  WriteFileOrDie(picked, "hello");
  // The scripted shell hands out one answer per dialog in this order, and an empty string is a
  // cancelled dialog. Four dialogs follow, so there are four answers.
  shell_.answers = {picked, std::string(), std::string(), std::string()};
  // The app id is trimmed, and the request's accept list takes the place of the manifest's filter:
  // *.txt is asked for, not *.a. The title is not in the request, so the manifest's stays.
  json staged = must("ChooseFile", json::array({{{"appId", " com.example.dialog "}, {"accept", {".TXT"}}}}));
  EXPECT_EQ(staged["appId"], "com.example.dialog");
  EXPECT_EQ(must("GetStagedFile", json::array({staged["id"]}))["id"], staged["id"]);
  // Cancelled: null, no error.
  EXPECT_TRUE(must("ChooseFile", json::array({{{"appId", "com.example.dialog"}, {"title", " 自己的 "}}})).is_null());
  EXPECT_TRUE(must("ChooseFile", json::array({json::object()})).is_null());
  // A cancelled multiple choice is an empty array, where the single choice above gives null.
  EXPECT_EQ(must("ChooseFiles", json::array({json::object()})), json::array());
  {
    // The shell's record is read under its mutex, in a block of its own so that the lock is
    // released before the next operation runs.
    std::lock_guard lock(shell_.mu);
    ASSERT_EQ(shell_.asked.size(), 4u);
    EXPECT_EQ(shell_.asked[0].options.title, "挑一张");
    ASSERT_EQ(shell_.asked[0].options.filters.size(), 1u);
    EXPECT_EQ(shell_.asked[0].options.filters[0].pattern, "*.txt");
    // The second request has a title, which is trimmed and wins over the manifest's, but no accept
    // list, so the manifest's *.a filter applies.
    EXPECT_EQ(shell_.asked[1].options.title, "自己的");
    EXPECT_EQ(shell_.asked[1].options.filters[0].pattern, "*.a");
    // Neither request nor app gives a title here, so the host's default is used.
    EXPECT_EQ(shell_.asked[2].options.title, "选择文件");
  }
  EXPECT_EQ(must("RemoveStagedFile", json::array({staged["id"]})), true);
  // Any error will do: what matters is that the id no longer resolves once the file has been
  // removed.
  EXPECT_NE(callError("GetStagedFile", json::array({staged["id"]})), "(succeeded)");
}

TEST_F(HostAPITest, ChosenDirectoriesAndExports) {
  start();
  const std::string folder = tmp_.Sub("home/exports/new");  // does not exist yet
  shell_.answers = {folder};
  const std::string appId = "com.example.job";
  // A title of blanks counts as none, so the default title is expected below. The returned id
  // belongs to this appId, which the exports further down rely on.
  json dir = must("ChooseDirectory", json::array({{{"title", "  "}, {"appId", appId}}}));
  EXPECT_TRUE(std::regex_match(dir["id"].get<std::string>(), std::regex("^dir-[0-9a-f]{32}$"))) << dir.dump();
  EXPECT_EQ(dir["path"], folder);
  EXPECT_EQ(dir["name"], "new");
  EXPECT_TRUE(dir["writable"].get<bool>());
  EXPECT_TRUE(dirExists(folder)) << "choosing a folder creates it";
  {
    std::lock_guard lock(shell_.mu);
    EXPECT_EQ(shell_.asked.back().options.title, "选择目录");
  }

  // The script puts its file into the output folder and names it in the result JSON by a reference
  // relative to that folder. That list is where an export finds its default file when the request
  // gives only a job id.
  json job = runJob("com.example.job", "printf 'result' > \"$QUARNEL_OUTPUT_DIR/out.txt\"\n"
                                       "printf '{\"status\":\"success\",\"files\":[{\"fileRef\":\"out.txt\"}]}' > \"$QUARNEL_RESULT_JSON\"\n");
  // Fatal, because everything after this exports or opens that job's result file.
  ASSERT_EQ(job["status"], "completed") << job.dump();
  const std::string jobId = job["id"];
  EXPECT_EQ(must("JobsGet", json::array({jobId}))["id"], jobId);
  EXPECT_EQ(must("JobsList", json::array({{{"appId", "com.example.job"}}})).size(), 1u);
  EXPECT_EQ(must("GetJobLogs", json::array({jobId}))["jobId"], jobId);

  // The job's first result file, under a suggested name whose folder part is dropped.
  json exported = must("ExportFile", json::array({{{"appId", appId}, {"jobId", jobId}, {"suggestedName", "sub/renamed.txt"},
                                                   {"targetDirectoryId", dir["id"]}}}));
  // "sub/renamed.txt" is cut to "renamed.txt" and lands directly in the chosen folder. The size is
  // the 6 bytes of "result". The name is still free there, so no save dialog is needed.
  EXPECT_EQ(exported, (json{{"ok", true}, {"outputPath", folder + "/renamed.txt"}, {"name", "renamed.txt"}, {"size", 6}}));
  EXPECT_EQ(ReadFileOrEmpty(folder + "/renamed.txt"), "result");

  // A source path inside the job's output passes; one in the chosen folder too.
  const std::string out = job["outputDir"];
  EXPECT_EQ(must("ExportFile", json::array({{{"appId", appId}, {"sourcePath", out + "/out.txt"}, {"targetDirectoryId", dir["id"]}}}))["name"],
            "out.txt");
  // Without a target folder each export opens the save dialog, so the next two exports take one
  // answer each: the first saves, the second cancels.
  shell_.answers = {tmp_.Sub("home/saved.txt"), std::string()};
  EXPECT_EQ(must("ExportFile", json::array({{{"appId", appId}, {"sourcePath", folder + "/renamed.txt"}}}))["outputPath"], tmp_.Sub("home/saved.txt"));
  EXPECT_EQ(must("ExportFile", json::array({{{"appId", appId}, {"jobId", jobId}}})), (json{{"ok", false}})) << "save dialog cancelled";
  {
    std::lock_guard lock(shell_.mu);
    EXPECT_EQ(shell_.asked.back().options.title, "导出文件");
    // With no suggested name, the dialog proposes the name of the job's result file.
    EXPECT_EQ(shell_.asked.back().options.defaultFilename, "out.txt");
  }

  // A name already in the chosen folder is not replaced without the save dialog's question:
  // the dialog opens there, and cancelled, the file stays as it was.
  shell_.answers = {std::string()};
  EXPECT_EQ(must("ExportFile", json::array({{{"appId", appId}, {"jobId", jobId}, {"suggestedName", "renamed.txt"},
                                              {"targetDirectoryId", dir["id"]}}})),
            (json{{"ok", false}}));
  EXPECT_EQ(ReadFileOrEmpty(folder + "/renamed.txt"), "result");
  {
    std::lock_guard lock(shell_.mu);
    // The dialog starts in the folder that was asked for with the same name filled in, so the user
    // decides about replacing the file.
    EXPECT_EQ(shell_.asked.back().options.defaultDirectory, folder);
    EXPECT_EQ(shell_.asked.back().options.defaultFilename, "renamed.txt");
  }
  // A link at the destination is never followed, neither in a chosen folder nor after the
  // dialog: the file it points at keeps its bytes.
  WriteFileOrDie(tmp_.Sub("home/precious.txt"), "precious");
  ASSERT_EQ(::symlink(tmp_.Sub("home/precious.txt").c_str(), (folder + "/linked.txt").c_str()), 0);
  // The link occupies the suggested name, so the dialog opens, and the answer picks the same link
  // again. That takes the export through both places where the destination could be a link.
  shell_.answers = {folder + "/linked.txt"};
  EXPECT_EQ(callError("ExportFile", json::array({{{"appId", appId}, {"jobId", jobId}, {"suggestedName", "linked.txt"},
                                                   {"targetDirectoryId", dir["id"]}}})),
            "导出目标是链接，未写入: linked.txt");
  EXPECT_EQ(ReadFileOrEmpty(tmp_.Sub("home/precious.txt")), "precious");
  // Another app cannot write into this app's folder by its id.
  installApp("com.example.other");
  const std::string otherFile =
      must("FilesStage", json::array({{{"appId", "com.example.other"}, {"name", "o.txt"}, {"dataBase64", "bw=="}}})).value("path", "");
  // The source is the other app's own staged file and would pass, so the refusal has to come from
  // the folder id. The error is the one for an id that does not exist, so an app learns nothing
  // about another app's folders.
  EXPECT_EQ(callError("ExportFile", json::array({{{"appId", "com.example.other"}, {"sourcePath", otherFile},
                                                   {"targetDirectoryId", dir["id"]}}})),
            "未找到已授权目录: " + dir["id"].get<std::string>());
  EXPECT_FALSE(fileExists(folder + "/o.txt"));

  // Opening hands the file URL to the system opener; an opener that fails is reported,
  // naming the file by its path within its folder.
  EXPECT_EQ(must("OpenFile", json::array({{{"appId", appId}, {"jobId", jobId}}})), true);
  // The search covers the whole record, so it does not matter which of the stub openers ran.
  EXPECT_NE(ReadFileOrEmpty(record_).find("file://" + out + "/out.txt"), std::string::npos) << ReadFileOrEmpty(record_);
  // Both openers have to fail, otherwise a fallback from one to the other would turn the call into
  // a success.
  stub("gio", "exit 4\n");
  stub("xdg-open", "exit 4\n");
  const std::string openError = callError("OpenFile", json::array({{{"appId", appId}, {"jobId", jobId}}}));
  EXPECT_EQ(openError, "打开文件失败: out.txt");
  // Revealing a file may also go through gdbus, so that stub has to fail as well before an error
  // can be expected.
  stub("gdbus", "exit 4\n");
  EXPECT_EQ(callError("RevealFile", json::array({{{"appId", appId}, {"jobId", jobId}}})), "显示文件失败: out.txt");
}

TEST_F(HostAPITest, ManagedFileRefusals) {
  start();
  // The job writes a.txt but lists no result files, so the cases below have to name their file
  // through fileRef or sourcePath.
  json job = runJob("com.example.job", "printf x > \"$QUARNEL_OUTPUT_DIR/a.txt\"\n"
                                       "printf '{\"status\":\"success\",\"files\":[]}' > \"$QUARNEL_RESULT_JSON\"\n");
  const std::string jobId = job["id"];
  // A file of the user, of another store or reached through a link in a managed folder.
  WriteFileOrDie(tmp_.Sub("home/.ssh/id_rsa"), "secret");
  WriteFileOrDie(base() + "/app_data/other/private.json", "{}");
  WriteFileOrDie(base() + "/web_runtime/permissions/x.json", "{}");
  // The path lies in the job's own output folder, so its text alone looks acceptable; only
  // resolving the link shows that it leads to the user's key file.
  const std::string link = std::string(job["outputDir"]) + "/escape.txt";
  json otherJob = runJob("com.example.other", "printf y > \"$QUARNEL_OUTPUT_DIR/b.txt\"\n");
  const std::string otherStaged =
      must("FilesStage", json::array({{{"appId", "com.example.other"}, {"name", "o.txt"}, {"dataBase64", "bw=="}}})).value("path", "");
  const std::string ownStaged =
      must("FilesStage", json::array({{{"appId", "com.example.job"}, {"name", "m.txt"}, {"dataBase64", "bQ=="}}})).value("path", "");
  // A staged record without a path would give an empty string here, and the case meant for another
  // app's file would quietly test something else.
  ASSERT_FALSE(otherStaged.empty());
  ASSERT_EQ(::symlink(tmp_.Sub("home/.ssh/id_rsa").c_str(), link.c_str()), 0);
  struct Case {
    json input;
    std::string error;
  };
  // In the sixth case both the reference and the folder id are bad, and the folder's error is
  // expected: the folder is looked up before the link is opened for copying. The seventh has
  // neither a job nor a path, which is an error of its own and not a refusal.
  const Case cases[] = {
      {{{"sourcePath", tmp_.Sub("home/.ssh/id_rsa")}}, kPathOutsideManaged},
      {{{"sourcePath", base() + "/app_data/other/private.json"}}, kPathOutsideManaged},
      {{{"sourcePath", base() + "/web_runtime/permissions/x.json"}}, kPathOutsideManaged},
      {{{"sourcePath", link}}, kPathOutsideManaged},
      {{{"jobId", jobId}, {"fileRef", "../../../home/.ssh/id_rsa"}}, kPathOutsideManaged},
      {{{"jobId", jobId}, {"fileRef", "escape.txt"}, {"targetDirectoryId", "dir-x"}}, "未找到已授权目录: dir-x"},
      {json::object(), "缺少 jobId 或 sourcePath"},
      // Another app's files: its staged file, its package folder, its job and its job's output.
      {{{"sourcePath", otherStaged}}, kPathOutsideManaged},
      {{{"sourcePath", base() + "/apps/com.example.other/app.json"}}, kPathOutsideManaged},
      {{{"jobId", otherJob["id"]}}, kPathOutsideManaged},
      {{{"sourcePath", std::string(otherJob["outputDir"]) + "/b.txt"}}, kPathOutsideManaged},
  };
  for (const auto& c : cases) {
    json input = c.input;
    // Every case runs as the app that owns jobId, so a refusal comes from the file named and not
    // from a missing owner.
    input["appId"] = "com.example.job";
    EXPECT_EQ(callError("ExportFile", json::array({input})), c.error) << input.dump();
  }
  // Without an app, or with one that is not a plain id, nothing is anyone's own.
  for (const json& app : {json(""), json("../apps"), json(nullptr)}) {
    // The job exists and belongs to a real app, yet an empty, malformed or null app id gets the
    // same refusal as a foreign file.
    EXPECT_EQ(callError("ExportFile", json::array({{{"appId", app}, {"jobId", jobId}}})), kPathOutsideManaged) << app.dump();
  }
  // Its own staged file and package file pass (the save dialog cancelled: nothing written).
  shell_.answers = {std::string(), std::string()};
  // {"ok": false} means that the dialog was reached and cancelled. A refused path would have given
  // an error, so this shows that the path check passed.
  EXPECT_EQ(must("ExportFile", json::array({{{"appId", "com.example.job"}, {"sourcePath", ownStaged}}})), (json{{"ok", false}}));
  EXPECT_EQ(must("ExportFile", json::array({{{"appId", "com.example.job"}, {"sourcePath", base() + "/apps/com.example.job/job.sh"}}})),
            (json{{"ok", false}}));
  // A link inside the job's output that leads out is refused when the copy opens it.
  shell_.answers = {tmp_.Sub("home/chosen")};
  // Unlike the made-up "dir-x" above, this folder is really granted to the app, so the export gets
  // as far as opening the source.
  json dir = must("ChooseDirectory", json::array({{{"appId", "com.example.job"}}}));
  EXPECT_EQ(callError("ExportFile", json::array({{{"appId", "com.example.job"}, {"jobId", jobId}, {"fileRef", "escape.txt"}, {"targetDirectoryId", dir["id"]}}})),
            kPathOutsideManaged);
  // The refusal must not leave an empty or partial file behind in the user's folder.
  EXPECT_FALSE(fileExists(tmp_.Sub("home/chosen/escape.txt")));
  // A job without result files and no reference.
  json empty = runJob("com.example.empty", "exit 0\n");
  EXPECT_EQ(callError("ExportFile", json::array({{{"appId", "com.example.empty"}, {"jobId", empty["id"]}}})), "任务没有可导出的结果文件") << empty.dump();
  EXPECT_EQ(callError("RevealFile", json::array({{{"appId", "com.example.job"}, {"sourcePath", tmp_.Sub("home/.ssh/id_rsa")}}})), kPathOutsideManaged);
  EXPECT_EQ(callError("OpenFile", json::array({{{"appId", "com.example.job"}, {"sourcePath", tmp_.Sub("home/.ssh/id_rsa")}}})), kPathOutsideManaged);
  EXPECT_EQ(callError("OpenFile", json::array({{{"appId", "com.example.job"}, {"sourcePath", otherStaged}}})), kPathOutsideManaged);
  // ReadFileOrEmpty also gives "" for a file that was never made, which is the case when no stub
  // opener ran. The refusals therefore come before any opener is started.
  EXPECT_EQ(ReadFileOrEmpty(record_), "") << "nothing was handed to the system";
}

TEST_F(HostAPITest, DiagnosticsReportsAndExports) {
  installApp("com.example.diag", {{"permissions", {"web.files.write", "clipboard"}},
                                  {"commands", {{"process", {{"executable", "/bin/sh"}, {"baseArgs", {"job.sh"}}}}}}});
  // One line on stderr and a non-zero exit give a failed job whose error text is known; the report
  // must show it.
  WriteFileOrDie(base() + "/apps/com.example.diag/job.sh", "echo boom >&2\nexit 3\n");
  installApp("com.example.bare");
  start();
  // A job that exits with 3 is still a successful call; the failure is in the record's status.
  auto failed = call("JobsRun", json::array({{{"appId", "com.example.diag"}}}));
  ASSERT_TRUE(failed) << failed.error().text();
  ASSERT_EQ((*failed)["status"], "failed");

  json d = must("GetDiagnostics", json::array({" com.example.diag "}));
  EXPECT_EQ(d["app"]["appId"], "com.example.diag");
  EXPECT_EQ(d["app"]["version"], "2.3.4");
  EXPECT_TRUE(d["app"]["installed"].get<bool>());
  EXPECT_EQ(d["host"], (json{{"version", "1.8.2"}, {"apiVersion", "2026-07"}, {"platform", "linux"}}));
  // The manifest names web.files.write first, but the rows come back ordered by id, so clipboard
  // leads.
  EXPECT_EQ(d["permissions"], (json{{{"id", "clipboard"}, {"granted", true}}, {{"id", "web.files.write"}, {"granted", true}}}));
  ASSERT_EQ(d["recentJobs"].size(), 1u);
  // The same failed job appears in both lists: as the app's one job and as its one error.
  ASSERT_EQ(d["recentErrors"].size(), 1u);
  // The script's stderr without its trailing newline.
  EXPECT_EQ(d["recentErrors"][0]["stack"], "boom");
  EXPECT_EQ(callError("GetDiagnostics", json::array({"  "})), "appId 不能为空");

  const std::string md = renderDiagnosticsMarkdown(d);
  // Only the beginning is compared, up to the dash of the first error entry; the entry's own text
  // is left open.
  EXPECT_TRUE(HasPrefix(md, "# Quarnel Diagnostics\n\n- App: com.example.diag\n- Version: 2.3.4\n- Host: 1.8.2\n"
                            "- API: 2026-07\n- Platform: linux\n- Recent jobs: 1\n- Recent errors: 1\n\n"
                            "## Permissions\n\n- clipboard: true\n- web.files.write: true\n\n## Recent Errors\n\n- "))
      << md;
  EXPECT_NE(renderDiagnosticsMarkdown(must("GetDiagnostics", json::array({"com.example.bare"}))).find("## Permissions\n\n- None\n"),
            std::string::npos);

  // Exported as Markdown, as JSON (any case of the extension), or not at all.
  shell_.answers = {tmp_.Sub("home/out/report.md"), tmp_.Sub("home/report.JSON"), std::string()};
  // The folder home/out does not exist yet, so the export has to create it before writing.
  json written = must("ExportDiagnostics", json::array({"com.example.diag"}));
  EXPECT_EQ(written["outputPath"], tmp_.Sub("home/out/report.md"));
  {
    std::lock_guard lock(shell_.mu);
    EXPECT_EQ(shell_.asked.back().options.defaultFilename, "com.example.diag-diagnostics.md");
    EXPECT_EQ(shell_.asked.back().options.title, "导出诊断信息");
    ASSERT_EQ(shell_.asked.back().options.filters.size(), 2u);
  }
  const std::string report = ReadFileOrEmpty(tmp_.Sub("home/out/report.md"));
  // The opening marker is 8 characters long, so the JSON starts at open + 8 and has close - open -
  // 8 characters. With open at 100 and close at 150 it starts at 108 and is 42 long, ending just
  // before the closing fence. The last fence is searched for from the end, so text inside the
  // block cannot cut it short.
  const size_t open = report.find("~~~json\n"), close = report.rfind("\n~~~");
  ASSERT_NE(open, std::string::npos);
  json block = json::parse(report.substr(open + 8, close - open - 8));
  // A second call gives the data to compare with. The three parts are compared one by one and not
  // the whole report.
  json fresh = must("GetDiagnostics", json::array({"com.example.diag"}));
  EXPECT_EQ(block["app"], fresh["app"]);
  EXPECT_EQ(block["recentJobs"], fresh["recentJobs"]);
  EXPECT_EQ(block["permissions"], fresh["permissions"]);
  // pandoc renders the report, its JSON block as code.
  if (LookPath("pandoc")) {
    auto html = RunShell("pandoc -f gfm -t html '" + tmp_.Sub("home/out/report.md") + "'");
    ASSERT_TRUE(html.ok()) << html.output;
    EXPECT_NE(html.output.find("<h1"), std::string::npos);
    EXPECT_NE(html.output.find("<code"), std::string::npos);
  } else if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") {
    // A missing pandoc fails the test only where CI is "true"; elsewhere the rendering check is
    // left out.
    ADD_FAILURE() << "pandoc is not installed (run scripts/setup.sh)";
  }
  // Takes the second answer. The upper-case extension still selects JSON, so the whole file parses
  // without any Markdown around it.
  written = must("ExportDiagnostics", json::array({"com.example.diag"}));
  EXPECT_EQ(json::parse(ReadFileOrEmpty(tmp_.Sub("home/report.JSON")))["app"]["appId"], "com.example.diag");
  // The last answer is empty: a cancelled export is a normal result with ok false, not an error.
  EXPECT_EQ(must("ExportDiagnostics", json::array({"com.example.diag"})), (json{{"ok", false}}));
}

}  // namespace
}  // namespace quarnel::app

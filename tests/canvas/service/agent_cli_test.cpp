// The command-line tool link on real files: its status for every kind of entry at the
// install path, the source path rule, installing into a temporary folder, the administrator
// step through a fake runner as an unprivileged user, and the installed link running the
// built tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "canvas/canvas_service.h"
#include "canvas/tools/tool_operations.h"
#include "canvas_tools/agent_cli.h"
#include "testlib/recording_sink.h"
#include "testlib/test_support.h"

namespace quarnel::canvas {
namespace {

namespace fs = std::filesystem;
using canvas_tools::canvasAgentCLISettings;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

constexpr const char* kOccupied = "/usr/local/bin/quarnel 已被其他文件占用";

// A runner standing in for pkexec: records its arguments (NUL-separated) and exits as
// FAKE_RUNNER_MODE says; in mode "run" it makes the folder writable for its owner, as the
// administrator could, and runs what it was given.
constexpr const char* kFakeRunner = R"(#!/bin/sh
printf '%s\0' "$@" > "$FAKE_RUNNER_RECORD"
case "$FAKE_RUNNER_MODE" in
  cancel) exit 126 ;;
  fail) printf x; exit 127 ;;
  run) chmod u+w "$5" && exec "$@" ;;
esac
exit 1
)";

std::string shellQuote(const std::string& s) { return canvas_tools::canvasAgentCLIShellQuote(s); }

class AgentCLITest : public ::testing::Test {
 protected:
  AgentCLITest() {
    // Readable and searchable by the unprivileged user of the administrator tests.
    ::chmod(dir.path().c_str(), 0755);
    tool = dir.Sub("app/quarnel-cli");
    EXPECT_TRUE(MkdirAll(dir.Sub("app"), 0755));
    WriteFileOrDie(tool, "#!/bin/sh\necho tool\n");
    ::chmod(tool.c_str(), 0755);
    settings.installPath = dir.Sub("bin/quarnel");
    settings.runner = dir.Sub("runner.sh");
    WriteFileOrDie(settings.runner, kFakeRunner);
    ::chmod(settings.runner.c_str(), 0755);
    record = dir.Sub("record/args");
    EXPECT_TRUE(MkdirAll(dir.Sub("record"), 0777));
    ::chmod(dir.Sub("record").c_str(), 0777);
  }
  canvas_tools::CanvasAgentCLIStatus status() { return canvas_tools::canvasAgentCLIStatus(settings); }

  TempDir dir;
  std::string tool;
  std::string record;
  canvasAgentCLISettings settings;
  ScopedEnv cliPath{"QUARNEL_CLI_PATH", std::nullopt};
};

TEST_F(AgentCLITest, StatusAndInstallByEntryAtTheInstallPath) {
  ScopedEnv source("QUARNEL_CLI_PATH", tool);
  ScopedEnv runnerRecord("FAKE_RUNNER_RECORD", record);
  ASSERT_TRUE(MkdirAll(dir.Sub("bin"), 0755));
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    bool installed;
    std::string reason;
    std::string installError;  // "" installs (or finds it installed) without error
  } cases[] = {
      {"link to the tool", [&](const std::string& p) { fs::create_symlink(tool, p); }, true, "", ""},
      {"relative link to the tool", [&](const std::string& p) { fs::create_symlink("../app/quarnel-cli", p); }, true,
       "", ""},
      {"regular copy", [&](const std::string& p) { fs::copy_file(tool, p); }, false, kOccupied, kOccupied},
      {"folder", [&](const std::string& p) { fs::create_directory(p); }, false, "", kOccupied},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(dir.Sub("nowhere"), p); }, false, "", kOccupied},
      {"nothing", [](const std::string&) {}, false, "", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(settings.installPath);
    fs::remove(record);
    c.make(settings.installPath);
    auto st = status();
    EXPECT_TRUE(st.supported);
    EXPECT_EQ(st.installed, c.installed) << c.what;
    EXPECT_EQ(st.reason, c.reason) << c.what;
    EXPECT_EQ(st.sourcePath, tool);
    EXPECT_EQ(st.installPath, settings.installPath);
    const bool existedBefore = fs::symlink_status(settings.installPath).type() != fs::file_type::not_found;
    auto installed = canvas_tools::installCanvasAgentCLI(settings);
    if (c.installError.empty()) {
      EXPECT_TRUE(installed.error) << c.what << ": " << installed.error.error().text();
      EXPECT_TRUE(installed.status.installed) << c.what;
      EXPECT_EQ(fs::read_symlink(settings.installPath), c.what == "relative link to the tool" ? "../app/quarnel-cli" : tool);
    } else {
      ASSERT_FALSE(installed.error) << c.what;
      EXPECT_EQ(installed.error.error().text(), c.installError) << c.what;
      // Nothing at the install path is replaced.
      EXPECT_TRUE(existedBefore);
      EXPECT_EQ(fs::exists(fs::symlink_status(settings.installPath)), true) << c.what;
    }
    // Neither an installed link nor an occupied path asks the administrator.
    EXPECT_FALSE(fs::exists(record)) << c.what;
  }

  // A source that is missing or not executable is reported; the link is still made.
  fs::remove_all(settings.installPath);
  ::chmod(tool.c_str(), 0644);
  EXPECT_EQ(status().reason, "应用包中未找到可执行的 quarnel CLI");
  auto made = canvas_tools::installCanvasAgentCLI(settings);
  EXPECT_TRUE(made.error);
  EXPECT_FALSE(made.status.installed);
  EXPECT_EQ(made.status.reason, "应用包中未找到可执行的 quarnel CLI");
  EXPECT_EQ(fs::read_symlink(settings.installPath), tool);
}

TEST_F(AgentCLITest, SourcePathRule) {
  {
    ScopedEnv relative("QUARNEL_CLI_PATH", "  some/dir/../quarnel-cli ");
    auto p = canvas_tools::canvasAgentCLISourcePath();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, path::Join({fs::current_path().string(), "some/quarnel-cli"}));
  }
  ScopedEnv blank("QUARNEL_CLI_PATH", "   ");
  auto p = canvas_tools::canvasAgentCLISourcePath();
  ASSERT_TRUE(p);
  auto self = ProcessExecutable(static_cast<int>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(*p, path::Join({path::Dir(path::EvalSymlinks(*self).value_or(*self)), "quarnel-cli"}));
}

TEST_F(AgentCLITest, AdministratorStepAsAnUnprivilegedUser) {
  const bool root = ::geteuid() == 0;
  if (root) REQUIRE_COMPONENT(std::string(::access("/usr/bin/setpriv", X_OK) == 0 ? "" : "setpriv is not installed"));
  // The probe runs as nobody when we are root, else as ourselves; copies lie where it can read.
  const std::string probe = dir.Sub("agent_cli_probe");
  fs::copy_file(QUARNEL_AGENT_CLI_PROBE, probe);
  ::chmod(probe.c_str(), 0755);
  // A source path holding both quote characters arrives intact.
  const std::string quoted = dir.Sub("app/it's \"quoted\"");
  fs::copy_file(tool, quoted);
  ::chmod(quoted.c_str(), 0755);
  const std::string folder = dir.Sub("locked");
  struct Case {
    std::string mode;
    std::string error;  // "" installs
  } cases[] = {
      {"cancel", "创建 CLI 入口失败: 已取消 CLI 管理员授权"},
      {"fail", "创建 CLI 入口失败: 管理员授权安装 CLI 失败: x"},
      {"run", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    ASSERT_TRUE(MkdirAll(folder, 0755));
    if (root) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    ::chmod(folder.c_str(), 0555);
    fs::remove(record);
    const std::string install = folder + "/quarnel";
    const std::string line = fmt::format(
        "{}env QUARNEL_CLI_PATH={} FAKE_RUNNER_RECORD={} FAKE_RUNNER_MODE={} {} {} {}",
        root ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "", shellQuote(quoted), shellQuote(record),
        c.mode, shellQuote(probe), shellQuote(install), shellQuote(settings.runner));
    auto run = RunShell(line);
    ASSERT_TRUE(run.ok()) << c.mode << ": " << run.output;
    const json out = json::parse(run.output);
    EXPECT_EQ(out["error"], c.error) << c.mode;
    EXPECT_EQ(out["status"]["installed"], c.error.empty()) << c.mode;
    // The runner got the fixed script and the paths as separate arguments.
    const std::string args = ReadFileOrEmpty(record);
    const std::string want = std::string("/bin/sh\0-c\0", 11) + canvas_tools::kCanvasAgentCLIInstallScript +
                             std::string("\0quarnel-cli-install\0", 21) + folder + std::string("\0", 1) + quoted +
                             std::string("\0", 1) + install + std::string("\0", 1);
    EXPECT_EQ(args, want) << c.mode;
    if (c.error.empty()) {
      EXPECT_EQ(fs::read_symlink(install), quoted);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(install))) << c.mode;
    }
  }
  ::chmod(folder.c_str(), 0755);
  // No runner at all.
  canvasAgentCLISettings missing = settings;
  missing.runner = dir.Sub("no-runner");
  auto st = canvas_tools::installCanvasAgentCLIWithAdministratorPrivileges(missing.runner, tool, folder + "/q");
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().text(), "找不到管理员授权组件 pkexec: ")) << st.error().text();
}

TEST_F(AgentCLITest, ServiceInstallsTheBuiltToolThatThenRuns) {
  TempDir base;
  auto made = NewCanvasService(base.Sub("base"), nullptr);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  auto service = std::move(*made);
  ScopedEnv source("QUARNEL_CLI_PATH", QUARNEL_CLI_PROGRAM);
  canvas_tools::setCanvasAgentCLISettings(settings);
  EXPECT_FALSE(canvasToolOperations::AgentCLIStatus(*service).installed);
  auto installed = canvasToolOperations::InstallAgentCLI(*service);
  ASSERT_TRUE(installed.error) << installed.error.error().text();
  EXPECT_TRUE(installed.status.installed);
  EXPECT_TRUE(canvasToolOperations::AgentCLIStatus(*service).installed);
  TempDir emptyHome;
  auto run = RunShell(fmt::format("env HOME={} PATH={}:/usr/bin:/bin quarnel agent status --json",
                                  shellQuote(emptyHome.path()), shellQuote(dir.Sub("bin"))));
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_NE(run.output.find("\"QUARNEL_NOT_RUNNING\""), std::string::npos) << run.output;
  canvas_tools::setCanvasAgentCLISettings({});
  (void)service->Close();
}

}  // namespace
}  // namespace quarnel::canvas

/*
 * Checks how a Python interpreter is chosen, probed and cached, and how a managed virtual
 * environment is built, recorded and found again. Most cases run against shell scripts that answer
 * the probe with fixed JSON, so results do not hang on the host's Python; the last test builds a
 * real environment. The probe cache and its clock outlive a single test, so the fixture resets
 * them around each one and points the runtime root at a fresh temporary folder. Expected error
 * texts are compared literally, so rewording a message in the runtime code breaks these tests.
 */
#include "runtimes/python_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/host_platform.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "testlib/https_fixture.h"
#include "runtimes/runtime_fakes.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ProbeCount;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteExecutable;
using quarnel::testing::WriteFakePython;
using quarnel::testing::WriteFileOrDie;

class PythonEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { InvalidatePythonCache(); }
  // The cache test installs a pointer to a clock on its own stack. Dropping it here also covers a
  // failed ASSERT, which returns from the test body early; otherwise the next probe would use a
  // dead object.
  void TearDown() override {
    SetPythonProbeClock(nullptr);
    InvalidatePythonCache();
  }

  // Lists folder names in whatever order the filesystem gives, so compare sizes or single entries,
  // not sequences.
  std::vector<std::string> EnvironmentFolders() const {
    std::vector<std::string> out;
    // With an error code the iterator becomes the end iterator when the directory does not exist,
    // so "never created" and "empty" both give an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(managedPythonEnvironmentsDir(), ec)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Must stay above rootEnv_: members are built in declaration order and rootEnv_ reads this path.
  // Destruction runs in reverse, so the variable goes before the folder does.
  TempDir root_;
  ScopedEnv rootEnv_{"QUARNEL_RUNTIME_ROOT", root_.path()};
};

TEST_F(PythonEnvTest, PipInstallArgs) {
  TempDir venv;
  // A pyvenv.cfg one level above bin is what makes this stub count as a virtual environment; the
  // stub itself is never asked.
  WriteFileOrDie(venv.Sub("pyvenv.cfg"), "home = /usr/bin\n");
  WriteExecutable(venv.Sub("bin/python"), "#!/bin/sh\n");
  const std::vector<std::string> base = {"-m", "pip", "--isolated", "install",
                                         "--disable-pip-version-check", "--no-input"};
  struct Row {
    std::string interpreter;
    std::vector<std::string> requirements;
    std::vector<std::string> tail;
  };
  // Outside an environment the tail starts with --user; inside it holds the requirements alone, so
  // an empty list leaves exactly the six base arguments.
  const Row rows[] = {
      {"/usr/local/bin/python3", {"rich"}, {"--user", "rich"}},
      {"/usr/bin/python3", {"Pillow>=10", "typer[all]"}, {"--user", "Pillow>=10", "typer[all]"}},
      {venv.Sub("bin/python"), {"rich"}, {"rich"}},
      {venv.Sub("bin/python"), {}, {}},
  };
  for (const auto& r : rows) {
    auto want = base;
    want.insert(want.end(), r.tail.begin(), r.tail.end());
    EXPECT_EQ(PipInstallArgs(r.requirements, r.interpreter), want) << r.interpreter;
    EXPECT_TRUE(PipBuildPrerequisites(r.requirements, r.interpreter).empty());
  }
  EXPECT_FALSE(HasBundledPython());
  EXPECT_FALSE(IsBundledPython("/usr/bin/python3"));
}

TEST_F(PythonEnvTest, SmallRules) {
  // Trimming comes before the duplicate check: " a " is kept as "a", which then drops the later
  // "a". First appearances set the order.
  EXPECT_EQ(uniqueNonEmptyStrings({" a ", "", "b", "a", "  ", "c", "b"}),
            (std::vector<std::string>{"a", "b", "c"}));
  TempDir d;
  WriteExecutable(d.Sub("QNApp-Build/bin/python3"), "#!/bin/sh\n");
  fs::create_symlink(d.Sub("QNApp-Build/bin/python3"), d.Sub("linked-python"));
  WriteExecutable(d.Sub("other/bin/python3"), "#!/bin/sh\n");
  EXPECT_TRUE(isQNAppCompilerPython(d.Sub("QNApp-Build/bin/python3")));
  // This path does not exist, so the folder name alone decides, ignoring case. The qnapp-builder
  // case below shows that a mere prefix of a folder name is not enough.
  EXPECT_TRUE(isQNAppCompilerPython("/x/qnapp-build/python"));
  EXPECT_TRUE(isQNAppCompilerPython(d.Sub("linked-python")));  // through its link
  EXPECT_FALSE(isQNAppCompilerPython(d.Sub("other/bin/python3")));
  EXPECT_FALSE(isQNAppCompilerPython("/x/qnapp-builder/python"));
}

TEST_F(PythonEnvTest, InterpreterPreferenceAndProbeCache) {
  TempDir d;
  const std::string plain = d.Sub("a/python3"), ready = d.Sub("b/python3"),
                    plain2 = d.Sub("c/python3"), broken = d.Sub("e/python3"),
                    builder = d.Sub("QNApp-Build/python3");
  WriteFakePython(plain, false);
  WriteFakePython(ready, true);
  WriteFakePython(plain2, false);
  // Marked ready on purpose: if it were not skipped it would beat plain2 in the third row. The
  // zero probe count further down shows it is rejected without being run.
  WriteFakePython(builder, true);
  // Exits with status 0 but prints no JSON, so the failure lies in reading the answer, not in
  // starting the program.
  WriteExecutable(broken, "#!/bin/sh\necho not json\n");
  fs::create_directories(d.Sub("dir-python"));

  struct Row {
    std::vector<std::string> candidates;
    std::string want;  // "" = the error
  };
  const Row rows[] = {
      // The first interpreter that has the base packages wins over an earlier plain one.
      {{plain, ready}, ready},
      // None ready: the first that probed.
      {{broken, plain, plain2}, plain},
      // The build toolchain's interpreter, folders, missing paths and blanks are skipped.
      {{builder, d.Sub("dir-python"), d.Sub("missing"), " ", plain2}, plain2},
      {{broken, d.Sub("missing")}, ""},
  };
  for (const auto& r : rows) {
    auto got = preferReadyPython(r.candidates);
    if (r.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "未找到可用的 Python 运行时");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, r.want);
    }
  }
  EXPECT_EQ(ProbeCount(builder), 0);

  // Successful probes are cached for 30 seconds; failures never are.
  auto broken1 = probePythonEnvironment(broken);
  ASSERT_FALSE(broken1);
  EXPECT_EQ(broken1.error().text(), "无法检测 Python 运行环境: " + broken);
  // The table above has already probed the ready interpreter. The cache is cleared after the clock
  // is swapped so that no entry carries a time from the real clock, and the counts below are
  // relative to a baseline for the same reason.
  FakeClock clock(SystemClock().Now());
  SetPythonProbeClock(&clock);
  InvalidatePythonCache();
  int before = ProbeCount(ready);
  auto env = probePythonEnvironment(ready);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->baseReady);
  EXPECT_EQ(env->executable, ready);
  EXPECT_EQ(env->version, "3.11.2");
  // At 29 s the cached answer serves, so the count stays at before + 1. Two more seconds make 31,
  // past the limit, and the script runs again. The final invalidation forces a third run with no
  // time passing.
  clock.Advance(std::chrono::seconds(29));
  ASSERT_TRUE(probePythonEnvironment(ready));
  EXPECT_EQ(ProbeCount(ready), before + 1);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(probePythonEnvironment(ready));
  EXPECT_EQ(ProbeCount(ready), before + 2);
  InvalidatePythonCache();
  ASSERT_TRUE(probePythonEnvironment(ready));
  EXPECT_EQ(ProbeCount(ready), before + 3);
}

TEST_F(PythonEnvTest, PlatformSearchKeepsAVirtualEnvironmentsOwnPath) {
  TempDir d;
  const std::string real = d.Sub("opt/python3");
  WriteFakePython(real, true);
  // This file is the only thing that sets the two links apart: both lead to the same interpreter,
  // but resolving the one in venv/bin would lose the environment and its packages.
  WriteFileOrDie(d.Sub("venv/pyvenv.cfg"), "home = " + d.Sub("opt") + "\n");
  fs::create_directories(d.Sub("venv/bin"));
  fs::create_symlink(real, d.Sub("venv/bin/python3"));
  fs::create_symlink(real, d.Sub("alias-python3"));
  // Written without the chmod that WriteExecutable adds, so it exists but cannot be run.
  WriteFileOrDie(d.Sub("noexec/python3"), "#!/bin/sh\n");

  EXPECT_EQ(directLinuxPython({d.Sub("venv/bin/python3")}).value_or(""), d.Sub("venv/bin/python3"));
  // Outside an environment a link is followed to the interpreter itself.
  EXPECT_EQ(directLinuxPython({d.Sub("alias-python3")}).value_or(""), real);
  auto none = directLinuxPython({d.Sub("noexec/python3"), d.Sub("missing")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "未找到可直接运行的 Python，请安装或修复 Quarnel 基础运行环境");

  // PATH comes first; /usr/bin/python3 is an ordinary candidate here.
  ScopedEnv path("PATH", d.Sub("venv/bin"));
  EXPECT_EQ(FindPython().value_or(""), d.Sub("venv/bin/python3"));
  auto places = fixedPythonPlaces();
  EXPECT_EQ(places.front(), "/usr/local/bin/python3");
  EXPECT_EQ(places.back(), "/usr/bin/python3");
}

TEST_F(PythonEnvTest, ManagedEnvironmentRecordMustPointInsideEnvironments) {
  // The folder has to exist before fs::canonical can resolve it, and the last row needs env-x to
  // pass the location check and fail later, on its missing interpreter.
  fs::create_directories(managedPythonEnvironmentsDir() + "/env-x/bin");
  const std::string envs = fs::canonical(managedPythonEnvironmentsDir()).string();
  struct Row {
    std::string prefix, want;
  };
  // The environments folder itself is refused, as only something below it is valid. The "/../x"
  // row begins with the right text yet leaves the folder once normalised, so a plain prefix
  // comparison would let it through.
  const Row rows[] = {
      {envs, "无效的 Quarnel Python 环境目录"},
      {root_.Sub("elsewhere"), "无效的 Quarnel Python 环境目录"},
      {envs + "/../x", "无效的 Quarnel Python 环境目录"},
      {"", "无效的 Quarnel Python 环境目录"},
      {envs + "/env-x", "Quarnel Python 运行环境不可用"},
  };
  for (const auto& r : rows) {
    ordered_json j = pythonEnvironment{"/x/python", "3.11.2", r.prefix, "/usr", false};
    ASSERT_TRUE(WriteFileAtomic(managedPythonActivePath(), EncodeJSON(j, 2), 0600));
    auto got = findManagedPython();
    ASSERT_FALSE(got) << r.prefix;
    EXPECT_EQ(got.error().text(), r.want) << r.prefix;
  }

  // An interpreter that does not probe as that environment needs repair.
  WriteFakePython(envs + "/env-x/bin/python", false, "/usr");
  auto got = findManagedPython();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Quarnel Python 运行环境需要修复");
}

TEST_F(PythonEnvTest, FailedPreparationLeavesNothingBehind) {
  TempDir bin;
  ScopedEnv path("PATH", bin.path());
  // A base interpreter (ready, so it is the one chosen) whose venv step fails, and one whose
  // venv step "succeeds" without making an interpreter.
  struct Row {
    std::string venvScript;
    std::string wantPrefix;
  };
  const Row rows[] = {
      {"echo 'Error: ensurepip is not available' >&2; exit 1",
       "创建 Quarnel Python 环境失败: exit status 1: Error: ensurepip is not available"},
      {"exit 0", "新建的 Quarnel Python 环境检测失败: prefix=, expected="},
  };
  for (const auto& r : rows) {
    // Both rows write their script to the same path, so an answer cached for the first must not
    // stand for the second.
    InvalidatePythonCache();
    // Only a call whose first argument is -m reaches the venv step, and both variants exit there.
    // Other calls fall through to the JSON, so the base interpreter still probes well.
    WriteExecutable(bin.Sub("python3"),
                    "#!/bin/sh\n"
                    "if [ \"$1\" = -m ]; then " + r.venvScript + "; fi\n"
                    "echo '{\"executable\": \"/fake/python3\", \"version\": \"3.11.2\", "
                    "\"prefix\": \"/fake\", \"basePrefix\": \"/fake\", \"baseReady\": true}'\n");
    std::vector<std::string> progress;
    auto got = PreparePythonPackageEnvironment(
        CancelToken(), [&](const std::string&, const std::string& line) { progress.push_back(line); });
    ASSERT_FALSE(got);
    // rfind with position 0 is a starts-with test; the rest of the message is left open. In the
    // second row the reported prefix is empty because there was no interpreter to probe.
    EXPECT_EQ(got.error().text().rfind(r.wantPrefix, 0), 0u) << got.error().text();
    EXPECT_TRUE(EnvironmentFolders().empty());
    EXPECT_FALSE(fs::exists(managedPythonActivePath()));
    EXPECT_EQ(progress, (std::vector<std::string>{
                            "[Info] 为现有 Python 准备 Quarnel 专用依赖环境：" + bin.Sub("python3")}));
  }
}

TEST_F(PythonEnvTest, PreparesARealVirtualEnvironment) {
  const std::string python = testing::FindOnPath("python3");
  if (python.empty()) {
    // A missing interpreter may skip the test on a developer's machine, but under CI that would
    // silently drop the only end-to-end check.
    if (testing::UnderCI()) FAIL() << "python3 is required under CI";
    GTEST_SKIP() << "python3 is not installed";
  }
  auto interpreter = PreparePythonPackageEnvironment(CancelToken());
  ASSERT_TRUE(interpreter) << interpreter.error().text();
  auto folders = EnvironmentFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].rfind("env-", 0), 0u);
  const std::string envDir = fs::canonical(managedPythonEnvironmentsDir()).string() + "/" + folders[0];
  EXPECT_EQ(*interpreter, envDir + "/bin/python");
  EXPECT_TRUE(isPythonVenv(*interpreter));

  // active.json describes the environment: its own prefix over a different base.
  auto active = ReadJSONFile(managedPythonActivePath());
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_EQ(path::Clean((*active)["prefix"].get<std::string>()), envDir);
  // Python itself tells a virtual environment by these two differing; equal values would mean the
  // base interpreter was recorded.
  EXPECT_NE((*active)["basePrefix"].get<std::string>(), (*active)["prefix"].get<std::string>());
  EXPECT_FALSE((*active)["executable"].get<std::string>().empty());
  EXPECT_EQ((*active)["version"].get<std::string>().rfind("3.", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(managedPythonActivePath().c_str(), &st), 0);
  // The mask removes the file-type bits, leaving the permissions: owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The managed interpreter is now the one found; a second preparation creates nothing.
  EXPECT_EQ(FindPython().value_or(""), *interpreter);
  auto again = PreparePythonPackageEnvironment(CancelToken());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *interpreter);
  EXPECT_EQ(EnvironmentFolders().size(), 1u);
  EXPECT_EQ(PipInstallArgs({"rich"}, *again).back(), "rich");
  // Six base arguments plus one requirement make 7; a stray --user would make 8.
  EXPECT_EQ(PipInstallArgs({"rich"}, *again).size(), 7u);  // no --user inside the environment
}

}  // namespace
}  // namespace quarnel::runtimes

// The backend's command line, environment and policy, from fixture packages on disk.
#include "webapps/web/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/host_platform.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/test_support.h"

namespace quarnel::webapps::web {
namespace {

namespace fs = std::filesystem;

// A package with a server script, a data folder, a temporary folder and two granted folders;
// HOME and the managed runtime root point into the test folder.
class WebCommandTest : public ::testing::Test {
 protected:
  // Only bundle_ is built on the canonical form of the temporary folder, because the tests compare
  // it with paths that come back with symbolic links resolved. The server script has to exist on
  // disk, since the adapter refuses an entry it cannot find in the package.
  void SetUp() override {
    bundle_ = fs::canonical(tmp_.path()).string() + "/bundle";
    data_ = tmp_.Sub("base/app_data/com.example.notes");
    temp_ = tmp_.Sub("base/tmp/web/i1");
    notes_ = tmp_.Sub("grants/notes");
    refs_ = tmp_.Sub("grants/refs");
    for (const auto& d : {bundle_ + "/srv", bundle_ + "/lib", data_, temp_, notes_, refs_}) fs::create_directories(d);
    quarnel::testing::WriteFileOrDie(bundle_ + "/srv/server.py", "print('hi')\n");
    // The overrides go into env_ so that they outlive SetUp and hold for the whole test body. Of
    // the last four, from LC_ALL to SystemDrive, the exact environment test expects no entry at
    // all, whether the value here is empty or absent.
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("HOME", tmp_.Sub("home")));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("QUARNEL_RUNTIME_ROOT", tmp_.Sub("home/runtimes")));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("PATH", "/usr/bin:/bin"));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("LANG", "C.UTF-8"));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("LC_ALL", std::nullopt));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("SystemRoot", ""));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("WINDIR", std::nullopt));
    env_.push_back(std::make_unique<quarnel::testing::ScopedEnv>("SystemDrive", std::nullopt));
    manifest_.schemaVersion = 1;
    manifest_.appId = "com.example.notes";
    // Both levels are optional, so they must be filled before the first call of web(), which
    // dereferences them unchecked.
    manifest_.runtime.emplace();
    manifest_.runtime->web.emplace();
    web().executable = "python3";
    web().workingDir = "srv";
    packages::WebDataDirectorySpec notes, refs, later;
    notes.id = "notes";
    notes.access = "read-write";
    refs.id = "refs";
    refs.access = "read";
    later.id = "later";
    later.access = "read-write";
    later.optional = true;
    web().dataDirectories = {notes, refs, later};
    // "later" is deliberately left out of the granted directories. Being optional, it must not
    // fail the preparation; it gets no rule in the policy and no QUARNEL_DATA_ variable.
    profile_.directories = {{"notes", notes_}, {"refs", refs_}};
  }

  // Returns a reference into manifest_, so a test edits the manifest in place and its next
  // prepare() sees the change.
  packages::WebRuntimeSpec& web() { return *manifest_.runtime->web; }

  // Each call prepares the command anew from the present manifest_, so one test can change a field
  // and call again. The port and origin are the literals the tests expect back in QUARNEL_PORT,
  // QUARNEL_ORIGIN and the policy.
  Result<PreparedWebCommand> prepare() {
    return prepareWebCommand(bundle_, data_, temp_, 41234, "http://127.0.0.1:45678", manifest_, profile_);
  }

  // Declared first and so destroyed last: the overrides in env_ end before the folder they point
  // into goes away.
  quarnel::testing::TempDir tmp_;
  std::string bundle_, data_, temp_, notes_, refs_;
  std::vector<std::unique_ptr<quarnel::testing::ScopedEnv>> env_;
  packages::Manifest manifest_;
  WebPermissionProfile profile_;
};

TEST_F(WebCommandTest, EnvironmentIsExactlyTheBackendsOwn) {
  // Relative to the package root and not to the working folder: with workingDir "srv" the expected
  // entry is still bundle_ + "/lib".
  web().pythonPath = {"lib"};
  auto cmd = prepare();
  ASSERT_TRUE(cmd) << cmd.error().text();
  // Taken from the result, because where python3 is found depends on the machine.
  const std::string exeDir = path::Dir(cmd->executable);
  const std::set<std::string> want = {
      "PATH=" + exeDir + ":" + bundle_ + "/bin:/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin",
      "HOME=" + data_ + "/home",
      "USERPROFILE=" + data_ + "/home",
      "TMPDIR=" + temp_,
      "TMP=" + temp_,
      "TEMP=" + temp_,
      "XDG_CACHE_HOME=" + data_ + "/cache",
      "XDG_DATA_HOME=" + data_,
      "PYTHONUNBUFFERED=1",
      "PYTHONDONTWRITEBYTECODE=1",
      "PYTHONNOUSERSITE=1",
      "LANG=C.UTF-8",
      "QUARNEL_HOST=127.0.0.1",
      "QUARNEL_PORT=41234",
      "QUARNEL_APP_DIR=" + bundle_,
      "QUARNEL_APP_DATA_DIR=" + data_,
      "QUARNEL_TEMP_DIR=" + temp_,
      "QUARNEL_ORIGIN=http://127.0.0.1:45678",
      "QUARNEL_DATA_NOTES=" + notes_,
      "QUARNEL_DATA_REFS=" + refs_,
      "PYTHONPATH=" + bundle_ + "/lib",
  };
  EXPECT_EQ(std::set<std::string>(cmd->env.begin(), cmd->env.end()), want);
  // A set hides repeats. If PATH were listed twice the comparison above would still pass, but the
  // vector would hold 22 entries against the 21 wanted.
  EXPECT_EQ(cmd->env.size(), want.size());
  // The fixed head comes first, in its order; PYTHONPATH last.
  EXPECT_TRUE(HasPrefix(cmd->env[0], "PATH="));
  EXPECT_TRUE(HasPrefix(cmd->env[1], "HOME="));
  EXPECT_TRUE(HasPrefix(cmd->env.back(), "PYTHONPATH="));

  // The policy: the optional directory nobody granted adds no rule.
  const auto& p = cmd->policy;
  EXPECT_EQ(p.bundle, bundle_);
  EXPECT_EQ(p.cwd, bundle_ + "/srv");
  // The access string picks the list: "read-write" puts notes here, "read" puts refs in readOnly.
  EXPECT_EQ(p.readWrite, std::vector<std::string>{notes_});
  EXPECT_EQ(p.readOnly, std::vector<std::string>{refs_});
  EXPECT_EQ(p.port, 41234);
  // No network value was set in the manifest, so internet access is off by default; only the
  // assignment below turns it on.
  EXPECT_FALSE(p.internet);
  web().network = "internet";
  EXPECT_TRUE(prepare()->policy.internet);
}

// Both $NAME and ${NAME} expand, and a bare name ends at the first character that cannot belong to
// it, such as the slash in "$QUARNEL_DATA_NOTES/db". A dollar sign at the end or before a slash
// stays as it is, and "${}" becomes nothing. HOME and PATH are refused even though the backend's
// environment contains them.
TEST_F(WebCommandTest, ArgumentExpansion) {
  struct Case {
    std::string arg;
    std::string want;  // the expansion, or the error
    bool ok;
  } cases[] = {
      {"--port=${QUARNEL_PORT}", "--port=41234", true},
      {"$QUARNEL_DATA_NOTES/db", notes_ + "/db", true},
      {"$QUARNEL_HOST:$QUARNEL_PORT", "127.0.0.1:41234", true},
      {"cost$", "cost$", true},
      {"a$/b", "a$/b", true},
      {"x${}y", "xy", true},
      {"$HOME", "runtime.web.args 引用了未知变量: HOME", false},
      {"${PATH}", "runtime.web.args 引用了未知变量: PATH", false},
      {"$1", "runtime.web.args 引用了未知变量: 1", false},
      {"$-", "runtime.web.args 引用了未知变量: -", false},
      {"${QUARNEL_DATA_LATER}", "runtime.web.args 引用了未知变量: QUARNEL_DATA_LATER", false},
  };
  for (const auto& c : cases) {
    web().args = {c.arg};
    auto cmd = prepare();
    if (c.ok) {
      ASSERT_TRUE(cmd) << c.arg << ": " << cmd.error().text();
      // The last argument is compared because Python's own "-S" stands before it.
      EXPECT_EQ(cmd->args.back(), c.want) << c.arg;
    } else {
      ASSERT_FALSE(cmd) << c.arg;
      EXPECT_EQ(cmd.error().text(), c.want) << c.arg;
    }
  }
}

TEST_F(WebCommandTest, PythonWithTheAdapter) {
  web().pythonAdapter = "http-server";
  web().args = {"server.py", "--debug"};
  auto cmd = prepare();
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_TRUE(HasPrefix(path::Base(cmd->executable), "python")) << cmd->executable;
  const std::string adapter = temp_ + "/http-server-adapter.py";
  // The entry "server.py" is resolved against the working folder to an absolute path and handed to
  // the adapter script; the arguments after it pass through unchanged.
  EXPECT_EQ(cmd->args, (std::vector<std::string>{"-S", adapter, bundle_ + "/srv/server.py", "--debug"}));
  struct stat st {};
  ASSERT_EQ(::stat(adapter.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the adapter is readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without the adapter Python still gets -S first; node gets nothing.
  web().pythonAdapter.clear();
  EXPECT_EQ(prepare()->args, (std::vector<std::string>{"-S", "server.py", "--debug"}));
  web().executable = "node";
  auto node = prepare();
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(node->args, (std::vector<std::string>{"server.py", "--debug"}));
}

TEST_F(WebCommandTest, ExecutableAndEntryFailures) {
  // The link made next needs an existing target, so that it resolves to a real folder outside the
  // package and does not dangle.
  fs::create_directories(tmp_.Sub("home"));
  fs::create_symlink(tmp_.Sub("home"), bundle_ + "/srv/away");
  quarnel::testing::WriteFileOrDie(tmp_.Sub("outside.py"), "print(1)\n");
  fs::create_symlink(tmp_.Sub("outside.py"), bundle_ + "/srv/linked.py");
  const std::string kAdapter = "http-server 适配器需要 Python 可执行文件及脚本路径作为第一个参数";
  // A missing entry and one linked out of the package give the same message. The executable
  // "srv/linked.py" contains a slash and is looked up from the package root, whereas the entry
  // "linked.py" is looked up from the working folder.
  struct Case {
    std::string name;
    std::string executable, adapter, workingDir;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"option first", "python3", "http-server", "srv", {"-m", "server"}, kAdapter},
      {"no entry", "python3", "http-server", "srv", {}, kAdapter},
      {"not python", "node", "http-server", "srv", {"server.py"}, kAdapter},
      {"entry linked outside", "python3", "http-server", "srv", {"linked.py"}, "http-server 入口必须位于应用包内"},
      {"entry missing", "python3", "http-server", "srv", {"missing.py"}, "http-server 入口必须位于应用包内"},
      {"working folder out by link", "python3", "", "srv/away", {}, "Web 应用路径通过符号链接跳出了应用包"},
      {"package executable out by link", "srv/linked.py", "", "srv", {}, "Web 应用路径通过符号链接跳出了应用包"},
      {"blank runtime name", " ", "", "srv", {}, "可执行文件不能为空"},
  };
  // All four fields are assigned for every row, so nothing carries over from the row before.
  for (const auto& c : cases) {
    web().executable = c.executable;
    web().pythonAdapter = c.adapter;
    web().workingDir = c.workingDir;
    web().args = c.args;
    auto cmd = prepare();
    ASSERT_FALSE(cmd) << c.name;
    EXPECT_EQ(cmd.error().text(), c.want) << c.name;
  }
  // No native target for this machine.
  web().executable.clear();
  web().nativeTargets = {{"darwin", "amd64", "bin/server"}};
  EXPECT_EQ(prepare().error().text(), "应用没有 linux/" + HostArch() + " 的原生产物");
}

TEST_F(WebCommandTest, ManagedNpmRunsAsNodeWithItsScript) {
  // A managed Node folder laid out as the distribution is (files, not links out of it).
  const std::string current = tmp_.Sub("home/runtimes/node/current");
  fs::create_directories(current + "/bin");
  fs::create_directories(current + "/lib/node_modules/npm/bin");
  quarnel::testing::WriteFileOrDie(current + "/bin/node", "#!/bin/sh\n");
  quarnel::testing::WriteFileOrDie(current + "/lib/node_modules/npm/bin/npm-cli.js", "#!/usr/bin/env node\n");
  // The stubs get execute permission, as the real node and npm script have.
  fs::permissions(current + "/bin/node", fs::perms::owner_all);
  fs::permissions(current + "/lib/node_modules/npm/bin/npm-cli.js", fs::perms::owner_all);
  // A relative link target is resolved from the folder that holds the link, so from bin the
  // "../lib" reaches current/lib.
  fs::create_symlink("../lib/node_modules/npm/bin/npm-cli.js", current + "/bin/npm");
  web().executable = "npm";
  web().args = {"start"};
  auto cmd = prepare();
  ASSERT_TRUE(cmd) << cmd.error().text();
  const std::string real = fs::canonical(current).string();
  // The npm link leads to a script, so the command becomes the node from the same managed folder,
  // with the resolved script as first argument and "start" after it.
  EXPECT_EQ(cmd->executable, real + "/bin/node");
  EXPECT_EQ(cmd->args, (std::vector<std::string>{real + "/lib/node_modules/npm/bin/npm-cli.js", "start"}));
  // The colon in the prefix makes sure that the managed bin folder is a whole PATH entry of its
  // own, ahead of the others.
  EXPECT_TRUE(HasPrefix(cmd->env[0], "PATH=" + real + "/bin:")) << cmd->env[0];
}

}  // namespace
}  // namespace quarnel::webapps::web

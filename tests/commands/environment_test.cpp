/*
 * Checks how a command's surroundings are settled before it runs: its root and working directory,
 * the PATH it searches, the executable found there, its environment variables and the arguments
 * handed to a shell. Permission is passed as a number, and the tests set level 5 and below against
 * level 6: at 5 the PATH is a fixed list, while at 6 PATH and variables come from the host. Many
 * refusals are read back through commandRuntimeErrorFrom, which yields a record with a code, a
 * message and a retry flag. Host variables are set through ScopedEnv and files are made under a
 * TempDir.
 */
#include "commands/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "commands/runtime_error.h"
#include "runtimes/runtime_root.h"
#include "testlib/test_support.h"

namespace quarnel::commands {
namespace {

// The 0755 mode is what separates these files from the plain ones the lookup test writes as not
// executable.
void writeExecutable(const std::string& path) {
  testing::WriteFileOrDie(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
}

// Gives an empty string when the error carries no runtime record, so a comparison fails in the
// ordinary way instead of reading an empty optional.
std::string codeOf(const Error& e) {
  auto rec = commandRuntimeErrorFrom(e);
  return rec ? rec->Code : "";
}

// Spaces and letter case are dropped first, then an empty name or a dot falls back to canvas. An
// unknown name is not refused here; it comes back in lower case.
TEST(CommandEnvironment, RootAliases) {
  EXPECT_EQ(normalizeCommandRootAlias("  Canvas "), "canvas");
  EXPECT_EQ(normalizeCommandRootAlias("."), "canvas");
  EXPECT_EQ(normalizeCommandRootAlias(""), "canvas");
  EXPECT_EQ(normalizeCommandRootAlias("HOST"), "host");
  EXPECT_EQ(normalizeCommandRootAlias("HOME"), "home");
  EXPECT_EQ(normalizeCommandRootAlias("Other"), "other");
}

TEST(CommandEnvironment, WorkingDirectories) {
  testing::TempDir tmp;
  testing::TempDir outside;
  const std::string root = tmp.Sub("root");
  std::filesystem::create_directories(root + "/src");
  std::filesystem::create_directories(root + "/lib");
  testing::WriteFileOrDie(root + "/file.txt", "x");
  // The link sits inside the root but points to a second temporary folder, so only following the
  // link reveals that the path leaves the root.
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/linked").c_str()), 0);

  // The resolver gives two forms: shown is relative to the root, with a dot for the root itself,
  // and absolute is the full path. For example, ./src/../lib is shown as lib.
  auto ok = [&](std::string_view cwd, bool full, const std::string& shown, const std::string& abs) {
    auto d = resolveCommandDirectoryForPermission(root, cwd, full);
    ASSERT_TRUE(d) << cwd << ": " << d.error().text();
    EXPECT_EQ(d->shown, shown) << cwd;
    EXPECT_EQ(d->absolute, abs) << cwd;
  };
  ok("", false, ".", root);
  ok(" ./ ", false, ".", root);
  ok("./src/../lib", false, "lib", root + "/lib");
  ok("src/", false, "src", root + "/src");
  // Full access admits an absolute directory outside the root, and shown is then the absolute path
  // itself.
  ok("/tmp", true, "/tmp", "/tmp");

  struct Refusal {
    std::string cwd;
    bool full;
    std::string code;
    std::string message;
  };
  // Full access does not lift every limit: the cases with full set to true show that climbing out
  // with two dots and passing through the link are still refused. A leading backslash counts as
  // absolute, just like a slash. The folder linked/sub does not exist, yet the answer is the
  // symlink error and not a missing file.
  std::vector<Refusal> refusals = {
      {"../x", false, "PATH_TRAVERSAL_BLOCKED", "cwd 路径越界"},
      {"..", true, "PATH_TRAVERSAL_BLOCKED", "cwd 路径越界"},
      {"./../x", false, "PATH_TRAVERSAL_BLOCKED", "cwd 路径越界"},
      {"/tmp", false, "PATH_TRAVERSAL_BLOCKED", "cwd 必须是命令根目录内的相对目录"},
      {"\\tmp", false, "PATH_TRAVERSAL_BLOCKED", "cwd 必须是命令根目录内的相对目录"},
      {"linked", false, "SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外"},
      {"linked/sub", true, "SYMLINK_OUTSIDE_PROJECT", "符号链接指向当前 Canvas 项目之外"},
  };
  for (const auto& c : refusals) {
    auto d = resolveCommandDirectoryForPermission(root, c.cwd, c.full);
    ASSERT_FALSE(d) << c.cwd;
    auto rec = commandRuntimeErrorFrom(d.error());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Code, c.code) << c.cwd;
    EXPECT_EQ(rec->Message, c.message) << c.cwd;
    EXPECT_FALSE(rec->Retryable);
  }
  // A file in place of a directory and a missing path are separate failures. The missing one must
  // keep its not-exist quality, so callers can still test for it with IsNotExist.
  auto notDir = resolveCommandDirectoryForPermission(root, "file.txt", false);
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "cwd 不是目录");
  auto missing = resolveCommandDirectoryForPermission(root, "nope", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());

  EXPECT_TRUE(ensureDirectoryRoot(root));
  EXPECT_EQ(ensureDirectoryRoot(root + "/file.txt").error().text(), "命令根目录不是目录");
  EXPECT_TRUE(ensureDirectoryRoot(root + "/nope").error().IsNotExist());
}

TEST(CommandEnvironment, CommandPaths) {
  testing::TempDir tmp;
  // Fixes the managed runtime folder, so the expected paths below do not depend on the machine's
  // own setting.
  testing::ScopedEnv runtimeRoot(runtimes::kRuntimeRootEnv, tmp.Sub("runtimes"));
  // Entries are trimmed and cleaned before they are compared: " /a/ " becomes /a, the later /a is
  // then a duplicate and is dropped, and /b/../c becomes /c. Empty and dot entries vanish, and the
  // first occurrence sets the position.
  EXPECT_EQ(uniqueCommandRuntimePaths({" /a/ ", "", ".", "/b", "/a", "/b/../c"}), "/a:/b:/c");
  const std::string managed = tmp.Sub("runtimes") + "/node/current";
  EXPECT_EQ(commandRuntimePath("/proj"),
            "/proj/node_modules/.bin:" + managed + ":" + managed + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_EQ(commandRuntimePathForPermission("/proj", 5), commandRuntimePath("/proj"));
  {
    // At level 6 the host's PATH takes the place of the fixed system folders, behind the same
    // project and managed entries. It goes through the same cleaning, so the empty entry, the
    // repeated folder and the dot disappear.
    testing::ScopedEnv path("PATH", "/home/u/bin::/usr/bin:/home/u/bin:.");
    EXPECT_EQ(commandRuntimePathForPermission("/proj", 6),
              "/proj/node_modules/.bin:" + managed + ":" + managed + "/bin:/home/u/bin:/usr/bin");
  }
}

TEST(CommandEnvironment, ExecutableLookup) {
  testing::TempDir tmp;
  testing::ScopedEnv runtimeRoot(runtimes::kRuntimeRootEnv, tmp.Sub("runtimes"));
  const std::string root = tmp.Sub("proj");
  // The project's .bin folder comes first in the search, so this stub wins over a python3
  // installed on the system.
  writeExecutable(root + "/node_modules/.bin/python3");
  testing::WriteFileOrDie(root + "/node_modules/.bin/notexec", "x");
  writeExecutable(root + "/run.sh");
  ASSERT_EQ(::symlink((root + "/run.sh").c_str(), (root + "/node_modules/.bin/linked").c_str()), 0);

  EXPECT_EQ(*resolveCommandRuntimeExecutableForPermission(root, " python3 ", 5), root + "/node_modules/.bin/python3");
  // The answer is the link's target and not the link, so the path returned names the file that
  // will really run.
  EXPECT_EQ(*resolveCommandRuntimeExecutableForPermission(root, "linked", 5), root + "/run.sh");
  // This expects a machine where sh is a link to dash and dash resolves into /usr/bin, as on
  // Debian and Ubuntu.
  EXPECT_EQ(*resolveCommandRuntimeExecutableForPermission(root, "sh", 5), "/usr/bin/dash");
  // An absolute path is accepted although its folder is not on the PATH, and it is cleaned on the
  // way.
  EXPECT_EQ(*resolveCommandRuntimeExecutableForPermission(root, root + "/./run.sh", 5), root + "/run.sh");

  struct Refusal {
    std::string command;
    std::string message;
  };
  // All of these share one code, so the message tells them apart. A relative name with a slash or
  // backslash is refused for its form, whereas /usr/bin is absolute and passes that rule, but is a
  // directory and so counts as not found.
  std::vector<Refusal> refusals = {
      {"  ", "command 不能为空"},
      {"./run.sh", "命令必须是受控 PATH 中的可执行文件名"},
      {"bin/run", "命令必须是受控 PATH 中的可执行文件名"},
      {"a\\b", "命令必须是受控 PATH 中的可执行文件名"},
      {"/usr/bin", "未在当前执行环境 PATH 中找到命令: /usr/bin"},
      {"notexec", "未在当前执行环境 PATH 中找到命令: notexec"},
      {"no-such-tool-xyz", "未在当前执行环境 PATH 中找到命令: no-such-tool-xyz"},
  };
  for (const auto& c : refusals) {
    auto r = resolveCommandRuntimeExecutableForPermission(root, c.command, 5);
    ASSERT_FALSE(r) << c.command;
    auto rec = commandRuntimeErrorFrom(r.error());
    EXPECT_EQ(rec->Code, "COMMAND_NOT_FOUND");
    EXPECT_EQ(rec->Message, c.message);
    EXPECT_FALSE(rec->Retryable);
  }
}

TEST(CommandEnvironment, TaskEnvironmentBelowFullAccess) {
  testing::TempDir tmp;
  // Set on the host so that the exact key list below also proves that host variables do not leak
  // in below full access.
  testing::ScopedEnv secret("QUARNEL_TEST_SECRET", "s3cret");
  const std::string t = tmp.Sub("task");
  // The key is trimmed to FOO_BAR, and the pair with an empty key is skipped without an error.
  auto env = commandRuntimeEnvironmentForPermission("/proj", t, {{" FOO_BAR ", "1"}, {"", "skipped"}}, 5);
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_TRUE(std::is_sorted(env->begin(), env->end()));
  std::vector<std::string> keys;
  for (const auto& e : *env) keys.push_back(e.substr(0, e.find('=')));
  // The order is by byte value, so upper case comes before lower case and no_proxy lands after
  // XDG_CACHE_HOME. Apart from FOO_BAR, every name here is supplied by the function itself.
  EXPECT_EQ(keys, (std::vector<std::string>{"CI", "FOO_BAR", "GOCACHE", "GOMODCACHE", "HOME", "LANG", "LC_ALL",
                                            "NO_COLOR", "NO_PROXY", "PATH", "PIP_CACHE_DIR", "TEMP", "TMP", "TMPDIR",
                                            "XDG_CACHE_HOME", "no_proxy", "npm_config_cache"}));
  auto has = [&](const std::string& entry) { return std::find(env->begin(), env->end(), entry) != env->end(); };
  EXPECT_TRUE(has("FOO_BAR=1"));
  EXPECT_TRUE(has("HOME=" + t + "/home"));
  EXPECT_TRUE(has("TMPDIR=" + t + "/tmp"));
  EXPECT_TRUE(has("NO_PROXY=localhost,127.0.0.1,::1"));
  for (const char* sub : {"home", "tmp", "go-build", "go-mod", "cache", "npm", "pip"}) {
    struct stat st;
    ASSERT_EQ(::stat((t + "/" + sub).c_str(), &st), 0) << sub;
    // The mask drops the file type bits and leaves the permissions: access for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }

  // The names cover several reasons for refusal: proxy, loader and secret-like names in either
  // case, and malformed ones such as 1ABC, which starts with a digit, and A-B, which has a hyphen.
  for (const std::string key : {"HTTPS_PROXY", "my_token", "Path", "dyld_insert_libraries", "1ABC", "LD_PRELOAD",
                                "quarnel_x", "NODE_OPTIONS", "A-B", "OPENAI_API_KEY", "session_cookie"}) {
    // A new folder for each key, so a directory left by one case cannot affect the existence check
    // of the next.
    testing::TempDir fresh;
    auto refused = commandRuntimeEnvironmentForPermission("/proj", fresh.Sub("t"), {{key, "VALUE-9"}}, 1);
    ASSERT_FALSE(refused) << key;
    auto rec = commandRuntimeErrorFrom(refused.error());
    EXPECT_EQ(rec->Code, "ENV_KEY_NOT_ALLOWED");
    EXPECT_EQ(rec->Message, "环境变量不可覆盖受控键: " + key);
    // The message may name the key but must not repeat the value, which could be a secret.
    EXPECT_EQ(refused.error().text().find("VALUE-9"), std::string::npos);
    // Nothing is created for a refused environment.
    EXPECT_FALSE(std::filesystem::exists(fresh.Sub("t")));
  }
  // The key is fine here; the value is at fault. Environment entries are C strings, so a zero byte
  // would cut this one to GOOD=a.
  auto nul = commandRuntimeEnvironmentForPermission("/proj", tmp.Sub("n"), {{"GOOD", std::string("a\0b", 3)}}, 5);
  ASSERT_FALSE(nul);
  EXPECT_EQ(codeOf(nul.error()), "ENV_KEY_NOT_ALLOWED");
}

TEST(CommandEnvironment, HostEnvironmentAtFullAccess) {
  testing::TempDir tmp;
  testing::ScopedEnv secret("QUARNEL_TEST_SECRET", "s3cret");
  testing::ScopedEnv user("MY_TOKEN", "tok");
  auto env = commandRuntimeEnvironmentForPermission("/proj", tmp.Sub("t"), {{"EXTRA", "1"}}, 6);
  ASSERT_TRUE(env);
  EXPECT_TRUE(std::is_sorted(env->begin(), env->end()));
  // Without this flag the PATH check inside the loop would pass unnoticed if no PATH entry
  // existed.
  bool sawPath = false;
  for (const auto& e : *env) {
    EXPECT_FALSE(HasPrefix(e, "QUARNEL_")) << e;
    if (HasPrefix(e, "PATH=")) {
      sawPath = true;
      EXPECT_TRUE(HasPrefix(e, "PATH=/proj/node_modules/.bin:"));
    }
  }
  EXPECT_TRUE(sawPath);
  // A host variable with a secret-like name is passed on at level 6; the host variables with the
  // QUARNEL_ prefix are held back.
  EXPECT_NE(std::find(env->begin(), env->end(), "MY_TOKEN=tok"), env->end());
  EXPECT_NE(std::find(env->begin(), env->end(), "EXTRA=1"), env->end());
  EXPECT_FALSE(std::filesystem::exists(tmp.Sub("t")));

  // A PATH given by the caller is taken as it stands, without the project folder in front.
  auto replaced = commandRuntimeHostEnvironment("/proj", {{"PATH", "/only"}});
  ASSERT_TRUE(replaced);
  EXPECT_NE(std::find(replaced->begin(), replaced->end(), "PATH=/only"), replaced->end());

  // Even the host environment refuses Quarnel's own keys, with a message that differs from the one
  // for reserved keys.
  auto refused = commandRuntimeHostEnvironment("/proj", {{"QUARNEL_RUNTIME_ROOT", "/x"}});
  ASSERT_FALSE(refused);
  auto rec = commandRuntimeErrorFrom(refused.error());
  EXPECT_EQ(rec->Code, "ENV_KEY_NOT_ALLOWED");
  EXPECT_EQ(rec->Message, "环境变量不可覆盖 Quarnel 内部控制键: QUARNEL_RUNTIME_ROOT");
}

TEST(CommandEnvironment, ReservedAndInternalKeys) {
  for (const char* k : {"path", " HOME ", "npm_config_cache", "PROGRAMFILES(X86)", "PERL5OPT", "LD_LIBRARY_PATH",
                        "x_proxy", "GITHUB_TOKEN", "quarnel_a"}) {
    EXPECT_TRUE(commandEnvironmentReserved(k)) << k;
  }
  // Near misses: NODE_ENV passes although NODE_OPTIONS is refused above, and APIKEY passes
  // although OPENAI_API_KEY is not.
  for (const char* k : {"FOO", "NODE_ENV", "PYTHONUNBUFFERED", "APIKEY"}) EXPECT_FALSE(commandEnvironmentReserved(k)) << k;
  EXPECT_TRUE(commandEnvironmentInternalSecret(" quarnel_x"));
  // The internal test looks at the start of the trimmed name, so QUARNEL further along does not
  // count.
  EXPECT_FALSE(commandEnvironmentInternalSecret("MY_QUARNEL"));
}

TEST(CommandEnvironment, UserHome) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.Sub("real"));
  ASSERT_EQ(::symlink(tmp.Sub("real").c_str(), tmp.Sub("link").c_str()), 0);
  {
    // Both the link and the trailing slash must be gone from the result.
    testing::ScopedEnv home("HOME", tmp.Sub("link") + "/");
    EXPECT_EQ(*commandRuntimeCurrentUserHome(), tmp.Sub("real"));
  }
  {
    testing::WriteFileOrDie(tmp.Sub("file"), "x");
    testing::ScopedEnv home("HOME", tmp.Sub("file"));
    EXPECT_EQ(commandRuntimeCurrentUserHome().error().text(), "用户 Home 目录不是目录");
  }
}

TEST(CommandEnvironment, ShellArgumentRewrites) {
  const std::string path = "/p/node_modules/.bin:/usr/bin";
  using Args = std::vector<std::string>;
  struct Case {
    std::string exe;
    Args in;
    Args want;
  };
  // The login flag is removed, since a login shell reads profile files that may reset PATH, and
  // the wanted PATH is exported at the head of the script. Other letters in the cluster stay, so
  // -xc is kept whole. Nothing is exported when no script text follows -c, or when -e or a double
  // dash comes before it. The shell is known by its base name, ignoring case and .exe, so python3
  // keeps its arguments.
  std::vector<Case> cases = {
      {"bash", {"-lc", "npm test"}, {"-c", "export PATH='/p/node_modules/.bin:/usr/bin'; npm test"}},
      {"bash", {"-l", "-c", "npm test"}, {"-c", "export PATH='/p/node_modules/.bin:/usr/bin'; npm test"}},
      {"/bin/BASH", {"--login", "-xc", "s", "arg0"}, {"-xc", "export PATH='/p/node_modules/.bin:/usr/bin'; s", "arg0"}},
      {"zsh", {"--login", "script.sh"}, {"script.sh"}},
      {"bash", {"-e", "-c", "s"}, {"-e", "-c", "s"}},
      {"bash", {"-l"}, {}},
      {"sh", {"-c"}, {"-c"}},
      {"dash", {"--", "-c", "x"}, {"--", "-c", "x"}},
      {"python3", {"-l", "-c", "x"}, {"-l", "-c", "x"}},
      {"bash.exe", {"-lc", "x"}, {"-c", "export PATH='/p/node_modules/.bin:/usr/bin'; x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeCommandShellArgs(c.exe, c.in, path), c.want) << c.exe;
  // A single quote cannot be escaped inside single quotes, so the text closes the quotes, adds an
  // escaped quote and opens them again. Plain -c gets the export too, without any login flag.
  EXPECT_EQ(normalizeCommandShellArgs("sh", {"-c", "x"}, "/a'b"), (Args{"-c", "export PATH='/a'\\''b'; x"}));
}

}  // namespace
}  // namespace quarnel::commands

// The build toolchain's environment, command runner, interpreter probes, readiness report and
// preparation: real child processes, shell scripts standing in for interpreters that print
// canned probe answers, Debian's python3 with its headers, and a loopback package index
// (python3's http.server) holding test-made wheels of the compiler package.
#include <chrono>
#include "packages/build/build_environment.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/host_platform.h"
#include "base/process.h"
#include "base/paths.h"
#include "base/strings.h"
#include "testlib/https_fixture.h"
#include "testlib/script_server.h"
#include "testlib/test_support.h"

namespace quarnel::packages {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ReadFileOrEmpty;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using TestDir = quarnel::testing::TempDir;
using quarnel::testing::WriteFileOrDie;

// A shell line printing the text as it is.
std::string say(const std::string& text) { return "printf '%s\\n' '" + text + "'"; }

// ASSERT_EQ returns from the function it stands in, so this helper has to be void. A failed chmod
// is recorded as a test failure, but the caller carries on with a script that cannot be started.
// Without mode 0755 the kernel would refuse to run the file.
void writeScript(const std::string& file, const std::string& body) {
  WriteFileOrDie(file, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(file.c_str(), 0755), 0);
}

// An interpreter stand-in: the probe script gets `probe` (JSON), the compiler package's
// version script gets `version`.
void writeInterpreter(const std::string& file, const std::string& probe, const std::string& version = "") {
  // "$*" joins the arguments into one string, so the version script is recognised wherever its
  // name stands among them. Its pattern must come before the catch-all, because the shell takes
  // the first match. With no version given that branch exits 1, as if the compiler package could
  // not be imported.
  writeScript(file, "case \"$*\" in\n  *getNuitkaVersion*) " +
                        (version.empty() ? std::string("exit 1") : say(version)) + ";;\n  *) " + say(probe) +
                        ";;\nesac\n");
}

// The defaults describe a complete interpreter whose base is itself and which can create virtual
// environments, so a test spells out just the property it wants to break.
std::string probeJSON(const std::string& version, bool headers, const std::string& arch,
                      const std::string& executable = "/opt/py/bin/python3",
                      const std::string& base = "/opt/py/bin/python3", bool venv = true) {
  // dump() puts the object on one line and doubles the backslashes of a Windows path. say() then
  // prints it through %s, which leaves those backslashes alone, so the probe reads valid JSON. A
  // value with a single quote in it would end the shell quoting.
  return json{{"executable", executable}, {"baseExecutable", base}, {"version", version}, {"headers", headers},
              {"arch", arch}, {"venv", venv}}
      .dump();
}

// Runs one command and returns the lines it reported, with the outcome going to *status. Left out,
// `env` becomes the build environment as computed at the time of the call, so ScopedEnv overrides
// must already be in place.
std::vector<std::string> runLines(const std::string& program, const std::vector<std::string>& args, Status* status,
                                  const std::string& dir = "", std::optional<std::vector<std::string>> env = {}) {
  // The callback is handed views, so each line is copied into a string of its own before being
  // kept.
  std::vector<std::string> lines;
  *status = runQNAppBuildCommand({}, program, args, dir, env.value_or(qnappBuildEnvironment()),
                                 [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// The overrides come before the first call because the list is computed from the process's current
// variables. Lower-case "path" is a variable of its own on Linux, separate from PATH, and has to
// come through with its spelling unchanged.
TEST(QNAppBuildEnvironment, ChildrenSeeOnlyTheKeptVariables) {
  ScopedEnv lowerPath("path", "/lower");
  ScopedEnv vscmd("VSCMD_ARG_TGT_ARCH", "x64");
  ScopedEnv pythonPath("PYTHONPATH", "/evil");
  ScopedEnv pythonHome("PYTHONHOME", "/evil");
  ScopedEnv secret("QUARNEL_TOKEN", "x");
  ScopedEnv lang("LANG", "C.UTF-8");
  const auto env = qnappBuildEnvironment();
  // Guards the end() - 3 below, which would be undefined on a shorter list.
  ASSERT_GE(env.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()),
            (std::vector<std::string>{"PYTHONNOUSERSITE=1", "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"}));
  for (const char* want : {"path=/lower", "VSCMD_ARG_TGT_ARCH=x64", "LANG=C.UTF-8"}) {
    EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
  }
  // The two Python names carry their "=" so that they match exactly those variables and not
  // PYTHONNOUSERSITE, which must be present. QUARNEL_ has none and so covers the whole family,
  // QUARNEL_TOKEN included.
  for (const auto& entry : env) {
    for (const char* refused : {"PYTHONPATH=", "PYTHONHOME=", "QUARNEL_"}) EXPECT_FALSE(entry.starts_with(refused)) << entry;
  }
  // The compiler's environment ends with the cache folder, placed below the root passed in, here
  // "/r".
  auto compiler = qnappCompilerEnvironment("/r");
  EXPECT_EQ(compiler.back(), "NUITKA_CACHE_DIR=/r/" + HostOS() + "-" + HostArch() + "/nuitka-cache");

  // A real child gets exactly this list.
  Status st;
  // env without arguments prints the variables it received, one to a line and in their order.
  // Equality with the list therefore shows that nothing was added, dropped or reordered on the way
  // to the child.
  auto lines = runLines("/usr/bin/env", {}, &st);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(lines, env);
}

TEST(QNAppBuildEnvironment, PlacesBelowTheRoot) {
  TestDir home;
  // The default root is derived from HOME, so pointing it at the temporary folder gives the
  // expectations below a known start.
  ScopedEnv homeEnv("HOME", home.path());
  const std::string platform = HostOS() + "-" + HostArch();
  // The default root lies in the program's base folder.
  EXPECT_EQ(qnappBuildRuntimeRoot(""), home.path() + "/.quar-nel/runtimes/qnapp-build");
  // The compiler package's version is part of the folder name, so the path changes whenever the
  // required version does.
  EXPECT_EQ(qnappBuildPythonPath(""), home.path() + "/.quar-nel/runtimes/qnapp-build/" + platform + "/nuitka-4.2.2/bin/python");
  EXPECT_EQ(qnappBuildPythonPath("/base/runtimes/qnapp-build"),
            "/base/runtimes/qnapp-build/" + platform + "/nuitka-4.2.2/bin/python");
  // The cache lies beside the versioned environment folder, not inside it, so it is not bound to
  // one environment.
  EXPECT_EQ(qnappBuildCacheDir("/r"), "/r/" + platform + "/nuitka-cache");
}

TEST(QNAppBuildCommand, OutputLinesAndFailures) {
  TestDir d;
  Status st;
  // A carriage return before the line feed is dropped; the working folder is the one given.
  auto lines = runLines("/bin/sh", {"-c", "printf 'a\\r\\nb\\n'; pwd; printf 'last'"}, &st, d.path());
  ASSERT_TRUE(st) << st.error().text();
  // The closing 'last' has no line feed and is still reported, so the unfinished rest of the
  // output is delivered when the stream ends.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", d.path(), "last"}));

  // 100 KB of output then exit 3: the status and the last 4 to 8 KiB of the output.
  lines = runLines("/bin/sh", {"-c", "i=0; while [ $i -lt 2000 ]; do echo \"line $i $(printf '%040d' 0)\"; i=$((i+1)); done; "
                                     "echo error-output >&2; exit 3"},
                   &st);
  ASSERT_FALSE(st);
  // 2000 lines from the loop plus one written to stderr: both streams arrive at the same callback.
  EXPECT_EQ(lines.size(), 2001u);
  const std::string text = st.error().text();
  ASSERT_TRUE(text.starts_with("exit status 3\n")) << text.substr(0, 100);
  // "exit status 3" and its line feed take 14 bytes, so what follows is the retained output alone.
  const std::string tail = text.substr(14);
  EXPECT_GE(tail.size(), 4000u);
  EXPECT_LE(tail.size(), 8300u);
  EXPECT_TRUE(tail.ends_with("line 1999 " + std::string(40, '0') + "\nerror-output")) << tail.substr(tail.size() - 100);

  // One line of 300,000 bytes: nothing reported from it on, but the command runs to its end.
  lines = runLines("/bin/sh", {"-c", "echo before; head -c 300000 /dev/zero | tr '\\0' x; echo; echo after; "
                                     "head -c 1000000 /dev/zero; touch '" + d.Sub("ran-to-end") + "'"},
                   &st);
  // An overlong line is no failure of the command: the status stays good even though reporting has
  // stopped.
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(lines, (std::vector<std::string>{"before"}));
  // The file is created after another million bytes of output. A runner that stopped reading would
  // leave the child blocked on a full pipe and this file would not appear.
  EXPECT_TRUE(fs::exists(d.Sub("ran-to-end")));

  // A line that just fits with its line feed is reported.
  lines = runLines("/bin/sh", {"-c", "head -c 262143 /dev/zero | tr '\\0' y; echo; echo after"}, &st);
  ASSERT_TRUE(st);
  ASSERT_EQ(lines.size(), 2u);
  // 262143 bytes and the line feed make 262144, which is 256 KiB. The following "after" shows that
  // reporting goes on past a line of this length.
  EXPECT_EQ(lines[0].size(), 262143u);

  // A program that cannot start: its start error, a line feed and no output.
  lines = runLines(d.Sub("missing-program"), {}, &st);
  ASSERT_FALSE(st);
  // The error has the same shape as after a bad exit: the reason, a line feed, then the output,
  // which is empty here.
  EXPECT_TRUE(st.error().text().starts_with("fork/exec " + d.Sub("missing-program"))) << st.error().text();
  EXPECT_TRUE(st.error().text().ends_with("\n")) << st.error().text();
  EXPECT_TRUE(lines.empty());
}

// The shell leaves a sleep running in the background and waits for it. Killing the shell alone
// would orphan the sleep, so its fate shows whether the whole process group was reached.
TEST(QNAppBuildCommand, CancellationKillsTheGroup) {
  TestDir d;
  std::stop_source stop;
  const CancelToken cancel(stop.get_token());
  auto st = runQNAppBuildCommand(cancel, "/bin/sh",
                                 {"-c", "sleep 600 & echo $! > '" + d.Sub("pid") + "'; echo started; wait"}, "",
                                 qnappBuildEnvironment(), [&](std::string_view line) {
                                   // The shell writes the pid file before it prints "started", so
                                   // by the time the stop is requested from inside the callback
                                   // the grandchild exists and its number is on disk.
                                   if (line == "started") stop.request_stop();
                                 });
  ASSERT_FALSE(st);
  // The cancellation's own text is expected here, not the exit status or signal of the killed
  // shell.
  EXPECT_EQ(st.error().text(), kContextCanceled);
  const std::string pid = TrimSpace(ReadFileOrEmpty(d.Sub("pid")));
  // With an empty number the path below would be /proc//stat, which is the machine-wide /proc/stat
  // and says nothing about the sleeping process.
  ASSERT_FALSE(pid.empty());
  // The sleeping grandchild is gone (or an unreaped zombie of whoever adopted it) once the kill
  // sent to its group has been delivered, which the kernel does on its own time.
  std::string stat = ReadFileOrEmpty("/proc/" + pid + "/stat");
  // The stat file reads "pid (name) state ...", so ") Z" marks a zombie, and an empty text means
  // that the process is gone. The loop ends at either one, or after 20 seconds, so a surviving
  // process fails the test and does not hang it.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !(stat.empty() || stat.find(") Z") != std::string::npos) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stat = ReadFileOrEmpty("/proc/" + pid + "/stat");
  }
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;

  // A passed deadline ends the run the same way with its own error.
  st = runQNAppBuildCommand(CancelToken::WithTimeout({}, std::chrono::milliseconds(300)), "/bin/sleep", {"600"}, "",
                            qnappBuildEnvironment(), {});
  ASSERT_FALSE(st);
  // A deadline has an error text distinct from a cancellation, so callers can tell a timeout from
  // a stop that was asked for.
  EXPECT_EQ(st.error().text(), kContextDeadlineExceeded);
}

TEST(QNAppBuildPython, ProbesCheckHeadersVersionAndProcessor) {
  TestDir d;
  // HostArch() says "arm64" where Python's machine name on Linux is "aarch64", so the probe
  // answers need a translation. `other` is the opposite processor, which makes the mismatch case
  // work on either host.
  const std::string host = HostArch() == "arm64" ? "aarch64" : "x86_64";
  const std::string other = HostArch() == "arm64" ? "x86_64" : "aarch64";
  const std::string incomplete = "需要含 Python.h 的完整 Python，精简运行时不能用于编译";
  // An empty `error` means that the probe is expected to succeed; otherwise it is the full text of
  // the refusal.
  struct Case {
    const char* name;
    std::string body;  // the script's body; empty for none
    std::string error;
  };
  // "store base" has an ordinary executable, and just the base interpreter lies under WindowsApps,
  // so both paths have to be examined. "failing" prints a complete answer and then exits 1: good
  // output does not make up for a bad exit status. Unparsable output and a failed run share the
  // message for missing headers.
  const std::vector<Case> cases = {
      {"complete", say(probeJSON("3.11.2", true, host)), ""},
      {"amd64 spelling", say(probeJSON("3.12.4", true, HostArch() == "arm64" ? "arm64" : "AMD64")), ""},
      {"no headers", say(probeJSON("3.11.2", false, host)), incomplete},
      {"python 2", say(probeJSON("2.7.18", true, host)), "需要 Python 3"},
      {"other processor", say(probeJSON("3.11.2", true, other)), "Python 架构与当前编译目标不一致"},
      {"store base", say(probeJSON("3.11.2", true, host, "/x/python3", "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe")),
       "Microsoft Store Python 不能用于 Nuitka 编译，请使用 python.org 的完整 Python"},
      {"not json", "echo 'Python 3.11'", incomplete},
      {"failing", say(probeJSON("3.11.2", true, host)) + "; exit 1", incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index comes from its address within the vector, which works because `c` is a
    // reference. Taking `c` by value would make this subtraction meaningless.
    const std::string file = d.Sub(std::string("py-") + std::to_string(&c - cases.data()));
    writeScript(file, c.body + "\n");
    auto probe = probeQNAppBuildPython({}, file);
    if (c.error.empty()) {
      ASSERT_TRUE(probe) << probe.error().text();
      EXPECT_EQ(probe->version.substr(0, 2), "3.");
    } else {
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error().text(), c.error);
    }
  }
  // A store path is refused before anything runs.
  auto store = probeQNAppBuildPython({}, "C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\python3.exe");
  // The message differs from the "store base" one above, which tells a refusal by the given path
  // from a refusal by the probe's answer.
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().text(), "需要完整 Python，不能使用系统安装提示入口或 Microsoft Store Python");
  // The folder is recognised with forward slashes as well, not just in the backslash form used
  // above.
  EXPECT_TRUE(unsupportedQNAppBuildPython("/c/users/u/WindowsApps/python.exe"));
  EXPECT_FALSE(unsupportedQNAppBuildPython("/usr/bin/python3"));

  // Debian's interpreter with its development files is a complete one.
  auto debian = probeQNAppBuildPython({}, "/usr/bin/python3");
  // Needs the real interpreter with its headers installed. The assertion must precede the uses of
  // debian->, since a failed probe has no value to read.
  ASSERT_TRUE(debian) << debian.error().text() << " (python3-dev is needed)";
  EXPECT_TRUE(debian->headers);
  EXPECT_EQ(debian->executable, "/usr/bin/python3");
}

// Checks the order of the search: the interpreter named by QUARNEL_BUILD_PYTHON, then python3 and
// python on PATH, then the fixed places. A candidate that fails its probe is passed over and does
// not end the search.
TEST(QNAppBuildPython, SearchPassesOverUnusableCandidates) {
  TestDir d;
  const std::string host = HostArch() == "arm64" ? "aarch64" : "x86_64";
  fs::create_directories(d.Sub("bin"));
  writeInterpreter(d.Sub("bin/python3"), probeJSON("2.7.18", true, host));
  // This answer names the script's own path as its executable, as do `chosen` and `headless`
  // below, so the result tells which candidate won.
  writeInterpreter(d.Sub("bin/python"), probeJSON("3.12.4", true, host, d.Sub("bin/python")));
  writeInterpreter(d.Sub("chosen"), probeJSON("3.13.1", true, host, d.Sub("chosen")));
  writeInterpreter(d.Sub("headless"), probeJSON("3.13.1", false, host, d.Sub("headless")));
  ScopedEnv path("PATH", d.Sub("bin"));
  struct Case {
    // nullopt removes the variable while "" sets it to an empty value. These are different states
    // of the environment, and both have to fall through to PATH.
    std::optional<std::string> chosen;
    std::string executable, version;
  };
  const std::vector<Case> cases = {
      {d.Sub("chosen"), d.Sub("chosen"), "3.13.1"},
      // Without headers, missing or empty: the search goes on past python3 (Python 2) to python.
      {d.Sub("headless"), d.Sub("bin/python"), "3.12.4"},
      {d.Sub("missing"), d.Sub("bin/python"), "3.12.4"},
      {"", d.Sub("bin/python"), "3.12.4"},
      {std::nullopt, d.Sub("bin/python"), "3.12.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chosen.value_or("(unset)"));
    // Scoped to one round of the loop, so the earlier value is restored before the next case sets
    // its own.
    ScopedEnv chosen("QUARNEL_BUILD_PYTHON", c.chosen);
    auto found = findQNAppBuildPython({});
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(found->executable, c.executable);
    EXPECT_EQ(found->version, c.version);
  }
  // Nothing usable anywhere: only the not-found message, whatever the last probe said.
  {
    // Three sources are closed off here: the test leaves no chosen interpreter set, PATH names a
    // folder that was never created, and the fixed places hold one Python without headers and one
    // missing file.
    QNAppBuildEnvironmentSettings narrow;
    narrow.pythonPlaces = std::vector<std::string>{d.Sub("headless"), d.Sub("missing")};
    setQNAppBuildEnvironmentSettingsForTest(narrow);
    ScopedEnv noPath("PATH", d.Sub("empty"));
    auto none = findQNAppBuildPython({});
    // The override applies to the whole process, and a failing ASSERT leaves the test at once.
    // Resetting it before the assertions keeps it from reaching later tests.
    setQNAppBuildEnvironmentSettingsForTest(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "未找到含开发文件的完整 Python 3；请安装 python.org 的完整 Python");
  }
  // Nothing usable on the search path: the fixed places follow (Debian's python3 last).
  fs::remove(d.Sub("bin/python"));
  ScopedEnv chosen("QUARNEL_BUILD_PYTHON", d.Sub("headless"));
  auto fixed = findQNAppBuildPython({});
  ASSERT_TRUE(fixed) << fixed.error().text();
  // Which fixed place answers depends on the machine: a Python under /usr/local or in the user's
  // own folder may be found before Debian's.
  EXPECT_TRUE(fixed->executable == "/usr/bin/python3" || fixed->executable.starts_with("/usr/local/bin/python3") ||
              fixed->executable.find("/.local/bin/python3") != std::string::npos)
      << fixed->executable;
}

// A managed environment standing in at the root's place: its interpreter answers the probe
// and the version script.
struct ManagedStandIn {
  // Must stay the first member, because `root` and `tools` are initialised from it in declaration
  // order.
  TestDir d;
  std::string root = d.Sub("qnapp-build");
  std::string tools = d.Sub("tools");
  explicit ManagedStandIn(const std::string& nuitka, std::vector<std::string> onPath = {"cc", "patchelf"}) {
    const std::string python = qnappBuildPythonPath(root);
    const std::string host = HostArch() == "arm64" ? "aarch64" : "x86_64";
    // As in a real virtual environment, the base differs from the executable. The made-up
    // /opt/base path lets a test recognise that a reported source interpreter came from here.
    writeInterpreter(python, probeJSON("3.12.4", true, host, python, "/opt/base/bin/python3.12"), nuitka);
    // Created even when no tool is wanted, so PATH can point at an existing but empty folder.
    fs::create_directories(tools);
    for (const auto& tool : onPath) writeScript(tools + "/" + tool, "exit 0\n");
  }
};

// Runs one readiness report per case and compares both lists, the flags and the written JSON. An
// empty `nuitka` makes the managed interpreter's version script fail, which counts as having no
// compiler package.
TEST(QNAppBuildEnvironmentStatus, ReportsWhatIsMissing) {
  const std::string host = HostArch() == "arm64" ? "aarch64" : "x86_64";
  using Tools = std::vector<std::pair<std::string, std::string>>;  // (tool, Debian package)
  struct Case {
    const char* name;
    std::string nuitka;
    std::vector<std::string> onPath;
    std::string chosen;  // the source interpreter's probe answer; "" for the fixed places, "none" for none
    // `missing` holds the report's own names, `tools` what a user would install: a lacking
    // compiler is "c-compiler" in one and "gcc" in the other. The compiler package has an empty
    // Debian package.
    std::vector<std::string> missing;
    Tools tools;
  };
  // Both lists have a fixed order, with Python first, then the C compiler, patchelf and the
  // compiler package. A case expecting several gaps therefore also checks that order.
  const std::vector<Case> cases = {
      {"ready", "4.2.2", {"cc", "patchelf"}, "", {}, {}},
      {"older compiler package", "4.2.1", {"cc", "patchelf"}, "", {"nuitka"}, {{"nuitka", ""}}},
      {"gcc but no patchelf", "4.2.2", {"cc"}, "", {"patchelf"}, {{"patchelf", "patchelf"}}},
      {"patchelf but no gcc", "4.2.2", {"patchelf"}, "", {"c-compiler"}, {{"gcc", "gcc"}}},
      {"nothing managed, no tools", "", {}, "", {"c-compiler", "patchelf", "nuitka"},
       {{"gcc", "gcc"}, {"patchelf", "patchelf"}, {"nuitka", ""}}},
      {"a Python without headers", "", {"cc", "patchelf"}, probeJSON("3.11.2", false, host),
       {"python-development", "nuitka"}, {{"python-headers", "python3-dev"}, {"nuitka", ""}}},
      {"a Python without venv", "", {"cc", "patchelf"}, probeJSON("3.11.2", true, host, "/opt/py/bin/python3", "/opt/py/bin/python3", false),
       {"python-development", "nuitka"}, {{"venv", "python3-venv"}, {"nuitka", ""}}},
      // A usable managed environment needs no source interpreter.
      {"managed, source without venv", "4.2.2", {"cc", "patchelf"}, probeJSON("3.11.2", true, host, "/opt/py/bin/python3", "/opt/py/bin/python3", false),
       {}, {}},
      {"no interpreter anywhere", "", {}, "none", {"python-development", "c-compiler", "patchelf", "nuitka"},
       {{"python3", "python3"}, {"gcc", "gcc"}, {"patchelf", "patchelf"}, {"nuitka", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedStandIn m(c.nuitka, c.onPath);
    // No Python on the search path: the source interpreter is the chosen stand-in or comes
    // from the fixed places.
    ScopedEnv path("PATH", m.tools);
    const bool standIn = !c.chosen.empty() && c.chosen != "none";
    if (standIn) writeInterpreter(m.d.Sub("chosen-python"), c.chosen);
    // Passing nullopt clears a value that the machine running the tests may have set, which would
    // otherwise decide the result.
    ScopedEnv chosen("QUARNEL_BUILD_PYTHON", standIn ? std::optional<std::string>(m.d.Sub("chosen-python")) : std::nullopt);
    if (!c.chosen.empty()) {
      QNAppBuildEnvironmentSettings narrow;
      narrow.pythonPlaces = std::vector<std::string>{};
      setQNAppBuildEnvironmentSettingsForTest(narrow);
    }
    auto report = QNAppBuildEnvironmentStatus({}, m.root);
    setQNAppBuildEnvironmentSettingsForTest(std::nullopt);
    EXPECT_EQ(report.missing, c.missing);
    Tools tools;
    for (const auto& t : report.missingTools) tools.emplace_back(t.tool, t.package);
    EXPECT_EQ(tools, c.tools);
    EXPECT_EQ(report.ready, c.missing.empty());
    // The compiler flag follows cc alone. In "gcc but no patchelf" it is true while `ready` is
    // false.
    EXPECT_EQ(report.compilerReady, std::find(c.onPath.begin(), c.onPath.end(), "cc") != c.onPath.end());
    const bool noInterpreter = c.chosen == "none";
    // In "managed, source without venv" the list is empty, so this expects true although the
    // source interpreter could not create an environment: the finished one makes that irrelevant.
    EXPECT_EQ(report.pythonReady, std::find(c.missing.begin(), c.missing.end(), "python-development") == c.missing.end());
    // The path is where the managed interpreter belongs, reported whether or not it is usable, and
    // the version below is the required one. In "older compiler package" 4.2.1 is installed and
    // 4.2.2 is still reported.
    EXPECT_EQ(report.buildPython, qnappBuildPythonPath(m.root));
    EXPECT_EQ(report.nuitkaVersion, "4.2.2");
    EXPECT_EQ(report.os, HostOS());
    EXPECT_EQ(report.packageIndexUrl, "https://pypi.org/simple");
    // A usable managed environment supplies the source interpreter through its recorded base. With
    // any other compiler version that base is ignored and the source comes from the search.
    if (c.nuitka == "4.2.2") {
      EXPECT_EQ(report.sourcePython, "/opt/base/bin/python3.12");
      EXPECT_EQ(report.pythonVersion, "3.12.4");
    } else {
      EXPECT_NE(report.sourcePython, "/opt/base/bin/python3.12");
    }
    // An ordered_json keeps the keys in the order they were written, so the comparison below
    // covers their order as well as their presence.
    const ordered_json written = RecordToJSON(report);
    std::vector<std::string> keys;
    for (const auto& [k, v] : written.items()) keys.push_back(k);
    std::vector<std::string> want = {"os", "arch", "sourcePython", "buildPython", "pythonVersion", "nuitkaVersion",
                                     "pythonReady", "compilerReady", "ready"};
    // A Python without headers is no source interpreter: neither its path nor its version.
    if (noInterpreter || (!c.tools.empty() && c.tools.front().first == "python-headers")) {
      // The headers entry stands first in the tools list, so looking at the front is enough. The
      // case without venv keeps both keys, since its interpreter was found and merely lacks a
      // module.
      std::erase(want, "sourcePython");
      std::erase(want, "pythonVersion");
    }
    // Empty lists are not written at all. When present, "missing" goes before helpUrl and
    // "missingTools" after it.
    if (!c.missing.empty()) want.push_back("missing");
    want.push_back("helpUrl");
    if (!c.tools.empty()) want.push_back("missingTools");
    want.push_back("packageIndexUrl");
    EXPECT_EQ(keys, want);
  }
}

// readyQNAppBuildPython gives the interpreter's path when the compiler package, the C compiler and
// patchelf are all there, and otherwise one error naming the gaps.
TEST(QNAppBuildEnvironmentStatus, ReadyInterpreterNeedsAllThree) {
  ManagedStandIn m("4.2.2");
  ScopedEnv path("PATH", m.tools);
  QNAppBuildOptions options;
  options.RuntimeRoot = m.root;
  auto ready = readyQNAppBuildPython({}, options);
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(*ready, qnappBuildPythonPath(m.root));
  // Each missing piece is named with where it comes from.
  struct Case {
    std::string removed, want;
  };
  for (const auto& c : std::vector<Case>{{"cc", "编译环境尚未就绪，缺少：gcc（Debian 软件包 gcc）"},
                                         {"patchelf", "编译环境尚未就绪，缺少：patchelf（Debian 软件包 patchelf）"}}) {
    ManagedStandIn broken("4.2.2");
    fs::remove(broken.tools + "/" + c.removed);
    ScopedEnv brokenPath("PATH", broken.tools);
    options.RuntimeRoot = broken.root;
    auto r = readyQNAppBuildPython({}, options);
    ASSERT_FALSE(r) << c.removed;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().code(), "QNAPP_BUILD_NOT_READY");
  }
  // An outdated compiler package and neither tool, to see several gaps joined in one message. The
  // compiler package is named first here, whereas the report's tool list puts it last.
  ManagedStandIn old("4.2.1", {});
  ScopedEnv oldPath("PATH", old.tools);
  options.RuntimeRoot = old.root;
  auto r = readyQNAppBuildPython({}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "编译环境尚未就绪，缺少：Nuitka 4.2.2（在打包面板点击“安装编译环境”，从软件包索引安装）、gcc（Debian 软件包 "
            "gcc）、patchelf（Debian 软件包 patchelf）");
}

// The package index is a setting kept below the root: http, https and file addresses are
// taken, anything else is refused and changes nothing; pip gets it as its index, with
// --trusted-host only for plain http beyond the loopback.
TEST(QNAppBuildPackageIndex, KeptBelowTheRootAndHandedToPip) {
  TestDir d;
  const std::string root = d.Sub("runtimes/qnapp-build");
  EXPECT_EQ(qnappBuildPackageIndex(root), "https://pypi.org/simple");
  struct Case {
    std::string typed, kept;  // kept "" for a refusal
  };
  // Surrounding blanks are trimmed and a trailing slash is kept. A blank inside the text is
  // refused, as is a leading option, a file address without "//" and an http address without a
  // host.
  const std::vector<Case> cases = {
      {" https://mirror.example/simple ", "https://mirror.example/simple"},
      {"http://10.0.0.5:8080/simple/", "http://10.0.0.5:8080/simple/"},
      {"file:///srv/wheels/simple", "file:///srv/wheels/simple"},
      {"ftp://mirror.example/simple", ""},
      {"--index-url=http://x", ""},
      {"https://mirror.example/simple --pre", ""},
      {"file:relative/simple", ""},
      {"http:///simple", ""},
  };
  std::string current = "https://pypi.org/simple";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto st = setQNAppBuildPackageIndex(root, c.typed);
    if (c.kept.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().code(), "QNAPP_BUILD_INDEX_INVALID");
    } else {
      ASSERT_TRUE(st) << st.error().text();
      current = c.kept;
    }
    EXPECT_EQ(qnappBuildPackageIndex(root), current);
  }
  // The keyword `struct` is required, because the function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat((root + "/settings.json").c_str(), &st), 0);
  // The settings file may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Blank text is not a refusal: it brings back the default index.
  ASSERT_TRUE(setQNAppBuildPackageIndex(root, "  "));
  EXPECT_EQ(qnappBuildPackageIndex(root), "https://pypi.org/simple");

  using Args = std::vector<std::string>;
  EXPECT_EQ(qnappPipIndexArguments("https://mirror.example/simple"), (Args{"--index-url", "https://mirror.example/simple"}));
  EXPECT_EQ(qnappPipIndexArguments("http://127.0.0.1:9/simple"), (Args{"--index-url", "http://127.0.0.1:9/simple"}));
  EXPECT_EQ(qnappPipIndexArguments("http://localhost:9/simple"), (Args{"--index-url", "http://localhost:9/simple"}));
  // pip is given the bare host, without the port 8080. The loopback addresses above and the file
  // address below get no such option.
  EXPECT_EQ(qnappPipIndexArguments("http://10.0.0.5:8080/simple"),
            (Args{"--index-url", "http://10.0.0.5:8080/simple", "--trusted-host", "10.0.0.5"}));
  EXPECT_EQ(qnappPipIndexArguments("file:///srv/simple"), (Args{"--index-url", "file:///srv/simple"}));
}

// A loopback package index over a folder (python3's http.server), or in "stall" mode a
// listener that accepts connections, records the first in `marker` and never answers.
constexpr const char* kIndexServer = R"PY(
import functools, http.server, socket, sys
root, mode, marker = sys.argv[1], sys.argv[2], sys.argv[3]
if mode == 'stall':
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    s.listen(16)
    print('LISTENING', s.getsockname()[1], flush=True)
    held = []
    while True:
        c, _ = s.accept()
        held.append(c)
        open(marker, 'w').write('connected')
else:
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=root))
    print('LISTENING', srv.server_address[1], flush=True)
    srv.serve_forever()
)PY";

// Writes a wheel of the compiler package named 4.2.2 whose version function answers
// `reported`, and the index page that lists it.
constexpr const char* kMakeWheel = R"PY(
import os, sys, zipfile
root, reported = sys.argv[1], sys.argv[2]
os.makedirs(root + '/files', exist_ok=True)
os.makedirs(root + '/simple/nuitka', exist_ok=True)
wheel = 'nuitka-4.2.2-py3-none-any.whl'
info = 'nuitka-4.2.2.dist-info'
with zipfile.ZipFile(root + '/files/' + wheel, 'w') as z:
    z.writestr('nuitka/__init__.py', '')
    z.writestr('nuitka/Version.py', 'def getNuitkaVersion():\n    return %r\n' % reported)
    z.writestr(info + '/METADATA', 'Metadata-Version: 2.1\nName: nuitka\nVersion: 4.2.2\n')
    z.writestr(info + '/WHEEL', 'Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n')
    z.writestr(info + '/RECORD', ''.join(n + ',,\n' for n in
        ['nuitka/__init__.py', 'nuitka/Version.py', info + '/METADATA', info + '/WHEEL', info + '/RECORD']))
open(root + '/simple/nuitka/index.html', 'w').write(
    '<html><body><a href="/files/%s">%s</a></body></html>\n' % (wheel, wheel))
)PY";

// A failure while setting up goes into `why`, which the tests hand to REQUIRE_COMPONENT. Check it
// before calling URL(), because `server` is still null whenever `why` is set. `server` is declared
// after `d`, so it is destroyed before the folder it serves from.
struct PackageIndex {
  TestDir d;
  std::unique_ptr<quarnel::testing::ScriptServer> server;
  std::string why;
  // `reported` empty: the stalling listener.
  explicit PackageIndex(const std::string& reported) {
    WriteFileOrDie(d.Sub("server.py"), kIndexServer);
    WriteFileOrDie(d.Sub("wheel.py"), kMakeWheel);
    // The stalling listener answers no request, so it needs neither the wheel nor the index page.
    if (!reported.empty()) {
      auto made = RunShell("python3 '" + d.Sub("wheel.py") + "' '" + d.Sub("index") + "' '" + reported + "'");
      if (!made.ok()) {
        why = "making the wheel failed: " + made.output;
        return;
      }
    }
    // Both modes bind port 0, so the kernel picks a free port and parallel runs do not collide.
    // The script prints it after "LISTENING" and flushes at once, since a buffered line would not
    // reach the waiting side.
    auto started = quarnel::testing::ScriptServer::Start(
        {"python3", d.Sub("server.py"), d.Sub("index"), reported.empty() ? "stall" : "serve", d.Sub("connected")},
        "LISTENING");
    if (!started) {
      why = started.error().text();
      return;
    }
    server = std::move(*started);
  }
  // "/simple" is the folder the wheel script fills. pip appends the package name to it and finds
  // the page that links to /files/.
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server->port()) + "/simple"; }
};

// Debian's interpreter, compiler and patchelf on the search path; the index as set.
struct PrepareFixture {
  TestDir d;
  std::string root = d.Sub("runtimes/qnapp-build");
  // Keeps per-user files away from the real home. The overrides are declared after `d`, so they
  // are undone before the folder goes.
  ScopedEnv home{"HOME", d.Sub("home")};
  ScopedEnv path{"PATH", "/usr/bin:/bin"};
  ScopedEnv chosen{"QUARNEL_BUILD_PYTHON", std::nullopt};
  std::string why;
  PrepareFixture() {
    for (const char* tool : {"python3", "cc", "patchelf"}) {
      // Looks in the same folders as the PATH set above, so a tool found here is also found during
      // the preparation. The missing ones are collected, not just the first.
      if (!LookPath(tool, std::string_view("/usr/bin:/bin"))) why += std::string(tool) + " is missing (scripts/setup.sh); ";
    }
  }
  // The index as the interface sets it: the root's setting.
  void Use(const PackageIndex& index) { ASSERT_TRUE(setQNAppBuildPackageIndex(root, index.URL())); }
  // Lists the ".prepare-" entries in the platform folder, which a finished, failed or cancelled
  // preparation must not leave behind. The existence check comes first because directory_iterator
  // throws on a missing folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    const std::string platform = qnappBuildPlatformDir(root);
    if (!fs::exists(platform)) return out;
    for (const auto& e : fs::directory_iterator(platform)) {
      if (e.path().filename().string().starts_with(".prepare-")) out.push_back(e.path().string());
    }
    return out;
  }
  QNAppBuildEnvironmentResult Prepare(std::vector<std::string>* lines = nullptr, CancelToken cancel = {}) {
    QNAppBuildOptions options;
    options.RuntimeRoot = root;
    options.Context = std::move(cancel);
    // The lambda holds the bare pointer, so the caller's vector must outlive the run. With no
    // vector the stage is still checked.
    options.Progress = [lines](const QNAppBuildProgress& p) {
      EXPECT_EQ(p.stage, "environment");
      if (lines != nullptr) lines->push_back(p.line);
    };
    return PrepareQNAppBuildEnvironment(options);
  }
};

TEST(QNAppBuildPrepare, CreatesTheEnvironmentFromTheIndexOnce) {
  PrepareFixture f;
  REQUIRE_COMPONENT(f.why);
  PackageIndex index("4.2.2");
  // Has to come before Use(), which asks the index for its address and needs a running server.
  REQUIRE_COMPONENT(index.why);
  f.Use(index);
  EXPECT_FALSE(QNAppBuildEnvironmentStatus({}, f.root).ready);

  // Two preparations at once: one builds, the other then finds everything ready.
  std::vector<std::string> first, second;
  QNAppBuildEnvironmentResult a, b;
  // Each run writes to a vector and a result of its own, so the threads share nothing here but the
  // root. Both outputs may be read after the join and not before.
  std::thread other([&] { b = f.Prepare(&second); });
  a = f.Prepare(&first);
  other.join();
  ASSERT_TRUE(a.status) << a.status.error().text();
  ASSERT_TRUE(b.status) << b.status.error().text();
  EXPECT_TRUE(a.environment.ready) << EncodeRecordJSON(a.environment, 2);
  EXPECT_TRUE(b.environment.ready);
  // The comparison acts as an exclusive or: exactly one run reported lines. If both did, the
  // environment was built twice; if neither did, nothing was built.
  EXPECT_TRUE(first.empty() != second.empty()) << first.size() << " and " << second.size() << " lines";
  const auto& built = first.empty() ? second : first;
  // The package's name in a line shows that the installer's own output reaches the progress
  // callback.
  EXPECT_NE(std::find_if(built.begin(), built.end(), [](const std::string& l) { return l.find("nuitka") != std::string::npos; }),
            built.end());
  const auto report = QNAppBuildEnvironmentStatus({}, f.root);
  EXPECT_TRUE(report.ready);
  // The environment's base interpreter, as the venv records it (the versioned name on Debian).
  EXPECT_TRUE(report.sourcePython.starts_with("/usr/bin/python3")) << report.sourcePython;
  EXPECT_TRUE(report.missing.empty());
  EXPECT_TRUE(fs::exists(qnappBuildPythonPath(f.root)));
  EXPECT_TRUE(f.Leftovers().empty());
  struct stat st {};
  ASSERT_EQ(::stat(qnappBuildPlatformDir(f.root).c_str(), &st), 0);
  // The platform folder is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  QNAppBuildOptions options;
  options.RuntimeRoot = f.root;
  // value_or turns an error into an empty path, so a failure shows up as a plain mismatch.
  EXPECT_EQ(readyQNAppBuildPython({}, options).value_or(""), qnappBuildPythonPath(f.root));
}

// Three preparations over one outdated environment: a package that fails its check, a cancelled
// install, then a good one. The first two must leave the old folder as it was.
TEST(QNAppBuildPrepare, ReplacesAnOldEnvironmentOnlyWhenTheNewOnePasses) {
  PrepareFixture f;
  REQUIRE_COMPONENT(f.why);
  // An old environment whose compiler package reports 4.2.1.
  const std::string host = HostArch() == "arm64" ? "aarch64" : "x86_64";
  writeInterpreter(qnappBuildPythonPath(f.root), probeJSON("3.11.2", true, host), "4.2.1");
  // The marker lies inside the environment's folder, so its survival shows that the folder was not
  // replaced, and its absence at the end shows that it was swapped whole and not updated in place.
  const std::string marker = qnappBuildVenvDir(f.root) + "/old-environment";
  WriteFileOrDie(marker, "x");
  EXPECT_EQ(QNAppBuildEnvironmentStatus({}, f.root).missing, (std::vector<std::string>{"nuitka"}));

  {
    // The wheel is named 4.2.2 but its version function answers 4.2.1. pip can install it, and the
    // mismatch comes to light when the new environment is asked for its version.
    PackageIndex wrong("4.2.1");
    REQUIRE_COMPONENT(wrong.why);
    f.Use(wrong);
    auto r = f.Prepare();
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "Nuitka 环境校验失败");
    EXPECT_EQ(r.environment.missing, (std::vector<std::string>{"nuitka"}));
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(f.Leftovers().empty());
  }
  {
    // pip waits on an index that never answers: the cancelled preparation kills it.
    PackageIndex stalled("");
    REQUIRE_COMPONENT(stalled.why);
    f.Use(stalled);
    std::stop_source stop;
    // Waits for the file that the listener writes on its first connection, so the stop arrives
    // while pip is waiting for an answer. After 3 minutes it stops the run anyway to keep the test
    // from hanging.
    std::thread canceller([&] {
      for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
           std::chrono::steady_clock::now() < until && !fs::exists(stalled.d.Sub("connected"));) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      stop.request_stop();
    });
    auto r = f.Prepare(nullptr, CancelToken(stop.get_token()));
    // The join has to precede the assertions: leaving the test with a joinable thread would
    // terminate the process.
    canceller.join();
    ASSERT_FALSE(r.status);
    // Tells a cancelled download from the 3-minute fallback, in which pip never connected.
    EXPECT_TRUE(fs::exists(stalled.d.Sub("connected")));
    EXPECT_EQ(r.status.error().text(), "准备 Nuitka 失败: context canceled");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(f.Leftovers().empty());
    // The brackets keep the search from finding itself: the pattern matches "-m", while the
    // command line carrying it contains "[-]m". pgrep exits non-zero when nothing matches, so a
    // failed command is the wanted result.
    auto pip = RunShell("pgrep -f '[-]m pip --isolated install --index-url " + stalled.URL() + "'",
                        quarnel::testing::ShellErrors::kCombine);
    EXPECT_FALSE(pip.ok()) << pip.output;
  }
  PackageIndex good("4.2.2");
  REQUIRE_COMPONENT(good.why);
  f.Use(good);
  auto r = f.Prepare();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(r.environment.ready);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(f.Leftovers().empty());
}

TEST(QNAppBuildPrepare, NeedsInterpreterAndCompilerFirst) {
  PrepareFixture f;
  TestDir empty;
  // Replaces the fixture's PATH with an empty folder. The interpreter still comes from the fixed
  // places, which is why the message names gcc and no Python.
  ScopedEnv path("PATH", empty.path());
  std::vector<std::string> lines;
  auto r = f.Prepare(&lines);
  ASSERT_FALSE(r.status);
  // Only what the preparation itself needs is named, with this system's packages.
  EXPECT_EQ(r.status.error().text(), "请先安装源码保护打包所需的工具：gcc（Debian 软件包 gcc）");
  EXPECT_EQ(r.status.error().code(), "QNAPP_BUILD_TOOLS_MISSING");
  // The report lists the three gaps while the error names gcc alone: the compiler package is what
  // the preparation would install, and a missing patchelf does not hold it up.
  EXPECT_EQ(r.environment.missing, (std::vector<std::string>{"c-compiler", "patchelf", "nuitka"}));
  EXPECT_TRUE(lines.empty());
  // The refusal comes before anything is written, so not even the platform folder exists
  // afterwards.
  EXPECT_FALSE(fs::exists(qnappBuildPlatformDir(f.root)));
}

}  // namespace
}  // namespace quarnel::packages

// A project packed in the mode "python" and a stand-in compiler for it (through the build's
// compiler seam) that records what it was given and writes a real executable of the platform
// built for and a support file where the compiler puts its output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "packages/archive/manifest_files.h"
#include "packages/build/build_records.h"
#include "testlib/test_support.h"

namespace quarnel::packages::testing {

namespace fs = std::filesystem;
using quarnel::testing::RunShell;
using quarnel::testing::ScopedEnv;
using quarnel::testing::WriteFileOrDie;
using TestDir = quarnel::testing::TempDir;

// A native program made once per os: an ELF from gcc for linux, a PE from the MinGW-w64 gcc
// for windows.
inline std::string nativeProgram(const std::string& os, std::string& why) {
  static TestDir* dir = new TestDir();  // kept for the whole run
  const std::string out = dir->Sub("server-" + os);
  if (!fs::exists(out)) {
    WriteFileOrDie(dir->Sub("main.c"), "int main(void) { return 0; }\n");
    const std::string compiler = os == "windows" ? "x86_64-w64-mingw32-gcc" : "gcc";
    auto r = RunShell(compiler + " -o '" + out + "' '" + dir->Sub("main.c") + "'", quarnel::testing::ShellErrors::kCombine);
    if (!r.ok()) {
      why = compiler + " failed: " + r.output;
      return "";
    }
    if (os == "windows" && fs::exists(out + ".exe")) fs::rename(out + ".exe", out);
  }
  why.clear();
  return out;
}

struct NativeBuildFixture {
  TestDir d;
  std::string project = d.Sub("project");
  // The program is made before the temporary folder moves into the test's own.
  std::string why = [] {
    std::string w, v;
    nativeProgram("linux", w);
    nativeProgram("windows", v);
    return w + v;
  }();
  ScopedEnv tmp{"TMPDIR", d.Sub("tmp")};
  // What the stand-in compiler saw.
  std::string python;
  std::vector<std::string> args, env;
  std::string dir;
  // Runs inside the stand-in compiler after its output is written; may fail the run.
  std::function<Status(const std::string& dist)> during;
  bool writeOutput = true;
  std::string os = "linux";  // the platform built for (amd64)
  std::vector<QNAppBuildProgress> progress;

  NativeBuildFixture() {
    fs::create_directories(d.Sub("tmp"));
    fs::create_directories(project);
    Manifest m;
    m.schemaVersion = 1;
    m.appId = "demo.app";
    m.name = "Demo";
    m.version = "1.0.0";
    m.minQuarnelVersion = "1.8.0";
    m.entry = "index.html";
    m.platforms = {PlatformSpec{"*", "*"}};
    m.runtime.emplace();
    m.runtime->requirements = {{"python-runtime", false}};
    m.runtime->web.emplace();
    m.runtime->web->executable = "python3";
    m.runtime->web->args = {"main.py", "--port"};
    m.runtime->web->pythonPath = {"src"};
    m.runtime->web->pythonAdapter = "http-server";
    EXPECT_TRUE(WriteManifest(project + "/app.json", m));
    WriteFileOrDie(project + "/qnapp.build.json", R"({"schemaVersion": 1,
      "python": {"entry": "main.py", "sourcePaths": ["src"], "includePackages": ["pkg_a", "pkg_b"], "outputName": "server"},
      "assets": ["index.html", "static"], "targets": [{"os": "linux", "arch": "amd64"}, {"os": "windows", "arch": "amd64"}]})");
    WriteFileOrDie(project + "/main.py", "print('server')\n");
    WriteFileOrDie(project + "/src/lib.py", "X = 1\n");
    WriteFileOrDie(project + "/index.html", "<h1>demo</h1>");
    WriteFileOrDie(project + "/static/app.js", "console.log(1)");
    WriteFileOrDie(project + "/static/.DS_Store", "junk");
    WriteFileOrDie(project + "/static/sub/qnapp.build.json", "{}");
    WriteFileOrDie(project + "/node_modules/pkg/index.js", "x");
    fs::create_directory_symlink("/etc", project + "/node_modules/outside");
  }

  QNAppBuildOptions Options() {
    QNAppBuildOptions o;
    o.PythonExecutable = "/opt/build/python";
    o.RuntimeRoot = d.Sub("runtime");
    o.platform = PlatformSpec{os, "amd64"};
    o.Progress = [this](const QNAppBuildProgress& p) { progress.push_back(p); };
    o.runCompiler = [this](const CancelToken&, const std::string& interpreter, const std::vector<std::string>& a,
                           const std::string& workdir, const std::vector<std::string>& e,
                           const std::function<void(std::string_view)>& onLine) -> Status {
      python = interpreter;
      args = a;
      env = e;
      dir = workdir;
      onLine("Nuitka: compiling");
      const std::string native = a[4].substr(std::string("--output-dir=").size());
      const std::string dist = native + "/main.dist";
      const std::string output = a[5].substr(std::string("--output-filename=").size());
      if (writeOutput) {
        std::string unused;
        fs::create_directories(dist + "/lib");
        fs::copy_file(nativeProgram(os, unused), dist + "/" + output);
        WriteFileOrDie(dist + "/lib/support.dat", "support");
      }
      if (during) return during(dist);
      return Ok();
    };
    return o;
  }
  std::vector<std::string> TempLeftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d.Sub("tmp"))) out.push_back(e.path().string());
    return out;
  }
};

}  // namespace quarnel::packages::testing

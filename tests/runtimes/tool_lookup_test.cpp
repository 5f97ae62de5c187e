/*
 * Checks which program wins when a tool is looked up by name, as ffmpeg or as a browser. Each test
 * points the runtime root and PATH at its own temporary folders, puts stub scripts in the
 * candidate places and deletes them one after another to see the next place take over. The Python
 * lookup is cached, so the cache is dropped around each test and again when a test swaps the fake
 * interpreter.
 */
#include "runtimes/tool_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtimes/component_store.h"
#include "runtimes/python_env.h"
#include "runtimes/runtime_fakes.h"
#include "testlib/test_support.h"

namespace quarnel::runtimes {
namespace {

namespace fs = std::filesystem;
using quarnel::testing::ScopedEnv;
using quarnel::testing::TempDir;
using quarnel::testing::WriteExecutable;
using quarnel::testing::WriteFakePython;
using quarnel::testing::WriteFileOrDie;

// A fresh runtime root and a PATH holding only the test's own folder.
class ToolLookupTest : public ::testing::Test {
 protected:
  // Runs after the members have replaced the environment, so a path cached by an earlier test
  // cannot answer for this one.
  void SetUp() override { InvalidatePythonCache(); }
  void TearDown() override { InvalidatePythonCache(); }

  TempDir root_;
  TempDir bin_;
  // The folders must be declared before these two, whose initialisers read their paths.
  ScopedEnv rootEnv_{"QUARNEL_RUNTIME_ROOT", root_.path()};
  ScopedEnv pathEnv_{"PATH", bin_.path()};
};

TEST_F(ToolLookupTest, ResolveExecutableTable) {
  WriteFakePython(bin_.Sub("python3"), true);
  WriteExecutable(bin_.Sub("npx"), "#!/bin/sh\n");
  const std::string current = ManagedNodeCurrentDir();
  WriteExecutable(current + "/bin/npm", "#!/bin/sh\n");
  WriteExecutable(current + "/bin/node", "#!/bin/sh\n");

  struct Row {
    std::string name, want, error;
  };
  // Known tools are matched after trimming, lowercasing and dropping ".exe" or ".cmd"; python and
  // python3 both give the interpreter found. Other names and paths are only trimmed, keep their
  // case and are not checked for existence: "  My-Tool  " gives "My-Tool" though no such file
  // exists.
  const Row rows[] = {
      {"NPM.EXE", current + "/bin/npm", ""},
      {" npm.cmd ", current + "/bin/npm", ""},
      {"Node", current + "/bin/node", ""},
      {"Python3", bin_.Sub("python3"), ""},
      {"python.exe", bin_.Sub("python3"), ""},
      {"npx", bin_.Sub("npx"), ""},  // no managed npx yet: PATH
      {"./tools/run.sh", "./tools/run.sh", ""},
      {"  My-Tool  ", "My-Tool", ""},
      {"", "", "可执行文件不能为空"},
      {" \t ", "", "可执行文件不能为空"},
  };
  for (const auto& r : rows) {
    auto got = ResolveExecutable(r.name);
    if (!r.error.empty()) {
      ASSERT_FALSE(got) << r.name;
      EXPECT_EQ(got.error().text(), r.error);
    } else {
      ASSERT_TRUE(got) << r.name << ": " << got.error().text();
      EXPECT_EQ(*got, r.want) << r.name;
    }
  }

  // The managed npx wins once present; without either, "not found".
  WriteExecutable(current + "/bin/npx", "#!/bin/sh\n");
  EXPECT_EQ(ResolveExecutable("NPX.CMD").value_or(""), current + "/bin/npx");
  fs::remove(current + "/bin/npx");
  fs::remove(bin_.Sub("npx"));
  auto npx = ResolveExecutable("npx");
  ASSERT_FALSE(npx);
  EXPECT_EQ(npx.error().text(), "not found");
}

TEST_F(ToolLookupTest, FindFFmpegOrder) {
  TempDir tools;
  // Both binaries lie outside PATH, so they can only be found through Python's answer or the saved
  // metadata.
  const std::string pyFFmpeg = tools.Sub("imageio/ffmpeg-linux64"), videoFFmpeg = tools.Sub("video/ffmpeg");
  WriteExecutable(pyFFmpeg, "#!/bin/sh\n");
  WriteExecutable(videoFFmpeg, "#!/bin/sh\n");

  // imageio-ffmpeg's answer: the last line counts, a warning before it does not matter.
  WriteFakePython(bin_.Sub("python3"), true, "/opt/fake", "WARNING: something\\n" + pyFFmpeg);
  // printf in the fake turns the \n into a line break.
  WriteExecutable(bin_.Sub("ffmpeg"), "#!/bin/sh\n");
  // No metadata is saved yet, so this shows Python's answer winning over the ffmpeg on PATH.
  EXPECT_EQ(FindFFmpeg().value_or(""), pyFFmpeg);
  EXPECT_EQ(findImageIOFFmpeg(bin_.Sub("python3")).value_or(""), pyFFmpeg);
  EXPECT_EQ(findImageIOFFmpeg("").error().text(), "not found");

  // Without imageio-ffmpeg: the managed video runtime's ffmpeg, then PATH.
  InvalidatePythonCache();
  WriteFakePython(bin_.Sub("python3"), true);
  ASSERT_FALSE(findImageIOFFmpeg(bin_.Sub("python3")));
  ASSERT_TRUE(SaveManagedVideoMetadata("  " + videoFFmpeg + " ", "", "", "", "", "now"));
  EXPECT_EQ(FindFFmpeg().value_or(""), videoFFmpeg);
  // The metadata still names the deleted file, so the lookup has to test that it exists and go on
  // to PATH.
  fs::remove(videoFFmpeg);
  EXPECT_EQ(FindFFmpeg().value_or(""), bin_.Sub("ffmpeg"));
  fs::remove(bin_.Sub("ffmpeg"));
  auto none = FindFFmpeg();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not found");
}

TEST_F(ToolLookupTest, FindChromiumOrder) {
  TempDir tools;
  const std::string managed = tools.Sub("playwright/chrome-linux/chrome");
  WriteExecutable(managed, "#!/bin/sh\n");
  ASSERT_TRUE(SaveManagedVideoMetadata("", managed, "", "", "", "now"));
  WriteExecutable(bin_.Sub("google-chrome"), "#!/bin/sh\n");
  WriteExecutable(bin_.Sub("chromium-browser"), "#!/bin/sh\n");

  EXPECT_EQ(FindChromium().value_or(""), managed);
  // The managed browser was deleted: the places of this platform, in order.
  fs::remove(managed);
  // google-chrome is on PATH too but comes later in the order; adding chromium then takes
  // precedence over both.
  EXPECT_EQ(FindChromium().value_or(""), bin_.Sub("chromium-browser"));
  WriteExecutable(bin_.Sub("chromium"), "#!/bin/sh\n");
  EXPECT_EQ(FindChromium().value_or(""), bin_.Sub("chromium"));
  for (const char* n : {"chromium", "chromium-browser", "google-chrome"}) fs::remove(bin_.Sub(n));
  auto none = FindChromium();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not found");
  EXPECT_EQ(chromiumCandidates(),
            (std::vector<std::string>{"chromium", "chromium-browser", "google-chrome", "chrome"}));
}

}  // namespace
}  // namespace quarnel::runtimes

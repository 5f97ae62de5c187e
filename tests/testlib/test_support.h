// Helpers shared by the tests: temporary folders that clean up after themselves, and
// scoped environment variables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarnel::proc {
class Child;
}

namespace quarnel::testing {

// A fresh private folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope; restores it after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// This program's environment with the "KEY=value" entries added, each replacing an inherited
// variable of its name (for proc::SpawnOptions::env).
std::vector<std::string> EnvironmentWith(std::vector<std::string> entries);

// Ends a child the test started unless its exit status was already taken: SIGKILL to its
// process group, then its status.
void EndChild(proc::Child& child);

// Ends a child (EndChild) when the scope ends: an assertion that ends a test early leaves no
// program running behind it.
class EndsWithScope {
 public:
  explicit EndsWithScope(proc::Child& child) : child_(&child) {}
  ~EndsWithScope() { EndChild(*child_); }
  EndsWithScope(const EndsWithScope&) = delete;
  EndsWithScope& operator=(const EndsWithScope&) = delete;

 private:
  proc::Child* child_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// Writes a whole file, creating parent folders; aborts the test binary on failure.
void WriteFileOrDie(const std::string& path, const std::string& content);

// True when the tests run under CI, where a missing outside component is a failure.
bool UnderCI();

// Why this build ignores the environment switches tests loosen checks with
// (base/test_switches.h: configured without -DQUARNEL_TEST_SWITCHES=ON), or "".
std::string TestSwitchesMissing();

// What a shell command line printed and how it ended.
struct ShellResult {
  int status = -1;     // exit status; -1 when it could not start or a signal ended it
  std::string output;  // standard output, followed by error output when combined
  bool ok() const { return status == 0; }
};

enum class ShellErrors { kShow, kCombine };

// Runs `/bin/sh -c line` as an owned child in its own process group. Tests use it instead of
// popen() or system(): a test binary that has run an engine keeps a reaper of orphaned
// children that could take a plain child's exit status first. With kShow the error output
// goes to the test's own error output; with kCombine it is appended to `output`.
ShellResult RunShell(const std::string& line, ShellErrors errors = ShellErrors::kShow);

}  // namespace quarnel::testing

// Skips the test when the expression (the reason an outside component is missing, "" when it
// is there) is not empty; under CI the test fails instead. For use inside a test body.
#define REQUIRE_COMPONENT(why_expr)                                            \
  do {                                                                         \
    if (auto why_ = (why_expr); !why_.empty()) {                               \
      if (::quarnel::testing::UnderCI()) FAIL() << "under CI: " << why_;       \
      GTEST_SKIP() << why_;                                                    \
    }                                                                          \
  } while (0)

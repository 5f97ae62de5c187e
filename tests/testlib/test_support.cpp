/*
 * Gives tests their surroundings and takes them away again: temporary folders, environment
 * variables, files, shell commands and child processes. The folder and variable helpers do their
 * work in the constructor and undo it in the destructor. Environment changes apply to the whole
 * process, and one is made during static initialisation, replacing any inherited session bus
 * address.
 */
#include "testlib/test_support.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/process.h"
#include "base/test_switches.h"
#include "base/spawn.h"

extern char** environ;

namespace quarnel::testing {

namespace {

// A test program run by hand rather than by ctest still never reaches the desktop's session
// bus; tests that need a bus start a private one and point the program at it.
[[maybe_unused]] const bool kNoSessionBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quarnel-test-no-session-bus", 1);
  return true;
}();

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quarnel-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so tmpl then holds the real
  // path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  // Make everything writable again so that permission tests do not leave debris behind.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A folder is visited before the iterator descends into it, so its permissions are widened in
    // time to list its contents.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> EnvironmentWith(std::vector<std::string> entries) {
  // The comparison includes the "=": an entry "PATH=/x" replaces PATH but leaves PATHEXT alone. An
  // entry without "=" replaces nothing.
  auto given = [&](std::string_view inherited) {
    for (const auto& kv : entries) {
      const size_t eq = kv.find('=');
      if (eq != std::string::npos && inherited.substr(0, eq + 1) == std::string_view(kv).substr(0, eq + 1)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!given(*e)) env.emplace_back(*e);
  }
  // Moving empties the entries, so this must follow the loop that still compares against them.
  for (auto& kv : entries) env.push_back(std::move(kv));
  return env;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before setenv can invalidate the pointer; old_ stays unset for a missing variable,
  // which differs from an empty one.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Nested scopes on one name must end in reverse order, or an outer value comes back too late.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFileOrDie(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) std::abort();
}

// Only the exact text "true" counts; "1" does not.
bool UnderCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && std::string(v) == "true";
}

std::string TestSwitchesMissing() {
  return TestSwitchesBuilt() ? "" : "built without the test switches (configure with -DQUARNEL_TEST_SWITCHES=ON)";
}

ShellResult RunShell(const std::string& line, ShellErrors errors) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", line};
  options.error_output =
      errors == ShellErrors::kCombine ? ErrorOutputMode::kCombined : ErrorOutputMode::kSeparate;
  ShellResult result;
  auto run = RunProcess(options);
  if (!run) {
    // The status stays -1 here, and the output carries the reason instead of program text.
    result.output = run.error().text();
    return result;
  }
  result.status = run->exit_code;
  result.output = std::move(run->output);
  // Shown, not kept: what a plain shell child would have printed to the test's error output.
  if (!run->error_output.empty()) std::fputs(run->error_output.c_str(), stderr);
  return result;
}

void EndChild(proc::Child& child) {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (child.pid() <= 0 || child.waited()) return;
  (void)proc::SignalGroup(child.pid(), SIGKILL);
  (void)child.Wait();
}

}  // namespace quarnel::testing

// Helpers of the package tests: running outside tools (Debian's python3 with its zipfile,
// cryptography and argon2 modules, openssl, compilers) and making small archives with them.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "testlib/test_support.h"

namespace quarnel::packages::testing {

// Debian's interpreter: the python3 modules the tests use are Debian packages.
inline constexpr const char* kPython = "/usr/bin/python3";

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;  // standard output and standard error
};

// Runs a shell command line and collects what it prints.
inline CommandResult RunCommand(const std::string& command) {
  auto run = quarnel::testing::RunShell(command, quarnel::testing::ShellErrors::kCombine);
  return CommandResult{run.status, std::move(run.output)};
}

// The text as one single-quoted shell word.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Runs a python3 program given as text (written to a file in `dir`) with the arguments.
inline CommandResult RunPython(const std::string& dir, const std::string& program, const std::string& args = "") {
  const std::string script = dir + "/script.py";
  quarnel::testing::WriteFileOrDie(script, program);
  return RunCommand(fmt::format("{} {} {}", kPython, ShellQuote(script), args));
}

// Empty when Debian's python3 with the named modules is there; else the reason.
inline std::string PythonModulesMissing(const std::string& modules) {
  auto r = RunCommand(fmt::format("{} -c 'import {}'", kPython, modules));
  return r.status == 0 ? std::string() : fmt::format("python3 modules {} missing: {}", modules, r.output);
}

inline std::string ToolMissing(const std::string& tool) {
  auto r = RunCommand(fmt::format("command -v {}", tool));
  return r.status == 0 ? std::string() : fmt::format("{} is not installed", tool);
}

// The source folder of the tests (for the probe programs).
inline std::string TestSourceDir() {
  const char* dir = std::getenv("QUARNEL_TEST_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace quarnel::packages::testing

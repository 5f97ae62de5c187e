// Helpers of the chat import tests: archives made by python3's zipfile from a
// small script, and a reader over a text.
#pragma once

#include <string>

#include "testlib/test_support.h"

namespace quarnel::chat_import::chat_testing {

// Runs a python3 script (written to a file in `dir`) with the arguments; the
// script's output on failure.
inline ::quarnel::testing::ShellResult RunPython(const std::string& dir, const std::string& script,
                                                 const std::string& args = "") {
  const std::string file = dir + "/script.py";
  ::quarnel::testing::WriteFileOrDie(file, script);
  return ::quarnel::testing::RunShell("python3 '" + file + "' " + args, ::quarnel::testing::ShellErrors::kCombine);
}

// A python preamble: `zf(path)` opens a ZIP for writing, `add(z, name, data,
// mode=None)` writes one entry (a Unix mode puts the mode into the external
// attributes).
inline const char* kZipPreamble = R"PY(
import sys, zipfile, os, stat
def zf(path, zip64=True):
    return zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, allowZip64=zip64)
def add(z, name, data=b"", mode=None):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    if mode is not None:
        info.create_system = 3
        info.external_attr = (mode & 0xFFFF) << 16
    if isinstance(data, str):
        data = data.encode("utf-8")
    z.writestr(info, data)
)PY";

}  // namespace quarnel::chat_import::chat_testing

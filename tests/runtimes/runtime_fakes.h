// Small real stand-ins for outside programs in the managed-runtime tests: executable shell
// scripts, fake Python interpreters that answer the probe, and a fresh runtime root.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testlib/test_support.h"

namespace quarnel::testing {

// Writes an executable script (mode 0755), creating its folder.
inline void WriteExecutable(const std::string& path, const std::string& content) {
  WriteFileOrDie(path, content);
  ::chmod(path.c_str(), 0755);
}

// A fake interpreter: answers the probe script with a fixed description (its prefix and
// base prefix are `prefix`), answers imageio_ffmpeg's question with `ffmpegAnswer` (a printf
// format, so a backslash and "n" make a line break; failing when it is empty), and appends one line to
// `<path>.probes` per probe.
inline void WriteFakePython(const std::string& path, bool baseReady,
                            const std::string& prefix = "/opt/fake",
                            const std::string& ffmpegAnswer = "") {
  std::string ffmpeg = ffmpegAnswer.empty()
                           ? "  echo 'ModuleNotFoundError: No module named imageio_ffmpeg' >&2; exit 1\n"
                           : "  printf '" + ffmpegAnswer + "\\n'; exit 0\n";
  WriteExecutable(path,
                  "#!/bin/sh\n"
                  "case \"$2\" in\n"
                  "*imageio_ffmpeg*)\n" +
                      ffmpeg +
                      "  ;;\n"
                      "esac\n"
                      "echo probe >> \"$0.probes\"\n"
                      "echo '{\"executable\": \"" + path + "\", \"version\": \"3.11.2\", \"prefix\": \"" +
                      prefix + "\", \"basePrefix\": \"" + prefix + "\", \"baseReady\": " +
                      (baseReady ? "true" : "false") + "}'\n");
}

// How many times the fake interpreter was probed.
inline int ProbeCount(const std::string& fakePython) {
  std::string s = ReadFileOrEmpty(fakePython + ".probes");
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace quarnel::testing

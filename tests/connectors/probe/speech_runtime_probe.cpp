// Installs the tests' working speech runtime (the program's worker with the espeak stand-in
// model) into a connectors folder, for tests that drive the whole program; with a file and a
// text also records espeak speech of that text there, padded with half a second of silence.
// Usage: speech_runtime_probe <connectors folder> [<wav file> <text>]
#include <cstdio>
#include <exception>

#include "tts_speech_runtime.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <connectors folder> [<wav file> <text>]\n", argv[0]);
    return 2;
  }
  try {
    quarnel::connectors::testing::SpeechRuntime runtime(argv[1]);
    if (argc == 4) quarnel::connectors::testing::SpeechRuntime::Speech(argv[2], argv[3], 0.5, 0.5);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::puts("installed");
  return 0;
}

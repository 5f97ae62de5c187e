// What every fuzz harness shares: its entry point, reading its input and failing loudly.
//
// A harness is one source file that defines its target with QUARNEL_FUZZ_TARGET(name). In the
// fuzz build (scripts/fuzz.sh) each file becomes a program of its own: built with AFL++'s
// compiler and started without arguments it runs inputs in-process, thousands a second, in
// AFL++'s persistent mode (RunFuzzDriver); given a file it runs that one input. In the test build every file is compiled into one replay program
// (fuzz/replay.cpp) that runs each target over its seed corpus, so a harness that stops
// compiling or a seed that crashes again fails `make test`.
#pragma once

#include <string>
#include <vector>

namespace quarnel::fuzz {

// One input through the code under test. Returns normally whatever the code decided; a broken
// invariant calls Broken, a memory fault is the sanitizer's to report.
using Target = void (*)(const std::string& input);

struct RegisteredTarget {
  const char* name;
  Target run;
};

// The targets compiled into this program (the replay program has all of them).
bool Register(const char* name, Target run);
const std::vector<RegisteredTarget>& Targets();

// The whole file named by argv[1]; exits with status 2 when it cannot be read.
std::string ReadInput(int argc, char** argv);

// The fuzz build's main: with a file argument, that one input; with none, in a build by
// AFL++'s compiler, every input the fuzzer hands over through shared memory, one after another
// in this process, the scratch folder emptied between them (ResetBetweenInputs) so that no input
// sees what an earlier one left.
int RunFuzzDriver(Target run, int argc, char** argv);

// Empties the scratch folder (the folder itself stays), so that the next input starts from
// the state the first one did. A harness keeps nothing else from one input to the next, or
// only what no input can change (a server that keeps no state between connections).
void ResetBetweenInputs();

// Prints `what` (and the input being replayed, if any) and aborts, so the fuzzer records the
// input as a crash.
[[noreturn]] void Broken(const std::string& what);

// The input the replay program is running now ("" in a fuzz build), for Broken's report.
void SetCurrentInput(std::string name);

// A private folder for this process's files (made once, mode 0700, removed at exit), and a
// fresh empty folder inside it for one run, emptied again by the next call.
const std::string& ScratchDir();
std::string FreshDir(const std::string& name);

// The bytes written as a new file in the scratch folder; its path.
std::string WriteScratchFile(const std::string& name, const std::string& bytes);

}  // namespace quarnel::fuzz

#define QUARNEL_FUZZ_CONCAT_(a, b) a##b
#define QUARNEL_FUZZ_CONCAT(a, b) QUARNEL_FUZZ_CONCAT_(a, b)

#ifdef QUARNEL_FUZZ_REPLAY
#define QUARNEL_FUZZ_TARGET(name)                                                                       \
  static void QUARNEL_FUZZ_CONCAT(quarnelFuzzTarget_, name)(const std::string& input);                 \
  [[maybe_unused]] static const bool QUARNEL_FUZZ_CONCAT(quarnelFuzzRegistered_, name) =                \
      ::quarnel::fuzz::Register(#name, &QUARNEL_FUZZ_CONCAT(quarnelFuzzTarget_, name));                 \
  static void QUARNEL_FUZZ_CONCAT(quarnelFuzzTarget_, name)(const std::string& input)
#else
#define QUARNEL_FUZZ_TARGET(name)                                                                       \
  static void QUARNEL_FUZZ_CONCAT(quarnelFuzzTarget_, name)(const std::string& input);                 \
  int main(int argc, char** argv) {                                                                     \
    return ::quarnel::fuzz::RunFuzzDriver(&QUARNEL_FUZZ_CONCAT(quarnelFuzzTarget_, name), argc, argv);   \
  }                                                                                                     \
  static void QUARNEL_FUZZ_CONCAT(quarnelFuzzTarget_, name)(const std::string& input)
#endif

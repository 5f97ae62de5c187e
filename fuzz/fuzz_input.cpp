#include "fuzz_input.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// AFL++'s compiler defines these; its shared-memory input buffer must be declared at file scope.
#ifdef __AFL_FUZZ_TESTCASE_LEN
__AFL_FUZZ_INIT();
#endif

namespace quarnel::fuzz {

namespace {

// Inputs one process runs before AFL++ starts a fresh one: enough to keep the cost of starting
// (ASan's shadow memory, the libraries' statics) out of the rate, few enough that a slow leak or
// drift in state the reset does not reach cannot build up far.
constexpr int kInputsPerProcess = 20000;

bool& scratchMade() {
  static bool made = false;
  return made;
}

std::vector<RegisteredTarget>& registry() {
  static std::vector<RegisteredTarget> targets;
  return targets;
}

std::string& currentInput() {
  static std::string name;
  return name;
}

void removeScratch();

std::string makeScratch() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quarnel-fuzz-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  std::atexit(removeScratch);
  scratchMade() = true;
  return pattern;
}

void removeScratch() {
  std::error_code ec;
  std::filesystem::remove_all(ScratchDir(), ec);
}

}  // namespace

bool Register(const char* name, Target run) {
  registry().push_back({name, run});
  return true;
}

const std::vector<RegisteredTarget>& Targets() { return registry(); }

std::string ReadInput(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <input file>\n", argv[0]);
    std::exit(2);
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int RunFuzzDriver(Target run, int argc, char** argv) {
#ifdef __AFL_FUZZ_TESTCASE_LEN
  if (argc == 1) {
    __AFL_INIT();
    const unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(kInputsPerProcess)) {
      const auto len = static_cast<size_t>(__AFL_FUZZ_TESTCASE_LEN);
      run(std::string(reinterpret_cast<const char*>(buf), len));
      ResetBetweenInputs();
    }
    return 0;
  }
#endif
  run(ReadInput(argc, argv));
  return 0;
}

void ResetBetweenInputs() {
  if (!scratchMade()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(ScratchDir(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

void SetCurrentInput(std::string name) { currentInput() = std::move(name); }

void Broken(const std::string& what) {
  if (!currentInput().empty()) std::fprintf(stderr, "input %s:\n", currentInput().c_str());
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

const std::string& ScratchDir() {
  // Never destroyed: the removal at exit runs after the destructors of function statics made
  // later than its registration.
  static const std::string& dir = *new std::string(makeScratch());
  return dir;
}

std::string FreshDir(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(ScratchDir()) / name;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directory(dir, ec);
  if (ec) Broken("cannot make scratch folder " + dir.string() + ": " + ec.message());
  return dir.string();
}

std::string WriteScratchFile(const std::string& name, const std::string& bytes) {
  const std::string path = (std::filesystem::path(ScratchDir()) / name).string();
  ::unlink(path.c_str());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) Broken("cannot write scratch file " + path);
  return path;
}

}  // namespace quarnel::fuzz

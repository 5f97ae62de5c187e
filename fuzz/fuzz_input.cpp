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

namespace quarnel::fuzz {

namespace {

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

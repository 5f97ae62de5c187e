#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace quarnel::fuzz {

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

void Broken(const std::string& what) {
  std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
  std::abort();
}

}  // namespace quarnel::fuzz

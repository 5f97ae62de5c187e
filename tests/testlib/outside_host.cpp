#include "testlib/outside_host.h"

#include <unistd.h>

namespace quarnel::testing {

std::string readLineFrom(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

}  // namespace quarnel::testing

// The machine's load averages over 1, 5 and 15 minutes ("0.52 0.61 0.70"), which every
// benchmark prints beside its figures: a figure means little without the load it ran under.
#pragma once

#include <fstream>
#include <string>

namespace quarnel::bench {

inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace quarnel::bench

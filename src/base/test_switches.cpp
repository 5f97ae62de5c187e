/*
 * Compiles in one of two function pairs by build macro, so an ordinary build does no environment
 * lookup here.
 */
#include "base/test_switches.h"

#include <cstdlib>

namespace quarnel {

#ifdef QUARNEL_TEST_SWITCHES
bool TestSwitchesBuilt() { return true; }
const char* TestSwitch(const char* name) { return std::getenv(name); }
#else
bool TestSwitchesBuilt() { return false; }
const char* TestSwitch(const char*) { return nullptr; }
#endif

}  // namespace quarnel

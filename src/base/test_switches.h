// Environment switches that loosen a check so that tests can reach what a real deployment
// keeps out of reach (a test certificate trusted, host names remapped, a test CA for the relay).
// They are read only in a build made for tests (the QUARNEL_TEST_SWITCHES build option, which
// `make test` turns on); any other build ignores them, so whoever can set the program's
// environment cannot loosen those checks.
#pragma once

namespace quarnel {

// True in a build made for tests.
bool TestSwitchesBuilt();

// The value of the environment variable `name` in a build made for tests; nullptr otherwise
// (and when it is not set).
const char* TestSwitch(const char* name);

}  // namespace quarnel

// The platform this program runs on, in the names records and distribution tables use:
// operating system "linux", "darwin" or "windows" and architecture "amd64" or "arm64".
#pragma once

#include <string>
#include <vector>

namespace quarnel {

// "linux" in this build.
std::string HostOS();
// From uname: "amd64" for x86_64, "arm64" for aarch64, else the machine name as reported.
std::string HostArch();

// The fixed interpreter places of this platform, tried after the search path wherever a
// Python 3 is looked for: /usr/local/bin/python3, <home>/.local/bin/python3, /usr/bin/python3.
std::vector<std::string> fixedPythonPlaces();

}  // namespace quarnel

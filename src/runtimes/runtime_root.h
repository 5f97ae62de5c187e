// The managed runtime root: the one folder under which every managed component (Node.js,
// Python, the video runtime, the command runtime's state) lives. It travels in the process
// environment as QUARNEL_RUNTIME_ROOT so that child processes inherit it.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::runtimes {

// The environment variable that carries the root.
inline constexpr const char* kRuntimeRootEnv = "QUARNEL_RUNTIME_ROOT";

// Trims the folder and, when something is left, sets QUARNEL_RUNTIME_ROOT to its lexically
// cleaned form. An empty or blank argument changes nothing. The engine calls it once at
// start-up with <base directory>/runtimes, before any service exists.
void SetManagedRuntimeRoot(std::string_view folder);

// QUARNEL_RUNTIME_ROOT, cleaned, when it is set and not blank; else <home>/.quar-nel/runtimes;
// else "" (no variable and no home folder). Read from the environment on every call.
std::string ManagedRuntimeRoot();

}  // namespace quarnel::runtimes

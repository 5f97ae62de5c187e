// Entry points of the Windows-only sandbox maintenance. The sandbox component they manage
// exists only in Windows builds; here they refuse with a fixed message and change nothing.
#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarnel::runtimes {

// The switch that asks the program to remove the Windows sandbox setup and exit.
inline constexpr const char* kRemoveWindowsSandboxFlag = "--quarnel-remove-windows-sandbox";
inline constexpr const char* kWindowsSandboxOnlyOnWindows =
    "Windows sandbox setup is only available on Windows";
inline constexpr const char* kWindowsRemovalTakesNoArguments =
    "Windows runtime removal does not accept additional arguments";

// Called first by the program's start-up with the arguments after the program path.
// Answers {handled, status}: not handled unless the first argument is exactly the removal
// switch; handled with an error for extra arguments, else with the uninstall removal's
// result. Start-up prints a handled error and exits with status 1.
std::pair<bool, Status> HandleWindowsRuntimeMaintenance(std::stop_token stop,
                                                        const std::vector<std::string>& args);

// Removes the Windows sandbox setup (the interface's removal operation).
Status RemoveWindowsSandboxSetup(std::stop_token stop);
// The variant used at uninstall time by the maintenance entry point.
Status RemoveWindowsSandboxSetupForUninstall(std::stop_token stop);

// The folder of the command sandbox's tools; empty on this platform.
std::string CommandSandboxBinDir();

}  // namespace quarnel::runtimes

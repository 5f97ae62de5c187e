/*
 * Recognises the removal switch and refuses every removal with a fixed error, touching nothing;
 * the stop token is passed along but never read.
 */
#include "runtimes/windows_maintenance.h"

namespace quarnel::runtimes {

std::pair<bool, Status> HandleWindowsRuntimeMaintenance(std::stop_token stop,
                                                        const std::vector<std::string>& args) {
  // Emptiness is tested first because front() on an empty vector is undefined.
  if (args.empty() || args.front() != kRemoveWindowsSandboxFlag) return {false, Ok()};
  if (args.size() > 1) return {true, Fail(kWindowsRemovalTakesNoArguments)};
  return {true, RemoveWindowsSandboxSetupForUninstall(std::move(stop))};
}

Status RemoveWindowsSandboxSetup(std::stop_token) { return Fail(kWindowsSandboxOnlyOnWindows); }

Status RemoveWindowsSandboxSetupForUninstall(std::stop_token) {
  return Fail(kWindowsSandboxOnlyOnWindows);
}

std::string CommandSandboxBinDir() { return ""; }

}  // namespace quarnel::runtimes

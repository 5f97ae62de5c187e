// The status file of each platform runtime (so that the interface lists all five without
// starting a process), the list view that reads them back with a live refresh of the
// managed Node part, the per-runtime log files with their rotation, and the health check.
// Every path lies under the engine's base directory: <base>/runtimes/status/<id>.json and
// <base>/runtimes/logs/<id>/runtime.log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "runtimes/platform_runtime.h"

namespace quarnel::runtimes {

// A status file larger than this is treated as absent; a log larger than this rotates.
inline constexpr std::uint64_t kRuntimeStatusFileLimit = 1048576;
inline constexpr std::uint64_t kRuntimeLogRotateBytes = 1048576;

// The managed Node's component ids that the list view reads afresh.
bool isNodeComponentKey(const std::string& id);

// <base>/runtimes/status/<id>.json ("" when the base or id is empty).
std::string runtimeStatusPath(const std::string& baseDir, const std::string& id);

// Writes the record's status file (compact JSON through "<id>.json.tmp" and a rename, folder
// 0700, file 0600). Nothing happens without a base or an id; failures are silent.
void saveRuntimeStatus(const std::string& baseDir, const PlatformRuntime& r);
// Stamps checkedAt with the current time (RFC 3339, up to nine fractional digits), saves,
// returns the stamped record.
PlatformRuntime recordRuntimeStatus(const std::string& baseDir, PlatformRuntime r);
// For each row in order: probe, record, collect.
std::vector<PlatformRuntime> detectRuntimeStatuses(
    const std::string& baseDir, const std::vector<platformRuntimeSpec>& specs,
    const std::function<PlatformRuntime(const platformRuntimeSpec&)>& probe);
// The full check of one row: probe and record.
PlatformRuntime checkPlatformRuntime(const std::string& baseDir, const platformRuntimeSpec& spec);
// The list view: the stored record when valid (else "unchecked"), with the Node part of the
// canvas support and video runtimes read afresh. Starts no process.
PlatformRuntime runtimeListStatus(const std::string& baseDir, const platformRuntimeSpec& spec);

// <base>/runtimes/logs/<id> for an id (taken exactly as given) that names a catalogue row,
// else "unknown runtime: <id>".
Result<std::string> runtimeLogDir(const std::string& baseDir, const std::string& id);
// Appends "<RFC 3339> [<stream>] <trimmed line>\n" to the runtime's log, rotating a log over
// 1 MiB to runtime.log.previous first. Failures are silent.
void appendRuntimeLog(const std::string& baseDir, const std::string& id, const std::string& stream,
                      const std::string& line);

// Creates the runtime's log folder and reveals it in the file manager.
Status RuntimeOpenLogs(const std::string& baseDir, const std::string& id);

// Verifies the managed Node (canvas support and video), checks the runtime fully and logs
// the outcome; "unknown runtime" for an id that names no row.
Result<PlatformRuntime> RuntimeHealthCheck(const std::string& baseDir, const std::string& id);

// Removes the Windows sandbox setup; on this platform always its fixed refusal.
Result<PlatformRuntime> RuntimeRemoveWindowsSandboxSetup(const std::string& baseDir);

}  // namespace quarnel::runtimes

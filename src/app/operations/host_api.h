// The pure rules of the host API that apps call: its fixed version fields, dialog filters from
// an app's accept list, the writable check of a chosen folder and the diagnostics report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

inline constexpr const char* kHostAPIVersion = "2026-07";
inline constexpr const char* kHostPlatform = "linux";
inline constexpr const char* kPathOutsideManaged = "路径不能跳出宿主管理目录";

// {hostVersion, apiVersion, platform}.
json hostVersionRecord();
// The error's text trimmed; "" for none.
std::string normalizeCapabilityReason(const Error* err);

// One "Accepted Files" filter from entries like ".pdf", "image/*", "text/csv"; none when no
// entry gives a pattern.
std::vector<FileFilter> fileFiltersFromAccept(const std::vector<std::string>& accept);

// root joined with the parts, failing with "路径不能跳出宿主管理目录" when the result leaves it.
Result<std::string> safeJoinWithin(std::string_view root, const std::vector<std::string>& parts);

// Creates the folder when missing and writes and deletes a probe file in it.
bool directoryWritable(const std::string& path);

// "dir-" and 32 random hex digits.
std::string randomDirectoryID();

// The Markdown report of a Diagnostics record, trimmed.
std::string renderDiagnosticsMarkdown(const json& diagnostics);

}  // namespace quarnel::app

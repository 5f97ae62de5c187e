// Small manifest rules used across the host: the app-id pattern, the package-relative path
// rule, the permission matcher and the version order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quarnel::packages {

// Trims the text and answers whether it is an app id: 2 to 64 characters of lower-case
// letters, digits, "-", "_" and ".", the first a letter or digit.
bool IsValidAppID(std::string_view id);

// A package-relative path: the trimmed value is empty, or relative and, cleaned, neither
// "." nor ".." nor above the package. Failures read "<label> 必须是应用包内的相对路径" or
// "<label> 不能跳出应用包目录". Touches no file.
Status validateBundleRelativePath(std::string_view value, std::string_view label);

// Whether a permission is declared: some trimmed entry equals `wanted`; for "data." and
// "notification." permissions also the family's "data.*"/"data" or
// "notification.*"/"notification". No other wildcards.
bool hasDeclaredPermission(const std::vector<std::string>& entries, std::string_view wanted);

// "dev" or any "-dev" version (trimmed, any letter case).
bool isDevelopmentVersion(std::string_view version);
// The numeric parts of a version: trimmed, one leading "v" dropped, cut at the first "-",
// split at "."; a part that is not a decimal integer counts 0.
std::vector<int64_t> versionParts(std::string_view version);
// 1 when a is newer than b, -1 when older, 0 when equal. Development versions are newer
// than every release; a pre-release suffix is ignored; missing parts count 0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace quarnel::packages

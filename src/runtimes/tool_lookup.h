// The one place where tools are looked up by name: the managed runtimes first, the
// well-known places of this platform second, the user's PATH last. Every lookup answers
// "not found" when nothing fits.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "runtimes/tool_cache.h"

namespace quarnel::runtimes {

// The error of a blank executable name.
inline constexpr const char* kEmptyExecutable = "可执行文件不能为空";

// Resolves an executable name as an app manifest or a backend command gives it:
// python3/python/python.exe -> FindPython, node/node.exe -> FindNode, npm/npm.cmd/npm.exe ->
// FindNPM, npx/npx.cmd/npx.exe -> the managed npx else "npx" on PATH (names compared trimmed,
// in any case); any other name comes back trimmed, unchanged in case and untested.
Result<std::string> ResolveExecutable(const std::string& name);

// ffmpeg: the one of the imageio-ffmpeg package of FindPython's interpreter, else the managed
// video runtime's, else "ffmpeg" on PATH.
Result<std::string> FindFFmpeg();
// Asks the interpreter for imageio_ffmpeg.get_ffmpeg_exe() (10 s, own process group); the
// last line of its output must name an existing file. A failed run is returned as it is.
Result<std::string> findImageIOFFmpeg(const std::string& interpreter);

// The Chromium places of this platform after the managed video runtime's browser: a
// candidate beginning with "/" is tested as a file, any other is looked up on PATH.
std::vector<std::string> chromiumCandidates();
// A Chromium-family browser: the managed video runtime's, else the first candidate found.
Result<std::string> FindChromium();

// ---- Cached answers for job starts ----

// NPMGlobalRoot and FindFFmpeg start processes; every job start asks both. These keep each
// answer in the tool cache (tool_cache.h) until it is invalidated or expires.
Result<std::string> CachedNPMGlobalRoot();
Result<std::string> CachedFindFFmpeg();

}  // namespace quarnel::runtimes

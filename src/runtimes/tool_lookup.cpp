/*
 * Maps tool names to paths by trying sources in turn, where a failed source leads to the next one.
 * The plain lookups do their work on every call, while the two cached ones wrap them in the shared
 * tool cache. FindFFmpeg and FindChromium also read the paths that the video runtime's installer
 * saved, and test them again because the files may be gone since.
 */
#include "runtimes/tool_lookup.h"

#include <sys/stat.h>

#include <chrono>

#include "base/paths.h"
#include "base/process.h"
#include "base/strings.h"
#include "runtimes/component_store.h"
#include "runtimes/managed_node.h"
#include "runtimes/python_env.h"
#include "runtimes/runtime_root.h"
#include "runtimes/tool_cache.h"

namespace quarnel::runtimes {
namespace {

constexpr auto kImageIOFFmpegTimeout = std::chrono::seconds(10);

bool ToolLookupExistsNotDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ToolLookupIsRegularFile(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OneOf(const std::string& lower, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (lower == n) return true;
  }
  return false;
}

// Tries both layouts of a Node folder, npx at its top and npx under bin, before the general
// search.
Result<std::string> FindNPX() {
  const std::string c = ManagedNodeCurrentDir();
  if (!c.empty()) {
    for (const std::string& p : {path::Join({c, "npx"}), path::Join({c, "bin/npx"})}) {
      if (ToolLookupIsRegularFile(p)) return p;
    }
  }
  return FindOptionalExecutable({"npx"});
}

}  // namespace

Result<std::string> CachedNPMGlobalRoot() {
  return ToolCache().Get(ToolCacheKey("npm-root-g"), [] { return NPMGlobalRoot(); });
}

Result<std::string> CachedFindFFmpeg() {
  return ToolCache().Get(ToolCacheKey("ffmpeg"), [] { return FindFFmpeg(); });
}

// " NPM.CMD " is trimmed and lower-cased to match FindNPM, while " MyTool " comes back as "MyTool"
// without any check that it exists.
Result<std::string> ResolveExecutable(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail(kEmptyExecutable);
  std::string lower = ToLower(trimmed);
  if (OneOf(lower, {"python3", "python", "python.exe"})) return FindPython();
  if (OneOf(lower, {"node", "node.exe"})) return FindNode();
  if (OneOf(lower, {"npm", "npm.cmd", "npm.exe"})) return FindNPM();
  if (OneOf(lower, {"npx", "npx.cmd", "npx.exe"})) return FindNPX();
  return trimmed;
}

Result<std::string> findImageIOFFmpeg(const std::string& interpreter) {
  if (TrimSpace(interpreter).empty()) return Fail("not found");
  ProcessOptions opts;
  opts.program = interpreter;
  opts.args = {"-c", "import imageio_ffmpeg; print(imageio_ffmpeg.get_ffmpeg_exe())"};
  // Both streams arrive in one text, so warnings may surround the path; that is why only the last
  // line is used below.
  opts.error_output = ErrorOutputMode::kCombined;
  opts.output_limit = 1 << 20;
  opts.timeout = kImageIOFFmpegTimeout;
  auto outcome = RunProcessOutput(opts);
  if (!outcome.status) return Fail(outcome.status.error());
  std::string trimmed = TrimSpace(outcome.output);
  auto nl = trimmed.rfind('\n');
  // For "warning\n/opt/ffmpeg\n" the trimmed text has its last newline before "/opt/ffmpeg", which
  // is the part kept. Text without a newline is taken whole.
  std::string last = TrimSpace(nl == std::string::npos ? trimmed : trimmed.substr(nl + 1));
  if (last.empty() || !ToolLookupExistsNotDir(last)) return Fail("not found");
  return last;
}

// Errors of the first two sources are dropped; when nothing fits, the caller gets the error of the
// final search.
Result<std::string> FindFFmpeg() {
  if (auto python = FindPython()) {
    if (auto ffmpeg = findImageIOFFmpeg(*python)) return ffmpeg;
  }
  if (auto meta = LoadManagedVideoMetadata()) {
    std::string p = TrimSpace(meta->ffmpegPath);
    if (ToolLookupExistsNotDir(p)) return p;
  }
  return FindOptionalExecutable({"ffmpeg"});
}

std::vector<std::string> chromiumCandidates() {
  // Debian's browser first; the macOS application bundles have no counterpart here.
  return {"chromium", "chromium-browser", "google-chrome", "chrome"};
}

Result<std::string> FindChromium() {
  if (auto meta = LoadManagedVideoMetadata()) {
    std::string p = TrimSpace(meta->chromiumPath);
    if (ToolLookupExistsNotDir(p)) return p;
  }
  for (const auto& c : chromiumCandidates()) {
    // An absolute candidate that is not a file moves on to the next one and is never looked up on
    // PATH.
    if (HasPrefix(c, "/")) {
      if (ToolLookupExistsNotDir(c)) return c;
      continue;
    }
    if (auto found = LookPath(c)) return found;
  }
  return Fail("not found");
}

}  // namespace quarnel::runtimes

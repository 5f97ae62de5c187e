/*
 * Keeps the started previews in a map by Canvas id, ends their processes, and composes the
 * variables that Node.js children run with. A preview enters the map through trackPreview;
 * previewStop and the destructor kill its process tree before dropping the entry. The environment
 * builder uses none of that state and takes no lock: it works from the manager's root folder, the
 * managed video metadata, the host's PATH and what is on disk.
 */
#include "connectors/remotion/remotion_provider.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/paths.h"
#include "base/strings.h"
#include "commands/environment.h"
#include "commands/sandbox.h"
#include "connectors/connector_manager.h"
#include "connectors/media_runtime.h"
#include "connectors/remotion/remotion_project.h"
#include "runtimes/component_store.h"
#include "runtimes/tool_lookup.h"

namespace quarnel::connectors {

namespace {

// Follows symbolic links, so a link to a folder counts; a failed stat reads as no folder.
bool isDirectory(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

canvasRemotionProvider::canvasRemotionProvider(canvasConnectorManager& manager, canvasRemotionProviderOptions options)
    : manager_(manager), jobs_(manager.jobs()), options_(options) {
  lifetime_->provider = this;
}

canvasRemotionProvider::~canvasRemotionProvider() {
  // Cancelling comes before the exclusive lock below, which waits for job bodies holding it
  // shared; without it, that wait could last as long as a whole job.
  jobs_.CancelConnector(kRemotionConnectorID);
  {
    std::unique_lock gone(lifetime_->mu);
    lifetime_->provider = nullptr;
  }
  std::lock_guard lock(previewMu_);
  for (const auto& [canvasID, preview] : previews_) (void)commands::TerminateProcessTree(preview.pid, true);
  previews_.clear();
}

ordered_json canvasRemotionProvider::previewStop(std::string_view canvasID) {
  std::lock_guard lock(previewMu_);
  if (auto it = previews_.find(canvasID); it != previews_.end()) {
    (void)commands::TerminateProcessTree(it->second.pid, true);
    previews_.erase(it);
  }
  return ordered_json{{"ok", true}, {"running", false}};
}

void canvasRemotionProvider::trackPreview(std::string_view canvasID, canvasRemotionPreview preview) {
  std::lock_guard lock(previewMu_);
  // Assignment replaces an earlier entry without ending its process, so a preview still held for
  // this Canvas must be stopped first.
  previews_[std::string(canvasID)] = preview;
}

bool canvasRemotionProvider::previewRunning(std::string_view canvasID) {
  std::lock_guard lock(previewMu_);
  // Tests the map alone, without probing the process.
  return previews_.find(canvasID) != previews_.end();
}

std::vector<std::string> canvasRemotionProvider::remotionEnvironment(const std::string& folder) const {
  const std::string root = manager_.rootDir();
  const std::string shared = remotionNodeModulesDir(root);
  std::vector<std::string> searchPath = {path::Dir(remotionNodePath(root)), path::Join({shared, ".bin"})};
  if (const char* user = std::getenv("PATH")) {
    for (auto& entry : Split(user, ":")) {
      // An empty PATH entry means the current directory, so "/usr/bin::/bin" adds just its two
      // named folders.
      if (!entry.empty()) searchPath.push_back(std::move(entry));
    }
  }
  const std::string project = remotionProjectNodeModulesDir(root, folder);
  const bool hasProject = isDirectory(project);
  // Node searches NODE_PATH from left to right, so for a package present in both folders the
  // shared copy wins.
  std::map<std::string, std::string> extra{
      {"PATH", JoinStrings(searchPath, ":")},
      {"NODE_PATH", hasProject ? shared + ":" + project : shared},
      {"REMOTION_NODE_MODULES", shared},
      {"REMOTION_EXTRA_NODE_MODULES", hasProject ? project : ""},
      {"BROWSER", "none"},
  };
  auto metadata = runtimes::LoadManagedVideoMetadata();
  if (metadata && !metadata->browsersPath.empty()) extra["PLAYWRIGHT_BROWSERS_PATH"] = metadata->browsersPath;
  std::string browser;
  // A recorded path that is no longer a regular file leaves `browser` empty, which lets the next
  // source be tried.
  if (metadata && canvasConnectorRegularFile(metadata->chromiumPath)) browser = metadata->chromiumPath;
  if (browser.empty()) browser = remotionManagedBrowserPath(root);
  if (browser.empty()) {
    if (auto found = runtimes::FindChromium(); found && !found->empty()) browser = *found;
  }
  if (!browser.empty()) extra["REMOTION_BROWSER_EXECUTABLE"] = browser;
  std::string ffmpeg;
  if (metadata && canvasConnectorRegularFile(metadata->ffmpegPath)) ffmpeg = metadata->ffmpegPath;
  if (ffmpeg.empty()) {
    if (auto found = runtimes::CachedFindFFmpeg(); found && !found->empty()) ffmpeg = *found;
  }
  if (!ffmpeg.empty()) extra["FFMPEG_PATH"] = ffmpeg;
  auto env = commands::commandRuntimeHostEnvironment(folder, extra);
  // The error is dropped here; the empty vector is the caller's sign of failure.
  if (!env) return {};
  return std::move(*env);
}

}  // namespace quarnel::connectors

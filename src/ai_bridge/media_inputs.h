// Media inputs of AI calls: app resources, files of the base directory and data URLs, all
// turned into data URLs for the provider.
//
// A file is opened beneath its root folder (the app's folder for an app resource, the base
// directory for an absolute path) with every link resolved inside that root: a link that
// leads out of it is refused like a path outside it. The file is read through that one
// descriptor, must be a regular file within the size limit, and its bytes must sniff as an
// image as well as its name saying so.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai_bridge/requests.h"
#include "base/error.h"

namespace quarnel::ai_bridge {

// Where media paths may point.
struct MediaRoots {
  std::string appsDir;  // the package manager's apps folder
  std::string baseDir;  // the engine's base directory
};

// The estimated decoded size of a data URL: the length after the first "," x 3 / 4.
int64_t dataURLDecodedSize(std::string_view dataURL);

// The file an input names, cleaned, and the root it must stay beneath.
struct MediaPath {
  std::string path;  // absolute
  std::string root;  // the app's folder or the base directory
};
Result<MediaPath> resolveAIMediaPath(const MediaRoots& roots, std::string_view appId, std::string_view type,
                                     std::string_view path);

// The inputs as data URLs, in order (blank paths skipped); `limitBytes` bounds each one.
Result<std::vector<std::string>> resolveAIMediaInputs(const MediaRoots& roots, std::string_view appId,
                                                      const std::vector<AIMediaInput>& inputs, int64_t limitBytes);

}  // namespace quarnel::ai_bridge

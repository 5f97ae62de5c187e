// What compositions lists and renders take and make: the render request, the output types
// of codecs and still formats, and the entry file of a project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::connectors {

// The arguments of render_start and render_still.
struct canvasRemotionRenderRequest {
  std::string ProjectDirectory;
  std::string EntryPoint;
  std::string CompositionID;
  json InputProps;             // an object, or null when absent
  std::string Codec;
  std::string ImageFormat;
  std::optional<int64_t> Frame;  // absent differs from 0
  json Concurrency;            // any JSON value, passed on untouched
};

// (extension, MIME type): a still is "jpg" image/jpeg for "jpeg", else "png" image/png; a
// render by codec (h264 and h265 mp4, vp8 and vp9 webm, gif, prores mov, mp3, wav, aac), any
// other codec "不支持的 codec: <codec>".
Result<std::pair<std::string, std::string>> canvasRemotionOutputType(std::string_view codec,
                                                                     std::string_view imageFormat, bool still);

// The entry file below the project folder: the trimmed request ("src/index.ts" when empty)
// normalised as a Canvas-relative path and joined below it; a regular file that stays inside
// the project with links resolved, else "Remotion entryPoint 不存在" (or the link's error).
Result<std::string> remotionEntry(const std::string& projectDir, std::string_view requested);

}  // namespace quarnel::connectors

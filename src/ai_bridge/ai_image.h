// Image generation: the request and reply records of apps and the provider's images call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai_bridge/ai_generated_store.h"
#include "ai_bridge/bridge_records.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

struct ImageGenerateRequest {
  std::string prompt;
  std::string size;
  int64_t count = 0;
  std::string model;
};

struct GeneratedImage {
  std::string id;
  std::string mimeType;
  std::string localPath;
  std::string url;
  int64_t width = 0;
  int64_t height = 0;
};

struct ImageGenerateResponse {
  std::vector<GeneratedImage> images;
};

Result<ImageGenerateRequest> imageGenerateRequestFromJSON(const json& j);
ordered_json toJSON(const GeneratedImage& g);
ordered_json toJSON(const ImageGenerateResponse& r);

// Inline images larger than this are refused (a parameter so tests can shorten it).
struct ImageCallLimits {
  int64_t inlineBytes = kImageByteLimit;
  int64_t replyBytes = kImageByteLimit;
};

// The images endpoint of an OpenAI-compatible provider; results are stored for the
// invocation's app.
Result<std::vector<GeneratedImage>> callOpenAICompatibleImageGenerate(const GeneratedStore& store,
                                                                      const CancelToken& cancel,
                                                                      const AIInvocation& inv,
                                                                      const ImageGenerateRequest& request,
                                                                      const ImageCallLimits& limits = {});

}  // namespace quarnel::ai_bridge

// Request and reply records of the AI operations that apps call, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

struct TextGenerateMessage {
  std::string role;
  std::string content;
};

struct TextGenerateRequest {
  std::vector<TextGenerateMessage> messages;
  double temperature = 0;
  int64_t maxTokens = 0;
  std::string model;
};

struct TextGenerateUsage {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t totalTokens = 0;
};

struct TextGenerateResponse {
  std::string text;
  std::optional<TextGenerateUsage> usage;
};

struct AIMediaInput {
  std::string type;
  std::string path;  // a file path or a data URL
};

struct VisionAnalyzeRequest {
  std::string prompt;
  std::vector<AIMediaInput> images;
  int64_t maxTokens = 0;
  std::string model;
};

struct VisionAnalyzeResponse {
  std::string text;
};

Result<TextGenerateRequest> textGenerateRequestFromJSON(const json& j);
Result<VisionAnalyzeRequest> visionAnalyzeRequestFromJSON(const json& j);
ordered_json toJSON(const TextGenerateResponse& r);
ordered_json toJSON(const VisionAnalyzeResponse& r);

// Unicode code points of a UTF-8 text (an invalid byte counts as one).
int64_t runeCount(std::string_view s);

}  // namespace quarnel::ai_bridge

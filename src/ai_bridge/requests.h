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

// The failure of a request member of another type than its field: "json: 字段类型无效: <key>".
Error requestTypeError(std::string_view key);
// Read one member of a request object into its field: a missing or null member leaves the
// field as it is; a member of another type fails with requestTypeError(key).
Status readRequestString(const json& j, const char* key, std::string& out);
Status readRequestInt(const json& j, const char* key, int64_t& out);
// One media input object of the member `key`; anything but an object fails with
// requestTypeError(key).
Result<AIMediaInput> mediaInputFromJSON(const json& j, const char* key);

Result<TextGenerateRequest> textGenerateRequestFromJSON(const json& j);
Result<VisionAnalyzeRequest> visionAnalyzeRequestFromJSON(const json& j);
ordered_json toJSON(const TextGenerateResponse& r);
ordered_json toJSON(const VisionAnalyzeResponse& r);

}  // namespace quarnel::ai_bridge

// 3D-model and video tasks: records, the lenient readers of provider replies, the provider
// calls and the finishing of a poll that finds a task done.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_bridge/ai_generated_store.h"
#include "ai_bridge/bridge_records.h"
#include "ai_bridge/requests.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::ai_bridge {

// Holds the caller's wishes only; callOpenAICompatibleModel3DGenerate takes the images a second
// time, as ready data URLs beside the request.
struct Model3DGenerateRequest {
  std::string prompt;
  std::string mode;
  std::vector<AIMediaInput> inputImages;
  std::string outputFormat;
  std::string quality;
  std::string model;
};

struct VideoCreateRequest {
  std::string prompt;
  // At most one image, absent when nullopt, while the 3D request holds a list.
  std::optional<AIMediaInput> inputImage;
  // Stays 0 unless something sets it, so 0 cannot be told from a duration that was never given.
  int64_t durationSeconds = 0;
  std::string ratio;
  std::string quality;
  std::string model;
};

// Carried as an optional by the status records, so "no error" differs from an error whose two
// texts are empty.
struct AIBridgeTaskError {
  std::string code;
  std::string message;
};

// Model3DTask and VideoTask.
struct AITask {
  // The id that the poll and cancel calls below take to name the task.
  std::string taskId;
  std::string status;
  int64_t progress = 0;
  // The task parsers take `now` for this field. The status records have no such field, which is
  // why their parsers take no time.
  std::string createdAt;
};
using Model3DTask = AITask;
using VideoTask = AITask;

struct GeneratedModel3D {
  std::string localPath, url, format, previewImagePath;
  int64_t fileSizeBytes = 0;
};
struct GeneratedVideo {
  std::string localPath, url, mimeType;
  int64_t fileSizeBytes = 0;
};

// The type does not tie result and error to status: both, one or neither can be set, so test each
// optional before reading it.
struct Model3DTaskStatus {
  std::string taskId;
  std::string status;
  int64_t progress = 0;
  std::optional<GeneratedModel3D> result;
  std::optional<AIBridgeTaskError> error;
};
struct VideoTaskStatus {
  std::string taskId;
  std::string status;
  int64_t progress = 0;
  std::optional<GeneratedVideo> result;
  std::optional<AIBridgeTaskError> error;
};

Result<Model3DGenerateRequest> model3DGenerateRequestFromJSON(const json& j);
Result<VideoCreateRequest> videoCreateRequestFromJSON(const json& j);
// Serves both task kinds, since Model3DTask and VideoTask are aliases of AITask; a second overload
// for either would be a redefinition.
ordered_json toJSON(const AITask& t);
ordered_json toJSON(const Model3DTaskStatus& s);
ordered_json toJSON(const VideoTaskStatus& s);

// Readers of provider replies.
bool aiTaskSucceeded(std::string_view status);
bool aiTaskFailed(std::string_view status);
json unwrapAIDataMap(const json& reply);
// The plain return type leaves no way to report a missing key apart from a value, so a caller
// cannot tell the two apart by type.
std::string stringFromMap(const json& obj, std::initializer_list<const char*> keys);
int intFromMap(const json& obj, std::initializer_list<const char*> keys);
// Use this one for byte sizes: 3 GiB is 3221225472, above the 2147483647 that a 32-bit int can
// hold.
int64_t int64FromMap(const json& obj, std::initializer_list<const char*> keys);
std::string createdAtFromMap(const json& obj, std::string_view now);
std::optional<AIBridgeTaskError> taskErrorFromMap(const json& obj);
AITask parseModel3DTask(const json& reply, std::string_view now);
AITask parseVideoTask(const json& reply, std::string_view now);
Model3DTaskStatus parseModel3DTaskStatus(const json& reply);
VideoTaskStatus parseVideoTaskStatus(const json& reply);
Error aiTaskStatusError(const std::optional<AIBridgeTaskError>& e);
std::string model3DExtension(std::string_view format, std::string_view url);

// Provider calls; `now` fills a missing creation time.
Result<AITask> callOpenAICompatibleModel3DGenerate(const CancelToken& cancel, const AIInvocation& inv,
                                                   const Model3DGenerateRequest& request,
                                                   const std::vector<std::string>& imageDataURLs,
                                                   std::string_view now);
Result<AITask> callOpenAICompatibleVideoCreate(const CancelToken& cancel, const AIInvocation& inv,
                                               const VideoCreateRequest& request, std::string_view imageDataURL,
                                               std::string_view now);
// Returns what the provider reports and takes no store; model3DGetTaskForInvocation is the variant
// that also brings a finished result into the store.
Result<Model3DTaskStatus> callOpenAICompatibleModel3DGetTask(const CancelToken& cancel, const AIInvocation& inv,
                                                             std::string_view taskId);
Result<VideoTaskStatus> callOpenAICompatibleVideoGetTask(const CancelToken& cancel, const AIInvocation& inv,
                                                         std::string_view taskId);
// One function for both task kinds: only `inv` and the id say which task is meant, so `inv` must
// belong to the feature that created it.
Status callOpenAICompatibleTaskCancel(const CancelToken& cancel, const AIInvocation& inv, std::string_view taskId);

// A poll, with a finished result brought into the store.
Result<Model3DTaskStatus> model3DGetTaskForInvocation(const GeneratedStore& store, const CancelToken& cancel,
                                                      std::string_view taskId, const AIInvocation& inv);
Result<VideoTaskStatus> videoGetTaskForInvocation(const GeneratedStore& store, const CancelToken& cancel,
                                                  std::string_view taskId, const AIInvocation& inv);

}  // namespace quarnel::ai_bridge

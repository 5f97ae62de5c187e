// 3D-model and video tasks of apps.
#include "ai_bridge/ai_tasks.h"

#include <cmath>
#include <cstdlib>

#include <fmt/core.h>

#include "ai_bridge/ai_bridge_service.h"
#include "ai_bridge/ai_error.h"
#include "ai_bridge/provider_client.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

// 16 << 20 is 16,777,216; exchangeTask applies this cap to create and status replies alike.
constexpr int64_t kTaskReplyLimit = 16 << 20;
// 1 << 20 is 1,048,576, a smaller cap because a cancel reply is not parsed at all.
constexpr int64_t kCancelReplyLimit = 1 << 20;

// Only the status is trimmed and lower-cased, so the words must be passed in lower case already: "
// Done " matches "done", but a listed "Done" would never match.
bool isWord(std::string_view status, std::initializer_list<std::string_view> words) {
  const std::string s = ToLower(TrimSpace(status));
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// The decimal text of a double without exponent, shortest form.
std::string shortestDecimal(double v) {
  // Six-decimal fallback for a value that no precision up to 17 reproduces exactly, such as 1e-20.
  std::string s = fmt::format("{:f}", v);
  // Raises the precision until the text reads back as the same double. For 0.5, precision 0 does
  // not read back as 0.5, so precision 1 returns "0.5"; 3.0 stops at once with "3".
  for (int prec = 0; prec <= 17; ++prec) {
    std::string t = fmt::format("{:.{}f}", v, prec);
    if (std::strtod(t.c_str(), nullptr) == v) return t;
  }
  return s;
}

// The whole trimmed text must be one decimal integer that fits, otherwise the result is 0: "42"
// gives 42, while "42%", "7.5" and a number too large for the type all give 0. A caller therefore
// cannot tell a bad text from a real zero.
int64_t parseDecimal(std::string_view text) {
  const std::string t = TrimSpace(text);
  if (t.empty()) return 0;
  char* end = nullptr;
  // strtoll reports overflow through errno but leaves it alone on success, so an old value has to
  // be cleared first or it would turn a good number into 0.
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (end == t.c_str() || *end != '\0' || errno != 0) return 0;
  return v;
}

// The pointer refers into `obj`, which must outlive its use. "result" is preferred, but when it is
// missing or not an object, "output" still gets its turn.
const json* resultObject(const json& obj) {
  for (const char* key : {"result", "output"}) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_object()) return &*it;
  }
  return nullptr;
}

// The word "default" (lower case, after trimming) counts as no choice and selects the feature's
// model. The answer can still be empty when the feature names no model, which postGenerationTask
// checks.
std::string requestModel(std::string_view requested, const AIBridgeFeatureConfig& mapping) {
  std::string model = TrimSpace(requested);
  if (model.empty() || model == "default") model = TrimSpace(mapping.model);
  return model;
}

// Shared by creating and polling: creating passes an empty task id and a body, polling passes the
// id and a null body.
Result<json> exchangeTask(const CancelToken& cancel, const AIInvocation& inv, std::string_view method,
                          std::string_view endpoint, std::string_view taskId, const ordered_json* body) {
  json reply;
  if (auto st = doAIJSON(cancel, inv.APIKey, method, endpoint, kTaskReplyLimit, inv.Provider, taskId, body, &reply);
      !st) {
    return Fail(st.error());
  }
  // The parsers expect an object. An array or a bare string becomes an empty one, which later
  // reads as a reply without id or status: creating then fails for want of an id, and polling
  // yields "submitted".
  if (!reply.is_object()) reply = json::object();
  return reply;
}

}  // namespace

// A JSON null yields a request with its default fields, while any other non-object fails. Reading
// stops at the first bad field, so the caller sees one error. A blank prompt is not refused here
// but in postGenerationTask.
Result<Model3DGenerateRequest> model3DGenerateRequestFromJSON(const json& j) {
  Model3DGenerateRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(Error("json: 请求格式无效"));
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"prompt", &r.prompt}, {"mode", &r.mode}, {"outputFormat", &r.outputFormat},
           {"quality", &r.quality}, {"model", &r.model}}) {
    if (auto st = readRequestString(j, key, *field); !st) return Fail(st.error());
  }
  // A missing or null list means no images. One unreadable item fails the whole request, and the
  // order of the images is kept.
  if (auto it = j.find("inputImages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(requestTypeError("inputImages"));
    for (const auto& item : *it) {
      auto in = mediaInputFromJSON(item, "inputImages");
      if (!in) return Fail(in.error());
      r.inputImages.push_back(std::move(*in));
    }
  }
  return r;
}

// Follows the same rules as the 3D-model request: null gives the defaults, another non-object
// fails, and the first bad field ends the reading.
Result<VideoCreateRequest> videoCreateRequestFromJSON(const json& j) {
  VideoCreateRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(Error("json: 请求格式无效"));
  for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"prompt", &r.prompt}, {"ratio", &r.ratio}, {"quality", &r.quality}, {"model", &r.model}}) {
    if (auto st = readRequestString(j, key, *field); !st) return Fail(st.error());
  }
  // Missing and null both leave inputImage unset, which VideoCreate takes as a video made from the
  // prompt alone.
  if (auto it = j.find("inputImage"); it != j.end() && !it->is_null()) {
    auto in = mediaInputFromJSON(*it, "inputImage");
    if (!in) return Fail(in.error());
    r.inputImage = std::move(*in);
  }
  if (auto st = readRequestInt(j, "durationSeconds", r.durationSeconds); !st) return Fail(st.error());
  return r;
}

namespace {

// The keys a task and its status open with.
template <class Task>
ordered_json taskHeadJSON(const Task& t) {
  ordered_json j = ordered_json::object();
  j["taskId"] = t.taskId;
  j["status"] = t.status;
  // Zero is left out. The parsers also store 0 when the service gives no progress, so the absent
  // key covers both cases.
  if (t.progress != 0) j["progress"] = t.progress;
  return j;
}

// Both keys are written even when empty, unlike the result's path and address.
ordered_json errorJSON(const AIBridgeTaskError& e) {
  ordered_json j = ordered_json::object();
  j["code"] = e.code;
  j["message"] = e.message;
  return j;
}

// A task's status: its result (where it is kept, then the keys of its kind that
// `putKindKeys` writes, then its size) and its error.
template <class TaskStatus, class PutKindKeys>
ordered_json taskStatusJSON(const TaskStatus& s, PutKindKeys putKindKeys) {
  ordered_json j = taskHeadJSON(s);
  // The result and error keys appear only when set, and independently of the status, so a reader
  // must be ready for either, both or neither.
  if (s.result) {
    ordered_json r = ordered_json::object();
    PutIfSet(r, "localPath", s.result->localPath);
    PutIfSet(r, "url", s.result->url);
    putKindKeys(r, *s.result);
    // A size of 0 stands for unknown, as int64FromMap returns 0 when the service names none, so it
    // is not reported.
    if (s.result->fileSizeBytes != 0) r["fileSizeBytes"] = s.result->fileSizeBytes;
    j["result"] = std::move(r);
  }
  if (s.error) j["error"] = errorJSON(*s.error);
  return j;
}

}  // namespace

ordered_json toJSON(const AITask& t) {
  ordered_json j = taskHeadJSON(t);
  j["createdAt"] = t.createdAt;
  return j;
}

ordered_json toJSON(const Model3DTaskStatus& s) {
  return taskStatusJSON(s, [](ordered_json& r, const auto& result) {
    PutIfSet(r, "format", result.format);
    PutIfSet(r, "previewImagePath", result.previewImagePath);
  });
}

ordered_json toJSON(const VideoTaskStatus& s) {
  return taskStatusJSON(s, [](ordered_json& r, const auto& result) { PutIfSet(r, "mimeType", result.mimeType); });
}

// Words in neither this list nor that of aiTaskFailed, such as "submitted" or "running", mean the
// task is still open. A new final word of a service has to be added to one of the two, or its
// tasks never count as finished.
bool aiTaskSucceeded(std::string_view status) {
  return isWord(status, {"done", "success", "complete", "completed", "succeeded"});
}

// Both spellings of a canceled task count as failed, so getTask treats a cancellation like any
// other failed end.
bool aiTaskFailed(std::string_view status) {
  return isWord(status, {"error", "failed", "canceled", "cancelled", "rejected"});
}

// Finds the object that describes the task and returns a copy of it. An id at the top level wins,
// even if "data" is there too; otherwise {"data": {...}} gives the inner object and {"data":
// [{...}, ...]} gives the first element.
json unwrapAIDataMap(const json& reply) {
  if (!reply.is_object()) return json::object();
  if (!stringFromMap(reply, {"taskId", "task_id", "id"}).empty()) return reply;
  if (auto it = reply.find("data"); it != reply.end()) {
    if (it->is_object()) return *it;
    if (it->is_array() && !it->empty() && (*it)[0].is_object()) return (*it)[0];
  }
  // With no id and no usable "data", the reply itself is returned, so that a top-level error or
  // status can still be read.
  return reply;
}

// The keys are tried in order and the first usable value wins. Blank strings, nulls, booleans and
// nested values are passed over: {"taskId": " ", "id": 7} gives "7" for the keys taskId, task_id,
// id. Numbers become text because services may send numeric ids.
std::string stringFromMap(const json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return "";
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->is_number_integer()) return it->dump();
    if (it->is_number_float()) return shortestDecimal(it->get<double>());
    if (it->is_string()) {
      std::string s = TrimSpace(it->get<std::string>());
      if (!s.empty()) return s;
    }
  }
  return "";
}

// Unlike stringFromMap, the first key that holds a number or a string decides, even if the string
// does not parse: {"size": "12"} gives 12, but "n/a" gives 0 without a look at later keys. Nulls
// and other types are passed over. Fractions are cut toward zero, so 45.9 gives 45.
int64_t int64FromMap(const json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return 0;
  for (const char* key : keys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(std::trunc(it->get<double>()));
    if (it->is_string()) return parseDecimal(it->get<std::string>());
  }
  return 0;
}

int intFromMap(const json& obj, std::initializer_list<const char*> keys) {
  return static_cast<int>(int64FromMap(obj, keys));
}

// The service's own time is passed on as it wrote it; `now` fills in only when it gave none.
std::string createdAtFromMap(const json& obj, std::string_view now) {
  std::string s = stringFromMap(obj, {"createdAt", "created_at"});
  return s.empty() ? std::string(now) : s;
}

// An "error" object is taken even without code or message. If "error" is something else, such as a
// plain string, the flat keys are tried; there a message is required, and a code alone counts as
// no error.
std::optional<AIBridgeTaskError> taskErrorFromMap(const json& obj) {
  if (!obj.is_object()) return std::nullopt;
  if (auto it = obj.find("error"); it != obj.end() && it->is_object()) {
    return AIBridgeTaskError{stringFromMap(*it, {"code"}), stringFromMap(*it, {"message"})};
  }
  std::string message = stringFromMap(obj, {"errorMessage", "error_message"});
  if (message.empty()) return std::nullopt;
  return AIBridgeTaskError{stringFromMap(obj, {"errorCode", "error_code"}), message};
}

namespace {
// A missing status becomes "submitted", which is neither a success nor a failure word, so the task
// stays open for polling. A missing id is left empty for postGenerationTask to reject.
AITask parseTask(const json& reply, std::string_view now) {
  const json m = unwrapAIDataMap(reply);
  AITask t;
  t.taskId = stringFromMap(m, {"taskId", "task_id", "id"});
  t.status = stringFromMap(m, {"status", "state"});
  if (t.status.empty()) t.status = "submitted";
  t.progress = intFromMap(m, {"progress"});
  t.createdAt = createdAtFromMap(m, now);
  return t;
}

// Expects the map already unwrapped, because the callers go on to read the result from that same
// map. An error is attached whatever the status says.
template <class S>
S parseStatusHead(const json& m) {
  S s;
  s.taskId = stringFromMap(m, {"taskId", "task_id", "id"});
  s.status = stringFromMap(m, {"status", "state"});
  if (s.status.empty()) s.status = "submitted";
  s.progress = intFromMap(m, {"progress"});
  s.error = taskErrorFromMap(m);
  return s;
}
}  // namespace

AITask parseModel3DTask(const json& reply, std::string_view now) { return parseTask(reply, now); }
AITask parseVideoTask(const json& reply, std::string_view now) { return parseTask(reply, now); }

Model3DTaskStatus parseModel3DTaskStatus(const json& reply) {
  // The unwrapped copy needs a name of its own, as resultObject returns a pointer into it that is
  // used below.
  const json m = unwrapAIDataMap(reply);
  auto s = parseStatusHead<Model3DTaskStatus>(m);
  // With no result object, `result` stays unset. An object without known keys still sets it, with
  // empty fields; fetchFinishedTaskResult tells these two cases apart in its errors.
  if (const json* r = resultObject(m)) {
    GeneratedModel3D g;
    g.localPath = stringFromMap(*r, {"localPath", "local_path"});
    g.url = stringFromMap(*r, {"url", "file_url", "model_url"});
    g.format = stringFromMap(*r, {"format", "output_format"});
    g.previewImagePath = stringFromMap(*r, {"previewImagePath", "preview_image_path", "preview_url"});
    g.fileSizeBytes = int64FromMap(*r, {"fileSizeBytes", "file_size_bytes", "size"});
    s.result = std::move(g);
  }
  return s;
}

// Differs from the 3D-model parser in the keys alone: "video_url" as an address, and a MIME type
// instead of a format and a preview.
VideoTaskStatus parseVideoTaskStatus(const json& reply) {
  const json m = unwrapAIDataMap(reply);
  auto s = parseStatusHead<VideoTaskStatus>(m);
  if (const json* r = resultObject(m)) {
    GeneratedVideo g;
    g.localPath = stringFromMap(*r, {"localPath", "local_path"});
    g.url = stringFromMap(*r, {"url", "file_url", "video_url"});
    g.mimeType = stringFromMap(*r, {"mimeType", "mime_type"});
    g.fileSizeBytes = int64FromMap(*r, {"fileSizeBytes", "file_size_bytes", "size"});
    s.result = std::move(g);
  }
  return s;
}

// The bridge's code is the same in each case; the service's own code moves into the message. Code
// "E1" with message "too long" gives "E1: too long", and if one of them is blank the other stands
// alone.
Error aiTaskStatusError(const std::optional<AIBridgeTaskError>& e) {
  if (!e) return aiError("AI_PROVIDER_ERROR", "媒体生成任务失败");
  const std::string code = TrimSpace(e->code);
  const std::string message = TrimSpace(e->message);
  if (!code.empty() && !message.empty()) return aiError("AI_PROVIDER_ERROR", code + ": " + message);
  return aiError("AI_PROVIDER_ERROR", code.empty() ? message : code);
}

// The format wins over the address, and the dot is optional in it: "GLB" and ".glb" both give
// ".glb". With a blank format, the extension comes from the path of the address.
std::string model3DExtension(std::string_view format, std::string_view url) {
  std::string f = ToLower(TrimSpace(format));
  if (!f.empty()) {
    if (f.front() == '.') f.erase(0, 1);
    return "." + f;
  }
  return urlPathExtension(urlPath(url));
}

namespace {

// Posts a generation task to the feature's endpoint (`fallback` when it names none): the body
// holds the model (the request's, else the feature's) and the trimmed prompt, then what `more`
// puts in. A missing model, a blank prompt or an answer without a task id fails.
template <class More>
Result<AITask> postGenerationTask(const CancelToken& cancel, const AIInvocation& inv, const char* fallback,
                                  std::string_view requestedModel, std::string_view requestedPrompt,
                                  std::string_view now, More more) {
  std::string endpoint = TrimSpace(inv.Feature.endpoint);
  if (endpoint.empty()) endpoint = fallback;
  const std::string model = requestModel(requestedModel, inv.Feature);
  // The model and the prompt are checked before the exchange, so an incomplete request never
  // reaches the service.
  if (model.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "模型未配置"));
  const std::string prompt = TrimSpace(requestedPrompt);
  if (prompt.empty()) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "prompt 不能为空"));
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  // Runs after model and prompt are in place, so the optional keys follow them in the body; a key
  // of the same name would replace the value set above.
  more(body);
  auto reply = exchangeTask(cancel, inv, "POST", endpoint, "", &body);
  if (!reply) return Fail(reply.error());
  AITask t = parseTask(*reply, now);
  // Without an id the task could be neither polled nor canceled, so an otherwise successful reply
  // is turned into a failure.
  if (TrimSpace(t.taskId).empty()) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务未返回任务 ID"));
  return t;
}

}  // namespace

Result<AITask> callOpenAICompatibleModel3DGenerate(const CancelToken& cancel, const AIInvocation& inv,
                                                   const Model3DGenerateRequest& request,
                                                   const std::vector<std::string>& imageDataURLs,
                                                   std::string_view now) {
  // The lambda may capture by reference because postGenerationTask calls it before returning and
  // does not keep it. Blank options are left out of the body rather than sent as empty strings.
  return postGenerationTask(cancel, inv, "/model3d/generations", request.model, request.prompt, now,
                            [&](ordered_json& body) {
                              if (auto v = TrimSpace(request.mode); !v.empty()) body["mode"] = v;
                              if (auto v = TrimSpace(request.outputFormat); !v.empty()) body["output_format"] = v;
                              if (auto v = TrimSpace(request.quality); !v.empty()) body["quality"] = v;
                              if (!imageDataURLs.empty()) body["input_images"] = imageDataURLs;
                            });
}

Result<AITask> callOpenAICompatibleVideoCreate(const CancelToken& cancel, const AIInvocation& inv,
                                               const VideoCreateRequest& request, std::string_view imageDataURL,
                                               std::string_view now) {
  return postGenerationTask(cancel, inv, "/videos/generations", request.model, request.prompt, now,
                            [&](ordered_json& body) {
                              // Trimming serves only to detect a missing image; the data URL
                              // itself is sent unchanged.
                              if (!TrimSpace(imageDataURL).empty()) body["input_image"] = std::string(imageDataURL);
                              // Zero or a negative duration counts as not given, and the key is
                              // left out.
                              if (request.durationSeconds > 0) body["duration_seconds"] = request.durationSeconds;
                              if (auto v = TrimSpace(request.ratio); !v.empty()) body["ratio"] = v;
                              if (auto v = TrimSpace(request.quality); !v.empty()) body["quality"] = v;
                            });
}

namespace {

// The trimmed task id a call names; a blank one fails.
Result<std::string> taskIDArgument(std::string_view taskId) {
  std::string id = TrimSpace(taskId);
  if (id.empty()) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "taskId 不能为空"));
  return id;
}

// Asks the status endpoint for a task; `parse` reads the reply, which names the task asked
// for when it names none.
template <class TaskStatus>
Result<TaskStatus> getTaskStatus(const CancelToken& cancel, const AIInvocation& inv, std::string_view taskId,
                                 TaskStatus (*parse)(const json&)) {
  auto id = taskIDArgument(taskId);
  if (!id) return Fail(id.error());
  auto reply = exchangeTask(cancel, inv, "GET", aiFeatureStatusEndpoint(inv.Feature), *id, nullptr);
  if (!reply) return Fail(reply.error());
  auto s = parse(*reply);
  // The id is needed beyond the display: fetchFinishedTaskResult hands it to the download of the
  // result.
  if (TrimSpace(s.taskId).empty()) s.taskId = *id;
  return s;
}

}  // namespace

Result<Model3DTaskStatus> callOpenAICompatibleModel3DGetTask(const CancelToken& cancel, const AIInvocation& inv,
                                                             std::string_view taskId) {
  // The parser passed here also fixes the status type that the template deduces and returns.
  return getTaskStatus(cancel, inv, taskId, parseModel3DTaskStatus);
}

Result<VideoTaskStatus> callOpenAICompatibleVideoGetTask(const CancelToken& cancel, const AIInvocation& inv,
                                                         std::string_view taskId) {
  return getTaskStatus(cancel, inv, taskId, parseVideoTaskStatus);
}

// Calls doAIJSON directly instead of exchangeTask: there is no body and no reply to hand back, and
// the smaller cap applies. What the service says about the task's new status is therefore not
// seen; a later poll has to show it.
Status callOpenAICompatibleTaskCancel(const CancelToken& cancel, const AIInvocation& inv, std::string_view taskId) {
  auto id = taskIDArgument(taskId);
  if (!id) return Fail(id.error());
  return doAIJSON(cancel, inv.APIKey, "DELETE", aiFeatureCancelEndpoint(inv.Feature), kCancelReplyLimit, inv.Provider,
                  *id, nullptr, nullptr);
}

namespace {

// Brings the result of a finished task onto disk: a path already inside the store is kept,
// otherwise the result's address is downloaded into the store's `folder`. `what` names the
// task in the failures; `request` makes the download request for the address and `adopt`
// copies what the download found into the result. A task not yet finished passes unchanged.
template <class TaskStatus, class MakeRequest, class Adopt>
Result<TaskStatus> fetchFinishedTaskResult(const GeneratedStore& store, const CancelToken& cancel,
                                           Result<TaskStatus> s, std::string_view what, std::string_view folder,
                                           MakeRequest request, Adopt adopt) {
  // A failed query, an open task and a failed task all leave here untouched. Past this point the
  // task has succeeded, and ending without a local file is an error.
  if (!s || !aiTaskSucceeded(s->status)) return s;
  if (!s->result) return Fail(aiError("AI_PROVIDER_ERROR", std::string(what) + "任务已完成，但服务未返回结果"));
  auto& r = *s->result;
  // The path comes from the service's reply, so it is used only in the form the store accepts. On
  // this way out the service's size, format and MIME type stay as reported, and `adopt` is not
  // called.
  if (auto local = acceptManagedGeneratedPath(store, r.localPath); !local.empty()) {
    r.localPath = local;
    return s;
  }
  const std::string url = TrimSpace(r.url);
  if (url.empty()) return Fail(aiError("AI_PROVIDER_ERROR", std::string(what) + "任务已完成，但服务未返回可下载地址"));
  const DownloadRequest dl = request(r, url);
  auto got = downloadGeneratedOutput(store, cancel, folder, s->taskId, url, dl);
  if (!got) return Fail(got.error());
  // After a download, the path and size describe the file actually written and replace what the
  // service claimed. They are set only once the download has succeeded.
  r.localPath = got->path;
  r.fileSizeBytes = got->size;
  adopt(r, *got);
  return s;
}

}  // namespace

Result<Model3DTaskStatus> model3DGetTaskForInvocation(const GeneratedStore& store, const CancelToken& cancel,
                                                      std::string_view taskId, const AIInvocation& inv) {
  return fetchFinishedTaskResult(
      store, cancel, callOpenAICompatibleModel3DGetTask(cancel, inv, taskId), "3D ", "models3d",
      [&](const auto& r, const std::string& url) {
        // Holds a pointer to `inv`, which is the caller's and outlives the download made within
        // this call.
        return DownloadRequest{&inv, model3DExtension(r.format, url), kModel3DByteLimit, "model3d"};
      },
      [](auto& r, const DownloadedOutput& got) {
        // A format named by the service is kept. Otherwise it is taken from the stored file
        // without the dot, so ".glb" becomes "glb"; a file without an extension leaves it empty.
        if (TrimSpace(r.format).empty()) {
          std::string ext = urlPathExtension(got.path);
          r.format = ext.empty() ? "" : ext.substr(1);
        }
      });
}

Result<VideoTaskStatus> videoGetTaskForInvocation(const GeneratedStore& store, const CancelToken& cancel,
                                                  std::string_view taskId, const AIInvocation& inv) {
  return fetchFinishedTaskResult(
      store, cancel, callOpenAICompatibleVideoGetTask(cancel, inv, taskId), "视频", "videos",
      [&](const auto& r, const std::string& url) {
        // The extension is chosen before the download, from the MIME type the service reported and
        // the extension in the address.
        return DownloadRequest{&inv, extensionForMIME(r.mimeType, urlPathExtension(urlPath(url))), kVideoByteLimit,
                               "video"};
      },
      [](auto& r, const DownloadedOutput& got) { r.mimeType = got.mediaType; });
}

// The operations of apps.

namespace {
// Creating, polling and canceling pass the same feature name to the preflight, so all three depend
// on the same declaration by the app.
constexpr std::string_view kFeature3D = "ai.model3d.generate";
constexpr std::string_view kFeatureVideo = "ai.video.generate";
constexpr std::string_view kNotDeclared3D = "应用未声明 AI 3D生成能力";
constexpr std::string_view kNotDeclaredVideo = "应用未声明 AI 视频生成能力";
}  // namespace

// Runs preflight, then image resolution, then the provider call, and stops at the first failure.
// Each of these outcomes writes one usage entry, failed or not. Success means that the task was
// accepted; its result comes later through Model3DGetTask.
Result<AITask> AIBridgeService::Model3DGenerate(const CancelToken& cancel, std::string_view sessionId,
                                                const Model3DGenerateRequest& request) {
  // Taken before the preflight, so the logged start also covers the checks and the resolving of
  // images.
  const SystemTime start = clock_->Now();
  const int64_t inputChars = CountRunes(request.prompt);
  const std::string feature(kFeature3D);
  auto inv = preflightAIFeature(sessionId, feature, inputChars, kNotDeclared3D);
  if (!inv) {
    logFailedUsage(sessionId, feature, start, inputChars, inv.error());
    return Fail(inv.error());
  }
  // Has to follow the preflight, which supplies the app id the images are resolved for.
  auto images = resolveAIMediaInputs(inv->AppID, request.inputImages);
  if (!images) {
    logFailedUsage(sessionId, feature, start, inputChars, images.error());
    return Fail(images.error());
  }
  auto task = callOpenAICompatibleModel3DGenerate(cancel, *inv, request, *images, nowUTC());
  // The log receives the provider's error as it came; failedProviderCall is applied to it only
  // afterwards, for the caller.
  logFeatureUsage(feature, start, task ? nullptr : &task.error(), inputChars, *inv, 0);
  if (!task) {
    return Fail(failedProviderCall(inv->Provider.id, feature, "创建任务", task.error()));
  }
  return task;
}

// Takes the same steps and writes the same usage entries as Model3DGenerate, but with at most one
// image.
Result<AITask> AIBridgeService::VideoCreate(const CancelToken& cancel, std::string_view sessionId,
                                            const VideoCreateRequest& request) {
  const SystemTime start = clock_->Now();
  const int64_t inputChars = CountRunes(request.prompt);
  const std::string feature(kFeatureVideo);
  auto inv = preflightAIFeature(sessionId, feature, inputChars, kNotDeclaredVideo);
  if (!inv) {
    logFailedUsage(sessionId, feature, start, inputChars, inv.error());
    return Fail(inv.error());
  }
  std::string image;
  if (request.inputImage) {
    // The single image is wrapped in a list to share the resolver with the 3D models. An empty
    // string afterwards means no image, and the body then has no "input_image".
    auto images = resolveAIMediaInputs(inv->AppID, {*request.inputImage});
    if (!images) {
      logFailedUsage(sessionId, feature, start, inputChars, images.error());
      return Fail(images.error());
    }
    if (!images->empty()) image = (*images)[0];
  }
  auto task = callOpenAICompatibleVideoCreate(cancel, *inv, request, image, nowUTC());
  logFeatureUsage(feature, start, task ? nullptr : &task.error(), inputChars, *inv, 0);
  if (!task) {
    return Fail(failedProviderCall(inv->Provider.id, feature, "创建任务", task.error()));
  }
  return task;
}

// Shared polling for both kinds; `fetch` queries the service and, for a finished task, brings the
// file into the store. A poll writes no usage entry here and gives the preflight a character count
// of 0, since the prompt was counted at creation.
template <class TaskStatus>
Result<TaskStatus> AIBridgeService::getTask(const CancelToken& cancel, std::string_view sessionId,
                                            std::string_view feature, std::string_view notDeclared,
                                            std::string_view taskId,
                                            Result<TaskStatus> (*fetch)(const GeneratedStore&, const CancelToken&,
                                                                        std::string_view, const AIInvocation&)) {
  auto inv = preflightAIFeature(sessionId, feature, 0, notDeclared);
  if (!inv) return Fail(inv.error());
  auto s = fetch(generatedStore(), cancel, taskId, *inv);
  // A failed download or a finished task without a usable result arrives here as well, not just a
  // failed status query.
  if (!s) {
    return Fail(failedProviderCall(inv->Provider.id, feature, "查询任务", s.error()));
  }
  // The provider counts as verified only when the task has succeeded and its result lies on disk.
  // An open task matches neither branch and leaves the provider's record as it was.
  if (aiTaskSucceeded(s->status) && s->result && !TrimSpace(s->result->localPath).empty()) {
    markProviderVerified(inv->Provider.id, "invocation");
  } else if (aiTaskFailed(s->status)) {
    markProviderInvocationFailure(inv->Provider.id, aiTaskStatusError(s->error));
  }
  return s;
}

Result<Model3DTaskStatus> AIBridgeService::Model3DGetTask(const CancelToken& cancel, std::string_view sessionId,
                                                          std::string_view taskId) {
  return getTask(cancel, sessionId, kFeature3D, kNotDeclared3D, taskId, &model3DGetTaskForInvocation);
}

Result<VideoTaskStatus> AIBridgeService::VideoGetTask(const CancelToken& cancel, std::string_view sessionId,
                                                      std::string_view taskId) {
  return getTask(cancel, sessionId, kFeatureVideo, kNotDeclaredVideo, taskId, &videoGetTaskForInvocation);
}

// Needs the same preflight as the other calls. A failed cancel is reported to the caller but,
// unlike a failed poll, does not go through failedProviderCall, and no usage entry is written
// here.
quarnel::Status AIBridgeService::cancelTask(const CancelToken& cancel, std::string_view sessionId, std::string_view feature,
                                   std::string_view notDeclared, std::string_view taskId) {
  auto inv = preflightAIFeature(sessionId, feature, 0, notDeclared);
  if (!inv) return Fail(inv.error());
  if (auto st = callOpenAICompatibleTaskCancel(cancel, *inv, taskId); !st) {
    return Fail(aiBridgeFeatureOperationError(feature, "取消任务", st.error()));
  }
  return Ok();
}

quarnel::Status AIBridgeService::Model3DCancelTask(const CancelToken& cancel, std::string_view sessionId,
                                          std::string_view taskId) {
  return cancelTask(cancel, sessionId, kFeature3D, kNotDeclared3D, taskId);
}

quarnel::Status AIBridgeService::VideoCancelTask(const CancelToken& cancel, std::string_view sessionId,
                                        std::string_view taskId) {
  return cancelTask(cancel, sessionId, kFeatureVideo, kNotDeclaredVideo, taskId);
}

}  // namespace quarnel::ai_bridge

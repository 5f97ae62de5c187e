// Image generation: the images endpoint, inline results written to the store and URL results
// downloaded into it.
#include "ai_bridge/ai_image.h"

#include "ai_bridge/ai_bridge_service.h"
#include "ai_bridge/ai_error.h"
#include "ai_bridge/provider_client.h"
#include "ai_bridge/requests.h"
#include "base/encoding.h"
#include "base/ids.h"
#include "base/mime.h"
#include "base/strings.h"

namespace quarnel::ai_bridge {

namespace {

// Turns an app's image request into files in the generated store. The parsed request goes through
// ImageGenerate, which checks the feature, calls the provider function, logs the usage and records
// the outcome on the provider. The provider function posts the prompt and brings each returned
// item, whether inline base64 or a URL, to a local path and a media type. The trial generations
// call that same function directly, so preflight, logging and provider state are left to whoever
// calls it.
std::string stringField(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// A null body is accepted as a request with default fields, so the missing prompt is left to the
// provider call to refuse. Other non-objects fail here, and the first field that cannot be read
// ends the parse.
Result<ImageGenerateRequest> imageGenerateRequestFromJSON(const json& j) {
  ImageGenerateRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(Error("json: 请求格式无效"));
  if (auto st = readRequestString(j, "prompt", r.prompt); !st) return Fail(st.error());
  if (auto st = readRequestString(j, "size", r.size); !st) return Fail(st.error());
  if (auto st = readRequestString(j, "model", r.model); !st) return Fail(st.error());
  if (auto st = readRequestInt(j, "count", r.count); !st) return Fail(st.error());
  return r;
}

ordered_json toJSON(const GeneratedImage& g) {
  ordered_json j = ordered_json::object();
  j["id"] = g.id;
  j["mimeType"] = g.mimeType;
  j["localPath"] = g.localPath;
  // Readers must treat url, width and height as optional keys: an empty or zero value is left out,
  // not sent.
  if (!g.url.empty()) j["url"] = g.url;
  if (g.width != 0) j["width"] = g.width;
  if (g.height != 0) j["height"] = g.height;
  return j;
}

ordered_json toJSON(const ImageGenerateResponse& r) {
  ordered_json list = ordered_json::array();
  for (const auto& g : r.images) list.push_back(toJSON(g));
  ordered_json j = ordered_json::object();
  j["images"] = std::move(list);
  return j;
}

// The result is all or nothing: the first item that cannot be decoded, checked or stored fails the
// whole call, so a caller does not get a shortened list.
Result<std::vector<GeneratedImage>> callOpenAICompatibleImageGenerate(const GeneratedStore& store,
                                                                      const CancelToken& cancel,
                                                                      const AIInvocation& inv,
                                                                      const ImageGenerateRequest& request,
                                                                      const ImageCallLimits& limits) {
  std::string endpoint = TrimSpace(inv.Feature.endpoint);
  if (endpoint.empty()) endpoint = "/images/generations";
  std::string model = TrimSpace(request.model);
  // A blank model and the word "default" both fall back to the model of the feature mapping.
  if (model.empty() || model == "default") model = TrimSpace(inv.Feature.model);
  if (model.empty()) return Fail(aiError("AI_BRIDGE_NOT_CONFIGURED", "模型未配置"));
  const std::string prompt = TrimSpace(request.prompt);
  if (prompt.empty()) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "prompt 不能为空"));
  // A count of 0 (the default) or -3 becomes 1, while 5 is refused and not cut down to 4.
  int64_t count = request.count < 1 ? 1 : request.count;
  if (count > 4) return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "单次最多生成 4 张图片"));

  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["n"] = count;
  // Inline data spares a second request per image. A provider may still answer with URLs, which
  // the loop below handles too.
  body["response_format"] = "b64_json";
  if (auto size = TrimSpace(request.size); !size.empty()) body["size"] = size;

  json reply;
  if (auto st = doAIJSON(cancel, inv.APIKey, "POST", endpoint, limits.replyBytes, inv.Provider, "", &body, &reply);
      !st) {
    return Fail(st.error());
  }
  // Stays null for a reply that is no object or has no "data" array, so the one check below covers
  // these cases and the empty array.
  const json* data = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end() && it->is_array()) data = &*it;
  }
  if (data == nullptr || data->empty()) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务未返回图片"));

  std::vector<GeneratedImage> out;
  for (const json& item : *data) {
    if (!item.is_object()) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务未返回图片数据"));
    auto id = randomID("image");
    if (!id) return Fail(id.error());
    GeneratedImage image;
    image.id = *id;
    const std::string inlineData = stringField(item, "b64_json");
    const std::string url = TrimSpace(stringField(item, "url"));
    // Inline data wins when an item carries both forms; the URL is then only reported in the
    // record and not fetched.
    if (!TrimSpace(inlineData).empty()) {
      const std::string text = TrimSpace(inlineData);
      std::string bytes;
      std::string type;
      if (text.size() > 4 && text.starts_with("data:")) {
        auto decoded = decodeDataURL(text);
        if (!decoded) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务返回的图片数据无效"));
        bytes = std::move(decoded->bytes);
        type = std::move(decoded->mediaType);
      } else {
        // Bare base64 names no type, so it is worked out from the bytes with ".png" as the path
        // hint. A data URL brings its own type.
        auto decoded = Base64Decode(text);
        if (!decoded) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务返回的图片数据无效"));
        bytes = std::move(*decoded);
        type = mimeFromPathAndData(".png", std::string_view(bytes));
      }
      // The limit applies to the decoded bytes, not the longer base64 text, and a size exactly at
      // the limit passes.
      if (static_cast<int64_t>(bytes.size()) > limits.inlineBytes) {
        return Fail(aiError("AI_PAYLOAD_TOO_LARGE", "生成图片超过 64 MB 限制"));
      }
      const std::string ext = extensionForMIME(type, ".png");
      // Checked before the write, so that a refused type leaves no file behind.
      if (auto st = validateGeneratedOutput("image", ext, type); !st) return Fail(st.error());
      auto path = writeGeneratedFile(store, inv.AppID, "images", ext, bytes);
      if (!path) return Fail(path.error());
      image.localPath = std::move(*path);
      image.mimeType = std::move(type);
    } else {
      if (url.empty()) return Fail(aiError("AI_PROVIDER_ERROR", "AI 服务未返回图片数据"));
      DownloadRequest dl;
      dl.invocation = &inv;
      // A URL path ending in "/a.PNG" gives ".png"; one without an extension gives "", which
      // leaves the choice to the media type.
      dl.expectedExtension = urlPathExtension(urlPath(url));
      dl.limit = kImageByteLimit;
      dl.label = "image";
      // The random image id is the seed of the file name, so two items with the same URL get
      // separate files.
      auto got = downloadGeneratedOutput(store, cancel, "images", image.id, url, dl);
      if (!got) return Fail(got.error());
      image.localPath = std::move(got->path);
      image.mimeType = std::move(got->mediaType);
    }
    image.url = url;
    out.push_back(std::move(image));
  }
  return out;
}

// A preflight failure is logged as failed usage but leaves the provider's test state alone, since
// no call was made.
Result<ImageGenerateResponse> AIBridgeService::ImageGenerate(const CancelToken& cancel, std::string_view sessionId,
                                                             const ImageGenerateRequest& request) {
  const SystemTime start = clock_->Now();
  const int64_t inputChars = CountRunes(request.prompt);
  const std::string feature = "ai.image.generate";
  auto inv = preflightAIFeature(sessionId, feature, inputChars, "应用未声明 AI 图像生成能力");
  if (!inv) {
    logFailedUsage(sessionId, feature, start, inputChars, inv.error());
    return Fail(inv.error());
  }
  auto images = callOpenAICompatibleImageGenerate(generatedStore(), cancel, *inv, request, imageLimits_);
  // Logged before the error is wrapped for the app, and for both outcomes; a failure counts 0
  // images.
  logFeatureUsage(feature, start, images ? nullptr : &images.error(), inputChars, *inv,
                  images ? static_cast<int64_t>(images->size()) : 0);
  if (!images) {
    return Fail(failedProviderCall(inv->Provider.id, feature, "生成", images.error()));
  }
  markProviderVerified(inv->Provider.id, "invocation");
  return ImageGenerateResponse{std::move(*images)};
}

}  // namespace quarnel::ai_bridge

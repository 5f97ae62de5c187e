/*
 * Converts the JSON of AI requests into typed structs and the typed responses back into JSON. Both
 * request parsers follow one rule through the shared readers: a missing or null field keeps its
 * default, and a value of the wrong type fails the whole request with an error naming the field.
 * They check types only; blank content, roles and limits are judged later, when the request is
 * carried out.
 */
#include "ai_bridge/requests.h"

#include "base/strings.h"

namespace quarnel::ai_bridge {

Error requestTypeError(std::string_view key) {
  return Error(std::string("json: 字段类型无效: ") + std::string(key));
}

// Leaves `out` untouched when the key is missing or null, so the struct's default survives.
// Numbers and booleans are not converted to text.
Status readRequestString(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(requestTypeError(key));
  out = it->get<std::string>();
  return Ok();
}

// `key` names the list in the error when the entry is no object; a bad member is reported under
// its own name, "type" or "path".
Result<AIMediaInput> mediaInputFromJSON(const json& j, const char* key) {
  if (!j.is_object()) return Fail(requestTypeError(key));
  AIMediaInput in;
  if (auto st = readRequestString(j, "type", in.type); !st) return Fail(st.error());
  if (auto st = readRequestString(j, "path", in.path); !st) return Fail(st.error());
  return in;
}

Status readRequestInt(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  // Accepts integers only: 100 passes, 100.0 is a float in JSON and fails.
  if (!it->is_number_integer()) return Fail(requestTypeError(key));
  out = it->get<int64_t>();
  return Ok();
}

Result<TextGenerateRequest> textGenerateRequestFromJSON(const json& j) {
  TextGenerateRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(requestTypeError("request"));
  if (auto it = j.find("messages"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(requestTypeError("messages"));
    for (const auto& m : *it) {
      if (m.is_null()) {
        // A null entry becomes an empty message and keeps its place in the list;
        // callOpenAICompatibleText later skips it for its blank content.
        r.messages.emplace_back();
        continue;
      }
      if (!m.is_object()) return Fail(requestTypeError("messages"));
      TextGenerateMessage msg;
      if (auto st = readRequestString(m, "role", msg.role); !st) return Fail(st.error());
      if (auto st = readRequestString(m, "content", msg.content); !st) return Fail(st.error());
      r.messages.push_back(std::move(msg));
    }
  }
  if (auto it = j.find("temperature"); it != j.end() && !it->is_null()) {
    // Takes whole numbers as well as fractions, so both 1 and 0.7 are valid.
    if (!it->is_number()) return Fail(requestTypeError("temperature"));
    r.temperature = it->get<double>();
  }
  if (auto st = readRequestInt(j, "maxTokens", r.maxTokens); !st) return Fail(st.error());
  if (auto st = readRequestString(j, "model", r.model); !st) return Fail(st.error());
  return r;
}

Result<VisionAnalyzeRequest> visionAnalyzeRequestFromJSON(const json& j) {
  VisionAnalyzeRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return Fail(requestTypeError("request"));
  if (auto st = readRequestString(j, "prompt", r.prompt); !st) return Fail(st.error());
  if (auto it = j.find("images"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(requestTypeError("images"));
    for (const auto& m : *it) {
      if (m.is_null()) {
        // A null entry becomes an empty input, which resolveAIMediaInputs skips for its blank
        // path.
        r.images.emplace_back();
        continue;
      }
      auto in = mediaInputFromJSON(m, "images");
      if (!in) return Fail(in.error());
      r.images.push_back(std::move(*in));
    }
  }
  if (auto st = readRequestInt(j, "maxTokens", r.maxTokens); !st) return Fail(st.error());
  if (auto st = readRequestString(j, "model", r.model); !st) return Fail(st.error());
  return r;
}

ordered_json toJSON(const TextGenerateResponse& r) {
  ordered_json o = ordered_json::object();
  o["text"] = r.text;
  // The key is left out without usage, and so is each count of 0: 12 input, 0 output and 12 total
  // tokens give "inputTokens" and "totalTokens" only.
  if (r.usage) {
    ordered_json u = ordered_json::object();
    if (r.usage->inputTokens != 0) u["inputTokens"] = r.usage->inputTokens;
    if (r.usage->outputTokens != 0) u["outputTokens"] = r.usage->outputTokens;
    if (r.usage->totalTokens != 0) u["totalTokens"] = r.usage->totalTokens;
    o["usage"] = u;
  }
  return o;
}

ordered_json toJSON(const VisionAnalyzeResponse& r) {
  ordered_json o = ordered_json::object();
  o["text"] = r.text;
  return o;
}

}  // namespace quarnel::ai_bridge

#include "canvas_tools/tool_schema.h"

#include <cmath>
#include <limits>

namespace quarnel::canvas_tools {

namespace {

using T = canvasToolFieldType;

canvasToolField req(std::string key, T type, std::string description) {
  return {std::move(key), type, true, std::move(description), nullptr};
}

canvasToolField opt(std::string key, T type, std::string description) {
  return {std::move(key), type, false, std::move(description), nullptr};
}

// Descriptions that several records share, written once so the copies cannot drift apart.
constexpr const char* kFocusedCanvasID =
    "optional canvas id; when provided, target that canvas even if it is not currently focused";
constexpr const char* kLegacyCanvasID = "current canvas id from get_work_context; omitted only for legacy callers";
constexpr const char* kSourceClient = "caller display name";
constexpr const char* kTargetImageID = "target image id from the current image canvas";
constexpr const char* kMimeType = "mime type of the generated image result";
constexpr const char* kNote = "short description for the generated version";
constexpr const char* kOptionalRootAlias =
    "optional alias; omit for canvas; Full Access absolute reads auto-map to home or host";

json fieldSchema(const canvasToolField& field) {
  json schema;
  switch (field.type) {
    case T::String:
      schema = json{{"type", "string"}};
      break;
    case T::Integer:
      schema = json{{"type", "integer"}};
      break;
    case T::Boolean:
      schema = json{{"type", "boolean"}};
      break;
    case T::Number:
      schema = json{{"type", "number"}};
      break;
    case T::StringList:
      schema = json{{"type", json::array({"null", "array"})}, {"items", json{{"type", "string"}}}};
      break;
    case T::StringMap:
      schema = json{{"type", "object"}, {"additionalProperties", json{{"type", "string"}}}};
      break;
    case T::FreeMap:
      schema = json{{"type", "object"}};
      break;
    case T::Record:
      // A Record field without its record accepts only an empty object: the safe reading of
      // a nested record that declares no fields.
      schema = field.record != nullptr ? canvasToolRecordSchema(*field.record)
                                       : canvasToolRecordSchema(canvasToolRecord{});
      break;
  }
  if (!field.description.empty()) schema["description"] = field.description;
  return schema;
}

const std::vector<canvasToolRecord>& inputRecords() {
  static const std::vector<canvasToolRecord> records = {
      {"canvasConfirmConnectorContextInput",
       {
           req("instanceId", T::String, "Connector instance id from work context"),
           req("contextReceipt", T::String, "latest contextReceipt returned by work context"),
       }},
      {"canvasExplicitWorkContextInput",
       {
           req("canvasId", T::String, "canvas id to inspect; required and never changes the focused canvas"),
       }},
      {"canvasWorkContextInput",
       {
           opt("canvasId", T::String,
               "optional canvas id; when provided, return context for that canvas even if it is not currently "
               "focused"),
       }},
      {"canvasComputeToolBridgeInput",
       {
           req("action", T::String,
               "compute action: server_list, template_list, template_read, node_info, models, upload_file, "
               "workflow_run, job_get, job_list, job_wait, job_wait_batch, job_cancel"),
           opt("arguments", T::FreeMap,
               "action arguments; workflows are full ComfyUI API JSON objects; files are Canvas-relative paths"),
       }},
      {"canvasReadSelectedSkillsInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
       }},
      {"canvasReadSkillFileInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("skillId", T::String, "selected Skill id returned by get_work_context"),
           opt("path", T::String, "relative path inside the selected Skill; defaults to SKILL.md"),
       }},
      {"canvasGetCurrentCanvasInput", {}},
      {"canvasImageCodePreviewInput",
       {
           opt("title", T::String, "human-readable title for the generated HTML preview"),
           req("html", T::String, "full HTML document or HTML fragment for the image canvas AI code preview"),
           opt("canvasId", T::String,
               "optional canvas id; when provided, target that image canvas even if it is not currently focused"),
           opt("sourceClient", T::String, kSourceClient),
       }},
      {"canvasFileTreeInput",
       {
           opt("canvasId", T::String, kFocusedCanvasID),
           opt("rootAlias", T::String, kOptionalRootAlias),
           opt("path", T::String,
               "optional relative directory path, or any current-user accessible absolute directory with "
               "confirmed Full Access"),
           opt("offset", T::Integer, "zero-based page offset inside this directory"),
           opt("limit", T::Integer, "page size from 1 to 1000; defaults to 200"),
       }},
      {"canvasReadTextRangeInput",
       {
           opt("canvasId", T::String,
               "canvas id from work context; use it on every page to avoid following focus changes"),
           opt("rootAlias", T::String,
               "omit for canvas; host or home requires confirmed Full Access, exactly like read_canvas_file"),
           req("path", T::String, "UTF-8 text file, including large chat.json, merged-chat.txt or JSONL files"),
           opt("offset", T::Integer,
               "zero-based UTF-8 byte offset; start at zero then use the returned nextOffset unchanged"),
           opt("maxBytes", T::Integer, "maximum content bytes per page, 4 through 262144; default 65536"),
           opt("revision", T::String,
               "file revision returned by the first page; required for all nonzero offsets; restart at zero on "
               "FILE_CHANGED"),
       }},
      {"canvasReadFileInput",
       {
           opt("canvasId", T::String, kFocusedCanvasID),
           opt("rootAlias", T::String, kOptionalRootAlias),
           req("path", T::String,
               "relative file path, or any current-user accessible absolute path with confirmed Full Access"),
           opt("offset", T::Integer,
               "optional UTF-8 byte offset for paged reads; use nextOffset from the previous page"),
           opt("maxBytes", T::Integer,
               "set to enable segmented text reading; default page 65536 bytes, maximum 262144"),
           opt("revision", T::String, "revision from the first page; required with nonzero offset"),
       }},
      {"canvasReadSelectedFilesInput",
       {
           opt("canvasId", T::String, kFocusedCanvasID),
           opt("rootAlias", T::String, "omit or use canvas; Full Access also permits home or host"),
           req("paths", T::StringList, "relative file paths; Full Access also accepts absolute paths"),
       }},
      {"canvasCanvasIDInput",
       {
           opt("canvasId", T::String, kFocusedCanvasID),
       }},
      {"canvasPatchProposalInput",
       {
           opt("canvasId", T::String, kFocusedCanvasID),
           opt("summary", T::String, "short human-readable summary for the proposed patch"),
           opt("patch", T::String, "unified diff patch text"),
           opt("affectedFiles", T::StringList, "files touched by the proposed patch"),
           opt("updatedFiles", T::StringMap, "full replacement content keyed by relative file path"),
           opt("sourceClient", T::String, kSourceClient),
       }},
      {"canvasValidateImageWritebackTargetInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("imageId", T::String, "target image id that should receive the generated result"),
       }},
      {"canvasImageEditProposalInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("targetImageId", T::String, kTargetImageID),
           opt("editType", T::String, "edit category such as replace, enhance, qr, or remove"),
           canvasToolField{"region", T::Record, true, "normalized 0..1 region coordinates",
                           &canvasPercentRegionRecord()},
           req("instruction", T::String, "edit instruction for the external AI client"),
           req("preserveOutsideRegion", T::Boolean, "whether pixels outside the region should be preserved"),
           opt("sourceClient", T::String, kSourceClient),
       }},
      {"canvasGeneratedLayerInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("targetImageId", T::String, kTargetImageID),
           req("mimeType", T::String, kMimeType),
           req("imageBase64", T::String, "base64 string or data URL for the generated image result"),
           opt("sourceClient", T::String, kSourceClient),
           opt("note", T::String, kNote),
       }},
      {"canvasGeneratedLayerFromCanvasFileInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("targetImageId", T::String, kTargetImageID),
           req("path", T::String, "relative file path inside the current canvas project"),
           req("mimeType", T::String, kMimeType),
           opt("sourceClient", T::String, kSourceClient),
           opt("note", T::String, kNote),
       }},
      {"canvasGeneratedLayerFromFileRefInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("targetImageId", T::String, kTargetImageID),
           req("sourceFileRef", T::String, "managed Quarnel file ref or file URL for the generated image result"),
           req("mimeType", T::String, kMimeType),
           opt("sourceClient", T::String, kSourceClient),
           opt("note", T::String, kNote),
       }},
      {"canvasApplyPendingImageResultInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("resultId", T::String, "pending canvas image result proposal id"),
       }},
  };
  return records;
}

// Built after the records, pointing into their storage, which never changes afterwards.
const std::vector<const canvasToolRecord*>& inputRecordPointers() {
  static const std::vector<const canvasToolRecord*> pointers = [] {
    std::vector<const canvasToolRecord*> out;
    for (const auto& record : inputRecords()) out.push_back(&record);
    return out;
  }();
  return pointers;
}

}  // namespace

json canvasToolRecordSchema(const canvasToolRecord& record) {
  json properties = json::object();
  json required = json::array();
  for (const auto& field : record.fields) {
    properties[field.key] = fieldSchema(field);
    if (field.required) required.push_back(field.key);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // An empty "required" list says nothing; leaving it out keeps the schema minimal.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

const canvasToolRecord& canvasPercentRegionRecord() {
  static const canvasToolRecord record{"CanvasPercentRegion",
                                       {
                                           req("x", T::Number, ""),
                                           req("y", T::Number, ""),
                                           req("width", T::Number, ""),
                                           req("height", T::Number, ""),
                                       }};
  return record;
}

const canvasToolRecord* canvasToolInputRecord(std::string_view name) {
  for (const auto* record : inputRecordPointers()) {
    if (record->name == name) return record;
  }
  return nullptr;
}

const std::vector<const canvasToolRecord*>& canvasToolInputRecords() { return inputRecordPointers(); }

const canvasToolRecord& canvasPreviewStatusOutputRecord() {
  static const canvasToolRecord record{"CanvasPreviewStatus",
                                       {
                                           req("mode", T::String, ""),
                                           opt("url", T::String, ""),
                                           opt("srcDoc", T::String, ""),
                                           req("ready", T::Boolean, ""),
                                           opt("message", T::String, ""),
                                           opt("buildErrors", T::StringList, ""),
                                           opt("logs", T::StringList, ""),
                                       }};
  return record;
}

json canvasFreeFormOutputSchema() { return json{{"type", "object"}}; }

namespace {

const json* findArg(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

std::string canvasToolArgString(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t canvasToolArgInt(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    // Beyond the signed range: the largest value, never a wrapped negative one.
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    // A whole number written with a fraction (2.0) is an integer to the schema check too.
    const double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  }
  return 0;
}

bool canvasToolArgBool(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> canvasToolArgStrings(const json& arguments, std::string_view key) {
  std::vector<std::string> out;
  const json* v = findArg(arguments, key);
  if (v == nullptr || !v->is_array()) return out;
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quarnel::canvas_tools

/*
 * Describes tool arguments and results as tables of fields, turns those tables into JSON Schema
 * objects, and reads typed values out of the JSON arguments of a call. canvasToolRecordSchema and
 * fieldSchema call each other to walk a record and the records nested in it. The tables are
 * function-local statics, built on first use and constant afterwards, so the pointers between them
 * and the pointers handed out stay valid. The argument readers do not consult the tables: they
 * give an empty or absent value for a missing or mistyped argument, so complaints about bad input
 * have to come from a schema check beforehand.
 */
#include "canvas_tools/tool_schema.h"

#include <cmath>
#include <limits>

namespace quarnel::canvas_tools {

namespace {

using T = canvasToolFieldType;

// The record pointer stays null, so this helper suits fields without a nested record; a Record
// field made here would get a schema that accepts only {}. Use nested for those.
canvasToolField req(std::string key, T type, std::string description) {
  return {std::move(key), type, true, std::move(description), nullptr};
}

// Optional means only that the key stays out of the schema's "required" list. Whether null is
// accepted depends on the type: T::String refuses it, while T::NullableBoolean allows it.
canvasToolField opt(std::string key, T type, std::string description) {
  return {std::move(key), type, false, std::move(description), nullptr};
}

// Descriptions that several records share, written once so the copies cannot drift apart.
constexpr const char* kFocusedCanvasID =
    "optional canvas id; when provided, target that canvas even if it is not currently focused";
// The text alone asks callers for the id. Fields with this description are declared with opt, so a
// call that leaves the id out still passes the schema.
constexpr const char* kLegacyCanvasID = "current canvas id from get_work_context; omitted only for legacy callers";
constexpr const char* kSourceClient = "caller display name";
constexpr const char* kTargetImageID = "target image id from the current image canvas";
constexpr const char* kMimeType = "mime type of the generated image result";
constexpr const char* kNote = "short description for the generated version";
// Goes with the records that read or list files; those that write, copy or move use
// kWriteRootAlias instead.
constexpr const char* kOptionalRootAlias =
    "optional alias; omit for canvas; Full Access absolute reads auto-map to home or host";
// The file, import and process tools.
constexpr const char* kWriteRootAlias =
    "omit for canvas; Full Access accepts home or host, and absolute paths auto-select host";
constexpr const char* kWritePath = "relative path, or any current-user accessible absolute path with confirmed Full Access";
constexpr const char* kProcessCanvasID = "optional canvas id; omit only for legacy callers using the currently active canvas";
constexpr const char* kProcessID =
    "opaque process id returned by start_runtime_process; it is restricted to the selected canvas";
constexpr const char* kCopyFrom = "source path; absolute paths require confirmed Full Access";
constexpr const char* kCopyTo = "destination path; absolute paths require confirmed Full Access";
constexpr const char* kStdoutCursor =
    "stdout cursor from the previous response; omit or use zero for the retained beginning";
constexpr const char* kStderrCursor =
    "stderr cursor from the previous response; omit or use zero for the retained beginning";

// A record's fields made of runs that several records share, in the order given.
std::vector<canvasToolField> joined(std::initializer_list<std::vector<canvasToolField>> runs) {
  // Keys are not checked for duplicates here. A key that occurs in two runs would be entered
  // twice, and the later one would replace the earlier property in the schema.
  std::vector<canvasToolField> out;
  // The elements of an initializer list are const, so the fields are copied rather than moved.
  // That cost arises once per record, as the results end up in static tables.
  for (const auto& run : runs) out.insert(out.end(), run.begin(), run.end());
  return out;
}

// The file a write tool acts on: the canvas, the root alias and the path below it.
std::vector<canvasToolField> writeTargetFields() {
  // Only the path is required. Records append their own fields after these, so
  // canvasWriteFileInput gets canvasId, rootAlias, path, content, overwrite and createParentDirs,
  // in that order.
  return {
      opt("canvasId", T::String, ""),
      opt("rootAlias", T::String, kWriteRootAlias),
      req("path", T::String, kWritePath),
  };
}

// What a write does when the target exists or its folder does not.
std::vector<canvasToolField> overwriteFields() {
  // Both are nullable, so a caller may leave them out, send null or send a real choice.
  // canvasToolArgOptionalBool keeps an explicit false apart from the first two, which
  // canvasToolArgBool cannot do.
  return {
      opt("overwrite", T::NullableBoolean, ""),
      opt("createParentDirs", T::NullableBoolean, ""),
  };
}

// The checks an import makes of what it brings in, after the write options.
std::vector<canvasToolField> importCheckFields() {
  // The file import, the URL import and each batch mapping share this run, so a check added here
  // appears in the schemas of all three.
  return joined({overwriteFields(),
                 {
                     opt("expectedMimeType", T::String, ""),
                     opt("allowedExtensions", T::StringList, ""),
                     opt("maxBytes", T::Integer, ""),
                     opt("expectedSha256", T::String, ""),
                 }});
}

// The fields shared by the copy and move records.
std::vector<canvasToolField> copyMoveFields() {
  // One rootAlias serves both ends: the record has no separate alias for the source and the
  // destination.
  return joined({{
                     opt("canvasId", T::String, ""),
                     opt("rootAlias", T::String, kWriteRootAlias),
                     req("from", T::String, kCopyFrom),
                     req("to", T::String, kCopyTo),
                 },
                 overwriteFields()});
}

// The fields shared by the mkdir and delete records.
std::vector<canvasToolField> pathRecursiveFields() {
  return joined({writeTargetFields(), {opt("recursive", T::NullableBoolean, "")}});
}

// A generated-layer record: the target image, the fields naming where the image comes from,
// then who sent it and its note.
std::vector<canvasToolField> generatedLayerFields(std::vector<canvasToolField> source) {
  // The source fields land in the middle, which also fixes the order of the required list. For
  // canvasGeneratedLayerFromCanvasFileInput, the source run of path and mimeType gives the
  // required keys targetImageId, path and mimeType.
  return joined({{
                     opt("canvasId", T::String, kLegacyCanvasID),
                     req("targetImageId", T::String, kTargetImageID),
                 },
                 std::move(source),
                 {
                     opt("sourceClient", T::String, kSourceClient),
                     opt("note", T::String, kNote),
                 }});
}

// The fields every proposal record opens with.
std::vector<canvasToolField> proposalHeadFields() {
  // The canvasId is optional here, while id, kind and status have to be present in each kind of
  // proposal.
  return {
      req("id", T::String, ""),
      opt("canvasId", T::String, ""),
      req("kind", T::String, ""),
      req("status", T::String, ""),
      opt("sourceClient", T::String, ""),
  };
}

// The schema of a field's nested record. A field without its record accepts only an empty
// object: the safe reading of a nested record that declares no fields.
json nestedSchema(const canvasToolField& field) {
  // This closes the recursion with canvasToolRecordSchema. A record that reached itself through
  // its fields would never finish; the records nested in this table hold only plain fields, so the
  // walk goes one level down.
  return field.record != nullptr ? canvasToolRecordSchema(*field.record) : canvasToolRecordSchema(canvasToolRecord{});
}

// Only the address of the record is kept, so it must outlive the field. The callers pass records
// that live in function-local statics; a temporary would leave a dangling pointer.
canvasToolField nested(std::string key, T type, bool required, std::string description,
                       const canvasToolRecord& record) {
  return {std::move(key), type, required, std::move(description), &record};
}

json fieldSchema(const canvasToolField& field) {
  // The value starts as JSON null and the switch has no default. A new field type therefore needs
  // its own case, or its property would be left without a type.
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
      // Null is accepted beside the array, even if the field is required: "paths" in
      // canvasReadSelectedFilesInput must be present but may be null. canvasToolArgStrings then
      // reads it as an empty list.
      schema = json{{"type", json::array({"null", "array"})}, {"items", json{{"type", "string"}}}};
      break;
    case T::StringMap:
      // Unlike the list types, the map types refuse null. The keys are free, and each value has to
      // be a string.
      schema = json{{"type", "object"}, {"additionalProperties", json{{"type", "string"}}}};
      break;
    case T::FreeMap:
      // Without "properties" or "additionalProperties" any object passes, which suits arguments
      // whose shape depends on the chosen action.
      schema = json{{"type", "object"}};
      break;
    case T::Record:
      schema = nestedSchema(field);
      break;
    case T::NullableBoolean:
      schema = json{{"type", json::array({"null", "boolean"})}};
      break;
    case T::NullableInteger:
      schema = json{{"type", json::array({"null", "integer"})}};
      break;
    case T::IntegerList:
      schema = json{{"type", json::array({"null", "array"})}, {"items", json{{"type", "integer"}}}};
      break;
    case T::RecordList:
      schema = json{{"type", json::array({"null", "array"})}, {"items", nestedSchema(field)}};
      break;
    case T::NullableRecord:
      schema = nestedSchema(field);
      // Only the type is widened. The keywords "properties", "required" and "additionalProperties"
      // apply to objects alone, so null passes while an object is still checked in full. For
      // externalFile this allows null, or an object with at least download_url and file_id.
      schema["type"] = json::array({"null", "object"});
      break;
  }
  // Set after the switch, so it reaches nested schemas too. canvasToolRecordSchema puts no
  // description on its result, so nothing is overwritten. An empty description leaves the keyword
  // out.
  if (!field.description.empty()) schema["description"] = field.description;
  return schema;
}

// Record names are the lookup keys of canvasToolInputRecord, so they have to be unique and
// renaming one breaks callers that ask for it by name. Limits and defaults such as "page size from
// 1 to 1000; defaults to 200" are only description text: the schema carries no minimum, maximum or
// default, so changing the text changes no behaviour here, and a limit enforced elsewhere has to
// be kept in step by hand.
const std::vector<canvasToolRecord>& inputRecords() {
  // The static is initialised once, on the first call, even with several threads. Building it
  // calls the functions of the nested records, so those records exist before a field stores their
  // address.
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
      {"canvasCloudToolBridgeInput",
       {
           req("action", T::String,
               "cloud model action: service_list, service_describe, request, save_output, job_get, job_wait, "
               "job_cancel"),
           opt("arguments", T::FreeMap,
               "action arguments; serviceId and exampleId come from service_list and service_describe; paths are "
               "Canvas-relative"),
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
       generatedLayerFields({
           req("mimeType", T::String, kMimeType),
           req("imageBase64", T::String, "base64 string or data URL for the generated image result"),
       })},
      {"canvasGeneratedLayerFromCanvasFileInput",
       generatedLayerFields({
           req("path", T::String, "relative file path inside the current canvas project"),
           req("mimeType", T::String, kMimeType),
       })},
      {"canvasGeneratedLayerFromFileRefInput",
       generatedLayerFields({
           req("sourceFileRef", T::String, "managed Quarnel file ref or file URL for the generated image result"),
           req("mimeType", T::String, kMimeType),
       })},
      {"canvasApplyPendingImageResultInput",
       {
           opt("canvasId", T::String, kLegacyCanvasID),
           req("resultId", T::String, "pending canvas image result proposal id"),
       }},
      // The file, import and process tools.
      {"canvasWriteFileInput", joined({writeTargetFields(), {req("content", T::String, "")}, overwriteFields()})},
      {"canvasWriteBinaryFileInput",
       joined({writeTargetFields(),
               {req("base64", T::String, "")},
               overwriteFields(),
               {opt("mode", T::NullableInteger, "")}})},
      {"canvasReadBinaryFileInput",
       {
           opt("canvasId", T::String, ""),
           opt("rootAlias", T::String, kOptionalRootAlias),
           req("path", T::String,
               "relative file path, or any current-user accessible absolute path with confirmed Full Access"),
           opt("includeBase64", T::Boolean, ""),
           opt("maxBytes", T::Integer, ""),
       }},
      {"canvasMkdirInput", pathRecursiveFields()},
      {"canvasDeleteFileInput", pathRecursiveFields()},
      {"canvasCopyFileInput", copyMoveFields()},
      {"canvasMoveFileInput", copyMoveFields()},
      {"canvasChmodFileInput", joined({writeTargetFields(), {req("mode", T::Integer, "")}})},
      {"canvasImportFileInput",
       joined({{
                   opt("canvasId", T::String, ""),
                   opt("sourceFileRef", T::String, "Quarnel managed file ref; omit when externalFile is supplied"),
                   nested("externalFile", T::NullableRecord, false,
                          "ChatGPT-managed original file; ChatGPT resolves file_... into this object",
                          canvasExternalFileRecord()),
                   req("targetPath", T::String, ""),
               },
               importCheckFields(),
               {opt("sanitizeSvg", T::NullableBoolean, "")}})},
      {"canvasStageExternalFileInput",
       {
           req("canvasId", T::String, "canvas id that authorizes this staging operation"),
           nested("externalFile", T::Record, true, "ChatGPT-managed file object selected from the current conversation",
                  canvasExternalFileRecord()),
           opt("maxBytes", T::Integer, "optional byte limit, capped at 209715200"),
           opt("expectedByteSize", T::Integer, ""),
           opt("expectedSha256", T::String, ""),
       }},
      {"canvasCreateFileUploadInput",
       {
           req("canvasId", T::String, "canvas id that authorizes this upload"),
           req("fileName", T::String, ""),
           opt("mimeType", T::String, ""),
           req("byteSize", T::Integer, "exact original byte size, up to 209715200"),
           opt("expectedSha256", T::String, ""),
           opt("chunkSize", T::Integer, "raw bytes per chunk; defaults to 4194304 and cannot exceed 8388608"),
       }},
      {"canvasUploadFileChunkInput",
       {
           req("canvasId", T::String, ""),
           req("uploadId", T::String, ""),
           req("chunkIndex", T::Integer, "zero-based chunk index"),
           req("base64", T::String, "base64 of the original chunk bytes without transformation"),
           opt("chunkSha256", T::String, ""),
       }},
      {"canvasCompleteFileUploadInput",
       {
           req("canvasId", T::String, ""),
           req("uploadId", T::String, ""),
       }},
      {"canvasBatchImportFilesInput",
       {
           req("canvasId", T::String, ""),
           nested("files", T::RecordList, false, "ChatGPT-managed original files; map each file_id through mappings",
                  canvasExternalFileRecord()),
           nested("mappings", T::RecordList, true, "one destination mapping per file", canvasBatchImportMappingRecord()),
           opt("overwrite", T::NullableBoolean, ""),
           opt("createParentDirs", T::NullableBoolean, ""),
       }},
      {"canvasImportURLInput",
       joined({{
                   opt("canvasId", T::String, ""),
                   req("url", T::String, ""),
                   req("targetPath", T::String, ""),
               },
               importCheckFields(),
               {
                   opt("timeoutMs", T::Integer, ""),
                   opt("followRedirects", T::NullableBoolean, ""),
                   opt("sanitizeSvg", T::NullableBoolean, ""),
               }})},
      {"canvasDownloadFileInput",
       {
           opt("canvasId", T::String, ""),
           req("url", T::String, ""),
           req("path", T::String, ""),
           opt("overwrite", T::NullableBoolean, ""),
           opt("expectedSha256", T::String, ""),
           opt("createParentDirs", T::NullableBoolean, ""),
           opt("timeoutMs", T::Integer, ""),
       }},
      {"canvasExtractArchiveInput",
       {
           opt("canvasId", T::String, ""),
           req("archivePath", T::String, ""),
           req("targetDir", T::String, ""),
           opt("stripComponents", T::Integer, ""),
           opt("overwrite", T::NullableBoolean, ""),
       }},
      {"canvasRunCommandInput",
       {
           opt("canvasId", T::String, ""),
           opt("rootAlias", T::String, "omit for canvas; Full Access also permits home or host"),
           req("command", T::String, ""),
           opt("args", T::StringList, ""),
           opt("cwd", T::String,
               "relative cwd; confirmed Full Access also accepts any current-user accessible absolute directory"),
           opt("timeoutMs", T::Integer, ""),
           opt("env", T::StringMap, ""),
           opt("stdin", T::String, "optional UTF-8 standard input passed unchanged to the foreground command"),
       }},
      {"canvasStartRuntimeProcessInput",
       {
           opt("canvasId", T::String, kProcessCanvasID),
           opt("rootAlias", T::String, "omit or use canvas; confirmed Full Access also permits home or host"),
           req("command", T::String,
               "executable name or absolute executable path; Full Access resolves the current user PATH"),
           opt("args", T::StringList,
               "arguments for command; use this managed API for servers and watchers instead of nohup, disown, or &"),
           opt("cwd", T::String, "relative directory below rootAlias; Full Access also accepts an absolute directory"),
           opt("env", T::StringMap,
               "environment overrides; Full Access inherits and can override the current user environment except "
               "Quarnel internal control keys"),
           opt("expectedPorts", T::IntegerList,
               "optional loopback ports that must be ready before start succeeds; each must be 1 through 65535"),
           opt("startupTimeoutMs", T::Integer,
               "optional startup wait in milliseconds; defaults to 10000 and is capped at 120000"),
           opt("processKey", T::String,
               "optional idempotency key; same canvas, command fingerprint, and key reuses a running process"),
       }},
      {"canvasRuntimeProcessInput",
       {
           opt("canvasId", T::String, kProcessCanvasID),
           req("processId", T::String, kProcessID),
       }},
      {"canvasRuntimeProcessListInput",
       {
           opt("canvasId", T::String, kProcessCanvasID),
       }},
      {"canvasReadRuntimeProcessLogsInput",
       {
           opt("canvasId", T::String, kProcessCanvasID),
           req("processId", T::String, kProcessID),
           opt("stdoutCursor", T::Integer, kStdoutCursor),
           opt("stderrCursor", T::Integer, kStderrCursor),
           opt("maxBytes", T::Integer, "maximum combined bytes to return; bounded by Quarnel to 256 KiB"),
       }},
      {"canvasManagedRuntimeProcessBridgeInput",
       {
           req("operation", T::String, "start, get, list, read_logs, or stop"),
           opt("canvasId", T::String, kProcessCanvasID),
           opt("rootAlias", T::String, "for start: omit or use canvas; confirmed Full Access also permits home"),
           opt("command", T::String, "for start: executable name resolved only through Quarnel controlled PATH"),
           opt("args", T::StringList, "for start: exact executable arguments"),
           opt("cwd", T::String, "for start: relative directory below rootAlias"),
           opt("env", T::StringMap, "for start: ordinary environment variables only"),
           opt("expectedPorts", T::IntegerList, "for start: optional loopback ports to wait for"),
           opt("startupTimeoutMs", T::Integer, "for start: startup timeout in milliseconds"),
           opt("processKey", T::String, "for start: idempotency key"),
           opt("processId", T::String, "for get, read_logs, or stop: opaque id returned by start"),
           opt("stdoutCursor", T::Integer, "for read_logs: stdout cursor"),
           opt("stderrCursor", T::Integer, "for read_logs: stderr cursor"),
           opt("maxBytes", T::Integer, "for read_logs: max combined bytes, at most 256 KiB"),
       }},
  };
  return records;
}

// Built after the records, pointing into their storage, which never changes afterwards.
const std::vector<const canvasToolRecord*>& inputRecordPointers() {
  // Pointers into a vector stay valid only while it does not grow, which holds as the records are
  // const. The order is that of the table, followed by the two nested records.
  static const std::vector<const canvasToolRecord*> pointers = [] {
    std::vector<const canvasToolRecord*> out;
    for (const auto& record : inputRecords()) out.push_back(&record);
    // These two are also nested inside other inputs, but adding them here makes them available by
    // name on their own. canvasPercentRegionRecord is not added, so looking up
    // "CanvasPercentRegion" gives null.
    out.push_back(&canvasExternalFileRecord());
    out.push_back(&canvasBatchImportMappingRecord());
    return out;
  }();
  return pointers;
}

}  // namespace

// For canvasReadSkillFileInput the result has the properties canvasId, skillId and path, a
// "required" list of just skillId, and "additionalProperties" set to false. A record without
// fields, such as canvasGetCurrentCanvasInput, accepts only {}. The record's name does not appear
// in the schema.
json canvasToolRecordSchema(const canvasToolRecord& record) {
  json properties = json::object();
  json required = json::array();
  for (const auto& field : record.fields) {
    // Keys must be unique within a record: a second field with the same key would replace this
    // property, yet the key could still be listed twice as required.
    properties[field.key] = fieldSchema(field);
    if (field.required) required.push_back(field.key);
  }
  // Closing the object makes a misspelt argument fail the schema check; otherwise the readers
  // below would quietly treat it as absent.
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // An empty "required" list says nothing; leaving it out keeps the schema minimal.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Shared by the input and the output of an image edit proposal, so a region accepted in one has
// the same shape in the other. T::Number admits whole values as well, so 0 and 1 need no decimal
// point. The range 0..1 is stated only in the input field's description and is not part of the
// schema.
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

// The keys are in snake case, unlike fileId in canvasBatchImportMapping, and are matched exactly
// as written. Other records keep the address of this one, so it has to remain a static rather than
// be returned by value.
const canvasToolRecord& canvasExternalFileRecord() {
  static const canvasToolRecord record{
      "canvasExternalFile",
      {
          req("download_url", T::String,
              "temporary HTTPS download URL supplied by the MCP client; never persist this URL"),
          req("file_id", T::String, "opaque client-managed file reference such as file_... or sediment://..."),
          opt("mime_type", T::String, "optional MIME type supplied by the MCP client"),
          opt("file_name", T::String, "optional original file name supplied by the MCP client"),
      }};
  return record;
}

// Both fileId and sourceFileRef are optional, because a field list cannot express that one of them
// is needed; the choice stands only in their descriptions. The import checks are repeated per
// mapping, so each file can have its own size limit or hash.
const canvasToolRecord& canvasBatchImportMappingRecord() {
  static const canvasToolRecord record{
      "canvasBatchImportMapping",
      joined({{
                  opt("fileId", T::String, "file_id from files, or omit when sourceFileRef is used"),
                  opt("sourceFileRef", T::String,
                      "Quarnel managed file ref returned by stage_external_file or complete_file_upload"),
                  req("targetPath", T::String, ""),
              },
              importCheckFields()})};
  return record;
}

// Compares names exactly, including case, and scans the list from the front. The result points
// into static storage: it stays valid for the run of the program and must not be deleted. An
// unknown name gives null, which the caller has to test before use.
const canvasToolRecord* canvasToolInputRecord(std::string_view name) {
  for (const auto* record : inputRecordPointers()) {
    if (record->name == name) return record;
  }
  return nullptr;
}

// Includes the two nested records at the end, so a caller that walks the list sees more than the
// top-level tool inputs.
const std::vector<const canvasToolRecord*>& canvasToolInputRecords() { return inputRecordPointers(); }

// Only mode and ready are required, so a result may leave out url, srcDoc and the rest.
// buildErrors and logs may also be null, as list types allow it, but url, srcDoc and message have
// to be strings if present.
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

// Any object passes, whatever its keys. The schema of an empty canvasToolRecord would do the
// opposite and refuse every key.
json canvasFreeFormOutputSchema() { return json{{"type", "object"}}; }

// The patch is required here, although canvasPatchProposalInput leaves it optional. A result for a
// proposal made only from updatedFiles still has to carry the key, for which an empty string is
// enough.
const canvasToolRecord& canvasPatchProposalOutputRecord() {
  static const canvasToolRecord record{"CanvasPatchProposal",
                                       joined({proposalHeadFields(),
                                               {
                                                   opt("summary", T::String, ""),
                                                   req("patch", T::String, ""),
                                                   opt("affectedFiles", T::StringList, ""),
                                                   opt("updatedFiles", T::StringMap, ""),
                                                   req("createdAt", T::String, ""),
                                                   opt("decidedAt", T::String, ""),
                                               }})};
  return record;
}

// The region is required and points at the same static record as the input, only without a
// description.
const canvasToolRecord& canvasImageEditProposalOutputRecord() {
  static const canvasToolRecord record{
      "CanvasImageEditProposal",
      joined({proposalHeadFields(),
              {
                  req("targetImageId", T::String, ""),
                  opt("editType", T::String, ""),
                  canvasToolField{"region", T::Record, true, "", &canvasPercentRegionRecord()},
                  req("instruction", T::String, ""),
                  req("preserveOutsideRegion", T::Boolean, ""),
                  req("createdAt", T::String, ""),
                  opt("decidedAt", T::String, ""),
              }})};
  return record;
}

// The image may be given as imageBase64, canvasPath or sourceFileRef; all three are optional, so
// the schema does not say which one is set. Everything after createdAt is optional too, so a
// proposal can be reported before it has a decision or a version.
const canvasToolRecord& canvasImageResultProposalOutputRecord() {
  static const canvasToolRecord record{"CanvasImageResultProposal",
                                       joined({proposalHeadFields(),
                                               {
                                                   req("targetImageId", T::String, ""),
                                                   req("mimeType", T::String, ""),
                                                   opt("imageBase64", T::String, ""),
                                                   opt("canvasPath", T::String, ""),
                                                   opt("sourceFileRef", T::String, ""),
                                                   opt("note", T::String, ""),
                                                   req("createdAt", T::String, ""),
                                                   opt("decidedAt", T::String, ""),
                                                   opt("versionId", T::String, ""),
                                                   opt("versionPath", T::String, ""),
                                                   opt("applyState", T::String, ""),
                                                   opt("applyError", T::String, ""),
                                               }})};
  return record;
}

namespace {

// The pointer leads into arguments, so it is valid only while that value lives and is not changed.
// A key that holds JSON null gives a pointer to that null, not a null pointer, which is why each
// reader still checks the type.
const json* findArg(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// A whole number: an integer (beyond the signed range, the largest value, never a wrapped
// negative one) or a number with no fraction (2.0 is an integer to the schema check too).
std::optional<int64_t> wholeNumber(const json& v) {
  // This test comes first because is_number_integer is true for unsigned values as well. Reading
  // 18446744073709551615 as int64_t would wrap to -1; here it becomes 9223372036854775807.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 2 to the 53rd, which is 9007199254740992, a double holds each whole number exactly,
    // and the cast stays well inside int64_t. So -3.0 gives -3, while 2.5, 1e16 and
    // 9007199254740992.0 give nothing. Larger numbers have to arrive as JSON integers, which take
    // the branches above.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// Missing, null and non-string values all come back empty, so the caller cannot tell them from an
// empty string that was sent. A number is not converted: 5 reads as empty, not as "5".
std::string canvasToolArgString(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Hands over the string without copying it, which matters for long text such as file content or
// base64. The key stays in arguments with a moved-from string of unspecified content, so take each
// argument once and do any other reading of it beforehand.
std::string canvasToolArgTakeString(json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::string();
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::string();
  return std::move(it->get_ref<std::string&>());
}

// Zero stands for missing, mistyped and fractional values as well as for a real 0. Where the
// difference matters, for example when 0 is a legal setting, use canvasToolArgOptionalInt.
int64_t canvasToolArgInt(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  return v == nullptr ? 0 : wholeNumber(*v).value_or(0);
}

// Only a JSON true gives true; the number 1 and the string "true" read as false.
bool canvasToolArgBool(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The counterpart of T::NullableBoolean: a missing key and null both give no value, so the caller
// can apply a default of its own, while an explicit false is kept.
std::optional<bool> canvasToolArgOptionalBool(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Follows the same number rules as canvasToolArgInt but keeps "not given" apart from 0: 2.0 gives
// 2, while 2.5, null and "2" give no value.
std::optional<int64_t> canvasToolArgOptionalInt(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  return v == nullptr ? std::nullopt : wholeNumber(*v);
}

std::vector<int64_t> canvasToolArgInts(const json& arguments, std::string_view key) {
  std::vector<int64_t> out;
  const json* v = findArg(arguments, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    // Items that are not whole numbers are dropped, so [8080, "x", 3000.0] gives 8080 and 3000.
    // Positions in the result may therefore differ from those in the argument.
    if (auto n = wholeNumber(item)) out.push_back(*n);
  }
  return out;
}

// Each object is copied, so the result stays usable after arguments changes or goes away. The
// fields inside are not checked here; the caller can pass each record to these same readers.
std::vector<json> canvasToolArgRecords(const json& arguments, std::string_view key) {
  std::vector<json> out;
  const json* v = findArg(arguments, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// An empty object counts as given and comes back as {}, whereas null, a missing key or another
// type gives no value. This fits T::NullableRecord, where null means the record was left out.
std::optional<json> canvasToolArgRecord(const json& arguments, std::string_view key) {
  const json* v = findArg(arguments, key);
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return *v;
}

std::vector<std::string> canvasToolArgStrings(const json& arguments, std::string_view key) {
  std::vector<std::string> out;
  const json* v = findArg(arguments, key);
  if (v == nullptr || !v->is_array()) return out;
  // The array size is an upper bound, since items that are not strings are skipped: ["a", 1, "b"]
  // gives "a" and "b". Empty strings are kept.
  out.reserve(v->size());
  for (const auto& item : *v) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quarnel::canvas_tools

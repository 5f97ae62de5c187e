// The input records of the Canvas tools, the schemas derived from them, the check of call
// arguments against those schemas by the MCP layer's validator, the readers of validated
// arguments, and the schemas' conformance to the JSON Schema draft-7 meta-schema (checked by
// an independent validator in a child process).
#include "canvas_tools/tool_schema.h"

#include <gtest/gtest.h>

#include <set>

#include "base/process.h"
#include "mcp/schema.h"
#include "testlib/test_support.h"

namespace quarnel::canvas_tools {
namespace {

// Returns a reference so that callers can chain on it. An unknown name is reported as a failure
// without ending the test, and the empty record handed back is static because the reference must
// outlive this call.
const canvasToolRecord& recordNamed(std::string_view name) {
  const canvasToolRecord* record = canvasToolInputRecord(name);
  if (record == nullptr) {
    ADD_FAILURE() << "no input record " << name;
    static const canvasToolRecord none;
    return none;
  }
  return *record;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. Bad text yields a null value, which then fails the caller's comparison as
// well.
json parse(std::string_view text) {
  auto v = ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json();
}

// Compares complete schemas, so a keyword too many is caught as well as one missing. The rows were
// picked to cover the field kinds: plain texts, numbers and flags, a nested record, a nullable
// list, a map of texts and a free map.
TEST(CanvasToolSchema, DerivesWholeSchemas) {
  // Both constants hold the description with its JSON quotes, so they can be spliced between the
  // raw strings below as complete values.
  const std::string focused =
      R"("optional canvas id; when provided, target that canvas even if it is not currently focused")";
  const std::string legacy = R"("current canvas id from get_work_context; omitted only for legacy callers")";
  struct Case {
    std::string record;
    std::string schema;
  };
  // Optional fields show up only as keys left out of "required": editType is optional, region is
  // not. A list is typed ["null", "array"], a map of texts puts the value type into
  // "additionalProperties", and a free map is a bare "object" with no such limit. The order inside
  // "required" counts, since JSON arrays compare item by item.
  const std::vector<Case> cases = {
      {"canvasWorkContextInput", R"({
        "type": "object",
        "properties": {"canvasId": {"type": "string", "description": "optional canvas id; when provided, return context for that canvas even if it is not currently focused"}},
        "additionalProperties": false})"},
      {"canvasExplicitWorkContextInput", R"({
        "type": "object",
        "properties": {"canvasId": {"type": "string", "description": "canvas id to inspect; required and never changes the focused canvas"}},
        "required": ["canvasId"],
        "additionalProperties": false})"},
      {"canvasGetCurrentCanvasInput", R"({"type": "object", "properties": {}, "additionalProperties": false})"},
      {"canvasImageEditProposalInput", R"({
        "type": "object",
        "properties": {
          "canvasId": {"type": "string", "description": )" + legacy + R"(},
          "targetImageId": {"type": "string", "description": "target image id from the current image canvas"},
          "editType": {"type": "string", "description": "edit category such as replace, enhance, qr, or remove"},
          "region": {
            "type": "object",
            "description": "normalized 0..1 region coordinates",
            "properties": {"x": {"type": "number"}, "y": {"type": "number"},
                           "width": {"type": "number"}, "height": {"type": "number"}},
            "required": ["x", "y", "width", "height"],
            "additionalProperties": false},
          "instruction": {"type": "string", "description": "edit instruction for the external AI client"},
          "preserveOutsideRegion": {"type": "boolean", "description": "whether pixels outside the region should be preserved"},
          "sourceClient": {"type": "string", "description": "caller display name"}},
        "required": ["targetImageId", "region", "instruction", "preserveOutsideRegion"],
        "additionalProperties": false})"},
      {"canvasPatchProposalInput", R"({
        "type": "object",
        "properties": {
          "canvasId": {"type": "string", "description": )" + focused + R"(},
          "summary": {"type": "string", "description": "short human-readable summary for the proposed patch"},
          "patch": {"type": "string", "description": "unified diff patch text"},
          "affectedFiles": {"type": ["null", "array"], "items": {"type": "string"}, "description": "files touched by the proposed patch"},
          "updatedFiles": {"type": "object", "additionalProperties": {"type": "string"}, "description": "full replacement content keyed by relative file path"},
          "sourceClient": {"type": "string", "description": "caller display name"}},
        "additionalProperties": false})"},
      {"canvasReadTextRangeInput", R"({
        "type": "object",
        "properties": {
          "canvasId": {"type": "string", "description": "canvas id from work context; use it on every page to avoid following focus changes"},
          "rootAlias": {"type": "string", "description": "omit for canvas; host or home requires confirmed Full Access, exactly like read_canvas_file"},
          "path": {"type": "string", "description": "UTF-8 text file, including large chat.json, merged-chat.txt or JSONL files"},
          "offset": {"type": "integer", "description": "zero-based UTF-8 byte offset; start at zero then use the returned nextOffset unchanged"},
          "maxBytes": {"type": "integer", "description": "maximum content bytes per page, 4 through 262144; default 65536"},
          "revision": {"type": "string", "description": "file revision returned by the first page; required for all nonzero offsets; restart at zero on FILE_CHANGED"}},
        "required": ["path"],
        "additionalProperties": false})"},
      {"canvasComputeToolBridgeInput", R"({
        "type": "object",
        "properties": {
          "action": {"type": "string", "description": "compute action: server_list, template_list, template_read, node_info, models, upload_file, workflow_run, job_get, job_list, job_wait, job_wait_batch, job_cancel"},
          "arguments": {"type": "object", "description": "action arguments; workflows are full ComfyUI API JSON objects; files are Canvas-relative paths"}},
        "required": ["action"],
        "additionalProperties": false})"},
      {"canvasCloudToolBridgeInput", R"({
        "type": "object",
        "properties": {
          "action": {"type": "string", "description": "cloud model action: service_list, service_describe, request, save_output, job_get, job_wait, job_cancel"},
          "arguments": {"type": "object", "description": "action arguments; serviceId and exampleId come from service_list and service_describe; paths are Canvas-relative"}},
        "required": ["action"],
        "additionalProperties": false})"},
  };
  // The derived schema is compared as a JSON value, so the line breaks and indentation in the raw
  // strings do not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(canvasToolRecordSchema(recordNamed(c.record)), parse(c.schema));
  }

  // The output record has its own accessor and is not in the list of input records, but it goes
  // through the same derivation. Its two lists are nullable and not required, so a result may omit
  // them or send null.
  EXPECT_EQ(canvasToolRecordSchema(canvasPreviewStatusOutputRecord()), parse(R"({
    "type": "object",
    "properties": {
      "mode": {"type": "string"}, "url": {"type": "string"}, "srcDoc": {"type": "string"},
      "ready": {"type": "boolean"}, "message": {"type": "string"},
      "buildErrors": {"type": ["null", "array"], "items": {"type": "string"}},
      "logs": {"type": ["null", "array"], "items": {"type": "string"}}},
    "required": ["mode", "ready"],
    "additionalProperties": false})"));
  // No properties and no "additionalProperties" key: any object passes, which a derived record
  // schema would refuse.
  EXPECT_EQ(canvasFreeFormOutputSchema(), parse(R"({"type": "object"})"));
}

// Covers what the file tools add: tri-state fields, fields without a description, and records
// nested singly or in lists.
TEST(CanvasToolSchema, DerivesTheFileToolSchemas) {
  // A tri-state field is typed with "null" beside its own type, so that a client can send null for
  // "not given". Where the record has no description, as for base64, the keyword is left out
  // altogether and not written as an empty text.
  EXPECT_EQ(canvasToolRecordSchema(recordNamed("canvasWriteBinaryFileInput")), parse(R"({
    "type": "object",
    "properties": {
      "canvasId": {"type": "string"},
      "rootAlias": {"type": "string", "description": "omit for canvas; Full Access accepts home or host, and absolute paths auto-select host"},
      "path": {"type": "string", "description": "relative path, or any current-user accessible absolute path with confirmed Full Access"},
      "base64": {"type": "string"},
      "overwrite": {"type": ["null", "boolean"]},
      "createParentDirs": {"type": ["null", "boolean"]},
      "mode": {"type": ["null", "integer"]}},
    "required": ["path", "base64"],
    "additionalProperties": false})"));
  // Spelled out once and used twice: as the expected schema of the record itself, and as the base
  // for its nullable form inside the import record.
  const json externalFile = parse(R"({
    "type": "object",
    "properties": {
      "download_url": {"type": "string", "description": "temporary HTTPS download URL supplied by the MCP client; never persist this URL"},
      "file_id": {"type": "string", "description": "opaque client-managed file reference such as file_... or sediment://..."},
      "mime_type": {"type": "string", "description": "optional MIME type supplied by the MCP client"},
      "file_name": {"type": "string", "description": "optional original file name supplied by the MCP client"}},
    "required": ["download_url", "file_id"],
    "additionalProperties": false})");
  EXPECT_EQ(canvasToolRecordSchema(canvasExternalFileRecord()), externalFile);
  const json import = canvasToolRecordSchema(recordNamed("canvasImportFileInput"));
  // An optional nested record is the same schema with two changes: "null" joins the type, and the
  // description of the field that holds it is added. Properties, required keys and the ban on
  // other keys must stay as they are.
  json nullableFile = externalFile;
  nullableFile["type"] = json::array({"null", "object"});
  nullableFile["description"] = "ChatGPT-managed original file; ChatGPT resolves file_... into this object";
  EXPECT_EQ(import["properties"]["externalFile"], nullableFile);
  // Only the target is required by the schema. externalFile may be left out, so whether some
  // source was given cannot be decided here.
  EXPECT_EQ(import["required"], json::array({"targetPath"}));
  EXPECT_EQ(import["properties"]["allowedExtensions"], parse(R"({"type": ["null", "array"], "items": {"type": "string"}})"));
  const json batch = canvasToolRecordSchema(recordNamed("canvasBatchImportFilesInput"));
  EXPECT_EQ(batch["properties"]["mappings"]["type"], json::array({"null", "array"}));
  // Items are compared with the schema derived from the mapping record and not with a literal, so
  // the nested form and the separate record cannot drift apart. The mapping's own keys are
  // therefore not pinned here.
  EXPECT_EQ(batch["properties"]["mappings"]["items"], canvasToolRecordSchema(canvasBatchImportMappingRecord()));
  // mappings is required and nullable at once: the key must be there, but null is a legal value.
  // The validation cases below exercise both sides.
  EXPECT_EQ(batch["required"], json::array({"canvasId", "mappings"}));
  // The description belongs to the list and not to its items. The range 1 through 65535 is stated
  // in words only; no minimum or maximum keyword is expected, so the validator would let 70000
  // pass.
  EXPECT_EQ(canvasToolRecordSchema(recordNamed("canvasStartRuntimeProcessInput"))["properties"]["expectedPorts"],
            parse(R"({"type": ["null", "array"], "items": {"type": "integer"},
                      "description": "optional loopback ports that must be ready before start succeeds; each must be 1 through 65535"})"));
  // Property order follows the record.
  std::vector<std::string> order;
  // Reads the keys from the record's field list, whose order is what the record declares, and not
  // from the derived JSON.
  for (const auto& f : recordNamed("canvasDownloadFileInput").fields) order.push_back(f.key);
  EXPECT_EQ(order, (std::vector<std::string>{"canvasId", "url", "path", "overwrite", "expectedSha256",
                                             "createParentDirs", "timeoutMs"}));
  // These counts are a cheap guard for two long records that are not spelled out here: adding or
  // dropping a field fails the test until the number is changed on purpose.
  EXPECT_EQ(recordNamed("canvasManagedRuntimeProcessBridgeInput").fields.size(), 14u);
  EXPECT_EQ(recordNamed("canvasImportURLInput").fields.size(), 12u);
}

// Pins the names, their order and the identity of the records. The list is matched by index, so a
// new record has to be entered at the same position here as in the real list.
TEST(CanvasToolSchema, ListsEveryInputRecordOnce) {
  const std::vector<std::string> names = {
      "canvasConfirmConnectorContextInput", "canvasExplicitWorkContextInput",
      "canvasWorkContextInput",             "canvasComputeToolBridgeInput",
      "canvasCloudToolBridgeInput",
      "canvasReadSelectedSkillsInput",      "canvasReadSkillFileInput",
      "canvasGetCurrentCanvasInput",        "canvasImageCodePreviewInput",
      "canvasFileTreeInput",                "canvasReadTextRangeInput",
      "canvasReadFileInput",                "canvasReadSelectedFilesInput",
      "canvasCanvasIDInput",                "canvasPatchProposalInput",
      "canvasValidateImageWritebackTargetInput", "canvasImageEditProposalInput",
      "canvasGeneratedLayerInput",          "canvasGeneratedLayerFromCanvasFileInput",
      "canvasGeneratedLayerFromFileRefInput", "canvasApplyPendingImageResultInput",
      // The file, import and process tools, then the two records they nest.
      "canvasWriteFileInput", "canvasWriteBinaryFileInput", "canvasReadBinaryFileInput", "canvasMkdirInput",
      "canvasDeleteFileInput", "canvasCopyFileInput", "canvasMoveFileInput", "canvasChmodFileInput",
      "canvasImportFileInput", "canvasStageExternalFileInput", "canvasCreateFileUploadInput",
      "canvasUploadFileChunkInput", "canvasCompleteFileUploadInput", "canvasBatchImportFilesInput",
      "canvasImportURLInput", "canvasDownloadFileInput", "canvasExtractArchiveInput", "canvasRunCommandInput",
      "canvasStartRuntimeProcessInput", "canvasRuntimeProcessInput", "canvasRuntimeProcessListInput",
      "canvasReadRuntimeProcessLogsInput", "canvasManagedRuntimeProcessBridgeInput", "canvasExternalFile",
      "canvasBatchImportMapping",
  };
  // The records of the reading and proposal tools describe every field; the file and process
  // tools leave some fields without a description, as their clients have always seen them.
  constexpr size_t kFullyDescribed = 20;
  // Must stay an ASSERT on the next line: the loop indexes records with positions taken from names
  // and would run past the end of a shorter list.
  const auto& records = canvasToolInputRecords();
  ASSERT_EQ(records.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // records holds pointers, and the lookup by name has to return the very same pointer, not
    // merely an equal record. Code that keeps the pointer or reference then shares one definition.
    EXPECT_EQ(records[i]->name, names[i]);
    EXPECT_EQ(canvasToolInputRecord(names[i]), records[i]);  // the same storage every time
    // Keys are unique.
    std::set<std::string> keys;
    // insert reports false in "second" when the key is already in the set. A repeated key matters
    // because a JSON object has room for one entry per name, so one of the two fields would be
    // lost from the schema.
    for (const auto& field : records[i]->fields) {
      // The bound is a position, not a property of the record: it covers indexes 0 through 19,
      // ending with canvasGeneratedLayerFromFileRefInput. Inserting a record before that point
      // moves the boundary, so the constant has to be changed along with the names.
      if (i < kFullyDescribed) {
        EXPECT_FALSE(field.description.empty()) << field.key;
      }
      EXPECT_TRUE(keys.insert(field.key).second) << field.key;
    }
  }
  // Addresses are compared here, not contents: the direct accessors and the lookup must lead to
  // one object.
  EXPECT_EQ(&canvasExternalFileRecord(), canvasToolInputRecord("canvasExternalFile"));
  EXPECT_EQ(&canvasBatchImportMappingRecord(), canvasToolInputRecord("canvasBatchImportMapping"));
  // An unknown or empty name is answered with a null pointer, which is what recordNamed tests for.
  EXPECT_EQ(canvasToolInputRecord("canvasNoSuchInput"), nullptr);
  EXPECT_EQ(canvasToolInputRecord(""), nullptr);
}

// Runs derived schemas through the same compiler and validator the MCP layer offers, so a row
// checks the derivation and the validator together.
TEST(CanvasToolSchema, ValidatesArgumentsThroughTheMCPValidator) {
  struct Case {
    std::string record;
    std::string arguments;
    bool ok;
    // Two styles are used. A missing or unexpected key is looked for by its bare name, such as
    // "path"; a value of the wrong type by its place, written with slashes and counting from zero,
    // so the 3 in ["a.txt", 3] is "/paths/1".
    std::string errorMentions;  // a text the refusal must name (the offending place or key)
  };
  // Many rows come in pairs that differ in one detail, so the refusal can only come from that
  // detail. Worth noting when adding rows: null passes for lists and tri-state fields but not for
  // plain flags, free maps or required records, and an object sent as encoded JSON text is refused
  // as a string.
  const std::vector<Case> cases = {
      // A record without fields refuses any argument, even one other tools take.
      {"canvasGetCurrentCanvasInput", R"({})", true, ""},
      {"canvasGetCurrentCanvasInput", R"({"canvasId": "c1"})", false, "canvasId"},
      // Keys outside the record are refused.
      {"canvasReadFileInput", R"({"path": "index.html"})", true, ""},
      {"canvasReadFileInput", R"({"path": "index.html", "sourceClient": "x"})", false, "sourceClient"},
      {"canvasReadFileInput", R"({"path": "a", "offset": 10, "maxBytes": 65536, "revision": "r"})", true, ""},
      {"canvasReadFileInput", R"({"canvasId": "c1"})", false, "path"},
      // A required list must be present, but may be null.
      {"canvasReadSelectedFilesInput", R"({"rootAlias": "canvas"})", false, "paths"},
      {"canvasReadSelectedFilesInput", R"({"paths": null})", true, ""},
      {"canvasReadSelectedFilesInput", R"({"paths": ["a.txt", "b/c.md"]})", true, ""},
      {"canvasReadSelectedFilesInput", R"({"paths": ["a.txt", 3]})", false, "/paths/1"},
      {"canvasReadSelectedFilesInput", R"({"paths": "a.txt"})", false, "/paths"},
      // The nested region takes exactly its four numbers.
      {"canvasImageEditProposalInput",
       R"({"targetImageId": "i1", "region": {"x": 0.1, "y": 0.2, "width": 0.5, "height": 0.25},
           "instruction": "fix", "preserveOutsideRegion": true})",
       true, ""},
      {"canvasImageEditProposalInput",
       R"({"targetImageId": "i1", "region": {"x": 0, "y": 0, "width": 1},
           "instruction": "fix", "preserveOutsideRegion": true})",
       false, "height"},
      {"canvasImageEditProposalInput",
       R"({"targetImageId": "i1", "region": {"x": 0, "y": 0, "width": 1, "height": 1, "unit": "px"},
           "instruction": "fix", "preserveOutsideRegion": true})",
       false, "unit"},
      {"canvasImageEditProposalInput",
       R"({"targetImageId": "i1", "region": {"x": "0", "y": 0, "width": 1, "height": 1},
           "instruction": "fix", "preserveOutsideRegion": true})",
       false, "/region/x"},
      {"canvasImageEditProposalInput",
       R"({"targetImageId": "i1", "region": {"x": 0, "y": 0, "width": 1, "height": 1},
           "instruction": "fix", "preserveOutsideRegion": "yes"})",
       false, "/preserveOutsideRegion"},
      // No bounds in the schema: ranges are the tools' business.
      {"canvasFileTreeInput", R"({"limit": 5000, "offset": 0})", true, ""},
      {"canvasFileTreeInput", R"({"limit": -3})", true, ""},
      {"canvasFileTreeInput", R"({"limit": 1.5})", false, "/limit"},
      {"canvasFileTreeInput", R"({"limit": "10"})", false, "/limit"},
      // A free map takes any object but only an object.
      {"canvasComputeToolBridgeInput", R"({"action": "job_get", "arguments": {"jobId": "j", "n": [1, {"a": null}]}})",
       true, ""},
      {"canvasComputeToolBridgeInput", R"({"action": "job_get"})", true, ""},
      {"canvasComputeToolBridgeInput", R"({"action": "job_get", "arguments": "{\"jobId\": \"j\"}"})", false,
       "/arguments"},
      {"canvasComputeToolBridgeInput", R"({"action": "job_get", "arguments": null})", false, "/arguments"},
      // A required text may be empty, never absent.
      {"canvasExplicitWorkContextInput", R"({})", false, "canvasId"},
      {"canvasExplicitWorkContextInput", R"({"canvasId": ""})", true, ""},
      {"canvasWorkContextInput", R"({})", true, ""},
      {"canvasWorkContextInput", R"({"canvasId": 7})", false, "/canvasId"},
      // A map of texts takes only text values.
      {"canvasPatchProposalInput", R"({"updatedFiles": {"index.html": "<p>hi</p>"}, "affectedFiles": null})", true, ""},
      {"canvasPatchProposalInput", R"({"updatedFiles": {"index.html": 1}})", false, "/updatedFiles/index.html"},
      {"canvasPatchProposalInput", R"({"updatedFiles": ["index.html"]})", false, "/updatedFiles"},
      // Required texts of the write-back records.
      {"canvasGeneratedLayerInput", R"({"targetImageId": "i", "mimeType": "image/png"})", false, "imageBase64"},
      {"canvasGeneratedLayerFromFileRefInput",
       R"({"targetImageId": "i", "sourceFileRef": "staged://s1", "mimeType": "image/png", "note": "v2"})", true, ""},
      {"canvasConfirmConnectorContextInput", R"({"instanceId": "compute", "contextReceipt": ""})", true, ""},
      {"canvasConfirmConnectorContextInput", R"({"instanceId": "compute"})", false, "contextReceipt"},
      // The file tools: required content may be empty; keys of other tools are refused.
      {"canvasWriteFileInput", R"({"path": "a.txt"})", false, "content"},
      {"canvasWriteFileInput", R"({"path": "a.txt", "content": ""})", true, ""},
      {"canvasWriteFileInput", R"({"path": "a.txt", "content": "x", "recursive": true})", false, "recursive"},
      // Tri-state flags: null is accepted and means absent; other types are refused.
      {"canvasWriteFileInput", R"({"path": "a", "content": "x", "overwrite": null, "createParentDirs": false})", true,
       ""},
      {"canvasWriteFileInput", R"({"path": "a", "content": "x", "overwrite": "false"})", false, "/overwrite"},
      {"canvasWriteBinaryFileInput", R"({"path": "a", "base64": "", "mode": null})", true, ""},
      {"canvasWriteBinaryFileInput", R"({"path": "a", "base64": "", "mode": 420})", true, ""},
      {"canvasChmodFileInput", R"({"path": "a", "mode": "0644"})", false, "/mode"},
      {"canvasChmodFileInput", R"({"path": "a", "mode": null})", false, "/mode"},
      {"canvasChmodFileInput", R"({"path": "a"})", false, "mode"},
      // A plain flag does not take null.
      {"canvasReadBinaryFileInput", R"({"path": "a", "includeBase64": null})", false, "/includeBase64"},
      {"canvasReadBinaryFileInput", R"({"path": "a", "includeBase64": true, "maxBytes": 10})", true, ""},
      {"canvasDeleteFileInput", R"({"path": "d", "recursive": null})", true, ""},
      {"canvasMoveFileInput", R"({"from": "a", "to": "b", "overwrite": false})", true, ""},
      {"canvasCopyFileInput", R"({"from": "a"})", false, "to"},
      // A required list of records must be present, but may be null; its items are checked.
      {"canvasBatchImportFilesInput", R"({"canvasId": "c", "mappings": null})", true, ""},
      {"canvasBatchImportFilesInput", R"({"canvasId": "c"})", false, "mappings"},
      {"canvasBatchImportFilesInput", R"({"canvasId": "c", "mappings": [{"fileId": "f"}]})", false, "targetPath"},
      {"canvasBatchImportFilesInput",
       R"({"canvasId": "c", "files": [{"download_url": "https://x", "file_id": "f"}],
           "mappings": [{"fileId": "f", "targetPath": "a.png", "overwrite": null, "allowedExtensions": null}]})",
       true, ""},
      {"canvasBatchImportFilesInput",
       R"({"canvasId": "c", "files": [{"download_url": "https://x"}], "mappings": []})", false, "file_id"},
      // An optional nested record takes null; a required one does not.
      {"canvasImportFileInput", R"({"targetPath": "a.png", "externalFile": null})", true, ""},
      {"canvasImportFileInput",
       R"({"targetPath": "a.png", "externalFile": {"download_url": "https://x", "file_id": "f", "extra": 1}})", false,
       "extra"},
      {"canvasStageExternalFileInput", R"({"canvasId": "c", "externalFile": null})", false, "/externalFile"},
      {"canvasStageExternalFileInput",
       R"({"canvasId": "c", "externalFile": {"download_url": "https://x", "file_id": "f", "mime_type": "image/png"}})",
       true, ""},
      // Lists of whole numbers.
      {"canvasStartRuntimeProcessInput", R"({"command": "node", "expectedPorts": [3000, 8080]})", true, ""},
      {"canvasStartRuntimeProcessInput", R"({"command": "node", "expectedPorts": null})", true, ""},
      {"canvasStartRuntimeProcessInput", R"({"command": "node", "expectedPorts": [3000, "8080"]})", false,
       "/expectedPorts/1"},
      {"canvasManagedRuntimeProcessBridgeInput", R"({"operation": "list"})", true, ""},
      {"canvasManagedRuntimeProcessBridgeInput", R"({"processId": "p"})", false, "operation"},
      {"canvasRuntimeProcessListInput", R"({"canvasId": "c", "processId": "p"})", false, "processId"},
  };
  for (const auto& c : cases) {
    // The trace names record and arguments, since many rows share a record and the assertions
    // below do not print either.
    SCOPED_TRACE(c.record + " " + c.arguments);
    // Compile can fail on its own, so it is checked before use. The result holds a handle to the
    // compiled schema, hence the dereference followed by an arrow below.
    auto compiled = mcp::CompiledSchema::Compile(canvasToolRecordSchema(recordNamed(c.record)));
    ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
    Status st = (*compiled)->Validate(parse(c.arguments));
    // The conditional is needed for a row that should be refused but passes: the failure message
    // is then built while st holds no error to read.
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
    // The text is searched only when a refusal was both expected and given. A wrong outcome has
    // already been reported above, and an accepted call has no error text. A substring is enough,
    // so the validator's wording may change.
    if (!c.ok && !st) {
      EXPECT_NE(st.error().text().find(c.errorMentions), std::string::npos) << st.error().text();
    }
  }
}

// The readers return plain values and have no way to report an error, so a missing key or a wrong
// type has to come out as a zero value, an empty list or nullopt. The test feeds them types the
// validator would have refused, to fix that behaviour.
TEST(CanvasToolSchema, ReadsValidatedArguments) {
  // huge is 2^64 - 1, which fits an unsigned 64-bit number but not a signed one, where the largest
  // value is 9223372036854775807. A bare cast would turn it into -1.
  const json args = parse(R"({
    "s": "text", "empty": "", "n": 42, "neg": -7, "whole": 3.0, "frac": 2.5, "huge": 18446744073709551615,
    "t": true, "f": false, "list": ["a", "", "b"], "nil": null, "obj": {"k": "v"}})");
  // Strings.
  EXPECT_EQ(canvasToolArgString(args, "s"), "text");
  EXPECT_EQ(canvasToolArgString(args, "empty"), "");
  EXPECT_EQ(canvasToolArgString(args, "missing"), "");
  // No conversion takes place: the number 42 reads as the empty string and not as "42".
  EXPECT_EQ(canvasToolArgString(args, "n"), "");
  EXPECT_EQ(canvasToolArgString(args, "nil"), "");
  // Integers: a whole number written with a fraction counts; a value past the signed range
  // saturates instead of wrapping to a negative one.
  struct IntCase {
    std::string key;
    int64_t want;
  };
  // 3.0 has no fractional part and reads as 3, but 2.5 gives 0 and is not cut down to 2. A caller
  // of this reader cannot tell that 0 from a missing key or a real zero; the optional reader below
  // can.
  for (const auto& c : std::vector<IntCase>{{"n", 42}, {"neg", -7}, {"whole", 3}, {"frac", 0}, {"s", 0},
                                            {"missing", 0}, {"huge", std::numeric_limits<int64_t>::max()}}) {
    EXPECT_EQ(canvasToolArgInt(args, c.key), c.want) << c.key;
  }
  // Flags.
  EXPECT_TRUE(canvasToolArgBool(args, "t"));
  EXPECT_FALSE(canvasToolArgBool(args, "f"));
  EXPECT_FALSE(canvasToolArgBool(args, "missing"));
  // A non-empty text does not count as true; only a JSON true does.
  EXPECT_FALSE(canvasToolArgBool(args, "s"));
  // Lists: null and absent are the empty list; empty items are kept.
  EXPECT_EQ(canvasToolArgStrings(args, "list"), (std::vector<std::string>{"a", "", "b"}));
  // Null must behave like an absent key here because the schemas allow null for lists, even
  // required ones.
  EXPECT_TRUE(canvasToolArgStrings(args, "nil").empty());
  EXPECT_TRUE(canvasToolArgStrings(args, "missing").empty());
  EXPECT_TRUE(canvasToolArgStrings(args, "s").empty());
  // Absent or null tell themselves apart from a value.
  EXPECT_EQ(canvasToolArgOptionalBool(args, "t"), std::optional<bool>(true));
  // The case the optional reader exists for: an explicit false has to stay distinct from "not
  // given", or a caller's default could override it.
  EXPECT_EQ(canvasToolArgOptionalBool(args, "f"), std::optional<bool>(false));
  EXPECT_EQ(canvasToolArgOptionalBool(args, "nil"), std::nullopt);
  EXPECT_EQ(canvasToolArgOptionalBool(args, "missing"), std::nullopt);
  EXPECT_EQ(canvasToolArgOptionalInt(args, "n"), std::optional<int64_t>(42));
  EXPECT_EQ(canvasToolArgOptionalInt(args, "whole"), std::optional<int64_t>(3));
  // Likewise a zero that was sent is a value and must not be taken for an absent one.
  EXPECT_EQ(canvasToolArgOptionalInt(parse(R"({"z": 0})"), "z"), std::optional<int64_t>(0));
  // Here the fraction gives nullopt, where the plain reader gives 0.
  EXPECT_EQ(canvasToolArgOptionalInt(args, "frac"), std::nullopt);
  EXPECT_EQ(canvasToolArgOptionalInt(args, "nil"), std::nullopt);
  EXPECT_EQ(canvasToolArgOptionalInt(args, "missing"), std::nullopt);
  const json lists = parse(R"({"ports": [3000, 2.0, "x", 8080], "maps": [{"a": 1}, 2, {"b": 2}], "nil": null,
                               "rec": {"file_id": "f"}})");
  // Items that do not fit are skipped and the rest close up: of [3000, 2.0, "x", 8080] the "x" is
  // dropped and 8080 moves from index 3 to 2. Positions in the result therefore need not match the
  // argument list. 2.0 counts as a whole number, as it does for a single integer.
  EXPECT_EQ(canvasToolArgInts(lists, "ports"), (std::vector<int64_t>{3000, 2, 8080}));
  EXPECT_TRUE(canvasToolArgInts(lists, "nil").empty());
  // Records in a list follow the same rule: the stray 2 goes, and the objects around it keep their
  // order.
  EXPECT_EQ(canvasToolArgRecords(lists, "maps"), (std::vector<json>{parse(R"({"a": 1})"), parse(R"({"b": 2})")}));
  EXPECT_TRUE(canvasToolArgRecords(lists, "missing").empty());
  EXPECT_EQ(canvasToolArgRecord(lists, "rec"), std::optional<json>(parse(R"({"file_id": "f"})")));
  EXPECT_EQ(canvasToolArgRecord(lists, "nil"), std::nullopt);
  // A list is not a record, even when it has items; only a JSON object is returned.
  EXPECT_EQ(canvasToolArgRecord(lists, "ports"), std::nullopt);
  // Arguments that are not an object (a call without any) read as all zero values.
  for (const json& none : {json(), json::array({"s"}), json("s")}) {
    EXPECT_EQ(canvasToolArgString(none, "s"), "");
    EXPECT_EQ(canvasToolArgInt(none, "s"), 0);
    EXPECT_FALSE(canvasToolArgBool(none, "s"));
    EXPECT_TRUE(canvasToolArgStrings(none, "s").empty());
  }
}

// Runs Python's jsonschema draft-7 meta-schema check over a JSON array of schemas.
constexpr const char* kMetaCheck =
    "import jsonschema,json,sys; [jsonschema.Draft7Validator.check_schema(s) for s in json.load(sys.stdin)]";

// The interpreters tried: the one on the search path, then the system's own, which is where
// the Debian package installs the module when another python3 comes first on the path.
const std::vector<std::string> kPythonCandidates = {"python3", "/usr/bin/python3"};

// Hands the script to the interpreter with -c and the schemas on standard input, which keeps them
// clear of command-line length limits and quoting. check_schema raises on a bad schema, and an
// uncaught exception ends Python with a non-zero exit, so the status alone tells whether the whole
// array passed.
ProcessOutcome runMetaCheck(const std::string& python, const json& schemas) {
  ProcessOptions opts;
  opts.program = python;
  opts.args = {"-c", kMetaCheck};
  opts.input = EncodeJSON(schemas, -1);
  // A hung interpreter ends as a failed run after a minute and does not stall the test program.
  opts.timeout = std::chrono::seconds(60);
  return RunProcessOutput(opts);
}

// The first interpreter that has the module; empty with the reason when none has.
std::string metaChecker(std::string& why) {
  // Stands only if no candidate is found. A candidate that is found but fails its probe replaces
  // it, and a later candidate that is not found leaves that more useful reason in place. After a
  // success the text means nothing.
  why = "python3 is not installed";
  for (const auto& python : kPythonCandidates) {
    if (!LookPath(python)) continue;
    ProcessOptions probe;
    probe.program = python;
    // Does more than import the module: checking the empty schema also proves that this
    // installation has the draft-7 validator the real run needs.
    probe.args = {"-c", "import jsonschema; jsonschema.Draft7Validator.check_schema({})"};
    probe.timeout = std::chrono::seconds(60);
    auto outcome = RunProcessOutput(probe);
    // The order of the candidates decides: the first that passes the probe is used, and later ones
    // are not started.
    if (outcome.status) return python;
    why = "the python3 module jsonschema is missing (Debian package python3-jsonschema): " + outcome.output;
  }
  return "";
}

TEST(CanvasToolSchema, SchemasMeetTheDraft7MetaSchema) {
  std::string why;
  const std::string python = metaChecker(why);
  if (python.empty()) {
    // On a developer's machine a missing module only skips the test. Under CI it is a failure,
    // since a skip there would let the check drop out unnoticed. FAIL and GTEST_SKIP both leave
    // the test, so python is not empty below.
    if (quarnel::testing::UnderCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  json schemas = json::array();
  // Takes the complete list, including the two nested records, which are thus checked on their own
  // as well as inside the records that use them.
  for (const auto* record : canvasToolInputRecords()) schemas.push_back(canvasToolRecordSchema(*record));
  schemas.push_back(canvasToolRecordSchema(canvasPreviewStatusOutputRecord()));
  schemas.push_back(canvasFreeFormOutputSchema());
  // 46 input records, as named in the list test, plus the two output schemas. It guards against an
  // almost empty array, which the checker would accept without having looked at much.
  ASSERT_EQ(schemas.size(), 48u);

  auto outcome = runMetaCheck(python, schemas);
  // One process checks the whole batch and stops at the first bad schema, so the printed output
  // shows one error even if several schemas are wrong.
  EXPECT_TRUE(outcome.status.has_value()) << outcome.output;

  // The checker really checks: a schema with a wrongly typed keyword is refused.
  auto broken = runMetaCheck(python, json::array({canvasFreeFormOutputSchema(), parse(R"({"type": "object", "required": "x"})")}));
  // Draft 7 wants an array of names for "required", so the text "x" breaks the meta-schema. The
  // valid schema placed before it shows that the script goes past the first item.
  EXPECT_FALSE(broken.status.has_value());
  // A non-zero exit could also come from a timeout or a broken interpreter; the exception's name
  // proves the schema was the reason. Python prints the traceback to standard error, so the
  // captured output has to include that stream.
  EXPECT_NE(broken.output.find("SchemaError"), std::string::npos) << broken.output;
}

}  // namespace
}  // namespace quarnel::canvas_tools

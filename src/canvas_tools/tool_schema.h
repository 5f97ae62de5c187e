// The input records of the Canvas MCP tools and the rule that turns a record into the JSON
// schema the MCP layer publishes and validates arguments against.
//
// A record is a list of fields in order. Its schema is an object schema with the properties
// in field order, "required" listing (in field order) every field that is not optional, and
// no other property accepted. Texts map to "string", whole numbers to "integer", flags to
// "boolean", real numbers to "number", lists of texts to ["null", "array"] of strings, maps of
// texts to an object of string values, free maps to an object accepting anything, and a
// nested record to its own object schema, inline. Flags and whole numbers whose absence a tool
// tells apart from false or zero also accept null, as do lists of whole numbers or of records
// and an optional nested record. Schemas carry no defaults, enumerations or bounds: the tools
// check ranges themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quarnel::canvas_tools {

enum class canvasToolFieldType {
  String,
  Integer,
  Boolean,
  Number,
  StringList,  // ["null", "array"] of strings
  StringMap,   // object whose values are strings
  FreeMap,     // object accepting any properties
  Record,      // nested record (canvasToolField::record)
  NullableBoolean,  // ["null", "boolean"]
  NullableInteger,  // ["null", "integer"]
  IntegerList,      // ["null", "array"] of integers
  RecordList,       // ["null", "array"] of records (canvasToolField::record)
  NullableRecord,   // a nested record that also accepts null (canvasToolField::record)
};

struct canvasToolRecord;

struct canvasToolField {
  std::string key;
  canvasToolFieldType type = canvasToolFieldType::String;
  bool required = false;
  std::string description;  // left out of the schema when empty
  const canvasToolRecord* record = nullptr;  // for Record fields
};

struct canvasToolRecord {
  std::string name;  // e.g. "canvasWorkContextInput"
  std::vector<canvasToolField> fields;
};

// The record's JSON schema (see above).
json canvasToolRecordSchema(const canvasToolRecord& record);

// The input record with this name (e.g. "canvasWorkContextInput", "canvasCanvasIDInput",
// "canvasGetCurrentCanvasInput" for the record without fields, or one of the two records the
// file tools nest, "canvasExternalFile" and "canvasBatchImportMapping"); nullptr when unknown.
const canvasToolRecord* canvasToolInputRecord(std::string_view name);
// Every input record, in the order they are listed.
const std::vector<const canvasToolRecord*>& canvasToolInputRecords();

// Output schemas: the preview status record, and the object schema accepting any
// properties that tools with a free-form map as output publish.
const canvasToolRecord& canvasPreviewStatusOutputRecord();
json canvasFreeFormOutputSchema();
// The proposal records the patch and image proposal tools answer with (their region nested
// as canvasPercentRegionRecord).
const canvasToolRecord& canvasPatchProposalOutputRecord();
const canvasToolRecord& canvasImageEditProposalOutputRecord();
const canvasToolRecord& canvasImageResultProposalOutputRecord();

// The region record (x, y, width, height as fractions 0..1, all required, nothing else), the
// one `region` of the image-edit input nests; the proposal records that carry a region reuse
// it.
const canvasToolRecord& canvasPercentRegionRecord();

// The records the file and import tools nest: a file managed by the MCP client, and one
// destination of a batch import.
const canvasToolRecord& canvasExternalFileRecord();
const canvasToolRecord& canvasBatchImportMappingRecord();

// Readers of validated arguments: the value when present with the right type, else the zero
// value ("" / 0 / false / empty list).
std::string canvasToolArgString(const json& arguments, std::string_view key);
// The same, moved out of the call's own arguments (an empty string stays in its place): a
// large text reaches the tool without a copy.
std::string canvasToolArgTakeString(json& arguments, std::string_view key);
int64_t canvasToolArgInt(const json& arguments, std::string_view key);
bool canvasToolArgBool(const json& arguments, std::string_view key);
std::vector<std::string> canvasToolArgStrings(const json& arguments, std::string_view key);

// Readers that tell an absent or null argument (nullopt) from a value, for the flags and
// numbers whose default differs from false or zero and differs between tools.
std::optional<bool> canvasToolArgOptionalBool(const json& arguments, std::string_view key);
std::optional<int64_t> canvasToolArgOptionalInt(const json& arguments, std::string_view key);
// The whole numbers of a list (absent or null: empty; other items skipped).
std::vector<int64_t> canvasToolArgInts(const json& arguments, std::string_view key);
// The objects of a list of records (absent or null: empty; other items skipped).
std::vector<json> canvasToolArgRecords(const json& arguments, std::string_view key);
// The nested record, when present as an object (absent or null: nullopt).
std::optional<json> canvasToolArgRecord(const json& arguments, std::string_view key);

}  // namespace quarnel::canvas_tools

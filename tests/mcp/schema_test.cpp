// Argument validation against record schemas as the tools describe them: required fields,
// nullable lists, no extra properties, nested records, free maps and maps of texts.
#include "mcp/schema.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnel::mcp {
namespace {

json RecordSchema() {
  return json::parse(R"({
    "type": "object",
    "properties": {
      "canvasId": {"type": "string", "description": "canvas id"},
      "limit": {"type": "integer"},
      "ratio": {"type": "number"},
      "force": {"type": "boolean"},
      "paths": {"type": ["null", "array"], "items": {"type": "string"}},
      "env": {"type": "object", "additionalProperties": {"type": "string"}},
      "arguments": {"type": "object"},
      "target": {
        "type": "object",
        "properties": {"x": {"type": "integer"}, "label": {"type": "string"}},
        "required": ["x"],
        "additionalProperties": false
      },
      "ref": {"$ref": "#/$defs/name"}
    },
    "required": ["canvasId"],
    "additionalProperties": false,
    "$defs": {"name": {"type": "string"}}
  })");
}

TEST(SchemaTest, ValidationTable) {
  auto schema = CompiledSchema::Compile(RecordSchema());
  ASSERT_TRUE(schema) << schema.error().text();
  struct Case {
    std::string name;
    json value;
    std::string error;  // "" passes; else the exact error text
  };
  const std::vector<Case> cases = {
      {"required only, empty text passes", {{"canvasId", ""}}, ""},
      {"every field", json::parse(R"({"canvasId":"c","limit":-5,"ratio":0.5,"force":true,"paths":["a"],
        "env":{"A":"1"},"arguments":{"any":[1,{"x":null}]},"target":{"x":1,"label":"l"},"ref":"r"})"), ""},
      {"null list", {{"canvasId", "c"}, {"paths", nullptr}}, ""},
      {"missing required", json::object(), "Missing required property 'canvasId'."},
      {"extra property",
       {{"canvasId", "c"}, {"extra", 1}},
       "Object contains a property that could not be validated using 'properties' or 'additionalProperties' "
       "constraints: 'extra'."},
      {"wrong type", {{"canvasId", 7}}, "/canvasId: Value type not permitted by 'type' constraint."},
      {"fraction for an integer", {{"canvasId", "c"}, {"limit", 1.5}}, "/limit: Value type not permitted by 'type' constraint."},
      {"list item of another type", {{"canvasId", "c"}, {"paths", {"a", 2}}},
       "/paths/1: Value type not permitted by 'type' constraint."},
      {"map of texts with a number", {{"canvasId", "c"}, {"env", {{"A", 1}}}},
       "/env/A: Value type not permitted by 'type' constraint."},
      {"nested record missing its field", {{"canvasId", "c"}, {"target", json::object()}},
       "/target: Missing required property 'x'."},
      {"referenced definition", {{"canvasId", "c"}, {"ref", 3}}, "/ref: Value type not permitted by 'type' constraint."},
      {"two violations", {{"canvasId", 1}, {"force", "yes"}},
       "/canvasId: Value type not permitted by 'type' constraint.; /force: Value type not permitted by 'type' "
       "constraint."},
      {"not an object", json::array(), "Value type not permitted by 'type' constraint."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = (*schema)->Validate(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(SchemaTest, RecordWithoutFieldsRefusesAnyArgument) {
  auto schema = CompiledSchema::Compile(json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  ASSERT_TRUE(schema);
  EXPECT_TRUE((*schema)->Validate(json::object()));
  EXPECT_FALSE((*schema)->Validate(json{{"a", 1}}));
}

TEST(SchemaTest, UnreadableSchemasFailToCompile) {
  for (const char* text : {R"({"type":"nonsense"})", R"({"properties":{"a":{"$ref":"http://example.invalid/s.json"}}})",
                           R"("string")"}) {
    SCOPED_TRACE(text);
    auto schema = CompiledSchema::Compile(json::parse(text));
    ASSERT_FALSE(schema);
    EXPECT_TRUE(HasPrefix(schema.error().text(), "invalid schema: ")) << schema.error().text();
  }
}

TEST(SchemaTest, IntegralFractionsBecomeIntegers) {
  json v = json::parse(R"({"a":2.0,"b":[1.5,-3.0],"c":{"d":1e3},"e":"2.0"})");
  NormalizeIntegralNumbers(v);
  EXPECT_EQ(v, json::parse(R"({"a":2,"b":[1.5,-3],"c":{"d":1000},"e":"2.0"})"));
  EXPECT_TRUE(v["a"].is_number_integer());
  EXPECT_TRUE(v["b"][0].is_number_float());
}

}  // namespace
}  // namespace quarnel::mcp

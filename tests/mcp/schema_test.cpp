// Argument validation against record schemas as the tools describe them: required fields,
// nullable lists, no extra properties, nested records, free maps and maps of texts.
#include "mcp/schema.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quarnel::mcp {
namespace {

// The one schema behind the validation table, with a property for each shape a row tries: "paths"
// may be null or a list, "env" takes only text values while "arguments" takes anything, "target"
// is a closed record of its own, and "ref" reaches its type through "$defs". Only "canvasId" is
// required. Requiring another property here would add a violation to the rows that send just
// "canvasId".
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

// The schema is compiled once and validates all rows in turn, so the outcome of a row must not
// depend on the rows before it.
TEST(SchemaTest, ValidationTable) {
  auto schema = CompiledSchema::Compile(RecordSchema());
  ASSERT_TRUE(schema) << schema.error().text();
  struct Case {
    std::string name;
    json value;
    std::string error;  // "" passes; else the exact error text
  };
  // An error below the root starts with the path of the offending value, with list items counted
  // from 0: "paths" holding "a" and 2 fails at /paths/1. An error at the root, such as a missing
  // "canvasId", has no path. Two violations are joined by "; ". Empty records are written
  // json::object() because bare braces would make a null value.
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
    // An empty expected text marks a row that must pass, so a failing row has to spell out its
    // full message.
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      // The next line reads the error, which exists only on a failed result, so this has to be an
      // ASSERT. It leaves the whole test, and the rows after a wrongly accepted value are not run.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// With no declared properties and none allowed beyond them, the empty object is the only object
// that fits. This is the schema of a tool that takes no arguments.
TEST(SchemaTest, RecordWithoutFieldsRefusesAnyArgument) {
  auto schema = CompiledSchema::Compile(json::parse(R"({"type":"object","properties":{},"additionalProperties":false})"));
  ASSERT_TRUE(schema);
  EXPECT_TRUE((*schema)->Validate(json::object()));
  EXPECT_FALSE((*schema)->Validate(json{{"a", 1}}));
}

// Each text is well-formed JSON, so json::parse succeeds and the failure has to come from Compile.
// The causes are an unknown type name, a reference to another document, a schema that is a bare
// string, references that lead back to themselves, and references with no matching target. In the
// pair "a" and "b", each names the other without ever stepping into the value, so following them
// would not end.
TEST(SchemaTest, UnreadableSchemasFailToCompile) {
  for (const char* text : {R"({"type":"nonsense"})", R"({"properties":{"a":{"$ref":"http://example.invalid/s.json"}}})",
                           R"("string")",
                           // References the validator would follow forever (found by fuzzing: a
                           // reference that is no pointer named the schema itself again).
                           R"({"$defs":{"n":{"type":"object"}},"$ref":" /$defs/n"})", R"({"$ref":"#"})",
                           R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}},"$ref":"#/$defs/a"})",
                           R"({"properties":{"a":{"$ref":"#/$defs/missing"}}})", R"({"$ref":"#anchor"})"}) {
    SCOPED_TRACE(text);
    auto schema = CompiledSchema::Compile(json::parse(text));
    ASSERT_FALSE(schema);
    // Only the prefix is compared, since the rest of the message depends on the cause. The text
    // itself is streamed out when the check fails.
    EXPECT_TRUE(HasPrefix(schema.error().text(), "invalid schema: ")) << schema.error().text();
  }
}

// A schema that refers to itself through a subschema (a tree) compiles and validates, and a
// "$ref" inside data ("const", "enum") is no reference.
TEST(SchemaTest, RecursiveSchemasThroughSubschemasCompile) {
  // The loop in this schema is harmless because each pass through "next" also goes one level
  // deeper into the value. For {"next":{"next":{}}} the node definition is applied three times and
  // stops at the empty object.
  auto tree = CompiledSchema::Compile(json::parse(
      R"({"$defs":{"node":{"type":"object","properties":{"next":{"$ref":"#/$defs/node"}},"additionalProperties":false}},)"
      R"("$ref":"#/$defs/node"})"));
  ASSERT_TRUE(tree) << tree.error().text();
  EXPECT_TRUE((*tree)->Validate(json::parse(R"({"next":{"next":{}}})")));
  // "other" sits one level down, so this is refused only if the closed record rule is applied
  // again inside the recursion and not just at the root.
  EXPECT_FALSE((*tree)->Validate(json::parse(R"({"next":{"other":1}})")));
  // The same kind of address makes a schema fail to compile when it stands as a real reference.
  // Under "const" it is plain data to compare with, so the compile check must not walk into it.
  auto data = CompiledSchema::Compile(json::parse(R"({"const":{"$ref":"http://example.invalid/x"}})"));
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_TRUE((*data)->Validate(json::parse(R"({"$ref":"http://example.invalid/x"})")));
}

TEST(SchemaTest, IntegralFractionsBecomeIntegers) {
  json v = json::parse(R"({"a":2.0,"b":[1.5,-3.0],"c":{"d":1e3},"e":"2.0"})");
  // Works in place and goes down into lists and objects. 2.0, -3.0 and 1e3 become 2, -3 and 1000,
  // while 1.5 keeps its fraction and the text "2.0" stays a text.
  NormalizeIntegralNumbers(v);
  EXPECT_EQ(v, json::parse(R"({"a":2,"b":[1.5,-3],"c":{"d":1000},"e":"2.0"})"));
  // The comparison above treats 2 and 2.0 as equal, so it would pass even if nothing had been
  // converted. Only this check of the stored type proves the change.
  EXPECT_TRUE(v["a"].is_number_integer());
  EXPECT_TRUE(v["b"][0].is_number_float());
}

}  // namespace
}  // namespace quarnel::mcp

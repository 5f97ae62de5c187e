// JSON Schema validation of tool arguments, with the schema from outside too (tools relayed
// from another MCP server bring their own): the input is a JSON array [schema, value]. A schema
// either compiles or fails with a message; a compiled one checks the value (and the value
// with integral fractions rewritten as integers) without failing in any other way.
#include "base/json.h"
#include "fuzz_input.h"
#include "mcp/schema.h"

QUARNEL_FUZZ_TARGET(tool_schema) {
  using quarnel::fuzz::Broken;
  using quarnel::json;
  json doc = json::parse(input, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.size() != 2) return;
  auto schema = quarnel::mcp::CompiledSchema::Compile(doc[0]);
  if (!schema) {
    if (schema.error().text().empty()) Broken("compile failure without a message");
    return;
  }
  auto first = (*schema)->Validate(doc[1]);
  if (!first && first.error().text().empty()) Broken("validation failure without a message");
  json value = doc[1];
  quarnel::mcp::NormalizeIntegralNumbers(value);
  auto second = (*schema)->Validate(value);
  if (!second && second.error().text().empty()) Broken("validation failure without a message");
}

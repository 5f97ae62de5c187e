// Over valijson. Its parser and validator report failures through exceptions once
// VALIJSON_USE_EXCEPTIONS is set (otherwise they abort the process); both are caught here.
#define VALIJSON_USE_EXCEPTIONS 1

#include "mcp/schema.h"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "base/strings.h"

namespace quarnel::mcp {

struct CompiledSchema::Impl {
  json source;  // kept alive: the compiled form may refer to it
  valijson::Schema schema;
};

CompiledSchema::CompiledSchema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompiledSchema::~CompiledSchema() = default;

namespace {

// Keywords whose values are data, not schemas: a "$ref" member inside them is no reference.
bool holdsData(std::string_view keyword) {
  return keyword == "enum" || keyword == "const" || keyword == "default" || keyword == "examples";
}

// The schema a local reference names: "#" the whole schema, "#/a/b" a JSON Pointer into it;
// null when it names nothing.
const json* referenced(const json& root, const std::string& ref) {
  if (ref == "#") return &root;
  try {
    const json::json_pointer pointer(ref.substr(1));
    return root.contains(pointer) ? &root.at(pointer) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The validator follows references by recursion, so two kinds never end there: a reference
// that is not a JSON Pointer into this schema (resolved against this schema, " /x" names the
// schema itself again), and references that lead in a circle through nothing but references
// ({"$ref": "#"}). Both come from schemas of outside servers too, so they fail to compile; a
// circle through a subschema (a tree type) is fine and stays.
Status checkReferences(const json& root) {
  std::vector<const json*> pending{&root};
  while (!pending.empty()) {
    const json* node = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const auto& item : *node) pending.push_back(&item);
      continue;
    }
    if (!node->is_object()) continue;
    for (auto it = node->begin(); it != node->end(); ++it) {
      if (!holdsData(it.key())) pending.push_back(&it.value());
    }
    auto ref = node->find("$ref");
    if (ref == node->end() || !ref->is_string()) continue;
    std::string next = ref->get<std::string>();
    std::set<std::string> seen;
    for (;;) {
      if (next != "#" && !HasPrefix(next, "#/")) {
        return Fail("invalid schema: only references into the schema itself (\"#/...\") are supported, not " +
                    quote(next));
      }
      if (!seen.insert(next).second) return Fail("invalid schema: circular $ref " + quote(next));
      const json* target = referenced(root, next);
      if (target == nullptr) return Fail("invalid schema: $ref " + quote(next) + " names nothing in the schema");
      auto again = target->is_object() ? target->find("$ref") : target->end();
      if (!target->is_object() || again == target->end() || !again->is_string()) break;
      next = again->get<std::string>();
    }
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<const CompiledSchema>> CompiledSchema::Compile(const json& schema) {
  if (!schema.is_object()) return Fail("invalid schema: a schema must be a JSON object");
  if (auto st = checkReferences(schema); !st) return Fail(st.error());
  auto impl = std::make_unique<Impl>();
  impl->source = schema;
  try {
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(impl->source);
    parser.populateSchema(adapter, impl->schema);
  } catch (const std::exception& e) {
    return Fail(std::string("invalid schema: ") + e.what());
  }
  return std::shared_ptr<const CompiledSchema>(new CompiledSchema(std::move(impl)));
}

namespace {

// valijson names each step of the path "[name]" or "[index]" after a "<root>" step.
std::string PathOf(const std::vector<std::string>& context) {
  std::string out;
  for (const auto& step : context) {
    if (step == "<root>") continue;
    std::string_view s = step;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    out += '/';
    out += s;
  }
  return out;
}

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

Status CompiledSchema::Validate(const json& value) const {
  std::vector<valijson::ValidationResults::Error> errors;
  try {
    valijson::Validator validator;
    valijson::ValidationResults results;
    valijson::adapters::NlohmannJsonAdapter adapter(value);
    if (validator.validate(impl_->schema, adapter, &results)) return Ok();
    valijson::ValidationResults::Error e;
    while (results.popError(e)) errors.push_back(e);
  } catch (const std::exception& e) {
    return Fail(std::string("schema check failed: ") + e.what());
  }
  // The validator reports each violation and then, once per enclosing level, that the level
  // failed: keep the violations themselves.
  std::vector<std::string> parts;
  for (size_t i = 0; i < errors.size(); ++i) {
    bool wrapper = false;
    for (size_t j = 0; j < errors.size() && !wrapper; ++j) {
      wrapper = j != i && IsPrefix(errors[i].context, errors[j].context);
    }
    if (wrapper) continue;
    std::string path = PathOf(errors[i].context);
    parts.push_back(path.empty() ? errors[i].description : path + ": " + errors[i].description);
  }
  if (parts.empty()) parts.push_back("value does not match the schema");
  return Fail(JoinStrings(parts, "; "));
}

void NormalizeIntegralNumbers(json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
      value = static_cast<int64_t>(d);
    }
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) NormalizeIntegralNumbers(item);
  }
}

}  // namespace quarnel::mcp

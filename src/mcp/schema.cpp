// Over valijson. Its parser and validator report failures through exceptions once
// VALIJSON_USE_EXCEPTIONS is set (otherwise they abort the process); both are caught here.
#define VALIJSON_USE_EXCEPTIONS 1

#include "mcp/schema.h"

#include <cmath>
#include <limits>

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

Result<std::shared_ptr<const CompiledSchema>> CompiledSchema::Compile(const json& schema) {
  if (!schema.is_object()) return Fail("invalid schema: a schema must be a JSON object");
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

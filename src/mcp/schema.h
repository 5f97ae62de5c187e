// JSON Schema validation of tool arguments and results. A schema is compiled once (when its
// tool is registered) and then checks values from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::mcp {

class CompiledSchema {
 public:
  // Compiles a schema (JSON Schema draft 7 rules; "$defs" and local "$ref" work, references
  // to other documents are refused). A schema that is not an object or that the validator
  // cannot read fails.
  static Result<std::shared_ptr<const CompiledSchema>> Compile(const json& schema);
  ~CompiledSchema();

  // Ok when the value satisfies the schema; otherwise an error whose text names each
  // violation, at its place in the value ("/items/0: ..."), separated by "; ".
  Status Validate(const json& value) const;

 private:
  struct Impl;
  explicit CompiledSchema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rewrites numbers with an integral value written as a fraction (2.0) as integers, so that
// they meet an "integer" type as JSON Schema defines it.
void NormalizeIntegralNumbers(json& value);

}  // namespace quarnel::mcp

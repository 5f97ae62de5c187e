// The output schemas of the proposal tools against the records as the Canvas writes them, and
// the media type of a data URL.
#include <gtest/gtest.h>

#include "canvas_model/types.h"
#include "canvas_tools/mime.h"
#include "canvas_tools/tool_schema.h"
#include "mcp/schema.h"

namespace quarnel::canvas_tools {
namespace {

// Compiles the record's schema and validates one value against it. A schema that does not compile
// fails the test here as well as returning an error, so a caller that expects a refusal cannot
// pass because of it. EXPECT is used because ASSERT needs a function returning void.
Status validate(const canvasToolRecord& record, const json& value) {
  auto schema = mcp::CompiledSchema::Compile(canvasToolRecordSchema(record));
  EXPECT_TRUE(schema.has_value()) << schema.error().text();
  if (!schema) return Fail(schema.error());
  return (*schema)->Validate(value);
}

TEST(CanvasProposalRecords, OutputSchemasAcceptTheRecordsAsWritten) {
  canvas::CanvasPatchProposal patch;
  patch.id = "canvas-patch-1";
  patch.kind = "patch";
  patch.status = "pending";
  patch.createdAt = "2026-01-02T03:04:05+08:00";
  EXPECT_TRUE(validate(canvasPatchProposalOutputRecord(), json(patch)));  // omitted keys left out
  patch.canvasId = "c";
  patch.affectedFiles = {"a.html"};
  patch.updatedFiles = {{"a.html", "<p>a</p>"}};
  patch.decidedAt = patch.createdAt;
  EXPECT_TRUE(validate(canvasPatchProposalOutputRecord(), json(patch)));

  canvas::CanvasImageEditProposal edit;
  edit.id = "e";
  // The schema must take fractions and negative numbers for a region.
  edit.region = {-0.5, 2, 3, -1};
  EXPECT_TRUE(validate(canvasImageEditProposalOutputRecord(), json(edit)));
  // Region is a required key, unlike those the first patch could leave out.
  json noRegion = json(edit);
  noRegion.erase("region");
  EXPECT_FALSE(validate(canvasImageEditProposalOutputRecord(), noRegion));

  canvas::CanvasImageResultProposal result;
  result.id = "r";
  result.applyState = "applied";
  result.versionId = "v";
  EXPECT_TRUE(validate(canvasImageResultProposalOutputRecord(), json(result)));
  json extra = json(result);
  // Keys the schema does not know are refused, so a new record field needs a schema entry too.
  extra["unknown"] = 1;
  EXPECT_FALSE(validate(canvasImageResultProposalOutputRecord(), extra));
}

TEST(CanvasProposalRecords, DataURLMediaType) {
  const std::pair<const char*, const char*> cases[] = {
      {"data:image/png;base64,AAAA", "image/png"},
      {"  data:image/webp,AAAA  ", "image/webp"},
      {"data:;base64,AAAA", ""},
      {"data:,AAAA", ""},
      {"data:image/png", ""},
      {"DATA:image/png;base64,AAAA", ""},
      {"AAAA", ""},
      {"", ""},
      {"data:text/plain;charset=utf-8,hi", "text/plain"},
  };
  // After trimming, the type runs from a lower-case "data:" to the first semicolon or comma, so
  // "data:text/plain;charset=utf-8,hi" gives text/plain. Without a comma the result is empty.
  for (const auto& [in, want] : cases) EXPECT_EQ(canvasDataURLMimeType(in), want) << in;
}

}  // namespace
}  // namespace quarnel::canvas_tools

// What an AI agent gets to see of a native connector's work: the tool result built from a
// result map, the masking of credentials in any text or JSON answer, and the bounded preview
// of an HTTP answer that jobs attach to their records.
//
// Every operation is a pure function of its arguments and may run on any number of threads.
// JSON documents are read in exact mode (base/json_exact.h) so that a number keeps the digits
// it was sent with through redaction and preview.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "connectors/connector_jobs.h"
#include "mcp/tool.h"

namespace quarnel::connectors {

// What every masked credential becomes.
inline constexpr std::string_view kCloudTokenPlaceholder = "{{token}}";

// The tool result of a native connector tool: the map written as JSON indented by two spaces
// with keys in ascending order as the one text item, the map itself as structured content,
// not an error. A map that cannot be written (a NaN) is the error.
Result<mcp::ToolResult> canvasSSHResult(const json& result);
// canvasSSHResult in the wire form a runtime client's CallTool answers with.
Result<json> canvasSSHResultJSON(const json& result);
// A job record as JSON read back in exact mode, so that the numbers of a kept response keep
// their digits when the record goes into a tool result.
json canvasConnectorJobExactJSON(const CanvasConnectorJob& job);

// Masks every non-empty credential of the list, in list order: the credential itself, its
// query-component form ("a b" -> "a+b") and, for a credential that is standard Base64 of a
// text holding ":", that decoded text. Last, every whole word shaped like a secret API key
// ("sk-" and at least 12 of A-Z a-z 0-9 _ -) is masked, with or without a list.
std::string cloudRedact(std::string_view text, const std::vector<std::string>& credentials);

// Bytes that are exactly one JSON value are walked: member names and strings masked with
// cloudRedact, numbers (exact digits), booleans and null kept, and written again as compact
// JSON with keys in ascending order ("{}" when that fails). Anything else is masked as text.
// Written from one pass of the parser, without the document tree (base/json_canonical.h).
std::string cloudRedactJSONOrText(std::string_view bytes, const std::vector<std::string>& credentials);
// The same, telling whether the bytes were read as JSON (the text is then in the compact form
// of base/json_canonical.h) or masked as text.
struct CloudRedactedAnswer {
  std::string text;
  bool json = false;
};
CloudRedactedAnswer cloudRedactAnswer(std::string_view bytes, const std::vector<std::string>& credentials);

// The bounded preview of an HTTP answer: status, content type and byte count as given, and a
// body that is the bounded preview of a JSON answer, the first 16,000 bytes of a text answer,
// or the binary notice. Headers stay empty.
CanvasCloudHTTPResponse cloudResponsePreview(int64_t statusCode, std::string_view contentType,
                                             std::string_view body);
// cloudResponsePreview of a body already in the compact form of base/json_canonical.h (a JSON
// answer as cloudRedactAnswer wrote it): read in document order and only as far as the budget
// reaches, without a document tree.
CanvasCloudHTTPResponse cloudCompactJSONPreview(int64_t statusCode, std::string_view contentType,
                                                std::string_view compact);

// The preview of one decoded value within the remaining budget (bytes of text, 16 per scalar,
// 320 per shortened string) and a depth of 20; sets `truncated` when something is left out.
json cloudPreviewValue(const json& value, int64_t& budget, bool& truncated, int depth);

// True when the body is text: valid UTF-8 without a zero byte, and valid JSON, or of a
// "text/" or JSON content type, or (without a content type) sniffed as text.
bool cloudResponseIsText(std::string_view contentType, std::string_view body);

// Preview limits.
inline constexpr int64_t kCloudPreviewBudget = 16000;
inline constexpr int kCloudPreviewMaxDepth = 20;
inline constexpr size_t kCloudPreviewLongString = 4096;
inline constexpr size_t kCloudPreviewStringHead = 256;
inline constexpr std::string_view kCloudPreviewOmitted = "[omitted; original available through save_output]";
inline constexpr std::string_view kCloudPreviewStringOmitted =
    " [omitted; use sourceJobId + JSON Pointer to save original]";
inline constexpr std::string_view kCloudPreviewBinary = "Binary response. Use save_output with encoding=binary.";

}  // namespace quarnel::connectors

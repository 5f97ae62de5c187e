/*
 * Builds Canvas MCP failures as JSON text inside an `Error` and reads them back from that text.
 * Writing runs from `newCanvasMCPError` through `toError` to `text`; reading runs from
 * `findRecord` to `recordOf`, which parses the message again. `canvasMCPErrorFrom` joins both
 * ways: a failure that already holds a record passes through, and another gets a code from
 * `deriveCode` and a new record. The two sides must agree on the field names and on the start of
 * the text.
 */
#include "canvas_tools/mcp_error.h"

#include <cerrno>

#include "base/json.h"
#include "base/strings.h"

namespace quarnel::canvas_tools {

namespace {

// Every record's text starts this way; a message of any other shape is not a record.
constexpr std::string_view kRecordPrefix = R"({"ok":false,"errorCode":)";

std::optional<canvasMCPError> recordOf(const Error& e) {
  if (e.code().empty() || !HasPrefix(e.message(), kRecordPrefix)) return std::nullopt;
  auto parsed = ParseJSON(e.message());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  // `at` and `get` throw on a missing or mistyped field, and the handler below turns that into
  // "not a record". The two optional fields are tested first, because `text` leaves them out when
  // empty.
  try {
    canvasMCPError rec;
    rec.OK = j.at("ok").get<bool>();
    rec.ErrorCode = j.at("errorCode").get<std::string>();
    rec.Message = j.at("message").get<std::string>();
    rec.Retryable = j.at("retryable").get<bool>();
    if (j.contains("requestId")) rec.RequestID = j.at("requestId").get<std::string>();
    if (j.contains("failedPath")) rec.FailedPath = j.at("failedPath").get<std::string>();
    // The code stands both in the JSON and on the error. Requiring both to match keeps out record
    // text that was carried under some other code.
    if (rec.ErrorCode != e.code()) return std::nullopt;
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<canvasMCPError> findRecord(const Error& e) {
  const Error* found = e.Find([](const Error& x) { return recordOf(x).has_value(); });
  return found ? recordOf(*found) : std::nullopt;
}

// The first match wins, so the order of the tests is part of the result: a text with both "目录" and
// "权限" gives PATH_IS_DIRECTORY, not WRITE_NOT_ALLOWED.
std::string deriveCode(const Error& err) {
  std::string lower = ToLower(err.text());
  if (lower.find("当前没有打开的画布") != std::string::npos) return "CANVAS_NOT_ACTIVE";
  if (lower.find("目录") != std::string::npos) return "PATH_IS_DIRECTORY";
  // Only the error itself counts as the system's not-found error: a system error carries its
  // errno directly, and deeper wrapping is not followed.
  if (lower.find("文件不存在") != std::string::npos || err.sys_errno() == ENOENT) {
    return "PATH_NOT_FOUND";
  }
  if (lower.find("路径越界") != std::string::npos || lower.find("path traversal") != std::string::npos) {
    return "PATH_TRAVERSAL_BLOCKED";
  }
  if (lower.find("权限") != std::string::npos) return "WRITE_NOT_ALLOWED";
  return "TOOL_EXECUTION_FAILED";
}

}  // namespace

std::string canvasMCPError::text() const {
  ordered_json j;
  // "ok" and "errorCode" must stay the first two fields, in this order, or `recordOf` would miss
  // its prefix and no longer recognise the text.
  j["ok"] = OK;
  j["errorCode"] = ErrorCode;
  j["message"] = Message;
  j["retryable"] = Retryable;
  if (!RequestID.empty()) j["requestId"] = RequestID;
  if (!FailedPath.empty()) j["failedPath"] = FailedPath;
  auto encoded = TryEncodeJSON(j, -1);
  if (!encoded) return TrimSpace(ErrorCode + ": " + Message);
  return *encoded;
}

Error canvasMCPError::toError() const { return Error(ErrorCode, text(), Retryable); }

Error newCanvasMCPError(std::string_view code, std::string_view message, bool retryable,
                        std::string_view failedPath) {
  canvasMCPError rec;
  rec.ErrorCode = TrimSpace(code);
  rec.Message = TrimSpace(message);
  rec.Retryable = retryable;
  rec.FailedPath = TrimSpace(failedPath);
  return rec.toError();
}

std::optional<canvasMCPError> asCanvasMCPError(const Error& err) {
  if (err.empty()) return std::nullopt;
  return findRecord(err);
}

std::string canvasMCPErrorCode(const Error& err) {
  if (err.empty()) return "";
  if (auto rec = findRecord(err)) return rec->ErrorCode;
  return deriveCode(err);
}

std::string canvasMCPErrorMessage(const Error& err) {
  if (err.empty()) return "";
  if (auto rec = findRecord(err)) return rec->Message;
  return TrimSpace(err.text());
}

Error canvasMCPErrorFrom(const Error& err, std::string_view failedPath) {
  if (err.empty()) return Error();
  // The whole failure is returned, not just the record found, so its outer wrapping is kept.
  if (findRecord(err)) return err;
  std::string code = deriveCode(err);
  bool retryable = code == "CANVAS_NOT_ACTIVE" || code == "TOOL_EXECUTION_FAILED";
  return newCanvasMCPError(code, err.text(), retryable, failedPath);
}

}  // namespace quarnel::canvas_tools

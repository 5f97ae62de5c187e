/*
 * Builds bridge errors that carry a code together with the bare message, and finds both again in
 * an error.
 */
#include "data_bridge/data_bridge_error.h"

#include "base/coded_error.h"
#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

// The code under which the record's message rides.
constexpr std::string_view kMessageCode = "DATA_BRIDGE_MESSAGE";

// The message code itself begins with "DATA_", so without the second test it would count as a
// bridge code.
bool isBridgeCode(const std::string& code) { return HasPrefix(code, "DATA_") && code != kMessageCode; }

}  // namespace

std::string dataBridgeErrorText(const DataBridgeError& e) { return CodedErrorText(e.Code, e.Message); }

Error dataBridgeError(std::string_view code, std::string_view message) {
  return CodedError(code, message, kMessageCode);
}

bool findDataBridgeError(const Error& err, DataBridgeError* out) {
  // A null `out` asks only whether a record exists.
  return FindCodedError(err, kMessageCode, isBridgeCode, out != nullptr ? &out->Code : nullptr,
                        out != nullptr ? &out->Message : nullptr);
}

std::string dataBridgeErrorMessage(const Error& err) {
  DataBridgeError record;
  // A message of blanks counts as none, so the caller gets the error's own text instead.
  if (findDataBridgeError(err, &record) && !TrimSpace(record.Message).empty()) return record.Message;
  return err.text();
}

ordered_json toJSON(const DataBridgeError& e) {
  ordered_json o = ordered_json::object();
  o["code"] = e.Code;
  o["message"] = e.Message;
  return o;
}

}  // namespace quarnel::data_bridge

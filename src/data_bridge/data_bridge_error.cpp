#include "data_bridge/data_bridge_error.h"

#include "base/strings.h"

namespace quarnel::data_bridge {

namespace {

// The record's message rides as the cause of the error, so that the text form and the
// message are both kept whatever wraps the error later.
constexpr std::string_view kMessageCode = "DATA_BRIDGE_MESSAGE";

bool isBridgeCode(const std::string& code) { return HasPrefix(code, "DATA_") && code != kMessageCode; }

}  // namespace

std::string dataBridgeErrorText(const DataBridgeError& e) {
  if (TrimSpace(e.Message).empty()) return e.Code;
  return e.Code + ": " + e.Message;
}

Error dataBridgeError(std::string_view code, std::string_view message) {
  DataBridgeError record{std::string(code), std::string(message)};
  Error err(record.Code, dataBridgeErrorText(record));
  return std::move(err).WithCause(Error(std::string(kMessageCode), record.Message));
}

bool findDataBridgeError(const Error& err, DataBridgeError* out) {
  const Error* found = err.Find([](const Error& e) { return isBridgeCode(e.code()); });
  if (found == nullptr) return false;
  if (out != nullptr) {
    out->Code = found->code();
    const Error* cause = found->cause();
    out->Message = cause != nullptr && cause->code() == kMessageCode ? cause->message() : std::string();
  }
  return true;
}

std::string dataBridgeErrorMessage(const Error& err) {
  DataBridgeError record;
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

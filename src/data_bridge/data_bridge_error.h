// DataBridgeError: the data bridge's machine-readable failures. They travel as quarnel::Error
// values whose code is the bridge code ("DATA_...") and whose text is the record's text
// form: "CODE: message", or the code alone for a blank message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::data_bridge {

inline constexpr std::string_view kDataSessionInvalid = "DATA_SESSION_INVALID";
inline constexpr std::string_view kDataInvalidRequest = "DATA_INVALID_REQUEST";
inline constexpr std::string_view kDataResourceNotFound = "DATA_RESOURCE_NOT_FOUND";
inline constexpr std::string_view kDataPermissionDenied = "DATA_PERMISSION_DENIED";
inline constexpr std::string_view kDataPermissionRequired = "DATA_PERMISSION_REQUIRED";
inline constexpr std::string_view kDataPermissionNotDeclared = "DATA_PERMISSION_NOT_DECLARED";
inline constexpr std::string_view kDataBridgeDisabled = "DATA_BRIDGE_DISABLED";
// A source whose content cannot become a dataset as it stands (the user must mend the file).
inline constexpr std::string_view kDataSourceInvalid = "DATA_SOURCE_INVALID";

struct DataBridgeError {
  std::string Code;
  std::string Message;
};

// "CODE: message", or the code alone when the message is blank.
std::string dataBridgeErrorText(const DataBridgeError& e);
// An Error that carries the record: its code is the record's code, its text the text form.
// The record's message stays retrievable (dataBridgeErrorMessage, findDataBridgeError).
Error dataBridgeError(std::string_view code, std::string_view message);
// The record an error is or wraps; false when there is none.
bool findDataBridgeError(const Error& err, DataBridgeError* out);
// The user message of a failure: the message of the record it is or wraps when that is not
// blank, else the failure's text.
std::string dataBridgeErrorMessage(const Error& err);
// {"code", "message"} of a record.
ordered_json toJSON(const DataBridgeError& e);

}  // namespace quarnel::data_bridge

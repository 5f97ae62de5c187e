// The interface's phone bridge operations: the bridge's state and settings, pairing
// sessions, the bound device and the file records, forwarded to the phone bridge service;
// and the receive folder's dialog and path handling, which need no engine.
#pragma once

#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"

namespace quarnel::app {

class App;

inline constexpr const char* kPhoneBridgeUnavailable = "Phone Bridge 服务不可用";
inline constexpr const char* kPhoneBridgeDirectoryEmpty = "目录不能为空";
// The code of a receive folder written with an environment variable that is not set or empty.
inline constexpr const char* kPhoneBridgeDirectoryVariableUnset = "PHONE_BRIDGE_DIRECTORY_VARIABLE_UNSET";
inline constexpr const char* kPhoneBridgeChooseDirectoryTitle = "选择 Phone Bridge 接收目录";
inline constexpr const char* kPhoneBridgeAddFilesTitle = "添加文件到 Phone Bridge";

// A folder the user typed, as an absolute clean path: surrounding white space removed ("目录不能为空"
// when nothing is left), "~" and "~/" put under the home folder ("~bob/x" stays as written),
// $NAME and ${NAME} replaced by the variable's value (a variable that is not set or is empty
// refuses the text with PHONE_BRIDGE_DIRECTORY_VARIABLE_UNSET, whatever else it holds; a "$"
// that starts no name stays), then made absolute against the working folder and cleaned. The text is never
// handed to a shell or wordexp: "$(cmd)" and backquotes stay literal characters.
Result<std::string> phoneBridgeResolveDirectory(std::string_view text);

// Adds the PhoneBridge* operations to the table.
void bindPhoneBridgeOperations(App& app, OperationTable& table);

}  // namespace quarnel::app

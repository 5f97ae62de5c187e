// The interface's connector operations: the connector list and catalog, the answer to an
// approval that an agent's connector call waits for, installing, configuring, connecting and
// disconnecting connectors, the instances of SSH hosts, compute servers and cloud services
// with their tests, compute templates and recent runs, the command-line tool's link, and the
// two file steps of the configuration forms (a dropped workflow file, an SSH key picked in a
// dialog).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"

namespace quarnel::app {

class App;

inline constexpr const char* kWorkflowFileNotJSON = "请选择 JSON 工作流文件";
inline constexpr const char* kWorkflowFileTooLarge = "JSON 工作流文件必须小于 4 MB";
inline constexpr int64_t kWorkflowFileLimit = 4 * 1024 * 1024;

// Adds the connector operations to the table. Each makes sure the engine exists first; those
// that connect, install, test or list remote runs work under the application's stop token.
void bindCanvasConnectorOperations(App& app, OperationTable& table);

// The text of a dropped ComfyUI workflow file: the trimmed path must end in ".json" (any
// case); it is looked up (links followed, the lookup error unchanged), then opened without
// blocking and its descriptor checked: a regular file of at most kWorkflowFileLimit bytes, of
// which at most that many are read.
Result<std::string> readComputeWorkflowFile(std::string_view path);

// The private-key dialog: "选择 SSH 私钥" with the single filter "SSH 私钥".
DialogOptions sshPrivateKeyDialog();

}  // namespace quarnel::app

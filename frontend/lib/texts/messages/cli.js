// English for the program's own messages written in src/cli, keyed by the exact text the
// program writes. A pair of braces in a key marks a value filled in at run time; the English
// text holds the same pairs in the same order, or numbered ones ({0}, {1}) to reorder them.
export const messages = {
  " 参数无效": " is not valid",
  " 缺少值": " needs a value",
  "Quarnel 未运行或内部服务不可用": "Quarnel is not running or its internal service is unavailable",
  "Quarnel 未运行，请先打开应用": "Quarnel is not running. Open the app first",
  "Quarnel 返回了不受支持的协议版本": "Quarnel answered with an unsupported protocol version",
  "Quarnel 返回了无效响应": "Quarnel returned an invalid response",
  "Quarnel 返回了空响应": "Quarnel returned an empty response",
  "call 需要 --request-stdin": "call needs --request-stdin",
  "context 需要 --instance <id>": "context needs --instance <id>",
  "context 需要 --json": "context needs --json",
  "discover 需要 --json": "discover needs --json",
  "status 需要 --json": "status needs --json",
  "workspaceRoot 必须是字符串": "workspaceRoot must be a string",
  "无法读取请求 JSON": "Could not read the request JSON",
  "未知 agent 子命令": "Unknown agent subcommand",
  "请求 JSON 无效": "The request JSON is not valid",
  "请求必须是 JSON 对象": "The request must be a JSON object"
};

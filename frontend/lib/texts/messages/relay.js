// English for the program's own messages written in src/relay, keyed by the exact text the
// program writes. A pair of braces in a key marks a value filled in at run time; the English
// text holds the same pairs in the same order, or numbered ones ({0}, {1}) to reorder them.
export const messages = {
  "Canvas 服务尚未初始化": "The Canvas service has not started yet",
  "{} 官方 MCP 未恢复为开启状态": "The official {} MCP was not switched back on",
  "{} 官方 MCP 重启后仍未启用": "The official {} MCP is still not enabled after the restart",
  "不支持的 MCP 客户端类型: {}": "Unsupported MCP client type: {}",
  "云服务客户端尚未初始化": "The cloud service client has not started yet",
  "关闭官方 MCP 失败: {}": "Could not turn off the official MCP: {}",
  "官方 MCP 尚未完全恢复连接": "The official MCP has not fully reconnected yet",
  "官方 MCP 已重新开启，但连接健康检查失败: {}": "The official MCP is on again, but its connection health check failed: {}",
  "官方 MCP 未完全关闭，已取消重新开启": "The official MCP did not fully turn off, so turning it back on was cancelled",
  "当前没有已开启的 MCP 服务": "No MCP service is turned on",
  "无法确认 {} 官方 MCP 的重启结果: {}": "Could not confirm the result of restarting the official {} MCP: {}",
  "本地 MCP 服务未恢复监听": "The local MCP service is not listening again",
  "等待官方 MCP 完全关闭超时，已取消重新开启": "Timed out waiting for the official MCP to turn off fully, so turning it back on was cancelled",
  "请先关闭自定义 MCP，再开启官方原生 MCP。": "Turn off the custom MCP first, then turn on the official native MCP.",
  "请先打开一个 Canvas 或项目，再开启官方 MCP": "Open a Canvas or project first, then turn on the official MCP",
  "重新开启 {} 官方 MCP 失败: {}": "Could not turn the official {} MCP back on: {}"
};

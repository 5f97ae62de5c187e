// The Log view's texts, in the two locales (merged into the page's texts by i18n.js).
export const logTexts = {
  "zh-CN": {
    toolLog: "工具调用日志",
    clearLog: "清空日志",
    confirmClearLog: "清空全部工具调用日志？",
    noLog: "日志为空。",
    colTime: "时间",
    colClient: "客户端",
    colTool: "工具",
    colCanvas: "画布",
    colFile: "文件",
    colResult: "结果",
    programEvents: "程序事件",
  },
  "en-US": {
    toolLog: "Tool-call log",
    clearLog: "Clear log",
    confirmClearLog: "Clear the whole tool-call log?",
    noLog: "The log is empty.",
    colTime: "Time",
    colClient: "Client",
    colTool: "Tool",
    colCanvas: "Canvas",
    colFile: "File",
    colResult: "Result",
    programEvents: "Program events",
  },
};

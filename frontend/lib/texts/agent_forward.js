// The texts of the task box that hands work to a desktop AI app, in the two locales (merged into
// the page's texts by i18n.js).
export const agentForwardTexts = {
  "zh-CN": {
    agentForwardTitle: "交给本机 AI 应用",
    agentForwardNote: "指令会复制到剪贴板并粘贴到目标应用的输入框；不会自动发送。",
    agentTarget: "目标应用",
    agentTask: "任务",
    agentTaskPlaceholder: "要 AI 在这个项目里做什么？",
    agentInstruction: "转发指令",
    agentInstructionPlaceholder: "要 AI 怎样分析这段聊天？",
    agentForward: "转发",
    agentCopyAndOpen: "复制并打开",
    agentOpened: "已打开 {target}",
    agentNotOpened: "未能打开 {target}",
    agentPasted: "已粘贴到输入框",
    agentNeedsAccessibility: "需要辅助功能（X11 会话与 AT-SPI）才能自动粘贴",
  },
  "en-US": {
    agentForwardTitle: "Hand over to a desktop AI app",
    agentForwardNote: "The prompt is copied to the clipboard and pasted into the app's input; it is never sent for you.",
    agentTarget: "Target app",
    agentTask: "Task",
    agentTaskPlaceholder: "What should the AI do in this project?",
    agentInstruction: "Instruction",
    agentInstructionPlaceholder: "How should the AI analyse this chat?",
    agentForward: "Forward",
    agentCopyAndOpen: "Copy and open",
    agentOpened: "{target} opened",
    agentNotOpened: "{target} could not be opened",
    agentPasted: "pasted into its input",
    agentNeedsAccessibility: "automatic pasting needs accessibility (an X11 session with AT-SPI)",
  },
};

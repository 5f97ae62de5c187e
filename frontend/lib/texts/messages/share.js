// English for the program's own messages written in src/share, keyed by the exact text the
// program writes. A pair of braces in a key marks a value filled in at run time; the English
// text holds the same pairs in the same order, or numbered ones ({0}, {1}) to reorder them.
export const messages = {
  "Quarnel 微信画布只接收 ZIP 文件。": "The Quarnel WeChat canvas accepts only ZIP files.",
  "Quarnel收到一段聊天记录，进入Quarnel的画布查看？": "Quarnel received a chat history. View it in a Quarnel canvas?",
  "。记录已保存，下次打开 Quarnel 会自动导入。": ". The history was saved and will be imported the next time you open Quarnel.",
  "关闭": "Close",
  "分享内容不是可读取的文件。": "The shared item is not a readable file.",
  "分享内容中没有 ZIP 文件。": "The shared items hold no ZIP file.",
  "去看看": "Take a look",
  "取消": "Cancel",
  "打开失败：": "Could not open: ",
  "文件超过 Quarnel 可导入的大小（5.125 GiB）。": "The file is larger than Quarnel can import (5.125 GiB).",
  "无法保存分享任务：": "Could not save the share task: ",
  "无法创建 Quarnel 分享收件箱：": "Could not create the Quarnel share inbox: ",
  "无法访问 Quarnel 共享收件箱，请重新安装正式签名的应用。": "Cannot reach the Quarnel shared inbox. Please reinstall the officially signed app.",
  "无法读取分享文件。": "Could not read the shared file.",
  "正在处理 {}/{} 个文件，请稍候…": "Processing file {} of {}, please wait…",
  "正在打开 Quarnel…": "Opening Quarnel…",
  "正在接收 {} 个文件，请稍候…": "Receiving {} files, please wait…",
  "正在接收微信聊天记录…": "Receiving the WeChat chat history…",
  "没有收到可导入的文件。": "No file that can be imported was received.",
  "聊天记录.zip": "chat history.zip"
};

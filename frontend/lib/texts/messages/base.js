// English for the program's own messages written in src/base, keyed by the exact text the
// program writes. A pair of braces in a key marks a value filled in at run time; the English
// text holds the same pairs in the same order, or numbered ones ({0}, {1}) to reorder them.
export const messages = {
  "{} 未配置：{} 是占位地址": "{} is not set up: {} is a placeholder address",
  "图片尺寸过大: {}x{}": "The image is too large: {}x{}",
  "或用 xdg-mime default <应用>.desktop {0} 指定默认应用": "or choose the default one with xdg-mime default <application>.desktop {0}",
  "打开文件失败": "Could not open the file",
  "打开文件失败：{0} 文件的默认应用需要在终端中运行，但系统找不到可用的终端。": "Could not open the file: the default application for {0} files needs a terminal, but no terminal was found on this system. ",
  "打开文件失败：没有可以打开 {0} 文件的默认应用。请安装能打开这种文件的应用，": "Could not open the file: no default application can open {0} files. Install an application that opens this kind of file, ",
  "打开文件夹失败": "Could not open the folder",
  "打开链接失败": "Could not open the link",
  "找不到时区数据": "Time zone data not found",
  "文件不存在: ": "The file does not exist: ",
  "文件路径过长，无法写入 ZIP 归档": "The file path is too long to be written into a ZIP archive",
  "无法访问 Quarnel 共享容器 {}": "Cannot reach the Quarnel shared container {}",
  "暂存文件仍在使用": "The staged file is still in use",
  "暂存文件正在回收": "The staged file is being reclaimed",
  "每日时间超出范围": "The time of day is out of range",
  "系统剪贴板不可用：未检测到图形会话": "The system clipboard is unavailable: no graphical session was found",
  "系统安全凭据库中没有该凭据": "The system's secure credential store has no such credential",
  "该服务": "The service",
  "请为这种文件选择另一个默认应用，例如用 xdg-mime default <应用>.desktop {0} 指定": "Choose another default application for this kind of file, for example with xdg-mime default <application>.desktop {0}",
  "路径不能为空": "The path must not be empty",
  "路径越界": "The path lies outside the allowed folder"
};

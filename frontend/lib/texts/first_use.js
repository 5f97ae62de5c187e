// The first-use help: the log's connector calls, and the notices of opening files
// and links, cloud services and the tunnel, in the two locales (merged into the page's texts by
// i18n.js).
export const firstUseTexts = {
  "zh-CN": {
    connectorCall: "Connector {connector} · {tool}",
    openFailed: "无法在系统中打开：{error}",
    openNoApp: "系统没有可以打开 {mime} 文件的默认应用：请安装能打开这种文件的应用（或用 xdg-mime 设置默认应用）。",
    linkFallback: "窗口无法打开这个链接，请复制地址后在浏览器中打开：",
    copyLink: "复制链接",
    cloudNotConfigured: "云服务未配置：在 {setting} 中设置云服务地址后重启 Quarnel（见 README）。",
    tunnelNeedsChecksum: "没有配置 cloudflared 的校验值：请在 {setting} 中填入下载文件的 SHA-256 后再安装（见 README）。",
  },
  "en-US": {
    connectorCall: "Connector {connector} · {tool}",
    openFailed: "Could not open in the system: {error}",
    openNoApp: "No default application opens {mime} files: install an application for this file type (or set one with xdg-mime).",
    linkFallback: "The window cannot open this link; copy the address and open it in a browser:",
    copyLink: "Copy link",
    cloudNotConfigured: "Cloud services are not configured: set the cloud address in {setting} and restart Quarnel (see the README).",
    tunnelNeedsChecksum: "No checksum is configured for cloudflared: put the download's SHA-256 in {setting} before installing (see the README).",
  },
};

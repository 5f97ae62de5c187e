// The update panel's texts (in the page's header), in the two locales (merged into the page's
// texts by i18n.js).
export const updateTexts = {
  "zh-CN": {
    checkUpdate: "检查更新",
    updateAvailable: "发现新版本 {version} {title}",
    updateNotInstallable: "当前没有可在此安装的新版本（{version}）",
    startUpdate: "安装更新",
    startUpdateConfirm: "下载并安装 {version}？安装时 Quarnel 会退出，完成后自动重新启动。",
    updateDownloading: "正在下载更新包 {version}...{percent}",
    updateApplying: "正在安装更新 {version}...",
    updateRestarting: "更新已完成，正在重启 Quarnel...",
    updateReconnecting: "更新已完成，正在等待 Quarnel {version} 启动；启动后此页面会自动重新连接...",
    updateUnreachable: "更新后的 Quarnel 使用了新的访问地址：请打开运行目录中 interface-address 文件里的地址（$XDG_RUNTIME_DIR/quarnel/interface-address）。",
    updateFailed: "更新失败: {message}",
  },
  "en-US": {
    checkUpdate: "Check for updates",
    updateAvailable: "New version {version} {title}",
    updateNotInstallable: "No new version to install here ({version})",
    startUpdate: "Install update",
    startUpdateConfirm: "Download and install {version}? Quarnel quits while it installs and starts again when it is done.",
    updateDownloading: "Downloading update {version}...{percent}",
    updateApplying: "Installing update {version}...",
    updateRestarting: "Update installed; Quarnel is restarting...",
    updateReconnecting: "Update installed; waiting for Quarnel {version} to start. This page reconnects by itself once it runs...",
    updateUnreachable: "The updated Quarnel uses a new address: open the one in the interface-address file of its runtime folder ($XDG_RUNTIME_DIR/quarnel/interface-address).",
    updateFailed: "Update failed: {message}",
  },
};
